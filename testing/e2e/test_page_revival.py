"""End-to-end: the page comes back when its web process dies. The real program's web process is
killed as the out-of-memory killer does (SIGKILL): the page is loaded again and answers, restored
from its storage, and the schedule tick reaches it; when it keeps dying, the window shows a native
notice, a desktop notification and the tray say the page stopped, and the window's close and the
tray's quit end the program after a native confirmation.

What the page that comes back learns of the one before it: a tray quit asked during the reload, or
just as the page ended, is asked, a report saved meanwhile, or just as the page ended, is said where it
went (each case through one way: the page's handover, or the host's events that a page never took,
which go to the next page), the gone page's reads do not hold the broker ahead of its own, and a batch
the gone page stored but never handed to the host settles as never submitted
(ABatchTheHostNeverReceived leaves screenshots of its card and run log).

The runs in the program built for the service (a due boundary after the page died, a page that dies
while its run's orders are at the broker, or before it called the host) are in PageDiesAroundARun, run
by test_automatic_run.py."""
import copy
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import harness
import screenshots
import test_strategy_views
import tray
import view_page
import x11
from test_notifications import NotificationServer
import test_automatic_run as run
from test_automatic_run import wait_until
from harness_client import FakeTws
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
import ctest_outcome  # noqa: E402

TITLE = "Kestrova Desktop"
QUESTION_TITLE = "退出 Kestrova Desktop · Quit Kestrova Desktop"
STOPPED_STATUS = "页面已停止，自动执行已暂停 · Page stopped, automatic execution paused"
ENDED = "The page's web process ended (it crashed or was killed by a signal)"
NEVER_RECEIVED = "the page ended before it handed this batch to the desktop host, which never received it"
# What the host logs when the page that is back takes what it kept while no page listened.
TOOK_KEPT = "The page takes what came while no page listened: "
HUNG = "e2e: the page hangs on a host event"
QUESTION = "return [...document.querySelectorAll('[role=alertdialog] h2')].map((title) => title.textContent)"


def restored(program):
    try:
        return program.script("return !!window.__KESTROVA_BRIDGE__"
                              " && !!document.querySelector('.app-shell[data-restored=true]')")
    except harness.WebDriverError:
        return False  # the page is being loaded


def start_restored(case, environment=None):
    """Starts the program in folders of its own for the test case `case`, ended and removed with the
    case, and waits for its page restored; the program. `environment`: the program's own variables, a
    function of the folders."""
    case.folders = harness.Folders()
    case.addCleanup(case.folders.remove)
    case.program = harness.Program(case.folders, environment=environment(case.folders) if environment else None)
    case.addCleanup(case.program.close)
    case.program.wait_for_bridge()
    wait_until("the restored page", lambda: restored(case.program), 60)
    return case.program


def revive(program, killed):
    """After the page's web process was killed: a new one runs the page, which answers again."""
    wait_until("a new web process", lambda: [pid for pid in program.web_processes() if pid != killed], 60)
    program.reattach()
    wait_until("the restored page", lambda: restored(program), 60)


def hang_on(program, tray_name, event):
    """The page hangs as it is handed the host's `event`, before its relay can say that it took it, as
    a page whose web process ends just then; the tray's status says when it hangs."""
    program.script("const [name, status] = arguments;"
                   "window.addEventListener('kestrova-bridge-in', (event) => {"
                   " if (!String(event.detail).includes(name)) return;"
                   " window.__KESTROVA_BRIDGE__.invoke('update_background_status', {status});"
                   " for (;;) {} }); return true", event, HUNG)
    return lambda: tray.menu(tray_name)[0]["label"] == HUNG


def open_support(program):
    program.script("document.querySelector('.sidebar-action.support').click(); return true")
    wait_until("the support view", lambda: program.script("return !!document.querySelector('[data-view=audit]')"), 30)


def export_report(program):
    program.script("[...document.querySelectorAll('[data-view=audit] button')]"
                   ".find((button) => button.textContent.includes('导出诊断报告')).click(); return true")


def assert_report_told(case, program, downloads):
    """The support view of the page that is back says where the one report went."""
    open_support(program)
    shown = wait_until("the outcome in the support view", lambda: program.script(
        "const line = document.querySelector('.export-outcome'); return line && line.textContent"), 30)
    [name] = os.listdir(downloads)
    case.assertEqual(shown, "诊断报告已保存到 " + os.path.join(downloads, name))
    with open(os.path.join(downloads, name), encoding="utf-8") as report:
        case.assertIn("events", json.load(report))


