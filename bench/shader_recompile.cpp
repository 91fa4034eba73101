// Translation of the end-to-end suite's compute kernels (TranslateProgram + EmitSPIRV) against
// the driver's own compile of the emitted module. Lavapipe compiles a shader at the first
// dispatch of a pipeline, not at its creation, so each iteration translates, then creates a
// fresh pipeline and dispatches it once with the driver's shader cache off; the counter
// `translation_share` is translation time over that first dispatch's time.
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "support/vulkan_compute.h"

namespace {

// Read when the driver makes its device: every first dispatch compiles for real.
const bool kShaderCacheOff = setenv("MESA_SHADER_CACHE_DISABLE", "true", 1) == 0;

using namespace Shader;

struct Kernel {
    std::string_view name;
    u32 workgroup_x;
};
constexpr std::array<Kernel, 5> KERNELS{{{"arith", 64},
                                         {"loop_break", 64},
                                         {"lds_barrier", 64},
                                         {"ballot", 256},
                                         {"texture_sample", 16}}};

struct Translation {
    explicit Translation(const Kernel& kernel)
        : info{HwStage::Compute, SwStage::Compute, 0xBE, user_data},
          runtime{SwStage::Compute, HwStage::Compute} {
        // Input and output V#s and a 4 x 4 RGBA8 T#; the sampling kernel reads its S# from
        // the table s[0:1] points to.
        user_data = {0x10000, 0, 1024, 0x27FAC,   0x20000, 0,       2048, 0x27FAC,
                     0x1000,  10u << 20, 3u | 3u << 14, 0x90000FAC | 8u << 20, 3u << 13, 0, 0, 0};
        if (kernel.name == "texture_sample") {
            static const std::array<u32, 4> sampler_table{};
            const u64 address = reinterpret_cast<u64>(sampler_table.data());
            user_data[0] = static_cast<u32>(address);
            user_data[1] = static_cast<u32>(address >> 32);
        }
        runtime.num_user_data = 16;
        runtime.cs_info.workgroup_size = {kernel.workgroup_x, 1, 1};
        runtime.cs_info.shared_memory_size = 256;
        profile.max_shared_memory_size = 32768;
        code = ::FindFixture(k_e2e_programs, kernel.name);
    }
    std::vector<u32> Run() {
        info = Info{HwStage::Compute, SwStage::Compute, 0xBE, user_data};
        const IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
        Backend::Bindings bindings{};
        return Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    }

    std::array<u32, 16> user_data{};
    std::span<const u32> code;
    Pools pools;
    Info info;
    RuntimeInfo runtime;
    Profile profile;
};

void BM_Translate(benchmark::State& state) {
    Translation translation{KERNELS[state.range(0)]};
    state.SetLabel(std::string{KERNELS[state.range(0)].name});
    for (auto _ : state) {
        benchmark::DoNotOptimize(translation.Run());
    }
}
BENCHMARK(BM_Translate)->DenseRange(0, KERNELS.size() - 1)->Unit(benchmark::kMicrosecond);

void BM_FirstDispatch(benchmark::State& state) {
    using Backend::SPIRV::TestSupport::ComputeBuffer;
    using Backend::SPIRV::TestSupport::ComputeImage;
    using Backend::SPIRV::TestSupport::VulkanCompute;
    using Clock = std::chrono::steady_clock;
    Translation translation{KERNELS[state.range(0)]};
    state.SetLabel(std::string{KERNELS[state.range(0)].name});
    auto& vk = VulkanCompute::Get();
    if (!kShaderCacheOff || !vk.Error().empty()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    vk.SetValidation(false);
    const std::array<u8, 128> push{};
    Clock::duration translating{};
    Clock::duration dispatching{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::vector<u32> spirv = translation.Run();
        const auto translated = Clock::now();
        std::vector<ComputeBuffer> buffers(translation.info.buffers.size(),
                                           ComputeBuffer::Zeroed<u32>(1024));
        std::vector<ComputeImage> images(translation.info.images.size());
        for (ComputeImage& image : images) {
            image.width = 4;
            image.height = 4;
            image.texels.assign(16, 0xFF808080u);
        }
        const std::string error = vk.Run(spirv, buffers, images,
                                          static_cast<u32>(translation.info.samplers.size()),
                                          push, 1);
        const auto dispatched = Clock::now();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        translating += translated - start;
        dispatching += dispatched - translated;
    }
    if (dispatching.count() > 0) {
        state.counters["translation_share"] =
            std::chrono::duration<double>(translating).count() /
            std::chrono::duration<double>(dispatching).count();
    }
}
BENCHMARK(BM_FirstDispatch)
    ->DenseRange(0, KERNELS.size() - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
