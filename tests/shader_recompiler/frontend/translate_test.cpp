/*
 * Drives the translator directly, below the level of whole programs. Operands are built by hand or
 * decoded from fixture text, and the translator's readers and writers append IR to a block.
 * Constants can be checked straight from the returned values; anything that touches registers is
 * first emitted, then evaluated by running the block on a LaneState. Some tests inspect the
 * emitted opcodes themselves, where the final registers would not reveal an order. Failures that
 * end the process are tested by exit code and message.
 */
#include <bit>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "translate_harness.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/pools.h"
#include "translate_lines.h"

namespace Shader::Gcn {
namespace {

using Test::LaneState;

// Decodes the first instruction found in the fixture's words, giving tests a GcnInst without
// running the full translation loop.
GcnInst DecodeLine(std::string_view text) {
    const std::span<const u32> words = FindFixture(k_translate_lines, text);
    GcnCodeSlice slice{words};
    return GcnDecodeContext{}.decodeInstruction(slice);
}

// One translator over one IR block.
struct Harness : TranslatorBlock {
    explicit Harness(HwStage stage = HwStage::Vertex, u32 vgprs = 8)
        : TranslatorBlock{0, vgprs, stage} {}

    // Picks the handler by decoded category, as the test needs no control flow around a single
    // instruction. FAIL returns from the function, which works here because it returns void.
    void Translate(const GcnInst& inst) {
        switch (inst.category) {
        case InstCategory::ScalarALU:
            return translator->EmitScalarAlu(inst);
        case InstCategory::FlowControl:
            return translator->EmitFlowControl(inst);
        case InstCategory::ScalarMemory:
            return translator->EmitScalarMemory(inst);
        case InstCategory::VectorALU:
            return translator->EmitVectorAlu(inst);
        default:
            FAIL() << "unexpected category";
        }
    }

    void Translate(std::string_view text) {
        Translate(DecodeLine(text));
    }

