"""The `ibkr_read_snapshot` scenarios against the fake TWS server, with their exact answers.

Shared by the command-harness test and the end-to-end test of the real window, so that both paths
are held to the same table.
"""

import copy
import hashlib
import json
import re

ACCOUNT = "DU1234567"
SERVER_TIME = 1773154800  # Tuesday 2026-03-10 15:00:00Z, 11:00 in New York: the regular session
SATURDAY = 1773507600      # Saturday 2026-03-14 17:00:00Z

SPY = {"symbol": "SPY", "con_id": 756733, "sec_type": "STK", "exchange": "SMART", "primary_exch": "ARCA",
       "currency": "USD"}
QQQ = {"symbol": "QQQ", "con_id": 320227571, "sec_type": "STK", "exchange": "SMART", "primary_exch": "NASDAQ",
       "currency": "USD"}
SPY_CALL = {"symbol": "SPY", "con_id": 99001, "sec_type": "OPT", "exchange": "SMART", "primary_exch": "",
            "currency": "USD"}
NOQ = {"symbol": "NOQ", "con_id": 4242, "sec_type": "STK", "exchange": "SMART", "primary_exch": "NYSE",
       "currency": "USD"}


def ledger(key, value, currency="BASE", account=ACCOUNT):
    return {"account": account, "key": key, "value": value, "currency": currency}


def figure(key, value, currency="USD"):
    return {"account": ACCOUNT, "key": key, "value": value, "currency": currency}


def base_broker():
    return {
        "accounts": [ACCOUNT, "U7654321"],
        "server_time": SERVER_TIME,
        "account_updates_multi": [
            ledger("$LEDGER-NetLiquidationByCurrency", "125000.5"),
            ledger("$LEDGER-TotalCashBalance", "999", "USD"),
            ledger("$LEDGER-TotalCashBalance", "5000.25"),
            ledger("$LEDGER-AccruedCash", "12.5"),
            ledger("$LEDGER-StockMarketValue", "120000"),
            ledger("$LEDGER-NetLiquidationByCurrency", "1", "EUR"),
            ledger("$LEDGER-NetLiquidationByCurrency", "7", "BASE", "U7654321"),
        ],
        "account_values": [
            figure("AvailableFunds", "4800.75"), figure("BuyingPower", "19203"), figure("InitMarginReq", "30000"),
            figure("MaintMarginReq", "25000"), figure("ExcessLiquidity", "95000.5"), figure("Cushion", "0.76", ""),
            figure("AccountType", "INDIVIDUAL", ""), figure("DayTradesRemaining", "3", ""),
        ],
        "portfolio": [
            {"account": ACCOUNT, "contract": SPY, "position": "10", "market_price": 470.5, "market_value": 4705,
             "average_cost": 450.25, "unrealized_pnl": 0, "realized_pnl": 0},
            {"account": ACCOUNT, "contract": QQQ, "position": "5", "market_price": 400, "market_value": 2000,
             "average_cost": 380, "unrealized_pnl": 0, "realized_pnl": 0},
            {"account": ACCOUNT, "contract": SPY, "position": "10", "market_price": 1, "market_value": 10,
             "average_cost": 1, "unrealized_pnl": 0, "realized_pnl": 0},
        ],
        "positions": [
            {"account": ACCOUNT, "contract": SPY, "position": "10", "avg_cost": 450.25},
            {"account": ACCOUNT, "contract": QQQ, "position": "5", "avg_cost": 380},
            {"account": ACCOUNT, "contract": SPY_CALL, "position": "2", "avg_cost": 350},
            {"account": ACCOUNT, "contract": NOQ, "position": "0.00000000000000001", "avg_cost": 1},
            {"account": "U7654321", "contract": QQQ, "position": "100", "avg_cost": 1},
        ],
        "orders": [
            {"order_id": 12, "contract": SPY, "action": "BUY", "quantity": 1, "order_type": "LMT", "lmt_price": 400.0,
             "status": "Submitted", "account": ACCOUNT, "order_ref": "zrk_prod_abc"},
            {"order_id": 7, "contract": QQQ, "action": "SELL", "quantity": 2, "order_type": "LMT", "lmt_price": 410.5,
             "status": "PreSubmitted", "account": "", "order_ref": ""},
            {"order_id": 15, "contract": QQQ, "action": "SELL", "quantity": 3, "order_type": "MKT",
             "status": "PreSubmitted", "account": ACCOUNT},
            {"order_id": 9, "contract": SPY, "action": "BUY", "quantity": 1, "order_type": "LMT", "lmt_price": 1,
             "status": "Filled", "account": ACCOUNT},
            {"order_id": 11, "contract": SPY, "action": "BUY", "quantity": 3, "order_type": "LMT", "lmt_price": 2,
             "status": "Submitted", "account": "U7654321"},
        ],
        "open_order_listing": {"reverse": True, "include_terminal": True},
        "contracts": [SPY, dict(SPY, exchange="ARCA"), QQQ, NOQ],
        "contract_errors": {"XYZ": {"code": 200, "msg": "No security definition has been found for the request"}},
        "quotes": {
            "SPY": {"realtime": [{"price": 1, "value": 470.0}, {"price": 2, "value": 470.2},
                                 {"price": 4, "value": 470.1}]},
            "QQQ": {"delayed": [{"price": 68, "value": 400.5}]},
            "NOQ": {"realtime": [{"price": 1, "value": 0}], "delayed": [{"price": 66, "value": -1}]},
        },
    }


