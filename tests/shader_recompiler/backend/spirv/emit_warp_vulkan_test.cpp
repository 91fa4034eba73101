/*
 * Runs subgroup operations and barriers as small compute programs on a Vulkan device and compares
 * the results with references worked out on the CPU. A case pairs a callback that emits IR with a
 * reference; since lanes read each other, LaneCase references get the whole input list and the
 * invocation index. Each input triple feeds one invocation as a, b and c. RunAluCases takes cases
 * and inputs together and hands back failures, which the tests report to gtest. The references
 * assume subgroups of eight, which the first test asserts before building its cases.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/alu_runner.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::AluCase;
using TestSupport::AluInputs;
using TestSupport::ComputeProgram;
using Triples = std::vector<std::array<u32, 3>>;
using Ref = std::optional<u32>;

// The device runs 8-lane subgroups; one workgroup of 8 is one subgroup, so invocation n is lane
// n % 8 of the subgroup holding invocations n - n % 8 ... n - n % 8 + 7.
constexpr u32 SubgroupSize = 8;

// Gives the invocation index of lane 0 in n's subgroup: 13 - 13 % 8 = 8.
size_t First(size_t n) {
    return n - n % SubgroupSize;
}

// Wraps a reference that looks at other lanes' inputs. The third field, a reference over the
// invocation's own a, b and c, stays empty here; BarriersRunInACompute fills that one instead.
AluCase LaneCase(std::string name, std::function<Value(ComputeProgram&, const AluInputs&)> build,
                 std::function<Ref(const Triples&, size_t)> ref) {
    AluCase c{std::move(name), std::move(build), {}, 0.0f, std::move(ref)};
    return c;
}

TEST(WarpVulkan, SubgroupOperationsOnEightLanes) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ASSERT_EQ(vk.SubgroupSize(), SubgroupSize);
    // Turns the low bit of v into a boolean, the condition that Ballot and GroupAny take; the
    // references test the same bit with & 1.
    const auto bit = [](ComputeProgram& p, const Value& v) {
        return p.Op(Opcode::INotEqual32, {p.Op(Opcode::BitwiseAnd32, {v, Value{u32{1}}}), Value{u32{0}}});
    };
    // Rebuilds the ballot for n's subgroup: bit i comes from lane i's a. With the inputs below, a
    // is odd for even n, so each subgroup gives 0b01010101 = 0x55.
    const auto mask_of = [](const Triples& all, size_t n) {
        u32 mask = 0;
        for (size_t i = 0; i < SubgroupSize; ++i) {
            mask |= (all[First(n) + i][0] & 1) << i;
        }
        return mask;
    };
    std::vector<AluCase> cases{
        LaneCase("LaneId", [](ComputeProgram& p, const AluInputs&) { return p.Op(Opcode::LaneId, {}); },
                 [](const Triples&, size_t n) -> Ref { return n % SubgroupSize; }),
        LaneCase("Ballot.lo",
                 [bit](ComputeProgram& p, const AluInputs& in) {
                     const Value mask = p.Op(Opcode::Ballot, {bit(p, in.a)});
                     return p.Op(Opcode::CompositeExtractU32x2,
                                 {p.Op(Opcode::UnpackUint2x32, {mask}), Value{u32{0}}});
                 },
                 [mask_of](const Triples& all, size_t n) -> Ref { return mask_of(all, n); }),
        LaneCase("Ballot.hi",
                 [bit](ComputeProgram& p, const AluInputs& in) {
                     // Eight lanes fill only bits 0 to 7 of the 64-bit mask, so the upper word
                     // must be zero.
                     const Value mask = p.Op(Opcode::Ballot, {bit(p, in.a)});
                     return p.Op(Opcode::CompositeExtractU32x2,
                                 {p.Op(Opcode::UnpackUint2x32, {mask}), Value{u32{1}}});
                 },
                 [](const Triples&, size_t) -> Ref { return 0u; }),
        LaneCase("BallotFindLsb",
                 [](ComputeProgram& p, const AluInputs& in) {
                     const Value mask = p.Op(Opcode::PackUint2x32,
                                             {p.Op(Opcode::CompositeConstructU32x2, {in.b, Value{u32{0}}})});
                     return p.Op(Opcode::BallotFindLsb, {mask});
                 },
                 // Only the bits of the subgroup's lanes count.
                 [](const Triples& all, size_t n) -> Ref {
                     // A low byte of 0x58 gives 3. With no lane bit set there is no defined
                     // answer, so the reference returns an empty Ref rather than a number.
                     const u32 low = all[n][1] & 0xFF;
                     return low ? Ref{static_cast<u32>(std::countr_zero(low))} : Ref{};
                 }),
        LaneCase("InverseBallot",
                 [](ComputeProgram& p, const AluInputs& in) {
                     // The mask differs per invocation: each lane tests its own b, so n = 13 looks
                     // at bit 5 of all[13][1]. c fills the upper word, which lanes 0 to 7 do not
                     // reach.
                     const Value mask = p.Op(Opcode::PackUint2x32,
                                             {p.Op(Opcode::CompositeConstructU32x2, {in.b, in.c})});
                     return p.Op(Opcode::InverseBallot, {mask});
                 },
                 [](const Triples& all, size_t n) -> Ref { return (all[n][1] >> (n % SubgroupSize)) & 1; }),
        LaneCase("ReadFirstLane",
                 [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::ReadFirstLane, {in.a}); },
                 [](const Triples& all, size_t n) -> Ref { return all[First(n)][0]; }),
        LaneCase("ReadLane",
                 [](ComputeProgram& p, const AluInputs& in) {
                     return p.Op(Opcode::ReadLane, {in.a, Value{u32{3}}});
                 },
                 [](const Triples& all, size_t n) -> Ref { return all[First(n) + 3][0]; }),
        LaneCase("WriteLane",
                 [](ComputeProgram& p, const AluInputs& in) {
                     return p.Op(Opcode::WriteLane, {in.a, in.b, Value{u32{5}}});
                 },
                 // Lane 5 takes the new value, every other lane keeps its own.
                 [](const Triples& all, size_t n) -> Ref {
                     return n % SubgroupSize == 5 ? all[n][1] : all[n][0];
                 }),
        LaneCase("Shuffle",
                 [](ComputeProgram& p, const AluInputs& in) {
                     // The mask wraps lane 7 round to lane 0, so the index stays inside the
                     // subgroup: invocation 15 reads invocation 8.
                     const Value next = p.Op(Opcode::BitwiseAnd32,
                                             {p.Op(Opcode::IAdd32, {p.Op(Opcode::LaneId, {}), Value{u32{1}}}),
                                              Value{u32{7}}});
                     return p.Op(Opcode::Shuffle, {in.a, next});
                 },
                 [](const Triples& all, size_t n) -> Ref {
                     return all[First(n) + (n + 1) % SubgroupSize][0];
                 }),
        LaneCase("ShuffleXor",
                 [](ComputeProgram& p, const AluInputs& in) {
                     return p.Op(Opcode::ShuffleXor, {in.a, Value{u32{3}}});
                 },
                 [](const Triples& all, size_t n) -> Ref {
                     return all[First(n) + ((n % SubgroupSize) ^ 3)][0];
                 }),
        LaneCase("QuadBroadcast",
                 [](ComputeProgram& p, const AluInputs& in) {
                     // Quads are four consecutive lanes, so one subgroup holds two of them;
                     // invocation 13 is in quad 12 to 15 and reads 14.
                     return p.Op(Opcode::QuadBroadcast, {in.a, Value{u32{2}}});
                 },
                 [](const Triples& all, size_t n) -> Ref { return all[(n & ~size_t{3}) + 2][0]; }),
        LaneCase("GroupAny",
                 [bit](ComputeProgram& p, const AluInputs& in) {
                     return p.Op(Opcode::GroupAny, {bit(p, in.c)});
                 },
                 [](const Triples& all, size_t n) -> Ref {
                     u32 any = 0;
                     for (size_t i = 0; i < SubgroupSize; ++i) {
                         any |= all[First(n) + i][2] & 1;
                     }
                     return any;
                 }),
    };
    Triples inputs;
    u32 seed = 12345;
    // The fixed seed makes the inputs repeat from run to run. u32 arithmetic wraps modulo 2^32,
    // and since multiplier and increment are odd, the low bit flips at each draw.
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    for (u32 n = 0; n < 64; ++n) {
        // Subgroup 2 has no odd c, so GroupAny is false there.
        const u32 c = n / 8 == 2 ? next() & ~1u : next();
        // Braced initialisers run left to right, so each invocation draws c, then a, then b; three
        // draws make the low bits alternate between neighbouring invocations. Bit 8, forced in
        // every third b, lies beyond the eight lanes.
        inputs.push_back({next(), next() | (n % 3 == 0 ? 0x100u : 0u), c});
    }
    for (const auto& f : TestSupport::RunAluCases(cases, inputs, TestSupport::LavapipeProfile(),
                                                  [](ComputeProgram& p) {
                                                      p.info.uses_lane_id = true;
                                                      p.info.uses_group_ballot = true;
                                                      p.info.uses_group_quad = true;
                                                      p.info.uses_group_shuffle = true;
                                                  })) {
        ADD_FAILURE() << f;
    }
}

TEST(WarpVulkan, WriteLaneWithoutLaneIdDeclaresItsInput) {
    // A program that writes one lane but never asks for the lane id itself.
    std::vector<AluCase> cases{LaneCase(
        "WriteLane",
        [](ComputeProgram& p, const AluInputs& in) {
            // Only lane 0 takes b, so the shader has to know its lane number although no LaneId is
            // emitted and no setup callback sets uses_lane_id.
            return p.Op(Opcode::WriteLane, {in.a, in.b, Value{u32{0}}});
        },
        [](const Triples& all, size_t n) -> Ref {
            return n % SubgroupSize == 0 ? all[n][1] : all[n][0];
        })};
    Triples inputs;
    for (u32 n = 0; n < 16; ++n) {
        // Two subgroups, with a and b far enough apart to tell which was returned: invocation 8
        // gives 108, invocation 9 gives 9.
        inputs.push_back({n, 100 + n, 0});
    }
    for (const auto& f : TestSupport::RunAluCases(cases, inputs, TestSupport::LavapipeProfile())) {
        ADD_FAILURE() << f;
    }
}

TEST(WarpVulkan, BarriersRunInACompute) {
    std::vector<AluCase> cases{{"Barriers",
                                [](ComputeProgram& p, const AluInputs& in) {
                                    p.Op(Opcode::Barrier, {});
                                    p.Op(Opcode::WorkgroupMemoryBarrier, {});
                                    p.Op(Opcode::DeviceMemoryBarrier, {});
                                    // The barriers yield no value; returning a shows only that a
                                    // module holding them is accepted and runs to its end.
                                    return in.a;
                                },
                                [](u32 a, u32, u32) -> Ref { return a; }}};
    Triples inputs(8, {7, 0, 0});
    for (const auto& f : TestSupport::RunAluCases(cases, inputs, TestSupport::LavapipeProfile())) {
        ADD_FAILURE() << f;
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
