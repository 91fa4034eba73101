#!/usr/bin/env python3
"""Compiles small C kernels with LLVM for GCN (bonaire) into a program fixture.

  gcn_c_fixtures.py CLANG LLC INPUT.c OUTPUT.s [--pixel] [--frame HASH] [-O<level>]
                    [CLANG_OPTION...] [-- LLC_OPTION...]

Every function of INPUT whose name starts with "k_" is one program. Its parameters become the
guest's registers: all but the last are passed in SGPRs in order (user data first, then the
workgroup id), the last is the local id in v0. Buffers are reached with
llvm.amdgcn.raw.buffer.load/store on V#s passed in SGPRs (declare them with an asm label, as
the C file does). The entry is rewritten to the amdgpu_cs convention between clang and llc.

OUTPUT holds each program's code as the compiler printed it, cut at "// program: NAME" lines
(NAME without the "k_"), for gcn_asm_fixtures.py to assemble; directives and comments other
than the compiler's block names are dropped. Both compilers run at -O2 unless a level is given;
further options go to clang (for example -fno-unroll-loops), and those after "--" to llc (for
example -structurizecfg-skip-uniform-regions, which leaves branches that every lane takes
alike unstructured).

With --pixel every k_ function is a pixel shader (amdgpu_ps) instead: its <2 x float> parameters
are the interpolation inputs in VGPRs, in the order of SPI_PS_INPUT_ENA's bits (declare the ones
before the first used; LLVM drops those the code does not read), the rest are SGPRs in order
(user data, then the primitive mask for M0). With --frame every program is wrapped in the
shader_begin/shader_end macros of tests/support/gcn_shader_frame.s, which OUTPUT includes, the
n-th (from 0) with the hash HASH + n.
"""

import os
import re
import subprocess
import sys
import tempfile

TARGET = ["-target", "amdgcn--", "-mcpu=bonaire"]
LLC_ARGS = ["-march=amdgcn", "-mcpu=bonaire"]


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{result.stderr}")
    return result.stdout


def to_compute_entry(ir, pixel=False):
    """Makes every k_ function an amdgpu_cs entry: SGPR (inreg) parameters, then v0; or an
    amdgpu_ps entry whose <2 x float> parameters are VGPRs."""

    def rewrite(match):
        name, params = match.group(1), match.group(2)
        parts = [re.sub(r"\b(noundef|signext|zeroext) ", "", p.strip()) for p in params.split(",")]
        if pixel:
            out = [p if p.startswith("<2 x float>") else p.replace(" %", " inreg %", 1)
                   for p in parts]
            return f"define amdgpu_ps void @{name}({', '.join(out)})"
        out = [p.replace(" %", " inreg %", 1) for p in parts[:-1]] + parts[-1:]
        return f"define amdgpu_cs void @{name}({', '.join(out)})"

    ir, count = re.subn(r"define (?:dso_local )?void @(k_\w+)\(([^)]*)\)", rewrite, ir)
    if count == 0:
        raise SystemExit("no k_ function in the input")
    return ir


def programs(asm):
    """The code of every k_ function: (name, lines) in order."""
    result = []
    current = None
    for line in asm.splitlines():
        match = re.match(r"^(k_\w+):", line)
        if match:
            current = (match.group(1)[2:], [])
            result.append(current)
            continue
        if current is None:
            continue
        if line.startswith(".Lfunc_end"):
            current = None
            continue
        text = line.split(";", 1)
        code = text[0].rstrip()
        comment = text[1].strip() if len(text) > 1 else ""
        if not code.strip():
            continue
        stripped = code.strip()
        if stripped.startswith(".") and not stripped.endswith(":"):
            continue  # a directive
        if stripped.endswith(":"):
            current[1].append(stripped + (f" // {comment}" if comment else ""))
        else:
            current[1].append(f"  {stripped}")
    return result


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    clang, llc, src, dst = sys.argv[1:5]
    options = sys.argv[5:]
    pixel = "--pixel" in options
    options = [o for o in options if o != "--pixel"]
    frame = None
    if "--frame" in options:
        at = options.index("--frame")
        if at + 1 >= len(options):
            raise SystemExit(__doc__)
        frame = int(options[at + 1], 0)
        options = options[:at] + options[at + 2:]
    llc_options = []
    if "--" in options:
        llc_options = options[options.index("--") + 1:]
        options = options[:options.index("--")]
    levels = [o for o in options if re.fullmatch(r"-O[0-3s]", o)]
    level = levels[-1] if levels else "-O2"
    clang_options = [o for o in options if o not in levels]
    # llc takes no size level: -Os code is optimised as -O2 there.
    llc_level = "-O2" if level == "-Os" else level
    with tempfile.TemporaryDirectory() as tmp:
        ll = os.path.join(tmp, "k.ll")
        run([clang, *TARGET, level, *clang_options, "-S", "-emit-llvm", "-o", ll, src])
        with open(ll, encoding="utf-8") as f:
            ir = to_compute_entry(f.read(), pixel)
        with open(ll, "w", encoding="utf-8") as f:
            f.write(ir)
        asm = run([llc, *LLC_ARGS, llc_level, *llc_options, "-o", "-", ll])
    entries = programs(asm)
    with open(dst, "w", encoding="utf-8") as out:
        out.write(f"// Generated by tools/gcn_c_fixtures.py from {os.path.basename(src)}; do not "
                  f"edit.\n// {os.path.basename(clang)} {' '.join([level, *clang_options])}, "
                  f"{os.path.basename(llc)} {' '.join([*LLC_ARGS, llc_level, *llc_options])}\n")
        if frame is not None:
            out.write('\n.include "tests/support/gcn_shader_frame.s"\n')
        for index, (name, lines) in enumerate(entries):
            out.write(f"\n// program: {name}\n")
            if frame is not None:
                lines = ["  shader_begin", *lines, f"  shader_end {frame + index:#018x}"]
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
