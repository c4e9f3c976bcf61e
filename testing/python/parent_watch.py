"""Lets a fake end with the process that started it: a test that died (killed by a sanitizer, a
time-out, a signal) must not leave its fake holding ports or ctest's output pipe."""
import os
import threading
import time


def exit_with_parent():
    """Ends this process, at once and without clean-up, within half a second of its parent's end."""
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
