"""Signed IBKR execution requests and the fake TWS broker they run against.

The requests are signed the way the web service signs them: the canonical JSON text of the payload
(keys sorted, no blanks), its SHA-256 in lowercase hexadecimal and an Ed25519 signature in standard
base64 by the test key (RFC 8032's first test key), which only test builds can be told to trust.
Shared by the command-harness tests and the end-to-end tests of the real program.
"""

import base64
import copy
import hashlib
import json
import re

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ACCOUNT = "DU1234567"
SERVER_TIME = 1773154800  # Tuesday 2026-03-10 15:00:00Z, 11:00 in New York: the regular session
TEST_KEY_ID = "signals-test-202601"
TEST_PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
TEST_SECRET = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
STRATEGY = "core-etf"
INTENT = "intent-20260310-0001"
FIRST_ORDER_ID = 100

SPY = {"symbol": "SPY", "con_id": 756733, "sec_type": "STK", "exchange": "SMART", "primary_exch": "ARCA",
       "currency": "USD"}
QQQ = {"symbol": "QQQ", "con_id": 320227571, "sec_type": "STK", "exchange": "SMART", "primary_exch": "NASDAQ",
       "currency": "USD"}
SPY_CALL = {"symbol": "SPY", "con_id": 99001, "sec_type": "OPT", "exchange": "SMART", "primary_exch": "",
            "currency": "USD"}
CONTRACTS = {"SPY": SPY, "QQQ": QQQ}


def key_file_text():
    return json.dumps({TEST_KEY_ID: TEST_PUBLIC_KEY})


def account_hash(account):
    return "ibkr_" + hashlib.sha256(account.encode()).hexdigest()[:24]


def order_ref(child_id):
    return "zrk_prod_" + hashlib.sha256(child_id.encode()).hexdigest()[:24]


def canonical(payload):
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def signed(payload, key_id=TEST_KEY_ID):
    text = canonical(payload)
    signature = Ed25519PrivateKey.from_private_bytes(TEST_SECRET).sign(text.encode("utf-8"))
    return {"payload": text, "payloadHash": hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "signature": base64.b64encode(signature).decode("ascii"), "signatureAlgorithm": "Ed25519",
            "signatureKeyId": key_id}


def signal(weights, strategy=STRATEGY, allowed=("SPY", "QQQ")):
    return {"signal_id": strategy + "-20260310-001", "strategy_id": strategy, "signal_version": 2,
            "market": "US_ETF", "target_mode": "positions",
            "target_positions": [{"symbol": s, "weight": w} for s, w in weights.items()],
            "cash_weight": 0.0, "allowed_instruments": list(allowed), "policy_hash": "policy_us_etf_long_only_v1",
            "source_updated_at": "2026-03-10T13:00:00Z", "effective_at": "2026-03-10T14:00:00Z",
            "expires_at": "2026-03-11T21:00:00Z"}


def authorization(account=ACCOUNT, strategies=(STRATEGY,), expires_at="2026-03-10T16:00:00.000Z"):
    return {"account_hash": account_hash(account), "issued_at": "2026-03-10T14:55:00.000Z",
            "expires_at": expires_at, "strategy_ids": list(strategies)}


def request(port, weights, allocation=10.0, targets=None, **overrides):
    """An execution request for `weights` (symbol → weight of the strategy's allocation)."""
    symbols = sorted(weights)
    body = {
        "host": "127.0.0.1", "port": port, "clientId": 7, "account": ACCOUNT,
        "localAccountHash": account_hash(ACCOUNT), "intentId": INTENT, "executionSession": "regular",
        "executionStrategyIds": [STRATEGY], "executionSymbols": symbols,
        "signedAuthorizations": [signed(authorization())],
        "signedStrategies": [dict(signed(signal(weights)), allocationPercent=allocation, executionSession="regular")],
        "targets": targets if targets is not None else [{"symbol": s, "targetQuantity": 0} for s in symbols],
        "cashBufferPercent": 0, "driftPercent": 0, "maxSingleOrderNotional": 20000, "minimumRebalanceNotional": 0,
        "limitPriceBandPercent": 0.5, "childOrderIntervalSeconds": 1, "fillTimeoutSeconds": 5,
        "sessionSafetyBufferSeconds": 60,
    }
    body.update(overrides)
    return body


