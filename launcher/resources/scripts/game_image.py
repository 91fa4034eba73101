"""What the preparation scripts share: their command line, their error report, and the image
tools they build on (the folder image_tools beside this one, put first on the module path so
that a script named like one of its modules never shadows it)."""

import argparse
import os
import re
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "image_tools"))

ISA_SCANNER = os.path.join(HERE, "..", "bin", "isa_scan")
EXPECTED_TITLE_ID = "CUSA00000"
ADDON_LABEL = re.compile(r"^[0-9A-Za-z_]{16}$")


class StepError(Exception):
    pass


def arguments(description, profile=False):
    """The game folder and --out; with profile also --sku and --dlc-dir."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("game", help="the game folder, holding eboot.bin")
    parser.add_argument("--out", required=True, help="the folder of the prepared image")
    if profile:
        parser.add_argument("--sku", choices=["full", "trial"], default="full")
        parser.add_argument("--dlc-dir", help="the folder of extracted add-ons")
    return parser.parse_args()


def run(name, step):
    """Runs the step; a failure is one line on standard error and exit status 1."""
    try:
        step()
    except (StepError, OSError) as error:
        print(f"{name}: {error}", file=sys.stderr)
        sys.exit(1)


def read(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise StepError(f"cannot read {path}: {error.strerror}") from error


def write(path, data):
    """Written beside the target and renamed over it, so a failed step leaves no half file."""
    temp = path + ".part"
    with open(temp, "wb") as handle:
        handle.write(data)
    os.replace(temp, path)


def carry(name, out, source, target):
    """A step that has nothing to add for a test title: the image goes on unchanged."""
    def step():
        src = os.path.join(out, source)
        if not os.path.isfile(src):
            raise StepError(f"{src} is missing (run the earlier steps first)")
        write(os.path.join(out, target), read(src))
        print(f"{name}: {target} from {source}")
    run(name, step)


def sfo_values(data):
    """Text values of a param.sfo, each up to its first zero byte; None when malformed."""
    if len(data) < 20 or data[:4] != b"\0PSF":
        return None
    key_table, data_table, count = struct.unpack_from("<III", data, 8)
    if count > 4096 or key_table < 20 + 16 * count or data_table < key_table \
            or len(data) < data_table:
        return None
    values = {}
    for i in range(count):
        key_offset, _, length, _, value_offset = struct.unpack_from("<HHIII", data, 20 + 16 * i)
        key_start = key_table + key_offset
        end = data.find(b"\0", key_start, data_table)
        if key_start >= data_table or end < 0:
            return None
        start = data_table + value_offset
        if start + length > len(data):
            return None
        key = data[key_start:end].decode("utf-8", "replace")
        values[key] = data[start:start + length].split(b"\0", 1)[0].decode("utf-8", "replace")
    return values


def addon_labels(folder):
    """Entitlement labels of the usable add-ons in the folder, in folder-name order (case
    folded); unusable ones are reported and left out."""
    if not folder or not os.path.isdir(folder):
        return []
    labels = []
    for entry in sorted((e for e in os.listdir(folder) if not e.startswith(".")),
                        key=str.casefold):
        sfo = os.path.join(folder, entry, "sce_sys", "param.sfo")
        if not os.path.exists(sfo):
            continue
        try:
            values = sfo_values(read(sfo))
        except StepError as error:
            print(f"content_profile: {entry}: {error}")
            continue
        if values is None:
            print(f"content_profile: {entry}: unreadable param.sfo")
            continue
        content_id = values.get("CONTENT_ID", "")
        label = content_id[20:]
        if values.get("TITLE_ID") != EXPECTED_TITLE_ID or values.get("CATEGORY") != "ac" \
                or len(content_id) != 36 or not ADDON_LABEL.match(label):
            print(f"content_profile: {entry}: not an add-on of this game")
            continue
        if label not in labels:
            labels.append(label)
    return labels
