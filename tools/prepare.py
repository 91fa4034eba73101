#!/usr/bin/env python3
"""Turns an x86-64 ELF shared object built from a test title into a boot image.

Loadable segments become the image, R_X86_64_RELATIVE relocations image relocations, undefined
symbols imports named NID#library (an undefined symbol may spell that form itself). The image
is version 2 with capabilities 1, or version 5 when the title has thread-local storage or
process parameters; a version 5 image needs a `module_start` function, run as the linked
module's initialiser before the entry point `_start`.

Thread-local storage: general-dynamic accesses (__tls_get_addr) make the title's TLS the
linked module's (module id 2); initial-exec accesses (build with -ftls-model=initial-exec
-mno-tls-direct-seg-refs) make it the game's static TLS, read through the thread pointer.

With --content-profile, a content profile (Q7CONT02) for the title is written as well: the five
application parameters of --app-params and the add-on labels of --addon.

With --isa-table, the image's instruction-rewrite table (Q7ISA1) is written as well (see
isa_rewrite.py; the sites are found by the isa_scan helper named by --isa-scanner). Every title
gets one, empty when its code uses none of the instructions the rewrite can emulate, so that it
runs on a host that lacks some of them.
"""

import argparse
import collections
import re
import struct
import sys

import isa_rewrite
import nid

PAGE = 0x1000
MAX_IMAGE = 0x20000000
MODULE_TLS_ID = 2

PT_LOAD, PT_TLS = 1, 7
SHT_SYMTAB, SHT_RELA, SHT_DYNSYM = 2, 4, 11
R_NONE, R_64, R_GLOB_DAT, R_JUMP_SLOT, R_RELATIVE = 0, 1, 6, 7, 8
R_DTPMOD64, R_DTPOFF64, R_TPOFF64 = 16, 17, 18

FS, GS = 0x64, 0x65


def thread_pointer_loads():
    """Every encoding of a 64-bit load of the thread pointer (segment:[0]) after its segment
    prefix: mov r64, [disp32] through a SIB byte with no base and no index, for each of the 16
    registers (REX.B does not change it), and movabs rax, [moffs64]."""
    forms = []
    for rex in (0x48, 0x49, 0x4C, 0x4D):
        for reg in range(8):
            forms.append(bytes([rex, 0x8B, 0x04 | reg << 3, 0x25]) + bytes(4))
    forms.append(bytes([0x48, 0xA1]) + bytes(8))
    return forms


def narrow_thread_pointer_load(code):
    """The offset of a 32-bit load of the thread pointer (mov r32, fs:[0]), or None."""
    for rex in (b"", b"\x40", b"\x41", b"\x44", b"\x45"):
        for reg in range(8):
            form = bytes([FS]) + rex + bytes([0x8B, 0x04 | reg << 3, 0x25]) + bytes(4)
            at = code.find(form)
            if at >= 0:
                return at
    return None


def redirect_thread_pointer_loads(code):
    """The code with every 64-bit thread-pointer load read through GS, where the loader points
    it at the runtime's per-thread block; a narrower load, which would read the host's thread
    data, is refused."""
    at = narrow_thread_pointer_load(code)
    if at is not None:
        raise Refusal(f"a 32-bit load of the thread pointer (mov r32, fs:[0]) at code offset 0x{at:x}; "
                      "only 64-bit loads can be redirected")
    for form in thread_pointer_loads():
        code = code.replace(bytes([FS]) + form, bytes([GS]) + form)
    return code


Segment = collections.namedtuple(
    "Segment", "type flags offset vaddr paddr filesz memsz align")


class Refusal(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise Refusal("not a little-endian 64-bit ELF file")
        (e_type, e_machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize,
         shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        if e_machine != 62:
            raise Refusal("not an x86-64 ELF file")
        if e_type != 3:
            raise Refusal("not a shared object (build with -shared)")
        self.segments = [Segment(*struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize))
                         for i in range(phnum)]
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                         for i in range(shnum)]

    def section_bytes(self, index):
        s = self.sections[index]
        return self.data[s[4]:s[4] + s[5]]

    def symbols(self, index):
        """Symbols of a symbol-table section: (name, value, section index)."""
        s = self.sections[index]
        strings = self.section_bytes(s[6])
        table = self.section_bytes(index)
        out = []
        for at in range(0, len(table), 24):
            name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", table, at)
            end = strings.index(b"\0", name)
            out.append((strings[name:end].decode("utf-8"), value, shndx))
        return out

    def defined(self):
        found = {}
        for i, s in enumerate(self.sections):
            if s[1] in (SHT_SYMTAB, SHT_DYNSYM):
                for name, value, shndx in self.symbols(i):
                    if shndx != 0 and name:
                        found.setdefault(name, value)
        return found


