"""End-to-end: every view of the page opens in the real window, and a screenshot of each view in
each theme is written for people to look at (see screenshots.py for the folder); the simulation,
broker, risk and support views are photographed again in use, in both languages."""
import json
import struct
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
import screenshots

# The sidebar's navigation, in its order, then the support button of its footer.
VIEWS = ["workspace", "catalog", "simulation", "brokers", "risk", "audit"]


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


class ViewPage(unittest.TestCase):
    """The real window with the demo page, and the steps the view tests share."""

    stored_workspace = None

    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()
        cls.wait_for(cls.program, "return !!document.querySelector('.app-shell[data-restored=true]')")
        if cls.stored_workspace is not None:
            # Stored as the page stores it, then the page loaded again.
            cls.program.script(
                "const key = Object.keys(localStorage).find((k) => /^zrk\\.[a-z]+\\.localState\\.v1$/.test(k));"
                "localStorage.setItem(key, arguments[0]); location.reload(); return true",
                json.dumps(cls.stored_workspace))
            time.sleep(0.5)
            cls.wait_for(cls.program, "return !!document.querySelector('.app-shell[data-restored=true]')")

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()

    @staticmethod
    def wait_for(program, script, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if program.script(script):
                return True
            time.sleep(0.1)
        raise AssertionError("timed out waiting for: %s" % script)

    def show(self, view):
        if view == "audit":
            self.program.script("document.querySelector('.sidebar-action.support').click(); return true")
        else:
            self.program.script("document.querySelectorAll('.nav-list .nav-item')[arguments[0]].click(); return true",
                                VIEWS.index(view))
        self.wait_for(self.program, "return !!document.querySelector('[data-view=\"%s\"]')" % view)

    def set_theme(self, theme):
        self.program.script("document.querySelectorAll('.theme-switch button')[arguments[0]].click(); return true",
                            0 if theme == "dark" else 1)
        self.wait_for(self.program, "return document.documentElement.dataset.theme === '%s'" % theme)

    def set_language(self, language):
        label = "EN" if language == "en" else "简中"
        self.program.script("[...document.querySelectorAll('.language-option')].find((b) => b.textContent === arguments[0])"
                            ".click(); return true", label)
        self.wait_for(self.program, "return document.querySelector('.language-option.active').textContent === '%s'" % label)

    def photograph(self, name):
        """One screenshot per theme; each a PNG of the whole 1280 x 820 window."""
        for theme in ("dark", "light"):
            self.set_theme(theme)
            path = screenshots.save_screenshot(self.program, "%s-%s" % (name, theme))
            with open(path, "rb") as image:
                header = image.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", header[16:24]), (1280, 820))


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
