/*
 * Checks the translation of GCN instructions into the shader IR by translating single instructions
 * or small programs and then examining the result in two ways. Some tests look at the emitted
 * instructions, their arguments and their flags; others run the block in an IR evaluator and
 * compare registers and attributes with expected values. Runtime info and profile have to be
 * filled in before the first instruction is emitted, because the translator is created at that
 * moment. Info flows the other way: translation records masks and interpolation modes there, which
 * tests read afterwards. Refused input is checked through process death or a thrown exception.
 */
#include <bit>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "program_harness.h"
#include "shader_recompiler/ir/number_conversion.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Gcn::Test {
namespace {

using Shader::Test::IrEvaluator;
using Shader::Test::LaneState;

// Marks a register that nothing has written. FreshState puts it everywhere, so an expected value
// of kUnwritten asserts the absence of a write; no test input should therefore equal it.
constexpr u32 kUnwritten = 0xDEADBEEF;

// One translator over one IR block.
struct Single {
    // The two members take the stages in opposite order: software stage first for runtime,
    // hardware stage first for info.
    explicit Single(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute)
        : runtime{sw, hw}, info{hw, sw, 1, {}} {
        // Covers the VGPRs named in the tests below, the highest being v20.
        runtime.num_allocated_vgprs = 32;
    }

    // Built after the test filled in the runtime: the translator reads it on construction.
    Translator& T() {
        // Runs once, on first use. Changes to runtime made after that come too late for the
        // constructor, so tests fill it in before their first Emit. The emitter is pointed at a
        // fresh block, and later calls append to that same block.
        if (!translator) {
            translator.emplace(info, runtime, profile);
            block = pools.block_pool.Create(pools.inst_pool);
            translator->ir = IR::IREmitter{*block};
        }
        return *translator;
    }

    void Emit(std::string_view line) {
        T().TranslateInstruction(DecodeVmemLine(line));
    }

    // For instructions that a test alters after decoding, to reach encodings such as a gather with
    // two dmask bits.
    void Emit(const GcnInst& inst) {
        T().TranslateInstruction(inst);
    }

    // Returns pointers into the block in program order. T() or Emit must have run first, since
    // block is null until then, and the pointers are good only while this harness lives.
    std::vector<const IR::Inst*> Find(IR::Opcode opcode) const {
        std::vector<const IR::Inst*> found;
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == opcode) {
                found.push_back(&inst);
            }
        }
        return found;
    }

    // The registers written, in order.
    std::vector<u32> VgprWrites() const {
        // Argument 0 of SetVectorRegister is the destination, argument 1 the value. A register
        // written twice is listed twice.
        std::vector<u32> regs;
        for (const IR::Inst* inst : Find(IR::Opcode::SetVectorRegister)) {
            regs.push_back(static_cast<u32>(inst->Arg(0).VectorReg()));
        }
        return regs;
    }

    // Executes the block against the caller's state, which afterwards holds the results. A failure
    // is reported here without ending the test, so callers that need the results wrap the return
    // value in ASSERT_TRUE.
    bool Run(LaneState& state) {
        IrEvaluator eval{state};
        const bool ok = eval.RunBlock(*block);
        EXPECT_TRUE(ok) << eval.Error();
        return ok;
    }

    RuntimeInfo runtime;
    Profile profile{};
    Info info;
    Pools pools;
    IR::Block* block{};
    // Declared last, so it is destroyed before the pools, info and runtime it was built from.
    std::optional<Translator> translator;
};

// Use this where a missing write must show. Tests that construct LaneState directly do not get the
// marker.
LaneState FreshState() {
    LaneState state;
    state.vgpr.fill(kUnwritten);
    state.sgpr.fill(kUnwritten);
    return state;
}

// The value a register write stores, looking through the bit cast of a float.
IR::Value Stored(const IR::Inst* write) {
    // Without removing the cast, a float write would compare as a distinct cast instruction
    // instead of the value behind it. Immediates are returned as they are, because Inst() applies
    // only to instruction values.
    IR::Value value = write->Arg(1);
    if (!value.IsImmediate() && value.Inst()->GetOpcode() == IR::Opcode::BitCastU32F32) {
        value = value.Inst()->Arg(0);
    }
    return value;
}

// Reinterprets bits and converts nothing: F(100) is the tiny float whose pattern is 100, not
// 100.0f. Integer attributes need this, as the evaluator state stores attributes as floats.
f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// ---- Prologue -----------------------------------------------------------------------------------

