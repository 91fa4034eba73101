#!/usr/bin/env python3
"""Writes a patch file for a prepared title: every write is given as HEX-PATTERN=HEX-BYTES, and
lands on the one place in the image's bytes where the pattern occurs."""

import struct
import sys

BASE = 0x400000


def image_of(boot):
    """The image bytes of a version 2 boot image (what the preparer writes for plain titles)."""
    size, _, segments, relocations, imports = struct.unpack_from("<5Q", boot, 8)
    at = 56 + 24 * segments + 128 * imports + 32 * relocations
    return boot[at:at + size]


def main():
    boot_path, out_path, *writes = sys.argv[1:]
    with open(boot_path, "rb") as handle:
        image = image_of(handle.read())
    out = bytearray(b"Q7PATCH2" + struct.pack("<QQ", BASE, len(writes)))
    for write in writes:
        pattern, replacement = (bytes.fromhex(part) for part in write.split("="))
        if image.count(pattern) != 1:
            print(f"make_patch: {pattern.hex()} is not in the image exactly once", file=sys.stderr)
            return 1
        out += struct.pack("<QQ", image.index(pattern), len(replacement)) + replacement
    with open(out_path, "wb") as handle:
        handle.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
