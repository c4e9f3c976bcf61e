"""End-to-end: a page that no longer hears the host is brought back. WebKit's network process is
killed (SIGKILL) under the real program's running page: the page's relay asks the host for its
messages again, and the bridge answers and the schedule tick arrives within a minute. A page whose
script never returns is ended and loaded again, with the reason in the log. A page whose new web
process stops as it loads (SIGSTOP, before the page asked the host for anything) is ended and loaded
again, with the reason in the log, and the tray meanwhile says that the page is being loaded again,
not what the gone page last set. A stop request afterwards ends the program with 0 and leaves none
of its processes behind.

The due boundaries after the network process died and after a web process stopped as it loaded, in
the program built for the service, are in NetworkProcessDiesBeforeABoundary and
WebProcessStopsAsItLoadsBeforeABoundary, run by test_automatic_run.py."""
import os
import signal
import sys
import time
import unittest

import harness
import tray
import test_automatic_run as run
from test_automatic_run import wait_until
from test_page_revival import restored, revive, start_restored
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import ctest_outcome  # noqa: E402

DEAF = "the page took none of the host's messages for 30 s, so the program ended it"
ENDED_DEAF = "The page's web process ended (%s); loading the page again in a new web process (1 of 3" % DEAF
NEVER_BEGAN = "the page did not begin to take the host's messages within 45 s of its load's start, so the program ended it"
ENDED_NEVER_BEGAN = "The page's web process ended (%s); loading the page again in a new web process (2 of 3" % NEVER_BEGAN
RELOADING_STATUS = "页面正在重新加载，自动执行等待页面恢复 · Page reloading, automatic execution waits for it"
# The log line of a relay's request that ended with the network process, and its level: a normal recovery.
SENT_AGAIN = "The page did not receive the host's last answer to its request for messages"


def processes_named(program, name):
    """The pids of the program's processes that run WebKit's `name` executable."""
    pid = program.program_pid()
    found = []
    for child in harness.descendants(pid) if pid else []:
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % child)) == name:
                found.append(child)
        except OSError:
            pass
    return found


def kill_network_process(program):
    """Ends WebKit's network process with SIGKILL; its pid."""
    [network] = wait_until("the network process", lambda: processes_named(program, "WebKitNetworkProcess"), 60)
    os.kill(network, signal.SIGKILL)
    return network


def stop_the_next_web_process(program, killed):
    """Kills the page's web process `killed` and stops (SIGSTOP) the new one the moment it appears,
    before its page asks the host for anything; its pid."""
    os.kill(killed, signal.SIGKILL)

    def new_one():
        return [pid for pid in processes_named(program, "WebKitWebProcess") if pid != killed]
    [stopped] = wait_until("a new web process", new_one, 60, interval=0.005)
    os.kill(stopped, signal.SIGSTOP)
    return stopped


def revive_after_the_stopped_one(case, program, stopped, killed_at):
    """The stopped page is ended and loaded again in another web process, with the reason in the log;
    the new page restored, and the stopped web process gone, in the same host."""
    host = program.program_pid()
    wait_until("the stopped page ended", lambda: ENDED_NEVER_BEGAN in program.log_text(), 180)
    print("the stopped page was ended %.1f s after the web process before it was killed" % (time.monotonic() - killed_at))
    revive(program, stopped)
    wait_until("the stopped web process ended", lambda: not running(stopped), 30, interval=0.1)
    case.assertEqual(program.program_pid(), host)
    case.assertNotIn("The program's host was ended", program.log_text())


def running(pid):
    """True while `pid` is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def stop_and_check_nothing_is_left(case, program):
    """SIGTERM to the program: it ends with 0, and so does every process it started."""
    pid = program.program_pid()
    case.assertIsNotNone(pid)
    started = harness.descendants(pid)
    case.assertTrue(started, "the program runs its web and network processes")
    os.kill(pid, signal.SIGTERM)
    case.assertEqual(program.exit_status(timeout=60), 0)
    wait_until("the program's processes ended", lambda: not [child for child in [pid] + started if running(child)], 30,
               interval=0.1)


def bridge_answers(program, timeout):
    """A call through the page's bridge, answered by the host within `timeout` seconds."""
    program.command("POST", "/timeouts", {"script": int(timeout * 1000)})
    return program.async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__KESTROVA_BRIDGE__.invoke('update_background_status', {status: 'after the network process died'})"
        ".then((value) => done(['ok', value]), (error) => done(['error', error]));", timeout=timeout + 30) == ["ok", None]