TEST(GcnPrologue, WritesEachStagesInitialRegisters) {
    // One stage setup with the registers expected after its prologue. The setup callback edits the
    // runtime before the translator exists.
    struct Case {
        std::string_view name;
        HwStage hw;
        SwStage sw;
        std::function<void(RuntimeInfo&)> setup;
        std::vector<std::pair<u32, u32>> vgprs; // (register, value), kUnwritten for none
        std::vector<std::pair<u32, u32>> sgprs;
    };
    const Case cases[] = {
        {"fragment position only",
         HwStage::Fragment,
         SwStage::Fragment,
         [](RuntimeInfo& r) {
             // 0x302 sets bits 1, 8 and 9. The input of bit 1 takes up v0 and v1 without being
             // written, which moves the x and y of the position to v2 and v3.
             r.fs_info.addr_flags = r.fs_info.en_flags = 0x302;
         },
         {{0, kUnwritten},
          {1, kUnwritten},
          {2, std::bit_cast<u32>(10.0f)},
          {3, std::bit_cast<u32>(20.0f)},
          {4, kUnwritten}},
         {}},
        {"fragment w not enabled",
         HwStage::Fragment,
         SwStage::Fragment,
         [](RuntimeInfo& r) {
             // The input has an address bit but no enable bit, so its register is still allocated:
             // v0 is expected to read 0, not the marker.
             r.fs_info.addr_flags = 0x800;
         },
         {{0, 0}, {1, kUnwritten}},
         {}},
        {"vertex with base vertex and instance rates",
         HwStage::Vertex,
         SwStage::Vertex,
         [](RuntimeInfo& r) {
             // The offset 0x50 lies 4 past the vertex stage's base 0x4C, so the base vertex 7 goes
             // to s4. The vertex index in v0 has it subtracted: 100 - 7 = 93.
             r.vs_sw_info.base_vertex_reg = 0x4C + 4;
             r.vgpr_comp_cnt = 3;
             // The instance id 9 is divided by this rate with truncation, giving 4 in v1, while v3
             // keeps the undivided 9.
             r.vs_sw_info.step_rate_0 = 2;
         },
         {{0, 100 - 7}, {1, 9 / 2}, {2, 0}, {3, 9}},
         {{0, 1000}, {1, 1001}, {4, 7}}},
        {"vertex without base vertex",
         HwStage::Vertex,
         SwStage::Vertex,
         [](RuntimeInfo&) {},
         {{0, 100}, {1, kUnwritten}},
         {{4, kUnwritten}}},
        {"local stage",
         HwStage::Local,
         SwStage::Vertex,
         [](RuntimeInfo& r) {
             // Unlike the vertex case above with the same count, v2 is expected to stay unwritten
             // here.
             r.vgpr_comp_cnt = 3;
         },
         {{0, 100}, {1, 0}, {2, kUnwritten}, {3, 9}},
         {}},
        {"geometry triangle fan",
         HwStage::Geometry,
         SwStage::Geometry,
         [](RuntimeInfo& r) {
             // For this primitive type, v1 and v3 must stay untouched. The primitive id 33 is in
             // v2 and the geometry instance 2 in v7.
             r.gs_info.in_primitive = 5;
         },
         {{0, 0}, {1, kUnwritten}, {2, 33}, {3, kUnwritten}, {7, 2}},
         {}},
        {"geometry triangles with adjacency",
         HwStage::Geometry,
         SwStage::Geometry,
         [](RuntimeInfo& r) {
             // Six vertices need six offsets, 0 to 5, laid out around the primitive id: v0 and v1,
             // then v3 to v6. v2 and v7 keep the roles they have for the fan.
             r.gs_info.in_primitive = 12;
         },
         {{0, 0}, {1, 1}, {2, 33}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 2}},
         {}},
        {"compute with the y workgroup id",
         HwStage::Compute,
         SwStage::Compute,
         [](RuntimeInfo& r) {
             r.num_user_data = 2;
             // A disabled id takes up no register, so y (51) follows the two user data words
             // directly in s2 and s3 stays unwritten.
             r.cs_info.tgid_enable = {0, 1, 0};
         },
         {{0, 40}, {1, 41}, {2, 42}},
         {{0, 1000}, {1, 1001}, {2, 51}, {3, kUnwritten}}},
        {"hull with off-chip memory",
         HwStage::Hull,
         SwStage::TessellationControl,
         [](RuntimeInfo& r) {
             // Overrides the count of 2 set in the loop. The state offers three user data words,
             // but only s0 receives one; the off-chip base 62 follows at once in s1 and the
             // tessellation factor base 63 in s2.
             r.num_user_data = 1;
             r.hs_info.offchip_lds_enable = 1;
         },
         {{0, 33}, {1, 61}},
         {{0, 1000}, {1, 62}, {2, 63}, {3, kUnwritten}}},
        {"tessellation evaluation",
         HwStage::Vertex,
         SwStage::TessellationEval,
         [](RuntimeInfo&) {},
         {{0, std::bit_cast<u32>(0.25f)}, {1, std::bit_cast<u32>(0.5f)}, {2, 0}, {3, 33}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Single single{c.hw, c.sw};
        // A default that setup may replace, so it has to come first; both must precede T(), which
        // builds the translator from this runtime.
        single.runtime.num_user_data = 2;
        c.setup(single.runtime);
        // T() creates the block as a side effect. The object expression is evaluated before the
        // arguments, so single.block is no longer null when it is passed. The Translate calls
        // below depend on the same order.
        single.T().EmitPrologue(single.block);
        LaneState state = FreshState();
        state.user_data = {1000, 1001, 1002};
        // Stores an integer input as a float with the same bits, the form in which the translated
        // code reads it back.
        const auto set_u32 = [&](IR::Attribute attr, u32 comp, u32 value) {
            state.attributes[{attr, comp}] = F(value);
        };
        state.attributes[{IR::Attribute::FragCoord, 0}] = 10.0f;
        state.attributes[{IR::Attribute::FragCoord, 1}] = 20.0f;
        set_u32(IR::Attribute::VertexId, 0, 100);
        set_u32(IR::Attribute::BaseVertex, 0, 7);
        set_u32(IR::Attribute::InstanceId, 0, 9);
        set_u32(IR::Attribute::PrimitiveId, 0, 33);
        set_u32(IR::Attribute::InvocationId, 0, 2); // the geometry instance
        // The inputs are seeded for every case, whatever its stage, and differ from each other, so
        // a register fed from the wrong attribute shows up as a wrong number.
        for (u32 i = 0; i < 3; ++i) {
            set_u32(IR::Attribute::LocalInvocationId, i, 40 + i);
            set_u32(IR::Attribute::WorkgroupId, i, 50 + i);
        }
        set_u32(IR::Attribute::PackedHullInvocationInfo, 0, 61);
        set_u32(IR::Attribute::OffChipLdsBase, 0, 62);
        set_u32(IR::Attribute::TessFactorsBufferBase, 0, 63);
        state.attributes[{IR::Attribute::TessellationEvaluationPointU, 0}] = 0.25f;
        state.attributes[{IR::Attribute::TessellationEvaluationPointV, 0}] = 0.5f;
        ASSERT_TRUE(single.Run(state));
        EXPECT_EQ(single.block->front().GetOpcode(), IR::Opcode::Prologue);
        for (const auto& [reg, value] : c.vgprs) {
            EXPECT_EQ(state.vgpr[reg], value) << "v" << reg;
        }
        for (const auto& [reg, value] : c.sgprs) {
            EXPECT_EQ(state.sgpr[reg], value) << "s" << reg;
        }
    }
}

TEST(GcnPrologue, UserDataRegisterFromShaderRegisterOffset) {
    // Offset 0 means that no register was assigned and gives 0xFF. Other offsets count from the
    // stage's base: 0x4F - 0x4C = 3.
    EXPECT_EQ(UdRegFromShOffset(0, HwStage::Vertex), 0xFF);
    EXPECT_EQ(UdRegFromShOffset(0x4F, HwStage::Vertex), 3);
    EXPECT_EQ(UdRegFromShOffset(0x14C + 15, HwStage::Local), 15);
    // 0x5C - 0x4C = 16 is one past the last user data register, 15.
    EXPECT_DEATH((void)UdRegFromShOffset(0x5C, HwStage::Vertex),
                 "Out of bounds indirect SGPR copy");
    // This offset lies below the base, where an unsigned subtraction would wrap around.
    EXPECT_DEATH((void)UdRegFromShOffset(0x10, HwStage::Vertex),
                 "Out of bounds indirect SGPR copy");
}

// ---- Translation loop -------------------------------------------------------------------------

TEST(GcnTranslateLoop, PcAdvancesPastEachInstructionAndConditionsArePinned) {
    const std::vector<GcnInst> insts{DecodeVmemLine("s_mov_b32 s2, s0"),
                                     DecodeVmemLine("s_mov_b32 s2, 0x12345"),
                                     DecodeVmemLine("s_getpc_b64 s[4:5]")};
    // The second move carries a 32-bit literal, so the pair takes 4 + 8 bytes. This confirms that
    // the PC advances by real lengths and not by a fixed step.
    ASSERT_EQ(insts[0].length + insts[1].length, 12u);
    {
        Single h;
        h.T().Translate(h.block, 16, IR::Condition::Scc1, insts);
        const auto pcs = h.Find(IR::Opcode::GetPcLo);
        ASSERT_EQ(pcs.size(), 1u);
        // The block starts at 16 and s_getpc_b64 follows 12 bytes later. It yields the address
        // after itself, so its own length is added too.
        EXPECT_EQ(pcs[0]->Arg(0).U32(), 16u + 12u + insts[2].length);
        // The condition is held through a ConditionRef around the SCC read, which gives the block
        // a value of its own to branch on.
        const IR::Value cond = h.block->BranchCondition();
        ASSERT_TRUE(cond.IsInst());
        EXPECT_EQ(cond.Inst()->GetOpcode(), IR::Opcode::ConditionRef);
        EXPECT_EQ(cond.Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
    }
    // Constant conditions need no value at run time, so the block must not keep one.
    for (const IR::Condition plain : {IR::Condition::True, IR::Condition::False}) {
        Single h;
        h.T().Translate(h.block, 0, plain, insts);
        EXPECT_TRUE(h.block->BranchCondition().IsEmpty());
    }
    // A block without instructions (the guard of a lane scope) still branches on its condition.
    Single empty;
    empty.T().Translate(empty.block, 0, IR::Condition::Scc1, {});
    const IR::Value guard = empty.block->BranchCondition();
    ASSERT_TRUE(guard.IsInst());
    EXPECT_EQ(guard.Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
}

// ---- Fetch inlining -----------------------------------------------------------------------------

TEST(GcnFetch, InlinedAttributesFollowTheDescriptorsSwizzle) {
    // One descriptor format and swizzle. Selects 4 to 7 name the components x to w, while 0 and 1
    // stand for constants. The raw words are what the attribute delivers before conversion.
    struct Case {
        u32 data_format;
        u32 num_format;
        std::array<u32, 4> selects;
        std::array<u32, 4> raw;
        std::array<f32, 4> expected;
    };
    const std::array<u32, 4> floats{std::bit_cast<u32>(1.0f), std::bit_cast<u32>(2.0f),
                                    std::bit_cast<u32>(3.0f), std::bit_cast<u32>(4.0f)};
    // The float fields are 1.5 = 0x1F0 (exponent 15, mantissa 16 of 32), 0.25 = 0x340 (exponent
    // 13) and 6.0 = 0x460 (exponent 17, mantissa 32 of 64). The 7s fill words that a packed format
    // must not read.
    const std::array<u32, 4> packed_float{0x1F0 | (0x340 << 10) | (0x460u << 21), 7, 7, 7};
    // The fields start at bits 0, 2, 12 and 22 and hold 2, 341, 681 and 963.
    const std::array<u32, 4> packed_word{2 | (0x155 << 2) | (0x2A9 << 12) | (0x3C3u << 22), 7, 7,
                                         7};
    // The first row turns 1, 2, 3, 4 into 4, 3, 2, 1: with this format pair the selected
    // components arrive reversed, whereas format 14 keeps them in order.
    const Case cases[] = {
        {8, 7, {4, 5, 6, 7}, floats, {4.0f, 3.0f, 2.0f, 1.0f}},
        {4, 7, {0, 1, 0, 1}, floats, {0.0f, 1.0f, 0.0f, 1.0f}},
        // Constant selects stay where they stand.
        {8, 7, {0, 1, 0, 1}, floats, {0.0f, 1.0f, 0.0f, 1.0f}},
        {4, 7, {4, 7, 7, 7}, floats, {1.0f, 1.0f, 1.0f, 1.0f}},
        // 11_11_10 floats and 10_10_10_2 arrive as one word, x in its lowest bits: 1.5 (10 bits),
        // 0.25 and 6.0; 2 (2 bits), 0x155, 0x2A9 and 0x3C3. A missing w reads 1.
        {7, 7, {4, 5, 6, 7}, packed_float, {1.5f, 0.25f, 6.0f, 1.0f}},
        {7, 7, {5, 0, 4, 6}, packed_float, {0.25f, 0.0f, 1.5f, 6.0f}},
        {8, 2, {4, 5, 6, 7}, packed_word, {2.0f, 341.0f, 681.0f, 963.0f}},
        {8, 2, {7, 4, 1, 5}, packed_word, {963.0f, 2.0f, 1.0f, 341.0f}},
        {14, 7, {4, 5, 6, 7}, floats, {1.0f, 2.0f, 3.0f, 4.0f}},
        // Uscaled: the raw bits are integers.
        {14, 2, {4, 5, 6, 7}, {5, 6, 7, 8}, {5.0f, 6.0f, 7.0f, 8.0f}},
        // SnormNz has no conversion for 32-bit data: read as given.
        {4, 6, {4, 0, 0, 1}, floats, {1.0f, 0.0f, 0.0f, 1.0f}},
    };
    const std::span<const u32> fetch = FindFixture(k_translate_programs, "fetch_user_sharp");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_format << " " << c.selects[0] << c.selects[1]
                                        << c.selects[2] << c.selects[3]);
        std::array<u32, 16> user_data{};
        // The subroutine is found through a pointer in s10 and s11, low word first. It refers to
        // host memory, so the fixture words must outlive the build.
        const u64 address = reinterpret_cast<u64>(fetch.data());
        user_data[10] = static_cast<u32>(address);
        user_data[11] = static_cast<u32>(address >> 32);
        user_data[4] = 0x1000;
        user_data[6] = 0x100;
        // The last descriptor word packs four 3-bit selects from bit 0, the number format at bit
        // 12 and the data format at bit 15. Selects 4, 5, 6, 7 give 0xFAC.
        user_data[7] = c.selects[0] | c.selects[1] << 3 | c.selects[2] << 6 | c.selects[3] << 9 |
                       c.num_format << 12 | c.data_format << 15;
        GuestProgram guest{"vs_fetch", HwStage::Vertex, SwStage::Vertex, user_data};
        // Has to be set before Build, and covers s0 to s15 so that the descriptor in s4-s7 and the
        // pointer in s10-s11 are both user data.
        guest.runtime.num_user_data = 16;
        guest.Build();
        EXPECT_TRUE(guest.info.has_fetch_shader);
        EXPECT_EQ(guest.info.fetch_shader_sgpr_base, 10u);
        ASSERT_TRUE(guest.translator->fetch_data.has_value());
        LaneState state = FreshState();
        for (u32 i = 0; i < 4; ++i) {
            // The raw words are set as bit patterns, because the integer formats read them as
            // integers.
            state.attributes[{IR::Attribute::Param0, i}] = F(c.raw[i]);
        }
        ASSERT_TRUE(guest.Run(state));
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(F(state.vgpr[4 + i]), c.expected[i]) << i;
            // The fetched input and the exported output share this key. After the run it holds the
            // export: the first case starts with 1.0 here and ends with 4.0.
            EXPECT_EQ(state.attributes[(std::pair{IR::Attribute::Param0, i})], c.expected[i]);
        }
    }
}

