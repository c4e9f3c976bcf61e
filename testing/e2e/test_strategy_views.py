"""End-to-end: the workspace and the catalog in the real window with a workspace in use (two
strategies deployed, a run log, an execution batch), their dialogs and tabs, in both languages and
both themes; each state leaves a screenshot (see screenshots.py for the folder). With a dozen more
strategies the workspace's panels scroll, and no scrollbar of theirs is drawn across an open dialog."""
import copy
import unittest

import screenshots
from view_page import ViewPage

DEMO_USER = "user_zrk_local_demo"


def allocation(strategy_id, name, percent, **fields):
    record = {
        "strategyId": strategy_id,
        "strategyName": name,
        "brokerType": "ibkr",
        "allocationPercent": percent,
        "enabled": True,
        "automationEnabled": True,
        "existingPositionPolicy": "adopt",
        "ownershipModelVersion": 2,
        "executionSession": "regular",
        "executionTiming": "fixed",
        "paused": False,
        "scheduledTime": "10:05",
    }
    record.update(fields)
    return record


def run_log(index, kind, at, level, details):
    return {"id": "log-%d" % index, "strategyId": "demo-etf-momentum", "brokerType": "ibkr", "at": at, "type": kind,
            "level": level, "details": details}


WORKSPACE = {
    "ownerUserId": DEMO_USER,
    "brokerType": "ibkr",
    "allocations": [
        allocation("demo-etf-momentum", "ETF Momentum Rotation", 40),
        allocation("demo-dividend-quality", "Dividend Quality Rotation", 25, executionSession="overnight", scheduledTime="20:30"),
    ],
    "strategyRunLogs": [
        run_log(1, "execution_completed", "2026-03-02T15:07:30Z", "success", {"message": "Filled 2 of 2 child orders"}),
        run_log(2, "order_submitted", "2026-03-02T15:06:10Z", "success", {"symbol": "SPY", "side": "buy", "quantity": 12}),
        run_log(3, "signal_received", "2026-03-02T15:05:02Z", "info", {"signalId": "sig-0302"}),
        run_log(4, "schedule_changed", "2026-03-01T23:30:00Z", "info",
                {"previousScheduledTime": "11:00", "scheduledTime": "10:05", "executionSession": "regular"}),
        run_log(5, "strategy_added", "2026-03-01T22:00:00Z", "success", {"allocationPercent": 40}),
    ],
    "intents": [{
        "schemaVersion": 4, "id": "intent-e2e", "strategyId": "demo-etf-momentum", "signalId": "sig-0302",
        "brokerType": "ibkr", "executionSession": "regular", "localAccountHash": "", "status": "filled",
        "createdAt": "2026-03-02T15:06:00Z", "updatedAt": "2026-03-02T15:07:30Z", "startedAt": "2026-03-02T15:06:00Z",
        "scheduledAt": "2026-03-02T15:05:00Z", "totalBuyNotional": 7444.8, "totalSellNotional": 2300.0,
        "estimatedPacingSeconds": 5,
        "strategyContributions": [{"strategyId": "demo-etf-momentum", "strategyName": "ETF Momentum Rotation",
                                   "signalId": "sig-0302", "allocationPercent": 40, "targetMode": "positions",
                                   "targetPositions": [], "cashWeight": 0}],
        "targetRows": [],
        "riskSnapshot": {"maxSingleOrderNotional": 15000, "minimumRebalanceNotional": 500,
                         "limitPriceBandPercent": 0.3, "childOrderIntervalSeconds": 5},
        "children": [
            {"id": "c1", "sequence": 1, "side": "sell", "symbol": "TLT", "requestedQuantity": 25, "limitPrice": 91.9,
             "protectedNotional": 2297.5, "orderType": "limit", "status": "filled", "filledQuantity": 25,
             "averageFillPrice": 92.0, "brokerOrderId": 101, "route": "SMART", "primaryExchange": "NASDAQ",
             "contractId": 15547841},
            {"id": "c2", "sequence": 2, "side": "buy", "symbol": "SPY", "requestedQuantity": 12, "limitPrice": 620.4,
             "protectedNotional": 7444.8, "orderType": "limit", "status": "filled", "filledQuantity": 12,
             "averageFillPrice": 620.1, "brokerOrderId": 102, "route": "SMART", "primaryExchange": "ARCA",
             "contractId": 756733},
        ],
    }],
}


