"""Writes the rewrite table ("Q7ISA1") of a prepared image: every instruction in its code
that the runtime can emulate when the host lacks it (MOVBE, LZCNT, BMI1, F16C), found by
the Zydis-based helper isa_scan, with how each site is to be patched.

Modes: a site of 5 bytes or more becomes a jump to a stub (0). A 4-byte site moves the next
instruction into its stub (1) when that one may run elsewhere: not instruction-pointer
relative, not a branch, not itself a site and not a branch target; else it becomes a
breakpoint (2). Encodings the emulator cannot run (segment overrides, 32-bit addressing)
are marked not emulable (3).
"""

import hashlib
import os
import struct
import subprocess
import tempfile

MODE_JUMP, MODE_MOVED, MODE_INT3, MODE_REFUSED = 0, 1, 2, 3
RECORD = struct.Struct("<QBBBBBBBBBBBBIq15sB15sB")
MAX_SITES = 0x100000


class TableError(Exception):
    pass


def scan(image, segments, scanner):
    """Sites of the image's executable segments, as dictionaries of the helper's fields."""
    ranges = [f"{s[0]:x}:{min(s[1], len(image) - s[0]):x}" for s in segments if s[2] & 1]
    if not ranges:
        return []
    with tempfile.NamedTemporaryFile(delete=False) as handle:
        handle.write(image)
        path = handle.name
    try:
        result = subprocess.run([scanner, path] + ranges, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=False)
    finally:
        os.unlink(path)
    if result.returncode != 0:
        raise TableError(f"isa_scan failed: {result.stderr.decode(errors='replace').strip()}")
    names = ("offset length kind size dst src1 src2 base index scale riprel disp refused "
             "next_length movable").split()
    sites = []
    for line in result.stdout.decode().splitlines():
        fields = line.split()
        if fields[:1] != ["site"]:
            continue
        sites.append(dict(zip(names, (int(f) for f in fields[1:]))))
    return sites


def choose_mode(site, prefer_int3):
    if site["refused"] or site["length"] < 4:
        return MODE_REFUSED
    if site["length"] >= 5:
        return MODE_JUMP
    if site["movable"] and not prefer_int3:
        return MODE_MOVED
    return MODE_INT3


def build(image, segments, scanner, prefer_int3=False):
    """The table's bytes for the image."""
    sites = sorted(scan(image, segments, scanner), key=lambda s: s["offset"])
    if len(sites) > MAX_SITES:
        raise TableError("more than 0x100000 rewrite sites")
    out = bytearray(b"Q7ISA1\0\0")
    out += struct.pack("<Q", len(image))
    out += hashlib.sha256(image).digest()
    out += struct.pack("<II8x", len(sites), 0)
    for s in sites:
        mode = choose_mode(s, prefer_int3)
        if mode == MODE_REFUSED and s["length"] < 4:
            s["length"] = 4  # keeps the record valid; the site is never patched
        at = s["offset"]
        code = bytes(image[at:at + s["length"]])
        next_length = s["next_length"] if mode == MODE_MOVED else 0
        following = bytes(image[at + 4:at + 4 + next_length])
        out += RECORD.pack(at, s["length"], s["kind"], s["size"], mode, s["dst"], s["src1"],
                           s["src2"], 0, s["base"], s["index"], s["scale"], s["riprel"], 0,
                           s["disp"], code, next_length, following, 0)
    return bytes(out)
