"""End-to-end: every view of the page opens in the real window, and a screenshot of each view in
each theme is written for people to look at (see screenshots.py for the folder); the simulation,
broker, risk and support views are photographed again in use, in both languages."""
import unittest
from datetime import datetime, timedelta, timezone

from view_page import VIEWS, ViewPage


def in_use_workspace():
    """A stored workspace with a few days of audit lines and three local intents, one still open."""
    now = datetime.now(timezone.utc)
    messages = ["Connected to local IBKR paper snapshot", "Refreshed strategy states 2/2",
                "SPY quotes remain unavailable; retries continue and no order will be submitted without quotes",
                "Execution batch intent_0301 was marked as resolved"]
    events = [{"id": "audit_e2e_%d" % index, "at": (now - timedelta(hours=7 * index)).isoformat().replace("+00:00", "Z"),
               "level": ("info", "warn", "error")[index % 3], "message": messages[index % 4]} for index in range(18)]
    intents = [
        {"schemaVersion": 4, "id": "intent_0303_open", "status": "submitted", "signalId": "sig-0303",
         "localAccountHash": "acct_e2e", "children": []},
        {"schemaVersion": 4, "id": "intent_0302_filled", "status": "filled", "signalId": "sig-0302",
         "localAccountHash": "acct_e2e", "children": []},
        {"schemaVersion": 4, "id": "intent_0301_failed", "status": "failed", "signalId": "sig-0301", "children": []},
    ]
    return {"locale": "zh-CN", "theme": "dark", "auditEvents": events, "intents": intents}


class Views(ViewPage):
    def test_every_view_opens_and_is_photographed_in_both_themes(self):
        for view in VIEWS:
            with self.subTest(view=view):
                self.show(view)
                # The simulation draws its curves once the demo research has loaded.
                if view == "simulation":
                    self.wait_for(self.program, "return !!document.querySelector('.simulation-metric')")
                self.assertTrue(self.program.script("return document.querySelector('h1').textContent"))
                self.photograph(view)
        self.set_theme("dark")


class ViewsInUse(ViewPage):
    stored_workspace = in_use_workspace()

    def test_simulation_brokers_risk_and_support_in_use_in_both_languages(self):
        for language in ("zh-CN", "en"):
            with self.subTest(language=language):
                self.set_language(language)
                self.show("simulation")
                self.wait_for(self.program, "return !!document.querySelector('.simulation-metric')")
                self.program.script("document.querySelectorAll('.simulation-window-presets button')[2].click(); return true")
                self.photograph("simulation-in-use-%s" % language)

                self.show("risk")
                # A value beyond its bound is refused at the field.
                self.program.script(
                    "const input = document.querySelector('[data-field=limitPriceBandPercent] input');"
                    "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                    "set.call(input, '50'); input.dispatchEvent(new Event('input', {bubbles: true})); return true")
                self.wait_for(self.program, "return !!document.querySelector('.risk-limit-error')")
                self.program.script("document.querySelectorAll('.risk-passed-details').forEach((d) => d.open = true); return true")
                self.photograph("risk-in-use-%s" % language)

                self.show("audit")
                self.wait_for(self.program, "return document.querySelectorAll('.intent-row').length === 3")
                self.photograph("support-in-use-%s" % language)
                self.program.script("document.querySelector('.intent-row .secondary-button').click(); return true")
                self.wait_for(self.program, "return !!document.querySelector('[role=alertdialog]')")
                self.photograph("support-resolve-dialog-%s" % language)
                self.program.script("document.querySelector('[role=alertdialog] .close-button').click(); return true")

                self.show("brokers")
                self.photograph("brokers-in-use-%s" % language)
        self.set_theme("dark")


if __name__ == "__main__":
    unittest.main()
