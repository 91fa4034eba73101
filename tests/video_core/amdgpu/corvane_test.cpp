/*
 * Checks how Corvane turns PM4 register packets into register writes, dirty marks and a running
 * hash, calling its functions directly without creating a command processor. The fixture fills the
 * register file with a known pattern, a test applies one packet, and the result is compared with
 * that pattern plus the writes the packet should make. Expected hashes mostly come from Corvane's
 * own hashing function, so the last test pins that function to a literal value.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/corvane.h"

namespace {

using namespace AmdGpu;

using Pm4Test::Packet;
using Pm4Test::SetReg;
using Pm4Test::Type3;

// The length is the whole packet in dwords, header included, so the opcode and count take part in
// the hash as well as the body.
u64 HashOf(const Packet& packet, u64 hash = 0) {
    return Corvane::HashRegisterPacket(hash, packet.data(), static_cast<u32>(packet.size()));
}

// A register file with a guard behind it, filled with a pattern whose bit 0 is clear.
struct GuardedRegs {
    Regs regs;
    // Follows the registers in memory, so a write one past the last register changes guard[0].
    std::array<u32, 64> guard;
};

// The odd multiplier gives different indices different 32-bit products, which makes a misplaced
// write visible. With bit 0 clear, the streamout flush row can tell that the packet set that bit.
u32 Pattern(u32 index) {
    return (index * 0x9E3779B1u) & ~1u;
}

class RegisterPackets : public testing::Test {
protected:
    // Also called by hand between table rows, so it has to restore everything a packet could have
    // changed, the guard included.
    void SetUp() override {
        for (u32 i = 0; i < Regs::NumRegs; ++i) {
            file->regs[i] = Pattern(i);
        }
        file->guard.fill(0x5A5A5A5A);
    }

    std::unique_ptr<GuardedRegs> file = std::make_unique<GuardedRegs>();
    // Must stay declared after file, because members are initialised in declaration order and this
    // one dereferences it.
    Regs& regs = file->regs;
};

TEST_F(RegisterPackets, WriteRegistersMarkChunksAndHash) {
    struct Case {
        std::string name;
        Packet packet;
        // Absolute register indices with the base of the packet's register space already added:
        // context offset 0x1E is 0xA01E, sh offset 0x1FF is 0x2DFF.
        std::vector<std::pair<u32, u32>> writes;
        // A chunk covers 32 registers, so its number is the index divided by 32: 0xA01F is in
        // chunk 0x500 and 0xA020 in 0x501.
        std::set<u32> chunks;
        // Independent of writes: a packet whose registers are all skipped, such as an sh compute
        // write, still enters the hash.
        bool hashed;
    };
    // Only the low byte of the high base register is replaced and the other 24 bits survive, so
    // 0x1234 contributes 0x34 and 0x3AB contributes 0xAB.
    const u32 dma_hi = Pattern(Regs::VgtDmaBaseHi);
    // Sh offsets 0x200 to 0x250 are skipped, judged by where the packet starts: the row starting
    // at 0x1FF still expects its second value in 0x2E00. In the first row the second value would
    // land at 0xD000, so just 0xCFFF is expected.
    const std::vector<Case> cases = {
        {"context past the file", SetReg(PM4ItOpcode::SetContextReg, 0x2FFF, {1, 2}),
         {{0xCFFF, 1}}, {0x67F}, true},
        {"context over two chunks", SetReg(PM4ItOpcode::SetContextReg, 0x1E, {1, 2, 3, 4}),
         {{0xA01E, 1}, {0xA01F, 2}, {0xA020, 3}, {0xA021, 4}}, {0x500, 0x501}, true},
        {"config", SetReg(PM4ItOpcode::SetConfigReg, 0x5, {9}), {{0x2005, 9}}, {0x100}, true},
        {"config offset beyond the file", SetReg(PM4ItOpcode::SetConfigReg, 0xFFFF, {9}), {},
         {}, true},
        {"count 0", SetReg(PM4ItOpcode::SetConfigReg, 0x5, {}), {}, {}, true},
        {"uconfig ignores the index field", SetReg(PM4ItOpcode::SetUconfigReg, 0x40000258, {3}),
         {{0xC258, 3}}, {0x612}, true},
        {"sh below the compute registers", SetReg(PM4ItOpcode::SetShReg, 0x1FF, {4, 5}),
         {{0x2DFF, 4}, {0x2E00, 5}}, {0x16F, 0x170}, true},
        {"sh compute register", SetReg(PM4ItOpcode::SetShReg, 0x200, {4}), {}, {}, true},
        {"sh one past the compute registers", SetReg(PM4ItOpcode::SetShReg, 0x250, {4}), {}, {},
         true},
        {"sh after", SetReg(PM4ItOpcode::SetShReg, 0x251, {4}), {{0x2E51, 4}}, {0x172}, true},
        {"index buffer size", Type3(PM4ItOpcode::IndexBufferSize, {12}),
         {{0xC24C, 12}, {0xA29E, 12}}, {0x514, 0x612}, true},
        {"index base", Type3(PM4ItOpcode::IndexBase, {0x1000, 0x1234}),
         {{0xA1FA, 0x1000}, {0xA1F9, (dma_hi & ~0xFFu) | 0x34}}, {0x50F}, true},
        {"draw index 2", Type3(PM4ItOpcode::DrawIndex2, {100, 0x2000, 0x3AB, 30, 0}),
         {{0xA29E, 100}, {0xA1FA, 0x2000}, {0xA1F9, (dma_hi & ~0xFFu) | 0xAB}, {0xC24C, 30},
          {0xA1FC, 0}},
         {0x50F, 0x514, 0x612}, true},
        {"index type", Type3(PM4ItOpcode::IndexType, {1}), {{0xA29F, 1}}, {0x514}, true},
        {"draw index auto", Type3(PM4ItOpcode::DrawIndexAuto, {3, 2}),
         {{0xC24C, 3}, {0xA1FC, 2}}, {0x612, 0x50F}, true},
        {"num instances", Type3(PM4ItOpcode::NumInstances, {4}), {{0xC24D, 4}}, {0x612}, true},
        {"draw index offset 2", Type3(PM4ItOpcode::DrawIndexOffset2, {50, 7, 6, 0}),
         {{0xA29E, 50}, {0xC24C, 6}, {0xA1FC, 0}}, {0x50F, 0x514, 0x612}, true},
        {"streamout flush event", Type3(PM4ItOpcode::EventWrite, {0x1F}),
         {{0xC03F, Pattern(0xC03F) | 1}}, {0x601}, true},
        {"other event", Type3(PM4ItOpcode::EventWrite, {0x1E}), {}, {}, false},
        {"nop", Type3(PM4ItOpcode::Nop, {0}), {}, {}, false},
        {"dispatch", Type3(PM4ItOpcode::DispatchDirect, {1, 1, 1, 1}), {}, {}, false},
        // A wrapped count leaves a lone header; a short draw has no body to read.
        {"wrapped count", {0xFFFF6900, 0x10, 1}, {}, {}, false},
        {"short draw", Type3(PM4ItOpcode::DrawIndex2, {1, 2}), {}, {}, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one register file; without this reset, writes from the previous row would
        // look like stray changes.
        SetUp();
        // A non-zero seed shows both that a hashed packet continues from the earlier hash and that
        // an unhashed one leaves it alone.
        u64 hash = 0x1234;
        RegDirty dirty;
        const auto* header = reinterpret_cast<const PM4Header*>(c.packet.data());
        Corvane::ApplyGraphicsRegisterPacket(regs, header, hash, &dirty);

        std::vector<u32> expected(Regs::NumRegs);
        for (u32 i = 0; i < Regs::NumRegs; ++i) {
            expected[i] = Pattern(i);
        }
        for (const auto& [index, value] : c.writes) {
            expected[index] = value;
        }
        // Comparing the whole file catches stray writes too. The loop below repeats the check for
        // the listed registers so that a failure names the index.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), regs.reg_array.begin()));
        for (const auto& [index, value] : c.writes) {
            EXPECT_EQ(regs[index], value) << std::hex << index;
        }
        EXPECT_EQ(file->guard[0], 0x5A5A5A5Au);

        std::set<u32> marked;
        for (u32 chunk = 0; chunk < RegDirty::NumChunks; ++chunk) {
            if (dirty.IsChunkDirty(chunk)) {
                marked.insert(chunk);
            }
        }
        // Comparing sets fails on an extra chunk as well as on a missing one.
        EXPECT_EQ(marked, c.chunks);
        EXPECT_FALSE(dirty.reset);
        EXPECT_EQ(hash, c.hashed ? HashOf(c.packet, 0x1234) : 0x1234u);
    }
}

// The dirty set is optional: a null pointer must drop the marking but neither the register writes
// nor the hash update.
TEST_F(RegisterPackets, DrawWithoutDirtySetStillWrites) {
    const Packet draw = Type3(PM4ItOpcode::DrawIndex2, {100, 0x2000, 0x3AB, 30, 0});
    u64 hash = 0;
    Corvane::ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Header*>(draw.data()),
                                         hash, nullptr);
    EXPECT_EQ(regs[Regs::VgtDmaMaxSize], 100u);
    EXPECT_EQ(regs[Regs::VgtDmaBase], 0x2000u);
    // Masked because the upper bits still hold the fixture's pattern.
    EXPECT_EQ(regs[Regs::VgtDmaBaseHi] & 0xFF, 0xABu);
    EXPECT_EQ(regs[Regs::VgtNumIndices], 30u);
    EXPECT_EQ(regs[Regs::VgtDrawInitiator], 0u);
    EXPECT_EQ(hash, HashOf(draw));
}

TEST_F(RegisterPackets, ClearStateRestoresTheDefaultsAndMarksEverything) {
    const Packet clear = Type3(PM4ItOpcode::ClearState, {0});
    u64 hash = 0;
    RegDirty dirty;
    Corvane::ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Header*>(clear.data()),
                                         hash, &dirty);

    // 61 non-zero words in the window and scissor block, and 16 single registers.
    const std::pair<u32, u32> spots[] = {
        {0xA080, 0},          {0xA081, 0x80000000}, {0xA083, 0xDEADBEEF}, {0xA08C, 0xAA99AAAA},
        {0xA08E, 0xDEADBEEF}, {0xA08F, 0xDEADBEEF}, {0xA093, 0},          {0xA0B3, 0x40004000},
        {0xA0B4, 0},          {0xA0B5, 0x3F800000}, {0xA0D3, 0x3F800000}, {0xA0D4, 0x2A00161A},
        {0xA00D, 0x40004000}, {0xA1B6, 2},          {0xA204, 0x90000},    {0xA2AA, 0x1000},
        {0xA2FD, 0x3F800000}, {0xA317, 0x10},       {0xA0D5, 0},          {0x2000, 0},
    };
    // The zero entries matter as much as the others, since the pattern had left those registers
    // non-zero.
    for (const auto& [index, value] : spots) {
        EXPECT_EQ(regs[index], value) << std::hex << index;
    }
    // Together with the spot checks this bounds the rest of the file: 61 + 16 = 77 non-zero
    // registers, so a leftover pattern value raises the count.
    EXPECT_EQ(std::count_if(regs.reg_array.begin(), regs.reg_array.end(),
                            [](u32 value) { return value != 0; }),
              77);

    Regs defaults{};
    defaults.SetDefaults();
    // Ties the packet to SetDefaults, while the literal values above keep both from being wrong in
    // the same way.
    EXPECT_EQ(regs.reg_array, defaults.reg_array);
    for (const u64 word : dirty.bits) {
        EXPECT_EQ(word, ~u64{0});
    }
    // Unlike the ordinary writes in the table, which leave reset false, clearing the state sets it
    // besides marking every chunk.
    EXPECT_TRUE(dirty.reset);
    EXPECT_EQ(hash, HashOf(clear));
}

TEST(RegisterHash, MixesEachDwordAndSeedsComputeQueuesApart) {
    const u32 one = 1;
    EXPECT_EQ(Corvane::HashRegisterPacket(0, &one, 1), 0x9E3779BD8EF1B1DEull);
    // With no dwords to mix, the incoming hash is returned unchanged.
    EXPECT_EQ(Corvane::HashRegisterPacket(0x77, &one, 0), 0x77u);

    const Packet sh = SetReg(PM4ItOpcode::SetShReg, 0x4C, {1, 2});
    const auto* header = reinterpret_cast<const PM4Header*>(sh.data());
    const u64 compute = Corvane::HashComputeRegisterPacket(0x55, header);
    EXPECT_NE(compute, HashOf(sh, 0x55));
    // The compute variant is the plain hash started from a seed XORed with a constant, so equal
    // packets on a graphics and a compute queue give different results.
    EXPECT_EQ(compute, HashOf(sh, 0x55 ^ 0xA5C0A5C0A5C0ull));
}

} // namespace
