#!/usr/bin/python3
"""The broker's OAuth server and REST API host on 127.0.0.1 over TLS, for tests.

OAuth: GET /oauth2/authorize checks the PKCE request and redirects to the loopback callback with a
code (or error=access_denied when told to refuse); POST /oauth2/token takes the authorization-code
grant (the S256 challenge is recomputed from the verifier; a mismatch is refused with 400) and the
refresh-token grant (with optional rotation, and optionally revoking every access token handed out
before). REST: /v1/asset/account, /v1/asset/stock, /v1/trade/order and /v1/trade/order/today with
bearer tokens the server issued (or granted through the control path). Replies of the token endpoint and of each REST path can be scripted (status, body,
a stall before the head or the body, a connection dropped without a reply, the request acted on
before the scripted reply, or "pass": answered as usual), per path or per method and path
("POST /v1/trade/order"), each taken by the next matching request.

Order simulator (POST /_control/simulate, {"off": true} ends it): an account with balances and positions, and orders that
walk a scripted status sequence one detail read at a time (new, partial, filled; or working until
cancelled, then the cancellation's own steps, such as waiting to cancel, then cancelled with what was
executed; or filled just as the cancellation arrives, which is then refused, the fill shown at once or
some reads later). Positions follow a
terminal order's fill after a number of position reads, or never.
Submissions are deduplicated by client request id: a repetition gets the order of the first. DELETE
cancels a working order. The same control path scripts the quote connection of the command harness
(POST /_quotes: records, a failure text, or a stall that the caller waits out).

Control: POST /_control/configure, /_control/script, /_control/simulate, /_control/grant (an access
and a refresh token the server accepts from now on), /_control/quotes (scripted quote answers);
GET /_control/log (every request, in order, with its monotonic time), /_control/issued (every code,
access token and refresh token it handed out), /_control/orders (the simulator's orders).
"""

import argparse
import base64
import hashlib
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.config = {"clientId": "", "scope": "6 10 11", "expiresIn": 3600, "rotate": False, "approve": True,
                       "revokeOnRefresh": False, "account": None, "stock": None, "orders": [], "tokenType": "Bearer"}
        self.codes = {}
        self.refresh_tokens = set()
        self.access_tokens = set()
        self.scripts = {}  # path → list of {status, body, stallHead, stallBody}
        self.log = []
        self.issued = []  # every secret handed out: codes, access and refresh tokens
        self.sim = None  # the order simulator, once configured
        self.quote_scripts = []  # answers of the next quote requests


TERMINAL = {"FilledStatus", "ExpiredStatus", "RejectedStatus", "CanceledStatus", "PartialWithdrawal"}


def decimal(value):
    """A decimal text as the broker writes it: no exponent, no trailing zeros."""
    text = ("%.6f" % value).rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


