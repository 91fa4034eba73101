/*
 * Gives a test what it needs to run short GPU jobs synchronously and check pixels on the CPU. Gpu
 * borrows the device, queue and allocator of the shared test device and owns just a command pool;
 * work is recorded between Begin and Run, and Run returns once the queue is idle. Image builds on
 * that pair: its constructor clears the image, and its read-back copies the texels through a
 * temporary buffer. An Image keeps a reference to its Gpu, so the Gpu has to outlive it. Vulkan
 * failures checked here are recorded as non-fatal expectations, so execution carries on past them.
 */
#pragma once

// Helpers for the FSR 4 tests on the shared test device: stand-in modules, a command buffer that
// is submitted and waited for, images the tests own and their read-back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/fsr/fsr4_vk_image.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace Fsr4Test {

// Reads the whole file, then copies it into words with memcpy, which avoids reading a char buffer
// through a uint32_t pointer. A missing file gives an empty vector, and one to three trailing
// bytes are dropped: 10 bytes become 2 words.
inline std::vector<uint32_t> LoadWords(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
    }
    return words;
}

// FSR4_STAND_INS has to be a directory path supplied as a macro by the build. An empty or
// unreadable file fails the test by name, but the empty vector is still returned.
inline std::vector<uint32_t> StandIn(const std::string& name) {
    std::string path = FSR4_STAND_INS;
    path.append("/").append(name);
    auto words = LoadWords(path);
    EXPECT_FALSE(words.empty()) << name;
    return words;
}

// Stand-in file of pass i of the v0.7 model, in pass order.
inline std::string V07StandInName(int pass) {
    if (pass == 0) {
        return "v07/pre.spv";
    }
    if (pass <= 12) {
        return "v07/pass" + std::to_string(pass) + ".spv";
    }
    // Passes 13, 14 and 15 map to entries 0, 1 and 2, so pass has to stay within 0 to 15. This
    // order is not that of the asset set, where entries 14 and 15 are data files and rcas.spv is
    // entry 16.
    static const char* const tail[] = {"v07/post.spv", "v07/rcas.spv", "v07/spd_auto_exposure.spv"};
    return tail[pass - 13];
}

struct Gpu {
    VkDevice device{};
    VkPhysicalDevice physical{};
    VkQueue queue{};
    VkCommandPool pool{};
    Vulkan::MemoryAllocator& allocator = VulkanTest::Device().GetAllocator();

    Gpu() {
        auto& instance = VulkanTest::Device();
        device = instance.GetDevice();
        physical = instance.GetPhysicalDevice();
        queue = instance.GetGraphicsQueue();
        VkCommandPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        info.queueFamilyIndex = instance.GetQueueFamilyIndex();
        EXPECT_EQ(vkCreateCommandPool(device, &info, nullptr, &pool), VK_SUCCESS);
    }
    ~Gpu() {
        vkDestroyCommandPool(device, pool, nullptr);
    }

