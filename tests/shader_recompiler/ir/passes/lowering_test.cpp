/*
 * Tests the passes that rewrite IR into simpler operations: lane reads, phis, inverse ballots,
 * 64-bit floats, hardware intrinsics and clip distances. The usual path is to build a small
 * program by hand, run one pass on it and inspect the result through instruction handles kept from
 * the building step, which works because opcodes and arguments change in place. Where the shape
 * alone doesn't prove the meaning, the lowered code also runs in the evaluator and its registers
 * or attributes are compared. Edges, phi operands and the post order have to be set before a pass
 * that uses them.
 */
#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"
#include "support/ir_program_fixture.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;
using ::Shader::Test::IrEvaluator;
using ::Shader::Test::LaneState;

class LoweringTest : public ::Shader::Test::IrProgramTest {
protected:
    // Inserts at the very front, so the phi made last stands first in the block. It starts without
    // operands, which lets a loop phi be used before its back-edge value exists.
    Inst* Phi(Block* block, Type type) {
        return &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(type));
    }
};

TEST_F(LoweringTest, ReadLaneOfKnownWrites) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    const U32 v = ir.GetM0();
    const U32 a = ir.GetVccLo();
    const U32 b = ir.GetVccHi();
    // Over the unknown base v, lane 3 holds a and lane 5 holds b.
    const U32 chain = ir.WriteLane(ir.WriteLane(v, a, ir.Imm32(3u)), b, ir.Imm32(5u));
    // The outer write goes to lane 5 and can be skipped; the inner one goes to lane 3, so the read
    // is simply a.
    const U32 known = ir.ReadLane(chain, ir.Imm32(3u));
    // The written lane is known only at run time. It may or may not be 3, so the read can't be
    // resolved.
    const U32 dynamic_write = ir.ReadLane(ir.WriteLane(v, a, ir.GetM0()), ir.Imm32(3u));
    const U32 dynamic_read = ir.ReadLane(chain, ir.GetM0());
    // No write in the chain touches lane 7, and what lies below is M0, which offers no value for a
    // single lane.
    const U32 unknown = ir.ReadLane(chain, ir.Imm32(7u));
    ir.SetVectorReg(VectorReg{0}, ir.IAdd(ir.IAdd(known, dynamic_write), ir.IAdd(dynamic_read, unknown)));
    ReadLaneEliminationPass(program);
    CheckUses();
    EXPECT_EQ(known.Inst()->GetOpcode(), Opcode::Void);
    Inst* sum = &entry->back();
    // From the register write, argument 1 is the outer sum and its argument 0 is known +
    // dynamic_write. The first operand of that must now be a.
    sum = sum->Arg(1).Inst()->Arg(0).Inst();
    EXPECT_EQ(sum->Arg(0), Value{a});
    EXPECT_EQ(dynamic_write.Inst()->GetOpcode(), Opcode::ReadLane);
    EXPECT_EQ(dynamic_read.Inst()->GetOpcode(), Opcode::ReadLane);
    EXPECT_EQ(unknown.Inst()->GetOpcode(), Opcode::ReadLane);
}

