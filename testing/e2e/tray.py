"""Reads and clicks the program's notification-area icon over the session bus, as a tray host does
(StatusNotifierItem and its exported menu), with the gdbus tool."""
import ast
import re
import subprocess

ITEM_PATH = "/org/ayatana/NotificationItem/zrk_background_executor"


def _gdbus(*args):
    return subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=10).stdout


def bus_name_of(pid):
    listing = _gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.ListNames")
    for name in re.findall(r"'(:[0-9.]+)'", listing):
        owner = _gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                       "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if re.search(r"\(uint32 %d,\)" % pid, owner) and "zrk_background_executor" in _gdbus(
                "introspect", "--session", "--dest", name, "--object-path", "/org/ayatana/NotificationItem"):
            return name
    return None


def title(name):
    out = _gdbus("call", "--session", "--dest", name, "--object-path", ITEM_PATH, "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title")
    match = re.search(r"<'(.*)'>", out)
    return _unquote(match.group(1)) if match else None


def _unquote(text):
    return ast.literal_eval("'" + text + "'") if "\\" in text else text


def menu(name):
    """The menu's entries in order: dicts with id, label, enabled, type, toggle-state."""
    out = _gdbus("call", "--session", "--dest", name, "--object-path", ITEM_PATH + "/Menu", "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    entries = []
    # Children look like <(5, {'label': <'…'>, 'enabled': <false>, …}, @av [])>
    for ident, props in re.findall(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", out):
        entry = {"id": int(ident)}
        for key, value in re.findall(r"'([a-z-]+)': <([^>]*)>", props):
            if value.startswith("'"):
                entry[key] = _unquote(value[1:-1])
            elif value in ("true", "false"):
                entry[key] = value == "true"
            else:
                entry[key] = int(value)
        entries.append(entry)
    return entries


def click(name, item_id):
    _gdbus("call", "--session", "--dest", name, "--object-path", ITEM_PATH + "/Menu", "--method",
           "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", "<''>", "0")
