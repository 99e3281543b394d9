#!/usr/bin/env python3
"""Draws kvt-hub's icons and writes them as .ico files beside this script, each at 16, 32 and 48
pixels (32-bit, with alpha): kvt-hub-ok.ico (a green disc with a tick: every bridge asked for runs
and KVTBridge answers), kvt-hub-trouble.ico (an amber triangle with "!": KVTBridge does not answer)
and kvt-hub-error.ico (a red disc with a cross: a bridge could not start). Each state differs in
shape as well as in colour. Plain Python, no packages: the same bytes on every run.

Usage: tools/kvt-hub/icons/make_icons.py
"""
import math
import os
import struct

SIZES = (16, 32, 48)
SAMPLES = 4  # per pixel and axis: the edges anti-aliased
WHITE = (255, 255, 255)
DARK = (40, 40, 40)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_triangle(px, py, a, b, c):
    def side(p1, p2):
        return (px - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (py - p2[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))


# Each look: its layers, bottom first, as (colour, inside(x, y)) with x, y from 0 to 1 across the
# icon, y downwards.
def disc(radius, cx=0.5, cy=0.5):
    return lambda x, y: math.hypot(x - cx, y - cy) <= radius


def strokes(points, width):
    def inside(x, y):
        return any(segment_distance(x, y, *points[i], *points[i + 1]) <= width / 2
                   for i in range(len(points) - 1))
    return inside


TRIANGLE = ((0.5, 0.04), (0.97, 0.92), (0.03, 0.92))
INNER_TRIANGLE = ((0.5, 0.13), (0.89, 0.86), (0.11, 0.86))
LOOKS = {
    "ok": [((24, 110, 40), disc(0.48)), ((46, 158, 68), disc(0.42)),
           (WHITE, strokes(((0.26, 0.52), (0.43, 0.69), (0.75, 0.33)), 0.13))],
    "trouble": [((150, 90, 10), lambda x, y: in_triangle(x, y, *TRIANGLE)),
                ((240, 160, 32), lambda x, y: in_triangle(x, y, *INNER_TRIANGLE)),
                (DARK, strokes(((0.5, 0.36), (0.5, 0.6)), 0.12)),
                (DARK, disc(0.07, 0.5, 0.75))],
    "error": [((130, 20, 20), disc(0.48)), ((208, 48, 48), disc(0.42)),
              (WHITE, strokes(((0.3, 0.3), (0.7, 0.7)), 0.14)),
              (WHITE, strokes(((0.7, 0.3), (0.3, 0.7)), 0.14))],
}


def pixels(look, size):
    """Rows of (b, g, r, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    colour = None
                    for layer_colour, inside in LOOKS[look]:
                        if inside(x, y):
                            colour = layer_colour
                    if colour is not None:
                        for i in range(3):
                            total[i] += colour[i]
                        total[3] += 1
            covered = total[3]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(total[i] / covered) for i in range(3))
                row.append((b, g, r, round(255 * covered / SAMPLES ** 2)))
        rows.append(row)
    return rows


def bitmap(look, size):
    """An icon image: its BITMAPINFOHEADER (height doubled for the mask), the colour rows bottom
    up, then the AND mask (set where the icon is clear)."""
    rows = pixels(look, size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes(channel for pixel in row for channel in pixel) for row in rows[::-1])
    stride = (size + 31) // 32 * 4
    mask = b""
    for row in rows[::-1]:
        bits = bytearray(stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colour + mask


def icon_file(look):
    images = [bitmap(look, size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for look in LOOKS:
        with open(os.path.join(here, "kvt-hub-%s.ico" % look), "wb") as f:
            f.write(icon_file(look))


if __name__ == "__main__":
    main()
