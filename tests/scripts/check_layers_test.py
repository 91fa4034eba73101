#!/usr/bin/env python3
"""The include-layering check: which includes cross a rule, and how a crossing is reported."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import check_layers  # noqa: E402

RULES = """\
# ground floor
gpu/shim/base/        *             common/ gpu/shim/base/ gpu/shim/velmoraportgpu.h
video_core/r/         video_core/r/ video_core/r/a/
video_core/r/b/       video_core/r/ video_core/r/b/ video_core/r/a/one.h
video_core/r/c.       video_core/r/
"""


class Rules(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp()
        self.rules_path = os.path.join(folder, "layers.txt")
        with open(self.rules_path, "w", encoding="utf-8") as f:
            f.write(RULES)
        self.rules = check_layers.read_rules(self.rules_path)

    def test_includes_against_rules(self):
        # (file, included header, crosses)
        cases = [
            ("gpu/shim/base/settings.cpp", "common/types.h", False),
            ("gpu/shim/base/settings.cpp", "gpu/shim/base/window.h", False),
            ("gpu/shim/base/settings.cpp", "gpu/shim/velmoraportgpu.h", False),
            ("gpu/shim/base/settings.cpp", "gpu/shim/overlay/menu.h", True),
            ("gpu/shim/base/deep/x.h", "video_core/r/a/one.h", True),
            ("gpu/shim/base/settings.cpp", "imgui.h", False),  # not a project header
            ("gpu/shim/exports.cpp", "gpu/shim/overlay/menu.h", False),  # no rule
            ("video_core/r/a/x.cpp", "video_core/r/a/y.h", False),
            ("video_core/r/a/x.cpp", "video_core/r/b/y.h", True),
            ("video_core/r/a/x.cpp", "video_core/other.h", False),  # outside <of>
            # the longest <files> holds: b/ may include one header of a/ only
            ("video_core/r/b/x.cpp", "video_core/r/a/one.h", False),
            ("video_core/r/b/x.cpp", "video_core/r/a/two.h", True),
            # a rule with nothing allowed
            ("video_core/r/c.cpp", "video_core/r/a/one.h", True),
        ]
        for path, header, crosses in cases:
            with self.subTest(path=path, header=header):
                text = f'#include <vector>\n#include "{header}"\n'
                breaches = check_layers.check_file(path, text, self.rules, "layers.txt")
                self.assertEqual(bool(breaches), crosses, breaches)

    def test_a_crossing_names_file_line_and_rule_and_fails(self):
        with tempfile.TemporaryDirectory() as root:
            base = os.path.join(root, "gpu", "shim", "base")
            os.makedirs(base)
            with open(os.path.join(base, "window.cpp"), "w", encoding="utf-8") as f:
                f.write('#include "gpu/shim/base/window.h"\n\n#include "gpu/shim/overlay/ui.h"\n')
            run = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_layers.py"), root,
                                  self.rules_path], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            first = run.stdout.splitlines()[0]
            self.assertIn("gpu/shim/base/window.cpp:3: includes gpu/shim/overlay/ui.h", first)
            self.assertIn("layers.txt:2 (gpu/shim/base/ * common/", first)

            os.remove(os.path.join(base, "window.cpp"))
            run = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_layers.py"), root,
                                  self.rules_path], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main()
