#!/usr/bin/env python3
"""End-to-end: the automatic run in the real program, with nobody at the keyboard.

The program of these tests is the real host and page built with the tests' service origin and
signing key. It talks to the fake web service over HTTPS (a certificate of a test CA, allowed for
the service's host through WebKitWebDriver's `certificates` option, so only under automation) and
to the fake TWS server. With the window hidden a strategy falls due: the page's engine runs on the
service's clock, which the tests set minutes ahead of the program's own clock; the orders reach the
fake TWS server and fill (or fill in part, or meet a silent peer), and once the window is shown
again the run log and the order history show the run.

The program's own clock (host and page processes alike) is moved to a fixed trading day by
libfaketime, so that the host's market clock and signature checks agree with the service whatever
day the tests run on. The service's clock is set once the page is loaded and the window hidden, so
that the boundary comes a few seconds after the page has signed in. The service's origin has a
fixed port, so the module runs in a network namespace of its own (it re-runs itself under
`unshare -n`, brings the loopback up, then starts a virtual display and a session bus of its own):
each case can run as a test of its own beside the others (`test_automatic_run.py <test name>`).

Environment: KESTROVA_PROGRAM (the program built for these tests), KESTROVA_SERVICE_ORIGIN (its
service origin).
"""
import datetime
import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlsplit
import urllib.request
import ssl

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "testing", "command_harness"))
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))