class Simulator:
    """The account and its orders. Steps are {"status": …, "executed": n}; an executed of -1 is the
    whole quantity, a missing one keeps what was executed before."""

    def __init__(self, config):
        self.net_assets = float(config.get("netAssets", 100000))
        self.cash = float(config.get("cash", 60000))
        self.positions = {k: float(v) for k, v in config.get("positions", {}).items()}
        self.prices = {k: float(v) for k, v in config.get("prices", {}).items()}
        self.order_script = config.get("orderScript", [{"status": "NewStatus", "executed": 0},
                                                        {"status": "FilledStatus", "executed": -1}])
        self.cancel_script = config.get("cancelScript", [{"status": "WaitToCancel"},
                                                          {"status": "CanceledStatus"}])
        self.position_lag = int(config.get("positionLag", 0))  # negative: never
        # The order fills as its cancellation arrives, which the broker then refuses; its detail shows
        # the fill this many reads later.
        self.fill_on_cancel = bool(config.get("fillOnCancel", False))
        self.fill_on_cancel_late = int(config.get("fillOnCancelLate", 0))
        self.next_id = int(config.get("firstOrderId", 701000))
        self.extra_orders = list(config.get("extraOrders", []))
        self.times = config.get("orderTimes", ["1773154800", "1773154805"])
        self.orders = []

    def balances(self):
        cash = decimal(self.cash)
        return {"code": 0, "data": {"list": [{
            "currency": "USD", "net_assets": decimal(self.net_assets), "total_cash": cash, "buy_power": cash,
            "init_margin": "0", "maintenance_margin": "0",
            "cash_infos": [{"currency": "USD", "available_cash": cash}]}]}}

    def stock(self):
        self.book_fills()
        items = [{"symbol": symbol + ".US", "currency": "USD", "quantity": decimal(shares),
                  "available_quantity": decimal(shares), "cost_price": "1"}
                 for symbol, shares in sorted(self.positions.items()) if shares != 0]
        return {"code": 0, "data": {"list": [{"account_channel": "lb", "stock_info": items}]}}

    def book_fills(self):
        """One position read passes: terminal orders whose lag is over move the positions and the cash."""
        if self.position_lag < 0:
            return
        for order in self.orders:
            if order["booked"] or not order["terminal_seen"] or order["executed"] <= 0:
                continue
            if order["reads_left"] > 0:
                order["reads_left"] -= 1
                continue
            order["booked"] = True
            sign = 1 if order["side"] == "Buy" else -1
            self.positions[order["symbol"]] = self.positions.get(order["symbol"], 0) + sign * order["executed"]
            self.cash -= sign * order["executed"] * order["price"]

    def step(self, order):
        return order["steps"][order["at"]]

    def enter(self, order):
        """Applies the current step: its executed shares, and the start of the position lag at an end."""
        step = self.step(order)
        if "executed" in step:
            order["executed"] = order["quantity"] if step["executed"] == -1 else float(step["executed"])
        if step["status"] in TERMINAL and not order["terminal_seen"]:
            order["terminal_seen"] = True
            order["reads_left"] = self.position_lag

    def view(self, order):
        executed = order["executed"]
        return {"order_id": order["id"], "symbol": order["symbol"] + ".US", "side": order["side"],
                "quantity": decimal(order["quantity"]), "executed_quantity": decimal(executed),
                "price": decimal(order["price"]), "executed_price": decimal(order["price"]) if executed > 0 else "0",
                "status": self.step(order)["status"], "submitted_at": self.times[0], "updated_at": self.times[1],
                "remark": order["body"].get("remark", ""), "msg": self.step(order).get("msg", "")}

    def place(self, body):
        """The order id of this client request id: one order, whatever the repetitions."""
        key = body.get("client_request_id", "")
        for order in self.orders:
            if order["body"].get("client_request_id", "") == key:
                return order["id"]
        symbol = body.get("symbol", "")
        order = {"id": str(self.next_id), "body": body, "symbol": symbol[:-3] if symbol.endswith(".US") else symbol,
                 "side": body.get("side", ""), "quantity": float(body.get("submitted_quantity", "0")),
                 "price": float(body.get("submitted_price", "0")), "steps": [dict(s) for s in self.order_script],
                 "at": 0, "executed": 0.0, "terminal_seen": False, "booked": False, "reads_left": 0}
        self.next_id += 1
        self.enter(order)
        self.orders.append(order)
        return order["id"]

    def find(self, order_id):
        for order in self.orders:
            if order["id"] == order_id:
                return order
        return None

    def detail(self, order_id):
        """The order as it is now; the read moves it one step on (the last step stays)."""
        order = self.find(order_id)
        if order is None:
            for extra in self.extra_orders:
                if extra.get("order_id") == order_id:
                    return {"code": 0, "data": extra}
            return {"code": 603001, "message": "order not found"}
        reply = {"code": 0, "data": self.view(order)}
        if order["at"] + 1 < len(order["steps"]):
            order["at"] += 1
            self.enter(order)
        return reply

    def today(self, order_id=None):
        orders = self.extra_orders + [self.view(order) for order in self.orders]
        if order_id is not None:
            orders = [order for order in orders if order.get("order_id") == order_id]
        return {"code": 0, "data": {"orders": orders}}

    def cancel(self, order_id):
        order = self.find(order_id)
        if order is None or self.step(order)["status"] in TERMINAL:
            return {"code": 603002, "message": "order cannot be cancelled"}
        if self.fill_on_cancel:
            shown = [dict(self.step(order))] * self.fill_on_cancel_late
            order["steps"] = order["steps"][:order["at"]] + shown + [{"status": "FilledStatus", "executed": -1}]
            self.enter(order)
            return {"code": 603002, "message": "order cannot be cancelled"}
        order["steps"] = order["steps"][:order["at"] + 1] + [dict(s) for s in self.cancel_script]
        return {"code": 0, "message": "success"}

    def quote_records(self, symbols):
        return [{"symbol": symbol, "last_done": "%.2f" % self.prices[symbol[:-3]]}
                for symbol in symbols if symbol[:-3] in self.prices]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeLongbridge"

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        super().setup()
        # A reply's head and body go out as separate writes: without this, each waits for the
        # client's delayed acknowledgement of the previous one.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body, headers=None, stall_head=0, stall_body=0):
        if stall_head:
            time.sleep(stall_head)
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        if stall_body:
            time.sleep(stall_body)
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def record(self, method, path, query, form, body=""):
        with self.state.lock:
            self.state.log.append({"method": method, "path": path, "query": query, "form": form,
                                   "body": body,
                                   "at": time.monotonic(),
                                   "authorization": self.headers.get("Authorization"),
                                   "contentType": self.headers.get("Content-Type"),
                                   "accept": self.headers.get("Accept")})

    def scripted(self, method, path):
        with self.state.lock:
            for key in (method + " " + path, path):
                queue = self.state.scripts.get(key)
                if queue:
                    return queue.pop(0)
            return None

    def drop(self):
        """Ends the connection without a reply head."""
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        body = self.read_body()
        if url.path.startswith("/_control/"):
            return self.control(method, url.path[len("/_control/"):], body)
        form = {}
        if body and method == "POST" and "form-urlencoded" in (self.headers.get("Content-Type") or ""):
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        if url.path == "/_quotes" and method == "POST":
            return self.quotes(body)
        self.record(method, url.path, query, form, body)
        script = self.scripted(method, url.path)
        if script is not None and script.get("pass"):  # this request is answered as usual
            script = None
        if script is not None:
            if script.get("acted"):  # the broker acts on the request; its answer is replaced
                with self.state.lock:
                    self.simulate(method, url.path, query, body)
            if script.get("drop"):
                if script.get("stallHead"):
                    time.sleep(script["stallHead"])
                return self.drop()
            return self.reply(script.get("status", 200), script.get("body", ""), stall_head=script.get("stallHead", 0),
                              stall_body=script.get("stallBody", 0))
        if url.path == "/oauth2/authorize" and method == "GET":
            return self.authorize(query)
        if url.path == "/oauth2/token" and method == "POST":
            return self.token(form)
        if url.path.startswith("/v1/"):
            return self.rest(method, url.path, query, body)
        self.reply(404, json.dumps({"error": "not_found"}))

    def control(self, method, name, body):
        data = json.loads(body) if body else {}
        with self.state.lock:
            if name == "configure":
                self.state.config.update(data)
            elif name == "script":
                self.state.scripts.setdefault(data["path"], []).extend(data["replies"])
            elif name == "simulate":
                self.state.sim = None if data.get("off") else Simulator(data)
            elif name == "grant":
                self.state.access_tokens.add(data["accessToken"])
                if data.get("refreshToken"):
                    self.state.refresh_tokens.add(data["refreshToken"])
            elif name == "quotes":
                self.state.quote_scripts.extend(data["replies"])
            elif name == "orders":
                orders = [self.state.sim.view(o) for o in self.state.sim.orders] if self.state.sim else []
                return self.reply(200, json.dumps(orders))
            elif name == "log":
                return self.reply(200, json.dumps(self.state.log))
            elif name == "issued":
                return self.reply(200, json.dumps(self.state.issued))
            else:
                return self.reply(404, "{}")
        self.reply(200, "{}")

    def authorize(self, query):
        config = self.state.config
        problems = []
        if query.get("response_type") != "code":
            problems.append("response_type")
        if query.get("client_id") != config["clientId"]:
            problems.append("client_id")
        if query.get("code_challenge_method") != "S256" or len(query.get("code_challenge", "")) != 43:
            problems.append("code_challenge")
        redirect = query.get("redirect_uri", "")
        if not redirect.startswith("http://127.0.0.1:") or "state" not in query:
            problems.append("redirect_uri")
        if problems:
            return self.reply(400, json.dumps({"error": "invalid_request", "fields": problems}))
        if not config["approve"]:
            target = redirect + "?" + urllib.parse.urlencode({"error": "access_denied", "state": query["state"]})
        else:
            code = secrets.token_urlsafe(16)
            with self.state.lock:
                self.state.codes[code] = {"challenge": query["code_challenge"], "redirect": redirect,
                                          "client": query["client_id"]}
                self.state.issued.append(code)
            target = redirect + "?" + urllib.parse.urlencode({"code": code, "state": query["state"]})
        self.reply(302, "", headers={"Location": target})

    def issue(self, with_refresh):
        config = self.state.config
        access = secrets.token_urlsafe(24)
        reply = {"access_token": access, "token_type": config["tokenType"], "expires_in": config["expiresIn"],
                 "scope": config["scope"]}
        with self.state.lock:
            self.state.access_tokens.add(access)
            self.state.issued.append(access)
            if with_refresh:
                refresh = secrets.token_urlsafe(24)
                self.state.refresh_tokens.add(refresh)
                self.state.issued.append(refresh)
                reply["refresh_token"] = refresh
        return reply

    def token(self, form):
        config = self.state.config
        if form.get("client_id") != config["clientId"]:
            return self.reply(400, json.dumps({"error": "invalid_client"}))
        grant = form.get("grant_type")
        if grant == "authorization_code":
            with self.state.lock:
                issued = self.state.codes.pop(form.get("code", ""), None)
            if (issued is None or issued["redirect"] != form.get("redirect_uri")
                    or s256(form.get("code_verifier", "")) != issued["challenge"]):
                return self.reply(400, json.dumps({"error": "invalid_grant"}))
            return self.reply(200, json.dumps(self.issue(True)))
        if grant == "refresh_token":
            presented = form.get("refresh_token", "")
            with self.state.lock:
                known = presented in self.state.refresh_tokens
                if known and config["rotate"]:
                    self.state.refresh_tokens.discard(presented)
                if known and config["revokeOnRefresh"]:  # the access tokens handed out before stop working
                    self.state.access_tokens.clear()
            if not known:
                return self.reply(400, json.dumps({"error": "invalid_grant"}))
            return self.reply(200, json.dumps(self.issue(config["rotate"])))
        self.reply(400, json.dumps({"error": "unsupported_grant_type"}))

    def simulate(self, method, path, query, body):
        """The simulator's answer (the state lock held), none without a simulator or for another path."""
        sim = self.state.sim
        if sim is None:
            return None
        if path == "/v1/asset/account" and method == "GET":
            return sim.balances()
        if path == "/v1/asset/stock" and method == "GET":
            return sim.stock()
        if path == "/v1/trade/order/today" and method == "GET":
            return sim.today(query.get("order_id"))
        if path == "/v1/trade/order":
            if method == "GET":
                return sim.detail(query.get("order_id", ""))
            try:
                data = json.loads(body or "{}")
            except ValueError:
                return {"code": 400, "message": "invalid body"}
            if method == "POST":
                return {"code": 0, "message": "success", "data": {"order_id": sim.place(data)}}
            if method == "DELETE":
                return sim.cancel(str(data.get("order_id", "")))
        return None

    def quotes(self, body):
        """The command harness's quote connection: the next scripted answer, else the simulator's prices.
        An answer is {"records": […]}, {"error": text, "simple": text} or {"stallSeconds": n}; one with
        none of them has the simulator's prices (and may carry, say, {"advanceClockSeconds": n})."""
        symbols = json.loads(body or "{}").get("symbols", [])
        with self.state.lock:
            self.state.log.append({"method": "POST", "path": "/_quotes", "query": {}, "form": {}, "body": body,
                                   "at": time.monotonic(), "authorization": self.headers.get("Authorization"),
                                   "contentType": self.headers.get("Content-Type"), "accept": None})
            if self.state.quote_scripts:
                answer = self.state.quote_scripts.pop(0)
                if self.state.sim is not None and not {"records", "error", "stallSeconds"} & set(answer):
                    answer = dict(answer, records=self.state.sim.quote_records(symbols))
            elif self.state.sim is not None:
                answer = {"records": self.state.sim.quote_records(symbols)}
            else:
                answer = {"records": []}
        self.reply(200, json.dumps(answer))

    def rest(self, method, path, query, body=""):
        bearer = self.headers.get("Authorization", "")
        with self.state.lock:
            allowed = bearer.startswith("Bearer ") and bearer[7:] in self.state.access_tokens
            config = dict(self.state.config)
        if not allowed:
            return self.reply(401, json.dumps({"code": 401, "message": "unauthorized"}))
        with self.state.lock:
            simulated = self.simulate(method, path, query, body)
        if simulated is not None:
            return self.reply(200, json.dumps(simulated))
        if path == "/v1/asset/account":
            return self.reply(200, json.dumps(config["account"] or {"code": 0, "data": {"list": []}}))
        if path == "/v1/asset/stock":
            return self.reply(200, json.dumps(config["stock"] or {"code": 0, "data": {"list": []}}))
        if path == "/v1/trade/order/today":
            return self.reply(200, json.dumps({"code": 0, "data": {"orders": config["orders"]}}))
        if path == "/v1/trade/order" and method == "GET":
            for order in config["orders"]:
                if order.get("order_id") == query.get("order_id"):
                    return self.reply(200, json.dumps({"code": 0, "data": order}))
            return self.reply(200, json.dumps({"code": 603001, "message": "order not found"}))
        self.reply(404, json.dumps({"code": 404}))


def make_server(cert, key, port=0):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.state = State()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = make_server(args.tls_cert, args.tls_key, args.port)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
