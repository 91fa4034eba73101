/*
 * Makes image descriptions, fills images with a known pattern and reads them back as floats
 * through four compute pipelines. The fixture's Fill and Read transit the image, flush the
 * barriers, look up a view of the current backing and hand it to Compute, which only records
 * commands. Fill leaves its work recorded, while Read waits for the GPU and copies the result out
 * of a mapped buffer. Pattern::At computes the same values on the CPU for comparison.
 */
#include "tests/video_core/texture_cache/images/image_fixture.h"

#include <cstring>

#include "shaders/fill_comp.h"
#include "shaders/fill_ms_comp.h"
#include "shaders/read_comp.h"
#include "shaders/read_ms_comp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace ImageTest {

namespace {

// 4 * 16 + 4 = 68 bytes, within the 128 that every Vulkan device must allow.
constexpr u32 PushSize = 4 * sizeof(Texel) + sizeof(u32);

vk::DescriptorSetLayout MakeSetLayout(vk::Device device, vk::DescriptorType image_type,
                                      bool with_buffer) {
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, image_type, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // Push descriptors are written straight into the command buffer, so no pool or set has to be
    // kept alive. The fill layout uses only the first of the two bindings.
    auto [result, layout] = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = with_buffer ? 2u : 1u,
        .pBindings = bindings.data(),
    });
    EXPECT_EQ(result, vk::Result::eSuccess);
    return layout;
}

vk::PipelineLayout MakeLayout(vk::Device device, vk::DescriptorSetLayout set) {
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, PushSize};
    auto [result, layout] = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    });
    EXPECT_EQ(result, vk::Result::eSuccess);
    return layout;
}

} // namespace

// Every description gets the same guest address, which the fast-path test maps before the cache
// hashes it. The size counts four bytes per texel, sample and layer: 8 x 8 with 4 samples gives
// 1024.
VideoCore::ImageInfo ColorInfo(vk::Format format, u32 width, u32 height, u32 samples,
                               u32 levels, u32 layers) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_samples = samples;
    info.guest_samples = samples;
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4 * samples * layers;
    return info;
}

VideoCore::ImageInfo DepthInfo(vk::Format format, u32 width, u32 height, u32 samples) {
    VideoCore::ImageInfo info = ColorInfo(format, width, height, samples);
    info.props.is_depth = true;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    return info;
}

Texel Pattern::At(u32 x, u32 y, u32 sample) const {
    Texel texel{};
    for (u32 i = 0; i < 4; ++i) {
        // Must stay the same formula as in the fill shaders, since tests compare their output with
        // it. Base 1 and -32/255 per sample give 191/255 at sample 2.
        texel[i] = base[i] + float(x) * per_x[i] + float(y) * per_y[i] +
                   float(sample) * per_sample[i];
    }
    return texel;
}

Compute::Compute(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
    fill_set = MakeSetLayout(device, vk::DescriptorType::eStorageImage, false);
    read_set = MakeSetLayout(device, vk::DescriptorType::eSampledImage, true);
    fill_layout = MakeLayout(device, fill_set);
    read_layout = MakeLayout(device, read_set);
    // Fill and Read pick pipelines by their place in this list, and the first two take the fill
    // layout, so the order cannot change alone.
    const std::array<std::span<const u32>, 4> code{FILL_COMP, FILL_MS_COMP, READ_COMP,
                                                   READ_MS_COMP};
    for (u32 i = 0; i < 4; ++i) {
        modules[i] = Vulkan::CompileSPV(code[i], device);
        auto [result, pipeline] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = modules[i],
                           .pName = "main"},
                 .layout = i < 2 ? fill_layout : read_layout});
        EXPECT_EQ(result, vk::Result::eSuccess);
        pipelines[i] = pipeline;
    }
}

// The GPU must be done with these objects. ImageFixture::TearDown sees to that by finishing the
// scheduler before the fixture's members are destroyed.
Compute::~Compute() {
    for (u32 i = 0; i < 4; ++i) {
        device.destroyPipeline(pipelines[i]);
        device.destroyShaderModule(modules[i]);
    }
    device.destroyPipelineLayout(fill_layout);
    device.destroyPipelineLayout(read_layout);
    device.destroyDescriptorSetLayout(fill_set);
    device.destroyDescriptorSetLayout(read_set);
}