TEST(GcnFetch, AFetchThatAddsTheBaseVertexKeepsTheRawIndex) {
    const std::span<const u32> fetch = FindFixture(k_translate_programs, "fetch_adds_s4");
    std::array<u32, 16> user_data{};
    const u64 address = reinterpret_cast<u64>(fetch.data());
    user_data[10] = static_cast<u32>(address);
    user_data[11] = static_cast<u32>(address >> 32);
    // Wraps construction and Build together, so that the mismatched register below can be tried
    // inside a death test.
    const auto build = [&](u16 base_vertex_reg) {
        auto guest = std::make_unique<GuestProgram>("vs_fetch_only", HwStage::Vertex,
                                                    SwStage::Vertex, user_data);
        guest->runtime.num_user_data = 16;
        guest->runtime.vs_sw_info.base_vertex_reg = base_vertex_reg;
        guest->Build();
        return guest;
    };
    const auto guest = build(0x4C + 4);
    // The subroutine already adds s4, so the prologue must not subtract the base vertex as it does
    // elsewhere: v0 stays 100 and does not become 93.
    EXPECT_EQ(guest->translator->fetch_data->vertex_offset_reg, 4);
    LaneState state = FreshState();
    state.user_data.assign(user_data.begin(), user_data.end());
    state.attributes[{IR::Attribute::VertexId, 0}] = F(100);
    state.attributes[{IR::Attribute::BaseVertex, 0}] = F(7);
    ASSERT_TRUE(guest->Run(state));
    EXPECT_EQ(state.vgpr[0], 100u);
    // The user data word for s4 is 0, so the 7 can only have come from the BaseVertex attribute.
    EXPECT_EQ(state.sgpr[4], 7u);
    // The indirect draw would put the base vertex in s5 while the subroutine adds s4; translation
    // must stop rather than use an unrelated value.
    EXPECT_DEATH(build(0x4C + 5), "Fetch shader in indirect draw uses wrong base vertex");
}

