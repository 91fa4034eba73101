/*
 * Gives GPU tests a real device, test images and a way to see which commands were recorded. A test
 * usually uploads texels, records its own commands on the same scheduler and downloads the result;
 * both transfers end in scheduler.Finish(), so GPU work is complete when they return.
 * CommandCounter swaps entries of the global Vulkan-Hpp dispatch table for hooks that write to one
 * shared tally and then call the saved originals. Stderr is captured from SetUp to TearDown, which
 * fails the test if the validation layer reported something.
 */
#include "host_pass_fixture.h"

#include <bit>
#include <cstring>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace HostPassTest {

namespace {

// Color aspect, one mip level from 0 and one layer from 0. This is the whole of a TestImage, so
// its view and the barriers can share the range.
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Tally of the living CommandCounter, null when there is none. The hooks use it without a check,
// so they may be in the dispatch table only while it is set.
RecordedCommands* recorded = nullptr;

// Function pointers as they were before the hooks went in. The hooks forward to them and the
// destructor of CommandCounter puts them back.
struct Originals {
    PFN_vkCmdDispatch dispatch;
    PFN_vkCmdDraw draw;
    PFN_vkCmdPipelineBarrier2 barrier;
    PFN_vkCmdBindPipeline bind;
    PFN_vkCmdPushConstants push;
    PFN_vkCmdBeginDebugUtilsLabelEXT label;
    PFN_vkSetDebugUtilsObjectNameEXT name;
} originals{};

// Like the other hooks, this notes the call and then forwards it unchanged, so the GPU does the
// same work with or without a counter.
void VKAPI_CALL Dispatch(VkCommandBuffer cmdbuf, u32 x, u32 y, u32 z) {
    recorded->dispatches.push_back({x, y, z});
    originals.dispatch(cmdbuf, x, y, z);
}

void VKAPI_CALL Draw(VkCommandBuffer cmdbuf, u32 vertices, u32 instances, u32 first_vertex,
                     u32 first_instance) {
    ++recorded->draws;
    originals.draw(cmdbuf, vertices, instances, first_vertex, first_instance);
}

void VKAPI_CALL Barrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    ++recorded->barriers;
    originals.barrier(cmdbuf, info);
}

void VKAPI_CALL Bind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point, VkPipeline pipeline) {
    recorded->pipelines.emplace_back(pipeline);
    originals.bind(cmdbuf, point, pipeline);
}

void VKAPI_CALL Push(VkCommandBuffer cmdbuf, VkPipelineLayout layout, VkShaderStageFlags stages,
                     u32 offset, u32 size, const void* data) {
    // The bytes are copied because the caller's data need only last for the call. The offset is
    // not kept, so equal data pushed at two offsets gives two equal entries.
    const u8* bytes = static_cast<const u8*>(data);
    recorded->pushes.emplace_back(bytes, bytes + size);
    originals.push(cmdbuf, layout, stages, offset, size, data);
}

void VKAPI_CALL Label(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
    ++recorded->labels;
    originals.label(cmdbuf, label);
}

VkResult VKAPI_CALL Name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    recorded->names.emplace_back(info->pObjectName);
    return originals.name(device, info);
}

} // namespace

float HalfToFloat(u16 bits) {
    // Reinterprets the 16 bits as an IEEE half and widens it, which is exact: 0x3C00 gives 1.0.
    return float(std::bit_cast<_Float16>(bits));
}

TestImage::TestImage(const Vulkan::Instance& instance, vk::Format format_, u32 width_,
                     u32 height_, vk::ImageUsageFlags usage, vk::Format view_format)
    : device{instance.GetDevice()}, image{instance.GetDevice(), instance.GetAllocator()},
      format{format_}, width{width_}, height{height_} {
    // Vulkan lets a view have another format than its image only if the image was made with the
    // mutable flag, for example an sRGB view of a UNORM image. An undefined view_format means the
    // image's own.
    const bool mutable_format = view_format != vk::Format::eUndefined && view_format != format;
    image.Create({
        .flags = mutable_format ? vk::ImageCreateFlagBits::eMutableFormat
                                : vk::ImageCreateFlags{},
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eTransferSrc,
    });
    auto [result, made] = device.createImageView({
        .image = image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = view_format == vk::Format::eUndefined ? format : view_format,
        .subresourceRange = ColorRange,
    });
    // A constructor cannot hold a fatal ASSERT, so a failure is noted here and construction goes
    // on.
    EXPECT_EQ(result, vk::Result::eSuccess);
    view = made;
}

TestImage::~TestImage() {
    // The destructor body runs before the members are destroyed, so the view goes before the image
    // it refers to. The GPU must be done with both by then.
    device.destroyImageView(view);
}

