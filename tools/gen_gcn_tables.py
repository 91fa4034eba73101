#!/usr/bin/env python3
"""Generates the GCN opcode enumeration and the per-encoding instruction format tables.

Input: the gfx7 opcode table (encoding, op, name). Output: two include files,
opcodes.inc (GCN_OPCODE(name, value) lines) and format_tables.inc (one constant
array of InstFormat rows per encoding, indexed by the encoding's own op number).
"""

import re
import sys

# Encoding -> (flat opcode base, rows in its format table).
ENCODINGS = {
    "SOP2": (0, 45),
    "SOPK": (45, 22),
    "SOP1": (67, 54),
    "SOPC": (121, 17),
    "SOPP": (138, 27),
    "VOPC": (165, 248),
    "VOP2": (413, 59),
    "VOP1": (473, 86),
    "VOP3": (559, 883),
    "VINTRP": (1583, 3),
    "SMRD": (1586, 32),
    "DS": (1618, 256),
    "MUBUF": (1874, 114),
    "MTBUF": (1988, 8),
    "MIMG": (1996, 112),
    "EXP": (2108, 1),
    "VOP3P": (2109, 35),
}
ORDER = list(ENCODINGS)

# Later-generation operations the decoder knows although the gfx7 table lacks them:
# the packed 16-bit and mixed-precision VOP3P operations (gfx9 numbering, with the
# mixed-precision forms under their first names), the VOP1 move that gfx6 documents at op 9,
# and the half-precision ldexp at VOP2 op 59 (no format row).
EXTRA = [
    ("VOP1", 9, "V_MOV_FED_B32"),
    ("VOP2", 59, "V_LDEXP_F16"),
    ("VOP3P", 0, "V_PK_MAD_I16"),
    ("VOP3P", 1, "V_PK_MUL_LO_U16"),
    ("VOP3P", 2, "V_PK_ADD_I16"),
    ("VOP3P", 3, "V_PK_SUB_I16"),
    ("VOP3P", 4, "V_PK_LSHLREV_B16"),
    ("VOP3P", 5, "V_PK_LSHRREV_B16"),
    ("VOP3P", 6, "V_PK_ASHRREV_I16"),
    ("VOP3P", 7, "V_PK_MAX_I16"),
    ("VOP3P", 8, "V_PK_MIN_I16"),
    ("VOP3P", 9, "V_PK_MAD_U16"),
    ("VOP3P", 10, "V_PK_ADD_U16"),
    ("VOP3P", 11, "V_PK_SUB_U16"),
    ("VOP3P", 12, "V_PK_MAX_U16"),
    ("VOP3P", 13, "V_PK_MIN_U16"),
    ("VOP3P", 14, "V_PK_FMA_F16"),
    ("VOP3P", 15, "V_PK_ADD_F16"),
    ("VOP3P", 16, "V_PK_MUL_F16"),
    ("VOP3P", 17, "V_PK_MIN_F16"),
    ("VOP3P", 18, "V_PK_MAX_F16"),
    ("VOP3P", 32, "V_MAD_MIX_F32"),
    ("VOP3P", 33, "V_MAD_MIXLO_F16"),
    ("VOP3P", 34, "V_MAD_MIXHI_F16"),
]
NO_ROW = {"V_LDEXP_F16"}

# OperandType values.
T = {"Undefined": 0, "Any": 1, "U16": 2, "U32": 3, "U64": 4, "S16": 5, "S32": 6, "S64": 7,
     "F16": 8, "F32": 9, "F64": 10}
# InstCategory values.
C = {"Undefined": 0, "ScalarALU": 1, "ScalarMemory": 2, "VectorALU": 3, "VectorMemory": 4,
     "FlowControl": 5, "DataShare": 6, "VectorInterpolation": 7, "Export": 8, "DebugProfile": 9}

