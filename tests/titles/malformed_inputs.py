#!/usr/bin/env python3
"""Runs ombrel4-core on inputs a broken tool or a user could hand it, each made here from the
built test titles, and checks that every one is refused with its status and message: never a
crash, never a hang.

    malformed_inputs.py OMBREL4_CORE TITLES_DIR
"""

import os
import struct
import subprocess
import sys
import tempfile

TIMEOUT = 30


class Boot:
    """A boot image as the preparer writes it (version 2, or 5 with one module)."""

    def __init__(self, data):
        self.magic = data[:8]
        (self.size, self.entry, segments, relocations, imports,
         self.caps) = struct.unpack_from("<6Q", data, 8)
        at = 56
        self.words = []
        if self.magic == b"Q7PROBE5":
            # procparam, the game's TLS (4 words), module count, one module (7), bindings
            self.words = list(struct.unpack_from("<14Q", data, at))
            assert self.words[5] == 1 and self.words[-1] == 0, "one module, no bindings"
            at += 14 * 8
        else:
            assert self.magic == b"Q7PROBE2", self.magic
        self.segments = [list(struct.unpack_from("<3Q", data, at + 24 * i))
                         for i in range(segments)]
        at += 24 * segments
        self.names = data[at:at + 128 * imports]
        at += 128 * imports
        self.relocations = [list(struct.unpack_from("<4Q", data, at + 32 * i))
                            for i in range(relocations)]
        at += 32 * relocations
        self.image = data[at:]

    def bytes(self):
        out = bytearray(self.magic)
        out += struct.pack("<6Q", self.size, self.entry, len(self.segments),
                           len(self.relocations), len(self.names) // 128, self.caps)
        for w in self.words:
            out += struct.pack("<Q", w)
        for s in self.segments:
            out += struct.pack("<3Q", *s)
        out += self.names
        for r in self.relocations:
            out += struct.pack("<4Q", *r)
        return bytes(out + self.image)

    def tls_template(self):
        """Offset of the TLS template the runtime copies: the game's, else the module's."""
        procparam, template, filesz = self.words[0:3]
        if filesz:
            return template
        return self.words[6 + 3]


def cpu_lacks_rewritable(core):
    result = subprocess.run([core, "--cpu-features"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=TIMEOUT, check=False)
    return result.stdout.startswith(b"CPU: missing")


def main():
    core, titles = sys.argv[1:3]
    lacks = cpu_lacks_rewritable(core)
    table_needed = 20 if lacks else None  # a run without a usable table stops on such a CPU

    def title(name):
        return os.path.join(titles, name)

    with open(title("exit_status.bin"), "rb") as handle:
        exit_status = handle.read()
    with open(title("tls.bin"), "rb") as handle:
        tls = handle.read()
    with open(title("exit_status.patch"), "rb") as handle:
        patch = handle.read()
    with open(title("isa_kinds.isa"), "rb") as handle:
        isa_table = handle.read()

    work = tempfile.mkdtemp(prefix="malformed_inputs_")

    def write(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def fifo(name):
        path = os.path.join(work, name)
        os.mkfifo(path)
        return path

    # The same word relocated 600 times, and a patch that writes a pointer over it.
    boot = Boot(exit_status)
    data = next(s for s in boot.segments if s[2] & 2)
    word = data[0] + data[1] - 8
    boot.relocations += [[word, 0, 0, 0]] * 600
    duplicated = write("duplicated.bin", boot.bytes())
    pointer_patch = write("pointer.patch", b"Q7PATCH2" + struct.pack(
        "<QQQQQ", 0x400000, 1, word, 8, 0x400000 + boot.entry))

    # The segment that holds the TLS template loses every access right.
    boot = Boot(tls)
    template = boot.tls_template()
    for s in boot.segments:
        if s[0] <= template < s[0] + s[1]:
            s[2] = 0
    no_access_tls = write("no_access_tls.bin", boot.bytes())

    # Rewrite records with one operand field changed: the destination, the displacement.
    changed_tables = []
    for field, value in ((12, 7), (24, 0x40)):
        table = bytearray(isa_table)
        assert struct.unpack_from("<I", table, 48)[0] > 0, "the rewrite title has no sites"
        table[64 + field] = (table[64 + field] + value) & 0xFF
        changed_tables.append(write(f"changed_{field}.isa", bytes(table)))

    # An image relocation 4 GiB past the end of the image.
    boot = Boot(exit_status)
    far = boot.size + (1 << 32)
    image_relocations = [i for i, r in enumerate(boot.relocations) if r[1] == 0]
    if image_relocations:
        far_index = image_relocations[0]
        boot.relocations[far_index][2] = far
    else:
        far_index = len(boot.relocations)
        boot.relocations.append([data[0], 0, far, 0])
    far_relocation = write("far_relocation.bin", boot.bytes())

    # The first rewrite record marked as an encoding the rewrite cannot emulate.
    kind_names = {1: "movbe", 2: "movbe", 3: "lzcnt", 4: "tzcnt", 5: "andn", 6: "bextr",
                  7: "blsi", 8: "blsmsk", 9: "blsr", 10: "vcvtph2ps", 11: "vcvtps2ph"}
    table = bytearray(isa_table)
    table[64 + 11] = 3
    refused_table = write("refused.isa", bytes(table))
    refused_name = kind_names[table[64 + 9]]

    truncated_patch = write("truncated.patch", patch[:30])  # inside the first record
    exit_bin = title("exit_status.bin")
    exit_isa = title("exit_status.isa")
    kinds_bin = title("isa_kinds.bin")

    cases = [
        # name, arguments after the boot image (or the whole line), environment, status,
        # expected line starts
        ("duplicated relocations with a patch", [duplicated, "--patches", pointer_patch], {},
         1, ["ERROR: bad relocation"]),
        ("no-access TLS segment", [no_access_tls], {}, 1,
         ["ERROR: TLS template is not readable"]),
        ("changed destination", [kinds_bin, "--isa-rewrite", changed_tables[0]],
         {"VELMORA_ISA_REWRITE": "1"}, table_needed or 0,
         ["ISA: table record 0 does not match its instruction"]),
        ("changed displacement", [kinds_bin, "--isa-rewrite", changed_tables[1]],
         {"VELMORA_ISA_REWRITE": "1"}, table_needed or 0,
         ["ISA: table record 0 does not match its instruction"]),
        ("relocation past the image", [far_relocation], {}, 1,
         [f"ERROR: bad relocation {far_index}: target {far:#x} lies outside the image"]),
        ("not-emulable record, forced", [kinds_bin, "--isa-rewrite", refused_table],
         {"VELMORA_ISA_REWRITE": "1"}, 20,
         ["STOP: this CPU lacks " + ("" if lacks else refused_name + " and 1 sites use "
                                     "encodings the rewrite cannot emulate")]),
        ("table of another image, forced", [exit_bin, "--isa-rewrite", title("isa_kinds.isa")],
         {"VELMORA_ISA_REWRITE": "1"}, table_needed or 42,
         ["ISA: rewrite table does not match the image: "]),
        ("missing table", [exit_bin, "--isa-rewrite", os.path.join(work, "absent.isa")], {},
         table_needed or 42, ["ISA: cannot open rewrite table "]),
        ("truncated patch file", [exit_bin, "--patches", truncated_patch], {}, 1,
         ["ERROR: truncated patch file"]),
        ("boot image is a FIFO", [fifo("boot.bin")], {}, 1,
         ["ERROR: boot file is not a regular file"]),
        ("boot image is a device", ["/dev/zero"], {}, 1,
         ["ERROR: boot file is not a regular file"]),
        ("boot image is a folder", [work], {}, 1, ["ERROR: boot file is a folder"]),
        ("patch file is a FIFO", [exit_bin, "--patches", fifo("fifo.patch")], {}, 1,
         ["ERROR: patch file is not a regular file"]),
        ("content profile is a FIFO", [exit_bin, "--content-profile", fifo("fifo.profile")], {},
         1, ["ERROR: content profile is not a regular file"]),
        ("rewrite table is a FIFO", [exit_bin, "--isa-rewrite", fifo("fifo.isa")], {},
         table_needed or 42, ["ISA: rewrite table is not a regular file: "]),
        ("game folder missing", [exit_bin, "--app0", os.path.join(work, "absent")], {}, 1,
         ["Bad --app0 (not a folder): "]),
        ("user folder is a file", [exit_bin, "--user", exit_bin], {}, 1,
         ["Bad --user (not a folder): "]),
        ("add-on folder is a file", [exit_bin, "--dlc-dir", exit_bin], {}, 1,
         ["Bad --dlc-dir (not a folder): "]),
        ("timeout not a number", [exit_bin, "--timeout", "soon"], {}, 1,
         ["Bad --timeout (seconds, 0 to 4294967295): soon"]),
        ("timeout too large", [exit_bin, "--timeout", "99999999999999999999"], {}, 1,
         ["Bad --timeout (seconds, 0 to 4294967295): 99999999999999999999"]),
        ("mount over the save data", [exit_bin, "--mount", "/savedata0=/tmp"], {}, 1,
         ["Bad --mount (guest side must be a normalised absolute path outside the save data): "
          "/savedata0=/tmp"]),
        ("mount not normalised", [exit_bin, "--mount", "/a/../b=/tmp"], {}, 1,
         ["Bad --mount (guest side must be a normalised absolute path outside the save data): "
          "/a/../b=/tmp"]),
        ("option without its value", [exit_bin, "--patches"], {}, 1,
         ["Missing value for option --patches"]),
    ]
    failures = 0
    for name, arguments, environment, status, expect in cases:
        # A processor that needs the rewrite stops before reading the image unless a table is
        # given; the title's own table (or any) lets the run reach the input under test.
        table = []
        if "--isa-rewrite" not in arguments:
            table = ["--isa-rewrite", title("tls.isa") if arguments[0] == no_access_tls
                     else exit_isa]
        command = [core] + arguments[:1] + ["--cpu-only"] + table + arguments[1:]
        try:
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    env={**os.environ, **environment}, timeout=TIMEOUT,
                                    check=False)
        except subprocess.TimeoutExpired:
            print(f"FAIL {name}: no answer within {TIMEOUT} s")
            failures += 1
            continue
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        problems = []
        if result.returncode != status:
            problems.append(f"status {result.returncode}, expected {status}")
        problems += [f"missing line: {text}" for text in expect
                     if not any(line.startswith(text) for line in lines)]
        if problems:
            failures += 1
            print(f"FAIL {name}: " + "; ".join(problems))
            print("\n".join("    " + line for line in lines[-15:]))
    for entry in os.listdir(work):
        os.unlink(os.path.join(work, entry))
    os.rmdir(work)
    print(f"{len(cases) - failures} of {len(cases)} malformed inputs refused as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
