#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace ImageTest {

using Texel = std::array<float, 4>;

VideoCore::ImageInfo ColorInfo(vk::Format format, u32 width, u32 height, u32 samples = 1,
                               u32 levels = 1, u32 layers = 1);
VideoCore::ImageInfo DepthInfo(vk::Format format, u32 width, u32 height, u32 samples = 1);

// What fill writes: base + x * per_x + y * per_y + sample * per_sample.
struct Pattern {
    Texel base{};
    Texel per_x{};
    Texel per_y{};
    Texel per_sample{};

    Texel At(u32 x, u32 y, u32 sample) const;
};

// Fills and reads images with small compute shaders: one texel per invocation, every sample.
class Compute {
public:
    explicit Compute(const Vulkan::Instance& instance);
    ~Compute();

    void Fill(Vulkan::Scheduler& scheduler, vk::ImageView view, bool multisampled,
              const Pattern& pattern, u32 samples, u32 width, u32 height);
    void Read(Vulkan::Scheduler& scheduler, vk::ImageView view, bool multisampled,
              vk::Buffer out, u32 width, u32 height);

private:
    vk::Device device;
    vk::DescriptorSetLayout fill_set{};
    vk::DescriptorSetLayout read_set{};
    vk::PipelineLayout fill_layout{};
    vk::PipelineLayout read_layout{};
    std::array<vk::ShaderModule, 4> modules{};
    std::array<vk::Pipeline, 4> pipelines{}; // fill, fill_ms, read, read_ms
};

// A runtime on the shared device with images made on it.
struct ImageFixture : testing::Test {
    void TearDown() override;

    VideoCore::Image& Make(const VideoCore::ImageInfo& info);
    // Writes the pattern into every sample of the image's current backing.
    void Fill(VideoCore::Image& image, const Pattern& pattern);
    // Every sample of the current backing, texel after texel.
    std::vector<Texel> Read(VideoCore::Image& image);

    const Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    Common::SlotVector<VideoCore::ImageView> views{64};
    std::deque<VideoCore::Image> images;
    Compute compute{VulkanTest::Device()};
};

} // namespace ImageTest
