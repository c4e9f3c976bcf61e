#!/usr/bin/env python3
"""The real program's managed gateway against the fake IB Gateway (Java Swing, launched through an
install tree so that the real agent is injected by the real launch path) and the fake TWS server.

Usage: test_headless_gateway.py CASE

IB Gateway's API ports 4001 and 4002 are fixed, so every case runs in a network namespace of its
own (the script re-runs itself under `unshare -n`, brings the loopback up and starts a virtual
display), and cases may run side by side.

Environment: KESTROVA_PROGRAM (kestrova-desktop), FAKE_GATEWAY_JAR, FAKE_TWS (fake_tws.py), and
COMMAND_HARNESS (command_harness) for the snapshot through the managed gateway.
"""

import base64
import fcntl
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "testing", "command_harness"))
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))

from ctest_outcome import SKIPPED  # noqa: E402
from lock_files import lock_held  # noqa: E402

PROGRAM = os.environ.get("KESTROVA_PROGRAM", "")
FAKE_GATEWAY_JAR = os.environ.get("FAKE_GATEWAY_JAR", "")
FAKE_TWS = os.environ.get("FAKE_TWS", "")
HARNESS = os.environ.get("COMMAND_HARNESS", "")
SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
PASSWORD = "s3cret p\u00e4ss"


