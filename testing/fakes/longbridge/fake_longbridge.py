#!/usr/bin/python3
"""The broker's OAuth server and REST API host on 127.0.0.1 over TLS, for tests.

OAuth: GET /oauth2/authorize checks the PKCE request and redirects to the loopback callback with a
code (or error=access_denied when told to refuse); POST /oauth2/token takes the authorization-code
grant (the S256 challenge is recomputed from the verifier; a mismatch is refused with 400) and the
refresh-token grant (with optional rotation). REST: /v1/asset/account, /v1/asset/stock,
/v1/trade/order and /v1/trade/order/today with bearer tokens the server issued. Replies of the token
endpoint and of each REST path can be scripted (status, body, a stall before the head or the body).
Control: POST /_control/configure, /_control/script; GET /_control/log (every request, in order),
GET /_control/issued (every code, access token and refresh token it handed out).
"""

import argparse
import base64
import hashlib
import json
import secrets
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
                       "account": None, "stock": None, "orders": [], "tokenType": "Bearer"}
        self.codes = {}
        self.refresh_tokens = set()
        self.access_tokens = set()
        self.scripts = {}  # path → list of {status, body, stallHead, stallBody}
        self.log = []
        self.issued = []  # every secret handed out: codes, access and refresh tokens


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeLongbridge"

    def log_message(self, fmt, *args):  # quiet
        pass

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

    def record(self, method, path, query, form):
        with self.state.lock:
            self.state.log.append({"method": method, "path": path, "query": query, "form": form,
                                   "authorization": self.headers.get("Authorization"),
                                   "contentType": self.headers.get("Content-Type"),
                                   "accept": self.headers.get("Accept")})

    def scripted(self, path):
        with self.state.lock:
            queue = self.state.scripts.get(path)
            return queue.pop(0) if queue else None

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
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True)) if body and method == "POST" else {}
        self.record(method, url.path, query, form)
        script = self.scripted(url.path)
        if script is not None:
            return self.reply(script.get("status", 200), script.get("body", ""), stall_head=script.get("stallHead", 0),
                              stall_body=script.get("stallBody", 0))
        if url.path == "/oauth2/authorize" and method == "GET":
            return self.authorize(query)
        if url.path == "/oauth2/token" and method == "POST":
            return self.token(form)
        if url.path.startswith("/v1/"):
            return self.rest(method, url.path, query)
        self.reply(404, json.dumps({"error": "not_found"}))

    def control(self, method, name, body):
        data = json.loads(body) if body else {}
        with self.state.lock:
            if name == "configure":
                self.state.config.update(data)
            elif name == "script":
                self.state.scripts.setdefault(data["path"], []).extend(data["replies"])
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
            if not known:
                return self.reply(400, json.dumps({"error": "invalid_grant"}))
            return self.reply(200, json.dumps(self.issue(config["rotate"])))
        self.reply(400, json.dumps({"error": "unsupported_grant_type"}))

    def rest(self, method, path, query):
        bearer = self.headers.get("Authorization", "")
        with self.state.lock:
            allowed = bearer.startswith("Bearer ") and bearer[7:] in self.state.access_tokens
            config = dict(self.state.config)
        if not allowed:
            return self.reply(401, json.dumps({"code": 401, "message": "unauthorized"}))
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