TEST_F(LoweringTest, ReadLaneThroughLoopWeb) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(loop);
    // The self branch is added first and is taken while the branch condition holds; the exit
    // follows when it fails.
    loop->AddBranch(loop);
    loop->AddBranch(exit);
    IREmitter e{*entry};
    // The vector starts undefined. Only lane 2 is given a value before the loop, and only lane 2
    // is read.
    Inst* undef = &*entry->PrependNewInst(entry->end(), Opcode::UndefU32);
    const U32 init = e.WriteLane(U32{Value{undef}}, e.Imm32(0u), e.Imm32(2u));
    Inst* vec = Phi(loop, Type::U32);
    IREmitter l{*loop};
    const U32 counter = l.ReadLane(U32{Value{vec}}, l.Imm32(2u));
    // Writes counter + 1 back to the lane that the next iteration reads, which closes the cycle
    // through the phi.
    const U32 next = l.WriteLane(U32{Value{vec}}, l.IAdd(counter, l.Imm32(1u)), l.Imm32(2u));
    vec->AddPhiOperand(entry, init);
    vec->AddPhiOperand(loop, next);
    loop->SetBranchCondition(l.ConditionRef(l.ILessThan(counter, l.Imm32(4u), false)));
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg{1}, x.ReadLane(U32{Value{vec}}, x.Imm32(2u)));
    // The order is computed from the branches, so all of them have to be in place by now.
    program.post_order_blocks = PostOrder(entry);
    ReadLaneEliminationPass(program);
    CheckUses();
    // The reads now use a U32 phi over the lane-2 values, placed before the old phi.
    const Value read = counter.Inst()->GetOpcode() == Opcode::Void ? Value{} : Value{counter};
    // The value is empty only when the loop's read was turned into Void, which means that it was
    // replaced.
    EXPECT_TRUE(read.IsEmpty());
    Inst* lane_phi = &loop->front();
    ASSERT_EQ(lane_phi->GetOpcode(), Opcode::Phi);
    EXPECT_NE(lane_phi, vec);
    // The entry operand is the 0 that was written to lane 2 before the loop.
    EXPECT_EQ(lane_phi->Arg(0), Value{0u});
    EXPECT_EQ(lane_phi->Type(), Type::U32);

    LaneState lane;
    IrEvaluator eval{lane};
    ASSERT_TRUE(eval.Run(program)) << eval.Error();
    // The counter runs 0, 1, 2, 3, 4, and the loop ends when 4 < 4 fails. The exit reads the phi,
    // which holds 4, and not the 5 written in that last iteration.
    EXPECT_EQ(lane.vgpr[1], 4u);
}

TEST_F(LoweringTest, ReadLaneWebWithForeignValueStays) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    IREmitter e{*entry};
    Inst* vec = Phi(loop, Type::U32);
    IREmitter l{*loop};
    const U32 read = l.ReadLane(U32{Value{vec}}, l.Imm32(1u));
    // On entry the phi takes M0 as a whole and not a write to lane 1. One incoming edge then has
    // no known value for the lane, so no phi over lane values can be built and the read stays.
    vec->AddPhiOperand(entry, e.GetM0());
    vec->AddPhiOperand(loop, l.WriteLane(U32{Value{vec}}, read, l.Imm32(1u)));
    ReadLaneEliminationPass(program);
    EXPECT_EQ(read.Inst()->GetOpcode(), Opcode::ReadLane);
}

TEST_F(LoweringTest, PhisBecomeRegisterReads) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    Inst* sgpr = Phi(loop, Type::U32);
    // The tag names the scalar register this phi belongs to. It is read back from there and uses
    // no virtual register.
    sgpr->SetTag(RegTag::Scalar(5));
    Inst* free1 = Phi(loop, Type::U32);
    Inst* free2 = Phi(loop, Type::F32);
    IREmitter e{*entry};
    const U32 m0 = e.GetM0();
    // Both phis start from M0 and feed themselves around the loop.
    for (Inst* phi : {sgpr, free1}) {
        phi->AddPhiOperand(entry, m0);
        phi->AddPhiOperand(loop, Value{phi});
    }
    free2->AddPhiOperand(entry, Value{1.0f});
    free2->AddPhiOperand(loop, Value{2.0f});
    IREmitter l{*loop};
    l.SetVectorReg(VectorReg{0}, l.IAdd(U32{Value{sgpr}}, U32{Value{free1}}));
    l.SetVectorReg(VectorReg{1}, F32{Value{free2}});
    program.post_order_blocks = PostOrder(entry);
    // Numbering starts at 7. The two untagged phis take 7 and 8, which leaves 9 as the next free
    // number.
    program.next_virtual_register = 7;
    LowerPhisToRegsPass(program);
    CheckUses();
    EXPECT_EQ(program.next_virtual_register, 9u);
    std::vector<Opcode> loop_ops;
    for (const Inst& inst : *loop) {
        loop_ops.push_back(inst.GetOpcode());
    }
    // Each phi takes up two slots, the register read and the old instruction, so the reads fall on
    // 0, 2 and 4. The tagged phi was made first and therefore stands last.
    EXPECT_EQ(loop_ops[0], Opcode::GetVirtualRegister);
    EXPECT_EQ(loop_ops[1], Opcode::Void);
    EXPECT_EQ(loop_ops[2], Opcode::GetVirtualRegister);
    EXPECT_EQ(loop_ops[4], Opcode::GetScalarRegister);
    // Each predecessor of a register-less phi writes its incoming value.
    EXPECT_EQ(entry->back().GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(loop->back().GetOpcode(), Opcode::SetVirtualRegister);
    // The final write in the loop block goes to 8, the second number handed out.
    EXPECT_EQ(loop->back().Arg(0).VirtualReg().index, 8u);
}