TEST(GcnFetch, ReadConversionsAtTheirLimits) {
    struct Case {
        AmdGpu::NumberConversion conversion;
        u32 raw;
        f32 expected;
    };
    using enum AmdGpu::NumberConversion;
    // Both ends of each signed range must reach exactly -1 and 1: 0x7F gives 1.0 and -128 gives
    // -1.0. The sRGB input sits on the threshold 0.04045 and must still take the linear segment, a
    // plain multiplication.
    const Case cases[] = {
        {Sint8ToSnormNz, 0x7F, 1.0f},
        {Sint8ToSnormNz, 0xFFFFFF80, -1.0f},
        {Sint16ToSnormNz, 0x7FFF, 1.0f},
        {Uint32ToUnorm, 0, 0.0f},
        {Uint32ToUnorm, 0x80000000, 0.5f},
        {UnormToUbnorm, std::bit_cast<u32>(0.0f), -1.0f},
        {SintToSscaled, 0xFFFFFFFE, -2.0f},
        {UintToUscaled, 7, 7.0f},
        {SrgbToLinear, std::bit_cast<u32>(0.04045f), 0.04045f * std::bit_cast<f32>(0x3D9E8391u)},
    };
    for (const Case& c : cases) {
        Single single;
        IR::IREmitter& ir = single.T().ir;
        // Integers pass through as float bit patterns. 0xFFFFFF80 is a NaN when seen as a float,
        // yet the conversion has to read it as -128.
        const IR::F32 out = IR::ApplyReadNumberConversion(ir, ir.Imm32(F(c.raw)), c.conversion);
        ir.SetVectorReg(static_cast<IR::VectorReg>(0), out);
        LaneState state;
        ASSERT_TRUE(single.Run(state));
        EXPECT_FLOAT_EQ(F(state.vgpr[0]), c.expected) << static_cast<u32>(c.conversion);
    }
}

// ---- Exports ------------------------------------------------------------------------------------

struct ExportHarness : Single {
    ExportHarness() : Single{HwStage::Fragment, SwStage::Fragment} {}

