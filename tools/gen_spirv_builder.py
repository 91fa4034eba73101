#!/usr/bin/env python3
"""Generates the per-instruction methods of the SPIR-V module builder from the SPIR-V grammar.

Usage: gen_spirv_builder.py <grammar dir> <out .inc> <out .cpp>

The .inc file is included inside the class body of ShaderBackend's ModuleBuilder and declares one
method per instruction; the .cpp file defines them. Only the instructions the backend emits are
generated (WANTED below, plus every instruction of the extended sets in EXT_SETS).
"""

import json
import keyword
import os
import re
import sys

# Core instructions whose form the grammar fully describes. Types are declared (and
# de-duplicated) as Type<Name>; everything else is emitted into the function code as Op<Name>.
WANTED_TYPES = [
    "OpTypeVoid", "OpTypeBool", "OpTypeInt", "OpTypeFloat", "OpTypeVector", "OpTypeMatrix",
    "OpTypeImage", "OpTypeSampler", "OpTypeSampledImage", "OpTypeArray", "OpTypeRuntimeArray",
    "OpTypeStruct", "OpTypePointer", "OpTypeFunction",
]

WANTED_CODE = [
    # Functions and control flow.
    "OpFunction", "OpFunctionParameter", "OpFunctionEnd", "OpFunctionCall",
    "OpSelectionMerge", "OpLoopMerge", "OpBranch", "OpBranchConditional", "OpReturn",
    "OpReturnValue", "OpUnreachable", "OpKill", "OpDemoteToHelperInvocation",
    "OpTerminateInvocation", "OpIsHelperInvocationEXT",
    # Memory.
    "OpUndef", "OpLoad", "OpStore", "OpAccessChain", "OpInBoundsAccessChain", "OpPtrAccessChain",
    "OpArrayLength", "OpCopyObject", "OpConvertUToPtr", "OpConvertPtrToU",
    # Composites.
    "OpVectorExtractDynamic", "OpVectorInsertDynamic", "OpVectorShuffle", "OpCompositeConstruct",
    "OpCompositeExtract", "OpCompositeInsert",
    # Conversion.
    "OpConvertFToU", "OpConvertFToS", "OpConvertSToF", "OpConvertUToF", "OpUConvert",
    "OpSConvert", "OpFConvert", "OpBitcast",
    # Arithmetic.
    "OpSNegate", "OpFNegate", "OpIAdd", "OpFAdd", "OpISub", "OpFSub", "OpIMul", "OpFMul",
    "OpUDiv", "OpSDiv", "OpFDiv", "OpUMod", "OpSRem", "OpSMod", "OpFRem", "OpFMod",
    "OpIAddCarry", "OpISubBorrow", "OpUMulExtended", "OpSMulExtended", "OpDot",
    "OpVectorTimesScalar",
    # Relational and logical.
    "OpAny", "OpAll", "OpIsNan", "OpIsInf", "OpLogicalEqual", "OpLogicalNotEqual", "OpLogicalOr",
    "OpLogicalAnd", "OpLogicalNot", "OpSelect", "OpIEqual", "OpINotEqual", "OpUGreaterThan",
    "OpSGreaterThan", "OpUGreaterThanEqual", "OpSGreaterThanEqual", "OpULessThan", "OpSLessThan",
    "OpULessThanEqual", "OpSLessThanEqual", "OpFOrdEqual", "OpFUnordEqual", "OpFOrdNotEqual",
    "OpFUnordNotEqual", "OpFOrdLessThan", "OpFUnordLessThan", "OpFOrdGreaterThan",
    "OpFUnordGreaterThan", "OpFOrdLessThanEqual", "OpFUnordLessThanEqual",
    "OpFOrdGreaterThanEqual", "OpFUnordGreaterThanEqual",
    # Bits.
    "OpShiftRightLogical", "OpShiftRightArithmetic", "OpShiftLeftLogical", "OpBitwiseOr",
    "OpBitwiseXor", "OpBitwiseAnd", "OpNot", "OpBitFieldInsert", "OpBitFieldSExtract",
    "OpBitFieldUExtract", "OpBitReverse", "OpBitCount",
    # Derivatives.
    "OpDPdx", "OpDPdy", "OpFwidth", "OpDPdxFine", "OpDPdyFine", "OpDPdxCoarse", "OpDPdyCoarse",
    # Images.
    "OpSampledImage", "OpImageSampleImplicitLod", "OpImageSampleExplicitLod",
    "OpImageSampleDrefImplicitLod", "OpImageSampleDrefExplicitLod", "OpImageFetch",
    "OpImageGather", "OpImageDrefGather", "OpImageRead", "OpImageWrite", "OpImage",
    "OpImageQuerySizeLod", "OpImageQuerySize", "OpImageQueryLod", "OpImageQueryLevels",
    "OpImageQuerySamples", "OpImageTexelPointer",
    # Primitives, barriers, atomics.
    "OpEmitVertex", "OpEndPrimitive", "OpControlBarrier", "OpMemoryBarrier", "OpAtomicLoad",
    "OpAtomicStore", "OpAtomicExchange", "OpAtomicCompareExchange", "OpAtomicIIncrement",
    "OpAtomicIDecrement", "OpAtomicIAdd", "OpAtomicISub", "OpAtomicSMin", "OpAtomicUMin",
    "OpAtomicSMax", "OpAtomicUMax", "OpAtomicAnd", "OpAtomicOr", "OpAtomicXor",
    "OpAtomicFMinEXT", "OpAtomicFMaxEXT", "OpAtomicFAddEXT",
    # Subgroups.
    "OpGroupNonUniformElect", "OpGroupNonUniformAll", "OpGroupNonUniformAny",
    "OpGroupNonUniformAllEqual", "OpGroupNonUniformBroadcast",
    "OpGroupNonUniformBroadcastFirst", "OpGroupNonUniformBallot",
    "OpGroupNonUniformInverseBallot", "OpGroupNonUniformBallotBitExtract",
    "OpGroupNonUniformBallotBitCount", "OpGroupNonUniformBallotFindLSB",
    "OpGroupNonUniformBallotFindMSB", "OpGroupNonUniformShuffle", "OpGroupNonUniformShuffleXor",
    "OpGroupNonUniformShuffleUp", "OpGroupNonUniformShuffleDown",
    "OpGroupNonUniformQuadBroadcast", "OpGroupNonUniformQuadSwap", "OpReadClockKHR",
]

