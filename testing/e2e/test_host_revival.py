"""End-to-end: the program comes back when its host ends abnormally. The program the user launches
keeps watch over its host (src/app/host_watch.h); the host, the process with the window, the page
and the tray, is killed as the out-of-memory killer does (SIGKILL), or dies at once after its start
(SIGSEGV, SIGABRT, SIGKILL; or SIGTRAP as WebKit's process launcher aborts): a new host starts within seconds,
hidden in the notification area, one program only, its page restored from its storage; the third
such end within ten minutes stops the restarts, and a desktop notification in both languages says
so. SIGTERM to the launched process ends everything with 0 and leaves no process behind.

The launched process's own ends (WatcherOwnEnds): it holds the managed gateway's host-watcher.lock
from its start, on a fresh profile too; with its output a pipe whose reader has gone, a killed host
still comes back, and SIGTERM still ends everything with 0, the host in order (its stop marker
written), and leaves no process behind.

The run in the program built for the service (a host killed while its batch's order works at the
broker) is in HostDiesDuringARun, run by test_automatic_run.py."""
import os
import signal
import subprocess
import sys
import time
import unittest

import harness
from test_notifications import NotificationServer
import test_automatic_run as run
from test_automatic_run import wait_until
from test_page_revival import restored, start_restored
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import ctest_outcome  # noqa: E402
from lock_files import lock_held  # noqa: E402

ENDED = "The program's host was ended by signal %d (%s); starting it again in 1000 ms (%d of 3 ends within 10 minutes"
STOPPED_TITLE = "Kestrova · 程序已停止 · Program stopped"


def host_count(program):
    return sum(1 for _, host in program._processes() if host)


class HostRevival(unittest.TestCase):
    def setUp(self):
        self.server = NotificationServer()
        self.addCleanup(self.server.stop)
        start_restored(self)
        self.watcher = self.program.watcher_pid()
        self.assertIsNotNone(self.watcher, "the launched process watches its host")

    def come_back(self, old):
        """After the host `old` ended: a new host, its page restored and answering; its pid."""
        started = time.monotonic()
        host = self.program.wait_for_new_host(old, timeout=30)
        self.program.reattach()
        wait_until("the restored page", lambda: restored(self.program), 60)
        print("the page answered %.1f s after the host's end" % (time.monotonic() - started))
        return host

    def stop_all(self):
        """SIGTERM to the launched process: everything ends with 0 and no process is left."""
        running = [exe for _, exe in self.program.leftovers()]
        self.assertIn("WebKitWebProcess", running)  # what is looked for below is seen while it runs
        self.assertEqual(sum(1 for exe in running if exe.startswith("kestrova")), 2, running)
        os.kill(self.watcher, signal.SIGTERM)
        self.assertEqual(self.program.exit_status(timeout=60), 0)
        wait_until("no process of the program left", lambda: not self.program.leftovers(), 30, interval=0.2)

    def test_a_killed_host_comes_back_restored_as_one_program(self):
        program = self.program
        program.script("localStorage.setItem('zrk.e2e.revival', 'kept'); return true")
        old = program.program_pid()
        os.kill(old, signal.SIGKILL)
        started = time.monotonic()
        host = self.come_back(old)
        self.assertLess(time.monotonic() - started, 60)
        self.assertIn(ENDED % (signal.SIGKILL, "SIGKILL", 1), program.log_text())
        # One program: the new host holds the single-instance lock, the watcher is the same.
        self.assertEqual(harness.lock_holder(self.folders)[0], host)
        self.assertEqual(host_count(program), 1)
        self.assertEqual(program.watcher_pid(), self.watcher)
        # Restored as after a start, hidden in the notification area.
        self.assertEqual(program.script("return localStorage.getItem('zrk.e2e.revival')"), "kept")
        self.assertRegex(program.script("return document.body.innerText"), r"\bdemo@[a-z.]+\b")
        self.assertEqual(program.script("return document.visibilityState"), "hidden")
        self.assertEqual(program.invoke("update_background_status", {"status": "after the host came back"}), ["ok", None])
        program.record_events(["zrk://native-schedule-tick"])
        self.assertIsNotNone(program.wait_for_event("zrk://native-schedule-tick", 60))
        self.assertEqual(self.server.received(), [])
        self.stop_all()

    def test_an_early_death_of_a_new_host_comes_back(self):
        # The new host dies right after its start, as when WebKit's launcher aborts it: back again.
        program = self.program
        first = program.program_pid()
        os.kill(first, signal.SIGKILL)
        second = program.wait_for_new_host(first, timeout=30)
        os.kill(second, signal.SIGSEGV)
        self.come_back(second)
        self.assertIn(ENDED % (signal.SIGSEGV, "SIGSEGV", 2), program.log_text())
        self.assertEqual(host_count(program), 1)
        self.assertEqual(self.server.received(), [])
        self.stop_all()

    def test_a_third_end_within_ten_minutes_stops_the_restarts_and_notifies(self):
        # The running host ends by a trap (as WebKit's launcher aborts it); each new host dies right
        # after its start, by an abort and then by SIGKILL. (A running host's web engine takes an
        # outside SIGSEGV for its own fault handling and lives on: a crash is sent early only.)
        program = self.program
        host = program.program_pid()
        for number in (signal.SIGTRAP, signal.SIGABRT):
            os.kill(host, number)
            host = program.wait_for_new_host(host, timeout=30)
        os.kill(host, signal.SIGKILL)
        [shown] = self.server.wait_for(1, timeout=60)
        self.assertEqual(shown["summary"], STOPPED_TITLE)
        self.assertTrue(shown["body"].startswith("Kestrova Desktop 在 10 分钟内 3 次意外结束"), shown["body"])
        self.assertIn("\nKestrova Desktop ended unexpectedly 3 times within 10 minutes", shown["body"])
        self.assertIn("Start Kestrova Desktop again (%s)" % os.path.realpath(harness.PROGRAM), shown["body"])
        # The launched process ends with the last end's status, as a shell shows it; nothing is left.
        self.assertEqual(program.exit_status(timeout=60), 128 + signal.SIGKILL)
        self.assertIn("3 times within 10 minutes: it is not started again", program.log_text())
        wait_until("no process of the program left", lambda: not program.leftovers(), 30, interval=0.2)
        self.assertEqual(self.server.wait_for(2, timeout=1)[1:], [], "one notification only")

    def test_sigterm_to_the_host_ends_everything_with_0(self):
        os.kill(self.program.program_pid(), signal.SIGTERM)
        self.assertEqual(self.program.exit_status(timeout=60), 0)
        wait_until("no process of the program left", lambda: not self.program.leftovers(), 30, interval=0.2)
        self.assertNotIn("starting it again", self.program.log_text())


