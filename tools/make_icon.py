#!/usr/bin/env python3
"""Writes flashwright/flashwright.ico: Flashwright's own icon, a flash chip
with a lightning bolt, as a 32x32 and a 16x16 image of 16 colours.

Usage: tools/make_icon.py [OUT]   (default flashwright/flashwright.ico)

The .ico layout is the documented one: ICONDIR, one ICONDIRENTRY per image,
then each image as a BITMAPINFOHEADER (height doubled for the mask), a
16-entry palette, the 4-bit colour rows and the 1-bit AND mask rows, both
bottom-up and padded to 32 bits.
"""
import struct
import sys

# The 16 colours of the standard VGA palette, as (blue, green, red, 0).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]  # (red, green, blue)
BLACK, DARKGREY, GREY, YELLOW, WHITE = 0, 8, 7, 11, 15

# Lightning bolt as a polygon in a unit square (x right, y down).
BOLT = [(0.62, 0.08), (0.30, 0.55), (0.50, 0.55), (0.38, 0.92), (0.72, 0.42), (0.52, 0.42)]


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def draw(size):
    """Pixel colour indexes (None: transparent), top row first."""
    px = [[None] * size for _ in range(size)]
    body0, body1 = size // 8, size - size // 8   # chip body, pins outside it
    pin_every = 2 if size <= 16 else 4
    for y in range(size):
        for x in range(size):
            if body0 <= x < body1 and body0 <= y < body1:
                edge = x in (body0, body1 - 1) or y in (body0, body1 - 1)
                px[y][x] = BLACK if edge else DARKGREY
            elif body0 + 1 <= y < body1 - 1 and (y - body0) % pin_every == pin_every // 2:
                px[y][x] = GREY          # pins on the left and right sides
    for y in range(body0 + 1, body1 - 1):
        for x in range(body0 + 1, body1 - 1):
            u = (x + 0.5) / size
            v = (y + 0.5) / size
            if inside(BOLT, u, v):
                px[y][x] = YELLOW
    # The pin-1 dot in the top left corner of the body.
    dot = body0 + max(1, size // 16)
    px[dot][dot] = WHITE
    return px


def image(size):
    px = draw(size)
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor_rows, and_rows = [], []
    for row in reversed(px):  # bottom-up
        xb = bytearray(xor_stride)
        ab = bytearray(and_stride)
        for x, c in enumerate(row):
            if c is None:
                ab[x // 8] |= 0x80 >> (x % 8)
                c = 0
            xb[x // 2] |= (c << 4) if x % 2 == 0 else c
        xor_rows.append(bytes(xb))
        and_rows.append(bytes(ab))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         (xor_stride + and_stride) * size, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    return header + palette + b"".join(xor_rows) + b"".join(and_rows)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "flashwright/flashwright.ico"
    images = [(32, image(32)), (16, image(16))]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, img in images:
        data += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    data += b"".join(img for _, img in images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
