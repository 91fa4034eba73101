#!/usr/bin/env python3
"""Writes a trophy00.trp listing the trophies 0 to N-1, each with an icon entry: two bytes, or
with a side given a real PNG picture of that many pixels square, so that decoding takes time.

    make_trp.py PATH N [SIDE]
"""

import struct
import sys
import zlib


def png(side, seed):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    row = (bytes(range(seed % 256, 256)) + bytes(range(256)) * (side * 4 // 256 + 1))[:side * 4]
    rows = (b"\0" + row) * side
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    side = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    entry_size = 64
    header = bytearray(96)
    header[0:4] = bytes([0xDC, 0xA2, 0x4D, 0x00])
    struct.pack_into(">II", header, 16, count, entry_size)
    entries = bytearray(count * entry_size)
    data = bytearray()
    base = 96 + len(entries)
    for i in range(count):
        icon = png(side, i) if side else bytes([i, 0x50])
        at = i * entry_size
        entries[at:at + 11] = f"TROP{i:03d}.PNG".encode()
        struct.pack_into(">QQ", entries, at + 32, base + len(data), len(icon))
        data += icon
    struct.pack_into(">Q", header, 8, base + len(data))
    with open(path, "wb") as out:
        out.write(header + entries + data)


if __name__ == "__main__":
    main()