    // Describes one colour target. Call it before Emit, which builds the translator from this
    // runtime. The default swizzle is the identity.
    void SetTarget(u32 index, u32 export_format, u32 conversion = 0, u32 data_format = 10,
                   u32 number_format = 7, std::array<u8, 4> swizzle = {4, 5, 6, 7}) {
        // Fields start at bits 0, 6, 10 and 13 and are not masked, so a number format above 15 or
        // a conversion above 7 would spill into the next field. The defaults with export format 9
        // give 0x121CA.
        runtime.fs_info.color_buffers[index].format =
            data_format | number_format << 6 | conversion << 10 | export_format << 13;
        runtime.fs_info.color_buffers[index].swizzle = swizzle;
    }

    // Runs the block with the inputs in v0 to v3 and returns the components written to attr as bit
    // patterns. A component missing from the map was not written, since the state starts without
    // attributes.
    std::map<u32, u32> Written(IR::Attribute attr, std::array<f32, 4> inputs) {
        LaneState state;
        for (u32 i = 0; i < 4; ++i) {
            state.vgpr[i] = std::bit_cast<u32>(inputs[i]);
        }
        Run(state);
        std::map<u32, u32> written;
        for (const auto& [key, value] : state.attributes) {
            if (key.first == attr) {
                written[key.second] = std::bit_cast<u32>(value);
            }
        }
        return written;
    }
};

TEST(GcnExport, WriteConversionsAtTheirLimits) {
    struct Case {
        u32 conversion;
        f32 input;
        u32 expected;
    };
    // Conversion 6 stretches 0..1 over all 32 bits and clamps: 0.5 gives 0x80000000, while 2.0
    // gives the same 0xFFFFFFFF as 1.0. Conversions 4 and 5 do the like for signed 8 and 16 bits,
    // with negative results sign-extended to the whole word.
    const Case cases[] = {
        {6, 1.0f, 0xFFFFFFFF},  {6, 2.0f, 0xFFFFFFFF},  {6, 0.5f, 0x80000000},
        {6, 0.0f, 0},           {6, -1.0f, 0},          {1, 3.0f, 3},
        {2, -3.0f, 0xFFFFFFFD}, {3, -1.0f, 0},          {3, 1.0f, std::bit_cast<u32>(1.0f)},
        {4, 1.0f, 127},         {4, -1.0f, 0xFFFFFF80}, {4, 2.0f, 127},
        {5, 1.0f, 32767},       {5, -1.0f, 0xFFFF8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.conversion << " " << c.input);
        ExportHarness h;
        h.SetTarget(0, 9, c.conversion, 4, 4);
        h.Emit("exp mrt0 v0, v1, v2, v3 done");
        const auto written =
            h.Written(IR::Attribute::RenderTarget0, {c.input, c.input, c.input, c.input});
        ASSERT_EQ(written.size(), 4u);
        EXPECT_EQ(written.at(0), c.expected);
        // The float-to-unsigned conversion never sees a value it cannot represent.
        LaneState state;
        for (u32 i = 0; i < 4; ++i) {
            state.vgpr[i] = std::bit_cast<u32>(c.input);
        }
        // A second run with an evaluator kept in scope, because ValueOf needs the one that
        // executed the block.
        IrEvaluator eval{state};
        ASSERT_TRUE(eval.RunBlock(*h.block));
        for (const IR::Inst* inst : h.Find(IR::Opcode::ConvertU32F32)) {
            // The bound is 2^32. The largest 32-bit integer has no exact float and rounds up to
            // 2^32, so scaling 1.0 can reach the bound itself unless that case is handled before
            // the conversion.
            EXPECT_LT(eval.ValueOf(inst->Arg(0)).AsF32(), 4294967296.0f);
        }
    }
}

TEST(GcnExport, RenderTargetsFollowTheirRecords) {
    {
        ExportHarness h;
        h.Emit("exp mrt0 v0, v1, v2, v3 done");
        // The export is recorded in the mask even though the target has no format and no attribute
        // is written.
        EXPECT_EQ(h.info.mrt_mask, 1u);
        EXPECT_TRUE(h.Find(IR::Opcode::SetAttribute).empty());
    }
    {
        // Dual-source blending: MRT1 takes MRT0's record but keeps its own attribute.
        ExportHarness h;
        h.runtime.fs_info.dual_source_blending = 1;
        // Only target 0 gets a record. Its reversed swizzle makes the borrowing visible: MRT1
        // receives 4, 3, 2, 1.
        h.SetTarget(0, 9, 0, 10, 7, {7, 6, 5, 4});
        h.Emit("exp mrt1 v0, v1, v2, v3 done");
        EXPECT_EQ(h.info.mrt_mask, 2u);
        const auto written = h.Written(IR::Attribute::RenderTarget1, {1, 2, 3, 4});
        EXPECT_EQ(written, (std::map<u32, u32>{{0, std::bit_cast<u32>(4.0f)},
                                               {1, std::bit_cast<u32>(3.0f)},
                                               {2, std::bit_cast<u32>(2.0f)},
                                               {3, std::bit_cast<u32>(1.0f)}}));
    }
    {
        // 32-bit A and R: only components 0 and 3; a swizzle naming component 2 skips.
        ExportHarness h;
        // Entry 0 is 6, which names component 2, so component 0 is left out. Entry 3 is 7 and
        // takes the 4.0 from v3.
        h.SetTarget(0, 3, 0, 10, 7, {6, 1, 2, 7});
        h.Emit("exp mrt0 v0, v1, v2, v3 done");
        const auto written = h.Written(IR::Attribute::RenderTarget0, {1, 2, 3, 4});
        EXPECT_EQ(written, (std::map<u32, u32>{{3, std::bit_cast<u32>(4.0f)}}));
    }
    {
        // Compressed halves unpack into two components each; EN bit 0 alone sets two.
        GcnInst inst = DecodeVmemLine("exp mrt0 v0, off, v1, off compr");
        for (const auto& [en, count] : {std::pair{0xFu, 4u}, {0x1u, 2u}}) {
            ExportHarness h;
            h.SetTarget(0, 4);
            // The instruction is decoded once and its enable mask replaced per round, before Emit.
            inst.control.exp.en = en;
            h.Emit(inst);
            LaneState state;
            // The low half is the first component: 0x3C00 is 1.0 and 0x4000 is 2.0.
            state.vgpr[0] = 0x40003C00; // (1.0, 2.0)
            state.vgpr[1] = 0x44004200; // (3.0, 4.0)
            h.Run(state);
            EXPECT_EQ(state.attributes.size(), count);
            for (u32 i = 0; i < count; ++i) {
                EXPECT_EQ(state.attributes[(std::pair{IR::Attribute::RenderTarget0, i})],
                          static_cast<f32>(i + 1));
            }
        }
    }
    {
        // The KosmicKrisp bias applies to 8-bit normalised targets only.
        for (const auto& [data_format, number_format, biased] :
             {std::tuple{10u, 0u, true}, {12u, 7u, false}}) {
            ExportHarness h;
            h.profile.driver_kosmickrisp = true;
            h.SetTarget(0, 9, 0, data_format, number_format);
            h.Emit("exp mrt0 v0, v1, v2, v3 done");
            const auto written = h.Written(IR::Attribute::RenderTarget0, {0.5f, 0.5f, 0.5f, 0.5f});
            // The unbiased target must return exactly 0.5, hence the exact comparison.
            const f32 expected = biased ? 0.5f - std::bit_cast<f32>(0x37039605u) : 0.5f;
            EXPECT_EQ(F(written.at(0)), expected);
        }
    }
}

