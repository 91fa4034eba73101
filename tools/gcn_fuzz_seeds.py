#!/usr/bin/env python3
"""Seeds for the recompiler's fuzz target from GCN fixture programs.

  gcn_fuzz_seeds.py LLVM_MC OUTDIR STAMP SOURCE.s...
      every program of every SOURCE (cut as gcn_asm_fixtures.py cuts them) becomes
      OUTDIR/<source>_<program>.bin: a 4-byte header (the stage, taken in turn, and the
      fragment-stage bytes the target reads, whose bit 7 of the first asks a compute stage
      for four waves, every other turn) and the program's words, little-endian.
      STAMP is touched when all are written.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gcn_asm_fixtures import programs_mode  # noqa: E402

STAGES = 7
FRAGMENT_BYTES = bytes([0x04, 0x02, 0x00])  # four interpolants, centre barycentrics


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    llvm_mc, out_dir, stamp, *sources = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    count = 0
    for source in sources:
        with open(source, encoding="utf-8") as f:
            programs = programs_mode(llvm_mc, f.read())
        base = os.path.splitext(os.path.basename(source))[0]
        for name, words in programs:
            four_waves = 0x80 if (count // STAGES) % 2 else 0
            header = bytes([count % STAGES, FRAGMENT_BYTES[0] | four_waves]) + FRAGMENT_BYTES[1:]
            with open(os.path.join(out_dir, f"{base}_{name}.bin"), "wb") as out:
                out.write(header + struct.pack(f"<{len(words)}I", *words))
            count += 1
    with open(stamp, "w", encoding="utf-8"):
        pass


if __name__ == "__main__":
    main()
