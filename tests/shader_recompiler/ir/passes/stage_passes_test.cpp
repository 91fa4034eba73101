/*
 * These tests build small IR programs by hand, run stage-dependent optimization passes over them
 * and check what is left. The passes cover shared memory lowering, ring buffer accesses,
 * tessellation and the collection of shader info. A test sets the stage, emits instructions into
 * blocks, runs the pass and then counts opcodes or inspects operands; many also execute the result
 * in an evaluator, so that a rewrite has to keep the values as well as change the shape. Tests
 * that loop over cases share one fixture, so they release the pools and clear the block list
 * before building again. The hull and domain tests run the preprocess step before the transform,
 * because it records the strides and bases in the runtime info that both steps take.
 */
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/refusal.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"
#include "support/ir_program_fixture.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;
using ::Shader::Test::IrEvaluator;
using ::Shader::Test::LaneState;

// Adds the stage setup, opcode counting and evaluation that the tests share. The program, its info
// and the pools come from the base fixture.
class StagePassTest : public ::Shader::Test::IrProgramTest {
protected:
    // Writes the stage into both structures, because SharedMemorySimplifyPass gets no runtime info
    // while other passes get both. Setting one alone would describe two different shaders.
    void SetStage(HwStage hw, SwStage sw) {
        info.stage = hw;
        info.l_stage = sw;
        runtime_info.hw_stage = hw;
        runtime_info.l_stage = sw;
    }
    // Walks program.blocks, so an instruction in a block that is not on that list is not counted.
    // Passes that rewrite an instruction in place change the count without changing the block's
    // size.
    size_t Count(Opcode op) const {
        size_t count = 0;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                count += inst.GetOpcode() == op;
            }
        }
        return count;
    }
    // Reports the evaluator's message through a non-fatal check and returns the result as well, so
    // callers wrap it in ASSERT_TRUE to stop before they read a state that was only partly
    // computed.
    bool Run(LaneState& state) {
        IrEvaluator evaluator{state};
        const bool ok = evaluator.Run(program);
        EXPECT_TRUE(ok) << evaluator.Error();
        return ok;
    }

    // Both keep their values between the iterations of a loop inside a test, so a case that
    // depends on a field has to set it again.
    RuntimeInfo runtime_info;
    Profile profile;
};

// --- Shared memory ---------------------------------------------------------------------------

TEST_F(StagePassTest, Shared16BitAccessesBecomeWordAtomicsAndLoads) {
    // The simplify pass runs with the compute stage set; SharedPassesLeaveOtherStagesAlone checks
    // the same 16-bit write with a vertex stage.
    SetStage(HwStage::Compute, SwStage::Compute);
    Block* block = NewBlock();
    IREmitter ir{*block};
    // Byte 6 is the upper half of the word at byte 4, so this covers the case where the value has
    // to be shifted into place. The load reads the same half back through a separate path.
    ir.WriteShared(16, ir.Imm16(0xBEEF), ir.Imm32(6u));
    const Value loaded = ir.LoadShared(16, false, ir.Imm32(6u));
    ir.SetVectorReg(VectorReg{0}, ir.UConvert(32, U16{loaded}));
    SharedMemorySimplifyPass(program, profile);
    CheckUses();
    EXPECT_EQ(Count(Opcode::WriteSharedU16), 0u);
    // The other half of the word is never rewritten with a plain store.
    EXPECT_EQ(Count(Opcode::WriteSharedU32), 0u);
    // The And clears the target half and the Or puts the new bits in. Both are atomic, so another
    // invocation that writes the neighbouring half in between does not lose its value, as it would
    // with a load and a full store.
    EXPECT_EQ(Count(Opcode::SharedAtomicAnd32), 1u);
    EXPECT_EQ(Count(Opcode::SharedAtomicOr32), 1u);
    LaneState state;
    const u32 before = 0x11112222;
    // Both halves start nonzero to show which one changes: 0x11112222 keeps its low 0x2222 and
    // takes 0xBEEF on top, giving 0xBEEF2222.
    std::memcpy(state.lds.data() + 4, &before, 4);
    ASSERT_TRUE(Run(state));
    u32 word{};
    std::memcpy(&word, state.lds.data() + 4, 4);
    EXPECT_EQ(word, 0xBEEF2222u);
    EXPECT_EQ(state.vgpr[0], 0xBEEFu);
    // With only 32-bit accesses left, LDS stays workgroup memory.
    runtime_info.cs_info.shared_memory_size = 1024;
    // The 1024 bytes used are well under this limit, so size gives no reason to move the memory
    // either.
    profile.max_shared_memory_size = 32768;
    SharedMemoryToStoragePass(program, runtime_info, profile);
    EXPECT_EQ(info.buffers.size(), 0u);
}

