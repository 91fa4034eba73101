#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace RasterizerTest {

// A rasterizer on the shared device with its command processor, over 32 MiB of the runtime's
// guest memory. The test thread is not a GPU-side thread.
class RasterizerFixture : public testing::Test {
public:
    static constexpr u64 kLength = u64{32} << 20;

protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs func on the command-processor thread and waits for it.
    template <typename F>
    void OnCommandThread(F&& func) {
        corvane->SendCommand<true>(std::forward<F>(func));
    }

    static void Fill(VAddr address, u64 size, u8 seed);
    static std::vector<u8> Guest(VAddr address, u64 size);
    // The bytes a device buffer holds, copied out on the GPU.
    std::vector<u8> Read(const VideoCore::Buffer& buffer, u64 offset, u64 size);
    // What ran printed to standard error.
    template <typename F>
    static std::string Stderr(F&& run) {
        testing::internal::CaptureStderr();
        run();
        return testing::internal::GetCapturedStderr();
    }

    // A linear image of width x height texels of bits each at address.
    static VideoCore::ImageInfo LinearInfo(VAddr address, u32 width, u32 height, vk::Format format,
                                           u32 bits);
    // Finds (makes) the image on the command-processor thread and brings it up to date, which
    // watches its pages.
    VideoCore::ImageId Lookup(const VideoCore::ImageInfo& info,
                              VideoCore::TextureCache::BindingType binding =
                                  VideoCore::TextureCache::BindingType::Texture);

    // Whether the rasterizer SetUp makes records through the draw pipe.
    bool draw_pipe = false;
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    std::unique_ptr<AmdGpu::Corvane> corvane;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    VideoCore::BufferCache* buffers = nullptr;
    VideoCore::TextureCache* textures = nullptr;
    s64 offset = -1;
    VAddr base = 0;
};

} // namespace RasterizerTest