QUOTE_SYMBOLS = [" spy ", "SPY", "", "qqq", "XYZ", "noq"]


def account_hash(account):
    return "ibkr_" + hashlib.sha256(account.encode()).hexdigest()[:24]


def iso(seconds):
    import datetime
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def position(symbol, quantity, cost, security_type="STK", price=None, value=None, as_of=None):
    return {"symbol": symbol, "quantity": float(quantity), "availableQuantity": None, "averageCost": float(cost),
            "marketPrice": price, "marketValue": value, "marketValueAsOf": as_of,
            "marketValueSource": "ibkr_portfolio" if price is not None else None, "securityType": security_type}


def regular_clock():
    return {"market": "US", "isOpen": True, "session": "regular", "tradingDate": "2026-03-10",
            "serverTime": "2026-03-10T15:00:00Z", "sessionOpen": "2026-03-10T13:30:00Z",
            "sessionClose": "2026-03-10T20:00:00Z", "nextOpen": "2026-03-11T13:30:00Z",
            "nextClose": "2026-03-10T20:00:00Z"}


def normal_snapshot():
    fetched = iso(SERVER_TIME)
    no_data = "No usable market data was received within 8 seconds"
    return {
        "brokerType": "ibkr", "accountAlias": "IBKR Paper ...4567", "localAccountHash": account_hash(ACCOUNT),
        "accountEnvironment": "paper", "currency": "USD", "accountType": "INDIVIDUAL",
        "netLiquidation": 125000.5, "totalCashValue": 5000.25, "availableCash": 4800.75, "accruedCash": 12.5,
        "grossPositionValue": 120000.0, "buyingPower": 19203.0, "initialMarginRequirement": 30000.0,
        "maintenanceMarginRequirement": 25000.0, "excessLiquidity": 95000.5, "cushion": 0.76,
        "dayTradesRemaining": "3",
        "positions": [
            position("QQQ", 5, 380, price=400.0, value=2000.0, as_of=fetched),
            position("SPY", 10, 450.25, price=470.5, value=4705.0, as_of=fetched),
            position("SPY", 2, 350, security_type="OPT"),
        ],
        "openOrders": [
            {"orderId": 7, "symbol": "QQQ", "side": "sell", "quantity": 2.0, "limitPrice": 410.5,
             "status": "PreSubmitted", "orderRef": ""},
            {"orderId": 12, "symbol": "SPY", "side": "buy", "quantity": 1.0, "limitPrice": 400.0,
             "status": "Submitted", "orderRef": "zrk_prod_abc"},
            {"orderId": 15, "symbol": "QQQ", "side": "sell", "quantity": 3.0, "limitPrice": 0.0,
             "status": "PreSubmitted", "orderRef": ""},
        ],
        "openOrdersUnknown": False,
        "quotes": [
            {"symbol": "QQQ", "price": 400.5, "bid": None, "ask": None, "last": 400.5, "marketDataType": "delayed",
             "route": "SMART", "primaryExchange": "NASDAQ", "contractId": 320227571, "session": "regular",
             "asOf": "2026-03-10T14:40:00Z"},
            {"symbol": "SPY", "price": (470.0 + 470.2) * 0.5, "bid": 470.0, "ask": 470.2, "last": 470.1,
             "marketDataType": "realtime", "route": "SMART", "primaryExchange": "ARCA", "contractId": 756733,
             "session": "regular", "asOf": "2026-03-10T15:00:00Z"},
        ],
        "quoteIssues": [
            {"symbol": "NOQ", "message": "Realtime quote failed: %s; delayed quote failed: %s" % (no_data, no_data)},
            {"symbol": "XYZ",
             "message": "Unable to resolve XYZ IBKR contract: [200] No security definition has been found for the request"},
        ],
        "marketClock": regular_clock(),
        "fetchedAt": fetched,
    }


