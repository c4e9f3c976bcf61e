"""The fake broker's own rules: the PKCE check of the code exchange, one-time codes, refresh-token
rotation, bearer tokens on the REST paths, scripted replies, a client that does not trust its CA, and
the order simulator (status steps per read, cancellation, deduplicated submissions, positions that
follow fills late or never, dropped connections, scripted quote answers)."""

import base64
import hashlib
import http.client
import json
import os
import ssl
import tempfile
import threading
import time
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

    def test_a_refresh_can_revoke_the_access_tokens_handed_out_before(self):
        verifier = "y" * 86
        tokens = json.loads(self.exchange(self.authorize(verifier), verifier)[2])
        form = {"grant_type": "refresh_token", "client_id": CLIENT, "refresh_token": tokens["refresh_token"]}
        self.server.state.config["revokeOnRefresh"] = True
        try:
            renewed = json.loads(self.request("POST", "/oauth2/token", form)[2])["access_token"]
        finally:
            self.server.state.config["revokeOnRefresh"] = False
        bearer = lambda token: {"Authorization": "Bearer " + token}
        self.assertEqual(self.request("GET", "/v1/asset/stock", headers=bearer(tokens["access_token"]))[0], 401)
        self.assertEqual(self.request("GET", "/v1/asset/stock", headers=bearer(renewed))[0], 200)

    def test_scripted_replies_come_first(self):
        self.server.state.scripts["/oauth2/token"] = [{"status": 503, "body": "busy"}]
        self.assertEqual(self.request("POST", "/oauth2/token", {"grant_type": "refresh_token"})[0], 503)
        self.assertEqual(self.request("POST", "/oauth2/token", {"grant_type": "refresh_token"})[0], 400)

    def test_a_client_trusting_another_ca_is_refused(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.request("GET", "/oauth2/authorize", cafile=self.foreign["ca"])


class OrderSimulatorTest(unittest.TestCase):
    TOKEN = "sim-token"

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="kestrova-fake-longbridge-sim-")
        self.tls = test_ca.make_ca(os.path.join(folder, "ca"))
        self.server = fake_longbridge.make_server(self.tls["cert"], self.tls["key"])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]
        self.control("grant", {"accessToken": self.TOKEN})

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=20,
                                           context=ssl.create_default_context(cafile=self.tls["ca"]))

    def control(self, name, body=None):
        conn = self.connection()
        conn.request("POST" if body is not None else "GET", "/_control/" + name,
                     body=json.dumps(body) if body is not None else None)
        data = conn.getresponse().read()
        conn.close()
        return json.loads(data)

    def call(self, method, path, body=None):
        """(status, decoded body or the text) of one REST request with the granted token."""
        conn = self.connection()
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Authorization": "Bearer " + self.TOKEN, "Content-Type": "application/json"})
        reply = conn.getresponse()
        data = reply.read().decode()
        conn.close()
        try:
            return reply.status, json.loads(data)
        except ValueError:
            return reply.status, data

    def submit(self, symbol="SPY", side="Buy", quantity="10", request_id="a" * 64):
        return self.call("POST", "/v1/trade/order", {
            "symbol": symbol + ".US", "order_type": "LO", "submitted_price": "500.00", "submitted_quantity": quantity,
            "side": side, "outside_rth": "RTH_ONLY", "time_in_force": "Day", "remark": "Kestrova c-1",
            "client_request_id": request_id})

    def statuses(self, order_id, reads):
        out = []
        for _ in range(reads):
            _, reply = self.call("GET", "/v1/trade/order?order_id=" + order_id)
            out.append((reply["data"]["status"], reply["data"]["executed_quantity"]))
        return out

    def positions(self):
        _, reply = self.call("GET", "/v1/asset/stock")
        return {item["symbol"]: item["quantity"] for item in reply["data"]["list"][0]["stock_info"]}

    def test_an_order_walks_its_steps_one_read_at_a_time_and_positions_follow_after_the_lag(self):
        self.control("simulate", {"positions": {"SPY": 5}, "positionLag": 2, "orderScript": [
            {"status": "NewStatus", "executed": 0}, {"status": "PartialFilledStatus", "executed": 4},
            {"status": "FilledStatus", "executed": -1}]})
        status, reply = self.submit()
        self.assertEqual((status, reply), (200, {"code": 0, "message": "success", "data": {"order_id": "701000"}}))
        self.assertEqual(self.positions(), {"SPY.US": "5"})
        self.assertEqual(self.statuses("701000", 4), [("NewStatus", "0"), ("PartialFilledStatus", "4"),
                                                      ("FilledStatus", "10"), ("FilledStatus", "10")])
        # Two position reads pass before the fill shows, then the cash follows too.
        self.assertEqual([self.positions() for _ in range(3)], [{"SPY.US": "5"}, {"SPY.US": "5"}, {"SPY.US": "15"}])
        _, balances = self.call("GET", "/v1/asset/account?currency=USD")
        self.assertEqual(balances["data"]["list"][0]["cash_infos"][0]["available_cash"], "55000")
        _, today = self.call("GET", "/v1/trade/order/today?market=US")
        self.assertEqual([(o["order_id"], o["status"], o["remark"]) for o in today["data"]["orders"]],
                         [("701000", "FilledStatus", "Kestrova c-1")])

    def test_a_working_order_is_cancelled_with_what_it_executed_and_positions_that_never_follow(self):
        self.control("simulate", {"positions": {"TLT": 300}, "positionLag": -1,
                                  "orderScript": [{"status": "NewStatus", "executed": 0},
                                                  {"status": "PartialFilledStatus", "executed": 3}],
                                  "cancelScript": [{"status": "WaitToCancel"}, {"status": "WaitToCancel"},
                                                   {"status": "CanceledStatus"}]})
        _, reply = self.submit("TLT", "Sell", "55")
        order_id = reply["data"]["order_id"]
        self.assertEqual(self.statuses(order_id, 3), [("NewStatus", "0"), ("PartialFilledStatus", "3"),
                                                      ("PartialFilledStatus", "3")])
        self.assertEqual(self.call("DELETE", "/v1/trade/order", {"order_id": order_id}),
                         (200, {"code": 0, "message": "success"}))
        self.assertEqual(self.statuses(order_id, 5), [("PartialFilledStatus", "3"), ("WaitToCancel", "3"),
                                                      ("WaitToCancel", "3"), ("CanceledStatus", "3"),
                                                      ("CanceledStatus", "3")])
        # An ended order cannot be cancelled; an unknown one is not found.
        self.assertEqual(self.call("DELETE", "/v1/trade/order", {"order_id": order_id})[1]["code"], 603002)
        self.assertEqual(self.call("GET", "/v1/trade/order?order_id=9")[1]["code"], 603001)
        self.assertEqual([self.positions() for _ in range(3)], [{"TLT.US": "300"}] * 3)

    def test_an_order_that_fills_as_its_cancellation_arrives_refuses_it(self):
        self.control("simulate", {"positions": {"SPY": 5}, "fillOnCancel": True,
                                  "orderScript": [{"status": "NewStatus", "executed": 0}]})
        _, reply = self.submit()
        order_id = reply["data"]["order_id"]
        self.assertEqual(self.statuses(order_id, 2), [("NewStatus", "0")] * 2)
        self.assertEqual(self.call("DELETE", "/v1/trade/order", {"order_id": order_id})[1]["code"], 603002)
        self.assertEqual(self.statuses(order_id, 2), [("FilledStatus", "10")] * 2)
        self.assertEqual(self.positions(), {"SPY.US": "15"})
        # Shown a read late: the first read after the refusal still shows the order working.
        self.control("simulate", {"positions": {"SPY": 5}, "fillOnCancel": True, "fillOnCancelLate": 1,
                                  "orderScript": [{"status": "NewStatus", "executed": 0}]})
        _, reply = self.submit(request_id="e" * 64)
        order_id = reply["data"]["order_id"]
        self.assertEqual(self.call("DELETE", "/v1/trade/order", {"order_id": order_id})[1]["code"], 603002)
        self.assertEqual(self.statuses(order_id, 3), [("NewStatus", "0"), ("FilledStatus", "10"),
                                                      ("FilledStatus", "10")])

    def test_a_repeated_submission_gets_the_first_order_also_after_a_dropped_connection(self):
        self.control("simulate", {})
        self.control("script", {"path": "POST /v1/trade/order", "replies": [
            {"drop": True, "acted": True}, {"status": 200, "body": "<html>", "acted": True}]})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.submit(request_id="b" * 64)
        self.assertEqual(self.submit(request_id="b" * 64), (200, "<html>"))
        third = self.submit(request_id="b" * 64)
        self.assertEqual(third[1].get("data"), {"order_id": "701000"}, third)
        self.assertEqual(self.submit(request_id="c" * 64)[1]["data"]["order_id"], "701001")
        self.assertEqual([o["order_id"] for o in self.control("orders")], ["701000", "701001"])
        # A script for the path alone answers every method; one that did not act leaves no order.
        self.control("script", {"path": "/v1/trade/order", "replies": [{"status": 500, "body": "{}"}]})
        self.assertEqual(self.submit(request_id="d" * 64), (500, {}))
        self.assertEqual(len(self.control("orders")), 2)

    def test_status_scripts_and_a_stall_before_the_head(self):
        self.control("simulate", {})
        self.control("script", {"path": "GET /v1/asset/stock", "replies": [
            {"status": 401, "body": "{}"}, {"status": 403, "body": "{}"}, {"status": 204, "body": ""},
            {"status": 500, "body": "{}"}, {"status": 200, "body": "{}", "stallHead": 0.3}]})
        self.assertEqual([self.call("GET", "/v1/asset/stock")[0] for _ in range(4)], [401, 403, 204, 500])
        started = time.monotonic()
        self.assertEqual(self.call("GET", "/v1/asset/stock"), (200, {}))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        # Tokens the server never issued nor was granted are refused.
        conn = self.connection()
        conn.request("GET", "/v1/asset/stock", headers={"Authorization": "Bearer other"})
        self.assertEqual(conn.getresponse().status, 401)
        conn.close()

    def test_quote_answers_are_scripted_then_come_from_the_prices(self):
        self.control("simulate", {"prices": {"SPY": 500, "TLT": 90.5}})
        self.control("quotes", {"replies": [{"error": "Client is closed", "simple": "other error: Client is closed"},
                                            {"advanceClockSeconds": 60}]})
        answers = [self.call("POST", "/_quotes", {"symbols": ["SPY.US", "QQQ.US", "TLT.US"]})[1] for _ in range(3)]
        records = [{"symbol": "SPY.US", "last_done": "500.00"}, {"symbol": "TLT.US", "last_done": "90.50"}]
        # A scripted answer without records, failure or stall has the prices too.
        self.assertEqual(answers, [{"error": "Client is closed", "simple": "other error: Client is closed"},
                                   {"advanceClockSeconds": 60, "records": records}, {"records": records}])
        self.assertEqual([e["path"] for e in self.control("log")], ["/_quotes"] * 3)


if __name__ == "__main__":
    unittest.main()
