// The overlay's elements drawn into a 1280 x 720 B8G8R8A8 image on lavapipe with a test clock,
// compared pixel for pixel with the pictures in goldens/. A picture that differs is written
// beside its golden as <name>.differs.png. After an intended change of the drawing, regenerate
// the goldens with
//   VELMORA_UPDATE_GOLDENS=1 build/tests/gpu_shim_overlay_vulkan_tests
// and look at every rewritten picture before committing it.

#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "gpu/shim/settings.h"
#include "gpu/shim/velmoraport_overlay.h"
#include "gpu/shim/velmoraport_ui.h"
#include "gpu/shim/velmoraportgpu.h"
#include "tests/support/png_file.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace {

namespace fs = std::filesystem;

constexpr vk::Format TargetFormat = vk::Format::eB8G8R8A8Unorm;
constexpr s64 FrameNs = 16'666'667;
// What the game left in the image: a blue grey, so that the windows' backgrounds show.
constexpr std::array<u8, 3> Backdrop{40, 60, 80};

s64 test_now = 1'000'000'000'000;

s64 TestClock() {
    return test_now;
}

// The overlay lives as long as the process; its objects go before the shared device.
class OverlayEnvironment : public testing::Environment {
public:
    void TearDown() override {
        VelmoraOverlay::Shutdown();
    }
};
testing::Environment* const overlay_environment =
    testing::AddGlobalTestEnvironment(new OverlayEnvironment);

class Target {
public:
    explicit Target(vk::Extent2D extent_) : extent{extent_} {
        Vulkan::Instance& device = VulkanTest::Device();
        const vk::Device dev = device.GetDevice();
        EXPECT_EQ(device.GetAllocator().CreateImage(
                      {
                          .imageType = vk::ImageType::e2D,
                          .format = TargetFormat,
                          .extent = {extent.width, extent.height, 1},
                          .mipLevels = 1,
                          .arrayLayers = 1,
                          .samples = vk::SampleCountFlagBits::e1,
                          .tiling = vk::ImageTiling::eOptimal,
                          .usage = vk::ImageUsageFlagBits::eColorAttachment |
                                   vk::ImageUsageFlagBits::eTransferSrc |
                                   vk::ImageUsageFlagBits::eTransferDst,
                      },
                      {}, &image, &image_memory),
                  vk::Result::eSuccess);
        view = dev.createImageView({
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = TargetFormat,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        }).value;
        EXPECT_EQ(device.GetAllocator().CreateBuffer(
                      {.size = u64{extent.width} * extent.height * 4,
                       .usage = vk::BufferUsageFlagBits::eTransferDst},
                      {.usage = Vulkan::MemoryUsage::Download}, &readback, &readback_memory),
                  vk::Result::eSuccess);
        pool = dev.createCommandPool({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      .queueFamilyIndex = device.GetQueueFamilyIndex()})
                   .value;
        auto [result, buffers] = dev.allocateCommandBuffers(
            {.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary,
             .commandBufferCount = 1});
        cmdbuf = buffers[0];
        fence = dev.createFence({}).value;
    }
    ~Target() {
        Vulkan::Instance& device = VulkanTest::Device();
        const vk::Device dev = device.GetDevice();
        std::ignore = dev.waitIdle();
        dev.destroyFence(fence);
        dev.destroyCommandPool(pool);
        dev.destroyImageView(view);
        device.GetAllocator().DestroyImage(image, image_memory);
        device.GetAllocator().DestroyBuffer(readback, readback_memory);
    }

    // One presented frame: the backdrop, then the overlay over it.
    void Frame() {
        test_now += FrameNs;
        Record([&] {
            Barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
            const vk::ClearColorValue clear{std::array{Backdrop[0] / 255.0f, Backdrop[1] / 255.0f,
                                                       Backdrop[2] / 255.0f, 1.0f}};
            cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, clear,
                                   vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0,
                                                             1, 0, 1});
            Barrier(vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eColorAttachmentOptimal);
            VelmoraOverlay::Render(cmdbuf, view, extent);
        });
    }

    TestSupport::PngImage Read() {
        Record([&] {
            Barrier(vk::ImageLayout::eColorAttachmentOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {extent.width, extent.height, 1},
            };
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback,
                                     region);
        });
        TestSupport::PngImage picture{static_cast<int>(extent.width),
                                      static_cast<int>(extent.height), {}};
        picture.rgba.assign(readback_memory.mapped,
                            readback_memory.mapped + u64{extent.width} * extent.height * 4);
        for (size_t i = 0; i < picture.rgba.size(); i += 4) {
            std::swap(picture.rgba[i], picture.rgba[i + 2]);
        }
        return picture;
    }

