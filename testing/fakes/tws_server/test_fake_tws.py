#!/usr/bin/env python3
"""Self-test of the fake TWS server: its handshake reply, its StartApi handling and one rule."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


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


class FakeTwsTest(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main()
