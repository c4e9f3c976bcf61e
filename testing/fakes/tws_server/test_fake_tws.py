#!/usr/bin/env python3
"""Self-test of the fake TWS server: its handshake reply, its StartApi handling, one rule, the
simulated broker's order engine, listings and read-only mode, and that it ends with the test process
that started it."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
import parent_watch  # noqa: E402

from wire import Reader, Writer  # noqa: E402  (the fake's own reader, to look at its answers)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def read_frame(sock):
    return recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])


class FakeServerCase(unittest.TestCase):
    def start(self, script):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "script.json")
        with open(path, "w") as handle:
            json.dump(script, handle)
        self.port_file = os.path.join(self.dir.name, "port")
        self.log = os.path.join(self.dir.name, "log")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_tws.py"), "--script", path,
                                      "--port-file", self.port_file, "--log", self.log],
                                     stdout=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(self.port_file):
                break
            time.sleep(0.01)
        with open(self.port_file) as handle:
            return int(handle.read())

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()

    def connect(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.sendall(b"API\0" + frame(b"v213..225"))
        return sock


class FakeTwsTest(FakeServerCase):
    def test_handshake_start_api_and_rule(self):
        port = self.start({"connections": [{
            "handshake": {"server_version": 222, "connection_time": "20240102 09:30:00 China Standard Time"},
            "after_start": [{"send": {"next_valid_id": 17}}, {"send": {"managed_accounts": "DU1,DU2"}}],
            "on": [{"kind": 49, "reply": [{"send": {"current_time": 1700000000}}]},
                   {"kind": 9, "reply": [{"send": {"proto": 52, "body": [{"n": 1, "varint": "$id"}]}}]}]}]})
        sock = self.connect(port)
        reply = read_frame(sock)
        self.assertEqual(reply, b"222\0" + b"20240102 09:30:00 China Standard Time\0")
        sock.sendall(frame(struct.pack(">i", 271) + b"\x08\x07"))
        self.assertEqual(read_frame(sock), struct.pack(">i", 209) + b"\x08\x11")
        self.assertEqual(read_frame(sock), struct.pack(">i", 215) + b"\x0a\x07DU1,DU2")
        sock.sendall(frame(struct.pack(">i", 249)))
        self.assertEqual(read_frame(sock), struct.pack(">i", 249) + b"\x08\x80\xe2\xcf\xaa\x06")
        sock.sendall(frame(struct.pack(">i", 209) + b"\x08\xa8\x46"))
        self.assertEqual(read_frame(sock), struct.pack(">i", 252) + b"\x08\xa8\x46")
        sock.close()
        time.sleep(0.2)
        with open(self.log) as handle:
            events = [json.loads(line) for line in handle]
        handshake = [e for e in events if e.get("event") == "handshake"][0]
        self.assertEqual(handshake["hex"], "4150490000000009763231332e2e323235")

    def test_refused_client_id_gets_326_and_close(self):
        port = self.start({"connections": [{"refuse_client_ids": [7]}]})
        sock = self.connect(port)
        read_frame(sock)
        sock.sendall(frame(struct.pack(">i", 271) + b"\x08\x07"))
        payload = read_frame(sock)
        self.assertEqual(struct.unpack(">i", payload[:4])[0], 204)
        self.assertIn(b"\x18\xc6\x02", payload)  # field 3 = 326
        self.assertEqual(sock.recv(1), b"")


AAPL = {"symbol": "AAPL", "con_id": 265598, "sec_type": "STK", "exchange": "SMART", "currency": "USD"}


def request(kind, body=b""):
    return frame(struct.pack(">i", 200 + kind) + bytes(body))


def message(payload):
    """(kind, Reader of the body) of a protobuf frame payload."""
    return struct.unpack(">i", payload[:4])[0] - 200, Reader(payload[4:])


class FakeBrokerTest(FakeServerCase):
    def session(self, port, client_id=3):
        sock = self.connect(port)
        read_frame(sock)
        sock.sendall(frame(struct.pack(">i", 271) + bytes(Writer().varint(1, client_id))))
        self.assertEqual(message(read_frame(sock))[0], 9)
        self.assertEqual(message(read_frame(sock))[0], 15)
        return sock

    def read_kinds(self, sock, count):
        return [message(read_frame(sock)) for _ in range(count)]

    def place(self, sock, order_id, quantity="100", lmt=10.5):
        order = Writer().string(5, "BUY").string(6, quantity).string(8, "LMT").double(9, lmt).string(11, "DAY")
        contract = Writer().string(2, "AAPL").string(3, "STK").string(8, "SMART").string(10, "USD")
        sock.sendall(request(3, Writer().varint(1, order_id).message(2, contract).message(3, order)))

    def test_place_partial_fill_fill_cancel_and_listings_survive_a_reconnect(self):
        port = self.start({"broker": {"accounts": ["DU1"], "next_order_id": 40, "order_plans": [
            [{"status": "Submitted"}, {"fill": 40, "price": 10.25}, {"fill": "rest", "price": 10.5}],
            [{"status": "Submitted"}, {"wait_cancel": True}]]}})
        sock = self.session(port)
        self.place(sock, 40)
        answers = self.read_kinds(sock, 2 + 3 + 4)
        self.assertEqual([kind for kind, _ in answers], [5, 3, 11, 59, 3, 11, 59, 3, 5])
        self.assertEqual(answers[1][1].string(2), "Submitted")
        partial, last = answers[4][1], answers[7][1]
        self.assertEqual((partial.string(2), partial.string(3), partial.string(4)), ("Submitted", "40", "60"))
        self.assertEqual((last.string(2), last.string(3), last.string(4)), ("Filled", "100", "0"))
        self.assertAlmostEqual(last.double(5), (40 * 10.25 + 60 * 10.5) / 100)
        execution = answers[2][1].message(3)
        self.assertEqual((answers[2][1].int32(1), execution.string(6), execution.string(7), execution.int32(10)),
                         (-1, "BOT", "40", 3))
        self.assertEqual(answers[3][1].string(1), execution.string(2))
        self.place(sock, 41)
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 2)], [5, 3])
        sock.sendall(request(4, Writer().varint(1, 41).message(2, b"")))
        cancel = self.read_kinds(sock, 3)
        self.assertEqual([(k, r.string(2)) for k, r in cancel[:2]], [(3, "PendingCancel"), (3, "Cancelled")])
        self.assertEqual((cancel[2][0], cancel[2][1].int32(3)), (4, 202))
        sock.close()

        again = self.session(port)
        again.sendall(request(7, Writer().varint(1, 9000).message(2, Writer().varint(1, 3))))
        listed = self.read_kinds(again, 5)
        self.assertEqual([kind for kind, _ in listed], [11, 59, 11, 59, 55])
        self.assertEqual(listed[0][1].int32(1), 9000)
        again.sendall(request(99, Writer().boolean(1, True)))
        completed = self.read_kinds(again, 3)
        self.assertEqual([(k, r.message(3).string(1) if k == 101 else None) for k, r in completed],
                         [(101, "Filled"), (101, "Cancelled"), (102, None)])
        again.sendall(request(16))
        self.assertEqual([kind for kind, _ in self.read_kinds(again, 1)], [53])
        again.sendall(request(8, Writer().varint(1, 0)))
        self.assertEqual(self.read_kinds(again, 1)[0][1].int32(1), 42)
        again.close()
        time.sleep(0.2)
        with open(self.log) as handle:
            events = [json.loads(line) for line in handle]
        placed = [e for e in events if e.get("event") == "place_order"]
        self.assertEqual([e["order_id"] for e in placed], [40, 41])
        self.assertEqual(placed[0]["order"]["lmt_price"], 10.5)

    def events(self):
        with open(self.log) as handle:
            return [json.loads(line) for line in handle]

    def wait_for(self, condition):
        """The events once `condition` holds for them (the fake writes its log from its own threads)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            events = self.events()
            if condition(events):
                return events
            time.sleep(0.02)
        self.fail("the fake's log never showed what the test waits for")

    def positions(self, sock, request_id):
        sock.sendall(request(74, Writer().varint(1, request_id).string(2, "DU1")))
        items = self.read_kinds(sock, 2)
        self.assertEqual(items[-1][0], 72)
        return items[0][1].string(4) if items[0][0] == 71 else None

    def test_cancel_replies_the_order_book_and_positions_that_follow_late(self):
        port = self.start({"broker": {"accounts": ["DU1"], "positions_follow_fills": True, "positions_delay": 60,
                                      "order_plans": [[{"status": "Submitted"}, {"wait_cancel": True}]] * 3 +
                                                     [[{"status": "Submitted"}, {"fill": "rest"}, {"external": 5}]],
                                      "cancel_plans": [{"reply": "notice_first"}, {"reply": "refuse", "code": 161},
                                                       {"reply": "fill_first"}]}})
        sock = self.session(port)
        cancel = lambda order_id: sock.sendall(request(4, Writer().varint(1, order_id).message(2, b"")))  # noqa: E731
        for order_id in (1, 2, 3):
            self.place(sock, order_id)
            self.assertEqual([kind for kind, _ in self.read_kinds(sock, 2)], [5, 3])
        cancel(1)
        replies = self.read_kinds(sock, 3)
        self.assertEqual((replies[0][0], replies[0][1].int32(3)), (4, 202))
        self.assertEqual([r.string(2) for _, r in replies[1:]], ["PendingCancel", "Cancelled"])
        cancel(2)  # refused: the order keeps working
        kind, refused = message(read_frame(sock))
        self.assertEqual((kind, refused.int32(1), refused.int32(3)), (4, 2, 161))
        cancel(3)  # the fill comes first, then the cancel is refused as too late
        replies = self.read_kinds(sock, 5)
        self.assertEqual([kind for kind, _ in replies], [11, 59, 3, 5, 4])
        self.assertEqual((replies[2][1].string(2), replies[4][1].int32(3)), ("Filled", 10148))

        # The fills reach the positions a minute later; another client's 5 shares at once.
        self.place(sock, 4)
        self.read_kinds(sock, 2 + 4)
        self.wait_for(lambda e: any(x.get("event") == "external_trade" for x in e))
        self.assertEqual(self.positions(sock, 9000), "5")
        sock.close()

        events = self.events()
        accepted = [(e["order_id"], e["working"]) for e in events if e.get("event") == "order_accepted"]
        self.assertEqual(accepted, [(1, []), (2, [1]), (3, [1, 2]), (4, [2])])
        final = {}
        for e in events:
            if e.get("event") == "order_state":
                final[e["order_id"]] = (e["status"], e["filled"])
        self.assertEqual(final, {1: ("Cancelled", 0), 2: ("Submitted", 0), 3: ("Filled", 100), 4: ("Filled", 100)})

    def test_a_cancel_notice_alone_a_stray_notice_and_fills_that_reach_positions_in_their_order(self):
        port = self.start({"broker": {"accounts": ["DU1"], "positions_follow_fills": True, "positions_delay": 0.3,
                                      "order_plans": [[{"status": "Submitted"}, {"wait_cancel": True}]] * 2 + [
                                          [{"status": "Submitted"}, {"fill": 40, "positions_delay": 60},
                                           {"fill": "rest"}, {"external": -7}]],
                                      "cancel_plans": [{"reply": "notice_only"},
                                                       {"reply": "accept", "stray_notice": True, "delay": 0.5}]}})
        sock = self.session(port)
        cancel = lambda order_id: sock.sendall(request(4, Writer().varint(1, order_id).message(2, b"")))  # noqa: E731
        for order_id in (1, 2):
            self.place(sock, order_id)
            self.assertEqual([kind for kind, _ in self.read_kinds(sock, 2)], [5, 3])
        cancel(1)  # the book cancels the order; only the notice says so
        kind, notice = message(read_frame(sock))
        self.assertEqual((kind, notice.int32(1), notice.int32(3)), (4, 1, 202))
        sock.sendall(request(99, Writer().boolean(1, True)))
        completed = self.read_kinds(sock, 2)
        self.assertEqual([(k, r.message(3).string(1) if k == 101 else None) for k, r in completed],
                         [(101, "Cancelled"), (102, None)])
        cancel(2)  # a 202 for order 3 at once, the answer half a second later
        replies = self.read_kinds(sock, 4)
        self.assertEqual((replies[0][0], replies[0][1].int32(1), replies[0][1].int32(3)), (4, 3, 202))
        self.assertEqual([r.string(2) for _, r in replies[1:3]], ["PendingCancel", "Cancelled"])
        self.assertEqual((replies[3][1].int32(1), replies[3][1].int32(3)), (2, 202))

        # The first fill reaches the positions after a minute, the second waits for it; another
        # client's sale of 7 at once.
        self.place(sock, 3)
        self.read_kinds(sock, 2 + 3 + 4)
        events = self.wait_for(lambda e: any(x.get("event") == "external_trade" for x in e))
        self.assertEqual([(x["shares"], x["symbol"]) for x in events if x.get("event") == "external_trade"],
                         [(-7, "AAPL")])
        time.sleep(0.6)  # past the second fill's own delay, which must not land before the first
        self.assertEqual(self.positions(sock, 9000), "-7")
        sock.close()
        self.assertEqual([e["order_id"] for e in self.events() if e.get("event") == "stray_notice"], [3])

    def test_a_fill_reported_after_the_cancel_a_stale_positions_read_and_unreadable_figures(self):
        port = self.start({"broker": {"accounts": ["DU1"], "positions_follow_fills": True, "order_plans": [
            [{"status": "Submitted"}, {"wait_cancel": True}],
            [{"status": "Submitted"}, {"fill": "rest", "reported_filled": "nan"}, {"stale_read": 40}]],
            "cancel_plans": [{"reply": "notice_only", "fill_at_cancel": 40, "report_after": 0.5}]}})
        sock = self.session(port)
        self.place(sock, 1)
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 2)], [5, 3])
        sock.sendall(request(4, Writer().varint(1, 1).message(2, b"")))
        kind, notice = message(read_frame(sock))
        self.assertEqual((kind, notice.int32(3)), (4, 202))
        # Until its report the execution is not listed; the completed order holds it at once.
        sock.sendall(request(7, Writer().varint(1, 9000).message(2, b"")))
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 1)], [55])
        sock.sendall(request(99, Writer().boolean(1, True)))
        completed = self.read_kinds(sock, 2)
        self.assertEqual((completed[0][1].message(3).string(1), completed[0][1].message(2).string(115)),
                         ("Cancelled", "40"))
        report = self.read_kinds(sock, 3)
        self.assertEqual([kind for kind, _ in report], [11, 59, 3])
        self.assertEqual((report[0][1].message(3).string(12), report[2][1].string(2), report[2][1].string(3)),
                         ("40", "Cancelled", "40"))
        sock.sendall(request(7, Writer().varint(1, 9001).message(2, b"")))
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 3)], [11, 59, 55])

        # The figures sent are the scripted text; the book, the listing and the positions keep 100.
        self.place(sock, 2)
        answers = self.read_kinds(sock, 2 + 4)
        self.assertEqual([kind for kind, _ in answers], [5, 3, 11, 59, 3, 5])
        self.assertEqual((answers[2][1].message(3).string(12), answers[4][1].string(2), answers[4][1].string(3)),
                         ("nan", "Filled", "nan"))
        self.wait_for(lambda e: any(x.get("event") == "stale_read" for x in e))
        self.assertEqual(self.positions(sock, 9002), "40")  # once
        self.assertEqual(self.positions(sock, 9003), "140")
        sock.sendall(request(7, Writer().varint(1, 9004).message(2, b"")))
        listed = self.read_kinds(sock, 5)
        self.assertEqual(listed[2][1].message(3).string(12), "100")
        sock.close()
        final = {}
        for e in self.events():
            if e.get("event") == "order_state":
                final[e["order_id"]] = (e["status"], e["filled"])
        self.assertEqual(final, {1: ("Cancelled", 40), 2: ("Filled", 100)})

    def test_a_correction_a_cancel_with_the_old_figure_a_lagging_listing_and_a_late_stale_read(self):
        port = self.start({"broker": {
            "accounts": ["DU1"], "positions_follow_fills": True, "completed_listing_lag": 1,
            "order_plans": [[{"status": "Submitted"}, {"fill": 40, "reported_shares": "inf"}, {"correct": 30},
                             {"wait_cancel": True}]],
            "cancel_plans": [{"reply": "accept", "fill_at_cancel": 20, "report_after": 0.1, "old_figure": True}],
            "stale_positions": [{"read": 2, "symbol": "AAPL", "shares": 7, "late": 0.5}]}})
        sock = self.session(port)
        self.place(sock, 1)
        answers = self.read_kinds(sock, 2 + 3 + 3)
        self.assertEqual([kind for kind, _ in answers], [5, 3, 11, 59, 3, 11, 59, 3])
        first, corrected = answers[2][1].message(3), answers[5][1].message(3)
        self.assertEqual((first.string(7), first.string(12)), ("inf", "40"))
        # The same execution id with the next suffix, with the shares that bring the order to 30.
        self.assertEqual(corrected.string(2), first.string(2)[:-2] + "02")
        self.assertEqual((corrected.string(7), corrected.string(12), answers[7][1].string(3)), ("30", "30", "30"))
        sock.sendall(request(7, Writer().varint(1, 9000).message(2, b"")))
        listed = self.read_kinds(sock, 3)
        self.assertEqual((listed[0][0], listed[0][1].message(3).string(2)), (11, corrected.string(2)))

        # The cancel's statuses carry the 30 from before the 20 shares executed at the cancel.
        sock.sendall(request(4, Writer().varint(1, 1).message(2, b"")))
        answer = self.read_kinds(sock, 3)
        self.assertEqual([(kind, m.string(2), m.string(3)) for kind, m in answer[:2]],
                         [(3, "PendingCancel", "30"), (3, "Cancelled", "30")])
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 3)], [11, 59, 3])
        # The completed order is listed a second after it ended, with the book's 50.
        sock.sendall(request(99, Writer().boolean(1, True)))
        self.assertEqual([kind for kind, _ in self.read_kinds(sock, 1)], [102])
        time.sleep(1.1)
        sock.sendall(request(99, Writer().boolean(1, True)))
        completed = self.read_kinds(sock, 2)
        self.assertEqual(completed[0][1].message(2).string(115), "50")

        # The second positions read answers 7, half a second late; the third the book's 50.
        self.assertEqual(self.positions(sock, 9001), "50")
        started = time.monotonic()
        self.assertEqual(self.positions(sock, 9002), "7")
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertEqual(self.positions(sock, 9003), "50")
        sock.close()

    def test_a_rule_can_let_the_first_frames_of_its_kind_pass(self):
        port = self.start({"broker": {"accounts": ["DU1"]},
                           "connections": [{"on": [{"kind": 49, "skip": 1, "once": True, "reply": [{"close": True}]}]}]})
        sock = self.session(port)
        sock.sendall(request(49))
        self.assertEqual(message(read_frame(sock))[0], 49)
        sock.sendall(request(49))
        self.assertEqual(sock.recv(1), b"")

    def test_read_only_refuses_orders_and_quotes_follow_the_market_data_type(self):
        port = self.start({"broker": {"read_only": True, "quotes": {"AAPL": {
            "delayed": [{"price": 68, "value": 150.5, "size": "200"}]}}}})
        sock = self.session(port)
        self.place(sock, 7)
        kind, error = message(read_frame(sock))
        self.assertEqual((kind, error.int32(1), error.int32(3)), (4, 7, 321))
        contract = Writer().string(2, "AAPL")
        sock.sendall(request(1, Writer().varint(1, 9001).message(2, contract).boolean(4, True)))
        kind, error = message(read_frame(sock))
        self.assertEqual((kind, error.int32(1), error.int32(3)), (4, 9001, 354))
        sock.sendall(request(59, Writer().varint(1, 3)))
        sock.sendall(request(1, Writer().varint(1, 9002).message(2, contract).boolean(4, True)))
        answers = self.read_kinds(sock, 4)
        self.assertEqual([kind for kind, _ in answers], [81, 58, 1, 57])
        self.assertEqual(answers[1][1].int32(2), 3)
        self.assertEqual((answers[2][1].int32(2), answers[2][1].double(3), answers[2][1].string(4)), (68, 150.5, "200"))
        sock.close()

    def test_read_only_follows_the_read_only_file(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        flag = os.path.join(folder.name, "read-only")
        port = self.start({"broker": {"read_only_file": flag}})
        sock = self.session(port)
        cases = (("true", True), ("false", False), (None, False), ("true\n", True))
        for order_id, (content, refused) in enumerate(cases, start=50):
            if content is None:
                os.remove(flag)
            else:
                with open(flag, "w") as handle:
                    handle.write(content)
            self.place(sock, order_id)
            kind, body = message(read_frame(sock))
            if refused:
                self.assertEqual((kind, body.int32(1), body.int32(3)), (4, order_id, 321), content)
            else:
                self.assertNotEqual(kind, 4, content)
                sock.close()
                sock = self.session(port)
        sock.close()


class ExitWithParentTest(unittest.TestCase):
    def test_the_fake_ends_when_the_process_that_started_it_is_killed(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        script = os.path.join(folder.name, "script.json")
        with open(script, "w") as handle:
            json.dump({}, handle)
        port_file = os.path.join(folder.name, "port")
        (status, started), ended = parent_watch.ends_with_its_killed_parent(
            [os.path.join(HERE, "fake_tws.py"), "--script", script, "--port-file", port_file], port_file, sys.executable)
        self.assertEqual(status, -signal.SIGKILL, started)
        self.assertTrue(ended, "the fake outlived the process that started it")


if __name__ == "__main__":
    import ctest_outcome
    ctest_outcome.main()
