"""Loopback fake of the broker's OpenAPI hosts over TLS: the API host (reply envelope, one-time
password with its signature check, scripted replies such as 429 or slow answers), the OAuth
authorization and token endpoints (authorization code with PKCE S256, refresh grant) and the geo-test
host. Every request is recorded; tests read the record and script replies through /_fake/… .

Started as a program it makes its certificates (a test CA and leaf certificates) in --folder, prints
one JSON line {"port": …, "ca": …} and serves until killed.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificates(folder):
    """ca.pem; server.pem/.key for 127.0.0.1 and localhost signed by the CA; wrong.pem/.key signed by the
    CA for another name only; foreign.pem/.key from a CA nobody trusts."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def write_key(key, path):
        with open(path, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))

    def make_ca(cn):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn)).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                             content_commitment=False, key_encipherment=False, data_encipherment=False,
                                             key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
                .sign(key, hashes.SHA256()))
        return key, cert

    def make_leaf(ca_key, ca_cert, sans, stem):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name("fake openapi")).issuer_name(ca_cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(ca_key, hashes.SHA256()))
        with open(os.path.join(folder, stem + ".pem"), "wb") as out:
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        write_key(key, os.path.join(folder, stem + ".key"))

    ca_key, ca_cert = make_ca("kestrova test CA")
    with open(os.path.join(folder, "ca.pem"), "wb") as out:
        out.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    make_leaf(ca_key, ca_cert, [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))], "server")
    make_leaf(ca_key, ca_cert, [x509.DNSName("other.example")], "wrong")
    foreign_key, foreign_cert = make_ca("foreign CA")
    make_leaf(foreign_key, foreign_cert,
              [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))], "foreign")