class PageRevival(unittest.TestCase):
    def setUp(self):
        self.server = NotificationServer()
        self.addCleanup(self.server.stop)
        start_restored(self)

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

    # A quit or a report that comes while no page listens reaches the page that is back in two ways:
    # the host keeps it for the page's handover, and the events the host sent a page that never said it
    # took them go to the next page. Each case below takes one of them, and the log says which.
    def test_a_quit_asked_while_the_page_is_loaded_again_is_asked_once_it_is_back(self):
        program = self.program
        name = tray.bus_name_of(program.program_pid())
        killed = program.kill_page()
        # The host knows the page is gone and loads it again; the tray's quit comes meanwhile, and the
        # host keeps it for the page that comes back.
        wait_until("the host noticing the page's end", lambda: ENDED in program.log_text(), 60, interval=0.1)
        tray.click(name, tray.menu(name)[4]["id"])
        revive(program, killed)
        self.assertEqual(wait_until("the page's quit question", lambda: program.script(QUESTION), 60),
                         ["退出并停止自动交易？"])
        wait_until("the quit handed over", lambda: TOOK_KEPT + "a quit asked" in program.log_text(), 60)
        self.assertIsNone(program.exit_status(timeout=0.5), "asked, not quit")
        # Asked once: what the host kept for the page is handed over once.
        program.script("document.querySelector('[role=alertdialog] .close-button').click(); return true")
        wait_until("the question closed", lambda: not program.script(QUESTION), 30)
        answer = program.invoke("take_page_handover", {"intentIds": []})
        self.assertEqual(answer[0], "ok", answer)
        self.assertFalse(answer[1]["quitRequested"])
        # Confirmed in the page, the quit ends the program with 0 as ever.
        tray.click(name, tray.menu(name)[4]["id"])
        wait_until("the page's quit question", lambda: program.script(QUESTION), 60)
        program.script("[...document.querySelectorAll('[role=alertdialog] button')]"
                       ".find((button) => button.textContent.includes('退出并停止自动交易')).click(); return true")
        self.assertEqual(program.exit_status(timeout=60), 0)

    def test_a_quit_asked_as_the_page_ends_is_asked_again_by_the_next_page(self):
        program = self.program
        name = tray.bus_name_of(program.program_pid())
        # The page still listens when the quit is asked, so the host keeps nothing for the next page: it
        # sends the page the question, which the page is handed and hangs on before it can say it took
        # it; then its web process ends.
        hanging = hang_on(program, name, "zrk://quit-confirmation-requested")
        tray.click(name, tray.menu(name)[4]["id"])
        wait_until("the page hanging on the question", hanging, 60)
        revive(program, program.kill_page())
        self.assertEqual(wait_until("the page's quit question", lambda: program.script(QUESTION), 60),
                         ["退出并停止自动交易？"])
        self.assertNotIn(TOOK_KEPT, program.log_text())
        self.assertIsNone(program.exit_status(timeout=0.5), "asked, not quit")

    def test_an_export_that_finishes_while_the_page_is_gone_is_told_by_the_next_page(self):
        program = self.program
        downloads = os.path.join(self.folders.root, "Downloads")
        open_support(program)
        # The export is asked for, and the host is stopped before it hears anything of the download,
        # which WebKit's network process goes on with; the page ends meanwhile. So the host learns of
        # the page's end and of the finished download in whichever order, and no page can have said
        # where the report went. On a busy machine the host can hear of the saved report before it is
        # stopped: the page then hangs as the word reaches it, before its relay can say that it took
        # it, as a page that ends just then would.
        hang_on(program, tray.bus_name_of(program.program_pid()), "zrk://download-finished")
        host = program.program_pid()
        export_report(program)
        os.kill(host, signal.SIGSTOP)
        try:
            killed = program.kill_page()
        finally:
            os.kill(host, signal.SIGCONT)
        # Either may be logged first, and the other a moment later.
        wait_until("the report saved and the page's end noticed",
                   lambda: all(line in program.log_text() for line in ("Download saved: ", ENDED)), 60)
        log = program.log_text()
        ended_first = log.index(ENDED) < log.index("Download saved: ")
        print("the host learnt of the %s first" % ("page's end" if ended_first else "saved report"))
        revive(program, killed)
        assert_report_told(self, program, downloads)
        # The host kept the outcome for the page's handover when no page listened as it heard of it;
        # otherwise it sent it as an event to the page that had not said it took it.
        if ended_first:
            wait_until("the outcome handed over", lambda: TOOK_KEPT + "a download's outcome" in program.log_text(), 30)
        else:
            self.assertNotIn(TOOK_KEPT, program.log_text())
        screenshots.save_screenshot(program, "page-revival-export-outcome")

    def test_an_export_that_finishes_as_the_page_ends_is_told_by_the_next_page(self):
        program = self.program
        downloads = os.path.join(self.folders.root, "Downloads")
        open_support(program)
        # The page still listens when the report is saved, so the host keeps nothing for the next page:
        # it sends the page the outcome, which the page is handed and hangs on before it can say it took
        # it; then its web process ends.
        hanging = hang_on(program, tray.bus_name_of(program.program_pid()), "zrk://download-finished")
        export_report(program)
        wait_until("the page hanging on the outcome", hanging, 60)
        self.assertIn("Download saved: ", program.log_text())
        revive(program, program.kill_page())
        assert_report_told(self, program, downloads)
        self.assertNotIn(TOOK_KEPT, program.log_text())

    def test_reads_of_a_gone_page_do_not_hold_the_broker_lock_ahead_of_the_next_page(self):
        program = self.program
        silent = FakeTws(run.FAKE_TWS, {"connections": [{"handshake": {"action": "silent"}}]})
        self.addCleanup(silent.stop)
        read = {"host": "127.0.0.1", "port": silent.port, "clientId": 11, "account": None, "quoteSymbols": []}
        # The page asks for five reads against a peer that never answers: one talks to it, four wait.
        program.script("for (let i = 0; i < 5; i += 1) window.__KESTROVA_BRIDGE__.invoke('ibkr_read_snapshot',"
                       " arguments[0]).catch(() => {}); return true", read)
        wait_until("the first read at the peer", lambda: handshakes(silent) >= 1, 60, interval=0.1)
        revive(program, program.kill_page())
        program.command("POST", "/timeouts", {"script": 300000})
        started = time.monotonic()
        answer = program.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__KESTROVA_BRIDGE__.invoke('ibkr_read_snapshot', arguments[0])"
            ".then((value) => done(['ok', value]), (error) => done(['error', error]));",
            dict(read, clientId=12), timeout=300)
        took = time.monotonic() - started
        print("the next page's first read answered after %.1f s" % took)
        self.assertEqual(answer[0], "error", answer)
        self.assertIn("no handshake message from TWS/Gateway", answer[1])
        # The gone page's queued reads never reached the peer: its read in progress ended at its next
        # step (at most two connections), then the next page's read made its own four.
        self.assertLessEqual(handshakes(silent), 2 + 4)
        # Its own bound (two attempts of two connections, each given 10 s) and at most one step of the
        # gone page's read before it, far from the four more reads of the gone page.
        self.assertLess(took, 4 * 10 + 10 + 30)