TEST_F(LoweringTest, InverseBallots) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    IREmitter e{*entry};
    const U1 a = e.GetScc();
    const U1 b = e.GetExec();
    const U1 direct = e.InverseBallot(e.Ballot(a));
    // Bitwise operations on ballots act on each lane's bit alone, so a & ~b on masks becomes a &&
    // !b on the lane's own conditions.
    const U1 combined =
        e.InverseBallot(U64{e.BitwiseAnd(e.Ballot(a), U64{e.BitwiseNot(e.Ballot(b))})});
    const U1 all = e.InverseBallot(e.Imm64(~u64{0}));
    // The mask is split into two words and joined again; the pass has to see through that to reach
    // the ballot.
    const U1 via_pack = e.InverseBallot(e.PackUint2x32(e.UnpackUint2x32(e.Ballot(b))));
    Inst* mask_phi = Phi(loop, Type::U64);
    mask_phi->AddPhiOperand(entry, e.Ballot(a));
    IREmitter l{*loop};
    const U64 looped = U64{l.BitwiseOr(U64{Value{mask_phi}}, l.Ballot(b))};
    // The mask feeds itself through the loop, so the pass has to cope with a phi that depends on
    // its own result.
    mask_phi->AddPhiOperand(loop, looped);
    const U1 from_phi = l.InverseBallot(U64{Value{mask_phi}});
    const U1 again = l.InverseBallot(U64{Value{mask_phi}});
    // Each result becomes the condition of a discard in the loop block, which keeps it in use and
    // lets the replacements be read back in the same order.
    for (const U1& v : {direct, combined, all, via_pack, from_phi, again}) {
        l.Discard(v);
    }
    program.post_order_blocks = PostOrder(entry);
    InverseBallotEliminationPass(program);
    CheckUses();
    std::vector<Value> conds;
    for (const Inst& inst : *loop) {
        if (inst.GetOpcode() == Opcode::DiscardCond) {
            conds.push_back(inst.Arg(0));
        }
    }
    // ASSERT is needed here because the lines below index the vector.
    ASSERT_EQ(conds.size(), 6u);
    EXPECT_EQ(conds[0], Value{a});
    ASSERT_TRUE(conds[1].IsInst());
    EXPECT_EQ(conds[1].Inst()->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(conds[1].Inst()->Arg(0), Value{a});
    EXPECT_EQ(conds[1].Inst()->Arg(1).Inst()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(conds[2], Value{true});
    EXPECT_EQ(conds[3], Value{b});
    ASSERT_TRUE(conds[4].IsPhi());
    // The 64-bit mask phi is replaced by a phi over one-bit conditions.
    EXPECT_EQ(conds[4].Inst()->Type(), Type::U1);
    // Both inverse ballots of the same phi must share one new phi instead of each building its
    // own.
    EXPECT_EQ(conds[5], conds[4]);
    // No inverse ballot is left.
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), Opcode::InverseBallot);
        }
    }
}

