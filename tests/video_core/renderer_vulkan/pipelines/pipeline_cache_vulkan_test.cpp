/*
 * Builds real pipeline caches on the shared test device and checks the worker pools, the shader
 * profile, the integer interpolation switch and the statistics text. A CacheFixture owns the
 * scheduler and the register source, and Build makes caches on top of them, so a cache has to die
 * before its fixture. The tests also share process-wide state: environment variables, a global
 * reuse counter, the captured output streams and the names of running threads. Running two of them
 * at once in one process would therefore disturb the results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/thread.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Vulkan::PipelineCache;

// Set before anything reads the lighting switches: every profile here replicates dref results.
const bool dref_switch_set = setenv("VELMORA_LIGHTING_TEST", "dref", 1) == 0;

// Handed both to the caches and to the directly built profile; the byte comparison of the two
// profiles holds only while they use the same value.
constexpr u32 BdaPageBits = 16;

struct CacheFixture {
    CacheFixture() : scheduler{VulkanTest::Device(), false}, corvane{new AmdGpu::Corvane{}} {}

    // Each call makes a separate cache over the same scheduler and registers, so two may be alive
    // together, as in the profile test. Environment variables that shape the profile have to be
    // set before the call.
    std::unique_ptr<PipelineCache> Build() {
        return std::make_unique<PipelineCache>(VulkanTest::Device(), scheduler, corvane.get(),
                                               BdaPageBits);
    }

    Vulkan::Scheduler scheduler;
    // The cache's selection state points at reg_file inside this object, so it has to stay in
    // place for as long as a cache from Build lives.
    std::unique_ptr<AmdGpu::Corvane> corvane;
};

// Threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
    int count = 0;
    // Linux lists one directory per thread here, and its comm file holds the thread's name. If a
    // thread exits between the listing and the open, the name stays empty and is not counted.
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        count += name.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// Takes the whole object, padding included, so two profiles compare equal only if their unused
// bytes agree as well.
std::string ProfileBytes(const Shader::Profile& profile) {
    return std::string(reinterpret_cast<const char*>(&profile), sizeof(profile));
}

TEST(PipelineCache, BuildsAndTearsDownCleanly) {
    ASSERT_TRUE(dref_switch_set);
    CacheFixture fixture;
    // Capturing starts before the cache is built and ends after the inner scope has destroyed it,
    // so validation messages from both construction and teardown land in the text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        auto cache = fixture.Build();
        const auto workers = Vulkan::WorkerCountsFor(Common::UsableCores());
        EXPECT_EQ(cache->CapturePool().NumWorkers(), workers.capture);
        EXPECT_EQ(cache->CompilePool().NumWorkers(), workers.compile);
        EXPECT_TRUE(cache->CapturePool().HasCapacity());
        EXPECT_EQ(cache->Selection().regs, &fixture.corvane->reg_file);
        EXPECT_EQ(cache->Selection().prepare_context, nullptr);
        // Both pools' names keep the 15-byte prefix the system allows.
        for (int i = 0; i < 100 && ThreadsNamed("velmoraport:Sha") <
                                       static_cast<int>(workers.capture + workers.compile);
             ++i) {
            // A worker may not carry its name yet when Build returns. The loop waits at most 100
            // times 5 ms, half a second, and the exact check after it also catches surplus
            // threads.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ThreadsNamed("velmoraport:Sha"),
                  static_cast<int>(workers.capture + workers.compile));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    // There is no waiting loop here: the cache's destructor must have ended its workers before it
    // returns.
    EXPECT_EQ(ThreadsNamed("velmoraport:Sha"), 0);
}

// The compile column fits half the threads rounded down and held between 1 and 6: 11 gives 5, 12
// gives 6, 64 still 6. Capture goes from 1 to 2 by 8 threads and stays there. A count of 0 still
// yields one worker in each pool.
TEST(PipelineCache, WorkerCountsFollowTheThreadCount) {
    struct Case {
        u32 threads;
        u32 capture;
        u32 compile;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1},  {4, 1, 2},   {8, 2, 4},
                          {11, 2, 5}, {12, 2, 6}, {16, 2, 6}, {64, 2, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::WorkerCountsFor(c.threads),
                  (Vulkan::CompilerWorkerCounts{c.capture, c.compile}))
            << c.threads;
    }
}

TEST(PipelineCache, ProfileIsStableAndDescribesLavapipe) {
    CacheFixture fixture;
    // A value inherited from the caller's environment would override the driver's default and
    // could break the needs_interpolated_int_fix check below.
    unsetenv("VELMORA_INTERP_INT_FIX");
    auto cache = fixture.Build();
    const Shader::Profile& profile = cache->GetProfile();
    EXPECT_EQ(ProfileBytes(profile),
              ProfileBytes(Vulkan::BuildShaderProfile(VulkanTest::Device(), BdaPageBits)));
    auto again = fixture.Build();
    EXPECT_EQ(ProfileBytes(again->GetProfile()), ProfileBytes(profile));

    const auto& instance = VulkanTest::Device();
    // SPIR-V's version word keeps the major number in bits 16 to 23 and the minor in bits 8 to 15,
    // so this is version 1.6.
    EXPECT_EQ(profile.supported_spirv, 0x00010600u);
    EXPECT_EQ(profile.bda_page_bits, BdaPageBits);
    EXPECT_EQ(profile.subgroup_size, instance.GetVk11Properties().subgroupSize);
    EXPECT_EQ(profile.max_shared_memory_size,
              instance.GetProperties().limits.maxComputeSharedMemorySize);
    EXPECT_EQ(profile.max_viewport_width, instance.GetProperties().limits.maxViewportDimensions[0]);
    EXPECT_EQ(profile.supports_stencil_export, instance.IsShaderStencilExportSupported());
    // Neither driver 4 nor 28.
    EXPECT_FALSE(profile.supports_fragment_barycentric);
    EXPECT_FALSE(profile.needs_clip_distance_emulation);
    EXPECT_FALSE(profile.needs_shared_memory_barriers);
    EXPECT_FALSE(profile.driver_kosmickrisp);
    EXPECT_FALSE(profile.needs_interpolated_int_fix);
    EXPECT_FALSE(profile.manual_interpolation);
    EXPECT_FALSE(profile.clamp_workaround);
    EXPECT_TRUE(profile.replicate_dref_result);
}

// An unset variable leaves the choice to the device: the fix is on only for the proprietary NVIDIA
// driver without barycentric support. A set variable wins over both, so "1" turns it on even for
// llvmpipe with barycentrics, and "yes" turns it off on NVIDIA.
TEST(PipelineCache, InterpolatedIntFixFollowsTheVariable) {
    using vk::DriverId;
    struct Case {
        const char* env;
        bool barycentric;
        DriverId driver;
        bool fix;
    };
    const Case cases[] = {
        {nullptr, false, DriverId::eNvidiaProprietary, true},
        {nullptr, true, DriverId::eNvidiaProprietary, false},
        {nullptr, false, DriverId::eMesaLlvmpipe, false},
        {"0", false, DriverId::eNvidiaProprietary, false},
        {"1", true, DriverId::eMesaLlvmpipe, true},
        {"10", false, DriverId::eMesaLlvmpipe, true},
        {"yes", false, DriverId::eNvidiaProprietary, false},
        {"", false, DriverId::eNvidiaProprietary, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::InterpolatedIntFix(c.env, c.barycentric, c.driver), c.fix)
            << (c.env ? c.env : "(unset)") << " " << static_cast<u32>(c.driver);
    }

    // The same switch seen through a whole cache: each Build has to read the variable afresh,
    // since the fixture stays the same while the value changes.
    CacheFixture fixture;
    for (const char* value : {"1", "0"}) {
        setenv("VELMORA_INTERP_INT_FIX", value, 1);
        EXPECT_EQ(fixture.Build()->GetProfile().needs_interpolated_int_fix, value[0] == '1');
    }
    unsetenv("VELMORA_INTERP_INT_FIX");
    EXPECT_FALSE(fixture.Build()->GetProfile().needs_interpolated_int_fix);
}

TEST(PipelineCache, CompilerStatsReportAndReset) {
    CacheFixture fixture;
    auto cache = fixture.Build();
    // Set after Build, so that the first report has a known count to print. That report also
    // clears it, which is why the second line says 0 reused.
    Vulkan::g_velmoraport_pool_reuses = 3;
    testing::internal::CaptureStdout();
    cache->ReportCompilerStats();
    cache->ReportCompilerStats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Compiler stats: capture queue 0, compile queue 0; queue waits: capture 0.0 ms, "
              "compile 0.0 ms; pools retained 0, reused 3\n"
              "Compiler stats: capture queue 0, compile queue 0; queue waits: capture 0.0 ms, "
              "compile 0.0 ms; pools retained 0, reused 0\n");
}

} // namespace
