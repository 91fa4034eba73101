/*
 * Turns decoded guest instructions into IR: Translate walks one block's instructions and
 * TranslateInstruction passes them to an emitter by category. Operands are read through the GetSrc
 * family and results written through the SetDst family, which hold the rules for registers,
 * constants, modifiers and 16-bit halves. Where a workgroup spans several guest waves,
 * BranchTogether and TranslateRejoin put waves to sleep through sleep_reg and slept_exec_reg,
 * HoldSleepingWave freezes their state and WakeAt revives them. EmitPrologue sets the initial
 * registers and consults fetch_data, which EmitFetch fills, so the fetch call must be translated
 * before the prologue is emitted.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <iterator>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "common/switches.h"
#include "shader_recompiler/ir/number_conversion.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Gcn {

namespace {

// The bit patterns of 0.5, -0.5, 1, -1, 2, -2, 4 and -4. InlineFloatIndex indexes this table and
// kInlineDoubles alike, so both must keep the order of the operand kinds from InlineHalf to
// InlineNegFour.
constexpr u32 kInlineFloatBits[] = {0x3F000000, 0xBF000000, 0x3F800000, 0xBF800000,
                                    0x40000000, 0xC0000000, 0x40800000, 0xC0800000};
constexpr f64 kInlineDoubles[] = {0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 4.0, -4.0};

// A range test, so the inline float kinds must stay contiguous in OperandKind; a kind inserted
// between the two ends would be taken for a float and shift the table index.
bool IsInlineFloat(OperandKind kind) {
    return kind >= OperandKind::InlineHalf && kind <= OperandKind::InlineNegFour;
}

// Valid for kinds that IsInlineFloat accepts; a kind below InlineHalf would wrap to a huge
// unsigned index, which is why callers test first.
u32 InlineFloatIndex(OperandKind kind) {
    return static_cast<u32>(kind) - static_cast<u32>(OperandKind::InlineHalf);
}

// Kinds whose value is known while translating. The 16-bit, packed and mixed readers hand these to
// GetSrc, so a kind added here needs a case there as well.
bool IsConstant(OperandKind kind) {
    switch (kind) {
    case OperandKind::InlineZero:
    case OperandKind::InlineIntPos:
    case OperandKind::InlineIntNeg:
    case OperandKind::InlineInvTwoPi:
    case OperandKind::Literal:
        return true;
    default:
        return IsInlineFloat(kind);
    }
}

// The same operand without input modifiers, for readers that apply their own.
InstOperand Plain(const InstOperand& operand) {
    // GetSrc applies abs and neg itself, so a reader that applies them afterwards must pass a
    // plain copy: with neg set, 2.0 would come back as -2.0 and a second negation would restore
    // 2.0. The op_sel, op_sel_hi and neg_hi fields stay as they were.
    InstOperand plain = operand;
    plain.abs = false;
    plain.neg = false;
    return plain;
}

// Being noreturn, it can end a switch case without a break and leaves no path on which the caller
// would go on with an unset value.
[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
}

// The cast relies on the register enum counting registers by their number, which is also what
// makes `Sgpr(code) + 1` the high half of a register pair.
IR::ScalarReg Sgpr(u32 code) {
    return static_cast<IR::ScalarReg>(code);
}

IR::VectorReg Vgpr(u32 code) {
    return static_cast<IR::VectorReg>(code);
}

} // namespace

// Works out how guest waves map to the host's subgroups and, for fragment shaders, which VGPRs
// hold barycentrics. The emitter starts on idle_block and is pointed at a real block by Translate,
// TranslateRejoin or EmitPrologue. Scratch registers are handed out from the first VGPR past those
// the program allocates.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : ir{idle_block}, info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_scratch_vgpr{runtime_info_.num_allocated_vgprs} {
    const auto& wg = runtime_info.cs_info.workgroup_size;
    split_wave = SplitsGuestWaves(profile, runtime_info.hw_stage == HwStage::Compute,
                                  wg[0] * wg[1] * wg[2]);
    const u32 invocations = wg[0] * wg[1] * wg[2];
    // Waves need to sleep when there is more than one of them to disagree at a branch. A guest
    // wave has 64 lanes: a group of 8x8x1 is 64 invocations and one wave, while 16x8x1 is 128 and
    // two waves.
    waves_sleep = split_wave && invocations > 64;
    // True when a subgroup operation sees a whole guest wave: either the subgroup has at least 64
    // lanes, or the workgroup fits in one subgroup, such as 8x4x1 = 32 invocations with a subgroup
    // size of 32. Translate then tests VCC as a full mask.
    wave_is_subgroup = runtime_info.hw_stage == HwStage::Compute &&
                       (profile.subgroup_size >= 64 || invocations <= profile.subgroup_size);
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    struct Group {
        IR::Attribute attribute;
        u32 count;
    };
    // Indexed by the bit number in addr_flags. The order and the counts must agree with kBary and
    // its sizes in EmitPrologue, or an interpolation would be matched to registers that hold
    // another barycentric.
    static constexpr Group kGroups[] = {
        {IR::Attribute::BaryCoordSmoothSample, 2},   {IR::Attribute::BaryCoordSmooth, 2},
        {IR::Attribute::BaryCoordSmoothCentroid, 2}, {IR::Attribute::BaryCoordPullModel, 3},
        {IR::Attribute::BaryCoordNoPerspSample, 2},  {IR::Attribute::BaryCoordNoPersp, 2},
        {IR::Attribute::BaryCoordNoPerspCentroid, 2},
    };
    // Registers are packed: a clear bit takes none. With bits 1 and 3 set, v0 and v1 map to
    // BaryCoordSmooth and v2 to v4 to BaryCoordPullModel.
    u32 vgpr = 0;
    for (u32 bit = 0; bit < 7; ++bit) {
        if ((runtime_info.fs_info.addr_flags & (1u << bit)) == 0) {
            continue;
        }
        for (u32 i = 0; i < kGroups[bit].count; ++i) {
            bary_inputs[vgpr++] = kGroups[bit].attribute;
        }
    }
}

// Reports an opcode without ending the translation, so later ones in the same program get logged
// too. The failure is flagged in info, and the details of the first one are kept because later
// calls find missing_opcode already set.
void Translator::LogMissingOpcode(const GcnInst& inst) {
    VELMORA_LOG("Render.Recompiler", spdlog::level::err, "Unknown opcode {} ({}, category = {})",
                inst.opcode, static_cast<u32>(inst.opcode), inst.category);
    info.translation_failed = true;
    if (!missing_opcode) {
        // pc already points past the instruction, so its start is pc minus its length: an
        // instruction of length 8 that ends at 0x24 began at 0x1C. The comparison avoids an
        // unsigned wrap when pc is smaller than the length.
        missing_opcode.emplace(pc >= inst.length ? pc - inst.length : 0, NameOf(inst.opcode),
                               "unknown opcode");
    }
}

void Translator::Refuse(const GcnInst& inst, std::string_view reason) const {
    // `pc` is the end of the instruction (0 while nothing has been translated).
    throw Refused{pc >= inst.length ? pc - inst.length : 0, NameOf(inst.opcode), reason};
}

// The same key gives the same register for the life of the translator, so separate instructions
// can share a scratch value by agreeing on a key. A new key takes the next free VGPR, and running
// past the register file trips the assertion.
IR::VectorReg Translator::GetScratchVgpr(u32 key) {
    if (const auto it = scratch_vgprs.find(key); it != scratch_vgprs.end()) {
        return it->second;
    }
    ASSERT_MSG(next_scratch_vgpr < IR::NUM_VECTOR_REGS, "Out of VGPRs");
    const IR::VectorReg reg = Vgpr(next_scratch_vgpr++);
    scratch_vgprs.emplace(key, reg);
    return reg;
}

// Reads the raw 32 bits without applying modifiers. It covers exactly the kinds that IsRegister16
// accepts, and the callers check that before they pick halves out of the word.
IR::U32 Translator::ReadRegister32(const InstOperand& operand) {
    switch (operand.kind) {
    case OperandKind::Sgpr:
        return ir.GetScalarReg(Sgpr(operand.code));
    case OperandKind::Vgpr:
        return ir.GetVectorReg(Vgpr(operand.code));
    case OperandKind::VccLo:
        return ir.GetVccLo();
    default:
        UnexpectedOperand(operand);
    }
}

// Reads an operand as 32 raw bits. Modifiers work on the sign bit as they would on a float, abs
// before neg, so both together give the negated magnitude: 0xBF800000 (-1.0) becomes 0x3F800000
// and then 0xBF800000 again.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand) {
    IR::U32 value;
    switch (operand.kind) {
    case OperandKind::Sgpr:
        value = ir.GetScalarReg(Sgpr(operand.code));
        break;
    case OperandKind::Vgpr:
        value = ir.GetVectorReg(Vgpr(operand.code));
        break;
    case OperandKind::VccLo:
        value = ir.GetVccLo();
        break;
    case OperandKind::VccHi:
        value = ir.GetVccHi();
        break;
    case OperandKind::M0:
        value = ir.GetM0();
        break;
    case OperandKind::ExecLo:
    case OperandKind::ExecHi:
        // EXEC is kept as one boolean per lane, so reading it as a number takes a ballot to gather
        // the lanes into a 64-bit mask, of which one half is extracted. Translate records such
        // ballots in guest_sources.
        value = IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())),
                                            operand.kind == OperandKind::ExecLo ? 0 : 1)};
        break;
    case OperandKind::Scc:
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        break;
    case OperandKind::InlineZero:
        value = ir.Imm32(0u);
        break;
    case OperandKind::InlineIntPos:
        // Codes count up from 128, so 129 yields 1.
        value = ir.Imm32(operand.code - 128);
        break;
    case OperandKind::InlineIntNeg:
        // Codes count down from 192: 193 gives 192 - 193, which wraps to 0xFFFFFFFF, the 32-bit
        // pattern of -1.
        value = ir.Imm32(192u - operand.code);
        break;
    case OperandKind::InlineInvTwoPi:
        value = ir.Imm32(0x3E22F983u);
        break;
    case OperandKind::Literal:
        value = ir.Imm32(operand.code);
        break;
    case OperandKind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandKind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        // The inline floats share the default case, so an unlisted kind has to be rejected here
        // before it is used as a table index.
        if (!IsInlineFloat(operand.kind)) {
            UnexpectedOperand(operand);
        }
        value = ir.Imm32(kInlineFloatBits[InlineFloatIndex(operand.kind)]);
        break;
    }
    if (operand.abs) {
        value = ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu));
    }
    if (operand.neg) {
        value = ir.BitwiseXor(value, ir.Imm32(0x80000000u));
    }
    return value;
}

// Reads an operand as a float. Registers are fetched with a float type directly, while the special
// registers go through the integer reader and a bit cast; SCC has no float reading and is
// rejected.
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.kind) {
    case OperandKind::Sgpr:
        value = ir.GetScalarReg<IR::F32>(Sgpr(operand.code));
        break;
    case OperandKind::Vgpr:
        value = ir.GetVectorReg<IR::F32>(Vgpr(operand.code));
        break;
    case OperandKind::VccLo:
    case OperandKind::VccHi:
    case OperandKind::M0:
    case OperandKind::ExecLo:
    case OperandKind::ExecHi:
        // Read plain because the modifiers are applied at the end of this function.
        value = ir.BitCast<IR::F32>(GetSrc<IR::U32>(Plain(operand)));
        break;
    case OperandKind::Scc:
        UnexpectedOperand(operand);
    case OperandKind::InlineZero:
        value = ir.Imm32(0.0f);
        break;
    case OperandKind::InlineIntPos:
        // An inline integer keeps its integer bits and is not converted: code 129 gives the
        // pattern 0x00000001, a tiny denormal, and not 1.0.
        value = ir.Imm32(std::bit_cast<f32>(operand.code - 128));
        break;
    case OperandKind::InlineIntNeg:
        value = ir.Imm32(std::bit_cast<f32>(192u - operand.code));
        break;
    case OperandKind::InlineInvTwoPi:
        value = ir.Imm32(0.15915494f);
        break;
    case OperandKind::Literal:
        value = ir.Imm32(std::bit_cast<f32>(operand.code));
        break;
    case OperandKind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandKind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (!IsInlineFloat(operand.kind)) {
            UnexpectedOperand(operand);
        }
        value = ir.Imm32(std::bit_cast<f32>(kInlineFloatBits[InlineFloatIndex(operand.kind)]));
        break;
    }
    // The magnitude is taken before the sign is flipped, which makes neg with abs mean -|x|. In
    // the other order abs would undo the negation.
    if (operand.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Applies float-style sign modifiers to a 64-bit value held as an integer. The sign is bit 63,
// which is bit 31 of the high half, so the low half passes through unchanged. With no modifier set
// the value returns at once and no IR is emitted.
IR::U64 Translator::ApplyU64Modifiers(const InstOperand& operand, IR::U64 value) {
    if (!operand.abs && !operand.neg) {
        return value;
    }
    const IR::Value halves = ir.UnpackUint2x32(value);
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    IR::U32 high{ir.CompositeExtract(halves, 1)};
    if (operand.abs) {
        high = ir.BitwiseAnd(high, ir.Imm32(0x7FFFFFFFu));
    }
    if (operand.neg) {
        high = ir.BitwiseXor(high, ir.Imm32(0x80000000u));
    }
    return ir.PackUint2x32(ir.CompositeConstruct(low, high));
}

// Reads a 64-bit operand as an integer. A register operand names the low half and the next
// register holds the high half; VCC and EXEC are named by their low-half kinds.
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand) {
    IR::U64 value;
    switch (operand.kind) {
    case OperandKind::Sgpr:
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.GetScalarReg(Sgpr(operand.code)),
                                                      ir.GetScalarReg(Sgpr(operand.code) + 1)));
        break;
    case OperandKind::Vgpr:
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(Vgpr(operand.code)),
                                                      ir.GetVectorReg(Vgpr(operand.code) + 1)));
        break;
    case OperandKind::VccLo:
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
        break;
    case OperandKind::ExecLo:
        // The ballot turns the per-lane EXEC bit into the mask the guest expects; SetDst64 does
        // the reverse with InverseBallot.
        value = ir.Ballot(ir.GetExec());
        break;
    case OperandKind::InlineZero:
        value = ir.Imm64(u64{0});
        break;
    case OperandKind::InlineIntPos:
        value = ir.Imm64(u64{operand.code - 128});
        break;
    case OperandKind::InlineIntNeg:
        // Computed in signed 64 bits so that the sign fills the high half: code 193 gives -1 with
        // all 64 bits set. The 32-bit wrap used by GetSrc would leave the upper half zero.
        value = ir.Imm64(static_cast<s64>(192) - static_cast<s64>(operand.code));
        break;
    case OperandKind::Literal:
        // Zero-extended, so the literal lands in the low half. The F64 reader below places the
        // same literal in the high half.
        value = ir.Imm64(u64{operand.code});
        break;
    default:
        if (!IsInlineFloat(operand.kind)) {
            UnexpectedOperand(operand);
        }
        // A 64-bit reader gets the bits of the double and not of the float: inline 1.0 becomes
        // 0x3FF0000000000000.
        value = ir.Imm64(std::bit_cast<u64>(kInlineDoubles[InlineFloatIndex(operand.kind)]));
        break;
    }
    return ApplyU64Modifiers(operand, value);
}

// The double counterpart of the reader above. It differs in more than type: EXEC is not accepted,
// a literal fills the high word, and modifiers become float operations in place of bit masks.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand) {
    IR::F64 value;
    switch (operand.kind) {
    case OperandKind::Sgpr:
        value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetScalarReg(Sgpr(operand.code)),
                                                        ir.GetScalarReg(Sgpr(operand.code) + 1)));
        break;
    case OperandKind::Vgpr:
        value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVectorReg(Vgpr(operand.code)),
                                                        ir.GetVectorReg(Vgpr(operand.code) + 1)));
        break;
    case OperandKind::VccLo:
        value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
        break;
    case OperandKind::ExecLo:
        UNREACHABLE();
    case OperandKind::InlineZero:
        value = ir.Imm64(0.0);
        break;
    case OperandKind::InlineIntPos:
        // As in the 32-bit reader, the integer's bits are reinterpreted and not converted to a
        // numeric double.
        value = ir.Imm64(std::bit_cast<f64>(u64{operand.code - 128}));
        break;
    case OperandKind::InlineIntNeg:
        value = ir.Imm64(
            std::bit_cast<f64>(static_cast<s64>(192) - static_cast<s64>(operand.code)));
        break;
    case OperandKind::Literal:
        // A 32-bit literal is the high word of a double.
        value = ir.Imm64(std::bit_cast<f64>(u64{operand.code} << 32));
        // For example, the literal 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0; the low 32
        // bits of such a constant are zero.
        break;
    default:
        if (!IsInlineFloat(operand.kind)) {
            UnexpectedOperand(operand);
        }
        value = ir.Imm64(kInlineDoubles[InlineFloatIndex(operand.kind)]);
        break;
    }
    if (operand.abs) {
        value = IR::F64{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F64{ir.FPNeg(value)};
    }
    return value;
}

namespace {
// The register kinds that the 16-bit, packed and mixed readers can split into halves. It has to
// match the cases of ReadRegister32, which aborts on other kinds.
bool IsRegister16(OperandKind kind) {
    return kind == OperandKind::Sgpr || kind == OperandKind::VccLo || kind == OperandKind::Vgpr;
}
} // namespace

// Reads one half of a register, picked by op_sel, and widens it to 32 bits. The unpacked halves
// are typed as floats, hence the bit cast before the extract. For 0xFFFF0001 with op_sel set, the
// sign-extending form gives 0xFFFFFFFF (-1) and the other 0x0000FFFF (65535). Constants ignore
// op_sel. SDWA and DPP operands are logged and read as zero, so translation goes on.
#define DEFINE_GET_SRC16_U32(sign_extend)                                                      \
    template <>                                                                                \
    IR::U32 Translator::GetSrc16<IR::U32, sign_extend>(const InstOperand& operand) {           \
        IR::U32 value;                                                                         \
        if (IsRegister16(operand.kind)) {                                                      \
            const IR::Value halves =                                                           \
                ir.Unpack2x16(AmdGpu::NumberFormat::Uint, ReadRegister32(operand));            \
            const IR::U32 half =                                                               \
                ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(halves, operand.op_sel)});     \
            value = ir.BitFieldExtract(half, ir.Imm32(0u), ir.Imm32(16u), sign_extend);        \
        } else if (IsConstant(operand.kind)) {                                                 \
            value = GetSrc<IR::U32>(Plain(operand));                                           \
        } else if (operand.kind == OperandKind::Sdwa || operand.kind == OperandKind::Dpp) {    \
            VELMORA_LOG("Render.Recompiler", spdlog::level::err, "{}",                         \
                        operand.kind == OperandKind::Sdwa ? "unhandled SDWA" : "unhandled DPP"); \
            value = ir.Imm32(0u);                                                              \
        } else {                                                                               \
            UnexpectedOperand(operand);                                                        \
        }                                                                                      \
        if (operand.abs) {                                                                     \
            value = ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu));                               \
        }                                                                                      \
        if (operand.neg) {                                                                     \
            value = ir.BitwiseXor(value, ir.Imm32(0x80000000u));                               \
        }                                                                                      \
        return value;                                                                          \
    }
// A macro is used because the two explicit specializations differ in nothing but the
// sign-extension argument.
DEFINE_GET_SRC16_U32(false)
DEFINE_GET_SRC16_U32(true)
#undef DEFINE_GET_SRC16_U32

template <>
IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand& operand) {
    // The chosen half is decoded from half precision to a 32-bit float, so later arithmetic and
    // the modifiers below work at full precision. A half of 0x3C00 arrives here as 1.0f.
    IR::F32 value;
    if (IsRegister16(operand.kind)) {
        const IR::U32 bits = operand.kind == OperandKind::VccLo
                                 ? ir.GetVccLo()
                                 : ir.BitCast<IR::U32>(GetSrc<IR::F32>(Plain(operand)));
        value = IR::F32{ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, bits),
                                            operand.op_sel)};
    } else if (IsConstant(operand.kind)) {
        // Constants come through the 32-bit reader and are already full floats, so op_sel plays no
        // part for them.
        value = GetSrc<IR::F32>(Plain(operand));
    } else if (operand.kind == OperandKind::Sdwa || operand.kind == OperandKind::Dpp) {
        VELMORA_LOG("Render.Recompiler", spdlog::level::err, "{}",
                    operand.kind == OperandKind::Sdwa ? "unhandled SDWA" : "unhandled DPP");
        value = ir.Imm32(0.0f);
    } else {
        UnexpectedOperand(operand);
    }
    if (operand.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Reads two 16-bit values from one operand: op_sel picks the half for the first result and
// op_sel_hi the half for the second, so a register can be read straight, swapped or with one half
// used twice. A constant counts as a word whose upper half is zero. neg and neg_hi negate the
// first and second results arithmetically and do not flip a sign bit.
#define DEFINE_GET_SRC_PK_U32(sign_extend)                                                     \
    template <>                                                                                \
    std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, sign_extend>(                   \
        const InstOperand& operand) {                                                          \
        IR::U32 first;                                                                         \
        IR::U32 second;                                                                        \
        if (IsRegister16(operand.kind)) {                                                      \
            const IR::Value halves =                                                           \
                ir.Unpack2x16(AmdGpu::NumberFormat::Uint, ReadRegister32(operand));            \
            const auto half = [&](bool upper) {                                                \
                const IR::U32 bits =                                                           \
                    ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(halves, upper)});          \
                return ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(16u), sign_extend);     \
            };                                                                                 \
            first = half(operand.op_sel);                                                      \
            second = half(operand.op_sel_hi);                                                  \
        } else if (IsConstant(operand.kind)) {                                                 \
            const IR::U32 constant = GetSrc<IR::U32>(Plain(operand));                          \
            first = operand.op_sel ? ir.Imm32(0u) : constant;                                  \
            second = operand.op_sel_hi ? ir.Imm32(0u) : constant;                              \
        } else {                                                                               \
            UnexpectedOperand(operand);                                                        \
        }                                                                                      \
        if (operand.neg) {                                                                     \
            first = IR::U32{ir.INeg(first)};                                                   \
        }                                                                                      \
        if (operand.neg_hi) {                                                                  \
            second = IR::U32{ir.INeg(second)};                                                 \
        }                                                                                      \
        return {first, second};                                                                \
    }
DEFINE_GET_SRC_PK_U32(false)
DEFINE_GET_SRC_PK_U32(true)
#undef DEFINE_GET_SRC_PK_U32

template <>
std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand& operand) {
    IR::F32 first;
    IR::F32 second;
    if (IsRegister16(operand.kind)) {
        const IR::Value halves =
            ir.Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegister32(operand));
        // The selectors are independent: op_sel = 0 with op_sel_hi = 1 reads the halves in order,
        // while 1 and 0 swaps them.
        first = IR::F32{ir.CompositeExtract(halves, operand.op_sel)};
        second = IR::F32{ir.CompositeExtract(halves, operand.op_sel_hi)};
    } else if (IsConstant(operand.kind)) {
        const IR::F32 constant = GetSrc<IR::F32>(Plain(operand));
        // A selector that asks for a constant's upper half gets zero. The constant 1.0 with op_sel
        // = 0 and op_sel_hi = 1 therefore reads as the pair (1.0, 0.0).
        first = operand.op_sel ? ir.Imm32(0.0f) : constant;
        second = operand.op_sel_hi ? ir.Imm32(0.0f) : constant;
    } else {
        UnexpectedOperand(operand);
    }
    if (operand.neg) {
        first = IR::F32{ir.FPNeg(first)};
    }
    if (operand.neg_hi) {
        second = IR::F32{ir.FPNeg(second)};
    }
    return {first, second};
}

// Reads a source that may be a full float or a half float, chosen per operand. The modifier fields
// have other meanings here than in GetSrcPk: op_sel_hi selects the 16-bit form, op_sel then picks
// the half, and neg_hi acts as the absolute value.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.kind) {
    case OperandKind::VccHi:
    case OperandKind::M0:
    case OperandKind::Scc:
        UNREACHABLE();
    default:
        break;
    }
    if (IsRegister16(operand.kind)) {
        // Without op_sel_hi the register is one 32-bit float and op_sel is ignored.
        if (!operand.op_sel_hi) {
            value = operand.kind == OperandKind::VccLo ? ir.BitCast<IR::F32>(ir.GetVccLo())
                                                       : GetSrc<IR::F32>(Plain(operand));
        } else {
            value = IR::F32{ir.CompositeExtract(
                ir.Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegister32(operand)),
                operand.op_sel ? 1 : 0)};
        }
    } else if (IsConstant(operand.kind)) {
        value = GetSrc<IR::F32>(Plain(operand));
    } else {
        UnexpectedOperand(operand);
    }
    // Absolute value first, then negation: for an input of 2.0 with both flags set the result is
    // -2.0.
    if (operand.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Writes a 32-bit result. The output multiplier and clamp apply to float results alone; an integer
// result passes through with its bits unchanged, so integer clamping is left to the callers.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (result.Type() == IR::Type::F32) {
        // A multiplier of 0 means none is set. Scaling must come before saturation: 0.75 with a
        // multiplier of 2 becomes 1.5 and is clamped to 1.0, whereas clamping first would let 1.5
        // through.
        if (operand.multiplier != 0.0f) {
            result = IR::U32F32{ir.FPMul(IR::F32{result}, ir.Imm32(operand.multiplier))};
        }
        if (operand.clamp) {
            result = IR::U32F32{ir.FPSaturate(IR::F32{result})};
        }
    }
    const auto as_u32 = [&] {
        return result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                              : IR::U32{result};
    };
    switch (operand.kind) {
    case OperandKind::Sgpr:
        return ir.SetScalarReg(Sgpr(operand.code), result);
    case OperandKind::Vgpr:
        // In this mode the IR runs on lanes whose EXEC bit is clear as well, so the write must put
        // the old value back there. Without the select an inactive lane would lose its register.
        if (predicate_vgprs) {
            const IR::U32 old = ir.GetVectorReg(Vgpr(operand.code));
            return ir.SetVectorReg(Vgpr(operand.code),
                                   IR::U32{ir.Select(ir.GetExec(), as_u32(), old)});
        }
        return ir.SetVectorReg(Vgpr(operand.code), result);
    case OperandKind::VccLo:
        return ir.SetVccLo(as_u32());
    case OperandKind::VccHi:
        return ir.SetVccHi(as_u32());
    case OperandKind::M0:
        return ir.SetM0(as_u32());
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.kind));
    }
}

// Writes a 64-bit result as two 32-bit registers, the low half at the operand's own code and the
// high half at the next. Multiplier and clamp follow the order of SetDst and are skipped for
// integers.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = result.Type() == IR::Type::F64;
    if (is_float) {
        if (operand.multiplier != 0.0f) {
            result = IR::U64F64{
                ir.FPMul(IR::F64{result}, ir.Imm64(static_cast<f64>(operand.multiplier)))};
        }
        if (operand.clamp) {
            result = IR::U64F64{ir.FPSaturate(IR::F64{result})};
        }
    }
    // EXEC takes the whole mask at once, and InverseBallot gives the current lane its own bit of
    // it, so no split into halves is needed.
    if (operand.kind == OperandKind::ExecLo) {
        ir.SetExec(ir.InverseBallot(IR::U64{result}));
        return;
    }
    const auto split = [&] {
        const IR::Value halves =
            is_float ? ir.UnpackDouble2x32(IR::F64{result}) : ir.UnpackUint2x32(IR::U64{result});
        return std::pair{IR::U32{ir.CompositeExtract(halves, 0)},
                         IR::U32{ir.CompositeExtract(halves, 1)}};
    };
    switch (operand.kind) {
    case OperandKind::Sgpr: {
        const auto [low, high] = split();
        ir.SetScalarReg(Sgpr(operand.code) + 1, high);
        ir.SetScalarReg(Sgpr(operand.code), low);
        return;
    }
    case OperandKind::Vgpr: {
        auto [low, high] = split();
        if (predicate_vgprs) {
            const IR::U1 exec = ir.GetExec();
            // Both halves need the select, since an inactive lane must keep the complete old pair
            // and not a mix of old and new.
            high = IR::U32{ir.Select(exec, high, ir.GetVectorReg(Vgpr(operand.code) + 1))};
            low = IR::U32{ir.Select(exec, low, ir.GetVectorReg(Vgpr(operand.code)))};
        }
        ir.SetVectorReg(Vgpr(operand.code) + 1, high);
        ir.SetVectorReg(Vgpr(operand.code), low);
        return;
    }
    case OperandKind::VccLo: {
        const auto [low, high] = split();
        ir.SetVccLo(low);
        ir.SetVccHi(high);
        return;
    }
    default:
        UnexpectedOperand(operand);
    }
}

// Writes 16 bits into one half of a register and keeps the other half, which is why the old word
// is read first: 0x1234 with op_sel set turns 0xAAAABBBB into 0x1234BBBB. Floats are scaled,
// saturated and then converted to half precision. Integers are clamped to the signed or unsigned
// 16-bit range before the insert, which would otherwise just drop the upper bits: 40000 clamps to
// 32767 in the signed form.
#define DEFINE_SET_DST16(is_signed)                                                            \
    template <>                                                                                \
    void Translator::SetDst16<is_signed>(const InstOperand& operand,                          \
                                         const IR::U32F32& value) {                           \
        IR::U32 bits;                                                                          \
        if (value.Type() == IR::Type::F32) {                                                   \
            IR::F32 result{value};                                                             \
            if (operand.multiplier != 0.0f) {                                                  \
                result = IR::F32{ir.FPMul(result, ir.Imm32(operand.multiplier))};              \
            }                                                                                  \
            if (operand.clamp) {                                                               \
                result = IR::F32{ir.FPSaturate(result)};                                       \
            }                                                                                  \
            const IR::F16 half{ir.FPConvert(16, result)};                                      \
            bits = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};                        \
        } else {                                                                               \
            bits = IR::U32{value};                                                             \
            if (operand.clamp) {                                                               \
                bits = is_signed ? ir.SClamp(bits, ir.Imm32(-32768), ir.Imm32(32767))          \
                                 : ir.UMin(bits, ir.Imm32(0xFFFFu));                           \
            }                                                                                  \
        }                                                                                      \
        const IR::U32 offset = ir.Imm32(operand.op_sel ? 16u : 0u);                            \
        switch (operand.kind) {                                                                \
        case OperandKind::Sgpr: {                                                              \
            const IR::U32 old = ir.GetScalarReg(Sgpr(operand.code));                           \
            ir.SetScalarReg(Sgpr(operand.code),                                                \
                            IR::U32{ir.BitFieldInsert(old, bits, offset, ir.Imm32(16u))});     \
            return;                                                                            \
        }                                                                                      \
        case OperandKind::Vgpr: {                                                              \
            const IR::U32 old = ir.GetVectorReg(Vgpr(operand.code));                           \
            ir.SetVectorReg(Vgpr(operand.code),                                                \
                            IR::U32{ir.BitFieldInsert(old, bits, offset, ir.Imm32(16u))});     \
            return;                                                                            \
        }                                                                                      \
        default:                                                                               \
            UnexpectedOperand(operand);                                                        \
        }                                                                                      \
    }
DEFINE_SET_DST16(false)
DEFINE_SET_DST16(true)
#undef DEFINE_SET_DST16

#define DEFINE_SET_DST_PK_U32(is_signed)                                                       \
    template <>                                                                                \
    void Translator::SetDstPk<IR::U32, is_signed>(const InstOperand& operand,                 \
                                                  const std::pair<IR::U32, IR::U32>& value) { \
        auto [a, b] = value;                                                                   \
        if (operand.clamp) {                                                                   \
            const auto limit = [&](const IR::U32& v) {                                         \
                return is_signed ? ir.SClamp(v, ir.Imm32(-32768), ir.Imm32(32767))             \
                                 : ir.UMin(v, ir.Imm32(0xFFFFu));                              \
            };                                                                                 \
            a = limit(a);                                                                      \
            b = limit(b);                                                                      \
        }                                                                                      \
        const IR::Value pair =                                                                 \
            ir.CompositeConstruct(ir.BitCast<IR::F32>(a), ir.BitCast<IR::F32>(b));             \
        SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Uint, pair));                        \
    }
DEFINE_SET_DST_PK_U32(false)
DEFINE_SET_DST_PK_U32(true)
#undef DEFINE_SET_DST_PK_U32

template <>
void Translator::SetDstPk<IR::F32, false>(const InstOperand& operand,
                                          const std::pair<IR::F32, IR::F32>& value) {
    // The halves are saturated separately before they are packed, because SetDst sees one 32-bit
    // word and could not clamp its two parts. SetDst still supplies the choice of register and the
    // EXEC select.
    auto [a, b] = value;
    if (operand.clamp) {
        a = IR::F32{ir.FPSaturate(a)};
        b = IR::F32{ir.FPSaturate(b)};
    }
    SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(a, b)));
}

namespace {

// Shader-register offsets of each hardware stage's first user-data register.
constexpr u32 kIndirectSgprOffsets[] = {0, 0x4C, 0, 0xCC, 0, 0x14C};

} // namespace

// Turns a shader-register offset into a user-data register number by subtracting the stage's base.
// For a stage whose enum value is 3 the base is 0xCC, so offset 0xCF names register 3. Offset 0
// means that the draw supplies no such register and gives 0xFF, which callers must test before
// using the result.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage) {
    if (sh_offset == 0) {
        return 0xFF;
    }
    const u32 index = static_cast<u32>(stage);
    ASSERT_MSG(index < std::size(kIndirectSgprOffsets), "Out of bounds indirect SGPR copy");
    // Signed 64-bit arithmetic makes an offset below the base negative, so the assertion catches
    // it; unsigned, it would wrap to a large number.
    const s64 reg = s64{sh_offset} - kIndirectSgprOffsets[index];
    ASSERT_MSG(reg >= 0 && reg < NUM_USER_DATA_REGS, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

// Translates one basic block: it emits the instructions, notes where wave-wide operations came
// from, then adds the sleep handling and the branch condition. The span must hold the block's
// instructions in program order starting at start_pc, since pc is advanced by their lengths.
void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                           std::span<const GcnInst> insts, std::optional<WaveBranch> wave_branch,
                           bool lane_scope_) {
    ir = IR::IREmitter{*block, block->begin()};
    lane_scope = lane_scope_;
    pc = start_pc;
    for (const GcnInst& inst : insts) {
        const u32 inst_pc = pc;
        // Remembers the last IR instruction emitted so far, so that the scan below sees just what
        // this guest instruction adds. In an empty block there is none and end() stands in for it.
        const auto last = block->empty() ? block->end() : std::prev(block->end());
        // Advanced before emitting, so the emitters see the address after the instruction.
        // S_GETPC_B64 writes this value, and Refuse and LogMissingOpcode subtract the length to
        // get back to the start.
        pc += inst.length;
        try {
            // The call is not followed as a branch. EmitFetch replaces the whole subroutine with
            // attribute reads, after which translation goes on with the next instruction.
            if (inst.opcode == Opcode::S_SWAPPC_B64) {
                if (info.stage != HwStage::Vertex && info.stage != HwStage::Export &&
                    info.stage != HwStage::Local) {
                    Refuse(inst, "only vertex stages call a fetch subroutine");
                }
                EmitFetch(inst);
            } else {
                TranslateInstruction(inst);
            }
        } catch (const Refused& refused) {
            // A refusal thrown deeper down may not know its guest instruction. One that already
            // has a location is passed on unchanged; the others are thrown again with this
            // instruction's address and name.
            if (refused.Located()) {
                throw;
            }
            Refuse(inst, refused.what());
        }
        for (auto it = last == block->end() ? block->begin() : std::next(last);
             it != block->end(); ++it) {
            // Links each ballot or barrier to the guest instruction that caused it. Since the scan
            // runs before the branch handling below, ballots added for branch conditions are not
            // recorded. The entries point into the block, so the instructions must outlive them.
            if (it->GetOpcode() == IR::Opcode::Ballot || it->GetOpcode() == IR::Opcode::Barrier) {
                guest_sources.push_back({&*it, inst_pc, inst.opcode});
            }
        }
    }
    const bool whole_wave = converged && !lane_scope;
    if (whole_wave && waves_sleep) {
        // Must run before BranchTogether and WakeAt add their own EXEC writes. Those writes put
        // waves to sleep or wake them, and gating them on being awake would block the wake:
        // sleep_reg is still set when WakeAt restores EXEC.
        HoldSleepingWave(block);
    }
    // A block that is left unconditionally, or never by its branch, needs no condition value.
    if (cond != IR::Condition::False && cond != IR::Condition::True) {
        if (whole_wave && wave_branch) {
            BranchTogether(block, start_pc, cond, *wave_branch);
        } else if (wave_is_subgroup &&
                   (cond == IR::Condition::Vccz || cond == IR::Condition::Vccnz)) {
            // Here a ballot or mask covers the whole guest wave, so VCC can be tested as the full
            // 64-bit value that the guest branch looks at.
            block->SetBranchCondition(ir.ConditionRef(WaveCondition(cond)));
        } else {
            block->SetBranchCondition(ir.ConditionRef(ir.Condition(cond)));
        }
    }
    // The binary search needs wake_pcs to be sorted. WakeAt inserts at the front of the block, so
    // although it is emitted last it takes effect before the held writes above test whether the
    // wave is awake.
    if (whole_wave && waves_sleep &&
        std::binary_search(wake_pcs.begin(), wake_pcs.end(), start_pc)) {
        WakeAt(block, start_pc);
    }
}

// sleep_reg is 0 while a wave is awake and otherwise holds the wake address plus 1. The added 1
// keeps a wave that waits for address 0 distinct from one that is awake.
IR::U1 Translator::Awake() {
    return ir.IEqual(IR::U32{ir.GetVirtualReg(sleep_reg)}, ir.Imm32(0u));
}

// The guest's branch condition, one value for the whole wave.
IR::U1 Translator::WaveCondition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::Execz:
    case IR::Condition::Execnz: {
        // EXEC is a per-lane boolean, so a ballot is needed to learn whether other lanes are
        // active. One lane's own bit would let lanes of the same wave branch differently.
        const IR::U1 none = ir.IEqual(ir.Ballot(ir.GetExec()), ir.Imm64(u64{0}));
        return cond == IR::Condition::Execz ? none : ir.LogicalNot(none);
    }
    case IR::Condition::Vccz:
    case IR::Condition::Vccnz: {
        const IR::U64 vcc = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
        const IR::U1 none = ir.IEqual(vcc, ir.Imm64(u64{0}));
        return cond == IR::Condition::Vccz ? none : ir.LogicalNot(none);
    }
    default:
        // The remaining conditions are passed to the emitter as they are.
        return ir.Condition(cond);
    }
}

// A sleeping wave keeps its registers and scalar state as they were.
void Translator::HoldSleepingWave(IR::Block* block) {
    // Rewrites state writes in place: each one gets select(awake, new value, old value) as its
    // argument. The helper instructions are inserted before the write, behind the iterator, so the
    // loop does not visit them again.
    for (auto it = block->begin(); it != block->end(); ++it) {
        IR::Inst& inst = *it;
        IR::IREmitter at{*block, it};
        // Position of the value to be written. It is 1 for the two register setters, whose
        // argument 0 names the register, and 0 for the others.
        size_t arg = 0;
        IR::Value old;
        switch (inst.GetOpcode()) {
        case IR::Opcode::SetScalarRegister:
            arg = 1;
            // Read directly before the write, so that it picks up earlier writes of the same
            // block.
            old = at.GetScalarReg(inst.Arg(0).ScalarReg());
            break;
        case IR::Opcode::SetVectorRegister:
            arg = 1;
            old = at.GetVectorReg(inst.Arg(0).VectorReg());
            break;
        case IR::Opcode::SetScc:
            old = at.GetScc();
            break;
        case IR::Opcode::SetExec:
            old = at.GetExec();
            break;
        case IR::Opcode::SetVccLo:
            old = at.GetVccLo();
            break;
        case IR::Opcode::SetVccHi:
            old = at.GetVccHi();
            break;
        case IR::Opcode::SetM0:
            old = at.GetM0();
            break;
        default:
            // Opcodes that write none of this state are left unchanged.
            continue;
        }
        const IR::U1 awake = at.IEqual(IR::U32{at.GetVirtualReg(sleep_reg)}, at.Imm32(0u));
        inst.SetArg(arg, at.Select(awake, inst.Arg(arg), old));
    }
}

// Waves that slept until this block's start wake with the EXEC they had.
void Translator::WakeAt(IR::Block* block, u32 start_pc) {
    // Emits at the start of the block, so the lanes have their EXEC back before the block's first
    // guest instruction runs.
    IR::IREmitter at{*block, block->begin()};
    const IR::U32 sleep{at.GetVirtualReg(sleep_reg)};
    // Matches the encoding used by Sleep: a block starting at 0x40 wakes the waves whose sleep_reg
    // holds 0x41. Waves that are awake or wait for another address keep both EXEC and sleep_reg.
    const IR::U1 waking = at.IEqual(sleep, at.Imm32(start_pc + 1));
    const IR::U1 exec = at.INotEqual(IR::U32{at.GetVirtualReg(slept_exec_reg)}, at.Imm32(0u));
    at.SetExec(IR::U1{at.Select(waking, exec, at.GetExec())});
    at.SetVirtualReg(sleep_reg, at.Select(waking, at.Imm32(0u), sleep));
}

// The whole workgroup takes one side, so no barrier ends up in code that only some run; the
// waves that the hardware would send the other way sleep with an empty EXEC until the
// workgroup reaches the other side's start, which it does before it passes the branch's join
// (see `CFG::JoinWaves`). A workgroup of one wave never disagrees with itself.
void Translator::BranchTogether(IR::Block* block, u32 start_pc, IR::Condition cond,
                                const WaveBranch& branch) {
    // With no sleeping waves to leave out, the question whether EXEC is empty can be put to the
    // whole workgroup at once. GroupAny combines the lanes' EXEC bits and needs no ballot, whose
    // view ends at the subgroup.
    if (!waves_sleep && (cond == IR::Condition::Execz || cond == IR::Condition::Execnz)) {
        const IR::U1 any = ir.GroupAny(ir.GetExec());
        block->SetBranchCondition(
            ir.ConditionRef(cond == IR::Condition::Execz ? ir.LogicalNot(any) : any));
        return;
    }
    const IR::U1 taken = WaveCondition(cond);
    // Lanes of sleeping waves must not vote: their stale state would otherwise pull the group to a
    // side that no awake wave wants.
    const IR::U1 awake = waves_sleep ? Awake() : ir.Imm1(true);
    // The waves that want a side which is the join itself wait there; else the fall-through
    // goes first, but a loop's way back before its exit.
    bool fall_first = branch.taken_pc > start_pc;
    // These two cases override the direction test. If the taken side is the join, the fall-through
    // has to run first, and if the fall-through is the join, the taken side does; the waves sent
    // to the join have nothing to run before it.
    if (branch.join_pc == branch.taken_pc) {
        fall_first = true;
    } else if (branch.join_pc == branch.next_pc) {
        fall_first = false;
    }
    // The side that goes first wins if one awake wave wants it. With fall_first and two waves, one
    // taking the branch and one not, go is false and the group falls through; the branch is taken
    // when no awake wave wants to fall through.
    const IR::U1 go = fall_first
                          ? ir.LogicalNot(ir.GroupAny(ir.LogicalAnd(awake, ir.LogicalNot(taken))))
                          : ir.GroupAny(ir.LogicalAnd(awake, taken));
    block->SetBranchCondition(ir.ConditionRef(go));
    if (!waves_sleep) {
        return;
    }
    // A wave disagrees when its own choice differs from the group's. It then waits for the side
    // the group did not choose: next_pc if the group takes the branch, taken_pc if it falls
    // through, plus 1 for the sleep_reg encoding.
    const IR::U1 sleeps = ir.LogicalAnd(awake, ir.LogicalXor(taken, go));
    Sleep(sleeps, IR::U32{ir.Select(go, ir.Imm32(branch.next_pc + 1),
                                    ir.Imm32(branch.taken_pc + 1))});
}

// The waves where `sleeps` holds sleep until `target` (see `sleep_reg`), keeping their EXEC.
void Translator::Sleep(const IR::U1& sleeps, const IR::U32& target) {
    // Waves that do not go to sleep write back the value they had, so a wave already asleep keeps
    // its earlier target.
    ir.SetVirtualReg(sleep_reg,
                     ir.Select(sleeps, target, IR::U32{ir.GetVirtualReg(sleep_reg)}));
    // EXEC has to be saved before it is cleared below, because WakeAt restores it from
    // slept_exec_reg. The virtual register holds a 32-bit value, hence the conversion to 1 or 0.
    const IR::U1 exec = ir.GetExec();
    const IR::U32 exec_bit{ir.Select(exec, ir.Imm32(1u), ir.Imm32(0u))};
    ir.SetVirtualReg(slept_exec_reg, ir.Select(sleeps, exec_bit,
                                               IR::U32{ir.GetVirtualReg(slept_exec_reg)}));
    ir.SetExec(ir.LogicalAnd(exec, ir.LogicalNot(sleeps)));
}

// Fills a block that has no guest instructions and only decides whether the workgroup turns back
// for sleeping waves. The branch is taken if a wave waits for waiting_pc, or, with AnyWave, if one
// sleeps for an address other than the program's end.
void Translator::TranslateRejoin(IR::Block* block, const Block::Rejoin& rejoin) {
    ir = IR::IREmitter{*block, block->begin()};
    lane_scope = false;
    const IR::U32 sleep{ir.GetVirtualReg(sleep_reg)};
    const IR::U1 waits = rejoin.waiting_pc == Block::AnyWave
                             ? ir.LogicalAnd(ir.INotEqual(sleep, ir.Imm32(0u)),
                                             ir.INotEqual(sleep, ir.Imm32(Block::ProgramEnd)))
                             : ir.IEqual(sleep, ir.Imm32(rejoin.waiting_pc + 1));
    // Decided for the whole workgroup, so that all its invocations leave this block by the same
    // edge.
    const IR::U1 go = ir.GroupAny(waits);
    block->SetBranchCondition(ir.ConditionRef(go));
    // When checking for arbitrary sleepers, the condition is enough and no awake wave is parked.
    if (rejoin.waiting_pc == Block::AnyWave) {
        return;
    }
    // ProgramEnd is stored as it is, without the added 1, which is the form the AnyWave test above
    // compares against. Waves parked there count as finished and do not send the group back again.
    const u32 parked =
        rejoin.rejoin_pc == Block::ProgramEnd ? Block::ProgramEnd : rejoin.rejoin_pc + 1;
    // If the group turns back, the waves that are awake have already done that part, so they sleep
    // until rejoin_pc while the waiting ones catch up.
    Sleep(ir.LogicalAnd(go, Awake()), ir.Imm32(parked));
}

// Sets the predication mode for this instruction before dispatching it, since SetDst and SetDst64
// read it. It is worked out anew each time, so the mode of one instruction does not leak into the
// next.
void Translator::TranslateInstruction(const GcnInst& inst) {
    // Outside lane scopes a converged program runs vector work on every lane; lane writes and
    // reads of other lanes ignore EXEC as the hardware does.
    predicate_vgprs = converged && !lane_scope && inst.category == InstCategory::VectorALU &&
                      inst.opcode != Opcode::V_WRITELANE_B32;
    switch (inst.category) {
    case InstCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstCategory::DataShare:
        return EmitDataShare(inst);
    case InstCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstCategory::Export:
        return EmitExport(inst);
    case InstCategory::DebugProfile:
        // Debug and profiling instructions produce no IR.
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

// Loads the registers as the hardware leaves them when a shader starts. It emits at the front of
// the block, so it can run after the block has been translated, which it must do for a vertex
// shader to see the fetch_data set by EmitFetch.
void Translator::EmitPrologue(IR::Block* first_block) {
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));

    // User data fills the SGPRs from s0. The same counter continues in next_s, so system values
    // follow directly after, and the order of the next_s calls decides their registers.
    u32 sgpr = 0;
    for (; sgpr < runtime_info.num_user_data; ++sgpr) {
        ir.SetScalarReg(Sgpr(sgpr), ir.GetUserData(Sgpr(sgpr)));
    }
    const auto set_v = [&](u32 n, const IR::U32F32& value) { ir.SetVectorReg(Vgpr(n), value); };
    const auto next_s = [&](const IR::U32& value) { ir.SetScalarReg(Sgpr(sgpr++), value); };

    switch (info.l_stage) {
    case SwStage::Fragment: {
        // addr_flags decides which inputs take up registers, and en_flags whether they carry a
        // real value. An input that is addressed but not enabled still occupies its place. With
        // addr_flags 0x302 (bits 1, 8 and 9), v0 and v1 belong to barycentrics, v2 to x and v3 to
        // y.
        const u32 addr = runtime_info.fs_info.addr_flags;
        const u32 ena = runtime_info.fs_info.en_flags;
        u32 n = 0;
        if (runtime_info.hw_stage == HwStage::Fragment) {
            static constexpr IR::Attribute kBary[] = {
                IR::Attribute::BaryCoordSmoothSample,   IR::Attribute::BaryCoordSmooth,
                IR::Attribute::BaryCoordSmoothCentroid, IR::Attribute::BaryCoordPullModel,
                IR::Attribute::BaryCoordNoPerspSample,  IR::Attribute::BaryCoordNoPersp,
                IR::Attribute::BaryCoordNoPerspCentroid,
            };
            // Without one of these host features the barycentric registers are not written, yet n
            // still advances below so that later inputs keep their positions.
            const bool explicit_bary =
                profile.supports_amd_vertex_parameter || profile.supports_fragment_barycentric;
            for (u32 bit = 0; bit < 7; ++bit) {
                if (((addr >> bit) & 1) == 0) {
                    continue;
                }
                const u32 size = bit == 3 ? 3 : 2;
                if (explicit_bary) {
                    for (u32 k = 0; k < size; ++k) {
                        set_v(n + k, ir.GetAttribute(kBary[bit], k));
                    }
                }
                n += size;
            }
        }
        const auto enabled = [&](u32 bit) { return ((ena >> bit) & 1) != 0; };
        if ((addr >> 7) & 1) {
            // Bit 7 takes one register, to which nothing is written.
            ++n;
        }
        for (u32 bit = 8; bit <= 10; ++bit) {
            if ((addr >> bit) & 1) {
                set_v(n++, enabled(bit) ? ir.GetAttribute(IR::Attribute::FragCoord, bit - 8)
                                        : ir.Imm32(0.0f));
            }
        }
        if ((addr >> 11) & 1) {
            set_v(n++, enabled(11)
                           ? IR::F32{ir.FPRecip(ir.GetAttribute(IR::Attribute::FragCoord, 3))}
                           : ir.Imm32(0.0f));
        }
        if ((addr >> 12) & 1) {
            if (enabled(12)) {
                const IR::U1 front = ir.GetAttributeU1(IR::Attribute::IsFrontFace);
                // The two forms encode the same fact differently: 1 or 0 as an integer, or 1.0 or
                // -1.0 as a float whose sign tells the side.
                if (runtime_info.fs_info.front_face_all_bits) {
                    set_v(n, IR::U32{ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))});
                } else {
                    set_v(n, IR::F32{ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f))});
                }
            } else {
                set_v(n, ir.Imm32(0u));
            }
            ++n;
        }
        if ((addr >> 13) & 1) {
            set_v(n++, enabled(13) ? ir.GetAttributeU32(IR::Attribute::PackedAncillary)
                                   : ir.Imm32(0u));
        }
        if ((addr >> 14) & 1) {
            if (enabled(14)) {
                // Clamping keeps the shift in range and the mask non-empty. With 4 samples the
                // mask is (1 << 4) - 1 = 0xF; with a single sample the constant 1 is used and no
                // attribute is read.
                const u32 samples = std::clamp<u32>(runtime_info.fs_info.num_samples, 1, 16);
                const IR::U32 mask =
                    samples == 1
                        ? ir.Imm32(1u)
                        : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::SampleMask),
                                                ir.Imm32((1u << samples) - 1))};
                // Helper invocations cover no samples, so they see an empty mask.
                set_v(n, IR::U32{ir.Select(ir.GetAttributeU1(IR::Attribute::IsHelperInvocation),
                                           ir.Imm32(0u), mask)});
            } else {
                set_v(n, ir.Imm32(0u));
            }
            ++n;
        }
        break;
    }
    case SwStage::TessellationControl:
        set_v(0, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        set_v(1, ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // The off-chip base takes an SGPR when it is enabled; otherwise the tessellation factor
        // base moves down into that register.
        if (runtime_info.hs_info.offchip_lds_enable) {
            next_s(ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
        }
        next_s(ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        set_v(0, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU, 0));
        set_v(1, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV, 0));
        set_v(2, ir.Imm32(0u));
        set_v(3, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    case SwStage::Vertex: {
        const HwStage hw = info.stage;
        const auto& vs = runtime_info.vs_sw_info;
        const u8 bv = UdRegFromShOffset(vs.base_vertex_reg, hw);
        const u8 bi = UdRegFromShOffset(vs.base_instance_reg, hw);
        // These overwrite the user-data values loaded above, so the shader sees the base values of
        // the current draw.
        if (bv != 0xFF) {
            ir.SetScalarReg(Sgpr(bv), ir.GetAttributeU32(IR::Attribute::BaseVertex));
        }
        if (bi != 0xFF) {
            ir.SetScalarReg(Sgpr(bi), ir.GetAttributeU32(IR::Attribute::BaseInstance));
        }
        const u8 fetch_vertex = fetch_data ? fetch_data->vertex_offset_reg : 0xFF;
        const u8 fetch_instance = fetch_data ? fetch_data->instance_offset_reg : 0xFF;
        const IR::U32 vertex_id = ir.GetAttributeU32(IR::Attribute::VertexId);
        // VertexId is treated as already including the base vertex. If the shader has a base
        // register and the fetch subroutine does not use it, the base is removed so that the
        // shader's own addition counts it once: base 100 and id 103 give v0 = 3.
        if (bv != 0xFF && fetch_vertex == 0xFF) {
            set_v(0, IR::U32{ir.ISub(vertex_id, ir.GetAttributeU32(IR::Attribute::BaseVertex))});
        } else {
            // If the fetch subroutine uses a vertex offset, it has to be the register that
            // receives the base vertex, or the index would be shifted by some other value.
            ASSERT_MSG(fetch_vertex == 0xFF || fetch_vertex == bv,
                       "Fetch shader in indirect draw uses wrong base vertex");
            set_v(0, vertex_id);
        }
        const u32 comp_cnt = runtime_info.vgpr_comp_cnt;
        const auto stepped = [&](u32 rate) -> IR::U32 {
            // A step rate of 0 gives the constant 0 and avoids a division by zero. Otherwise the
            // rate groups instances: instance 7 with rate 3 gives 2.
            if (rate == 0) {
                return ir.Imm32(0u);
            }
            return ir.IDiv(ir.GetAttributeU32(IR::Attribute::InstanceId), ir.Imm32(rate));
        };
        // vgpr_comp_cnt tells how many VGPRs follow v0. The Local stage has a different layout: v1
        // is set to 0 and v2 is left unwritten.
        if (hw != HwStage::Local) {
            if (comp_cnt >= 1) {
                set_v(1, stepped(vs.step_rate_0));
            }
            if (comp_cnt >= 2) {
                set_v(2, stepped(vs.step_rate_1));
            }
        } else if (comp_cnt >= 1) {
            set_v(1, ir.Imm32(0u));
        }
        if (comp_cnt >= 3) {
            const IR::U32 instance_id = ir.GetAttributeU32(IR::Attribute::InstanceId);
            // The same rule as for the vertex index: the base instance is taken out unless the
            // fetch subroutine applies it.
            if (bi != 0xFF && fetch_instance == 0xFF) {
                set_v(3, IR::U32{ir.ISub(instance_id,
                                         ir.GetAttributeU32(IR::Attribute::BaseInstance))});
            } else {
                ASSERT_MSG(fetch_instance == 0xFF || fetch_instance == bi,
                           "Fetch shader in indirect draw uses wrong base instance");
                set_v(3, instance_id);
            }
        }
        break;
    }
    case SwStage::Geometry:
        // The cases fall through from larger to smaller primitives, adding the vertices below
        // them. Vertex numbers 0 to 5 go to v0, v1, v3, v4, v5 and v6, skipping v2 for the
        // primitive id. Primitive 10, for example, sets v4 = 3, v3 = 2, v1 = 1 and v0 = 0.
        switch (runtime_info.gs_info.in_primitive) {
        case 12:
        case 13:
            set_v(6, ir.Imm32(5u));
            set_v(5, ir.Imm32(4u));
            [[fallthrough]];
        case 10:
        case 11:
            set_v(4, ir.Imm32(3u));
            [[fallthrough]];
        case 4:
        case 6:
        case 17:
            set_v(3, ir.Imm32(2u));
            [[fallthrough]];
        case 2:
        case 3:
            set_v(1, ir.Imm32(1u));
            break;
        default:
            break;
        }
        set_v(0, ir.Imm32(0u));
        set_v(2, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        set_v(7, ir.GetAttributeU32(IR::Attribute::InvocationId)); // the GS instance
        break;
    case SwStage::Compute:
        for (u32 i = 0; i < 3; ++i) {
            set_v(i, ir.GetAttributeU32(IR::Attribute::LocalInvocationId, i));
        }
        for (u32 i = 0; i < 3; ++i) {
            // A disabled component takes no SGPR. With 8 user-data registers and x and z enabled,
            // s8 holds the x id and s9 the z id.
            if (runtime_info.cs_info.tgid_enable[i]) {
                next_s(ir.GetAttributeU32(IR::Attribute::WorkgroupId, i));
            }
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

// The components of an 11_11_10 or 10_10_10_2 vertex word in the order their fields take in
// the host layouts (the destination selects name them so); a missing w reads 1.
IR::Value Translator::UnpackVertexWord(const AmdGpu::Buffer& sharp, const IR::U32& word) {
    const auto data_format = static_cast<AmdGpu::DataFormat>(sharp.data_format());
    const auto num_format = static_cast<AmdGpu::NumberFormat>(sharp.num_format());
    // SnormNz is unpacked as plain signed integers, which leaves any scaling to the number
    // conversion that EmitFetch applies to the result.
    const AmdGpu::NumberFormat pack = num_format == AmdGpu::NumberFormat::SnormNz
                                          ? AmdGpu::NumberFormat::Sint
                                          : AmdGpu::RemapNumberFormat(num_format, data_format);
    // The guest's bit fields are rearranged first, because the unpack operations below expect the
    // host's field positions.
    const IR::U32 host = IR::GuestToHostFields(ir, word, data_format);
    if (data_format == AmdGpu::DataFormat::Format10_10_10_2) {
        return ir.Unpack2_10_10_10(pack, host);
    }
    const IR::Value c = ir.Unpack10_11_11(pack, host);
    return ir.CompositeConstruct(ir.CompositeExtract(c, 0), ir.CompositeExtract(c, 1),
                                 ir.CompositeExtract(c, 2), ir.Imm32(1.0f));
}

// Replaces the call to the fetch subroutine with reads of host vertex attributes. ParseFetchShader
// supplies the list of loads; each is unpacked if needed, converted, swizzled by its descriptor
// and written to VGPRs.
void Translator::EmitFetch(const GcnInst& inst) {
    const u32 reg = inst.src[0].code;
    // Set before the parse, because ParseFetchShader is given nothing but info to work from.
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = reg;
    fetch_data = ParseFetchShader(info);
    ASSERT(fetch_data.has_value());

    // Static, so the flag is read once, on the first call, and later changes to the setting have
    // no effect.
    static const bool dump =
        EmulatorSettingsImpl::Flag("VELMORA_DUMP_SHADERS", false);
    if (dump) {
        const auto dump_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
        // The error-code overloads report failures without throwing. If the directory cannot be
        // made, the file does not open and the dump is skipped, while translation goes on.
        std::error_code ec;
        if (!std::filesystem::exists(dump_dir, ec)) {
            std::filesystem::create_directories(dump_dir, ec);
        }
        const auto path = dump_dir / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash);
        const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create,
                                      Common::FS::FileType::BinaryFile};
        if (file.IsOpen()) {
            file.WriteRaw<u8>(GetFetchShaderCode(info, reg), fetch_data->code_bytes);
        }
    }

    for (const VertexAttribute& attrib : fetch_data->attributes) {
        const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(attrib.attribute_index);
        const AmdGpu::Buffer sharp = attrib.GetSharp(info);
        const auto data_format = static_cast<AmdGpu::DataFormat>(sharp.data_format());
        IR::Value raw;
        // A packed vertex word arrives as raw bits in the first component, so it is split here.
        // Other formats already arrive as separate components.
        if (sharp.IsPackedVertexWord()) {
            raw = UnpackVertexWord(sharp, IR::U32{ir.BitCast<IR::U32>(ir.GetAttribute(attr, 0))});
        } else {
            raw = ir.CompositeConstruct(ir.GetAttribute(attr, 0), ir.GetAttribute(attr, 1),
                                        ir.GetAttribute(attr, 2), ir.GetAttribute(attr, 3));
        }
        const auto conversion = AmdGpu::MapNumberConversion(
            static_cast<AmdGpu::NumberFormat>(sharp.num_format()), data_format);
        // Must come before the swizzle: the constants 0 and 1 that a descriptor can select are
        // final values and must not be converted.
        const IR::Value value = IR::ApplyReadNumberConversionVec4(ir, raw, conversion);

        const std::array<u8, 4> sel = sharp.DstSelect();
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        // The shuffle numbers the constants 0 to 3 and the loaded components 4 to 7, which lets
        // the selects be used directly as indices: 0 gives 0.0, 1 gives 1.0 and 4 gives x. Selects
        // of 4, 5, 0 and 1 produce (x, y, 0, 1).
        const IR::Value swizzled =
            ir.CompositeShuffle(constants, value, sel[0], sel[1], sel[2], sel[3]);
        const IR::VectorReg first = Vgpr(attrib.first_vgpr);
        for (u32 i = 0; i < 4; ++i) {
            ir.SetVectorReg(first + static_cast<int>(i), IR::F32{ir.CompositeExtract(swizzled, i)});
        }
    }
}

} // namespace Shader::Gcn
