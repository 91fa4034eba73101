#pragma once

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace HostPassTest {

using Rgba = std::array<float, 4>;

// A 2D image on the shared device with one view.
struct TestImage {
    TestImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
              vk::ImageUsageFlags usage, vk::Format view_format = vk::Format::eUndefined);
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    vk::Extent2D Extent() const {
        return {width, height};
    }

    vk::Device device;
    VideoCore::UniqueImage image;
    vk::ImageView view{};
    vk::Format format;
    u32 width;
    u32 height;
};

// Commands the passes record, counted through the dispatcher while a counter lives.
struct RecordedCommands {
    u32 barriers = 0;
    u32 labels = 0;
    std::vector<vk::Pipeline> pipelines;
    std::vector<std::array<u32, 3>> dispatches;
    u32 draws = 0;
    std::vector<std::vector<u8>> pushes;
    std::vector<std::string> names; // debug names given meanwhile

    u32 Total() const {
        return barriers + labels + draws +
               static_cast<u32>(pipelines.size() + dispatches.size() + pushes.size());
    }
};

class CommandCounter {
public:
    CommandCounter();
    ~CommandCounter();
    CommandCounter(const CommandCounter&) = delete;
    CommandCounter& operator=(const CommandCounter&) = delete;

    const RecordedCommands& Commands() const;
};

// The shared device with a scheduler without a recording thread; every test must leave the
// validation layer silent.
class HostPassFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fills the image with the texels (row after row; texel size of the format), leaving it in
    // SHADER_READ_ONLY_OPTIMAL for fragment and compute reads.
    void Upload(TestImage& image, std::span<const u8> bytes);
    void Upload(TestImage& image, const std::vector<Rgba>& texels) {
        Upload(image, {reinterpret_cast<const u8*>(texels.data()), texels.size() * sizeof(Rgba)});
    }
    // Moves the image from one layout to another with a full barrier.
    void Transition(vk::Image image, vk::ImageLayout from, vk::ImageLayout to);
    // Copies the whole image (in the given layout) out after the GPU is done.
    std::vector<u8> Download(vk::Image image, u32 width, u32 height, u32 texel_size,
                             vk::ImageLayout layout);
    // An R16G16B16A16_SFLOAT image's texels as floats.
    std::vector<Rgba> DownloadHalf(vk::Image image, u32 width, u32 height,
                                   vk::ImageLayout layout);

    // What the validation layer said since SetUp or the last call; listens on unless go_on is
    // false.
    std::string TakeLayerOutput(bool go_on = true);

    const Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
    std::string layer_output;
    bool capturing = false;
};

float HalfToFloat(u16 bits);

} // namespace HostPassTest