// Without a 64-bit atomic the 64-bit accesses split into 32-bit ones and shared memory keeps a
// single width. With one they have to stay whole, because the atomic needs the same memory seen as
// 64-bit elements.
TEST_F(StagePassTest, Shared64BitSplitUnlessAnAtomicNeedsIt) {
    for (const bool with_atomic : {false, true}) {
        SCOPED_TRACE(with_atomic);
        // The blocks and instructions of the previous round live in these pools, so the program's
        // block list is emptied along with them. The buffers are cleared too, so that the count
        // checked at the end starts from zero.
        pools.ReleaseContents();
        program.blocks.clear();
        info.buffers.clear();
        SetStage(HwStage::Compute, SwStage::Compute);
        Block* block = NewBlock();
        IREmitter ir{*block};
        ir.WriteShared(64, ir.Imm64(u64{0x1122334455667788}), ir.Imm32(8u));
        ir.WriteShared(32, ir.Imm32(5u), ir.Imm32(16u));
        // The atomic works on byte 24, which no other access touches. Its mere presence decides
        // the outcome, not an overlap with the stored value.
        if (with_atomic) {
            static_cast<void>(ir.SharedAtomicIAdd(ir.Imm32(24u), ir.Imm64(u64{1}), false));
        }
        // Takes the upper half of the loaded value, which shows whether a split keeps the order of
        // the halves: 0x1122334455667788 must give 0x11223344, not 0x55667788.
        ir.SetVectorReg(VectorReg{0},
                        U32{ir.CompositeExtract(ir.UnpackUint2x32(U64{ir.LoadShared(64, false,
                                                                                 ir.Imm32(8u))}),
                                            1)});
        SharedMemorySimplifyPass(program, profile);
        CheckUses();
        EXPECT_EQ(Count(Opcode::WriteSharedU64), with_atomic ? 1u : 0u);
        EXPECT_EQ(Count(Opcode::LoadSharedU64), with_atomic ? 1u : 0u);
        LaneState state;
        // Evaluated before the storage pass runs, so the value check covers the simplify pass by
        // itself.
        ASSERT_TRUE(Run(state));
        EXPECT_EQ(state.vgpr[0], 0x11223344u);
        // Mixed widths on a device without explicit layout move LDS into a buffer.
        runtime_info.cs_info.shared_memory_size = 1024;
        profile.max_shared_memory_size = 32768;
        SharedMemoryToStoragePass(program, runtime_info, profile);
        ASSERT_EQ(info.buffers.size(), with_atomic ? 1u : 0u);
        if (with_atomic) {
            EXPECT_EQ(info.buffers[0].buffer_kind, BufferType::SharedMemory);
            // The one buffer carries both element types: U32 from the write at byte 16 and U64
            // from the accesses that stayed whole.
            EXPECT_EQ(info.buffers[0].used_types,
                      static_cast<u32>(Type::U32) | static_cast<u32>(Type::U64));
        }
    }
}

// Once shared memory lives in a buffer, workgroups no longer have separate copies, so the offsets
// must include the workgroup index times the shared memory size.
TEST_F(StagePassTest, SharedToStorageSlicesPerWorkgroup) {
    SetStage(HwStage::Compute, SwStage::Compute);
    Block* block = NewBlock();
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(0xCAFEF00Du), ir.Imm32(12u));
    // Byte 14 is the upper half of the word stored at byte 12, so the load must return 0xCAFE from
    // 0xCAFEF00D. That holds only if the 16-bit and the 32-bit index reach the same bytes.
    const Value half = ir.LoadShared(16, false, ir.Imm32(14u));
    ir.SetVectorReg(VectorReg{0}, ir.UConvert(32, U16{half}));
    // The size of 65536 exceeds the limit of 32768 and forces the move. Explicit layout is
    // switched on below, so the mixed access widths are not the reason here.
    runtime_info.cs_info.shared_memory_size = 65536;
    profile.max_shared_memory_size = 32768;
    profile.supports_workgroup_explicit_memory_layout = true;
    SharedMemoryToStoragePass(program, runtime_info, profile);
    CheckUses();
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(Count(Opcode::WriteSharedU32) + Count(Opcode::LoadSharedU16), 0u);
    // A 32-bit access at LDS byte a of workgroup w uses element (w * size + a) >> 2, a 16-bit
    // one element (w * size + a) >> 1, so both reach the same buffer bytes.
    LaneState state;
    // Attributes are held as floats, so the integer index 2 goes in by its bit pattern. A nonzero
    // index is needed, since index 0 would hide a missing workgroup offset.
    state.attributes[{Attribute::WorkgroupIndex, 0}] = std::bit_cast<f32>(2u);
    state.buffers[0].resize(4 * 65536);
    IrEvaluator evaluator{state};
    ASSERT_TRUE(evaluator.Run(program)) << evaluator.Error();
    u32 stored = 0;
    // Workgroup 2 starts at byte 131072, so the word is at byte 131084, element 32771 of the
    // 32-bit view. The half at byte 131086 is element 65543 of the 16-bit view.
    std::memcpy(&stored, state.buffers[0].data() + 2 * 65536 + 12, sizeof(stored));
    EXPECT_EQ(stored, 0xCAFEF00Du);
    EXPECT_EQ(state.vgpr[0], 0xCAFEu);
    EXPECT_EQ(Count(Opcode::StoreBufferU32), 1u);
    EXPECT_EQ(Count(Opcode::LoadBufferU16), 1u);
}

// The 16-bit write would be rewritten in a compute shader, and the size is the one that forces a
// buffer in the previous test. In a vertex shader neither pass may act on them.
TEST_F(StagePassTest, SharedPassesLeaveOtherStagesAlone) {
    SetStage(HwStage::Vertex, SwStage::Vertex);
    Block* block = NewBlock();
    IREmitter ir{*block};
    ir.WriteShared(16, ir.Imm16(1), ir.Imm32(2u));
    runtime_info.cs_info.shared_memory_size = 65536;
    SharedMemorySimplifyPass(program, profile);
    SharedMemoryToStoragePass(program, runtime_info, profile);
    EXPECT_EQ(Count(Opcode::WriteSharedU16), 1u);
    EXPECT_EQ(info.buffers.size(), 0u);
}

