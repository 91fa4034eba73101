#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/refusal.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/guest/pixel_format.h"

namespace Shader::Gcn {

// Comparison shared by the scalar and the vector compares.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

// The integer comparison a condition names (U is not an integer condition).
template <typename T>
IR::U1 IntegerCondition(IR::IREmitter& ir, ConditionOp op, bool is_signed, const T& lhs,
                        const T& rhs) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.IEqual(lhs, rhs);
    case ConditionOp::LG:
        return ir.INotEqual(lhs, rhs);
    case ConditionOp::GT:
        return ir.IGreaterThan(lhs, rhs, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(lhs, rhs, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(lhs, rhs, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(lhs, rhs, is_signed);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    default:
        UNREACHABLE();
    }
}

// The operation of an atomic instruction.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// Where a scalar logic operation complements: its second operand or its result.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

// Samples or gathers through the T# and S# in the given SGPRs, addressed from the given VGPR.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp_reg,
                          IR::ScalarReg sampler_reg, IR::VectorReg addr_reg, bool gather, u32 pc);

// The user-data SGPR a shader-register offset names, 0xFF for none.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage);

// The number format of a 16-bit export format, and the components a 32-bit one carries.
AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat export_format);
u8 MaskFromExportFormat(u8 mask, AmdGpu::ShaderExportFormat export_format);

// Turns the decoded instructions of one guest program into IR, block by block.
class Translator {
public:
    explicit Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Reports an opcode without a translation and marks the program as failed.
    void LogMissingOpcode(const GcnInst& inst);
    // The refusal naming the first opcode reported as missing, none while there was none.
    const std::optional<Refused>& MissingOpcode() const {
        return missing_opcode;
    }

    // Refuses the program at `inst`, the instruction being translated.
    [[noreturn]] void Refuse(const GcnInst& inst, std::string_view reason) const;

    // A VGPR above the guest's own, the same one for the same key for the whole program.
    IR::VectorReg GetScratchVgpr(u32 key);

    // A guest branch of a converged program: where the taken and the not-taken paths start.
    struct WaveBranch {
        u32 taken_pc;
        u32 next_pc;
        // Where the two sides meet again, none when only the program's end joins them.
        std::optional<u32> join_pc;
    };

