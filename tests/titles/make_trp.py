#!/usr/bin/env python3
"""Writes a trophy00.trp listing the trophies 0 to N-1, each with a small icon entry."""

import struct
import sys


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    entry_size = 64
    header = bytearray(96)
    header[0:4] = bytes([0xDC, 0xA2, 0x4D, 0x00])
    struct.pack_into(">II", header, 16, count, entry_size)
    entries = bytearray(count * entry_size)
    data = bytearray()
    base = 96 + len(entries)
    for i in range(count):
        icon = bytes([i, 0x50])
        at = i * entry_size
        entries[at:at + 11] = f"TROP{i:03d}.PNG".encode()
        struct.pack_into(">QQ", entries, at + 32, base + len(data), len(icon))
        data += icon
    with open(path, "wb") as out:
        out.write(header + entries + data)


if __name__ == "__main__":
    main()
