/*
 * Draws Dear ImGui output with Vulkan and manages the textures it samples. After Init, each frame
 * calls BeginFrame, which moves to the next slot, uploads waiting textures and retires unwanted
 * ones, and then Draw, which fills that slot's vertex and index buffers and records the draws.
 * BeginFrame records copies, so it belongs outside a render pass, while Draw begins no pass itself
 * and expects one to be active. Texture status drives the work: an upload turns WantCreate into
 * Ready, and WantDestroy becomes Destroyed after a full round of slots. Shutdown waits for
 * nothing, so the GPU must be finished by then.
 */
#include "gpu/shim/overlay/overlay_renderer.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <tuple>

#include "video_core/host_shaders/overlay_imgui_frag.h"
#include "video_core/host_shaders/overlay_imgui_vert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace VelmoraOverlay {

namespace {

// Pushed as raw bytes, so the order and size of the fields have to match the vertex shader's push
// constant block.
struct Transform {
    float scale[2];
    float translate[2];
};

} // namespace

// The format must be that of the colour target Draw renders into. On failure the objects made so
// far stay in the members, and Shutdown destroys them.
bool Renderer::Init(const Vulkan::Instance& instance_, vk::Format format, u32 frames_in_flight) {
    instance = &instance_;
    device = instance->GetDevice();
    // At least two slots, so that a frame does not reuse the buffers of the one directly before
    // it.
    slots.resize(std::max<u32>(frames_in_flight, 2));

    constexpr std::array types{vk::DescriptorType::eCombinedImageSampler};
    vk::Result result;
    // A push descriptor layout needs no descriptor pool or sets; Draw pushes the texture for each
    // command.
    std::tie(result, set_layout) =
        Vulkan::CreatePushSetLayout(device, vk::ShaderStageFlagBits::eFragment, types);
    if (result != vk::Result::eSuccess) {
        return false;
    }
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eVertex,
        .offset = 0,
        .size = sizeof(Transform),
    };
    std::tie(result, pipeline_layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    if (result != vk::Result::eSuccess) {
        return false;
    }
    std::tie(result, sampler) = Vulkan::CreateHostSampler(device, vk::Filter::eLinear);
    if (result != vk::Result::eSuccess) {
        return false;
    }

    const vk::ShaderModule vertex = Vulkan::CompileSPV(OVERLAY_IMGUI_VERT, device);
    const vk::ShaderModule fragment = Vulkan::CompileSPV(OVERLAY_IMGUI_FRAG, device);
    if (!vertex || !fragment) {
        // One of the two may have been created. Vulkan ignores the destruction of a null handle,
        // so both can be passed.
        device.destroyShaderModule(vertex);
        device.destroyShaderModule(fragment);
        return false;
    }
    // The offsets come from ImDrawVert itself and so follow ImGui's layout. The packed colour is
    // read as four bytes, each scaled to the range 0 to 1.
    const std::array attributes{
        vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{1, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{2, 0, vk::Format::eR8G8B8A8Unorm,
                                            offsetof(ImDrawVert, col)},
    };
    std::tie(result, pipeline) =
        Vulkan::CreateHostPipeline(device, {.vertex = vertex,
                                            .fragment = fragment,
                                            .layout = pipeline_layout,
                                            .vertex_attributes = attributes,
                                            .vertex_stride = sizeof(ImDrawVert),
                                            .blend = true,
                                            .color_format = format});
    // The modules are needed only while the pipeline is created, so they go whether or not that
    // succeeded.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    if (result != vk::Result::eSuccess) {
        pipeline = vk::Pipeline{};
        return false;
    }
    return true;
}