CATEGORY_BY_ENCODING = {
    "SOP2": "ScalarALU", "SOPK": "ScalarALU", "SOP1": "ScalarALU", "SOPC": "ScalarALU",
    "SOPP": "FlowControl", "SMRD": "ScalarMemory", "VOPC": "VectorALU", "VOP2": "VectorALU",
    "VOP1": "VectorALU", "VOP3": "VectorALU", "VOP3P": "VectorALU",
    "VINTRP": "VectorInterpolation", "DS": "DataShare", "MUBUF": "VectorMemory",
    "MTBUF": "VectorMemory", "MIMG": "VectorMemory", "EXP": "Export",
}
FLOW_CONTROL = {"S_CBRANCH_G_FORK", "S_CBRANCH_I_FORK", "S_GETREG_B32", "S_SETREG_B32",
                "S_SETREG_IMM32_B32", "S_GETPC_B64", "S_SETPC_B64", "S_SWAPPC_B64",
                "S_CBRANCH_JOIN", "S_SETVSKIP", "DS_GWS_BARRIER"}
DEBUG_PROFILE = {"S_INCPERFLEVEL", "S_DECPERFLEVEL", "S_TTRACEDATA"}
UNDEFINED_CATEGORY = {"S_RFE_B64", "S_MOV_FED_B32", "S_SETHALT", "S_CBRANCH_CDBGSYS",
                      "S_CBRANCH_CDBGUSER", "S_CBRANCH_CDBGSYS_OR_USER",
                      "S_CBRANCH_CDBGSYS_AND_USER", "V_MOV_FED_B32", "V_QSAD_PK_U16_U8",
                      "V_MQSAD_PK_U16_U8"}
# Operations whose names carry no operand types, or whose operands differ from their
# encoding's usual ones. They decode like every other operation (the translator reports those
# it has no meaning for): (source count, destination count, source type, destination type).
OWN_ROWS = {
    "S_CBRANCH_G_FORK": (2, 0, "U64", "Any"),  # mask and target SGPR pairs
    "S_CBRANCH_I_FORK": (0, 1, "U64", "U64"),  # mask SGPR pair in the destination field
    "S_CBRANCH_JOIN": (1, 0, "U32", "Any"),  # saved stack pointer
    "S_SETVSKIP": (2, 0, "U32", "Any"),
    "S_DCACHE_INV": (0, 0, "Any", "Any"),
    "V_CLREXCP": (0, 0, "Any", "Any"),
    "DS_NOP": (0, 0, "Any", "Any"),
    "DS_GWS_SEMA_RELEASE_ALL": (0, 0, "Any", "Any"),
    "DS_GWS_SEMA_V": (0, 0, "Any", "Any"),
    "DS_GWS_SEMA_P": (0, 0, "Any", "Any"),
    "DS_GWS_INIT": (1, 0, "U32", "Any"),  # value VGPR in the address field
    "DS_GWS_SEMA_BR": (1, 0, "U32", "Any"),
    "DS_GWS_BARRIER": (1, 0, "U32", "Any"),
    "DS_WRITE_B96": (3, 0, "U32", "U32"),  # three and four dwords
    "DS_WRITE_B128": (3, 0, "U32", "U32"),
    "DS_READ_B96": (3, 1, "U32", "U32"),
    "DS_READ_B128": (3, 1, "U32", "U32"),
    "DS_CONDXCHG32_RTN_B128": (3, 1, "U32", "U32"),
    "BUFFER_WBINVL1": (0, 0, "Any", "Any"),
    "BUFFER_WBINVL1_VOL": (0, 0, "Any", "Any"),
}
SOURCE_COUNT = {"SOP2": 2, "SOPK": 0, "SOP1": 1, "SOPC": 2, "SOPP": 0, "SMRD": 1, "VOPC": 2,
                "VOP2": 2, "VOP1": 1, "VINTRP": 1, "DS": 3, "MUBUF": 4, "MTBUF": 4, "MIMG": 4,
                "EXP": 4}
