#!/usr/bin/env python3
"""A loopback fake of the Kestrova web service for page tests.

It speaks the desktop API (bootstrap, strategies, kill switch, execution context, research), the
public catalog and the device-authorization endpoints with their status codes, sends a request id
with every answer, requires the desktop client version header, and answers CORS preflights. Tests
steer it through /__control/: approve a device code, queue scripted answers for a path, read the
requests it received, reset.
"""
import argparse
import json
import secrets
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

VERSION_HEADER = "X-ZRK-Desktop-Client-Version"
REQUEST_ID_HEADER = "X-ZRK-Request-ID"

STRATEGIES = [
    {
        "id": "fake-momentum",
        "name": "Fake Momentum",
        "market": "US_ETF",
        "accessSource": "platform_membership",
        "executionAvailable": True,
    },
    {
        "id": "fake-income",
        "name": "Fake Income",
        "market": "us",
        "accessSource": "strategy_access",
        "executionAvailable": True,
    },
    {
        "id": "fake-hk",
        "name": "Fake Hong Kong",
        "market": "HK",
        "accessSource": "public_research",
        "executionAvailable": False,
        "executionUnavailableReason": "market_not_supported",
    },
]


def iso(moment):
    return moment.astimezone(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def now():
    return datetime.now(timezone.utc)


class State:
    def __init__(self, device_ttl, interval):
        self.lock = threading.RLock()
        self.device_ttl = device_ttl
        self.interval = interval
        self.reset()

    def reset(self):
        self.devices = {}  # device code -> {userCode, expiresAt, approved user or None}
        self.tokens = {}  # token -> {user, expiresAt, revoked}
        self.requests = []
        self.scripted = {}  # path -> list of scripted answers
        self.request_counter = 0
        self.kill_switch = {
            "disabled": False,
            "disabledStrategyIds": [],
            "revokedSignalIds": [],
            "minClientVersion": "0.1.0",
        }


class Handler(BaseHTTPRequestHandler):
    server_version = "FakeKestrova/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    @property
    def state(self):
        return self.server.state

    # ---- plumbing ---------------------------------------------------------------------------------

    def cors_headers(self):
        origin = self.headers.get("Origin")
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        self.send_header("Vary", "Origin")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", f"Authorization, Content-Type, {VERSION_HEADER}")
        self.send_header("Access-Control-Expose-Headers", REQUEST_ID_HEADER)

    def answer(self, status, body=None, raw=None, headers=None, request_id=True):
        data = raw.encode() if raw is not None else (b"" if body is None else json.dumps(body).encode())
        self.send_response(status)
        self.cors_headers()
        if request_id:
            with self.state.lock:
                self.state.request_counter += 1
                rid = f"req-{self.state.request_counter:04d}"
            self.send_header(REQUEST_ID_HEADER, rid)
        if raw is None and body is not None:
            self.send_header("Content-Type", "application/json")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def error(self, status, text):
        self.answer(status, {"error": text})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return None, raw
        try:
            return json.loads(raw), raw
        except ValueError:
            return ValueError, raw

    def bearer_user(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        token = header[len("Bearer "):]
        with self.state.lock:
            record = self.state.tokens.get(token)
            if not record or record["revoked"] or record["expiresAt"] <= now():
                return None
            return record["user"]

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors_headers()
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        url = urlsplit(self.path)
        path = url.path
        body, raw = self.read_body() if method == "POST" else (None, b"")
        if path.startswith("/__control/"):
            return self.control(method, path[len("/__control/"):], body)
        if path == "/device":
            return self.device_page(parse_qs(url.query))
        with self.state.lock:
            self.state.requests.append(
                {
                    "method": method,
                    "path": path,
                    "query": url.query,
                    "version": self.headers.get(VERSION_HEADER),
                    "authorization": self.headers.get("Authorization"),
                    "contentType": self.headers.get("Content-Type"),
                    "body": raw.decode("utf-8", "replace"),
                }
            )
            queue = self.state.scripted.get(path)
            scripted = queue.pop(0) if queue else None
        if self.headers.get(VERSION_HEADER) is None:
            return self.error(400, "Missing desktop client version")
        if scripted is not None:
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            return self.answer(
                int(scripted.get("status", 200)),
                body=scripted.get("json"),
                raw=scripted.get("raw"),
                headers=scripted.get("headers"),
                request_id=scripted.get("requestId", True),
            )
        if body is ValueError:
            return self.error(400, "Request body is not JSON")
        route = ROUTES.get((method, path))
        if route:
            return route(self, body)
        parts = [unquote(part) for part in path.split("/")]
        # /api/strategies/{id}/series|signals
        if method == "GET" and len(parts) == 5 and parts[1:3] == ["api", "strategies"]:
            return self.public_research(parts[3], parts[4])
        # /api/desktop/v1/strategies/{id}/research|signal
        if method == "GET" and len(parts) == 7 and parts[1:5] == ["api", "desktop", "v1", "strategies"]:
            return self.desktop_strategy(parts[5], parts[6])
        return self.error(404, f"No route for {method} {path}")

    # ---- control ----------------------------------------------------------------------------------

    def control(self, method, name, body):
        state = self.state
        if name == "reset" and method == "POST":
            with state.lock:
                state.reset()
            return self.answer(200, {"ok": True}, request_id=False)
        if name == "requests":
            with state.lock:
                return self.answer(200, state.requests, request_id=False)
        if name == "script" and method == "POST":
            with state.lock:
                state.scripted.setdefault(body["path"], []).extend(body["responses"])
            return self.answer(200, {"ok": True}, request_id=False)
        if name == "approve" and method == "POST":
            user = body.get("user") or {"id": "user-fake-1", "email": "trader@example.test"}
            with state.lock:
                for device in state.devices.values():
                    if device["userCode"] == body.get("userCode") or body.get("userCode") is None:
                        device["approved"] = user
                        return self.answer(200, {"ok": True}, request_id=False)
            return self.answer(404, {"error": "No such device authorization"}, request_id=False)
        if name == "token" and method == "POST":
            user = (body or {}).get("user") or {"id": "user-fake-1", "email": "trader@example.test"}
            token = "tok-" + secrets.token_urlsafe(18)
            expires = now() + timedelta(hours=12)
            with state.lock:
                state.tokens[token] = {"user": user, "expiresAt": expires, "revoked": False}
            return self.answer(200, {"accessToken": token, "expiresAt": iso(expires), "user": user}, request_id=False)
        if name == "devices":
            with state.lock:
                devices = [
                    {"deviceCode": code, "userCode": d["userCode"], "approved": d["approved"] is not None}
                    for code, d in state.devices.items()
                ]
            return self.answer(200, devices, request_id=False)
        if name == "kill-switch" and method == "POST":
            with state.lock:
                state.kill_switch.update(body)
            return self.answer(200, {"ok": True}, request_id=False)
        return self.answer(404, {"error": "unknown control"}, request_id=False)

    def device_page(self, query):
        code = (query.get("user_code") or [""])[0]
        html = f"<!doctype html><title>Approve Kestrova Desktop</title><h1>Approve device {code}</h1>"
        self.answer(200, raw=html, headers={"Content-Type": "text/html; charset=utf-8"}, request_id=False)

    # ---- device authorization ---------------------------------------------------------------------

    def device_start(self, body):
        if not isinstance(body, dict) or not body.get("clientName") or not body.get("clientVersion"):
            return self.error(400, "clientName and clientVersion are required")
        device_code = secrets.token_urlsafe(24)
        user_code = f"{secrets.randbelow(10000):04d}-{secrets.randbelow(10000):04d}"
        expires = now() + timedelta(seconds=self.state.device_ttl)
        with self.state.lock:
            self.state.devices[device_code] = {"userCode": user_code, "expiresAt": expires, "approved": None}
        host = self.headers.get("Host")
        self.answer(
            200,
            {
                "deviceCode": device_code,
                "userCode": user_code,
                "verificationUriComplete": f"http://{host}/device?user_code={user_code}",
                "expiresAt": iso(expires),
                "intervalSeconds": self.state.interval,
            },
        )

    def device_token(self, body):
        code = body.get("deviceCode") if isinstance(body, dict) else None
        with self.state.lock:
            device = self.state.devices.get(code)
            if device is None:
                return self.error(400, "Device code is invalid")
            if device["expiresAt"] <= now():
                return self.error(400, "Device code expired")
            if device["approved"] is None:
                return self.answer(202, {"status": "pending"})
            token = "tok-" + secrets.token_urlsafe(18)
            expires = now() + timedelta(hours=12)
            self.state.tokens[token] = {"user": device["approved"], "expiresAt": expires, "revoked": False}
            del self.state.devices[code]
        self.answer(200, {"accessToken": token, "expiresAt": iso(expires), "user": device["approved"]})

    def session_revoke(self, body):
        header = self.headers.get("Authorization", "")
        token = header[len("Bearer "):] if header.startswith("Bearer ") else None
        with self.state.lock:
            record = self.state.tokens.get(token)
            if record is None or record["revoked"]:
                return self.error(401, "Desktop session expired")
            record["revoked"] = True
            if isinstance(body, dict) and body.get("all"):
                for other in self.state.tokens.values():
                    if other["user"].get("id") == record["user"].get("id"):
                        other["revoked"] = True
        self.answer(200, {"revoked": True})

    # ---- desktop API ------------------------------------------------------------------------------

    def kill_switch_body(self):
        with self.state.lock:
            return dict(self.state.kill_switch, serverTime=iso(now()))

    def authorized(self):
        user = self.bearer_user()
        if user is None:
            self.error(401, "Desktop session expired")
        return user

    def bootstrap(self, _body):
        user = self.authorized()
        if user is not None:
            self.answer(200, {"user": user, "killSwitch": self.kill_switch_body()})

    def strategies(self, _body):
        if self.authorized() is not None:
            self.answer(200, {"strategies": STRATEGIES})

    def kill_switch(self, _body):
        if self.authorized() is not None:
            self.answer(200, {"killSwitch": self.kill_switch_body()})

    def execution_context(self, body):
        if self.authorized() is None:
            return
        if not isinstance(body, dict) or not isinstance(body.get("strategies"), list):
            return self.error(400, "strategies are required")
        results = [
            {"strategyId": item.get("strategyId"), "issue": {"reason": "signal_not_published", "status": 404}}
            for item in body["strategies"]
        ]
        self.answer(200, {"results": results, "killSwitch": self.kill_switch_body()})

    def desktop_strategy(self, strategy_id, what):
        if self.authorized() is None:
            return
        if strategy_id not in {s["id"] for s in STRATEGIES}:
            return self.error(404, "Strategy not found")
        if what == "research":
            return self.answer(200, research(strategy_id))
        return self.error(404, "Signal not published")

    # ---- public catalog ---------------------------------------------------------------------------

    def public_strategies(self, _body):
        items = []
        for s in STRATEGIES:
            items.append(
                {
                    "id": s["id"],
                    "name": s["name"],
                    "market": s["market"],
                    "accessLevel": "member",
                    "benchmarkLabel": "SPY",
                    "cagr": 0.12,
                    "calmar": 0.8,
                    "category": "ETF Rotation",
                    "difficulty": "intermediate",
                    "maxDrawdown": -0.15,
                    "publishedAt": "2026-07-20",
                    "riskLevel": "Moderate",
                    "sharpe": 1.0,
                    "sourceUpdatedAt": "2026-07-24",
                    "status": "published",
                    "summary": "A fake strategy for tests.",
                    "internalNote": "not for the desktop",
                }
            )
        self.answer(200, {"strategies": items})

    def public_research(self, strategy_id, what):
        if strategy_id not in {s["id"] for s in STRATEGIES}:
            return self.error(404, "Strategy not found")
        data = research(strategy_id)
        if what == "series":
            return self.answer(200, {"access": data["access"], "series": data["series"]})
        if what == "signals":
            data.pop("series")
            return self.answer(200, data)
        return self.error(404, "No route")


def research(strategy_id):
    holding = {
        "action": "hold",
        "date": "2026-07-24",
        "note": None,
        "positions": [{"asset": "SPY", "weight": 1}],
        "releasedAt": iso(now()),
        "releaseLabel": "U.S. market open",
        "selectedAsset": "SPY",
        "targetWeight": 1,
    }
    return {
        "access": "member",
        "chartHoldings": [holding],
        "currentHolding": holding,
        "generatedAt": iso(now()),
        "prediction": None,
        "recentHoldings": [holding],
        "series": [
            {"date": "2026-07-23", "equityValue": 100, "benchmarkValue": 100, "drawdownValue": 0},
            {"date": "2026-07-24", "equityValue": 101.5, "benchmarkValue": 100.4, "drawdownValue": 0},
        ],
    }


ROUTES = {
    ("POST", "/api/desktop/v1/auth/device/start"): Handler.device_start,
    ("POST", "/api/desktop/v1/auth/device/token"): Handler.device_token,
    ("POST", "/api/desktop/v1/auth/session/revoke"): Handler.session_revoke,
    ("GET", "/api/desktop/v1/bootstrap"): Handler.bootstrap,
    ("GET", "/api/desktop/v1/strategies"): Handler.strategies,
    ("GET", "/api/desktop/v1/kill-switch"): Handler.kill_switch,
    ("POST", "/api/desktop/v1/execution-context"): Handler.execution_context,
    ("GET", "/api/strategies"): Handler.public_strategies,
}


def make_server(port=0, device_ttl=600, interval=1):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.state = State(device_ttl, interval)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--device-ttl", type=int, default=600, help="seconds a device code lives")
    parser.add_argument("--interval", type=int, default=1, help="device poll interval in seconds")
    args = parser.parse_args()
    server = make_server(args.port, args.device_ttl, args.interval)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
