#!/usr/bin/env python3
"""Runs ombrel4-core with a test title under a private Xvfb with its own settings file. With
--closer it waits for the game window, closes it the way a window manager does and checks that
the process ends cleanly; without, the title ends by itself with --status. With --reference the
screen, the render resolution and the host passes are chosen so that the game window has the
reference's size and shows the guest's frame unscaled, and a grab of it must equal the reference
while the title runs. With --disrupt the game is ended from outside once its window has shown
for a while (its window destroyed by another client, the X server ended, or SIGTERM), and the
process must end by itself soon after. --reference and --grab-after may be given again: each further reference
is grabbed in turn, after its own line. With --user the runs share that user folder, kept after
the run."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import screen_check


def start_xvfb(screen):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def wait_for_line(log, text, running, seconds):
    """Waits until the output in `log` has a line starting with `text`. Returns a list of
    problems, empty once it has."""
    deadline = time.monotonic() + seconds
    with open(log.name, "rb") as reader:
        while True:
            lines = reader.read().decode("utf-8", "replace").splitlines()
            if any(line.startswith(text) for line in lines):
                return []
            if not running() or time.monotonic() > deadline:
                return [f"no line {text!r} before the grab"]
            reader.seek(0)
            time.sleep(0.1)


# Seconds the process may take to end once it was ended from outside: far more than an orderly
# end needs, far less than the test's own limit, so that a hang fails by name.
DISRUPTED_END_SECONDS = 20


def disrupt(args, env, core, xvfb):
    """Ends the running game from outside once its window has shown for a while; a list of
    problems, empty when the process then ended within DISRUPTED_END_SECONDS."""
    found = subprocess.run([args.disrupter, "Ombrel 4 PC", "wait"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                           check=False)
    if found.returncode != 0:
        return ["window not found: " + found.stdout.decode("utf-8", "replace").strip()]
    # Frames are being drawn and flipped by now.
    time.sleep(2)
    if core.poll() is not None:
        return ["the runtime ended before it was disrupted"]
    if args.disrupt == "destroy":
        subprocess.run([args.disrupter, "Ombrel 4 PC"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
    elif args.disrupt == "end-x":
        xvfb.kill()
        xvfb.wait()
    else:
        core.send_signal(signal.SIGTERM)
    try:
        core.wait(timeout=DISRUPTED_END_SECONDS)
    except subprocess.TimeoutExpired:
        core.kill()
        core.wait()
        return [f"the runtime did not end within {DISRUPTED_END_SECONDS} s of the disruption"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--core", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--table", required=True, help="the image's rewrite table")
    parser.add_argument("--closer")
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--setting", action="append", default=[], help="a settings-file line")
    parser.add_argument("--runtime-arg", action="append", default=[],
                        help="an extra runtime option (--runtime-arg=--option)")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--expect-text", action="append", default=[],
                        help="text the output holds, within a line")
    parser.add_argument("--reject", action="append", default=[], help="text the output lacks")
    parser.add_argument("--reference", action="append", default=[],
                        help="a PPM image the window must show")
    parser.add_argument("--grabber", help="the grab_window program (with --reference)")
    parser.add_argument("--keep", default="screen_check",
                        help="folder that keeps the grab and the reference on failure")
    parser.add_argument("--user", help="the user folder to use and keep (made when missing)")
    parser.add_argument("--new-user", action="store_true", help="empty the user folder first")
    parser.add_argument("--grab-after", action="append", default=[],
                        help="output line the title prints once its last frame is on screen; "
                             "with --reference the window is grabbed only after it")
    parser.add_argument("--disrupt", choices=["destroy", "end-x", "sigterm"],
                        help="how the running game is ended from outside")
    parser.add_argument("--disrupter", help="the destroy_window program (with --disrupt)")
    args = parser.parse_args()
    if args.reference and not args.grabber:
        parser.error("--reference needs --grabber")
    if args.disrupt and not args.disrupter:
        parser.error("--disrupt needs --disrupter")

    screen = "1440x858x24"
    host_passes_off = {}
    if args.reference:
        # The window keeps the render size when the screen is 48 pixels taller than it.
        width, height, _ = screen_check.read_ppm(args.reference[0])
        window_size = f"{width}x{height}"
        screen = f"{width}x{height + 48}x24"
        args.setting.append("render_resolution=" +
                            ("720p" if window_size == "1280x720" else window_size))
        host_passes_off = {"VELMORA_RCAS": "0", "VELMORA_FSR1": "0"}
    xvfb, display = start_xvfb(screen)
    work = tempfile.mkdtemp(prefix="window_title_")
    problems = []
    output = ""
    try:
        runtime_dir = os.path.join(work, "xdg")
        user_dir = os.path.abspath(args.user) if args.user else os.path.join(work, "user")
        if args.new_user:
            shutil.rmtree(user_dir, ignore_errors=True)
        os.makedirs(runtime_dir, mode=0o700)
        os.makedirs(user_dir, exist_ok=True)
        config = os.path.join(work, "ombrel4.ini")
        if args.setting:
            with open(config, "w", encoding="utf-8") as settings:
                settings.write("".join(line + "\n" for line in args.setting))
        # The GPU library's user folder (its pipeline store among others) is fixed when it
        # loads, from the variable, as the launcher sets it.
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime_dir,
                   VELMORA_CONFIG=config, SDL_AUDIODRIVER="dummy", VELMORA_GPU_USER_DIR=user_dir)
        env.pop("VELMORA_WINDOW_TITLE", None)
        env.update(host_passes_off)
        # The output goes to a file: a pipe nobody reads while the window is grabbed could fill.
        log = open(os.path.join(work, "output.txt"), "w+b")
        core = subprocess.Popen([args.core, args.image, "--user", user_dir,
                                 "--isa-rewrite", args.table] + args.runtime_arg, cwd=work,
                                env=env, stdout=log, stderr=subprocess.STDOUT)
        if args.closer:
            closer = subprocess.run([args.closer, "Ombrel 4 PC"], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                                    check=False)
            closed = closer.stdout.decode("utf-8", "replace")
            if closer.returncode != 0:
                problems.append("window not found: " + closed.strip())
            if "close_window: 1440x810" not in closed:
                problems.append("window size: " + closed.strip())
        if args.disrupt:
            problems += disrupt(args, env, core, xvfb)
        for index, reference in enumerate(args.reference):
            if problems:
                break
            if index < len(args.grab_after):
                problems += wait_for_line(log, args.grab_after[index],
                                          lambda: core.poll() is None, 120)
            keep = os.path.abspath(args.keep) + (f"_{index + 1}" if index else "")
            if not problems:
                problems += screen_check.grab_until_match(
                    args.grabber, env, "Ombrel 4 PC", reference, window_size,
                    lambda: core.poll() is None, 60, keep)
        try:
            core.wait(timeout=60)
        except subprocess.TimeoutExpired:
            core.kill()
            core.wait()
            problems.append("the runtime did not end")
        log.seek(0)
        output = log.read().decode("utf-8", "replace")
        log.close()
        if core.returncode != args.status:
            problems.append(f"exit status {core.returncode}, expected {args.status}")
        lines = output.splitlines()
        problems += [f"missing line: {text}" for text in args.expect
                     if not any(line.startswith(text) for line in lines)]
        problems += [f"missing text: {text}" for text in args.expect_text if text not in output]
        problems += [f"unexpected text: {text}" for text in args.reject if text in output]
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        sys.stdout.write(output)
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