// A workgroup of 64x1x1 has 64 invocations and fits one wave, so the pass adds barriers between
// its accesses. A workgroup of 8x8x2 has 128, more than one wave, and gets none.
TEST_F(StagePassTest, BarriersForOneWaveWorkgroup) {
    struct Case {
        std::array<u32, 3> size;
        size_t barriers;
    };
    for (const Case& c : {Case{{64, 1, 1}, 3}, Case{{8, 8, 2}, 0}}) {
        pools.ReleaseContents();
        program.blocks.clear();
        program.syntax_list.clear();
        SetStage(HwStage::Compute, SwStage::Compute);
        Block* block = NewBlock();
        IREmitter ir{*block};
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        ir.SetVectorReg(VectorReg{0}, U32{ir.LoadShared(32, false, ir.Imm32(4u))});
        ir.WriteShared(32, ir.Imm32(2u), ir.Imm32(8u));
        ir.Epilogue();
        // The block is also entered in the syntax list, which describes the program as one
        // unconditional block. The list is emptied at the start of the round, so no node is left
        // pointing at a released block.
        program.syntax_list.push_back({.data = {.block = block},
                                       .type = AbstractSyntaxNode::Type::Block});
        runtime_info.cs_info.shared_memory_size = 64;
        runtime_info.cs_info.workgroup_size = c.size;
        profile.needs_shared_memory_barriers = true;
        SharedMemoryBarrierPass(program, runtime_info, profile);
        EXPECT_EQ(Count(Opcode::Barrier), c.barriers);
        if (c.barriers != 0) {
            // The count alone would not show placement. A barrier goes directly before the next
            // access of the other kind, which is why the register write stays ahead of the second
            // one, and a last barrier follows the final write before the epilogue.
            std::vector<Opcode> order;
            for (const Inst& inst : *block) {
                order.push_back(inst.GetOpcode());
            }
            const std::vector<Opcode> expected{
                Opcode::WriteSharedU32, Opcode::Barrier,        Opcode::LoadSharedU32,
                Opcode::SetVectorRegister, Opcode::Barrier,     Opcode::WriteSharedU32,
                Opcode::Barrier,        Opcode::Epilogue};
            EXPECT_EQ(order, expected);
        }
    }
}

// The local id reaches the comparison through an addition, so the check has to follow operands
// back to their source. The workgroup id is the same for the whole workgroup, and an immediate has
// no source at all; neither counts as divergent.
TEST_F(StagePassTest, DivergenceComesFromLocalInvocationId) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U1 lane_cond = ir.IEqual(ir.IAdd(ir.GetAttributeU32(Attribute::LocalInvocationId),
                                           ir.Imm32(1u)),
                                   ir.Imm32(3u));
    const U1 uniform_cond = ir.IEqual(ir.GetAttributeU32(Attribute::WorkgroupId), ir.Imm32(3u));
    EXPECT_TRUE(IsDivergent(lane_cond));
    EXPECT_FALSE(IsDivergent(uniform_cond));
    EXPECT_FALSE(IsDivergent(ir.Imm1(true)));
}

// --- Ring access elimination -----------------------------------------------------------------

u32 RingFlags(u32 offset, bool ring = true) {
    // A store with both glc and slc set is taken as a ring access. With ring false the same store
    // is ordinary and must survive the pass. The immediate offset is in bytes.
    BufferInstInfo flags{};
    flags.imm_offset = offset;
    flags.glc = ring;
    flags.slc = ring;
    return flags.raw;
}

// Ring bytes 0 to 15 hold Position0 and the parameters follow in steps of 16. Offset 0 is
// therefore Position0 component 0, and offset 20 is Param0 component 1, since (20 - 16) / 4 = 1.
TEST_F(StagePassTest, ExportShaderRingStoresBecomeOutputs) {
    SetStage(HwStage::Export, SwStage::Vertex);
    runtime_info.es_info.ring_item_size = 8;
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(std::bit_cast<u32>(1.5f)), RingFlags(0));
    ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(std::bit_cast<u32>(2.5f)), RingFlags(20));
    // This store lacks the ring flags, so it is the single buffer store expected to remain. The
    // evaluator executes it too, which is why buffer 0 gets backing memory below.
    ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(7u), RingFlags(24, false));
    RingAccessElimination(program, runtime_info);
    CheckUses();
    EXPECT_EQ(Count(Opcode::StoreBufferU32), 1u);
    LaneState state;
    state.buffers[0].resize(64);
    ASSERT_TRUE(Run(state));
    EXPECT_EQ((state.attributes[{Attribute::Position0, 0}]), 1.5f);
    EXPECT_EQ((state.attributes[{Attribute::Param0, 1}]), 2.5f);
}

// The item size counts dwords, so 8 covers bytes 0 to 31 and offset 32 is the first one outside.
// The pass runs in the death test's child process, which leaves this process's program as built.
TEST_F(StagePassTest, ExportShaderRingStorePastItemSizeIsFatal) {
    SetStage(HwStage::Export, SwStage::Vertex);
    runtime_info.es_info.ring_item_size = 8;
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(1u), RingFlags(32));
    EXPECT_DEATH(RingAccessElimination(program, runtime_info), "Assertion Failed!");
}

