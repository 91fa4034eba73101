// A 1280 x 720 frame drawn offscreen by a reference program: a B8G8R8A8_UNORM colour target and
// a D32_SFLOAT depth target, one render pass that clears both, and the copy of the colour target
// back to the host; and the steps of it that reference programs with targets of their own take.
// Plain Vulkan through the loader, nothing of ours.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "reference_vulkan.h"

namespace Reference {

// A Vulkan 1.3 instance with the given extensions.
inline VkInstance CreateInstance(const char* name, uint32_t extension_count = 0,
                                 const char* const* extensions = nullptr) {
    // Only core state and the extensions passed in are enabled, and no layers are asked for. The
    // caller owns the instance and has to destroy it after every device made from it.
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = name;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = extension_count;
    instance_info.ppEnabledExtensionNames = extensions;
    VkInstance instance = VK_NULL_HANDLE;
    Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

// Context (here and below): anything with `instance`, `physical`, `family`, `device` and `queue`.
// The first device with a graphics queue family, one that presents to `surface` where one is
// given: its `physical` and `family`.
template <typename Context>
void PickDevice(Context& c, VkSurfaceKHR surface = VK_NULL_HANDLE) {
    // `c.physical` has to be null on entry, since a null value is what keeps the search going. The
    // first call asks only for the number of devices, the second fills the list.
    uint32_t count = 0;
    Check(vkEnumeratePhysicalDevices(c.instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> physicals(count);
    Check(vkEnumeratePhysicalDevices(c.instance, &count, physicals.data()),
          "vkEnumeratePhysicalDevices");
    for (VkPhysicalDevice candidate : physicals) {
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, properties.data());
        // The test of `c.physical` ends the search at the first match. Later devices are still
        // queried, but this loop no longer runs for them, so the earliest device and its lowest
        // suitable family win.
        for (uint32_t i = 0; i < families && c.physical == VK_NULL_HANDLE; ++i) {
            // Starts true so that without a surface only the graphics flag decides.
            VkBool32 present = VK_TRUE;
            if (surface != VK_NULL_HANDLE) {
                vkGetPhysicalDeviceSurfaceSupportKHR(candidate, i, surface, &present);
            }
            if ((properties[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) {
                c.physical = candidate;
                c.family = i;
            }
        }
    }
    // Also reached when there are no devices at all, or when none of the graphics families can
    // present to the given surface.
    if (c.physical == VK_NULL_HANDLE) {
        throw Failure{"no device with a graphics queue", VK_ERROR_INITIALIZATION_FAILED};
    }
}

// The device as `info` asks, with one queue of `c.family`, and that queue.
template <typename Context>
void CreateDevice(Context& c, VkDeviceCreateInfo info) {
    // `info` is a copy, so the caller's structure stays as it was. Its type and queue fields are
    // overwritten here, while its features, extensions and `pNext` chain go through unchanged. The
    // priority and queue description are locals, which is enough because vkCreateDevice reads them
    // before it returns.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = c.family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    Check(vkCreateDevice(c.physical, &info, nullptr, &c.device), "vkCreateDevice");
    // Index 0 is the only valid one, since one queue was requested.
    vkGetDeviceQueue(c.device, c.family, 0, &c.queue);
}

// A host-visible, coherent buffer.
template <typename Context>
VkBuffer CreateHostBuffer(const Context& c, VkDeviceSize size, VkBufferUsageFlags usage,
                          VkDeviceMemory& memory) {
    // The caller receives two handles to release, the returned buffer and `memory`. Coherent
    // memory lets the host write or read through a mapping without explicit flush or invalidate
    // calls, which FilledBuffer and Write rely on.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    Check(vkCreateBuffer(c.device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements needs;
    // The memory size comes from the driver, not from `size`, because alignment can make it
    // larger.
    vkGetBufferMemoryRequirements(c.device, buffer, &needs);
    memory = Allocate(c, needs,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkBindBufferMemory(c.device, buffer, memory, 0), "vkBindBufferMemory");
    return buffer;
}

// A 2D image of one level and layer in device memory, and its view of `aspect`.
template <typename Context>
void CreateImage(const Context& c, VkFormat format, uint32_t width, uint32_t height,
                 VkImageUsageFlags usage, VkImageAspectFlags aspect, VkImage& image,
                 VkDeviceMemory& memory, VkImageView& view) {
    // The order is fixed by Vulkan: the image has to exist before its memory needs are known, and
    // the memory has to be bound before a view is made. All three handles go to the caller.
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The first contents are undefined, which suits targets that the render pass clears and moves
    // into their working layouts.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Check(vkCreateImage(c.device, &info, nullptr, &image), "vkCreateImage");
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(c.device, image, &needs);
    // No property flags are required, so Allocate takes the first memory type the image permits.
    memory = Allocate(c, needs, 0);
    Check(vkBindImageMemory(c.device, image, memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    // Level 0 and layer 0, one of each, which is all the image has.
    view_info.subresourceRange = {aspect, 0, 1, 0, 1};
    Check(vkCreateImageView(c.device, &view_info, nullptr, &view), "vkCreateImageView");
}

// Copies a colour image in the transfer source layout into `readback` (rows without padding)
// and makes the copy visible to the host.
inline void CopyToHost(VkCommandBuffer cmd, VkImage image, VkBuffer readback, uint32_t width,
                       uint32_t height) {
    // The row length and image height stay 0, which means tightly packed rows. With four bytes to
    // a pixel, pixel (x, y) lands at byte (y * width + x) * 4, so in a frame 1280 wide pixel (2,
    // 1) starts at 5128.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
    // Waiting for a fence does not by itself make device writes visible to the host; this barrier
    // from transfer write to host read does. The families are ignored because the buffer does not
    // change owner.
    VkBufferMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = readback;
    to_host.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &to_host, 0, nullptr);
}

// The one subpass draws into a colour target that it clears and leaves for a copy to the host
// and, unless `depth_format` is undefined, into a depth target that it clears; `dependencies`
// order it against the work around it.
inline VkRenderPass CreateRenderPass(VkDevice device, VkFormat colour_format, VkFormat depth_format,
                                     const VkSubpassDependency* dependencies,
                                     uint32_t dependency_count) {
    // This one flag decides both the attachment count and the depth reference. The second
    // description is always filled in, but is not read when the count is 1.
    const bool depth = depth_format != VK_FORMAT_UNDEFINED;
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = colour_format;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The old contents are discarded, which is allowed because the attachment is cleared on load.
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself moves the colour image into the layout that CopyToHost names, so no separate
    // image barrier is recorded between the two.
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // The depth target starts as a copy of the colour description, and the lines below replace
    // what differs. Clear on load and the single sample carry over, but the depth values are not
    // kept after the pass.
    attachments[1] = attachments[0];
    attachments[1].format = depth_format;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // The numbers 0 and 1 index `attachments`, so views in a framebuffer and clear values have to
    // come in the same order: colour, then depth.
    const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    subpass.pDepthStencilAttachment = depth ? &depth_ref : nullptr;
    VkRenderPassCreateInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass.attachmentCount = depth ? 2 : 1;
    pass.pAttachments = attachments;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    pass.dependencyCount = dependency_count;
    pass.pDependencies = dependencies;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    Check(vkCreateRenderPass(device, &pass, nullptr, &render_pass), "vkCreateRenderPass");
    return render_pass;
}

// The copy after the pass waits for the colour writes.
inline constexpr VkSubpassDependency CopyAfterPass{
    0,
    VK_SUBPASS_EXTERNAL,
    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
    VK_PIPELINE_STAGE_TRANSFER_BIT,
    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
    VK_ACCESS_TRANSFER_READ_BIT,
    0,
};

// A framebuffer of `count` views of `width` x `height`.
inline VkFramebuffer CreateFramebuffer(VkDevice device, VkRenderPass render_pass,
                                       const VkImageView* views, uint32_t count, uint32_t width,
                                       uint32_t height) {
    // `views` has to follow the attachment order of `render_pass`, and `count` has to equal its
    // attachment count. The framebuffer does not own the views, which have to outlive its use.
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = render_pass;
    info.attachmentCount = count;
    info.pAttachments = views;
    info.width = width;
    info.height = height;
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    Check(vkCreateFramebuffer(device, &info, nullptr, &framebuffer), "vkCreateFramebuffer");
    return framebuffer;
}

// Owns a whole device and the targets of one frame. Create comes first, then the caller makes its
// buffers and pipelines on `device`, Draw renders and copies the frame back, and Write stores it.
// Objects the caller makes on the device have to be destroyed before this one is.
struct OffscreenFrame {
    static constexpr uint32_t Width = 1280;
    static constexpr uint32_t Height = 720;
    static constexpr VkFormat Format = VK_FORMAT_B8G8R8A8_UNORM;
    static constexpr VkFormat DepthFormat = VK_FORMAT_D32_SFLOAT;

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Queue family of `queue`; the command pool has to be made for the same family.
    uint32_t family = 0;
    // In this and the next two arrays index 0 is the colour target and index 1 the depth target.
    VkImage images[2]{};
    VkDeviceMemory image_memory[2]{};
    VkImageView views[2]{};
    // Receives the colour target at the end of Draw and is read by Write, four bytes to a pixel in
    // B, G, R, A order.
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Made unsignalled, as a submission requires, and signalled when the work of Draw is done.
    // Nothing here resets it, so one object serves one Draw.
    VkFence fence = VK_NULL_HANDLE;

    OffscreenFrame() = default;
    // A copy would hold the same handles and destroy them a second time.
    OffscreenFrame(const OffscreenFrame&) = delete;
    OffscreenFrame& operator=(const OffscreenFrame&) = delete;

    // Works at whatever point Create stopped, because handles that are still null are ignored.
    // Users go before what they use: the framebuffer before its views, each view before its image,
    // each image before its memory.
    ~OffscreenFrame() {
        if (device != VK_NULL_HANDLE) {
            // Objects may not be destroyed while the queue still uses them, which could be the
            // case when a failure ends Draw after the submission.
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            // Also frees the command buffer that Draw allocated from it.
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyFramebuffer(device, framebuffer, nullptr);
            vkDestroyRenderPass(device, render_pass, nullptr);
            vkDestroyBuffer(device, readback, nullptr);
            vkFreeMemory(device, readback_memory, nullptr);
            for (int i = 0; i < 2; ++i) {
                vkDestroyImageView(device, views[i], nullptr);
                vkDestroyImage(device, images[i], nullptr);
                vkFreeMemory(device, image_memory[i], nullptr);
            }
            vkDestroyDevice(device, nullptr);
        }
        // Tested apart from the device, since PickDevice or CreateDevice can fail when only the
        // instance exists. The instance has to go last.
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    // The device with the given features (and those `next` chains), the targets and the render
    // pass.
    void Create(const char* name, const VkPhysicalDeviceFeatures& features,
                const void* next = nullptr) {
        // Each handle is stored in its member as it is made, so a Failure thrown at any step
        // leaves the rest to the destructor.
        instance = CreateInstance(name);
        PickDevice(*this);
        VkDeviceCreateInfo device_info{};
        // As the core features go in through `pEnabledFeatures`, the chain may not contain a
        // VkPhysicalDeviceFeatures2; Vulkan permits only one of the two.
        device_info.pNext = next;
        device_info.pEnabledFeatures = &features;
        CreateDevice(*this, device_info);

        const VkFormat formats[2] = {Format, DepthFormat};
        // The colour target needs transfer source usage for the copy in CopyToHost. The depth
        // target is never copied, so attachment usage is enough.
        const VkImageUsageFlags usages[2] = {
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT};
        const VkImageAspectFlags aspects[2] = {VK_IMAGE_ASPECT_COLOR_BIT,
                                               VK_IMAGE_ASPECT_DEPTH_BIT};
        for (int i = 0; i < 2; ++i) {
            CreateImage(*this, formats[i], Width, Height, usages[i], aspects[i], images[i],
                        image_memory[i], views[i]);
        }
        // VkDeviceSize makes the product 64 bits wide. It comes to 1280 * 720 * 4 = 3686400 bytes,
        // the tightly packed size that CopyToHost fills.
        readback = CreateBuffer(VkDeviceSize{Width} * Height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                readback_memory);

        // The one dependency makes the copy after the pass wait for the colour writes.
        render_pass = CreateRenderPass(device, Format, DepthFormat, &CopyAfterPass, 1);
        framebuffer = CreateFramebuffer(device, render_pass, views, 2, Width, Height);
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = family;
        Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
        // Without the signalled flag the wait in Draw really waits for the submission.
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        Check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence");
    }

    // A host-visible, coherent buffer.
    VkBuffer CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkDeviceMemory& memory) {
        return CreateHostBuffer(*this, size, usage, memory);
    }

    // A new host-visible buffer filled through `fill` (given the mapped floats).
    template <typename Fill>
    VkBuffer FilledBuffer(VkDeviceSize bytes, VkBufferUsageFlags usage, VkDeviceMemory& memory,
                          Fill fill) {
        // The memory handle reaches the caller through `memory` before mapping is tried; the
        // caller releases both it and the buffer.
        const VkBuffer buffer = CreateBuffer(bytes, usage, memory);
        void* mapped = nullptr;
        Check(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
        // The mapped contents are undefined until written, so `fill` has to set every float the
        // shaders will read and stay within `bytes` / 4 floats.
        fill(static_cast<float*>(mapped));
        // No flush is needed, because the memory is coherent and a later queue submission makes
        // the host's writes visible to the device.
        vkUnmapMemory(device, memory);
        return buffer;
    }

    // Shader stage `i` runs `modules[i]` as a `kinds[i]` shader from "main".
    static void Stages(const VkShaderModule* modules, const VkShaderStageFlagBits* kinds,
                       uint32_t count, VkPipelineShaderStageCreateInfo* stages) {
        for (uint32_t i = 0; i < count; ++i) {
            // Callers may pass an uninitialised array, so the whole entry is zeroed first; this
            // leaves `pNext`, the flags and the specialization constants empty.
            stages[i] = {};
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stages[i].stage = kinds[i];
            stages[i].module = modules[i];
            stages[i].pName = "main";
        }
    }

    // Vertices of 32 bytes in binding 0: a position of four floats at location 0 and a colour
    // of four at location 1.
    struct ColouredVertices {
        // Eight floats of 4 bytes make the stride of 32. The binding advances once per vertex, not
        // per instance.
        VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
        // The colour follows the four position floats, hence offset 16: the colour of vertex 3 is
        // read from byte 3 * 32 + 16 = 112.
        VkVertexInputAttributeDescription attributes[2] = {
            {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
            {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        };
        // Points at the two members above, so it is usable only while this object lives.
        VkPipelineVertexInputStateCreateInfo input{};

        ColouredVertices() {
            input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
            input.vertexBindingDescriptionCount = 1;
            input.pVertexBindingDescriptions = &binding;
            input.vertexAttributeDescriptionCount = 2;
            input.pVertexAttributeDescriptions = attributes;
        }
        // A copied `input` would still point into the object it was copied from.
        ColouredVertices(const ColouredVertices&) = delete;
        ColouredVertices& operator=(const ColouredVertices&) = delete;
    };

    // The pipeline state that the reference pipelines share: the viewport that maps 0..2048
    // pixels onto clip space, the whole frame as scissor, no culling, one sample, depth tested
    // with less or equal and written, no blending.
    struct FixedState {
        // Pixel p corresponds to clip coordinate p / 1024 - 1 when w is 1: pixel 640 is -0.375,
        // and the right edge at 1280 is 0.25. The height is positive, so y grows downwards.
        VkViewport viewport{0.0f, 0.0f, 2048.0f, 2048.0f, 0.0f, 1.0f};
        // The viewport is larger than the targets; the scissor keeps drawing within the 1280 x 720
        // frame.
        VkRect2D scissor{{0, 0}, {Width, Height}};
        VkPipelineViewportStateCreateInfo viewports{};
        VkPipelineRasterizationStateCreateInfo raster{};
        VkPipelineMultisampleStateCreateInfo multisample{};
        VkPipelineDepthStencilStateCreateInfo depth{};
        VkPipelineColorBlendAttachmentState blend{};
        VkPipelineColorBlendStateCreateInfo blending{};

        FixedState() {
            viewports.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
            viewports.viewportCount = 1;
            viewports.pViewports = &viewport;
            viewports.scissorCount = 1;
            viewports.pScissors = &scissor;
            raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
            raster.polygonMode = VK_POLYGON_MODE_FILL;
            // With culling off, triangles of either winding are drawn, so the front face chosen
            // below discards nothing.
            raster.cullMode = VK_CULL_MODE_NONE;
            raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
            raster.lineWidth = 1.0f;
            multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
            multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
            depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
            depth.depthTestEnable = VK_TRUE;
            depth.depthWriteEnable = VK_TRUE;
            // The clear depth is 1, so a fragment at exactly 1 still passes, and of two fragments
            // at equal depth the later one stays.
            depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
            // Blending is off through the zero initialisation, but a zero write mask would
            // suppress all colour output, so the mask has to be set.
            blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                   VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
            blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
            blending.attachmentCount = 1;
            blending.pAttachments = &blend;
        }
        FixedState(const FixedState&) = delete;
        FixedState& operator=(const FixedState&) = delete;

        // Only pointers into this object are stored, so it has to outlive the pipeline creation
        // that reads `info`.
        void Into(VkGraphicsPipelineCreateInfo& info) const {
            info.pViewportState = &viewports;
            info.pRasterizationState = &raster;
            info.pMultisampleState = &multisample;
            info.pDepthStencilState = &depth;
            info.pColorBlendState = &blending;
        }
    };

    // A pipeline layout of `set_layout` (none where null) and `push_bytes` of push constants for
    // the vertex shader.
    VkPipelineLayout CreateLayout(uint32_t push_bytes, VkDescriptorSetLayout set_layout) const {
        // The range starts at 0 and belongs to the vertex stage alone. Vulkan requires its size to
        // be above zero and a multiple of 4, so there is always a range, even where a layout has
        // no descriptor set.
        const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, push_bytes};
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = set_layout != VK_NULL_HANDLE ? 1 : 0;
        // Not read when the count above is 0, so the address of a null handle does no harm here.
        info.pSetLayouts = &set_layout;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &push;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        Check(vkCreatePipelineLayout(device, &info, nullptr, &layout), "vkCreatePipelineLayout");
        return layout;
    }

    // A pipeline in the render pass with the fixed state and what `info` holds besides.
    VkPipeline CreatePipeline(VkGraphicsPipelineCreateInfo info) const {
        // Kept in a local until vkCreateGraphicsPipelines has read it; afterwards the pipeline no
        // longer depends on these structures.
        const FixedState fixed;
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        // Replaces the viewport, raster, multisample, depth and blend pointers of the copied
        // `info`, whatever the caller put there. Stages, vertex input, assembly and layout have to
        // come from the caller.
        fixed.Into(info);
        info.renderPass = render_pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              "vkCreateGraphicsPipelines");
        return pipeline;
    }

    // Runs `before` (where given), clears to the colour (k/255 each) and depth 1, runs `draw`
    // inside the render pass, copies the colour target to the readback buffer and waits for it.
    void Draw(const uint8_t clear_rgb[3], const std::function<void(VkCommandBuffer)>& draw,
              const std::function<void(VkCommandBuffer)>& before = {}) {
        // The command buffer is not kept in a member; it stays with the pool until the pool is
        // destroyed.
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        Check(vkAllocateCommandBuffers(device, &allocate, &cmd), "vkAllocateCommandBuffers");
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
        // An empty function tests false and is skipped. This is recorded outside the render pass,
        // where work such as copies and dispatches is permitted.
        if (before) {
            before(cmd);
        }
        VkClearValue clears[2]{};
        for (int i = 0; i < 3; ++i) {
            // The 8-bit value survives the round trip through the UNORM target: 51 becomes 0.2,
            // which is stored as 51 again.
            clears[0].color.float32[i] = float(clear_rgb[i]) / 255.0f;
        }
        clears[0].color.float32[3] = 1.0f;
        // The farthest depth of the viewport, so the first fragment at any pixel passes the depth
        // test.
        clears[1].depthStencil = {1.0f, 0};
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = render_pass;
        pass.framebuffer = framebuffer;
        pass.renderArea = {{0, 0}, {Width, Height}};
        pass.clearValueCount = 2;
        // In attachment order: entry 0 clears colour, entry 1 depth.
        pass.pClearValues = clears;
        vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
        draw(cmd);
        vkCmdEndRenderPass(cmd);
        // Has to follow the end of the pass, which is what puts the colour image into the transfer
        // source layout.
        CopyToHost(cmd, images[0], readback, Width, Height);
        Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        Check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
        // Waits without a practical time limit. Once it returns, the copy and its barrier are
        // complete and Write can read the buffer.
        Check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    }

    // Writes the frame Draw left in the readback buffer as a binary PPM.
    bool Write(const char* path) {
        // Meaningful only after Draw has returned, since until then the buffer's contents are
        // undefined. A failed mapping throws a Failure, whereas a file that cannot be written
        // gives false, so callers can tell the two apart.
        void* mapped = nullptr;
        Check(vkMapMemory(device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
        const bool written = WritePpm(path, static_cast<const uint8_t*>(mapped), Width, Height);
        vkUnmapMemory(device, readback_memory);
        return written;
    }
};

} // namespace Reference
