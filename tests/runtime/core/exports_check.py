#!/usr/bin/env python3
"""Checks that the runtime program exports every runtime_ name the GPU library binds."""

import re
import subprocess
import sys


def main():
    program, imports_source = sys.argv[1], sys.argv[2]
    wanted = sorted(set(re.findall(r'"(runtime_[a-z_]+)"', open(imports_source).read())))
    if len(wanted) != 18:
        print(f"the GPU library binds {len(wanted)} runtime_ names, expected 18: {wanted}")
        return 1
    symbols = subprocess.run(["nm", "-D", "--defined-only", program], stdout=subprocess.PIPE,
                             check=True, text=True).stdout.split()
    missing = [name for name in wanted if name not in symbols]
    if missing:
        print("not exported: " + ", ".join(missing))
        return 1
    print(f"all {len(wanted)} runtime_ names exported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
