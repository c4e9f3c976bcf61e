"""`ibkr_read_snapshot` through the real window's command path (page bridge → host dispatcher →
IBKR session → the fake TWS server), held to the same scenario table as the command harness."""
import json
import os
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "command_harness"))
import snapshot_scenarios as S  # noqa: E402
from harness_client import FakeTws  # noqa: E402

FAKE = os.environ.get("KESTROVA_FAKE_TWS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes",
                                                        "tws_server", "fake_tws.py"))


def key_order(value):
    """The keys of every object, in order, depth first: the page receives the writer's order."""
    if isinstance(value, dict):
        return [(key, key_order(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [key_order(item) for item in value]
    return None


class SnapshotThroughTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folders = harness.Folders()
        cls.program = harness.Program(cls.folders)
        cls.program.wait_for_bridge()
        cls.program.command("POST", "/timeouts", {"script": 240000})

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.folders.remove()

    def call(self, args):
        # The page's own text of the value keeps the order of its keys (WebDriver's copy would not).
        kind, value = self.program.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__KESTROVA_BRIDGE__.invoke('ibkr_read_snapshot', arguments[0])"
            ".then((value) => done(['ok', JSON.stringify(value)]), (error) => done(['error', error]));", args,
            timeout=250)
        return kind, json.loads(value) if kind == "ok" else value

    def test_scenario_table(self):
        for name, script, overrides, expected, fake_check in S.scenarios():
            with self.subTest(scenario=name), FakeTws(FAKE, script) as fake:
                args = S.request(fake.port)
                args.update(overrides)
                kind, value = self.call(args)
                want_kind, want = expected
                if want_kind == "result":
                    self.assertEqual(kind, "ok", value)
                    wanted = json.loads(want)
                    self.assertEqual(value, wanted)
                    self.assertEqual(key_order(value), key_order(wanted))
                else:
                    self.assertEqual(kind, "error")
                    self.assertTrue(want(value), value)
                if fake_check:
                    self.assertTrue(fake_check(fake), "the fake's log")

    def test_silent_peer(self):
        with FakeTws(FAKE, S.script(S.base_broker(), [{"handshake": {"action": "silent"}}])) as fake:
            kind, value = self.call(S.request(fake.port))
        self.assertEqual(kind, "error")
        attempt = r"IBKR connection failed: preferred client ID 7 failed: (.+); fallback client ID 1\d{6} failed: (.+)"
        self.assertRegex(value, r"^IBKR snapshot failed after reconnect retry; first attempt: %s; second attempt: %s$"
                         % (attempt, attempt))


if __name__ == "__main__":
    unittest.main()
