#!/usr/bin/env python3
"""Checks the disk audio driver's capture of the audio title: after the silence the device
starts with, its frames are the title's tone as a 16-bit port at unity volume converts it."""

import struct
import sys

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
    frames = [samples[i:i + 2] for i in range(0, len(samples) - 1, 2)]
    played = [s for f in frames if f != (0, 0) for s in f]
    expected = [converted(tone(i)) for i in range(FRAMES * 2 * BUFFERS)]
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
