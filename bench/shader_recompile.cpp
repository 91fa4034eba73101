// Translation of the end-to-end suite's compute kernels (TranslateProgram + EmitSPIRV) against
// the driver's own pipeline creation for the emitted modules. Compare the two rows of a shader
// for the ratio.
#include <array>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "vulkan_device.h"

namespace {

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

void BM_PipelineCreation(benchmark::State& state) {
    Translation translation{KERNELS[state.range(0)]};
    state.SetLabel(std::string{KERNELS[state.range(0)].name});
    const std::vector<u32> spirv = translation.Run();
    const vk::Device device = Bench::Device().GetDevice();

    // The layout the module's resources ask for: buffers, then images, then samplers.
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    u32 binding = 0;
    for (size_t i = 0; i < translation.info.buffers.size(); ++i) {
        bindings.push_back({binding++, vk::DescriptorType::eStorageBuffer, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }
    for (size_t i = 0; i < translation.info.images.size(); ++i) {
        bindings.push_back({binding++, vk::DescriptorType::eSampledImage, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }
    for (size_t i = 0; i < translation.info.samplers.size(); ++i) {
        bindings.push_back({binding++, vk::DescriptorType::eSampler, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    const vk::DescriptorSetLayout set_layout = device.createDescriptorSetLayout(set_info).value;
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 128};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    const vk::PipelineLayout layout = device.createPipelineLayout(layout_info).value;
    vk::ShaderModuleCreateInfo module_info{};
    module_info.codeSize = spirv.size() * sizeof(u32);
    module_info.pCode = spirv.data();
    for (auto _ : state) {
        const vk::ShaderModule module = device.createShaderModule(module_info).value;
        vk::ComputePipelineCreateInfo create{};
        create.stage.stage = vk::ShaderStageFlagBits::eCompute;
        create.stage.module = module;
        create.stage.pName = "main";
        create.layout = layout;
        const auto [result, pipeline] = device.createComputePipeline({}, create);
        if (result != vk::Result::eSuccess) {
            state.SkipWithError("pipeline creation failed");
            break;
        }
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
    }
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}
BENCHMARK(BM_PipelineCreation)->DenseRange(0, KERNELS.size() - 1)->Unit(benchmark::kMicrosecond);

} // namespace
