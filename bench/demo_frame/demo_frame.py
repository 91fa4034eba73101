#!/usr/bin/env python3
"""Runs the demo title through ombrel4-core and its plain Vulkan twin one after the other under a
private Xvfb, pinned to the same cores, on two cores and on all, and prints for each: median,
95th percentile and worst frame time, frames per second, our median over the twin's, the CPU
time per frame of our main threads, and the first frame's time on a cold and a warm pipeline
store. Run by hand from the build folder:

  python3 ../bench/demo_frame/demo_frame.py [--frames 600] [--two-cores 6,7] [--all-cores 2-7]

Our frame times are the intervals between the flip events the title records; the twin's are the
intervals between its presentations. Both run unpaced (vblank 1000 Hz and no VSync for us, the
immediate present mode for the twin)."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "titles_window"))
import run_window_title  # noqa: E402

# Thread names (as the kernel shortens them) of the threads whose CPU time is shown. Threads
# that name themselves keep the process's name, lavapipe's queue thread among them: the
# "ombrel4-core" row lists each such thread, the game's main thread one of them.
THREADS = {"game and lavapipe queue": "ombrel4-core", "command processor": "Tarnix:GpuComma",
           "recording": "velmoraport:VkR", "presenter": "velmoraport:Pre"}


def thread_times(output):
    """CPU milliseconds of each thread by name, largest first, from the runtime's table of
    threads at exit."""
    times = {}
    for line in output.splitlines():
        match = re.match(r"Runtime:   (\S.*?)\s+(\d+) ms \(", line)
        if match:
            times.setdefault(match.group(1), []).append(int(match.group(2)))
    return times


def run(command, env, cores):
    """Runs a command pinned to `cores`; returns its output."""
    result = subprocess.run(["taskset", "-c", cores] + command, env=env, check=False,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.stdout.decode("utf-8", "replace")


def intervals(output, prefix):
    for line in output.splitlines():
        if line.startswith(prefix):
            return [int(v) / 1000.0 for v in line[len(prefix):].split()]
    return []


def summary(times):
    ordered = sorted(times)
    median = statistics.median(ordered)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    return median, p95, ordered[-1], 1000.0 / statistics.mean(ordered)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.getcwd())
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--two-cores", default="6,7")
    parser.add_argument("--all-cores", default=f"0-{os.cpu_count() - 1}")
    args = parser.parse_args()
    core = os.path.join(args.build, "ombrel4-core")
    titles = os.path.join(args.build, "tests", "titles")
    twin = os.path.join(args.build, "tests", "titles_window", "demo_scene_reference")
    all_cores = args.all_cores

    xvfb, display = run_window_title.start_xvfb("1280x768x24")
    work = tempfile.mkdtemp(prefix="demo_frame_")
    try:
        runtime_dir = os.path.join(work, "xdg")
        os.makedirs(runtime_dir, mode=0o700)
        config = os.path.join(work, "ombrel4.ini")
        with open(config, "w") as handle:
            handle.write("render_resolution=720p\nvsync=0\n")
        base = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime_dir,
                    VELMORA_CONFIG=config, SDL_AUDIODRIVER="dummy", VELMORA_RCAS="0",
                    VELMORA_FSR1="0", VELMORA_VBLANK_HZ="1000")
        print(f"demo_frame: {args.frames} frames, {os.cpu_count()} cores on this machine; ours "
              "from the flip timestamps the title records, the twin's from its presentations")
        for label, cores in (("2 cores", args.two_cores), ("all cores", all_cores)):
            user = os.path.join(work, "user-" + label.split()[0])
            env = dict(base, VELMORA_GPU_USER_DIR=user, VELMORA_TITLE_ARG=str(args.frames))
            ours_cmd = [core, os.path.join(titles, "demo_scene.bin"), "--user", user,
                        "--isa-rewrite", os.path.join(titles, "demo_scene.isa")]
            cold_out = run(ours_cmd, dict(env, VELMORA_TITLE_ARG="2"), cores)
            warm_out = run(ours_cmd, dict(env, VELMORA_TITLE_ARG="2"), cores)
            ours_out = run(ours_cmd, env, cores)
            threads = thread_times(ours_out)
            twin_out = run([twin, "--frames", str(args.frames), "--window"], base, cores)
            ours = intervals(ours_out, "demo_scene: flip intervals (us):")
            theirs = intervals(twin_out, "demo_scene_reference: frame intervals (us):")
            if not ours or not theirs:
                sys.stdout.write(ours_out[-3000:] + twin_out[-2000:])
                return 1
            print(f"\n{label} (taskset -c {cores})")
            print(f"  {'':8} {'median ms':>10} {'p95 ms':>8} {'worst ms':>9} {'FPS':>7}")
            for name, times in (("ours", ours), ("twin", theirs)):
                median, p95, worst, fps = summary(times)
                print(f"  {name:8} {median:10.2f} {p95:8.2f} {worst:9.2f} {fps:7.1f}")
            print(f"  ratio of medians (ours / twin): "
                  f"{summary(ours)[0] / summary(theirs)[0]:.2f}")
            frames = len(ours) + 1
            for role, name in THREADS.items():
                spent = " + ".join(f"{ms / frames:.2f}" for ms in threads.get(name, [0]))
                print(f"  CPU per frame, {role} ({name}): {spent} ms")
            for run_name, out in (("cold", cold_out), ("warm", warm_out)):
                first = intervals(out, "demo_scene: first flip at (us):")
                print(f"  first frame on screen after the start, {run_name} store: "
                      f"{first[0] if first else float('nan'):.1f} ms")
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
