#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_warmup.h"

namespace {

using namespace Vulkan;

TEST(PipelineWarmup, ThreadCountsLeaveTwoThreadsAndStopAtSix) {
    struct Case {
        u32 hardware;
        u32 blocking;
        u32 background;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {3, 1, 1},  {4, 2, 1},
                          {5, 3, 3}, {8, 6, 6}, {9, 6, 6}, {64, 6, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(WarmupThreadCount(c.hardware), c.blocking) << c.hardware;
        EXPECT_EQ(BackgroundWarmupThreadCount(c.hardware), c.background) << c.hardware;
    }
}

TEST(PipelineWarmup, ParallelWarmupVariable) {
    struct Case {
        const char* env;
        bool wanted;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"01", false},
                          {"1", true},      {"yes", true}, {"no", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParallelWarmupWanted(c.env), c.wanted) << (c.env ? c.env : "(unset)");
    }
}

TEST(PipelineWarmup, InboxHandsItemsOverInOrderAndInBoundedTakes) {
    WarmupInbox<int> inbox;
    EXPECT_TRUE(inbox.Empty());
    EXPECT_TRUE(inbox.Take(4).empty());
    for (int i = 0; i < 5; ++i) {
        inbox.Push(i);
    }
    EXPECT_EQ(inbox.Take(3), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(inbox.Empty());
    EXPECT_EQ(inbox.Take(3), (std::vector<int>{3, 4}));
    EXPECT_TRUE(inbox.Empty());
}

std::vector<u8> Bytes(const std::vector<u32>& words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Header, then OpCapability Shader and OpMemoryModel Logical GLSL450.
std::vector<u32> SmallModule() {
    return {0x07230203, 0x00010600, 0, 8, 0, 0x00020011, 1, 0x0003000E, 0, 1};
}

TEST(PipelineWarmup, SpirvStructureCheck) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        bool holds;
    };
    std::vector<Case> cases;
    cases.push_back({"small module", Bytes(SmallModule()), true});
    {
        std::vector<u32> words = SmallModule();
        words[1] = 0x00010000;
        cases.push_back({"version 1.0", Bytes(words), true});
        words[1] = 0x00010700;
        cases.push_back({"version 1.7", Bytes(words), false});
    }
    {
        std::vector<u8> bytes = Bytes(SmallModule());
        bytes.pop_back();
        cases.push_back({"size not a whole word", bytes, false});
    }
    {
        std::vector<u32> words = SmallModule();
        words[0] = 0x03022307;
        cases.push_back({"swapped magic", Bytes(words), false});
    }
    {
        std::vector<u32> words = SmallModule();
        words[3] = 0;
        cases.push_back({"bound 0", Bytes(words), false});
    }
    {
        std::vector<u32> words = SmallModule();
        words[5] = 0x00000011;
        cases.push_back({"instruction of length 0", Bytes(words), false});
        words[5] = 0x00060011;
        cases.push_back({"instruction past the end", Bytes(words), false});
    }
    cases.push_back({"header only", Bytes({0x07230203, 0x00010600, 0, 1, 0}), true});
    cases.push_back({"header cut short", Bytes({0x07230203, 0x00010600, 0, 1}), false});
    cases.push_back({"empty", {}, false});
    for (const Case& c : cases) {
        const auto error = SpirvStructureError(c.bytes);
        EXPECT_EQ(!error.has_value(), c.holds) << c.what << ": " << error.value_or("holds");
    }
    std::vector<u8> huge = Bytes(SmallModule());
    huge.resize(Storage::MaxBlobSize + 4);
    EXPECT_NE(SpirvStructureError(huge).value_or("").find("cap"), std::string::npos);
}

} // namespace
