#!/usr/bin/env python3
"""The GCN assembler's plain-C output: the GPU titles' shaders locate their binary information,
and code the assembler could not resolve is refused."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.path.join(ROOT, "tools", "gcn_asm_fixtures.py")
LLVM_MC = os.environ.get("LLVM_MC", "llvm-mc-15")
MOV_VCC_HI_LITERAL = 0xBEEB03FF
S_ENDPGM = 0xBF810000
BINARY_INFO_SIGNATURE = bytes([0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72])


def assemble(source_path):
    """{program: words} of the tool's plain-C header for the source, or the tool's failure."""
    with tempfile.TemporaryDirectory() as folder:
        header = os.path.join(folder, "out.h")
        result = subprocess.run([sys.executable, TOOL, LLVM_MC, "programs", source_path, header,
                                 "gcn", "--plain-c"], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            return result.stderr + result.stdout
        with open(header, encoding="utf-8") as handle:
            text = handle.read()
    programs = {}
    for name, count, body in re.findall(
            r"static const unsigned int gcn_(\w+)\[(\d+)\] = \{([^}]*)\};", text):
        words = [int(word.rstrip("u"), 16) for word in re.findall(r"0x[0-9a-f]+u", body)]
        assert len(words) == int(count), name
        programs[name] = words
    return programs


class PlainC(unittest.TestCase):
    def test_title_shaders_locate_their_binary_information(self):
        programs = assemble(os.path.join(ROOT, "tests", "titles", "gpu_programs.s"))
        self.assertIsInstance(programs, dict, programs)
        shaders = [name for name, words in programs.items() if words[0] == MOV_VCC_HI_LITERAL]
        self.assertEqual(sorted(shaders), ["cs_arith", "ps_colour", "ps_texture",
                                           "vs_position_param", "vs_ui"])
        for name in shaders:
            words = programs[name]
            info = words[1] * 2 + 2
            self.assertEqual(bytes(b for w in words[info:info + 2] for b in w.to_bytes(4, "little"))
                             [:7], BINARY_INFO_SIGNATURE, name)
            length = words[info + 2] >> 10
            self.assertEqual(words[length - 1], S_ENDPGM, name)
            self.assertEqual(len(words), info + 6, name)
        hashes = [programs[name][-2] | programs[name][-1] << 32 for name in shaders]
        self.assertEqual(len(set(hashes)), len(hashes))

    def test_unresolved_expression_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "p.s")
            with open(source, "w", encoding="utf-8") as handle:
                handle.write("// program: outside\n  s_mov_b32 s0, elsewhere\n  s_endpgm\n")
            failure = assemble(source)
        self.assertIsInstance(failure, str)
        self.assertIn("relocations", failure)


if __name__ == "__main__":
    unittest.main()
