#!/usr/bin/env python3
"""Runs the demo title through ombrel4-core under a private Xvfb, alone and with the launcher's
window open behind it on the same cores, in pairs whose order alternates (alone then behind, behind then alone, ...),
and prints the minimum, median and maximum over the runs of each side's median frame time and
of the per-pair ratio (behind / alone). A launcher that idles as it should costs the game next
to nothing, so the ratio stays within a few percent of 1. Run by hand from the build folder:

  python3 ../bench/demo_frame/launcher_behind.py [--frames 600] [--pairs 5] [--cores 6]

The launcher runs on a new data folder of its own and is left idle (nothing moves the pointer
over it); the game is started with the same command and environment in both runs."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "titles_window"))
import demo_frame  # noqa: E402
import run_window_title  # noqa: E402

LAUNCHER_TITLE = "Toreth Ombrel 4 Kestrane · Linux Launcher"


def start_launcher(build, env, cores, work):
    """The launcher on `cores`, once its window is up; None when it did not open one."""
    data = tempfile.mkdtemp(prefix="data-", dir=work)
    launcher_env = dict(env, XDG_DATA_HOME=data, LC_ALL="C", LANG="C")
    launcher_env.pop("LANGUAGE", None)
    process = subprocess.Popen(
        ["taskset", "-c", cores, os.path.join(build, "launcher", "TorethOmbrel4Launcher")],
        env=launcher_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    grabber = os.path.join(build, "tests", "titles_window", "grab_window")
    shot = os.path.join(work, "launcher.ppm")
    found = subprocess.run([grabber, LAUNCHER_TITLE, shot], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0
    if not found:
        process.kill()
        process.wait()
        return None
    # What the start builds (the full glyph atlas, the cover) is over after a few seconds on
    # one core; from then on the launcher draws nothing.
    time.sleep(6)
    return process


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.getcwd())
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--cores", default="6")
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")

    xvfb, display = run_window_title.start_xvfb("1920x1080x24")
    work = tempfile.mkdtemp(prefix="launcher_behind_")
    try:
        user = os.path.join(work, "user")
        base = demo_frame.bench_environment(work, display)
        env = dict(base, VELMORA_GPU_USER_DIR=user, VELMORA_TITLE_ARG=str(args.frames))
        command = demo_frame.demo_command(args.build, user)
        # A first run writes the pipeline store, so that neither side builds pipelines.
        demo_frame.run(command, dict(env, VELMORA_TITLE_ARG="2"), args.cores)
        print(f"launcher_behind: {args.frames} frames, {args.pairs} alternated pairs, "
              f"taskset -c {args.cores}; frame times from the flip timestamps the title records")
        sides = {"alone": [], "behind": []}
        for pair in range(args.pairs):
            for side in ("alone", "behind") if pair % 2 == 0 else ("behind", "alone"):
                launcher = None
                if side == "behind":
                    launcher = start_launcher(args.build, base, args.cores, work)
                    if launcher is None:
                        print("launcher_behind: the launcher's window did not open")
                        return 1
                out = demo_frame.run(command, env, args.cores)[0]
                if launcher is not None:
                    launcher.terminate()
                    launcher.wait()
                times = demo_frame.intervals(out, "demo_scene: flip intervals (us):")
                if not times:
                    sys.stdout.write(out[-3000:])
                    return 1
                sides[side].append(statistics.median(times))
        print(f"  {'':44} {'min':>9} {'median':>9} {'max':>9}")
        for side in ("alone", "behind"):
            print(demo_frame.row(f"{side}: median frame time", sides[side]))
        ratios = [b / a for a, b in zip(sides["alone"], sides["behind"])]
        print(demo_frame.row("ratio of medians, pair by pair (behind / alone)", ratios, unit=""))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