def loopback_up():
    """The new namespace's loopback starts down: SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(sock, 0x8913, request)[:18])[1]
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH", b"lo", flags | 0x1))


def in_own_namespace(case):
    if os.environ.get("KESTROVA_GATEWAY_NAMESPACE") != case:
        env = dict(os.environ, KESTROVA_GATEWAY_NAMESPACE=case)
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        os.execvpe(unshare[0], unshare + [sys.executable, os.path.abspath(__file__), case], env)
    if not os.environ.get("KESTROVA_GATEWAY_DISPLAY"):
        loopback_up()
        env = dict(os.environ, KESTROVA_GATEWAY_DISPLAY="1")
        os.execvpe("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
                                sys.executable, os.path.abspath(__file__), case], env)


class Gateway:
    """A home with an install tree, a runtime folder and the program's headless tooling."""

    def __init__(self):
        # The case's own folder is open to other users (mkdtemp makes it 0700): only the program's own
        # folders, such as the runtime folder that it makes private, may keep another user out.
        self.folder = tempfile.mkdtemp(prefix="kestrova-managed-gateway-")
        os.chmod(self.folder, 0o755)
        self.home = os.path.join(self.folder, "home")
        self.runtime = os.path.join(self.folder, "runtime")
        self.executable = os.path.join(self.home, "Jts", "ibgateway", "1030", "ibgateway")
        self.log = os.path.join(self.folder, "gateway-events.jsonl")
        self.control = os.path.join(self.folder, "gateway-control")
        self.pids = os.path.join(self.folder, "launcher-pids")
        os.makedirs(os.path.dirname(self.executable))
        env = dict(os.environ)
        # A runtime folder of the case's own: the desktop program's one-per-user lock lives there, so a
        # program started by another test of the same user cannot take this case's launches over.
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), XDG_RUNTIME_DIR=runtime)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "JAVA_TOOL_OPTIONS", "LOCALAPPDATA", "USERPROFILE", "ProgramFiles",
                     "KESTROVA_GATEWAY_NAMESPACE", "KESTROVA_GATEWAY_DISPLAY"):
            env.pop(name, None)
        self.env = env
        self.processes = []

    def install(self, scenario=None, launcher=None):
        """The install tree's `ibgateway`: a script that execs the fake's jar (or `launcher`)."""
        scenario_file = os.path.join(self.folder, "scenario.properties")
        with open(scenario_file, "w", encoding="utf-8") as out:
            for key, value in (scenario or {}).items():
                out.write("%s=%s\n" % (key, str(value).replace("\\", "\\\\")))
        with open(self.control, "w"):
            pass
        java = shutil.which("java")
        body = launcher or ("exec '%s' -jar '%s' --scenario '%s' --log '%s' --control '%s' \"$@\"\n"
                            % (java, FAKE_GATEWAY_JAR, scenario_file, self.log, self.control))
        with open(self.executable, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\necho $$ >> '%s'\n%s" % (self.pids, body))
        os.chmod(self.executable, 0o755)

    def configure(self, mode="paper", desired=True, accept_notice=True):
        if not os.path.isdir(self.runtime):
            # Open to other users as made here: the program makes its runtime folder private itself.
            os.makedirs(self.runtime)
            os.chmod(self.runtime, 0o755)
        config = {"gatewayPath": self.executable, "mode": mode, "enabled": True, "desiredRunning": desired,
                  "credentialsSaved": True, "acceptPaperNotice": accept_notice}
        with open(os.path.join(self.runtime, "config.json"), "w", encoding="utf-8") as out:
            out.write(json.dumps(config, separators=(",", ":")))

    def tool(self, command, stdin=""):
        return subprocess.run([PROGRAM, "--gateway-paper-experiment", self.runtime, command], input=stdin, text=True,
                              capture_output=True, env=self.env, timeout=60)

    def supervise(self):
        process = subprocess.Popen([PROGRAM, "--gateway-paper-experiment", self.runtime], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def status(self):
        try:
            with open(os.path.join(self.runtime, "status.json"), encoding="utf-8") as source:
                return json.load(source)
        except (OSError, ValueError):
            return {}

    def wait_phase(self, wanted, timeout):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            phase = self.status().get("phase")
            if phase and (not seen or seen[-1] != phase):
                seen.append(phase)
            if phase in wanted:
                return phase, seen
            time.sleep(0.2)
        raise AssertionError("phase %s not reached; seen %s" % (wanted, seen))

    def events(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as source:
            return [json.loads(line) for line in source if line.strip()]

    def file(self, name):
        try:
            with open(os.path.join(self.runtime, name), encoding="utf-8") as source:
                return source.read()
        except OSError:
            return None

    def launcher_pids(self):
        if not os.path.exists(self.pids):
            return []
        with open(self.pids, encoding="utf-8") as source:
            return [int(line) for line in source if line.strip()]

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for pid in self.launcher_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def alive(pid):
    """Whether the process runs (not a zombie); one that ends while it is looked at does not."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, timeout, message):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(message)


def import_credentials(gateway):
    record = json.dumps({"username": "alice", "password": PASSWORD, "totp": SECRET.lower()})
    imported = gateway.tool("import", record)
    expect(imported.stdout == "credentials_saved\n", "import: %r %r" % (imported.stdout, imported.stderr))


def case_ready_then_stop(gateway):
    """Launch to "ready" through the network failure, More Options, the mode toggle, the second factor, the
    paper notice and both configuration passes; the snapshot through the gateway; an execution refused; stop."""
    import snapshot_scenarios as S
    from harness_client import FakeTws, Harness, error_text, result_text
    read_only_file = os.path.join(gateway.folder, "read-only")
    broker = S.base_broker()
    broker["read_only_file"] = read_only_file
    with FakeTws(FAKE_TWS, S.script(broker)) as tws:
        gateway.install({"mode.initial": "live", "login.user": "alice", "login.password": PASSWORD,
                         "login.moreOptions": "true", "login.networkFailures": "1", "secondFactor": "totp",
                         "totp.secret": SECRET, "paperNotice": "true", "upstream.portFile": tws.port_file,
                         "readonly.file": read_only_file, "accounts.paper": S.ACCOUNT})
        gateway.configure()
        import_credentials(gateway)
        supervisor = gateway.supervise()
        phase, seen = gateway.wait_phase({"ready"} | HALTS, 240)
        expect(phase == "ready", "ended in %s after %s" % (phase, seen))
        status = gateway.status()
        expect(status["readonlyVerified"] and status["apiSessionReady"] and status["accountSuffix"] == "4567"
               and status["port"] == 4002 and status["mode"] == "paper", status)

        events = gateway.events()
        names = [e["event"] for e in events]
        started = events[0]
        settings = os.path.join(gateway.runtime, "paper", "settings")
        expect(started["args"] == [settings], started)
        expect(started["userHome"] == os.path.join(gateway.runtime, "paper", "home"), started)
        expect(started["jtsConfigDir"] == settings and started["locale"] == "en-US", started)
        for name in ("network_failure_shown", "more_options", "second_factor", "paper_notice_accepted", "api_listening"):
            expect(name in names, "%s not in %s" % (name, names))
        expect([e["mode"] for e in events if e["event"] == "mode_selected"] == ["paper"], names)
        expect(all(e["passwordAccepted"] for e in events if e["event"] == "login_submitted"), events)
        expect([e["accepted"] for e in events if e["event"] == "second_factor"] == [True], events)
        expect([e["readOnly"] for e in events if e["event"] == "config_saved"] == [True, True], events)
        with open(os.path.join(settings, "jts.ini"), encoding="utf-8") as ini:
            expect(ini.read() == "[Logon]\nLocale=en_US\nUseSSL=true\n[IBGateway]\nApiOnly=true\n", "jts.ini")

        report = gateway.tool("status")
        lines = report.stdout.splitlines()
        expect(len(lines) == 1, report.stdout)
        parsed = json.loads(lines[0])
        expect(list(parsed) == ["config", "status", "detectedPaths"], parsed)
        expect(parsed["status"]["phase"] == "ready" and parsed["config"]["desiredRunning"], parsed)
        expect(parsed["detectedPaths"] == [gateway.executable], parsed)

        if HARNESS:
            harness = Harness(HARNESS, "--gateway-runtime", gateway.runtime, env=gateway.env)
            _, answer = harness.call("ibkr_read_snapshot", S.request(4002))
            got = result_text(answer)
            expect(got == S.text(S.normal_snapshot()), "snapshot through the gateway: %s" % answer[:300])
            relayed = [e for e in events_of(gateway) if e["event"] == "api_client" and e["kind"] == "relay"]
            expect(relayed, "the snapshot did not pass the gateway's relay")

            # A configured managed gateway is read-only: the execution is refused before it connects.
            def accepted():
                return len([e for e in tws.events() if e.get("event") == "accepted"])
            connections = accepted()
            _, answer = harness.call("ibkr_execute_plan", {"request": execution_request(4002),
                                                           "onProgress": "__CHANNEL__:1"})
            expect(error_text(answer) == "Managed Gateway is read-only; order submission is disabled", answer)
            expect(accepted() == connections and not tws.frames(3), "the refused execution reached the fake TWS")
            expect(len([e for e in events_of(gateway) if e["event"] == "api_client" and e["kind"] == "relay"])
                   == len(relayed), "the refused execution reached the gateway")
            harness.close()

        stopped = gateway.tool("stop")
        expect(stopped.returncode == 0 and stopped.stdout == "", stopped)
        wait_until(lambda: gateway.file("agent.endpoint.exit") == "user_quit", 60, "no user_quit exit file")
        expect(gateway.status()["phase"] == "stopped", gateway.status())
        pid = started["pid"]
        wait_until(lambda: not alive(pid), 30, "the fake gateway still runs")
        time.sleep(4.5)
        expect(gateway.status()["phase"] == "stopped", "the supervisor published after the stop")
        expect(supervisor.poll() is None, "the supervisor ended")


def events_of(gateway):
    return gateway.events()


def execution_request(port):
    """A well-formed execution request for the managed gateway's port; nothing in it is signed."""
    return {"host": "127.0.0.1", "port": port, "clientId": 7, "account": None,
            "localAccountHash": "ibkr_" + "0" * 24, "intentId": "intent-1", "executionSession": "regular",
            "executionStrategyIds": [], "executionSymbols": ["AAPL"], "signedAuthorizations": [],
            "signedStrategies": [], "targets": [], "cashBufferPercent": 1, "driftPercent": 1,
            "maxSingleOrderNotional": 1000, "minimumRebalanceNotional": 1, "limitPriceBandPercent": 1,
            "childOrderIntervalSeconds": 1, "fillTimeoutSeconds": None, "sessionSafetyBufferSeconds": 60}


HALTS = {"external_gateway_running", "authentication_failed", "agent_start_timeout", "unsupported_login",
         "unsupported_configuration", "readonly_verification_failed", "credentials_required",
         "invalid_authenticator_secret", "restart_budget_exhausted", "gateway_launch_failed", "configuration_timeout",
         "authentication_timeout", "login_network_retry_exhausted"}


def case_external_gateway(gateway):
    gateway.install({})
    gateway.configure()
    import_credentials(gateway)
    with socket.socket() as other:
        other.bind(("127.0.0.1", 4002))
        other.listen(8)
        gateway.supervise()
        phase, seen = gateway.wait_phase(HALTS | {"ready"}, 120)
        expect(phase == "external_gateway_running", seen)
    expect(gateway.file("halted") == "external_gateway_running", gateway.file("halted"))
    expect(gateway.events() == [], "the gateway was launched")


def case_authentication_failed(gateway):
    gateway.install({"mode.initial": "paper", "login.password": "another password"})
    gateway.configure()
    import_credentials(gateway)
    gateway.supervise()
    phase, seen = gateway.wait_phase(HALTS | {"ready"}, 120)
    expect(phase == "authentication_failed", seen)
    expect(gateway.file("halted") == "authentication_failed", gateway.file("halted"))
    # A halt leaves IB Gateway running; a stop reaches it through its agent.
    pid = gateway.events()[0]["pid"]
    expect(alive(pid), "the halt ended the gateway")
    gateway.tool("stop")
    wait_until(lambda: not alive(pid), 30, "the stop did not end the gateway")
    expect(gateway.file("agent.endpoint.exit") == "user_quit", gateway.file("agent.endpoint.exit"))


def case_agent_start_timeout(gateway):
    gateway.install(launcher="exec sleep 600\n")
    gateway.configure()
    import_credentials(gateway)
    gateway.supervise()
    phase, seen = gateway.wait_phase(HALTS | {"ready"}, 200)
    expect(phase == "agent_start_timeout", seen)
    expect(seen[0] == "starting", seen)
    expect(len(gateway.launcher_pids()) == 1, gateway.launcher_pids())


def ready_gateway(gateway):
    """Launches the gateway under the supervisor and signs it in until "ready"; where its agent listens."""
    gateway.install({"mode.initial": "paper", "login.user": "alice", "login.password": PASSWORD})
    gateway.configure()
    import_credentials(gateway)
    gateway.supervise()
    phase, seen = gateway.wait_phase({"ready"} | HALTS, 240)
    expect(phase == "ready", "ended in %s after %s" % (phase, seen))
    return agent_address(gateway)


def note_phase(gateway, phases):
    """Adds the published phase to `phases` when it changed; fails at once when the gateway halted."""
    phase = gateway.status().get("phase")
    if phase and (not phases or phases[-1] != phase):
        phases.append(phase)
    expect(gateway.file("halted") is None, "halted: %s" % gateway.file("halted"))


def start_tricklers(address, count):
    """`count` clients of this user that trickle a byte every 2.5 s into the agent's socket, connecting
    again whenever the agent drops them: (stop event, threads, list with one entry per connection)."""
    stop = threading.Event()
    connections = []

    def trickle():
        while not stop.is_set():
            try:
                with connect_agent(address, 5) as connection:
                    connections.append(1)
                    while not stop.is_set():
                        connection.sendall(b"a")
                        stop.wait(2.5)
            except OSError:
                stop.wait(0.1)  # dropped by the agent: connect again

    clients = [threading.Thread(target=trickle, daemon=True) for _ in range(count)]
    for client in clients:
        client.start()
    return stop, clients, connections


def agent_address(gateway):
    """Where the agent listens, from "agent.endpoint": a Unix-domain socket's path, or a loopback port."""
    address = gateway.file("agent.endpoint").split("\t")[0]
    return address if address.startswith("/") else ("127.0.0.1", int(address))


def connect_agent(address, timeout):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    connection = socket.socket(family, socket.SOCK_STREAM)
    try:
        connection.settimeout(timeout)
        connection.connect(address)
    except OSError:
        connection.close()
        raise
    return connection


def read_line(connection):
    line = b""
    while not line.endswith(b"\n"):
        chunk = connection.recv(1)
        if not chunk:
            break
        line += chunk
    return line


def agent_state(gateway, address, timeout=5):
    """One request as the host makes it: a fresh nonce, the agent's proof of the token checked, then
    the token and STATE; the answer word, or an exception when the agent did not answer in time."""
    token = gateway.file("control-token")
    nonce = os.urandom(32).hex()
    with connect_agent(address, timeout) as connection:
        connection.sendall(nonce.encode() + b"\n")
        proof = read_line(connection)
        expect(proof == hmac.new(token.encode(), nonce.encode(), hashlib.sha256).hexdigest().encode() + b"\n",
               "the agent did not prove the token: %r" % proof)
        connection.sendall(token.encode() + b"\tSTATE\n")
        return read_line(connection).decode().strip()


OTHER_USER = 65534  # nobody


def hold_connections(address, count, seconds, report):
    """In a process of another user: `count` connections to the agent that never prove the token, each
    opened again as soon as the agent drops it (a refused connect is tried again 0.1 s later). Each
    sends a nonce 2 s after connecting, reads the proof and then waits to be dropped, so that it keeps
    its slot as long as the agent lets it. Writes the counts of connections made and refused."""
    counts = {"connected": 0, "refused": 0}
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def count_one(name):
        with lock:
            counts[name] += 1

    def hold():
        while time.monotonic() < end:
            try:
                connection = connect_agent(address, 5)
            except OSError:
                count_one("refused")
                time.sleep(0.1)
                continue
            count_one("connected")
            with connection:
                try:
                    time.sleep(min(2, max(0, end - time.monotonic())))
                    connection.sendall(os.urandom(32).hex().encode() + b"\n")
                    while time.monotonic() < end:
                        connection.settimeout(max(0.1, min(1, end - time.monotonic())))
                        try:
                            if not connection.recv(4096):
                                break
                        except socket.timeout:
                            continue
                except OSError:
                    pass

    holders = [threading.Thread(target=hold, daemon=True) for _ in range(count)]
    for holder in holders:
        holder.start()
    for holder in holders:
        holder.join(seconds + 30)
    os.write(report, json.dumps(counts).encode())


def start_other_user_holders(address, count, seconds):
    """Forks the holders' process (before this process starts any thread of its own) and drops it to
    another user: its process id and the pipe of its report; None when it cannot switch users."""
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(readable)
            try:
                os.setgroups([])
                os.setgid(OTHER_USER)
                os.setuid(OTHER_USER)
            except OSError:
                code = 77
            else:
                os.write(writable, b"+")
                hold_connections(address, count, seconds, writable)
        except BaseException:
            traceback.print_exc()
            code = 1
        finally:
            os._exit(code)
    os.close(writable)
    # The child writes "+" once it runs as the other user, or ends without it.
    if os.read(readable, 1) != b"+":
        os.waitpid(pid, 0)
        os.close(readable)
        return None
    return pid, readable


def listening_tcp_ports(pid):
    """The TCP ports that the process listens on (its sockets in LISTEN state, in its network namespace)."""
    inodes = set()
    for entry in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, entry))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table), encoding="ascii") as source:
            for row in source.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def case_held_connections(gateway):
    """For 200 s of a "ready" gateway: thirty connections of another local user that never prove the
    token, each opened again as soon as the agent drops it, and three clients of the user's own that
    trickle a byte every 2.5 s, connecting again whenever the agent drops them. The gateway stays
    "ready", every request of the host is answered and nothing halts. The other user cannot reach the
    agent at all (it listens on no TCP port, only on a socket in the user's private runtime folder); the
    user's own trickling clients are dropped at their line's deadline, over and over."""
    address = ready_gateway(gateway)
    # The other user can reach the runtime folder's door: only what the program made of that folder
    # and of its socket keeps that user out.
    for folder in ("/", tempfile.gettempdir(), gateway.folder):
        expect(os.stat(folder).st_mode & 0o005 == 0o005, "%s is closed to other users" % folder)
    seconds = 200
    # Forked before this process starts any thread of its own.
    holders = start_other_user_holders(address, 30, seconds)
    stop, tricklers, trickled = start_tricklers(address, 3)

    phases = []
    asked = answered = 0
    failures = []
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            note_phase(gateway, phases)
            # A request of the host's own kind, beside the supervisor's: each one is answered.
            asked += 1
            try:
                word = agent_state(gateway, address)
            except (OSError, AssertionError) as failed:
                word = repr(failed)
            answered += word == "readonly_verified"
            if word != "readonly_verified":
                failures.append(word)
            time.sleep(0.5)
    except BaseException:
        if holders:
            os.kill(holders[0], signal.SIGKILL)
        raise
    finally:
        stop.set()
        for client in tricklers:
            client.join(10)
        if holders:
            # The holders end by themselves when their 200 s are over.
            _, status = os.waitpid(holders[0], 0)
            with os.fdopen(holders[1], "rb") as source:
                counts = source.read()
    print("trickling connections: %d; host requests answered: %d of %d" % (len(trickled), answered, asked))
    expect(phases == ["ready"], "phases while held: %s" % phases)
    expect(answered == asked, "unanswered host requests: %s" % failures[:10])
    # The agent dropped the trickling clients at their deadline and they came back, over and over.
    expect(len(trickled) > 3, "trickling connections: %d" % len(trickled))
    gateway_pid = gateway.events()[0]["pid"]
    ports = listening_tcp_ports(gateway_pid)
    expect(ports == {4002}, "the gateway listens on TCP ports %s" % sorted(ports))
    report = json.loads(gateway.tool("status").stdout)
    expect(report["status"]["phase"] == "ready", report)
    if not holders:
        raise Skipped("this process cannot switch to another user: the other user's connections were not made")
    expect(os.waitstatus_to_exitcode(status) == 0, "the holders failed: %s" % status)
    counts = json.loads(counts)
    print("the other user's connections: %s" % counts)
    expect(counts["connected"] == 0, "another user connected to the agent %d times" % counts["connected"])
    expect(counts["refused"] > 0, "the holders never tried")


