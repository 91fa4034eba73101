#!/usr/bin/env python3
"""Runs a GPU title three times through run_window_title.py with one user folder: the first run
fills a new pipeline store, the second warms every stored pipeline up before the title starts and
draws with them, the third warms up in the background. Arguments other than --user are handed to
every run."""

import argparse
import os
import shutil
import subprocess
import sys

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_window_title.py")
# A title without a param.sfo has the serial UNKNOWN.
SERIAL = "UNKNOWN"


def run(common, user, extra, warmup=None):
    env = dict(os.environ)
    env.pop("VELMORA_BACKGROUND_WARMUP", None)
    if warmup is not None:
        env["VELMORA_BACKGROUND_WARMUP"] = warmup
    return subprocess.run([sys.executable, HARNESS, "--user", user] + common + extra, env=env,
                          check=False).returncode == 0


def without_screen_check(common):
    kept, skip = [], False
    for arg in common:
        if skip:
            skip = False
        elif arg in ("--reference", "--grabber"):
            skip = True
        elif not arg.startswith(("--reference=", "--grabber=")):
            kept.append(arg)
    return kept


def records(store):
    """Every file of the store with its modification time."""
    if not os.path.isdir(store):
        return {}
    return {entry.name: entry.stat().st_mtime_ns for entry in os.scandir(store)
            if entry.is_file()}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--user", required=True, help="the user folder, emptied first")
    args, common = parser.parse_known_args()
    shutil.rmtree(args.user, ignore_errors=True)
    store = os.path.join(args.user, "cache", SERIAL)

    problems = []
    if not run(common, args.user, ["--reject", "Pipeline warm-up"]):
        problems.append("run 1 on a new store failed")
    first = records(store)
    names = sorted(first)
    keys = [name for name in names if name.endswith(".key")]
    if "profile.bin" not in first:
        problems.append("run 1 left no profile")
    if not keys:
        problems.append("run 1 left no pipeline record")
    for extension in (".meta", ".spv"):
        if not any(name.endswith(extension) for name in names):
            problems.append(f"run 1 left no {extension} record")
    if any(name.endswith(".tmp") for name in names):
        problems.append("run 1 left temporary files")

    if not problems:
        count = len(keys)
        if not run(common, args.user,
                   ["--expect", f"Pipeline warm-up: {count} of {count} pipelines in ",
                    "--reject", "stale pipelines"], warmup="0"):
            problems.append("run 2 with the blocking warm-up failed")
        # A pipeline or shader built again would have rewritten its record.
        if records(store) != first:
            problems.append("run 2 changed the store: its draws did not use the stored "
                            "pipelines")
        # The title draws once, before the background warm-up can finish, so the overlay's
        # warm-up indicator stays on its frame: runs 1 and 2 checked the screen.
        if not run(without_screen_check(common), args.user,
                   ["--expect", "Pipeline warm-up: loading in the background"]):
            problems.append("run 3 with the background warm-up failed")

    if problems:
        print("store after run 1: " + " ".join(names))
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
