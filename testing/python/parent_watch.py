"""Lets a fake end with the process that started it: a test that died (killed by a sanitizer, a
time-out, a signal) must not leave its fake holding ports or ctest's output pipe."""
import os
import select
import signal
import subprocess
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


# Stands in for a test process halted by a sanitizer: starts the fake (argv[2:]) with its stderr on our
# stdout, as a test's fake shares the test's output pipe, waits until it serves (argv[1]: the port file
# it writes, or "-" for a first line on its stdout), prints its id and dies by SIGKILL; a fake that does
# not start makes it exit with status 1.
_DYING_PARENT = """
import os, signal, subprocess, sys, time
fake = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE if sys.argv[1] == "-" else subprocess.DEVNULL,
                        stderr=sys.stdout)
if sys.argv[1] == "-":
    if not fake.stdout.readline():
        sys.exit(1)
else:
    while not os.path.exists(sys.argv[1]):
        if fake.poll() is not None:
            sys.exit(1)
        time.sleep(0.01)
print(fake.pid, flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def ends_with_its_killed_parent(command, ready, python):
    """Starts the fake `command` (a script and its arguments, --exit-with-parent added) under a parent
    that `python` runs and that kills itself once the fake is ready (`ready`: a file the fake writes, or
    "-" for its first line of output). Returns (the parent's exit status and what it printed, whether
    the fake ended within 30 s); a fake still running then is killed."""
    parent = subprocess.Popen([python, "-c", _DYING_PARENT, ready, python] + command + ["--exit-with-parent"],
                              stdout=subprocess.PIPE)
    started = parent.stdout.readline()
    status = parent.wait(timeout=60)
    if status != -signal.SIGKILL:
        parent.stdout.close()
        return (status, started), False
    fake_pid = int(started)
    # The pipe reaches its end once no process holds it: the fake is gone too. The bound is generous for
    # a loaded machine; the fake checks every half second.
    deadline = time.monotonic() + 30
    ended = False
    while not ended and time.monotonic() < deadline:
        if select.select([parent.stdout], [], [], 0.5)[0]:
            ended = parent.stdout.read1(4096) == b""
    parent.stdout.close()
    if not ended:
        os.kill(fake_pid, signal.SIGKILL)
    return (status, started), ended