// A local shader hands its outputs over through shared memory, where parameters start at byte 0
// with no position slot before them. The 64-bit write at byte 12 crosses an attribute border: its
// low half is Param0 component 3, its high half at byte 16 is Param1 component 0.
TEST_F(StagePassTest, LocalShaderLdsWritesBecomeParams) {
    SetStage(HwStage::Local, SwStage::Vertex);
    Block* block = NewBlock();
    IREmitter ir{*block};
    const u64 data = (u64{std::bit_cast<u32>(4.0f)} << 32) | std::bit_cast<u32>(3.0f);
    ir.WriteShared(64, ir.Imm64(data), ir.Imm32(12u));
    RingAccessElimination(program, runtime_info);
    CheckUses();
    EXPECT_EQ(Count(Opcode::WriteSharedU64), 0u);
    LaneState state;
    ASSERT_TRUE(Run(state));
    EXPECT_EQ((state.attributes[{Attribute::Param0, 3}]), 3.0f);
    EXPECT_EQ((state.attributes[{Attribute::Param1, 0}]), 4.0f);
}

// s_mov_b32 vcc_hi, 0x1000; buffer_load_dword v4, v0, s[4:7], 0 offen;
// exp param0 v4, off, off, off; s_endpgm: one dword per vertex, no vertex count.
constexpr std::array<u32, 7> ONE_LOAD_COPY_SHADER{0xBEEB03FF, 0x00001000, 0xE0301000, 0x80010400,
                                                  0xF8000201, 0x00000004, 0xBF810000};

// The address carries 8 for the vertex and 0x500 for the attribute. The expected vertex is 8 / 4 =
// 2. 0x500 is 5 * 256; with four components to an attribute and position first, step 5 is Param0
// component 1.
TEST_F(StagePassTest, GeometryRingReadBecomesInput) {
    SetStage(HwStage::Geometry, SwStage::Geometry);
    runtime_info.gs_info.copy_shader_code = ONE_LOAD_COPY_SHADER.data();
    // The size is the number of dwords in the array, not a byte count.
    runtime_info.gs_info.copy_shader_size = ONE_LOAD_COPY_SHADER.size();
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u), ir.Imm32(0x500u));
    const Value read = ir.LoadBufferU32(1, ir.Imm32(0u), address, RingFlags(0));
    ir.SetVectorReg(VectorReg{0}, U32{read});
    RingAccessElimination(program, runtime_info);
    CheckUses();
    // The input read is a new instruction, so it has to be searched for in the block.
    Inst* get = nullptr;
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::GetAttribute) {
            get = &inst;
        }
    }
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->Arg(0).Attribute(), Attribute::Param0);
    EXPECT_EQ(get->Arg(1).U32(), 1u);
    EXPECT_EQ(get->Arg(2).U32(), 2u);
    // The load itself became the bit cast, so its users keep their operand and still see an
    // integer, although the attribute read yields a float.
    EXPECT_EQ(read.Inst()->GetOpcode(), Opcode::BitCastU32F32);
}

// The copy shader states no vertex count, so the recorded count stays 0. The store at offset 0
// must still find Param0 component 0, so the mapping from offset to attribute cannot rely on a
// nonzero count.
TEST_F(StagePassTest, GeometryRingStoreWithZeroVertexCounts) {
    SetStage(HwStage::Geometry, SwStage::Geometry);
    runtime_info.gs_info.copy_shader_code = ONE_LOAD_COPY_SHADER.data();
    runtime_info.gs_info.copy_shader_size = ONE_LOAD_COPY_SHADER.size();
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(std::bit_cast<u32>(6.0f)), RingFlags(0));
    RingAccessElimination(program, runtime_info);
    CheckUses();
    EXPECT_EQ(info.gs_copy_data.copy_output_vertices, 0u);
    EXPECT_EQ(Count(Opcode::StoreBufferU32), 0u);
    LaneState state;
    ASSERT_TRUE(Run(state));
    EXPECT_EQ((state.attributes[{Attribute::Param0, 0}]), 6.0f);
}

TEST_F(StagePassTest, GeometryRingStoreWrapsAtTheRingSize) {
    // Two vertices of one dword: a ring of 8 bytes, so offsets 8 and 16 are offset 0 again.
    for (const u32 offset : {8u, 16u}) {
        SCOPED_TRACE(offset);
        pools.ReleaseContents();
        program.blocks.clear();
        SetStage(HwStage::Geometry, SwStage::Geometry);
        runtime_info.gs_info.copy_shader_code = ONE_LOAD_COPY_SHADER.data();
        runtime_info.gs_info.copy_shader_size = ONE_LOAD_COPY_SHADER.size();
        // Two vertices times one dword times four bytes give the 8-byte ring. Offset 16 passes the
        // end twice, so it checks a real remainder where one subtraction would leave 8.
        runtime_info.gs_info.output_vertices = 2;
        runtime_info.gs_info.vert_item_size = 1;
        Block* block = NewBlock();
        IREmitter ir{*block};
        const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(std::bit_cast<u32>(6.0f)),
                          RingFlags(offset));
        RingAccessElimination(program, runtime_info);
        CheckUses();
        EXPECT_EQ(Count(Opcode::StoreBufferU32), 0u);
        LaneState state;
        ASSERT_TRUE(Run(state));
        EXPECT_EQ((state.attributes[{Attribute::Param0, 0}]), 6.0f);
    }
}

