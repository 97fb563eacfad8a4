#!/usr/bin/env python3
"""Draws the program's window icon, assets/korvalith.png: a 64x64 RGBA
picture of a "K" on a rounded slate tile with an amber disc. Standard
library only; run it again after changing the drawing."""

import math
import os
import struct
import sys
import zlib

SIZE = 64
SLATE = (34, 46, 74)
EDGE = (70, 92, 140)
LETTER = (240, 244, 250)
AMBER = (246, 168, 38)


def inside_rounded_square(x, y, margin=2, radius=12):
    lo, hi = margin, SIZE - 1 - margin
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius and lo <= x <= hi and lo <= y <= hi


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py) <= half_width


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    if not inside_rounded_square(x, y, margin=4, radius=10):
        return EDGE + (255,)
    if math.hypot(x - 45.5, y - 45.5) <= 7.0:
        return AMBER + (255,)
    strokes = ((20, 14, 20, 50), (21, 33, 42, 14), (26, 29, 38, 42))
    if any(near_segment(x + 0.5, y + 0.5, *s, 3.6) for s in strokes):
        return LETTER + (255,)
    return SLATE + (255,)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    out = argv[0] if argv else os.path.join(os.path.dirname(__file__), "..", "assets", "korvalith.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(png(SIZE, SIZE, rows))
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
