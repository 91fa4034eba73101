#!/usr/bin/env python3
"""Checks the disk audio driver's capture of the sound-graph title: after the silence the device
starts with, its frames are the title's 16-bit tone as the renderer turns it into floats."""

import struct
import sys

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
    frames = [samples[i:i + 2] for i in range(0, len(samples) - 1, 2)]
    played = [s for f in frames if f != (0.0, 0.0) for s in f]
    expected = [as_float32(tone(i) / 32768.0) for i in range(FRAMES * 2)]
    if played != expected:
        first = next((i for i, (a, b) in enumerate(zip(played, expected)) if a != b),
                     min(len(played), len(expected)))
        print(f"capture differs at sample {first}: {len(played)} samples played, "
              f"{len(expected)} expected")
        return 1
    print(f"{len(played)} samples match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