// The program holds both forms the pass rewrites elsewhere, a flagged ring store and a shared
// memory write. For these four stages both must still be there afterwards.
TEST_F(StagePassTest, RingPassLeavesOtherStagesAlone) {
    for (const HwStage stage :
         {HwStage::Vertex, HwStage::Hull, HwStage::Fragment, HwStage::Compute}) {
        pools.ReleaseContents();
        program.blocks.clear();
        SetStage(stage, SwStage::Vertex);
        Block* block = NewBlock();
        IREmitter ir{*block};
        const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        ir.StoreBufferU32(1, ir.Imm32(0u), address, ir.Imm32(1u), RingFlags(0));
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        RingAccessElimination(program, runtime_info);
        EXPECT_EQ(Count(Opcode::StoreBufferU32), 1u);
        EXPECT_EQ(Count(Opcode::WriteSharedU32), 1u);
    }
}

// --- Tessellation --------------------------------------------------------------------------

class HullTest : public StagePassTest {
protected:
    // Prepares a hull shader whose constant buffer is real host memory. The first four user data
    // registers form a buffer descriptor that points at the constants member, so the pass can read
    // strides and bases from it.
    void SetUp() override {
        SetStage(HwStage::Hull, SwStage::TessellationControl);
        // With 3 control points of 16 bytes, the outputs take bytes 64 to 111 and end before the
        // patch constants at 128, so an address belongs to one region only.
        constants.ls_stride = 16;
        constants.hs_cp_stride = 16;
        constants.hs_output_base = 64;
        constants.patch_const_base = 128;
        const u64 base = reinterpret_cast<u64>(&constants);
        // The address is split into a low dword and 16 high bits. The mask keeps pointer bits out
        // of the descriptor fields that share the second dword. Since the address is stored and
        // not the contents, a test may still change constants before it runs the pass.
        user_data = {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFFFF, 0, 0};
        info.user_data = user_data;
        runtime_info.hs_info.num_output_cps = 3;
        runtime_info.hs_info.tess_type = 1;
        // What the driver writes: the tessellator's whole range.
        runtime_info.hull_info.min_tess_level = 0.0f;
        runtime_info.hull_info.max_tess_level = 64.0f;
    }
    // Emits four new user data reads on each call, so two handles are different values that name
    // the same registers. The block must be the one that uses the result.
    Value Handle(IREmitter& ir) {
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}), ir.GetUserData(ScalarReg{1}),
                                     ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
    }

    TessellationDataConstantBuffer constants{};
    std::array<u32, 4> user_data{};
};

// Follows a hull shader's three kinds of output through both steps: a control point write, a patch
// constant write and the store of the tessellation factors.
TEST_F(HullTest, OutputWritesAndFactorStoresBecomeInterfaceWrites) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value handle = Handle(ir);
    const U32 stride = ir.ReadConstBuffer(handle, ir.Imm32(1u), 0);
    const U32 out_base = ir.ReadConstBuffer(handle, ir.Imm32(3u), 0);
    // Bits 8 to 12 of the packed attribute are the control point being written. The preprocess
    // step recognises this extraction and puts the invocation id in its place.
    const U32 invocation = ir.BitFieldExtract(
        ir.GetAttributeU32(Attribute::PackedHullInvocationInfo), ir.Imm32(8u), ir.Imm32(5u));
    // The address is invocation * 16 + 64 + 4, in the form compiled shaders use: control point
    // times stride, plus the output base, plus an offset within the point. Byte 4 is component 1
    // of the first attribute.
    const U32 address{ir.IAdd(U32{ir.IAdd(U32{ir.IMul(invocation, stride)}, out_base)},
                              ir.Imm32(4u))};
    ir.WriteShared(32, ir.Imm32(std::bit_cast<u32>(1.0f)), address);
    const U32 patch_address{
        ir.IAdd(ir.ReadConstBuffer(handle, ir.Imm32(5u), 0), ir.Imm32(8u))};
    ir.WriteShared(32, ir.Imm32(std::bit_cast<u32>(2.0f)), patch_address);
    // Dword 4 is not a stride or base used in the addresses above. Its read must stay a buffer
    // read, which shows that the pass does not replace whatever comes from this buffer.
    const U32 untouched = ir.ReadConstBuffer(handle, ir.Imm32(4u), 0);
    ir.SetVectorReg(VectorReg{0}, untouched);
    const Value factor_address = ir.CompositeConstruct(
        ir.Imm32(0u), ir.Imm32(0u), ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
    const Value factors = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u),
                                                ir.Imm32(4u));
    ir.StoreBufferU32(4, ir.Imm32(0u), factor_address, factors, 0);
    // There is one block, so its post order is the block list itself. The preprocess step needs
    // the list filled before it runs.
    program.post_order_blocks = program.blocks;

    TessellationPreprocess(program, runtime_info);
    // The descriptor was found directly in the user data, starting at register 0. The values
    // checked next are those SetUp stored in constants, read through that descriptor.
    EXPECT_EQ(info.tess_consts_ptr_base, TESS_CONSTS_IN_USER_DATA);
    EXPECT_EQ(info.tess_consts_dword_offset, 0);
    EXPECT_EQ(runtime_info.hs_info.output_cp_stride, 16u);
    EXPECT_EQ(runtime_info.hs_info.input_cp_stride, 16u);
    EXPECT_EQ(runtime_info.hs_info.output_cp_base, 64u);
    EXPECT_EQ(untouched.Inst()->GetOpcode(), Opcode::ReadConstBuffer);
    EXPECT_FALSE(invocation.Inst()->HasUses()); // InvocationId replaced the packed field

    // Runs second, because it takes the strides and bases that the previous step left in the
    // runtime info.
    HullShaderTransform(program, runtime_info);
    CheckUses();
    EXPECT_EQ(Count(Opcode::WriteSharedU32), 0u);
    EXPECT_EQ(Count(Opcode::SetTcsGenericAttribute), 1u);
    EXPECT_EQ(Count(Opcode::StoreBufferU32x4), 0u);
    std::vector<u32> patches;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::SetPatch) {
            patches.push_back(static_cast<u32>(inst.Arg(0).Patch()));
        }
    }
    // Triangle factors: the fourth goes to the inner level; the patch constant at byte 8.
    EXPECT_EQ(patches, (std::vector<u32>{8, 0, 1, 2, 4}));
}

