#!/usr/bin/python3
"""Draws static/share-image.png, the 1200 x 630 picture a shared link shows in a chat or social app: the
site's icon (a screen with a check mark) large on the left and "UW COMPUTER / NIEUW LEVEN / MET LINUX" on the
right, in the site's colours. Plain Python (zlib for the PNG), so it runs wherever the tests run and gives the
same bytes every time; the PNG is committed, run this again only to change the picture.

Usage: scripts/make-share-image.py [OUT]   (default: static/share-image.png beside this script's folder)
"""

import math
import struct
import sys
import zlib
from pathlib import Path

WIDTH, HEIGHT = 1200, 630
BACKGROUND = (0x0B, 0x6B, 0x5D)  # --color-primary
WHITE = (0xFF, 0xFF, 0xFF)
ACCENT = (0xFF, 0xD1, 0x66)  # --color-accent
BAR_HEIGHT = 14  # the accent bar along the bottom edge

# The icon's 64-unit square, drawn at this many pixels a unit from this corner.
ICON_SCALE = 4.6
ICON_LEFT, ICON_TOP = 70, (HEIGHT - 64 * 4.6) / 2

# A 5 x 7 block font, only the letters the picture needs.
GLYPHS = {
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "11011", "10001"],
    "X": ["10001", "01010", "00100", "00100", "00100", "01010", "10001"],
    " ": ["00000"] * 7,
}
LINES = [("UW COMPUTER", WHITE), ("NIEUW LEVEN", WHITE), ("MET LINUX", ACCENT)]
TEXT_SCALE = 11  # pixels a font dot
TEXT_LEFT = 430
LINE_PITCH = 120


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def icon_colour(x, y):
    """The icon's colour at pixel (x, y), or None where the background shows."""
    u, v = (x + 0.5 - ICON_LEFT) / ICON_SCALE, (y + 0.5 - ICON_TOP) / ICON_SCALE
    if not (0 <= u <= 64 and 0 <= v <= 64):
        return None
    check = ((22, 28, 29, 34), (29, 34, 42, 22))
    if any(segment_distance(u, v, *s) <= 2.25 for s in check):
        return ACCENT
    in_outer = 9 <= u <= 55 and 11 <= v <= 44
    in_inner = 13 <= u <= 51 and 15 <= v <= 40
    if in_outer and not in_inner:
        return WHITE
    stand = ((24, 51, 40, 51), (32, 42, 32, 51))
    if any(segment_distance(u, v, *s) <= 2 for s in stand):
        return WHITE
    return None


def text_dots():
    """Every pixel the text covers, with its colour."""
    dots = {}
    top = (HEIGHT - BAR_HEIGHT - (len(LINES) - 1) * LINE_PITCH - 7 * TEXT_SCALE) // 2
    for row, (line, colour) in enumerate(LINES):
        for index, letter in enumerate(line):
            glyph = GLYPHS[letter]
            for gy, bits in enumerate(glyph):
                for gx, bit in enumerate(bits):
                    if bit != "1":
                        continue
                    left = TEXT_LEFT + (index * 6 + gx) * TEXT_SCALE
                    upper = top + row * LINE_PITCH + gy * TEXT_SCALE
                    for y in range(upper, upper + TEXT_SCALE):
                        for x in range(left, left + TEXT_SCALE):
                            dots[(x, y)] = colour
    return dots


def picture():
    dots = text_dots()
    rows = []
    for y in range(HEIGHT):
        row = bytearray([0])  # filter type None
        for x in range(WIDTH):
            if y >= HEIGHT - BAR_HEIGHT:
                colour = ACCENT
            else:
                colour = dots.get((x, y)) or icon_colour(x, y) or BACKGROUND
            row += bytes(colour)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + \
        chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else \
        Path(__file__).resolve().parent.parent / "static" / "share-image.png"
    out.write_bytes(png(picture()))
    print("wrote", out)


if __name__ == "__main__":
    main()
