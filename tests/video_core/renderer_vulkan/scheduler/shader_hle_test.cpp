/*
 * Checks the CPU side of the copy shader replacement without a device: reading the merge distance
 * from text, turning guest records into Vulkan copies, and splitting a list of copies into groups.
 * The three steps are tested apart, each with values at its limits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_shader_hle.h"

namespace {

constexpr u64 KiB = 1024;

TEST(CopyShaderHle, MergeDistanceFromTheEnvironment) {
    // A null pointer, as for an unset variable, selects the default of 64 KiB. Text is read as a
    // number of KiB, and text that does not start with a number gives 0.
    EXPECT_EQ(Vulkan::CopyMergeDistanceFrom(nullptr), 64 * KiB);
    EXPECT_EQ(Vulkan::CopyMergeDistanceFrom("0"), 0u);
    EXPECT_EQ(Vulkan::CopyMergeDistanceFrom("128"), 128 * KiB);
    EXPECT_EQ(Vulkan::CopyMergeDistanceFrom(""), 0u);
    EXPECT_EQ(Vulkan::CopyMergeDistanceFrom("x1"), 0u);
}

TEST(CopyShaderHle, RecordsBecomeCopiesOnSixtyFourBits) {
    const std::vector<u32> records{
        2,          3,          1,          // 2 elements from element 3 to element 2
        0x10000000, 0x20000000, 0,          // offsets past 32 bits
        0,          0,          0xFFFFFFFF, // 2^32 elements
    };
    std::vector<vk::BufferCopy> copies{{1, 2, 3}}; // replaced
    Vulkan::BuildCopies(records, 16, copies);
    ASSERT_EQ(copies.size(), 3u);
    // With stride 16, record {2, 3, 1} gives source 3 x 16 = 48, destination 2 x 16 = 32 and size
    // (1 + 1) x 16 = 32.
    EXPECT_EQ(copies[0], (vk::BufferCopy{48, 32, 32}));
    // In 32 bits both products would wrap to 0.
    EXPECT_EQ(copies[1], (vk::BufferCopy{u64{0x20000000} * 16, u64{0x10000000} * 16, 16}));
    // The count has to be widened before 1 is added, or 0xFFFFFFFF would become 0 and the copy
    // would vanish.
    EXPECT_EQ(copies[2], (vk::BufferCopy{0, 0, u64{16} << 32}));

    // A stride of 0 makes every size 0: nothing to copy.
    Vulkan::BuildCopies(records, 0, copies);
    EXPECT_TRUE(copies.empty());
}

TEST(CopyShaderHle, GroupsByTheSpanOfTheirSourcesAndDestinations) {
    // Positions are given in KiB but the size in bytes, so a case can go one byte over the limit.
    const auto copy = [](u64 src_kib, u64 dst_kib, u64 size) {
        return vk::BufferCopy{src_kib * KiB, dst_kib * KiB, size};
    };
    struct Case {
        const char* name;
        std::vector<vk::BufferCopy> copies;
        u64 distance;
        // For each group, the index just past its last copy: {2, 3} means copies 0 and 1 together,
        // then copy 2 alone.
        std::vector<std::size_t> ends;
    };
    const std::vector<Case> cases{
        {"sources 32 KiB and destinations 48 KiB apart share a group; a destination 100 KiB on "
         "starts another",
         {copy(0, 0, 4 * KiB), copy(32, 48, 4 * KiB), copy(64, 100, 4 * KiB)},
         64 * KiB,
         {2, 3}},
        {"the span includes the last copy's length",
         {copy(0, 0, 4 * KiB), copy(60, 4, 4 * KiB + 1)},
         64 * KiB,
         {1, 2}},
        {"exactly the distance still merges", {copy(0, 0, 4 * KiB), copy(60, 60, 4 * KiB)},
         64 * KiB, {2}},
        {"a source far behind breaks the group",
         {copy(100, 0, 4 * KiB), copy(0, 8, 4 * KiB)},
         64 * KiB,
         {1, 2}},
        {"distance 0: every copy alone", {copy(0, 0, 4), copy(0, 0, 4), copy(4, 4, 4)}, 0,
         {1, 2, 3}},
        {"a copy longer than the distance is a group of its own",
         {copy(0, 0, 128 * KiB), copy(0, 0, 4)},
         64 * KiB,
         {1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> ends;
        for (std::size_t start = 0; start < c.copies.size();) {
            // Each end is the next start, so the result must always be greater than start or the
            // loop would not finish. That is why even distance 0 or an overlong copy yields a
            // group of one.
            start = Vulkan::CopyGroupEnd(c.copies, start, c.distance);
            ends.push_back(start);
        }
        EXPECT_EQ(ends, c.ends) << c.name;
    }
}

} // namespace
