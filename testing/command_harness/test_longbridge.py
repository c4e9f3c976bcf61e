"""Longbridge commands through the command harness, against the fake broker (OAuth server and REST
API host over TLS with a test CA) and the fake browser installed as the URL opener."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes", "longbridge"))

from harness_client import Harness, error_text  # noqa: E402
import test_ca  # noqa: E402

PROGRAM = None
FAKES = os.path.join(HERE, "..", "fakes", "longbridge")
CLIENT_ID = "0b1c2d3e-0000-4000-8000-000000000001"


class FakeBroker:
    def __init__(self, folder, tls):
        self.process = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_longbridge.py"), "--tls-cert",
                                         tls["cert"], "--tls-key", tls["key"]], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.origin = "https://127.0.0.1:%d" % self.port
        self.cafile = tls["ca"]

    def control(self, name, body=None):
        import http.client
        import ssl
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=20,
                                           context=ssl.create_default_context(cafile=self.cafile))
        conn.request("POST" if body is not None else "GET", "/_control/" + name,
                     body=json.dumps(body) if body is not None else None)
        data = conn.getresponse().read()
        conn.close()
        return json.loads(data)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class LongbridgeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrova-longbridge-")
        cls.tls = test_ca.make_ca(os.path.join(cls.folder, "tls"))
        cls.broker = FakeBroker(cls.folder, cls.tls)
        cls.broker.control("configure", {"clientId": CLIENT_ID})

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()

    def start(self, mode="normal", wait=60, client_id=CLIENT_ID, port=0, poison=False):
        folder = tempfile.mkdtemp(dir=self.folder)
        self.browser_log = os.path.join(folder, "browser.log")
        opener = os.path.join(folder, "open-browser")
        with open(opener, "w") as out:
            out.write("#!/bin/sh\nexec %s %s --mode %s --cafile %s --log %s \"$1\" </dev/null >/dev/null 2>&1 &\n" % (
                sys.executable, os.path.join(FAKES, "fake_browser.py"), mode, self.tls["ca"], self.browser_log))
        os.chmod(opener, 0o755)
        settings = {"clientId": client_id, "region": "cn", "chinaOrigin": self.broker.origin,
                    "globalOrigin": self.broker.origin, "opener": opener, "callbackPort": port,
                    "signInWaitSeconds": wait, "poisonSessionSlot": poison}
        settings_file = os.path.join(folder, "settings.json")
        with open(settings_file, "w") as out:
            json.dump(settings, out)
        env = dict(os.environ, SSL_CERT_FILE=self.tls["ca"])
        harness = Harness(PROGRAM, "--longbridge-test", settings_file, env=env)
        self.addCleanup(harness.close)
        return harness

    def browser_steps(self, at_least=0, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            steps = []
            if os.path.exists(self.browser_log):
                with open(self.browser_log, encoding="utf-8") as log:
                    steps = [json.loads(line) for line in log if line.strip()]
            if len(steps) >= at_least or time.monotonic() > deadline:
                return steps
            time.sleep(0.1)

    def test_a_build_without_a_client_id_is_not_configured(self):
        harness = self.start(client_id="  ")
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth is not configured for this desktop build")
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth is not configured for this desktop build")
        for command in ("longbridge_disconnect", "longbridge_forget_authorization"):
            _, answer = harness.call(command, {})
            self.assertEqual(json.loads(answer).get("result", "missing"), None, answer)

    def test_without_a_session_the_snapshot_asks_for_authorization(self):
        harness = self.start()
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": ["AAPL"]})
        self.assertEqual(error_text(answer), "Longbridge OAuth authorization is required")

    def test_a_taken_callback_port_fails_before_the_browser_opens(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        harness = self.start(port=holder.getsockname()[1])
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth callback port 60355 is unavailable")
        self.assertEqual(self.browser_steps(), [])

    def test_a_browser_that_never_calls_back_times_out(self):
        harness = self.start(mode="never", wait=2)
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth authorization timed out")
        steps = self.browser_steps(1)
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(steps[0]["url"]).query))
        self.assertTrue(steps[0]["url"].startswith(self.broker.origin + "/oauth2/authorize?response_type=code&"))
        self.assertEqual(query["client_id"], CLIENT_ID)
        self.assertEqual(query["code_challenge_method"], "S256")
        self.assertEqual(len(query["code_challenge"]), 43)
        self.assertEqual(len(query["state"]), 43)

    def test_a_poisoned_session_slot_refuses_every_command_that_reads_it(self):
        harness = self.start(poison=True)
        for command, args in (("longbridge_connect", {"quoteSymbols": []}), ("longbridge_read_snapshot", {"quoteSymbols": []}),
                              ("longbridge_forget_authorization", {})):
            _, answer = harness.call(command, args)
            self.assertEqual(error_text(answer), "Longbridge in-memory session is unavailable", command)
        _, answer = harness.call("longbridge_disconnect", {})
        self.assertIsNone(json.loads(answer)["result"])

    def test_the_broker_redirects_to_the_callback_and_a_stale_callback_is_ignored(self):
        # The callback reaches the program; until the HTTPS client stands behind the path, the exchange
        # cannot be sent, and the browser hears that the sign-in did not complete.
        harness = self.start(mode="wrong-state")
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Unable to initialize the Longbridge HTTP client")
        steps = self.browser_steps(4)
        self.assertEqual([s["step"] for s in steps], ["opened", "authorize", "first", "callback"])
        self.assertEqual(steps[1]["status"], 302)
        self.assertTrue(steps[2]["answer"].startswith("HTTP/1.1 400 Bad Request"), steps[2])
        self.assertTrue(steps[3]["answer"].startswith("HTTP/1.1 400 Bad Request"), steps[3])
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth authorization is required")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
