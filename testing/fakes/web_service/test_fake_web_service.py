#!/usr/bin/env python3
"""Checks that the fake web service speaks the protocol the page relies on."""
import json
import threading
import unittest
import urllib.error
import urllib.request

import ed25519_sign
import fake_web_service as fake

# RFC 8032, section 7.1, test 1.
RFC_SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"


class ServiceCase(unittest.TestCase):
    """A fake service on a loopback port for each test; `signer` signs its signals when set."""

    signer = None

    def setUp(self):
        self.server = fake.make_server(device_ttl=60, interval=1, signer=self.signer)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def call(self, method, path, body=None, token=None, version=True):
        headers = {"Content-Type": "application/json"}
        if version:
            headers[fake.VERSION_HEADER] = "0.2.46"
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request) as response:
                text = response.read().decode()
                return response.status, dict(response.headers), json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read().decode()
            return error.code, dict(error.headers), json.loads(text) if text else None


class FakeWebServiceTest(ServiceCase):
    def test_device_authorization_then_desktop_api_then_revoke(self):
        status, headers, start = self.call("POST", "/api/desktop/v1/auth/device/start", {"clientName": "Kestrova Desktop", "clientVersion": "0.2.46"})
        self.assertEqual(status, 200)
        self.assertIn(fake.REQUEST_ID_HEADER, headers)
        self.assertEqual(self.call("POST", "/api/desktop/v1/auth/device/token", {"deviceCode": start["deviceCode"]})[0], 202)
        self.assertEqual(self.call("POST", "/api/desktop/v1/auth/device/token", {"deviceCode": "nope"})[2], {"error": "Device code is invalid"})
        self.call("POST", "/__control/approve", {"userCode": start["userCode"], "user": {"id": "u1", "email": "a@b.c"}})
        status, _, session = self.call("POST", "/api/desktop/v1/auth/device/token", {"deviceCode": start["deviceCode"]})
        self.assertEqual(status, 200)
        self.assertEqual(session["user"], {"id": "u1", "email": "a@b.c"})
        token = session["accessToken"]
        status, _, boot = self.call("GET", "/api/desktop/v1/bootstrap", token=token)
        self.assertEqual((status, boot["user"]["id"]), (200, "u1"))
        self.assertEqual(self.call("GET", "/api/desktop/v1/strategies", token=token)[0], 200)
        self.assertEqual(self.call("POST", "/api/desktop/v1/auth/session/revoke", {"all": False}, token=token)[0], 200)
        self.assertEqual(self.call("GET", "/api/desktop/v1/bootstrap", token=token)[0], 401)
        self.assertEqual(self.call("POST", "/api/desktop/v1/auth/session/revoke", {"all": False}, token=token)[0], 401)

    def test_requires_the_version_header_and_a_token(self):
        self.assertEqual(self.call("GET", "/api/strategies?surface=desktop", version=False)[0], 400)
        self.assertEqual(self.call("GET", "/api/desktop/v1/bootstrap")[0], 401)

    def test_scripted_answers_come_first_in_order(self):
        self.call("POST", "/__control/script", {"path": "/api/strategies", "responses": [{"status": 503}, {"status": 200, "raw": ""}]})
        self.assertEqual(self.call("GET", "/api/strategies?surface=desktop")[0], 503)
        self.assertEqual(self.call("GET", "/api/strategies?surface=desktop")[0], 200)
        status, _, body = self.call("GET", "/api/strategies?surface=desktop")
        self.assertEqual((status, len(body["strategies"])), (200, 3))
        _, _, requests = self.call("GET", "/__control/requests")
        self.assertEqual([r["version"] for r in requests], ["0.2.46"] * 3)

    def test_answers_cors_preflight(self):
        request = urllib.request.Request(self.origin + "/api/desktop/v1/bootstrap", method="OPTIONS", headers={"Origin": "kestrova://app"})
        with urllib.request.urlopen(request) as response:
            self.assertEqual(response.status, 204)
            self.assertEqual(response.headers["Access-Control-Allow-Origin"], "kestrova://app")
            self.assertIn(fake.VERSION_HEADER, response.headers["Access-Control-Allow-Headers"])
            self.assertIn(fake.REQUEST_ID_HEADER, response.headers["Access-Control-Expose-Headers"])


