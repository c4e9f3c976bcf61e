#!/usr/bin/env python3
"""`ibkr_read_snapshot`, `managed_gateway_status` and bad command lines through the command
harness, against the fake TWS server: the exact answers of the scenario table, a silent peer, and
the managed-gateway gate driven by the runtime folder's files."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snapshot_scenarios as S  # noqa: E402
from harness_client import FakeTws, Harness, environment, error_text, result_text  # noqa: E402

HARNESS = sys.argv[1]
FAKE = sys.argv[2]
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name)
        print("FAILED: %s %s" % (name, detail))


def first_difference(got, want):
    for index, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "at %d: got ...%s... want ...%s..." % (index, got[max(0, index - 60):index + 60],
                                                        want[max(0, index - 60):index + 60])
    return "lengths %d and %d" % (len(got), len(want))


class HostLog:
    """The harness's standard error in a file, read scenario by scenario and echoed cut short."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "host.log")
        self.file = open(self.path, "wb")
        self.offset = 0

    def new_lines(self):
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            data = log.read()
        self.offset += len(data)
        lines = data.splitlines()
        for line in lines:
            print(line[:300].decode("utf-8", "replace"), file=sys.stderr)
        return lines


def check_log(name, lines):
    longest = max((len(line) for line in lines), default=0)
    check(name + ": every log line is short", longest < S.LOG_LINE_LIMIT, "%d bytes" % longest)
    if name in S.LOG_LINES:
        wanted = re.compile(S.LOG_LINES[name].encode())
        check(name + ": its log line", any(wanted.fullmatch(line) for line in lines), S.LOG_LINES[name])


def run_table(harness, log):
    for name, script, overrides, expected, fake_check in S.scenarios():
        started = time.monotonic()
        with FakeTws(FAKE, script) as fake:
            args = S.request(fake.port)
            args.update(overrides)
            messages, answer = harness.call("ibkr_read_snapshot", args)
            kind, want = expected
            if kind == "result":
                got = result_text(answer)
                check(name, got == want, first_difference(got or answer, want))
            else:
                check(name, error_text(answer) is not None and want(error_text(answer)), answer)
            check(name + ": no channel messages", messages == [], str(messages))
            if fake_check:
                check(name + ": the fake's log", fake_check(fake))
            check_log(name, log.new_lines())
        print("%-60s %.1f s" % (name, time.monotonic() - started))


def run_client_id_in_use(harness):
    with FakeTws(FAKE, S.script(S.base_broker(), [{"refuse_client_ids": [7]}, {}])) as fake:
        _, answer = harness.call("ibkr_read_snapshot", S.request(fake.port))
        check("client id in use answers the snapshot", result_text(answer) == S.text(S.normal_snapshot()), answer[:200])
        refused = [e for e in fake.events() if e.get("event") == "refused_client_id"]
        check("client id 7 was refused once", [e.get("client_id") for e in refused] == [7], str(refused))
        starts = fake.frames(271)
        check("then a fallback id connected", len(starts) == 2, str(len(starts)))


def run_silent_peer(harness):
    started = time.monotonic()
    with FakeTws(FAKE, S.script(S.base_broker(), [{"handshake": {"action": "silent"}}])) as fake:
        _, answer = harness.call("ibkr_read_snapshot", S.request(fake.port), timeout=200)
    error = error_text(answer) or ""
    attempt = r"IBKR connection failed: preferred client ID 7 failed: (.+); fallback client ID 1\d{6} failed: (.+)"
    pattern = r"IBKR snapshot failed after reconnect retry; first attempt: %s; second attempt: %s" % (attempt, attempt)
    check("a silent peer fails both attempts with both client ids", re.fullmatch(pattern, error) is not None, error)
    print("%-60s %.1f s" % ("silent peer", time.monotonic() - started))


def write(folder, name, value):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
        out.write(value if isinstance(value, str) else json.dumps(value, separators=(",", ":")))


