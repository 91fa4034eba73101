#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader {
namespace {

using Backend::SPIRV::TestSupport::ComputeBuffer;
using Backend::SPIRV::TestSupport::VulkanCompute;

// A raw 32-bit buffer descriptor of `bytes` bytes.
std::array<u32, 4> BufferSharp(u64 base, u32 bytes) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFFFF, bytes, 0x00027FAC};
}

// A fixture program's code, what its translation works from, and its module.
struct TranslatedStage {
    TranslatedStage(std::string_view name, Info info_, RuntimeInfo runtime_)
        : code{::FindFixture(k_e2e_programs, name)}, info{std::move(info_)}, runtime{runtime_} {}

    void Translate(Backend::Bindings& bindings) {
        IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
        spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    }

    std::span<const u32> code;
    Pools pools;
    Info info;
    RuntimeInfo runtime;
    Profile profile;
    std::vector<u32> spirv;
};

struct ComputeKernel : TranslatedStage {
    // s[0:3] input V#, s[4:7] output V#, then `extra_user_data` from s8 (at most 8 words);
    // `pointer`, when given, replaces s[0:1] with a table address.
    ComputeKernel(std::string_view name, u32 workgroup_x, u32 in_bytes, u32 out_bytes,
                  std::span<const u32> extra_user_data = {}, const void* pointer = nullptr)
        : TranslatedStage{name, Info{}, RuntimeInfo{SwStage::Compute, HwStage::Compute}} {
        const auto in = BufferSharp(0x10000, in_bytes);
        const auto out = BufferSharp(0x20000, out_bytes);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        EXPECT_LE(extra_user_data.size(), 8u);
        std::copy_n(extra_user_data.begin(), std::min<size_t>(extra_user_data.size(), 8),
                    user_data.begin() + 8);
        if (pointer != nullptr) {
            const u64 address = reinterpret_cast<u64>(pointer);
            user_data[0] = static_cast<u32>(address);
            user_data[1] = static_cast<u32>(address >> 32);
        }
        info = Info{HwStage::Compute, SwStage::Compute, 0xE2E, user_data};
        runtime.num_user_data = 8 + static_cast<u32>(std::min<size_t>(extra_user_data.size(), 8));
        runtime.cs_info.workgroup_size = {workgroup_x, 1, 1};
        runtime.cs_info.shared_memory_size = 64 * 4;
        profile.subgroup_size = VulkanCompute::Get().SubgroupSize();
        profile.max_shared_memory_size = 32768;
        Backend::Bindings bindings{};
        Translate(bindings);
    }

    std::array<u32, 16> user_data{};
};

class RecompilerE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VulkanCompute::Get().Error(), "");
    }

    // Runs the kernel over `input` and returns the output buffer's words.
    std::vector<u32> Run(ComputeKernel& kernel, const std::vector<u32>& input, u32 out_words,
                         u32 groups = 1) {
        EXPECT_EQ(Backend::SPIRV::TestSupport::Validate(kernel.spirv), "");
        std::vector<ComputeBuffer> buffers;
        for (const BufferResource& buffer : kernel.info.buffers) {
            // Records come in discovery order; the input is the one never written.
            buffers.push_back(buffer.is_written ? ComputeBuffer::Zeroed<u32>(out_words)
                                                : ComputeBuffer::Of<u32>(input));
        }
        const std::array<u8, 128> push{};
        const std::string error = VulkanCompute::Get().Run(kernel.spirv, buffers, push, groups);
        EXPECT_EQ(error, "");
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (kernel.info.buffers[i].is_written) {
                return buffers[i].As<u32>();
            }
        }
        ADD_FAILURE() << "no written buffer";
        return {};
    }
};

std::vector<u32> Inputs(u32 count) {
    std::vector<u32> values(count);
    for (u32 i = 0; i < count; ++i) {
        values[i] = i * 37 % 101 + i;
    }
    return values;
}

TEST_F(RecompilerE2E, IntegerAndFloatArithmetic) {
    ComputeKernel kernel{"arith", 64, 256, 512};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 128);
    ASSERT_EQ(out.size(), 128u);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], in[i] * 3 + 7) << i;
        EXPECT_EQ(std::bit_cast<f32>(out[64 + i]), static_cast<f32>(in[i]) * 0.5f + 1.0f) << i;
    }
}

TEST_F(RecompilerE2E, LoopWithDataDependentBreak) {
    ComputeKernel kernel{"loop_break", 64, 256, 256};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 64);
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 64; ++i) {
        u32 n = in[i];
        u32 iterations = 0;
        while (n > 10 && (n & 7) != 0) {
            n -= 3;
            ++iterations;
        }
        EXPECT_EQ(out[i], iterations * 1000 + n) << i;
    }
}

TEST_F(RecompilerE2E, LdsWithBarrier) {
    ComputeKernel kernel{"lds_barrier", 64, 256, 256};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 64);
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], in[63 - i]) << i;
    }
}

TEST_F(RecompilerE2E, Wave64BallotInA256InvocationWorkgroup) {
    ComputeKernel kernel{"ballot", 256, 1024, 2048};
    std::vector<u32> in = Inputs(256);
    const std::vector<u32> out = Run(kernel, in, 512);
    ASSERT_EQ(out.size(), 512u);
    for (u32 wave = 0; wave < 4; ++wave) {
        u64 expected = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            expected |= u64{in[wave * 64 + lane] & 1} << lane;
        }
        for (u32 lane = 0; lane < 64; ++lane) {
            const u32 i = wave * 64 + lane;
            EXPECT_EQ(out[2 * i], static_cast<u32>(expected)) << i;
            EXPECT_EQ(out[2 * i + 1], static_cast<u32>(expected >> 32)) << i;
        }
    }
}

