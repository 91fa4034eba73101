/*
 * Runs the replacement for the guest's copy shader on lists written to guest memory and compares
 * the GPU's destination with a memcpy model of the same list. The fixture swaps two entries of the
 * Vulkan dispatcher for counting wrappers, so a test can also see whether a group of copies became
 * a copy command or a dispatch. The order within a test matters: Expected reads the destination
 * before the run, Run clears the counters, executes and waits, and Destination reads the outcome.
 * The counters are shared with the recording thread and guarded by a mutex.
 */
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/support/guest_buffer_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_hle.h"

namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 kRegion = 1 * MiB;
// With this bit set in runtime_disabled_optimizations, a group that would become a dispatch is
// recorded as a copy command instead.
constexpr u64 kMultiCopyOff = u64{1} << 43;

// The copy and dispatch commands replayed into command buffers, counted at the dispatcher
// (replay may run on the recording thread).
struct Commands {
    std::vector<u32> copy_regions; // per vkCmdCopyBuffer
    // Holds the x count of each vkCmdDispatch, which equals the number of copies in the group: 8
    // for eight copies.
    std::vector<u32> dispatch_groups;
};

std::mutex commands_mutex;
Commands commands; // guarded by commands_mutex
// The entries the wrappers forward to. They must be saved before the wrappers are installed, or a
// wrapper would call itself without end.
PFN_vkCmdCopyBuffer real_copy_buffer;
PFN_vkCmdDispatch real_dispatch;

void VKAPI_CALL CountCopyBuffer(VkCommandBuffer cmdbuf, VkBuffer src, VkBuffer dst, u32 count,
                                const VkBufferCopy* regions) {
    {
        // The lock covers the counter only and is released before the real command is recorded.
        std::scoped_lock lock{commands_mutex};
        commands.copy_regions.push_back(count);
    }
    real_copy_buffer(cmdbuf, src, dst, count, regions);
}

void VKAPI_CALL CountDispatch(VkCommandBuffer cmdbuf, u32 x, u32 y, u32 z) {
    {
        std::scoped_lock lock{commands_mutex};
        commands.dispatch_groups.push_back(x);
    }
    real_dispatch(cmdbuf, x, y, z);
}

Shader::BufferResource Descriptor(VAddr address, u32 stride) {
    Shader::BufferResource resource{};
    // The address is split over two words, its upper part sharing word 1 with the stride from bit
    // 16 up. Address 0x200001000 with stride 12 gives 0x00001000 and 0x000C0002. An address above
    // 48 bits would run into the stride.
    resource.descriptor_words = {static_cast<u32>(address),
                                 static_cast<u32>(address >> 32) | (stride << 16), 0xFFFFFFFF, 0};
    resource.buffer_kind = Shader::BufferType::Guest;
    return resource;
}

// The guest's copy list {destination element, source element, count - 1} and what the copies
// do to the destination, by memcpy.
struct CopyList {
    u32 stride;
    std::vector<u32> records;

    void Add(u32 dst, u32 src, u32 count) {
        // Stores count - 1, so Add(8, 32, 4) appends {8, 32, 3}. A count of 0 would wrap to
        // 0xFFFFFFFF and must not be passed.
        records.insert(records.end(), {dst, src, count - 1});
    }
    u32 Size() const {
        return static_cast<u32>(records.size() / 3);
    }
    void Apply(const std::vector<u8>& src, std::vector<u8>& dst) const {
        for (std::size_t i = 0; i < records.size(); i += 3) {
            // Offsets are widened to 64 bits before multiplying. With stride 4, {8, 32, 3} copies
            // 16 bytes from byte 128 to byte 32. Records are applied in list order.
            std::memcpy(dst.data() + u64{stride} * records[i],
                        src.data() + u64{stride} * records[i + 1],
                        u64{stride} * (records[i + 2] + 1));
        }
    }
};

class CopyShaderTest : public TestSupport::GuestBufferCache {
protected:
    static void SetUpTestSuite() {
        GuestBufferCache::SetUpTestSuite();
        VulkanTest::Device();
        real_copy_buffer = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer;
        real_dispatch = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = CountCopyBuffer;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch = CountDispatch;
    }
    static void TearDownTestSuite() {
        // Puts the real entries back, so that suites run later in the same process do not pass
        // through the counters.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = real_copy_buffer;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch = real_dispatch;
        Vulkan::ReleaseMultiCopyPipeline();
    }