CommandCounter::CommandCounter() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    recorded = new RecordedCommands;
    // Saved before the table is changed, or the hooks would forward to themselves. For the same
    // reason only one counter may live at a time. Barriers recorded by Transition, Upload and
    // Download are counted too, since they go through the same table.
    originals = {d.vkCmdDispatch, d.vkCmdDraw, d.vkCmdPipelineBarrier2, d.vkCmdBindPipeline,
                 d.vkCmdPushConstants, d.vkCmdBeginDebugUtilsLabelEXT,
                 d.vkSetDebugUtilsObjectNameEXT};
    d.vkCmdDispatch = Dispatch;
    d.vkCmdDraw = Draw;
    d.vkCmdPipelineBarrier2 = Barrier;
    d.vkCmdBindPipeline = Bind;
    d.vkCmdPushConstants = Push;
    d.vkCmdBeginDebugUtilsLabelEXT = Label;
    // The entry is null when the function was not loaded. It then stays null, so code that tests
    // the pointer sees no difference.
    if (originals.name != nullptr) {
        d.vkSetDebugUtilsObjectNameEXT = Name;
    }
}

CommandCounter::~CommandCounter() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkCmdDispatch = originals.dispatch;
    d.vkCmdDraw = originals.draw;
    d.vkCmdPipelineBarrier2 = originals.barrier;
    d.vkCmdBindPipeline = originals.bind;
    d.vkCmdPushConstants = originals.push;
    d.vkCmdBeginDebugUtilsLabelEXT = originals.label;
    d.vkSetDebugUtilsObjectNameEXT = originals.name;
    // Freed only after the table holds the originals again, so no hook is left that could write to
    // it. References from Commands() end here.
    delete recorded;
    recorded = nullptr;
}

const RecordedCommands& CommandCounter::Commands() const {
    return *recorded;
}

void HostPassFixture::SetUp() {
    testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time; this flag tells TakeLayerOutput whether
    // there is one to end.
    capturing = true;
}

void HostPassFixture::TearDown() {
    // Finishing first brings messages from the last submission into the captured text before it is
    // read.
    scheduler.Finish();
    const std::string out = TakeLayerOutput(false);
    EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
}

std::string HostPassFixture::TakeLayerOutput(bool go_on) {
    if (capturing) {
        layer_output += testing::internal::GetCapturedStderr();
        capturing = false;
    }
    std::string out;
    // The swap empties the store, so the next call returns only what was printed after this one.
    out.swap(layer_output);
    if (go_on) {
        testing::internal::CaptureStderr();
        capturing = true;
    }
    return out;
}

void HostPassFixture::Transition(vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = ColorRange,
    };
    scheduler.CommandBuffer().pipelineBarrier2(
        {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

void HostPassFixture::Upload(TestImage& image, std::span<const u8> bytes) {
    // The staging buffer is local, so the Finish at the end must come before the return: until
    // then the GPU may still read from it.
    VideoCore::Buffer staging{instance, 0, bytes.size(), VideoCore::MemoryType::HostUncached,
                              "upload"};
    std::memcpy(staging.MappedData(), bytes.data(), bytes.size());
    // Makes the CPU's writes visible to the device even where the mapped memory is not coherent.
    staging.Flush(0, bytes.size());
    Transition(image.image.image, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eTransferDstOptimal);
    // Row length and image height stay zero, which tells Vulkan that the rows are tightly packed.
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {image.width, image.height, 1},
    };
    scheduler.CommandBuffer().copyBufferToImage(staging.Handle(), image.image.image,
                                                vk::ImageLayout::eTransferDstOptimal, region);
    Transition(image.image.image, vk::ImageLayout::eTransferDstOptimal,
               vk::ImageLayout::eShaderReadOnlyOptimal);
    scheduler.Finish();
}

std::vector<u8> HostPassFixture::Download(vk::Image image, u32 width, u32 height,
                                          u32 texel_size, vk::ImageLayout layout) {
    // Widened before multiplying, so the product is not computed in 32 bits.
    const u64 size = u64{width} * height * texel_size;
    VideoCore::Buffer out{instance, 0, size, VideoCore::MemoryType::HostCached, "download"};
    Transition(image, layout, vk::ImageLayout::eTransferSrcOptimal);
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, out.Handle(), region);
    // Waiting for the GPU does not by itself make the copied data visible to the host; this
    // barrier does.
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    // Puts the image back in the layout it came in, so a caller can go on using it. That layout is
    // the target of a barrier here, so it must not be eUndefined.
    Transition(image, vk::ImageLayout::eTransferSrcOptimal, layout);
    scheduler.Finish();
    // The memory is host-cached, so stale cache lines must be dropped before the CPU reads it.
    out.Invalidate(0, size);
    std::vector<u8> bytes(size);
    std::memcpy(bytes.data(), out.MappedData(), size);
    return bytes;
}

std::vector<Rgba> HostPassFixture::DownloadHalf(vk::Image image, u32 width, u32 height,
                                                vk::ImageLayout layout) {
    const std::vector<u8> bytes = Download(image, width, height, 8, layout);
    std::vector<Rgba> texels(u64{width} * height);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        for (u32 c = 0; c < 4; ++c) {
            u16 half;
            // A texel is four halves, 8 bytes: channel 2 of texel 3 starts at byte 3 * 8 + 2 * 2 =
            // 28. The memcpy avoids reading a u16 through a u8 pointer.
            std::memcpy(&half, bytes.data() + i * 8 + c * 2, 2);
            texels[i][c] = HalfToFloat(half);
        }
    }
    return texels;
}

} // namespace HostPassTest
