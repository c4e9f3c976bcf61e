#!/usr/bin/env python3
"""Draws the product mark (512 x 512 RGB PNG): a teal wing on dark navy, as the app icon."""
import struct
import sys
import zlib

SIZE = 512
SAMPLES = 3  # per axis, for smooth edges
NAVY = (15, 26, 44)
TEAL = (94, 233, 208)
TEAL_DARK = (46, 150, 140)

# Polygons in a 256-unit square.
WING = [(58, 200), (130, 56), (119, 114), (204, 62), (160, 184), (147, 138)]
SHADOW = [(78, 205), (160, 184), (199, 205)]


def inside(x, y, polygon):
    result = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def pixel(px, py):
    color = [0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) * 256 / SIZE
            y = (py + (sy + 0.5) / SAMPLES) * 256 / SIZE
            c = TEAL if inside(x, y, WING) else TEAL_DARK if inside(x, y, SHADOW) else NAVY
            for k in range(3):
                color[k] += c[k]
    return bytes(round(v / SAMPLES**2) for v in color)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            rows += pixel(px, py)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/assets/kestrova-mark.png")