// Bits of a double as (lo, hi) narrowed by the lowering, run through the evaluator.
class Fp64Test : public LoweringTest {
protected:
    // Packs v0 (low) and v1 (high) into a double, converts it to float and lowers that before
    // running it. Pools and program are local, so thousands of calls from one test don't pile up
    // blocks in the fixture.
    u32 Narrow(u64 bits) {
        Pools local_pools;
        Program p{info};
        Block* block = local_pools.block_pool.Create(local_pools.inst_pool);
        p.blocks.push_back(block);
        IREmitter ir{*block};
        const F64 d = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVectorReg(VectorReg{0}),
                                                              ir.GetVectorReg(VectorReg{1})));
        ir.SetVectorReg(VectorReg{2}, F32{ir.FPConvert(32, d)});
        LowerFp64ToFp32(p);
        LaneState lane;
        lane.vgpr[0] = static_cast<u32>(bits);
        lane.vgpr[1] = static_cast<u32>(bits >> 32);
        IrEvaluator eval{lane};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(eval.RunBlock(*block)) << eval.Error();
        return lane.vgpr[2];
    }

    // The way back: a float in v0 is converted to a double, whose low word ends in v1 and whose
    // high word in v2.
    u64 Widen(u32 bits) {
        Pools local_pools;
        Program p{info};
        Block* block = local_pools.block_pool.Create(local_pools.inst_pool);
        p.blocks.push_back(block);
        IREmitter ir{*block};
        const F64 d = F64{ir.FPConvert(64, ir.GetVectorReg<F32>(VectorReg{0}))};
        const Value pair = ir.UnpackDouble2x32(d);
        ir.SetVectorReg(VectorReg{1}, U32{ir.CompositeExtract(pair, 0)});
        ir.SetVectorReg(VectorReg{2}, U32{ir.CompositeExtract(pair, 1)});
        LowerFp64ToFp32(p);
        LaneState lane;
        lane.vgpr[0] = bits;
        IrEvaluator eval{lane};
        EXPECT_TRUE(eval.RunBlock(*block)) << eval.Error();
        return u64{lane.vgpr[2]} << 32 | lane.vgpr[1];
    }
};

TEST_F(Fp64Test, NarrowingRoundsAndClampsLikeAConversion) {
    // The list sits on the rounding limits. 3.4028235677973366e38 lies halfway between the largest
    // float and 2^128 and goes to infinity; 7.006492321624085e-46 is half the smallest denormal
    // and goes to 0, while 7.1e-46 rounds up to it. The last two are 1 + 2^-24 and 1 + 3 * 2^-24,
    // ties that round to the even neighbour, one down and one up.
    std::vector<f64> values{1.0, -1.0, 0.0, -0.0, 0.1, 1.0 / 3.0, 3.4028234663852886e38,
                            3.4028235677973366e38, 1e39, -1e300, 1.1754943508222875e-38,
                            1e-39, 1.401298464324817e-45, 7.006492321624085e-46, 7.1e-46,
                            1e-46, 5e-324, std::numeric_limits<f64>::infinity(),
                            -std::numeric_limits<f64>::infinity(),
                            1.0000000596046448, 1.0000001788139343};
    std::mt19937_64 rng{99};
    for (int i = 0; i < 3000; ++i) {
        // Random bits cover both signs and all exponents, but most of these values lie far outside
        // the float range and end as infinity or zero.
        const u64 bits = rng();
        const f64 v = std::bit_cast<f64>(bits);
        // NaNs are left out here because their bits are checked separately below.
        if (!std::isnan(v)) {
            values.push_back(v);
        }
        // Values near the float range and its denormals.
        const int exponent = static_cast<int>(rng() % 300) - 160;
        // A fraction in [0, 1) with 53 random bits is scaled by 2^-160 to 2^139. That reaches from
        // below the smallest float denormal, 2^-149, to beyond the largest float.
        values.push_back(std::ldexp(static_cast<f64>(rng() % (1ull << 53)) / 0x1p53, exponent));
    }
    for (const f64 v : values) {
        const u32 expected = std::bit_cast<u32>(static_cast<f32>(v));
        // Comparing bits instead of values tells -0.0 from 0.0.
        ASSERT_EQ(Narrow(std::bit_cast<u64>(v)), expected) << std::hexfloat << v;
    }
    // NaNs stay NaNs, with their upper payload.
    const u32 nan = Narrow(0x7FF0000000000001ULL);
    EXPECT_TRUE(std::isnan(std::bit_cast<f32>(nan)));
    EXPECT_EQ(Narrow(0x7FF8000000000000ULL), 0x7FC00000u);
}

