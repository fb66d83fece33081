#!/usr/bin/env python3
"""Draws the KM-90 application icon and writes it in two forms.

    res/make-icon.py [OUTDIR]

ApplicationIcon.ico: one 32 by 32 image, 4 bits per pixel with the standard
Windows 16-colour palette and a 1-bit AND mask, 766 bytes in all.
km90.png: the same picture as a 32 by 32 RGBA PNG for the desktop's icon
theme (freedesktop icon themes take PNG, not ICO).

OUTDIR defaults to the folder of this script. Only the standard library is
used, and the output is the same on every run, so the committed files can
be checked against the script.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 32

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, MAROON, SILVER, GREY, RED, YELLOW, WHITE = 0, 1, 7, 8, 9, 11, 15
TRANSPARENT = None

PIVOT = (16.0, 21.0)      # centre of the meter's needle
SCALE_RADIUS = 15.0
SCALE_FROM_DEG = 140.0    # left end of the scale, counter-clockwise from +x
SCALE_TO_DEG = 40.0       # right end
NEEDLE_DEG = 58.0         # where the needle points: a loud reading
NEEDLE_LENGTH = 14.0


def orange(x, y):
    """Orange is not in the palette: dither red and yellow."""
    return RED if (x + y) % 2 else YELLOW


def inside_rounded_square(x, y, radius=5.0):
    cx = min(max(x + 0.5, radius), SIZE - radius)
    cy = min(max(y + 0.5, radius), SIZE - radius)
    return math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius


def scale_colour(angle, x, y):
    """The scale runs yellow, orange, red from left to right."""
    share = (SCALE_FROM_DEG - angle) / (SCALE_FROM_DEG - SCALE_TO_DEG)
    if share < 0.55:
        return YELLOW
    if share < 0.75:
        return orange(x, y)
    return RED


def distance_to_needle(px, py):
    angle = math.radians(NEEDLE_DEG)
    dx, dy = math.cos(angle), -math.sin(angle)
    vx, vy = px - PIVOT[0], py - PIVOT[1]
    along = vx * dx + vy * dy
    if along < 0.0 or along > NEEDLE_LENGTH:
        return float("inf")
    return abs(vx * dy - vy * dx)


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return TRANSPARENT
    # one pixel of grey border, following the rounded corners
    for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
        if not inside_rounded_square(nx, ny):
            return GREY

    px, py = x + 0.5, y + 0.5

    # VU bar: rows 24 to 27, segments of two pixels with one pixel gaps
    if 24 <= y <= 27 and 4 <= x <= 27:
        if (x - 4) % 3 == 2:
            return BLACK
        segment = (x - 4) // 3          # 0 .. 7
        if segment <= 3:
            return YELLOW
        if segment <= 5:
            return orange(x, y)
        return RED

    # needle, drawn over the scale
    if distance_to_needle(px, py) <= 0.7:
        return WHITE
    if math.hypot(px - PIVOT[0], py - PIVOT[1]) <= 1.6:
        return SILVER

    # scale arc with ticks
    r = math.hypot(px - PIVOT[0], py - PIVOT[1])
    angle = math.degrees(math.atan2(PIVOT[1] - py, px - PIVOT[0]))
    if SCALE_TO_DEG - 2.0 <= angle <= SCALE_FROM_DEG + 2.0:
        if SCALE_RADIUS - 1.0 <= r <= SCALE_RADIUS + 0.6:
            return scale_colour(angle, x, y)
        step = (SCALE_FROM_DEG - SCALE_TO_DEG) / 4.0
        nearest = round((SCALE_FROM_DEG - angle) / step)
        tick = SCALE_FROM_DEG - nearest * step
        if SCALE_RADIUS - 3.5 <= r < SCALE_RADIUS - 1.0 and abs(angle - tick) <= 2.5:
            return scale_colour(tick, x, y) if nearest < 4 else RED
    if y == 22 and 3 <= x <= 28:
        return MAROON
    return BLACK


def draw():
    return [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]


def ico_bytes(picture):
    xor_rows = []
    and_rows = []
    for row in reversed(picture):           # bitmaps are stored bottom-up
        nibbles = [0 if c is TRANSPARENT else c for c in row]
        xor_rows.append(bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, SIZE, 2)))
        bits = 0
        for c in row:
            bits = (bits << 1) | (1 if c is TRANSPARENT else 0)
        and_rows.append(struct.pack(">I", bits))   # 32 bits a row, already 4-byte aligned
    xor_mask = b"".join(xor_rows)
    and_mask = b"".join(and_rows)

    info = struct.pack("<IiiHHIIiiII",
                       40,                  # header size
                       SIZE, 2 * SIZE,      # the height counts the XOR and AND masks
                       1, 4,                # planes, bits per pixel
                       0,                   # no compression
                       len(xor_mask) + len(and_mask),
                       0, 0, 0, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    image = info + palette + xor_mask + and_mask
    assert len(image) == 744

    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 766
    return data


def png_chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(picture):
    raw = bytearray()
    for row in picture:
        raw.append(0)                       # filter type none
        for c in row:
            raw.extend((0, 0, 0, 0) if c is TRANSPARENT else PALETTE[c] + (255,))
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + png_chunk(b"IEND", b""))


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    picture = draw()
    with open(os.path.join(outdir, "ApplicationIcon.ico"), "wb") as f:
        f.write(ico_bytes(picture))
    with open(os.path.join(outdir, "km90.png"), "wb") as f:
        f.write(png_bytes(picture))


if __name__ == "__main__":
    main()
