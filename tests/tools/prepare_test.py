#!/usr/bin/env python3
"""The preparer: boot-image layout of small titles and its refusals."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import prepare  # noqa: E402

CC = os.environ.get("CC", "cc")
FLAGS = ["-O2", "-fPIC", "-fno-plt", "-nostdlib", "-ffreestanding", "-fno-builtin", "-shared",
         "-fno-stack-protector", "-Wl,-z,separate-code"]


def build(source, *extra):
    with tempfile.TemporaryDirectory() as folder:
        c_file = os.path.join(folder, "t.c")
        so_file = os.path.join(folder, "t.so")
        with open(c_file, "w", encoding="utf-8") as handle:
            handle.write(source)
        subprocess.run([CC, *FLAGS, *extra, "-o", so_file, c_file], check=True)
        with open(so_file, "rb") as handle:
            return handle.read()


def parse(image):
    magic = image[:8]
    size, entry, segments, relocations, imports, caps = struct.unpack_from("<6Q", image, 8)
    at = 56
    assert magic == b"Q7PROBE2", magic
    segment_rows = [struct.unpack_from("<3Q", image, at + 24 * i) for i in range(segments)]
    at += 24 * segments
    names = [image[at + 128 * i:at + 128 * (i + 1)].rstrip(b"\0").decode()
             for i in range(imports)]
    at += 128 * imports
    reloc_rows = [struct.unpack_from("<4Q", image, at + 32 * i) for i in range(relocations)]
    at += 32 * relocations
    return {"size": size, "entry": entry, "caps": caps, "segments": segment_rows,
            "names": names, "relocations": reloc_rows, "rest": len(image) - at}


class Prepare(unittest.TestCase):
    def test_version_two_layout(self):
        image = prepare.prepare(build(
            "extern void exit(int); extern unsigned long __stack_chk_guard;\n"
            "void _start(void) { exit((int)__stack_chk_guard); }\n"))
        p = parse(image)
        self.assertEqual(p["caps"], 1)
        self.assertEqual(p["rest"], p["size"])
        self.assertEqual(sorted(p["names"]), ["f7uOxY9mM1U#libkernel", "uMei1W9uyNo#libc"])
        kinds = {p["names"][r[2]]: r[1] for r in p["relocations"] if r[1] != 0}
        self.assertEqual(kinds, {"f7uOxY9mM1U#libkernel": 2, "uMei1W9uyNo#libc": 1})
        for offset, size, flags in p["segments"]:
            self.assertEqual(offset % 0x1000, 0)
            self.assertLessEqual(offset + size, p["size"])
        self.assertTrue(any(o <= p["entry"] < o + s and f & 1 for o, s, f in p["segments"]))

    def test_refusals(self):
        cases = [
            ("not an ELF file", b"hello", "not a little-endian 64-bit ELF file"),
            ("unknown import",
             build("extern int frobnicate(void); void _start(void) { frobnicate(); }\n"),
             "import 'frobnicate' is not in the import-name table"),
            ("TLS without module_start",
             build("__thread int t = 3; extern void exit(int);\n"
                   "void _start(void) { exit(t); }\n"),
             "needs a module_start function"),
            ("no entry point", build("int helper(void) { return 1; }\n"),
             "no entry point"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(prepare.Refusal) as refused:
                    prepare.prepare(data)
                self.assertIn(message, str(refused.exception))

    def test_thread_pointer_loads_in_every_register(self):
        # The assembler is the oracle for the encodings: each load of fs:0 it wrote must come out
        # of the preparer read through GS, and none through FS.
        registers = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"] + \
            [f"r{n}" for n in range(8, 16)]
        loads = "".join(f"mov %fs:0, %{r}\\n" for r in registers) + "movabs %fs:0, %rax\\n"
        source = ("__thread int t = 3; extern void exit(int); int module_start(void) { return 0; }\n"
                  "long offset(void) { long o; __asm__(\"movq t@gottpoff(%%rip), %0\" : \"=r\"(o)); return o; }\n"
                  f"__asm__(\"loads:\\n{loads}ret\\n\");\n"
                  "void _start(void) { exit(t); }\n")
        elf = build(source)
        fs_count = sum(elf.count(bytes([0x64]) + form) for form in prepare.thread_pointer_loads())
        self.assertGreaterEqual(fs_count, len(registers) + 1)
        image = prepare.prepare(elf)
        gs_count = sum(image.count(bytes([0x65]) + form) for form in prepare.thread_pointer_loads())
        self.assertEqual(gs_count, fs_count)
        self.assertEqual(sum(image.count(bytes([0x64]) + form)
                             for form in prepare.thread_pointer_loads()), 0)

        narrow = build("__thread int t = 3; extern void exit(int); int module_start(void) { return 0; }\n"
                       "long offset(void) { long o; __asm__(\"movq t@gottpoff(%%rip), %0\" : \"=r\"(o)); return o; }\n"
                       "__asm__(\"load:\\nmov %fs:0, %r9d\\nret\\n\");\n"
                       "void _start(void) { exit(t); }\n")
        with self.assertRaises(prepare.Refusal) as refused:
            prepare.prepare(narrow)
        self.assertIn("32-bit load of the thread pointer", str(refused.exception))

    def test_content_profile(self):
        profile = prepare.content_profile([1, -2, 3, 4, 5], ["ADDON_0000000001", "a" * 16])
        self.assertEqual(len(profile), 32 + 2 * 17)
        self.assertEqual(profile[:8], b"Q7CONT02")
        self.assertEqual(struct.unpack_from("<5iI", profile, 8), (1, -2, 3, 4, 5, 2))
        self.assertEqual(profile[32:49], b"ADDON_0000000001\0")
        self.assertEqual(len(prepare.content_profile([0] * 5, [])), 32)
        self.assertEqual(len(prepare.content_profile([0] * 5, ["A" * 16] * 64)), 32 + 64 * 17)
        refused = [
            ([0] * 4, [], "five"),
            ([0] * 5, ["A" * 15], "is not 16 characters"),
            ([0] * 5, ["A" * 15 + "-"], "is not 16 characters"),
            ([0] * 5, ["A" * 16] * 65, "at most 64"),
            ([0, 0, 0, 0, 2 ** 31], [], "--app-params"),
        ]
        for parameters, labels, message in refused:
            with self.subTest(message):
                with self.assertRaises(prepare.Refusal) as error:
                    prepare.content_profile(parameters, labels)
                self.assertIn(message, str(error.exception))


if __name__ == "__main__":
    unittest.main()
