/*
 * Checks the border colours of cached samplers by sampling outside an image on the GPU. Guest
 * colour tables are written straight into the arena, GetSampler turns a descriptor and a table
 * address into a Vulkan sampler, and a compute dispatch reads one colour back for comparison. The
 * fixture builds the pipeline and a 4 x 4 image for each test, and Sample records, submits and
 * waits within a single call. A table entry has to be written before its sampler is first
 * requested, because the colour is taken at creation.
 */
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "shaders/sample_comp.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

using CacheTest::GuestArena;

// The guest arena is the only mapped guest memory.
extern "C" __attribute__((visibility("default"))) int runtime_memory_region(uint64_t address,
                                                                             uint64_t* start,
                                                                             uint64_t* end,
                                                                             int* mapped) {
    // An address outside the arena is reported as part of one large unmapped region: from 0 up to
    // Base below it, or from Base + Size up to the highest 64-bit value above it. The end is
    // exclusive, so Base + Size itself is already unmapped.
    const bool inside = address >= GuestArena::Base && address < GuestArena::Base + GuestArena::Size;
    *start = inside ? GuestArena::Base : (address < GuestArena::Base ? 0 : GuestArena::Base + GuestArena::Size);
    *end = inside ? GuestArena::Base + GuestArena::Size
                  : (address < GuestArena::Base ? GuestArena::Base : ~uint64_t{0});
    *mapped = inside ? 1 : 0;
    return 1;
}

namespace {

using Color = std::array<f32, 4>;

// GetSampler is given table addresses shifted right by 8, so each table has to start on a 256-byte
// boundary.
constexpr VAddr TableA = GuestArena::Base + 0x1000;
constexpr VAddr TableB = GuestArena::Base + 0x2000;
constexpr VAddr ImageAddress = GuestArena::Base + 0x10000;
constexpr u32 Entry = 2;

// Point filters, clamp to border on x and y, the custom border colour of table entry 2.
AmdGpu::Sampler CustomBorderSsharp() {
    AmdGpu::Sampler sampler{};
    // The two 3-bit clamp fields both hold 6. In word 3 the top two bits hold 3, which selects a
    // colour from the table, and the low bits are the entry index.
    sampler.words[0] = 6 | (6 << 3);
    sampler.words[3] = Entry | (3u << 30);
    return sampler;
}

// The guest address is used directly as a host pointer, so the arena must be mapped at Base. An
// entry is four floats, 16 bytes, so entry 2 begins at byte 32 of the table.
void WriteEntry(VAddr table, const Color& color) {
    std::memcpy(reinterpret_cast<void*>(table + Entry * 16), color.data(), sizeof(color));
}

class Samplers : public CacheTest::CacheFixture {
protected:
    Samplers() {
        const vk::Device device = instance.GetDevice();
        // Binding numbers and types must agree with the writes in Sample and with the shader.
        const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        // Push descriptors are recorded into the command buffer, so no descriptor pool or set is
        // needed.
        set_layout = device
                         .createDescriptorSetLayout(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = static_cast<u32>(bindings.size()),
                              .pBindings = bindings.data()})
                         .value;
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 8};
        layout = device
                     .createPipelineLayout({.setLayoutCount = 1,
                                            .pSetLayouts = &set_layout,
                                            .pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &push})
                     .value;
        module = Vulkan::CompileSPV(SAMPLE_COMP, device);
        pipeline = device
                       .createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                             .module = module,
                                                             .pName = "main"},
                                                   .layout = layout})
                       .value;
        // The texels are not filled in here: each tested coordinate lies outside 0 to 1 at least
        // on x, so the result is the border colour whatever the image holds.
        image_id = Register(CacheTest::LinearInfo(ImageAddress, 4, 4, vk::Format::eR8G8B8A8Unorm));
    }

    ~Samplers() override {
        const vk::Device device = instance.GetDevice();
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    // What the sampler returns at the normalised coordinate.
    Color Sample(vk::Sampler sampler, f32 x, f32 y) {
        VideoCore::Image& image = cache.GetImage(image_id);
        const vk::ImageView view = image.FindView(VideoCore::ImageViewInfo{}, false).image_view;
        // The transition is queued and must be flushed before the dispatch is recorded, or the
        // shader would read the image in its old layout.
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
        auto& pool = runtime.GetStagingBufferPool();
        const Vulkan::StagingBufferRef out =
            pool.Request(sizeof(Color), VideoCore::MemoryType::HostCached, 16, true);
        const vk::DescriptorImageInfo image_info{{}, view, vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo sampler_info{sampler, {}, vk::ImageLayout::eGeneral};
        const vk::DescriptorBufferInfo buffer_info{out.buffer->Handle(), out.offset, sizeof(Color)};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0, .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampledImage, .pImageInfo = &image_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampler,
             .pImageInfo = &sampler_info},
            {.dstBinding = 2, .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageBuffer, .pBufferInfo = &buffer_info},
        }};
        const std::array<f32, 2> coord{x, y};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(coord),
                             coord.data());
        cmdbuf.dispatch(1, 1, 1);
        // The order matters: the GPU finishes, the host-cached range is invalidated so that the
        // CPU sees the shader's result, the colour is copied out, and after that the staging
        // memory is given back.
        scheduler.Finish();
        out.buffer->Invalidate(out.offset, sizeof(Color));
        Color color{};
        std::memcpy(color.data(), out.mapped_data, sizeof(color));
        pool.FreeDeferred(out);
        return color;
    }

    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout layout{};
    vk::ShaderModule module{};
    vk::Pipeline pipeline{};
    VideoCore::ImageId image_id{};
};

TEST_F(Samplers, CustomBorderColourComesFromItsTableOnce) {
    const Color red{1.0f, 0.0f, 0.0f, 1.0f};
    const Color teal{0.0f, 0.5f, 0.75f, 0.25f};
    WriteEntry(TableA, red);
    WriteEntry(TableB, teal);
    const AmdGpu::Sampler ssharp = CustomBorderSsharp();
    const vk::Sampler a = cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f);
    const vk::Sampler b = cache.GetSampler(ssharp, {TableB >> 8}, false, 0.0f);
    // Two tables never share a sampler; a repeated request is answered from the table.
    EXPECT_NE(a, b);
    EXPECT_EQ(cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f), a);
    EXPECT_NE(cache.GetSampler(ssharp, {TableA >> 8}, true, 0.0f), a);

    EXPECT_EQ(Sample(a, 2.0f, 2.0f), red);
    // Only x is out of range here; one axis is enough to reach the border.
    EXPECT_EQ(Sample(a, -1.0f, 0.5f), red);
    EXPECT_EQ(Sample(b, 2.0f, 2.0f), teal);

    // The colour was read when the sampler was made; later table writes do not reach it.
    WriteEntry(TableA, teal);
    EXPECT_EQ(Sample(cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f), 3.0f, 3.0f), red);
}

TEST_F(Samplers, FixedBorderColoursShareOneSamplerAcrossTables) {
    AmdGpu::Sampler ssharp = CustomBorderSsharp();
    // Replacing the whole word also clears the entry index. Type 2 does not use the table, so both
    // addresses yield the same handle and neither table needs to be written.
    ssharp.words[3] = 2u << 30; // opaque white
    const vk::Sampler a = cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f);
    EXPECT_EQ(cache.GetSampler(ssharp, {TableB >> 8}, false, 0.0f), a);
    EXPECT_EQ(Sample(a, 2.0f, 2.0f), (Color{1.0f, 1.0f, 1.0f, 1.0f}));
}

} // namespace