def import_index(name, is_data, names, kinds, table):
    """Index of the import that an undefined symbol names; first use adds it."""
    if len(name) > 12 and name[11] == "#":
        full = name
    elif name in table:
        library, data = table[name]
        full = f"{nid.nid(name)}#{library}"
        is_data = data
    else:
        raise Refusal(f"import '{name}' is not in the import-name table; "
                      "declare it as NID#library")
    if len(full.encode()) > 127:
        raise Refusal(f"import name too long: {full}")
    if full not in names:
        names[full] = len(names)
        kinds[full] = is_data
    return names[full], kinds[full]


def prepare(data, isa=None):
    """The boot image's bytes; with isa = (scanner, prefer_int3) also its rewrite table."""
    elf = Elf(data)
    table = {name: (library, is_data) for library, name, is_data in nid.load_table()}
    defined = elf.defined()

    loads = [p for p in elf.segments if p.type == PT_LOAD and p.memsz > 0]
    tls = next((p for p in elf.segments if p.type == PT_TLS), None)
    if not loads:
        raise Refusal("no loadable segments")
    segments = []
    image_size = 0
    for p in sorted(loads, key=lambda p: p.vaddr):
        start = p.vaddr // PAGE * PAGE
        end = align_up(p.vaddr + p.memsz, PAGE)
        if segments and start < segments[-1][0] + segments[-1][1]:
            raise Refusal("two loadable segments share a page (link with -z separate-code)")
        segments.append([start, end - start, p.flags & 7])
        image_size = max(image_size, end)
    if len(segments) > 64:
        raise Refusal("more than 64 loadable segments")
    if image_size > MAX_IMAGE:
        raise Refusal("image larger than 512 MiB")
    image = bytearray(image_size)
    for p in loads:
        image[p.vaddr:p.vaddr + p.filesz] = data[p.offset:p.offset + p.filesz]

    def in_segment(offset, length):
        return any(s[0] <= offset and offset + length <= s[0] + s[1] for s in segments)

    names, kinds, relocations = {}, {}, []
    tls_models = set()
    for i, s in enumerate(elf.sections):
        if s[1] != SHT_RELA:
            continue
        symbols = elf.symbols(s[6]) if s[6] else []
        body = elf.section_bytes(i)
        for at in range(0, len(body), 24):
            offset, info, addend = struct.unpack_from("<QQq", body, at)
            kind, sym = info & 0xFFFFFFFF, info >> 32
            name, value, shndx = symbols[sym] if sym else ("", 0, 0)
            if kind == R_NONE:
                continue
            if not in_segment(offset, 8):
                raise Refusal(f"relocation at 0x{offset:x} lies outside the image's segments")
            if kind == R_RELATIVE:
                relocations.append((offset, 0, addend, 0))
            elif kind in (R_64, R_GLOB_DAT, R_JUMP_SLOT):
                if shndx != 0:
                    relocations.append((offset, 0, value + addend, 0))
                    continue
                index, is_data = import_index(name, False, names, kinds, table)
                if is_data:
                    if not 0 <= addend < PAGE:
                        raise Refusal(f"data import {name} with addend {addend}")
                    relocations.append((offset, 2, index, addend))
                else:
                    if addend != 0:
                        raise Refusal(f"function import {name} with addend {addend}")
                    relocations.append((offset, 1, index, 0))
            elif kind == R_DTPMOD64:
                tls_models.add("module")
                struct.pack_into("<Q", image, offset, MODULE_TLS_ID)
            elif kind == R_DTPOFF64:
                struct.pack_into("<q", image, offset, value + addend)
            elif kind == R_TPOFF64:
                tls_models.add("static")
                if tls is None:
                    raise Refusal("static TLS relocation without a TLS segment")
                block = align_up(tls.memsz, max(tls.align, 1))
                struct.pack_into("<q", image, offset, value + addend - block)
            else:
                raise Refusal(f"unsupported relocation type {kind} at 0x{offset:x}")
    if len(tls_models) > 1:
        raise Refusal("the title mixes module and static TLS accesses")
    if len(relocations) > 1000000 or len(names) > 100000:
        raise Refusal("too many relocations or imports")

    if "_start" in defined:
        entry = defined["_start"]
    elif elf.entry:
        entry = elf.entry
    else:
        raise Refusal("no entry point (define _start)")
    if not any(s[0] <= entry < s[0] + s[1] and s[2] & 1 for s in segments):
        raise Refusal("the entry point is not in an executable segment")

    procparam = defined.get("sceProcessParam", 0)
    version = 5 if tls is not None or procparam else 2
    header = struct.pack("<8sQQQQQQ", b"Q7PROBE%d" % version, image_size, entry, len(segments),
                         len(relocations), len(names), 1)
    if version == 5:
        if "module_start" not in defined:
            raise Refusal("a title with TLS or process parameters needs a module_start function")
        tls_template = tls_filesz = tls_memsz = tls_align = 0
        module_tls = (0, 0, 0, 0)
        if tls is not None:
            if tls.memsz > 0x100000:
                raise Refusal("TLS larger than 1 MiB")
            if not in_segment(tls.vaddr, tls.memsz):
                # The zero-filled tail lies past the loaded bytes: widen the segment over it.
                for s in segments:
                    if s[0] <= tls.vaddr < s[0] + s[1]:
                        s[1] = max(s[1], align_up(tls.vaddr + tls.memsz, PAGE) - s[0])
                image_size = max(image_size, segments[-1][0] + segments[-1][1])
                image.extend(bytes(image_size - len(image)))
                header = struct.pack("<8sQQQQQQ", b"Q7PROBE5", image_size, entry,
                                     len(segments), len(relocations), len(names), 1)
            if "module" in tls_models:
                module_tls = (tls.vaddr, tls.memsz, tls.filesz, MODULE_TLS_ID)
            else:
                tls_template, tls_filesz, tls_memsz = tls.vaddr, tls.filesz, tls.memsz
                tls_align = tls.align
                for s in segments:
                    if s[2] & 1:
                        code = image[s[0]:s[0] + s[1]]
                        image[s[0]:s[0] + s[1]] = redirect_thread_pointer_loads(bytes(code))
        header += struct.pack("<QQQQQQ", procparam, tls_template, tls_filesz, tls_memsz,
                              tls_align, 1)
        header += struct.pack("<QQQQQQQ", 0, image_size, defined["module_start"], module_tls[0],
                              module_tls[1], module_tls[2], module_tls[3])
        header += struct.pack("<Q", 0)
    out = bytearray(header)
    for s in segments:
        out += struct.pack("<QQQ", *s)
    for name in names:
        out += name.encode().ljust(128, b"\0")
    for r in relocations:
        out += struct.pack("<QQQQ", r[0], r[1], r[2], r[3])
    out += image
    if isa is None:
        return bytes(out)
    return bytes(out), isa_rewrite.build(bytes(image), segments, isa[0], isa[1])


