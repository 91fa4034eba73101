/*
 * Renders one or more passes with already built pipelines into a 16x16 target and hands the pixels
 * back in host memory. DrawFrame makes the images and buffers, packs the vertices of all passes
 * into one buffer, and records the clear, the draws and the copies through the caller's Scheduler.
 * Each DrawPass brings a pipeline handle and the GraphicsPipeline that describes its vertex inputs
 * and binds its resources. Finish has to come before the readback and before the local images and
 * buffers are destroyed, because the recorded commands refer to them.
 */
#pragma once

// Draws with graphics pipelines into a small target and reads it back.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "shader_recompiler/push_data.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineTest {

using namespace Vulkan;

// A power of two keeps Ndc exact: whole pixel numbers divide by 8 without rounding.
constexpr u32 Size = 16;
// Nothing is read at this address. DrawFrame only subtracts it from guest buffer addresses to get
// offsets into the host vertex buffer.
constexpr u64 VertexBase = 0x1000; // guest address of the vertex buffer in the V#

inline Instance& Device() {
    return VulkanTest::Device();
}
// Holds only what a test varies. DrawFrame adds z = 0.5 and w = 1, so these six floats become
// eight, or 32 bytes, in the vertex buffer.
struct Vertex {
    f32 x, y;
    std::array<f32, 4> color;
};

// Pixel (px, py) of the Size x Size target as a position.
inline f32 Ndc(f32 pixel) {
    // Whole numbers give pixel edges, not centres: 0 gives -1, 4 gives -0.5, 8 gives 0 and 16
    // gives 1.
    return pixel / (Size / 2.0f) - 1.0f;
}