def loopback_up():
    """The new namespace's loopback starts down: SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(sock, 0x8913, request)[:18])[1]
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH", b"lo", flags | 0x1))


def in_own_namespace():
    """Re-runs this module in a network namespace of its own, under a virtual display and a bus."""
    stage = os.environ.get("KESTROVA_RUN_NAMESPACE")
    if stage is None:
        env = dict(os.environ, KESTROVA_RUN_NAMESPACE="network")
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        os.execvpe(unshare[0], unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    if stage == "network":
        loopback_up()
        sys.exit(under_display_and_bus())


def under_display_and_bus():
    """Runs this module again under a virtual display and a session bus with an unlocked keyring of
    its own; its exit status. The display listens only on an abstract socket, which belongs to the
    network namespace, and takes no lock file: runs in other namespaces, at the same time, never
    meet it. The keyring daemon keeps its files and control socket in a folder of this run's."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", ":0", "-nolock", "-nolisten", "tcp", "-nolisten", "unix", "-displayfd",
                             str(write_end), "-screen", "0", "1600x1000x24"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer:
        display = answer.readline().strip().decode()  # written once the display accepts clients
    if not display:
        xvfb.wait()
        return "Xvfb did not start (status %s)" % xvfb.returncode
    keyring = tempfile.mkdtemp(prefix="kestrova-keyring-")
    env = dict(os.environ, KESTROVA_RUN_NAMESPACE="display", DISPLAY=":" + display, KESTROVA_KEYRING_HOME=keyring)
    try:
        return subprocess.call(
            ["dbus-run-session", "--", "sh", "-c",
             'echo -n kestrova | HOME="$KESTROVA_KEYRING_HOME" XDG_RUNTIME_DIR="$KESTROVA_KEYRING_HOME"'
             ' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"',
             "sh", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=30)
        shutil.rmtree(keyring, ignore_errors=True)


if __name__ == "__main__":
    in_own_namespace()

import ctest_outcome  # noqa: E402
import harness  # noqa: E402
import x11  # noqa: E402
import screenshots  # noqa: E402
from harness_client import FakeTws  # noqa: E402
from snapshot_scenarios import account_hash  # noqa: E402

FAKE_TWS = os.path.join(ROOT, "testing", "fakes", "tws_server", "fake_tws.py")
FAKE_SERVICE = os.path.join(ROOT, "testing", "fakes", "web_service", "fake_web_service.py")
ORIGIN = os.environ.get("KESTROVA_SERVICE_ORIGIN", "https://127.0.0.1:48443")
TITLE = "Kestrova Desktop"
STORAGE_KEY = "zrk.production.localState.v1"
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
# The host's answer to an execute call in a build without IBKR trading.
EXECUTION_UNAVAILABLE = "IBKR broker support is not available in this build"

# The tests' signing key (RFC 8032's first test vector): its public half is the one the program of
# these tests is built to trust (test_signing_keys.json).
SIGNING_KEY_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
SIGNING_KEY_ID = "signals-e2e-202603"

USER = {"id": "u-e2e-run", "email": "trader@example.test"}
ACCOUNT = "DU7654321"
STRATEGY = "fake-momentum"
# Monday 2 March 2026, 10:05 New York (UTC-5): the strategy's boundary.
BOUNDARY = datetime.datetime(2026, 3, 2, 15, 5, tzinfo=datetime.timezone.utc)
# How far the program's own clock is behind the service's when the boundary comes (about: the
# service's clock is set once the program runs): the page's engine reads the service's time, so
# only that clock can bring the boundary.
PROGRAM_BEHIND = 300
# The seconds from the program's launch to the boundary that the program's clock allows for.
LAUNCH_TO_BOUNDARY = 30
# The service's clock is set just before the page signs in, twice the first load of the page (the
# machine's present pace) and some seconds before the boundary, within these bounds: the reloaded
# page must be restored and signed in before the boundary also on a loaded machine.
LEAD_PER_PAGE_LOAD = 2
LEAD_SECONDS = 5
LEAD_BOUNDS = (10, 60)


def contract(symbol, con_id, exchange):
    return {"symbol": symbol, "con_id": con_id, "sec_type": "STK", "exchange": "SMART", "primary_exch": exchange,
            "currency": "USD"}


SPY = contract("SPY", 756733, "ARCA")
TLT = contract("TLT", 15547841, "NASDAQ")
SHV = contract("SHV", 42193, "NASDAQ")


def quote(price):
    # Bid, ask and last of a live quote.
    return {"realtime": [{"price": 1, "value": price - 0.01}, {"price": 2, "value": price + 0.01},
                         {"price": 4, "value": price}]}


def broker(order_plans=(), default_plan=None):
    """A paper account of 100,000 USD in cash with live quotes of the strategy's instruments."""
    value = lambda key, amount, currency="USD": {"account": ACCOUNT, "key": key, "value": amount, "currency": currency}
    config = {
        "accounts": [ACCOUNT],
        # The gateway's clock agrees with the service's (a few seconds past the boundary).
        "server_time": int(BOUNDARY.timestamp()) + 5,
        "next_order_id": 100,
        # Fills move the account's positions and cash, so the refresh after the run shows them.
        "positions_follow_fills": True,
        "account_updates_multi": [
            {"account": ACCOUNT, "key": "$LEDGER-NetLiquidationByCurrency", "value": "100000", "currency": "BASE"},
            {"account": ACCOUNT, "key": "$LEDGER-TotalCashBalance", "value": "100000", "currency": "BASE"},
        ],
        "account_values": [value("NetLiquidation", "100000"), value("TotalCashValue", "100000"),
                           value("AvailableFunds", "100000"), value("BuyingPower", "400000"),
                           value("AccountType", "INDIVIDUAL", "")],
        "portfolio": [],
        "positions": [],
        "orders": [],
        "contracts": [SPY, TLT, SHV],
        "quotes": {"SPY": quote(600.0), "TLT": quote(90.0), "SHV": quote(110.0)},
        "order_plans": [list(plan) for plan in order_plans],
    }
    if default_plan is not None:
        config["default_plan"] = default_plan
    return {"broker": config}


def workspace(tws_port, locale="en"):
    """One strategy of the service, due at 10:05 New York on trading days, on the fake's account;
    Friday's boundary was handled, so Monday's 10:05 is the next."""
    return {
        "ownerUserId": USER["id"],
        "locale": locale,
        "theme": "dark",
        "brokerType": "ibkr",
        "ibkrConnection": {"host": "127.0.0.1", "port": tws_port, "clientId": 92, "account": ""},
        "allocations": [{
            "strategyId": STRATEGY, "strategyName": "Fake Momentum", "brokerType": "ibkr", "allocationPercent": 50,
            "enabled": True, "automationEnabled": True, "executionSession": "regular", "executionTiming": "fixed",
            "scheduledTime": "10:05", "paused": False,
        }],
        # The account is the one the workspace knows (a new account would start the schedule afresh).
        "accountHashByBroker": {"ibkr": account_hash(ACCOUNT)},
        "lastActivationBoundaryByBroker": {"ibkr": {STRATEGY: "2026-02-27T15:05:00.000Z"}},
        # The shortest pause between child orders the risk settings allow.
        "riskSettingsVersion": 3,
        "riskLimits": {"childOrderIntervalSeconds": 1},
    }


def make_certificates(folder):
    """A test CA and the service's certificate for 127.0.0.1, valid well around the tests' day."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    end = datetime.datetime(2040, 1, 1, tzinfo=datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kestrova end-to-end test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    host = urlsplit(ORIGIN).hostname
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "service.pem", "chain.pem", "service-key.pem")}
    pem = serialization.Encoding.PEM
    with open(paths["ca.pem"], "wb") as out:
        out.write(ca.public_bytes(pem))
    with open(paths["service.pem"], "wb") as out:
        out.write(leaf.public_bytes(pem))
    with open(paths["chain.pem"], "wb") as out:
        out.write(leaf.public_bytes(pem) + ca.public_bytes(pem))
    with open(paths["service-key.pem"], "wb") as out:
        out.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return paths


class FakeService:
    """The fake web service at the build's origin, over HTTPS, signing with the tests' key."""

    def __init__(self, certificates):
        port = urlsplit(ORIGIN).port or 443
        self.process = subprocess.Popen(
            ["/usr/bin/python3", FAKE_SERVICE, "--port", str(port), "--signing-key-hex", SIGNING_KEY_HEX,
             "--signing-key-id", SIGNING_KEY_ID, "--tls-cert", certificates["chain.pem"],
             "--tls-key", certificates["service-key.pem"]], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("listening on https://"), line
        self.context = ssl.create_default_context(cafile=certificates["ca.pem"])

    def control(self, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(ORIGIN + "/__control/" + name, data=data,
                                         method="GET" if body is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10, context=self.context) as answer:
            return json.loads(answer.read())

    def now(self):
        return datetime.datetime.fromisoformat(self.control("clock", {"offsetSeconds": self.offset})["now"]
                                               .replace("Z", "+00:00"))

    def set_clock(self, moment):
        """The service's clock reads `moment` now and runs on from there."""
        self.offset = moment.timestamp() - time.time()
        self.control("clock", {"offsetSeconds": self.offset})

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def phase(case, name):
    """Notes on stderr when a case reached one of its phases (seconds since the case began)."""
    now = time.monotonic()
    case.__dict__.setdefault("_phase_start", now)
    sys.stderr.write("  [%s] %-28s +%6.1f s\n" % (case._testMethodName, name, now - case._phase_start))
    sys.stderr.flush()


def wait_until(what, probe, timeout, interval=0.5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class RunCase(unittest.TestCase):
    """What each automatic-run case shares: the fake web service at the origin (started once per
    class), and per case a fresh user folder, a fake TWS server with its order plans and the program
    started with its window hidden before the boundary."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrova-automatic-run-")
        cls.certificates = make_certificates(cls.folder)
        cls.service = FakeService(cls.certificates)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, tws_script, locale="en", history=None):
        """Starts the program on the fake TWS server: hidden, signed in, the workspace in place (with
        the stored history's fields, when given)."""
        phase(self, "start")
        self.addCleanup(phase, self, "done")
        self.tws = FakeTws(FAKE_TWS, tws_script)
        self.addCleanup(self.tws.stop)
        self.service.control("reset", {})
        # The program's clock (host and page processes) reads about ten o'clock New York at the boundary.
        program_offset = int(round((BOUNDARY - datetime.timedelta(seconds=PROGRAM_BEHIND + LAUNCH_TO_BOUNDARY))
                                   .timestamp() - time.time()))
        self.folders = harness.Folders()
        self.addCleanup(self.folders.remove)
        self.clock_env = {"LD_PRELOAD": LIBFAKETIME, "FAKETIME": "%+ds" % program_offset,
                          "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_NO_CACHE": "1"}
        launched = time.monotonic()
        self.program = harness.Program(
            self.folders, environment=self.clock_env,
            browser_options={"certificates": [{"host": urlsplit(ORIGIN).hostname,
                                               "certificateFile": self.certificates["service.pem"]}]})
        self.addCleanup(self.program.close)
        phase(self, "program started")
        self.program.wait_for_bridge()
        page_load = time.monotonic() - launched
        phase(self, "page loaded")
        self.program.command("POST", "/timeouts", {"script": 60000})
        self.assertGreaterEqual(x11.close_window(TITLE), 1)
        wait_until("the hidden window", lambda: self.program.script("return document.visibilityState") == "hidden", 10,
                   interval=0.1)
        phase(self, "window hidden")
        # The page reads the service's time when it signs in: the boundary comes `lead` seconds from now.
        lead = min(max(LEAD_PER_PAGE_LOAD * page_load + LEAD_SECONDS, LEAD_BOUNDS[0]), LEAD_BOUNDS[1])
        self.service.set_clock(BOUNDARY - datetime.timedelta(seconds=lead))
        session = self.service.control("token", {"user": USER})
        answer = self.program.invoke("save_desktop_session", {"session": json.dumps(session)})
        self.assertEqual(answer[0], "ok", answer)
        bootstraps = self.bootstrap_requests()
        stored = dict(workspace(self.tws.port, locale), **(history or {}))
        self.program.reload_with_stored(json.dumps(stored, separators=(",", ":")), STORAGE_KEY)
        wait_until("the restored page", self.restored, 60, interval=0.1)
        # Signed in: the page asked for the service's bootstrap, whose answer carries the service's time.
        wait_until("the sign-in", lambda: self.bootstrap_requests() > bootstraps, 30, interval=0.1)
        phase(self, "signed in, restored")
        self.assertEqual(self.program.script("return document.visibilityState"), "hidden")
        # Everything above happened before the boundary by the service's clock.
        self.assertLess(self.service.now(), BOUNDARY, "the set-up took longer than the lead-in")
        behind = self.service.offset - program_offset
        self.assertGreater(behind, 120, "the program's clock is minutes behind the service's")
        phase(self, "boundary in %.1f s (lead %.0f s, program %.0f s behind)" % (
            (BOUNDARY - self.service.now()).total_seconds(), lead, behind))

    def bootstrap_requests(self):
        return sum(request["path"] == "/api/desktop/v1/bootstrap" for request in self.service.control("requests"))

    def restored(self):
        """The reloaded page (not the one before it) has restored its workspace."""
        try:
            return self.program.script("return !window.__beforeReload && !!window.__KESTROVA_BRIDGE__"
                                       " && !!document.querySelector('.app-shell[data-restored=true]')")
        except harness.WebDriverError:
            return False  # the page is being loaded

    def stored(self):
        return json.loads(self.program.script("return localStorage.getItem(arguments[0])", STORAGE_KEY) or "null")

    def intent(self):
        state = self.stored() or {}
        intents = [intent for intent in state.get("intents", []) if STRATEGY in json.dumps(intent.get("strategyContributions"))]
        return intents[-1] if intents else None

    def placed_orders(self):
        """The orders the fake TWS server took: (symbol, action, quantity) in order of placement."""
        return [(event["contract"]["symbol"], event["order"]["action"], event["order"]["quantity"])
                for event in self.tws.events() if event.get("event") == "place_order"]

    def show_window(self):
        """A second launch hands its arguments to the running copy, which shows its window."""
        second = harness.start_direct(self.folders, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        phase(self, "showing the window")
        self.assertEqual(second.wait(timeout=30), 0)
        wait_until("the shown window", lambda: self.program.script("return document.visibilityState") == "visible", 15)
        phase(self, "window shown")

    def run_log_types(self):
        state = self.stored() or {}
        return [entry["type"] for entry in state.get("strategyRunLogs", []) if entry.get("strategyId") == STRATEGY]

    def history_statuses(self):
        """The order history tab of the workspace: each batch's status class and text."""
        self.program.script("const tab = document.querySelector('#operations-tab-history');"
                            "if (tab) tab.click(); return true")
        return self.program.script(
            "return [...document.querySelectorAll('.execution-batch .batch-status')]"
            ".map((node) => [node.className.replace('batch-status', '').trim(), node.textContent])")

    def run_log_rows(self):
        """The strategy's run-log dialog of the workspace: the text of each row, newest first."""
        self.program.script("document.querySelector('.strategy-log-button').click(); return true")
        wait_until("the run log", lambda: self.program.script(
            "return !!document.querySelector('.strategy-run-log-dialog .strategy-run-log-row')"), 15)
        rows = self.program.script("return [...document.querySelectorAll('.strategy-run-log-dialog .strategy-run-log-row')]"
                                   ".map((row) => row.textContent)")
        screenshots.save_screenshot(self.program, "automatic-run-%s-run-log" % self._testMethodName)
        self.program.script("document.querySelector('.strategy-run-log-dialog .close-button').click(); return true")
        return rows

    def follow_run(self, timeout=300):
        """Waits for the run's last run-log entry (completed, failed or unresolved); its type and the
        run's intent."""
        finals = ("execution_completed", "execution_failed", "execution_unresolved")
        seen = set()

        def finished():
            types = self.run_log_types()
            for kind in types:
                if kind not in seen:
                    seen.add(kind)
                    phase(self, kind)
            if (self.intent() or {}).get("status") and "intent" not in seen:
                seen.add("intent")
                phase(self, "intent stored")
            if self.tws.events() and "order" not in seen and self.placed_orders():
                seen.add("order")
                phase(self, "first order at the fake")
            return next((t for t in types if t in finals), None)
        try:
            kind = wait_until("the run's end", finished, timeout, interval=1)
        except AssertionError:
            state = self.stored() or {}
            self.fail("no finished run; intent %r; run log %r; outcomes %r" % (
                self.intent(), [(e.get("type"), e.get("details")) for e in state.get("strategyRunLogs", [])][:8],
                state.get("automaticRunOutcomes")))
        return kind, self.intent()


    def require_host_execution(self, kind):
        """Skips the rest of a case while the host's IBKR execution is not in the build: the run then
        reached the execute call, which answered with the build's refusal, and the page recorded a
        failure before submission; no order reached the gateway."""
        entries = [entry for entry in (self.stored() or {}).get("strategyRunLogs", []) if entry.get("strategyId") == STRATEGY]
        if EXECUTION_UNAVAILABLE not in json.dumps(entries):
            return
        self.assertEqual(kind, "execution_failed")
        intent = self.intent()
        self.assertIsNotNone(intent, "the intent is stored before the execute call")
        self.assertEqual(self.placed_orders(), [])
        self.show_window()
        self.assertTrue(self.history_statuses())
        self.skipTest("the host answered the execute call with \"%s\"" % EXECUTION_UNAVAILABLE)


class AutomaticRun(RunCase):
    def test_filled_run_while_hidden(self):
        self.start(broker())
        kind, intent = self.follow_run()
        self.require_host_execution(kind)
        self.assertEqual(kind, "execution_completed", self.stored().get("strategyRunLogs"))
        self.assertEqual(intent["status"], "filled")
        self.assertEqual(self.program.script("return document.visibilityState"), "hidden")
        # The orders reached the gateway and filled: every child of the intent is one placed order.
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in children])
        self.assertTrue(all(child.get("status") == "filled" for child in intent["children"]), intent["children"])
        outcome = [entry for entry in self.stored().get("automaticRunOutcomes", []) if STRATEGY in entry.get("id", "")]
        self.assertEqual([entry["status"] for entry in outcome], ["submitted"])
        self.show_window()
        self.assertIn("execution_completed", self.run_log_types())
        self.assertEqual([status for status, _ in self.history_statuses()], ["filled"])
        self.program.script("document.querySelector('.execution-batch').open = true; return true")
        screenshots.save_screenshot(self.program, "automatic-run-filled-history")
        rows = self.run_log_rows()
        completed = [row for row in rows if "Strategy execution completed" in row]
        self.assertEqual(len(completed), 1, rows)
        self.assertIn("IBKR created %d order(s)" % len(children), completed[0])
        self.assertEqual(len([row for row in rows if "Order filled" in row]), len(children), rows)

    def test_partial_fill(self):
        # The first order fills 10 shares and then rests until it is cancelled.
        self.start(broker(order_plans=[[{"status": "Submitted"}, {"fill": 10}, {"wait_cancel": True}]]))
        kind, intent = self.follow_run()
        self.require_host_execution(kind)
        self.assertEqual(kind, "execution_failed", self.stored().get("strategyRunLogs"))
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        first, rest = children[0], children[1:]
        # Only the first order was placed; the host cancelled it at its fill deadline and stopped.
        self.assertEqual(self.placed_orders(), [(first["symbol"], "BUY", first["requestedQuantity"])])
        self.assertEqual([event["order_id"] for event in self.tws.events() if event.get("event") == "cancel_order"],
                         [first["brokerOrderId"]])
        self.assertEqual(intent["status"], "failed")
        self.assertEqual((first["status"], first["filledQuantity"]), ("cancelled", 10))
        self.assertEqual([(child["status"], child["filledQuantity"]) for child in rest], [("planned", 0)] * len(rest))
        self.show_window()
        self.assertEqual([status for status, _ in self.history_statuses()], ["failed"])
        rows = self.run_log_rows()
        failed = [row for row in rows if "Strategy execution failed" in row]
        self.assertEqual(len(failed), 1, rows)
        self.assertIn("A buy child did not fill completely; remaining buy orders were stopped", failed[0])
        self.assertTrue(any("Order cancelled" in row and "Filled 10 @" in row for row in rows), rows)

    def test_silent_gateway(self):
        # The first order is taken and then the gateway never answers again.
        self.start(broker(order_plans=[[{"silent": True}]]))
        kind, intent = self.follow_run(timeout=400)
        self.require_host_execution(kind)
        self.assertEqual(kind, "execution_failed", self.stored().get("strategyRunLogs"))
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        first, rest = children[0], children[1:]
        self.assertTrue(any(event.get("event") == "silent" for event in self.tws.events()))
        # The host gave up on the first order at its fill deadline, cancelled it on a new connection
        # and placed nothing more.
        self.assertEqual(self.placed_orders(), [(first["symbol"], "BUY", first["requestedQuantity"])])
        self.assertEqual(intent["status"], "failed")
        self.assertEqual((first["status"], first["filledQuantity"]), ("cancelled", 0))
        self.assertEqual([(child["status"], child["filledQuantity"]) for child in rest], [("planned", 0)] * len(rest))
        self.show_window()
        self.assertEqual([status for status, _ in self.history_statuses()], ["failed"])
        rows = self.run_log_rows()
        self.assertEqual(len([row for row in rows if "Strategy execution failed" in row]), 1, rows)
        self.assertTrue(any("Order cancelled" in row and "did not reach a terminal state before the fill timeout" in row
                            for row in rows), rows)


def stored_history(batches, children, entries, days_apart, unresolved_elsewhere=False):
    """A stored workspace's history as the page writes it: `batches` settled batches of other
    strategies on both brokers, newest first, one every `days_apart` days before the boundary, each
    of `children` filled children, and `entries` run-log entries of them (500 a strategy at most, as
    the page keeps them). All of it in Latin-1 letters, as a page in English stores it. With
    `unresolved_elsewhere`, the oldest batch is still unresolved on another account."""
    strategies = [("ibkr", "history-ib-1"), ("longbridge", "history-lb-1"), ("ibkr", "history-ib-2"),
                  ("longbridge", "history-lb-2")]
    intents, logs = [], []
    for index in range(batches):
        broker, strategy = strategies[index % len(strategies)]
        moment = BOUNDARY - datetime.timedelta(days=days_apart * (index + 1))
        at = moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        done = (moment + datetime.timedelta(minutes=2)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        intent_id = "intent_history_%04d" % index
        kids = []
        for number in range(children):
            quantity, price = 10 + (index * 7 + number * 13) % 300, round(20 + (index * 31 + number * 17) % 480 + 0.25, 2)
            kids.append({"id": "c%02d" % number, "sequence": number + 1,
                         "side": "sell" if number % 3 == 0 else "buy", "symbol": "H%03d" % number,
                         "requestedQuantity": quantity, "limitPrice": price,
                         "protectedNotional": round(quantity * price, 2), "orderType": "LMT", "status": "filled",
                         "filledQuantity": quantity, "averageFillPrice": price,
                         "brokerOrderId": 5000 + index * 50 + number if broker == "ibkr" else "7%08d" % (index * 50 + number)})
        intents.append({
            "schemaVersion": 4, "id": intent_id, "strategyId": strategy, "signalId": "signal_%s_%04d" % (strategy, index),
            "brokerType": broker, "executionSession": "regular",
            "localAccountHash": account_hash(ACCOUNT) if broker == "ibkr" else "lb_history_account",
            "status": "filled", "createdAt": at, "updatedAt": done, "startedAt": at, "completedAt": done,
            "scheduledAt": "%s@%s" % (strategy, at), "totalBuyNotional": 50000, "totalSellNotional": 20000,
            "estimatedPacingSeconds": children,
            "strategyContributions": [{"strategyId": strategy, "strategyName": strategy, "signalId": "signal_%s_%04d" % (strategy, index),
                                       "allocationPercent": 25, "targetMode": "weights", "cashWeight": 0,
                                       "targetPositions": []}],
            "targetRows": [{"symbol": kid["symbol"], "side": kid["side"], "currentQuantity": 0,
                            "targetQuantity": kid["requestedQuantity"], "requestedQuantity": kid["requestedQuantity"]}
                           for kid in kids],
            "riskSnapshot": {"maxSingleOrderNotional": 25000, "minimumRebalanceNotional": 100,
                             "limitPriceBandPercent": 1, "childOrderIntervalSeconds": 1},
            "children": kids, "message": "Paper rebalance completed"})
        for number in range(entries // batches + 1):
            kid = kids[number % children]
            logs.append({"id": "strategy_log_%s_%03d" % (intent_id, number), "strategyId": strategy, "brokerType": broker,
                         "at": (moment + datetime.timedelta(seconds=number)).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                         "type": "order_status", "level": "success", "executionIntentId": intent_id,
                         "details": {"symbol": kid["symbol"], "side": kid["side"], "quantity": kid["requestedQuantity"],
                                     "filledQuantity": kid["filledQuantity"], "averageFillPrice": kid["averageFillPrice"],
                                     "orderId": kid["brokerOrderId"], "status": "Filled"}})
    if unresolved_elsewhere:
        intents[-1] = dict(intents[-1], status="submitted", localAccountHash="another_account",
                           children=[dict(kid, status="submitted", filledQuantity=0) for kid in intents[-1]["children"]])
    logs.sort(key=lambda entry: entry["at"], reverse=True)
    return {"intents": intents, "strategyRunLogs": logs[:entries]}


class StoredHistory(RunCase):
    """A workspace that has stored months or years of history: the boundary's run stores its batch
    and fills, and what the page stores stays within its storage."""

    # What the page may store of the storage's 5 MiB, counted at two bytes a character.
    STORED_CEILING = 3 * 1024 * 1024

    def run_after(self, history, locale):
        text = json.dumps(history, separators=(",", ":"))
        phase(self, "history of %d characters" % len(text))
        self.start(broker(), locale=locale, history=history)
        kind, intent = self.follow_run()
        self.require_host_execution(kind)
        state = self.stored()
        self.assertEqual(kind, "execution_completed", state.get("automaticRunOutcomes"))
        self.assertEqual(intent["status"], "filled")
        children = sorted(intent["children"], key=lambda child: child["sequence"])
        self.assertEqual(self.placed_orders(), [(child["symbol"], child["side"].upper(), child["requestedQuantity"])
                                                for child in children])
        outcome = [entry for entry in state.get("automaticRunOutcomes", []) if STRATEGY in entry.get("id", "")]
        self.assertEqual([entry["status"] for entry in outcome], ["submitted"])
        # What is stored weighs no more than the page allows itself, at two bytes a character.
        stored_text = self.program.script("return localStorage.getItem(arguments[0])", STORAGE_KEY)
        self.assertLessEqual(2 * len(stored_text), self.STORED_CEILING)
        # The newest settled batch of each broker stays, and so does every unresolved one.
        ids = {entry["id"] for entry in state["intents"]}
        for broker_type in ("ibkr", "longbridge"):
            newest = next(entry for entry in history["intents"] if entry["brokerType"] == broker_type)
            self.assertIn(newest["id"], ids)
        for entry in history["intents"]:
            if entry["status"] == "submitted":
                self.assertIn(entry["id"], ids)
        # A change after the run is stored as well: the store goes on.
        self.show_window()
        self.assertEqual([status for status, _ in self.history_statuses()][:1], ["filled"])
        screenshots.save_screenshot(self.program, "automatic-run-%s" % self._testMethodName)
        self.assertEqual(self.stored()["intents"][0]["id"], intent["id"])
        return state

    def test_a_history_beyond_the_storage_then_a_filled_run(self):
        # 280 batches of 30 children and 2,000 run-log entries: about 2.9 million characters, more
        # than the storage holds once the page writes a text that needs two bytes a character.
        self.run_after(stored_history(280, 30, 2000, days_apart=1), "zh-CN")

    def test_years_of_history_then_a_filled_run(self):
        # Three years of daily runs of several strategies, as the page kept them, one batch still
        # unresolved on another account since the first year.
        self.run_after(stored_history(300, 24, 2000, days_apart=3.6, unresolved_elsewhere=True), "en")


if __name__ == "__main__":
    # With the finished run's desktop notification, which test_notifications.py holds.
    ctest_outcome.main(module=None, argv=[sys.argv[0]] + (sys.argv[1:] or [
        "test_automatic_run", "test_notifications.FinishedRunNotification"]))