class StrategyViews(ViewPage):
    stored_workspace = WORKSPACE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wait_for(cls.program, "return document.querySelectorAll('.strategy-switcher [role=tab]').length === 2")

    def test_workspace_and_catalog_in_use_in_both_languages(self):
        for language in ("zh-CN", "en"):
            with self.subTest(language=language):
                self.set_language(language)
                self.click(".nav-list .nav-item", 0)
                self.wait_for(self.program, "return !!document.querySelector('.active-strategy-card')")
                # The strategy with the seeded run log and batch.
                self.click(".strategy-switcher [role=tab]", 1)
                self.wait_for(self.program, "return document.querySelector('.strategy-switcher [aria-selected=true]')"
                              ".textContent.includes('ETF Momentum')")
                # The card, the ledger and the estimated orders of both schedule groups.
                self.assertEqual(self.program.script("return document.querySelectorAll('.allocation-ledger-list button').length"), 2)
                self.assertEqual(self.program.script("return document.querySelectorAll('.strategy-schedule-group').length"), 2)
                self.photograph("workspace-strategies-%s" % language)

                self.click(".operations-tabs [role=tab]", 1)
                self.wait_for(self.program, "return !!document.querySelector('.execution-batch')")
                self.program.script("document.querySelector('.execution-batch').open = true; return true")
                self.photograph("workspace-history-%s" % language)

                self.click(".operations-tabs [role=tab]", 2)
                self.wait_for(self.program, "return !!document.querySelector('.preflight-panel')")
                self.photograph("workspace-preflight-%s" % language)
                self.click(".operations-tabs [role=tab]", 0)

                self.click(".strategy-log-button")
                self.wait_for(self.program, "return !!document.querySelector('.strategy-run-log-dialog .strategy-run-log-row')")
                self.photograph("run-log-%s" % language)
                self.click(".strategy-run-log-dialog .close-button")
                self.wait_for(self.program, "return !document.querySelector('.strategy-run-log-dialog')")

                self.click(".strategy-switcher-actions .add-strategy-button")
                self.wait_for(self.program, "return !!document.querySelector('.deploy-dialog .strategy-picker-row')")
                self.photograph("deploy-%s" % language)
                self.click(".deploy-dialog .close-button")
                self.wait_for(self.program, "return !document.querySelector('.deploy-dialog')")

                self.click(".strategy-card-actions .pause-strategy-button")
                self.wait_for(self.program, "return !!document.querySelector('.pause-dialog')")
                self.photograph("pause-%s" % language)
                self.click(".pause-dialog .close-button")
                self.wait_for(self.program, "return !document.querySelector('.pause-dialog')")

                self.click(".nav-list .nav-item", 1)
                self.wait_for(self.program, "return !!document.querySelector('svg.catalog-performance-svg path.strategy-line')")
                self.photograph("catalog-detail-%s" % language)
        self.set_theme("dark")


# Stops, by inline style, every scrolling element behind the dialog from scrolling, so that none of them
# has a scrollbar; SCROLL_AGAIN undoes it.
STOP_SCROLLING_BEHIND = """
window.__stopped = [];
for (const element of document.querySelectorAll('.app-shell *')) {
  if (element.closest('.modal-backdrop')) continue;
  const style = getComputedStyle(element);
  const scrolls = (axis, size, client) => /auto|scroll/.test(style[axis]) && element[size] > element[client];
  if (scrolls('overflowY', 'scrollHeight', 'clientHeight') || scrolls('overflowX', 'scrollWidth', 'clientWidth')) {
    element.style.overflow = 'hidden';
    window.__stopped.push(element);
  }
}
return true"""
SCROLL_AGAIN = "for (const e of window.__stopped) e.style.overflow = ''; return true"
# The dialog's rectangle, and the strips where the dialog's own scrolling lists draw their scrollbars.
DIALOG_AREAS = """
const box = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);
const dialog = document.querySelector(arguments[0]);
const own = [];
for (const element of dialog.querySelectorAll('*')) {
  const [left, top, right, bottom] = box(element.getBoundingClientRect());
  const style = getComputedStyle(element);
  if (/auto|scroll/.test(style.overflowY) && element.scrollHeight > element.clientHeight) own.push([right - 16, top, right, bottom]);
  if (/auto|scroll/.test(style.overflowX) && element.scrollWidth > element.clientWidth) own.push([left, bottom - 16, right, bottom]);
}
return [box(dialog.getBoundingClientRect()), own]"""
# No transition of the page is running (a change of theme fades colours for a moment).
STILL = "return document.getAnimations().every((animation) => animation.playState !== 'running')"


