#!/usr/bin/env python3
"""Runs the demo title through ombrel4-core and its plain Vulkan twin under a private Xvfb,
pinned to the same cores, on two cores and on all, in pairs whose order alternates (ours then
twin, twin then ours, ...), and prints for each core setting: the minimum, median and maximum
over the runs of each side's median frame time and of the per-pair ratio (ours / twin), each
side's CPU time per frame (the whole process, and lavapipe's queue thread), our main threads'
CPU per frame, and when the title received its first flip event on a cold and a warm pipeline
store. With --compare rcas the pairs are ours with sharpening (RCAS) off and on instead. Run by
hand from the build folder:

  python3 ../bench/demo_frame/demo_frame.py [--frames 600] [--pairs 5] [--two-cores 6,7]
                                            [--all-cores 2-7] [--trim-threshold BYTES]
                                            [--compare twin|rcas]

Our frame times are the intervals between the flip events the title records; the twin's are the
intervals between its presentations. The flip event is sent when the frame's present is queued,
before the frame reaches the screen, so the first flip event is not the first frame on screen. Both run unpaced (vblank 1000 Hz and no VSync for us, the
immediate present mode for the twin). Both processes get the same glibc malloc trim threshold:
without it, lavapipe's queue thread has glibc give its heap back and fault it in again many
times a frame in some runs and not in others, which is the allocator's noise, not either side's
work."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "titles_window"))
import run_window_title  # noqa: E402

# Thread names (as the kernel shortens them) of our threads whose CPU time is shown.
OUR_THREADS = {"command processor": "Tarnix:GpuComma", "recording": "velmoraport:VkR",
               "presenter": "velmoraport:Pre", "draw pipe": "velmoraport:Dra"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class ThreadSampler:
    """Samples /proc/<pid>/task while a process runs: the last CPU time seen of every thread,
    by thread id, with its name. Threads that end early keep their last sample."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = {}
        self.done = threading.Event()
        self.worker = threading.Thread(target=self.loop, daemon=True)
        self.worker.start()

    def loop(self):
        while not self.done.is_set():
            self.sample()
            self.done.wait(0.05)

    def sample(self):
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/stat") as handle:
                    stat = handle.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            ms = (int(fields[11]) + int(fields[12])) * 1000.0 / CLOCK_TICKS
            self.threads[int(tid)] = (name, ms)

    def stop(self):
        self.done.set()
        self.worker.join()

    def queue_thread_ms(self):
        """lavapipe's queue thread keeps the process's name: the busiest such thread that is not
        the main thread."""
        main = self.threads.get(self.pid, ("", 0.0))[0]
        times = [ms for tid, (name, ms) in self.threads.items() if tid != self.pid and name == main]
        return max(times, default=0.0)

    def named_ms(self, name):
        return sum(ms for thread_name, ms in self.threads.values() if thread_name == name)


def run(command, env, cores):
    """Runs a command pinned to `cores`; returns its output, the whole process's CPU
    milliseconds and its threads' sampler."""
    process = subprocess.Popen(["taskset", "-c", cores] + command, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sampler = ThreadSampler(process.pid)
    output = []
    reader = threading.Thread(target=lambda: output.append(process.stdout.read()), daemon=True)
    reader.start()
    _, status, usage = os.wait4(process.pid, 0)
    # Reaped here for its resource usage; Popen must not wait for it again.
    process.returncode = os.waitstatus_to_exitcode(status)
    sampler.stop()
    reader.join()
    cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000.0
    return b"".join(output).decode("utf-8", "replace"), cpu_ms, sampler


def intervals(output, prefix):
    for line in output.splitlines():
        if line.startswith(prefix):
            return [int(v) / 1000.0 for v in line[len(prefix):].split()]
    return []


def spread(values):
    return min(values), statistics.median(values), max(values)


def row(name, values, unit="ms"):
    low, mid, high = spread(values)
    return f"  {name:44} {low:9.2f} {mid:9.2f} {high:9.2f} {unit}"


def bench_environment(work, display, **extra):
    """The environment both benches run the demo in: a private runtime folder and settings file
    in `work`, unpaced, no sharpening or upscaling, silent audio."""
    runtime_dir = os.path.join(work, "xdg")
    os.makedirs(runtime_dir, mode=0o700)
    config = os.path.join(work, "ombrel4.ini")
    with open(config, "w") as handle:
        handle.write("render_resolution=720p\nvsync=0\n")
    return dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime_dir, VELMORA_CONFIG=config,
                SDL_AUDIODRIVER="dummy", VELMORA_RCAS="0", VELMORA_FSR1="0",
                VELMORA_VBLANK_HZ="1000", **extra)