def text(snapshot):
    return json.dumps(snapshot, separators=(",", ":"), ensure_ascii=False)


def request(port, client_id=7, account=None, host="127.0.0.1", symbols=None):
    return {"host": host, "port": port, "clientId": client_id, "account": account,
            "quoteSymbols": QUOTE_SYMBOLS if symbols is None else symbols}


def handshake():
    return {"server_version": 222, "connection_time": "20260310 11:00:00 US/Eastern"}


def script(broker, connections=None):
    connections = connections or [{}]
    for connection in connections:
        connection.setdefault("handshake", handshake())
    return {"broker": broker, "connections": connections}


def error_reply(code, message):
    return [{"send": {"error": {"id": "$id", "code": code, "msg": message}}}]


# The log line that a scenario must make, where the command harness reads the host's log (its
# standard error); no line of any scenario may exceed LOG_LINE_LIMIT bytes.
LOG_LINE_LIMIT = 8192
LOG_LINES = {
    "a global notice of 16 MiB": r".*\[error\] error: \[502\] g{512}… \(16777152 bytes\)",
    "a frame of 16 MiB that nobody waits for":
        r'.*\[info\] no recipient found for: ResponseMessage \{ i: 0, fields: \["46"\], '
        r"raw_bytes: Some\(\[8, 231, 7, .*… \(\d+ bytes\)",
}