class CrowdedWorkspace(ViewPage):
    """Fourteen strategies: the account rail scrolls, and so does the strategy switcher."""

    stored_workspace = copy.deepcopy(WORKSPACE)
    stored_workspace["allocations"] += [allocation("extra-%02d" % n, "Extra strategy %02d" % n, 1) for n in range(12)]

    def lines_across_dialog(self, dialog, shown, reference):
        """The columns and rows of the dialog's rectangle along which two screenshots differ clearly for
        80 pixels or more: a scrollbar drawn in one of them. The dialog's own scrollbars are left out,
        and so are text edges that come out a shade apart between two drawings of the same page."""
        (left, top, right, bottom), own = self.program.script(DIALOG_AREAS, dialog)
        (_, step, shown_rows), (_, _, reference_rows) = screenshots.pixel_rows(shown), screenshots.pixel_rows(reference)
        columns, rows = {}, {}
        for y in range(top, bottom):
            a, b = shown_rows[y], reference_rows[y]
            if a[left * step:right * step] == b[left * step:right * step]:
                continue
            for x in range(left, right):
                if max(abs(a[x * step + c] - b[x * step + c]) for c in range(3)) > 12 and \
                        not any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in own):
                    columns[x] = columns.get(x, 0) + 1
                    rows[y] = rows.get(y, 0) + 1
        return ([("column", x) for x, count in sorted(columns.items()) if count >= 80] +
                [("row", y) for y, count in sorted(rows.items()) if count >= 80])

    def test_no_scrollbar_of_the_panels_behind_is_drawn_across_an_open_dialog(self):
        self.click(".nav-list .nav-item", 0)
        self.wait_for(self.program, "return document.querySelectorAll('.strategy-switcher [role=tab]').length === 14")
        # The strategy with the long run log.
        self.click(".strategy-switcher [role=tab]", 1)
        rail = "const r = document.querySelector('.account-rail'); return [r.scrollHeight > r.clientHeight, r.scrollTop]"
        shot = 0
        dialogs = (("run-log", ".strategy-log-button", ".strategy-run-log-dialog"),
                   ("deploy", ".strategy-switcher-actions .add-strategy-button", ".deploy-dialog"))
        for language in ("zh-CN", "en"):
            self.set_language(language)
            for name, opener, dialog in dialogs:
                with self.subTest(language=language, dialog=name):
                    self.click(opener)
                    self.wait_for(self.program, "return !!document.querySelector('%s')" % dialog)
                    try:
                        # Each change of theme draws the whole window again.
                        for theme in ("light", "dark"):
                            self.set_theme(theme)
                            self.wait_for(self.program, STILL)
                            # Just scrolled, as by the user: the window shows the scrollbars of the rail and
                            # the switcher at full strength for a moment (they fade when left alone).
                            shot += 1
                            self.program.script(
                                "document.querySelector('.account-rail').scrollTop = 60 + arguments[0] % 2;"
                                "document.querySelector('.strategy-switcher').scrollLeft = 40 + arguments[0] % 2; return true", shot)
                            path = screenshots.save_screenshot(self.program, "%s-scrolling-panels-%s-%s" % (name, language, theme))
                            with open(path, "rb") as file:
                                shown = file.read()
                            # The same window with no scrollbar behind the dialog at all.
                            self.program.script(STOP_SCROLLING_BEHIND)
                            reference = screenshots.take_screenshot(self.program)
                            self.program.script(SCROLL_AGAIN)
                            self.assertEqual(self.lines_across_dialog(dialog, shown, reference), [])
                    finally:
                        self.click("%s .close-button" % dialog)
                        self.wait_for(self.program, "return !document.querySelector('%s')" % dialog)
                    # The rail scrolls again from where it was.
                    self.assertEqual(self.program.script(rail), [True, 60 + shot % 2])
        self.set_theme("dark")


if __name__ == "__main__":
    unittest.main()
