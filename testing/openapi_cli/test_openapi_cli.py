#!/usr/bin/env python3
"""Drives openapi_cli through tables of cases, against the loopback fake of the broker's hosts over TLS
with its test CA, and checks that a full run with the most verbose logging writes no secret."""

import hashlib
import importlib.util
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

CLI = None
FAKE = None


def load_fake_module():
    spec = importlib.util.spec_from_file_location("fake_openapi", FAKE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fingerprint(secret):
    return "length=%d sha1=%s" % (len(secret), hashlib.sha1(secret.encode()).hexdigest()[:12])


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrova-openapi-cli-")
        os.mkdir(os.path.join(cls.folder, "fake"))
        cls.fake = subprocess.Popen([sys.executable, FAKE, "--folder", os.path.join(cls.folder, "fake")],
                                    stdout=subprocess.PIPE, text=True)
        info = json.loads(cls.fake.stdout.readline())
        cls.base = "https://127.0.0.1:%d" % info["port"]
        cls.ca = info["ca"]
        cls.tls = ssl.create_default_context(cafile=cls.ca)
        cls.fake_module = load_fake_module()

    @classmethod
    def tearDownClass(cls):
        cls.fake.kill()
        cls.fake.wait()
        cls.fake.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.control("reset")
        self.control("settings", {"token_tag": "", "expires_in": 3600, "token_delay": 0.0,
                                  "token_counter": 0})
        self.control("otp", {"otp": "otp-secret-1", "limit": 10, "online": 0})
        self.home = tempfile.mkdtemp(dir=self.folder, prefix="home-")
        self.work = tempfile.mkdtemp(dir=self.folder, prefix="work-")

    # The fake's control endpoints.
    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + "/_fake/" + path, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=30) as reply:
            return json.loads(reply.read())

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LONGBRIDGE_", "DARIVUDI_"))}
        env.update({"SSL_CERT_FILE": self.ca, "HOME": self.home})
        env.update(extra or {})
        return env

    def hosts(self):
        return ["--api-url", self.base, "--oauth-url", self.base + "/oauth2", "--geo-url", self.base + "/geo"]

    def cli(self, *args, stdin=None, env=None, cwd=None):
        result = subprocess.run([CLI, *args, *self.hosts()], input=stdin, capture_output=True, text=True,
                                env=self.environment(env), cwd=cwd or self.work, timeout=120)
        return result.returncode, result.stdout, result.stderr

    def geo_requests(self):
        return [r for r in self.control("requests") if r["path"] == "/geo"]

    # sign
    def test_sign_prints_the_signature_or_nothing(self):
        base = {"method": "GET", "path": "/v1/socket/token", "query": "", "body": None, "appKey": "key-1",
                "appSecret": "secret-1", "accessToken": "token-1", "timestamp": 1700000000}
        cases = [
            ("with a token", {}, True),
            ("no token", {"accessToken": None}, True),
            ("empty token", {"accessToken": ""}, True),
            ("a body and a query", {"method": "POST", "path": "/v1/trade/order", "query": "a=1&b=%20",
                                    "body": "{\"x\":1}"}, True),
            ("an empty body is a body", {"method": "PUT", "body": ""}, True),
            ("an extension method", {"method": "PURGE"}, True),
            ("a large timestamp", {"timestamp": 18446744073709551615}, True),
            ("\"Bearer\" alone is a token", {"accessToken": "Bearer"}, True),
            ("a bearer token is not signed", {"accessToken": "Bearer us_abc"}, False),
            ("an empty secret is not signed", {"appSecret": ""}, False),
        ]
        for name, change, signed in cases:
            with self.subTest(name):
                request = dict(base, **change)
                code, out, err = self.cli("sign", stdin=json.dumps(request))
                self.assertEqual(code, 0, err)
                if not signed:
                    self.assertEqual(out, "")
                    continue
                headers = []
                if request["accessToken"] is not None:
                    headers.append(("Authorization", request["accessToken"]))
                headers += [("X-Api-Key", request["appKey"]), ("X-Timestamp", str(request["timestamp"]))]
                body = request["body"].encode() if request["body"] is not None else None
                expected = self.fake_module.expected_signature(request["method"], request["path"], request["query"],
                                                               headers, body, request["appSecret"])
                self.assertEqual(out, expected + "\n")

    def test_sign_refuses_bad_input(self):
        for name, text in [("not JSON", "{"), ("an array", "[]"), ("a missing key", '{"method": "GET"}'),
                           ("a negative timestamp", json.dumps({"method": "GET", "path": "/", "query": "",
                                                                "body": None, "appKey": "k", "appSecret": "s",
                                                                "accessToken": None, "timestamp": -1}))]:
            with self.subTest(name):
                code, out, err = self.cli("sign", stdin=text)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith("openapi_cli: "), err)

    # dc-region
    def test_dc_region_table(self):
        cases = [
            ({"appKey": "us_key", "appSecret": "", "accessToken": ""}, "us"),
            ({"appKey": "", "appSecret": "us_secret", "accessToken": ""}, "us"),
            ({"appKey": "", "appSecret": "", "accessToken": "Bearer us_token"}, "us"),
            ({"appKey": "", "appSecret": "", "accessToken": "Bearer Bearer us_token"}, "ap"),
            ({"appKey": "US_key", "appSecret": "", "accessToken": ""}, "ap"),
            ({"appKey": "hk_key", "appSecret": "secret", "accessToken": "token"}, "ap"),
            ({"appKey": "", "appSecret": "", "accessToken": ""}, "ap"),
        ]
        for credentials, expected in cases:
            with self.subTest(credentials):
                code, out, err = self.cli("dc-region", stdin=json.dumps(credentials))
                self.assertEqual((code, out), (0, expected + "\n"), err)

    # region
    def test_region_from_the_environment_or_the_probe(self):
        cases = [
            ("LONGBRIDGE_REGION=cn", {"LONGBRIDGE_REGION": "cn"}, None, None, "cn", False),
            ("any letter case", {"LONGBRIDGE_REGION": "Cn"}, None, None, "cn", False),
            ("global", {"LONGBRIDGE_REGION": "global"}, None, None, "global", False),
            ("other values are global", {"LONGBRIDGE_REGION": "cn "}, None, None, "global", False),
            ("the second prefix", {"DARIVUDI_REGION": "CN"}, None, None, "cn", False),
            ("the first prefix first", {"LONGBRIDGE_REGION": "hk", "DARIVUDI_REGION": "cn"}, None, None, "global",
             False),
            ("the probe answers 2xx", {}, None, 204, "cn", True),
            ("the probe answers 404", {}, None, None, "global", True),
            ("the probe answers 500", {}, None, 500, "global", True),
            ("a .env in the working directory", {}, "work", None, "cn", False),
            ("a .env of a parent is never read", {}, "parent", None, "global", True),
        ]
        for name, env, dotenv, geo_status, expected, probed in cases:
            with self.subTest(name):
                self.control("reset")
                if geo_status is not None:
                    self.control("script", [{"status": geo_status, "body": ""}])
                parent = tempfile.mkdtemp(dir=self.folder, prefix="parent-")
                work = os.path.join(parent, "work")
                os.mkdir(work)
                if dotenv is not None:
                    with open(os.path.join(work if dotenv == "work" else parent, ".env"), "w") as out:
                        out.write("# region\nexport LONGBRIDGE_REGION='cn'\n")
                code, out, err = self.cli("region", env=env, cwd=work)
                self.assertEqual((code, out), (0, expected + "\n"), err)
                self.assertEqual(len(self.geo_requests()), 1 if probed else 0)

    # reply-read
    def test_reply_read_table(self):
        # 128 levels in all, the envelope's object included.
        deep = "[" * 127 + "]" * 127
        too_deep = "[" * 128 + "]" * 128
        cases = [
            ("envelope", '{"code":0,"message":"ok","data":{"a":[1,2]}}', 0,
             'OpenApiResponse { code: 0, message: "ok", data: Some("{\\"a\\":[1,2]}") }\n'),
            ("envelope", '{"code":7,"message":"bad","data":null}', 0,
             'OpenApiResponse { code: 7, message: "bad", data: None }\n'),
            ("envelope", '{"code":0,"message":"ok","data":' + deep + "}", 0,
             'OpenApiResponse { code: 0, message: "ok", data: Some("' + deep + '") }\n'),
            ("envelope", '{"code":0,"message":"ok","data":' + too_deep + "}", 1,
             "error: recursion limit exceeded at line 1 column 160\n"),
            ("envelope", '{"code":0,\n "code":1,"message":"m"}', 1, "error: duplicate field `code` at line 2 column 9\n"),
            ("envelope", '{"code":2147483648,"message":"m"}', 1,
             "error: invalid value: integer `2147483648`, expected i32 at line 1 column 9\n"),
            ("envelope", '{"code":0,"message":"m"} x', 1, "error: trailing characters at line 1 column 26\n"),
            ("otp", '{"otp":"abc","limit":10,"online":3}', 0, 'OtpResponse { otp: "abc", limit: 10, online: 3 }\n'),
            ("otp", '{"otp":"abc","limit":10}', 1, "error: missing field `online` at line 1 column 24\n"),
            ("oauth-token", '{"access_token":"a","token_type":"MAC","expires_in":60,"scope":"x y"}', 0,
             'OAuthTokenReply { access_token: "a", token_type: Mac, expires_in: Some(60), refresh_token: None, '
             'scope: Some(["x", "y"]) }\n'),
            ("oauth-token", '{"access_token":"a","token_type":"bearer","expires_in":-1}', 1,
             "error: invalid value: integer `-1`, expected u64 at line 1 column 56\nat: expires_in\n"),
            ("oauth-error", '{"error":"invalid_grant","error_description":"expired"}', 0,
             'OAuthErrorReply { error: InvalidGrant, error_description: Some("expired"), error_uri: None }\n'),
            ("oauth-error", '{"error":"slow_down"}', 0,
             'OAuthErrorReply { error: Extension("slow_down"), error_description: None, error_uri: None }\n'),
        ]
        for kind, body, expected_code, expected in cases:
            with self.subTest(kind=kind, body=body[:60]):
                code, out, err = self.cli("reply-read", kind, stdin=body)
                self.assertEqual((code, out), (expected_code, expected), err)

    # otp
    def key_credentials(self, secret="app-secret", token="access-token-key-mode"):
        return json.dumps({"appKey": "app-key", "appSecret": secret, "accessToken": token})

    def test_otp_in_key_mode(self):
        otp = "otp-" + secrets.token_hex(8)
        cases = [
            ("granted", {"otp": otp, "limit": 2, "online": 1}, [], 0, "otp " + fingerprint(otp) + "\n", 1),
            ("after a 429", {"otp": otp, "limit": 2, "online": 1},
             [{"status": 429, "body": "slow down", "headers": {"Content-Type": "text/plain"}}], 0,
             "otp " + fingerprint(otp) + "\n", 2),
            ("at the connection limit", {"otp": otp, "limit": 2, "online": 2}, [], 1,
             "error: connections limitation is hit, limit = 2, online = 2\n", 1),
            ("an API error", {"otp": otp, "limit": 2, "online": 0},
             [{"status": 200, "body": '{"code":401003,"message":"token expired"}',
               "headers": {"Content-Type": "application/json", "x-trace-id": "t-9"}}], 1,
             "error: openapi error: code=401003: token expired\n", 1),
        ]
        for name, record, script, expected_code, expected, requests in cases:
            with self.subTest(name):
                self.control("reset")
                self.control("otp", record)
                if script:
                    self.control("script", script)
                code, out, err = self.cli("otp", stdin=self.key_credentials(), env={"LONGBRIDGE_REGION": "global"})
                self.assertEqual((code, out), (expected_code, expected), err)
                recorded = [r for r in self.control("requests") if r["path"] == "/v1/socket/token"]
                self.assertEqual(len(recorded), requests)
                self.assertTrue(all(r["signature_ok"] for r in recorded))

    # OAuth
    def browse(self, process):
        """The scripted browser: opens the address the program shows, follows the broker's redirect to the
        loopback callback and returns the callback page."""
        line = process.stdout.readline()
        match = re.match(r"Open this address in a browser to authorize: (\S+)\n", line)
        self.assertIsNotNone(match, line)
        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=self.tls))
        with self.assertRaises(urllib.error.HTTPError) as redirect:
            opener.open(match.group(1), timeout=30)
        self.assertEqual(redirect.exception.code, 302)
        location = redirect.exception.headers["Location"]
        redirect.exception.close()
        with urllib.request.urlopen(location, timeout=30) as page:
            return match.group(1), page.read().decode()

    def authorize(self, client_id, extra_env=None, log_level="warn"):
        process = subprocess.Popen([CLI, "oauth-authorize", "--client-id", client_id, "--callback-port", "0",
                                    "--timeout", "120", "--log-level", log_level, *self.hosts()],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.environment(extra_env), cwd=self.work)
        errors = []
        reader = threading.Thread(target=lambda: errors.append(process.stderr.read()))
        reader.start()
        try:
            url, page = self.browse(process)
            rest = process.stdout.read()
            code = process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            reader.join()
            process.stdout.close()
            process.stderr.close()
        return code, url, page, rest, errors[0]

    def token_file(self, client_id):
        return os.path.join(self.home, ".longbridge", "openapi", "tokens", client_id)

    def test_authorize_refresh_and_otp_with_the_stored_token(self):
        code, url, page, out, err = self.authorize("client-a")
        self.assertEqual(code, 0, err)
        self.assertIn("Authorization Successful", page)
        self.assertIn("code_challenge_method=S256", url)
        self.assertEqual(out, "authorized expires_at=%s access_token %s refresh_token %s\n" % (
            re.search(r"expires_at=(\d+)", out).group(1), fingerprint("access-1"), fingerprint("refresh-1")))
        path = self.token_file("client-a")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as stored:
            self.assertEqual(json.load(stored)["refresh_token"], "refresh-1")

        code, out, err = self.cli("oauth-refresh", "--client-id", "client-a")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("refreshed "), out)
        self.assertIn("access_token " + fingerprint("access-2"), out)
        with open(path) as stored:
            self.assertEqual(json.load(stored)["access_token"], "access-2")

        code, out, err = self.cli("otp", "--client-id", "client-a")
        self.assertEqual((code, out), (0, "otp " + fingerprint("otp-secret-1") + "\n"), err)
        otp_request = [r for r in self.control("requests") if r["path"] == "/v1/socket/token"][-1]
        self.assertIn(["Authorization", "Bearer access-2"], otp_request["headers"])

    def test_oauth_failures(self):
        code, out, _ = self.cli("oauth-refresh", "--client-id", "nobody")
        self.assertEqual((code, out), (1, "error: no token available\n"))
        code, out, _ = self.cli("otp", "--client-id", "nobody")
        self.assertEqual((code, out), (1, "error: no token available\n"))
        code, out, _ = self.cli("oauth-refresh", "--client-id", "../escape")
        self.assertEqual((code, out), (1, "error: no token available\n"))

        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            port = taken.getsockname()[1]
            code, out, _ = self.cli("oauth-authorize", "--client-id", "client-b", "--callback-port", str(port))
            self.assertEqual(code, 1)
            self.assertTrue(out.startswith("error: failed to bind callback server on port %d: " % port), out)
        finally:
            taken.close()

        code, out, _ = self.cli("oauth-authorize", "--client-id", "client-b", "--callback-port", "0", "--timeout", "1")
        self.assertTrue(out.startswith("Open this address in a browser to authorize: "), out)
        self.assertEqual((code, out.splitlines()[-1]),
                         (1, "error: authorization timeout - no response received within 5 minutes"))
        self.assertFalse(os.path.exists(self.token_file("client-b")))

    def test_a_full_run_logs_no_token_and_no_one_time_password(self):
        tag = "-" + secrets.token_hex(6)
        otp = "otp-" + secrets.token_hex(10)
        # Tokens that are always near their expiry: every use refreshes first.
        self.control("settings", {"token_tag": tag, "expires_in": 100})
        self.control("otp", {"otp": otp, "limit": 5, "online": 0})
        outputs = []   # (what, standard output, standard error)

        code, _url, _page, out, err = self.authorize("client-log", log_level="trace")
        self.assertEqual(code, 0, err)
        outputs.append(("authorize", out, err))
        for args, stdin in [(["oauth-refresh", "--client-id", "client-log"], None),
                            (["otp", "--client-id", "client-log"], None),
                            (["otp"], self.key_credentials(secret="app-secret", token="key-mode-token" + tag))]:
            code, out, err = self.cli(*args, "--log-level", "trace", stdin=stdin)
            self.assertEqual(code, 0, err)
            outputs.append((args[0], out, err))

        recorded = self.control("requests")
        issued = self.control("counters")["token_requests"]
        self.assertEqual(issued, 3)  # the code exchange, the refresh, the refresh before the OTP
        forms = [r["body"] for r in recorded if r["path"] == "/oauth2/token"]
        code_value = re.search(r"(?:^|&)code=([^&]+)", forms[0]).group(1)
        verifier = re.search(r"code_verifier=([^&]+)", forms[0]).group(1)
        state = re.search(r"[?&]state=([^&]+)", [r for r in recorded if r["path"] == "/oauth2/authorize"][0]["query"])
        self.assertIn(["Authorization", "Bearer access-3" + tag],
                      [r for r in recorded if r["path"] == "/v1/socket/token"][0]["headers"])

        secrets_written = {"one-time password": otp, "app secret": "app-secret",
                           "key-mode access token": "key-mode-token" + tag,
                           "authorization code": code_value, "PKCE verifier": verifier}
        for n in range(1, issued + 1):
            secrets_written["access token %d" % n] = "access-%d%s" % (n, tag)
            secrets_written["refresh token %d" % n] = "refresh-%d%s" % (n, tag)
        logged = 0
        for what, out, err in outputs:
            lines = err.splitlines()
            logged += len(lines)
            for line in lines + out.splitlines():
                for name, value in secrets_written.items():
                    self.assertNotIn(value, line, "%s in a line of %s" % (name, what))
            for line in lines:
                self.assertNotIn(state.group(1), line, "the state in a log line of " + what)
        # The run logged what it did, at every level.
        everything = "\n".join(err for _, _, err in outputs)
        for event in ["[debug]", "[info]", "http request", "http response", "create otp",
                      "refreshing OAuth token", "exchanging authorization code for token", "saving token to disk"]:
            self.assertIn(event, everything)
        self.assertGreater(logged, 15)


if __name__ == "__main__":
    CLI = os.path.abspath(sys.argv[1])
    FAKE = os.path.abspath(sys.argv[2])
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
    import ctest_outcome
    ctest_outcome.main(argv=sys.argv[:1])