TEST(GcnExport, DepthPositionsAndParameters) {
    {
        ExportHarness h;
        // With this format the single compressed export yields three attributes, in this order.
        h.runtime.fs_info.z_export_format = 4;
        h.Emit("exp mrtz v0, off, v1, off compr");
        std::vector<IR::Attribute> attrs;
        for (const IR::Inst* inst : h.Find(IR::Opcode::SetAttribute)) {
            attrs.push_back(inst->Arg(0).Attribute());
        }
        EXPECT_EQ(attrs,
                  (std::vector<IR::Attribute>{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                              IR::Attribute::SampleMask}));
    }
    // With SPI_SHADER_Z_FORMAT ZERO a depth export writes nothing, compressed or not.
    for (const char* line :
         {"exp mrtz v0, v1, v2, v3 done vm", "exp mrtz v0, off, v1, off compr"}) {
        SCOPED_TRACE(line);
        ExportHarness h;
        h.runtime.fs_info.z_export_format = 0;
        // The mask claims all four components, so the format alone has to suppress the writes.
        h.runtime.fs_info.mrtz_mask = 0xF;
        h.Emit(line);
        EXPECT_TRUE(h.Find(IR::Opcode::SetAttribute).empty());
    }
    {
        Single h{HwStage::Vertex, SwStage::Vertex};
        // Each entry gives the meaning of one component of pos1. v0 goes nowhere, v1 becomes clip
        // distance 2, v2 the point size and v3 a cull distance, which makes three writes and none
        // to Position1.
        h.runtime.vs_info.outputs[0] = {Output::None, static_cast<Output>(17), Output::PointSize,
                                        Output::CullDist0};
        h.Emit("exp pos1 v0, v1, v2, v3 done");
        LaneState state;
        // Clears the registers, so that v3 is a plain 0 for the cull distance.
        state.vgpr = {};
        state.vgpr[1] = std::bit_cast<u32>(5.0f);
        state.vgpr[2] = std::bit_cast<u32>(6.0f);
        h.Run(state);
        EXPECT_EQ(state.attributes[(std::pair{IR::Attribute::ClipDistance, 2u})], 5.0f);
        EXPECT_EQ(state.attributes[(std::pair{IR::Attribute::PointSize, 0u})], 6.0f);
        EXPECT_EQ(state.attributes.count({IR::Attribute::Position1, 0}), 0u);
        EXPECT_EQ(h.Find(IR::Opcode::SetAttribute).size(), 3u);

        // Primitive emulation drops the point size.
        Single emulated{HwStage::Vertex, SwStage::Vertex};
        emulated.runtime.vs_info.outputs[0] = h.runtime.vs_info.outputs[0];
        emulated.runtime.vs_sw_info.emulate_primitives = 1;
        emulated.Emit("exp pos1 v0, v1, v2, v3 done");
        EXPECT_EQ(emulated.Find(IR::Opcode::SetAttribute).size(), 2u);
    }
    {
        Single h{HwStage::Vertex, SwStage::Vertex};
        h.Emit("exp param2 off, v1, v2, off");
        std::vector<u32> comps;
        for (const IR::Inst* inst : h.Find(IR::Opcode::SetAttribute)) {
            EXPECT_EQ(inst->Arg(0).Attribute(), IR::Attribute::Param2);
            comps.push_back(inst->Arg(2).U32());
        }
        // Components marked off are not written at all, not even with a default.
        EXPECT_EQ(comps, (std::vector<u32>{1, 2}));
    }
    Single h{HwStage::Vertex, SwStage::Vertex};
    EXPECT_DEATH(h.Emit("exp param0 v0, off, off, off compr"),
                 "Compressed exports only supported for render targets");
}

// ---- Vector memory ------------------------------------------------------------------------------

