#!/usr/bin/env python3
"""Seeds of the PM4 walkers' fuzz target: the packets of the command-processor tests, in the
target's input form (mode byte, 16-bit split, little-endian dwords). Usage: pm4_seeds.py <dir>"""

import pathlib
import struct
import sys

GRAPHICS, COMPUTE = 0, 1
WILD = 2  # mode bit: the target leaves the addresses where they point, outside its memory
READ_ONLY = 4  # mode bit: the target moves the addresses into read-only pages
ADDRESS = 0x10000000  # any address: the target moves it into its scratch area


def type3(opcode, body):
    return [0xC0000000 | (((len(body) - 1) & 0x3FFF) << 16) | (opcode << 8)] + body


def set_reg(opcode, offset, values):
    return [0xC0000000 | (len(values) << 16) | (opcode << 8), offset] + values


def lone(opcode):
    """A header whose count field of 0x3FFF makes it one dword long."""
    return [0xFFFF0000 | (opcode << 8)]


A = ADDRESS
DRAW_AUTO = type3(0x2D, [3, 2])
DISPATCH = type3(0x15, [4, 5, 6, 1])


def graphics_draws():
    words = [0x80000000, 0x80000000]
    words += type3(0x11, [1, 0x34567000, 0x12])
    words += type3(0x27, [100, 0x2000, 0, 30, 0]) + DRAW_AUTO + type3(0x35, [50, 7, 6, 0])
    words += type3(0x24, [0x40, 0x12345, 0x6789A, 0]) + type3(0x25, [0x40, 1, 2, 0])
    words += type3(0x2C, [8, 1, 2, 5, 32, 0]) + type3(0x38, [8, 1, 2, 5, 40, 0])
    words += type3(0x9D, [8, 1, 2, 1 << 30, 9, 0x1000, 2, 24, 0])
    words += type3(0x15, [4, 5, 6, 1]) + type3(0x16, [0x30, 0])
    words += type3(0x22, [A, 0, 3]) + DRAW_AUTO + DRAW_AUTO
    words += type3(0x3F, [A, 0, 3])
    return GRAPHICS, words, []


def graphics_state():
    words = type3(0x12, [0]) + set_reg(0x69, 0x100, [1, 2, 3]) + set_reg(0x76, 0x10, [4, 5])
    words += set_reg(0x76, 0x240, list(range(16))) + set_reg(0x76, 0x251, [7])
    words += set_reg(0x69, 0x318 + 30, [1] * 11) + type3(0x10, [0xAB0040])
    words += set_reg(0x69, 0x31F + 75, [1] * 4) + type3(0x10, [0x500080])
    words += type3(0x10, [0x68750001, 0x6C6C6548, 0x6F]) + type3(0x10, [0x68750002, 0])
    words += type3(0x37, [0x500, A, 0, 0xA, 0xB])
    words += type3(0x39, [A, 6 << 29]) + type3(0x39, [A, 7 << 29])
    words += type3(0x3C, [0x13, A, 0, 0, 0xFFFFFFFF, 10]) + type3(0x3C, [3, 0x10, 0, 0, 0, 10])
    words += type3(0x46, [0x139, A, 0]) + type3(0x47, [0x28, A, (2 << 29) | (2 << 24), 1, 2])
    words += type3(0x48, [0x2F, A, 2 << 29, 77]) + type3(0x48, [0x2F, A, 1 << 29, 1 << 16])
    words += type3(0x50, [0, A, 0, A + 64, 0, 16]) + type3(0x59, [1 << 31])
    words += type3(0x85, [0]) + type3(0x86, [0])
    words += type3(0x40, [0]) + type3(0x34, [0]) + type3(0x8E, [0]) + type3(0x20, [0])
    ccb = type3(0x81, [0x100, 0x77]) + type3(0x84, [0]) + type3(0x88, [1])
    ccb += type3(0x83, [0x100, 1, A, 0]) + type3(0x33, [A, 0, 3])
    return GRAPHICS, words, ccb


def graphics_refused():
    words = lone(0x76) + DRAW_AUTO + lone(0x69) + DRAW_AUTO
    words += type3(0x2D, [3]) + type3(0x27, [100, 0x2000, 0, 30]) + type3(0x35, [50, 7])
    words += type3(0x3C, [0x17, A, 0, 0, 0xFFFFFFFF, 10]) + type3(0x3C, [3, 0xD000, 0, 0, 0, 10])
    words += type3(0x47, [0x28, A, 5 << 29, 1, 0]) + type3(0x47, [0x28, A, 3 << 24, 1, 0])
    words += type3(0x47, [0x28, A, (1 << 29) | (1 << 24), 1, 0])
    words += type3(0x48, [0x2F, A, 1 << 29, 2 << 16]) + type3(0x48, [0x2F, A, 3 << 29, 0])
    words += type3(0x37, [0x100, A, 0, 1]) + type3(0x37, [0x10500, A, 0, 1])
    words += type3(0x50, [0, A, 0, A, 0, (1 << 27) | 4]) + type3(0x11, [2, A, 0])
    words += type3(0x46, [0x139]) + DRAW_AUTO
    ccb = lone(0x81) + type3(0x81, [0xBFFC, 1, 2]) + type3(0x83, [0xFFFC, 1, A, 0])
    ccb += type3(0x81, [0x40, 5])
    return GRAPHICS, words, ccb


def graphics_self_call():
    return GRAPHICS, type3(0x3F, [0, 0, 8]) + DRAW_AUTO, []


def compute_ring():
    words = set_reg(0x76, 0x240, list(range(16))) + set_reg(0x76, 0x100, [7, 8])
    words += set_reg(0x76, 0xA3FF, [9, 10, 11])
    words += type3(0x50, [0, A, 0, 0, 0, 12]) + type3(0x15, [1, 1, 1, 1]) + type3(0x16, [A, 0, 1])
    words += type3(0x49, [0x28, (2 << 29) | (2 << 24), A, 0, 0x33, 0x44]) + type3(0x78, [0x10001])
    words += type3(0x39, [A, 6 << 29]) + type3(0x3C, [0x13, A, 0, 0, 0, 10])
    words += type3(0x59, [1 << 31]) + type3(0x3F, [0, 0, 4]) + [0x80000000]
    tail = type3(0x37, [0x500, A, 0, 0xA, 0xB])
    # The last packet is cut by the split and completed from the second span.
    return COMPUTE, words + tail[:2], tail[2:]


def compute_refused():
    words = lone(0x76) + DISPATCH + type3(0x15, [1, 1, 1])
    words += type3(0x3C, [0x113, A, 0, 0, 0, 10]) + type3(0x3C, [0x17, A, 0, 0, 0, 10])
    words += type3(0x49, [0x28, 6 << 29, A, 0, 1, 0])
    words += type3(0x49, [0x28, (1 << 29) | (1 << 24), A, 0, 1, 0])
    words += type3(0x50, [(1 << 29) | (2 << 20), 0, 0, A, 0, 4]) + DISPATCH
    return COMPUTE, words, [0xC44C1000, 0, 0]


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for make in (graphics_draws, graphics_state, graphics_refused, graphics_self_call,
                 compute_ring, compute_refused):
        mode, first, second = make()
        words = first + second
        body = bytes([len(first) & 0xFF, len(first) >> 8])
        body += b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
        (out / (make.__name__ + ".bin")).write_bytes(bytes([mode]) + body)
        (out / (make.__name__ + "_wild.bin")).write_bytes(bytes([mode | WILD]) + body)
        (out / (make.__name__ + "_read_only.bin")).write_bytes(bytes([mode | READ_ONLY]) + body)


if __name__ == "__main__":
    main()
