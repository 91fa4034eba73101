#!/usr/bin/env python3
"""Two runtimes on one user folder: while the first runs, a second one started on the same folder
(a game started twice, or by a script beside the launcher) refuses by name and touches nothing;
once the first has ended the folder is free again; a lock file that cannot be opened is told.

second_runtime.py <ombrel4-core> <folder of the titles>"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def holds(pid, path):
    """The process has the file open."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def main():
    core, titles = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="second_runtime")
    try:
        user = os.path.join(work, "user")
        app0 = os.path.join(work, "app0")
        os.makedirs(app0)

        def command(title, *extra):
            return [core, os.path.join(titles, title + ".bin"), "--cpu-only", "--isa-rewrite",
                    os.path.join(titles, title + ".isa"), "--app0", app0, "--user", user,
                    *extra]

        first = subprocess.Popen(command("hang", "--timeout", "30"), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            lock = os.path.realpath(os.path.join(user, "runtime.lock"))
            deadline = time.monotonic() + 20
            while not holds(first.pid, lock):
                if first.poll() is not None or time.monotonic() > deadline:
                    print(f"FAIL: the first runtime never held {lock}")
                    return 1
                time.sleep(0.02)
            before = sorted(os.listdir(user))
            second = subprocess.run(command("exit_status"), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=60, check=False)
            text = second.stderr.decode("utf-8", "replace")
            expected = (f"Cannot use the user folder {user}: another runtime "
                        f"(process {first.pid}) is using it")
            if second.returncode != 1 or expected not in text:
                print(f"FAIL: second runtime: status {second.returncode}, output:\n{text}")
                return 1
            if b"Entering original" in second.stdout:
                print("FAIL: the second runtime ran the game")
                return 1
            if sorted(os.listdir(user)) != before:
                print(f"FAIL: the user folder changed: {before} -> {sorted(os.listdir(user))}")
                return 1
        finally:
            first.kill()
            first.wait()
        third = subprocess.run(command("exit_status"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60, check=False)
        if third.returncode != 42:
            print(f"FAIL: after the first ended: status {third.returncode}")
            return 1
        # A lock file that cannot be opened: the runtime goes on without it and says so.
        lock = os.path.join(user, "runtime.lock")
        os.remove(lock)
        os.mkdir(lock)
        fourth = subprocess.run(command("exit_status"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=60, check=False)
        text = fourth.stderr.decode("utf-8", "replace")
        if fourth.returncode != 42 or f"Cannot lock {lock}: " not in text:
            print(f"FAIL: unopenable lock: status {fourth.returncode}, output:\n{text}")
            return 1
        print("PASS")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