class Skipped(Exception):
    pass


def parent_pid(pid):
    """The process's parent, or None when it has ended."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as stat:
            return int(stat.read().split(")")[-1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def program_processes(gateway, *arguments):
    """Running (not zombie) processes of the program with exactly these arguments that this case started
    (their HOME is the case's own): the end-to-end tests beside it run the same program, with the same
    arguments too, and are not this case's to count or end. A process that one of them is starting (the
    host, or any program it runs) shows the same program and arguments until it has replaced itself, and
    is not counted."""
    # The launched program, or its host beside it (which the managed gateway's roles run in).
    programs = (os.path.realpath(PROGRAM), os.path.realpath(PROGRAM + "-host"))
    wanted = ("HOME=" + gateway.home).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) not in programs:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as source:
                argv = source.read().split(b"\0")[:-1]
            with open("/proc/%s/environ" % entry, "rb") as source:
                environment = source.read().split(b"\0")
        except OSError:
            continue
        if [a.decode() for a in argv[1:]] == list(arguments) and wanted in environment and alive(int(entry)):
            found.append(int(entry))
    return [pid for pid in found if parent_pid(pid) not in found]


def case_desktop_watchdog(gateway):
    """The watchdog of the real desktop program restarts it three times, then halts the gateway; an
    explicit quit ends the watchdog without a restart."""
    gateway.runtime = os.path.join(gateway.env["XDG_DATA_HOME"], "com.kestrova.desktop", "managed-gateway")
    if "DBUS_SESSION_BUS_ADDRESS" in os.environ:
        gateway.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    gateway.install(launcher="exec sleep 600\n")
    gateway.configure()
    desktop_lock = os.path.join(gateway.runtime, "desktop.lock")
    watchdog_lock = os.path.join(gateway.runtime, "watchdog.lock")
    first = subprocess.Popen([PROGRAM], env=gateway.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    gateway.processes.append(first)
    wait_until(lambda: lock_held(desktop_lock) and lock_held(watchdog_lock), 60, "no desktop or watchdog lock")
    watchdogs = program_processes(gateway, "--desktop-watchdog", gateway.runtime)
    expect(len(watchdogs) == 1, "watchdogs: %s" % watchdogs)
    # The program's host (the launched process's child) ends abnormally: the launched process starts it
    # again itself, and the watchdog, finding "host-watcher.lock" held, neither restarts nor counts.
    [host] = program_processes(gateway, "--watched-host=%d" % first.pid)
    os.kill(host, signal.SIGKILL)
    wait_until(lambda: [pid for pid in program_processes(gateway, "--watched-host=%d" % first.pid, "--background")
                        if pid != host], 30, "the launched process did not start its host again")
    wait_until(lambda: lock_held(desktop_lock), 60, "the new host took no lock")
    time.sleep(12)  # two of the watchdog's checks
    expect(program_processes(gateway, "--background") == [], "the watchdog restarted the program beside its watcher")
    # The launched process killed, its host ends with it: the program is gone, and the watchdog restarts it.
    victim = first.pid
    for restart in range(1, 4):
        os.kill(victim, signal.SIGKILL)
        wait_until(lambda: not alive(victim), 30, "the killed program still runs")
        wait_until(lambda: program_processes(gateway, "--background"), 90, "no restart %d" % restart)
        restarted = program_processes(gateway, "--background")
        expect(len(restarted) == 1, restarted)
        victim = restarted[0]
        wait_until(lambda: lock_held(desktop_lock), 60, "the restarted program took no lock")
    os.kill(victim, signal.SIGKILL)
    wait_until(lambda: not alive(victim), 30, "the killed program still runs")
    wait_until(lambda: gateway.file("halted") == "desktop_restart_budget_exhausted", 60, "no budget halt")
    # The halt marker is written before the status that shows it.
    wait_until(lambda: gateway.status().get("phase") == "desktop_restart_budget_exhausted", 30,
               "the status does not show the halt")
    wait_until(lambda: not lock_held(watchdog_lock), 30, "the watchdog still runs")
    expect(program_processes(gateway, "--background") == [], "a fourth restart")

    # A new start-up with the gateway desired running starts a new watchdog; an explicit quit (SIGTERM is
    # one) marks "desktop-stopped", stops the gateway and the watchdog ends without restarting anything.
    os.remove(os.path.join(gateway.runtime, "halted"))
    second = subprocess.Popen([PROGRAM], env=gateway.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    gateway.processes.append(second)
    wait_until(lambda: lock_held(desktop_lock) and lock_held(watchdog_lock), 60, "no desktop or watchdog lock")
    expect(gateway.file("desktop-stopped") is None, "the start-up kept the stop marker")
    second.send_signal(signal.SIGTERM)
    expect(second.wait(timeout=60) == 0, "exit status %s" % second.returncode)
    expect(gateway.file("desktop-stopped") == "user_quit", gateway.file("desktop-stopped"))
    with open(os.path.join(gateway.runtime, "config.json"), encoding="utf-8") as source:
        expect(json.load(source)["desiredRunning"] is False, "still desired running")
    wait_until(lambda: not lock_held(watchdog_lock), 30, "the watchdog still runs after the quit")
    expect(program_processes(gateway, "--background") == [], "restarted after an explicit quit")


def processes_of(gateway, program, *arguments):
    """Running processes of a program with exactly these arguments that this case started."""
    global PROGRAM
    saved, PROGRAM = PROGRAM, program
    try:
        return program_processes(gateway, *arguments)
    finally:
        PROGRAM = saved


def case_commands(gateway):
    """The page's managed-gateway commands through the host's dispatcher (the command harness): what save,
    start and stop answer and leave behind."""
    from harness_client import Harness, error_text
    if not HARNESS:
        print("no command harness in this build")
        return
    gateway.install({})
    os.makedirs(gateway.runtime, mode=0o700)
    harness = Harness(HARNESS, "--gateway-runtime", gateway.runtime, env=gateway.env)

    def call(command, args=None):
        _, answer = harness.call(command, args or {})
        parsed = json.loads(answer)
        return parsed.get("result"), parsed.get("error")

    report, error = call("managed_gateway_status")
    expect(error is None and report["status"]["phase"] == "stopped" and not report["config"]["enabled"], report)
    expect(report["detectedPaths"] == [gateway.executable], report)

    settings = {"gatewayPath": gateway.executable, "mode": "paper", "enabled": False, "desiredRunning": True,
                "credentialsSaved": False, "acceptPaperNotice": True}
    credentials = {"username": "alice", "password": PASSWORD, "totp": ""}
    _, error = call("managed_gateway_save", {"settings": settings, "credentials": None})
    expect(error == "credentials_required", error)
    expect(gateway.file("config.json") is None, "a refused save wrote the configuration")
    report, error = call("managed_gateway_save", {"settings": settings, "credentials": credentials})
    expect(error is None, error)
    expect(report["config"] == dict(settings, enabled=True, desiredRunning=False, credentialsSaved=True), report)
    with open(os.path.join(gateway.runtime, "credentials", "ibkr-paper.json"), "rb") as stored:
        expect(not stored.read().startswith(b"{"), "credentials stored in the clear")
    _, error = call("managed_gateway_save", {"settings": dict(settings, mode="Paper"), "credentials": None})
    expect(error == "invalid_mode", error)

    report, error = call("managed_gateway_start")
    expect(error is None and report["status"]["phase"] == "starting" and report["config"]["desiredRunning"], report)
    wait_until(lambda: processes_of(gateway, HARNESS, "--desktop-watchdog", gateway.runtime), 60, "no watchdog")
    _, error = call("managed_gateway_save", {"settings": settings, "credentials": None})
    expect(error == "stop_gateway_before_changing_settings", error)
    again, error = call("managed_gateway_start")
    expect(error is None and again["config"] == report["config"], again)
    expect(len(processes_of(gateway, HARNESS, "--desktop-watchdog", gateway.runtime)) == 1, "a second watchdog")

    report, error = call("managed_gateway_stop")
    expect(error is None and report["status"]["phase"] == "stopped" and not report["config"]["desiredRunning"], report)
    wait_until(lambda: not processes_of(gateway, HARNESS, "--desktop-watchdog", gateway.runtime), 60,
               "the watchdog stays")

    # An empty credential file is a saved record that cannot be used: start says so, and a save without
    # credentials asks for them again.
    with open(os.path.join(gateway.runtime, "credentials", "ibkr-paper.json"), "wb"):
        pass
    _, error = call("managed_gateway_start")
    expect(error == "invalid_saved_credentials", error)
    _, error = call("managed_gateway_save", {"settings": settings, "credentials": None})
    expect(error == "credentials_required", error)
    report, error = call("managed_gateway_save", {"settings": settings, "credentials": credentials})
    expect(error is None and report["config"]["credentialsSaved"], (report, error))

    with socket.socket() as other:
        other.bind(("127.0.0.1", 4002))
        other.listen(1)
        _, error = call("managed_gateway_save", {"settings": settings, "credentials": None})
        expect(error == "external_gateway_running", error)
        _, error = call("managed_gateway_start")
        expect(error == "external_gateway_running", error)
    expect(harness.close() == 0, "the harness failed")


def close_program_processes(gateway):
    """Ends the program processes that this case started: cases run side by side, and another case's
    restarted program is not this case's to end."""
    for pid in program_processes(gateway, "--background"):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


CASES = {
    "ready_then_stop": case_ready_then_stop,
    "external_gateway": case_external_gateway,
    "authentication_failed": case_authentication_failed,
    "agent_start_timeout": case_agent_start_timeout,
    "desktop_watchdog": case_desktop_watchdog,
    "commands": case_commands,
    "held_connections": case_held_connections,
}


def main():
    case = sys.argv[1]
    in_own_namespace(case)
    gateway = Gateway()
    started = time.monotonic()
    try:
        CASES[case](gateway)
    except Skipped as skipped:
        print("skipped: %s" % skipped)
        print("0 passed, 0 failed, 1 skipped")
        return SKIPPED
    except Exception:
        traceback.print_exc()
        print("events: %s" % json.dumps(gateway.events())[:4000])
        print("0 passed, 1 failed")
        return 1
    finally:
        close_program_processes(gateway)
        gateway.close()
    print("%s: %.1f s" % (case, time.monotonic() - started))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
