"""The Longbridge commands that read and trade, through the command harness against the fake broker's
order simulator: the account snapshot's exact JSON for a table of accounts, the quote deadline and
the one retry of a closed quote connection, a snapshot read with the held token when its renewal
fails, the live rebalance (sells before buys, partial fills, cancellation at the fill deadline with
its grace, a cancellation refused because the order just filled and shown late, resubmission after a
lost reply, positions that settle late or never, a stop that leaves no working order behind, the
session renewed during a long run, a failed renewal that keeps the held token while it lasts and a
run that stops before an order its token could not follow, fresh quotes not judged stale), the
failure results, order reconciliation, and a reconciliation that waits for the rebalance holding the
operation lock.

Usage: test_longbridge_trading.py COMMAND_HARNESS BUILD_CHANNEL
"""

import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes", "longbridge"))

import execution_scenarios as E  # noqa: E402
from harness_client import Harness, error_text, result_text  # noqa: E402
import test_ca  # noqa: E402

PROGRAM = None
CHANNEL = "production"
FAKES = os.path.join(HERE, "..", "fakes", "longbridge")
CLIENT_ID = "0b1c2d3e-0000-4000-8000-000000000001"
ACCOUNT_ID = "acct-8842"
TOKEN = "harness-access-token"
REFRESH = "harness-refresh-token"
# Tuesday 2026-03-10, 11:00 in New York: the regular session.
WALL_TIME = "2026-03-10T15:00:00Z"
INTENT = "intent_0a1b2c3d"
PROGRESS = "__CHANNEL__:3"


def account_hash():
    key = "kestrova:longbridge:account:v1:%s:%s" % (CHANNEL, ACCOUNT_ID)
    return "longbridge_" + hashlib.sha256(key.encode()).hexdigest()


def ordered(text):
    """A JSON text as nested lists of (key, value) pairs, so that comparisons see the key order."""
    return json.loads(text, object_pairs_hook=lambda pairs: [(k, v) for k, v in pairs])


