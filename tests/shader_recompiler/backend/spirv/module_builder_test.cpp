/*
 * Checks the SPIR-V words that ModuleBuilder produces, both word by word and through the SPIR-V
 * validator. Tests declare types, constants and code on a builder, call Assemble, then split the
 * words with Parse and count or inspect instructions by opcode. Complete modules also go through
 * TestSupport::Validate, where an empty string means no error. Deferred phis need a step between
 * the code and Assemble: PatchDeferredPhi fills in their operands.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/module_builder.h"
#include "support/sample_modules.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

// One decoded instruction. The operands keep the result type and result id where the opcode has
// them, so an OpConstant holds type, id, then its literal words.
struct Instruction {
    spv::Op op;
    std::vector<u32> operands;
};

// Splits a module into instructions, skipping the five header words. The high half of an
// instruction's first word is its length including that word, the low half the opcode: 0x0004002B
// is OpConstant (43) with three operand words.
std::vector<Instruction> Parse(const std::vector<u32>& words) {
    std::vector<Instruction> out;
    for (size_t i = 5; i < words.size();) {
        const u32 count = words[i] >> 16;
        out.push_back({static_cast<spv::Op>(words[i] & 0xFFFF),
                       std::vector<u32>(words.begin() + i + 1, words.begin() + i + count)});
        i += std::max<u32>(count, 1);
    }
    return out;
}

size_t Count(const std::vector<Instruction>& insts, spv::Op op) {
    return std::ranges::count_if(insts, [op](const Instruction& i) { return i.op == op; });
}

// The logical layout's section of an instruction, in the order the format requires.
int SectionOf(spv::Op op) {
    switch (op) {
    case spv::Op::OpCapability:
        return 0;
    case spv::Op::OpExtension:
        return 1;
    case spv::Op::OpExtInstImport:
        return 2;
    case spv::Op::OpMemoryModel:
        return 3;
    case spv::Op::OpEntryPoint:
        return 4;
    case spv::Op::OpExecutionMode:
        return 5;
    case spv::Op::OpString:
        return 6;
    case spv::Op::OpName:
    case spv::Op::OpMemberName:
        return 7;
    case spv::Op::OpDecorate:
    case spv::Op::OpMemberDecorate:
        return 8;
    // Nothing returns 9: types, constants and globals belong between annotations and functions,
    // but they fall to the default.
    case spv::Op::OpFunction:
        return 10;
    default:
        return -1; // declarations or code: checked by the validator
    }
}

// The builder must hand back the existing id for a repeated request; SPIR-V forbids declaring the
// same non-aggregate type twice.
TEST(ModuleBuilder, DeduplicatesTypesAndConstants) {
    ModuleBuilder m;
    const Id u32_type = m.TypeInt(32, 0);
    EXPECT_EQ(u32_type, m.TypeInt(32, 0));
    EXPECT_NE(u32_type, m.TypeInt(32, 1));
    const Id f32_type = m.TypeFloat(32);
    EXPECT_EQ(m.TypeVector(u32_type, 4), m.TypeVector(m.TypeInt(32, 0), 4));
    EXPECT_NE(m.TypeVector(u32_type, 4), m.TypeVector(u32_type, 3));
    EXPECT_EQ(m.TypeStruct(u32_type, f32_type), m.TypeStruct(u32_type, f32_type));
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Input, u32_type),
              m.TypePointer(spv::StorageClass::Input, u32_type));
    EXPECT_NE(m.TypePointer(spv::StorageClass::Input, u32_type),
              m.TypePointer(spv::StorageClass::Output, u32_type));

    // 1u shares its bit pattern, 0x00000001, with 1.4e-45f, the smallest subnormal f32, which the
    // type check below relies on.
    const Id one = m.Constant(u32_type, 1u);
    EXPECT_EQ(one, m.Constant(u32_type, 1u));
    // Same bits, other type: another constant.
    EXPECT_NE(m.Constant(f32_type, 1.4e-45f), one);
    const Id bool_type = m.TypeBool();
    EXPECT_EQ(m.ConstantTrue(bool_type), m.ConstantTrue(bool_type));
    EXPECT_NE(m.ConstantTrue(bool_type), m.ConstantFalse(bool_type));
    const Id vec2 = m.TypeVector(u32_type, 2);
    EXPECT_EQ(m.ConstantComposite(vec2, one, one), m.ConstantComposite(vec2, one, one));

    const auto insts = Parse(m.Assemble());
    EXPECT_EQ(Count(insts, spv::Op::OpTypeInt), 2u);
    // The u32 1 and the f32; booleans and composites have opcodes of their own and do not count
    // here.
    EXPECT_EQ(Count(insts, spv::Op::OpConstant), 2u);
    EXPECT_EQ(Count(insts, spv::Op::OpTypeStruct), 1u);
}

TEST(ModuleBuilder, KeepsCapabilitiesExtensionsAndImportsOnce) {
    ModuleBuilder m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Shader);
    m.AddExtension("SPV_KHR_float_controls");
    m.AddExtension("SPV_KHR_float_controls");
    EXPECT_EQ(m.ExtInstImport("GLSL.std.450"), m.ExtInstImport("GLSL.std.450"));
    const auto insts = Parse(m.Assemble());
    EXPECT_EQ(Count(insts, spv::Op::OpCapability), 2u);
    EXPECT_EQ(Count(insts, spv::Op::OpExtension), 1u);
    EXPECT_EQ(Count(insts, spv::Op::OpExtInstImport), 1u);
}

TEST(ModuleBuilder, EncodesStringAnd64BitLiterals) {
    ModuleBuilder m;
    const Id s = m.String("abcd");
    EXPECT_EQ(s, m.String("abcd"));
    const Id u64_type = m.TypeInt(64, 0);
    m.Constant(u64_type, u64{0x1122334455667788ULL});
    m.Constant(m.TypeFloat(64), 1.0);
    const auto insts = Parse(m.Assemble());
    std::map<spv::Op, std::vector<std::vector<u32>>> by_op;
    // Groups operands by opcode while keeping module order, so the u64 constant is expected before
    // the f64 one below.
    for (const auto& i : insts) {
        by_op[i.op].push_back(i.operands);
    }
    // "abcd" fills a word, so the terminating NUL takes a word of its own.
    ASSERT_EQ(by_op[spv::Op::OpString].size(), 1u);
    EXPECT_EQ(by_op[spv::Op::OpString][0], (std::vector<u32>{s.value, 0x64636261u, 0u}));
    ASSERT_EQ(by_op[spv::Op::OpConstant].size(), 2u);
    // Operands 0 and 1 are the type and the result id; the literal starts at 2.
    EXPECT_EQ(by_op[spv::Op::OpConstant][0][2], 0x55667788u); // low word first
    EXPECT_EQ(by_op[spv::Op::OpConstant][0][3], 0x11223344u);
    EXPECT_EQ(by_op[spv::Op::OpConstant][1][2], 0u);
    EXPECT_EQ(by_op[spv::Op::OpConstant][1][3], 0x3FF00000u);
}

TEST(ModuleBuilder, AssemblesSectionsInOrderWhateverTheCallOrder) {
    // 0x00010600 is SPIR-V 1.6, which the assembled header must repeat in its second word.
    ModuleBuilder m{0x00010600};
    const Id void_type = m.TypeVoid();
    const Id fn = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_type));
    m.AddLabel();
    m.OpReturn();
    m.OpFunctionEnd();
    // Everything below arrives after the code but belongs before it.
    m.Name(fn, "main");
    const Id f32_type = m.TypeFloat(32);
    const Id out = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Private, f32_type),
                                       spv::StorageClass::Private, m.Constant(f32_type, 1.0f));
    m.Name(out, "value");
    m.String("source");
    // From SPIR-V 1.4 on, the interface may list variables of any storage class, so a Private one
    // is valid here.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", std::array{out});
    m.AddExecutionMode(fn, spv::ExecutionMode::LocalSize, 1, 1, 1);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.ExtInstImport("GLSL.std.450");
    m.AddExtension("SPV_KHR_float_controls");
    m.AddCapability(spv::Capability::Shader);

    const auto words = m.Assemble();
    EXPECT_EQ(words[0], spv::MagicNumber);
    EXPECT_EQ(words[1], 0x00010600u);
    EXPECT_EQ(words[3], m.Bound());
    // Section numbers may repeat but must not drop. Opcodes that map to -1 leave last as it is, so
    // they cannot hide a later step backwards.
    int last = -1;
    for (const auto& inst : Parse(words)) {
        const int section = SectionOf(inst.op);
        if (section >= 0) {
            EXPECT_GE(section, last) << "opcode " << static_cast<u32>(inst.op);
            last = section;
        }
    }
    EXPECT_EQ(TestSupport::Validate(words), "");
}

TEST(ModuleBuilder, PatchesDeferredPhisAndForwardReferences) {
    const auto words = TestSupport::BuildLoopSumModule();
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    const auto insts = Parse(words);
    EXPECT_EQ(Count(insts, spv::Op::OpPhi), 2u);
    for (const auto& inst : insts) {
        if (inst.op == spv::Op::OpPhi) {
            // Operands 0 and 1 are the type and the result; value and predecessor label pairs
            // follow. Id 0 is not valid in SPIR-V, so a zero would be a slot that patching left
            // open.
            for (size_t i = 2; i < inst.operands.size(); ++i) {
                EXPECT_NE(inst.operands[i], 0u);
            }
        }
    }
}

TEST(ModuleBuilder, PhiCallbackMayReplaceThePredecessorLabel) {
    ModuleBuilder m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id u32_type = m.TypeInt(32, 0);
    const Id fn = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_type));
    const Id first = m.AddLabel();
    // OpLabel only reserves an id; AddLabel(id) places the block later, which lets the branches
    // refer forward.
    const Id second = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(second);
    m.AddLabel(second); // the block that really branches to the merge
    m.OpBranch(merge);
    m.AddLabel(merge);
    // Control runs first, second, merge, so first is not the real predecessor; the label stays
    // wrong until the callback replaces it.
    const std::array<Id, 1> preds{first};
    m.DeferredOpPhi(u32_type, preds);
    m.OpReturn();
    m.OpFunctionEnd();
    size_t calls = 0;
    // Called once here, for the phi's single predecessor. The returned PhiOperand supplies both
    // value and label; a phi still naming first would fail validation.
    m.PatchDeferredPhi([&](size_t index, Id label) {
        ++calls;
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(label, first);
        return PhiOperand{m.Constant(u32_type, 7u), second};
    });
    EXPECT_EQ(calls, 1u);
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", {});
    m.AddExecutionMode(fn, spv::ExecutionMode::LocalSize, 1, 1, 1);
    const auto words = m.Assemble();
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
}

TEST(ModuleBuilder, ExtendedInstructionsImportTheirSet) {
    ModuleBuilder m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.AddExtension("SPV_AMD_shader_trinary_minmax");
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id f32_type = m.TypeFloat(32);
    const Id fn = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_type));
    m.AddLabel();
    const Id a = m.Constant(f32_type, 1.0f);
    // The inner clamp is emitted first. It and FAbs share the GLSL.std.450 import, while FMin3AMD
    // needs the AMD set, giving two imports and three OpExtInst, with no ExtInstImport call in the
    // test.
    m.OpFAbs(f32_type, m.OpFClamp(f32_type, a, a, a));
    m.OpFMin3AMD(f32_type, a, a, a);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", {});
    m.AddExecutionMode(fn, spv::ExecutionMode::LocalSize, 1, 1, 1);
    const auto words = m.Assemble();
    const auto insts = Parse(words);
    EXPECT_EQ(Count(insts, spv::Op::OpExtInstImport), 2u);
    EXPECT_EQ(Count(insts, spv::Op::OpExtInst), 3u);
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
