#!/usr/bin/env python3
"""A stand-in desktop notification server (org.freedesktop.Notifications) on the session bus.

End-to-end tests start it on their test bus before the program, then read what the program sent:
every Notify call is written to standard output as one JSON line
{"app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout"}.
The first line is {"ready": true} once the bus name is owned. With --body-markup it tells clients
that it reads bodies as markup. It needs Debian's python3-dbus and
python3-gi, so tests start it with an interpreter that has them (see `interpreter()`).
"""
import json
import os
import shutil
import subprocess
import sys

BUS_NAME = "org.freedesktop.Notifications"
OBJECT_PATH = "/org/freedesktop/Notifications"


def interpreter():
    """This interpreter when it has python3-dbus and python3-gi, else the system's own Python 3."""
    try:
        import dbus  # noqa: F401
        from gi.repository import GLib  # noqa: F401
        return sys.executable
    except ImportError:
        for candidate in ("/usr/bin/python3", shutil.which("python3")):
            if candidate and os.path.exists(candidate):
                probe = subprocess.run([candidate, "-c", "import dbus, gi"], capture_output=True)
                if probe.returncode == 0:
                    return candidate
    raise RuntimeError("the notification server needs python3-dbus and python3-gi")


def plain(value):
    """A D-Bus value as plain JSON data."""
    if isinstance(value, (bytes, bytearray)):
        return len(value)
    if isinstance(value, dict):
        return {str(key): plain(inner) for key, inner in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(inner) for inner in value]
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def main():
    import argparse

    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--body-markup", action="store_true", help="advertise that bodies are read as markup")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, OBJECT_PATH)
            self.next_id = 1

        @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body", "body-markup"] if options.body_markup else ["body"]

        @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ["kestrova-test-notifications", "kestrova", "1.0", "1.2"]

        @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
            record = {
                "app_name": str(app_name),
                "replaces_id": int(replaces_id),
                "app_icon": str(app_icon),
                "summary": str(summary),
                "body": str(body),
                "actions": [str(action) for action in actions],
                "hints": plain(dict(hints)),
                "expire_timeout": int(expire_timeout),
            }
            print(json.dumps(record, ensure_ascii=False), flush=True)
            self.next_id += 1
            return self.next_id - 1

        @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
        def CloseNotification(self, notification_id):
            pass

    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    server = Notifications()
    print(json.dumps({"ready": True}), flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del server, name


if __name__ == "__main__":
    main()
