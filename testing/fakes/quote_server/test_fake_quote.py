"""Checks of the fake quote server's own codec and of one plain connection through it, and that both
OpenAPI fakes (this one and the API host's) end with the test process that started them."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import wire

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_OPENAPI = os.path.join(HERE, "..", "openapi", "fake_openapi.py")

sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
import parent_watch  # noqa: E402


class WireTest(unittest.TestCase):
    def test_messages_round_trip_with_packed_lists_and_maps(self):
        message = {"symbol": ["A.US", "B.HK"], "sub_type": [1, 4], "is_first_push": True}
        self.assertEqual(wire.decode(wire.SUBSCRIBE_REQUEST, wire.encode(wire.SUBSCRIBE_REQUEST, message)), message)
        auth = {"token": "otp", "metadata": {"accept-language": "en"}}
        self.assertEqual(wire.decode(wire.AUTH_REQUEST, wire.encode(wire.AUTH_REQUEST, auth)), auth)
        self.assertEqual(wire.encode(wire.ERROR, {"code": 1, "msg": "x"}), b"\x08\x01\x12\x01x")
        self.assertEqual(wire.encode(wire.RATE_LIMIT, {"command": 11, "limit": -1}), b"\x08\x0b\x10" + b"\xff" * 9 + b"\x01")

    def test_packets(self):
        request = bytes([1, 11]) + struct.pack(">IH", 5, 30000) + (2).to_bytes(3, "big") + b"ab"
        self.assertEqual(wire.decode_request(request), (11, 5, 30000, b"ab"))
        self.assertEqual(wire.response_packet(11, 5, 0, b"x"), bytes([2, 11, 0, 0, 0, 5, 0, 0, 0, 1]) + b"x")
        self.assertEqual(wire.push_packet(101, b""), bytes([3, 101, 0, 0, 0]))
        self.assertEqual(wire.accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")


class PlainConnectionTest(unittest.TestCase):
    def test_auth_with_an_issued_otp_then_a_quote(self):
        folder = tempfile.mkdtemp(prefix="kestrova-fake-quote-test-")
        otp_file = os.path.join(folder, "otps")
        with open(otp_file, "w") as f:
            f.write("issued-otp\n")
        script = {"otps": [], "otp_file": otp_file, "quotes": {"A.US": {"symbol": "A.US", "last_done": "1.5"}}}
        with open(os.path.join(folder, "script.json"), "w") as f:
            json.dump(script, f)
        port_file, cport_file = os.path.join(folder, "port"), os.path.join(folder, "cport")
        process = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_quote.py"), "--script",
                                    os.path.join(folder, "script.json"), "--port-file", port_file,
                                    "--control-port-file", cport_file, "--log", os.path.join(folder, "log")])
        try:
            for _ in range(500):
                if os.path.exists(port_file):
                    break
                time.sleep(0.01)
            port = int(open(port_file).read())
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(("GET /v2?version=1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            self.assertIn(wire.accept_key(key).encode(), head)

            def call(command, request_id, schema, message):
                body = wire.encode(schema, message)
                packet = bytes([1, command]) + struct.pack(">IH", request_id, 5000) + len(body).to_bytes(3, "big") + body
                mask = b"\1\2\3\4"
                masked = bytes(b ^ mask[i % 4] for i, b in enumerate(packet))
                sock.sendall(bytes([0x82, 0x80 | len(packet)]) + mask + masked)
                opcode, payload = wire.read_frame(sock)
                self.assertEqual(opcode, wire.OP_BINARY)
                return payload

            wrong = call(2, 1, wire.AUTH_REQUEST, {"token": "guess"})
            self.assertEqual(wrong[:7], bytes([2, 2, 0, 0, 0, 1, 3]))
            right = call(2, 2, wire.AUTH_REQUEST, {"token": "issued-otp"})
            self.assertEqual(right[6], 0)
            self.assertEqual(wire.decode(wire.SESSION_REPLY, right[10:])["session_id"], "sess-1")
            quote = call(11, 3, wire.MULTI_SECURITY_REQUEST, {"symbol": ["A.US", "NONE.US"]})
            reply = wire.decode(wire.QUOTE_REPLY, quote[10:])
            self.assertEqual([q["symbol"] for q in reply["secu_quote"]], ["A.US"])
            sock.close()
        finally:
            process.kill()
            process.wait()


class ExitWithParentTest(unittest.TestCase):
    def test_the_fakes_end_when_the_process_that_started_them_is_killed(self):
        folder = tempfile.mkdtemp(prefix="kestrova-fake-exit-with-parent-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "api"))
        with open(os.path.join(folder, "script.json"), "w") as f:
            json.dump({}, f)
        port_file = os.path.join(folder, "port")
        cases = [
            ("quote server", port_file,
             [os.path.join(HERE, "fake_quote.py"), "--script", os.path.join(folder, "script.json"), "--port-file",
              port_file, "--control-port-file", os.path.join(folder, "cport"), "--log", os.path.join(folder, "log")]),
            ("API host", "-", [FAKE_OPENAPI, "--folder", os.path.join(folder, "api")]),
        ]
        for name, ready, command in cases:
            with self.subTest(name):
                (status, started), ended = parent_watch.ends_with_its_killed_parent(command, ready, sys.executable)
                self.assertEqual(status, -signal.SIGKILL, started)
                self.assertTrue(ended, "the fake %s outlived the process that started it" % name)


if __name__ == "__main__":
    unittest.main()
