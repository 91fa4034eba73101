/*
 * These tests check the pass that makes compute shaders written for 64-lane waves work on hosts
 * with narrower subgroups, plus a small pass that nudges interpolated values before truncation.
 * The main test builds a block of lane operations, lowers it, simulates a whole workgroup in
 * lockstep and compares the registers with values computed directly for 64-lane waves. Other tests
 * cover shaders the pass must leave as they are, and ballots inside a divergent branch, where
 * lanes may be missing and a whole-wave result cannot be gathered. In that case the pass returns
 * the ballot it cannot lower, or null when there is none.
 */
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;
using ::Shader::Test::Bits;
using ::Shader::Test::IrEvaluator;
using ::Shader::Test::LaneState;

// Runs one straight-line block for a whole workgroup in lockstep on a host with the given
// subgroup size: subgroup operations see only their host subgroup, and workgroup memory is
// shared. Lockstep execution keeps every barrier's ordering.
std::vector<LaneState> RunWorkgroup(const Block& block, u32 invocations, u32 subgroup) {
    // Sized once up front, because the evaluators created below are built on these elements and a
    // later reallocation would move them.
    std::vector<LaneState> lanes(invocations);
    std::vector<u8> lds(64 * 1024);
    std::vector<std::map<const Inst*, Bits>> values(invocations);
    std::vector<IrEvaluator> evals;
    evals.reserve(invocations);
    for (auto& lane : lanes) {
        evals.emplace_back(lane);
    }
    // An operand is looked up among the values this lane has already computed. An instruction used
    // before it was evaluated makes at() throw, so the block must be in definition order.
    const auto value_of = [&](u32 lane, const Value& v) -> Bits {
        return v.IsInst() ? values[lane].at(v.Inst()) : Bits::FromImmediate(v);
    };
    for (const Inst& inst : block) {
        // Operands of the whole workgroup are gathered before a lane executes the instruction,
        // since a subgroup operation reads the operands of other lanes.
        std::vector<std::vector<Bits>> args(invocations);
        for (u32 lane = 0; lane < invocations; ++lane) {
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                args[lane].push_back(value_of(lane, inst.Arg(i)));
            }
        }
        for (u32 lane = 0; lane < invocations; ++lane) {
            // First lane of the host subgroup: with 32 lanes per subgroup, lane 70 gives 70 / 32 *
            // 32 = 64. The invocation count must be a multiple of the subgroup size, or the loops
            // below would index past the last lane.
            const u32 group_base = lane / subgroup * subgroup;
            Bits result;
            switch (inst.GetOpcode()) {
            case Opcode::Ballot: {
                u64 mask = 0;
                for (u32 i = 0; i < subgroup; ++i) {
                    mask |= u64{args[group_base + i][0].AsU1()} << i;
                }
                result = Bits::U64(mask);
                break;
            }
            case Opcode::ReadLane:
                // The index wraps inside the host subgroup, so a request for lane 40 on a 32-lane
                // host reads its lane 8. A read that was not lowered therefore returns a wrong
                // value and fails the test.
                result = args[group_base + args[lane][1].AsU32() % subgroup][0];
                break;
            case Opcode::GroupAny: {
                bool any = false;
                for (u32 i = 0; i < subgroup; ++i) {
                    any |= args[group_base + i][0].AsU1();
                }
                result = Bits::U1(any);
                break;
            }
            case Opcode::GetAttributeU32:
                // The simulation supplies just this attribute. Another one, such as a subgroup
                // mask that should have been replaced, is reported here.
                EXPECT_EQ(inst.Arg(0).Attribute(), Attribute::LocalInvocationIndex);
                result = Bits::U32(lane);
                break;
            default: {
                // The common memory is swapped into the lane for one instruction and back out
                // afterwards, so lanes see each other's writes without copying 64 KiB each time.
                lanes[lane].lds.swap(lds);
                const auto r = evals[lane].Evaluate(inst, args[lane]);
                lanes[lane].lds.swap(lds);
                EXPECT_TRUE(r.has_value()) << NameOf(inst.GetOpcode());
                result = r.value_or(Bits{});
            }
            }
            values[lane][&inst] = result;
        }
    }
    return lanes;
}

