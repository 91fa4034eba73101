#!/usr/bin/env python3
"""Runs a command and checks its exit status and that its output holds lines beginning with
the expected texts. When the host processor lacks an instruction set the rewrite makes good
(the runtime's --cpu-features says so), --missing-status and --missing-expect replace the
status and add expected lines. With --runs the command runs that many times, each checked. With
--limit-file-size the command may write no file larger than that (SIGXFSZ ignored, so that a write
past the limit fails instead)."""

import argparse
import re
import resource
import signal
import subprocess
import sys


def cpu_lacks_rewritable(program):
    result = subprocess.run([program, "--cpu-features"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60, check=False)
    return result.stdout.decode("utf-8", "replace").startswith("CPU: missing")


def thread_block_problems(lines):
    """Each thread's block starts with its tid and rdi line; no tid may have two blocks."""
    heads = [m.group(1) for m in (re.match(r"  tid=([0-9a-f]{16}) rdi=[0-9a-f]{16}$", line)
                                  for line in lines) if m]
    problems = []
    if len(heads) < 2:
        problems.append(f"{len(heads)} thread blocks, expected one per thread (at least 2)")
    if len(set(heads)) != len(heads):
        problems.append("a thread wrote two blocks")
    frames = [line for line in lines if re.match(r"  tid=[0-9a-f]{16} rip=", line)]
    if any(len(line) != 106 for line in frames):
        problems.append("a frame line is not 106 characters")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--expect", action="append", default=[], help="the start of a line the output holds")
    parser.add_argument("--reject", action="append", default=[], help="text the output lacks")
    parser.add_argument("--missing-status", type=int)
    parser.add_argument("--missing-expect", action="append", default=[])
    parser.add_argument("--thread-blocks", action="store_true",
                        help="the output holds one frame block per thread")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs of the command, each checked (a race shows in one of them)")
    parser.add_argument("--limit-file-size", type=int,
                        help="the largest file in bytes the command may write")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    status, expect = args.status, list(args.expect)
    if (args.missing_status is not None or args.missing_expect) and \
            cpu_lacks_rewritable(command[0]):
        if args.missing_status is not None:
            status = args.missing_status
        expect += args.missing_expect
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (args.limit_file_size, resource.RLIM_INFINITY))

    for run in range(args.runs):
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=60, check=False,
                                preexec_fn=limit_file_size if args.limit_file_size else None)
        output = result.stdout.decode("utf-8", "replace")
        lines = output.splitlines()
        problems = []
        if result.returncode != status:
            problems.append(f"exit status {result.returncode}, expected {status}")
        problems += [f"missing line: {text}" for text in expect
                     if not any(line.startswith(text) for line in lines)]
        problems += [f"unexpected text: {text}" for text in args.reject if text in output]
        if args.thread_blocks:
            problems += thread_block_problems(lines)
        if problems:
            sys.stdout.write(output)
            for problem in problems:
                print(f"FAIL: {problem}" + (f" (run {run + 1} of {args.runs})" if args.runs > 1 else ""))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