def demo_command(build, user):
    titles = os.path.join(build, "tests", "titles")
    return [os.path.join(build, "ombrel4-core"), os.path.join(titles, "demo_scene.bin"),
            "--user", user, "--isa-rewrite", os.path.join(titles, "demo_scene.isa")]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.getcwd())
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--two-cores", default="6,7")
    parser.add_argument("--all-cores", default=f"0-{os.cpu_count() - 1}")
    parser.add_argument("--trim-threshold", type=int, default=128 << 20,
                        help="glibc malloc trim threshold for both processes, in bytes")
    parser.add_argument("--compare", choices=("twin", "rcas"), default="twin",
                        help="pair ours with the twin, or ours with sharpening off and on")
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")
    twin = os.path.join(args.build, "tests", "titles_window", "demo_scene_reference")

    xvfb, display = run_window_title.start_xvfb("1280x768x24")
    work = tempfile.mkdtemp(prefix="demo_frame_")
    try:
        tunables = f"glibc.malloc.trim_threshold={args.trim_threshold}"
        base = bench_environment(work, display, GLIBC_TUNABLES=tunables)
        print(f"demo_frame: {args.frames} frames, {args.pairs} pairs in alternating order, "
              f"{os.cpu_count()} cores on this machine, load average "
              f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}, {tunables} for both; ours "
              "from the flip timestamps the title records, the twin's from its presentations")
        for label, cores in (("2 cores", args.two_cores), ("all cores", args.all_cores)):
            user = os.path.join(work, "user-" + label.split()[0])
            env = dict(base, VELMORA_GPU_USER_DIR=user, VELMORA_TITLE_ARG=str(args.frames))
            ours_cmd = demo_command(args.build, user)
            first = {}
            for store in ("cold", "warm"):
                out = run(ours_cmd, dict(env, VELMORA_TITLE_ARG="2"), cores)[0]
                at = intervals(out, "demo_scene: first flip at (us):")
                first[store] = at[0] if at else float("nan")
            ours_prefix = "demo_scene: flip intervals (us):"
            if args.compare == "twin":
                names = ("ours", "twin")
                plans = {"ours": (ours_cmd, env, ours_prefix),
                         "twin": ([twin, "--frames", str(args.frames), "--window"], base,
                                  "demo_scene_reference: frame intervals (us):")}
            else:
                names = ("rcas off", "rcas on")
                plans = {name: (ours_cmd, dict(env, VELMORA_RCAS=value), ours_prefix)
                         for name, value in zip(names, ("0", "1"))}
            sides = {name: [] for name in names}
            for pair in range(args.pairs):
                # Whichever runs second meets a machine the first has warmed (page cache,
                # frequency): the order alternates from pair to pair.
                for side in names if pair % 2 == 0 else reversed(names):
                    command, side_env, prefix = plans[side]
                    out, cpu_ms, sampler = run(command, side_env, cores)
                    times = intervals(out, prefix)
                    if not times:
                        sys.stdout.write(out[-3000:])
                        return 1
                    frames = len(times) + 1
                    sides[side].append({
                        "median": statistics.median(times),
                        "cpu": cpu_ms / frames,
                        "queue": sampler.queue_thread_ms() / frames,
                        "threads": {role: sampler.named_ms(name) / frames
                                    for role, name in OUR_THREADS.items()},
                        "load": os.getloadavg()[0],
                    })
            first_side, second_side = names
            ratios = [o["median"] / t["median"]
                      for o, t in zip(sides[first_side], sides[second_side])]
            print(f"\n{label} (taskset -c {cores}), over {args.pairs} runs each"
                  f"\n  {'':44} {'min':>9} {'median':>9} {'max':>9}")
            for side in names:
                runs = sides[side]
                print(row(f"{side}: median frame time", [r["median"] for r in runs]))
                print(row(f"{side}: CPU per frame, whole process", [r["cpu"] for r in runs]))
                print(row(f"{side}: CPU per frame, lavapipe queue thread",
                          [r["queue"] for r in runs]))
            ours_side = "ours" if args.compare == "twin" else first_side
            for role in OUR_THREADS:
                print(row(f"{ours_side}: CPU per frame, {role}",
                          [r["threads"][role] for r in sides[ours_side]]))
            print(row(f"ratio of medians, pair by pair ({first_side} / {second_side})", ratios,
                      unit=""))
            print(row("load average (1 min) after each run",
                      [r["load"] for side in names for r in sides[side]], unit=""))
            for store in ("cold", "warm"):
                print(f"  first flip event after the start (the present queued, not yet on "
                      f"screen), {store} store: {first[store]:.1f} ms")
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
