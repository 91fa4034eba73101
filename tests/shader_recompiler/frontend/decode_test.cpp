/*
 * Checks the instruction decoder field by field, from single encoded instructions up to a short
 * program. Decode takes the words of an assembled line from a table by its text and passes them to
 * DecodeWords, which runs a fresh decoder and checks how many words it consumed; tests of bit
 * patterns that have no table line call DecodeWords with words built by hand. ExpectOperand then
 * compares the operands, and the control fields are read directly. The death tests expect the
 * decoder to end the process with code 23 on words it has no format for and on code that stops in
 * the middle of an instruction.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_lines.h"
#include "opcode_names.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// The number of consumed words is the distance the decoder moved the slice's cursor from the start
// of the span. The check does not abort, so the caller still gets the instruction and can report
// its own mismatches. In the death tests the count plays no part, because the process ends inside
// the decode.
GcnInst DecodeWords(std::span<const u32> words, std::size_t expected_words) {
    GcnCodeSlice slice{words};
    GcnDecodeContext decoder;
    const GcnInst inst = decoder.decodeInstruction(slice);
    EXPECT_EQ(static_cast<std::size_t>(slice.cur - words.data()), expected_words);
    return inst;
}

// Decodes one assembled line; the whole line must be consumed.
GcnInst Decode(std::string_view text) {
    // The text is the lookup key, so a line used in a test has to be in k_decode_lines with
    // exactly this spelling.
    const std::span<const u32> words = FindFixture(k_decode_lines, text);
    const GcnInst inst = DecodeWords(words, words.size());
    EXPECT_EQ(inst.length, words.size() * 4) << text;
    return inst;
}

// What code holds depends on the kind: a register number for Sgpr and Vgpr, the value itself for a
// literal, and the raw operand code for inline constants, such as 145 for the integer 17.
// Modifiers like neg, abs and clamp are not compared here.
void ExpectOperand(const InstOperand& operand, OperandKind kind, u32 code, OperandType type) {
    EXPECT_EQ(operand.kind, kind);
    EXPECT_EQ(operand.code, code);
    EXPECT_EQ(operand.type, type);
}

TEST(GcnDecode, EveryFormatGivesOpcodeCategoryAndCounts) {
    struct Case {
        std::string_view text;
        Opcode opcode;
        InstEncoding encoding;
        InstCategory category;
        u32 src_count;
        u32 dst_count;
    };
    using enum InstEncoding;
    using C = InstCategory;
    // The two counts are not the number of registers an instruction touches. s_setpc_b64 has a
    // destination count of 1 although it only reads its pair, image_sample has 0 although it loads
    // v1 to v4, and s_movk_i32 has no source because its immediate stays in the control word.
    const Case cases[] = {
        {"s_mov_b32 s0, 0x12345678", Opcode::S_MOV_B32, SOP1, C::ScalarALU, 1, 1},
        {"s_endpgm", Opcode::S_ENDPGM, SOPP, C::FlowControl, 0, 0},
        {"s_add_u32 s1, 17, -3", Opcode::S_ADD_U32, SOP2, C::ScalarALU, 2, 1},
        {"s_cmp_eq_u32 s1, 5", Opcode::S_CMP_EQ_U32, SOPC, C::ScalarALU, 2, 0},
        {"s_movk_i32 s3, 0x8000", Opcode::S_MOVK_I32, SOPK, C::ScalarALU, 0, 1},
        {"s_getpc_b64 s[0:1]", Opcode::S_GETPC_B64, SOP1, C::FlowControl, 0, 1},
        {"s_setpc_b64 s[0:1]", Opcode::S_SETPC_B64, SOP1, C::FlowControl, 1, 1},
        {"s_rfe_b64 s[0:1]", Opcode::S_RFE_B64, SOP1, C::Undefined, 1, 1},
        {"s_incperflevel 1", Opcode::S_INCPERFLEVEL, SOPP, C::DebugProfile, 0, 0},
        {"s_load_dwordx4 s[4:7], s[2:3], 0x10", Opcode::S_LOAD_DWORDX4, SMRD, C::ScalarMemory,
         1, 1},
        {"s_memtime s[0:1]", Opcode::S_MEMTIME, SMRD, C::ScalarMemory, 0, 1},
        {"v_add_f32 v1, v2, v3", Opcode::V_ADD_F32, VOP2, C::VectorALU, 2, 1},
        {"v_mov_b32 v1, s5", Opcode::V_MOV_B32, VOP1, C::VectorALU, 1, 1},
        {"v_nop", Opcode::V_NOP, VOP1, C::VectorALU, 0, 1},
        {"v_cmp_lt_f32 vcc, v1, v2", Opcode::V_CMP_LT_F32, VOPC, C::VectorALU, 2, 0},
        {"v_mad_f32 v1, v2, v3, v4", Opcode::V_MAD_F32, VOP3, C::VectorALU, 3, 1},
        {"v_cndmask_b32_e64 v1, v2, v3, s[4:5]", Opcode::V_CNDMASK_B32, VOP3, C::VectorALU, 3,
         1},
        {"v_interp_p1_f32 v1, v0, attr3.y", Opcode::V_INTERP_P1_F32, VINTRP,
         C::VectorInterpolation, 1, 1},
        {"ds_read_i8 v1, v2", Opcode::DS_READ_I8, DS, C::DataShare, 3, 1},
        {"buffer_store_byte v1, off, s[4:7], 0 offset:3", Opcode::BUFFER_STORE_BYTE, MUBUF,
         C::VectorMemory, 4, 0},
        {"tbuffer_load_format_xyz v[1:3], v0, s[4:7], dfmt:13, nfmt:7, 0 idxen offset:4",
         Opcode::TBUFFER_LOAD_FORMAT_XYZ, MTBUF, C::VectorMemory, 4, 0},
        {"image_sample v[1:4], v[2:3], s[8:15], s[16:19] dmask:0xf", Opcode::IMAGE_SAMPLE, MIMG,
         C::VectorMemory, 4, 0},
        {"exp mrt0 v1, v2, v3, v4 done vm", Opcode::EXP, EXP, C::Export, 4, 0},
        // Operations without a translation decode so that translation can name them.
        {"s_cbranch_join s0", Opcode::S_CBRANCH_JOIN, SOP1, C::FlowControl, 1, 1},
        {"s_dcache_inv", Opcode::S_DCACHE_INV, SMRD, C::ScalarMemory, 0, 1},
        {"ds_gws_init v0 gds", Opcode::DS_GWS_INIT, DS, C::DataShare, 1, 1},
        {"ds_gws_barrier v0 gds", Opcode::DS_GWS_BARRIER, DS, C::FlowControl, 1, 1},
        {"buffer_wbinvl1", Opcode::BUFFER_WBINVL1, MUBUF, C::VectorMemory, 0, 0},
        {"buffer_wbinvl1_vol", Opcode::BUFFER_WBINVL1_VOL, MUBUF, C::VectorMemory, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const GcnInst inst = Decode(c.text);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.encoding, c.encoding);
        EXPECT_EQ(inst.category, c.category);
        EXPECT_EQ(inst.src_count, c.src_count);
        EXPECT_EQ(inst.dst_count, c.dst_count);
        EXPECT_NE(inst.family, 0u);
    }
}

TEST(GcnDecode, OperandsOfOperationsWithoutTranslation) {
    // The value of a global wave sync operation sits in the address field.
    GcnInst inst = Decode("ds_gws_init v5 offset:16 gds");
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 5, OperandType::U32);
    EXPECT_EQ(inst.control.ds.offset0, 16u);
    EXPECT_TRUE(inst.control.ds.gds);
    inst = Decode("s_cbranch_join s0");
    ExpectOperand(inst.src[0], OperandKind::Sgpr, 0, OperandType::U32);
    // The join counts as a fork too, so code that asks IsFork meets both ends of the construct.
    EXPECT_TRUE(inst.IsFork());
}

// Every operation LLVM assembles for this generation decodes, whole, to the name LLVM spells it
// with, through a format row of its own.
TEST(GcnDecode, EveryOperationDecodesToTheNameLlvmGivesIt) {
    u32 decoded = 0;
    for (const AsmFixture& line : k_opcode_names) {
        const std::string_view text = line.text;
        // A mnemonic without operands has no space; find then gives npos and substr keeps the
        // whole text.
        std::string name{text.substr(0, text.find(' '))};
        // The suffix names the encoding, not the operation. Both forms decode to one opcode, so
        // v_add_f32_e64 has to be compared as V_ADD_F32.
        for (const std::string_view suffix : {"_e32", "_e64"}) {
            if (name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
            }
        }
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        const GcnInst inst = DecodeWords(line.words, line.words.size());
        EXPECT_EQ(NameOf(inst.opcode), name) << text;
        EXPECT_EQ(inst.length, line.words.size() * 4) << text;
        EXPECT_NE(inst.family, 0u) << text;
        ++decoded;
    }
    // Without this count a shortened or empty table would pass unnoticed. The sum is 1139, and it
    // has to change together with the table.
    EXPECT_EQ(decoded, 1187u - 46u - 2u); // all but FLAT, S_MOV_FED_B32, DS_CONDXCHG32_RTN_B128
}

TEST(GcnDecode, ScalarOperandsAndLiterals) {
    GcnInst inst = Decode("s_mov_b32 s0, 0x12345678");
    ExpectOperand(inst.src[0], OperandKind::Literal, 0x12345678, OperandType::U32);
    ExpectOperand(inst.dst[0], OperandKind::Sgpr, 0, OperandType::U32);
    EXPECT_EQ(inst.control.raw, 0u);

    inst = Decode("s_add_u32 s1, 17, -3");
    // Inline integers keep their operand code instead of their value: 128 + 17 = 145 for the
    // positive one and 192 + 3 = 195 for the negative one.
    ExpectOperand(inst.src[0], OperandKind::InlineIntPos, 145, OperandType::U32);
    ExpectOperand(inst.src[1], OperandKind::InlineIntNeg, 195, OperandType::U32);

    inst = Decode("s_and_saveexec_b64 s[2:3], vcc");
    ExpectOperand(inst.src[0], OperandKind::VccLo, 106, OperandType::U64);
    inst = Decode("s_mov_b64 exec, s[2:3]");
    ExpectOperand(inst.dst[0], OperandKind::ExecLo, 126, OperandType::U64);

    inst = Decode("s_movk_i32 s3, 0x8000");
    // The immediate is kept as the 16 raw bits. Sign extension is left to whoever uses it, so
    // 0x8000 is not yet -32768 here.
    EXPECT_EQ(inst.control.sopk.simm, 0x8000u);
    EXPECT_EQ(inst.control.raw, 0x8000u);

    // The implicit literal of S_SETREG_IMM32_B32 becomes a source of its own.
    inst = Decode("s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1234");
    EXPECT_EQ(inst.src_count, 1u);
    ExpectOperand(inst.src[0], OperandKind::Literal, 0x1234, OperandType::U32);

    // A literal offset of a scalar load.
    inst = Decode("s_load_dword s4, s[2:3], 0x1234");
    // 0x1234 does not fit the eight-bit offset field, so it takes a word of its own and arrives as
    // a source operand. A small offset such as 0x10 stays in the control fields and leaves src[1]
    // undefined.
    ExpectOperand(inst.src[1], OperandKind::Literal, 0x1234, OperandType::U32);
}

// Both source fields hold 255, the code for "a literal follows", but an instruction carries at
// most one literal word. The third word is an s_endpgm that must stay unread: the length is 8
// bytes, not 12.
TEST(GcnDecode, OnlyTheFirstLiteralIsRead) {
    // s_add_u32 s1, lit, lit: the second literal operand keeps its operand code.
    const u32 words[] = {0x80000000u | (1u << 16) | (255u << 8) | 255u, 0xCAFEF00Du,
                         0xBF810000u};
    const GcnInst inst = DecodeWords(words, 2);
    EXPECT_EQ(inst.length, 8u);
    ExpectOperand(inst.src[0], OperandKind::Literal, 0xCAFEF00D, OperandType::U32);
    ExpectOperand(inst.src[1], OperandKind::Literal, 255, OperandType::U32);
}

TEST(GcnDecode, ScalarMemoryOffsetForms) {
    GcnInst inst = Decode("s_load_dwordx4 s[4:7], s[2:3], 0x10");
    // The base address field counts register pairs, so s[2:3] gives code 1 and s[8:11] below gives
    // 4. The destination is a plain register number. Code that reads the base has to double it
    // first.
    ExpectOperand(inst.src[0], OperandKind::Sgpr, 1, OperandType::U32);
    EXPECT_EQ(inst.src[1].kind, OperandKind::Undefined);
    ExpectOperand(inst.dst[0], OperandKind::Sgpr, 4, OperandType::U32);
    EXPECT_EQ(inst.control.smrd.offset, 0x10u);
    EXPECT_EQ(inst.control.smrd.imm, 1u);
    EXPECT_EQ(inst.control.smrd.count, 4u);
    EXPECT_EQ(inst.control.smrd.sdst, 4u);
    EXPECT_EQ(inst.control.smrd.op, 2u);

    inst = Decode("s_buffer_load_dword s4, s[8:11], s2");
    ExpectOperand(inst.src[0], OperandKind::Sgpr, 4, OperandType::F32);
    // A register offset is not scaled: s2 gives code 2. With imm at 0 the offset is found in
    // src[1] instead of control.smrd.offset.
    ExpectOperand(inst.src[1], OperandKind::Sgpr, 2, OperandType::U32);
    EXPECT_EQ(inst.control.smrd.imm, 0u);
    EXPECT_EQ(inst.control.smrd.count, 1u);
    EXPECT_EQ(inst.dst[0].type, OperandType::F32);

    inst = Decode("s_memtime s[0:1]");
    EXPECT_EQ(inst.dst[0].type, OperandType::U64);
}

TEST(GcnDecode, VectorOperandFolding) {
    GcnInst inst = Decode("v_add_f32 v1, v2, v3");
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 2, OperandType::F32);
    ExpectOperand(inst.src[1], OperandKind::Vgpr, 3, OperandType::F32);
    ExpectOperand(inst.dst[0], OperandKind::Vgpr, 1, OperandType::F32);

    inst = Decode("v_add_f32_e64 v0, v44, 22");
    // A nine-bit source field places the vector registers from 256 up, so v44 is encoded as 300.
    // The decoder takes the 256 off again and leaves the kind to tell v44 from s44.
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 44, OperandType::F32);
    ExpectOperand(inst.src[1], OperandKind::InlineIntPos, 150, OperandType::F32);

    inst = Decode("v_add_f32_e64 v0, -8, 0.5");
    ExpectOperand(inst.src[0], OperandKind::InlineIntNeg, 200, OperandType::F32);
    ExpectOperand(inst.src[1], OperandKind::InlineHalf, 240, OperandType::F32);

    inst = Decode("v_mov_b32 v1, s5");
    ExpectOperand(inst.src[0], OperandKind::Sgpr, 5, OperandType::U32);
    inst = Decode("v_mov_b32 v1, 0x3f800000");
    // These are the bits of 1.0f, which the assembler writes as inline constant 242 rather than as
    // a literal, so the instruction takes one word. 0x12345 has no inline form and needs a second
    // one.
    ExpectOperand(inst.src[0], OperandKind::InlineOne, 242, OperandType::U32);
    inst = Decode("v_mov_b32 v1, 0x12345");
    ExpectOperand(inst.src[0], OperandKind::Literal, 0x12345, OperandType::U32);

    inst = Decode("v_cvt_f32_i32 v1, v2");
    EXPECT_EQ(inst.src[0].type, OperandType::S32);
    EXPECT_EQ(inst.dst[0].type, OperandType::F32);
    inst = Decode("v_bcnt_u32_b32_e64 v1, v2, 0");
    ExpectOperand(inst.src[1], OperandKind::InlineZero, 128, OperandType::U32);
}

TEST(GcnDecode, Vop3FoldsOntoOneWordOpcodesWithItsOwnModifiers) {
    const GcnInst inst = Decode("v_add_f32_e64 v1, -v2, |v3| clamp mul:2");
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
    // Pins the enumerator's number as well, which the long and the short form share.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 416u);
    EXPECT_EQ(inst.encoding, InstEncoding::VOP3);
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_FALSE(inst.src[0].abs);
    EXPECT_TRUE(inst.src[1].abs);
    EXPECT_FALSE(inst.src[1].neg);
    EXPECT_TRUE(inst.dst[0].clamp);
    EXPECT_EQ(inst.dst[0].multiplier, 2.0f);
    // The masks have one bit per source: abs = 2 is bit 1 and marks src[1], neg = 1 is bit 0 and
    // marks src[0]. An omod of 1 means times two, which the destination holds as multiplier 2.0.
    EXPECT_EQ(inst.control.vop3.abs, 2u);
    EXPECT_EQ(inst.control.vop3.neg, 1u);
    EXPECT_EQ(inst.control.vop3.omod, 1u);

    // The VOPC form has no destination of its own; VCC is the implicit result.
    GcnInst cmp = Decode("v_cmp_lt_f32 vcc, v1, v2");
    EXPECT_EQ(cmp.dst_count, 0u);
    // The compare result sits in dst[1], and dst_count does not lead there: it is 0 for the short
    // form and 1 for the long one, with the mask in dst[1] both times. Code that looks for the
    // written mask must not loop over dst_count.
    ExpectOperand(cmp.dst[1], OperandKind::VccLo, 106, OperandType::U64);
    cmp = Decode("v_cmp_lt_f32_e64 s[2:3], v1, v2");
    EXPECT_EQ(cmp.opcode, Opcode::V_CMP_LT_F32);
    EXPECT_EQ(cmp.dst_count, 1u);
    ExpectOperand(cmp.dst[1], OperandKind::Sgpr, 2, OperandType::U64);
    EXPECT_FALSE(cmp.IsCmpx());
    EXPECT_TRUE(Decode("v_cmpx_gt_u32 vcc, v1, v2").IsCmpx());
}

TEST(GcnDecode, CarryOutsAndScalarResults) {
    GcnInst inst = Decode("v_add_i32 v1, vcc, v2, v3");
    // The short form leaves the carry mask out of the count although dst[1] describes it. The long
    // form counts it even when the mask is VCC, so dst_count differs between two encodings of the
    // same operation.
    EXPECT_EQ(inst.dst_count, 1u);
    ExpectOperand(inst.dst[1], OperandKind::VccLo, 106, OperandType::U64);

    inst = Decode("v_add_i32_e64 v1, vcc, v2, v3");
    EXPECT_EQ(inst.dst_count, 2u);
    ExpectOperand(inst.dst[1], OperandKind::VccLo, 106, OperandType::U64);
    inst = Decode("v_add_i32_e64 v1, s[4:5], v2, v3");
    EXPECT_EQ(inst.dst_count, 2u);
    ExpectOperand(inst.dst[1], OperandKind::Sgpr, 4, OperandType::U64);

    inst = Decode("v_addc_u32_e64 v1, s[4:5], v2, v3, s[6:7]");
    EXPECT_EQ(inst.src_count, 3u);
    // The carry-in is a lane mask, hence a 64-bit scalar pair beside two 32-bit vector sources.
    ExpectOperand(inst.src[2], OperandKind::Sgpr, 6, OperandType::U64);

    // The 64-bit multiply-adds carry out to their scalar destination like the other VOP3b.
    inst = Decode("v_mad_u64_u32 v[1:2], s[4:5], v3, v4, v[5:6]");
    EXPECT_EQ(inst.dst_count, 2u);
    ExpectOperand(inst.dst[1], OperandKind::Sgpr, 4, OperandType::U64);
    EXPECT_EQ(inst.src[2].type, OperandType::U64);
    EXPECT_EQ(Decode("v_mad_i64_i32 v[1:2], s[4:5], v3, v4, v[5:6]").src[2].type,
              OperandType::S64);

    inst = Decode("v_readfirstlane_b32 s3, v1");
    // The lane reads write a scalar register from a vector encoding, so their destination must not
    // be taken for a VGPR like that of other vector operations.
    ExpectOperand(inst.dst[0], OperandKind::Sgpr, 3, OperandType::U32);
    inst = Decode("v_readlane_b32 s3, v1, s2");
    ExpectOperand(inst.src[1], OperandKind::Sgpr, 2, OperandType::U32);
    ExpectOperand(inst.dst[0], OperandKind::Sgpr, 3, OperandType::U32);
}

TEST(GcnDecode, MadmkTakesItsLiteralAsThirdSource) {
    const GcnInst inst = Decode("v_madmk_f32 v1, v2, 0x40000000, v3");
    EXPECT_EQ(inst.src_count, 3u);
    // The constant stands second in the text but comes last among the sources. No operand field
    // holds 255 for it; the opcode alone tells the decoder to read another word.
    ExpectOperand(inst.src[2], OperandKind::Literal, 0x40000000, OperandType::F32);
}

TEST(GcnDecode, InterpolationAndDataShareFields) {
    GcnInst inst = Decode("v_interp_p1_f32 v1, v0, attr3.y");
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 0, OperandType::F32);
    ExpectOperand(inst.dst[0], OperandKind::Vgpr, 1, OperandType::F32);
    EXPECT_EQ(inst.control.vintrp.attr, 3u);
    EXPECT_EQ(inst.control.vintrp.chan, 1u);

    struct Case {
        std::string_view text;
        u32 offset0, offset1, gds, dual, sign, relative, stride64, size;
    };
    // Offsets are kept as encoded, without scaling by element size or stride: offset1:8 stays 8. A
    // single offset:16 fits the low byte and lands in offset0. The dual flag is set for
    // ds_write2_b32 but not for ds_read2st64_b64, which shows only stride64. Size is in bytes per
    // element, so 8 for b64 and 1 for i8, and ds_min_f32 leaves it at 0.
    const Case cases[] = {
        {"ds_write2_b32 v1, v2, v3 offset0:4 offset1:8", 4, 8, 0, 1, 0, 0, 0, 4},
        {"ds_read2st64_b64 v[2:5], v1 offset1:1", 0, 1, 0, 0, 0, 0, 1, 8},
        {"ds_read_i8 v1, v2", 0, 0, 0, 0, 1, 0, 0, 1},
        {"ds_read_b32 v1, v2 offset:16 gds", 16, 0, 1, 0, 0, 0, 0, 4},
        {"ds_add_src2_u32 v1", 0, 0, 0, 0, 0, 1, 0, 4},
        {"ds_min_f32 v1, v2", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const InstControlDS ds = Decode(c.text).control.ds;
        EXPECT_EQ(ds.offset0, c.offset0);
        EXPECT_EQ(ds.offset1, c.offset1);
        EXPECT_EQ(ds.gds, c.gds);
        EXPECT_EQ(ds.dual, c.dual);
        EXPECT_EQ(ds.sign, c.sign);
        EXPECT_EQ(ds.relative, c.relative);
        EXPECT_EQ(ds.stride64, c.stride64);
        EXPECT_EQ(ds.size, c.size);
    }
    inst = Decode("ds_write2_b32 v1, v2, v3 offset0:4 offset1:8");
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 1, OperandType::U32);
    ExpectOperand(inst.src[1], OperandKind::Vgpr, 2, OperandType::U32);
    ExpectOperand(inst.src[2], OperandKind::Vgpr, 3, OperandType::U32);
    EXPECT_EQ(inst.control.ds.addr, 1u);
    EXPECT_EQ(inst.control.ds.data1, 3u);
}

TEST(GcnDecode, BufferFields) {
    GcnInst inst = Decode("buffer_load_dwordx3 v[1:3], v4, s[8:11], s2 offen offset:12 glc");
    // The order is address, data, resource, scalar offset. The data register sits among the
    // sources for a load as well. The resource field counts groups of four, so s[8:11] gives 8 / 4
    // = 2, the same code as the unscaled offset register s2 after it.
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 4, OperandType::U32);
    ExpectOperand(inst.src[1], OperandKind::Vgpr, 1, OperandType::U32);
    ExpectOperand(inst.src[2], OperandKind::Sgpr, 2, OperandType::U32);
    ExpectOperand(inst.src[3], OperandKind::Sgpr, 2, OperandType::U32);
    // This reference looks into inst, which is assigned again further down, so its checks have to
    // come before that.
    const InstControlMUBUF& mubuf = inst.control.mubuf;
    EXPECT_EQ(mubuf.offset, 12u);
    EXPECT_EQ(mubuf.offen, 1u);
    EXPECT_EQ(mubuf.idxen, 0u);
    EXPECT_EQ(mubuf.glc, 1u);
    EXPECT_EQ(mubuf.count, 3u);
    EXPECT_EQ(mubuf.size, 12u);

    struct Case {
        std::string_view text;
        u32 count, size;
    };
    // Count is in data registers and size in bytes for the whole access: xy is 2 components of 4
    // bytes, a byte store is 1 register but 1 byte, and the x2 atomic works on one 64-bit value in
    // 2 registers.
    const Case cases[] = {
        {"buffer_load_format_xy v[1:2], v0, s[4:7], 0 idxen", 2, 8},
        {"buffer_store_byte v1, off, s[4:7], 0 offset:3", 1, 1},
        {"buffer_atomic_add_x2 v[1:2], v3, s[4:7], 0 idxen", 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        inst = Decode(c.text);
        EXPECT_EQ(inst.control.mubuf.count, c.count);
        EXPECT_EQ(inst.control.mubuf.size, c.size);
    }
    inst = Decode("buffer_store_byte v1, off, s[4:7], 0 offset:3");
    // The scalar offset is an operand even when it is 0, here as inline constant 128. The
    // immediate offset of 3 is kept apart from it in the control fields.
    ExpectOperand(inst.src[3], OperandKind::InlineZero, 128, OperandType::U32);
    EXPECT_EQ(inst.control.mubuf.offset, 3u);

    inst = Decode("tbuffer_load_format_xyz v[1:3], v0, s[4:7], dfmt:13, nfmt:7, 0 idxen offset:4");
    const InstControlMTBUF& mtbuf = inst.control.mtbuf;
    EXPECT_EQ(mtbuf.count, 3u);
    EXPECT_EQ(mtbuf.dfmt, 13u);
    EXPECT_EQ(mtbuf.nfmt, 7u);
    EXPECT_EQ(mtbuf.idxen, 1u);
    EXPECT_EQ(mtbuf.offset, 4u);
}

TEST(GcnDecode, ImageAndExportFields) {
    GcnInst inst = Decode("image_sample_c_lz_o v[1:4], v[2:5], s[8:15], s[16:19] dmask:0xf");
    // The suffixes _c, _lz and _o show up as set bits in mod; the plain image_sample below has
    // none.
    EXPECT_EQ(inst.control.mimg.mod, 0xE0u);
    EXPECT_EQ(inst.control.mimg.dmask, 0xFu);
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 2, OperandType::F32);
    // Resource and sampler are both numbered in groups of four registers: s[8:15] gives 8 / 4 = 2
    // and s[16:19] gives 16 / 4 = 4. Unlike the buffer load above, the data register goes to
    // dst[0] and src[1] stays undefined.
    ExpectOperand(inst.src[2], OperandKind::Sgpr, 2, OperandType::F32);
    ExpectOperand(inst.src[3], OperandKind::Sgpr, 4, OperandType::F32);
    EXPECT_EQ(inst.src[1].kind, OperandKind::Undefined);
    EXPECT_EQ(inst.dst[0].kind, OperandKind::Vgpr);
    EXPECT_EQ(inst.dst[0].code, 1u);

    EXPECT_EQ(Decode("image_sample v[1:4], v[2:3], s[8:15], s[16:19] dmask:0xf").control.mimg.mod,
              0u);
    inst = Decode("image_load v[1:4], v[2:3], s[8:15] dmask:0xf unorm da");
    EXPECT_EQ(inst.control.mimg.unrm, 1u);
    EXPECT_EQ(inst.control.mimg.da, 1u);
    EXPECT_EQ(inst.src[0].type, OperandType::U32);
    EXPECT_EQ(Decode("image_gather4_c v[1:4], v[2:5], s[8:15], s[16:19] dmask:0x1").src[0].type,
              OperandType::Any);

    inst = Decode("exp mrt0 v1, v2, v3, v4 done vm");
    EXPECT_EQ(inst.control.exp.en, 0xFu);
    EXPECT_EQ(inst.control.exp.target, 0u);
    EXPECT_EQ(inst.control.exp.done, 1u);
    EXPECT_EQ(inst.control.exp.vm, 1u);
    ExpectOperand(inst.src[3], OperandKind::Vgpr, 4, OperandType::F32);
    inst = Decode("exp param3 v5, off, off, off");
    // One enable bit per component: only the first is exported, so en is 1, against 0xF for all
    // four above. Parameter targets start at 32, which makes param3 32 + 3 = 35.
    EXPECT_EQ(inst.control.exp.en, 1u);
    EXPECT_EQ(inst.control.exp.target, 35u);
    EXPECT_EQ(inst.src[0].code, 5u);
}

TEST(GcnDecode, EncodingClassification) {
    // The encoding prefixes nest, so the longest match has to win. 0xBF810000 also begins with the
    // bits of SOPK and of SOP2 but is SOPP, while 0xBE000000 lies just below the first SOP1 word,
    // 0xBE800000, and is therefore still SOPK.
    EXPECT_EQ(GetInstructionEncoding(0xBE000000u), InstEncoding::SOPK);
    EXPECT_EQ(GetInstructionEncoding(0xC4000000u), InstEncoding::SMRD);
    EXPECT_EQ(GetInstructionEncoding(0xD4000000u), InstEncoding::ILLEGAL);
    EXPECT_EQ(GetInstructionEncoding(0xBF810000u), InstEncoding::SOPP);
    EXPECT_EQ(GetInstructionEncoding(0x7E000000u), InstEncoding::VOP1);
    EXPECT_EQ(GetInstructionEncoding(0x12345678u), InstEncoding::VOP2);
    EXPECT_EQ(GetInstructionEncoding(0x81000000u), InstEncoding::SOP2);
}

TEST(GcnDecode, BranchTargetIsSignedWordOffset) {
    GcnInst inst = Decode("s_branch 5");
    // The offset counts words from the instruction after the branch: 0x10 + 4 + 5 * 4 = 0x28.
    EXPECT_EQ(inst.BranchTarget(0x10), 0x10u + 4 + 20);
    EXPECT_TRUE(inst.IsUnconditionalBranch());
    EXPECT_TRUE(inst.IsTerminateInstruction());
    // As a signed value this is -1, so the target is 0x10 + 4 - 4, the branch itself. Read as
    // unsigned it would land far ahead.
    inst.control.sopp.simm = 0xFFFF;
    EXPECT_EQ(inst.BranchTarget(0x10), 0x10u);
    EXPECT_FALSE(Decode("s_mov_b32 s0, 0x12345678").IsTerminateInstruction());
}

TEST(GcnDecode, SubDwordAddressing) {
    // v_mov_b32 v1, sdwa: src0 from s7 word 1 sign-extended and negated, dst byte 2 preserved.
    const u32 vop1[] = {0x7E000000u | (1u << 17) | (1u << 9) | 249u,
                        7u | (1u << 23) | (5u << 16) | (1u << 19) | (1u << 20) | (2u << 8) |
                            (2u << 11) | (3u << 14)};
    GcnInst inst = DecodeWords(vop1, 2);
    EXPECT_EQ(inst.length, 8u);
    // The first word's source field holds only the marker 249. The real register number is in the
    // low byte of the second word, and bit 23 there makes it a scalar one.
    ExpectOperand(inst.src[0], OperandKind::Sgpr, 7, OperandType::U32);
    EXPECT_EQ(inst.src[0].sdwa_sel, 5u);
    EXPECT_TRUE(inst.src[0].sext);
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_FALSE(inst.src[0].abs);
    EXPECT_EQ(inst.dst[0].sdwa_sel, 2u);
    EXPECT_EQ(inst.dst[0].sdwa_unused, 2u);
    // The two bits from bit 14 hold the output modifier; 3 stands for a division by two.
    EXPECT_EQ(inst.dst[0].multiplier, 0.5f);

    // v_cmp_lt_f32 sdwa, v3 byte 0 against v4: result to VCC when bit 15 is clear.
    const u32 vopc[] = {0x7C000000u | (0x01u << 17) | (4u << 9) | 249u, 3u};
    inst = DecodeWords(vopc, 2);
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 3, OperandType::F32);
    EXPECT_EQ(inst.src[1].kind, OperandKind::Vgpr);
    // With this encoding the compare result is described in dst[0], whereas the plain and the VOP3
    // compares put it in dst[1].
    EXPECT_EQ(inst.dst[0].kind, OperandKind::VccLo);
    // With bit 15 set, the field from bit 8 names the scalar destination, here s10.
    const u32 vopc_sgpr[] = {vopc[0], 3u | (1u << 15) | (10u << 8)};
    inst = DecodeWords(vopc_sgpr, 2);
    EXPECT_EQ(inst.dst[0].kind, OperandKind::Sgpr);
    EXPECT_EQ(inst.dst[0].code, 10u);
}

TEST(GcnDecode, DataParallelPrimitive) {
    // v_mov_b32 v1, v2 quad_perm 0x1B, bound_ctrl, src0 abs, row mask 0xF, bank mask 0x3.
    const u32 words[] = {0x7E000000u | (1u << 17) | (1u << 9) | 250u,
                         2u | (0x1Bu << 8) | (1u << 19) | (1u << 21) | (0x3u << 24) |
                             (0xFu << 28)};
    // The decoder reports the operation as an error but carries on, so the operand and its dpp
    // fields can still be checked afterwards.
    testing::internal::CaptureStderr();
    const GcnInst inst = DecodeWords(words, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error>"), std::string::npos);
    EXPECT_NE(log.find("unhandled DPP operation: DppQuadPerm (0x0), value 27, bc true, "
                       "row_mask 0b1111, bank_mask 0b11"),
              std::string::npos)
        << log;
    ExpectOperand(inst.src[0], OperandKind::Vgpr, 2, OperandType::U32);
    EXPECT_TRUE(inst.src[0].abs);
    // This one has to abort the test, since the next lines dereference the optional.
    ASSERT_TRUE(inst.src[0].dpp.has_value());
    EXPECT_EQ(inst.src[0].dpp->ctrl, DppCtrl::DppQuadPerm);
    EXPECT_EQ(inst.src[0].dpp->value, 0x1B);

    struct Case {
        u32 ctrl;
        DppCtrl op;
        u16 value;
    };
    // The control field starts at bit 8 of the word, hence the shift below. For shifts and
    // rotations the low four bits are the amount: 0x105 is a left shift by 5, 0x11F a right shift
    // by 15. The mirrors have no amount and give 0.
    const Case cases[] = {{0x105, DppCtrl::DppRowShl, 5}, {0x11F, DppCtrl::DppRowShr, 15},
                          {0x121, DppCtrl::DppRowRor, 1}, {0x140, DppCtrl::DppRowMirror, 0},
                          {0x141, DppCtrl::DppRowHalfMirror, 0}};
    for (const Case& c : cases) {
        const DppOperation operation = Dpp{c.ctrl << 8}.GetOperation();
        EXPECT_EQ(operation.ctrl, c.op);
        EXPECT_EQ(operation.value, c.value);
    }
}

using GcnDecodeDeathTest = testing::Test;

TEST(GcnDecodeDeathTest, RefusesWhatItCannotDecode) {
    const auto stops = testing::ExitedWithCode(23);
    // 0x130 falls between the rotations and the mirrors at 0x140, where no operation is defined.
    EXPECT_EXIT(Dpp{0x130u << 8}.GetOperation(), stops, "Unreachable code!\nmalformed dpp_ctrl");
    const u32 illegal[] = {0xD4000000u, 0};
    EXPECT_EXIT(DecodeWords(illegal, 2), stops, "illegal encoding: 0xd4000000");
    // SOP1 op 0 has no row: no format, and no name.
    const u32 no_row[] = {0xBE800000u};
    // The two spaces in the pattern enclose the empty name.
    EXPECT_EXIT(DecodeWords(no_row, 1), stops,
                "Instruction format table incomplete for opcode  \\(67, encoding = 0xbe800000\\)");
    // SOP2 op 80 lies beyond the SOP2 table: no format, and no name of another encoding.
    const u32 wide_op[] = {0x80000000u | (80u << 23)};
    EXPECT_EXIT(DecodeWords(wide_op, 1), stops,
                "Instruction format table incomplete for opcode  \\(80, encoding = 0x80000000\\)");
    // VOP3 op 1023 (op bit 9 from bit 16) is beyond the VOP3 table.
    const u32 vop3_wide[] = {0xD0000000u | (0x1FFu << 17) | (1u << 16), 0};
    EXPECT_EXIT(DecodeWords(vop3_wide, 2), stops, "\\(1582, encoding = 0xd0000000\\)");
}

TEST(GcnDecodeDeathTest, NeverReadsPastTheCode) {
    // Each case gives the first word of a two-word instruction, and each needs its second word for
    // another reason: the VOP3 format, a literal operand, the constant built into madmk, and the
    // SDWA marker. The cut spans still have the missing word behind them in memory, so a stray
    // read would not crash; only the message proves that the length was checked.
    const auto stops = testing::ExitedWithCode(23);
    const std::span<const u32> vop3 = FindFixture(k_decode_lines, "v_mad_f32 v1, v2, v3, v4");
    EXPECT_EXIT(DecodeWords(vop3.first(1), 1), stops, "runs past the end of the code");
    const std::span<const u32> literal = FindFixture(k_decode_lines, "s_mov_b32 s0, 0x12345678");
    EXPECT_EXIT(DecodeWords(literal.first(1), 1), stops, "runs past the end of the code");
    const std::span<const u32> madmk =
        FindFixture(k_decode_lines, "v_madmk_f32 v1, v2, 0x40000000, v3");
    EXPECT_EXIT(DecodeWords(madmk.first(1), 1), stops, "runs past the end of the code");
    const u32 sdwa[] = {0x7E000000u | (1u << 17) | (1u << 9) | 249u};
    EXPECT_EXIT(DecodeWords(sdwa, 1), stops, "runs past the end of the code");
}

TEST(GcnDecode, DecodesAProgramWordByWord) {
    std::vector<u32> program;
    for (std::string_view text : {"s_mov_b32 s0, 0x12345678", "v_mad_f32 v1, v2, v3, v4",
                                  "v_madmk_f32 v1, v2, 0x40000000, v3", "s_endpgm"}) {
        const std::span<const u32> words = FindFixture(k_decode_lines, text);
        program.insert(program.end(), words.begin(), words.end());
    }
    // The slice points into the vector, so program must not grow from here on.
    GcnCodeSlice slice{program};
    GcnDecodeContext decoder;
    std::vector<Opcode> opcodes;
    // One decoder handles all four instructions, which take 2 + 2 + 2 + 1 words. A wrong length
    // would make the next decode start inside a literal or a second word and change the opcodes
    // that follow.
    while (!slice.atEnd()) {
        opcodes.push_back(decoder.decodeInstruction(slice).opcode);
    }
    EXPECT_EQ(opcodes, (std::vector{Opcode::S_MOV_B32, Opcode::V_MAD_F32, Opcode::V_MADMK_F32,
                                    Opcode::S_ENDPGM}));
}

} // namespace
} // namespace Shader::Gcn