// Factors loaded from a table with one vector load and stored as they came: the store's data is
// the loaded vector itself once its elements' construct is folded.
TEST_F(HullTest, FactorStoreOfALoadedVectorTakesItsElements) {
    // With type 2 the four stored values go to patches 0 to 3. Type 1 in the previous test sent
    // the fourth one to patch 4 instead.
    runtime_info.hs_info.tess_type = 2;
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value handle = Handle(ir);
    // Gives the preprocess step a read of the constant buffer used as a shared memory address,
    // without which it could not locate the constants.
    ir.WriteShared(32, ir.Imm32(0u), ir.ReadConstBuffer(handle, ir.Imm32(3u), 0));
    const Value zero = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value table = ir.LoadBufferU32(4, handle, zero, 0);
    const Value factor_address = ir.CompositeConstruct(
        ir.Imm32(0u), ir.Imm32(0u), ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
    ir.StoreBufferU32(4, ir.Imm32(0u), factor_address,
                      ir.CompositeConstruct(ir.CompositeExtract(table, 0),
                                            ir.CompositeExtract(table, 1),
                                            ir.CompositeExtract(table, 2),
                                            ir.CompositeExtract(table, 3)),
                      0);
    program.post_order_blocks = program.blocks;
    TessellationPreprocess(program, runtime_info);
    HullShaderTransform(program, runtime_info);
    CheckUses();
    std::vector<u32> patches;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() != Opcode::SetPatch) {
            continue;
        }
        patches.push_back(static_cast<u32>(inst.Arg(0).Patch()));
        // The factor is element k of the loaded vector, taken as a float.
        const Inst* factor = inst.Arg(1).Inst();
        ASSERT_EQ(factor->GetOpcode(), Opcode::BitCastF32U32);
        const Inst* element = factor->Arg(0).Inst();
        ASSERT_EQ(element->GetOpcode(), Opcode::CompositeExtractU32x4);
        EXPECT_EQ(element->Arg(0).Inst(), table.Inst());
        // The patch was appended just above, so the size minus one is the index of this factor,
        // and it must equal the element taken from the vector.
        EXPECT_EQ(element->Arg(1), Value{static_cast<u32>(patches.size() - 1)});
    }
    EXPECT_EQ(patches, (std::vector<u32>{0, 1, 2, 3}));
}

