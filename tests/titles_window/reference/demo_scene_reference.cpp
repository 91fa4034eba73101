// The demo_scene title's frames drawn without any of our code, through the Vulkan loader and
// shaders of its own: per frame a compute dispatch that animates the table, a clear, the depth-only
// pre-pass and the 500 draws, two frames in flight. With --window it presents each frame to a
// 1280 x 720 X window; it prints the interval between frames in microseconds and, with --ppm,
// writes the last frame as a binary PPM (R, G, B).
//
//   demo_scene_reference [--frames N] [--window] [--fifo] [--ppm out.ppm]
//
// Exit status: 0 done, 1 usage, Vulkan or window failure, 5 the frame not written.

#include <X11/Xlib.h>
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo_scene.h"

#include "demo_scene_comp.h"
#include "demo_scene_frag.h"
#include "demo_scene_vert.h"
#include "offscreen_frame.h"

namespace {

// The size of the colour and depth targets, the window and the swapchain alike. They must stay
// equal because the finished frame is copied texel for texel, with no scaling.
constexpr uint32_t Width = DEMO_WIDTH;
constexpr uint32_t Height = DEMO_HEIGHT;
constexpr VkFormat Format = VK_FORMAT_B8G8R8A8_UNORM;
constexpr VkFormat DepthFormat = VK_FORMAT_D32_SFLOAT;
// The pipelines take their fixed state from OffscreenFrame, which has its own width and height. A
// different size here must break the build rather than draw with a state meant for another target.
static_assert(Width == Reference::OffscreenFrame::Width &&
              Height == Reference::OffscreenFrame::Height);
// How many frames may be recorded or executing at once. Run picks the slot with frame % InFlight,
// so frames 0, 2, 4 share slot 0 and frames 1, 3, 5 share slot 1.
constexpr uint32_t InFlight = 2;
constexpr uint32_t Textures = DEMO_TEXTURES + 1;
// The stride between meshes, in the vertex buffer and in the index buffer, so one offset serves
// both. 0x1000 bytes hold 256 vertices of 16 bytes or 2048 indices of 16 bits; a larger mesh would
// run into the next one's slot.
constexpr VkDeviceSize MeshBytes = 0x1000;
// 16 bytes a draw and one slot more for the clear constants that Run writes behind the last draw.
// With 500 draws that is 501 * 16 = 8016 bytes.
constexpr VkDeviceSize ConstantBytes = (DEMO_DRAWS + 1) * 16;
constexpr VkDeviceSize AnimationBytes = (DEMO_ANIMATION_SLOTS + 1) * 16;

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;
using Reference::OffscreenFrame;

// A buffer with its own memory, mapped from creation until the memory is freed. It has no
// destructor: copies share the handles, and Context frees them once.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

// An image with its own memory and one view. As with Buffer, the handles are plain values that
// Context releases.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// What one frame in flight needs for itself. The fence tells the CPU when the slot may be reused;
// `acquired` holds the copy back until the swapchain image is free, and `rendered` holds the
// presentation back until the copy is done. The constants are per slot because the CPU fills them
// while the GPU may still read those of the other frame.
struct Frame {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;
    Buffer constants;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

// Every Vulkan and X object of the run, destroyed in reverse order of creation.
struct Context {
    Display* display = nullptr;
    Window window = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // These belong to the swapchain and go away with it, so the destructor does not destroy them
    // one by one.
    std::vector<VkImage> swapchain_images;
    // There is one colour and one depth target for both frames in flight. The GPU work on them is
    // kept in order by the render pass dependencies, not by the fences.
    Image colour;
    Image depth;
    Image textures[Textures];
    VkSampler sampler = VK_NULL_HANDLE;
    Buffer vertices;
    Buffer indices;
    Buffer animation;
    Buffer staging;
    Buffer readback;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkDescriptorSetLayout buffers_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout texture_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout compute_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet texture_sets[Textures]{};
    VkDescriptorSet compute_set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipelineLayout compute_pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule vert = VK_NULL_HANDLE;
    VkShaderModule frag = VK_NULL_HANDLE;
    VkShaderModule comp = VK_NULL_HANDLE;
    VkPipeline pipelines[3]{}; // pre-pass, opaque, blended
    VkPipeline compute = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    Frame frames[InFlight];

    // Vulkan ignores null handles here, so this also works for a buffer that was never created.
    // Freeing the memory ends its mapping, which makes `mapped` dangle afterwards.
    void Destroy(Buffer& b) const {
        vkDestroyBuffer(device, b.buffer, nullptr);
        vkFreeMemory(device, b.memory, nullptr);
    }
    void Destroy(Image& i) const {
        vkDestroyImageView(device, i.view, nullptr);
        vkDestroyImage(device, i.image, nullptr);
        vkFreeMemory(device, i.memory, nullptr);
    }

