"""The simulated broker behind the fake TWS server: accounts, positions, account values, contracts,
market-data snapshots and an order engine. Its state is shared by every connection of one fake, so
that orders, executions and completed orders survive a reconnect.

Script section "broker" (every key optional):
{
  "accounts": ["DU1"],                      # managed accounts
  "server_time": 1704205800,                # CurrentTime; default: the real clock
  "next_order_id": 1,                       # first NextValidId
  "read_only": false,                       # true: PlaceOrder is refused with error 321
  "read_only_file": "/path",                # when set and readable, read_only is whether the file
                                            # holds "true" (a fake gateway's Read-Only API box)
  "account_values": [{"key": "NetLiquidation", "value": "1000", "currency": "USD", "account": "DU1"}],
  "portfolio": [{"account": "DU1", "contract": CONTRACT, "position": "10", "market_price": 1.5,
                 "market_value": 15, "average_cost": 1.2, "unrealized_pnl": 3, "realized_pnl": 0}],
  "account_update_time": "09:30",
  "positions": [{"account": "DU1", "contract": CONTRACT, "position": "10", "avg_cost": 150.0, "model_code": ""}],
  "account_updates_multi": [{"account": "DU1", "key": "NetLiquidationByCurrency", "value": "1000", "currency": "BASE"}],
  "contracts": [CONTRACT + {"long_name": "...", "min_tick": "0.01", "order_types": "LMT,MKT",
                "valid_exchanges": "SMART,NASDAQ", "time_zone_id": "US/Eastern"}],
  "contract_errors": {"SYMBOL": {"code": 200, "msg": "No security definition has been found for the request"}},
  "quotes": {"AAPL": {"realtime": [TICK...], "delayed": [TICK...], "params": {"min_tick": "0.01",
             "bbo_exchange": "9c0001", "snapshot_permissions": 3}, "repeat": 1}},
  "default_plan": [STEP...],                # what happens to a placed order without a plan of its own
  "cancel_plans": [CANCEL, ...],            # how the cancels of working orders are answered, in order
                                            # of the cancels; later ones as "default_cancel"
  "default_cancel": CANCEL,                 # default {"reply": "accept"}
  "order_plans": [[STEP...], ...],          # plans of the placed orders, in order of placement
  "orders": [ORDER...],                     # orders that exist before the test starts
  "executions": [EXECUTION...],             # executions that exist before the test starts
  "open_order_listing": {"reverse": false, "include_terminal": false},  # how RequestAllOpenOrders lists them
  "commission_per_share": 0.005, "min_commission": 1.0,
  "positions_follow_fills": false,          # true: every fill moves the account's stock position (the
                                            # "positions" entry of its symbol, made when missing) and
                                            # its cash ("$LEDGER-TotalCashBalance") in
                                            # "account_updates_multi"
  "positions_delay": 0,                     # seconds after a fill before it moves position and cash;
                                            # delayed moves land in the order of their fills
  "stale_positions": [{"read": 2, "symbol": "SPY", "shares": 0, "late": 0}],
                                            # the n-th positions read of the fake (from 1, over every
                                            # connection) answers `shares` for the symbol (when given:
                                            # a read that falls behind the book) and `late` seconds late
  "completed_listing_lag": 0                # seconds after an order ended before the completed-order
                                            # listing shows it (and the figure it then holds)
}
CONTRACT: {"symbol": "AAPL", "con_id": 265598, "sec_type": "STK", "exchange": "SMART",
           "primary_exch": "NASDAQ", "currency": "USD"}
TICK: {"price": TICK_ID, "value": 101.5, "size": "300", "attr": 0} | {"size": TICK_ID, "value": "300"}
      | {"string": TICK_ID, "value": "text"} | {"generic": TICK_ID, "value": 1.0}
      | {"option": TICK_ID, "implied_vol": 0.2, "delta": 0.5, "opt_price": 1.0, "und_price": 150.0,
         "tick_attrib": 0} | {"market_data_type": N} (sent instead of the requested type)
STEP: {"status": "PreSubmitted"}           OpenOrder and OrderStatus with that status
      {"fill": 40 | "rest", "price": P}    an execution, its commission report and an OrderStatus
                                           (Filled and a final OpenOrder once nothing remains);
                                           "quiet": true books the fill and sends nothing;
                                           "reported_average": A sends A as the average price of
                                           the execution and the OrderStatus (the book keeps the real one);
                                           "reported_filled": "TEXT" sends TEXT as the cumulative
                                           quantity of the execution and the filled quantity of the
                                           OrderStatus ("nan", "1e308", "250": figures the client
                                           cannot read or take; the book and the listings keep the
                                           real ones);
                                           "reported_shares": "TEXT" sends TEXT as the shares of the
                                           execution (the book keeps the real ones);
                                           "positions_delay": S moves the position S seconds later
                                           (instead of the broker's "positions_delay")
      {"correct": 30}                      the working order's last execution is corrected: its report again
                                           with the same execution id and the next suffix, with the
                                           shares that bring the order to 30 (never below its earlier
                                           executions); the book, the position and the listing follow
                                           (the listing holds the corrected report instead), and the
                                           order's status is sent with the corrected figure
      {"reject": "reason", "code": 201, "status": "Inactive"}   error addressed to the order, then the status
      {"sleep": SECONDS}
      {"outlives_session": true}           from here on the plan goes on when the connection that
                                           placed the order ends (the order works on at the broker,
                                           as when the client died); what it sends then is dropped
      {"wait_cancel": true}                the plan stops here; the order rests until it is cancelled
      {"silent": true}                     the connection never answers again
      {"close": true}                      the connection is closed
      {"error": CODE, "msg": "text"}       an error addressed to the order
      {"external": 30}                     another client trades: the order's symbol's position
                                           moves by 30 shares (negative: sold), no order of ours
                                           (at once, whatever the delay of the fills)
      {"stale_read": 40}                   the next positions read answers 40 shares for the order's
                                           symbol, once: a read that falls behind the book (the
                                           book keeps the real position, and the read after it
                                           shows it again); "late": S answers that read S seconds
                                           late
CANCEL: {"reply": "accept"}                PendingCancel, Cancelled, then error 202
        {"reply": "notice_first"}          error 202 first, then PendingCancel and Cancelled
        {"reply": "notice_only"}           the order is cancelled in the book; error 202 alone, no status
        {"reply": "refuse", "code": 161}   an error addressed to the order; the order keeps working
        {"reply": "fill_first"}            the order fills before the cancel arrives (an execution,
                                           Filled), then error 10148
        {"reply": "silent"}                no answer; the order keeps working
        "delay": SECONDS                   (any reply) the answer comes that much later
        "stray_notice": true               (any reply) error 202 addressed to the next order id (the
                                           cancelled one + 1) at once, before the answer and its delay
        "fill_at_cancel": 40               (a reply that cancels) the order executes that many more
                                           shares (at most what remains) as the cancel arrives: the
                                           book, the positions and the completed order hold them at
                                           once, and the answer's statuses carry them, but the
                                           execution is reported (sent with the order's status, and
                                           listed to executions requests) only "report_after"
                                           seconds (default 0) after the answer; with "old_figure":
                                           true the answer's statuses carry the filled quantity from
                                           before those shares
ORDER: {"order_id": 5, "contract": CONTRACT, "action": "BUY", "quantity": 10, "order_type": "LMT",
        "lmt_price": 10.0, "status": "Submitted", "filled": 0, "avg_price": 0, "account": "DU1",
        "order_ref": "r", "client_id": 0, "completed_time": "..."}
EXECUTION: {"order_id": 5, "contract": CONTRACT, "side": "BOT", "shares": 10, "price": 10.0,
            "cum_qty": 10, "avg_price": 10.0, "account": "DU1", "client_id": 0, "order_ref": "r",
            "exec_id": "...", "time": "...", "commission": 1.0}
"""