TEST_F(Fp64Test, WideningIsExact) {
    std::vector<u32> values{0x3F800000, 0x80000000, 0, 0x7F800000, 0xFF800000, 0x00000001,
                            0x007FFFFF, 0x00400000, 0x80000003, 0x7F7FFFFF, 0x00800000};
    std::mt19937 rng{5};
    for (int i = 0; i < 3000; ++i) {
        const u32 bits = rng();
        if (!std::isnan(std::bit_cast<f32>(bits))) {
            values.push_back(bits);
        }
        // The mask keeps sign and mantissa and clears the exponent. Plain random words have a zero
        // exponent only about once in 256 draws.
        values.push_back(rng() & 0x807FFFFF); // denormals
    }
    for (const u32 bits : values) {
        // Every float that isn't a NaN has an exact double, with float denormals becoming normal
        // numbers, so no rounding is allowed for.
        const u64 expected = std::bit_cast<u64>(static_cast<f64>(std::bit_cast<f32>(bits)));
        ASSERT_EQ(Widen(bits), expected) << std::hex << bits;
    }
}

TEST_F(LoweringTest, Fp64OperationsBecome32Bit) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    const F64 a = F64{ir.FPConvert(64, ir.GetAttribute(Attribute::Param0))};
    const F64 sum = F64{ir.FPAdd(a, a)};
    // The last argument asks for the unordered comparison, and the lowering must keep that choice
    // along with the narrower width.
    const U1 less = ir.FPLessThan(sum, a, false);
    ir.SetVectorReg(VectorReg{0}, F32{ir.FPConvert(32, sum)});
    ir.Discard(less);
    LowerFp64ToFp32(program);
    CheckUses();
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(less.Inst()->GetOpcode(), Opcode::FPUnordLessThan32);
    // The addition now takes the attribute directly; the widening in between is gone.
    EXPECT_EQ(sum.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::GetAttribute);
}