    // Also runs on a half-built Context when a creation step throws: members not reached yet are
    // still null, which the Vulkan destroy calls accept. The device, instance and display need
    // their own checks because the calls below go through them.
    ~Context() {
        if (device != VK_NULL_HANDLE) {
            // Nothing may be destroyed while the GPU still uses it, and a throw from Run can leave
            // submitted frames executing.
            vkDeviceWaitIdle(device);
            for (Frame& f : frames) {
                vkDestroyFence(device, f.fence, nullptr);
                vkDestroySemaphore(device, f.acquired, nullptr);
                vkDestroySemaphore(device, f.rendered, nullptr);
                Destroy(f.constants);
            }
            // Frees the command buffers of the frames as well, as destroying the descriptor pool
            // further down frees the descriptor sets; neither kind is released singly.
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyPipeline(device, compute, nullptr);
            for (VkPipeline p : pipelines) {
                vkDestroyPipeline(device, p, nullptr);
            }
            vkDestroyShaderModule(device, comp, nullptr);
            vkDestroyShaderModule(device, frag, nullptr);
            vkDestroyShaderModule(device, vert, nullptr);
            vkDestroyPipelineLayout(device, compute_pipeline_layout, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyDescriptorSetLayout(device, compute_layout, nullptr);
            vkDestroyDescriptorSetLayout(device, texture_layout, nullptr);
            vkDestroyDescriptorSetLayout(device, buffers_layout, nullptr);
            vkDestroyFramebuffer(device, framebuffer, nullptr);
            vkDestroyRenderPass(device, render_pass, nullptr);
            for (Buffer* b : {&vertices, &indices, &animation, &staging, &readback}) {
                Destroy(*b);
            }
            vkDestroySampler(device, sampler, nullptr);
            for (Image& t : textures) {
                Destroy(t);
            }
            Destroy(depth);
            Destroy(colour);
            if (swapchain != VK_NULL_HANDLE) {
                vkDestroySwapchainKHR(device, swapchain, nullptr);
            }
            vkDestroyDevice(device, nullptr);
        }
        // The surface is a child of the instance and refers to the X window and its connection. It
        // therefore goes after the swapchain and device, but before the window and the display.
        if (instance != VK_NULL_HANDLE) {
            if (surface != VK_NULL_HANDLE) {
                vkDestroySurfaceKHR(instance, surface, nullptr);
            }
            vkDestroyInstance(instance, nullptr);
        }
        if (display != nullptr) {
            if (window != 0) {
                XDestroyWindow(display, window);
            }
            XCloseDisplay(display);
        }
    }
};

// Builds the chain from instance to device. The surface has to exist before a device is picked, so
// that the choice can take it into account; without a window it stays null and no surface or
// swapchain extension is asked for.
void CreateDevice(Context& c, bool window) {
    const char* instance_extensions[2] = {VK_KHR_SURFACE_EXTENSION_NAME,
                                          VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    c.instance =
        Reference::CreateInstance("demo_scene_reference", window ? 2 : 0, instance_extensions);

    if (window) {
        c.display = XOpenDisplay(nullptr);
        if (c.display == nullptr) {
            // Xlib gives no VkResult, so a general Vulkan error code fills the field that main
            // prints.
            throw Failure{"XOpenDisplay", VK_ERROR_INITIALIZATION_FAILED};
        }
        c.window = XCreateSimpleWindow(c.display, DefaultRootWindow(c.display), 0, 0, Width,
                                       Height, 0, 0, 0);
        XStoreName(c.display, c.window, "demo_scene_reference");
        XMapWindow(c.display, c.window);
        // Xlib buffers its requests. The flush sends the creation and mapping of the window to the
        // server before Vulkan starts to use it.
        XFlush(c.display);
        VkXlibSurfaceCreateInfoKHR surface{};
        surface.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
        surface.dpy = c.display;
        surface.window = c.window;
        Check(vkCreateXlibSurfaceKHR(c.instance, &surface, nullptr, &c.surface),
              "vkCreateXlibSurfaceKHR");
    }

    Reference::PickDevice(c, c.surface);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(c.physical, &properties);
    std::printf("demo_scene_reference: device %s\n", properties.deviceName);

    const char* device_extensions[1] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    // With a count of 0 the name array is ignored, so the pointer can be set in both cases.
    device_info.enabledExtensionCount = window ? 1 : 0;
    device_info.ppEnabledExtensionNames = device_extensions;
    // The compute shader's workgroup size is a LocalSizeId, which needs maintenance4.
    VkPhysicalDeviceVulkan13Features features13{};
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    features13.maintenance4 = VK_TRUE;
    // The chain points at a local variable, so features13 has to live until
    // Reference::CreateDevice below has returned.
    device_info.pNext = &features13;
    Reference::CreateDevice(c, device_info);
    std::printf("demo_scene_reference: clears with the render pass (load operation clear), "
                "no separate clear command\n");
}

// Called when there is a window, after CreateDevice. The lists are read in Vulkan's usual two
// steps, first the count and then the entries. The swapchain images are never rendered to: Record
// fills them by copying the colour target.
void CreateSwapchain(Context& c, bool fifo) {
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical, c.surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(c.physical, c.surface, &count, formats.data());
    // Falls back to the first format offered when the surface does not list Format. A match is
    // preferred because vkCmdCopyImage moves the texel bytes without converting them between
    // formats.
    VkSurfaceFormatKHR format = formats.at(0);
    for (const VkSurfaceFormatKHR& f : formats) {
        if (f.format == Format) {
            format = f;
        }
    }
    vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical, c.surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical, c.surface, &count, modes.data());
    // FIFO is the one mode that Vulkan requires of a surface, so it needs no lookup. Immediate
    // mode does not wait for the vertical blank, so the measured intervals are not tied to the
    // display's refresh rate; it is used when offered, unless --fifo was given.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (!fifo && std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_IMMEDIATE_KHR) !=
                     modes.end()) {
        mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical, c.surface, &caps);
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = c.surface;
    // At least three images, more if the surface demands it, then cut to the surface's maximum,
    // where 0 means no limit. A range of 2 to 8 gives 3, a minimum of 4 without limit gives 4, and
    // a range of 1 to 2 gives 2.
    info.minImageCount = std::max(caps.minImageCount, 3u);
    if (caps.maxImageCount != 0) {
        info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
    }
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = {Width, Height};
    info.imageArrayLayers = 1;
    // Transfer destination is the one use needed, since the images are written by vkCmdCopyImage
    // and then presented.
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = mode;
    info.clipped = VK_TRUE;
    Check(vkCreateSwapchainKHR(c.device, &info, nullptr, &c.swapchain), "vkCreateSwapchainKHR");
    // The driver may create more images than the minimum asked for, so the real number is read
    // back before the array is sized.
    vkGetSwapchainImagesKHR(c.device, c.swapchain, &count, nullptr);
    c.swapchain_images.resize(count);
    vkGetSwapchainImagesKHR(c.device, c.swapchain, &count, c.swapchain_images.data());
    std::printf("demo_scene_reference: present mode %s\n",
                mode == VK_PRESENT_MODE_FIFO_KHR ? "FIFO" : "immediate");
}

// Creates a buffer and maps the whole of it for good, so callers write or read through `mapped`
// without mapping again. This relies on Reference::CreateHostBuffer choosing memory the CPU can
// see, and on it storing the memory handle in its last argument.
Buffer CreateBuffer(const Context& c, VkDeviceSize size, VkBufferUsageFlags usage) {
    Buffer b;
    b.buffer = Reference::CreateHostBuffer(c, size, usage, b.memory);
    Check(vkMapMemory(c.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    return b;
}

Image CreateImage(const Context& c, VkFormat format, uint32_t width, uint32_t height,
                  VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    Image i;
    Reference::CreateImage(c, format, width, height, usage, aspect, i.image, i.memory, i.view);
    return i;
}

// Records a layout change together with the wait it needs: work in dst_stage starts after the work
// in src_stage that was recorded earlier. It covers the first mip level and layer of the colour
// aspect, which is enough for the textures and swapchain images here but would not fit the depth
// target.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                  VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // The barrier does not hand the image to another queue family; the run submits and presents on
    // a single queue.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Creates the targets, meshes, textures, sampler and render pass. The mesh and texel data are
// written by the CPU here, but the texels merely reach the staging buffer: the texture images have
// no defined contents until UploadTextures has run.
void CreateResources(Context& c) {
    c.colour = CreateImage(c, Format, Width, Height,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT);
    c.depth = CreateImage(c, DepthFormat, Width, Height,
                          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    c.vertices = CreateBuffer(c, MeshBytes * (DEMO_MESHES + 1), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    c.indices = CreateBuffer(c, MeshBytes * (DEMO_MESHES + 1), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    // The bound is inclusive because the buffers hold DEMO_MESHES + 1 slots. Mesh 2, for instance,
    // starts at byte 0x2000 of both buffers, the same offset that Draw computes.
    for (uint32_t mesh = 0; mesh <= DEMO_MESHES; ++mesh) {
        auto* vertices =
            reinterpret_cast<float*>(static_cast<uint8_t*>(c.vertices.mapped) + mesh * MeshBytes);
        auto* indices = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(c.indices.mapped) +
                                                    mesh * MeshBytes);
        const uint32_t count = mesh == DEMO_CLEAR_MESH ? 4 : DEMO_VERTICES;
        for (uint32_t i = 0; i < count; ++i) {
            // A vertex is four floats, 16 bytes, which must agree with the stride and the
            // attribute format in CreatePipelines.
            demo_vertex(mesh, i, vertices + i * 4);
        }
        const uint32_t index_count = mesh == DEMO_CLEAR_MESH ? DEMO_CLEAR_INDICES : DEMO_INDICES;
        for (uint32_t i = 0; i < index_count; ++i) {
            indices[i] = demo_index(mesh, i);
        }
    }
    c.animation = CreateBuffer(c, AnimationBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // Fresh device memory has undefined contents, so the table starts from zero before the first
    // dispatch or vertex shader can read it.
    std::memset(c.animation.mapped, 0, AnimationBytes);
    // Four bytes a pixel. The braces widen Width first, so the product is computed in 64 bits; at
    // 1280 x 720 it is 3686400 bytes.
    c.readback = CreateBuffer(c, VkDeviceSize{Width} * Height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);

    // The textures, through one staging buffer, 0x40000 bytes a texture.
    c.staging = CreateBuffer(c, 0x40000 * Textures, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // Texture t starts at t * 0x40000, so texture 3 lies at 0xC0000; UploadTextures uses the same
    // offsets. A slot holds 256 x 256 texels of four bytes, so demo_texture_size must not return
    // more than 256. Rows are packed without padding.
    for (uint32_t t = 0; t < Textures; ++t) {
        const uint32_t size = demo_texture_size(t);
        auto* texels = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(c.staging.mapped) +
                                                   t * 0x40000);
        for (uint32_t y = 0; y < size; ++y) {
            for (uint32_t x = 0; x < size; ++x) {
                texels[y * size + x] = demo_texel(t, x, y);
            }
        }
        c.textures[t] = CreateImage(c, VK_FORMAT_R8G8B8A8_UNORM, size, size,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                    VK_IMAGE_ASPECT_COLOR_BIT);
    }
    // Nearest filtering takes one texel as it is, so sampled values are not blended with their
    // neighbours, and coordinates outside 0..1 repeat the texture.
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_NEAREST;
    sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    Check(vkCreateSampler(c.device, &sampler, nullptr, &c.sampler), "vkCreateSampler");

    // The previous frame's copy reads the colour target and its depth tests use the depth
    // target before this frame clears them; the copies after the pass wait for its writes.
    VkSubpassDependency dependencies[2]{};
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    dependencies[0].srcStageMask =
        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    // Only the depth writes need an access mask. The earlier copy merely read the colour target,
    // so waiting for its stage is enough before the colour is overwritten.
    dependencies[0].srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1] = Reference::CopyAfterPass;
    c.render_pass = Reference::CreateRenderPass(c.device, Format, DepthFormat, dependencies, 2);
    const VkImageView views[2] = {c.colour.view, c.depth.view};
    c.framebuffer = Reference::CreateFramebuffer(c.device, c.render_pass, views, 2, Width, Height);
}

VkDescriptorSetLayout CreateSetLayout(const Context& c, const VkDescriptorSetLayoutBinding* bindings,
                                      uint32_t count) {
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = count;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    Check(vkCreateDescriptorSetLayout(c.device, &info, nullptr, &layout),
          "vkCreateDescriptorSetLayout");
    return layout;
}

// Takes one set from the shared pool, so c.pool must exist and have been sized for the set;
// CreateDescriptors does both before its first call.
VkDescriptorSet AllocateSet(const Context& c, VkDescriptorSetLayout layout) {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = c.pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    Check(vkAllocateDescriptorSets(c.device, &info, &set), "vkAllocateDescriptorSets");
    return set;
}

// Points one storage buffer binding at the whole buffer. The set must not be in use by the GPU,
// which holds because the calls come before the first submission.
void WriteBuffer(const Context& c, VkDescriptorSet set, uint32_t binding, VkBuffer buffer) {
    VkDescriptorBufferInfo info{buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(c.device, 1, &write, 0, nullptr);
}

// Needs the animation buffer, the texture views and the sampler from CreateResources. The graphics
// pipelines see two sets: set 0 with the frame's buffers, bound once a pass, and set 1 with a
// texture, so that a change of texture rebinds a single set.
void CreateDescriptors(Context& c) {
    const VkDescriptorSetLayoutBinding buffers[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
    };
    const VkDescriptorSetLayoutBinding texture{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    const VkDescriptorSetLayoutBinding animation{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                 VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    c.buffers_layout = CreateSetLayout(c, buffers, 2);
    c.texture_layout = CreateSetLayout(c, &texture, 1);
    c.compute_layout = CreateSetLayout(c, &animation, 1);
    // Two storage buffers for each frame slot and one for the compute set, so 2 * 2 + 1 = 5 with
    // two frames in flight. The set count below adds up the same way: one a slot, one a texture
    // and one for compute.
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2 * InFlight + 1},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, Textures},
    };
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = InFlight + Textures + 1;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    Check(vkCreateDescriptorPool(c.device, &pool, nullptr, &c.pool), "vkCreateDescriptorPool");
    for (Frame& f : c.frames) {
        f.constants = CreateBuffer(c, ConstantBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        f.set = AllocateSet(c, c.buffers_layout);
        WriteBuffer(c, f.set, 0, f.constants.buffer);
        // Both slots refer to the same animation table, unlike the constants. The GPU alone writes
        // it after setup, and the barriers in Record keep one frame's dispatch from overtaking the
        // previous frame's reads.
        WriteBuffer(c, f.set, 1, c.animation.buffer);
    }
    for (uint32_t t = 0; t < Textures; ++t) {
        c.texture_sets[t] = AllocateSet(c, c.texture_layout);
        // The layout is a promise about the state at draw time, not a transition: UploadTextures
        // has to leave the images in this layout before the first frame.
        VkDescriptorImageInfo image{c.sampler, c.textures[t].view,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = c.texture_sets[t];
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image;
        vkUpdateDescriptorSets(c.device, 1, &write, 0, nullptr);
    }
    c.compute_set = AllocateSet(c, c.compute_layout);
    WriteBuffer(c, c.compute_set, 0, c.animation.buffer);
}

// Needs the set layouts from CreateDescriptors and the render pass from CreateResources. One
// compute pipeline is built, and three graphics pipelines that share shaders and layout and differ
// in colour mask, depth writes and blending.
void CreatePipelines(Context& c) {
    c.vert = CreateModule(c, DEMO_SCENE_VERT, sizeof(DEMO_SCENE_VERT));
    c.frag = CreateModule(c, DEMO_SCENE_FRAG, sizeof(DEMO_SCENE_FRAG));
    c.comp = CreateModule(c, DEMO_SCENE_COMP, sizeof(DEMO_SCENE_COMP));

    const VkDescriptorSetLayout sets[2] = {c.buffers_layout, c.texture_layout};
    // One 4-byte range serves both layouts: it carries the frame number for the dispatch and the
    // draw index for a draw. Vulkan wants vkCmdPushConstants to name each stage whose range
    // overlaps the bytes, so both calls pass both stage flags.
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 2;
    layout.pSetLayouts = sets;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    Check(vkCreatePipelineLayout(c.device, &layout, nullptr, &c.layout), "vkCreatePipelineLayout");
    // Reuses the same structure, so the compute layout keeps the push constant range and swaps the
    // two graphics sets for the one compute set.
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &c.compute_layout;
    Check(vkCreatePipelineLayout(c.device, &layout, nullptr, &c.compute_pipeline_layout),
          "vkCreatePipelineLayout");

    VkComputePipelineCreateInfo compute{};
    compute.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    compute.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    compute.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    compute.stage.module = c.comp;
    compute.stage.pName = "main";
    compute.layout = c.compute_pipeline_layout;
    Check(vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &compute, nullptr, &c.compute),
          "vkCreateComputePipelines");

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = c.vert;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = c.frag;
    stages[1].pName = "main";
    const VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 1;
    input.pVertexAttributeDescriptions = &attribute;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // 0..2048 pixels onto clip space, as the title's viewport; each pipeline sets its depth
    // writes and blending.
    OffscreenFrame::FixedState fixed;
    // These are references into `fixed`, which `info` points to after Into. That is how the
    // changes made in the loop reach the next vkCreateGraphicsPipelines call, and why `fixed` must
    // outlive the loop.
    VkPipelineDepthStencilStateCreateInfo& depth = fixed.depth;
    VkPipelineColorBlendAttachmentState& blend = fixed.blend;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    fixed.Into(info);
    info.layout = c.layout;
    info.renderPass = c.render_pass;
    const VkColorComponentFlags all = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    for (int p = 0; p < 3; ++p) {
        // Starts from a blank state, so nothing carries over between pipelines. Pipeline 0 writes
        // depth but no colour, pipeline 1 writes both, and pipeline 2 blends its colour and leaves
        // the depth as it was, so a blended draw does not hide what comes after it.
        blend = {};
        blend.colorWriteMask = p == 0 ? 0 : all;
        depth.depthWriteEnable = p == 2 ? VK_FALSE : VK_TRUE;
        if (p == 2) {
            blend.blendEnable = VK_TRUE;
            blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            blend.colorBlendOp = VK_BLEND_OP_ADD;
            // Alpha is weighted like the colour. Source alpha 0.25 over a destination alpha of 1
            // gives 0.25 * 0.25 + 0.75 * 1 = 0.8125.
            blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            blend.alphaBlendOp = VK_BLEND_OP_ADD;
        }
        Check(vkCreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &info, nullptr,
                                        &c.pipelines[p]),
              "vkCreateGraphicsPipelines");
    }
}

void CreateFrames(Context& c) {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Record begins the same command buffer again every time its slot comes round.
    // vkBeginCommandBuffer may reset a used buffer only when the pool was created with this flag.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = c.family;
    Check(vkCreateCommandPool(c.device, &pool, nullptr, &c.command_pool), "vkCreateCommandPool");
    for (Frame& f : c.frames) {
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = c.command_pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        Check(vkAllocateCommandBuffers(c.device, &allocate, &f.cmd), "vkAllocateCommandBuffers");
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Run waits for the slot's fence before its first use, when nothing has been submitted
        // with it. Created unsignalled, that wait would never end.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        Check(vkCreateFence(c.device, &fence, nullptr, &f.fence), "vkCreateFence");
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        Check(vkCreateSemaphore(c.device, &semaphore, nullptr, &f.acquired), "vkCreateSemaphore");
        Check(vkCreateSemaphore(c.device, &semaphore, nullptr, &f.rendered), "vkCreateSemaphore");
    }
}

// Copies the staging buffer's texels into the textures, once.
void UploadTextures(Context& c) {
    // Borrows the command buffer of slot 0, so this must run after CreateFrames and be finished
    // before Run records frame 0.
    Frame& f = c.frames[0];
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(f.cmd, &begin), "vkBeginCommandBuffer");
    for (uint32_t t = 0; t < Textures; ++t) {
        const uint32_t size = demo_texture_size(t);
        // Starting from UNDEFINED discards the old contents, which is fine because the copy
        // overwrites the whole image; there is no earlier work to wait for.
        ImageBarrier(f.cmd, c.textures[t].image, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkBufferImageCopy copy{};
        // Widened before the multiplication to match a 64-bit offset. The row length left at 0
        // means tightly packed rows, just as CreateResources wrote them.
        copy.bufferOffset = VkDeviceSize{t} * 0x40000;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {size, size, 1};
        vkCmdCopyBufferToImage(f.cmd, c.staging.buffer, c.textures[t].image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        ImageBarrier(f.cmd, c.textures[t].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_SHADER_READ_BIT);
    }
    Check(vkEndCommandBuffer(f.cmd), "vkEndCommandBuffer");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &f.cmd;
    // Submitted without a fence, so the slot's fence stays signalled for the first wait in Run.
    // Waiting for the queue to go idle takes its place and lets the command buffer be recorded
    // again.
    Check(vkQueueSubmit(c.queue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
    Check(vkQueueWaitIdle(c.queue), "vkQueueWaitIdle");
}

// The buffer counterpart of ImageBarrier, over the whole buffer. A source access of 0 gives a
// plain execution wait, which suffices when the earlier work only read.
void BufferBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkPipelineStageFlags src_stage,
                   VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                   VkAccessFlags dst_access) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// Records one indexed draw with the pipeline currently bound. `bound_texture` is the caller's
// memory of what set 1 holds, so consecutive draws with the same texture skip the bind; it must be
// reset whenever a new command buffer starts.
void Draw(const Context& c, VkCommandBuffer cmd, uint32_t draw, uint32_t mesh, uint32_t texture,
          uint32_t& bound_texture) {
    if (texture != bound_texture) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.layout, 1, 1,
                                &c.texture_sets[texture], 0, nullptr);
        bound_texture = texture;
    }
    const VkDeviceSize offset = mesh * MeshBytes;
    vkCmdBindVertexBuffers(cmd, 0, 1, &c.vertices.buffer, &offset);
    vkCmdBindIndexBuffer(cmd, c.indices.buffer, offset, VK_INDEX_TYPE_UINT16);
    // The index pushed here is the slot at which Run stores that draw's constants, so the two must
    // keep the same numbering.
    vkCmdPushConstants(cmd, c.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_COMPUTE_BIT,
                       0, 4, &draw);
    vkCmdDrawIndexed(cmd, DEMO_INDICES, 1, 0, 0, 0);
}

// Records frame `frame`: the dispatch, the pass, then the copy to the swapchain image and, for
// the last frame, to the readback buffer.
void Record(const Context& c, const Frame& f, uint32_t frame, VkImage swapchain_image,
            bool last) {
    VkCommandBuffer cmd = f.cmd;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    // The previous frame may still be reading the table in its vertex shader, since both frames
    // share it. The dispatch has to wait for those reads; as nothing was written there, no source
    // access is needed.
    BufferBarrier(cmd, c.animation.buffer, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.compute);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c.compute_pipeline_layout, 0, 1,
                            &c.compute_set, 0, nullptr);
    vkCmdPushConstants(cmd, c.compute_pipeline_layout,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &frame);
    vkCmdDispatch(cmd, 1, 1, 1);
    // Makes the table written by the dispatch visible to the vertex shaders of this frame. Without
    // it the draws could read old or half-written entries.
    BufferBarrier(cmd, c.animation.buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
                  VK_ACCESS_SHADER_READ_BIT);

    // The order follows the attachments: colour first, cleared to zero in all four channels, then
    // depth, cleared to the far value 1.
    VkClearValue clears[2]{};
    clears[1].depthStencil.depth = 1.0f;
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = c.render_pass;
    pass.framebuffer = c.framebuffer;
    pass.renderArea = {{0, 0}, {Width, Height}};
    pass.clearValueCount = 2;
    pass.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.layout, 0, 1, &f.set, 0,
                            nullptr);
    // No texture has this index, so the first Draw is sure to bind one. The value carries over the
    // pipeline changes below because the three pipelines share a layout, which keeps the bound
    // sets valid.
    uint32_t bound_texture = ~0u;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipelines[0]);
    // The pre-pass lays down depth for the first DEMO_PREPASS_DRAWS draws. The main loop starts
    // again at 0, so those draws are recorded twice with the same index, mesh and texture.
    for (uint32_t d = 0; d < DEMO_PREPASS_DRAWS; ++d) {
        Draw(c, cmd, d, demo_draw_mesh(d), demo_draw_texture(d), bound_texture);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipelines[1]);
    for (uint32_t d = 0; d < DEMO_DRAWS; ++d) {
        // Draws before this index are opaque and those from it on are blended, so the pipeline
        // changes once. The order matters: a blended draw mixes with the colour already in the
        // target.
        if (d == DEMO_BLENDED_FROM) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipelines[2]);
        }
        Draw(c, cmd, d, demo_draw_mesh(d), demo_draw_texture(d), bound_texture);
    }
    vkCmdEndRenderPass(cmd);