// The factors the hull stores are what the tessellator draws: clamped to the level registers,
// rounded up to a power of two with pow2 partitioning; a culling factor stays as it is.
TEST_F(HullTest, FactorsAreClampedAndRoundedAsTheTessellatorDraws) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* name;
        f32 min, max;
        u32 partitioning;
        std::array<f32, 4> stored, drawn;
    };
    // In the last row 4.5 is inside the range 2 to 5 and rounds to 8, above the maximum, and 9 is
    // first clamped to 5 and then rounded to 8. This fixes the order as clamp first, then round.
    // Zero, negative and NaN factors cull the patch, so they must not be raised to the minimum.
    const Case cases[] = {
        {"whole range", 0, 64, 0, {0.5f, 3, 63.5f, 100}, {0.5f, 3, 63.5f, 100}},
        {"clamped", 2, 5, 0, {1, 3, 5, 9}, {2, 3, 5, 5}},
        {"culling factors", 2, 5, 2, {0, -1, nan, 2.5f}, {0, -1, nan, 2.5f}},
        {"pow2", 0, 64, 1, {3, 4, 1.5f, 33}, {4, 4, 2, 64}},
        {"pow2 of the clamped", 2, 5, 1, {1, 4.5f, 9, 0}, {2, 8, 8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pools.ReleaseContents();
        program.blocks.clear();
        // Drops the location found in the previous round, so that the preprocess step searches the
        // new program.
        info.tess_consts_dword_offset = -1;
        runtime_info.hs_info.tess_type = 2;
        runtime_info.hull_info.min_tess_level = c.min;
        runtime_info.hull_info.max_tess_level = c.max;
        runtime_info.hull_info.tess_partitioning = c.partitioning;
        Block* block = NewBlock();
        IREmitter ir{*block};
        // An input control point read: how the pass finds the tessellation constants.
        (void)ir.LoadShared(32, false, ir.ReadConstBuffer(Handle(ir), ir.Imm32(0u), 0));
        const Value factor_address = ir.CompositeConstruct(
            ir.Imm32(0u), ir.Imm32(0u), ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        // Loaded, so that nothing folds them.
        const Value zero = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        const Value stored = ir.LoadBufferU32(4, ir.Imm32(0u), zero, 0);
        ir.StoreBufferU32(4, ir.Imm32(0u), factor_address, stored, 0);
        program.post_order_blocks = program.blocks;
        TessellationPreprocess(program, runtime_info);
        HullShaderTransform(program, runtime_info);
        // The control point read served to locate the constants and its result is unused, so this
        // pass can drop it before the program is evaluated.
        DeadCodeEliminationPass(program);
        CheckUses();
        LaneState state;
        state.buffers[0].resize(16);
        // The table is the four floats at the start of buffer 0, which the vector load fetches as
        // raw 32-bit values.
        std::memcpy(state.buffers[0].data(), c.stored.data(), 16);
        ASSERT_TRUE(Run(state));
        for (u32 k = 0; k < 4; ++k) {
            // Compares bit patterns, because a NaN is not equal to itself and a float comparison
            // would fail the culling case.
            EXPECT_EQ(std::bit_cast<u32>(state.patches[static_cast<IR::Patch>(k)]),
                      std::bit_cast<u32>(c.drawn[k]))
                << "factor " << k;
        }
    }
}

// With equal strides and an output base of 0, the hull shader writes no control points of its own
// and the transform has to add the copy from input to output.
TEST_F(HullTest, PassthroughHullCopiesInputControlPoints) {
    constants.ls_stride = 36;
    constants.hs_cp_stride = 36;
    constants.hs_output_base = 0;
    runtime_info.hs_info.num_output_cps = 1;
    Block* block = NewBlock();
    IREmitter ir{*block};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    const Value handle = Handle(ir);
    ir.SetVectorReg(VectorReg{0},
                    U32{ir.LoadShared(32, false, ir.ReadConstBuffer(handle, ir.Imm32(0u), 0))});
    ir.Epilogue();
    program.post_order_blocks = program.blocks;
    TessellationPreprocess(program, runtime_info);
    ASSERT_TRUE(runtime_info.hs_info.IsPassthrough());
    HullShaderTransform(program, runtime_info);
    CheckUses();
    // A stride of 36 bytes rounds up to 3 attributes of 4 components, so one control point needs
    // 12 writes. The reads are those 12 plus the shader's own load, which makes 13.
    EXPECT_EQ(Count(Opcode::SetTcsGenericAttribute), 12u);
    EXPECT_EQ(Count(Opcode::GetTessGenericAttribute), 13u);
}

// The shared memory address comes from M0, so no constant buffer read leads to the strides. This
// is reported by an exception the caller can handle, not by an assertion that ends the process.
TEST_F(HullTest, HullWithoutConstantBufferIsRefused) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(1u), ir.GetM0());
    program.post_order_blocks = program.blocks;
    try {
        TessellationPreprocess(program, runtime_info);
        ADD_FAILURE() << "not refused";
    } catch (const Refused& refused) {
        EXPECT_STREQ(refused.what(), "the program never reads its tessellation constants");
    }
}

TEST_F(HullTest, DomainReadsControlPointsAndPatchConstants) {
    // Replaces the hull stage from SetUp but keeps its constants and user data, since the domain
    // shader reads the same buffer.
    SetStage(HwStage::Vertex, SwStage::TessellationEval);
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value handle = Handle(ir);
    const U32 stride = ir.ReadConstBuffer(handle, ir.Imm32(1u), 0);
    const U32 out_base = ir.ReadConstBuffer(handle, ir.Imm32(3u), 0);
    const U32 vertex = ir.GetAttributeU32(Attribute::PrimitiveId);
    // Control point `vertex`, byte 4 of it: the stride term is dropped before the modulo.
    const U32 cp_address{ir.IAdd(U32{ir.IAdd(U32{ir.IMul(vertex, stride)}, out_base)},
                                 ir.Imm32(4u))};
    ir.SetVectorReg(VectorReg{0}, U32{ir.LoadShared(32, false, cp_address)});
    const U32 patch_address{ir.IAdd(ir.ReadConstBuffer(handle, ir.Imm32(5u), 0), ir.Imm32(8u))};
    ir.SetVectorReg(VectorReg{1}, U32{ir.LoadShared(32, false, patch_address)});
    program.post_order_blocks = program.blocks;
    TessellationPreprocess(program, runtime_info);
    // For a domain shader the strides land in te_info, where the hull tests look in hs_info.
    EXPECT_EQ(runtime_info.te_info.output_cp_stride, 16u);
    DomainShaderTransform(program, runtime_info);
    // The transform leaves arithmetic on the offsets behind. It has to be folded before the
    // operands can be compared with immediates below.
    ConstantPropagationPass(program.post_order_blocks);
    CheckUses();
    const Inst* cp_read = nullptr;
    const Inst* patch_read = nullptr;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::GetTessGenericAttribute) {
            cp_read = &inst;
        } else if (inst.GetOpcode() == Opcode::GetPatch) {
            patch_read = &inst;
        }
    }
    ASSERT_NE(cp_read, nullptr);
    ASSERT_NE(patch_read, nullptr);
    // Byte 4 of a 16-byte control point is attribute 4 / 16 = 0, component 4 / 4 = 1.
    EXPECT_EQ(cp_read->Arg(1), Value{0u});
    EXPECT_EQ(cp_read->Arg(2), Value{1u});
    // Patch constants start at index 6, after four outer and two inner levels, and byte 8 is the
    // third dword, hence 6 + 2.
    EXPECT_EQ(patch_read->Arg(0).Patch(), static_cast<Patch>(6 + 2));
}