# Extended instruction sets: grammar file, import name. Every instruction of each is generated.
EXT_SETS = [
    ("extinst.glsl.std.450.grammar.json", "GLSL.std.450"),
    ("extinst.spv-amd-shader-trinary-minmax.grammar.json", "SPV_AMD_shader_trinary_minmax"),
    ("extinst.spv-amd-gcn-shader.grammar.json", "SPV_AMD_gcn_shader"),
    ("extinst.spv-amd-shader-explicit-vertex-parameter.grammar.json",
     "SPV_AMD_shader_explicit_vertex_parameter"),
    ("extinst.nonsemantic.debugprintf.grammar.json", "NonSemantic.DebugPrintf"),
]

CPP_RESERVED = set(keyword.kwlist) | {
    "default", "int", "float", "bool", "union", "struct", "class", "operator", "this",
    "register", "signed", "unsigned", "const", "volatile", "template", "typename", "result",
    "words", "x_operands",
}


def param_name(raw, kind, used):
    if raw:
        text = raw.split(",")[0].strip().strip("'")
        text = re.sub(r"[^0-9A-Za-z]+", "_", text).strip("_")
        text = re.sub(r"([a-z])([A-Z])", r"\1_\2", text).lower()
    else:
        text = re.sub(r"([a-z])([A-Z])", r"\1_\2", kind).lower()
    if not text or text[0].isdigit():
        text = "op_" + text
    if text in CPP_RESERVED:
        text += "_"
    base, n = text, 2
    while text in used:
        text = f"{base}_{n}"
        n += 1
    used.add(text)
    return text


class Param:
    """One C++ parameter and the code that appends its words."""

    def __init__(self, decl, push, default=None, variadic=None):
        self.decl = decl
        self.push = push
        self.default = default
        self.variadic = variadic  # 'id' or 'literal' for a trailing '*' list


