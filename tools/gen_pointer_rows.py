#!/usr/bin/env python3
"""Rows of the unreachable-pointer title, made from the runtime families' export tables.

Every row of an export table ({"name", export_fn(fn)} or ROW("name", fn)) whose host function
takes a pointer gets, for each pointer argument: a row handing it 0x1000 (memory the game cannot
reach), answered with an error; for a pointer the call may write, a row handing it a page the game
may only read; and for a record or a text, a row handing it a pointer one byte before an unmapped
page. The read-only and tail rows are answered with anything but a host fault. The other
arguments are zero, or a zeroed scratch buffer for a pointer, unless ARGUMENTS names them.

Usage: gen_pointer_rows.py <runtime folder> <import-name table> <out.h>
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nid  # noqa: E402

# Pointers the call hands on without reaching through them (a value, a code address, the
# game's own data the console's libc reads as well), or reads through where the console
# itself would fault: no row.
UNREACHED = {
    "guest_signal": {"handler"},
    "posix_cond_init": {"attribute"},
    "key_set": {"value"},
    "posix_key_set": {"value"},
    "thread_exit": {"value"},
    "guest_finalize": {"dso"},
    "guest_set_heap_api": {"api"},
    "module_info_from_addr": {"*"},
    "guest_memset": {"*"},
    "guest_memcpy": {"*"},
    "guest_memmove": {"*"},
    "guest_memcmp": {"*"},
    "guest_strlen": {"*"},
    "guest_tls_get_addr": {"*"},
    "guard_acquire": {"*"},
    "guard_release": {"*"},
    "guard_abort": {"*"},
    "thread_equal": {"*"},
    "posix_msync": {"*"},
    "posix_mmap": {"address"},
    "thread_detach": {"handle"},
    "thread_get_prio": {"handle"},
    "thread_set_prio": {"handle"},
    "thread_set_affinity": {"handle"},
    "thread_get_affinity": {"handle"},
    "posix_join": {"handle"},
    "thread_join": {"handle"},
    "thread_rename": {"handle"},
    "job_control": {"side_input", "side_output", "return_address"},
    "job_run": {"input", "output", "side_output", "return_address"},
    "job_run_split": {"side_output", "return_address"},
}

# Outputs the call fills when it can, answering 0 either way.
OPTIONAL = {
    "profile_result": {"out"},
    "ime_result": {"end_status"},
    "poll_signed_out": {"result"},
    "https_ssl_error": {"error", "detail"},
    "http_last_errno": {"out"},
    "voice_read": {"size"},
    "qos_local_attribute": {"buffer"},
    "qos_read_packet": {"size"},
    "live_status": {"record"},
    "feedback_count": {"out"},
    "share_play_info": {"record"},
}

# Calls that answer an error with null.
NULL_ERRORS = {"inet_ntop_guest", "job_control", "job_run", "job_run_split", "job_inline"}

# Arguments other than zero or scratch, by host function: {argument name: C expression}, and
# {"@argument": {...}} for the values that change when that argument is the one handed bad. The
# title's set-up gives file_fd (an open file), write_fd (one open for writing), directory_fd (an
# open folder), audio (a port), the sound-graph handles ngs2_system, ngs2_rack and ngs2_voice,
# ajm_context (an audio-decoding context with MP3 registered), mp3_frame (a frame header), rtc_time
# (a date), edge (the end of a mapped page), rows_path
# (the open file's path) and the video decoder's records vd_* (vd_handle: a live decoder).
ARGUMENTS = {
    "sce_read": {"fd": "file_fd", "size": "16"},
    "posix_read": {"fd": "file_fd", "size": "16"},
    "sce_pread": {"fd": "file_fd", "size": "16"},
    "posix_pread": {"fd": "file_fd", "size": "16"},
    "sce_write": {"fd": "1", "size": "16"},
    "posix_write": {"fd": "1", "size": "16"},
    "sce_pwrite": {"fd": "write_fd", "size": "16"},
    "posix_pwrite": {"fd": "write_fd", "size": "16"},
    "sce_fstat": {"fd": "file_fd"},
    "posix_fstat": {"fd": "file_fd"},
    "sce_stat": {"path": "(long)rows_path"},
    "posix_stat": {"path": "(long)rows_path"},
    "param_get_int": {"id": "1"},
    "user_name": {"user": "1", "size": "16"},
    "query_protection": {"address": "(long)(edge - 1)"},
    "rtc_get_tick": {"time": "(long)rtc_time"},
    "rtc_get_time_t": {"time": "(long)rtc_time"},
    "rtc_parse_rfc3339": {"guest_text": "(long)\"2026-12-15T20:37:43Z\""},
    "ReadState": {"handle": "1"},
    "Read": {"handle": "1", "count": "1"},
    "GetControllerInformation": {"handle": "1"},
    "sce_getdirentries": {"fd": "directory_fd", "size": "4096"},
    "posix_getdirentries": {"fd": "directory_fd", "size": "4096"},
    "sce_getdents": {"fd": "directory_fd", "size": "4096"},
    "Output": {"handle": "audio"},
    "Outputs": {"count": "1"},
    "SetVolume": {"handle": "audio", "flags": "1"},
    "GetPortState": {"handle": "audio"},
    "GetLastOutputTime": {"handle": "audio"},
    "addon_list": {"list_size": "1"},
    "batch_map": {"count": "1"},
    "batch_map2": {"count": "1"},
    "get_memory": {"_0": "1", "size": "16"},
    "set_memory": {"_0": "1", "size": "16"},
    "virtual_query": {"flags": "1", "info_size": "72"},
    "kernel_clock_gettime": {"clock": "0"},
    "ngs2_system_destroy": {"system": "ngs2_system"},
    "ngs2_rack_create": {"system": "ngs2_system", "rack_id": "0x1000"},
    "ngs2_rack_destroy": {"rack": "ngs2_rack"},
    "ngs2_rack_voice": {"rack": "ngs2_rack"},
    "ngs2_voice_control": {"voice": "ngs2_voice"},
    "ngs2_voice_state": {"voice": "ngs2_voice", "size": "48"},
    "ngs2_voice_flags": {"voice": "ngs2_voice"},
    "ngs2_render": {"system": "ngs2_system", "count": "1"},
    "ngs2_parse_data": {"size": "64"},
    "job_inline": {"size": "16"},
    "instance_create": {"context": "ajm_context", "flags": "1"},
    "query_resource_info": {"config": "(long)vd_config"},
    "create_decoder": {"config": "(long)vd_config", "info": "(long)vd_info"},
    "decode": {"handle": "(long)vd_handle", "unit": "(long)vd_unit",
               "frame_buffer": "(long)vd_frame", "picture": "(long)vd_picture"},
    "flush": {"handle": "(long)vd_handle", "frame_buffer": "(long)vd_frame",
              "picture": "(long)vd_picture"},
    "unlock_state": {"context": "1", "handle": "1"},
    "job_run_split": {"input_count": "1", "output_count": "1"},
    "batch_start": {"context": "ajm_context", "size": "8", "@out_batch": {"size": "0"}},
    "mp3_parse_frame": {"data": "(long)mp3_frame", "size": "sizeof(mp3_frame)"},
    "inet_pton_guest": {"family": "2", "text": "(long)\"10.0.0.1\""},
    "inet_ntop_guest": {"family": "2", "size": "16"},
    "qos_local_attribute": {"size": "16"},
    "posix_clock_gettime": {"clock": "0"},
    "posix_clock_getres": {"clock": "0"},
}


ROW = re.compile(r'\{\s*"([^"]+)"\s*,\s*export_fn\(\s*([\w:]+)\s*\)\s*\}'
                 r'|\bROW\(\s*"([^"]+)"\s*,\s*([\w:]+)\s*\)')
DEFINITION = re.compile(r'^(?:static\s+|inline\s+)*'
                        r'((?:const\s+)?[\w:<>]+(?:\s*\*+(?:\s*const\s*\*+)?)?)\s+(\w+)'
                        r'\(((?:[^()]|\([^()]*\))*)\)\s*(?:noexcept\s*)?\{', re.M)
SLOTS = 12
BYTES = {"char", "u8", "s8", "void", "unsigned char", "signed char", "std::byte", "bool"}
WIDE_RESULTS = {"s64", "u64", "long", "std::size_t", "size_t", "ssize_t", "intptr_t", "uintptr_t"}
FLOATS = {"float", "double", "f32", "f64"}


def parameters(text):
    """(type, name) of each parameter; an unnamed one is named by its position."""
    params = []
    text = text.strip()
    if text in ("", "void"):
        return params
    parts, depth, start = [], 0, 0
    for at, c in enumerate(text):
        depth += {"(": 1, ")": -1}.get(c, 0)
        if c == "," and depth == 0:
            parts.append(text[start:at])
            start = at + 1
    parts.append(text[start:])
    for index, part in enumerate(p.strip() for p in parts):
        part = part.split("=")[0].strip()
        code = re.search(r"\(\s*\*\s*(\w*)\s*\)", part)
        if code:
            params.append(("code", code.group(1) or f"_{index}"))
            continue
        match = re.match(r"^(.*?)(\w+)$", part)
        if match and match.group(1).strip() and not match.group(1).strip().endswith("const"):
            params.append((match.group(1).strip(), match.group(2)))
        else:
            params.append((part, f"_{index}"))
    return params


def result_width(kind):
    kind = kind.strip()
    if kind == "void":
        return 0
    if "*" in kind or kind in WIDE_RESULTS:
        return 64
    return 32


def scan(folder):
    """Entry points (name, function, result width, parameters) of every export table, in order."""
    texts = {}
    for root, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if name.endswith(".cpp"):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as handle:
                    texts[path] = handle.read()
    definitions = {}
    for path, text in texts.items():
        for match in DEFINITION.finditer(text):
            definitions.setdefault(match.group(2), {}).setdefault(
                path, (result_width(match.group(1)), parameters(match.group(3))))
    entries = []
    for path, text in texts.items():
        for match in ROW.finditer(text):
            name = match.group(1) or match.group(3)
            function = (match.group(2) or match.group(4)).split("::")[-1]
            found = definitions.get(function)
            if not found:
                raise SystemExit(f"gen_pointer_rows: no definition of {function} ({name}) found")
            width, params = found.get(path) or next(iter(found.values()))
            entries.append((name, function, width, params))
    return entries


def pointee(kind):
    base = kind[:kind.rfind("*")].replace("const", "").replace("volatile", "").strip()
    return base


def rows_of(entries, table):
    """The title's rows: (entry, target argument, kind) with kind bad (unreachable, an error
    answers), any (unreachable, any answer), null (unreachable, null answers), read_only or tail."""
    rows = []
    for entry in entries:
        name, function, _, params = entry
        skipped = UNREACHED.get(function, set())
        slots = [p for p in params if p[0] not in FLOATS]
        if not any("*" in kind for kind, _ in slots):
            continue
        if len(slots) > SLOTS:
            raise SystemExit(f"gen_pointer_rows: {name} takes more than {SLOTS} arguments")
        if "#" not in name and name not in table:
            raise SystemExit(f"gen_pointer_rows: {name} takes a pointer but is not in the "
                             "import-name table")
        for index, (kind, argument) in enumerate(slots):
            # An unnamed parameter is never reached through.
            if "*" not in kind or skipped & {"*", argument} or argument.startswith("_"):
                continue
            bad = "null" if function in NULL_ERRORS else "bad"
            rows.append((entry, index, "any" if argument in OPTIONAL.get(function, ()) else bad))
            if not kind.startswith("const") and "const*" not in kind.replace(" ", ""):
                rows.append((entry, index, "read_only"))
            base = pointee(kind)
            if base not in BYTES or base == "char" and kind.startswith("const"):
                rows.append((entry, index, "tail"))
    return rows


def symbol(name):
    return f'"\\"{name}\\""' if "#" in name else f'"{name}"'


def main():
    folder, table_path, out = sys.argv[1:4]
    table = {name for _, name, _ in nid.load_table(table_path)}
    entries = scan(folder)
    rows = rows_of(entries, table)
    imports = {}
    for (name, _, _, _), _, _ in rows:
        imports.setdefault(name, len(imports))
    lines = ["// Generated by tools/gen_pointer_rows.py from the runtime's export tables; do not edit.",
             ""]
    for name, index in imports.items():
        lines.append(f"long import_{index}({', '.join(['long'] * SLOTS)}) __asm__({symbol(name)});")
    lines.append("")
    for number, ((name, function, width, params), target, kind) in enumerate(rows):
        slots = [p for p in params if p[0] not in FLOATS]
        given = dict(ARGUMENTS.get(function, {}))
        given.update(given.get("@" + slots[target][1], {}))
        values = []
        for index, (ptype, argument) in enumerate(slots):
            if index == target:
                values.append("(long)target")
            elif argument in given:
                values.append(given[argument])
            else:
                values.append("(long)scratch" if "*" in ptype else "0")
        values += ["0"] * (SLOTS - len(values))
        lines.append(f"static long pointer_row_{number}(void) {{ return "
                     f"import_{imports[name]}({', '.join(values)}); }}")
    lines.append("")
    lines.append("static const struct PointerRow pointer_rows[] = {")
    for number, ((name, _, width, params), target, kind) in enumerate(rows):
        argument = [p for p in params if p[0] not in FLOATS][target][1]
        lines.append(f'    {{pointer_row_{number}, "{name}", "{argument}", TARGET_{kind.upper()}, '
                     f'{width}}},')
    lines.append("};")
    text = "\n".join(lines) + "\n"
    if not os.path.exists(out) or open(out, encoding="utf-8").read() != text:
        with open(out, "w", encoding="utf-8") as handle:
            handle.write(text)


if __name__ == "__main__":
    main()