// Owns a program that Build can recreate several times. Build replaces the block and the lists
// instead of appending to them, so a loop over cases needs no separate reset.
class Wave64Test : public testing::Test {
protected:
    // Ballot of a per-lane condition, a read of lane 40, the less-than mask, a read of a lane
    // that differs per lane, a write of lane 37, a workgroup-wide any, a shuffle and this lane's
    // bit of a shifted ballot, into v0-v9.
    void Build() {
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {block};
        program.post_order_blocks = {block};
        AbstractSyntaxNode node{};
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program.syntax_list = {node};
        IREmitter ir{*block};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
        // The multiplication wraps at 32 bits and scatters the index, so the ballot has an
        // irregular pattern. A simple one could look right even with the words of two subgroups
        // exchanged.
        const U32 hashed = ir.IMul(index, ir.Imm32(2654435761u));
        const U1 cond = ir.INotEqual(ir.BitwiseAnd(hashed, ir.Imm32(0x100u)), ir.Imm32(0u));
        const Value halves = ir.UnpackUint2x32(ir.Ballot(cond));
        ir.SetVectorReg(VectorReg{0}, U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(VectorReg{1}, U32{ir.CompositeExtract(halves, 1)});
        const U32 data = ir.IAdd(ir.IMul(index, ir.Imm32(3u)), ir.Imm32(1u));
        ir.SetVectorReg(VectorReg{2}, ir.ReadLane(data, ir.Imm32(40u)));
        ir.SetVectorReg(VectorReg{3}, ir.GetAttributeU32(Attribute::SubgroupLtMask, 0));
        ir.SetVectorReg(VectorReg{4}, ir.GetAttributeU32(Attribute::SubgroupLtMask, 1));
        // Gives a lane number from 0 to 63 that differs between lanes, so the read cannot be
        // turned into a broadcast of one lane's value.
        const U32 lane = ir.BitwiseAnd(ir.ShiftRightLogical(hashed, ir.Imm32(3u)), ir.Imm32(63u));
        ir.SetVectorReg(VectorReg{5}, ir.ReadLane(data, lane));
        ir.SetVectorReg(VectorReg{6}, ir.WriteLane(index, ir.Imm32(7777u), ir.Imm32(37u)));
        // Lane 200 exists only in the 256-invocation workgroup. There the result must be true in
        // the other waves too, so the operation has to reach past one wave.
        const U1 last = ir.IEqual(index, ir.Imm32(200u));
        ir.SetVectorReg(VectorReg{7}, U32{ir.Select(ir.GroupAny(last), ir.Imm32(1u), ir.Imm32(0u))});
        // Lane 3 reads lane 3 ^ 9 = 10. The exchange crosses the border of an 8-lane subgroup but
        // stays within 16 lanes, so it fails on the narrowest host if it is not lowered.
        ir.SetVectorReg(VectorReg{8}, ir.Shuffle(data, ir.BitwiseXor(ir.LaneId(), ir.Imm32(9u))));
        // The shift makes each lane test the ballot bit of the lane below it. Lane 0 tests a bit
        // that was shifted in as zero.
        const U64 shifted{ir.ShiftLeftLogical(ir.Ballot(cond), ir.Imm32(1u))};
        ir.SetVectorReg(VectorReg{9}, U32{ir.Select(ir.InverseBallot(shifted), ir.Imm32(1u),
                                                    ir.Imm32(0u))});
    }

    Pools pools;
    Info info{HwStage::Compute, SwStage::Compute, 1, {}};
    Program program{info};
    Block* block{};
};

// Covers three subgroup sizes with one, two and four waves per workgroup.
TEST_F(Wave64Test, MatchesA64LaneWaveOnNarrowHosts) {
    for (const u32 subgroup : {8u, 16u, 32u}) {
        for (const u32 invocations : {64u, 128u, 256u}) {
            Build();
            RuntimeInfo rt{SwStage::Compute, HwStage::Compute};
            rt.cs_info.workgroup_size = {invocations, 1, 1};
            // A size that is not a multiple of 8 shows the padding: the pass's own area starts at
            // byte 104, not 100. For 64 invocations on 8-lane subgroups the extra is 104 + 32 +
            // 256 - 100 = 292 bytes.
            rt.cs_info.shared_memory_size = 100;
            Profile profile;
            profile.subgroup_size = subgroup;
            LowerWave64BallotPass(program, rt, profile);
            EXPECT_EQ(::Shader::Test::CheckUseLists(program.blocks), "");
            // A ballot word per host subgroup, then a word per invocation.
            EXPECT_EQ(info.extra_shared_memory_size,
                      104 + invocations / subgroup * 4 + invocations * 4 - 100);
            const auto lanes = RunWorkgroup(*block, invocations, subgroup);
            for (u32 lane = 0; lane < invocations; ++lane) {
                // From here the expected values are computed directly from the 64-lane wave the
                // lane belongs to, without regard to the host's subgroup size.
                const u32 wave = lane / 64;
                u64 ballot = 0;
                for (u32 i = 0; i < 64; ++i) {
                    const u32 other = wave * 64 + i;
                    ballot |= u64{((other * 2654435761u) & 0x100u) != 0} << i;
                }
                // Has a bit for each lower lane in the wave. Lane 0 gets an empty mask, and from
                // lane 33 on the mask reaches into the upper half checked in v4.
                const u64 lt = (u64{1} << (lane % 64)) - 1;
                const auto& v = lanes[lane].vgpr;
                ASSERT_EQ(v[0], static_cast<u32>(ballot)) << subgroup << "/" << invocations << " lane " << lane;
                ASSERT_EQ(v[1], static_cast<u32>(ballot >> 32)) << subgroup << "/" << invocations << " lane " << lane;
                ASSERT_EQ(v[2], (wave * 64 + 40) * 3 + 1) << subgroup << "/" << invocations << " lane " << lane;
                ASSERT_EQ(v[3], static_cast<u32>(lt));
                ASSERT_EQ(v[4], static_cast<u32>(lt >> 32));
                const u32 read = (lane * 2654435761u) >> 3 & 63;
                ASSERT_EQ(v[5], (wave * 64 + read) * 3 + 1) << lane;
                // The write applies to lane 37 of every wave, so in a larger workgroup lane 101
                // changes as well. The remaining lanes keep their own index.
                ASSERT_EQ(v[6], lane % 64 == 37 ? 7777u : lane) << lane;
                ASSERT_EQ(v[7], invocations > 200 ? 1u : 0u) << lane;
                ASSERT_EQ(v[8], (wave * 64 + (lane % 64 ^ 9)) * 3 + 1) << lane;
                ASSERT_EQ(v[9], lane % 64 != 0 ? (ballot >> (lane % 64 - 1)) & 1 : 0) << lane;
            }
        }
    }
}

// The three cases are a host that already has 64 lanes, a workgroup of 32 that fits one 32-lane
// subgroup, and a shader that is not compute.
TEST_F(Wave64Test, LeavesOtherShadersAlone) {
    const struct {
        HwStage stage;
        u32 subgroup;
        u32 invocations;
    } cases[] = {
        {HwStage::Compute, 64, 256}, {HwStage::Compute, 32, 32}, {HwStage::Fragment, 32, 256}};
    for (const auto& c : cases) {
        Build();
        // Changes the stage in info while the runtime info stays compute, so the fragment case
        // depends on the pass checking this one.
        info.stage = c.stage;
        info.extra_shared_memory_size = 0;
        RuntimeInfo rt{SwStage::Compute, HwStage::Compute};
        rt.cs_info.workgroup_size = {c.invocations, 1, 1};
        Profile profile;
        profile.subgroup_size = c.subgroup;
        // Lowering adds instructions, so an unchanged size together with no extra shared memory is
        // taken as proof that nothing was done.
        const size_t before = block->size();
        LowerWave64BallotPass(program, rt, profile);
        EXPECT_EQ(block->size(), before);
        EXPECT_EQ(info.extra_shared_memory_size, 0u);
    }
}

// The fixture's block, then an if on the lane being 0 whose body `body` fills; the body.
Block* AddDivergentIf(Pools& pools, Program& program, Block* block,
                      const std::function<void(IREmitter&)>& body_code) {
    Block* body = pools.block_pool.Create(pools.inst_pool);
    Block* merge = pools.block_pool.Create(pools.inst_pool);
    // The condition is appended to the block Build filled. It holds for lane 0 alone, so the body
    // runs in one host subgroup and not in the others.
    IREmitter ir{*block};
    const U1 cond = ir.ConditionRef(ir.IEqual(ir.LaneId(), ir.Imm32(0u)));
    IREmitter b{*body};
    body_code(b);
    AbstractSyntaxNode if_node{};
    if_node.type = AbstractSyntaxNode::Type::If;
    if_node.data.if_node.cond = cond;
    if_node.data.if_node.body = body;
    if_node.data.if_node.merge = merge;
    AbstractSyntaxNode body_node{};
    body_node.type = AbstractSyntaxNode::Type::Block;
    body_node.data.block = body;
    AbstractSyntaxNode end_if{};
    end_if.type = AbstractSyntaxNode::Type::EndIf;
    end_if.data.end_if.merge = merge;
    AbstractSyntaxNode merge_node{};
    merge_node.type = AbstractSyntaxNode::Type::Block;
    merge_node.data.block = merge;
    // The order is significant: the if node, its body, the end of the if and then the merge block,
    // all following the node Build added for the first block.
    program.syntax_list.insert(program.syntax_list.end(), {if_node, body_node, end_if, merge_node});
    program.blocks = {block, body, merge};
    return body;
}

// A ballot in code only some subgroups run stays the host subgroup's, its bits moved to the
// subgroup's first lane in the wave, so that a lane finds its own bit where the guest does.
TEST_F(Wave64Test, DivergentIfKeepsHostBallotAtItsLanes) {
    // Keeps the code outside the branch from the main test, so one program contains ballots that
    // can be gathered across the wave and one that cannot.
    Build();
    Block* const body = AddDivergentIf(pools, program, block, [&](IREmitter& b) {
        const U1 bit = b.InverseBallot(b.Ballot(b.Imm1(true)));
        b.SetVectorReg(VectorReg{9}, U32{b.Select(bit, b.Imm32(1u), b.Imm32(0u))});
    });
    RuntimeInfo rt{SwStage::Compute, HwStage::Compute};
    rt.cs_info.workgroup_size = {64, 1, 1};
    Profile profile;
    profile.subgroup_size = 32;
    // Null means that no ballot was refused, so the program has been lowered.
    EXPECT_EQ(LowerWave64BallotPass(program, rt, profile), nullptr);
    // Looks in the branch body only, because the first block has shifts and ballots of its own.
    const auto find = [&](Opcode op) {
        const auto it = std::find_if(body->begin(), body->end(),
                                     [&](const Inst& inst) { return inst.GetOpcode() == op; });
        return it == body->end() ? nullptr : &*it;
    };
    // The lane's bit test reads the moved ballot.
    const Inst* const placed = find(Opcode::ShiftLeftLogical64);
    const Inst* const bit_test = find(Opcode::ShiftRightLogical64);
    ASSERT_NE(placed, nullptr);
    ASSERT_NE(bit_test, nullptr);
    EXPECT_EQ(bit_test->Arg(0).InstOrNull(), placed);
    EXPECT_EQ(placed->Arg(0).Inst()->GetOpcode(), Opcode::Ballot);
    // The shift is the guest lane with its low five bits cleared.
    const Inst* const first_lane = placed->Arg(1).InstOrNull();
    ASSERT_NE(first_lane, nullptr);
    EXPECT_EQ(first_lane->GetOpcode(), Opcode::BitwiseAnd32);
    // On a 32-lane host, lane 40 has 40 & ~31 = 32, so the host ballot moves up by 32 bits. Its
    // host bit 8 then sits at bit 40, where the guest lane looks.
    EXPECT_EQ(first_lane->Arg(1), Value{~31u});
}

// In code only some subgroups run, a ballot whose mask a lane reads beyond its own bit has no
// host value: the pass names it and leaves the program alone. Each lane's own bit, reached
// through bitwise operations and the mask's halves, is lowered.
TEST_F(Wave64Test, DivergentBallotReadWholeIsReturned) {
    // Turns the lane's own ballot bit into 0 or 1, the one use that stays correct when the bits of
    // other subgroups are missing.
    const auto own_bit = [](IREmitter& b, const U64& mask) {
        return U32{b.Select(b.InverseBallot(mask), b.Imm32(1u), b.Imm32(0u))};
    };
    // The flag whole marks reads that depend on other lanes' bits. The last case mixes both kinds
    // and expects refusal, since a single such read is enough.
    const struct {
        const char* name;
        bool whole;
        std::function<U32(IREmitter&, const U64&)> read;
    } cases[] = {
        {"own bit", false, own_bit},
        {"own bit of a masked ballot", false,
         [&](IREmitter& b, const U64& m) {
             return own_bit(b, U64{b.BitwiseXor(b.BitwiseAnd(m, b.Imm64(u64{0xF0F0})),
                                                b.Imm64(~u64{0}))});
         }},
        {"own bit of its rejoined halves", false,
         [&](IREmitter& b, const U64& m) {
             const Value halves = b.UnpackUint2x32(m);
             const U32 lo{b.BitwiseNot(U32{b.CompositeExtract(halves, 0)})};
             return own_bit(b, b.PackUint2x32(
                                   b.CompositeConstruct(lo, U32{b.CompositeExtract(halves, 1)})));
         }},
        {"count", true, [](IREmitter& b, const U64& m) { return b.BitCount(m); }},
        {"first lane", true, [](IREmitter& b, const U64& m) { return b.BallotFindLsb(m); }},
        {"compare with zero", true,
         [](IREmitter& b, const U64& m) {
             return U32{b.Select(b.IEqual(m, b.Imm64(u64{0})), b.Imm32(1u), b.Imm32(0u))};
         }},
        {"low half", true,
         [](IREmitter& b, const U64& m) {
             return U32{b.CompositeExtract(b.UnpackUint2x32(m), 0)};
         }},
        {"own bit, then the whole mask", true,
         [&](IREmitter& b, const U64& m) {
             return U32{b.IAdd(own_bit(b, m), b.BitCount(U64{b.BitwiseOr(m, b.Imm64(u64{1}))}))};
         }},
    };
    for (const auto& c : cases) {
        Build();
        // Filled while the body is built, so that the pointer returned by the pass can be compared
        // with this very ballot and not with one from the outer block.
        Value ballot;
        Block* const body = AddDivergentIf(pools, program, block, [&](IREmitter& b) {
            ballot = b.Ballot(b.INotEqual(b.LaneId(), b.Imm32(5u)));
            b.SetVectorReg(VectorReg{9}, c.read(b, U64{ballot}));
        });
        RuntimeInfo rt{SwStage::Compute, HwStage::Compute};
        rt.cs_info.workgroup_size = {64, 1, 1};
        Profile profile;
        profile.subgroup_size = 8;
        const size_t before = body->size();
        const Inst* const named = LowerWave64BallotPass(program, rt, profile);
        // A refusal must name this ballot. The size check on the next line works both ways: the
        // body stays as it was on refusal and has to change when the ballot is lowered.
        EXPECT_EQ(named, c.whole ? ballot.Inst() : nullptr) << c.name;
        EXPECT_EQ(body->size() == before, c.whole) << c.name;
    }
}

// Only a truncation applied directly to an interpolated parameter is nudged. The floor of a
// computed sum and the floor of the fragment position keep their operands.
TEST(InterpolatedInteger, NudgesTruncatedParameters) {
    Pools pools;
    Info info{HwStage::Fragment, SwStage::Fragment, 0xABC, {}};
    Program program{info};
    Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks = {block};
    IREmitter ir{*block};
    const F32 param = ir.GetAttribute(Attribute::Param3);
    const F32 trunc = F32{ir.FPTrunc(param)};
    const F32 computed = F32{ir.FPFloor(F32{ir.FPAdd(param, param)})};
    const F32 position = F32{ir.FPFloor(ir.GetAttribute(Attribute::FragCoord))};
    ir.SetAttribute(Attribute::RenderTarget0, trunc);
    ir.SetAttribute(Attribute::RenderTarget0, computed, 1);
    ir.SetAttribute(Attribute::RenderTarget0, position, 2);
    // Capture starts right before the pass, because its summary line is part of what is checked.
    testing::internal::CaptureStdout();
    InterpolatedIntegerPass(program);
    const std::string out = testing::internal::GetCapturedStdout();
    const Inst* mul = trunc.Inst()->Arg(0).Inst();
    ASSERT_EQ(mul->GetOpcode(), Opcode::FPMul32);
    // The factor is 1 + 2^-16. An interpolated 2.99999 that was meant to be 3 becomes about
    // 3.00004 and truncates to 3 instead of 2.
    EXPECT_EQ(mul->Arg(1), Value{1.0000152587890625f});
    EXPECT_EQ(computed.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(position.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::GetAttribute);
    // One truncation is counted although the block holds three rounding operations, and the hash
    // 0xABC is printed padded to 16 hex digits.
    EXPECT_EQ(out, "Shader: interpolated integer fix, 1 truncations in 0000000000000abc\n");
}

} // namespace
} // namespace Shader::Optimization