private:
    void Record(const std::function<void()>& commands) {
        const vk::Device dev = VulkanTest::Device().GetDevice();
        std::ignore = cmdbuf.reset();
        std::ignore = cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        commands();
        std::ignore = cmdbuf.end();
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
        ASSERT_EQ(VulkanTest::Device().GetGraphicsQueue().submit(submit, fence),
                  vk::Result::eSuccess);
        ASSERT_EQ(dev.waitForFences(fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        std::ignore = dev.resetFences(fence);
    }
    void Barrier(vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    vk::Extent2D extent;
    vk::Image image{};
    Vulkan::Allocation image_memory{};
    vk::ImageView view{};
    vk::Buffer readback{};
    Vulkan::Allocation readback_memory{};
    vk::CommandPool pool{};
    vk::CommandBuffer cmdbuf{};
    vk::Fence fence{};
};

void SetEnemy(float current, float maximum, u32 counter) {
    std::memcpy(velmoraport_actor_slots + 32 + 8, &current, 4);
    std::memcpy(velmoraport_actor_slots + 32 + 12, &maximum, 4);
    std::memcpy(velmoraport_actor_slots + 32 + 16, &counter, 4);
}

class OverlayDrawing : public testing::Test {
protected:
    static void SetUpTestSuite() {
        VelmoraOverlay::SetClock(TestClock);
        Vulkan::Instance& device = VulkanTest::Device();
        testing::internal::CaptureStdout();
        VelmoraOverlay::Init(device, TargetFormat, 2);
        init_output = testing::internal::GetCapturedStdout();
    }
    void SetUp() override {
        ASSERT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized) << init_output;
        VelmoraSettings::ResetToDefaults();
    }
    void TearDown() override {
        VelmoraOverlay::SetLoading(false, 0, 0);
        VelmoraOverlay::SetBackgroundLoading(0, 0);
        VelmoraOverlay::ShowNotice("", 0);
        VelmoraSettings::ResetToDefaults();
        VelmoraUi::chinese = false;
        SetEnemy(0.0f, 0.0f, 0);
    }

    // Draws a few frames (a window sized to its content shows from its second frame) and
    // compares the last with the golden.
    static void ExpectGolden(const char* name) {
        Target target{{1280, 720}};
        for (int i = 0; i < 3; ++i) {
            target.Frame();
        }
        const TestSupport::PngImage seen = target.Read();
        const fs::path golden = fs::path{OVERLAY_GOLDEN_DIR} / (std::string{name} + ".png");
        const fs::path differs =
            fs::path{OVERLAY_GOLDEN_DIR} / (std::string{name} + ".differs.png");
        if (const char* update = std::getenv("VELMORA_UPDATE_GOLDENS");
            update != nullptr && update[0] == '1') {
            ASSERT_TRUE(TestSupport::writePng(golden, seen));
            return;
        }
        const auto expected = TestSupport::readPng(golden);
        ASSERT_TRUE(expected.has_value()) << "no golden " << golden;
        const bool same = expected->width == seen.width && expected->height == seen.height &&
                          expected->rgba == seen.rgba;
        if (same) {
            fs::remove(differs);
        } else {
            TestSupport::writePng(differs, seen);
        }
        EXPECT_TRUE(same) << name << " differs from its golden; see " << differs;
    }

    static inline std::string init_output;
};

TEST_F(OverlayDrawing, StartsOnceWithTheEmbeddedFont) {
    EXPECT_NE(init_output.find("Overlay: menu ready (Insert or R3+L2)\n"), std::string::npos)
        << init_output;
    Vulkan::Instance& device = VulkanTest::Device();
    testing::internal::CaptureStdout();
    VelmoraOverlay::Init(device, TargetFormat, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(OverlayDrawing, LoadingScreenWithProgress) {
    VelmoraOverlay::SetLoading(true, 37, 120);
    ExpectGolden("loading_progress");
}

TEST_F(OverlayDrawing, LoadingScreenInChinese) {
    if (VelmoraUi::FindChineseFont().path.empty()) {
        GTEST_SKIP() << "no CJK font installed";
    }
    VelmoraUi::chinese = true;
    VelmoraOverlay::SetLoading(true, 0, 0);
    ExpectGolden("loading_chinese");
}

TEST_F(OverlayDrawing, CornerTextWithOpacityAndScale) {
    auto& settings = *VelmoraSettings::Get();
    settings.show_fps = true;
    settings.overlay_opacity = 80;
    settings.overlay_scale = 150;
    settings.overlay_corner = 2;
    settings.upscaler = 1;
    ExpectGolden("corner_text");
}

TEST_F(OverlayDrawing, Notice) {
    VelmoraOverlay::ShowNotice("Screenshot saved: CUSA00000_shot.png", 3000);
    ExpectGolden("notice");
}

TEST_F(OverlayDrawing, EnemyHealthBar) {
    auto& settings = *VelmoraSettings::Get();
    settings.actor_hook = true;
    settings.enemy_health_bar = true;
    SetEnemy(650.4f, 1000.0f, 3);
    ExpectGolden("health_bar");
}

TEST_F(OverlayDrawing, WarmUpIndicator) {
    VelmoraOverlay::SetBackgroundLoading(45, 200);
    ExpectGolden("warm_up");
}

// The bar's rectangles, read back: at half health the fill covers the middle half of the bar.
TEST_F(OverlayDrawing, HealthBarRectanglesFollowTheScale) {
    auto& settings = *VelmoraSettings::Get();
    settings.actor_hook = true;
    settings.enemy_health_bar = true;
    SetEnemy(500.0f, 1000.0f, 9);
    const auto over = [](std::array<int, 3> under, std::array<int, 3> colour, int alpha) {
        std::array<int, 3> out{};
        for (int c = 0; c < 3; ++c) {
            out[c] = (colour[c] * alpha + under[c] * (255 - alpha) + 127) / 255;
        }
        return out;
    };
    const std::array<int, 3> clear{Backdrop[0], Backdrop[1], Backdrop[2]};
    const std::array<int, 3> shade = over(clear, {0, 0, 0}, 140);
    const std::array<int, 3> fill = over(shade, {70, 190, 80}, 220);
    struct Case {
        vk::Extent2D extent;
        int middle_row;   // inside the bar
        int above_row;    // above its shade
        int fill_x;       // inside the fill
        int shade_x;      // in the shade beyond the fill
        int outside_x;    // beside the bar
    };
    // Scale 0.75 (the lower bound) and 2.
    const Case cases[]{
        {{1280, 720}, 28, 24, 640 + 30, 640 + 75, 640 + 110},
        {{3840, 2160}, 77, 66, 1920 + 120, 1920 + 200, 1920 + 280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent.height);
        Target target{c.extent};
        target.Frame();
        const TestSupport::PngImage seen = target.Read();
        const auto at = [&](int x, int y) {
            const u8* p = &seen.rgba[(static_cast<size_t>(y) * seen.width + x) * 4];
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        const auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
            for (int i = 0; i < 3; ++i) {
                if (std::abs(a[i] - b[i]) > 1) {
                    return false;
                }
            }
            return true;
        };
        const int centre = static_cast<int>(c.extent.width / 2);
        for (int side : {-1, 1}) {
            EXPECT_TRUE(near(at(centre + side * (c.fill_x - centre), c.middle_row), fill));
            EXPECT_TRUE(near(at(centre + side * (c.shade_x - centre), c.middle_row), shade));
            EXPECT_TRUE(near(at(centre + side * (c.outside_x - centre), c.middle_row), clear));
        }
        EXPECT_TRUE(near(at(centre, c.above_row), clear));
    }
}

// Back at 720 lines after a 2160-line frame the notice looks as it did before.
TEST_F(OverlayDrawing, ScaleChangesLeaveNoTrace) {
    VelmoraOverlay::ShowNotice("Screenshot saved: CUSA00000_shot.png", 3000);
    for (const vk::Extent2D extent : {vk::Extent2D{3840, 2160}, vk::Extent2D{1920, 1090}}) {
        Target target{extent};
        target.Frame();
    }
    ExpectGolden("notice");
}

TEST_F(OverlayDrawing, NothingVisibleRecordsNothing) {
    EXPECT_FALSE(VelmoraOverlay::Visible());
    const int frames = ImGui::GetFrameCount();
    Target target{{1280, 720}};
    target.Frame();
    EXPECT_EQ(ImGui::GetFrameCount(), frames);
    const TestSupport::PngImage seen = target.Read();
    for (size_t i = 0; i < seen.rgba.size(); i += 4) {
        ASSERT_EQ(seen.rgba[i], Backdrop[0]);
        ASSERT_EQ(seen.rgba[i + 1], Backdrop[1]);
        ASSERT_EQ(seen.rgba[i + 2], Backdrop[2]);
    }
}

} // namespace
