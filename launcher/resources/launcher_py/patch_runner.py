#!/usr/bin/env python3
"""The patch compiler's place: it would find the game's code for the frame limiter, the render
resolution and the cheats in eboot.elf and write the patches. A test title has none of that
code, so the patch file stays empty and the report says no write was made."""

import argparse
import json
import os
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--game", required=True)
    parser.add_argument("--resolution", required=True)
    parser.add_argument("--unlimited-fps", action="store_true")
    parser.add_argument("--cheats", default="")
    args = parser.parse_args()
    if not os.path.isfile(args.elf):
        print(f"patch_runner: {args.elf} is missing", file=sys.stderr)
        return 1
    try:
        with open(args.out, "wb"):
            pass
    except OSError as error:
        print(f"patch_runner: cannot write {args.out}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"patch_runner: no patch sites known for {args.elf}", file=sys.stderr)
    print(json.dumps({"writes": 0, "has_unlimited_fps": False, "cheats": []}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