import threading
import time

from wire import Reader, Writer, error_payload, proto_payload

TERMINAL = ("Filled", "Cancelled", "ApiCancelled", "Inactive")
CASH_KEYS = ("$LEDGER-TotalCashBalance", "TotalCashBalance", "TotalCashValue")
UNSET = 1.7976931348623157e308

# Message kinds (responses) and request kinds of the protocol.
ORDER_STATUS, ERROR, OPEN_ORDER, ACCOUNT_VALUE, PORTFOLIO_VALUE, ACCOUNT_UPDATE_TIME = 3, 4, 5, 6, 7, 8
NEXT_VALID_ID, CONTRACT_DATA, EXECUTION_DATA, MANAGED_ACCOUNTS = 9, 10, 11, 15
TICK_PRICE, TICK_SIZE, TICK_OPTION, TICK_GENERIC, TICK_STRING = 1, 2, 21, 45, 46
CURRENT_TIME, CONTRACT_DATA_END, OPEN_ORDER_END, ACCOUNT_DOWNLOAD_END, EXECUTION_DATA_END = 49, 52, 53, 54, 55
TICK_SNAPSHOT_END, MARKET_DATA_TYPE, COMMISSION_REPORT = 57, 58, 59
POSITION_MULTI, POSITION_MULTI_END, ACCOUNT_UPDATE_MULTI, ACCOUNT_UPDATE_MULTI_END = 71, 72, 73, 74
TICK_REQ_PARAMS, COMPLETED_ORDER, COMPLETED_ORDERS_END = 81, 101, 102


def quantity_text(value):
    value = float(value)
    if value == int(value):
        return str(int(value))
    return repr(value)


def contract_message(contract):
    contract = contract or {}
    return (Writer().varint(1, contract.get("con_id")).string(2, contract.get("symbol"))
            .string(3, contract.get("sec_type", "STK")).string(8, contract.get("exchange"))
            .string(9, contract.get("primary_exch")).string(10, contract.get("currency", "USD"))
            .string(11, contract.get("local_symbol")).string(12, contract.get("trading_class")))


def read_contract(reader):
    if reader is None:
        return {}
    return {"con_id": reader.int32(1, 0), "symbol": reader.string(2, ""), "sec_type": reader.string(3, ""),
            "exchange": reader.string(8, ""), "primary_exch": reader.string(9, ""),
            "currency": reader.string(10, "")}