def as_pairs(value):
    if isinstance(value, dict):
        return [(k, as_pairs(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [as_pairs(v) for v in value]
    return value


class FakeBroker:
    """The fake broker on an ephemeral port, with a granted session token and the order simulator."""

    def __init__(self, tls):
        self.process = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_longbridge.py"), "--tls-cert",
                                         tls["cert"], "--tls-key", tls["key"]], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.origin = "https://127.0.0.1:%d" % self.port
        self.cafile = tls["ca"]
        self.control("configure", {"clientId": CLIENT_ID})
        self.control("grant", {"accessToken": TOKEN, "refreshToken": REFRESH})

    def control(self, name, body=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=20,
                                           context=ssl.create_default_context(cafile=self.cafile))
        conn.request("POST" if body is not None else "GET", "/_control/" + name,
                     body=json.dumps(body) if body is not None else None)
        data = conn.getresponse().read()
        conn.close()
        return json.loads(data)

    def script(self, path, *replies):
        self.control("script", {"path": path, "replies": list(replies)})

    def log(self, path=None):
        return [entry for entry in self.control("log") if path is None or entry["path"] == path]

    def posted(self):
        """Each order POST as "Side SYMBOL quantity", repetitions included."""
        out = []
        for entry in self.log("/v1/trade/order"):
            if entry["method"] == "POST":
                body = json.loads(entry["body"])
                out.append("%s %s %s" % (body["side"], body["symbol"], body["submitted_quantity"]))
        return out

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def strategy_request(key_id=E.TEST_KEY_ID, **overrides):
    """Targets SPY 49 and TLT 245 from SPY 10 and TLT 300 (SPY at 500, TLT at 90, net assets 100000):
    one TLT sell of 55, then SPY buys of 29 and 10 (at most 15000 each)."""
    allowed = ("SPY", "TLT", "SHV")
    strategy = E.signal({"SPY": 0.5, "TLT": 0.45}, strategy="alpha", allowed=allowed)
    authorization = dict(E.authorization(strategies=("alpha",)), account_hash=account_hash())
    body = {
        "host": "", "port": 0, "clientId": 0, "localAccountHash": account_hash(), "intentId": INTENT,
        "executionSession": "regular", "executionStrategyIds": ["alpha"], "executionSymbols": ["SPY", "TLT"],
        "signedAuthorizations": [E.signed(authorization, key_id)],
        "signedStrategies": [dict(E.signed(strategy, key_id), allocationPercent=50, executionSession="regular")],
        "targets": [{"symbol": "SPY", "targetQuantity": 49}, {"symbol": "TLT", "targetQuantity": 245}],
        "cashBufferPercent": 2, "driftPercent": 1, "maxSingleOrderNotional": 15000, "minimumRebalanceNotional": 500,
        "limitPriceBandPercent": 0.3, "childOrderIntervalSeconds": 1, "fillTimeoutSeconds": 60,
        "sessionSafetyBufferSeconds": 120,
    }
    body.update(overrides)
    return body


ACCOUNT = {"positions": {"SPY": 10, "TLT": 300}, "prices": {"SPY": 500, "TLT": 90}}
SELL_TLT = INTENT + ":sell:TLT:1"
BUY_SPY_1 = INTENT + ":buy:SPY:1"
BUY_SPY_2 = INTENT + ":buy:SPY:2"


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrova-longbridge-trading-")
        cls.tls = test_ca.make_ca(os.path.join(cls.folder, "tls"))

    def start(self, simulate=None, expires_in=10**8, quotes=True, **settings):
        """A fresh fake broker (its simulator set up with `simulate`) and a harness holding a session."""
        self.broker = FakeBroker(self.tls)
        self.addCleanup(self.broker.close)
        if simulate is not None:
            self.broker.control("simulate", simulate)
        values = {"clientId": CLIENT_ID, "region": "cn", "chinaOrigin": self.broker.origin,
                  "globalOrigin": self.broker.origin, "wallTime": WALL_TIME, "waitDivisor": 10,
                  "session": {"accessToken": TOKEN, "refreshToken": REFRESH, "accountId": ACCOUNT_ID,
                              "expiresIn": expires_in}}
        if quotes:
            values["quoteOrigin"] = self.broker.origin
        values.update(settings)
        path = tempfile.mktemp(dir=self.folder, suffix=".json")
        with open(path, "w") as out:
            json.dump(values, out)
        self.log_path = os.path.join(self.folder, "harness-%s.log" % self.id().rsplit(".", 1)[-1])
        log = open(self.log_path, "a")
        self.addCleanup(log.close)
        keys = os.path.join(self.folder, "keys.json")
        with open(keys, "w") as out:
            out.write(E.key_file_text())
        self.harness = Harness(PROGRAM, "--longbridge-test", path, "--trusted-keys", keys,
                               env=dict(os.environ, SSL_CERT_FILE=self.tls["ca"]), stderr=log)
        self.addCleanup(self.harness.close)
        return self.harness

    def execute(self, request=None, **overrides):
        """(progress records, result or None, error text or None) of one rebalance."""
        messages, answer = self.harness.call("longbridge_execute_plan",
                                             {"request": request or strategy_request(**overrides),
                                              "onProgress": PROGRESS})
        records = [m["message"] for m in messages if m.get("channel") == 3]
        parsed = json.loads(answer)
        return records, parsed.get("result"), parsed.get("error")

    def assert_no_secret(self, *texts):
        """No token the run held or was handed out is in the harness's log or in `texts`."""
        secrets = {TOKEN, REFRESH, *self.broker.control("issued")}
        with open(self.log_path) as log:
            texts = (log.read(),) + tuple(t for t in texts if t)
        for secret in secrets:
            for text in texts:
                self.assertNotIn(secret, text)

    def refreshes(self):
        return [e for e in self.broker.log("/oauth2/token") if e["form"].get("grant_type") == "refresh_token"]

    def snapshot(self, symbols=()):
        """(the snapshot's JSON text or None, error text or None)."""
        _, answer = self.harness.call("longbridge_read_snapshot", {"quoteSymbols": list(symbols)})
        return result_text(answer), error_text(answer)


def open_order(order_id, symbol, status, side="Buy", quantity="3", price="400"):
    return {"order_id": order_id, "symbol": symbol + ".US", "side": side, "quantity": quantity,
            "executed_quantity": "0", "price": price, "executed_price": "0", "status": status,
            "submitted_at": "1773150000", "updated_at": "1773150000", "remark": "", "msg": ""}


def regular_clock(at=WALL_TIME):
    return {"market": "US", "isOpen": True, "session": "regular", "tradingDate": "2026-03-10", "serverTime": at,
            "sessionOpen": "2026-03-10T13:30:00Z", "sessionClose": "2026-03-10T20:00:00Z",
            "nextOpen": "2026-03-11T13:30:00Z", "nextClose": "2026-03-10T20:00:00Z"}


def broker_snapshot(net=100000.0, cash=60000.0, gross=0.0, positions=(), orders=(), unknown=False, quotes=(),
                    issues=(), clock=None, at=WALL_TIME):
    """The BrokerSnapshot of the simulated account, in the writer's key order."""
    return {"brokerType": "longbridge", "accountAlias": "Longbridge \u00b7\u2022\u2022" + ACCOUNT_ID[-4:],
            "localAccountHash": account_hash(), "accountEnvironment": "live", "currency": "USD",
            "accountType": "Longbridge OAuth", "netLiquidation": net, "totalCashValue": cash, "availableCash": cash,
            "accruedCash": 0.0, "grossPositionValue": gross, "buyingPower": cash, "initialMarginRequirement": 0.0,
            "maintenanceMarginRequirement": 0.0, "excessLiquidity": cash, "cushion": cash / net if net > 0 else 0.0,
            "dayTradesRemaining": "Unknown",
            "positions": [{"symbol": s, "quantity": q, "availableQuantity": q, "averageCost": 1.0} for s, q in positions],
            "openOrders": list(orders), "openOrdersUnknown": unknown,
            "quotes": [{"symbol": s, "price": p, "last": p, "marketDataType": "realtime", "asOf": a} for s, p, a in quotes],
            "quoteIssues": [{"symbol": s, "message": m} for s, m in issues], "marketClock": clock or regular_clock(at),
            "fetchedAt": at}


NO_QUOTE = "Longbridge returned no usable U.S. quote"
# The one quote request of each snapshot below: the held symbols and the asked ones, trimmed, in upper
# case, once each, sorted; no request when there is no symbol.
QUOTE_REQUESTS = {
    "an empty account": [],
    "held and asked symbols, working orders and a symbol without a quote": [["QQQ.US", "SPY.US", "TLT.US"]],
    "an unreadable order list is tolerated, a zero net worth has no cushion": [["SPY.US", "TLT.US"]],
    "the overnight session takes the overnight price; a record without one is no quote": [["SPY.US", "TLT.US"]],
}


class ReadSnapshot(Base):
    def test_the_snapshot_json_for_a_table_of_accounts(self):
        overnight_at = "2026-03-10T06:00:00Z"  # 02:00 in New York
        cases = [
            ("an empty account", {}, {}, (), [], broker_snapshot()),
            ("held and asked symbols, working orders and a symbol without a quote",
             dict(ACCOUNT, extraOrders=[open_order("51", "QQQ", "FilledStatus"), open_order("52", "QQQ", "NewStatus"),
                                        open_order("53", "SPY", "WaitToCancel", "Sell", "2", "505.5"),
                                        open_order("54", "TLT", "PartialFilledStatus"),
                                        open_order("55", "IWM", "SomeNewStatus")]),
             {}, ["qqq", " SPY ", "SPY"], [],
             broker_snapshot(gross=32000.0, positions=[("SPY", 10.0), ("TLT", 300.0)], orders=[
                 {"orderId": "52", "symbol": "QQQ", "side": "buy", "quantity": 3.0, "limitPrice": 400.0,
                  "status": "Submitted"},
                 {"orderId": "53", "symbol": "SPY", "side": "sell", "quantity": 2.0, "limitPrice": 505.5,
                  "status": "PendingCancel"},
                 {"orderId": "54", "symbol": "TLT", "side": "buy", "quantity": 3.0, "limitPrice": 400.0,
                  "status": "PartiallyFilled"},
                 {"orderId": "55", "symbol": "IWM", "side": "buy", "quantity": 3.0, "limitPrice": 400.0,
                  "status": "Submitted"}],
                 quotes=[("SPY", 500.0, WALL_TIME), ("TLT", 90.0, WALL_TIME)], issues=[("QQQ", NO_QUOTE)])),
            ("an unreadable order list is tolerated, a zero net worth has no cushion",
             dict(ACCOUNT, netAssets=0, extraOrders=[open_order("52", "QQQ", "NewStatus")]),
             {"GET /v1/trade/order/today": [{"status": 500, "body": "{}"}]}, [], [],
             broker_snapshot(net=0.0, gross=32000.0, positions=[("SPY", 10.0), ("TLT", 300.0)], unknown=True,
                             quotes=[("SPY", 500.0, WALL_TIME), ("TLT", 90.0, WALL_TIME)])),
            ("the overnight session takes the overnight price; a record without one is no quote",
             {"positions": {"SPY": 10, "TLT": 300}}, {}, [],
             [{"records": [{"symbol": "TLT.US", "last_done": "90.00"},
                           {"symbol": "SPY.US", "last_done": "500.00",
                            "overnight": {"last_done": "499.25", "timestamp": 1773122390}}]}],
             broker_snapshot(gross=4992.5, positions=[("SPY", 10.0), ("TLT", 300.0)],
                             quotes=[("SPY", 499.25, "2026-03-10T05:59:50Z")], issues=[("TLT", NO_QUOTE)],
                             at=overnight_at, clock=None)),
        ]
        for name, account, scripts, symbols, quote_answers, expected in cases:
            with self.subTest(name):
                self.start(account, wallTime=overnight_at if "overnight" in name else WALL_TIME)
                for path, replies in scripts.items():
                    self.broker.script(path, *replies)
                if quote_answers:
                    self.broker.control("quotes", {"replies": quote_answers})
                text, error = self.snapshot(symbols)
                self.assertIsNone(error)
                got = ordered(text)
                if "overnight" in name:
                    clock = dict(got)["marketClock"]
                    self.assertEqual(dict(clock)["session"], "overnight", clock)
                    expected["marketClock"] = json.loads(json.dumps(dict((k, v) for k, v in clock)))
                self.assertEqual(got, as_pairs(expected))
                requested = [json.loads(e["body"])["symbols"] for e in self.broker.log("/_quotes")]
                self.assertEqual(requested, QUOTE_REQUESTS[name])

    def test_a_failed_renewal_keeps_the_held_token_while_it_lasts_the_snapshot(self):
        # A token within the renewal margin and a token endpoint that fails: the snapshot is read with
        # the held token while it lasts the snapshot's requests (40 s) and 30 s beyond; the quote read
        # asks for no renewal of its own.
        busy = {"status": 503, "body": "{}"}
        cases = [
            ("a snapshot with 200 s left, the endpoint busy", "longbridge_read_snapshot", 200, busy, None),
            ("a connect with 200 s left, the endpoint busy", "longbridge_connect", 200, busy, None),
            ("a snapshot with 200 s left, the endpoint silent", "longbridge_read_snapshot", 200, {"drop": True}, None),
            ("a snapshot with 200 s left, the grant refused", "longbridge_read_snapshot", 200,
             {"status": 400, "body": '{"error":"invalid_grant"}'}, None),
            ("a token that would not last the snapshot", "longbridge_read_snapshot", 50, busy,
             "Longbridge OAuth token refresh failed"),
        ]
        for name, command, left, reply, wanted in cases:
            with self.subTest(name):
                self.start(ACCOUNT, expires_in=left)
                self.broker.script("POST /oauth2/token", reply)
                _, answer = self.harness.call(command, {"quoteSymbols": ["SPY"]})
                self.assertEqual(error_text(answer), wanted)
                self.assertEqual(len(self.refreshes()), 1)
                if wanted is None:
                    snapshot = json.loads(result_text(answer))
                    self.assertEqual([q["symbol"] for q in snapshot["quotes"]], ["SPY", "TLT"])
                    self.assertEqual(snapshot["quoteIssues"], [])
                    self.assertEqual({e["authorization"] for e in self.broker.log() if e["path"].startswith("/v1/")},
                                     {"Bearer " + TOKEN})
                else:
                    self.assertEqual([e for e in self.broker.log() if e["path"].startswith("/v1/")], [])
                self.assert_no_secret(answer)

    def test_the_quote_deadline_and_the_one_retry_of_a_closed_connection(self):
        closed = {"error": "Client is closed", "simple": "other error: Client is closed"}
        refused = {"error": "Connection refused", "simple": "other error: Connection refused"}
        cases = [
            # (answers, quote issue of SPY or None, quote requests, least and most seconds between the first
            # request and the answer)
            ("a closed connection is tried once more after 2.5 s", [closed], None, 2, 2.4, 9.5),
            ("closed twice is the failure's text", [closed, closed],
             "Longbridge real-time quote request failed: other error: Client is closed", 2, 2.4, 9.5),
            ("another failure is not retried", [refused],
             "Longbridge real-time quote request failed: other error: Connection refused", 1, 0, 2.4),
            ("a closed connection, then no answer: the 10 s cover both", [closed, {"stallSeconds": 120}],
             "Longbridge real-time quote reconnect timed out after 10 seconds", 2, 9.0, 60),
        ]
        self.start({"prices": {"SPY": 500}})
        for name, answers, issue, requests, least, most in cases:
            with self.subTest(name):
                before = len(self.broker.log("/_quotes"))
                self.broker.control("quotes", {"replies": answers})
                text, error = self.snapshot(["SPY"])
                answered = time.monotonic()
                self.assertIsNone(error)
                snapshot = json.loads(text)
                if issue is None:
                    self.assertEqual([q["symbol"] for q in snapshot["quotes"]], ["SPY"])
                    self.assertEqual(snapshot["quoteIssues"], [])
                else:
                    self.assertEqual(snapshot["quotes"], [])
                    self.assertEqual(snapshot["quoteIssues"], [{"symbol": "SPY", "message": issue}])
                asked = self.broker.log("/_quotes")[before:]
                self.assertEqual(len(asked), requests)
                # The fake's clock and ours are the same monotonic clock of this machine. The 10 s start
                # before the first request reaches the fake, hence the lower bound of 9 s.
                elapsed = answered - asked[0]["at"]
                self.assertGreaterEqual(elapsed, least)
                self.assertLess(elapsed, most)
                if requests == 2:
                    self.assertGreaterEqual(asked[1]["at"] - asked[0]["at"], 2.4)


CHILDREN = {  # child id → (sequence, order id, symbol, side, quantity, limit price)
    SELL_TLT: (1, "701000", "TLT", "sell", 55.0, 89.73),
    BUY_SPY_1: (2, "701001", "SPY", "buy", 29.0, 501.5),
    BUY_SPY_2: (3, "701002", "SPY", "buy", 10.0, 501.5),
}


def progress(child, status, filled=0.0, average=0.0, message=None):
    sequence, order_id, symbol, side, quantity, limit = CHILDREN[child]
    return {"intentId": INTENT, "childId": child, "sequence": sequence, "orderId": order_id, "symbol": symbol,
            "side": side, "requestedQuantity": quantity, "filledQuantity": filled, "orderType": "LMT",
            "limitPrice": limit, "averageFillPrice": average, "status": status, "at": WALL_TIME, "message": message,
            "executionSession": "regular", "route": "SMART"}


def child_result(child, status, filled=None):
    sequence, order_id, symbol, side, quantity, limit = CHILDREN[child]
    filled = quantity if filled is None else filled
    return {"childId": child, "sequence": sequence, "orderId": order_id, "symbol": symbol, "side": side,
            "requestedQuantity": quantity, "filledQuantity": filled, "orderType": "LMT", "limitPrice": limit,
            "averageFillPrice": limit if filled > 0 else 0.0, "status": status,
            "submittedAt": "2026-03-10T15:00:00Z", "completedAt": "2026-03-10T15:00:05Z", "message": None,
            "executionSession": "regular", "route": "SMART"}


def execution_result(status, message, sells=(), buys=()):
    return {"intentId": INTENT, "localAccountHash": account_hash(), "accountEnvironment": "live", "status": status,
            "message": message, "sellOrders": list(sells), "buyOrders": list(buys), "startedAt": WALL_TIME,
            "completedAt": WALL_TIME, "executionSession": "regular"}


COMPLETED = "Live Longbridge rebalance completed"
SELL_INCOMPLETE = "A Longbridge sell child did not fill completely; no buy orders were submitted"
ALL_POSTS = ["Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 10"]
WORKING = [{"status": "NewStatus", "executed": 0}]
PARTIAL_THEN_WORKING = [{"status": "NewStatus", "executed": 0}, {"status": "PartialFilledStatus", "executed": 3}]


def filled_run():
    """The progress records and the result of the strategy's run when every child fills."""
    records = []
    for child in (SELL_TLT, BUY_SPY_1, BUY_SPY_2):
        quantity, limit = CHILDREN[child][4], CHILDREN[child][5]
        records += [progress(child, "Submitted"), progress(child, "Filled", quantity, limit)]
    result = execution_result("filled", COMPLETED, [child_result(SELL_TLT, "Filled")],
                              [child_result(BUY_SPY_1, "Filled"), child_result(BUY_SPY_2, "Filled")])
    return records, result


class Rebalance(Base):
    def assert_run(self, records, result, want_records, want_result):
        self.assertEqual([as_pairs(r) for r in records], [as_pairs(r) for r in want_records])
        self.assertEqual(as_pairs(result), as_pairs(want_result))

    def test_sells_then_buys_through_partial_fills_with_positions_that_settle_late(self):
        self.start(dict(ACCOUNT, positionLag=2, orderScript=[
            {"status": "NewStatus", "executed": 0}, {"status": "PartialFilledStatus", "executed": 2},
            {"status": "PartialFilledStatus", "executed": 5}, {"status": "FilledStatus", "executed": -1}]))
        records, result, error = self.execute()
        self.assertIsNone(error)
        self.assert_run(records, result, *filled_run())
        self.assertEqual(self.broker.posted(), ALL_POSTS)
        # The exact bodies of the three orders.
        bodies = [json.loads(e["body"]) for e in self.broker.log("/v1/trade/order") if e["method"] == "POST"]
        self.assertEqual([list(b) for b in bodies], [["symbol", "order_type", "submitted_price", "submitted_quantity",
                                                      "side", "outside_rth", "time_in_force", "remark",
                                                      "client_request_id"]] * 3)
        self.assertEqual([(b["symbol"], b["submitted_price"], b["outside_rth"], b["remark"]) for b in bodies],
                         [("TLT.US", "89.73", "RTH_ONLY", "Kestrova " + SELL_TLT),
                          ("SPY.US", "501.50", "RTH_ONLY", "Kestrova " + BUY_SPY_1),
                          ("SPY.US", "501.50", "RTH_ONLY", "Kestrova " + BUY_SPY_2)])
        self.assertEqual(len({b["client_request_id"] for b in bodies}), 3)

    def test_an_order_not_ended_at_the_fill_deadline_is_cancelled_and_given_its_grace(self):
        cases = [
            ("cancelled with what it executed", PARTIAL_THEN_WORKING, [{"status": "CanceledStatus"}],
             SELL_INCOMPLETE, "Cancelled", 3.0),
            ("still waiting to cancel when the grace is over, and named so", PARTIAL_THEN_WORKING,
             [{"status": "WaitToCancel"}] * 1000,
             SELL_INCOMPLETE + "; cancellation of Longbridge order 701000 was requested", "PendingCancel", 3.0),
            ("filled during the grace", WORKING, [{"status": "WaitToCancel"}, {"status": "FilledStatus", "executed": -1}],
             COMPLETED, "Filled", 55.0),
        ]
        for name, script, cancel, message, status, filled in cases:
            with self.subTest(name):
                self.start(dict(ACCOUNT, orderScript=script, cancelScript=cancel))
                records, result, error = self.execute(fillTimeoutSeconds=5)
                self.assertIsNone(error)
                self.assertEqual((result["status"], result["message"]),
                                 ("filled" if message == COMPLETED else "failed", message))
                self.assertEqual(result["sellOrders"][0]["status"], status)
                self.assertEqual(result["sellOrders"][0]["filledQuantity"], filled)
                self.assertEqual(records[1]["status"], status)
                deletes = [e["body"] for e in self.broker.log("/v1/trade/order") if e["method"] == "DELETE"]
                self.assertEqual(deletes[:1], ['{"order_id":"701000"}'])
                if message.startswith(SELL_INCOMPLETE):
                    self.assertEqual(self.broker.posted(), ["Sell TLT.US 55"])
                    self.assertEqual(len(deletes), 1)

    def test_a_cancellation_refused_because_the_order_just_filled_counts_the_fill(self):
        # Each child is still working at its fill deadline and fills as its cancellation arrives, which
        # the broker then refuses; the order's detail shows the fill at once, a read later or two reads
        # later: the order is read until it shows its end, and the run goes on.
        for late in (0, 1, 2):
            with self.subTest(late=late):
                self.start(dict(ACCOUNT, orderScript=WORKING, fillOnCancel=True, fillOnCancelLate=late))
                records, result, error = self.execute(fillTimeoutSeconds=5)
                self.assertIsNone(error)
                self.assert_run(records, result, *filled_run())
                self.assertEqual(self.broker.posted(), ALL_POSTS)
                deletes = [e["body"] for e in self.broker.log("/v1/trade/order") if e["method"] == "DELETE"]
                self.assertEqual(deletes, ['{"order_id":"701000"}', '{"order_id":"701001"}',
                                           '{"order_id":"701002"}'])

    def test_a_renewal_that_revokes_the_held_tokens_carries_the_run_on(self):
        # Every token the broker hands out lives 380 s, within the renewal margin of a child (the five
        # minutes and what following it may take), each renewal revokes the access tokens handed out
        # before it, and refresh tokens rotate: the run goes on with the session each renewal stored.
        self.start(ACCOUNT, expires_in=380)
        self.broker.control("configure", {"expiresIn": 380, "rotate": True, "revokeOnRefresh": True})
        records, result, error = self.execute()
        self.assertIsNone(error)
        self.assert_run(records, result, *filled_run())
        refreshes = self.refreshes()
        self.assertGreaterEqual(len(refreshes), 3)  # at least before each of the three orders
        self.assertEqual([e for e in self.broker.log() if e["path"].startswith("/v1/") and
                          e["authorization"] == "Bearer " + TOKEN and e["at"] > refreshes[0]["at"]], [])
        presented = [e["form"]["refresh_token"] for e in refreshes]
        self.assertEqual(len(set(presented)), len(presented), "a spent refresh token was presented again")

    def test_a_failed_renewal_keeps_the_held_token_while_it_lasts(self):
        # The held token has 362 s left, the token's clock moving on as the quote answers say. Following a
        # child may take some 100 s here (its requests at their limits, its waits a tenth), and a held
        # token must last that and 30 s more for the run to place it.
        busy = {"status": 503, "body": "{}"}
        clock = {"advanceClockSeconds": 130}
        stopped = "Longbridge OAuth token refresh failed"
        cases = [
            # (name, quote answers, token endpoint replies, progress records and result, token requests)
            # 357 s left after the first snapshot: the quote reads ask for no renewal; the first order is
            # due for one, which fails, and the sell goes on with the held token; the next step's renewal
            # carries the buys.
            ("one 503 from the token endpoint", [{"advanceClockSeconds": 5}], [busy], filled_run(), 2),
            # The endpoint fails every time; 130 s pass after the sell's settle read and again after the
            # first buy's: the run asks before each order (the snapshots, which the held token lasts, ask
            # nothing), goes on while the held token lasts, and stops before the second buy (some 100 s
            # left), which it could not follow to its end.
            ("the endpoint failing every time, the token running out", [{}, {}, clock, {}, {}, clock], [busy] * 20,
             ([progress(SELL_TLT, "Submitted"), progress(SELL_TLT, "Filled", 55.0, 89.73),
               progress(BUY_SPY_1, "Submitted"), progress(BUY_SPY_1, "Filled", 29.0, 501.5)],
              execution_result("failed", stopped, [child_result(SELL_TLT, "Filled")],
                               [child_result(BUY_SPY_1, "Filled")])), 3),
        ]
        for name, quotes, replies, (want_records, want_result), requests in cases:
            with self.subTest(name):
                self.start(ACCOUNT, expires_in=362)
                self.broker.control("quotes", {"replies": quotes})
                self.broker.script("POST /oauth2/token", *replies)
                records, result, error = self.execute()
                self.assertIsNone(error)
                self.assert_run(records, result, want_records, want_result)
                self.assertEqual(len(self.refreshes()), requests)
                posts = [e["authorization"] for e in self.broker.log("/v1/trade/order") if e["method"] == "POST"]
                if result["status"] == "filled":
                    self.assertEqual(self.broker.posted(), ALL_POSTS)
                    self.assertEqual(posts[0], "Bearer " + TOKEN)
                    self.assertNotIn("Bearer " + TOKEN, posts[1:])
                else:
                    self.assertEqual(self.broker.posted(), ALL_POSTS[:2])
                    self.assertEqual(posts, ["Bearer " + TOKEN] * 2)
                self.assert_no_secret(json.dumps(result))

    def test_a_lost_reply_is_resubmitted_once_with_the_same_client_request_id(self):
        self.start(ACCOUNT)
        # The sell's reply is lost after the broker took the order; the first buy's reply is unreadable.
        self.broker.script("POST /v1/trade/order", {"drop": True, "acted": True}, {"pass": True},
                           {"status": 200, "body": "<html>", "acted": True})
        records, result, error = self.execute()
        self.assertIsNone(error)
        self.assert_run(records, result, *filled_run())
        self.assertEqual(self.broker.posted(), ["Sell TLT.US 55", "Sell TLT.US 55", "Buy SPY.US 29", "Buy SPY.US 29",
                                                "Buy SPY.US 10"])
        bodies = [e["body"] for e in self.broker.log("/v1/trade/order") if e["method"] == "POST"]
        self.assertEqual((bodies[0], bodies[2]), (bodies[1], bodies[3]))
        self.assertEqual([o["order_id"] for o in self.broker.control("orders")], ["701000", "701001", "701002"])

    def test_a_submission_answered_without_saying_whether_it_was_taken_is_settled_by_todays_orders(self):
        # The sell's answer (and its resubmission's, after a lost one) does not say whether the broker
        # took the order, which it did: today's orders hold it, and the run follows it like any other.
        cases = [
            ("a 500", [{"status": 500, "body": "{}", "acted": True}], ["Sell TLT.US 55"]),
            ("a 502", [{"status": 502, "body": "", "acted": True}], ["Sell TLT.US 55"]),
            ("both answers lost", [{"drop": True, "acted": True}, {"drop": True}], ["Sell TLT.US 55"] * 2),
        ]
        for name, replies, sells in cases:
            with self.subTest(name):
                self.start(ACCOUNT)
                self.broker.script("POST /v1/trade/order", *replies)
                records, result, error = self.execute()
                self.assertIsNone(error)
                self.assert_run(records, result, *filled_run())
                self.assertEqual(self.broker.posted(), sells + ALL_POSTS[1:])
                self.assertEqual([o["order_id"] for o in self.broker.control("orders")], ["701000", "701001", "701002"])

    def test_a_token_refused_during_the_run_is_renewed_and_the_run_goes_on(self):
        # The broker refuses the held token at the balances, at the sell's first read or at its
        # submission while the refresh token is good: the run renews once and goes on with the new token.
        for path in ("GET /v1/asset/account", "GET /v1/trade/order", "POST /v1/trade/order"):
            with self.subTest(path):
                self.start(ACCOUNT)
                self.broker.script(path, {"status": 401, "body": "{}"})
                records, result, error = self.execute()
                self.assertIsNone(error)
                self.assert_run(records, result, *filled_run())
                self.assertEqual(len(self.refreshes()), 1)
                self.assertEqual([o["order_id"] for o in self.broker.control("orders")], ["701000", "701001", "701002"])
                self.assert_no_secret(json.dumps(result))

    def test_a_long_run_renews_its_session_before_each_order(self):
        # Every token the broker hands out is within the renewal margin of an order (the five minutes and
        # what following it may take), and refresh tokens rotate: each order is placed with the token
        # renewed just before it, once; the snapshots, which each token lasts, ask for none.
        self.start(ACCOUNT, expires_in=200)
        self.broker.control("configure", {"expiresIn": 200, "rotate": True})
        records, result, error = self.execute()
        self.assertIsNone(error)
        self.assert_run(records, result, *filled_run())
        refreshes = [e for e in self.broker.log("/oauth2/token") if e["form"].get("grant_type") == "refresh_token"]
        self.assertEqual(len(refreshes), 3)
        posts = [e for e in self.broker.log("/v1/trade/order") if e["method"] == "POST"]
        for refresh, post in zip(refreshes, posts):
            self.assertLess(refresh["at"], post["at"])
        self.assertEqual(len({e["authorization"] for e in posts}), 3)
        self.assertNotIn("Bearer " + TOKEN, [e["authorization"] for e in posts])
        presented = [e["form"]["refresh_token"] for e in refreshes]
        self.assertEqual(len(set(presented)), len(presented), "a spent refresh token was presented again")

    def test_a_renewal_that_gives_a_shorter_lived_token_or_is_refused(self):
        # The held token is within the renewal margin of an order (following one may take some 100 s
        # here), and the token endpoint is asked once before each order:
        # - it grants 50 s tokens, which would not last an order's follow-up: the held token, which does,
        #   stays in use for the whole run;
        # - it refuses the grant: the session is over, and the held token (205 s) could not carry the
        #   sell, the two buys and the snapshots between them (some 500 s) to the run's end, so no order
        #   is placed and the endpoint is not asked again;
        # - it is busy: the held token carries each order it lasts, the whole run here.
        refused = {"status": 400, "body": '{"error":"invalid_grant"}'}
        busy = {"status": 503, "body": "{}"}
        cases = [
            ("50 s tokens", 390, {"expiresIn": 50, "rotate": True}, [], None, ALL_POSTS, 3),
            ("the grant refused", 205, {}, [refused] * 5, "Longbridge OAuth reauthorization is required", [], 1),
            ("the endpoint busy", 205, {}, [busy] * 5, None, ALL_POSTS, 3),
        ]
        for name, left, configure, replies, wanted, posts, requests in cases:
            with self.subTest(name):
                self.start(ACCOUNT, expires_in=left)
                if configure:
                    self.broker.control("configure", configure)
                if replies:
                    self.broker.script("POST /oauth2/token", *replies)
                records, result, error = self.execute()
                self.assertEqual(error, wanted)
                if wanted is None:
                    self.assert_run(records, result, *filled_run())
                else:
                    self.assertEqual(records, [])
                self.assertEqual(self.broker.posted(), posts)
                self.assertEqual(len(self.refreshes()), requests)
                self.assertEqual({e["authorization"] for e in self.broker.log() if e["path"].startswith("/v1/")},
                                 {"Bearer " + TOKEN})
                self.assert_no_secret(error, json.dumps(result))

    def test_fresh_quotes_are_not_judged_stale(self):
        # The wall clock runs; every quote arrives 6 s after it was asked for, stamped when it was sent.
        self.start(ACCOUNT, wallTimeRuns=True)
        self.broker.control("quotes", {"replies": [{"delaySeconds": 6, "records": [
            {"symbol": "SPY.US", "last_done": "500.00", "timestamp": 1773154806},
            {"symbol": "TLT.US", "last_done": "90.00", "timestamp": 1773154806}]}]})
        records, result, error = self.execute()
        self.assertIsNone(error)
        self.assertEqual(result["status"], "filled", result["message"])
        self.assertEqual(self.broker.posted(), ALL_POSTS)


class FailureResults(Base):
    def test_failures_before_any_order_are_error_texts_and_later_ones_failed_results(self):
        none_taken = "; today's Longbridge orders hold no order of this child, so none was placed"
        ended = "; Longbridge order 701000 has ended"
        cases = [
            # (name, simulator additions, scripts, error text or None, result message, sells in the result, posts)
            ("today's orders unreadable", {}, {"GET /v1/trade/order/today": [{"status": 500, "body": "{}"}]},
             "Longbridge account request returned HTTP 500", None, 0, []),
            ("a symbol without a quote", {"prices": {"SPY": 500}}, {}, "TLT: Longbridge returned no usable U.S. quote",
             None, 0, []),
            ("the balances refuse the token and the renewal is refused: a new sign-in", {},
             {"GET /v1/asset/account": [{"status": 401, "body": "{}"}],
              "POST /oauth2/token": [{"status": 400, "body": '{"error":"invalid_grant"}'}]},
             "Longbridge OAuth reauthorization is required", None, 0, []),
            ("the balances answer 204 without a body", {}, {"GET /v1/asset/account": [{"status": 204, "body": ""}]},
             "Longbridge account response is invalid", None, 0, []),
            ("both answers lost, no order taken", {}, {"POST /v1/trade/order": [{"drop": True}, {"drop": True}]},
             None, "Longbridge order submission request failed" + none_taken, 0, ["Sell TLT.US 55"] * 2),
            ("a 500 with no order taken", {}, {"POST /v1/trade/order": [{"status": 500, "body": "{}"}]},
             None, "Longbridge order submission returned HTTP 500" + none_taken, 0, ["Sell TLT.US 55"]),
            ("a submission forbidden", {}, {"POST /v1/trade/order": [{"status": 403, "body": "{}"}]},
             None, "Longbridge order submission returned HTTP 403", 0, ["Sell TLT.US 55"]),
            ("a submission rejected in the reply", {},
             {"POST /v1/trade/order": [{"status": 200, "body": '{"code":1,"message":"no"}'}]},
             None, "Longbridge rejected the order submission", 0, ["Sell TLT.US 55"]),
            ("filled short of the quantity", {"orderScript": [{"status": "FilledStatus", "executed": 54.5}]}, {},
             None, SELL_INCOMPLETE, 1, ["Sell TLT.US 55"]),
            ("positions that never follow", {"positionLag": -1}, {}, None,
             "Longbridge position for TLT did not reflect the filled order; remaining orders were stopped", 1,
             ["Sell TLT.US 55"]),
            ("an order read that fails: cancelled, read again and named", {"orderScript": WORKING},
             {"GET /v1/trade/order": [{"status": 500, "body": "{}"}]}, None,
             "Longbridge account request returned HTTP 500" + ended, 1, ["Sell TLT.US 55"]),
            ("an order read that stalls past its limit", {"orderScript": WORKING},
             {"GET /v1/trade/order": [{"drop": True, "stallHead": 0.2}]}, None,
             "Longbridge account request failed" + ended, 1, ["Sell TLT.US 55"]),
            ("a refused cancellation is tried once more", {"orderScript": WORKING},
             {"DELETE /v1/trade/order": [{"status": 403, "body": "{}"}]}, None,
             "Longbridge cancel request returned HTTP 403" + ended, 1, ["Sell TLT.US 55"]),
            ("a cancellation refused twice leaves the order named as working", {"orderScript": WORKING},
             {"DELETE /v1/trade/order": [{"status": 403, "body": "{}"}, {"status": 500, "body": "{}"}]}, None,
             "Longbridge cancel request returned HTTP 403; Longbridge order 701000 could not be cancelled and may "
             "still be working", 1, ["Sell TLT.US 55"]),
            ("a snapshot failing after an accepted order is a failed result", {},
             {"GET /v1/asset/stock": [{"pass": True}] * 3 + [{"status": 500, "body": "{}"}]}, None,
             "Longbridge account request returned HTTP 500", 1, ["Sell TLT.US 55"]),
        ]
        for name, additions, scripts, error_wanted, message, sells, posts in cases:
            with self.subTest(name):
                self.start(dict(ACCOUNT, **additions))
                for path, replies in scripts.items():
                    self.broker.script(path, *replies)
                # The fill deadline at its least (5 s, a tenth of it here) for the orders left working.
                records, result, error = self.execute(fillTimeoutSeconds=5)
                self.assertEqual(error, error_wanted)
                if error_wanted is not None:
                    self.assertIsNone(result)
                    self.assertEqual(records, [])
                else:
                    self.assertEqual((result["status"], result["message"]), ("failed", message))
                    self.assertEqual(len(result["sellOrders"]), sells)
                    self.assertEqual(result["buyOrders"], [])
                self.assertEqual(self.broker.posted(), posts)

    def test_without_a_session_the_run_asks_for_authorization(self):
        self.start(ACCOUNT, session=None)
        _, result, error = self.execute()
        self.assertEqual((result, error), (None, "Longbridge OAuth authorization is required"))
        self.assertEqual(self.broker.log("/v1/trade/order"), [])


def evidence(child, order_id, status, filled, average, completed, kind="order_detail"):
    return {"childId": child, "orderId": order_id, "status": status, "filledQuantity": filled,
            "averageFillPrice": average, "completedAt": completed, "evidence": kind}


class Reconciliation(Base):
    def reconcile(self, orders, account=None):
        _, answer = self.harness.call("longbridge_reconcile_orders", {
            "request": {"localAccountHash": account or account_hash(), "orders": orders}})
        return result_text(answer), error_text(answer)

    def test_orders_are_found_by_id_and_by_their_unique_remark(self):
        self.start(dict(ACCOUNT, extraOrders=[
            dict(open_order("61", "QQQ", "PartialFilledStatus"), remark="Kestrova old:buy:QQQ:1", executed_quantity="1",
                 executed_price="400"),
            dict(open_order("62", "QQQ", "CanceledStatus"), remark="Kestrova old:buy:QQQ:2")]))
        _, result, error = self.execute()
        self.assertEqual((error, result["status"]), (None, "filled"))
        since = len(self.broker.log())
        text, error = self.reconcile([
            {"childId": SELL_TLT, "orderId": "701000", "requestedQuantity": 55},
            {"childId": BUY_SPY_1, "requestedQuantity": 29},
            {"childId": INTENT + ":buy:SPY:9", "requestedQuantity": 5},
            {"childId": "old:buy:QQQ:1", "requestedQuantity": 3},
            {"childId": "old:buy:QQQ:2", "requestedQuantity": 3},
            {"childId": "old:buy:QQQ:1", "orderId": "61", "requestedQuantity": 1}])
        self.assertIsNone(error)
        done = "2026-03-10T15:00:05Z"
        self.assertEqual(ordered(text), as_pairs([
            evidence(SELL_TLT, "701000", "Filled", 55.0, 89.73, done),
            evidence(BUY_SPY_1, "701001", "Filled", 29.0, 501.5, done),
            evidence(INTENT + ":buy:SPY:9", None, "Unknown", 0.0, 0.0, None, "none"),
            evidence("old:buy:QQQ:1", "61", "PartiallyFilled", 1.0, 400.0, None),
            evidence("old:buy:QQQ:2", "62", "Cancelled", 0.0, 0.0, "2026-03-10T13:40:00Z"),
            evidence("old:buy:QQQ:1", "61", "Filled", 1.0, 400.0, "2026-03-10T13:40:00Z")]))
        # Today's orders once for the targets without an id, then one detail read per order found.
        self.assertEqual([(e["method"], e["path"], e["query"].get("order_id")) for e in self.broker.log()[since:]],
                         [("GET", "/v1/trade/order/today", None)] +
                         [("GET", "/v1/trade/order", i) for i in ("701000", "701001", "61", "62", "61")])

    def test_refusals(self):
        self.start(dict(ACCOUNT, extraOrders=[dict(open_order("61", "QQQ", "NewStatus"), remark="Kestrova twice"),
                                              dict(open_order("62", "QQQ", "NewStatus"), remark="Kestrova twice")]))
        cases = [
            ("nothing to look up needs nothing", [], None, "[]"),
            ("two orders with the child's remark", [{"childId": "twice", "requestedQuantity": 3}], None,
             "Longbridge order reconciliation found duplicate child remarks"),
            ("another account", [{"childId": "c", "orderId": "61", "requestedQuantity": 3}], "longbridge_other",
             "Longbridge account changed before order reconciliation"),
            ("a target without a quantity", [{"childId": "c", "orderId": "61", "requestedQuantity": 0}], None,
             "Longbridge order reconciliation target is invalid"),
            ("an order id that is no number", [{"childId": "c", "orderId": "6a", "requestedQuantity": 1}], None,
             "Longbridge order ID is invalid"),
        ]
        for name, orders, account, wanted in cases:
            with self.subTest(name):
                since = len(self.broker.log())
                text, error = self.reconcile(orders, account)
                self.assertEqual(text if error is None else error, wanted)
                if not orders:
                    self.assertEqual(self.broker.log()[since:], [])

    def test_a_reconciliation_sent_during_a_rebalance_waits_for_its_end(self):
        # The sell stays working for a while: the reconciliation is sent as soon as it was accepted.
        self.start(dict(ACCOUNT, orderScript=[{"status": "NewStatus", "executed": 0}] * 8 +
                        [{"status": "FilledStatus", "executed": -1}]))
        self.harness.send({"command": "longbridge_execute_plan", "concurrent": True, "args": {
            "request": strategy_request(), "onProgress": PROGRESS}})
        lines = []
        sent_at = None
        deadline = time.monotonic() + 120
        while sum(1 for line in lines if "command" in line) < 2:
            line = json.loads(self.harness.read_line(deadline - time.monotonic()) or "null")
            self.assertIsNotNone(line, "the harness ended")
            lines.append(line)
            if sent_at is None and line.get("message", {}).get("status") == "Submitted":
                sent_at = len(self.broker.log())
                self.harness.send({"command": "longbridge_reconcile_orders", "args": {"request": {
                    "localAccountHash": account_hash(),
                    "orders": [{"childId": SELL_TLT, "orderId": "701000", "requestedQuantity": 55}]}}})
        answers = [line["command"] for line in lines if "command" in line]
        self.assertEqual(answers, ["longbridge_execute_plan", "longbridge_reconcile_orders"])
        self.assertEqual(lines[-2]["result"]["status"], "filled")
        self.assertEqual(lines[-1]["result"], [evidence(SELL_TLT, "701000", "Filled", 55.0, 89.73,
                                                        "2026-03-10T15:00:05Z")])
        # The reconciliation's one read came after the run's last request.
        log = self.broker.log()[sent_at:]
        self.assertEqual([(e["path"], e["query"].get("order_id")) for e in log[-1:]], [("/v1/trade/order", "701000")])
        self.assertEqual(log[-2]["path"], "/_quotes")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    CHANNEL = sys.argv.pop(1)
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import ctest_outcome
    ctest_outcome.main()
