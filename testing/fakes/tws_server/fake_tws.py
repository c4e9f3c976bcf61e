#!/usr/bin/env python3
"""A scriptable fake of the TWS / IB Gateway API socket, for tests on 127.0.0.1.

It speaks the wire protocol with its own framing and its own protocol-buffer writer and reader
(standard library only), so that the client under test and this fake never share a codec.

Usage:
    fake_tws.py --script SCRIPT.json [--port-file FILE] [--log FILE] [--port N] [--exit-with-parent]

The fake listens on 127.0.0.1 (port 0 = ephemeral), writes the chosen port to --port-file (written
atomically) and prints "PORT <n>" on standard output. Every event is appended to --log as one JSON
object per line, so that a test can check the exact bytes the client sent. With --exit-with-parent it
ends once the process that started it is gone (a test that died without ending its fakes).

Script (JSON):
{
  "broker": {...},               # optional: the simulated broker (broker.py), shared by every
                                 # connection; it answers every request kind that no rule matches
  "connections": [               # one entry per accepted connection, in order of acceptance;
    {                            # connections beyond the list use the last entry
      "accept": true,            # false: close the socket at once without reading
      "handshake": {             # reply to the "API\\0" + version frame
        "action": "reply",       # "reply" | "close" (close after reading the handshake) | "silent"
        "server_version": 225,
        "connection_time": "20240102 09:30:00 US/Eastern",
        "raw_reply_fields": null # list of text fields to send instead of the two above
      },
      "refuse_client_ids": [7],  # StartApi with one of these ids: error 326 then close
      "after_start": [ACTION],   # run after the StartApi frame arrived (with a broker, by default
                                 # its next valid id and managed accounts)
      "on": [                    # rules for later frames; the first rule whose kind matches wins
        {"kind": 8, "reply": [ACTION], "once": false, "skip": 0}
      ]                          # "skip": N lets the first N frames of the kind pass by the rule
    }
  ]
}

ACTION is one of:
  {"send": FRAME}
  {"send_split": FRAME, "at": K, "pause": SECONDS}  frame bytes up to K, a pause, then the rest
  {"send_many": [FRAME...]}                         several frames in one write
  {"raw": "HEX"}                                    bytes as they are
  {"sleep": SECONDS}
  {"close": true}                                   close the connection
  {"silent": true}                                  keep reading but never answer again
  {"stall": true}                                   stop reading and answering; keep the socket open

FRAME is one of:
  {"text": [ID, "field", ...]}                      text message: id then NUL-terminated fields
  {"proto": KIND, "body": [FIELD...]}               protocol-buffer message sent as 200 + KIND
  {"next_valid_id": N} / {"managed_accounts": "DU1,DU2"} / {"current_time": SECONDS}
  {"error": {"id": -1, "code": 2104, "msg": "text", "time": MILLIS}}   (protocol-buffer form)
  {"error_text": [ID_FIELD, CODE_FIELD, "msg"]}     error message in text form
  {"payload_hex": "HEX"}                            a frame around the given payload

FIELD: {"n": 1, "varint": V} | {"n": 2, "string": "s"} | {"n": 3, "double": X}
       | {"n": 4, "message": [FIELD...]} | {"n": 5, "bytes": "HEX"}
A value "$id" (or "$id+N") is replaced by field 1 of the request that triggered the rule.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

from broker import Broker
from wire import frame, pb_fields, pb_key, pb_varint, proto_payload, text_payload, to_signed32

def substitute(value, context):
    if isinstance(value, str) and value.startswith("$id"):
        base = context.get("id")
        if base is None:
            raise ValueError("rule uses $id but the request has no field 1")
        rest = value[3:]
        return base + (int(rest) if rest else 0)
    return value


def pb_encode(fields, context):
    out = bytearray()
    for field in fields:
        number = field["n"]
        if "varint" in field:
            out += pb_key(number, 0) + pb_varint(int(substitute(field["varint"], context)))
        elif "string" in field:
            raw = str(substitute(field["string"], context)).encode("utf-8")
            out += pb_key(number, 2) + pb_varint(len(raw)) + raw
        elif "bytes" in field:
            raw = bytes.fromhex(field["bytes"])
            out += pb_key(number, 2) + pb_varint(len(raw)) + raw
        elif "double" in field:
            out += pb_key(number, 1) + struct.pack("<d", float(substitute(field["double"], context)))
        elif "message" in field:
            raw = pb_encode(field["message"], context)
            out += pb_key(number, 2) + pb_varint(len(raw)) + raw
        else:
            raise ValueError("field without a value: %r" % (field,))
    return bytes(out)


# --- frames ----------------------------------------------------------------------------------


def build_payload(shape, context):
    if "text" in shape:
        items = [substitute(v, context) for v in shape["text"]]
        return text_payload(int(items[0]), items[1:])
    if "proto" in shape:
        return proto_payload(int(shape["proto"]), pb_encode(shape.get("body", []), context))
    if "next_valid_id" in shape:
        return proto_payload(9, pb_encode([{"n": 1, "varint": shape["next_valid_id"]}], context))
    if "managed_accounts" in shape:
        return proto_payload(15, pb_encode([{"n": 1, "string": shape["managed_accounts"]}], context))
    if "current_time" in shape:
        return proto_payload(49, pb_encode([{"n": 1, "varint": shape["current_time"]}], context))
    if "error" in shape:
        err = shape["error"]
        body = [{"n": 1, "varint": err.get("id", -1)}]
        if "time" in err:
            body.append({"n": 2, "varint": err["time"]})
        body.append({"n": 3, "varint": err.get("code", 0)})
        body.append({"n": 4, "string": err.get("msg", "")})
        return proto_payload(4, pb_encode(body, context))
    if "error_text" in shape:
        return text_payload(4, [substitute(v, context) for v in shape["error_text"]])
    if "payload_hex" in shape:
        return bytes.fromhex(shape["payload_hex"])
    raise ValueError("unknown frame shape: %r" % (shape,))


# --- server ----------------------------------------------------------------------------------


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, **event):
        event["t"] = round(time.time(), 6)
        line = json.dumps(event, sort_keys=True)
        with self.lock:
            if self.file:
                self.file.write(line + "\n")
                self.file.flush()


class ConnectionClosed(OSError):
    """The session is closed: a send from any thread ends like a socket error."""


class Session:
    def __init__(self, sock, number, script, log, broker=None):
        self.sock = sock
        self.number = number
        self.script = script
        self.log = log
        self.broker = broker
        self.rules = [dict(rule) for rule in script.get("on", [])]
        self.silent = False
        self.closed = False
        self.client_id = None
        self.market_data_type = 1
        self.send_lock = threading.Lock()

    def recv_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionClosed()
            data += chunk
        return bytes(data)

    def read_frame(self):
        length = struct.unpack(">I", self.recv_exact(4))[0]
        return self.recv_exact(length)

    def send(self, data):
        with self.send_lock:
            if self.closed:
                raise ConnectionClosed()
            self.sock.sendall(data)

    def send_payload(self, payload):
        self.send_payloads([payload])

    def send_payloads(self, payloads):
        """Sends frames in one write, unless the connection went silent."""
        if self.silent:
            return
        self.send(b"".join(frame(p) for p in payloads))

    def go_silent(self):
        self.log.write(conn=self.number, event="silent")
        self.silent = True

    def close(self):
        """Closes the connection from any thread; the reading thread then ends."""
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
        self.log.write(conn=self.number, event="closing")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def run_actions(self, actions, context):
        """Runs actions; returns False when the session must end."""
        for action in actions:
            if "send" in action:
                self.send(frame(build_payload(action["send"], context)))
            elif "send_many" in action:
                self.send(b"".join(frame(build_payload(s, context)) for s in action["send_many"]))
            elif "send_split" in action:
                data = frame(build_payload(action["send_split"], context))
                cut = int(action.get("at", 2))
                self.send(data[:cut])
                self.log.write(conn=self.number, event="split_sent", at=cut)
                time.sleep(float(action.get("pause", 1.5)))
                self.send(data[cut:])
            elif "raw" in action:
                self.send(bytes.fromhex(action["raw"]))
            elif "sleep" in action:
                time.sleep(float(action["sleep"]))
            elif action.get("close"):
                self.log.write(conn=self.number, event="closing")
                return False
            elif action.get("silent"):
                self.silent = True
            elif action.get("stall"):
                self.log.write(conn=self.number, event="stalling")
                while True:
                    time.sleep(3600)
            else:
                raise ValueError("unknown action: %r" % (action,))
        return True

    def handshake(self):
        prefix = self.recv_exact(4)
        version = self.read_frame()
        self.log.write(conn=self.number, event="handshake", hex=(prefix + struct.pack(">I", len(version)) + version).hex())
        shape = self.script.get("handshake", {})
        action = shape.get("action", "reply")
        if prefix != b"API\0":
            self.log.write(conn=self.number, event="bad_prefix")
            return False
        if action == "close":
            return False
        if action == "silent":
            self.silent = True
            return True
        fields = shape.get("raw_reply_fields")
        if fields is None:
            fields = [str(shape.get("server_version", 225)), shape.get("connection_time", "20240102 09:30:00 US/Eastern")]
        body = b"".join(str(f).encode("utf-8") + b"\0" for f in fields)
        self.send(frame(body))
        return True

    def serve(self):
        try:
            if not self.handshake():
                return
            while True:
                payload = self.read_frame()
                message_id = struct.unpack(">i", payload[:4])[0] if len(payload) >= 4 else None
                body = payload[4:]
                self.log.write(conn=self.number, event="frame", id=message_id, hex=payload.hex())
                context = {}
                if message_id is not None and message_id > 200:
                    try:
                        for number, wire, value in pb_fields(body):
                            if number == 1 and wire == 0:
                                context["id"] = to_signed32(value)
                    except ValueError:
                        pass
                if self.silent:
                    continue
                if message_id == 271:
                    client_id = context.get("id")
                    self.client_id = client_id
                    if client_id in self.script.get("refuse_client_ids", []):
                        self.send(frame(build_payload({"error": {
                            "id": -1, "code": 326,
                            "msg": "Unable to connect as the client id is already in use. "
                                   "Retry with a unique client id."}}, {})))
                        self.log.write(conn=self.number, event="refused_client_id", client_id=client_id)
                        return
                    after_start = self.script.get("after_start")
                    if after_start is None and self.broker is not None:
                        self.broker.request_ids(self, None)
                        self.broker.managed_accounts(self, None)
                        after_start = []
                    if not self.run_actions(after_start or [], context):
                        return
                    continue
                kind = message_id - 200 if message_id is not None and message_id > 200 else message_id
                matched = False
                for rule in self.rules:
                    if rule.get("used") or rule.get("kind") != kind:
                        continue
                    if rule.get("skip", 0) > 0:
                        rule["skip"] -= 1
                        continue
                    if rule.get("once"):
                        rule["used"] = True
                    matched = True
                    if not self.run_actions(rule.get("reply", []), context):
                        return
                    break
                if not matched and self.broker is not None and message_id is not None and message_id > 200:
                    try:
                        self.broker.handle(self, kind, body)
                    except ValueError as error:
                        self.log.write(conn=self.number, event="broker_error", text=str(error))
        except (ConnectionClosed, ConnectionResetError, BrokenPipeError, OSError):
            self.log.write(conn=self.number, event="eof")
        finally:
            with self.send_lock:
                self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass
            self.log.write(conn=self.number, event="closed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the fake is gone (a test that died)")
    args = parser.parse_args()
    if args.exit_with_parent:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
        import parent_watch
        parent_watch.exit_with_parent()

    with open(args.script, encoding="utf-8") as handle:
        script = json.load(handle)
    connections = script.get("connections") or [{}]
    log = Log(args.log)
    broker = Broker(script["broker"], log) if "broker" in script else None

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    port = listener.getsockname()[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as handle:
            handle.write(str(port))
        os.replace(temporary, args.port_file)
    print("PORT %d" % port, flush=True)
    log.write(event="listening", port=port)

    number = 0
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        entry = connections[min(number, len(connections) - 1)]
        log.write(conn=number, event="accepted")
        if entry.get("accept", True) is False:
            sock.close()
            log.write(conn=number, event="closed")
        else:
            session = Session(sock, number, entry, log, broker)
            threading.Thread(target=session.serve, daemon=True).start()
        number += 1


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
