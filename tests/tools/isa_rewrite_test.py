#!/usr/bin/env python3
"""The rewrite-table writer: which instructions become sites, their operands, and the mode
chosen for each (a 4-byte site never moves a relative, branching or targeted instruction)."""

import hashlib
import os
import struct
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import isa_rewrite  # noqa: E402

SCANNER = os.environ.get("ISA_SCAN", "isa_scan")
NONE = 255

LZCNT32 = bytes.fromhex("f30fbdc1")  # lzcnt eax, ecx


def table(code, prefer_int3=False):
    image = bytes(code) + bytes(0x100)
    data = isa_rewrite.build(image, [(0, len(image), 5)], SCANNER, prefer_int3)
    return image, data


def records(data):
    count = struct.unpack_from("<I", data, 48)[0]
    out = []
    for i in range(count):
        f = isa_rewrite.RECORD.unpack_from(data, 64 + 64 * i)
        out.append({"site": f[0], "length": f[1], "kind": f[2], "size": f[3], "mode": f[4],
                    "dst": f[5], "src1": f[6], "src2": f[7], "base": f[9], "index": f[10],
                    "scale": f[11], "flags": f[12], "disp": f[14], "bytes": f[15][:f[1]],
                    "next_length": f[16], "next": f[17][:f[16]]})
    return out


class IsaRewrite(unittest.TestCase):
    def test_header_matches_the_image(self):
        image, data = table(LZCNT32 + b"\x90")
        self.assertEqual(data[:8], b"Q7ISA1\0\0")
        self.assertEqual(struct.unpack_from("<Q", data, 8)[0], len(image))
        self.assertEqual(data[16:48], hashlib.sha256(image).digest())
        self.assertEqual(len(data), 64 + 64 * len(records(data)))

    def test_an_image_without_sites_gets_an_empty_table(self):
        _, data = table(b"\x48\x89\xc8\xc3")  # mov rax, rcx; ret
        self.assertEqual(records(data), [])
        self.assertEqual(len(data), 64)

    def test_modes_of_four_byte_sites(self):
        cases = [
            ("plain next instruction", LZCNT32 + b"\x01\xd8", 1),  # add eax, ebx
            ("relative next instruction", LZCNT32 + bytes.fromhex("8b0500000000"), 2),
            ("branch next", LZCNT32 + b"\xeb\x00", 2),
            ("return next", LZCNT32 + b"\xc3", 2),
            ("site next", LZCNT32 + LZCNT32 + b"\x90", 2),
            ("targeted next", b"\xeb\x04" + LZCNT32 + b"\x90", 2),  # jmp lands on the nop
        ]
        for name, code, mode in cases:
            with self.subTest(name):
                _, data = table(code)
                first = records(data)[0]
                self.assertEqual(first["length"], 4)
                self.assertEqual(first["mode"], mode)
                if mode == 1:
                    self.assertEqual(first["next"], b"\x01\xd8")
                else:
                    self.assertEqual(first["next_length"], 0)
        _, data = table(LZCNT32 + b"\x01\xd8", prefer_int3=True)
        self.assertEqual(records(data)[0]["mode"], 2)

    def test_operands_of_each_kind(self):
        cases = [
            # code, kind, size, dst, src1, src2
            ("f3480fbdc1", 3, 64, 0, 1, NONE),      # lzcnt rax, rcx
            ("66f30fbcc1", 4, 16, 0, 1, NONE),      # tzcnt ax, cx
            ("c4e268f2c1", 5, 32, 0, 2, 1),         # andn eax, edx, ecx
            ("c4e248f7c7", 6, 32, 0, 7, 6),         # bextr eax, edi, esi
            ("c4e278f3df", 7, 32, 0, 7, NONE),      # blsi eax, edi
            ("c4c2f8f3d1", 8, 64, 0, 9, NONE),      # blsmsk rax, r9
            ("c4e278f3cf", 9, 32, 0, 7, NONE),      # blsr eax, edi
            ("480f38f007", 1, 64, 0, NONE, NONE),   # movbe rax, [rdi]
            ("0f38f110", 2, 32, NONE, 2, NONE),     # movbe [rax], edx
            ("c4e3791dca00", 11, 0, 2, 1, NONE),    # vcvtps2ph xmm2, xmm1, 0
            ("c4427d13d1", 10, 0, 10, 9, NONE),     # vcvtph2ps ymm10, xmm9
        ]
        for code, kind, size, dst, src1, src2 in cases:
            with self.subTest(code):
                _, data = table(bytes.fromhex(code) + b"\x90")
                r = records(data)[0]
                self.assertEqual((r["kind"], r["size"], r["dst"], r["src1"], r["src2"]),
                                 (kind, size, dst, src1, src2))
                self.assertEqual(r["bytes"], bytes.fromhex(code))

    def test_memory_operands(self):
        # tzcnt eax, [rbx + rsi*4 + 0x10]
        _, data = table(bytes.fromhex("f30fbc44b310") + b"\x90")
        r = records(data)[0]
        self.assertEqual((r["base"], r["index"], r["scale"], r["disp"], r["flags"]),
                         (3, 6, 4, 0x10, 0))
        # lzcnt rax, [rip + 0x20]: the operand's image offset is kept
        _, data = table(b"\x90" + bytes.fromhex("f3480fbd0520000000"))
        r = records(data)[0]
        self.assertEqual((r["flags"], r["disp"], r["base"], r["mode"]), (1, 1 + 9 + 0x20, NONE, 0))

    def test_encodings_the_emulator_cannot_run(self):
        for name, code in [("fs segment", "64f30fbd00"), ("32-bit address", "67f30fbd00")]:
            with self.subTest(name):
                _, data = table(bytes.fromhex(code) + b"\x90")
                self.assertEqual(records(data)[0]["mode"], 3)


if __name__ == "__main__":
    unittest.main()
