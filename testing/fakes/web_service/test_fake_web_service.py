#!/usr/bin/env python3
"""Checks that the fake web service speaks the protocol the page relies on."""
import json
import threading
import unittest
import urllib.error
import urllib.request

import fake_web_service as fake


class FakeWebServiceTest(unittest.TestCase):
    def setUp(self):
        self.server = fake.make_server(device_ttl=60, interval=1)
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


if __name__ == "__main__":
    unittest.main()