NO_SOURCES = {"S_GETPC_B64", "V_NOP", "S_MEMTIME"}
THREE_SOURCES = re.compile(
    r"^V_(MAD|FMA|BFE|BFI|LERP|ALIGNBIT|ALIGNBYTE|MULLIT|MIN3|MAX3|MED3|SAD|CUBE|CVT_PK_U8_F32"
    r"|DIV_FIXUP|DIV_SCALE|DIV_FMAS|MSAD|QSAD|MQSAD|PK_MAD|PK_FMA|CNDMASK|ADDC|SUBB)")

TYPE_TOKENS = {"B32": "U32", "U32": "U32", "B64": "U64", "U64": "U64", "I32": "S32",
               "I64": "S64", "U16": "U16", "B16": "U16", "I16": "S16", "F16": "F16",
               "F32": "F32", "F64": "F64", "U8": "U32", "B8": "U32", "I8": "S32", "U24": "U32",
               "I24": "S32", "I4": "S32", "UBYTE0": "U32", "UBYTE1": "U32", "UBYTE2": "U32",
               "UBYTE3": "U32"}

# Family numbers group operations of like meaning; nothing decodes differently by family.
FAMILIES = [
    (r"^S_(ADD|SUB|ADDC|SUBB|MUL|ABSDIFF|ADDK|MULK)_", 1),
    (r"^S_(MIN|MAX)_", 2),
    (r"^S_CSELECT_|^S_CMOV", 3),
    (r"^S_(AND|OR|XOR|ANDN2|ORN2|NAND|NOR|XNOR|NOT)_B", 4),
    (r"^S_(LSHL|LSHR|ASHR)_", 5),
    (r"^S_(BFM|BFE)_", 6),
    (r"^S_MOVK|^S_MOV_", 7),
    (r"^S_CMPK_|^S_CMP_|^S_BITCMP", 8),
    (r"^S_(GETREG|SETREG)", 9),
    (r"^S_(WQM|BREV|BCNT|FF0|FF1|FLBIT|SEXT|BITSET|QUADMASK|ABS)_", 10),
    (r"^S_\w+_SAVEEXEC_B64$", 11),
    (r"^S_MOVREL", 12),
    (r"^S_(GETPC|SETPC|SWAPPC|RFE)_", 13),
    (r"^S_(LOAD|BUFFER_LOAD)_", 50),
    (r"^S_(MEMTIME|DCACHE)", 51),
    (r"^S_(INCPERFLEVEL|DECPERFLEVEL|TTRACEDATA)$", 44),
    (r"^S_(CBRANCH|BRANCH|ENDPGM|SETVSKIP)", 43),
    (r"^S_", 45),
    (r"^V_CMPX?S?X?_CLASS_", 20),
    (r"^V_CMPS?X?_\w+_F(32|64)$", 21),
    (r"^V_CMPX?_\w+_[IU](32|64)$", 22),
    (r"^V_(READLANE|WRITELANE|READFIRSTLANE)_", 23),
    (r"^V_(NOP|MOV|MOVREL|CNDMASK)", 24),
    (r"^V_(ADD|SUB|SUBREV|ADDC|SUBB|SUBBREV)_[IU]32$", 25),
    (r"^V_(ADD|SUB|SUBREV|MUL|MAC|MAD|FMA|MADMK|MADAK)(_LEGACY)?_F(32|64)$", 26),
    (r"^V_(MIN|MAX)(3)?(_LEGACY)?_F(32|64)$|^V_MED3_F32$", 27),
    (r"^V_(MIN|MAX|MED)3?_[IU]32$", 28),
    (r"^V_MUL_(LO|HI)?_?[IU]32|^V_MUL_(HI_)?[IU]32_[IU]24|^V_MAD_[IU](32|64)_", 29),
    (r"^V_(LSHL|LSHR|ASHR|LSHLREV|LSHRREV|ASHRREV)_", 30),
    (r"^V_(AND|OR|XOR|NOT|BFREV|BFM|BFE|BFI|ALIGNBIT|ALIGNBYTE)_", 31),
    (r"^V_(BCNT|MBCNT|FFBH|FFBL)_", 32),
    (r"^V_CVT_", 33),
    (r"^V_(RCP|RSQ|SQRT|EXP|LOG)", 34),
    (r"^V_(SIN|COS)_", 35),
    (r"^V_(FRACT|TRUNC|CEIL|RNDNE|FLOOR|FREXP|LDEXP|TRIG_PREOP)", 36),
    (r"^V_DIV_", 37),
    (r"^V_CUBE", 38),
    (r"^V_(SAD|MSAD|QSAD|MQSAD|LERP|MULLIT)", 39),
    (r"^V_PK_|^V_MAD_MIX", 40),
    (r"^V_", 41),
    (r"^DS_\w*READ", 60),
    (r"^DS_\w*WRITE", 61),
    (r"^DS_(GWS|NOP|CONSUME|APPEND|ORDERED|SWIZZLE)", 63),
    (r"^DS_", 62),
    (r"^BUFFER_(LOAD|STORE)_FORMAT|^TBUFFER_", 53),
    (r"^BUFFER_LOAD_", 65),
    (r"^BUFFER_STORE_", 66),
    (r"^BUFFER_ATOMIC_", 67),
    (r"^BUFFER_", 68),
    (r"^IMAGE_(LOAD|STORE)", 71),
    (r"^IMAGE_SAMPLE", 72),
    (r"^IMAGE_GATHER", 73),
    (r"^IMAGE_ATOMIC", 74),
    (r"^IMAGE_", 75),
    (r"^V_INTERP_", 77),
    (r"^EXP$", 78),
]


