#!/usr/bin/env python3
"""Runs a command and checks its exit status and that its output holds lines beginning with
the expected texts."""

import argparse
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--expect", action="append", default=[], help="the start of a line the output holds")
    parser.add_argument("--reject", action="append", default=[], help="text the output lacks")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60, check=False)
    output = result.stdout.decode("utf-8", "replace")
    lines = output.splitlines()
    problems = []
    if result.returncode != args.status:
        problems.append(f"exit status {result.returncode}, expected {args.status}")
    problems += [f"missing line: {text}" for text in args.expect
                 if not any(line.startswith(text) for line in lines)]
    problems += [f"unexpected text: {text}" for text in args.reject if text in output]
    if problems:
        sys.stdout.write(output)
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