def handshakes(fake):
    return sum(1 for event in fake.events() if event.get("event") == "handshake")


# Monday 2 March 2026, 10:30 New York: the program's clock for the shown batch (libfaketime), after its
# strategy's 10:05 boundary, so that the card shows that boundary's outcome.
SHOWN_DAY = {"LD_PRELOAD": run.LIBFAKETIME, "FAKETIME": "@2026-03-02 15:30:00", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
SHOWN_STRATEGY = "demo-etf-momentum"
SHOWN_BOUNDARY = "2026-03-02T15:05:00.000Z"


def batch_left_before_the_host_call(language, intent_id, host_instance):
    """The demo workspace in use, with a batch of its strategy's 10:05 run that its page stored, under
    the running host, and left before calling the host: the run's "preparing" outcome and its plan."""
    workspace = copy.deepcopy(test_strategy_views.WORKSPACE)
    workspace["locale"] = language
    workspace["lastActivationBoundaryByBroker"] = {"ibkr": {SHOWN_STRATEGY: SHOWN_BOUNDARY}}
    created = "2026-03-02T15:05:02.000Z"
    key = "%s@%s" % (SHOWN_STRATEGY, SHOWN_BOUNDARY)
    intent = copy.deepcopy(workspace["intents"][0])
    intent.update({"id": intent_id, "status": "planned", "createdAt": created, "updatedAt": created, "startedAt": created,
                   "scheduledAt": key, "localAccountHash": "ibkr_demo", "hostInstance": host_instance})
    for child in intent["children"]:
        child["id"] = "%s:%s:%s:1" % (intent_id, child["side"], child["symbol"])
        child.update({"status": "planned", "filledQuantity": 0, "averageFillPrice": 0})
        for field in ("brokerOrderId", "route", "primaryExchange", "contractId"):
            child.pop(field, None)
    workspace["intents"] = [intent] + workspace["intents"]
    preparing = ("准备执行：正在刷新 IBKR 账户状态，尚未提交订单" if language == "zh-CN" else
                 "Preparing execution: refreshing the IBKR account; no order has been submitted")
    workspace["automaticRunOutcomes"] = [{"id": "ibkr:" + key, "brokerType": "ibkr", "boundaryIds": [key],
                                          "strategyIds": [SHOWN_STRATEGY], "status": "preparing", "recordedAt": created,
                                          "message": preparing}]
    workspace["strategyRunLogs"] = [{
        "id": "strategy_log_%s_%s_plan" % (intent_id, SHOWN_STRATEGY), "strategyId": SHOWN_STRATEGY, "brokerType": "ibkr",
        "at": created, "type": "execution_plan_ready", "level": "info", "executionIntentId": intent_id,
        "details": {"orderCount": 2, "mergedPortfolio": False, "planSummary": "SELL 25 TLT LMT @ $91.90; BUY 12 SPY LMT @ $620.40"},
    }] + workspace["strategyRunLogs"]
    return workspace


class AReportSavedOnceThePageIsGone(unittest.TestCase):
    """The engine writes the report and holds its end (held_closes.c) until the page is gone and the
    host knows it: the host keeps the outcome for the page that comes back, which takes it with its
    handover."""

    def setUp(self):
        def held(folders):
            self.release = os.path.join(folders.root, "release-the-report")
            return {"LD_PRELOAD": os.environ["KESTROVA_HELD_CLOSES"], "KESTROVA_HOLD_PATH": "/downloads/download-",
                    "KESTROVA_HOLD_RELEASE": self.release}
        start_restored(self, held)

    def test_an_export_that_finishes_while_the_page_is_gone_is_handed_to_the_next_page(self):
        program = self.program
        downloads = os.path.join(self.folders.root, "Downloads")
        landing = os.path.join(self.folders.root, "data", "com.kestrova.desktop", "downloads")
        open_support(program)
        export_report(program)
        wait_until("the report written and held", lambda: os.path.isdir(landing) and os.listdir(landing), 60)
        killed = program.kill_page()
        wait_until("the host noticing the page's end", lambda: ENDED in program.log_text(), 60, interval=0.1)
        self.assertNotIn("Download saved: ", program.log_text())
        with open(self.release, "w", encoding="utf-8"):
            pass
        wait_until("the report saved", lambda: "Download saved: " in program.log_text(), 60)
        revive(program, killed)
        assert_report_told(self, program, downloads)
        wait_until("the outcome handed over", lambda: TOOK_KEPT + "a download's outcome" in program.log_text(), 30)


class ABatchTheHostNeverReceived(view_page.ViewPage):
    """The card and the run log of a batch whose page ended between storing it and calling the host,
    as the next page shows them once the host said it never received it, in both languages and themes."""

    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders, environment=SHOWN_DAY)
        cls.program.wait_for_bridge()
        wait_until("the restored page", lambda: restored(cls.program), 60)

    def test_the_card_and_the_run_log_say_it_was_never_submitted(self):
        program = self.program
        expected = {
            "en": ("Not executed: the page ended before it handed this batch to the desktop host, which never received it;"
                   " no order was submitted to IBKR",
                   "The page ended before it handed this batch to the desktop host, which never received it; no order was"
                   " submitted to IBKR"),
            "zh-CN": ("未执行：页面在将本批次交给桌面主机之前已结束，主机从未收到该批次；未提交任何 IBKR 订单",
                      "页面在将本批次交给桌面主机之前已结束，主机从未收到该批次；未提交任何 IBKR 订单"),
        }
        for language, (card, log) in expected.items():
            with self.subTest(language=language):
                answer = program.invoke("take_page_handover", {"intentIds": []})
                self.assertEqual(answer[0], "ok", answer)
                intent_id = "intent-never-received-" + language
                program.script(
                    "const key = Object.keys(localStorage).find((k) => /^zrk\\.[a-z]+\\.localState\\.v1$/.test(k));"
                    "localStorage.setItem(key, arguments[0]); return true",
                    json.dumps(batch_left_before_the_host_call(language, intent_id, answer[1]["hostInstance"])))
                revive(program, program.kill_page())
                stored = lambda: json.loads(program.script(
                    "const key = Object.keys(localStorage).find((k) => /^zrk\\.[a-z]+\\.localState\\.v1$/.test(k));"
                    "return localStorage.getItem(key)"))
                wait_until("the batch settled", lambda: stored()["intents"][0]["status"] == "failed", 30, interval=0.2)
                self.click(".nav-list .nav-item", 0)
                self.wait_for(program, "return !!document.querySelector('.active-strategy-card')")
                program.script("[...document.querySelectorAll('.strategy-switcher [role=tab]')]"
                               ".find((tab) => tab.textContent.includes('ETF Momentum')).click(); return true")
                self.wait_for(program, "return document.querySelector('.active-strategy-card').textContent.includes(%s)"
                              % json.dumps(card))
                self.photograph("never-received-card-%s" % language)
                self.click(".strategy-log-button")
                self.wait_for(program, "return !!document.querySelector('.strategy-run-log-dialog .strategy-run-log-row')")
                rows = program.script("return [...document.querySelectorAll('.strategy-run-log-dialog .strategy-run-log-row')]"
                                      ".map((row) => row.textContent)")
                self.assertTrue(any(log in row for row in rows), rows)
                self.photograph("never-received-run-log-%s" % language)
                self.click(".strategy-run-log-dialog .close-button")
                self.wait_for(program, "return !document.querySelector('.strategy-run-log-dialog')")
        self.set_theme("dark")