def enum_type(kind_info):
    if kind_info["category"] == "BitEnum":
        return f"spv::{kind_info['kind']}Mask"
    return f"spv::{kind_info['kind']}"


def has_parameters(kind_info):
    return any("parameters" in e for e in kind_info.get("enumerants", []))


def build_params(operands, kinds, opname):
    params = []
    used = set()
    has_type = has_result = False
    for op in operands:
        kind = op["kind"]
        quant = op.get("quantifier")
        if kind == "IdResultType":
            has_type = True
            used.add("result_type")
            params.append(Param("Id result_type", ["words.push_back(result_type.value);"]))
            continue
        if kind == "IdResult":
            has_result = True
            params.append(None)  # marks where the result id goes
            continue
        name = param_name(op.get("name"), kind, used)
        info = kinds.get(kind)
        if kind in ("IdRef", "IdScope", "IdMemorySemantics"):
            if quant == "?":
                params.append(Param(f"std::optional<Id> {name}",
                                    [f"if ({name}) {{ words.push_back({name}->value); }}"],
                                    "std::nullopt"))
            elif quant == "*":
                params.append(Param(f"std::span<const Id> {name}",
                                    [f"for (const Id id : {name}) {{ words.push_back(id.value); }}"],
                                    variadic="id"))
            else:
                params.append(Param(f"Id {name}", [f"words.push_back({name}.value);"]))
        elif kind == "LiteralInteger":
            if quant == "?":
                params.append(Param(f"std::optional<u32> {name}",
                                    [f"if ({name}) {{ words.push_back(*{name}); }}"],
                                    "std::nullopt"))
            elif quant == "*":
                params.append(Param(f"std::span<const u32> {name}",
                                    [f"words.insert(words.end(), {name}.begin(), {name}.end());"],
                                    variadic="literal"))
            else:
                params.append(Param(f"u32 {name}", [f"words.push_back({name});"]))
        elif kind == "LiteralString":
            params.append(Param(f"std::string_view {name}", [f"AppendString(words, {name});"]))
        elif info and info["category"] in ("ValueEnum", "BitEnum"):
            etype = enum_type(info)
            extra = has_parameters(info)
            if extra and info["category"] == "ValueEnum":
                raise SystemExit(f"{opname}: operand kind {kind} takes parameters; write it by hand")
            if quant == "?":
                params.append(Param(f"std::optional<{etype}> {name}",
                                    [f"if ({name}) {{ words.push_back(static_cast<u32>(*{name})); }}"],
                                    "std::nullopt"))
            elif quant is None:
                params.append(Param(f"{etype} {name}",
                                    [f"words.push_back(static_cast<u32>({name}));"]))
            else:
                raise SystemExit(f"{opname}: repeated enum operand {kind}")
            if extra:
                ename = name + "_operands"
                used.add(ename)
                params.append(Param(f"const Operands& {ename}",
                                    [f"words.insert(words.end(), {ename}.words.begin(), "
                                     f"{ename}.words.end());"],
                                    "{}"))
        else:
            raise SystemExit(f"{opname}: operand kind {kind} is not supported; write it by hand")
    return params, has_type, has_result