TEST_F(LoweringTest, HardwareIntrinsics) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    const F32 x = ir.GetAttribute(Attribute::Param0);
    // Constant masks of several classes each, and a mask known only per lane.
    const std::array<U32, 4> masks{ir.Imm32(0x207u), ir.Imm32(0x60u), ir.Imm32(0x3u), ir.GetM0()};
    for (u32 i = 0; i < masks.size(); ++i) {
        // Each class test lands in a register of its own, v4 to v7, as 1 or 0.
        ir.SetVectorReg(VectorReg{4 + i},
                        U32{ir.Select(ir.FPCmpClass32(x, masks[i]), ir.Imm32(1u), ir.Imm32(0u))});
    }
    const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
    // Four bits at offset 8 and three bits at offset 16 are the two fields of the packed input
    // that the lowering is expected to replace here.
    const U32 sample = ir.BitFieldExtract(ancillary, ir.Imm32(8u), ir.Imm32(4u));
    const U32 layer = ir.BitFieldExtract(ancillary, ir.Imm32(16u), ir.Imm32(3u));
    ir.SetVectorReg(VectorReg{0}, ir.IAdd(sample, layer));
    ir.SetVectorReg(VectorReg{1}, ir.MaskedBitCount(ir.GetM0(), ir.Imm32(5u), true));
    LowerHardwareIntrinsics(program);
    CheckUses();
    for (const Inst& inst : *entry) {
        EXPECT_NE(inst.GetOpcode(), Opcode::FPCmpClass32);
    }
    std::vector<Inst*> adds;
    for (Inst& inst : *entry) {
        // The lowering inserts instructions, so the sum is found through its write to v0 and not
        // by position.
        if (inst.GetOpcode() == Opcode::SetVectorRegister &&
            inst.Arg(0).VectorReg() == VectorReg{0}) {
            adds.push_back(inst.Arg(1).Inst());
        }
    }
    ASSERT_EQ(adds.size(), 1u);
    Inst* const add = adds[0];
    // Each column is one mask. 0x207 accepts NaNs and both infinities, 0x60 both zeros and 0x3
    // only the NaNs, so an infinity gives 1, 0, 0, 0 and a NaN 1, 0, 1, 0. The value 1.0 belongs
    // to none of these classes.
    const struct {
        u32 bits;
        std::array<u32, 4> expected; // 0x207, 0x60, 0x3, M0 = 0x90 (-denormal, +denormal)
    } values[] = {
        {0x7F800000, {1, 0, 0, 0}}, {0xFF800000, {1, 0, 0, 0}}, {0x7FC00000, {1, 0, 1, 0}},
        {0x7F800001, {1, 0, 1, 0}}, {0x80000000, {0, 1, 0, 0}}, {0x00000000, {0, 1, 0, 0}},
        {0x00000001, {0, 0, 0, 1}}, {0x807FFFFF, {0, 0, 0, 1}}, {0x3F800000, {0, 0, 0, 0}},
    };
    for (const auto& v : values) {
        LaneState lane;
        lane.m0 = 0x90;
        lane.attributes[{Attribute::Param0, 0}] = std::bit_cast<f32>(v.bits);
        IrEvaluator eval{lane};
        ASSERT_TRUE(eval.RunBlock(*entry)) << eval.Error();
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(lane.vgpr[4 + i], v.expected[i]) << std::hex << v.bits << " mask " << i;
        }
    }
    const Inst* s = add->Arg(0).Inst();
    EXPECT_EQ(s->GetOpcode(), Opcode::GetAttributeU32);
    // The sample field became an attribute of its own, with no extract left around it.
    EXPECT_EQ(s->Arg(0).Attribute(), Attribute::SampleIndex);
    const Inst* l = add->Arg(1).Inst();
    EXPECT_EQ(l->GetOpcode(), Opcode::BitFieldUExtract);
    EXPECT_EQ(l->Arg(0).Inst()->Arg(0).Attribute(), Attribute::RenderTargetIndex);
    // The layer keeps its width of 3 bits, but the extract now starts at 0 because the new
    // attribute isn't packed.
    EXPECT_EQ(l->Arg(1), Value{0u});
    EXPECT_EQ(l->Arg(2), Value{3u});
    // The last instruction writes v1, and the masked bit count it stored has become an addition.
    EXPECT_EQ(entry->back().Arg(1).Inst()->GetOpcode(), Opcode::IAdd32);
}

