#!/usr/bin/env python3
"""The switch registry check: the README's list against the registry, and unregistered names."""

import os
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import switches  # noqa: E402

HEADER = '''inline constexpr Info All[] = {
    {"VELMORA_A", "1", "off", "turns a on"},
    {"VELMORA_B", "number", "8",
     "frames of b "
     "per trigger"},
};
'''


class Check(unittest.TestCase):
    def setUp(self):
        self.entries = switches.registry(HEADER)

    def readme(self, rows):
        return "text\n" + switches.BEGIN + "\n" + "\n".join(rows) + "\n" + switches.END + "\n"

    def test_registry_entries_join_split_meanings(self):
        self.assertEqual(self.entries, [("VELMORA_A", "1", "off", "turns a on"),
                                        ("VELMORA_B", "number", "8", "frames of b per trigger")])

    def test_readme_against_registry(self):
        rows = switches.table(self.entries).split("\n")
        cases = [
            ("same list", rows, False),
            ("a row missing", rows[:-1], True),
            ("a row the registry lacks", rows + ["| `VELMORA_C` | set | off | c |"], True),
            ("a changed meaning", rows[:-1] + [rows[-1].replace("frames", "images")], True),
            ("another order", rows[:2] + [rows[3], rows[2]], True),
        ]
        for name, shown, fails in cases:
            with self.subTest(name):
                self.assertEqual(bool(switches.compare(self.entries, self.readme(shown))), fails)
        self.assertTrue(switches.compare(self.entries, "no markers"))

    def test_source_naming_an_unregistered_switch(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "video_core"))
            with open(os.path.join(root, "video_core", "x.cpp"), "w", encoding="utf-8") as f:
                f.write('auto a = Read("VELMORA_A");\nauto c = Read("VELMORA_C");\n')
            self.assertEqual(switches.unregistered(root, {"VELMORA_A"}),
                             [os.path.join("video_core", "x.cpp") +
                              ":2: VELMORA_C is not in common/switches.h"])


if __name__ == "__main__":
    unittest.main()
