"""End-to-end tests of the real program: window, page, bridge, tray, tick, quit, background start,
single instance and the page's storage."""
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import tray
import x11

TITLE = "Kestrova Desktop"
EXECUTION_REQUEST = {
    "host": "127.0.0.1", "port": 4002, "clientId": 7, "account": None, "localAccountHash": "h", "intentId": "i",
    "executionSession": "regular", "executionStrategyIds": [], "executionSymbols": [], "signedAuthorizations": [],
    "signedStrategies": [], "targets": [], "cashBufferPercent": 1, "driftPercent": 1, "maxSingleOrderNotional": 1,
    "minimumRebalanceNotional": 1, "limitPriceBandPercent": 1, "childOrderIntervalSeconds": 1,
    "fillTimeoutSeconds": None, "sessionSafetyBufferSeconds": 1,
}


class WindowAndBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()

    def test_title_size_and_minimum_size(self):
        title, width, height = self.program.script("return [document.title, window.innerWidth, window.innerHeight]")
        self.assertEqual((title, width, height), (TITLE, 1280, 820))
        self.program.command("POST", "/window/rect", {"width": 500, "height": 400})
        # The resize reaches the page a moment later: wait until it has (a busy machine may take a while).
        deadline = time.monotonic() + 30
        while True:
            width, height = self.program.script("return [window.innerWidth, window.innerHeight]")
            if (width, height) != (1280, 820) or time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        self.assertNotEqual((width, height), (1280, 820), "the window was never resized")
        self.assertGreaterEqual(width, 980)
        self.assertGreaterEqual(height, 680)
        self.program.command("POST", "/window/rect", {"width": 1280, "height": 820})

    def test_page_comes_from_the_app_origin_under_the_policy(self):
        href = self.program.script("return location.href")
        self.assertTrue(href.startswith("kestrova://app/"), href)
        policy = self.program.async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));")
        self.assertTrue(policy.startswith("default-src 'self'; script-src 'self' 'sha256-"), policy)
        self.assertIn("style-src 'self' 'unsafe-inline'", policy)
        self.assertNotIn("127.0.0.1", policy)
        injected = self.program.script(
            "const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
            "document.body.appendChild(s);"
            "const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');"
            "document.body.appendChild(d);"
            "return [window.__injected === undefined, getComputedStyle(d).color];")
        self.assertEqual(injected, [True, "rgb(1, 2, 3)"])

    def test_demo_page_is_signed_in_as_the_demo_user(self):
        # A build without a service origin runs the page on its demo data, signed in at once.
        deadline = time.monotonic() + 60
        text = ""
        while time.monotonic() < deadline:
            text = self.program.script("return document.body.innerText")
            if "@" in text:
                break
            time.sleep(0.2)
        self.assertRegex(text, r"\bdemo@[a-z.]+\b")
        self.assertNotIn("sign in", text.lower())

    def test_the_view_never_leaves_the_app_origin(self):
        self.program.script("location.href = 'https://example.com/'; return true")
        time.sleep(1)
        self.assertTrue(self.program.script("return location.href").startswith("kestrova://app/"))
        opened = self.program.script("return window.open('kestrova://app/index.html') === null")
        self.assertTrue(opened)

    def test_command_round_trip_and_error_texts(self):
        rows = [
            ("update_background_status", {"status": "running"}, ["ok", None]),
            ("update_background_status", {}, ["error", "invalid args `status` for command `update_background_status`: "
                                                       "command update_background_status missing required key status"]),
            ("update_background_status", {"status": 7}, ["error", "invalid args `status` for command "
                                                                  "`update_background_status`: invalid type: integer `7`, "
                                                                  "expected a string"]),
            ("update_background_status", {"status": "x" * 121}, ["error", "Background status is invalid"]),
            ("ibkr_execute_plan", {"request": EXECUTION_REQUEST, "onProgress": "7"},
             ["error", "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"]),
            ("ibkr_execute_plan", {"request": {}, "onProgress": "__CHANNEL__:1"},
             ["error", "invalid args `request` for command `ibkr_execute_plan`: missing field `host`"]),
            ("load_desktop_session", {}, ["ok", None]),
            ("Update_background_status", {}, ["error", "Command Update_background_status not found"]),
        ]
        for command, args, expected in rows:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.program.invoke(command, args), expected)

    def test_tray_menu_status_and_quit_request(self):
        name = tray.bus_name_of(self.program.program_pid())
        self.assertIsNotNone(name, "the tray icon is not on the session bus")
        labels = [entry.get("label") for entry in tray.menu(name)]
        self.assertEqual(labels[1:3], ["打开 Kestrova", "登录时自动启动"])
        self.assertEqual(labels[4], "退出并停止自动交易…")
        self.assertEqual(self.program.invoke("update_background_status", {"status": "  下一次运行 09:35 ET  "}), ["ok", None])
        self.assertEqual(tray.title(name), "下一次运行 09:35 ET")
        status = tray.menu(name)[0]
        self.assertEqual((status["label"], status["enabled"]), ("下一次运行 09:35 ET", False))

        self.program.record_events(["zrk://quit-confirmation-requested", "zrk://app-lifecycle"])
        entries = tray.menu(name)
        tray.click(name, entries[4]["id"])
        event = self.program.wait_for_event("zrk://quit-confirmation-requested", 30)
        self.assertEqual(event and event["payload"], "app_quit")
        self.assertIsNone(self.program.exit_status(timeout=1), "a quit request must not end the program")

        tray.click(name, entries[2]["id"])
        event = self.program.wait_for_event("zrk://app-lifecycle", 30)
        self.assertEqual(event and event["payload"], "autostart_enabled")
        entry = os.path.join(self.folders.env["XDG_CONFIG_HOME"], "autostart", "KestrovaDesktop.desktop")
        with open(entry) as desktop_file:
            self.assertIn('Exec="%s" --background\n' % os.path.realpath(harness.PROGRAM), desktop_file.read())
        self.assertEqual(tray.menu(name)[2].get("toggle-state"), 1)
        self.assertEqual(tray.menu(name)[0]["label"], "自动执行后台运行中")
        self.assertEqual(tray.title(name), "下一次运行 09:35 ET")


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.folders = harness.Folders()

    def tearDown(self):
        self.folders.remove()

    def test_tick_arrives_every_15_seconds_also_while_hidden(self):
        launched = time.time()
        program = harness.Program(self.folders)
        try:
            program.wait_for_bridge()
            program.record_events(["zrk://native-schedule-tick", "zrk://app-backgrounded"])
            self.assertGreaterEqual(x11.close_window(TITLE), 1)
            backgrounded = program.wait_for_event("zrk://app-backgrounded", 30)
            self.assertEqual(backgrounded and backgrounded["payload"], "window_closed")
            self.assertEqual(program.script("return document.visibilityState"), "hidden")
            deadline = time.monotonic() + 120
            ticks = []
            while time.monotonic() < deadline and len(ticks) < 2:
                ticks = [event for event in program.recorded() if event["event"] == "zrk://native-schedule-tick"]
                time.sleep(0.5)
            self.assertEqual([tick["payload"]["sequence"] for tick in ticks], [1, 2])
            self.assertRegex(ticks[0]["payload"]["emittedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
            # The first tick comes a period after start-up, never before it (1 s for the clocks' rounding);
            # start-up on a busy machine may add a while. The second comes a period later: a hidden page
            # that throttled it would see about twice the period.
            self.assertGreaterEqual(ticks[0]["at"] / 1000 - launched, 14)
            self.assertLess(ticks[0]["at"] / 1000 - launched, 15 + 30)
            self.assertAlmostEqual((ticks[1]["at"] - ticks[0]["at"]) / 1000, 15, delta=6)
            self.assertIsNone(program.exit_status(timeout=0.5), "closing the window must not end the program")
        finally:
            program.close()

    def test_confirmed_quit_ends_with_status_0_and_storage_survives(self):
        program = harness.Program(self.folders)
        try:
            program.wait_for_bridge()
            program.script("localStorage.setItem('zrk.e2e.check', 'kept'); return true")
            time.sleep(1)
            # The quit goes from a page timer, after this script has answered: the script's reply reaches
            # WebDriver through the program, so a quit that the program handled before the reply left
            # would end it with the reply still on its way ("Could not parse script result").
            program.script(
                "setTimeout(() => window.__KESTROVA_BRIDGE__.invoke('confirm_explicit_quit', {}), 0); return true")
            self.assertEqual(program.exit_status(timeout=60), 0)
        finally:
            program.close()
        again = harness.Program(self.folders)
        try:
            again.wait_for_bridge()
            self.assertEqual(again.script("return localStorage.getItem('zrk.e2e.check')"), "kept")
        finally:
            again.close()

    def test_background_start_and_second_launch(self):
        program = harness.Program(self.folders, args=["--background"])
        try:
            program.wait_for_bridge()
            self.assertEqual(program.script("return document.visibilityState"), "hidden")
            self.assertTrue(harness.wait_until_listening(self.folders))
            second = harness.start_direct(self.folders, ["--background"])
            self.assertEqual(second.wait(timeout=60), 0)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and program.script("return document.visibilityState") != "visible":
                time.sleep(0.1)
            self.assertEqual(program.script("return document.visibilityState"), "visible")
        finally:
            program.close()

    def test_termination_signal_ends_in_order_with_status_0(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number), tempfile.TemporaryFile(mode="w+") as errors:
                process = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=errors)
                self.assertTrue(harness.wait_until_listening(self.folders))
                time.sleep(1)
                process.send_signal(number)
                status = process.wait(timeout=60)
                errors.seek(0)
                # What the program wrote last tells an abort's cause.
                self.assertEqual(status, 0, errors.read()[-4000:])

    def test_termination_signals_at_random_moments_while_the_supervisor_works(self):
        # A short stress case of the orderly end: the managed gateway's supervisor reads its
        # configuration all the time (its 2 s pause cut to 1 ms by a preloaded library), so that it is
        # at work at every moment of the end, and a termination signal comes at a random moment after
        # the program listens. Every run ends with status 0 and leaves no lock or socket.
        seed = random.randrange(1 << 30)
        print("seed", seed)
        rng = random.Random(seed)
        runtime = self.folders.env["XDG_RUNTIME_DIR"]
        gateway = os.path.join(self.folders.env["XDG_DATA_HOME"], "com.kestrova.desktop", "managed-gateway")
        os.makedirs(gateway, mode=0o700)
        with open(os.path.join(gateway, "config.json"), "w") as config:
            config.write('{"gatewayPath":"","mode":"paper","enabled":false,"desiredRunning":false,'
                         '"credentialsSaved":false,"acceptPaperNotice":false}')
        for attempt in range(6):
            number = rng.choice([signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
            moment = rng.uniform(0, 1.5)
            with self.subTest(attempt=attempt, signal=number, moment="%.2f s" % moment), \
                    tempfile.TemporaryFile(mode="w+") as errors:
                process = subprocess.Popen([harness.PROGRAM], env=self.folders.environment(
                    LD_PRELOAD=os.environ["KESTROVA_FAST_PAUSES"]), stdout=subprocess.DEVNULL, stderr=errors)
                try:
                    self.assertTrue(harness.wait_until_listening(self.folders, timeout=60))
                    time.sleep(moment)
                    process.send_signal(number)
                    status = process.wait(timeout=60)
                    errors.seek(0)
                    self.assertEqual(status, 0, "seed %d: %s" % (seed, errors.read()[-4000:]))
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual([name for name in os.listdir(runtime) if name.startswith("com.kestrova.desktop")], [])

    def test_termination_signal_during_start_up_leaves_no_lock_or_socket(self):
        # Once the program catches the signal (its first step, before it takes the lock), a stop at any
        # later point of start-up ends in order with status 0 and leaves no lock or socket. The points
        # are taken from what the program shows, never from a guessed time: a signal that arrives before
        # the program's handlers exist (the process only just created) ends it by the default action.
        runtime = self.folders.env["XDG_RUNTIME_DIR"]

        def leftovers():
            return [name for name in os.listdir(runtime) if name.startswith("com.kestrova.desktop")]

        for point in ("handlers installed", "handlers installed + 0.3 s", "listening", "listening + 1 s"):
            with self.subTest(point=point):
                process = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if point.startswith("listening"):
                        self.assertTrue(harness.wait_until_listening(self.folders, timeout=60))
                    else:
                        self.assertTrue(wait_until_caught(process.pid, signal.SIGTERM, timeout=60))
                    if "+" in point:
                        time.sleep(float(point.split("+ ")[1].split()[0]))
                    process.send_signal(signal.SIGTERM)
                    self.assertEqual(process.wait(timeout=60), 0)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual(leftovers(), [])

        # A signal at once, at any moment of the launch: the program may end by the default action
        # only while it holds nothing; never does it leave a lock or socket behind.
        for attempt in range(3):
            with self.subTest(point="at once", attempt=attempt):
                process = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                process.send_signal(signal.SIGTERM)
                self.assertIn(process.wait(timeout=60), (0, -signal.SIGTERM))
                self.assertEqual(leftovers(), [])

    def test_an_outside_sigusr1_is_harmless(self):
        program = harness.Program(self.folders)
        try:
            program.wait_for_bridge()
            pid = program.program_pid()
            self.assertIsNotNone(pid)
            os.kill(pid, signal.SIGUSR1)
            time.sleep(0.5)
            self.assertIsNone(program.exit_status(timeout=0.5))
            self.assertEqual(program.invoke("update_background_status", {"status": "after SIGUSR1"}), ["ok", None])
            # The web view's processes keep SIGUSR1 for their JavaScript engine: nothing of ours
            # makes them ignore it.
            for child in harness.descendants(pid):
                with open("/proc/%d/status" % child) as status:
                    ignored = next(line for line in status if line.startswith("SigIgn:"))
                self.assertEqual(int(ignored.split()[1], 16) & (1 << (signal.SIGUSR1 - 1)), 0, child)
            self.assertEqual(program.script(
                "let kept = []; for (let k = 0; k < 200000; ++k) kept.push({k}); return kept.length"), 200000)
        finally:
            program.close()

    def test_sigusr1_at_any_moment_of_start_up_is_ignored(self):
        # Twenty moments from 0.1 to 1.5 s after launch, through the web engine's start: each run goes
        # on until it is asked to end, and then ends in order. The program (the launched process and
        # the host it starts) ignores SIGUSR1 from its first step on; before that the process is still
        # being loaded, so the signal waits for the moment each process shows it catches it.
        for step in range(20):
            moment = 0.1 + step * 1.4 / 19
            with self.subTest(moment="%.2f s" % moment), tempfile.TemporaryFile(mode="w+") as errors:
                launched = time.monotonic()
                process = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=errors)
                try:
                    self.assertTrue(wait_until_caught(process.pid, signal.SIGUSR1, timeout=60))
                    host = host_of(process.pid, timeout=60)
                    self.assertTrue(wait_until_caught(host, signal.SIGUSR1, timeout=60))
                    time.sleep(max(0.0, launched + moment - time.monotonic()))
                    process.send_signal(signal.SIGUSR1)
                    os.kill(host, signal.SIGUSR1)
                    self.assertTrue(harness.wait_until_listening(self.folders, timeout=60))
                    self.assertIsNone(process.poll(), "SIGUSR1 ended the program")
                    process.send_signal(signal.SIGTERM)
                    status = process.wait(timeout=60)
                    errors.seek(0)
                    self.assertEqual(status, 0, errors.read()[-4000:])
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()

    def test_fatal_start_up_error_names_its_reason_and_exits_101(self):
        process = subprocess.run([harness.PROGRAM], env=self.folders.environment(DISPLAY=":9999", WAYLAND_DISPLAY=""),
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(process.returncode, 101)
        self.assertIn("kestrova-desktop: cannot open display", process.stderr)


def wait_until_caught(pid, number, timeout):
    """Waits until the process has a handler for the signal (its SigCgt mask in /proc)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % pid) as status:
                caught = next(line for line in status if line.startswith("SigCgt:"))
            if int(caught.split()[1], 16) & (1 << (number - 1)):
                return True
        except (OSError, StopIteration):
            return False
        time.sleep(0.01)
    return False


def host_of(pid, timeout):
    """The host that the launched process `pid` started (argument 1 is the host's switch)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for child in harness.descendants(pid):
            try:
                with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
            except OSError:
                continue
            if len(arguments) > 1 and arguments[1].startswith(harness.HOST_SWITCH):
                return child
        time.sleep(0.005)
    raise AssertionError("the launched process %d started no host" % pid)


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def stop_process(pid):
    """Sends SIGSTOP and waits until every thread of the process has stopped (it takes a moment)."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        if states and all(state == "T" for state in states):
            return
        time.sleep(0.01)
    raise AssertionError("process %d did not stop" % pid)


class OneProgramOnly(unittest.TestCase):
    """While one copy holds the lock, no launch becomes a second program."""

    def setUp(self):
        self.folders = harness.Folders()
        self.launched = []

    def tearDown(self):
        for process in self.launched:
            try:
                process.send_signal(signal.SIGCONT)
                process.kill()
                process.wait(timeout=10)
            except OSError:
                pass
            if process.stderr:
                process.stderr.close()
        self.folders.remove()

    def launch(self):
        process = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.launched.append(process)
        return process

    def windows(self):
        """The programs that show a window (a program's tray icon is not a second one)."""
        return x11.count_programs(TITLE)

    def wait_watching_windows(self, processes, timeout):
        """Waits for the processes to end; fails as soon as two windows of the program exist."""
        deadline = time.monotonic() + timeout
        most = 0
        while time.monotonic() < deadline and any(process.poll() is None for process in processes):
            most = max(most, self.windows())
            self.assertLessEqual(most, 1, "a second program opened a window")
            time.sleep(0.1)
        return [process.poll() for process in processes]

    def test_twenty_launches_then_a_frozen_copy_make_one_program(self):
        launches = [self.launch() for _ in range(20)]
        self.assertTrue(harness.wait_until_listening(self.folders))
        # The lock's holder is the host of one launch: the launched process watches it (its parent).
        holder, _ = harness.lock_holder(self.folders)
        first = next(process for process in launches if process.pid == parent_of(holder))
        others = [process for process in launches if process is not first]
        self.assertEqual(self.wait_watching_windows(others, 120), [0] * 19)
        # The window's X children come and go while it is built and shown: wait until it is counted.
        deadline = time.monotonic() + 60
        count = self.windows()
        while time.monotonic() < deadline and count != 1:
            time.sleep(0.1)
            count = self.windows()
        self.assertEqual(count, 1)
        self.assertIsNone(first.poll())

        # Frozen, it cannot take a hand-over: a later launch gives up with a message and starts nothing.
        stop_process(holder)
        started = time.monotonic()
        late = self.launch()
        self.assertEqual(self.wait_watching_windows([late], 120), [101])
        # Bounded by the launch's 10 s hand-over deadline, with room for a busy machine's start-up.
        self.assertLess(time.monotonic() - started, 10 + 50)
        self.assertIn("already running (process %d)" % holder, late.stderr.read())
        self.assertEqual(self.windows(), 1)

        # Running again, it takes hand-overs, and its orderly end leaves nothing behind.
        os.kill(holder, signal.SIGCONT)
        self.assertEqual(self.wait_watching_windows([self.launch()], 60), [0])
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=60), 0)
        runtime = self.folders.env["XDG_RUNTIME_DIR"]
        self.assertEqual([name for name in os.listdir(runtime) if name.startswith("com.kestrova.desktop")], [])


if __name__ == "__main__":
    unittest.main()