@ctest_outcome.elsewhere(os.environ.get("KESTROVA_RUN_NAMESPACE") == "display",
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

    def test_a_batch_whose_page_ended_before_calling_the_host_settles_at_once_as_never_submitted(self):
        self.start(run.broker())
        # The page of these tests holds its next execute call, unsent, when this is set (a seam of the
        # tests' page build): the run's intent is stored and the host is never called.
        self.program.script("localStorage.setItem('zrk.e2e.holdExecution', '1'); return true")

        def held():
            intents = self.strategy_intents()
            return intents if intents and self.program.script("return !!window.__kestrovaExecutionHeld") else None
        [intent] = wait_until("the run's intent stored and the host not called", held, 300, interval=0.5)
        run.phase(self, "intent stored, host not called")
        self.assertEqual(intent["status"], "planned")
        self.assertTrue(intent.get("hostInstance"), intent)
        self.revive(self.program.kill_page())

        # At once, from the host's answer alone: no order reached the broker, and none needed asking.
        def settled():
            found = [entry for entry in self.strategy_intents() if entry["id"] == intent["id"]]
            return found if found and found[0]["status"] != "planned" else None
        [failed] = wait_until("the batch settled", settled, 30, interval=0.2)
        run.phase(self, "settled: " + failed["status"])
        self.assertEqual(failed["status"], "failed", failed)
        self.assertEqual(failed["message"], "No order was submitted to IBKR: " + NEVER_RECEIVED)
        self.assertEqual(self.placed_orders(), [])
        # The run log and the audit say so (the card says so too, until the group, whose window is still
        # open, is taken up again: ABatchTheHostNeverReceived shows it).
        state = self.stored()
        entries = [entry for entry in state["strategyRunLogs"]
                   if entry.get("executionIntentId") == intent["id"] and entry["type"] == "execution_failed"]
        self.assertEqual([entry["details"].get("reason") for entry in entries], ["page_ended_before_host_call"])
        self.assertTrue(any(intent["id"] in event["message"] and "never reached the desktop host" in event["message"]
                            for event in state["auditEvents"]), state["auditEvents"][:3])

        # What follows a batch that failed before submission: it no longer blocks the account, so the
        # group, whose window is still open, is taken up again by the page's scheduler (which goes as far
        # as the group's signals allow) and is never refused for a batch awaiting reconciliation.
        settled_at = failed["updatedAt"]

        def taken_up_again():
            state = self.stored() or {}
            return [outcome for outcome in state.get("automaticRunOutcomes", [])
                    if run.STRATEGY in outcome["id"] and outcome["recordedAt"] > settled_at]
        outcomes = wait_until("the group taken up again", taken_up_again, 120, interval=0.5)
        run.phase(self, "taken up again: " + outcomes[0]["status"])
        state = self.stored()
        unresolved = "a previous broker execution still requires reconciliation"
        self.assertNotIn(unresolved, json.dumps(state["automaticRunOutcomes"]))
        self.assertNotIn(unresolved, json.dumps(state["strategyRunLogs"]))
        unresolved_statuses = ("planned", "risk_checked", "submitted", "partially_filled", "cancel_requested")
        self.assertEqual([entry for entry in self.strategy_intents() if entry["status"] in unresolved_statuses], [])
        self.show_window()
        rows = self.run_log_rows()
        self.assertTrue(any("The page ended before it handed this batch to the desktop host" in row for row in rows), rows)


if __name__ == "__main__":
    unittest.main()