def ledger(key, value, currency="BASE"):
    return {"account": ACCOUNT, "key": key, "value": value, "currency": currency}


def broker(positions=None, cash="100000", net_liquidation="100000", follow=True, plans=None, extra_positions=()):
    """The simulated account: SPY and QQQ quoted at 100 (bid, ask and last), the given stock positions."""
    quote = [{"price": 1, "value": 100.0}, {"price": 2, "value": 100.0}, {"price": 4, "value": 100.0}]
    held = [{"account": ACCOUNT, "contract": CONTRACTS[s], "position": str(q), "avg_cost": 90.0}
            for s, q in (positions or {}).items()]
    return {
        "accounts": [ACCOUNT],
        "server_time": SERVER_TIME,
        "next_order_id": FIRST_ORDER_ID,
        "account_updates_multi": [ledger("$LEDGER-NetLiquidationByCurrency", net_liquidation),
                                  ledger("$LEDGER-TotalCashBalance", cash)],
        "positions": held + list(extra_positions),
        "contracts": [SPY, QQQ],
        "quotes": {"SPY": {"realtime": quote}, "QQQ": {"realtime": quote}},
        "positions_follow_fills": follow,
        "order_plans": plans or [],
    }


def script(broker_config, connections=None):
    connections = connections or [{}]
    for connection in connections:
        connection.setdefault("handshake", {"server_version": 222, "connection_time": "20260310 11:00:00 US/Eastern"})
    return {"broker": broker_config, "connections": connections}


# ---- expected records ----

def child(side, symbol, index, sequence, order_id, quantity, limit_price):
    return {"childId": "%s:%s:%s:%d" % (INTENT, side, symbol, index), "sequence": sequence, "orderId": order_id,
            "symbol": symbol, "side": side, "quantity": float(quantity), "limitPrice": limit_price,
            "contract": CONTRACTS[symbol]}


def progress(c, status, filled=0.0, average=0.0, message=None):
    return {"intentId": INTENT, "childId": c["childId"], "sequence": c["sequence"], "orderId": c["orderId"],
            "symbol": c["symbol"], "side": c["side"], "requestedQuantity": c["quantity"],
            "filledQuantity": float(filled), "orderType": "LMT", "limitPrice": c["limitPrice"],
            "averageFillPrice": float(average), "status": status, "at": "<instant>", "message": message,
            "executionSession": "regular", "route": c["contract"]["exchange"],
            "primaryExchange": c["contract"]["primary_exch"], "contractId": c["contract"]["con_id"]}


def filled_progress(c, price=None):
    """The records of a child that the fake fills at once: placed, submitted, one execution, filled."""
    price = c["limitPrice"] if price is None else price
    return [progress(c, "PendingSubmit"), progress(c, "Submitted"), progress(c, "Submitted", c["quantity"], price),
            progress(c, "Filled", c["quantity"], price)]


def result_child(c, status, filled, average, message=None):
    return {"childId": c["childId"], "sequence": c["sequence"], "orderId": c["orderId"], "symbol": c["symbol"],
            "side": c["side"], "requestedQuantity": c["quantity"], "filledQuantity": float(filled),
            "orderType": "LMT", "limitPrice": c["limitPrice"], "averageFillPrice": float(average), "status": status,
            "submittedAt": "<instant>", "completedAt": "<instant>", "message": message,
            "executionSession": "regular", "route": c["contract"]["exchange"],
            "primaryExchange": c["contract"]["primary_exch"], "contractId": c["contract"]["con_id"]}


def result(status, message, sells=(), buys=()):
    return {"intentId": INTENT, "localAccountHash": account_hash(ACCOUNT), "accountEnvironment": "paper",
            "status": status, "message": message, "sellOrders": list(sells), "buyOrders": list(buys),
            "startedAt": "<instant>", "completedAt": "<instant>", "executionSession": "regular"}


INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
INSTANT_KEYS = ("at", "submittedAt", "completedAt", "startedAt")


def masked(value):
    """The record with every instant replaced by "<instant>" (and a malformed one left visible)."""
    value = copy.deepcopy(value)
    if isinstance(value, dict):
        for key, item in value.items():
            if key in INSTANT_KEYS and isinstance(item, str) and INSTANT.match(item):
                value[key] = "<instant>"
            else:
                value[key] = masked(item)
    elif isinstance(value, list):
        value = [masked(item) for item in value]
    return value