TEST(LoweringDeathTest, UnhandledIntrinsics) {
    // Bits 4 and 5 of the packed input match neither field from the test above, so the pass has to
    // stop with offset and width in its message.
    const struct {
        std::function<void(IREmitter&)> build;
        const char* message;
    } cases[] = {
        {[](IREmitter& ir) {
             (void)ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedAncillary), ir.Imm32(4u), ir.Imm32(2u));
         }, "Unhandled bitfield extract from ancillary VGPR offset=4, bits=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Pools pools;
                Info info;
                Program program{info};
                Block* block = pools.block_pool.Create(pools.inst_pool);
                program.blocks.push_back(block);
                IREmitter ir{*block};
                c.build(ir);
                LowerHardwareIntrinsics(program);
                std::_Exit(0);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

TEST_F(LoweringTest, ClipDistances) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    ir.SetVectorReg(VectorReg{0}, ir.GetM0());
    RuntimeInfo fs{SwStage::Fragment, HwStage::Fragment};
    // Inputs 0 to 2 are taken, so the clip distances arrive in Param3 and the count grows to 4.
    fs.fs_info.num_inputs = 3;
    fs.fs_info.clip_distance_emulation = 1;
    InjectClipDistanceAttributes(program, fs);
    EXPECT_EQ(fs.fs_info.num_inputs, 4u);
    auto it = entry->begin();
    // Two steps lead past Prologue and SetExec, so the new code runs once exec is set but ahead of
    // the shader's own instructions.
    std::advance(it, 2);
    EXPECT_EQ(it->GetOpcode(), Opcode::GetAttribute);
    EXPECT_EQ(it->Arg(0).Attribute(), Attribute::Param3);
    size_t discards = 0;
    for (const Inst& inst : *entry) {
        discards += inst.GetOpcode() == Opcode::DiscardCond;
    }
    EXPECT_EQ(discards, 4u);

    // User clip planes 0 and 2 on a vertex shader.
    Pools vs_pools;
    Info vs_info{HwStage::Vertex, SwStage::Vertex, 0x77, {}};
    Program vs{vs_info};
    Block* block = vs_pools.block_pool.Create(vs_pools.inst_pool);
    vs.blocks.push_back(block);
    IREmitter v{*block};
    for (u32 c = 0; c < 4; ++c) {
        // Components 0 to 3 of the position get the values 1, 2, 3 and 4.
        v.SetAttribute(Attribute::Position0, v.Imm32(static_cast<f32>(c + 1)), c);
    }
    // The distances have to be written before the shader ends, so the epilogue must still be last
    // after the pass.
    v.Epilogue();
    RuntimeInfo rt{SwStage::Vertex, HwStage::Vertex};
    rt.vs_info.clip_plane_enable = 0b101;
    LowerUserClipPlanes(vs, rt);
    ASSERT_EQ(vs_info.buffers.size(), 1u);
    EXPECT_EQ(vs_info.buffers[0].buffer_kind, BufferType::ClipPlanes);
    LaneState lane;
    std::vector<u8>& planes = lane.buffers[0];
    // Six planes of four floats make 96 bytes.
    planes.resize(96);
    // Planes 0, 1 and 2 in order; the remaining elements are zero. Plane 1 isn't enabled and must
    // have no effect.
    const f32 plane_values[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f};
    std::memcpy(planes.data(), plane_values, sizeof(plane_values));
    IrEvaluator eval{lane};
    ASSERT_TRUE(eval.RunBlock(*block)) << eval.Error();
    // Position (1, 2, 3, 4): plane 0 takes x, plane 2 half the sum.
    EXPECT_EQ((lane.attributes[{Attribute::ClipDistance, 0}]), 1.0f);
    EXPECT_EQ((lane.attributes[{Attribute::ClipDistance, 2}]), 5.0f);
    std::vector<std::pair<u32, u32>> clip_writes;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::SetAttribute &&
            inst.Arg(0).Attribute() == Attribute::ClipDistance) {
            clip_writes.emplace_back(inst.Arg(2).U32(), 0);
        }
    }
    EXPECT_EQ(clip_writes.size(), 2u);
    EXPECT_EQ(clip_writes[0].first, 0u);
    // The second write goes to component 2: distances keep the number of their plane and aren't
    // moved together.
    EXPECT_EQ(clip_writes[1].first, 2u);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::Epilogue);

    // A shader that exports its own clip distances is left alone.
    Info other_info{HwStage::Vertex, SwStage::Vertex, 0x78, {}};
    Program other{other_info};
    other.blocks.push_back(vs_pools.block_pool.Create(vs_pools.inst_pool));
    rt.vs_info.num_outputs = 1;
    // Planes 0 and 2 are still enabled in rt, so this export is what keeps the pass from emitting
    // code.
    rt.vs_info.outputs[0][1] = Output::ClipDist0;
    LowerUserClipPlanes(other, rt);
    // The plane buffer is registered for this shader as well; only the instructions are left out.
    EXPECT_EQ(other_info.buffers.size(), 1u);
    EXPECT_TRUE(other.blocks[0]->empty());
}

} // namespace
} // namespace Shader::Optimization
