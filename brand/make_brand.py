#!/usr/bin/env python3
"""Draws zemo's brand image and icon from shapes: a teacher's mortarboard
over a reading bubble with a "Z", on a rounded green tile.

    /usr/bin/python3 brand/make_brand.py

writes brand/zemo-teacher-256.png, brand/zemo.ico and, for the Linux
package's icon theme, brand/icons/<n>x<n>/apps/zemo.png. Each size is drawn
from the shapes, not scaled down from a larger picture.

Deterministic: the same numpy gives the same bytes.
"""
import os
import struct
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
GREEN = np.array([47, 111, 94]) / 255.0      # the client's accent colour
GREEN_DARK = np.array([30, 78, 66]) / 255.0
PAPER = np.array([251, 251, 249]) / 255.0
INK = np.array([26, 95, 180]) / 255.0        # the link colour
GOLD = np.array([232, 178, 62]) / 255.0


def render(size, ss=4):
    n = size * ss
    y, x = np.mgrid[0:n, 0:n].astype(np.float64)
    x = (x + 0.5) / n
    y = (y + 0.5) / n
    rgb = np.zeros((n, n, 3))
    alpha = np.zeros((n, n))

    def paint(mask, colour):
        nonlocal rgb, alpha
        m = mask.astype(np.float64)
        rgb = rgb * (1 - m[..., None]) + np.asarray(colour) * m[..., None]
        alpha = np.maximum(alpha, m)

    def rounded_rect(x0, y0, x1, y1, r):
        cx = np.clip(x, x0 + r, x1 - r)
        cy = np.clip(y, y0 + r, y1 - r)
        return ((x - cx) ** 2 + (y - cy) ** 2 <= r * r) & (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)

    def polygon(points):
        inside = np.zeros_like(x, dtype=bool)
        px = [p[0] for p in points]
        py = [p[1] for p in points]
        j = len(points) - 1
        for i in range(len(points)):
            cond = ((py[i] > y) != (py[j] > y)) & (
                x < (px[j] - px[i]) * (y - py[i]) / (py[j] - py[i] + 1e-12) + px[i])
            inside ^= cond
            j = i
        return inside

    # Tile with a soft vertical gradient.
    tile = rounded_rect(0.03, 0.03, 0.97, 0.97, 0.2)
    shade = (1 - y)[..., None] * GREEN + y[..., None] * GREEN_DARK
    m = tile.astype(np.float64)
    rgb = shade * m[..., None]
    alpha = m
    # Reading bubble with a tail.
    paint(rounded_rect(0.16, 0.36, 0.84, 0.84, 0.1) | polygon([(0.26, 0.8), (0.42, 0.8), (0.2, 0.95)]), PAPER)
    # "Z" in the link colour.
    stroke = 0.085
    z = (polygon([(0.31, 0.46), (0.69, 0.46), (0.69, 0.46 + stroke), (0.31, 0.46 + stroke)])
         | polygon([(0.31, 0.74 - stroke), (0.69, 0.74 - stroke), (0.69, 0.74), (0.31, 0.74)])
         | polygon([(0.69 - 0.13, 0.46 + stroke - 0.002), (0.69, 0.46 + stroke - 0.002),
                    (0.31 + 0.13, 0.74 - stroke + 0.002), (0.31, 0.74 - stroke + 0.002)]))
    paint(z, INK)
    # Mortarboard: the board, the cap and a tassel.
    paint(polygon([(0.5, 0.08), (0.86, 0.2), (0.5, 0.32), (0.14, 0.2)]), np.array([34, 40, 48]) / 255.0)
    paint(polygon([(0.3, 0.25), (0.7, 0.25), (0.66, 0.36), (0.34, 0.36)]) & (y < 0.36),
          np.array([34, 40, 48]) / 255.0)
    paint(polygon([(0.5, 0.185), (0.79, 0.215), (0.79, 0.235), (0.5, 0.205)]), GOLD)
    paint(((x - 0.79) ** 2 / 0.0004 + (y - 0.3) ** 2 / 0.004 <= 1), GOLD)
    paint(polygon([(0.785, 0.22), (0.795, 0.22), (0.795, 0.29), (0.785, 0.29)]), GOLD)

    rgb = rgb.reshape(size, ss, size, ss, 3).mean(axis=(1, 3))
    alpha = alpha.reshape(size, ss, size, ss).mean(axis=(1, 3))
    # Straight (not premultiplied) colour where partly covered.
    with np.errstate(invalid="ignore", divide="ignore"):
        straight = np.where(alpha[..., None] > 0, rgb / np.maximum(alpha[..., None], 1e-9), 0)
    out = np.concatenate([np.clip(straight, 0, 1), alpha[..., None]], axis=2)
    return (out * 255 + 0.5).astype(np.uint8)


def png(pixels):
    h, w, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[i].tobytes() for i in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    data = b""
    offset = 6 + 16 * len(images)
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        data += blob
        offset += len(blob)
    return header + entries + data


ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def small(size):
    return png(render(size, 8 if size < 64 else 4))


def main():
    with open(os.path.join(HERE, "zemo-teacher-256.png"), "wb") as f:
        f.write(png(render(256)))
    with open(os.path.join(HERE, "zemo.ico"), "wb") as f:
        f.write(ico([(s, small(s)) for s in ICON_SIZES]))
    for s in ICON_SIZES:
        folder = os.path.join(HERE, "icons", "%dx%d" % (s, s), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "zemo.png"), "wb") as f:
            f.write(small(s))


if __name__ == "__main__":
    main()
