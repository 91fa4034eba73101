"""The screen check of the window tests: grabs a window while its program runs and compares the
grab's R, G and B with a reference image, pixel for pixel. Images are binary PPM files."""

import os
import shutil
import subprocess
import time


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit channels."""
    with open(path, "rb") as handle:
        data = handle.read()
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        start = position
        while position < len(data) and not data[position:position + 1].isspace():
            position += 1
        fields.append(data[start:position])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not a binary PPM with 8-bit channels")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position + 1:]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: {len(pixels)} bytes of pixels for {width}x{height}")
    return width, height, pixels


def differences(grab, reference, limit=10):
    """The number of pixels whose R, G or B differ, and the first `limit` of them as
    (x, y, grabbed RGB, reference RGB); the images have one size."""
    width, _, got = grab
    _, _, want = reference
    found = []
    count = 0
    row = width * 3
    for start in range(0, len(want), row):
        if got[start:start + row] == want[start:start + row]:
            continue
        for offset in range(start, start + row, 3):
            if got[offset:offset + 3] != want[offset:offset + 3]:
                count += 1
                if len(found) < limit:
                    pixel = offset // 3
                    found.append((pixel % width, pixel // width, tuple(got[offset:offset + 3]),
                                  tuple(want[offset:offset + 3])))
    return count, found


def grab_until_match(grabber, env, title, reference_path, size, running, seconds, keep_dir):
    """Grabs the window titled `title` until a grab equals the reference, `running()` turns false
    or `seconds` have passed. Checks the window's size ("WxH") first. Returns a list of problems,
    empty on a match; on a mismatch the last grab and the reference are kept in `keep_dir`."""
    reference = read_ppm(reference_path)
    grab_path = os.path.join(keep_dir, "grab.ppm")
    os.makedirs(keep_dir, exist_ok=True)
    deadline = time.monotonic() + seconds
    grab = None
    grabs = 0
    while True:
        result = subprocess.run([grabber, title, grab_path], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60, check=False)
        text = result.stdout.decode("utf-8", "replace")
        if result.returncode == 1:
            if grab is None:
                return [f"window not found: {text.strip()}"]
            break  # the window went away: the last grab is the verdict
        if f"grab_window: {size}\n" not in text and "grab_window: " in text:
            return [f"window size: {text.strip()}, expected {size}"]
        if result.returncode == 0:
            grabs += 1
            grab = read_ppm(grab_path)
            if grab[2] == reference[2] and grab[:2] == reference[:2]:
                os.remove(grab_path)
                return []
        if not running() or time.monotonic() > deadline:
            break
        time.sleep(0.25)
    if grab is None:
        return [f"no grab of the window: {text.strip()}"]
    kept_reference = os.path.join(keep_dir, "reference.ppm")
    shutil.copyfile(reference_path, kept_reference)
    problems = [f"no grab of {grabs} equals the reference; kept {grab_path} and {kept_reference}"]
    if grab[:2] != reference[:2]:
        problems.append(f"grab {grab[0]}x{grab[1]}, reference {reference[0]}x{reference[1]}")
        return problems
    count, found = differences(grab, reference)
    problems.append(f"{count} pixels differ; the first:")
    problems += [f"  pixel {x},{y}: grabbed R,G,B {got}, reference {want}"
                 for x, y, got, want in found]
    return problems
