#!/usr/bin/env python3
"""Checks the disk audio driver's capture of the sound-graph title: after the silence the device
starts with, its frames are the title's 16-bit tone as the renderer turns it into floats."""

import struct
import sys

from capture_compare import compare, sounding

FRAMES = 256 * 6


def tone(i):
    p = i % 300
    v = p * 250 - 18000 if p < 150 else 18000 - (p - 150) * 250
    return v | 1


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    data = open(sys.argv[1], "rb").read()
    samples = struct.unpack(f"<{len(data) // 4}f", data[:len(data) // 4 * 4])
    expected = [as_float32(tone(i) / 32768.0) for i in range(FRAMES * 2)]
    return compare(sounding(samples), expected)


if __name__ == "__main__":
    sys.exit(main())