class Order:
    def __init__(self, order_id, client_id, perm_id, contract, fields):
        self.order_id = order_id
        self.client_id = client_id
        self.perm_id = perm_id
        self.contract = contract
        self.action = fields.get("action", "BUY")
        self.quantity = float(fields.get("quantity", 0))
        self.order_type = fields.get("order_type", "LMT")
        self.lmt_price = fields.get("lmt_price")
        self.tif = fields.get("tif", "DAY")
        self.account = fields.get("account", "")
        self.outside_rth = bool(fields.get("outside_rth", False))
        self.order_ref = fields.get("order_ref", "")
        self.status = fields.get("status", "PendingSubmit")
        self.filled = float(fields.get("filled", 0))
        self.avg_price = float(fields.get("avg_price", 0))
        self.last_price = None
        self.completed_time = fields.get("completed_time", "")
        self.ended_at = time.monotonic() if self.status in TERMINAL else None  # when it became terminal
        self.cancelled = threading.Event()

    @property
    def remaining(self):
        return max(self.quantity - self.filled, 0.0)

    def terminal(self):
        return self.status in TERMINAL

    def order_message(self):
        return (Writer().varint(1, self.client_id or None).varint(2, self.order_id).varint(3, self.perm_id)
                .string(5, self.action).string(6, quantity_text(self.quantity)).string(8, self.order_type)
                .double(9, self.lmt_price).string(11, self.tif).string(12, self.account or None)
                .boolean(19, True if self.outside_rth else None).string(28, self.order_ref or None)
                .boolean(66, True).string(115, quantity_text(self.filled)))

    def open_order(self):
        state = Writer().string(1, self.status)
        return proto_payload(OPEN_ORDER, Writer().varint(1, self.order_id).message(2, contract_message(self.contract))
                             .message(3, self.order_message()).message(4, state))

    def completed_order(self):
        state = Writer().string(1, self.status).string(29, self.completed_time).string(30, self.status)
        return proto_payload(COMPLETED_ORDER, Writer().message(1, contract_message(self.contract))
                             .message(2, self.order_message()).message(3, state))

    def order_status(self, filled_text=None):
        filled = filled_text if filled_text is not None else quantity_text(self.filled)
        body = (Writer().varint(1, self.order_id).string(2, self.status).string(3, filled)
                .string(4, quantity_text(self.remaining)).double(5, self.avg_price).varint(6, self.perm_id)
                .varint(7, 0).double(8, self.last_price if self.last_price is not None else 0.0)
                .varint(9, self.client_id).double(11, 0.0))
        return proto_payload(ORDER_STATUS, body)


class Execution:
    def __init__(self, fields):
        self.order_id = fields.get("order_id", 0)
        self.contract = fields.get("contract", {})
        self.side = fields.get("side", "BOT")
        self.shares = float(fields.get("shares", 0))
        self.price = float(fields.get("price", 0))
        self.cum_qty = float(fields.get("cum_qty", self.shares))
        self.avg_price = float(fields.get("avg_price", self.price))
        self.account = fields.get("account", "")
        self.client_id = fields.get("client_id", 0)
        self.order_ref = fields.get("order_ref", "")
        self.exec_id = fields.get("exec_id", "")
        self.time = fields.get("time", "")
        self.perm_id = fields.get("perm_id", 0)
        self.commission = float(fields.get("commission", 1.0))

    def details(self, request_id, cum_qty_text=None, shares_text=None):
        cum_qty = cum_qty_text if cum_qty_text is not None else quantity_text(self.cum_qty)
        shares = shares_text if shares_text is not None else quantity_text(self.shares)
        execution = (Writer().varint(1, self.order_id).string(2, self.exec_id).string(3, self.time)
                     .string(4, self.account).string(5, self.contract.get("exchange", "SMART")).string(6, self.side)
                     .string(7, shares).double(8, self.price).varint(9, self.perm_id)
                     .varint(10, self.client_id).string(12, cum_qty).double(13, self.avg_price)
                     .string(14, self.order_ref or None))
        return proto_payload(EXECUTION_DATA, Writer().varint(1, request_id).message(2, contract_message(self.contract))
                             .message(3, execution))

    def commission_report(self):
        return proto_payload(COMMISSION_REPORT, Writer().string(1, self.exec_id).double(2, self.commission)
                             .string(3, "USD").double(4, UNSET))


