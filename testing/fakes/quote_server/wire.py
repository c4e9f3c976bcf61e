"""The quote server's side of the wire: WebSocket frames (RFC 6455), the binary packets inside them and the
protocol-buffer messages inside the packets. Written from the protocol's description, independent of the
client, so that the two never share a codec."""

import base64
import gzip
import hashlib
import struct

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def frame(opcode, payload, fin=True):
    """A server frame (never masked)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(sock):
    """(opcode, payload) of the next client frame; client frames are masked."""
    b0, b1 = read_exact(sock, 2)
    opcode = b0 & 0x0F
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(sock, 8))[0]
    mask = read_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exact(sock, n))
    for i in range(n):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


# ---- packets ----

def decode_request(data):
    """(command, request_id, timeout, body) of a request packet; raises ValueError otherwise."""
    if len(data) < 11 or data[0] & 0x0F != 1:
        raise ValueError("not a request packet")
    command = data[1]
    request_id, timeout = struct.unpack(">IH", data[2:8])
    n = int.from_bytes(data[8:11], "big")
    body = data[11:11 + n]
    if len(body) != n:
        raise ValueError("truncated body")
    return command, request_id, timeout, body


def response_packet(command, request_id, status, body, compress=False):
    flags = 0x20 if compress else 0
    if compress:
        body = gzip.compress(body)
    return bytes([2 | flags, command]) + struct.pack(">IB", request_id, status) + len(body).to_bytes(3, "big") + body


def push_packet(command, body, compress=False):
    flags = 0x20 if compress else 0
    if compress:
        body = gzip.compress(body)
    return bytes([3 | flags, command]) + len(body).to_bytes(3, "big") + body


# ---- protocol buffers ----
# A schema is a list of (number, name, kind). Kinds: "string", "bytes", "int32", "int64", "uint32",
# "uint64", "bool", "enum", ("message", schema), ("repeated", kind), ("map", kind).

def _varint(v):
    if v < 0:
        v += 1 << 64
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(number, wire):
    return _varint((number << 3) | wire)


def _encode_value(number, kind, value):
    if isinstance(kind, tuple):
        if kind[0] == "message":
            body = encode(kind[1], value)
            return _key(number, 2) + _varint(len(body)) + body
        if kind[0] == "repeated":
            return b"".join(_encode_value(number, kind[1], v) for v in value)
        if kind[0] == "map":
            out = b""
            for k, v in value.items():
                entry = _encode_value(1, "string", k) + _encode_value(2, kind[1], v)
                out += _key(number, 2) + _varint(len(entry)) + entry
            return out
    if kind in ("string", "bytes"):
        raw = value.encode() if isinstance(value, str) else bytes(value)
        return _key(number, 2) + _varint(len(raw)) + raw
    if kind == "bool":
        return _key(number, 0) + _varint(1 if value else 0)
    return _key(number, 0) + _varint(int(value))


def encode(schema, message):
    out = b""
    for number, name, kind in schema:
        if name not in message:
            continue
        value = message[name]
        if value is None:
            continue
        out += _encode_value(number, kind, value)
    return out


def _read_varint(data, pos):
    shift = value = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("bad varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def _fields(data):
    pos = 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _read_varint(data, pos)
        elif wire == 2:
            n, pos = _read_varint(data, pos)
            value = data[pos:pos + n]
            if len(value) != n:
                raise ValueError("truncated field")
            pos += n
        elif wire == 1:
            value = data[pos:pos + 8]
            pos += 8
        elif wire == 5:
            value = data[pos:pos + 4]
            pos += 4
        else:
            raise ValueError("bad wire type")
        yield number, wire, value


def _signed(v, bits):
    return v - (1 << bits) if v >= 1 << (bits - 1) else v


def _scalar(kind, wire, value):
    if kind == "string":
        return bytes(value).decode()
    if kind == "bytes":
        return bytes(value)
    if kind == "bool":
        return bool(value)
    if kind in ("int32", "enum"):
        return _signed(value & 0xFFFFFFFFFFFFFFFF, 64)
    if kind == "int64":
        return _signed(value, 64)
    return value


def decode(schema, data):
    by_number = {number: (name, kind) for number, name, kind in schema}
    out = {}
    for number, name, kind in schema:
        if isinstance(kind, tuple) and kind[0] == "repeated":
            out[name] = []
        elif isinstance(kind, tuple) and kind[0] == "map":
            out[name] = {}
    for number, wire, value in _fields(data):
        if number not in by_number:
            continue
        name, kind = by_number[number]
        if isinstance(kind, tuple) and kind[0] == "repeated":
            inner = kind[1]
            if wire == 2 and inner not in ("string", "bytes") and not isinstance(inner, tuple):
                pos = 0
                while pos < len(value):
                    v, pos = _read_varint(value, pos)
                    out[name].append(_scalar(inner, 0, v))
            elif isinstance(inner, tuple):
                out[name].append(decode(inner[1], value))
            else:
                out[name].append(_scalar(inner, wire, value))
        elif isinstance(kind, tuple) and kind[0] == "map":
            entry = decode([(1, "key", "string"), (2, "value", kind[1])], value)
            out[name][entry.get("key", "")] = entry.get("value", "")
        elif isinstance(kind, tuple) and kind[0] == "message":
            out[name] = decode(kind[1], value)
        else:
            out[name] = _scalar(kind, wire, value)
    return out


# ---- the messages the fake reads and writes ----

AUTH_REQUEST = [(1, "token", "string"), (2, "metadata", ("map", "string"))]
RECONNECT_REQUEST = [(1, "session_id", "string"), (2, "metadata", ("map", "string"))]
SESSION_REPLY = [(1, "session_id", "string"), (2, "expires", "int64"), (3, "limit", "uint32"), (4, "online", "uint32")]
ERROR = [(1, "code", "uint64"), (2, "msg", "string")]
PROFILE_REQUEST = [(1, "language", "string")]
RATE_LIMIT = [(1, "command", "enum"), (2, "limit", "int32"), (3, "burst", "int32")]
PACKAGE_DETAIL = [(1, "key", "string"), (2, "name", "string"), (4, "description", "string"), (5, "start", "int64"),
                  (6, "end", "int64")]
MARKET_PACKAGE_DETAIL = [(1, "packages", ("repeated", ("message", PACKAGE_DETAIL))), (4, "warning_msg", "string")]
LEVEL_DETAIL = [(1, "by_package_key", ("map", ("message", PACKAGE_DETAIL))),
                (2, "by_market_code", ("map", ("message", MARKET_PACKAGE_DETAIL)))]
PROFILE_REPLY = [(1, "member_id", "int64"), (2, "quote_level", "string"), (3, "subscribe_limit", "int32"),
                 (4, "history_candlestick_limit", "int32"), (5, "rate_limit", ("repeated", ("message", RATE_LIMIT))),
                 (6, "quote_level_detail", ("message", LEVEL_DETAIL))]
SUBSCRIBE_REQUEST = [(1, "symbol", ("repeated", "string")), (2, "sub_type", ("repeated", "enum")),
                     (3, "is_first_push", "bool")]
UNSUBSCRIBE_REQUEST = [(1, "symbol", ("repeated", "string")), (2, "sub_type", ("repeated", "enum")),
                       (3, "unsub_all", "bool")]
MULTI_SECURITY_REQUEST = [(1, "symbol", ("repeated", "string"))]
STATIC_INFO = [(1, "symbol", "string"), (3, "name_en", "string"), (17, "board", "string")]
STATIC_INFO_REPLY = [(1, "secu_static_info", ("repeated", ("message", STATIC_INFO)))]
PRE_POST_QUOTE = [(1, "last_done", "string"), (2, "timestamp", "int64"), (3, "volume", "int64"),
                  (4, "turnover", "string"), (5, "high", "string"), (6, "low", "string"), (7, "prev_close", "string")]
SECURITY_QUOTE = [(1, "symbol", "string"), (2, "last_done", "string"), (3, "prev_close", "string"),
                  (4, "open", "string"), (5, "high", "string"), (6, "low", "string"), (7, "timestamp", "int64"),
                  (8, "volume", "int64"), (9, "turnover", "string"), (10, "trade_status", "int32"),
                  (11, "pre_market_quote", ("message", PRE_POST_QUOTE)),
                  (12, "post_market_quote", ("message", PRE_POST_QUOTE)),
                  (13, "over_night_quote", ("message", PRE_POST_QUOTE))]
QUOTE_REPLY = [(1, "secu_quote", ("repeated", ("message", SECURITY_QUOTE)))]
TRADE_DAY_REQUEST = [(1, "market", "string"), (2, "beg_day", "string"), (3, "end_day", "string")]
TRADE_DAY_REPLY = [(1, "trade_day", ("repeated", "string")), (2, "half_trade_day", ("repeated", "string"))]
CANDLESTICK_REQUEST = [(1, "symbol", "string"), (2, "period", "enum"), (3, "count", "int32"),
                       (4, "adjust_type", "enum"), (5, "trade_session", "int32")]
CANDLESTICK = [(1, "close", "string"), (2, "open", "string"), (3, "low", "string"), (4, "high", "string"),
               (5, "volume", "int64"), (6, "turnover", "string"), (7, "timestamp", "int64"),
               (8, "trade_session", "enum")]
CANDLESTICK_REPLY = [(1, "symbol", "string"), (2, "candlesticks", ("repeated", ("message", CANDLESTICK)))]
PUSH_QUOTE = [(1, "symbol", "string"), (2, "sequence", "int64"), (3, "last_done", "string"), (4, "open", "string"),
              (5, "high", "string"), (6, "low", "string"), (7, "timestamp", "int64"), (8, "volume", "int64"),
              (9, "turnover", "string"), (10, "trade_status", "int32"), (11, "trade_session", "int32"),
              (12, "current_volume", "int64"), (13, "current_turnover", "string"), (14, "tag", "int32")]
DEPTH = [(1, "position", "int32"), (2, "price", "string"), (3, "volume", "int64"), (4, "order_num", "int64")]
PUSH_DEPTH = [(1, "symbol", "string"), (2, "sequence", "int64"), (3, "ask", ("repeated", ("message", DEPTH))),
              (4, "bid", ("repeated", ("message", DEPTH)))]
BROKERS = [(1, "position", "int32"), (2, "broker_ids", ("repeated", "int32"))]
PUSH_BROKERS = [(1, "symbol", "string"), (2, "sequence", "int64"),
                (3, "ask_brokers", ("repeated", ("message", BROKERS))),
                (4, "bid_brokers", ("repeated", ("message", BROKERS)))]
TRADE = [(1, "price", "string"), (2, "volume", "int64"), (3, "timestamp", "int64"), (4, "trade_type", "string"),
         (5, "direction", "int32"), (6, "trade_session", "int32")]
PUSH_TRADE = [(1, "symbol", "string"), (2, "sequence", "int64"), (3, "trade", ("repeated", ("message", TRADE)))]

REQUEST_SCHEMAS = {2: AUTH_REQUEST, 3: RECONNECT_REQUEST, 4: PROFILE_REQUEST, 6: SUBSCRIBE_REQUEST,
                   7: UNSUBSCRIBE_REQUEST, 9: TRADE_DAY_REQUEST, 10: MULTI_SECURITY_REQUEST,
                   11: MULTI_SECURITY_REQUEST, 19: CANDLESTICK_REQUEST}
PUSH_SCHEMAS = {101: PUSH_QUOTE, 102: PUSH_DEPTH, 103: PUSH_BROKERS, 104: PUSH_TRADE}