// The view must already be in the general layout with its barrier recorded, as nothing here
// synchronises. No barrier follows either: the next Transit orders later uses after this write,
// from the access noted by the fixture.
void Compute::Fill(Vulkan::Scheduler& scheduler, vk::ImageView view, bool multisampled,
                   const Pattern& pattern, u32 samples, u32 width, u32 height) {
    std::array<u8, PushSize> push{};
    std::memcpy(push.data(), &pattern, sizeof(pattern));
    // The count sits at offset 64, right behind the four texels of the pattern, where the shaders'
    // push constants expect it.
    std::memcpy(push.data() + sizeof(pattern), &samples, sizeof(samples));
    const vk::DescriptorImageInfo image_info{.imageView = view,
                                             .imageLayout = vk::ImageLayout::eGeneral};
    const vk::WriteDescriptorSet write{.dstBinding = 0,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eStorageImage,
                                       .pImageInfo = &image_info};
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, fill_layout, 0, write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipelines[multisampled ? 1 : 0]);
    cmdbuf.pushConstants(fill_layout, vk::ShaderStageFlagBits::eCompute, 0, PushSize,
                         push.data());
    cmdbuf.dispatch(width, height, 1);
}

// The whole of out is bound, so it must hold 16 bytes for each sample of each texel. The caller
// keeps it alive and waits for the GPU before reading it.
void Compute::Read(Vulkan::Scheduler& scheduler, vk::ImageView view, bool multisampled,
                   vk::Buffer out, u32 width, u32 height) {
    const vk::DescriptorImageInfo image_info{
        .imageView = view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorBufferInfo buffer_info{.buffer = out, .range = VK_WHOLE_SIZE};
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &image_info},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &buffer_info},
    };
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, read_layout, 0, writes);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipelines[multisampled ? 3 : 2]);
    cmdbuf.dispatch(width, height, 1);
    // Waiting for the GPU does not by itself make shader writes visible to the host; this barrier
    // does.
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

void ImageFixture::TearDown() {
    // Records barriers that a test left queued, then waits, so that nothing on the GPU still uses
    // the images and views destroyed with the fixture.
    runtime.FlushBarriers();
    scheduler.Finish();
    // The blit helper's temporary views go once the GPU is done with them.
    scheduler.PopPendingOperations();
}

VideoCore::Image& ImageFixture::Make(const VideoCore::ImageInfo& info) {
    // A deque keeps earlier references valid when it grows at the end, and tests hold several
    // images at once.
    return images.emplace_back(instance, runtime, views, info);
}

void ImageFixture::Fill(VideoCore::Image& image, const Pattern& pattern) {
    runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();
    // View type and shader follow the Vulkan count, not the count asked for: an image asked for
    // with 2 samples may have one and then needs a plain 2D view.
    const u32 samples = image.current_backing->VkSamples();
    VideoCore::ImageViewInfo view_info;
    view_info.type = samples > 1 ? AmdGpu::ImageType::Color2DMsaa : AmdGpu::ImageType::Color2D;
    view_info.format = image.info.pixel_format;
    view_info.is_storage = true;
    // Passing false keeps the current backing. A texture lookup would switch back to the image's
    // own count, and the fill would miss the backing under test.
    const vk::ImageView view = image.FindView(view_info, false).image_view;
    compute.Fill(scheduler, view, samples > 1, pattern, samples, image.info.size.width,
                 image.info.size.height);
}

std::vector<Texel> ImageFixture::Read(VideoCore::Image& image) {
    runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    const u32 samples = image.current_backing->VkSamples();
    const u32 width = image.info.size.width;
    const u32 height = image.info.size.height;
    VideoCore::ImageViewInfo view_info;
    view_info.type = samples > 1 ? AmdGpu::ImageType::Color2DMsaa : AmdGpu::ImageType::Color2D;
    view_info.format = image.info.pixel_format;
    const vk::ImageView view = image.FindView(view_info, false).image_view;
    // Widened before the multiplication. 8 x 8 texels at 4 samples give 256 entries, or 4096
    // bytes.
    const u64 count = u64{width} * height * samples;
    VideoCore::Buffer out{instance, 0, count * sizeof(Texel), VideoCore::MemoryType::HostCached,
                          "readback"};
    compute.Read(scheduler, view, samples > 1, out.Handle(), width, height);
    // The order matters: wait for the GPU, make the cached memory current for the CPU, then copy.
    // The wait also allows the local buffer to be destroyed on return.
    scheduler.Finish();
    out.Invalidate(0, count * sizeof(Texel));
    std::vector<Texel> texels(count);
    std::memcpy(texels.data(), out.MappedData(), count * sizeof(Texel));
    return texels;
}

} // namespace ImageTest
