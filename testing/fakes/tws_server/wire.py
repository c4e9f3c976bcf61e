"""Protocol-buffer writer and reader and the framing of the fake TWS server.

Written for the fake alone (standard library only), so that the client under test and the fake never
share a codec.
"""

import struct


def pb_varint(value):
    if value < 0:
        value += 1 << 64
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_key(number, wire_type):
    return pb_varint((number << 3) | wire_type)


def pb_read_varint(data, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("bad varint")
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return result, pos


def pb_fields(data):
    """Top-level fields of a body as a list of (number, wire type, value)."""
    pos = 0
    fields = []
    while pos < len(data):
        key, pos = pb_read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = pb_read_varint(data, pos)
        elif wire == 1:
            if pos + 8 > len(data):
                raise ValueError("short double")
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = pb_read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("short field")
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("unsupported wire type %d" % wire)
        fields.append((number, wire, value))
    return fields


def to_signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def to_signed64(value):
    value &= 0xFFFFFFFFFFFFFFFF
    return value - (1 << 64) if value & 0x8000000000000000 else value


class Reader:
    """The fields of one message by number; the last occurrence of a field wins."""

    def __init__(self, data):
        self.fields = {}
        self.repeated = {}
        for number, wire, value in pb_fields(data):
            self.fields[number] = (wire, value)
            self.repeated.setdefault(number, []).append((wire, value))

    def has(self, number):
        return number in self.fields

    def int32(self, number, default=None):
        if number not in self.fields:
            return default
        return to_signed32(self.fields[number][1])

    def int64(self, number, default=None):
        if number not in self.fields:
            return default
        return to_signed64(self.fields[number][1])

    def boolean(self, number, default=None):
        if number not in self.fields:
            return default
        return self.fields[number][1] != 0

    def double(self, number, default=None):
        if number not in self.fields:
            return default
        return struct.unpack("<d", self.fields[number][1])[0]

    def string(self, number, default=None):
        if number not in self.fields:
            return default
        return self.fields[number][1].decode("utf-8")

    def message(self, number):
        if number not in self.fields:
            return None
        return Reader(self.fields[number][1])

    def messages(self, number):
        return [Reader(value) for _, value in self.repeated.get(number, [])]

    def packed_int32(self, number):
        out = []
        for wire, value in self.repeated.get(number, []):
            if wire == 0:
                out.append(to_signed32(value))
                continue
            pos = 0
            while pos < len(value):
                item, pos = pb_read_varint(value, pos)
                out.append(to_signed32(item))
        return out


class Writer:
    """Appends fields in the order they are given; None values are left out."""

    def __init__(self):
        self.out = bytearray()

    def varint(self, number, value):
        if value is not None:
            self.out += pb_key(number, 0) + pb_varint(int(value))
        return self

    def boolean(self, number, value):
        if value is not None:
            self.out += pb_key(number, 0) + pb_varint(1 if value else 0)
        return self

    def double(self, number, value):
        if value is not None:
            self.out += pb_key(number, 1) + struct.pack("<d", float(value))
        return self

    def string(self, number, value):
        if value is not None:
            raw = str(value).encode("utf-8")
            self.out += pb_key(number, 2) + pb_varint(len(raw)) + raw
        return self

    def message(self, number, value):
        if value is not None:
            raw = bytes(value)
            self.out += pb_key(number, 2) + pb_varint(len(raw)) + raw
        return self

    def __bytes__(self):
        return bytes(self.out)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def text_payload(message_id, fields):
    body = b"".join(str(f).encode("utf-8") + b"\0" for f in fields)
    return struct.pack(">i", message_id) + body


def proto_payload(kind, body):
    return struct.pack(">i", 200 + kind) + bytes(body)


def error_payload(request_id, code, message, time_ms=None):
    body = Writer().varint(1, request_id).varint(2, time_ms).varint(3, code).string(4, message)
    return proto_payload(4, body)
