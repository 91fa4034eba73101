// The frames the render_targets title's display buffer must hold, drawn without any of our code,
// through the Vulkan loader and shaders of its own: for each frame of a variant, the target as it
// starts (a colour, or the CPU's pattern copied in), then the frame's shapes over it, blended by
// their alpha where the variant blends, or drawn into a 4x target that is resolved into it.
// Writes the frames' B, G, R, A bytes one after the other, and the last frame as a binary PPM
// (R, G, B).
//
//   render_targets_reference <variant> <out.raw> <out.ppm>
//
// Exit status: 0 done, 1 usage or Vulkan failure, 5 the frames not written.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "render_targets_scene.h"

#include "offscreen_frame.h"
#include "render_targets_vert.h"
#include "scene_colour_frag.h"

namespace {

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;

// Renders each frame of one variant offscreen and reads its pixels back for the raw file. main
// fills one Twin with the device, images, buffers and a single pipeline, then runs the frames in
// turn: Prepare writes the start and the vertices into mapped buffers, Record turns them into
// commands, and Run submits those and waits on the fence. That wait is what lets the next frame
// reuse the same buffers, images and fence, and lets main map the readback buffer straight after
// Run.
constexpr VkFormat Format = VK_FORMAT_B8G8R8A8_UNORM;
// Room for 4 shapes of 6 vertices at 32 bytes (8 floats) each, 768 bytes. A frame's count must
// stay at 4 or below, as Prepare writes by count alone.
constexpr VkDeviceSize VertexBytes = 4 * 6 * 32;

// Owns the Vulkan objects of the run. Handles start null, so the destructor also works after a
// set-up that stopped halfway: the vkDestroy and vkFree calls ignore null handles.
struct Twin {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkImage images[2]{}; // the target, the 4x target
    VkDeviceMemory image_memory[2]{};
    VkImageView views[2]{};
    VkBuffer buffers[3]{}; // upload, readback, vertices
    VkDeviceMemory buffer_memory[3]{};
    VkShaderModule modules[2]{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    Twin() = default;
    // A copy would destroy the same handles a second time.
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;
    ~Twin() {
        if (device != VK_NULL_HANDLE) {
            // Nothing may be destroyed while the queue still uses it, which could be the case when
            // a Failure leaves Run after the submit.
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            // Destroying the pool also frees a command buffer that Run did not get to free.
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            for (VkShaderModule module : modules) {
                vkDestroyShaderModule(device, module, nullptr);
            }
            for (int i = 0; i < 3; ++i) {
                vkDestroyBuffer(device, buffers[i], nullptr);
                vkFreeMemory(device, buffer_memory[i], nullptr);
            }
            for (int i = 0; i < 2; ++i) {
                vkDestroyImageView(device, views[i], nullptr);
                vkDestroyImage(device, images[i], nullptr);
                vkFreeMemory(device, image_memory[i], nullptr);
            }
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

// Makes the image, memory and view at one index of t. Each handle goes into t as soon as it
// exists, so a later step that fails leaves it to the destructor. The memory has to be bound
// before the view is created.
void CreateTarget(Twin& t, int index, VkSampleCountFlagBits samples, VkImageUsageFlags usage) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = Format;
    info.extent = {RT_WIDTH, RT_HEIGHT, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Check(vkCreateImage(t.device, &info, nullptr, &t.images[index]), "vkCreateImage");
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(t.device, t.images[index], &needs);
    t.image_memory[index] = Reference::Allocate(t, needs, 0);
    Check(vkBindImageMemory(t.device, t.images[index], t.image_memory[index], 0),
          "vkBindImageMemory");
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = t.images[index];
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = Format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(t.device, &view, nullptr, &t.views[index]), "vkCreateImageView");
}

// Builds the one pipeline that draws all the variant's frames. Sample count and blending are fixed
// into it from the frame passed in, frame 0, so the variant's other frames must agree in samples
// and blend; their shapes and start may differ.
void CreatePipeline(Twin& t, const RtFrame& f) {
    t.modules[0] = CreateModule(t, RENDER_TARGETS_VERT, sizeof(RENDER_TARGETS_VERT));
    t.modules[1] = CreateModule(t, SCENE_COLOUR_FRAG, sizeof(SCENE_COLOUR_FRAG));
    const VkShaderStageFlagBits kinds[2] = {VK_SHADER_STAGE_VERTEX_BIT,
                                            VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[2];
    Reference::OffscreenFrame::Stages(t.modules, kinds, 2, stages);
    const Reference::OffscreenFrame::ColouredVertices vertices;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    Reference::OffscreenFrame::FixedState fixed;
    fixed.viewport = {0.0f, 0.0f, float(RT_WIDTH), float(RT_HEIGHT), 0.0f, 1.0f};
    fixed.scissor = {{0, 0}, {RT_WIDTH, RT_HEIGHT}};
    // The values of VkSampleCountFlagBits equal the counts they name, so 1 or 4 can be cast
    // directly. The count has to match the image Record draws into.
    fixed.multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(f.samples);
    fixed.depth.depthTestEnable = VK_FALSE;
    fixed.depth.depthWriteEnable = VK_FALSE;
    if (f.blend) {
        // The alpha channel goes through the same factors as the colour. Red 1.0 with alpha 0.5
        // over red 0.2 with alpha 1.0 gives red 0.5 + 0.1 = 0.6 and alpha 0.25 + 0.5 = 0.75.
        fixed.blend.blendEnable = VK_TRUE;
        fixed.blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        fixed.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        fixed.blend.colorBlendOp = VK_BLEND_OP_ADD;
        fixed.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        fixed.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        fixed.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    Check(vkCreatePipelineLayout(t.device, &layout, nullptr, &t.layout),
          "vkCreatePipelineLayout");
    // With dynamic rendering there is no render pass to name the attachment format, so it is given
    // here and must equal the format of the views Record draws into.
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &Format;
    // info holds pointers to the local structures above, so they have to stay in scope until the
    // create call returns.
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertices.input;
    info.pInputAssemblyState = &assembly;
    fixed.Into(info);
    info.layout = t.layout;
    Check(vkCreateGraphicsPipelines(t.device, VK_NULL_HANDLE, 1, &info, nullptr, &t.pipeline),
          "vkCreateGraphicsPipelines");
}

// Records one layout change and its dependency for the image's only mip level and layer. Passing
// VK_IMAGE_LAYOUT_UNDEFINED as from lets the old contents be dropped, so it fits only where they
// are not needed.
void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
             VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
             VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dependency);
}

// Maps the whole memory of the buffer at this index. The caller must unmap it before mapping that
// index again, as Vulkan forbids mapping memory twice, and each frame maps all three buffers anew.
void* Map(const Twin& t, int buffer) {
    void* mapped = nullptr;
    Check(vkMapMemory(t.device, t.buffer_memory[buffer], 0, VK_WHOLE_SIZE, 0, &mapped),
          "vkMapMemory");
    return mapped;
}

// The frame's start in the upload buffer and its shapes in the vertex buffer.
void Prepare(Twin& t, const RtFrame& f) {
    auto* start = static_cast<uint32_t*>(Map(t, 0));
    const uint32_t rgba = f.start;
    // start holds red in its lowest byte while the target stores blue first, so the two change
    // places: 0xFF112233 becomes 0xFF002200 | 0x00330000 | 0x11 = 0xFF332211, which a
    // little-endian host stores as 11 22 33 FF, that is B, G, R, A.
    const uint32_t bgra = (rgba & 0xFF00FF00u) | (rgba & 0xFF) << 16 | ((rgba >> 16) & 0xFF);
    for (uint32_t y = 0; y < RT_HEIGHT; ++y) {
        for (uint32_t x = 0; x < RT_WIDTH; ++x) {
            // The pattern's value goes in unswapped, so rt_pattern has to return pixels already in
            // the target's byte order.
            start[y * RT_WIDTH + x] = f.pattern ? rt_pattern(x, y) : bgra;
        }
    }
    vkUnmapMemory(t.device, t.buffer_memory[0]);
    auto* vertices = static_cast<float*>(Map(t, 2));
    for (unsigned i = 0; i < f.count; ++i) {
        // Each shape has a slot of 6 vertices of 8 floats, even a triangle that draws just 3.
        // Shape 2 starts at float 96, byte 384, which is where Record finds it with 2 * 6 * 32.
        rt_shape_vertices(&f.shapes[i], vertices + i * 6 * 8);
    }
    vkUnmapMemory(t.device, t.buffer_memory[2]);
}

// Records the start, the shapes and the readback of one frame. A single-sample frame is drawn
// straight into the target; a multisampled one is drawn into images[1] and resolved over the
// target. Both paths must leave the target in TRANSFER_SRC_OPTIMAL for the copy at the end.
void Record(const Twin& t, VkCommandBuffer cmd, const RtFrame& f) {
    const bool multisampled = f.samples > 1;
    const VkImage target = t.images[0];
    // Undefined is right for later frames too, although the last one left the target in another
    // layout: the copy refills every pixel, so nothing old is needed.
    Barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The row length and image height stay 0, which tells Vulkan that the buffer's rows are
    // tightly packed, as Prepare writes them.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {RT_WIDTH, RT_HEIGHT, 1};
    vkCmdCopyBufferToImage(cmd, t.buffers[0], target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &copy);
    const VkImage drawn = multisampled ? t.images[1] : target;
    const VkImageLayout drawn_from =
        multisampled ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Drawing must wait for the copy, and the read access is there for loading the start and for
    // blending with it.
    Barrier(cmd, drawn, drawn_from, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);

    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = multisampled ? t.views[1] : t.views[0];
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // A buffer cannot be copied into a multisampled image, so the 4x target gets its start from a
    // clear to f.start, while the single-sample target loads what the copy wrote.
    attachment.loadOp = multisampled ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    for (int c = 0; c < 4; ++c) {
        // Clear colours are given as R, G, B, A whatever the format's byte order, so start is used
        // without the swap in Prepare. A byte of 0x80 becomes 128 / 255, about 0.502, which the
        // target stores as 128 again.
        attachment.clearValue.color.float32[c] = float((f.start >> (8 * c)) & 0xFF) / 255.0f;
    }
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {RT_WIDTH, RT_HEIGHT}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(cmd, &rendering);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, t.pipeline);
    for (unsigned i = 0; i < f.count; ++i) {
        // The binding offset selects the shape's slot, so each draw begins at vertex 0. Drawing by
        // rising index puts later shapes over earlier ones.
        const VkDeviceSize offset = VkDeviceSize{i} * 6 * 32;
        vkCmdBindVertexBuffers(cmd, 0, 1, &t.buffers[2], &offset);
        vkCmdDraw(cmd, f.shapes[i].triangle ? 3 : 6, 1, 0, 0);
    }
    vkCmdEndRendering(cmd);

    if (multisampled) {
        Barrier(cmd, drawn, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_RESOLVE_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
        // The layout does not change, but the copy and the resolve both write the target, and
        // without this barrier nothing would order the two writes.
        Barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_RESOLVE_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkImageResolve region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {RT_WIDTH, RT_HEIGHT, 1};
        vkCmdResolveImage(cmd, drawn, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_RESOLVE_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
    } else {
        Barrier(cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
    }
    Reference::CopyToHost(cmd, target, t.buffers[1], RT_WIDTH, RT_HEIGHT);
}

void Run(Twin& t, const RtFrame& f) {
    Prepare(t, f);
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = t.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Check(vkAllocateCommandBuffers(t.device, &allocate, &cmd), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    Record(t, cmd, f);
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // A fence must be unsignalled when it is submitted, and the previous frame's wait left it
    // signalled.
    Check(vkResetFences(t.device, 1, &t.fence), "vkResetFences");
    Check(vkQueueSubmit(t.queue, 1, &submit, t.fence), "vkQueueSubmit");
    Check(vkWaitForFences(t.device, 1, &t.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    // A command buffer may not be freed while the GPU still runs it, so this comes after the wait.
    vkFreeCommandBuffers(t.device, t.pool, 1, &cmd);
}

} // namespace

int main(int argc, char** argv) {
    // RT_VARIANT_COUNT means no match. argc is tested before argv[1] is read, so a wrong number of
    // arguments ends in the usage text as well.
    unsigned variant = RT_VARIANT_COUNT;
    for (unsigned i = 0; i < RT_VARIANT_COUNT; ++i) {
        if (argc == 4 && std::strcmp(argv[1], rt_variants[i]) == 0) {
            variant = i;
        }
    }
    if (variant == RT_VARIANT_COUNT) {
        std::fprintf(stderr, "usage: %s <variant> <out.raw> <out.ppm>\n", argv[0]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::printf("render_targets_reference: cannot write %s\n", argv[2]);
        return 5;
    }
    bool written = true;
    try {
        // t lives inside the try block, so a Failure destroys its objects before the handler runs.
        Twin t;
        t.instance = Reference::CreateInstance("render_targets_reference");
        Reference::PickDevice(t);
        VkPhysicalDeviceVulkan13Features features13{};
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        // vkCmdBeginRendering depends on the first of these features and vkCmdPipelineBarrier2 on
        // the second.
        features13.dynamicRendering = VK_TRUE;
        features13.synchronization2 = VK_TRUE;
        VkDeviceCreateInfo device_info{};
        device_info.pNext = &features13;
        Reference::CreateDevice(t, device_info);
        CreateTarget(t, 0, VK_SAMPLE_COUNT_1_BIT,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        // Made for single-sample variants too, which leave it unused. It starts from a clear, so
        // it needs no TRANSFER_DST usage.
        CreateTarget(t, 1, VK_SAMPLE_COUNT_4_BIT,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        // The order has to match the buffer indices that Prepare, Record and the readback below
        // use.
        const VkDeviceSize sizes[3] = {RT_FRAME_BYTES, RT_FRAME_BYTES, VertexBytes};
        const VkBufferUsageFlags usages[3] = {VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                              VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
        for (int i = 0; i < 3; ++i) {
            t.buffers[i] = Reference::CreateHostBuffer(t, sizes[i], usages[i], t.buffer_memory[i]);
        }
        CreatePipeline(t, rt_frame(variant, 0));
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.queueFamilyIndex = t.family;
        Check(vkCreateCommandPool(t.device, &pool, nullptr, &t.pool), "vkCreateCommandPool");
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        Check(vkCreateFence(t.device, &fence, nullptr, &t.fence), "vkCreateFence");
        for (unsigned frame = 0; frame < rt_frames[variant] && written; ++frame) {
            Run(t, rt_frame(variant, frame));
            const auto* frame_bytes = static_cast<const uint8_t*>(Map(t, 1));
            // A short write ends the loop through its condition and skips the PPM, and the run
            // then exits with 5.
            written = std::fwrite(frame_bytes, 1, RT_FRAME_BYTES, out) == RT_FRAME_BYTES;
            if (frame + 1 == rt_frames[variant]) {
                written = written && Reference::WritePpm(argv[3], frame_bytes, RT_WIDTH, RT_HEIGHT);
            }
            vkUnmapMemory(t.device, t.buffer_memory[1]);
        }
    } catch (const Failure& failure) {
        std::printf("render_targets_reference: %s failed (%d)\n", failure.what, failure.result);
        std::fclose(out);
        return 1;
    }
    // fclose is tested first so that the file is closed even after a failed write; it also reports
    // buffered bytes that could not be flushed.
    if (std::fclose(out) != 0 || !written) {
        std::printf("render_targets_reference: cannot write %s or %s\n", argv[2], argv[3]);
        return 5;
    }
    return 0;
}
