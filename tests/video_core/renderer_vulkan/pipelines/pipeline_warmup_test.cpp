/*
 * Exercises the helpers behind pipeline warmup: the thread counts, the environment switch, the
 * inbox that hands items over, and the checks on stored SPIR-V. The SPIR-V tests start from a
 * small well-formed module, damage one spot per case and turn the words into bytes. A cheap walk
 * over header and instruction lengths comes first, and the validator judges modules that pass it.
 */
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
        u32 blocking_workers; // with VELMORA_PARALLEL_WARMUP; 0: on the calling thread
    };
    // Blocking warmup gets the hardware count minus two, held between 1 and 6, so 0 must give 1
    // rather than wrap around. The row for 4 is where the counts part: blocking gets 4 - 2 = 2
    // while background stays at 1; from 5 on they agree. A blocking count of 1 means no workers.
    const Case cases[] = {{0, 1, 1, 0}, {1, 1, 1, 0}, {3, 1, 1, 0},  {4, 2, 1, 2},
                          {5, 3, 3, 3}, {8, 6, 6, 6}, {9, 6, 6, 6}, {64, 6, 6, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(WarmupThreadCount(c.hardware), c.blocking) << c.hardware;
        EXPECT_EQ(BackgroundWarmupThreadCount(c.hardware), c.background) << c.hardware;
        EXPECT_EQ(BlockingWarmupWorkers(c.hardware, true), c.blocking_workers) << c.hardware;
        EXPECT_EQ(BlockingWarmupWorkers(c.hardware, false), 0u) << c.hardware;
    }
}

TEST(PipelineWarmup, ParallelWarmupVariable) {
    struct Case {
        const char* env;
        bool wanted;
    };
    // The value is not read for meaning: "no" switches the feature on, while "01" counts as off
    // like "0".
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"01", false},
                          {"1", true},      {"yes", true}, {"no", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParallelWarmupWanted(c.env), c.wanted) << (c.env ? c.env : "(unset)");
    }
}

TEST(PipelineWarmup, InboxHandsItemsOverInOrderAndInBoundedTakes) {
    WarmupInbox<int> inbox;
    EXPECT_TRUE(inbox.Empty());
    // Taking from an empty inbox returns an empty vector at once instead of waiting.
    EXPECT_TRUE(inbox.Take(4).empty());
    for (int i = 0; i < 5; ++i) {
        inbox.Push(i);
    }
    EXPECT_EQ(inbox.Take(3), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(inbox.Empty());
    // The argument is an upper limit: of five items the first take removed three, so this one gets
    // the two that are left.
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
    // The first instruction sits at word 5, after the five header words. Its high half is the
    // length in words and its low half the opcode, so 0x00020011 is opcode 0x11 with length 2.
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
        // The unpatched module is version 1.6 and passes, so this case pins the upper limit.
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
        // The magic with its bytes reversed: a module of the other byte order is refused, not
        // converted.
        words[0] = 0x03022307;
        cases.push_back({"swapped magic", Bytes(words), false});
    }
    {
        std::vector<u32> words = SmallModule();
        // Ids must lie below the bound, so 0 is refused even though this module uses no ids.
        words[3] = 0;
        cases.push_back({"bound 0", Bytes(words), false});
    }
    {
        std::vector<u32> words = SmallModule();
        // A walk that advances by the length would stand still here.
        words[5] = 0x00000011;
        cases.push_back({"instruction of length 0", Bytes(words), false});
        // Length 6 from word 5 ends at word 11, but the module has ten words.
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
    // The padding is zero words, which would also fail as instructions of length 0. Looking for
    // "cap" in the message shows that the size limit is what refused it.
    huge.resize(Storage::MaxBlobSize + 4);
    EXPECT_NE(SpirvStructureError(huge).value_or("").find("cap"), std::string::npos);
}

} // namespace

namespace {

// An empty compute shader: LocalSize 1 1 1, main returns.
std::vector<u32> ComputeModule() {
    return {0x07230203, 0x00010000, 0, 5, 0,
            0x00020011, 1,                                    // OpCapability Shader
            0x0003000E, 0, 1,                                 // OpMemoryModel Logical GLSL450
            0x0005000F, 5, 1, 0x6E69616D, 0,                  // OpEntryPoint GLCompute %1 "main"
            0x00060010, 1, 17, 1, 1, 1,                       // OpExecutionMode %1 LocalSize
            0x00020013, 2,                                    // %2 = OpTypeVoid
            0x00030021, 3, 2,                                 // %3 = OpTypeFunction %2
            0x00050036, 2, 1, 0, 3,                           // %1 = OpFunction %2 None %3
            0x000200F8, 4,                                    // %4 = OpLabel
            0x000100FD,                                       // OpReturn
            0x00010038};                                      // OpFunctionEnd
}

// Damage that keeps the instruction stream whole is left to the validator.
TEST(PipelineWarmup, StoredModulesGoThroughTheValidator) {
    struct Case {
        const char* what;
        std::vector<u32> words;
        bool holds;
    };
    std::vector<Case> cases;
    cases.push_back({"empty compute shader", ComputeModule(), true});
    {
        std::vector<u32> words = ComputeModule();
        // The last two instructions are one word each, so each cut falls on an instruction
        // boundary and the lengths still add up.
        words.pop_back();
        cases.push_back({"cut before OpFunctionEnd", words, false});
        words.pop_back();
        cases.push_back({"cut before the block's OpReturn", words, false});
    }
    {
        std::vector<u32> words = ComputeModule();
        words[27] = 3; // the function's result type: the function type instead of void
        cases.push_back({"result type operand changed", words, false});
        words = ComputeModule();
        words[30] = 9; // the function type: an id past the bound
        cases.push_back({"id past the bound", words, false});
        words = ComputeModule();
        words[11] = 7; // entry point execution model 7 (kernel) in a shader module
        cases.push_back({"execution model operand changed", words, false});
    }
    for (const Case& c : cases) {
        const std::vector<u8> bytes = Bytes(c.words);
        // Each case has to pass the structure check first; otherwise a refusal below would not
        // show that the validator caught it.
        ASSERT_FALSE(SpirvStructureError(bytes)) << c.what;
        const auto error = StoredModuleError(bytes);
        EXPECT_EQ(!error.has_value(), c.holds) << c.what << ": " << error.value_or("holds");
        EXPECT_EQ(SpirvValidationError(c.words).has_value(), !c.holds) << c.what;
    }
    // The structure is checked before the validator sees the words.
    std::vector<u32> words = ComputeModule();
    // Length 9 leads from word 5 to word 14, the zero that ends the name "main", which then reads
    // as an instruction of length 0.
    words[5] = 0x00090011;
    EXPECT_NE(StoredModuleError(Bytes(words)).value_or("").find("length"), std::string::npos);
}

} // namespace
