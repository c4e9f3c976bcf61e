#!/usr/bin/env python3
"""A loopback fake of the Kestrova web service for page tests.

It speaks the desktop API (bootstrap, strategies, kill switch, execution context, research), the
public catalog and the device-authorization endpoints with their status codes, sends a request id
with every answer, requires the desktop client version header, and answers CORS preflights. Tests
steer it through /__control/: approve a device code, queue scripted answers for a path, read the
requests it received, move its clock, reset. With a signing key it signs signals and, for a request
that names an account, an execution authorization.
"""
import argparse
import base64
from decimal import Decimal
import hashlib
import json
import math
import secrets
import ssl
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import ed25519_sign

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


# Seconds added to the machine's clock: tests move the service's time (its server time, the times of
# its signals and authorizations) without touching the machine's.
_clock = {"offset": 0.0}
_clock_lock = threading.Lock()


def now():
    with _clock_lock:
        offset = _clock["offset"]
    return datetime.now(timezone.utc) + timedelta(seconds=offset)


def set_clock_offset(seconds):
    with _clock_lock:
        _clock["offset"] = float(seconds)


V2_SIGNED_FIELDS = [
    "signal_id",
    "strategy_id",
    "signal_version",
    "market",
    "target_mode",
    "target_positions",
    "cash_weight",
    "allowed_instruments",
    "policy_hash",
    "source_updated_at",
    "effective_at",
    "expires_at",
]


def canonical_number(value):
    """A number as ECMAScript's Number::toString writes it (shortest round-trip digits)."""
    if isinstance(value, bool):
        raise TypeError("boolean is not a number")
    if isinstance(value, int):
        value = float(value)
    if not math.isfinite(value):
        raise TypeError("non-finite number in a signed payload")
    if value == 0:
        return "0"
    sign = "-" if value < 0 else ""
    digits_tuple, exponent = Decimal(repr(abs(value))).normalize().as_tuple()[1:]
    digits = "".join(str(d) for d in digits_tuple)
    k = len(digits)
    n = exponent + k  # value = 0.digits × 10^n
    if k <= n <= 21:
        text = digits + "0" * (n - k)
    elif 0 < n <= 21:
        text = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        text = "0." + "0" * (-n) + digits
    else:
        e = n - 1
        mantissa = digits[0] + ("." + digits[1:] if k > 1 else "")
        text = f"{mantissa}e{'+' if e >= 0 else '-'}{abs(e)}"
    return sign + text


def canonical_json(value):
    """The canonical text the page verifies: keys in code-point order, no blanks, shortest numbers."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return canonical_number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(item) for item in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value)
        return "{" + ",".join(json.dumps(key, ensure_ascii=False) + ":" + canonical_json(value[key]) for key in keys) + "}"
    raise TypeError("value cannot be written in a signed payload")


class SignalSigner:
    """Signs version-2 signals with a test key; the page trusts its public half in test builds."""

    def __init__(self, secret_hex, key_id):
        self.secret = bytes.fromhex(secret_hex)
        self.key_id = key_id

    def signal(self, strategy_id, moment):
        symbols = [("SPY", 0.6), ("TLT", 0.35)]
        fields = {
            "signal_id": f"{strategy_id}-{moment.strftime('%Y%m%d')}-001",
            "strategy_id": strategy_id,
            "signal_version": 2,
            "market": "US_ETF",
            "target_mode": "positions",
            "target_positions": [{"symbol": symbol, "weight": weight} for symbol, weight in symbols],
            "cash_weight": 0.05,
            "allowed_instruments": ["SPY", "TLT", "SHV"],
            "policy_hash": "policy_us_etf_long_only_v1",
            "source_updated_at": iso(moment - timedelta(hours=2)),
            "effective_at": iso(moment - timedelta(hours=1)),
            "expires_at": iso(moment + timedelta(hours=22)),
        }
        payload = canonical_json({name: fields[name] for name in V2_SIGNED_FIELDS}).encode()
        return dict(fields, **self.sealed(payload))

    def sealed(self, payload):
        signature = ed25519_sign.sign(self.secret, payload)
        return {
            "payload_hash": hashlib.sha256(payload).hexdigest(),
            "signature": {"algorithm": "Ed25519", "key_id": self.key_id, "value": base64.b64encode(signature).decode()},
        }

    def authorization(self, account_hash, strategy_ids, moment):
        """The service's signed authorization of an execution on one account, valid for ten minutes."""
        payload = canonical_json(
            {
                "account_hash": account_hash,
                "issued_at": iso(moment),
                "expires_at": iso(moment + timedelta(minutes=10)),
                "strategy_ids": sorted(strategy_ids),
            }
        )
        return dict(payload=payload, **self.sealed(payload.encode()))


class State:
    def __init__(self, device_ttl, interval, signer=None):
        self.lock = threading.RLock()
        self.device_ttl = device_ttl
        self.interval = interval
        self.signer = signer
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
        if name == "clock" and method == "POST":
            set_clock_offset((body or {}).get("offsetSeconds", 0))
            return self.answer(200, {"ok": True, "now": iso(now())}, request_id=False)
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
        signer = self.state.signer
        known = {s["id"] for s in STRATEGIES}
        results = []
        for item in body["strategies"]:
            strategy_id = item.get("strategyId") if isinstance(item, dict) else None
            if signer is None or strategy_id not in known:
                results.append({"strategyId": strategy_id, "issue": {"reason": "signal_not_published", "status": 404}})
                continue
            result = {"strategyId": strategy_id, "latestSignal": signer.signal(strategy_id, now())}
            if item.get("mode") != "none":
                result["activeSignal"] = signer.signal(strategy_id, now())
            results.append(result)
        answer = {"results": results, "killSwitch": self.kill_switch_body()}
        account_hash = body.get("accountHash")
        if signer is not None and isinstance(account_hash, str) and account_hash:
            strategy_ids = [item.get("strategyId") for item in body["strategies"] if isinstance(item, dict)]
            answer["executionAuthorization"] = signer.authorization(account_hash, [i for i in strategy_ids if isinstance(i, str)], now())
        self.answer(200, answer)

    def desktop_strategy(self, strategy_id, what):
        if self.authorized() is None:
            return
        if strategy_id not in {s["id"] for s in STRATEGIES}:
            return self.error(404, "Strategy not found")
        if what == "research":
            return self.answer(200, research(strategy_id))
        if what == "signal" and self.state.signer is not None:
            return self.answer(200, {"signal": self.state.signer.signal(strategy_id, now())})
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


def make_server(port=0, device_ttl=600, interval=1, signer=None, tls=None):
    """The fake on 127.0.0.1; with `tls` (certificate chain file, key file) it serves HTTPS."""
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.state = State(device_ttl, interval, signer)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        # The handshake happens in the request's own thread: a client that stalls holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--device-ttl", type=int, default=600, help="seconds a device code lives")
    parser.add_argument("--interval", type=int, default=1, help="device poll interval in seconds")
    parser.add_argument("--signing-key-hex", help="Ed25519 secret key (test key) that signs execution signals")
    parser.add_argument("--signing-key-id", default="signals-test-202601", help="key id named in the signatures")
    parser.add_argument("--tls-cert", help="PEM certificate (chain) to serve HTTPS with")
    parser.add_argument("--tls-key", help="PEM private key of the certificate")
    args = parser.parse_args()
    signer = SignalSigner(args.signing_key_hex, args.signing_key_id) if args.signing_key_hex else None
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    server = make_server(args.port, args.device_ttl, args.interval, signer, tls)
    print(f"listening on {'https' if tls else 'http'}://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
