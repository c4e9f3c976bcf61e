"""End-to-end: the workspace and the catalog in the real window with a workspace in use (two
strategies deployed, a run log, an execution batch), their dialogs and tabs, in both languages and
both themes; each state leaves a screenshot (see screenshots.py for the folder)."""
import unittest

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


if __name__ == "__main__":
    unittest.main()