def family_of(name):
    for pattern, number in FAMILIES:
        if re.search(pattern, name):
            return number
    raise SystemExit(f"no family for {name}")


def name_types(name, narrow_to_32=False):
    types = [TYPE_TOKENS[t] for t in name.split("_")[1:] if t in TYPE_TOKENS]
    if narrow_to_32:
        types = [{"U16": "U32", "S16": "S32"}.get(t, t) for t in types]
    if not types:
        return None
    if len(types) == 1:
        return types[0], types[0]
    return types[-1], types[-2]  # (source, destination): V_CVT_DST_SRC


def row_types(enc, name):
    """(source type, destination type) of an operation's row."""
    if name in OWN_ROWS:
        return OWN_ROWS[name][2], OWN_ROWS[name][3]
    if enc == "SOPP" or name in DEBUG_PROFILE:
        return "Any", "Any"
    if name == "S_MEMTIME":
        return "Any", "U64"
    if name == "S_DCACHE_INV_VOL" or name == "V_NOP":
        return "Any", "Any"
    if name.startswith("S_BUFFER_LOAD_"):
        return "F32", "F32"
    if name.startswith("S_LOAD_"):
        return "U32", "U32"
    if enc in ("MUBUF", "MTBUF"):
        if "_ATOMIC_" in name:
            wide = name.endswith("_X2")
            if re.search(r"_ATOMIC_F", name):
                return ("F64", "F64") if wide else ("F32", "F32")
            return ("U64", "U32") if wide else ("U32", "U32")
        return "U32", "F32"
    if enc == "MIMG":
        if name.startswith("IMAGE_SAMPLE") or name == "IMAGE_GET_LOD":
            return "F32", "F32"
        if name.startswith("IMAGE_ATOMIC_F"):
            return "F32", "F32"
        if name.startswith("IMAGE_ATOMIC") or name == "IMAGE_GET_RESINFO":
            return "U32", "U32"
        return "U32", "F32"
    if enc == "EXP":
        return "F32", "Any"
    if enc == "DS" and name in ("DS_CONSUME", "DS_APPEND", "DS_ORDERED_COUNT"):
        return "U32", "U32"
    types = name_types(name, narrow_to_32=(enc == "DS"))
    if types is None:
        raise SystemExit(f"no operand types for {enc} {name}")
    return types


def source_count(enc, name):
    if name in OWN_ROWS:
        return OWN_ROWS[name][0]
    if name in NO_SOURCES:
        return 0
    if enc in ("VOP3", "VOP3P"):
        if name.startswith("V_CMP"):
            return 2
        if THREE_SOURCES.search(name):
            return 3
        if name in VOP1_NAMES:
            return 1
        return 2
    return SOURCE_COUNT[enc]