def scenarios():
    """(name, fake script, request overrides, expected answer: ("result", text) or ("error", matcher),
    check of the fake's log)."""
    table = []
    normal = normal_snapshot()
    table.append(("normal account", script(base_broker()), {}, ("result", text(normal)), None))

    # The first attempt fails on its account values; the second, on a new connection, succeeds.
    first = {"on": [{"kind": 76, "reply": error_reply(321, "Error validating request")}]}
    table.append(("retry after a failed first attempt", script(base_broker(), [first, {}]), {},
                  ("result", text(normal)), lambda fake: len(fake.frames(271)) == 2))

    closed = copy.deepcopy(normal)
    closed_broker = base_broker()
    closed_broker["server_time"] = SATURDAY
    saturday = iso(SATURDAY)
    closed.update(quotes=[], quoteIssues=[], fetchedAt=saturday,
                  marketClock={"market": "US", "isOpen": False, "session": "closed", "tradingDate": "2026-03-14",
                               "serverTime": saturday, "sessionOpen": "", "sessionClose": "",
                               "nextOpen": "2026-03-16T13:30:00Z", "nextClose": "2026-03-16T20:00:00Z"})
    for held in closed["positions"]:
        if held["marketValueAsOf"]:
            held["marketValueAsOf"] = saturday
    table.append(("closed session: no market-data traffic", script(closed_broker), {}, ("result", text(closed)),
                  lambda fake: not fake.frames(201) and not fake.frames(259) and not fake.frames(209)))

    delayed_broker = base_broker()
    delayed_broker["quotes"]["SPY"] = {"delayed": [{"price": 66, "value": 470.0}, {"price": 67, "value": 470.2}]}
    delayed = copy.deepcopy(normal)
    delayed["quotes"][1].update(last=None, marketDataType="delayed", asOf="2026-03-10T14:40:00Z")
    table.append(("delayed fallback", script(delayed_broker), {}, ("result", text(delayed)), None))

    # Portfolio valuation and open orders get no answer within 15 s: neither fails the snapshot.
    unanswered = {"on": [{"kind": 6, "reply": []}, {"kind": 16, "reply": []}]}
    failing = copy.deepcopy(normal)
    timeout = "Timed out waiting for IBKR Gateway response"
    for held in failing["positions"]:
        held.update(marketPrice=None, marketValue=None, marketValueAsOf=None, marketValueSource=None)
    failing.update(accountType="", availableCash=5000.25, buyingPower=0.0, initialMarginRequirement=0.0,
                   maintenanceMarginRequirement=0.0, excessLiquidity=0.0, cushion=0.0, dayTradesRemaining="",
                   openOrders=[], openOrdersUnknown=True)
    failing["quoteIssues"] = failing["quoteIssues"] + [
        {"symbol": held["symbol"], "message": "IBKR portfolio valuation failed: " + timeout}
        for held in failing["positions"]]
    table.append(("portfolio valuation and open orders fail, not fatally", script(base_broker(), [unanswered]), {},
                  ("result", text(failing)), None))

    unreadable_broker = base_broker()
    unreadable_broker["account_updates_multi"][0] = ledger("$LEDGER-NetLiquidationByCurrency", "n/a")
    unreadable_broker["account_values"][1] = figure("BuyingPower", "-")
    unreadable = copy.deepcopy(normal)
    unreadable.update(netLiquidation=None, buyingPower=None)
    table.append(("figures that do not read are unknown, not 0", script(unreadable_broker), {},
                  ("result", text(unreadable)), None))

    # What the peer sends is quoted in part only: the page's error text stays small whatever its size.
    def quoted_in_part(start):
        attempt = r"preferred client ID 7 failed: %s.*?; fallback client ID 1\d{6} failed: %s.*?" % (start, start)
        pattern = r"IBKR snapshot failed after reconnect retry; first attempt: IBKR connection failed: %s; " \
                  r"second attempt: IBKR connection failed: %s" % (attempt, attempt)
        return lambda e: len(e) < 8192 and re.fullmatch(pattern, e) is not None
    eastern = "20260310 11:00:00 US/Eastern"
    huge_replies = [
        ("a version answer of 16 MiB of garbage", ["#" * (16 * 1024 * 1024 - 64), eastern],
         r"parse error: 1 - #{200}… \(16777152 bytes\) - invalid digit found in string"),
        ("a version field of 1 MiB", ["9" * (1024 * 1024), eastern],
         r"parse error: 1 - 9{200}… \(1048576 bytes\) - number too large to fit in target type"),
        ("a time zone of 1 MiB", ["222", "20260310 11:00:00 " + "Z" * (1024 * 1024)],
         r'unrecognized IB Gateway timezone "Z{200}… \(1048576 bytes\)"'),
    ]
    for name, fields, start in huge_replies:
        table.append((name, script(base_broker(), [{"handshake": {"raw_reply_fields": fields}}]), {},
                      ("error", quoted_in_part(start)), None))

    # A notice or a frame of 16 MiB after the handshake: the page's error text stays small (the log
    # lines too, LOG_LINES above); a notice's start shows unchanged.
    huge = 16 * 1024 * 1024 - 64

    def both_attempts(failure):
        pattern = r"IBKR snapshot failed after reconnect retry; first attempt: %s; second attempt: %s" % (
            failure, failure)
        return lambda e: len(e) < 8192 and re.fullmatch(pattern, e) is not None
    values_notice = {"on": [{"kind": 76, "reply": error_reply(321, "r" * huge)}]}
    table.append(("a notice of 16 MiB answering the account values", script(base_broker(), [values_notice]), {},
                  ("error", both_attempts(r"IBKR account values snapshot failed: IBKR account values stream failed: "
                                          r"\[321\] r{512}… \(16777152 bytes\)")), None))
    global_notice = {"on": [{"kind": 17, "reply": [{"send": {"error": {"id": -1, "code": 502, "msg": "g" * huge}}}]}]}
    table.append(("a global notice of 16 MiB", script(base_broker(), [global_notice]), {},
                  ("error", both_attempts(r"IBKR managed account request failed: \[502\] g{512}… "
                                          r"\(16777152 bytes\)")), None))
    # The broker's own start (the next id follows its highest order id), then a tick for request 999.
    frame_for_nobody = {"after_start": [
        {"send": {"next_valid_id": 16}}, {"send": {"managed_accounts": ",".join(base_broker()["accounts"])}},
        {"send": {"proto": 46, "body": [{"n": 1, "varint": 999}, {"n": 3, "string": "t" * huge}]}}]}
    table.append(("a frame of 16 MiB that nobody waits for", script(base_broker(), [frame_for_nobody]), {},
                  ("result", text(normal)), None))

    table.append(("another requested account", script(base_broker()), {"account": "DU0000000"},
                  ("error", lambda e: e == "IBKR snapshot failed after reconnect retry; first attempt: Requested IBKR "
                                          "account is not in the managed accounts list; second attempt: Requested "
                                          "IBKR account is not in the managed accounts list"), None))
    return table
