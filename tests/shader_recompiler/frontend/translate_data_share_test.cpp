// Data share instructions, run through the lane evaluator.

#include <gtest/gtest.h>

#include "translate_harness.h"
#include "vector_lines.h"

namespace Shader::Gcn {
namespace {

using Test::LaneState;
using Write = std::tuple<u32, int, u64>;

// Looks up the instruction words for the given text in k_vector_lines and translates them at pc 0
// with 8 allocated VGPRs, so the text has to match a fixture entry. The fragment test relies on
// that 8 when it expects scratch storage to begin at v8.
struct D : Translated {
    explicit D(std::string_view text, HwStage stage = HwStage::Vertex)
        : Translated{FindFixture(k_vector_lines, text), 0, 8, stage} {}
};

LaneState Inputs() {
    LaneState state;
    state.vgpr[0] = 0x100; // address
    state.vgpr[1] = 0x11111111;
    state.vgpr[2] = 0x22222222;
    state.vgpr[3] = 0x33333333;
    return state;
}

TEST(GcnDataShare, WritesAndReadsAtTheirOffsets) {
    LaneState state = Inputs();
    // Both offsets count 4-byte elements: 0x100 + 1*4 = 0x104 and 0x100 + 3*4 = 0x10C.
    D{"ds_write2_b32 v0, v1, v2 offset0:1 offset1:3"}.Run(state);
    EXPECT_EQ(state.shared_writes,
              (std::vector<Write>{{0x104, 32, 0x11111111}, {0x10C, 32, 0x22222222}}));

    state = Inputs();
    // The st64 form scales offsets by 64 elements of 8 bytes, so 1 becomes 512 and the omitted
    // offset1 stays 0. The pairs overlap on v2, the high word of the first value and the low word
    // of the second.
    D{"ds_write2st64_b64 v0, v[1:2], v[2:3] offset0:1"}.Run(state);
    EXPECT_EQ(state.shared_writes,
              (std::vector<Write>{{0x100 + 512, 64, 0x2222222211111111},
                                  {0x100, 64, 0x3333333322222222}}));

    state = Inputs();
    // A single offset is in plain bytes, and only the low 16 bits of v1 are stored.
    D{"ds_write_b16 v0, v1 offset:6"}.Run(state);
    EXPECT_EQ(state.shared_writes, (std::vector<Write>{{0x106, 16, 0x1111}}));

    state = Inputs();
    state.StoreLds(0x108, 0xAAAAAAAA99999999);
    state.StoreLds(0x110, 0xCCCCCCCCBBBBBBBB);
    D{"ds_read2_b64 v[4:7], v0 offset0:1 offset1:2"}.Run(state);
    EXPECT_EQ(state.vgpr[4], 0x99999999u);
    EXPECT_EQ(state.vgpr[5], 0xAAAAAAAAu);
    EXPECT_EQ(state.vgpr[6], 0xBBBBBBBBu);
    EXPECT_EQ(state.vgpr[7], 0xCCCCCCCCu);

    state = Inputs();
    // With the top bit of the halfword set, a sign-extending read would give 0xFFFFFFFF instead.
    state.StoreLds(0x106, 0xFFFF);
    D{"ds_read_u16 v4, v0 offset:6"}.Run(state);
    EXPECT_EQ(state.vgpr[4], 0xFFFFu);
}

TEST(GcnDataShare, AtomicsAndCounters) {
    LaneState state = Inputs();
    state.vgpr[4] = 0xDEAD;
    state.StoreLds(0x100, 5);
    D{"ds_add_u32 v0, v1"}.Run(state);
    EXPECT_EQ(state.LoadLds(0x100), 5u + 0x11111111u);
    EXPECT_EQ(state.vgpr[4], 0xDEADu); // no result written

    state.StoreLds(0x108, 7);
    // The rtn form yields the value held before the add, hence 7 and not the sum.
    D{"ds_add_rtn_u32 v4, v0, v1 offset:8"}.Run(state);
    EXPECT_EQ(state.vgpr[4], 7u);

    // Increment and decrement wrap at the data operand (v1).
    struct Wrap {
        bool increment;
        u32 memory;
        u32 data;
        u32 stored;
    };
    // Increment stores 0 once memory is at or above the data, so 9 and 12 at 9 both give 0.
    // Decrement reloads the data when memory is 0 or above it, so 0 and 12 at 9 give 9, while 9 at
    // 9 still steps to 8.
    for (const Wrap& w : {Wrap{true, 1, 9, 2}, Wrap{true, 9, 9, 0}, Wrap{true, 12, 9, 0},
                          Wrap{true, 0, 0, 0}, Wrap{false, 5, 9, 4}, Wrap{false, 0, 9, 9},
                          Wrap{false, 12, 9, 9}, Wrap{false, 9, 9, 8}}) {
        state.StoreLds(0x100, w.memory);
        state.vgpr[1] = w.data;
        D{w.increment ? "ds_inc_u32 v0, v1" : "ds_dec_u32 v0, v1"}.Run(state);
        EXPECT_EQ(static_cast<u32>(state.LoadLds(0x100)), w.stored)
            << (w.increment ? "inc " : "dec ") << w.memory << " at " << w.data;
    }
    // The loop left 9 in v1, and the compare-and-swap and 64-bit add below need the original
    // value.
    state.vgpr[1] = 0x11111111;

    D gds{"ds_min_rtn_u32 v4, v0, v1 gds"};
    bool flagged = false;
    for (const IR::Inst& i : *gds.block) {
        if (i.GetOpcode() == IR::Opcode::SharedAtomicUMin32) {
            flagged = i.Flags() != 0;
        }
    }
    EXPECT_TRUE(flagged);

    // Memory equals the comparand in v1, so v2 is swapped in and v4 receives the old value.
    state.StoreLds(0x100, 0x11111111);
    D{"ds_cmpst_rtn_b32 v4, v0, v1, v2"}.Run(state);
    EXPECT_EQ(state.vgpr[4], 0x11111111u);
    EXPECT_EQ(state.LoadLds(0x100), 0x22222222u);

    state.StoreLds(0x100, 1);
    D{"ds_add_u64 v0, v[1:2]"}.Run(state);
    EXPECT_EQ(state.LoadLds(0x100), 1 + 0x2222222211111111ull);

    LaneState counters;
    // The upper half of m0 is a byte base of 0x40, and the counters are addressed in dwords: (0x40
    // + 8) / 4 = 18 for the append, 0x40 / 4 = 16 for the consume.
    counters.m0 = 0x00400000;
    D{"ds_append v4 offset:8"}.Run(counters);
    D{"ds_consume v4"}.Run(counters);
    EXPECT_EQ(counters.events, (std::vector<std::string>{"DataAppend 18", "DataConsume 16"}));
    EXPECT_EQ(counters.vgpr[4], 6u);

    EXPECT_TRUE(D{"ds_rsub_u32 v0, v1"}.info.translation_failed);
}

TEST(GcnDataShare, SwizzleModes) {
    struct Case {
        std::string_view text;
        u32 lane;
        u32 expected; // 1000 + lane read, 2000 + quad broadcast lane, 3000 + xor lane
    };
    // Bit 15 selects a quad permutation with two bits per lane: 0x55 picks lane 1 four times,
    // which becomes a broadcast. Otherwise three 5-bit fields hold AND, OR and XOR masks: 0x041f
    // keeps the lane and flips bit 0, so 6 reads 7. All-zero masks read the first lane of the
    // group of 32, so 37 reads 32.
    const Case cases[] = {
        {"ds_swizzle_b32 v4, v0 offset:0x8055", 6, 2001},
        {"ds_swizzle_b32 v4, v0 offset:0x80e4", 6, 1006}, // identity permutation 3,2,1,0
        {"ds_swizzle_b32 v4, v0 offset:0x80e4", 5, 1005},
        {"ds_swizzle_b32 v4, v0 offset:0x041f", 6, 3007},
        {"ds_swizzle_b32 v4, v0 offset:0x0000", 37, 1032},
    };
    for (const Case& c : cases) {
        LaneState state;
        state.lane = c.lane;
        D{c.text}.Run(state);
        EXPECT_EQ(state.vgpr[4], c.expected) << c.text << " lane " << c.lane;
    }
}

TEST(GcnDataShare, FragmentStageKeepsLdsPerLane) {
    LaneState state = Inputs();
    D write{"ds_write_b32 v0, v1 offset:256", HwStage::Fragment};
    D read{"ds_read_b32 v4, v0 offset:256", HwStage::Fragment};
    // The two blocks share nothing but this state, so the write has to run first.
    write.Run(state);
    read.Run(state);
    EXPECT_EQ(state.vgpr[4], 0x11111111u);
    EXPECT_TRUE(state.shared_writes.empty());
    EXPECT_EQ(state.vgpr[8], 0x11111111u); // the first scratch VGPR above the stage's 8
    EXPECT_EXIT(D("ds_write_b32 v0, v1 offset:4", HwStage::Fragment), testing::ExitedWithCode(23),
                "Unexpected shared memory offset alignment: 4");
}

} // namespace
} // namespace Shader::Gcn
