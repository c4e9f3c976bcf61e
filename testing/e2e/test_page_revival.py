"""End-to-end: the page comes back when its web process dies. The real program's web process is
killed as the out-of-memory killer does (SIGKILL): the page is loaded again and answers, restored
from its storage, and the schedule tick reaches it; when it keeps dying, the window shows a native
notice, a desktop notification and the tray say the page stopped, and the window's close and the
tray's quit end the program after a native confirmation.

The runs in the program built for the service (a due boundary after the page died, a page that dies
while its run's orders are at the broker) are in PageDiesAroundARun, run by test_automatic_run.py."""
import os
import subprocess
import time
import unittest

import harness
import screenshots
import tray
import x11
from test_notifications import NotificationServer
import test_automatic_run as run
from test_automatic_run import wait_until

TITLE = "Kestrova Desktop"
QUESTION_TITLE = "退出 Kestrova Desktop · Quit Kestrova Desktop"
STOPPED_STATUS = "页面已停止，自动执行已暂停 · Page stopped, automatic execution paused"
ENDED = "The page's web process ended (it crashed or was killed by a signal)"


def restored(program):
    try:
        return program.script("return !!window.__KESTROVA_BRIDGE__"
                              " && !!document.querySelector('.app-shell[data-restored=true]')")
    except harness.WebDriverError:
        return False  # the page is being loaded


def revive(program, killed):
    """After the page's web process was killed: a new one runs the page, which answers again."""
    wait_until("a new web process", lambda: [pid for pid in program.web_processes() if pid != killed], 60)
    program.reattach()
    wait_until("the restored page", lambda: restored(program), 60)


class PageRevival(unittest.TestCase):
    def setUp(self):
        self.server = NotificationServer()
        self.addCleanup(self.server.stop)
        self.folders = harness.Folders()
        self.addCleanup(self.folders.remove)
        self.program = harness.Program(self.folders)
        self.addCleanup(self.program.close)
        self.program.wait_for_bridge()
        wait_until("the restored page", lambda: restored(self.program), 60)

    def test_a_killed_page_comes_back_restored_and_the_tick_reaches_it(self):
        program = self.program
        program.script("localStorage.setItem('zrk.e2e.revival', 'kept'); return true")
        killed = program.kill_page()
        started = time.monotonic()
        revive(program, killed)
        self.assertEqual(program.invoke("update_background_status", {"status": "after the page came back"}), ["ok", None])
        print("the bridge answered %.1f s after the kill" % (time.monotonic() - started))
        self.assertIn(ENDED + "; loading the page again in a new web process (1 of 3", program.log_text())
        # Restored as after a start: its storage, and the demo workspace signed in.
        self.assertEqual(program.script("return localStorage.getItem('zrk.e2e.revival')"), "kept")
        self.assertRegex(program.script("return document.body.innerText"), r"\bdemo@[a-z.]+\b")
        # The host's schedule tick reaches the new page.
        program.record_events(["zrk://native-schedule-tick"])
        self.assertIsNotNone(program.wait_for_event("zrk://native-schedule-tick", 60))
        self.assertIsNone(program.exit_status(timeout=0.5))
        self.assertEqual(self.server.received(), [])

    def test_a_page_that_keeps_dying_stops_and_quitting_asks_natively(self):
        program = self.program
        for _ in range(2):
            revive(program, program.kill_page())
        program.kill_page()
        [shown] = self.server.wait_for(1, timeout=60)
        self.assertEqual(shown["summary"], "Kestrova · 页面已停止 · Page stopped")
        self.assertTrue(shown["body"].startswith("页面在 10 分钟内 3 次意外结束"), shown["body"])
        self.assertIn("3 times within 10 minutes: the page is not loaded again", program.log_text())
        # No web process is started again, the window shows the native notice and the tray says so.
        self.assertEqual(program.web_processes(), [])
        name = tray.bus_name_of(program.program_pid())
        self.assertEqual(tray.title(name), STOPPED_STATUS)
        self.assertEqual(tray.menu(name)[0]["label"], STOPPED_STATUS)
        notice = os.path.join(screenshots.folder(), "page-stopped-notice.png")
        wait_until("the window", lambda: x11.screenshot(TITLE, notice), 30)

        # A second launch hands over and ends; the program still runs with its notice.
        second = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(timeout=60), 0)

        # The window's close asks natively; Escape is no, and the program goes on.
        self.assertGreaterEqual(x11.close_window(TITLE), 1)
        wait_until("the quit question", lambda: x11.count_windows(QUESTION_TITLE) == 1, 30)
        time.sleep(0.5)  # drawn once mapped
        x11.screenshot(TITLE, os.path.join(screenshots.folder(), "page-stopped-quit-question.png"))
        self.assertTrue(x11.press_keys(QUESTION_TITLE, "Escape"))
        wait_until("the question closed", lambda: x11.count_windows(QUESTION_TITLE) == 0, 30)
        self.assertIsNone(program.exit_status(timeout=1), "no is no")

        # The tray's quit asks again; the quit button's key ends the program with 0.
        tray.click(name, tray.menu(name)[4]["id"])
        wait_until("the quit question", lambda: x11.count_windows(QUESTION_TITLE) == 1, 30)
        self.assertTrue(x11.press_keys(QUESTION_TITLE, ("Alt_L", "q")))
        self.assertEqual(program.exit_status(timeout=60), 0)
        self.assertEqual(self.server.wait_for(2, timeout=1)[1:], [], "one notification only")


