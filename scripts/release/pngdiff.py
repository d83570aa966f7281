#!/usr/bin/env python3
"""pngdiff.py BEFORE AFTER: how many pixels of two screenshots of one screen differ, and how many
distinct colours the changed pixels have (a painted window has text and pictures: many colours;
a window that never painted leaves nothing changed or one flat colour). Prints both counts.
Reads 8-bit RGB and RGBA PNGs without interlacing, which is what the screenshot tools write."""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: only 8-bit RGB/RGBA without interlacing")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 0xFF
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xFF
            elif ftype == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([bytes(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def main():
    w1, h1, before = read_png(sys.argv[1])
    w2, h2, after = read_png(sys.argv[2])
    if (w1, h1) != (w2, h2):
        print("0 0")
        return 1
    changed, colours = 0, set()
    for r1, r2 in zip(before, after):
        for p1, p2 in zip(r1, r2):
            if p1 != p2:
                changed += 1
                colours.add(p2)
    print(changed, len(colours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