TEST_F(RecompilerE2E, TextureSample) {
    // 4 x 4 RGBA8 2D image (T# in s[8:15]) and a point-sampling S# in a table.
    const std::array<u32, 8> image_sharp{0x00001000, 10u << 20, 3u | 3u << 14,
                                         0x90000FAC | 8u << 20, 3u << 13, 0, 0, 0};
    static const std::array<u32, 4> sampler_table{};
    ComputeKernel kernel{"texture_sample", 16, 16, 16 * 16, image_sharp, sampler_table.data()};
    ASSERT_EQ(Backend::SPIRV::TestSupport::Validate(kernel.spirv), "");
    ASSERT_EQ(kernel.info.images.size(), 1u);
    ASSERT_EQ(kernel.info.samplers.size(), 1u);
    std::vector<ComputeBuffer> buffers;
    for (const BufferResource& buffer : kernel.info.buffers) {
        buffers.push_back(ComputeBuffer::Zeroed<u32>(buffer.is_written ? 64 : 4));
    }
    std::vector<Backend::SPIRV::TestSupport::ComputeImage> images(1);
    images[0].width = 4;
    images[0].height = 4;
    for (u32 i = 0; i < 16; ++i) {
        images[0].texels.push_back(0xFF000000u | (i * 16) << 16 | (255 - i * 8) << 8 | i * 3);
    }
    const std::array<u8, 128> push{};
    ASSERT_EQ(VulkanCompute::Get().Run(kernel.spirv, buffers, images, 1, push, 1), "");
    std::vector<f32> out;
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (kernel.info.buffers[i].is_written) {
            out = buffers[i].As<f32>();
        }
    }
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 16; ++i) {
        const u32 texel = images[0].texels[i];
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(out[i * 4 + c], ((texel >> (8 * c)) & 0xFF) / 255.0f, 1e-6f)
                << i << "." << c;
        }
    }
}

// A translated graphics stage: the program's user data and runtime state, then its module.
struct GraphicsStage : TranslatedStage {
    GraphicsStage(std::string_view name, HwStage hw, SwStage sw, std::span<const u32> ud)
        : TranslatedStage{name, Info{hw, sw, 0xE2E1, ud}, RuntimeInfo{sw, hw}} {
        runtime.num_user_data = static_cast<u32>(ud.size());
        profile.subgroup_size = VulkanCompute::Get().SubgroupSize();
    }
};

TEST_F(RecompilerE2E, VertexFetchFeedsPixelShaderColour) {
    // Vertex user data: s[4:7] the vertex buffer V# (32-byte stride, 32_32_32_32 float),
    // s[10:11] the address of the fetch subroutine.
    const std::span<const u32> fetch = ::FindFixture(k_e2e_programs, "fetch_two");
    const u64 fetch_address = reinterpret_cast<u64>(fetch.data());
    std::array<u32, 12> vs_ud{};
    vs_ud[4] = 0x1000;
    vs_ud[5] = 32u << 16;
    vs_ud[6] = 3;
    vs_ud[7] = 0xFAC | 7u << 12 | 14u << 15;
    vs_ud[10] = static_cast<u32>(fetch_address);
    vs_ud[11] = static_cast<u32>(fetch_address >> 32);
    GraphicsStage vs{"vs_main", HwStage::Vertex, SwStage::Vertex, vs_ud};
    vs.runtime.vs_info.num_outputs = 0;
    std::array<u32, 1> ps_ud{};
    GraphicsStage ps{"ps_main", HwStage::Fragment, SwStage::Fragment, ps_ud};
    auto& fs = ps.runtime.fs_info;
    fs.en_flags = 0x2; // perspective centre barycentrics in v0, v1
    fs.addr_flags = 0x2;
    fs.num_inputs = 1;
    fs.inputs[0] = {0, 0, 0, 0};
    fs.color_buffers[0].format = 10u | 9u << 13; // 8_8_8_8 unorm, exported as 32_ABGR
    fs.color_buffers[0].swizzle = {0, 1, 2, 3};
    fs.num_samples = 1;

    Backend::Bindings bindings{};
    vs.Translate(bindings);
    ps.Translate(bindings);
    ASSERT_EQ(Backend::SPIRV::TestSupport::Validate(vs.spirv), "");
    ASSERT_EQ(Backend::SPIRV::TestSupport::Validate(ps.spirv), "");
    EXPECT_TRUE(vs.info.has_fetch_shader);

    Backend::SPIRV::TestSupport::GraphicsJob job;
    job.vertex = vs.spirv;
    job.fragment = ps.spirv;
    // One triangle covering the whole target, all vertices one colour.
    const std::array<f32, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
        job.vertices.insert(job.vertices.end(), {x, y, 0.5f, 1.0f});
        job.vertices.insert(job.vertices.end(), colour.begin(), colour.end());
    }
    ASSERT_EQ(VulkanCompute::Get().Draw(job), "");
    ASSERT_EQ(job.color.size(), Backend::SPIRV::TestSupport::GraphicsSize *
                                    Backend::SPIRV::TestSupport::GraphicsSize);
    u32 expected = 0;
    for (u32 c = 0; c < 4; ++c) {
        expected |= static_cast<u32>(std::lround(colour[c] * 255.0f)) << (8 * c);
    }
    for (size_t i = 0; i < job.color.size(); ++i) {
        EXPECT_EQ(job.color[i], expected) << i;
        if (job.color[i] != expected) {
            break;
        }
    }
}

} // namespace
} // namespace Shader