def dest_count(enc, name):
    if name in OWN_ROWS:
        return OWN_ROWS[name][1]
    if enc in ("SOPC", "SOPP", "EXP"):
        return 0
    if enc in ("DS", "MUBUF", "MTBUF", "MIMG") and re.search(r"_STORE|_WRITE", name) \
            and "RTN" not in name:
        return 0
    return 1


def make_row(enc, name, category_override=None):
    src, dst = row_types(enc, name)
    if name in UNDEFINED_CATEGORY or category_override == "Undefined":
        category = "Undefined"
    elif name in FLOW_CONTROL:
        category = "FlowControl"
    elif name in DEBUG_PROFILE:
        category = "DebugProfile"
    else:
        category = CATEGORY_BY_ENCODING[enc]
    return (family_of(name), C[category], source_count(enc, name), dest_count(enc, name), T[src],
            T[dst])


VOP1_NAMES = set()


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: gen_gcn_tables.py OPCODES.tsv OUT_OPCODES.inc OUT_FORMATS.inc")
    ops = {enc: {} for enc in ORDER}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 3 or fields[0] == "encoding" or fields[0] not in ENCODINGS:
                continue
            enc, op, name = fields[0], fields[1], fields[2]
            ops[enc][0 if op == "-" else int(op)] = name
    for enc, op, name in EXTRA:
        ops[enc][op] = name
    VOP1_NAMES.update(ops["VOP1"].values())

    # VOP3 forms of the one-word vector encodings share their opcodes.
    for op, name in ops["VOPC"].items():
        ops["VOP3"].setdefault(op, name)
    for op, name in ops["VOP2"].items():
        if name not in ("V_MADMK_F32", "V_MADAK_F32") and name not in NO_ROW:
            ops["VOP3"].setdefault(256 + op, name)
    for op, name in ops["VOP1"].items():
        ops["VOP3"].setdefault(384 + op, name)

    opcodes = {}
    for enc in ORDER:
        base, rows = ENCODINGS[enc]
        for op, name in ops[enc].items():
            if op >= rows and name not in NO_ROW:
                raise SystemExit(f"{enc} op {op} ({name}) beyond its table")
            if enc == "VOP3" and (op < 248 or 256 <= op < 316 or 384 <= op < 470):
                continue  # folded onto the VOPC, VOP2 or VOP1 opcode
            value = base + op
            if value in opcodes.values():
                raise SystemExit(f"duplicate opcode value {value} ({name})")
            if name in opcodes:
                raise SystemExit(f"duplicate opcode name {name}")
            opcodes[name] = value

    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("// Generated by tools/gen_gcn_tables.py. Do not edit.\n")
        for name, value in sorted(opcodes.items(), key=lambda kv: kv[1]):
            out.write(f"GCN_OPCODE({name}, {value})\n")

    with open(sys.argv[3], "w", encoding="utf-8") as out:
        out.write("// Generated by tools/gen_gcn_tables.py. Do not edit.\n")
        for enc in ORDER:
            _, rows = ENCODINGS[enc]
            table = [(0, 0, 0, 0, 0, 0)] * rows
            for op, name in ops[enc].items():
                if name in NO_ROW:
                    continue
                table[op] = make_row(enc, name)
            if enc == "VOP3":
                # The VOP3 slot of the gfx6 VOP1 move: decodes, but means nothing here.
                table[393] = (family_of("V_MOV_B32"), C["Undefined"], 1, 1, T["U32"], T["U32"])
            out.write(f"inline constexpr InstFormat InstructionFormat{enc}[{rows}] = {{\n")
            for op, row in enumerate(table):
                f, c, sc, dc, st, dt = row
                out.write(f"    {{{f}, InstCategory{{{c}}}, {sc}, {dc}, OperandType{{{st}}}, "
                          f"OperandType{{{dt}}}}},\n")
            out.write("};\n")


if __name__ == "__main__":
    main()
