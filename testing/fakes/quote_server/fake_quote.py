#!/usr/bin/env python3
"""Fake of the broker's quote WebSocket server on 127.0.0.1 for tests: TLS (a certificate of the test's
making) or plain, the upgrade on /v2, Auth with one-time passwords issued by the fake API host (a file it
writes, or a list in the script), Reconnect with the issued sessions, the user quote profile with its rate
limits, quotes, static information, trading days, candlestick history, pushes on demand, scripted drops,
slow answers and malformed frames.

    fake_quote.py --script script.json --port-file port --control-port-file cport --log events.jsonl
                  [--tls-cert cert.pem --tls-key key.pem]

Every request, upgrade and connection end is logged as one JSON line. A second port takes control lines
(one JSON object each, answered "ok"): push, drop, close, text, pong, ping, raw, script.
"""

import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

import wire


class Server:
    def __init__(self, script, log_path, tls):
        self.script = script
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", buffering=1)
        self.connections = []
        self.sessions = set()
        self.session_counter = 0
        self.tls = tls

    def log(self, **event):
        with self.lock:
            self.log_file.write(json.dumps(event, sort_keys=True) + "\n")

    def valid_otps(self):
        otps = set(self.script.get("otps", ["otp-1"]))
        path = self.script.get("otp_file")
        if path:
            try:
                with open(path) as f:
                    otps.update(line.strip() for line in f if line.strip())
            except OSError:
                pass
        return otps

    def next_override(self, command):
        with self.lock:
            queue = self.script.get("replies", {}).get(str(command))
            if not queue:
                return None
            if isinstance(queue, list):
                return queue.pop(0)
            return queue


class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        # One TLS connection must never be read and written at once: the control thread's pushes and
        # this connection's reads would otherwise run side by side in OpenSSL, which at times ends the
        # read with a false end of the stream. Reads and writes take turns under this lock.
        self.io_lock = threading.Lock()
        self.open = True

    def recv(self, n):
        """Up to n bytes, b"" at the end: read under the lock without waiting; when nothing (or only
        part of a TLS record) is there yet, waits for more outside the lock, without touching the TLS
        state."""
        while True:
            with self.io_lock:
                self.sock.setblocking(False)
                try:
                    return self.sock.recv(n)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                finally:
                    self.sock.setblocking(True)
            select.select([self.sock], [], [])

    def sendall(self, data):
        with self.io_lock:
            self.sock.sendall(data)

    def send_frame(self, opcode, payload):
        with self.io_lock:
            if not self.open:
                return
            try:
                self.sock.sendall(wire.frame(opcode, payload))
            except OSError:
                self.open = False

    def drop(self):
        self.open = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def upgrade(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.recv(4096)
            if not chunk:
                raise EOFError
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name.strip().lower(), value.strip()])
        path, _, query = target.partition("?")
        self.server.log(event="upgrade", conn=self.number, method=method, path=path, query=query, headers=headers)
        if self.server.script.get("hang_upgrade"):
            while self.recv(4096):
                pass
            raise EOFError
        key = next((v for n, v in headers if n == "sec-websocket-key"), "")
        if path != "/v2":
            self.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            raise EOFError
        self.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + wire.accept_key(key) + "\r\n\r\n").encode())

    def run(self):
        try:
            self.upgrade()
            while True:
                opcode, payload = wire.read_frame(self)
                if opcode == wire.OP_BINARY:
                    self.handle_request(payload)
                elif opcode == wire.OP_PONG:
                    self.server.log(event="pong", conn=self.number, payload=payload.hex())
                elif opcode == wire.OP_CLOSE:
                    self.server.log(event="close_frame", conn=self.number, payload=payload.hex())
                    break
                else:
                    self.server.log(event="frame", conn=self.number, opcode=opcode)
        except (EOFError, OSError, ValueError, ssl.SSLError):
            pass
        finally:
            self.server.log(event="closed", conn=self.number)
            self.drop()

    def reply(self, command, request_id, status, body, compress=False):
        self.send_frame(wire.OP_BINARY, wire.response_packet(command, request_id, status, body, compress))

    def error_reply(self, command, request_id, status, code, msg):
        self.reply(command, request_id, status, wire.encode(wire.ERROR, {"code": code, "msg": msg}))

    def handle_request(self, payload):
        command, request_id, timeout, body = wire.decode_request(payload)
        schema = wire.REQUEST_SCHEMAS.get(command)
        message = wire.decode(schema, body) if schema else {"body": body.hex()}
        self.server.log(event="request", conn=self.number, command=command, request_id=request_id,
                        timeout=timeout, message=message)
        override = self.server.next_override(command)
        if override:
            if override.get("delay_ms"):
                threading.Thread(target=self._delayed, args=(override, command, request_id, message),
                                 daemon=True).start()
                return
            if self.apply_override(override, command, request_id):
                return
        self.answer(command, request_id, message)

    def _delayed(self, override, command, request_id, message):
        time.sleep(override["delay_ms"] / 1000.0)
        if not self.apply_override(override, command, request_id):
            self.answer(command, request_id, message)

    def apply_override(self, override, command, request_id):
        """True when the override has answered (or deliberately not answered) the request."""
        if override.get("silent"):
            return True
        if override.get("drop"):
            self.drop()
            return True
        if "close" in override:
            self.send_frame(wire.OP_CLOSE, override["close"].to_bytes(2, "big") + b"bye")
            return True
        if "raw_hex" in override:
            self.reply(command, request_id, override.get("status", 0), bytes.fromhex(override["raw_hex"]))
            return True
        if "status" in override:
            err = override.get("error", {"code": 1, "msg": "error"})
            self.error_reply(command, request_id, override["status"], err["code"], err["msg"])
            return True
        return False

    def answer(self, command, request_id, message):
        script = self.server.script
        compress = bool(script.get("gzip"))
        now_ms = int(time.time() * 1000)
        if command == 2:
            if message.get("token") not in self.server.valid_otps():
                self.error_reply(command, request_id, 3, 401003, "invalid otp")
                return
            with self.server.lock:
                self.server.session_counter += 1
                session = "sess-%d" % self.server.session_counter
                self.server.sessions.add(session)
            expires = now_ms + int(script.get("session_ms", 3600000))
            self.reply(command, request_id, 0, wire.encode(wire.SESSION_REPLY, {
                "session_id": session, "expires": expires, "limit": 10, "online": 1}))
        elif command == 3:
            if script.get("reconnect", "accept") != "accept" or message.get("session_id") not in self.server.sessions:
                self.error_reply(command, request_id, 3, 401004, "session expired")
                return
            self.reply(command, request_id, 0, wire.encode(wire.SESSION_REPLY, {
                "session_id": message["session_id"], "expires": int(script.get("session_ms", 3600000)),
                "limit": 10, "online": 1}))
        elif command == 4:
            self.reply(command, request_id, 0, wire.encode(wire.PROFILE_REPLY, script.get("profile", {
                "member_id": 7, "quote_level": "L1"})), compress)
        elif command in (6, 7):
            self.reply(command, request_id, 0, b"")
        elif command == 9:
            days = script.get("trade_days", {}).get(message.get("market", ""), {})
            self.reply(command, request_id, 0, wire.encode(wire.TRADE_DAY_REPLY, days))
        elif command == 10:
            boards = script.get("static", {})
            infos = [{"symbol": s, "board": boards[s]} for s in message.get("symbol", []) if s in boards]
            self.reply(command, request_id, 0, wire.encode(wire.STATIC_INFO_REPLY, {"secu_static_info": infos}))
        elif command == 11:
            quotes = script.get("quotes", {})
            found = [quotes[s] for s in message.get("symbol", []) if s in quotes]
            self.reply(command, request_id, 0, wire.encode(wire.QUOTE_REPLY, {"secu_quote": found}), compress)
        elif command == 19:
            sticks = script.get("candlesticks", {}).get(message.get("symbol", ""), [])
            self.reply(command, request_id, 0, wire.encode(wire.CANDLESTICK_REPLY, {
                "symbol": message.get("symbol", ""), "candlesticks": sticks}), compress)
        else:
            self.error_reply(command, request_id, 1, 404, "unknown command")