TEST(GcnVectorMemory, BufferAccessesCarryTheirFlags) {
    {
        Single h;
        h.Emit("buffer_load_format_xy v[4:5], v[0:1], s[4:7], s3 idxen offen "
               "offset:12 glc slc");
        const auto loads = h.Find(IR::Opcode::LoadBufferFormatF32);
        ASSERT_EQ(loads.size(), 1u);
        // The instruction's flag word is reinterpreted as the buffer fields packed into it.
        const IR::BufferInstInfo info{loads[0]->Flags<u32>()};
        EXPECT_TRUE(info.index_enable && info.offset_enable && info.glc && info.slc && info.typed);
        EXPECT_EQ(info.imm_offset, 12u);
        EXPECT_EQ(h.VgprWrites(), (std::vector<u32>{4, 5}));
        LaneState state;
        state.vgpr[0] = 3;
        state.vgpr[1] = 40;
        state.sgpr[3] = 500;
        // The evaluator stops at the format load; the address before it is computed.
        IrEvaluator eval{state};
        (void)eval.RunBlock(*h.block);
        // The address keeps its parts separate: index from v0, offset from v1 and the scalar
        // offset from s3. The constant 12 stays in the flags and is not added to any of them.
        const auto address = eval.ValueOf(loads[0]->Arg(1));
        EXPECT_EQ(address.AsU32(0), 3u);
        EXPECT_EQ(address.AsU32(1), 40u);
        EXPECT_EQ(address.AsU32(2), 500u);
    }
    {
        Single h;
        h.Emit("tbuffer_load_format_x v4, v0, s[4:7], dfmt:0, nfmt:7, 0 idxen");
        const IR::BufferInstInfo info{h.Find(IR::Opcode::LoadBufferFormatF32).at(0)->Flags<u32>()};
        EXPECT_TRUE(info.typed);
        EXPECT_EQ(info.dfmt, 0u);
        EXPECT_EQ(info.nfmt, 7u);
    }
    {
        Single h;
        h.Emit("buffer_store_format_x v4, v0, s[4:7], 0 idxen");
        const IR::Inst* store = h.Find(IR::Opcode::StoreBufferFormatF32).at(0);
        const IR::Inst* value = store->Arg(2).Inst();
        ASSERT_EQ(value->GetOpcode(), IR::Opcode::CompositeConstructF32x4);
        // Only x has data; the other three components must be constant zeros rather than whatever
        // v5 to v7 hold.
        for (u32 i = 1; i < 4; ++i) {
            ASSERT_TRUE(value->Arg(i).IsImmediate());
            EXPECT_EQ(value->Arg(i).F32(), 0.0f);
        }
    }
    {
        Single h;
        h.Emit("buffer_atomic_smin_x2 v[2:3], v0, s[4:7], 0 idxen");
        EXPECT_EQ(h.Find(IR::Opcode::BufferAtomicSMin64).size(), 1u);
        // Without glc the old value is not returned, so no register may be written. With glc,
        // below, it replaces the data register v2.
        EXPECT_TRUE(h.VgprWrites().empty());
        h.Emit("buffer_atomic_add v2, v0, s[4:7], 0 idxen glc");
        EXPECT_EQ(h.VgprWrites(), (std::vector<u32>{2}));
        // The increment's wrap bound is its data register.
        h.Emit("buffer_atomic_inc v2, v0, s[4:7], 0 idxen glc");
        const IR::Value bound = h.Find(IR::Opcode::BufferAtomicInc32).at(0)->Arg(2);
        ASSERT_FALSE(bound.IsImmediate());
        EXPECT_EQ(bound.Inst()->GetOpcode(), IR::Opcode::GetVectorRegister);
        EXPECT_EQ(bound.Inst()->Arg(0).VectorReg(), static_cast<IR::VectorReg>(2));
    }
    {
        Single h;
        h.Emit("buffer_load_sbyte v4, v0, s[4:7], 0 offen");
        // The loaded byte has to be sign-extended to 32 bits.
        EXPECT_EQ(h.Find(IR::Opcode::ConvertS32S8).size(), 1u);
    }
}

TEST(GcnVectorMemory, ImageAccessesFollowTheirMasks) {
    {
        Single h;
        h.Emit("image_load v[4:5], v[0:3], s[8:15] dmask:0xa");
        std::vector<u64> comps;
        for (const IR::Inst* inst : h.Find(IR::Opcode::SetVectorRegister)) {
            comps.push_back(Stored(inst).Inst()->Arg(1).U32());
        }
        EXPECT_EQ(h.VgprWrites(), (std::vector<u32>{4, 5}));
        // Mask 0xa has bits 1 and 3 set. Those components are packed into consecutive registers: y
        // into v4 and w into v5.
        EXPECT_EQ(comps, (std::vector<u64>{1, 3}));
    }
    {
        Single h;
        GcnInst inst = DecodeVmemLine("image_store v4, v[0:3], s[8:15] dmask:0x4");
        // Marks the descriptor as 128 bits long; the handle's second argument must then be empty,
        // as checked below.
        inst.control.mimg.r128 = 1;
        h.Emit(inst);
        const IR::Inst* write = h.Find(IR::Opcode::ImageWrite).at(0);
        const IR::Inst* value = write->Arg(4).Inst();
        // Mask 0x4 puts v4 into component 2, and the rest are filled with immediates.
        EXPECT_FALSE(value->Arg(2).IsImmediate());
        EXPECT_TRUE(value->Arg(0).IsImmediate() && value->Arg(1).IsImmediate() &&
                    value->Arg(3).IsImmediate());
        EXPECT_TRUE(IR::TextureInstInfo{write->Flags<u32>()}.descriptor_128);
        EXPECT_TRUE(h.Find(IR::Opcode::ImageHandle).at(0)->Arg(1).IsEmpty());
    }
    {
        Single h;
        h.Emit("image_sample_c v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf");
        const auto writes = h.Find(IR::Opcode::SetVectorRegister);
        ASSERT_EQ(writes.size(), 4u);
        const IR::Value compare = Stored(writes[0]);
        EXPECT_EQ(compare.Inst()->GetOpcode(), IR::Opcode::CompositeExtractF32x4);
        // A depth compare gives one result, which must be repeated in x, y and z as the very same
        // IR value, with w set to the constant 1.0.
        EXPECT_EQ(Stored(writes[1]), compare);
        EXPECT_EQ(Stored(writes[2]), compare);
        EXPECT_EQ(Stored(writes[3]).F32(), 1.0f);
    }
}

// Address VGPRs the sample reads, in order.
std::vector<u32> SampleAddressRegs(const Single& h) {
    // Collects the registers from the sample's arguments 2 to 5, of which the first three are
    // four-component vectors and the last is a single value.
    std::vector<u32> regs;
    const IR::Inst* sample = h.Find(IR::Opcode::ImageSampleRaw).at(0);
    for (size_t arg = 2; arg < 6; ++arg) {
        const IR::Value value = sample->Arg(arg);
        const auto reg_of = [&](const IR::Value& v) {
            // Unused address slots are immediates and are skipped. For the others, two
            // instructions are unwrapped to reach the register read, so this works only for
            // addresses taken unchanged from VGPRs.
            if (!v.IsImmediate()) {
                regs.push_back(static_cast<u32>(v.Inst()->Arg(0).Inst()->Arg(0).VectorReg()));
            }
        };
        if (arg == 5) {
            reg_of(value);
            continue;
        }
        for (size_t i = 0; i < 4; ++i) {
            reg_of(value.Inst()->Arg(i));
        }
    }
    return regs;
}

