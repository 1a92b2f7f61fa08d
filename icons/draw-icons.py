#!/usr/bin/env python3
"""Draws the application icon at every size the package needs.

A rounded square with a teal-to-blue gradient and a white "Z" whose lower
stroke ends in a small phone outline. Pure Python (zlib only); run it from
this folder to regenerate the files.
"""
import struct
import zlib


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_poly(x, y, pts):
    inside = False
    n = len(pts)
    for i in range(n):
        x1, y1 = pts[i]
        x2, y2 = pts[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            t = (y - y1) / (y2 - y1)
            if x < x1 + t * (x2 - x1):
                inside = not inside
    return inside


def glyph(u, v):
    """Is the unit-square point (u, v) on the white mark?"""
    top = 0.22 <= v <= 0.34 and 0.24 <= u <= 0.76
    bottom = 0.66 <= v <= 0.78 and 0.24 <= u <= 0.62
    diagonal = in_poly(u, v, [(0.62, 0.34), (0.76, 0.34), (0.38, 0.66), (0.24, 0.66)])
    # phone outline at the lower right
    phone_outer = 0.64 <= u <= 0.80 and 0.56 <= v <= 0.84
    phone_inner = 0.665 <= u <= 0.775 and 0.59 <= v <= 0.78
    phone = phone_outer and not phone_inner
    dot = (u - 0.72) ** 2 + (v - 0.81) ** 2 <= 0.012 ** 2
    return top or bottom or diagonal or phone or dot


def render(size, samples=4):
    radius = size * 0.22
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            cover = 0
            white = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    if inside_rounded(x, y, size, radius):
                        cover += 1
                        if glyph(x / size, y / size):
                            white += 1
            n = samples * samples
            t = (px + py) / (2.0 * size)
            base = (int(20 + 20 * t), int(184 - 80 * t), int(166 + 70 * t))
            if cover == 0:
                row += bytes([0, 0, 0, 0])
                continue
            w = white / cover
            r = int(base[0] * (1 - w) + 255 * w)
            g = int(base[1] * (1 - w) + 255 * w)
            b = int(base[2] * (1 - w) + 255 * w)
            row += bytes([r, g, b, int(255 * cover / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(render(size))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    body = b""
    for kind, blob in images:
        body += kind + struct.pack(">I", len(blob) + 8) + blob
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    pngs = {s: png(s) for s in (16, 24, 32, 48, 64, 128, 256, 512)}
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 256)):
        with open(name, "wb") as f:
            f.write(pngs[size])
    with open("icon.ico", "wb") as f:
        f.write(ico([(s, pngs[s]) for s in (16, 24, 32, 48, 64, 256)]))
    with open("icon.icns", "wb") as f:
        f.write(icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))


if __name__ == "__main__":
    main()