    // Translation loop, prologue and the inlined fetch subroutine.
    // `wave_branch`: the condition is the guest's branch, not a lane scope of the graph;
    // `lane_scope`: only lanes with EXEC run the block.
    void Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                   std::span<const GcnInst> insts,
                   std::optional<WaveBranch> wave_branch = std::nullopt, bool lane_scope = false);
    // A converged program's check on the way into a join (`Block::Rejoin`): when some wave
    // waits there, the block branches to its true side and the awake waves wait meanwhile.
    void TranslateRejoin(IR::Block* block, const Block::Rejoin& rejoin);
    void TranslateInstruction(const GcnInst& inst);
    void EmitPrologue(IR::Block* first_block);
    void EmitFetch(const GcnInst& inst);
    IR::Value UnpackVertexWord(const AmdGpu::Buffer& sharp, const IR::U32& word);

    // Vector memory.
    void EmitVectorMemory(const GcnInst& inst);
    void BUFFER_LOAD(u32 count, bool typed, bool format, const GcnInst& inst, u32 bits = 32,
                     bool sign_extend = false);
    void BUFFER_STORE(u32 count, bool typed, bool format, const GcnInst& inst, u32 bits = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);

    // Exports.
    void EmitExport(const GcnInst& inst);
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

    // Interpolation.
    void EmitVectorInterpolation(const GcnInst& inst);
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Instruction families.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);

    // Scalar ALU.
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 value);
    void S_BITSET_B64(const GcnInst& inst, u32 value);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_to_one, u32 bits, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);

    // Scalar flow and memory.
    void S_GETPC_B64(const GcnInst& inst);
    void S_BARRIER();
    void S_SENDMSG(const GcnInst& inst);
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);

    // Vector ALU: moves, selects, carries and integer operations.
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_MOV(const GcnInst& inst);
    void V_MUL_I32_I24(bool is_signed, const GcnInst& inst);
    void V_MIN_I32(const GcnInst& inst);
    void V_MAX_U32(bool is_signed, const GcnInst& inst);
    void V_MIN_U32(const GcnInst& inst);
    void V_LSHR_B32(const GcnInst& inst);
    void V_LSHRREV_B32(const GcnInst& inst);
    void V_ASHR_I32(const GcnInst& inst);
    void V_ASHRREV_I32(const GcnInst& inst);
    void V_LSHL_B32(const GcnInst& inst);
    void V_LSHLREV_B32(const GcnInst& inst);
    void V_AND_B32(const GcnInst& inst);
    void V_OR_B32(bool is_xor, const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool is_high, const GcnInst& inst);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_NOT_B32(const GcnInst& inst);
    void V_BFREV_B32(const GcnInst& inst);
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBL_B32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);
    void V_LSHL_B64(const GcnInst& inst);
    void V_LSHR_B64(const GcnInst& inst);
    void V_ASHR_I64(const GcnInst& inst);
    void V_MUL_LO_U32(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    [[nodiscard]] IR::U32 GetCarryIn(const GcnInst& inst);
    [[nodiscard]] IR::U32 VMovRelSHelper(u32 base, const IR::U32& m0);
    void VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0);

    // Vector ALU: floating-point arithmetic.
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MAC_F32(bool legacy, const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_MAD_F32(bool legacy, const GcnInst& inst);
    void V_MIN_F32(const GcnInst& inst, bool legacy);
    void V_MAX_F32(const GcnInst& inst, bool legacy);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_FRACT_F32(const GcnInst& inst);
    void V_TRUNC_F32(const GcnInst& inst);
    void V_CEIL_F32(const GcnInst& inst);
    void V_RNDNE_F32(const GcnInst& inst);
    void V_FLOOR_F32(const GcnInst& inst);
    void V_EXP_F32(const GcnInst& inst);
    void V_LOG_F32(const GcnInst& inst);
    void V_RCP_F32(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_RSQ_F32(const GcnInst& inst);
    void V_SQRT_F32(const GcnInst& inst);
    void V_SIN_F32(const GcnInst& inst);
    void V_COS_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_FREXP_MANT_F32(const GcnInst& inst);
    void V_ADD_F64(const GcnInst& inst);
    void V_MUL_F64(const GcnInst& inst);
    void V_MAX_F64(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_FLOOR_F64(const GcnInst& inst);
    void V_RCP_F64(const GcnInst& inst);
    void V_FRACT_F64(const GcnInst& inst);
    void V_FREXP_MANT_F64(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);

    // Vector ALU: conversions and packing.
    void V_CVT_I32_F64(const GcnInst& inst);
    void V_CVT_F64_I32(const GcnInst& inst);
    void V_CVT_F64_U32(const GcnInst& inst);
    void V_CVT_F32_I32(const GcnInst& inst);
    void V_CVT_F32_U32(const GcnInst& inst);
    void V_CVT_U32_F32(const GcnInst& inst);
    void V_CVT_I32_F32(const GcnInst& inst);
    void V_CVT_FLR_I32_F32(const GcnInst& inst);
    void V_CVT_RPI_I32_F32(const GcnInst& inst);
    void V_CVT_F32_F64(const GcnInst& inst);
    void V_CVT_F64_F32(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_PKNORM_U16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_I16_F32(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_CVT_PK_U16_U32(const GcnInst& inst);
    void V_CVT_PK_I16_I32(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);

    // Vector ALU: three-operand, packed and mixed-precision operations.
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_BFI_B32(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst);
    void V_ALIGNBYTE_B32(const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_MIN3_U32(bool is_signed, const GcnInst& inst);
    void V_MAX3_U32(bool is_signed, const GcnInst& inst);
    void V_MED3_U32(bool is_signed, const GcnInst& inst);
    void V_MIN3_F32(const GcnInst& inst);
    void V_MAX3_F32(const GcnInst& inst);
    void V_MED3_F32(const GcnInst& inst);
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                           const IR::F32& x_res, const IR::F32& y_res,
                                           const IR::F32& z_res);
    void V_PK_U16(const GcnInst& inst, Opcode opcode);
    void V_PK_F16(const GcnInst& inst, Opcode opcode);
    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIXLO_F16(const GcnInst& inst);
    void V_MAD_MIXHI_F16(const GcnInst& inst);

    // Data share.
    void EmitDataShare(const GcnInst& inst);
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);

    // Lane operations.
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

    // Vector compares.
    void V_CMP_F32(ConditionOp op, bool ordered, bool is_cmpx, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, bool ordered, bool is_cmpx, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool is_cmpx, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool is_cmpx, const GcnInst& inst);
    void V_CMP_CLASS(bool is_f64, bool is_cmpx, const GcnInst& inst);

    // Operand accessors.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool sign_extend = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U32, bool sign_extend = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);

    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

protected:
    // Until a block is being translated the emitter points into a block of its own.
    Common::ObjectPool<IR::Inst> idle_inst_pool{1};
    IR::Block idle_block{idle_inst_pool};

public:
    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_scratch_vgpr;
    tsl::robin_map<u32, IR::VectorReg> scratch_vgprs;
    std::array<IR::Attribute, 16> bary_inputs{};
    std::optional<FetchShaderData> fetch_data;
    u32 pc{};
    // The guest wave spans several host subgroups: lane masks and lane reads include EXEC.
    bool split_wave{};
    // Each guest wave is one host subgroup (a compute program whose waves are never split).
    bool wave_is_subgroup{};
    // Branches on EXEC are taken by the whole workgroup together (see `SplitsGuestWaves`).
    bool converged{};
    // The block being translated runs only with EXEC (a lane scope of the graph).
    bool lane_scope{};
    // Every lane runs the instruction: its VGPR results are kept only where EXEC is set.
    bool predicate_vgprs{};
    // Converged programs: a wave that the hardware would send down the other side of a branch
    // sleeps until the workgroup reaches that side's start: `sleep_reg` holds that PC + 1 (0
    // when awake, `Block::ProgramEnd` when done), `slept_exec_reg` its EXEC meanwhile;
    // `wake_pcs` lists every such start and every join where waves wait.
    // The workgroup holds several guest waves, so a wave may sleep.
    bool waves_sleep{};
    IR::VirtualReg sleep_reg;
    IR::VirtualReg slept_exec_reg;
    std::vector<u32> wake_pcs;
    // Every ballot and barrier the guest's instructions made, with the instruction.
    std::vector<IR::GuestSource> guest_sources;

private:
    std::optional<Refused> missing_opcode;

    IR::U1 Awake();
    IR::U1 WaveCondition(IR::Condition cond);
    void HoldSleepingWave(IR::Block* block);
    void WakeAt(IR::Block* block, u32 start_pc);
    void BranchTogether(IR::Block* block, u32 start_pc, IR::Condition cond,
                        const WaveBranch& branch);
    void Sleep(const IR::U1& sleeps, const IR::U32& target);
    IR::U32 ReadRegister32(const InstOperand& operand);
    IR::U64 ApplyU64Modifiers(const InstOperand& operand, IR::U64 value);
};

template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand);
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand);
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand);
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand);
template <>
IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand& operand);
template <>
IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand& operand);
template <>
IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand& operand);
template <>
std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand& operand);
template <>
std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand& operand);
template <>
std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand& operand);
template <>
void Translator::SetDst16<false>(const InstOperand& operand, const IR::U32F32& value);
template <>
void Translator::SetDst16<true>(const InstOperand& operand, const IR::U32F32& value);
template <>
void Translator::SetDstPk<IR::U32, false>(const InstOperand& operand,
                                          const std::pair<IR::U32, IR::U32>& value);
template <>
void Translator::SetDstPk<IR::U32, true>(const InstOperand& operand,
                                         const std::pair<IR::U32, IR::U32>& value);
template <>
void Translator::SetDstPk<IR::F32, false>(const InstOperand& operand,
                                          const std::pair<IR::F32, IR::F32>& value);

} // namespace Shader::Gcn