ADDON_LABEL = re.compile(r"^[0-9A-Za-z_]{16}$")
MAX_ADDONS = 64


def content_profile(parameters, labels):
    """A version 2 content profile: five i32 parameters, then the add-on labels."""
    if len(parameters) != 5:
        raise Refusal("--app-params takes five comma-separated integers")
    if len(labels) > MAX_ADDONS:
        raise Refusal(f"at most {MAX_ADDONS} add-on labels")
    for label in labels:
        if not ADDON_LABEL.match(label):
            raise Refusal(f"add-on label '{label}' is not 16 characters of [0-9A-Za-z_]")
    try:
        out = b"Q7CONT02" + struct.pack("<5iI", *parameters, len(labels))
    except struct.error as error:
        raise Refusal(f"--app-params: {error}") from error
    for label in labels:
        out += label.encode("ascii") + b"\0"
    return out


def parse_parameters(text):
    try:
        return [int(value, 0) for value in text.split(",")]
    except ValueError as error:
        raise Refusal(f"--app-params: {error}") from error


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("elf", help="the title, built with -fPIC -fno-plt -nostdlib -shared")
    parser.add_argument("output", help="the boot image to write")
    parser.add_argument("--isa-table", metavar="FILE",
                        help="also write the image's instruction-rewrite table")
    parser.add_argument("--isa-scanner", metavar="PATH", default="isa_scan",
                        help="the isa_scan helper that finds the sites")
    parser.add_argument("--isa-int3", action="store_true",
                        help="4-byte sites become breakpoints, never moved-instruction stubs")
    parser.add_argument("--content-profile", help="also write a content profile here")
    parser.add_argument("--app-params", default="0,0,0,0,0",
                        help="the profile's five application parameters (comma-separated)")
    parser.add_argument("--addon", action="append", default=[],
                        help="an add-on's entitlement label for the profile (repeatable)")
    args = parser.parse_args()
    table = None
    try:
        profile = None
        if args.content_profile:
            profile = content_profile(parse_parameters(args.app_params), args.addon)
        with open(args.elf, "rb") as handle:
            data = handle.read()
        if args.isa_table:
            image, table = prepare(data, (args.isa_scanner, args.isa_int3))
        else:
            image = prepare(data)
        if profile is not None:
            with open(args.content_profile, "wb") as handle:
                handle.write(profile)
    except (Refusal, OSError, isa_rewrite.TableError) as error:
        print(f"prepare: {args.elf}: {error}", file=sys.stderr)
        return 1
    except (struct.error, ValueError, IndexError) as error:
        print(f"prepare: {args.elf}: malformed ELF file ({error})", file=sys.stderr)
        return 1
    with open(args.output, "wb") as handle:
        handle.write(image)
    if table is not None:
        with open(args.isa_table, "wb") as handle:
            handle.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
