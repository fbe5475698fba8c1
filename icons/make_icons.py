#!/usr/bin/python3
"""Draws the application icon (two file panels on a rounded tile) and writes
every size the packaging, the window and the web page use.

Only the standard library: shapes are rounded rectangles whose coverage comes
from their signed distance, so every size is drawn directly and stays crisp.
Pixels keep straight alpha; outside the tile they carry the tile's colour with
alpha 0, so scaling never pulls in a dark fringe.

Run from anywhere: python3 icons/make_icons.py
"""

import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "icons")
WEB = os.path.join(ROOT, "web")

# Geometry in units of the icon's side: (left, top, right, bottom, radius).
TILE = (0.04, 0.04, 0.96, 0.96, 0.20)
TILE_TOP = (0x2F, 0x4A, 0x7A)
TILE_BOTTOM = (0x1A, 0x27, 0x44)

LEFT_PANEL = (0.15, 0.20, 0.485, 0.80, 0.05)
RIGHT_PANEL = (0.515, 0.20, 0.85, 0.80, 0.05)
ACTIVE_PANEL = (0x5C, 0xB2, 0xFF)
IDLE_PANEL = (0xE9, 0xEF, 0xF8)

# Rows of a listing inside each panel, darker than the panel they sit on.
ROW_TOPS = (0.31, 0.43, 0.55, 0.67)
ROW_HEIGHT = 0.05
ROW_INSET = 0.045
ACTIVE_ROW = (0x1D, 0x5F, 0xA8)
IDLE_ROW = (0x9A, 0xA8, 0xBE)


def rounded_rect_distance(x, y, rect):
    left, top, right, bottom, radius = rect
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = (max(qx, 0.0) ** 2 + max(qy, 0.0) ** 2) ** 0.5
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(x, y, rect, pixel):
    # Half a pixel either side of the edge blends linearly.
    return min(max(0.5 - rounded_rect_distance(x, y, rect) / pixel, 0.0), 1.0)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def row_rects(panel):
    left, _, right, _, _ = panel
    return [(left + ROW_INSET, top, right - ROW_INSET, top + ROW_HEIGHT, ROW_HEIGHT / 2)
            for top in ROW_TOPS]


SHAPES = (
    [(LEFT_PANEL, ACTIVE_PANEL), (RIGHT_PANEL, IDLE_PANEL)]
    + [(rect, ACTIVE_ROW) for rect in row_rects(LEFT_PANEL)]
    + [(rect, IDLE_ROW) for rect in row_rects(RIGHT_PANEL)]
)


def render(size):
    """Straight-alpha RGBA rows, top to bottom."""
    pixel = 1.0 / size
    out = bytearray()
    for row in range(size):
        y = (row + 0.5) * pixel
        tile_colour = mix(TILE_TOP, TILE_BOTTOM, y)
        for column in range(size):
            x = (column + 0.5) * pixel
            alpha = coverage(x, y, TILE, pixel)
            colour = tile_colour
            if alpha > 0.0:
                for rect, fill in SHAPES:
                    amount = coverage(x, y, rect, pixel)
                    if amount > 0.0:
                        colour = mix(colour, fill, amount)
            out += bytes(round(c) for c in colour)
            out.append(round(alpha * 255))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose images are PNGs, in the order given."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return head + entries + data


def icns(images):
    kinds = {128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[size] + struct.pack(">I", len(image) + 8) + image
                    for size, image in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    pixels = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    pngs = {size: png(size, rgba) for size, rgba in pixels.items()}

    write(os.path.join(ICONS, "32x32.png"), pngs[32])
    write(os.path.join(ICONS, "128x128.png"), pngs[128])
    write(os.path.join(ICONS, "128x128@2x.png"), pngs[256])
    write(os.path.join(ICONS, "icon.ico"),
          ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    write(os.path.join(ICONS, "icon.icns"), icns([(s, pngs[s]) for s in (128, 256, 512)]))
    # The window icon the executable carries raw, exactly the 32x32 image.
    write(os.path.join(ICONS, "32x32.rgba"), pixels[32])

    write(os.path.join(WEB, "icon.png"), pngs[512])
    write(os.path.join(WEB, "favicon.ico"), ico([(s, pngs[s]) for s in (16, 32, 48)]))


if __name__ == "__main__":
    main()