    // Hands out a new primary command buffer already in the recording state. It is meant for a
    // single submission, and passing it to Run is what gives it back to the pool.
    VkCommandBuffer Begin() const {
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer cmd{};
        EXPECT_EQ(vkAllocateCommandBuffers(device, &alloc, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        return cmd;
    }
    // Submits, waits for the queue and frees the command buffer.
    void Run(VkCommandBuffer cmd) const {
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        EXPECT_EQ(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // A command buffer must not be freed while it is pending, so the wait comes first. It also
        // stands in for a fence: after Run, callers may read results or destroy what the commands
        // used.
        vkQueueWaitIdle(queue);
        vkFreeCommandBuffers(device, pool, 1, &cmd);
    }
};

// An image in GENERAL layout, as the upscaler's caller hands it over.
struct Image {
    const Gpu& gpu;
    VkImage image{};
    VkImageView view{};
    Vulkan::Allocation allocation;
    VkFormat format;
    uint32_t width, height;

    // With general set, fill goes into all four components of the clear value, and formats with
    // fewer channels use just the first ones. With general false the image stays in UNDEFINED
    // layout with undefined contents, and the test has to do the transition itself before the
    // image can be read back.
    Image(const Gpu& g, VkFormat f, uint32_t w, uint32_t h, float fill = 0.0f, bool general = true)
        : gpu{g}, format{f}, width{w}, height{h} {
        vk::ImageCreateInfo info{};
        info = Fsr4::Vk::PassImageInfo(f, w, h);
        vk::Image made{};
        EXPECT_EQ(gpu.allocator.CreateImage(info, {}, &made, &allocation), vk::Result::eSuccess);
        image = made;
        const VkImageViewCreateInfo view_info = Fsr4::Vk::PassImageViewInfo(image, f);
        EXPECT_EQ(vkCreateImageView(gpu.device, &view_info, nullptr, &view), VK_SUCCESS);
        if (!general) {
            return;
        }
        VkCommandBuffer cmd = gpu.Begin();
        // Starting from UNDEFINED allows the old contents to be discarded, which costs nothing
        // here because the clear overwrites the full image.
        Barrier(cmd, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkClearColorValue value{};
        value.float32[0] = value.float32[1] = value.float32[2] = value.float32[3] = fill;
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
        // The layout does not change; the barrier is there to make the clear's writes visible to
        // compute shader reads in later submissions.
        Barrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        gpu.Run(cmd);
    }
    ~Image() {
        // The view refers to the image, so it goes first.
        vkDestroyImageView(gpu.device, view, nullptr);
        gpu.allocator.DestroyImage(image, allocation);
    }
    // A copy would destroy the same view and allocation a second time.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    void Barrier(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                 VkAccessFlags dst, VkPipelineStageFlags src_stage,
                 VkPipelineStageFlags dst_stage) const {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = src;
        barrier.dstAccessMask = dst;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        // Covers one mip level and one layer with the color aspect. That also suits a depth input
        // held in R32_SFLOAT, which is a color format.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // The texels of an R16G16B16A16_SFLOAT image as floats, four per texel.
    std::vector<float> ReadHalf4() const;
    // The raw bytes of the image, rows without gaps.
    std::vector<uint8_t> ReadBytes(uint32_t texel_bytes) const {
        // Widening width first keeps the product in 64 bits. A 64x64 image at 8 bytes per texel
        // gives 32768 bytes.
        const VkDeviceSize size = VkDeviceSize{width} * height * texel_bytes;
        const vk::BufferCreateInfo info{.size = size,
                                        .usage = vk::BufferUsageFlagBits::eTransferDst};
        vk::Buffer made{};
        Vulkan::Allocation out{};
        EXPECT_EQ(gpu.allocator.CreateBuffer(info, {.usage = Vulkan::MemoryUsage::Download}, &made,
                                             &out),
                  vk::Result::eSuccess);
        const VkBuffer buffer = made;
        VkCommandBuffer cmd = gpu.Begin();
        // The image may last have been written by a compute pass or by the constructor's clear, so
        // both kinds of write are made visible to the copy.
        Barrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Row length and image height stay 0, which tells Vulkan that the buffer rows are tightly
        // packed.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &region);
        gpu.Run(cmd);
        std::vector<uint8_t> bytes(size);
        EXPECT_NE(out.mapped, nullptr);
        if (out.mapped) {
            std::memcpy(bytes.data(), out.mapped, size);
        }
        gpu.allocator.DestroyBuffer(made, out);
        return bytes;
    }
};

// Normal values are (1 + mantissa/1024) * 2^(exponent - 15): 0x3A00 has exponent 14 and mantissa
// 512, so 1.5 * 0.5 = 0.75. Exponent 0 has no implicit leading one and counts in steps of 2^-24,
// which also covers zero; exponent 31 is infinity, or NaN with a nonzero mantissa.
inline float HalfToFloat(uint16_t h) {
    const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) {
        value = static_cast<float>(mantissa) / 1024.0f / 16384.0f;
    } else if (exponent == 31) {
        value = mantissa ? NAN : INFINITY;
    } else {
        value = (1.0f + static_cast<float>(mantissa) / 1024.0f) *
                static_cast<float>(1u << exponent) / 32768.0f;
    }
    return sign ? -value : value;
}

// Defined after HalfToFloat because it calls it. Channel c of texel t is at index t * 4 + c, with
// texels stored row by row.
inline std::vector<float> Image::ReadHalf4() const {
    const auto bytes = ReadBytes(8);
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, bytes.data() + i * 2, 2);
        out[i] = HalfToFloat(h);
    }
    return out;
}

// Whether captured output holds a validation-layer report.
inline bool Complained(const std::string& text) {
    return VulkanTest::HasValidationMessage(text);
}

} // namespace Fsr4Test
