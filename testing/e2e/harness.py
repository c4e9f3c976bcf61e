"""Drives the real Kestrova Desktop program for end-to-end tests and benchmarks.

The program runs under the display and session bus of the caller (the tests are started under
xvfb-run and dbus-run-session). WebKitWebDriver starts it with KESTROVA_AUTOMATION=1, which lets
WebDriver drive its window; each Program gets its own folders (XDG_*), so nothing touches the
user's files.
"""
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PROGRAM = os.environ.get("KESTROVA_PROGRAM", "")
# The program's host, the program with the window beside the launched one, which the launched process
# starts and watches with this as its argument 1 (src/app/host_watch.h).
HOST_PROGRAM = PROGRAM + "-host" if PROGRAM else ""
HOST_SWITCH = b"--watched-host="
WEBDRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverError(Exception):
    pass


class Folders:
    """A private set of XDG folders standing in for one user's home."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestrova-e2e-")
        self.env = {
            "HOME": self.root,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
        }
        for path in self.env.values():
            os.makedirs(path, mode=0o700, exist_ok=True)

    def environment(self, **extra):
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra)
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One run of the program under WebKitWebDriver, with a WebDriver session on its window."""

    def __init__(self, folders, args=(), session_timeout=60, environment=None, browser_options=None):
        """`environment`: variables set for the program alone (not for WebKitWebDriver);
        `browser_options`: more of WebKitWebDriver's `webkitgtk:browserOptions` (e.g. `certificates`)."""
        self.folders = folders
        self.exit_file = os.path.join(folders.root, "exit-status-%d" % time.monotonic_ns())
        wrapper = os.path.join(folders.root, "run-program.sh")
        exports = "".join("export %s=%s\n" % (name, shlex.quote(value)) for name, value in (environment or {}).items())
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\n%s"%s" "$@"\necho $? > "$KESTROVA_E2E_EXIT_FILE"\n' % (exports, PROGRAM))
        os.chmod(wrapper, 0o755)
        self.browser_options = dict(browser_options or {})
        self.port = free_port()
        self.driver_log = open(os.path.join(folders.root, "webdriver-%d.log" % self.port), "w")
        env = folders.environment(KESTROVA_AUTOMATION="1", KESTROVA_E2E_EXIT_FILE=self.exit_file)
        self.driver = subprocess.Popen([WEBDRIVER, "--port=%d" % self.port], env=env, stdout=self.driver_log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.base = "http://127.0.0.1:%d" % self.port
        self._wait_for_driver()
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": dict(browser_options or {}, binary=wrapper, args=list(args)),
        }}}
        self.session = self._request("POST", "/session", capabilities, timeout=session_timeout)["sessionId"]
        self.started = time.monotonic()
        self.attached = []  # (driver, its log) of the sessions made by reattach()

    def _wait_for_driver(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                self._request("GET", "/status", timeout=5)
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors="replace")) from None

    def command(self, method, path, body=None, timeout=30):
        return self._request(method, "/session/%s%s" % (self.session, path), body, timeout)

    def script(self, source, *args, timeout=30):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)}, timeout)

    def async_script(self, source, *args, timeout=30):
        return self.command("POST", "/execute/async", {"script": source, "args": list(args)}, timeout)

    def wait_for_bridge(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.script("return !!window.__KESTROVA_BRIDGE__ && document.readyState === 'complete'"):
                    return
            except WebDriverError:
                pass
            time.sleep(0.1)
        raise WebDriverError("the page never offered the bridge")

    def reload_with_stored(self, value, key=None):
        """Stores `value` as the page's workspace (under `key`, else the page's own workspace key) and
        loads the page again. The document before the reload can no longer write its storage once the
        value is stored: the reload ends it only after the navigation has begun, and on a busy machine
        its own timers (the scheduler, the host's tick) could otherwise store its workspace over the
        value in between. Marks the old document with `window.__beforeReload`."""
        self.script(
            "const key = arguments[1] ||"
            " Object.keys(localStorage).find((k) => /^zrk\\.[a-z]+\\.localState\\.v1$/.test(k));"
            "localStorage.setItem(key, arguments[0]);"
            "window.__beforeReload = true;"
            "Storage.prototype.setItem = function () {}; Storage.prototype.removeItem = function () {};"
            "Storage.prototype.clear = function () {};"
            "location.reload(); return true",
            value, key)

    def invoke(self, command, args=None):
        """Calls a host command through the page's bridge: ("ok", value) or ("error", text)."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__KESTROVA_BRIDGE__.invoke(arguments[0], arguments[1])"
            ".then((value) => done(['ok', value]), (error) => done(['error', error]));",
            command, {} if args is None else args)

    def record_events(self, names):
        """Starts recording host events into window.__recorded."""
        self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__recorded = window.__recorded || [];"
            "Promise.all(arguments[0].map((name) => window.__KESTROVA_BRIDGE__.listen(name, (event) =>"
            "  window.__recorded.push({event: event.event, payload: event.payload, at: Date.now()}))))"
            ".then(() => done(true));", list(names))

    def recorded(self):
        return self.script("return window.__recorded || []")

    def wait_for_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.recorded():
                if event["event"] == name:
                    return event
            time.sleep(0.25)
        return None

    def _processes(self):
        """(pid, is the host) of every process of this program: the launched watcher and its host."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as env_file:
                    env = env_file.read()
                exe = os.readlink("/proc/%s/exe" % entry)
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
            except OSError:
                continue
            if os.path.realpath(exe) in (os.path.realpath(PROGRAM), os.path.realpath(HOST_PROGRAM)) and \
                    ("KESTROVA_E2E_EXIT_FILE=%s" % self.exit_file).encode() in env:
                found.append((int(entry), len(arguments) > 1 and arguments[1].startswith(HOST_SWITCH)))
        return found

    def program_pid(self):
        """The pid of the program's host (the process with the window, the page and the tray), which
        the launched process (the wrapper's child) starts and watches; None while there is none."""
        return next((pid for pid, host in self._processes() if host), None)

    def watcher_pid(self):
        """The pid of the launched process, the host's watcher."""
        return next((pid for pid, host in self._processes() if not host), None)

    def wait_for_new_host(self, old, timeout=60):
        """Waits for a host other than `old` (the program came back); its pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid = self.program_pid()
            if pid and pid != old:
                return pid
            time.sleep(0.005)
        raise WebDriverError("no new host within %d s" % timeout)

    def leftovers(self):
        """Processes of this program that still run (see `leftovers`)."""
        return leftovers(self.folders)

    def web_processes(self):
        """The pids of the program's web processes (WebKit's process for the page)."""
        pid = self.program_pid()
        found = []
        for child in descendants(pid) if pid else []:
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % child)) == "WebKitWebProcess":
                    found.append(child)
            except OSError:
                pass
        return found

    def kill_page(self, timeout=60):
        """Ends the page's web process with SIGKILL, as the out-of-memory killer does; its pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            processes = self.web_processes()
            if processes:
                os.kill(processes[0], signal.SIGKILL)
                return processes[0]
            time.sleep(0.1)
        raise WebDriverError("the program has no web process")

    def reattach(self, timeout=60, browser_options=None):
        """A new WebDriver session on the running program. WebDriver ends its session when the page's
        web process (or the host) ends, and starting another would launch another program; so a
        second WebKitWebDriver connects to the inspector server the first one gave the program. The
        session carries the first one's browser options unless `browser_options` is given: the
        certificates it allows are given to WebKit's network process as it runs then, and one that
        started since (after the last one died, or in a new host) has not had them."""
        with open("/proc/%d/environ" % self.program_pid(), "rb") as env_file:
            env = dict(item.split(b"=", 1) for item in env_file.read().split(b"\0") if b"=" in item)
        target = env[b"WEBKIT_INSPECTOR_SERVER"].decode()
        port = free_port()
        log = open(os.path.join(self.folders.root, "webdriver-%d.log" % port), "w")
        driver = subprocess.Popen([WEBDRIVER, "--port=%d" % port, "--target=%s" % target], stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        self.attached.append((driver, log))
        self.base = "http://127.0.0.1:%d" % port
        self._wait_for_driver()
        deadline = time.monotonic() + timeout
        while True:
            try:
                options = self.browser_options if browser_options is None else dict(browser_options)
                match = {"webkitgtk:browserOptions": options} if options else {}
                self.session = self._request("POST", "/session", {"capabilities": {"alwaysMatch": match}},
                                             timeout=max(1, deadline - time.monotonic()))["sessionId"]
                return
            except (OSError, WebDriverError):
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)

    def log_text(self):
        """What the program wrote to its standard streams so far (WebKitWebDriver's log holds them)."""
        with open(self.driver_log.name, errors="replace") as log:
            return log.read()

    def exit_status(self, timeout=60):
        """Waits for the program to end; its exit status, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.exit_file) as status:
                    text = status.read().strip()
                    if text:
                        return int(text)
            except OSError:
                pass
            time.sleep(0.1)
        return None

    def close(self):
        try:
            self._request("DELETE", "/session/%s" % self.session, timeout=10)
        except (OSError, WebDriverError):
            pass
        # The launched process passes the signal on to its host.
        pid = self.watcher_pid() or self.program_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        self.exit_status(timeout=30)
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
        except OSError:
            pass
        for driver, log in [(self.driver, self.driver_log)] + self.attached:
            if driver is not self.driver:
                try:
                    os.killpg(driver.pid, signal.SIGTERM)
                except OSError:
                    pass
            try:
                driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(driver.pid, signal.SIGKILL)
                driver.wait()
            log.close()


def leftovers(folders):
    """Processes of a program run in `folders` that still run: its own and every one started under its
    folders (WebKit's processes, which keep the environment)."""
    marker = ("XDG_RUNTIME_DIR=%s" % folders.env["XDG_RUNTIME_DIR"]).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as env_file:
                env = env_file.read().split(b"\0")
            exe = os.path.basename(os.readlink("/proc/%s/exe" % entry))
            with open("/proc/%s/stat" % entry) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        ours = exe.startswith("kestrova") or (exe.startswith("WebKit") and exe != "WebKitWebDriver")
        if marker in env and state != "Z" and ours:
            found.append((int(entry), exe))
    return found


def descendants(pid):
    """Every process descended from `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


def start_direct(folders, args=(), **popen):
    """Starts the program without WebDriver (for exit statuses and signals)."""
    return subprocess.Popen([PROGRAM, *args], env=folders.environment(), **popen)


def wait_until_listening(folders, timeout=60):
    """Waits until a started program accepts single-instance hand-overs: its lock file names the
    socket it listens on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        socket_name = lock_holder(folders)[1]
        if socket_name and os.path.exists(os.path.join(folders.env["XDG_RUNTIME_DIR"], socket_name)):
            return True
        time.sleep(0.05)
    return False


def lock_holder(folders):
    """(pid, socket name) written by the program that holds the single-instance lock, or (None, None)."""
    try:
        with open(os.path.join(folders.env["XDG_RUNTIME_DIR"], "com.kestrova.desktop.lock")) as lock:
            pid, name = lock.read().split()
            return int(pid), name
    except (OSError, ValueError):
        return None, None