TEST(GcnVectorMemory, SamplesReadTheirAddressRegisters) {
    struct Case {
        std::string_view line;
        u32 num_addrs;
        bool derivatives;
    };
    // The counts go beyond the four registers in the text: 11 means v8 to v18. They fit 4
    // coordinates, 6 derivatives and 1 for an offset or compare value: 1 + 6 + 4, 1 + 4 and 6 + 4.
    const Case cases[] = {
        {"image_sample_d_o v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf", 11, true},
        {"image_sample_c v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf", 5, false},
        // Coarse derivatives are derivatives too, not coordinates.
        {"image_sample_cd v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Single h;
        h.Emit(c.line);
        std::vector<u32> expected;
        for (u32 i = 0; i < c.num_addrs; ++i) {
            expected.push_back(8 + i);
        }
        EXPECT_EQ(SampleAddressRegs(h), expected);
        const IR::TextureInstInfo info{h.Find(IR::Opcode::ImageSampleRaw).at(0)->Flags<u32>()};
        EXPECT_EQ(info.derivatives, c.derivatives ? 1u : 0u);
        EXPECT_FALSE(h.info.translation_failed);
    }
}

TEST(GcnVectorMemory, GathersTakeOneComponent) {
    Single h;
    h.Emit("image_gather4 v[4:7], v[8:11], s[8:15], s[16:19] dmask:0x4");
    const IR::TextureInstInfo info{h.Find(IR::Opcode::ImageSampleRaw).at(0)->Flags<u32>()};
    EXPECT_TRUE(info.gather);
    // The mask selects the component by its bit: 0x4 is bit 2. The result still fills four
    // registers, unlike a load, where the mask sets the count.
    EXPECT_EQ(info.gather_component, 2u);
    EXPECT_EQ(h.VgprWrites(), (std::vector<u32>{4, 5, 6, 7}));

    GcnInst bad = DecodeVmemLine("image_gather4 v[4:7], v[8:11], s[8:15], s[16:19] dmask:0x4");
    // Two bits name two components, which a gather cannot return.
    bad.control.mimg.dmask = 3;
    Single other;
    EXPECT_DEATH(other.Emit(bad), "Unexpected bits in gather dmask");
}

// ---- Interpolation ------------------------------------------------------------------------------

struct InterpHarness : Single {
    InterpHarness() : Single{HwStage::Fragment, SwStage::Fragment} {
        runtime.fs_info.addr_flags = 1u << 2; // smooth centroid in v0-v1
        // Makes attr3 valid and leaves attribute 40 out of range for the refusal test.
        runtime.fs_info.num_inputs = 32;
    }
};

TEST(GcnInterpolation, PairBecomesOneAttributeRead) {
    InterpHarness h;
    h.Emit("v_interp_p1_f32 v2, v0, attr3.w");
    // The first half of the pair emits nothing; the read appears once the second half arrives.
    EXPECT_TRUE(h.block->empty());
    h.Emit("v_interp_p2_f32 v2, v1, attr3.w");
    const auto reads = h.Find(IR::Opcode::GetAttribute);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->Arg(0).Attribute(), IR::Attribute::Param3);
    EXPECT_EQ(reads[0]->Arg(1).U32(), 3u);
    // The low byte is the interpolation mode, which the tests below isolate with 0xFF. The whole
    // value here is 0x501.
    EXPECT_EQ(h.info.fs_interpolation[3], 1 | 5 << 8);
}

TEST(GcnInterpolation, DefaultsFlatAndPerVertexInputs) {
    {
        InterpHarness h;
        // This record makes the input a default. No Param3 is seeded in the state, so the 1.0 for
        // w comes from the record.
        h.runtime.fs_info.inputs[3] = {0, 1, 0, 1};
        h.Emit("v_interp_p1_f32 v2, v0, attr3.w");
        h.Emit("v_interp_p2_f32 v2, v1, attr3.w");
        LaneState state;
        h.Run(state);
        EXPECT_EQ(F(state.vgpr[2]), 1.0f);
    }
    {
        InterpHarness h;
        h.profile.supports_fragment_barycentric = true;
        h.Emit("v_interp_mov_f32 v2, p20, attr3.y");
        LaneState state;
        state.attributes[{IR::Attribute::Param3, 1}] = 10.0f;
        h.Run(state);
        EXPECT_EQ(h.info.fs_interpolation[3] & 0xFF, 3);
        const auto reads = h.Find(IR::Opcode::GetAttribute);
        ASSERT_EQ(reads.size(), 2u);
        // p20 is a difference between vertices, so the attribute is read at vertex 2 and then at
        // vertex 0.
        EXPECT_EQ(reads[0]->Arg(2).U32(), 2u);
        EXPECT_EQ(reads[1]->Arg(2).U32(), 0u);
    }
    {
        InterpHarness h;
        h.Emit("v_interp_mov_f32 v2, p0, attr3.y");
        // Without barycentric support in the profile, p0 selects mode 4 instead of the per-vertex
        // mode 3 above.
        EXPECT_EQ(h.info.fs_interpolation[3] & 0xFF, 4);
    }
}

TEST(GcnInterpolationDeathTest, OutOfRangeGuestNumbersAreRefused) {
    InterpHarness h;
    // Only VGPRs 0-15 can hold barycentrics.
    EXPECT_DEATH(h.Emit("v_interp_p2_f32 v2, v20, attr3.w"), "out of range");
    GcnInst inst = DecodeVmemLine("v_interp_p2_f32 v2, v1, attr3.w");
    inst.control.vintrp.attr = 40;
    InterpHarness other;
    // An attribute beyond num_inputs throws Refused, which a caller can catch, whereas the bad
    // register and selector end the process.
    EXPECT_THROW(other.Emit(inst), Refused);
    GcnInst mov = DecodeVmemLine("v_interp_mov_f32 v2, p0, attr3.y");
    mov.src[0].code = 3;
    InterpHarness third;
    EXPECT_DEATH(third.Emit(mov), "Invalid V_INTERP_MOV_F32 selector 3");
}

} // namespace
} // namespace Shader::Gcn::Test
