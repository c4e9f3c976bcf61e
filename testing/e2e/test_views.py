"""End-to-end: every view of the page opens in the real window, and a screenshot of each view in
each theme is written for people to look at (see screenshots.py for the folder); the simulation,
broker, risk and support views are photographed again in use, in both languages (the broker view
with a connect refused for its emptied port)."""
import json
import os
import pathlib
import re
import unittest
from datetime import datetime, timedelta, timezone

from view_page import VIEWS, ViewPage


CONNECT_BUTTON = "[data-broker=ibkr] .broker-connect-button"
PORT_REFUSAL = "[data-broker=ibkr] .broker-connect-refusal[role=alert]"
PORT_REFUSAL_TEXTS = {"zh-CN": "未连接：API 端口必须是 1 到 65535 之间的整数。",
                      "en": "Not connected: the API port must be a whole number from 1 to 65535."}


def folder_contents(folder):
    """Each file's name and bytes."""
    return {name: pathlib.Path(folder, name).read_bytes() for name in os.listdir(folder)}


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

    def test_export_report_saves_the_page_json_in_the_download_folder(self):
        # The user's download folder is the one the XDG setting names; a report of today is there already.
        folder = os.path.join(self.folders.root, "Saved reports")
        with open(os.path.join(self.folders.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Saved reports"\n')
        os.makedirs(folder)
        earlier = os.path.join(folder, "kestrova-diagnostics-%s.json" % datetime.now(timezone.utc).strftime("%Y-%m-%d"))
        with open(earlier, "w") as file:
            file.write("an earlier report\n")
        self.show("audit")
        # The text the page hands to the download, as it built it.
        self.program.script(
            "window.__sameDocument = true; window.__exported = [];"
            "const make = URL.createObjectURL;"
            "URL.createObjectURL = (blob) => { const index = window.__exported.push(null) - 1;"
            "  blob.text().then((text) => { window.__exported[index] = text; }); return make.call(URL, blob); };"
            "return true")
        # Addresses outside the app stay refused: a link that would download one, and a navigation.
        self.program.script(
            "const link = document.createElement('a'); link.href = 'https://example.com/outside.json';"
            "link.download = 'outside.json'; document.body.appendChild(link); link.click(); link.remove(); return true")
        self.program.script("location.href = 'https://example.com/'; return true")
        for number, (language, saved_text) in enumerate((("en", "Report saved to "), ("zh-CN", "诊断报告已保存到 "))):
            with self.subTest(language=language):
                self.set_language(language)
                before = folder_contents(folder)
                self.click(".diagnostic-actions .secondary-button")
                self.wait_for(self.program, "return !!document.querySelector('.export-outcome[role=status]')")
                self.wait_for(self.program, "return window.__exported.length === %d && window.__exported.every((t) => t !== null)"
                              % (number + 1))
                shown = self.program.script("return document.querySelector('.export-outcome').textContent")
                self.assertTrue(shown.startswith(saved_text), shown)
                path = shown[len(saved_text):]
                self.assertEqual(os.path.dirname(path), folder)
                with open(path, encoding="utf-8") as file:
                    saved = file.read()
                self.assertEqual(saved, self.program.script("return window.__exported[arguments[0]]", number))
                # Named by the export's UTC date, never over a file that was there: numbered when the name is taken.
                report = json.loads(saved)
                base = "kestrova-diagnostics-%s" % report["exportedAt"][:10]
                name = os.path.basename(path)
                self.assertRegex(name, r"^%s( \(\d+\))?\.json$" % re.escape(base))
                self.assertNotIn(name, before)
                self.assertEqual(name == base + ".json", base + ".json" not in before)
                after = folder_contents(folder)
                self.assertEqual(sorted(after), sorted([*before, name]), "one new file, nothing else")
                self.assertEqual({other: after[other] for other in before}, before, "files that were there are kept")
                self.assertEqual([intent["id"] for intent in report["intents"]],
                                 ["intent_0303_open", "intent_0302_filled", "intent_0301_failed"])
                self.photograph("support-export-%s" % language)
        with open(earlier) as file:
            self.assertEqual(file.read(), "an earlier report\n")
        self.assertEqual(self.program.script("return [window.__sameDocument === true, location.href.startsWith('kestrova://app/')]"),
                         [True, True])
        self.set_language("zh-CN")
        self.set_theme("dark")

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
                # Connecting with an emptied port is refused beside the IBKR connect button, in the page's language.
                self.set_ibkr_port("")
                self.wait_for(self.program, "return !document.querySelector('%s').disabled" % CONNECT_BUTTON)
                self.click(CONNECT_BUTTON)
                self.wait_for(self.program, "return document.querySelector('%s')?.textContent === %s"
                              % (PORT_REFUSAL, json.dumps(PORT_REFUSAL_TEXTS[language])))
                line, button = self.program.script(
                    "return [arguments[0], arguments[1]].map((s) => document.querySelector(s).getBoundingClientRect())"
                    ".map((r) => [r.top, r.bottom])", PORT_REFUSAL, CONNECT_BUTTON)
                self.assertTrue(line[1] <= button[0] < line[1] + 24, (line, button))
                self.photograph("brokers-in-use-%s" % language)
                self.set_ibkr_port("4002")
                self.wait_for(self.program, "return !document.querySelector('%s')" % PORT_REFUSAL)
        self.set_theme("dark")

    def set_ibkr_port(self, text):
        """Types into the IBKR port field as the user would (the field's own input event)."""
        self.program.script(
            "const input = document.querySelectorAll('[data-broker=ibkr] .broker-form-grid input[type=number]')[0];"
            "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            "set.call(input, arguments[0]); input.dispatchEvent(new Event('input', {bubbles: true})); return true", text)


if __name__ == "__main__":
    unittest.main()
