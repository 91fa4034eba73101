/*
 * Builds the block a game leaves at the end of its command buffer to ask for a flip, and checks
 * how the driver finds and rewrites it. CheckFlipRequest has to accept the block before
 * PatchFlipRequest replaces it in place with a label write and whatever its kind asks for. The
 * other tests cover blocks and submissions that must be refused.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {
namespace {

constexpr u32 U = 0xDEADBEEF; // what the game left in the block's unread dwords
constexpr u64 Slot = 0x12'3456'7808;

// The game's prepare-flip block at the end of a 70-dword buffer.
std::vector<u32> BufferWithBlock(u32 kind, u32 d2, u32 d3, u32 d4, u32 d5, u32 d6) {
    std::vector<u32> dcb(70, U);
    u32* block = dcb.data() + 6;
    // A count of 0x3E means 63 body dwords, so the block is 64 dwords long and, starting at dword
    // 6, ends exactly at 70.
    block[0] = 0xC03E1000;
    block[1] = kind;
    block[2] = d2;
    block[3] = d3;
    block[4] = d4;
    block[5] = d5;
    block[6] = d6;
    return dcb;
}

TEST(GnmFlipRequest, BlocksAreRewrittenByTheirKind) {
    struct Case {
        u32 kind;
        std::vector<u32> head; // dwords 0 to 6
        std::vector<std::pair<u32, std::vector<u32>>> tail;
    };
    // The slot address 0x12'3456'7808 is split into its low and high words, followed by the value
    // 1.
    const std::vector<u32> label_write{0xC0033700, 0x500, 0x34567808, 0x12, 1};
    // The NOP fills the gap between the label write and the tail. 0xC0341000 spans 54 dwords, so 5
    // + 54 reaches the tail at 59, whose five dwords end the block at 64.
    const auto head = [&label_write](u32 nop) {
        std::vector<u32> words = label_write;
        words.push_back(nop);
        words.push_back(0x68750776);
        return words;
    };
    const Case cases[] = {
        {0x68750777, head(0xC0391000), {}},
        {0x68750778, head(0xC0341000), {{59, {0xC0033700, 0x500, 0xABCD0000, 0x10077, 0x99}}}},
        {0x68750780, head(0xC0331000), {{58, {0xC0044700, 0x2C514, 0, 0x01000000, 0, 0}}}},
        {0x68750781,
         head(0xC0331000),
         {{58, {0xC0044700, 0x2C514, 0xABCD0000, 0x22000077, 0x99, 0}}}},
        // Any other kind only gets the label write.
        {0x68750779, {0xC0033700, 0x500, 0x34567808, 0x12, 1, 0x54, 0xEC}, {}},
    };
    for (const Case& c : cases) {
        // Event type 0x14 and cache action 0x2C in the low six bits of d5 and d6.
        const u32 d2 = c.kind == 0x68750778 ? 0xABCD0000 : 0xABCD0001;
        std::vector<u32> dcb = BufferWithBlock(c.kind, d2, 0x10077, 0x99, 0x54, 0xEC);
        u32* block = CheckFlipRequest(dcb.data(), 70, 3);
        ASSERT_EQ(block, dcb.data() + 6);
        // The values for the tail come from dwords 2 to 6, which the label write and the NOP
        // overwrite, so they have to be read first.
        PatchFlipRequest(block, Slot);

        std::vector<u32> expected(70, U);
        std::copy(c.head.begin(), c.head.end(), expected.begin() + 6);
        for (const auto& [at, words] : c.tail) {
            std::copy(words.begin(), words.end(), expected.begin() + 6 + at);
        }
        EXPECT_EQ(dcb, expected) << std::hex << c.kind;
    }
}

TEST(GnmFlipRequest, MalformedBlocksAreRefused) {
    std::vector<u32> dcb = BufferWithBlock(0x68750778, 0x1001, 0, 0, 0, 0);
    EXPECT_EQ(CheckFlipRequest(dcb.data(), 70, 0), nullptr) << "misaligned label";
    dcb = BufferWithBlock(0x68750777, 0, 0, 0, 0, 0);
    // The block itself is well formed here; the last line of the test accepts it with index 0.
    EXPECT_EQ(CheckFlipRequest(dcb.data(), 70, 0xFFFFFFFF), nullptr) << "buffer index";
    EXPECT_EQ(CheckFlipRequest(dcb.data(), 69, 0), nullptr) << "block cut short";
    EXPECT_EQ(CheckFlipRequest(dcb.data() + 6, 63, 0), nullptr) << "shorter than a block";
    EXPECT_EQ(CheckFlipRequest(dcb.data(), 70, 0), dcb.data() + 6);
}

TEST(GnmFlipRequest, ACountOfZeroReadsNoArray) {
    // Address 8 is not mapped, so a read through either array would crash the test instead of
    // returning the error.
    u32* const* unreadable = reinterpret_cast<u32* const*>(8);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, const_cast<u32**>(unreadable),
                                                reinterpret_cast<u32*>(8), nullptr, nullptr, 0,
                                                0, 1, 0),
              ErrorInvalidCommandBuffer);
}

} // namespace
} // namespace Libraries::GnmDriver