// Grows a buffer but never shrinks it. Growing destroys the old buffer at once and loses its
// contents, so the GPU must be done with it and the caller must refill it.
bool Renderer::Reserve(Buffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage) {
    if (buffer.size >= size) {
        return true;
    }
    Release(buffer);
    // Half as much again is added to avoid a new allocation at each small growth: 100000 bytes
    // become 150000, while 1000 bytes get the 64 KiB minimum.
    const vk::DeviceSize rounded = std::max<vk::DeviceSize>(size + size / 2, 64 * 1024);
    const vk::Result result = instance->GetAllocator().CreateBuffer(
        {.size = rounded, .usage = usage, .sharingMode = vk::SharingMode::eExclusive},
        {.usage = Vulkan::MemoryUsage::Stream}, &buffer.buffer, &buffer.allocation);
    // Callers write through the mapped pointer, so a buffer without one counts as a failure and is
    // given back.
    if (result != vk::Result::eSuccess || buffer.allocation.mapped == nullptr) {
        Release(buffer);
        return false;
    }
    buffer.size = rounded;
    return true;
}

// Destroys immediately, so it may only be called once no submitted work uses the buffer. An empty
// buffer is simply reset.
void Renderer::Release(Buffer& buffer) {
    if (buffer.buffer) {
        instance->GetAllocator().DestroyBuffer(buffer.buffer, buffer.allocation);
    }
    buffer = {};
}

