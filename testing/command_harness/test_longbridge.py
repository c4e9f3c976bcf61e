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
# The fake broker's settings that tests change (and put back).
DEFAULTS = {"expiresIn": 3600, "rotate": False}
# The fake broker's default balances hold no U.S. dollar account: a command that reaches the account
# snapshot ends with the balances reader's refusal, after the session work it tests.
NO_SNAPSHOT = "Longbridge USD account balance is unavailable"
COMPLETED = "Longbridge authorization completed. You can return to Kestrova Desktop."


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

    def start(self, mode="normal", wait=60, client_id=CLIENT_ID, port=0, poison=False, cafile=None, log=None):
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
        env = dict(os.environ, SSL_CERT_FILE=cafile or self.tls["ca"])
        harness = Harness(PROGRAM, "--longbridge-test", settings_file, env=env, stderr=log)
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

    def configure(self, **settings):
        """Changes the fake broker's settings for this test only."""
        before = {key: value for key, value in ((k, DEFAULTS[k]) for k in settings)}
        self.broker.control("configure", settings)
        self.addCleanup(self.broker.control, "configure", before)

    def token_requests(self, since=0):
        return [entry["form"] for entry in self.broker.control("log")[since:] if entry["path"] == "/oauth2/token"]

    def test_connect_signs_in_whatever_the_browser_sends_first(self):
        # The session is stored; connect then stops at the account snapshot, which this build lacks.
        cases = {
            "normal": None,
            "favicon": "",
            "idle": "",
            "post": "",
            "oversized": "",
            "wrong-state": "HTTP/1.1 400 Bad Request",
            "two-callbacks": "HTTP/1.1 200 OK",
        }
        for mode, first_answer in cases.items():
            with self.subTest(mode=mode):
                since = len(self.broker.control("log"))
                harness = self.start(mode=mode)
                _, answer = harness.call("longbridge_connect", {"quoteSymbols": ["AAPL"]})
                self.assertEqual(error_text(answer), NO_SNAPSHOT)
                steps = self.browser_steps(3 if first_answer is None else 4)
                self.assertEqual(steps[1]["status"], 302)
                if first_answer is None:
                    self.assertEqual([s["step"] for s in steps], ["opened", "authorize", "callback"])
                else:
                    self.assertEqual([s["step"] for s in steps], ["opened", "authorize", "first", "callback"])
                    self.assertTrue(steps[2]["answer"].startswith(first_answer), steps[2])
                if mode == "two-callbacks":
                    # The sign-in took the first one and closed its listener.
                    self.assertTrue(steps[2]["answer"].endswith(COMPLETED + "</p>"), steps[2])
                    self.assertEqual(steps[3]["answer"], "<refused>")
                else:
                    self.assertTrue(steps[-1]["answer"].startswith("HTTP/1.1 200 OK"), steps[-1])
                    self.assertTrue(steps[-1]["answer"].endswith(COMPLETED + "</p>"), steps[-1])
                tokens = self.token_requests(since)
                self.assertEqual([form["grant_type"] for form in tokens], ["authorization_code"])
                self.assertEqual(len(tokens[0]["code_verifier"]), 86)
                # The session is held: the snapshot no longer asks for a sign-in, and no refresh is due.
                _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
                self.assertEqual(error_text(answer), NO_SNAPSHOT)
                _, answer = harness.call("longbridge_disconnect", {})
                self.assertIsNone(json.loads(answer)["result"])
                _, answer = harness.call("longbridge_forget_authorization", {})
                self.assertIsNone(json.loads(answer)["result"])
                _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
                self.assertEqual(error_text(answer), "Longbridge OAuth authorization is required")
                self.assertEqual(self.token_requests(since)[1:], [])

    def test_a_token_near_its_expiry_is_refreshed_first_and_a_rotated_refresh_token_is_kept(self):
        # 200 s left is inside the 300 s margin (and the snapshot's 40 s): every command that uses the
        # session refreshes it.
        self.configure(expiresIn=200, rotate=True)
        since = len(self.broker.control("log"))
        harness = self.start()
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), NO_SNAPSHOT)
        for _ in range(2):
            _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
            self.assertEqual(error_text(answer), NO_SNAPSHOT)
        # Without rotation the reply carries no refresh token: the held one goes on serving.
        self.broker.control("configure", {"rotate": False})
        for _ in range(2):
            _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
            self.assertEqual(error_text(answer), NO_SNAPSHOT)
        tokens = self.token_requests(since)
        self.assertEqual([form["grant_type"] for form in tokens],
                         ["authorization_code"] + ["refresh_token"] * 4)
        presented = [form["refresh_token"] for form in tokens[1:]]
        self.assertEqual(len(set(presented[:3])), 3, "each rotation's new refresh token is the next one sent")
        self.assertEqual(presented[3], presented[2])
        self.assertTrue(all(form["client_id"] == CLIENT_ID for form in tokens))

        # A busy token endpoint or a refused grant while the held token still lasts the snapshot: the
        # snapshot is read with it.
        self.broker.control("script", {"path": "/oauth2/token", "replies": [{"status": 503, "body": "{}"},
                                                                           {"status": 400, "body": "{}"}]})
        for _ in range(2):
            _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
            self.assertEqual(error_text(answer), NO_SNAPSHOT)
        # With a token that would not last it, the refresh's failure is the answer, and a refused grant
        # asks for a sign-in.
        self.broker.control("configure", {"expiresIn": 50})
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), NO_SNAPSHOT)
        self.broker.control("script", {"path": "/oauth2/token", "replies": [{"status": 503, "body": "{}"},
                                                                           {"status": 400, "body": "{}"}]})
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth token refresh failed")
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth reauthorization is required")

    def test_a_server_certificate_from_another_ca_is_refused(self):
        other = test_ca.make_ca(os.path.join(self.folder, "other-ca"), label="Another CA")
        since = len(self.broker.control("log"))
        harness = self.start(cafile=other["ca"])
        _, answer = harness.call("longbridge_connect", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth token exchange failed")
        steps = self.browser_steps(3)
        self.assertTrue(steps[-1]["answer"].startswith("HTTP/1.1 400 Bad Request"), steps[-1])
        # The TLS handshake failed: no request reached the token endpoint.
        self.assertEqual(self.token_requests(since), [])
        _, answer = harness.call("longbridge_read_snapshot", {"quoteSymbols": []})
        self.assertEqual(error_text(answer), "Longbridge OAuth authorization is required")

    def test_no_secret_reaches_a_log_line(self):
        self.configure(expiresIn=200, rotate=True)
        issued_before = len(self.broker.control("issued"))
        since = len(self.broker.control("log"))
        log_path = os.path.join(self.folder, "no-secret.log")
        with open(log_path, "w", encoding="utf-8") as log:
            harness = self.start(mode="wrong-state", log=log)
            _, answer = harness.call("longbridge_connect", {"quoteSymbols": ["AAPL"]})
            self.assertEqual(error_text(answer), NO_SNAPSHOT)
            for command, args in (("longbridge_read_snapshot", {"quoteSymbols": []}),
                                  ("longbridge_read_snapshot", {"quoteSymbols": []}),
                                  ("longbridge_disconnect", {}), ("longbridge_forget_authorization", {})):
                harness.call(command, args)
            harness.close()
        with open(log_path, encoding="utf-8") as log:
            text = log.read()
        self.assertIn("Longbridge sign-in: completed", text)
        secrets = set(self.broker.control("issued")[issued_before:])
        for form in self.token_requests(since):
            secrets.update(value for key, value in form.items() if key in ("code", "code_verifier", "refresh_token"))
        steps = self.browser_steps(4)
        location = urllib.parse.urlsplit(steps[1]["location"])
        secrets.update(dict(urllib.parse.parse_qsl(location.query)).values())
        secrets.update(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(steps[0]["url"]).query))[key]
                       for key in ("state", "code_challenge"))
        self.assertGreaterEqual(len(secrets), 9)
        for secret in secrets:
            self.assertNotIn(secret, text)

if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import ctest_outcome
    ctest_outcome.main()
