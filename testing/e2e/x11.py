"""Asks windows to close as a window manager's close button does (a WM_DELETE_WINDOW client
message), finding them by title. Uses Debian's python3-xlib."""
from Xlib import X, Xatom, error
from Xlib.display import Display
from Xlib.protocol import event


def _title(display, window):
    """The window's _NET_WM_NAME, else its WM_NAME; empty when it has neither or is gone."""
    utf8 = display.intern_atom("UTF8_STRING")
    try:
        for atom, kind in ((display.intern_atom("_NET_WM_NAME"), utf8), (Xatom.WM_NAME, Xatom.STRING)):
            prop = window.get_full_property(atom, kind)
            if prop is not None and len(prop.value):
                value = prop.value
                return value.decode(errors="replace") if isinstance(value, bytes) else bytes(value).decode(errors="replace")
    except error.BadWindow:
        pass
    return ""


def _find(display, title):
    """The windows with this title among the root's children and their children, two levels down."""
    found = []

    def walk(window, depth):
        try:
            children = window.query_tree().children
        except error.BadWindow:
            return
        for child in children:
            if _title(display, child) == title:
                found.append(child)
            elif depth < 2:
                walk(child, depth + 1)

    walk(display.screen().root, 0)
    return found


def close_window(title):
    """Sends every top-level window with this title a close request; how many there were."""
    display = Display()
    try:
        protocols = display.intern_atom("WM_PROTOCOLS")
        delete = display.intern_atom("WM_DELETE_WINDOW")
        windows = _find(display, title)
        for window in windows:
            message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(message, event_mask=X.NoEventMask)
        display.sync()  # a round trip: the events have been sent
        return len(windows)
    finally:
        display.close()


def count_windows(title):
    """Top-level windows with this title that hold other windows (GTK also names its empty client
    leader window, which is left out)."""
    display = Display()
    try:
        count = 0
        for window in _find(display, title):
            try:
                if window.query_tree().children:
                    count += 1
            except error.BadWindow:
                pass
        return count
    finally:
        display.close()