def arguments_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().split(b"\0")
    except OSError:
        return []


class WatcherOwnEnds(unittest.TestCase):
    """The launched process started directly (no WebDriver), in fresh folders, its output a pipe."""

    def launch(self):
        self.folders = harness.Folders()
        self.addCleanup(self.folders.remove)
        self.runtime = os.path.join(self.folders.env["XDG_DATA_HOME"], "com.kestrova.desktop", "managed-gateway")
        process = harness.start_direct(self.folders, ["--background"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(self.end, process)
        host = wait_until("the host", lambda: self.host_of(process.pid), 60, interval=0.05)
        self.wait_for_start_up(host)
        return process, host

    def wait_for_start_up(self, host):
        """The host `host` holds the single-instance lock and is past its start-up (the managed
        gateway's desktop.lock, taken at its set-up): a stop now is an orderly quit."""
        wait_until("the host's lock", lambda: harness.lock_holder(self.folders)[0] == host, 90, interval=0.1)
        wait_until("the host's set-up", lambda: lock_held(os.path.join(self.runtime, "desktop.lock")), 90, interval=0.1)

    def end(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for pid, _ in harness.leftovers(self.folders):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if process.stdout and not process.stdout.closed:
            process.stdout.close()

    def host_of(self, watcher):
        """The pid of the watcher's host, or None."""
        return next((child for child in harness.descendants(watcher)
                     if arguments_of(child)[1:2] and arguments_of(child)[1].startswith(harness.HOST_SWITCH)), None)

    def test_the_watcher_holds_its_lock_from_the_start(self):
        process, _ = self.launch()
        # On a fresh profile, while its first host runs: the managed gateway's watchdog never restarts
        # the program beside its watcher.
        self.assertTrue(lock_held(os.path.join(self.runtime, "host-watcher.lock")))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=60), 0)

    def test_a_broken_output_neither_ends_the_watcher_nor_keeps_a_stop_from_the_host(self):
        for kill_the_host_first in (True, False):
            with self.subTest(kill_the_host_first=kill_the_host_first):
                process, host = self.launch()
                # The reader of the program's output (a launcher, a logger) has gone.
                process.stdout.close()
                if kill_the_host_first:
                    os.kill(host, signal.SIGKILL)
                    back = wait_until("the host started again",
                                      lambda: next((pid for pid in [self.host_of(process.pid)] if pid and pid != host), None),
                                      60, interval=0.05)
                    self.wait_for_start_up(back)
                    self.assertIsNone(process.poll())
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(timeout=60), 0)
                wait_until("no process of the program left", lambda: not harness.leftovers(self.folders), 30,
                           interval=0.2)
                # The host ended in order, as on a confirmed quit: the managed gateway's watchdog reads
                # its stop marker and restarts nothing.
                with open(os.path.join(self.runtime, "desktop-stopped")) as marker:
                    self.assertEqual(marker.read(), "user_quit")