def run_gate(home):
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime)
    install = os.path.join(home, "Jts", "ibgateway", "1030")
    os.makedirs(install)
    launcher = os.path.join(install, "ibgateway")
    write(install, "ibgateway", "#!/bin/sh\n")
    os.chmod(launcher, 0o755)

    def config(mode, desired):
        write(runtime, "config.json", {"gatewayPath": launcher, "mode": mode, "enabled": True,
                                       "desiredRunning": desired, "credentialsSaved": False,
                                       "acceptPaperNotice": False})

    def status(mode, port, verified, ready, age=0):
        write(runtime, "status.json", {"phase": "ready", "mode": mode, "port": port, "readonlyVerified": verified,
                                       "apiSessionReady": ready, "checkedAt": int(time.time()) - age,
                                       "accountSuffix": "4567"})

    not_ready = "Managed Gateway is not ready for a verified read-only connection"
    config("live", True)
    harness = Harness(HARNESS, "--gateway-runtime", runtime, env=environment(home))
    try:
        rows = [
            ("live: localhost is not the loopback address", ("live", 4001, True, True, 0), "localhost", 4001),
            ("live: only port 4001", ("live", 4001, True, True, 0), "127.0.0.1", 4002),
            ("paper: only port 4002", ("paper", 4002, True, True, 0), "127.0.0.1", 4001),
            ("paper: read-only not verified", ("paper", 4002, False, True, 0), "127.0.0.1", 4002),
            ("paper: API session not ready", ("paper", 4002, True, False, 0), "127.0.0.1", 4002),
            ("paper: a status 20 s old reads as recovering", ("paper", 4002, True, True, 20), "127.0.0.1", 4002),
        ]
        for name, (mode, port, verified, ready, age), host, request_port in rows:
            config(mode, True)
            status(mode, port, verified, ready, age)
            _, answer = harness.call("ibkr_read_snapshot", S.request(request_port, host=host))
            check("gate: " + name, error_text(answer) == not_ready, answer)

        # Not desired running: no gate, whatever host and port.
        config("paper", False)
        with FakeTws(FAKE, S.script(S.base_broker())) as fake:
            _, answer = harness.call("ibkr_read_snapshot", S.request(fake.port))
            check("gate: not desired running lets the snapshot through",
                  result_text(answer) == S.text(S.normal_snapshot()), answer[:300])

        # The status report of the same folder, with the installation found below HOME.
        config("paper", True)
        status("paper", 4002, True, True, 0)
        _, answer = harness.call("managed_gateway_status", {})
        report = json.loads(result_text(answer) or "null")
        check("managed_gateway_status answers the report",
              report is not None and report["status"]["phase"] == "ready" and report["config"]["mode"] == "paper"
              and report["detectedPaths"] == [launcher], answer)
        expected_keys = ["config", "status", "detectedPaths"]
        check("report keys in order", report is not None and list(report) == expected_keys, answer)
    finally:
        harness.close()


def run_bad_lines(home):
    harness = Harness(HARNESS, env=environment(home))
    try:
        for line in ("not json", "[1,2]", '{"args":{}}', '{"command":5}'):
            answer = json.loads(harness.send_raw(line))
            check("bad line %r is refused" % line, list(answer) == ["error"], str(answer))
        _, answer = harness.call("no_such_command", {})
        check("unknown command", error_text(answer) == "Command no_such_command not found", answer)
        _, answer = harness.call("ibkr_read_snapshot", {"host": "127.0.0.1", "port": 70000, "clientId": 1,
                                                        "account": None, "quoteSymbols": []})
        check("argument out of range", (error_text(answer) or "").startswith("invalid args `port`"), answer)
        _, answer = harness.call("managed_gateway_status", {})
        check("no runtime folder", error_text(answer) == "gateway_manager_unavailable", answer)
    finally:
        check("harness ends cleanly", harness.close() == 0)


def main():
    home = tempfile.mkdtemp(prefix="kestrova-harness-home-")
    try:
        for step in (lambda: run_bad_lines(home), lambda: run_gate(home)):
            try:
                step()
            except Exception:  # one broken step must not hide the others
                traceback.print_exc()
                failures.append("exception")
        log = HostLog(home)
        harness = Harness(HARNESS, env=environment(home), stderr=log.file)
        try:
            run_table(harness, log)
            run_client_id_in_use(harness)
            run_silent_peer(harness)
        finally:
            harness.close()
            log.new_lines()
            log.file.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all snapshot scenarios answered exactly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