    // Lists what has been emitted into the block so far, in order, so call it before emitting more
    // if a single step is being checked.
    std::vector<IR::Opcode> Opcodes() const {
        std::vector<IR::Opcode> opcodes;
        for (const IR::Inst& inst : *block) {
            opcodes.push_back(inst.GetOpcode());
        }
        return opcodes;
    }
};

InstOperand Operand(OperandKind kind, u32 code) {
    InstOperand operand;
    operand.kind = kind;
    operand.code = code;
    return operand;
}

// --- Operand readers and writers -------------------------------------------------------------

TEST(GcnTranslator, SourceReadersGiveTheOperandsValue) {
    struct Case {
        const char* name;
        std::function<u64(Translator&)> read;
        u64 expected;
    };
    InstOperand abs_neg = Operand(OperandKind::Sgpr, 3);
    abs_neg.abs = true;
    abs_neg.neg = true;
    InstOperand neg_f64 = Operand(OperandKind::InlineTwo, 244);
    neg_f64.neg = true;
    // Positive integer codes count up from 128 and negative ones from 192, so 130 is 2, 193 is -1
    // and 208 is -16. The requested type decides how a literal widens: 0x3FF00000 becomes the top
    // word of an F64, which is 1.0, but the low word of a U64.
    const Case cases[] = {
        {"int -1",
         [](Translator& t) { return u64{t.GetSrc(Operand(OperandKind::InlineIntNeg, 193)).U32()}; },
         0xFFFFFFFF},
        {"int 2 as float is its bits",
         [](Translator& t) {
             return u64{std::bit_cast<u32>(
                 t.GetSrc<IR::F32>(Operand(OperandKind::InlineIntPos, 130)).F32())};
         },
         2},
        {"inline 0.5 as U32",
         [](Translator& t) { return u64{t.GetSrc(Operand(OperandKind::InlineHalf, 240)).U32()}; },
         0x3F000000},
        {"inline 4.0 as F64",
         [](Translator& t) {
             return std::bit_cast<u64>(
                 t.GetSrc64<IR::F64>(Operand(OperandKind::InlineFour, 246)).F64());
         },
         std::bit_cast<u64>(4.0)},
        {"F64 literal is the high word",
         [](Translator& t) {
             return std::bit_cast<u64>(
                 t.GetSrc64<IR::F64>(Operand(OperandKind::Literal, 0x3FF00000)).F64());
         },
         std::bit_cast<u64>(1.0)},
        {"U64 literal is zero-extended",
         [](Translator& t) {
             return t.GetSrc64(Operand(OperandKind::Literal, 0x3FF00000)).U64();
         },
         0x3FF00000},
        {"U64 int -16 is sign-extended",
         [](Translator& t) { return t.GetSrc64(Operand(OperandKind::InlineIntNeg, 208)).U64(); },
         static_cast<u64>(-16)},
        {"1/(2 pi)",
         [](Translator& t) {
             return u64{t.GetSrc(Operand(OperandKind::InlineInvTwoPi, 248)).U32()};
         },
         0x3E22F983},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new block per case, so that the emptiness check concerns this read alone.
        Harness h;
        EXPECT_EQ(c.read(*h.translator), c.expected);
        EXPECT_TRUE(h.block->empty()) << "constants emit nothing";
    }

    // Registers and modifiers, evaluated.
    Harness h;
    // These calls only append IR. The register values they read are those given to the state
    // before h.Run below.
    Translator& t = *h.translator;
    t.SetDst(Operand(OperandKind::Sgpr, 10), t.GetSrc(abs_neg));
    t.SetDst64(Operand(OperandKind::Sgpr, 12), t.GetSrc64<IR::F64>(neg_f64));
    t.SetDst(Operand(OperandKind::Sgpr, 14), t.GetSrc(Operand(OperandKind::Scc, 253)));
    t.SetDst(Operand(OperandKind::Sgpr, 15), t.GetSrc(Operand(OperandKind::ExecHi, 127)));
    t.SetDst64(Operand(OperandKind::Sgpr, 16), t.GetSrc64(Operand(OperandKind::VccLo, 106)));
    LaneState state;
    state.sgpr[3] = 0x12345678;
    state.scc = true;
    state.vcc_lo = 0xAAAA5555;
    state.vcc_hi = 0x0F0F0F0F;
    h.Run(state);
    EXPECT_EQ(state.sgpr[10], 0x92345678u); // abs clears bit 31, neg sets it again
    EXPECT_EQ(u64{state.sgpr[12]} | u64{state.sgpr[13]} << 32, std::bit_cast<u64>(-2.0));
    EXPECT_EQ(state.sgpr[14], 1u);
    EXPECT_EQ(state.sgpr[15], 0u); // lane 0 alone
    EXPECT_EQ(state.sgpr[16], 0xAAAA5555u);
    EXPECT_EQ(state.sgpr[17], 0x0F0F0F0Fu);
}

// The multiplier must come before the clamp, and both apply to floats only.
TEST(GcnTranslator, DestinationWritersApplyOutputModifiers) {
    Harness h;
    Translator& t = *h.translator;
    InstOperand dst = Operand(OperandKind::Vgpr, 1);
    dst.multiplier = 2.0f;
    dst.clamp = true;
    t.SetDst(dst, t.ir.Imm32(0.75f));
    // 0.75 * 2 is 1.5, which then saturates to 1. This is checked through the opcodes because the
    // next write replaces v1.
    EXPECT_EQ(h.Opcodes(), (std::vector{IR::Opcode::FPMul32, IR::Opcode::FPSaturate32,
                                         IR::Opcode::BitCastU32F32,
                                         IR::Opcode::SetVectorRegister}));
    t.SetDst(dst, t.ir.Imm32(7u)); // integers are never modified
    // The 64-bit write puts the high register first.
    t.SetDst64(Operand(OperandKind::Sgpr, 4), t.ir.Imm64(u64{0x1111111122222222}));
    LaneState state;
    h.Run(state);
    EXPECT_EQ(state.vgpr[1], 7u);
    EXPECT_EQ(state.sgpr[4], 0x22222222u);
    EXPECT_EQ(state.sgpr[5], 0x11111111u);
    std::vector<u32> set_order;
    // Either order of writes leaves the same registers behind, so the order has to be read from
    // the IR.
    for (const IR::Inst& inst : *h.block) {
        if (inst.GetOpcode() == IR::Opcode::SetScalarRegister) {
            set_order.push_back(static_cast<u32>(inst.Arg(0).ScalarReg()));
        }
    }
    EXPECT_EQ(set_order, (std::vector<u32>{5, 4}));

    Harness clamp;
    InstOperand clamped = Operand(OperandKind::Sgpr, 0);
    clamped.multiplier = 4.0f;
    clamped.clamp = true;
    // 0.5 * 4 is 2.0, clamped to 1.0. Clamping first would have left 2.0.
    clamp.translator->SetDst(clamped, clamp.translator->ir.Imm32(0.5f));
    LaneState out;
    clamp.Run(out);
    EXPECT_EQ(out.sgpr[0], std::bit_cast<u32>(1.0f));
}

TEST(GcnTranslator, SixteenBitAndPackedOperands) {
    Harness h;
    Translator& t = *h.translator;
    InstOperand upper = Operand(OperandKind::Vgpr, 0);
    upper.op_sel = true;
    // The second template argument selects sign extension: the upper half 0x8001 reads as
    // 0xFFFF8001 here and as 0x00008001 in the next line.
    t.SetDst(Operand(OperandKind::Sgpr, 0), t.GetSrc16<IR::U32, true>(upper));
    t.SetDst(Operand(OperandKind::Sgpr, 1), t.GetSrc16<IR::U32, false>(upper));
    InstOperand one = Operand(OperandKind::InlineIntPos, 129);
    one.op_sel_hi = true;
    // With op_sel clear and op_sel_hi set, the first element is the constant's low half and the
    // second its high half, so integer 1 yields 1 and 0.
    const auto [first, second] = t.GetSrcPk<IR::U32, false>(one);
    EXPECT_EQ(first.U32(), 1u);
    EXPECT_EQ(second.U32(), 0u);
    InstOperand high_half = Operand(OperandKind::Vgpr, 2);
    high_half.op_sel = true;
    // op_sel on a destination chooses the upper half. The lower half must survive, so 0x11112222
    // becomes 0xABCD2222.
    t.SetDst16<false>(high_half, t.ir.Imm32(0xABCDu));
    InstOperand packed = Operand(OperandKind::Vgpr, 0);
    packed.op_sel_hi = true;
    packed.neg_hi = true;
    const auto pair = t.GetSrcPk<IR::U32, false>(packed);
    InstOperand pk_dst = Operand(OperandKind::Vgpr, 3);
    // Without the clamp the negated second element would keep its low 16 bits, 0x7FFF, instead of
    // saturating.
    pk_dst.clamp = true;
    t.SetDstPk<IR::U32, false>(pk_dst, pair);
    LaneState state;
    state.vgpr[0] = 0x80010002;
    state.vgpr[2] = 0x11112222;
    h.Run(state);
    EXPECT_EQ(state.sgpr[0], 0xFFFF8001u);
    EXPECT_EQ(state.sgpr[1], 0x00008001u);
    EXPECT_EQ(state.vgpr[2], 0xABCD2222u);
    // (0x0002, -0x8001 clamped unsigned to 0xFFFF)
    EXPECT_EQ(state.vgpr[3], 0xFFFF0002u);
}

TEST(GcnTranslator, HalfAndMixedFloatReaders) {
    Harness h;
    Translator& t = *h.translator;
    InstOperand upper = Operand(OperandKind::Vgpr, 0);
    upper.op_sel = true;
    upper.neg = true;
    // The upper half 0x4000 is 2.0 as a half float. It is widened to 32 bits and negated to -2.0.
    t.SetDst(Operand(OperandKind::Sgpr, 0), t.GetSrc16<IR::F32, false>(upper));
    InstOperand mix_full = Operand(OperandKind::Vgpr, 1);
    mix_full.neg_hi = true; // acts as abs
    t.SetDst(Operand(OperandKind::Sgpr, 1), t.GetSrcMix(mix_full));
    InstOperand mix_half = Operand(OperandKind::Vgpr, 0);
    // In a mixed operand op_sel_hi says that the source is a half float and op_sel which half to
    // read. The operand above leaves both clear and is read as a full 32-bit float.
    mix_half.op_sel_hi = true;
    mix_half.op_sel = true;
    t.SetDst(Operand(OperandKind::Sgpr, 2), t.GetSrcMix(mix_half));
    InstOperand signed_half = Operand(OperandKind::Vgpr, 2);
    signed_half.clamp = true;
    // 0x12345 exceeds the signed maximum and becomes 0x7FFF in the low half, while the upper half
    // keeps its 0xFFFF.
    t.SetDst16<true>(signed_half, t.ir.Imm32(0x12345u));
    LaneState state;
    state.vgpr[0] = 0x40003C00; // halves 1.0 (low) and 2.0 (high)
    state.vgpr[1] = std::bit_cast<u32>(-3.0f);
    state.vgpr[2] = 0xFFFF0000;
    h.Run(state);
    EXPECT_EQ(state.sgpr[0], std::bit_cast<u32>(-2.0f));
    EXPECT_EQ(state.sgpr[1], std::bit_cast<u32>(3.0f));
    EXPECT_EQ(state.sgpr[2], std::bit_cast<u32>(2.0f));
    EXPECT_EQ(state.vgpr[2], 0xFFFF7FFFu); // clamped to the signed 16-bit range
}

TEST(GcnTranslator, ScratchVgprsAndMissingOpcodes) {
    // With 254 registers in use by the shader, 254 and 255 remain for scratch, so the third
    // distinct id has nowhere to go.
    Harness h{HwStage::Vertex, 254};
    Translator& t = *h.translator;
    const IR::VectorReg first = t.GetScratchVgpr(7);
    EXPECT_EQ(static_cast<u32>(first), 254u);
    EXPECT_EQ(t.GetScratchVgpr(7), first);
    EXPECT_EQ(static_cast<u32>(t.GetScratchVgpr(8)), 255u);
    // The exit happens in a child process, so the test continues afterwards with its own
    // translator unchanged.
    EXPECT_EXIT(t.GetScratchVgpr(9), testing::ExitedWithCode(23), "Out of VGPRs");

    testing::internal::CaptureStderr();
    h.Translate("s_lshr_b64 s[4:5], s[0:1], s2");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error>"), std::string::npos);
    EXPECT_NE(log.find("Unknown opcode S_LSHR_B64 (33, category = ScalarALU)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(h.info.translation_failed);
    EXPECT_TRUE(h.block->empty());
}

TEST(GcnTranslator, FragmentStageMapsBarycentricInputs) {
    Harness h{HwStage::Fragment};
    h.runtime.fs_info.addr_flags = 0b0101010; // centre, pull model, linear centre
    // The harness built its own translator before the flags were set. The mapping is filled in
    // during construction, so a second one is needed to see them.
    Translator t{h.info, h.runtime, h.profile};
    using A = IR::Attribute;
    // Each enabled input takes as many consecutive slots as it has components: two for centre,
    // three for the pull model, two for linear centre. The remaining nine are value-initialised.
    const std::array<A, 16> expected{A::BaryCoordSmooth,    A::BaryCoordSmooth,
                                     A::BaryCoordPullModel, A::BaryCoordPullModel,
                                     A::BaryCoordPullModel, A::BaryCoordNoPersp,
                                     A::BaryCoordNoPersp};
    EXPECT_EQ(t.bary_inputs, expected);
}

TEST(GcnTranslatorDeathTest, WritersRefuseWhatTheyCannotWrite) {
    // Each refusal must end the process with this code and print the given text. Each statement
    // runs in a child process, so the same translator serves all four.
    const auto stops = testing::ExitedWithCode(23);
    Harness h;
    Translator& t = *h.translator;
    EXPECT_EXIT(t.SetDst(Operand(OperandKind::ExecLo, 126), t.ir.Imm32(0u)), stops,
                "Unknown field 126");
    EXPECT_EXIT((void)t.GetSrc64(Operand(OperandKind::M0, 124)), stops, "Unexpected operand: 124");
    EXPECT_EXIT((void)t.GetSrc(Operand(OperandKind::Sdwa, 249)), stops, "unhandled SDWA");
    // The kind says scalar register but 104 is not an index GetScalarReg accepts. The pattern
    // leaves the source line open so that edits there do not break the test.
    EXPECT_EXIT((void)t.GetSrc(Operand(OperandKind::Sgpr, 104)), stops,
                "ir_emitter.cpp:[0-9]+ GetScalarReg<.*>: Assertion Failed!");
}

} // namespace
} // namespace Shader::Gcn