class PageLiveness(unittest.TestCase):
    def setUp(self):
        start_restored(self)

    def test_the_bridge_answers_again_after_the_network_process_died(self):
        program = self.program
        [page] = program.web_processes()
        kill_network_process(program)
        killed = time.monotonic()
        # WebDriver ends its session with the network process: a new one reaches the same program.
        program.reattach()
        self.assertTrue(bridge_answers(program, 90))
        print("the bridge answered %.1f s after the network process died" % (time.monotonic() - killed))
        self.assertLess(time.monotonic() - killed, 60)
        # What the host sends on its own reaches the page again: the schedule tick.
        program.record_events(["zrk://native-schedule-tick"])
        self.assertIsNotNone(program.wait_for_event("zrk://native-schedule-tick", 60))
        # The relay asked again by itself, well within the bound after which the host takes a page
        # for deaf: the page kept its web process.
        self.assertEqual(program.web_processes(), [page])
        self.assertNotIn(DEAF, program.log_text())
        # Its relay's lost request was answered again, as a normal recovery: not a warning.
        self.assertNotIn("[warning] " + SENT_AGAIN, program.log_text())
        stop_and_check_nothing_is_left(self, program)

    def test_a_page_whose_web_process_stops_as_it_loads_is_loaded_again(self):
        program = self.program
        program.script("localStorage.setItem('zrk.e2e.liveness', 'kept'); return true")
        self.assertEqual(program.invoke("update_background_status", {"status": "下次 09:35 ET"}), ["ok", None])
        name = tray.bus_name_of(program.program_pid())
        self.assertEqual(tray.title(name), "下次 09:35 ET")
        [page] = program.web_processes()
        killed_at = time.monotonic()
        stopped = stop_the_next_web_process(program, page)
        # While the page is being loaded again, and while its new web process hangs, the tray says so.
        wait_until("the tray's status", lambda: tray.title(name) == RELOADING_STATUS, 30, interval=0.1)
        self.assertEqual(tray.menu(name)[0]["label"], RELOADING_STATUS)
        revive_after_the_stopped_one(self, program, stopped, killed_at)
        self.assertEqual(program.invoke("update_background_status", {"status": "after the stopped page"}), ["ok", None])
        self.assertEqual(tray.title(name), "after the stopped page")
        self.assertEqual(program.script("return localStorage.getItem('zrk.e2e.liveness')"), "kept")
        stop_and_check_nothing_is_left(self, program)

    def test_a_page_whose_script_never_returns_is_loaded_again(self):
        program = self.program
        [page] = program.web_processes()
        program.script("localStorage.setItem('zrk.e2e.liveness', 'kept'); return true")
        # The page's only thread runs a loop that never ends, a moment after this call has returned.
        program.script("setTimeout(() => { for (;;) {} }, 500); return true")
        hung = time.monotonic()
        # The schedule tick has the host send within 15 s, and a page that takes nothing for 30 s is ended.
        wait_until("the page loaded again", lambda: ENDED_DEAF in program.log_text(), 120)
        print("the hung page was ended %.1f s after its script began its loop" % (time.monotonic() - hung))
        wait_until("the hung web process ended", lambda: not running(page), 30, interval=0.1)
        revive(program, page)
        self.assertEqual(program.invoke("update_background_status", {"status": "after the hung page"}), ["ok", None])
        self.assertEqual(program.script("return localStorage.getItem('zrk.e2e.liveness')"), "kept")
        stop_and_check_nothing_is_left(self, program)


class BoundaryAfterARecovery(run.RunCase):
    def follow_a_filled_run_while_hidden(self):
        """The boundary's run, after the page's recovery: it fills, each child once, the window hidden."""
        kind, intent = self.follow_run()
        self.require_host_execution(kind)
        self.assertEqual(kind, "execution_completed", self.stored().get("strategyRunLogs"))
        self.assertEqual(intent["status"], "filled")
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        self.assertTrue(children)
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in children])
        self.assertEqual(self.program.script("return document.visibilityState"), "hidden")


@ctest_outcome.elsewhere(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
                         "needs the program built for the service: runs as e2e.automatic_run.network_process_died")
class NetworkProcessDiesBeforeABoundary(BoundaryAfterARecovery):
    """WebKit's network process dies with the window hidden, seconds before a strategy's boundary."""

    def test_a_due_boundary_runs_after_the_network_process_died(self):
        self.start(run.broker())
        kill_network_process(self.program)
        run.phase(self, "network process killed")
        self.program.reattach()
        self.program.command("POST", "/timeouts", {"script": 60000})
        self.follow_a_filled_run_while_hidden()
        # The hidden page was not taken for deaf: its relay asked again by itself.
        self.assertNotIn(DEAF, self.program.log_text())
        stop_and_check_nothing_is_left(self, self.program)


@ctest_outcome.elsewhere(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
                         "needs the program built for the service: runs as e2e.automatic_run.web_process_stopped_as_it_loads")
class WebProcessStopsAsItLoadsBeforeABoundary(BoundaryAfterARecovery):
    """With the window hidden, seconds before a strategy's boundary, the page is loaded again and its
    new web process stops before its page asks the host for anything."""

    def test_a_due_boundary_runs_after_a_web_process_stopped_as_it_loaded(self):
        self.start(run.broker())
        [page] = self.program.web_processes()
        killed_at = time.monotonic()
        stopped = stop_the_next_web_process(self.program, page)
        run.phase(self, "web process stopped as it loaded")
        revive_after_the_stopped_one(self, self.program, stopped, killed_at)
        self.program.command("POST", "/timeouts", {"script": 60000})
        run.phase(self, "page back")
        self.follow_a_filled_run_while_hidden()
        stop_and_check_nothing_is_left(self, self.program)


if __name__ == "__main__":
    unittest.main()