def emit_method(name, params, has_result, body_kind, opcode, ext=None):
    """Returns (declaration lines, definition lines)."""
    real = [p for p in params if p is not None]
    ret = "Id" if has_result else "void"
    # A default may only be given when every later parameter has one too.
    decl_parts = []
    can_default = True
    for p in reversed(real):
        if p.default is not None and can_default:
            decl_parts.append(f"{p.decl} = {p.default}")
        else:
            can_default = False
            decl_parts.append(p.decl)
    decl_parts.reverse()
    decls = [f"{ret} {name}({', '.join(decl_parts)});"]

    # A trailing list also gets a variadic form: OpCompositeConstruct(type, a, b, c).
    if real and real[-1].variadic and all(p.variadic is None for p in real[:-1]):
        last = real[-1]
        lead = real[:-1]
        lead_decl = ", ".join(p.decl for p in lead)
        lead_args = ", ".join(p.decl.split()[-1] for p in lead)
        pname = last.decl.split()[-1]
        if last.variadic == "id":
            req = "(std::convertible_to<Ts, Id> && ...)"
            arr = f"const std::array<Id, sizeof...(Ts)> {pname}_list{{Id({pname})...}};"
            span = f"std::span<const Id>({pname}_list)"
        else:
            req = "(std::is_integral_v<Ts> && ...)"
            arr = f"const std::array<u32, sizeof...(Ts)> {pname}_list{{static_cast<u32>({pname})...}};"
            span = f"std::span<const u32>({pname}_list)"
        sep = ", " if lead_decl else ""
        sep_args = ", " if lead_args else ""
        ret_kw = "return " if has_result else ""
        decls += [
            "template <typename... Ts>",
            f"    requires {req}",
            f"{ret} {name}({lead_decl}{sep}Ts... {pname}) {{",
            f"    {arr}",
            f"    {ret_kw}{name}({lead_args}{sep_args}{span});",
            "}",
        ]

    defn = [f"{ret} ModuleBuilder::{name}({', '.join(p.decl for p in real)}) {{"]
    if body_kind == "type":
        defn.append("    Words words;")
        for p in real:
            defn += ["    " + s for s in p.push]
        defn.append(f"    return DeclareType(spv::Op::{opcode}, View(words));")
    elif body_kind == "ext":
        set_name, number = ext
        ops = [p for p in real if p.decl != "Id result_type"]
        defn.append("    Words words;")
        for p in ops:
            defn += ["    " + s for s in p.push]
        defn.append(f"    return ExtInst(result_type, ExtInstImport(\"{set_name}\"), {number}, View(words));")
    else:
        defn.append("    Words words;")
        for p in params:
            if p is None:
                defn.append("    const Id result = NextResultId();")
                defn.append("    words.push_back(result.value);")
            else:
                defn += ["    " + s for s in p.push]
        defn.append(f"    EmitCode(spv::Op::{opcode}, View(words));")
        if has_result:
            defn.append("    return result;")
    defn.append("}")
    defn.append("")
    return decls, defn


def main():
    grammar_dir, out_inc, out_cpp = sys.argv[1:4]
    with open(os.path.join(grammar_dir, "spirv.core.grammar.json")) as f:
        core = json.load(f)
    kinds = {k["kind"]: k for k in core["operand_kinds"]}
    by_name = {i["opname"]: i for i in core["instructions"]}

    decls, defs = [], []
    for opname in WANTED_TYPES + WANTED_CODE:
        inst = by_name.get(opname)
        if inst is None:
            raise SystemExit(f"{opname} is not in the grammar")
        params, _, has_result = build_params(inst.get("operands", []), kinds, opname)
        if opname in WANTED_TYPES:
            params = [p for p in params if p is not None]
            d, b = emit_method(opname[2:], params, True, "type", opname)
        else:
            d, b = emit_method(opname, params, has_result, "code", opname)
        decls += d
        defs += b

    for file_name, set_name in EXT_SETS:
        with open(os.path.join(grammar_dir, file_name)) as f:
            ext = json.load(f)
        for inst in ext["instructions"]:
            operands = [{"kind": "IdResultType"}] + inst.get("operands", [])
            params, _, _ = build_params(operands, kinds, inst["opname"])
            d, b = emit_method("Op" + inst["opname"], params, True, "ext", None,
                               (set_name, inst["opcode"]))
            decls += d
            defs += b

    header = "// Generated by tools/gen_spirv_builder.py from the SPIR-V grammar. Do not edit.\n"
    os.makedirs(os.path.dirname(out_inc), exist_ok=True)
    with open(out_inc, "w") as f:
        f.write(header)
        f.write("\n".join(decls) + "\n")
    with open(out_cpp, "w") as f:
        f.write(header)
        f.write('#include "shader_recompiler/backend/spirv/module_builder.h"\n\n')
        f.write("namespace Shader::Backend::SPIRV {\n\n")
        f.write("\n".join(defs))
        f.write("} // namespace Shader::Backend::SPIRV\n")


if __name__ == "__main__":
    main()