    void SetUp() override {
        GuestBufferCache::SetUp();
        // List, source and destination lie in separate parts of the guest memory: the source ends
        // at 3 MiB, well before the destination at 6 MiB.
        list = base + 0x1000;
        src = base + 2 * MiB;
        dst = base + 6 * MiB;
        Fill(src, kRegion, 3);
        Fill(dst, kRegion, 200);
        // Both ranges in the arena before the copies, so the copies are all that is recorded.
        Obtain(src, kRegion);
        Obtain(dst, kRegion);
        // Submits whatever Obtain recorded, so none of it is left to be counted in a test's run.
        scheduler.Finish();
    }

    Shader::Info Info(u32 stride, u64 hash = Vulkan::CopyShaderHash) const {
        Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, hash, {}};
        // The order of the buffers is part of the contract: list, source, destination. The list
        // has a stride of 12, three 32-bit words per record.
        info.buffers.push_back(Descriptor(list, 12));
        info.buffers.push_back(Descriptor(src, stride));
        info.buffers.push_back(Descriptor(dst, stride));
        return info;
    }

    // Runs the dispatch of groups records; what it recorded.
    Commands Run(const CopyList& copies, u32 groups, u64 hash = Vulkan::CopyShaderHash,
                 bool* done = nullptr) {
        std::memcpy(reinterpret_cast<void*>(list), copies.records.data(),
                    copies.records.size() * sizeof(u32));
        {
            std::scoped_lock lock{commands_mutex};
            commands = {};
        }
        const bool result = Vulkan::ExecuteShaderHLE(Info(copies.stride, hash), groups, runtime,
                                                     *cache);
        if (done != nullptr) {
            *done = result;
        }
        // The commands may still be waiting for replay on the recording thread; the counters are
        // complete only after this.
        scheduler.Finish();
        std::scoped_lock lock{commands_mutex};
        return commands;
    }
    Commands Run(const CopyList& copies) {
        return Run(copies, copies.Size());
    }

    // The destination as the GPU holds it.
    std::vector<u8> Destination() {
        const auto [buffer, offset] = Obtain(dst, kRegion);
        return Read(*buffer, offset, kRegion);
    }
    // The GPU's destination after the copies (the source is never written by the GPU).
    std::vector<u8> Expected(const CopyList& copies) {
        // Starts from the destination's present contents, so it has to be called before Run; bytes
        // outside the copies must then stay as they were.
        std::vector<u8> expected = Destination();
        copies.Apply(Guest(src, kRegion), expected);
        return expected;
    }

    VAddr list = 0;
    VAddr src = 0;
    VAddr dst = 0;
};

TEST_F(CopyShaderTest, RandomListsMatchAMemcpyModel) {
    // A fixed seed makes each run use the same lists.
    std::mt19937 random{35};
    const u32 strides[] = {4, 16, 12, 2, 6, 8};
    for (int round = 0; round < 12; ++round) {
        // Twelve rounds take each of the six strides twice. Strides 2 and 6 can yield sizes that
        // are not a multiple of 4.
        CopyList copies{strides[round % 6], {}};
        const u32 max_count = 24;
        const u32 elements = static_cast<u32>(kRegion / copies.stride);
        const u32 count = 1 + random() % 40;
        // Destinations in distinct slots, near each other so that groups form.
        std::vector<u32> slots(3 * count);
        for (u32 i = 0; i < slots.size(); ++i) {
            slots[i] = i;
        }
        std::shuffle(slots.begin(), slots.end(), random);
        for (u32 i = 0; i < count; ++i) {
            // Shifts the destinations by none, a quarter or half of the region, depending on the
            // round.
            const u32 slot_base = (round % 3) * (elements / 4) / max_count;
            // Destinations start on multiples of 24 elements and hold at most 24, so they never
            // overlap and the order of the copies cannot change the result. Sources start early
            // enough for 24 elements to fit.
            copies.Add((slot_base + slots[i]) * max_count, random() % (elements - max_count),
                       1 + random() % max_count);
        }
        const std::vector<u8> expected = Expected(copies);
        const Commands recorded = Run(copies);
        EXPECT_FALSE(recorded.copy_regions.empty() && recorded.dispatch_groups.empty());
        ASSERT_EQ(Destination(), expected) << "round " << round << " stride " << copies.stride;
    }
}