    if (swapchain_image != VK_NULL_HANDLE) {
        // The source stage is the one at which the submission waits for `acquired`, so the layout
        // change cannot start before the image has been released by the presentation engine.
        // UNDEFINED is allowed because the copy replaces the whole picture.
        ImageBarrier(cmd, swapchain_image, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkImageCopy copy{};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = copy.srcSubresource;
        copy.extent = {Width, Height, 1};
        // The colour target gets no barrier here: the render pass must end with it in the transfer
        // source layout, and its second dependency orders the copy after the colour writes.
        vkCmdCopyImage(cmd, c.colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, swapchain_image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // Presentation needs the layout but no access mask or later stage, because the `rendered`
        // semaphore does the waiting.
        ImageBarrier(cmd, swapchain_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
    }
    if (last) {
        Reference::CopyToHost(cmd, c.colour.image, c.readback.buffer, Width, Height);
    }
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
}

// Runs `frames` frames; fills `times` with the interval before each frame after the first, in
// microseconds, taken when the frame was handed to the presentation engine (or its submission
// finished, without a window).
void Run(Context& c, uint32_t frames, std::vector<uint64_t>& times) {
    using Clock = std::chrono::steady_clock;
    // Holds no meaningful time until the end of frame 0, which is why that frame records no
    // interval.
    Clock::time_point previous{};
    for (uint32_t frame = 0; frame < frames; ++frame) {
        // Frame 2 waits here for frame 0, and so on, which bounds the CPU to InFlight frames
        // ahead. After the wait the slot's constants, command buffer and acquire semaphore are no
        // longer in use by its last submission, so they can be written or used again.
        Frame& f = c.frames[frame % InFlight];
        Check(vkWaitForFences(c.device, 1, &f.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        Check(vkResetFences(c.device, 1, &f.fence), "vkResetFences");
        auto* constants = static_cast<DemoConstants*>(f.constants.mapped);
        for (uint32_t d = 0; d < DEMO_DRAWS; ++d) {
            constants[d] = demo_constants(frame, d);
        }
        // Goes into the extra slot behind the last draw, which ConstantBytes counts in.
        constants[DEMO_DRAWS] = demo_clear_constants();
        uint32_t image_index = 0;
        VkImage target = VK_NULL_HANDLE;
        if (c.swapchain != VK_NULL_HANDLE) {
            Check(vkAcquireNextImageKHR(c.device, c.swapchain, UINT64_MAX, f.acquired,
                                        VK_NULL_HANDLE, &image_index),
                  "vkAcquireNextImageKHR");
            // The presentation engine chooses the image, so its index is unrelated to the frame
            // slot and must not be derived from it.
            target = c.swapchain_images[image_index];
        }
        const bool last = frame + 1 == frames;
        Record(c, f, frame, target, last);
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &f.cmd;
        // Without a window nothing would signal `acquired`, and a submission waiting for it would
        // never start. The wait applies to the transfer stage alone, so the dispatch and the pass
        // can run before the swapchain image is free.
        if (target != VK_NULL_HANDLE) {
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = &f.acquired;
            submit.pWaitDstStageMask = &wait_stage;
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = &f.rendered;
        }
        Check(vkQueueSubmit(c.queue, 1, &submit, f.fence), "vkQueueSubmit");
        if (target != VK_NULL_HANDLE) {
            VkPresentInfoKHR present{};
            present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
            present.waitSemaphoreCount = 1;
            present.pWaitSemaphores = &f.rendered;
            present.swapchainCount = 1;
            present.pSwapchains = &c.swapchain;
            present.pImageIndices = &image_index;
            Check(vkQueuePresentKHR(c.queue, &present), "vkQueuePresentKHR");
        } else {
            // Without a window the frame is finished before the time is taken, so frames run one
            // after another and the interval includes the GPU's work. The fence stays signalled,
            // so the wait at the slot's next turn returns at once.
            Check(vkWaitForFences(c.device, 1, &f.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        }
        const Clock::time_point now = Clock::now();
        // N frames give N - 1 intervals: the default of 600 frames yields 599, and a single frame
        // yields none.
        if (frame > 0) {
            times.push_back(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count()));
        }
        previous = now;
    }
    // The last frame may still be executing after it was presented. Its copy must be complete
    // before main reads the readback buffer.
    Check(vkDeviceWaitIdle(c.device), "vkDeviceWaitIdle");
}

} // namespace

int main(int argc, char** argv) {
    uint32_t frames = 600;
    bool window = false;
    bool fifo = false;
    const char* ppm = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            // Text that is not a number gives 0, which leads to the usage message below.
            frames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--ppm" && i + 1 < argc) {
            ppm = argv[++i];
        } else if (arg == "--window") {
            window = true;
        } else if (arg == "--fifo") {
            fifo = true;
        } else {
            // An unknown option, or --frames or --ppm without a value after it, ends up here. Zero
            // is not a valid frame count, so it doubles as the mark for bad usage.
            frames = 0;
            break;
        }
    }
    if (frames == 0 || frames > 100000) {
        std::fprintf(stderr,
                     "usage: %s [--frames N] [--window] [--fifo] [--ppm out.ppm]\n", argv[0]);
        return 1;
    }
    try {
        // Lives inside the try block, so on a failure its destructor has released everything
        // before the handler prints. It also outlives the use of the mapped readback memory below.
        Context c;
        CreateDevice(c, window);
        if (window) {
            // --fifo has an effect only through this call, so it changes nothing without --window.
            CreateSwapchain(c, fifo);
        }
        // The order is fixed: descriptors refer to the resources, pipelines to the set layouts and
        // the render pass, and the upload needs a command buffer from CreateFrames. The textures
        // must be uploaded before Run draws with them.
        CreateResources(c);
        CreateDescriptors(c);
        CreatePipelines(c);
        CreateFrames(c);
        UploadTextures(c);
        std::vector<uint64_t> times;
        Run(c, frames, times);
        std::string line = "demo_scene_reference: frame intervals (us):";
        for (const uint64_t t : times) {
            line += ' ' + std::to_string(t);
        }
        std::printf("%s\ndemo_scene_reference: frames %u\n", line.c_str(), frames);
        std::fflush(stdout);
        // The readback buffer holds the last frame whether or not a path was given; it is turned
        // into a file only on request. The intervals are printed first, so they are not lost when
        // the file cannot be written.
        if (ppm != nullptr &&
            !Reference::WritePpm(ppm, static_cast<const uint8_t*>(c.readback.mapped), Width,
                                 Height)) {
            std::printf("demo_scene_reference: cannot write %s\n", ppm);
            return 5;
        }
        return 0;
    } catch (const Failure& failure) {
        std::printf("demo_scene_reference: %s failed (%d)\n", failure.what, failure.result);
        return 1;
    }
}