// The blocks read the constants through different descriptors, registers 0 to 3 and 4 to 7. The
// pass keeps a single location, so it must stop instead of picking one.
TEST_F(HullTest, TwoConstantBufferLocationsAreAmbiguous) {
    Block* first = NewBlock();
    Block* second = NewBlock();
    first->AddBranch(second);
    IREmitter a{*first};
    a.WriteShared(32, a.Imm32(1u), a.ReadConstBuffer(Handle(a), a.Imm32(3u), 0));
    IREmitter b{*second};
    const Value moved =
        b.CompositeConstruct(b.GetUserData(ScalarReg{4}), b.GetUserData(ScalarReg{5}),
                             b.GetUserData(ScalarReg{6}), b.GetUserData(ScalarReg{7}));
    b.WriteShared(32, b.Imm32(1u), b.ReadConstBuffer(moved, b.Imm32(3u), 0));
    // With two linked blocks the order is computed from the branch and not copied from the block
    // list.
    program.post_order_blocks = PostOrder(first);
    EXPECT_DEATH(TessellationPreprocess(program, runtime_info), "TessConstants V# is ambiguous");
}

// --- Shader info collection ------------------------------------------------------------------

TEST_F(StagePassTest, InfoCollectionRecordsFeatures) {
    // One block uses many features, and the checks below pair each with its own field. The two
    // constant reads share one Flatbuf entry, so a single buffer is expected.
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.GetUserData(ScalarReg{2}), ir.Imm32(0u));
    ir.SetVectorReg(VectorReg{0}, ir.ReadConst(address, ir.Imm32(1u)));
    ir.SetVectorReg(VectorReg{1}, ir.ReadConst(address, ir.Imm32(2u)));
    ir.SetVectorReg(VectorReg{2}, ir.GetAttributeU32(Attribute::InvocationId));
    ir.SetPatch(Patch::Component0, ir.Imm32(1.0f));
    // Component0 is index 6, so patch 13 is constant 7 and falls in the second group of four.
    // Together with the first group this gives the mask 0b11.
    ir.SetPatch(static_cast<Patch>(13), ir.Imm32(1.0f));
    ir.SetPatch(Patch::TessellationLodInteriorV, ir.Imm32(1.0f));
    static_cast<void>(ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), false));
    ir.SetVectorReg(VectorReg{3}, ir.BitwiseXor(ir.Imm32(1u), ir.GetM0()));
    program.post_order_blocks = program.blocks;
    CollectShaderInfoPass(program, profile);
    EXPECT_EQ(info.ud_mask, 1u << 2);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_kind, BufferType::Flatbuf);
    EXPECT_TRUE(info.has_readconst);
    EXPECT_EQ(info.loads[static_cast<size_t>(Attribute::InvocationId)], 1u);
    EXPECT_EQ(info.uses_patches, 0b11u);
    EXPECT_TRUE(info.stores_tess_level_inner);
    EXPECT_FALSE(info.stores_tess_level_outer);
    EXPECT_TRUE(info.uses_shared_int64_atomics);
    // The 64-bit atomic is the one shared memory access in the block, so no 32-bit type may appear
    // in the mask.
    EXPECT_EQ(info.shared_types, static_cast<u32>(Type::U64));
    EXPECT_TRUE(info.has_bitwise_xor);
}

// The setting is read once per process, so each value runs in its own child.
void CollectWithDmaSetting(const char* value) {
    if (value != nullptr) {
        setenv("VELMORA_DIRECT_MEMORY_ACCESS", value, 1);
    } else {
        unsetenv("VELMORA_DIRECT_MEMORY_ACCESS");
    }
    Pools pools;
    Info info;
    // A resource that is already present takes index 0, so the check also shows that the pass
    // appends its special buffers after the existing ones.
    info.buffers.push_back(BufferResource{});
    Program program{info};
    Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    IREmitter ir{*block};
    const Value address = ir.CompositeConstruct(ir.GetUserData(ScalarReg{2}), ir.Imm32(0u));
    // The offset comes from M0 and is unknown at compile time, unlike the immediate offsets of the
    // previous test.
    ir.SetVectorReg(VectorReg{0}, ir.ReadConst(address, ir.GetM0()));
    program.post_order_blocks = program.blocks;
    CollectShaderInfoPass(program, Profile{});
    const bool on = info.buffers.size() == 4 &&
                    info.buffers[1].buffer_kind == BufferType::Flatbuf &&
                    info.buffers[2].buffer_kind == BufferType::BdaPagetable &&
                    info.buffers[3].buffer_kind == BufferType::FaultBuffer && info.uses_dma &&
                    info.readconst_types == 3;
    const bool off = info.buffers.size() == 2 && !info.uses_dma && info.readconst_types == 0;
    // Code 1 means direct memory access is on, 2 means it is off and 3 means a mixture that fits
    // neither. Zero is avoided, so an ordinary successful exit cannot pass for a result.
    std::exit(on ? 1 : (off ? 2 : 3));
}

TEST(InfoCollectionDmaTest, SettingDecidesDirectMemoryAccess) {
    // This style runs the test binary again for the child instead of only forking, so a setting
    // already read by this process is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CollectWithDmaSetting("1"), testing::ExitedWithCode(1), "");
    // The value "Yes" counts as off, the same as an unset variable.
    EXPECT_EXIT(CollectWithDmaSetting("Yes"), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(CollectWithDmaSetting(nullptr), testing::ExitedWithCode(2), "");
}

} // namespace
} // namespace Shader::Optimization
