/*
 * Drives RecordPipelineWaveSizes against a fake driver and checks the summary it prints, the
 * global histogram it updates and the dump files it writes. The fixture swaps two entries of the
 * default Vulkan dispatcher for fakes that answer from g_executables, and points the shader
 * directory at a temporary folder. Each test fills g_executables before its first Record call,
 * because SetUp leaves that list as it was. The histogram is process-wide, so it is cleared on
 * both sides of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipelines/vk_wave_stats.h"

namespace {

using namespace Vulkan;

// What the fake driver reports: one entry per executable, and whether it has statistics.
struct FakeExecutable {
    // A mask rather than a single stage, so one entry can stand for an executable that merges
    // vertex and fragment.
    VkShaderStageFlags stages;
    u32 subgroup_size;
    u32 physical_vgprs; // 0: no statistics
};
// These are globals because the fakes are installed as plain function pointers and have no way to
// reach the fixture.
std::vector<FakeExecutable> g_executables;
bool g_executables_fail = false;

VkResult VKAPI_CALL FakeExecutables(VkDevice, const VkPipelineInfoKHR*, u32* count,
                                    VkPipelineExecutablePropertiesKHR* props) {
    // Fails before count is touched, so the caller gets no executables from this call.
    if (g_executables_fail) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Follows Vulkan's two-call pattern: a null array asks for the count, and a second call fills
    // the array.
    if (props == nullptr) {
        *count = static_cast<u32>(g_executables.size());
        return VK_SUCCESS;
    }
    for (u32 i = 0; i < *count && i < g_executables.size(); ++i) {
        props[i].stages = g_executables[i].stages;
        props[i].subgroupSize = g_executables[i].subgroup_size;
    }
    return VK_SUCCESS;
}

// The first entry whose mask contains the stage wins, so entries that share a stage all resolve to
// the earliest one.
const FakeExecutable* FindExecutable(VkShaderStageFlagBits stage) {
    for (const FakeExecutable& e : g_executables) {
        if (e.stages & stage) {
            return &e;
        }
    }
    return nullptr;
}

VkResult VKAPI_CALL FakeShaderInfo(VkDevice, VkPipeline, VkShaderStageFlagBits stage,
                                   VkShaderInfoTypeAMD type, size_t* size, void* data) {
    const FakeExecutable* e = FindExecutable(stage);
    if (type == VK_SHADER_INFO_TYPE_STATISTICS_AMD) {
        // A zero register count makes the statistics query fail while the text query further down
        // still succeeds, which lets a test have a dump without statistics.
        if (e == nullptr || e->physical_vgprs == 0) {
            return VK_ERROR_FEATURE_NOT_PRESENT;
        }
        VkShaderStatisticsInfoAMD stats{};
        // Only this value varies per executable. The constants below reappear in the text of the
        // dump file, so changing one means changing the expected string as well.
        stats.numPhysicalVgprs = e->physical_vgprs;
        stats.numAvailableVgprs = 256;
        stats.resourceUsage.numUsedVgprs = 20;
        stats.numPhysicalSgprs = 104;
        stats.resourceUsage.numUsedSgprs = 30;
        stats.resourceUsage.ldsUsageSizeInBytes = 512;
        stats.computeWorkGroupSize[0] = 64;
        stats.computeWorkGroupSize[1] = 1;
        stats.computeWorkGroupSize[2] = 1;
        if (data == nullptr) {
            *size = sizeof(stats);
        } else {
            std::memcpy(data, &stats, std::min(*size, sizeof(stats)));
        }
        return VK_SUCCESS;
    }
    // Any info type other than statistics gets this text. The reported size leaves out the
    // terminating null.
    const std::string text = "s_endpgm\n";
    if (data == nullptr) {
        *size = text.size();
    } else {
        std::memcpy(data, text.data(), std::min(*size, text.size()));
    }
    return VK_SUCCESS;
}

class WaveRecording : public testing::Test {
protected:
    void SetUp() override {
        // Saved before the override, since TearDown needs the old path to put it back.
        previous_shader_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder.path());
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        saved_executables = d.vkGetPipelineExecutablePropertiesKHR;
        saved_shader_info = d.vkGetShaderInfoAMD;
        d.vkGetPipelineExecutablePropertiesKHR = FakeExecutables;
        d.vkGetShaderInfoAMD = FakeShaderInfo;
        GlobalWaveSizeHistogram() = {};
        g_executables_fail = false;
    }
    void TearDown() override {
        // The fixture's members are destroyed only after TearDown, so the shader directory no
        // longer points at the temporary folder by the time that folder object goes away.
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkGetPipelineExecutablePropertiesKHR = saved_executables;
        d.vkGetShaderInfoAMD = saved_shader_info;
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, previous_shader_dir);
        GlobalWaveSizeHistogram() = {};
    }

    // Records one pipeline and returns what it printed.
    std::string Record(bool is_compute, bool shader_info) {
        testing::internal::CaptureStdout();
        // The handles are arbitrary non-null numbers. The fakes ignore them, and vk::Device and
        // vk::Pipeline don't own what they wrap, so nothing tries to destroy them.
        RecordPipelineWaveSizes(vk::Device{reinterpret_cast<VkDevice>(0x10)},
                                vk::Pipeline{reinterpret_cast<VkPipeline>(0x20)}, is_compute,
                                shader_info);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> DumpFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code overload a missing directory yields an empty range instead of an
        // exception, so no dumps reads as an empty list.
        for (const auto& entry :
             std::filesystem::directory_iterator(folder.path() / "wave_dumps", ec)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration order is unspecified, and the tests compare the whole list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TestSupport::TempDir folder{"wave-stats"};
    std::filesystem::path previous_shader_dir;
    PFN_vkGetPipelineExecutablePropertiesKHR saved_executables{};
    PFN_vkGetShaderInfoAMD saved_shader_info{};
};

TEST_F(WaveRecording, SummaryOnNewPairsAndEvery256thPipeline) {
    // Two executables with the same stages and size add two to one histogram entry per pipeline:
    // x2 after the first, and 256 * 2 = x512 after the 256th.
    g_executables = {{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 32, 0},
                     {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 32, 0}};
    EXPECT_EQ(Record(false, false),
              "GPU: wave sizes after 1 pipelines: { Vertex | Fragment }@32 x2\n");
    for (u32 i = 2; i < 256; ++i) {
        ASSERT_EQ(Record(false, false), "") << i; // nothing new
    }
    EXPECT_EQ(Record(false, false),
              "GPU: wave sizes after 256 pipelines: { Vertex | Fragment }@32 x512\n");
    // A pair not seen before prints at once, although 257 is not a multiple of 256.
    g_executables = {{VK_SHADER_STAGE_COMPUTE_BIT, 64, 0}};
    EXPECT_EQ(Record(true, false), "GPU: wave sizes after 257 pipelines: { Compute }@64 x1, "
                                   "{ Vertex | Fragment }@32 x512\n");
    EXPECT_TRUE(DumpFiles().empty()); // no shader info: no dumps, no register suffix

    g_executables_fail = true; // not counted at all
    EXPECT_EQ(Record(true, false), "");
    EXPECT_EQ(GlobalWaveSizeHistogram().pipelines, 257u);
}

TEST_F(WaveRecording, ThreeDumpsPerKeyWithStatisticsWhereTheDriverHasThem) {
    g_executables = {{VK_SHADER_STAGE_COMPUTE_BIT, 64, 24}};
    EXPECT_EQ(Record(true, true), "GPU: wave sizes after 1 pipelines: { Compute }/vgpr24@64 x1\n");
    // Four compute pipelines in total: the histogram reaches x4, but the dumps stop at three.
    for (int i = 0; i < 3; ++i) {
        Record(true, true);
    }
    g_executables = {{VK_SHADER_STAGE_FRAGMENT_BIT, 32, 0}}; // statistics fail
    Record(false, true);
    EXPECT_EQ(GlobalWaveSizeHistogram().Summary(),
              "{ Compute }/vgpr24@64 x4, { Fragment }@32 x1");
    // The number after the register count runs per key, so the fragment dump starts again at 1.
    // The last number is the wave size.
    EXPECT_EQ(DumpFiles(), (std::vector<std::string>{"Compute_vgpr24_1_64.txt",
                                                      "Compute_vgpr24_2_64.txt",
                                                      "Compute_vgpr24_3_64.txt",
                                                      "Fragment_vgprNA_1_32.txt"}));
    std::ifstream file{folder.path() / "wave_dumps" / "Compute_vgpr24_1_64.txt"};
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "key { Compute }/vgpr24\n"
                          "physical vgprs 24, available 256, used 20; physical sgprs 104, used "
                          "30; lds 512; workgroup 64x1x1\n"
                          "s_endpgm\n");
    std::ifstream fragment{folder.path() / "wave_dumps" / "Fragment_vgprNA_1_32.txt"};
    std::stringstream fragment_text;
    fragment_text << fragment.rdbuf();
    // Without statistics the key loses its register suffix, the file name says vgprNA, and the
    // shader text is still written.
    EXPECT_EQ(fragment_text.str(), "key { Fragment }\nstats unavailable\ns_endpgm\n");
}

} // namespace
