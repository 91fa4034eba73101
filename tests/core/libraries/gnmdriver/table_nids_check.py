#!/usr/bin/env python3
"""Checks the graphics driver table: every row's NID is tools/nid.py's NID of its name.

  table_nids_check.py TOOLS_DIR gnmdriver_table.h
"""

import re
import sys


def main() -> int:
    sys.path.insert(0, sys.argv[1])
    import nid  # noqa: E402

    with open(sys.argv[2], encoding="utf-8") as handle:
        rows = re.findall(r'X\((\w+), "([^"]+)", "(\w+)", (\w+)\)', handle.read())
    wrong = [(name, code, nid.nid(name)) for name, code, _, _ in rows if nid.nid(name) != code]
    for name, code, expected in wrong:
        print(f"{name}: table has {code}, expected {expected}")
    if len(rows) != 254:
        print(f"{len(rows)} rows, expected 254")
        return 1
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
