"""End-to-end: desktop notifications of the real program on the test's session bus, read from a
stand-in notification server: the host shows what the page sends with the program's name and icon,
and run-log entries already stored when the page starts never notify."""
import json
import os
import subprocess
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
import notification_server
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import ctest_outcome  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class NotificationServer:
    """The stand-in server as a child process; `received()` lists the notifications it got so far."""

    def __init__(self):
        self.process = subprocess.Popen([notification_server.interpreter(), os.path.join(HERE, "notification_server.py")],
                                        stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline())
        assert ready == {"ready": True}, ready
        os.set_blocking(self.process.stdout.fileno(), False)
        self.lines = []
        self.pending = ""

    def received(self):
        # A line with an icon is larger than a pipe's chunk: a read may end inside it.
        while True:
            part = self.process.stdout.readline()
            if not part:
                break
            self.pending += part
            if self.pending.endswith("\n"):
                self.lines.append(json.loads(self.pending))
                self.pending = ""
        return list(self.lines)

    def wait_for(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.received()) >= count:
                return self.lines
            time.sleep(0.1)
        return self.received()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def stored_run_log():
    """A workspace whose run log already holds entries of every notifying kind."""
    now = datetime.now(timezone.utc)
    kinds = ["signal_failed", "quote_recovery_degraded", "execution_blocked", "order_submitted", "execution_completed",
             "execution_failed", "execution_unresolved"]
    entries = [{"id": "strategy_log_e2e_%d" % index, "strategyId": "demo-etf-momentum", "brokerType": "ibkr",
                "at": (now - timedelta(minutes=index + 1)).isoformat().replace("+00:00", "Z"), "type": kind,
                "level": "error", "details": {"message": "stored before start"}} for index, kind in enumerate(kinds)]
    return {"locale": "zh-CN", "strategyRunLogs": entries}


class DesktopNotifications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = NotificationServer()
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()
        cls.server.stop()

    def wait_restored(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if self.program.script(
                        "return !window.__beforeReload && !!document.querySelector('.app-shell[data-restored=true]')"):
                    return
            except harness.WebDriverError:
                pass  # the page is being loaded
            time.sleep(0.1)
        self.fail("the page never restored its workspace")

    def test_1_entries_stored_before_start_never_notify(self):
        self.wait_restored()
        self.program.reload_with_stored(json.dumps(stored_run_log()))
        self.wait_restored()  # waits for the reloaded page
        self.assertEqual(self.program.script(
            "const key = Object.keys(localStorage).find((k) => /^zrk\\.[a-z]+\\.localState\\.v1$/.test(k));"
            "return JSON.parse(localStorage.getItem(key)).strategyRunLogs.length"), 7)
        time.sleep(3)
        self.assertEqual(self.server.received(), [])

    def test_2_the_host_shows_a_notification_with_the_programs_name_and_icon(self):
        answer = self.program.invoke("show_desktop_notification", {"title": "Kestrova · 执行完成", "body": "ABC · SPY · BUY · 1,200"})
        self.assertEqual(answer, ["ok", True])
        [shown] = self.server.wait_for(1)
        self.assertEqual(shown["app_name"], "Kestrova Desktop")
        self.assertEqual((shown["summary"], shown["body"]), ("Kestrova · 执行完成", "ABC · SPY · BUY · 1,200"))
        self.assertIn("image-data", shown["hints"])

    def test_3_malformed_arguments_are_refused_with_the_command_text(self):
        status, text = self.program.invoke("show_desktop_notification", {"title": 7, "body": "x"})
        self.assertEqual(status, "error")
        self.assertTrue(text.startswith("invalid args `title` for command `show_desktop_notification`: "), text)


@ctest_outcome.elsewhere(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
                         "needs the program built for the service: runs as e2e.automatic_run.finished_run_notification")
class FinishedRunNotification(unittest.TestCase):
    """A run that the page starts by itself while the window is hidden and that fills ends in exactly
    one "execution completed" desktop notification, in the page's language, naming the strategy; the
    run's other notifications are its order submissions."""

    def test_a_finished_run_notifies_once(self):
        import test_automatic_run as run

        server = NotificationServer()
        self.addCleanup(server.stop)
        case = run.RunCase()
        case.setUpClass()
        self.addCleanup(case.tearDownClass)
        # Before the start: a start that fails still closes what it started.
        self.addCleanup(case.doCleanups)
        case.start(run.broker(), locale="zh-CN")
        kind, _ = case.follow_run()
        case.require_host_execution(kind)
        self.assertEqual(kind, "execution_completed")
        completed = lambda: [shown for shown in server.received() if shown["summary"] == "Kestrova · 执行完成"]
        run.wait_until("the run's notification", completed, 30)
        time.sleep(5)
        [shown] = completed()
        self.assertEqual(shown["app_name"], "Kestrova Desktop")
        self.assertTrue(shown["body"].startswith("FAKE-MOMENTUM · "), shown)
        others = {item["summary"] for item in server.received()} - {"Kestrova · 执行完成"}
        self.assertLessEqual(others, {"Kestrova · 订单已提交"})

if __name__ == "__main__":
    unittest.main()
