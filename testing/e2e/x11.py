"""Just enough of the X11 protocol to ask a window to close, as a window manager's close button does
(a WM_DELETE_WINDOW client message), and to read window titles. Standard library only."""
import os
import socket
import struct


def _pad(n):
    return (4 - n % 4) % 4


def _auth_cookie(display_number):
    path = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError:
        return b"", b""
    offset = 0
    hostname = socket.gethostname().encode()

    def field():
        nonlocal offset
        (length,) = struct.unpack_from(">H", data, offset)
        value = data[offset + 2:offset + 2 + length]
        offset += 2 + length
        return value

    while offset + 2 <= len(data):
        (family,) = struct.unpack_from(">H", data, offset)
        offset += 2
        address, number, name, cookie = field(), field(), field(), field()
        if number in (b"", str(display_number).encode()) and (family in (256, 65535) or address == hostname):
            return name, cookie
    return b"", b""


class Display:
    def __init__(self, display=None):
        display = display or os.environ["DISPLAY"]
        number = int(display.split(":")[1].split(".")[0])
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("/tmp/.X11-unix/X%d" % number)
        name, cookie = _auth_cookie(number)
        setup = struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(cookie))
        setup += name + b"\0" * _pad(len(name)) + cookie + b"\0" * _pad(len(cookie))
        self.sock.sendall(setup)
        head = self._read(8)
        if head[0] != 1:
            raise OSError("X server refused the connection")
        (extra,) = struct.unpack_from("<H", head, 6)
        body = self._read(extra * 4)
        vendor_length, = struct.unpack_from("<H", body, 16)
        formats, = struct.unpack_from("<B", body, 21)
        screens_at = 32 + vendor_length + _pad(vendor_length) + formats * 8
        (self.root,) = struct.unpack_from("<I", body, screens_at)

    def _read(self, n):
        chunks = b""
        while len(chunks) < n:
            chunk = self.sock.recv(n - len(chunks))
            if not chunk:
                raise OSError("X server closed the connection")
            chunks += chunk
        return chunks

    def _reply(self):
        while True:
            head = self._read(32)
            if head[0] == 1:
                (extra,) = struct.unpack_from("<I", head, 4)
                return head + self._read(extra * 4)
            if head[0] == 0:
                raise OSError("X error %d" % head[1])
            # an event: skip it

    def intern_atom(self, name):
        raw = name.encode()
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, (8 + len(raw) + _pad(len(raw))) // 4, len(raw))
                          + raw + b"\0" * _pad(len(raw)))
        return struct.unpack_from("<I", self._reply(), 8)[0]

    def children(self, window):
        self.sock.sendall(struct.pack("<BxHI", 15, 2, window))
        reply = self._reply()
        (count,) = struct.unpack_from("<H", reply, 16)
        return list(struct.unpack_from("<%dI" % count, reply, 32))

    def title(self, window):
        utf8 = self.intern_atom("UTF8_STRING")
        for atom, kind in ((self.intern_atom("_NET_WM_NAME"), utf8), (39, 31)):
            self.sock.sendall(struct.pack("<BBHIIIII", 20, 0, 6, window, atom, kind, 0, 1024))
            reply = self._reply()
            (length,) = struct.unpack_from("<I", reply, 16)
            if length:
                return reply[32:32 + length].decode(errors="replace")
        return ""

    def find(self, title):
        found = []

        def walk(window, depth):
            for child in self.children(window):
                if self.title(child) == title:
                    found.append(child)
                elif depth < 2:
                    walk(child, depth + 1)
        walk(self.root, 0)
        return found

    def request_close(self, window):
        protocols = self.intern_atom("WM_PROTOCOLS")
        delete = self.intern_atom("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII", 33, 32, 0, window, protocols) + struct.pack("<IIIII", delete, 0, 0, 0, 0)
        self.sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        self.intern_atom("WM_PROTOCOLS")  # a round trip: the event has been sent

    def close(self):
        self.sock.close()


def close_window(title):
    """Sends every top-level window with this title a close request; how many there were."""
    display = Display()
    try:
        windows = display.find(title)
        for window in windows:
            display.request_close(window)
        return len(windows)
    finally:
        display.close()
