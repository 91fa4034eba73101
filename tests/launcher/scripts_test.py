#!/usr/bin/env python3
"""The resource folder's preparation scripts and patch compiler: the add-on labels of the content
profile, the SKU parameter, and the failures a user can meet."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

RESOURCES = os.environ["LAUNCHER_RESOURCES"]


def sfo(entries):
    keys, data, table = b"", b"", b""
    for key, value in entries:
        raw = value.encode() + b"\0"
        table += struct.pack("<HHIII", len(keys), 0x0204, len(raw), len(raw), len(data))
        keys += key.encode() + b"\0"
        data += raw
    key_table = 20 + len(table)
    return b"\0PSF" + struct.pack("<IIII", 0x101, key_table, key_table + len(keys),
                                  len(entries)) + table + keys + data


def addon(title="CUSA00000", category="ac", label="ADDONLABEL000001"):
    return sfo([("TITLE_ID", title), ("CATEGORY", category),
                ("CONTENT_ID", "UP0000-" + title + "_00-" + label)])


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.game = os.path.join(self.temp.name, "game")
        self.out = os.path.join(self.temp.name, "out")
        self.dlc = os.path.join(self.temp.name, "dlc")
        os.makedirs(self.game)

    def tearDown(self):
        self.temp.cleanup()

    def run_script(self, script, *args, folder="scripts"):
        return subprocess.run([sys.executable, os.path.join(RESOURCES, folder, script), *args],
                              capture_output=True, text=True, check=False)

    def put(self, relative, data):
        path = os.path.join(self.dlc, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)

    def profile(self):
        with open(os.path.join(self.out, "content.bin"), "rb") as handle:
            data = handle.read()
        self.assertEqual(data[:8], b"Q7CONT02")
        *parameters, count = struct.unpack_from("<5iI", data, 8)
        labels = [data[32 + 17 * i:32 + 17 * i + 16].decode() for i in range(count)]
        self.assertEqual(len(data), 32 + 17 * count)
        return parameters, labels

    def test_addon_labels(self):
        self.put("b-second/sce_sys/param.sfo", addon(label="ADDON_LABEL_0002"))
        self.put("A-first/sce_sys/param.sfo", addon(label="ADDONLABEL000001"))
        self.put("c-same-label/sce_sys/param.sfo", addon(label="ADDONLABEL000001"))
        self.put(".hidden/sce_sys/param.sfo", addon(label="HIDDENLABEL00001"))
        self.put("other-game/sce_sys/param.sfo", addon(title="CUSA99999"))
        self.put("not-addon/sce_sys/param.sfo", addon(category="gd"))
        self.put("bad-label/sce_sys/param.sfo", addon(label="ADDON-LABEL-0001"))
        self.put("short-id/sce_sys/param.sfo", addon(label="SHORT"))
        self.put("malformed/sce_sys/param.sfo", b"\0PSF" + b"\xff" * 16)
        self.put("no-sfo/readme.txt", b"")
        self.put("plain-file", b"")
        result = self.run_script("content_profile.py", self.game, "--out", self.out, "--sku",
                                 "full", "--dlc-dir", self.dlc)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.profile(), ([3, 0, 0, 0, 0],
                                          ["ADDONLABEL000001", "ADDON_LABEL_0002"]))

    def test_profile_without_addons(self):
        for args, flag in (([], 3), (["--sku", "trial"], 1),
                           (["--dlc-dir", os.path.join(self.temp.name, "none")], 3)):
            result = self.run_script("content_profile.py", self.game, "--out", self.out, *args)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.profile(), ([flag, 0, 0, 0, 0], []))

    def test_failures(self):
        # No eboot.bin, a console eboot.bin, and a later step without the earlier one's image.
        result = self.run_script("prepare.py", self.game, "--out", self.out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("prepare: cannot read " + os.path.join(self.game, "eboot.bin"),
                      result.stderr)
        with open(os.path.join(self.game, "eboot.bin"), "wb") as handle:
            handle.write(b"\x7fSCE" + bytes(60))
        result = self.run_script("prepare.py", self.game, "--out", self.out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a little-endian 64-bit ELF file", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "boot.bin")))
        os.makedirs(self.out)
        for script in ("link_libc.py", "link_modules.py", "isa_rewrite.py"):
            result = self.run_script(script, self.game, "--out", self.out)
            self.assertEqual(result.returncode, 1, script)
            self.assertTrue(result.stderr.startswith(script[:-3] + ": "), result.stderr)

    def test_patch_runner(self):
        os.makedirs(self.out)
        elf = os.path.join(self.out, "eboot.elf")
        with open(elf, "wb") as handle:
            handle.write(b"\x7fELF")
        patches = os.path.join(self.out, "patches.bin")
        result = self.run_script("patch_runner.py", "--elf", elf, "--out", patches, "--game",
                                 self.game, "--resolution", "720p", "--unlimited-fps",
                                 "--cheats", "gold,special_coin", folder="launcher_py")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), {"writes": 0, "has_unlimited_fps": False, "cheats": []})
        self.assertEqual(os.path.getsize(patches), 0)


if __name__ == "__main__":
    unittest.main()
