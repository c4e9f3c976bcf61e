"""Drives the command harness and the fake TWS server from Python tests."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time


class Harness:
    """One command_harness process; `call` sends a command and returns (messages, answer line). Its
    output is read on a thread of its own, so that every wait for it has a limit: a harness that
    never answers fails the case that waited, by name, rather than the whole program at its time-out."""

    def __init__(self, program, *arguments, env=None, stderr=None):
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, text=True, encoding="utf-8", env=env, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put("")

    def read_line(self, timeout):
        """The harness's next output line, "" when it ended; RuntimeError when none came in time."""
        try:
            return self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            raise RuntimeError("the harness said nothing in %.0f s" % timeout) from None

    def send(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def call(self, command, args, timeout=120):
        self.send({"command": command, "args": args})
        messages = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(deadline - time.monotonic())
            if not line:
                raise RuntimeError("the harness ended")
            parsed = json.loads(line)
            if "command" in parsed or ("error" in parsed and len(parsed) == 1):
                return messages, line.rstrip("\n")
            messages.append(parsed)

    def send_raw(self, text, timeout=120):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.read_line(timeout).rstrip("\n")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        return self.process.returncode


def environment(home):
    """The harness's environment with its own home and data folder, and no session bus (so no keyring)."""
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    for name in ("LOCALAPPDATA", "USERPROFILE", "ProgramFiles"):
        env.pop(name, None)
    return env


def result_text(answer_line):
    """The result exactly as the host's writer made it; None for an error answer."""
    parsed = json.loads(answer_line)
    if "result" not in parsed:
        return None
    prefix = '{"command":%s,"result":' % json.dumps(parsed["command"])
    assert answer_line.startswith(prefix) and answer_line.endswith("}"), answer_line
    return answer_line[len(prefix):-1]


def error_text(answer_line):
    return json.loads(answer_line).get("error")


class FakeTws:
    """The fake TWS server on an ephemeral loopback port, with its event log. Stopping it removes its
    folder (script, port and log) unless `keep` is set."""

    def __init__(self, fake_script, script):
        self.keep = False
        self.folder = tempfile.mkdtemp(prefix="kestrova-harness-fake-")
        script_path = os.path.join(self.folder, "script.json")
        with open(script_path, "w", encoding="utf-8") as out:
            json.dump(script, out)
        self.port_file = os.path.join(self.folder, "port")
        self.log_file = os.path.join(self.folder, "events.jsonl")
        self.process = subprocess.Popen(["/usr/bin/python3", fake_script, "--script", script_path, "--port-file",
                                         self.port_file, "--log", self.log_file], stdout=subprocess.DEVNULL)
        # Python's start on a busy machine can take a while: the deadline only bounds a fake that never starts.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(self.port_file):
                with open(self.port_file, encoding="utf-8") as port:
                    text = port.read().strip()
                if text:
                    self.port = int(text)
                    return
            time.sleep(0.01)
        raise RuntimeError("the fake did not report its port")

    def events(self):
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]

    def frames(self, wire_id):
        return [e for e in self.events() if e.get("event") == "frame" and e.get("id") == wire_id]

    def stop(self):
        self.process.kill()
        self.process.wait()
        if not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