// The new image has no contents and an undefined layout; RecordUpload must run before it is
// sampled. On failure the image handle is null again.
bool Renderer::CreateImage(Texture& texture) {
    const vk::Format format =
        texture.alpha_only ? vk::Format::eR8Unorm : vk::Format::eR8G8B8A8Unorm;
    const vk::Result result = instance->GetAllocator().CreateImage(
        {
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {texture.width, texture.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        },
        {.usage = Vulkan::MemoryUsage::DeviceLocal}, &texture.image, &texture.allocation);
    if (result != vk::Result::eSuccess) {
        texture.image = vk::Image{};
        return false;
    }
    // An alpha-only picture reads as white with its byte as alpha.
    const vk::ComponentMapping swizzle =
        texture.alpha_only
            ? vk::ComponentMapping{vk::ComponentSwizzle::eOne, vk::ComponentSwizzle::eOne,
                                   vk::ComponentSwizzle::eOne, vk::ComponentSwizzle::eR}
            : vk::ComponentMapping{};
    vk::ImageView view;
    vk::Result view_result;
    std::tie(view_result, view) = device.createImageView({
        .image = texture.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = swizzle,
        .subresourceRange = Vulkan::ColorRange,
    });
    if (view_result != vk::Result::eSuccess) {
        instance->GetAllocator().DestroyImage(texture.image, texture.allocation);
        texture.image = vk::Image{};
        return false;
    }
    texture.view = view;
    return true;
}

// Only records the commands: the staging buffer must live until the GPU has executed them.
void Renderer::RecordUpload(vk::CommandBuffer cmdbuf, Texture& texture, const Buffer& staging) {
    // Starting from the undefined layout discards the old contents, which is fine because the copy
    // covers the whole image.
    Vulkan::RecordBarriers(
        cmdbuf, {Vulkan::ImageBarrier(texture.image, vk::ImageLayout::eUndefined,
                                      vk::ImageLayout::eTransferDstOptimal,
                                      vk::PipelineStageFlagBits2::eNone, vk::AccessFlagBits2::eNone,
                                      vk::PipelineStageFlagBits2::eCopy,
                                      vk::AccessFlagBits2::eTransferWrite)});
    // Row length and image height stay zero, which tells Vulkan that the rows are tightly packed:
    // width bytes per row for alpha-only pictures, four times that for RGBA.
    const vk::BufferImageCopy region{
        .bufferOffset = 0,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {texture.width, texture.height, 1},
    };
    cmdbuf.copyBufferToImage(staging.buffer, texture.image, vk::ImageLayout::eTransferDstOptimal,
                             region);
    // Makes fragment shader reads wait for the copy, so draws recorded later in the same command
    // buffer see complete pixels. The final layout is the one Draw names in its descriptor.
    Vulkan::RecordBarriers(
        cmdbuf, {Vulkan::ImageBarrier(texture.image, vk::ImageLayout::eTransferDstOptimal,
                                      vk::ImageLayout::eShaderReadOnlyOptimal,
                                      vk::PipelineStageFlagBits2::eCopy,
                                      vk::AccessFlagBits2::eTransferWrite,
                                      vk::PipelineStageFlagBits2::eFragmentShader,
                                      vk::AccessFlagBits2::eShaderSampledRead)});
}

// Frees the Vulkan objects but not the Texture itself, which stays with its owner. The status is
// set last, after the renderer's final access to the texture.
void Renderer::DestroyTexture(Texture& texture) {
    device.destroyImageView(texture.view);
    if (texture.image) {
        instance->GetAllocator().DestroyImage(texture.image, texture.allocation);
    }
    texture.view = vk::ImageView{};
    texture.image = vk::Image{};
    texture.pixels = {};
    texture.status = Texture::Status::Destroyed;
}

// The device handle doubles as the "initialised" mark, so a call before Init or a second call
// returns at once.
void Renderer::Shutdown() {
    if (!device) {
        return;
    }
    for (Texture* texture : textures) {
        DestroyTexture(*texture);
    }
    textures.clear();
    for (Slot& slot : slots) {
        Release(slot.vertices);
        Release(slot.indices);
        for (Buffer& staging : slot.staging) {
            Release(staging);
        }
    }
    slots.clear();
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroySampler(sampler);
    pipeline = vk::Pipeline{};
    pipeline_layout = vk::PipelineLayout{};
    set_layout = vk::DescriptorSetLayout{};
    sampler = vk::Sampler{};
    device = vk::Device{};
}

// Keeps the bare pointer, so the texture must stay alive until its status is Destroyed. BeginFrame
// acts on it by status.
void Renderer::Add(Texture* texture) {
    textures.push_back(texture);
}

// Uploads through its own command buffer and blocks until the GPU has finished, so no frame is
// needed. On failure the pixels and the status are unchanged.
bool Renderer::UploadNow(Texture& texture) {
    const size_t bytes = texture.pixels.size();
    if (bytes == 0 || !CreateImage(texture)) {
        return false;
    }
    Buffer staging;
    if (instance->GetAllocator().CreateBuffer(
            {.size = bytes,
             .usage = vk::BufferUsageFlagBits::eTransferSrc,
             .sharingMode = vk::SharingMode::eExclusive},
            {.usage = Vulkan::MemoryUsage::Upload}, &staging.buffer,
            &staging.allocation) != vk::Result::eSuccess ||
        staging.allocation.mapped == nullptr) {
        Release(staging);
        return false;
    }
    std::memcpy(staging.allocation.mapped, texture.pixels.data(), bytes);

    auto [pool_result, pool] = device.createCommandPool(
        {.flags = vk::CommandPoolCreateFlagBits::eTransient,
         .queueFamilyIndex = instance->GetQueueFamilyIndex()});
    bool done = false;
    if (pool_result == vk::Result::eSuccess) {
        auto [alloc_result, buffers] = device.allocateCommandBuffers(
            {.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary,
             .commandBufferCount = 1});
        auto [fence_result, fence] = device.createFence({});
        if (alloc_result == vk::Result::eSuccess && fence_result == vk::Result::eSuccess) {
            const vk::CommandBuffer cmdbuf = buffers[0];
            std::ignore = cmdbuf.begin(
                {.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            RecordUpload(cmdbuf, texture, staging);
            std::ignore = cmdbuf.end();
            const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
            vk::Result submitted;
            {
                // Vulkan requires that a queue is not used by two threads at once, so the submit
                // shares the scheduler's mutex. The lock is dropped before the wait, so other
                // submissions are not held up by it.
                std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
                submitted = instance->GetGraphicsQueue().submit(submit, fence);
            }
            // The wait has no timeout and runs only after a successful submit; without one nothing
            // would signal the fence.
            done = submitted == vk::Result::eSuccess &&
                   device.waitForFences(fence, VK_TRUE, UINT64_MAX) == vk::Result::eSuccess;
        }
        device.destroyFence(fence);
        // Destroying the pool also frees the command buffer allocated from it.
        device.destroyCommandPool(pool);
    }
    Release(staging);
    if (!done) {
        device.destroyImageView(texture.view);
        instance->GetAllocator().DestroyImage(texture.image, texture.allocation);
        texture.view = vk::ImageView{};
        texture.image = vk::Image{};
        return false;
    }
    texture.pixels = {};
    texture.status = Texture::Status::Ready;
    return true;
}

// Must run once per frame before Draw, which relies on the frame number set here to find the same
// slot.
void Renderer::BeginFrame(vk::CommandBuffer cmdbuf) {
    // With three slots, frames 7 and 10 both use slot 1, so a slot rests for two frames between
    // uses.
    ++frame;
    Slot& slot = slots[frame % slots.size()];
    // The slot's previous frame is done: its staging buffers may go.
    for (Buffer& staging : slot.staging) {
        Release(staging);
    }
    slot.staging.clear();

    for (auto it = textures.begin(); it != textures.end();) {
        Texture& texture = **it;
        switch (texture.status.load()) {
        case Texture::Status::WantCreate: {
            Buffer staging;
            const size_t bytes = texture.pixels.size();
            if (bytes != 0 && CreateImage(texture) &&
                Reserve(staging, bytes, vk::BufferUsageFlagBits::eTransferSrc)) {
                std::memcpy(staging.allocation.mapped, texture.pixels.data(), bytes);
                RecordUpload(cmdbuf, texture, staging);
                // The slot takes over the buffer, because the GPU reads it after this function has
                // returned. It is released when the slot comes round again.
                slot.staging.push_back(staging);
                texture.pixels = {};
                texture.status = Texture::Status::Ready;
            }
            break;
        }
        case Texture::Status::WantDestroy:
            // Zero means that no deadline has been set. The first sight of the request sets one a
            // full round ahead, since earlier frames may still sample the image: with three slots,
            // a request seen in frame 10 is carried out in frame 13.
            if (texture.retire_frame == 0) {
                texture.retire_frame = frame + slots.size();
            } else if (frame >= texture.retire_frame) {
                DestroyTexture(texture);
                // erase returns the following element, so the increment at the end of the loop has
                // to be skipped.
                it = textures.erase(it);
                continue;
            }
            break;
        default:
            break;
        }
        ++it;
    }
}

void Renderer::Draw(const ImDrawData& data, vk::CommandBuffer cmdbuf) {
    const float width = data.DisplaySize.x * data.FramebufferScale.x;
    const float height = data.DisplaySize.y * data.FramebufferScale.y;
    // A zero-sized display is turned away here, which also keeps the divisions in the transform
    // below from dividing by zero.
    if (width <= 0.0f || height <= 0.0f || data.TotalVtxCount == 0) {
        return;
    }
    Slot& slot = slots[frame % slots.size()];
    const vk::DeviceSize vertex_bytes = sizeof(ImDrawVert) * data.TotalVtxCount;
    const vk::DeviceSize index_bytes = sizeof(ImDrawIdx) * data.TotalIdxCount;
    // Both buffers get their full size before the mapped pointers are taken, since growing
    // replaces the buffer. If either fails, the overlay is left out of this frame.
    if (!Reserve(slot.vertices, vertex_bytes, vk::BufferUsageFlagBits::eVertexBuffer) ||
        !Reserve(slot.indices, index_bytes, vk::BufferUsageFlagBits::eIndexBuffer)) {
        return;
    }
    auto* vertices = reinterpret_cast<ImDrawVert*>(slot.vertices.allocation.mapped);
    auto* indices = reinterpret_cast<ImDrawIdx*>(slot.indices.allocation.mapped);
    // Packs the lists back to back into one pair of buffers. The drawing loop below must visit
    // them in the same order for its offsets to fit.
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        std::memcpy(vertices, list.VtxBuffer.Data, list.VtxBuffer.Size * sizeof(ImDrawVert));
        std::memcpy(indices, list.IdxBuffer.Data, list.IdxBuffer.Size * sizeof(ImDrawIdx));
        vertices += list.VtxBuffer.Size;
        indices += list.IdxBuffer.Size;
    }

    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    cmdbuf.bindVertexBuffers(0, slot.vertices.buffer, vk::DeviceSize{0});
    // ImGui can be built with 16-bit or 32-bit indices, so the type follows ImDrawIdx.
    cmdbuf.bindIndexBuffer(slot.indices.buffer, 0,
                           sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16
                                                  : vk::IndexType::eUint32);
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, width, height, 0.0f, 1.0f});
    // Values for position * scale + translate, which maps the display area to -1 through 1. With a
    // width of 1920 and DisplayPos.x at 0, x = 960 gives 960 * 2 / 1920 - 1 = 0, the centre.
    const Transform transform{
        {2.0f / data.DisplaySize.x, 2.0f / data.DisplaySize.y},
        {-1.0f - data.DisplayPos.x * 2.0f / data.DisplaySize.x,
         -1.0f - data.DisplayPos.y * 2.0f / data.DisplaySize.y},
    };
    cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(transform),
                         &transform);

    const ImVec2 clip_offset = data.DisplayPos;
    const ImVec2 clip_scale = data.FramebufferScale;
    u32 vertex_offset = 0;
    u32 index_offset = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (const ImDrawCmd& command : list.CmdBuffer) {
            // Callback commands are skipped, not run, so a user callback placed in a draw list has
            // no effect here.
            if (command.UserCallback != nullptr) {
                continue;
            }
            // Turns the clip rectangle from display coordinates into framebuffer pixels: x = 100
            // at offset 0 and scale 2 becomes 200. The clamping keeps it inside the framebuffer,
            // as Vulkan does not allow a negative scissor offset.
            const float x0 = std::max((command.ClipRect.x - clip_offset.x) * clip_scale.x, 0.0f);
            const float y0 = std::max((command.ClipRect.y - clip_offset.y) * clip_scale.y, 0.0f);
            const float x1 = std::min((command.ClipRect.z - clip_offset.x) * clip_scale.x, width);
            const float y1 =
                std::min((command.ClipRect.w - clip_offset.y) * clip_scale.y, height);
            if (x1 <= x0 || y1 <= y0 || command.ElemCount == 0) {
                continue;
            }
            // The ImGui texture id is the address of a Texture, so the owner must keep that object
            // alive while draw data refers to it.
            const auto* texture = static_cast<const Texture*>(command.GetTexID());
            // Skips textures that are not uploaded yet and those marked WantDestroy. Because no
            // new draws sample the latter, the deadline set in BeginFrame is long enough.
            if (texture == nullptr || texture->status.load() != Texture::Status::Ready) {
                continue;
            }
            const vk::Rect2D scissor{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                     {static_cast<u32>(x1 - x0), static_cast<u32>(y1 - y0)}};
            cmdbuf.setScissor(0, scissor);
            {
                // The push command reads these structures while it is being recorded, so they may
                // go out of scope right afterwards.
                const vk::DescriptorImageInfo image_info{
                    .sampler = sampler,
                    .imageView = texture->view,
                    .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
                };
                const vk::WriteDescriptorSet write{
                    .dstBinding = 0,
                    .descriptorCount = 1,
                    .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                    .pImageInfo = &image_info,
                };
                cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0,
                                            write);
            }
            // The indices of each list start from zero. The GPU adds the vertex offset to each
            // index, so 16-bit indices still work when the shared buffer holds more than 65536
            // vertices.
            cmdbuf.drawIndexed(command.ElemCount, 1, index_offset + command.IdxOffset,
                               static_cast<s32>(vertex_offset + command.VtxOffset), 0);
        }
        // Advances by the whole list even if some of its commands were skipped, because its
        // vertices and indices were copied in full.
        vertex_offset += static_cast<u32>(list.VtxBuffer.Size);
        index_offset += static_cast<u32>(list.IdxBuffer.Size);
    }
}

} // namespace VelmoraOverlay