class SignedAnswersTest(ServiceCase):
    signer = fake.SignalSigner(RFC_SECRET, "signals-test-202601")

    def tearDown(self):
        super().tearDown()
        fake.set_clock_offset(0)

    def test_a_moved_clock_dates_the_server_time_and_the_signals(self):
        _, _, session = self.call("POST", "/__control/token", {})
        _, _, moved = self.call("POST", "/__control/clock", {"offsetSeconds": -86400 * 30})
        _, _, boot = self.call("GET", "/api/desktop/v1/bootstrap", token=session["accessToken"])
        self.assertEqual(boot["killSwitch"]["serverTime"][:10], moved["now"][:10])
        body = {"strategies": [{"strategyId": "fake-momentum", "mode": "latest", "signalPreference": "completed"}]}
        _, _, answer = self.call("POST", "/api/desktop/v1/execution-context", body, token=session["accessToken"])
        signal = answer["results"][0]["activeSignal"]
        self.assertIn(moved["now"][:10].replace("-", ""), signal["signal_id"])
        self.assertNotIn("executionAuthorization", answer)

    def test_an_account_gets_a_signed_authorization_whose_hash_and_signature_match(self):
        _, _, session = self.call("POST", "/__control/token", {})
        body = {"accountHash": "acct_1", "strategies": [{"strategyId": "fake-momentum", "mode": "latest", "signalPreference": "completed"}]}
        _, _, answer = self.call("POST", "/api/desktop/v1/execution-context", body, token=session["accessToken"])
        authorization = answer["executionAuthorization"]
        payload = authorization["payload"].encode()
        self.assertEqual(authorization["payload_hash"], fake.hashlib.sha256(payload).hexdigest())
        self.assertEqual(json.loads(payload)["account_hash"], "acct_1")
        self.assertEqual(authorization["signature"]["key_id"], "signals-test-202601")
        signature = fake.base64.b64decode(authorization["signature"]["value"])
        self.assertEqual(signature, ed25519_sign.sign(bytes.fromhex(RFC_SECRET), payload))


class TlsTest(unittest.TestCase):
    """Served over HTTPS with a certificate of the test's making, which a client must be told to trust."""

    def setUp(self):
        import datetime
        import ipaddress
        import os
        import ssl
        import tempfile
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        self.folder = tempfile.mkdtemp(prefix="kestrova-fake-tls-")
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
        moment = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(moment - datetime.timedelta(minutes=1))
                .not_valid_after(moment + datetime.timedelta(hours=1))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
                .sign(key, hashes.SHA256()))
        self.cert_file = os.path.join(self.folder, "cert.pem")
        key_file = os.path.join(self.folder, "key.pem")
        with open(self.cert_file, "wb") as out:
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_file, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        self.server = fake.make_server(tls=(self.cert_file, key_file))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.ssl = ssl

    def tearDown(self):
        import shutil
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_answers_a_client_that_trusts_the_certificate_and_refuses_one_that_does_not(self):
        request = urllib.request.Request(self.origin + "/api/strategies", headers={fake.VERSION_HEADER: "0.2.46"})
        trusting = self.ssl.create_default_context(cafile=self.cert_file)
        with urllib.request.urlopen(request, context=trusting, timeout=10) as response:
            self.assertEqual(response.status, 200)
            self.assertEqual(len(json.loads(response.read())["strategies"]), 3)
        with self.assertRaises(urllib.error.URLError):
            urllib.request.urlopen(request, context=self.ssl.create_default_context(), timeout=10)


class SigningTest(unittest.TestCase):
    def test_rfc_8032_vector(self):
        secret = bytes.fromhex(RFC_SECRET)
        self.assertEqual(ed25519_sign.public_key(secret).hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
        self.assertEqual(
            ed25519_sign.sign(secret, b"").hex(),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
        )

    def test_canonical_text_matches_the_page_rules(self):
        value = {"b": [1.0, 0.35, 1e-7, 2.5e21, -0.0], "a": "ü\"", "c": None, "\u00e9": True}
        self.assertEqual(fake.canonical_json(value), '{"a":"ü\\"","b":[1,0.35,1e-7,2.5e+21,0],"c":null,"é":true}')
        cases = {1e-5: "0.00001", 1e-6: "0.000001", 1e-7: "1e-7", 123456.789: "123456.789", 1e21: "1e+21", 1e20: "100000000000000000000", -0.5: "-0.5", 7: "7", 0.1 + 0.2: "0.30000000000000004"}
        for number, text in cases.items():
            self.assertEqual(fake.canonical_number(number), text)


if __name__ == "__main__":
    unittest.main()
