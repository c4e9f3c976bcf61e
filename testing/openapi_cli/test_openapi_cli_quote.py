#!/usr/bin/env python3
"""openapi_cli quote against both loopback fakes: the fake API host hands out the one-time password and
writes it to the file the fake quote server accepts; the quote server (with the API host's certificate,
so that one test CA is trusted) answers the quote request. A table of runs: printed records, the quote
server from the option or from QUOTE_WS_URL, a refused password, bad usage; no password in any output."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import ssl

CLI = None
FAKE_API = None
FAKE_QUOTE = None

QUOTES = {
    "AAPL.US": {"symbol": "AAPL.US", "last_done": "189.5", "prev_close": "188", "open": "188.2", "high": "190",
                "low": "", "timestamp": 1700000000, "volume": 1234, "turnover": "x",
                "pre_market_quote": {"last_done": "189.1", "timestamp": 1699990000, "volume": 5}},
    "700.HK": {"symbol": "700.HK", "last_done": "301.2", "timestamp": 1700000100},
}


class QuoteCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrova-openapi-cli-quote-")
        api_folder = os.path.join(cls.folder, "api")
        os.mkdir(api_folder)
        cls.otp_file = os.path.join(cls.folder, "otps.txt")
        cls.api = subprocess.Popen([sys.executable, FAKE_API, "--folder", api_folder, "--otp-file", cls.otp_file],
                                   stdout=subprocess.PIPE, text=True)
        info = json.loads(cls.api.stdout.readline())
        cls.base = "https://127.0.0.1:%d" % info["port"]
        cls.ca = info["ca"]
        cls.tls = ssl.create_default_context(cafile=cls.ca)
        script = os.path.join(cls.folder, "script.json")
        with open(script, "w") as f:
            json.dump({"otps": [], "otp_file": cls.otp_file,
                       "profile": {"member_id": 1, "quote_level": "L1", "rate_limit": []}, "quotes": QUOTES}, f)
        files = {k: os.path.join(cls.folder, k) for k in ("port", "cport", "events.jsonl")}
        cls.quote = subprocess.Popen([sys.executable, FAKE_QUOTE, "--script", script, "--port-file", files["port"],
                                      "--control-port-file", files["cport"], "--log", files["events.jsonl"],
                                      "--tls-cert", os.path.join(api_folder, "server.pem"),
                                      "--tls-key", os.path.join(api_folder, "server.key")],
                                     stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(files["port"]):
            if time.monotonic() > deadline:
                raise RuntimeError("the fake quote server did not start")
            time.sleep(0.05)
        with open(files["port"]) as f:
            cls.quote_url = "wss://127.0.0.1:%s/v2" % f.read().strip()
        cls.events = files["events.jsonl"]

    @classmethod
    def tearDownClass(cls):
        for p in (cls.api, cls.quote):
            p.kill()
            p.wait()
        cls.api.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + "/_fake/" + path, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=30) as reply:
            return json.loads(reply.read())

    def auth_tokens(self):
        tokens = []
        with open(self.events) as f:
            for line in f:
                event = json.loads(line)
                if event.get("event") == "request" and event.get("command") == 2:
                    tokens.append(event["message"]["token"])
        return tokens

    def cli(self, *args, env=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("LONGBRIDGE_", "DARIVUDI_"))}
        environment.update({"SSL_CERT_FILE": self.ca, "HOME": self.folder, "LONGBRIDGE_REGION": "global"})
        environment.update(env or {})
        keys = json.dumps({"appKey": "app-key", "appSecret": "app-secret", "accessToken": "access-token"})
        result = subprocess.run([CLI, "quote", *args, "--api-url", self.base, "--log-level", "trace"], input=keys,
                                capture_output=True, text=True, env=environment, cwd=self.folder, timeout=120)
        return result.returncode, result.stdout, result.stderr

    def test_quote_runs(self):
        aapl = ('SecurityQuote { symbol: "AAPL.US", last_done: 189.5, prev_close: 188, open: 188.2, high: 190, '
                'low: 0, timestamp: %s, volume: 1234, turnover: 0, trade_status: Normal, '
                'pre_market_quote: Some(PrePostQuote { last_done: 189.1, timestamp: %s, volume: 5, turnover: 0, '
                'high: 0, low: 0, prev_close: 0 }), post_market_quote: None, over_night_quote: None }')
        cases = [
            # name, arguments, environment, otp record, exit status, standard output (None: checked by pattern)
            ("two known symbols, one unknown", ["AAPL.US", "NONE.US", "700.HK", "--quote-url", self.quote_url], {},
             {"otp": "otp-run-1", "limit": 5, "online": 0}, 0, 2),
            ("quote server from QUOTE_WS_URL", ["700.HK"], {"LONGBRIDGE_QUOTE_WS_URL": self.quote_url},
             {"otp": "otp-run-2", "limit": 5, "online": 0}, 0, 1),
            ("password refused at the limit", ["700.HK", "--quote-url", self.quote_url], {},
             {"otp": "otp-run-3", "limit": 2, "online": 2}, 1,
             "error: connections limitation is hit, limit = 2, online = 2\n"),
        ]
        for name, args, env, otp, status, expected in cases:
            with self.subTest(name):
                self.control("otp", otp)
                before = len(self.auth_tokens())
                code, out, err = self.cli(*args, env=env)
                self.assertEqual(code, status, err)
                if isinstance(expected, str):
                    self.assertEqual(out, expected)
                    self.assertEqual(len(self.auth_tokens()), before)  # no connection was made
                else:
                    lines = out.splitlines()
                    self.assertEqual(len(lines), expected, out)
                    self.assertTrue(all(line.startswith("SecurityQuote { ") for line in lines), out)
                    self.assertEqual(self.auth_tokens()[before:], [otp["otp"]])
                for text in (out, err):
                    self.assertNotIn(otp["otp"], text)
        self.control("otp", {"otp": "otp-run-4", "limit": 5, "online": 0})
        code, out, err = self.cli("AAPL.US", "--quote-url", self.quote_url)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[0], aapl % ("2023-11-14 22:13:20 +00:00:00", "2023-11-14 19:26:40 +00:00:00"))

    def test_bad_usage(self):
        for args in ([], ["AAPL.US", "--nope", "x"]):
            with self.subTest(args=args):
                code, out, err = self.cli(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertIn("openapi_cli: ", err)


if __name__ == "__main__":
    CLI = os.path.abspath(sys.argv[1])
    FAKE_API = os.path.abspath(sys.argv[2])
    FAKE_QUOTE = os.path.abspath(sys.argv[3])
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
    import ctest_outcome
    ctest_outcome.main(argv=sys.argv[:1])