@unittest.skipUnless(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
                     "needs the program built for the service: runs as e2e.automatic_run.page_died_*")
class PageDiesAroundARun(run.RunCase):
    """The page of the program built for the service dies with its window hidden: before a
    strategy's boundary, or while the boundary's run has an order working at the broker."""

    def revive(self, killed):
        revive(self.program, killed)
        self.program.command("POST", "/timeouts", {"script": 60000})
        run.phase(self, "page back")

    def strategy_intents(self):
        return [intent for intent in (self.stored() or {}).get("intents", [])
                if run.STRATEGY in str(intent.get("strategyContributions"))]

    def test_a_due_boundary_runs_after_the_page_died(self):
        self.start(run.broker())
        self.revive(self.program.kill_page())
        kind, intent = self.follow_run()
        self.require_host_execution(kind)
        self.assertEqual(kind, "execution_completed", self.stored().get("strategyRunLogs"))
        self.assertEqual(intent["status"], "filled")
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in children])
        self.assertEqual(self.program.script("return document.visibilityState"), "hidden")

    def test_a_run_whose_page_died_is_not_run_again_and_settles_by_reconciliation(self):
        # The first order works for a while before it fills: the page dies meanwhile, and the host's
        # execution goes on without it.
        self.start(run.broker(order_plans=[[{"status": "Submitted"}, {"sleep": 8}, {"fill": "rest"}]]))
        wait_until("the first order at the broker", self.placed_orders, 300, interval=0.5)
        self.revive(self.program.kill_page())
        self.assertEqual(len(self.strategy_intents()), 1, "the batch's intent was stored before the host was called")

        def settled():
            intents = self.strategy_intents()
            return intents if intents and intents[0].get("status") not in run_unresolved else None
        run_unresolved = ("planned", "risk_checked", "submitted", "partially_filled", "cancel_requested")
        [intent] = wait_until("the batch settled by the reconciliation", settled, 300, interval=1)
        run.phase(self, "settled: " + intent["status"])
        self.assertEqual(intent["status"], "reconciled", intent)
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        self.assertTrue(all(child["status"] == "filled" for child in children), children)
        self.assertTrue(all(child["message"].startswith("IBKR reconciliation evidence: ") for child in children), children)
        # The host placed each child once, and no second run of the boundary placed anything more.
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in children])
        self.assertEqual(len(self.strategy_intents()), 1)


if __name__ == "__main__":
    unittest.main()