TEST_F(CopyShaderTest, GroupsBecomeOneCopyCommandOrOneDispatch) {
    // Starts are 64 elements apart in the destination and 32 in the source, close enough for one
    // group. The default odd_one matches no index, so every copy then has the same size.
    const auto adjacent = [](u32 stride, u32 count, u32 elements, u32 odd_one = ~0u) {
        CopyList copies{stride, {}};
        for (u32 i = 0; i < count; ++i) {
            copies.Add(i * 64, 1000 + i * 32, i == odd_one ? 1 : elements);
        }
        return copies;
    };
    CopyList spread{4, {}};
    // Positions count 4-byte elements, so n * 256 elements are n KiB.
    spread.Add(0, 0, 1024);               // 4 KiB
    spread.Add(48 * 256, 32 * 256, 1024); // sources 32 KiB, destinations 48 KiB on: same group
    spread.Add(100 * 256, 64, 1024);      // a destination 100 KiB on: the next group
    struct Case {
        const char* name;
        CopyList copies;
        u64 disabled;
        std::vector<u32> copy_regions;
        std::vector<u32> dispatch_groups;
    };
    // Eight copies are enough for a dispatch, seven are not. Copy 5 of the third case is a single
    // 2-byte element, which sends the whole group back to a copy command.
    const std::vector<Case> cases{
        {"seven copies", adjacent(4, 7, 16), 0, {7}, {}},
        {"eight word-aligned copies", adjacent(4, 8, 16), 0, {}, {8}},
        {"eight with one size not a multiple of 4", adjacent(2, 8, 16, 5), 0, {8}, {}},
        {"eight with multi-copy off", adjacent(4, 8, 16), kMultiCopyOff, {8}, {}},
        {"two groups by their span", spread, 0, {2, 1}, {}},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so the switch of one case does not reach the next; the last case
        // leaves it at 0.
        runtime_disabled_optimizations = c.disabled;
        const std::vector<u8> expected = Expected(c.copies);
        const Commands recorded = Run(c.copies);
        EXPECT_EQ(recorded.copy_regions, c.copy_regions) << c.name;
        EXPECT_EQ(recorded.dispatch_groups, c.dispatch_groups) << c.name;
        EXPECT_EQ(Destination(), expected) << c.name;
    }
}

TEST_F(CopyShaderTest, OtherProgramsAndEmptyDispatches) {
    CopyList copies{4, {}};
    copies.Add(0, 0, 16);
    const std::vector<u8> before = Destination();
    bool done = true;
    // An unknown hash returns false and records nothing. The flag starts as true, so the false
    // must come from the call.
    Commands recorded = Run(copies, 1, 0x12345678, &done);
    EXPECT_FALSE(done);
    EXPECT_TRUE(recorded.copy_regions.empty() && recorded.dispatch_groups.empty());

    // No groups means no work, but the program is recognised, so the dispatch still counts as
    // handled.
    recorded = Run(copies, 0, Vulkan::CopyShaderHash, &done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(recorded.copy_regions.empty() && recorded.dispatch_groups.empty());
    EXPECT_EQ(Destination(), before);
}

TEST_F(CopyShaderTest, SizeZeroAndOversizedRecordsAreDropped) {
    CopyList copies{4, {}};
    copies.Add(0, 0, 16);
    copies.records.insert(copies.records.end(), {64, 64, 0xFFFFFFFF}); // 16 GiB
    copies.Add(8, 32, 4);
    // The model gets the list without the oversized record, since that one is expected to leave no
    // trace.
    CopyList valid{4, {}};
    valid.Add(0, 0, 16);
    valid.Add(8, 32, 4);
    const std::vector<u8> expected = Expected(valid);
    bool done = false;
    // The two valid copies lie close together but are not merged across the record between them,
    // which gives two commands of one region each.
    const Commands recorded = Run(copies, copies.Size(), Vulkan::CopyShaderHash, &done);
    EXPECT_TRUE(done);
    // The 16 GiB copy is a group of its own that no buffer can serve.
    EXPECT_EQ(recorded.copy_regions, (std::vector<u32>{1, 1}));
    EXPECT_EQ(Destination(), expected);

    CopyList zero_stride{0, {}};
    zero_stride.Add(0, 0, 16);
    const Commands none = Run(zero_stride, 1, Vulkan::CopyShaderHash, &done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(none.copy_regions.empty() && none.dispatch_groups.empty());
}

TEST_F(CopyShaderTest, ListOutsideMappedMemoryIsRefused) {
    const std::vector<u8> before = Destination();
    struct Case {
        VAddr list;
        u32 records;
    };
    const Case cases[] = {
        {base + kLength, 1},      // wholly past the mapping
        {base + kLength - 12, 2}, // its second record past the end
    };
    for (const Case& c : cases) {
        // Run is not used here because it would write the list through this address, which is not
        // fully mapped.
        list = c.list;
        Shader::Info info = Info(4);
        {
            std::scoped_lock lock{commands_mutex};
            commands = {};
        }
        // Refusal still returns true. In the second case the first record is readable, yet it is
        // not copied either: the list is taken whole or not at all.
        EXPECT_TRUE(Vulkan::ExecuteShaderHLE(info, c.records, runtime, *cache));
        scheduler.Finish();
        std::scoped_lock lock{commands_mutex};
        EXPECT_TRUE(commands.copy_regions.empty() && commands.dispatch_groups.empty());
    }
    EXPECT_EQ(Destination(), before);
}

} // namespace
