#!/usr/bin/python3
"""A fake browser installed as the URL opener: it opens the broker's authorize URL (trusting the test
CA), follows the redirect to the loopback callback and writes what it saw as JSON lines to a log.

Modes: normal; favicon (GET /favicon.ico first); idle (a connection that sends nothing first); post
(POST /callback first); oversized (a 9000-byte head without its end first); wrong-state (a callback with
another state first); two-callbacks (the callback twice); never (does nothing).
"""

import argparse
import json
import socket
import ssl
import sys
import urllib.parse


def log_line(path, **fields):
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(fields) + "\n")


def fetch_redirect(url, cafile):
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection((parts.hostname, parts.port or 443), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname=parts.hostname) as tls:
            target = parts.path + ("?" + parts.query if parts.query else "")
            tls.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, parts.netloc)).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    location = next((line.split(":", 1)[1].strip() for line in head[1:] if line.lower().startswith("location:")), None)
    return status, location


def send(port, request, hold=0.0):
    """Sends raw bytes to the callback and returns everything answered until the program closes."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            if request:
                conn.sendall(request)
            answer = b""
            while True:
                try:
                    chunk = conn.recv(4096)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                answer += chunk
            return answer.decode("utf-8", "replace")
    except ConnectionRefusedError:
        return "<refused>"


def get(target):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("url")
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log_line(args.log, step="opened", url=args.url)
    if args.mode == "never":
        return 0
    status, location = fetch_redirect(args.url, args.cafile)
    log_line(args.log, step="authorize", status=status, location=location)
    if status != 302 or not location:
        return 0
    callback = urllib.parse.urlsplit(location)
    port = callback.port
    target = callback.path + "?" + callback.query
    first = {
        "favicon": lambda: send(port, get("/favicon.ico")),
        "idle": lambda: send(port, b""),
        "post": lambda: send(port, ("POST %s HTTP/1.1\r\nContent-Length: 0\r\n\r\n" % target).encode()),
        "oversized": lambda: send(port, b"GET /callback?" + b"a" * 9000),
        "wrong-state": lambda: send(port, get("/callback?code=stale&state=not-this-one")),
        "two-callbacks": lambda: send(port, get(target)),
    }.get(args.mode)
    if first is not None:
        log_line(args.log, step="first", answer=first())
    log_line(args.log, step="callback", answer=send(port, get(target)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