def expected_signature(method, path, query, headers, body, secret):
    """The broker's request signature, computed independently of the client."""
    lower = {k.lower(): v for k, v in headers}
    lines, signed = "", ""
    if "authorization" in lower:
        lines += "authorization:" + lower["authorization"] + "\n"
        signed += "authorization;"
    lines += "x-api-key:" + lower.get("x-api-key", "") + "\n" + "x-timestamp:" + lower.get("x-timestamp", "") + "\n"
    signed += "x-api-key;x-timestamp"
    canonical = "%s|%s|%s|%s|%s|" % (method, path, query, lines, signed)
    if body is not None:
        canonical += hashlib.sha1(body).hexdigest()
    to_sign = "HMAC-SHA256|" + hashlib.sha1(canonical.encode()).hexdigest()
    mac = hmac.new(secret.encode(), to_sign.encode(), hashlib.sha256).hexdigest()
    return "HMAC-SHA256 SignedHeaders=%s, Signature=%s" % (signed, mac)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.script = []          # replies served before the defaults, in order
        self.otp = {"otp": "otp-secret-1", "limit": 10, "online": 0}
        self.app_secret = "app-secret"
        self.codes = {}           # code -> (challenge, redirect_uri, client_id)
        self.token_counter = 0
        self.token_requests = 0
        self.rotate_refresh = True
        self.token_delay = 0.0
        self.expires_in = 3600
        self.token_tag = ""       # appended to every token issued, so that tests can search for them


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def _reply(self, status, body=b"", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_fake/"):
            return self._control(url.path, body)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace") if body is not None else None}
        sig = self.headers.get("X-Api-Signature")
        if sig is not None:
            record["signature_ok"] = sig == expected_signature(self.command, url.path, url.query, self.headers.items(),
                                                               body if body is not None else None, self.state.app_secret)
        with self.state.lock:
            self.state.requests.append(record)
            scripted = self.state.script.pop(0) if self.state.script else None
        if scripted is not None:
            time.sleep(scripted.get("delay", 0))
            headers = scripted.get("headers", {"Content-Type": "application/json"})
            return self._reply(scripted.get("status", 200), scripted.get("body", ""), headers)
        if url.path == "/v1/socket/token":
            if self.server.otp_file:
                # The fake quote server accepts the passwords listed in this file.
                with self.state.lock, open(self.server.otp_file, "a") as out:
                    out.write(str(self.state.otp.get("otp", "")) + "\n")
            return self._reply(200, {"code": 0, "message": "success", "data": self.state.otp},
                               {"Content-Type": "application/json", "x-trace-id": "trace-1"})
        if url.path == "/oauth2/authorize":
            return self._authorize(urllib.parse.parse_qs(url.query))
        if url.path == "/oauth2/token":
            return self._token(urllib.parse.parse_qs((body or b"").decode()))
        self._reply(404, "not found", {"Content-Type": "text/plain"})

    def _authorize(self, q):
        one = lambda k: q.get(k, [None])[0]
        code = "code-" + secrets.token_urlsafe(8)
        with self.state.lock:
            self.state.codes[code] = (one("code_challenge"), one("code_challenge_method"), one("redirect_uri"),
                                      one("client_id"))
        location = one("redirect_uri") + "?" + urllib.parse.urlencode({"code": code, "state": one("state") or ""})
        self._reply(302, "", {"Location": location})

    def _new_token(self, with_refresh=True):
        with self.state.lock:
            self.state.token_counter += 1
            n = self.state.token_counter
            expires_in = self.state.expires_in
            tag = self.state.token_tag
        reply = {"access_token": "access-%d%s" % (n, tag), "token_type": "Bearer", "expires_in": expires_in}
        if with_refresh:
            reply["refresh_token"] = "refresh-%d%s" % (n, tag)
        return reply

    def _token(self, form):
        one = lambda k: form.get(k, [None])[0]
        with self.state.lock:
            self.state.token_requests += 1
            delay = self.state.token_delay
        time.sleep(delay)
        grant = one("grant_type")
        if grant == "refresh_token":
            return self._reply(200, self._new_token(self.state.rotate_refresh), {"Content-Type": "application/json"})
        if grant == "authorization_code":
            with self.state.lock:
                entry = self.state.codes.pop(one("code"), None)
            if entry is None:
                return self._reply(400, {"error": "invalid_grant"}, {"Content-Type": "application/json"})
            challenge, method, redirect, client = entry
            verifier = one("code_verifier") or ""
            computed = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if method != "S256" or computed != challenge or redirect != one("redirect_uri") or client != one("client_id"):
                return self._reply(400, {"error": "invalid_grant", "error_description": "PKCE check failed"},
                                   {"Content-Type": "application/json"})
            return self._reply(200, self._new_token(), {"Content-Type": "application/json"})
        self._reply(400, {"error": "unsupported_grant_type"}, {"Content-Type": "application/json"})

    def _control(self, path, body):
        data = json.loads(body) if body else None
        with self.state.lock:
            if path == "/_fake/requests":
                return self._reply(200, self.state.requests)
            if path == "/_fake/script":
                self.state.script.extend(data)
            elif path == "/_fake/otp":
                self.state.otp = data
            elif path == "/_fake/settings":
                for k, v in data.items():
                    setattr(self.state, k, v)
            elif path == "/_fake/counters":
                return self._reply(200, {"token_requests": self.state.token_requests})
            elif path == "/_fake/reset":
                self.state.requests.clear()
                self.state.script.clear()
                self.state.token_requests = 0
        self._reply(200, {"ok": True})

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


def make_server(cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State()
    server.otp_file = None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--certificate", default="server", choices=["server", "wrong", "foreign"])
    parser.add_argument("--make-certificates", action="store_true")
    parser.add_argument("--otp-file", help="append every one-time password handed out to this file")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the fake is gone (a test that died)")
    args = parser.parse_args()
    if args.exit_with_parent:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
        import parent_watch
        parent_watch.exit_with_parent()
    if args.make_certificates or not os.path.exists(os.path.join(args.folder, "ca.pem")):
        make_certificates(args.folder)
    server = make_server(os.path.join(args.folder, args.certificate + ".pem"),
                         os.path.join(args.folder, args.certificate + ".key"))
    server.otp_file = args.otp_file
    print(json.dumps({"port": server.server_address[1], "ca": os.path.join(args.folder, "ca.pem")}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