class Broker:
    def __init__(self, config, log):
        self.config = config
        self.log = log
        self.lock = threading.RLock()
        self.accounts = config.get("accounts", ["DU1"])
        self.read_only = bool(config.get("read_only", False))
        self.read_only_file = config.get("read_only_file")
        self.next_id = int(config.get("next_order_id", 1))
        self.plans = list(config.get("order_plans", []))
        self.default_plan = config.get("default_plan", [{"status": "Submitted"}, {"fill": "rest"}])
        self.cancel_plans = list(config.get("cancel_plans", []))
        self.default_cancel = config.get("default_cancel", {"reply": "accept"})
        self.orders = {}
        self.executions = []
        self.exec_counter = 0
        self.perm_counter = 900000
        self.pending_moves = []  # delayed position moves: (due time, account, contract, shares, price)
        self.stale_reads = {}  # (account, symbol) → the next positions read's answer: {"shares", "late"}
        self.positions_reads = 0  # positions reads answered so far
        self.stale_positions = {int(entry["read"]): entry for entry in config.get("stale_positions", [])}
        for fields in config.get("orders", []):
            order = Order(fields["order_id"], fields.get("client_id", 0), self.new_perm_id(),
                          fields.get("contract", {}), fields)
            self.orders[order.order_id] = order
            self.next_id = max(self.next_id, order.order_id + 1)
        for fields in config.get("executions", []):
            self.executions.append(Execution(fields))

    # ---- helpers ----

    def is_read_only(self):
        if self.read_only_file:
            try:
                with open(self.read_only_file, encoding="utf-8") as handle:
                    return handle.read().strip() == "true"
            except OSError:
                pass
        return self.read_only

    def new_perm_id(self):
        self.perm_counter += 1
        return self.perm_counter

    def note(self, order):
        """Logs the order's status and filled shares as the book holds them now."""
        if order.terminal() and order.ended_at is None:
            order.ended_at = time.monotonic()
        self.log.write(event="order_state", order_id=order.order_id, status=order.status, filled=order.filled)

    def now_text(self):
        return time.strftime("%Y%m%d-%H:%M:%S", time.gmtime()) + " UTC"

    def accounts_for(self, account):
        return [a for a in self.accounts if not account or a == account]

    # ---- requests ----

    def handle(self, session, kind, body):
        """Answers one request; returns False when the broker does not know the kind."""
        reader = Reader(body) if body else Reader(b"")
        handler = {
            3: self.place_order, 4: self.cancel_order, 1: self.market_data, 2: self.ignore,
            6: self.account_data, 7: self.request_executions, 8: self.request_ids, 9: self.contract_data,
            16: self.all_open_orders, 17: self.managed_accounts, 49: self.current_time,
            59: self.market_data_type, 74: self.positions_multi, 75: self.ignore,
            76: self.account_updates_multi, 77: self.ignore, 99: self.completed_orders,
        }.get(kind)
        if handler is None:
            return False
        handler(session, reader)
        return True

    def ignore(self, session, reader):
        pass

    def managed_accounts(self, session, reader):
        session.send_payload(proto_payload(MANAGED_ACCOUNTS, Writer().string(1, ",".join(self.accounts))))

    def current_time(self, session, reader):
        now = self.config.get("server_time")
        session.send_payload(proto_payload(CURRENT_TIME, Writer().varint(1, int(now if now is not None else time.time()))))

    def request_ids(self, session, reader):
        with self.lock:
            value = self.next_id
        session.send_payload(proto_payload(NEXT_VALID_ID, Writer().varint(1, value)))

    def account_data(self, session, reader):
        if not reader.boolean(1, False):
            self.log.write(conn=session.number, event="account_updates_cancelled")
            return
        account = reader.string(2, "")
        payloads = []
        for value in self.config.get("account_values", []):
            if account and value.get("account", account) != account:
                continue
            payloads.append(proto_payload(ACCOUNT_VALUE, Writer().string(1, value.get("key")).string(2, value.get("value"))
                                          .string(3, value.get("currency")).string(4, value.get("account"))))
        for item in self.config.get("portfolio", []):
            if account and item.get("account", account) != account:
                continue
            payloads.append(proto_payload(PORTFOLIO_VALUE, Writer().message(1, contract_message(item.get("contract")))
                                          .string(2, item.get("position")).double(3, item.get("market_price"))
                                          .double(4, item.get("market_value")).double(5, item.get("average_cost"))
                                          .double(6, item.get("unrealized_pnl")).double(7, item.get("realized_pnl"))
                                          .string(8, item.get("account"))))
        if "account_update_time" in self.config:
            payloads.append(proto_payload(ACCOUNT_UPDATE_TIME, Writer().string(1, self.config["account_update_time"])))
        payloads.append(proto_payload(ACCOUNT_DOWNLOAD_END, Writer().string(1, account or None)))
        session.send_payloads(payloads)

    def positions_multi(self, session, reader):
        request_id = reader.int32(1)
        account = reader.string(2, "")
        payloads = []
        late = 0.0
        with self.lock:
            self.positions_reads += 1
            scripted = self.stale_positions.get(self.positions_reads)
            if scripted is not None:
                self.stale_reads[(self.accounts[0] if self.accounts else "", scripted["symbol"])] = scripted
            items = [dict(item) for item in self.config.get("positions", [])]
            for key, stale in list(self.stale_reads.items()):
                if not any((i.get("account"), i.get("contract", {}).get("symbol")) == key for i in items):
                    items.append({"account": key[0], "contract": dict(stale.get("contract") or {"symbol": key[1]},
                                                                      sec_type="STK"), "position": "0",
                                  "avg_cost": 0.0})
            for item in items:
                key = (item.get("account"), item.get("contract", {}).get("symbol"))
                if item.get("contract", {}).get("sec_type", "STK") == "STK" and key in self.stale_reads:
                    stale = self.stale_reads.pop(key)
                    late = max(late, float(stale.get("late", 0)))
                    if stale.get("shares") is not None:
                        item["position"] = quantity_text(stale["shares"])
                    self.log.write(conn=session.number, event="stale_answer", symbol=key[1],
                                   shares=float(item["position"]), late=float(stale.get("late", 0)),
                                   read=self.positions_reads)
        if late > 0:
            time.sleep(late)
        for item in items:
            if account and item.get("account") != account:
                continue
            payloads.append(proto_payload(POSITION_MULTI, Writer().varint(1, request_id).string(2, item.get("account"))
                                          .message(3, contract_message(item.get("contract")))
                                          .string(4, item.get("position")).double(5, item.get("avg_cost"))
                                          .string(6, item.get("model_code"))))
        payloads.append(proto_payload(POSITION_MULTI_END, Writer().varint(1, request_id)))
        session.send_payloads(payloads)

    def account_updates_multi(self, session, reader):
        request_id = reader.int32(1)
        account = reader.string(2, "")
        payloads = []
        with self.lock:
            items = [dict(item) for item in self.config.get("account_updates_multi", [])]
        for item in items:
            if account and item.get("account") != account:
                continue
            payloads.append(proto_payload(ACCOUNT_UPDATE_MULTI, Writer().varint(1, request_id)
                                          .string(2, item.get("account")).string(3, item.get("model_code"))
                                          .string(4, item.get("key")).string(5, item.get("value"))
                                          .string(6, item.get("currency"))))
        payloads.append(proto_payload(ACCOUNT_UPDATE_MULTI_END, Writer().varint(1, request_id)))
        session.send_payloads(payloads)

    def contract_data(self, session, reader):
        request_id = reader.int32(1)
        wanted = read_contract(reader.message(2))
        symbol = wanted.get("symbol", "")
        problem = self.config.get("contract_errors", {}).get(symbol)
        if problem:
            session.send_payload(error_payload(request_id, problem.get("code", 200), problem.get("msg", "")))
            return
        payloads = []
        for contract in self.config.get("contracts", []):
            if contract.get("symbol") != symbol:
                continue
            if wanted.get("sec_type") and contract.get("sec_type", "STK") != wanted["sec_type"]:
                continue
            if wanted.get("currency") and contract.get("currency", "USD") != wanted["currency"]:
                continue
            details = (Writer().string(1, contract.get("market_name", contract.get("trading_class")))
                       .string(2, contract.get("min_tick", "0.01")).string(3, contract.get("order_types"))
                       .string(4, contract.get("valid_exchanges")).string(7, contract.get("long_name"))
                       .string(12, contract.get("time_zone_id")).string(23, contract.get("stock_type")))
            payloads.append(proto_payload(CONTRACT_DATA, Writer().varint(1, request_id)
                                          .message(2, contract_message(contract)).message(3, details)))
        if not payloads:
            session.send_payload(error_payload(request_id, 200, "No security definition has been found for the request"))
            return
        payloads.append(proto_payload(CONTRACT_DATA_END, Writer().varint(1, request_id)))
        session.send_payloads(payloads)

    def market_data_type(self, session, reader):
        session.market_data_type = reader.int32(1, 1)
        self.log.write(conn=session.number, event="market_data_type", value=session.market_data_type)

    def market_data(self, session, reader):
        request_id = reader.int32(1)
        symbol = read_contract(reader.message(2)).get("symbol", "")
        snapshot = reader.boolean(4, False)
        quote = self.config.get("quotes", {}).get(symbol)
        if quote is None:
            session.send_payload(error_payload(request_id, 200, "No security definition has been found for the request"))
            return
        data_type = session.market_data_type
        ticks = quote.get("realtime") if data_type in (1, 2) else quote.get("delayed")
        if ticks is None:
            session.send_payload(error_payload(request_id, 354, "Requested market data is not subscribed."))
            return
        params = quote.get("params", {})
        payloads = [proto_payload(TICK_REQ_PARAMS, Writer().varint(1, request_id).string(2, params.get("min_tick", "0.01"))
                                  .string(3, params.get("bbo_exchange", "9c0001"))
                                  .varint(4, params.get("snapshot_permissions", 3)))]
        reported_type = data_type
        body = []
        for tick in ticks:
            if "market_data_type" in tick:
                reported_type = tick["market_data_type"]
                continue
            body.append(self.tick_payload(request_id, tick))
        payloads.append(proto_payload(MARKET_DATA_TYPE, Writer().varint(1, request_id).varint(2, reported_type)))
        payloads.extend(body * int(quote.get("repeat", 1)))
        if snapshot:
            payloads.append(proto_payload(TICK_SNAPSHOT_END, Writer().varint(1, request_id)))
        session.send_payloads(payloads)

    def tick_payload(self, request_id, tick):
        if "price" in tick:
            return proto_payload(TICK_PRICE, Writer().varint(1, request_id).varint(2, tick["price"])
                                 .double(3, tick.get("value")).string(4, tick.get("size")).varint(5, tick.get("attr")))
        if "size" in tick:
            return proto_payload(TICK_SIZE, Writer().varint(1, request_id).varint(2, tick["size"])
                                 .string(3, tick.get("value")))
        if "string" in tick:
            return proto_payload(TICK_STRING, Writer().varint(1, request_id).varint(2, tick["string"])
                                 .string(3, tick.get("value")))
        if "generic" in tick:
            return proto_payload(TICK_GENERIC, Writer().varint(1, request_id).varint(2, tick["generic"])
                                 .double(3, tick.get("value")))
        if "option" in tick:
            return proto_payload(TICK_OPTION, Writer().varint(1, request_id).varint(2, tick["option"])
                                 .varint(3, tick.get("tick_attrib")).double(4, tick.get("implied_vol"))
                                 .double(5, tick.get("delta")).double(6, tick.get("opt_price"))
                                 .double(7, tick.get("pv_dividend")).double(8, tick.get("gamma"))
                                 .double(9, tick.get("vega")).double(10, tick.get("theta"))
                                 .double(11, tick.get("und_price")))
        raise ValueError("unknown tick: %r" % (tick,))

    # ---- orders ----

    def place_order(self, session, reader):
        order_id = reader.int32(1, 0)
        contract = read_contract(reader.message(2))
        fields = reader.message(3) or Reader(b"")
        quantity_text_value = fields.string(6, "0")
        try:
            quantity = float(quantity_text_value)
        except ValueError:
            quantity = 0.0
        order_fields = {"action": fields.string(5, "BUY"), "quantity": quantity,
                        "order_type": fields.string(8, ""), "lmt_price": fields.double(9),
                        "tif": fields.string(11, "DAY"), "account": fields.string(12, "") or
                        (self.accounts[0] if self.accounts else ""), "outside_rth": fields.boolean(19, False),
                        "order_ref": fields.string(28, "")}
        self.log.write(conn=session.number, event="place_order", order_id=order_id, contract=contract,
                       order=order_fields)
        if self.is_read_only():
            session.send_payload(error_payload(order_id, 321, "Error validating request.-'bN' : cause - "
                                               "The API interface is currently in Read-Only mode."))
            return
        with self.lock:
            existing = self.orders.get(order_id)
            if existing is not None and existing.client_id != session.client_id:
                session.send_payload(error_payload(order_id, 103, "Duplicate order id"))
                return
            # The orders still working when this one arrives, for tests of what a client keeps open.
            working = sorted(o.order_id for o in self.orders.values() if o.order_id != order_id and not o.terminal())
            order = Order(order_id, session.client_id, self.new_perm_id(), contract, order_fields)
            self.orders[order_id] = order
            self.log.write(conn=session.number, event="order_accepted", order_id=order_id, working=working)
            self.note(order)
            self.next_id = max(self.next_id, order_id + 1)
            plan = self.plans.pop(0) if self.plans else self.default_plan
        if any("sleep" in step or step.get("wait_cancel") for step in plan):
            threading.Thread(target=self.run_plan, args=(session, order, plan), daemon=True).start()
        else:
            self.run_plan(session, order, plan)  # nothing to wait for: answer at once, in order

    def run_plan(self, session, order, plan):
        outlives = False
        for step in plan:
            try:
                if step.get("outlives_session"):
                    outlives = True
                    continue
                if session.closed and not outlives:
                    return
                # A finished order changes no more; pauses and faults still happen. (The steps that
                # change the order check again under the lock: a cancel may end it meanwhile.)
                if order.terminal() and ("status" in step or "fill" in step or "reject" in step
                                         or "wait_cancel" in step or "correct" in step):
                    continue
                if "sleep" in step:
                    if order.cancelled.wait(float(step["sleep"])):
                        return
                elif "fill" in step:
                    self.fill(session, order, step)
                elif "reject" in step:  # before "status": a rejection names its final status
                    with self.lock:
                        if order.terminal():
                            continue
                        order.status = step.get("status", "Inactive")
                        order.completed_time = self.now_text()
                        self.note(order)
                    session.send_payloads([error_payload(order.order_id, step.get("code", 201),
                                                         "Order rejected - reason:" + step["reject"]),
                                           order.order_status()])
                elif "status" in step:
                    with self.lock:
                        if order.terminal():
                            continue
                        order.status = step["status"]
                        self.note(order)
                    session.send_payloads([order.open_order(), order.order_status()])
                elif "error" in step:
                    session.send_payload(error_payload(order.order_id, step["error"], step.get("msg", "")))
                elif "external" in step:
                    with self.lock:
                        self.move_position(order.account, order.contract, float(step["external"]), 0.0)
                    self.log.write(conn=session.number, event="external_trade", shares=step["external"],
                                   symbol=order.contract.get("symbol"))
                elif "stale_read" in step:
                    with self.lock:
                        self.stale_reads[(order.account, order.contract.get("symbol"))] = {
                            "shares": float(step["stale_read"]), "late": float(step.get("late", 0)),
                            "contract": order.contract}
                    self.log.write(conn=session.number, event="stale_read", shares=step["stale_read"],
                                   symbol=order.contract.get("symbol"))
                elif "correct" in step:
                    self.correct(session, order, float(step["correct"]))
                elif step.get("wait_cancel"):
                    order.cancelled.wait()
                    return
                elif step.get("silent"):
                    session.go_silent()
                    return
                elif step.get("close"):
                    session.close()
                    return
                else:
                    raise ValueError("unknown plan step: %r" % (step,))
            except OSError:
                if not outlives:
                    return

    def fill(self, session, order, step):
        with self.lock:
            if order.terminal():
                return None
            wanted = step["fill"]
            shares = order.remaining if wanted == "rest" else min(float(wanted), order.remaining)
            if shares <= 0:
                return None
            price = float(step.get("price", order.lmt_price if order.lmt_price is not None else 100.0))
            cost = order.avg_price * order.filled + price * shares
            order.filled += shares
            order.avg_price = cost / order.filled
            order.last_price = price
            self.exec_counter += 1
            per_share = float(self.config.get("commission_per_share", 0.005))
            commission = max(per_share * shares, float(self.config.get("min_commission", 1.0)))
            execution = Execution({
                "order_id": order.order_id, "contract": order.contract,
                "side": "BOT" if order.action == "BUY" else "SLD", "shares": shares, "price": price,
                "cum_qty": order.filled, "avg_price": order.avg_price, "account": order.account,
                "client_id": order.client_id, "order_ref": order.order_ref, "perm_id": order.perm_id,
                "exec_id": "0000e0d5.%08x.01.01" % self.exec_counter, "time": self.now_text(),
                "commission": commission})
            if not step.get("unlisted"):
                self.executions.append(execution)
            if self.config.get("positions_follow_fills"):
                self.book_fill(order, shares, price, float(step.get("positions_delay",
                                                                    self.config.get("positions_delay", 0))))
            done = order.remaining <= 0
            order.status = "Filled" if done else "Submitted"
            if done:
                order.completed_time = self.now_text()
            self.note(order)
            if step.get("quiet"):
                self.log.write(conn=session.number, event="quiet_fill", order_id=order.order_id, shares=shares)
                return execution
            real_average = order.avg_price
            if "reported_average" in step:
                execution.avg_price = order.avg_price = float(step["reported_average"])
            reported = step.get("reported_filled")
            payloads = [execution.details(-1, reported, step.get("reported_shares")), execution.commission_report(),
                        order.order_status(reported)]
            execution.avg_price = order.avg_price = real_average
            if done:
                payloads.append(order.open_order())
        session.send_payloads(payloads)
        return execution

    def correct(self, session, order, cumulative):
        """Corrects the working order's last execution so that the order holds `cumulative` shares."""
        with self.lock:
            if order.terminal():
                return
            last = next((e for e in reversed(self.executions) if e.order_id == order.order_id
                         and e.client_id == order.client_id), None)
            if last is None:
                return
            before = order.filled - last.shares
            shares = max(cumulative - before, 0.0)
            base, suffix = last.exec_id.rsplit(".", 1)
            corrected = Execution({
                "order_id": order.order_id, "contract": order.contract, "side": last.side, "shares": shares,
                "price": last.price, "cum_qty": before + shares, "avg_price": last.price, "account": order.account,
                "client_id": order.client_id, "order_ref": order.order_ref, "perm_id": order.perm_id,
                "exec_id": "%s.%02d" % (base, int(suffix) + 1), "time": self.now_text(),
                "commission": last.commission})
            self.executions[self.executions.index(last)] = corrected
            taken_back = last.shares - shares
            order.filled = before + shares
            if self.config.get("positions_follow_fills") and taken_back:
                self.book_fill(order, -taken_back, last.price, float(self.config.get("positions_delay", 0)))
            self.note(order)
            payloads = [corrected.details(-1), corrected.commission_report(), order.order_status()]
        self.log.write(conn=session.number, event="correction", order_id=order.order_id, exec_id=corrected.exec_id,
                       filled=order.filled)
        session.send_payloads(payloads)

    def book_fill(self, order, shares, price, delay):
        """Moves the stock position and the cash of the order's account by one fill, at once or after
        `delay` seconds, but never before an earlier fill's move. Called with the lock held."""
        signed = shares if order.action == "BUY" else -shares
        if delay <= 0 and not self.pending_moves:
            self.move_position(order.account, order.contract, signed, price)
            return
        due = max([time.monotonic() + delay] + [move[0] for move in self.pending_moves])
        self.pending_moves.append((due, order.account, order.contract, signed, price))
        self.apply_moves_at(due)

    def apply_moves_at(self, due):
        timer = threading.Timer(max(due - time.monotonic(), 0), self.apply_due_moves)
        timer.daemon = True
        timer.start()

    def apply_due_moves(self):
        """Applies the delayed moves that are due, in the order of their fills."""
        with self.lock:
            while self.pending_moves and self.pending_moves[0][0] <= time.monotonic():
                _, account, contract, signed, price = self.pending_moves.pop(0)
                self.move_position(account, contract, signed, price)
            if self.pending_moves:  # a timer that woke early comes back for its move
                self.apply_moves_at(self.pending_moves[0][0])

    def move_position(self, account, contract, signed, price):
        """Adds `signed` shares to the account's stock position of the contract's symbol and takes
        their cost at `price` from its cash. Called with the lock held."""
        symbol = contract.get("symbol")
        positions = self.config.setdefault("positions", [])
        entry = next((p for p in positions if p.get("account") == account
                      and p.get("contract", {}).get("symbol") == symbol
                      and p.get("contract", {}).get("sec_type", "STK") == "STK"), None)
        if entry is None:
            entry = {"account": account, "contract": dict(contract, sec_type="STK"),
                     "position": "0", "avg_cost": price}
            positions.append(entry)
        entry["position"] = quantity_text(float(entry["position"]) + signed)
        for value in self.config.get("account_updates_multi", []):
            if value.get("key") in CASH_KEYS and value.get("account") == account:
                value["value"] = repr(round(float(value["value"]) - signed * price, 2))

    def cancel_order(self, session, reader):
        order_id = reader.int32(1, 0)
        self.log.write(conn=session.number, event="cancel_order", order_id=order_id)
        with self.lock:
            order = self.orders.get(order_id)
            plan = None
            if order is not None and not order.terminal():
                plan = self.cancel_plans.pop(0) if self.cancel_plans else self.default_cancel
        if plan is not None and plan.get("stray_notice"):
            session.send_payload(error_payload(order_id + 1, 202, "Order Canceled - reason:"))
            self.log.write(conn=session.number, event="stray_notice", order_id=order_id + 1)
        if plan is not None and float(plan.get("delay", 0)) > 0:
            def later():
                time.sleep(float(plan["delay"]))
                try:
                    self.answer_cancel(session, order_id, plan)
                except OSError:
                    pass
            threading.Thread(target=later, daemon=True).start()
        else:
            self.answer_cancel(session, order_id, plan)

    def answer_cancel(self, session, order_id, plan):
        """Answers a cancel: refused for an order that is unknown or finished, else as its plan says."""
        with self.lock:
            order = self.orders.get(order_id)
            if order is None:
                session.send_payload(error_payload(order_id, 10147,
                                                   "OrderId %d that needs to be cancelled is not found." % order_id))
                return
            plan = plan or {}
            reply = plan.get("reply", "accept")
            if reply == "fill_first" and not order.terminal():
                self.fill(session, order, {"fill": "rest"})
            unreported = None
            before = order.filled
            if float(plan.get("fill_at_cancel", 0)) > 0 and not order.terminal():
                unreported = self.fill(session, order, {"fill": float(plan["fill_at_cancel"]), "quiet": True,
                                                        "unlisted": True})
                # Its report waits for the lock, so that it follows every answer sent under it.
                self.report_later(session, order, unreported, float(plan.get("report_after", 0)))
            if order.terminal():
                session.send_payload(error_payload(order_id, 10148, "OrderId %d that needs to be cancelled cannot "
                                                   "be cancelled, state: %s." % (order_id, order.status)))
                return
            if reply == "silent":
                return
            if reply == "refuse":
                session.send_payload(error_payload(order_id, int(plan.get("code", 161)),
                                                   "Cancel attempted when order is not in a cancellable state."))
                return
            figure = quantity_text(before) if plan.get("old_figure") else None
            order.status = "PendingCancel"
            pending = order.order_status(figure)
            order.status = "Cancelled"
            order.completed_time = self.now_text()
            order.cancelled.set()
            cancelled = order.order_status(figure)
            self.note(order)
            notice = error_payload(order_id, 202, "Order Canceled - reason:")
            if reply == "notice_only":
                session.send_payload(notice)
            elif reply == "notice_first":
                session.send_payloads([notice, pending, cancelled])
            else:
                session.send_payloads([pending, cancelled, notice])

    def report_later(self, session, order, execution, delay):
        """Lists the execution and sends it with the order's status as it then stands, `delay` seconds
        from now (after the answer to the cancel, which the caller sends under the lock)."""
        def report():
            with self.lock:
                self.executions.append(execution)
                payloads = [execution.details(-1), execution.commission_report(), order.order_status()]
            self.log.write(conn=session.number, event="late_report", order_id=order.order_id,
                           cum_qty=execution.cum_qty)
            try:
                session.send_payloads(payloads)
            except OSError:
                pass
        timer = threading.Timer(delay, report)
        timer.daemon = True
        timer.start()

    def all_open_orders(self, session, reader):
        listing = self.config.get("open_order_listing", {})
        with self.lock:
            payloads = []
            for order in sorted(self.orders.values(), key=lambda o: o.order_id, reverse=bool(listing.get("reverse"))):
                if listing.get("include_terminal") or not order.terminal():
                    payloads += [order.open_order(), order.order_status()]
        payloads.append(proto_payload(OPEN_ORDER_END, b""))
        session.send_payloads(payloads)

    def completed_orders(self, session, reader):
        lag = float(self.config.get("completed_listing_lag", 0))
        now = time.monotonic()
        with self.lock:
            payloads = [order.completed_order() for order in sorted(self.orders.values(), key=lambda o: o.order_id)
                        if order.terminal() and (lag <= 0 or order.ended_at is None or now - order.ended_at >= lag)]
        payloads.append(proto_payload(COMPLETED_ORDERS_END, b""))
        session.send_payloads(payloads)

    def request_executions(self, session, reader):
        request_id = reader.int32(1)
        criteria = reader.message(2) or Reader(b"")
        client_id = criteria.int32(1)
        account = criteria.string(2, "")
        symbol = criteria.string(4, "")
        side = criteria.string(7, "")
        payloads = []
        with self.lock:
            for execution in self.executions:
                if client_id is not None and execution.client_id != client_id:
                    continue
                if account and execution.account != account:
                    continue
                if symbol and execution.contract.get("symbol") != symbol:
                    continue
                if side and {"BUY": "BOT", "SELL": "SLD"}.get(side) != execution.side:
                    continue
                payloads += [execution.details(request_id), execution.commission_report()]
        payloads.append(proto_payload(EXECUTION_DATA_END, Writer().varint(1, request_id)))
        session.send_payloads(payloads)