// Owns a single-sample image with its memory and view. A copy would carry the same handles and
// destroy them twice, so build it in place, as the emplace in DrawFrame does.
struct TestImage {
    TestImage(vk::Format format, vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect_)
        : aspect{aspect_} {
        const vk::Device device = Device().GetDevice();
        image = device
                    .createImage({
                        .imageType = vk::ImageType::e2D,
                        .format = format,
                        .extent = {Size, Size, 1},
                        .mipLevels = 1,
                        .arrayLayers = 1,
                        .samples = vk::SampleCountFlagBits::e1,
                        .tiling = vk::ImageTiling::eOptimal,
                        .usage = usage | vk::ImageUsageFlagBits::eTransferSrc,
                    })
                    .value;
        const vk::MemoryRequirements req = device.getImageMemoryRequirements(image);
        const auto& props = Device().GetMemoryProperties();
        u32 type = 0;
        // Takes the first memory type that the image allows and that is device-local. With
        // memoryTypeBits 0b0110 and only type 2 device-local, types 0 and 1 are passed over. The
        // loop has no end check: it relies on Vulkan's promise that an image has such a type.
        while (!((req.memoryTypeBits >> type) & 1) ||
               !(props.memoryTypes[type].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
            ++type;
        }
        memory = device.allocateMemory({.allocationSize = req.size, .memoryTypeIndex = type}).value;
        (void)device.bindImageMemory(image, memory, 0);
        // Vulkan wants memory bound to the image before a view is made from it.
        view = device
                   .createImageView({
                       .image = image,
                       .viewType = vk::ImageViewType::e2D,
                       .format = format,
                       .subresourceRange = {aspect, 0, 1, 0, 1},
                   })
                   .value;
    }
    // The view goes before its image and the image before its memory. The GPU must be done with
    // all three, which DrawFrame ensures by calling Finish before its images leave scope.
    ~TestImage() {
        const vk::Device device = Device().GetDevice();
        device.destroyImageView(view);
        device.destroyImage(image);
        device.freeMemory(memory);
    }

    vk::ImageAspectFlags aspect;
    vk::Image image;
    vk::DeviceMemory memory;
    vk::ImageView view;
};

// One draw: a pipeline and its vertices.
struct DrawPass {
    vk::Pipeline pipeline;
    // Not owned, and used while the draw is recorded, so it must live until DrawFrame returns. Its
    // vertex inputs have to match those of the pipeline handle.
    const GraphicsPipeline* layout_source;
    std::vector<Vertex> vertices;
};

// Both arrays are tightly packed rows from the top, so pixel (3, 2) has its depth at index 2 * 16
// + 3 = 35. After a depth-only draw, color still has four bytes, but they carry no result.
struct Frame {
    std::vector<u8> color; // Size x Size texels
    std::vector<f32> depth;
};

// Vulkan requires state that a pipeline declares dynamic to be set before the draw. DrawFrame
// calls this after each pipeline bind, so no pass depends on what an earlier one left behind.
inline void SetDynamicState(vk::CommandBuffer cmdbuf) {
    const Instance& instance = Device();
    // The positive height puts y = -1 on row 0, so rows grow downwards just as Ndc counts them.
    const vk::Viewport viewport{0.0f, 0.0f, Size, Size, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {Size, Size}};
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    const std::array<f32, 4> constants{0, 0, 0, 0};
    cmdbuf.setBlendConstants(constants.data());
    // Vulkan writes depth only while the depth test is on, so the test is enabled with a compare
    // that always passes. Later passes therefore overwrite the depth of earlier ones.
    cmdbuf.setDepthTestEnable(true);
    cmdbuf.setDepthWriteEnable(true);
    cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
    cmdbuf.setDepthBiasEnable(false);
    cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
    cmdbuf.setStencilTestEnable(false);
    cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                        vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
    // With no culling, the winding of a test's triangles does not affect coverage.
    cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
    cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
    cmdbuf.setRasterizerDiscardEnable(false);
    cmdbuf.setLineWidth(1.0f);
    cmdbuf.setPrimitiveRestartEnable(false);
    // These two commands may be used only where the device has the depthBounds feature.
    if (instance.GetFeatures().depthBounds) {
        cmdbuf.setDepthBoundsTestEnable(false);
        cmdbuf.setDepthBounds(0.0f, 1.0f);
    }
    if (instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
        const vk::ColorComponentFlags all{0xF};
        cmdbuf.setColorWriteMaskEXT(0, all);
    }
}

// Clears the target, runs the passes in order in one rendering and reads the images back.
// An undefined colour format draws depth only.
inline Frame DrawFrame(Scheduler& scheduler, vk::Format color_format, u32 texel_bytes, const vk::ClearColorValue& clear,
           const std::vector<DrawPass>& passes) {
    // Decides in one place whether a colour image, its barriers, its attachment and its copy
    // exist. The depth part runs either way.
    const bool with_color = color_format != vk::Format::eUndefined;
    std::optional<TestImage> color;
    if (with_color) {
        color.emplace(color_format, vk::ImageUsageFlagBits::eColorAttachment,
                      vk::ImageAspectFlagBits::eColor);
    }
    TestImage depth{vk::Format::eD32Sfloat, vk::ImageUsageFlagBits::eDepthStencilAttachment,
                    vk::ImageAspectFlagBits::eDepth};
    // All passes share one buffer, in pass order. The draws below find their part again through
    // first_vertex.
    std::vector<Vertex> all_vertices;
    for (const DrawPass& pass : passes) {
        all_vertices.insert(all_vertices.end(), pass.vertices.begin(), pass.vertices.end());
    }
    std::vector<f32> vertex_words;
    for (const Vertex& v : all_vertices) {
        vertex_words.insert(vertex_words.end(), {v.x, v.y, 0.5f, 1.0f});
        vertex_words.insert(vertex_words.end(), v.color.begin(), v.color.end());
    }
    // The minimum of 64 bytes keeps the buffer from being empty when no pass has vertices. Three
    // vertices take 3 * 8 * 4 = 96 bytes.
    VideoCore::Buffer vertices{Device(), 0, std::max<u64>(vertex_words.size() * 4, 64),
                               VideoCore::MemoryType::HostCached, "graphics test vertices"};
    std::memcpy(vertices.MappedData(), vertex_words.data(), vertex_words.size() * 4);
    // Cached host memory may not be coherent, so the writes are flushed before the GPU fetches
    // them.
    vertices.Flush(0, vertices.SizeBytes());
    // A 4-byte format needs 16 * 16 * 4 = 1024 bytes. The lower limit of 4 still gives a valid
    // buffer when texel_bytes is 0.
    const u64 color_bytes = std::max<u64>(u64{Size} * Size * texel_bytes, 4);
    VideoCore::Buffer color_out{Device(), 0, color_bytes, VideoCore::MemoryType::HostCached,
                                "graphics test colour"};
    VideoCore::Buffer depth_out{Device(), 0, u64{Size} * Size * 4,
                                VideoCore::MemoryType::HostCached, "graphics test depth"};

    const auto barrier = [](vk::CommandBuffer cmdbuf, const TestImage& image,
                            vk::ImageLayout from, vk::ImageLayout to) {
        // Waits on all stages and covers all writes, which is wider than needed but lets one
        // helper serve every layout change here.
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask =
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .image = image.image,
            .subresourceRange = {image.aspect, 0, 1, 0, 1},
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        if (with_color) {
            barrier(cmdbuf, *color, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eColorAttachmentOptimal);
        }
        barrier(cmdbuf, depth, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eDepthAttachmentOptimal);
        // Filled in even without colour, but then the attachment count is 0 and the pointer is
        // null, so Vulkan does not look at it.
        const vk::RenderingAttachmentInfo color_attachment{
            .imageView = with_color ? color->view : vk::ImageView{},
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = clear,
        };
        // Cleared to 1.0 while vertices carry z = 0.5, so covered and untouched pixels can be told
        // apart in the depth result.
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = depth.view,
            .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {1.0f, 0}},
        };
        // The rendering stays open across the following Record calls and ends only after the last
        // pass, so later passes draw on top of earlier ones without another clear.
        cmdbuf.beginRendering({
            .renderArea = {{0, 0}, {Size, Size}},
            .layerCount = 1,
            .colorAttachmentCount = with_color ? 1u : 0u,
            .pColorAttachments = with_color ? &color_attachment : nullptr,
            .pDepthAttachment = &depth_attachment,
        });
    });
    // Counts vertices, not bytes. Passes of 3 and 6 vertices start at 0 and 3.
    u32 first_vertex = 0;
    for (const DrawPass& pass : passes) {
        VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
        VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
        VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        VertexInputList<AmdGpu::Buffer> guest_buffers;
        EXPECT_TRUE(pass.layout_source->GetVertexInputs(attributes, bindings, divisors,
                                                        guest_buffers, 1, 1));
        const vk::Pipeline handle = pass.pipeline;
        // The per-pass lists are captured by value because they end with this loop iteration. The
        // vertex buffer is captured by reference and lives until after Finish.
        scheduler.Record([&, handle, attributes, bindings, guest_buffers,
                          first_vertex](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            SetDynamicState(cmdbuf);
            cmdbuf.setVertexInputEXT(bindings, attributes);
            for (u32 i = 0; i < bindings.size(); ++i) {
                const vk::Buffer buffer = vertices.Handle();
                // Entry i of guest_buffers belongs to entry i of bindings. A guest address of
                // 0x1010 gives offset 16, where the colour of the first vertex starts.
                const vk::DeviceSize offset = guest_buffers[i].base_address() - VertexBase;
                cmdbuf.bindVertexBuffers(bindings[i].binding, buffer, offset);
            }
        });
        // Runs between the pipeline bind and the draw, with no descriptor writes and default push
        // data.
        std::vector<vk::WriteDescriptorSet> no_writes;
        pass.layout_source->BindResources(no_writes, Shader::PushData{});
        const u32 count = static_cast<u32>(pass.vertices.size());
        scheduler.Record([count, first_vertex](vk::CommandBuffer cmdbuf) {
            cmdbuf.draw(count, 1, first_vertex, 0);
        });
        first_vertex += count;
    }
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        // Image copies are not allowed inside a rendering, so it is closed before the barriers and
        // copies.
        cmdbuf.endRendering();
        if (with_color) {
            barrier(cmdbuf, *color, vk::ImageLayout::eColorAttachmentOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
        }
        barrier(cmdbuf, depth, vk::ImageLayout::eDepthAttachmentOptimal,
                vk::ImageLayout::eTransferSrcOptimal);
        // Row length and image height stay 0, which Vulkan reads as tightly packed. The same
        // struct serves depth once its aspect is changed.
        vk::BufferImageCopy copy{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {Size, Size, 1},
        };
        if (with_color) {
            cmdbuf.copyImageToBuffer(color->image, vk::ImageLayout::eTransferSrcOptimal,
                                     color_out.Handle(), copy);
        }
        copy.imageSubresource.aspectMask = vk::ImageAspectFlagBits::eDepth;
        cmdbuf.copyImageToBuffer(depth.image, vk::ImageLayout::eTransferSrcOptimal,
                                 depth_out.Handle(), copy);
        // Makes the copied bytes visible to host reads. Waiting for the GPU to finish does not do
        // that by itself.
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    // Everything the recorded commands refer to is a local or an argument of this call, so the GPU
    // has to be done before the function returns.
    scheduler.Finish();
    Frame frame;
    // Drops stale cached lines so that the memcpy sees what the GPU wrote.
    color_out.Invalidate(0, color_bytes);
    frame.color.resize(color_bytes);
    std::memcpy(frame.color.data(), color_out.MappedData(), color_bytes);
    depth_out.Invalidate(0, depth_out.SizeBytes());
    frame.depth.resize(u64{Size} * Size);
    std::memcpy(frame.depth.data(), depth_out.MappedData(), depth_out.SizeBytes());
    return frame;
}

} // namespace PipelineTest
