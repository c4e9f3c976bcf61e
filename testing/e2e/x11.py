"""Asks windows to close as a window manager's close button does (a WM_DELETE_WINDOW client
message), finding them by title; types keys into a window as a keyboard does (XTEST); and takes
screenshots of what the display shows, native widgets included. Uses Debian's python3-xlib."""
import struct
import zlib

from Xlib import X, XK, Xatom, error
from Xlib.display import Display
from Xlib.ext import xtest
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


def _holders(display, title):
    """The windows with this title that hold other windows (GTK also names its empty client leader
    window, which is left out), each with its _NET_WM_PID or None."""
    pid_atom = display.intern_atom("_NET_WM_PID")
    found = []
    for window in _find(display, title):
        try:
            if window.query_tree().children:
                pid = window.get_full_property(pid_atom, Xatom.CARDINAL)
                found.append((window, int(pid.value[0]) if pid is not None and len(pid.value) else None))
        except error.BadWindow:
            pass
    return found


def count_windows(title):
    """Top-level windows with this title that hold other windows."""
    display = Display()
    try:
        return len(_holders(display, title))
    finally:
        display.close()


def count_programs(title):
    """Processes (by the windows' _NET_WM_PID) with a window of this title that holds other windows. A
    program's own windows of that title count once: the notification-area icon's hidden window, which
    carries the program's title and at times holds a window of its own, is not a second program."""
    display = Display()
    try:
        return len({pid if pid is not None else ("window", window.id) for window, pid in _holders(display, title)})
    finally:
        display.close()


def press_keys(title, *chords):
    """Gives the keyboard to the first window with this title and types each chord, a key name or a
    tuple of key names held together (("Alt_L", "q")); False when there is no such window."""
    display = Display()
    try:
        windows = _find(display, title)
        if not windows:
            return False
        windows[0].set_input_focus(X.RevertToParent, X.CurrentTime)
        display.sync()
        for chord in chords:
            keys = (chord,) if isinstance(chord, str) else chord
            codes = [display.keysym_to_keycode(XK.string_to_keysym(key)) for key in keys]
            for code in codes:
                xtest.fake_input(display, X.KeyPress, code)
            for code in reversed(codes):
                xtest.fake_input(display, X.KeyRelease, code)
            display.sync()
        return True
    finally:
        display.close()


def screenshot(title, path):
    """Writes what the screen shows where the window with this title is (dialogs above it included)
    as a PNG; False when there is no such window."""
    display = Display()
    try:
        windows = [window for window in _find(display, title) if window.query_tree().children]
        if not windows:
            return False
        root = display.screen().root
        geometry = windows[0].get_geometry()
        origin = windows[0].translate_coords(root, 0, 0)
        x, y = -origin.x, -origin.y
        width, height = geometry.width, geometry.height
        image = root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
    finally:
        display.close()
    data = image.data if isinstance(image.data, bytes) else bytes(image.data)
    stride = len(data) // height
    rows = bytearray()
    for row in range(height):
        pixels = data[row * stride:row * stride + width * 4]  # blue, green, red, unused
        line = bytearray(width * 3)
        line[0::3], line[1::3], line[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
        rows += b"\0" + line

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))
    return True
