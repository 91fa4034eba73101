#!/usr/bin/env python3
"""Checks the disk audio driver's capture of the audio title: after the silence the device
starts with, its frames are the title's tone as a 16-bit port at unity volume converts it."""

import struct
import sys

from capture_compare import compare, sounding

FRAMES, BUFFERS = 1024, 6


def tone(i):
    p = i % 400
    v = p * 200 - 20000 if p < 200 else 20000 - (p - 200) * 200
    return v | 1


def converted(s):
    # Below the clipper's knee: s / 32768 * 32767, truncated toward zero.
    y = s * 32767 / 32768
    return int(y)


def main():
    data = open(sys.argv[1], "rb").read()
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    expected = [converted(tone(i)) for i in range(FRAMES * 2 * BUFFERS)]
    return compare(sounding(samples), expected)


if __name__ == "__main__":
    sys.exit(main())