def control(server, conn_sock):
    reader = conn_sock.makefile("r")
    for line in reader:
        try:
            action = json.loads(line)
            with server.lock:
                live = [c for c in server.connections if c.open]
            which = action.get("conn")
            target = live[-1] if live and which is None else next((c for c in live if c.number == which), None)
            kind = action["action"]
            if kind == "script":
                with server.lock:
                    server.script.update(action["set"])
            elif target is None:
                conn_sock.sendall(b"no connection\n")
                continue
            elif kind == "push":
                schema = wire.PUSH_SCHEMAS[action["command"]]
                body = bytes.fromhex(action["hex"]) if "hex" in action else wire.encode(schema, action["message"])
                for _ in range(int(action.get("repeat", 1))):
                    target.send_frame(wire.OP_BINARY, wire.push_packet(action["command"], body, action.get("gzip", False)))
            elif kind == "drop":
                target.drop()
            elif kind == "close":
                payload = b"" if action.get("code") is None else action["code"].to_bytes(2, "big") + action.get("reason", "").encode()
                target.send_frame(wire.OP_CLOSE, payload)
            elif kind == "text":
                target.send_frame(wire.OP_TEXT, b"hello")
            elif kind == "pong":
                target.send_frame(wire.OP_PONG, b"")
            elif kind == "ping":
                target.send_frame(wire.OP_PING, action.get("payload", "").encode())
            elif kind == "raw":
                target.send_frame(wire.OP_BINARY, bytes.fromhex(action["hex"]))
            conn_sock.sendall(b"ok\n")
        except (ValueError, KeyError) as error:
            conn_sock.sendall(("error " + str(error) + "\n").encode())
        except OSError:
            break


def serve(listener, server, tls_context):
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        current = number

        def start(sock=sock, current=current):
            try:
                if tls_context:
                    sock.settimeout(10)
                    sock = tls_context.wrap_socket(sock, server_side=True)
                    sock.settimeout(None)
            except (OSError, ssl.SSLError) as error:
                server.log(event="tls_failed", conn=current, error=str(error))
                sock.close()
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(server, sock, current)
            with server.lock:
                server.connections.append(conn)
            server.log(event="connected", conn=current)
            conn.run()

        threading.Thread(target=start, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--control-port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the fake is gone (a test that died)")
    args = parser.parse_args()
    if args.exit_with_parent:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
        import parent_watch
        parent_watch.exit_with_parent()
    with open(args.script) as f:
        script = json.load(f)
    tls_context = None
    if args.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    server = Server(script, args.log, tls_context)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    control_listener = socket.socket()
    control_listener.bind(("127.0.0.1", 0))
    control_listener.listen(8)

    def control_loop():
        while True:
            s, _ = control_listener.accept()
            threading.Thread(target=control, args=(server, s), daemon=True).start()

    threading.Thread(target=control_loop, daemon=True).start()
    with open(args.control_port_file + ".tmp", "w") as f:
        f.write(str(control_listener.getsockname()[1]))
    os.rename(args.control_port_file + ".tmp", args.control_port_file)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    serve(listener, server, tls_context)


if __name__ == "__main__":
    main()
