#!/usr/bin/env python3
"""Writes an ICO file holding PNG images as they are, which Windows reads since Vista.
Usage: make_icon.py OUT.ico IMAGE.png..."""

import struct
import sys


def size_of(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        raise SystemExit("make_icon: not a PNG image")
    return struct.unpack(">II", png[16:24])


def main(out, *images):
    pngs = [open(name, "rb").read() for name in images]
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries = b""
    for png in pngs:
        width, height = size_of(png)
        # 256 pixels and more are written as 0.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    with open(out, "wb") as ico:
        ico.write(header + entries + b"".join(pngs))


if __name__ == "__main__":
    main(*sys.argv[1:])
