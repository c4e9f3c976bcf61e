"""The fake broker's own rules: the PKCE check of the code exchange, one-time codes, refresh-token
rotation, bearer tokens on the REST paths, scripted replies, and a client that does not trust its CA."""

import base64
import hashlib
import http.client
import json
import os
import ssl
import tempfile
import threading
import unittest
import urllib.parse

import fake_longbridge
import test_ca

CLIENT = "client-1"


class FakeBrokerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="kestrova-fake-longbridge-")
        cls.tls = test_ca.make_ca(os.path.join(folder, "ours"))
        cls.foreign = test_ca.make_ca(os.path.join(folder, "foreign"), label="Another CA")
        cls.server = fake_longbridge.make_server(cls.tls["cert"], cls.tls["key"])
        cls.server.state.config["clientId"] = CLIENT
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def request(self, method, path, form=None, headers=None, cafile=None):
        context = ssl.create_default_context(cafile=cafile or self.tls["ca"])
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=20, context=context)
        body = urllib.parse.urlencode(form) if form is not None else None
        all_headers = dict(headers or {})
        if form is not None:
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, path, body=body, headers=all_headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, reply.getheader("Location"), data

    def authorize(self, verifier, state="s1"):
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        query = urllib.parse.urlencode({"response_type": "code", "client_id": CLIENT,
                                        "redirect_uri": "http://127.0.0.1:5/callback", "state": state,
                                        "code_challenge": challenge, "code_challenge_method": "S256"})
        status, location, _ = self.request("GET", "/oauth2/authorize?" + query)
        self.assertEqual(status, 302)
        params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))
        self.assertEqual(params["state"], state)
        return params["code"]

    def exchange(self, code, verifier):
        return self.request("POST", "/oauth2/token", {"grant_type": "authorization_code", "client_id": CLIENT,
                                                      "redirect_uri": "http://127.0.0.1:5/callback", "code": code,
                                                      "code_verifier": verifier})

    def test_the_exchange_recomputes_the_challenge_and_refuses_a_mismatch(self):
        verifier = "v" * 86
        code = self.authorize(verifier)
        status, _, _ = self.exchange(code, "w" * 86)
        self.assertEqual(status, 400)
        code = self.authorize(verifier)
        status, _, data = self.exchange(code, verifier)
        self.assertEqual(status, 200)
        self.assertIn("refresh_token", json.loads(data))
        # A code is good once.
        status, _, _ = self.exchange(code, verifier)
        self.assertEqual(status, 400)

    def test_refresh_with_and_without_rotation_and_bearer_tokens_on_rest(self):
        verifier = "x" * 86
        tokens = json.loads(self.exchange(self.authorize(verifier), verifier)[2])
        form = {"grant_type": "refresh_token", "client_id": CLIENT, "refresh_token": tokens["refresh_token"]}
        status, _, data = self.request("POST", "/oauth2/token", form)
        self.assertEqual(status, 200)
        self.assertNotIn("refresh_token", json.loads(data))
        self.server.state.config["rotate"] = True
        try:
            status, _, data = self.request("POST", "/oauth2/token", form)
            rotated = json.loads(data)["refresh_token"]
            self.assertNotEqual(rotated, tokens["refresh_token"])
            self.assertEqual(self.request("POST", "/oauth2/token", form)[0], 400)  # the old one is spent
        finally:
            self.server.state.config["rotate"] = False
        access = json.loads(data)["access_token"]
        self.assertEqual(self.request("GET", "/v1/asset/stock")[0], 401)
        status, _, data = self.request("GET", "/v1/asset/stock", headers={"Authorization": "Bearer " + access})
        self.assertEqual((status, json.loads(data)["code"]), (200, 0))

    def test_scripted_replies_come_first(self):
        self.server.state.scripts["/oauth2/token"] = [{"status": 503, "body": "busy"}]
        self.assertEqual(self.request("POST", "/oauth2/token", {"grant_type": "refresh_token"})[0], 503)
        self.assertEqual(self.request("POST", "/oauth2/token", {"grant_type": "refresh_token"})[0], 400)

    def test_a_client_trusting_another_ca_is_refused(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.request("GET", "/oauth2/authorize", cafile=self.foreign["ca"])


if __name__ == "__main__":
    unittest.main()