@ctest_outcome.elsewhere(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
                         "needs the program built for the service: runs as e2e.automatic_run.host_died_during_run")
class HostDiesDuringARun(run.RunCase):
    """The host of the program built for the service is killed while the boundary's run has an order
    working at the broker: the execution dies with it, and the order goes on at the broker."""

    def strategy_intents(self):
        return [intent for intent in (self.stored() or {}).get("intents", [])
                if run.STRATEGY in str(intent.get("strategyContributions"))]

    def test_a_run_whose_host_died_is_not_run_again_and_settles_by_reconciliation(self):
        # The first order works for a while before it fills, also after the connection that placed it
        # ended with the host: the host dies meanwhile, and its execution with it.
        self.start(run.broker(order_plans=[[{"status": "Submitted"}, {"outlives_session": True}, {"sleep": 8},
                                            {"fill": "rest"}]]))
        wait_until("the first order at the broker", self.placed_orders, 300, interval=0.5)
        old = self.program.program_pid()
        watcher = self.program.watcher_pid()
        os.kill(old, signal.SIGKILL)
        killed = time.monotonic()
        self.program.wait_for_new_host(old, timeout=30)
        run.phase(self, "host back after %.1f s" % (time.monotonic() - killed))
        self.program.reattach(browser_options={"certificates": [
            {"host": run.urlsplit(run.ORIGIN).hostname, "certificateFile": self.certificates["service.pem"]}]})
        self.program.command("POST", "/timeouts", {"script": 60000})
        wait_until("the restored page", lambda: restored(self.program), 60, interval=0.2)
        run.phase(self, "page back")
        self.assertEqual(self.program.watcher_pid(), watcher)
        self.assertEqual(host_count(self.program), 1)
        self.assertEqual(len(self.strategy_intents()), 1, "the batch's intent was stored before the host was called")

        run_unresolved = ("planned", "risk_checked", "submitted", "partially_filled", "cancel_requested")

        def settled():
            intents = self.strategy_intents()
            return intents if intents and intents[0].get("status") not in run_unresolved else None
        try:
            [intent] = wait_until("the batch settled by the reconciliation", settled, 300, interval=1)
        except AssertionError:
            state = self.stored() or {}
            self.fail("not settled; intents %r; run log %r; outcomes %r; broker events %r" % (
                self.strategy_intents(), [(e.get("type"), e.get("details")) for e in state.get("strategyRunLogs", [])][:12],
                state.get("automaticRunOutcomes"), [e.get("event") for e in self.tws.events()][-40:]))
        run.phase(self, "settled: " + intent["status"])
        self.assertEqual(intent["status"], "reconciled", intent)
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        placed = [child for child in children if child.get("brokerOrderId")]
        # The child at the broker when the host died was followed to its fill through the
        # reconciliation's evidence; what the dead execution never placed stays unplaced.
        self.assertTrue(placed, children)
        self.assertEqual(placed[0]["status"], "filled", children)
        self.assertTrue(placed[0]["message"].startswith("IBKR reconciliation evidence: "), children)
        # Each order reached the broker once, and no second run of the boundary placed anything more.
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in placed])
        self.assertEqual(len(self.strategy_intents()), 1)
        # SIGTERM to the launched process ends everything with 0.
        os.kill(watcher, signal.SIGTERM)
        self.assertEqual(self.program.exit_status(timeout=60), 0)
        wait_until("no process of the program left", lambda: not self.program.leftovers(), 30, interval=0.2)


if __name__ == "__main__":
    unittest.main()
