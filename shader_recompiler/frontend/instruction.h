/*
 * Defines the decoded form of a guest instruction that the decoder fills and later stages read.
 * GcnInst combines the opcode and its classification with operands and a 64-bit control word,
 * whose meaning depends on the encoding: a reader picks the InstControl member that fits. The
 * enums for encodings and operand kinds use the hardware's own bit patterns, so their values
 * cannot be renumbered freely.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// The fixed high bits of an instruction's first word.
enum class InstEncoding : u32 {
    // The prefixes differ in length and nest. VOP2 is a single zero bit, so VOPC and VOP1 words
    // match it too; likewise SOPK, SOP1, SOPC and SOPP words match SOP2's two bits. Longer
    // prefixes must be tested before shorter ones.
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    // Names no encoding.
    ILLEGAL = 0x00000001,
};

enum class InstCategory : u32 {
    // Zero, so a zeroed format row or a default GcnInst reads as having no category.
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

using InstFamily = u32;

// Values are the hardware's 9-bit source codes, and some name the start of a range. From
// InlineIntPos, 129 is 1 and 130 is 2; from InlineIntNeg, 193 is -1 and 195 is -3; from Vgpr, 260
// is v4.
enum class OperandKind : u32 {
    Sgpr = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    InlineZero = 128,
    InlineIntPos = 129,
    InlineIntNeg = 193,
    InlineHalf = 240,
    InlineNegHalf = 241,
    InlineOne = 242,
    InlineNegOne = 243,
    InlineTwo = 244,
    InlineNegTwo = 245,
    InlineFour = 246,
    InlineNegFour = 247,
    InlineInvTwoPi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    Literal = 255,
    Vgpr = 256,
    Undefined = 0xFFFFFFFF,
};

enum class OperandType : u32 {
    Undefined = 0,
    Any = 1,
    U16 = 2,
    U32 = 3,
    U64 = 4,
    S16 = 5,
    S32 = 6,
    S64 = 7,
    F16 = 8,
    F32 = 9,
    F64 = 10,
};

// The row shifts and the rotate name the first code of a range of 15; the actual amount is kept in
// DppOperation::value.
enum class DppCtrl : u16 {
    DppQuadPerm = 0x000,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct DppOperation {
    DppCtrl ctrl{};
    // Lane selectors for a quad permute, an amount from 1 to 15 for row shifts and rotates,
    // otherwise 0.
    u16 value{};
    bool bound_ctrl{};
    u8 row_mask{};
    u8 bank_mask{};
};

// The raw extra word of a data-parallel-primitive instruction.
struct Dpp {
    u32 raw;

    DppOperation GetOperation() const;
};

struct InstOperand {
    OperandKind kind = OperandKind::Undefined;
    OperandType type = OperandType::Undefined;
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
    bool clamp = false;
    f32 multiplier = 0.0f;
    bool op_sel = false;
    bool op_sel_hi = false;
    u32 sdwa_unused = 3;
    u32 sdwa_sel = 7;
    std::optional<DppOperation> dpp;
    // The register field as encoded, not always a plain register number: the fetch parser doubles
    // a scalar load's base code and multiplies a descriptor's by four.
    u32 code = 0xFFFFFFFF;
};

// Independent bits in an unscoped enum, so they combine with | into a plain u32.
enum MimgModifier : u32 {
    Lod = 0x01,
    Bias = 0x02,
    LodClamp = 0x04,
    Derivative = 0x08,
    CoarseDerivative = 0x10,
    Level0 = 0x20,
    Pcf = 0x40,
    Offsets = 0x80,
};

struct InstControlSOPK {
    u64 simm : 16;
    u64 : 48;
};

struct InstControlSOPP {
    u64 simm : 16;
    u64 : 48;
};

struct InstControlSMRD {
    u64 offset : 8;
    u64 imm : 1;
    // Lies where the hardware word has its base register field, so a raw token copied here does
    // not yield a count.
    u64 count : 5;
    u64 : 1;
    u64 sdst : 7;
    u64 op : 5;
    u64 : 37;
};

struct InstControlVINTRP {
    u64 : 8;
    u64 chan : 2;
    u64 attr : 6;
    u64 op : 2;
    u64 : 46;
};

struct InstControlVOP3 {
    u64 : 8;
    // One bit per source, lowest bit for source 0; neg works the same way.
    u64 abs : 3;
    u64 clmp : 1;
    u64 op_sel : 4;
    u64 : 16;
    u64 : 27;
    u64 omod : 2;
    u64 neg : 3;
};

struct InstControlVOP3P {
    u64 : 8;
    u64 neg_hi : 3;
    u64 op_sel : 3;
    u64 op_sel_hi_2 : 1;
    u64 clmp : 1;
    u64 : 16;
    u64 : 27;
    u64 op_sel_hi_01 : 2;
    u64 neg : 3;

    bool get_op_sel_hi(int index) const;
};

struct InstControlDS {
    u64 offset0 : 8;
    u64 offset1 : 8;
    u64 : 1;
    u64 gds : 1;
    // The fields from dual to size cover bits 18 to 25, where the hardware word with gds at bit 17
    // has its op number.
    u64 dual : 1;
    u64 sign : 1;
    u64 relative : 1;
    u64 stride64 : 1;
    u64 size : 4;
    u64 : 6;
    u64 addr : 8;
    u64 data0 : 8;
    u64 data1 : 8;
    u64 vdst : 8;
};

struct InstControlMUBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 lds : 1;
    u64 : 1;
    u64 op : 7;
    u64 : 29;
    u64 slc : 1;
    u64 tfe : 1;
    // Bits 56 to 58, as in InstControlMTBUF. The fetch parser reads typed loads through this
    // layout, so the two must move together.
    u64 count : 3;
    u64 size : 5;
};

struct InstControlMTBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 op : 3;
    u64 dfmt : 4;
    u64 nfmt : 3;
    u64 : 28;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3;
    u64 : 5;
};

struct InstControlMIMG {
    u64 : 8;
    u64 dmask : 4;
    u64 unrm : 1;
    u64 glc : 1;
    u64 da : 1;
    u64 r128 : 1;
    u64 tfe : 1;
    u64 lwe : 1;
    u64 op : 7;
    u64 slc : 1;
    // Covers bits 26 to 57, which in the hardware word hold the encoding prefix and register
    // fields; it is not a field of the token.
    u64 mod : 32;
    u64 : 6;
};

struct InstControlEXP {
    u64 en : 4;
    u64 target : 6;
    u64 compr : 1;
    u64 done : 1;
    u64 vm : 1;
    u64 : 51;
};

// One of the per-encoding control words, chosen by the instruction's encoding.
union InstControl {
    u64 raw;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlSMRD smrd;
    InstControlVINTRP vintrp;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlDS ds;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlEXP exp;
};
// Catches a layout that outgrows 64 bits, which setting raw to 0 would no longer clear completely.
static_assert(sizeof(InstControl) == sizeof(u64));

// A decoded guest instruction: a plain value, copied freely.
struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    // The number from the format table. The fetch parser tests it against literal values, so
    // renumbering families affects that code too.
    InstFamily family{};
    InstCategory category{};
    InstControl control{.raw = 0};
    // In bytes: the fetch parser adds lengths up and divides by 4 to get words.
    u32 length{};
    u32 src_count{};
    u32 dst_count{};
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    u32 BranchTarget(u32 pc) const;
    bool IsTerminateInstruction() const;
    bool IsUnconditionalBranch() const;
    bool IsFork() const;
    bool IsConditionalBranch() const;
    bool IsCmpx() const;
};

std::string_view NameOf(InstCategory category);

} // namespace Shader::Gcn

// Inheriting the string_view formatter brings its parse(), so width and alignment such as {:>12}
// work on categories.
template <>
struct fmt::formatter<Shader::Gcn::InstCategory> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::InstCategory category, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::NameOf(category), ctx);
    }
};
