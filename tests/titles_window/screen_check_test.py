#!/usr/bin/env python3
"""The screen check on a window of known content: show_image shows a pattern whose R, G and B
vary with x and y under a private Xvfb; the grab must equal the pattern, a reference that
differs in two pixels must fail naming them (and keep both images), and a window of another size
must fail on its size."""

import os
import shutil
import subprocess
import sys
import tempfile

import screen_check
from run_window_title import start_xvfb

WIDTH, HEIGHT = 1280, 720
TITLE = "Screen check"


def pattern():
    rows = []
    for y in range(HEIGHT):
        rows.append(bytes(value for x in range(WIDTH)
                          for value in (x & 0xFF, y & 0xFF, (x * 7 + y * 13) & 0xFF)))
    return bytearray(b"".join(rows))


def write_ppm(path, pixels):
    with open(path, "wb") as handle:
        handle.write(f"P6\n{WIDTH} {HEIGHT}\n255\n".encode("ascii") + bytes(pixels))


def main():
    grabber, shower = sys.argv[1:3]
    xvfb, display = start_xvfb(f"{WIDTH}x{HEIGHT + 48}x24")
    work = tempfile.mkdtemp(prefix="screen_check_")
    failures = []
    shown = None
    try:
        env = dict(os.environ, DISPLAY=display)
        pixels = pattern()
        shown_path = os.path.join(work, "shown.ppm")
        write_ppm(shown_path, pixels)
        shown = subprocess.Popen([shower, TITLE, shown_path], env=env, stdout=subprocess.PIPE)
        if shown.stdout.readline() != b"show_image: shown\n":
            failures.append("show_image did not show the pattern")
            return 1
        running = lambda: shown.poll() is None

        problems = screen_check.grab_until_match(grabber, env, TITLE, shown_path,
                                                 f"{WIDTH}x{HEIGHT}", running, 10,
                                                 os.path.join(work, "equal"))
        if problems:
            failures.append("the grab of the pattern differs: " + "\n".join(problems))

        for x, y in ((3, 0), (1000, 700)):
            offset = (y * WIDTH + x) * 3
            pixels[offset + 2] ^= 1
        other_path = os.path.join(work, "other.ppm")
        write_ppm(other_path, pixels)
        keep = os.path.join(work, "kept")
        problems = screen_check.grab_until_match(grabber, env, TITLE, other_path,
                                                 f"{WIDTH}x{HEIGHT}", running, 1, keep)
        report = "\n".join(problems)
        b = lambda x, y: (x * 7 + y * 13) & 0xFF
        for text in ("2 pixels differ",
                     f"pixel 3,0: grabbed R,G,B (3, 0, {b(3, 0)}), reference (3, 0, {b(3, 0) ^ 1})",
                     f"pixel 1000,700: grabbed R,G,B (232, 188, {b(1000, 700)}), "
                     f"reference (232, 188, {b(1000, 700) ^ 1})"):
            if text not in report:
                failures.append(f"the report of a differing reference lacks '{text}':\n{report}")
        for kept in ("grab.ppm", "reference.ppm"):
            if not os.path.exists(os.path.join(keep, kept)):
                failures.append(f"{kept} not kept")

        problems = screen_check.grab_until_match(grabber, env, TITLE, shown_path,
                                                 f"{WIDTH}x{HEIGHT + 1}", running, 1,
                                                 os.path.join(work, "size"))
        if not problems or not problems[0].startswith("window size: grab_window: 1280x720"):
            failures.append(f"a window of another size passed: {problems}")
    finally:
        if shown is not None:
            shown.terminate()
            shown.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
        for failure in failures:
            print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
