"""End-to-end: a Longbridge rebalance started through the real window's bridge reports its progress
records to the page's channel in order, then answers with its result.

The program is the desktop program with its Longbridge path pointed at the fake broker's order
simulator (a held session, a standing wall clock, the rebalance's waits shortened, the fake's quotes),
the settings the command harness takes. Environment: KESTROVA_PROGRAM (that program),
KESTROVA_BUILD_CHANNEL (its build channel).
"""
import json
import os
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "command_harness"))
import test_longbridge_trading as T  # noqa: E402

# The key id under which the program of these tests trusts the test key (test_signing_keys.json).
KEY_ID = "signals-e2e-202603"


class LongbridgeProgressThroughTheWindow(unittest.TestCase):
    def test_progress_records_reach_the_page_in_order(self):
        T.CHANNEL = os.environ.get("KESTROVA_BUILD_CHANNEL", "production")
        folders = harness.Folders()
        self.addCleanup(folders.remove)
        tls = T.test_ca.make_ca(os.path.join(folders.root, "tls"))
        broker = T.FakeBroker(tls)
        self.addCleanup(broker.close)
        broker.control("simulate", dict(T.ACCOUNT, orderScript=[
            {"status": "NewStatus", "executed": 0}, {"status": "PartialFilledStatus", "executed": 4},
            {"status": "FilledStatus", "executed": -1}]))
        settings = os.path.join(folders.root, "longbridge.json")
        with open(settings, "w") as out:
            json.dump({"clientId": T.CLIENT_ID, "region": "cn", "chinaOrigin": broker.origin,
                       "globalOrigin": broker.origin, "wallTime": T.WALL_TIME, "waitDivisor": 10,
                       "quoteOrigin": broker.origin,
                       "session": {"accessToken": T.TOKEN, "refreshToken": T.REFRESH, "accountId": T.ACCOUNT_ID,
                                   "expiresIn": 10 ** 8}}, out)
        program = harness.Program(folders, environment={"KESTROVA_LONGBRIDGE_TEST": settings,
                                                        "SSL_CERT_FILE": tls["ca"]})
        self.addCleanup(program.close)
        program.wait_for_bridge()
        # Each record as the page's channel hands it over, then the answer, all in one text.
        kind, value = program.async_script(
            "const done = arguments[arguments.length - 1];"
            "const bridge = window.__KESTROVA_BRIDGE__;"
            "const records = [];"
            "const channel = new bridge.Channel((record) => records.push(record));"
            "bridge.invoke('longbridge_execute_plan', {request: arguments[0], onProgress: channel})"
            ".then((result) => done(['ok', JSON.stringify({records, result})]),"
            "      (error) => done(['error', error]));",
            T.strategy_request(KEY_ID), timeout=120)
        self.assertEqual(kind, "ok", value)
        answer = json.loads(value)
        want_records, want_result = T.filled_run()
        self.assertEqual(answer["records"], want_records)
        self.assertEqual([list(r) for r in answer["records"]], [list(r) for r in want_records])
        self.assertEqual(answer["result"], want_result)
        self.assertEqual(broker.posted(), T.ALL_POSTS)


if __name__ == "__main__":
    unittest.main()
