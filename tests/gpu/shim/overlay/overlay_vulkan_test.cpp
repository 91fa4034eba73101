// The overlay's elements drawn into a 1280 x 720 B8G8R8A8 image on lavapipe with a test clock,
// compared pixel for pixel with the pictures in goldens/. A picture that differs is written
// beside its golden as <name>.differs.png. After an intended change of the drawing, regenerate
// the goldens with
//   VELMORA_UPDATE_GOLDENS=1 build/tests/gpu_shim_overlay_vulkan_tests
// and look at every rewritten picture before committing it.

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "gpu/shim/base/capture_hooks.h"
#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_menu.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/overlay/velmoraport_trophies.h"
#include "gpu/shim/overlay/velmoraport_ui.h"
#include "gpu/shim/velmoraportgpu.h"
#include "tests/support/png_file.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace {

namespace fs = std::filesystem;

// Shared by the image, its view and the overlay's Init, which have to agree. Blue is the first
// byte in memory, which is why Read swaps channels before anything is compared or saved.
constexpr vk::Format TargetFormat = vk::Format::eB8G8R8A8Unorm;
// One frame at 60 Hz, in nanoseconds. Animations therefore advance by frames drawn, not by how
// long the machine takes to draw them.
constexpr s64 FrameNs = 16'666'667;
// What the game left in the image: a blue grey, so that the windows' backgrounds show.
constexpr std::array<u8, 3> Backdrop{40, 60, 80};

// Nanoseconds. It is never reset between tests, only moved forward, so a test must work from
// differences or from the current value and not from this starting number.
s64 test_now = 1'000'000'000'000;

// Handed to the overlay through SetClock. The overlay's notice times are in milliseconds, so tests
// divide this value by 1'000'000 before comparing.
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
// Runs as a static initializer, before main starts the tests. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
testing::Environment* const overlay_environment =
    testing::AddGlobalTestEnvironment(new OverlayEnvironment);

class Target {
public:
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function they
    // stand in and cannot be used in a constructor.
    explicit Target(vk::Extent2D extent_) : extent{extent_} {
        Vulkan::Instance& device = VulkanTest::Device();
        const vk::Device dev = device.GetDevice();
        // The three usages match the three steps of a picture: the clear writes it as a transfer
        // destination, the overlay draws to it as a colour attachment, and Read copies from it as
        // a transfer source.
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
        // Four bytes a pixel with no row padding: 1280 x 720 needs 3,686,400 bytes. The width is
        // widened to 64 bits first so that the product is not formed in 32 bits.
        EXPECT_EQ(device.GetAllocator().CreateBuffer(
                      {.size = u64{extent.width} * extent.height * 4,
                       .usage = vk::BufferUsageFlagBits::eTransferDst},
                      {.usage = Vulkan::MemoryUsage::Download}, &readback, &readback_memory),
                  vk::Result::eSuccess);
        // The reset flag is what allows Record to reset its single command buffer by itself
        // instead of resetting the whole pool.
        pool = dev.createCommandPool({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      .queueFamilyIndex = device.GetQueueFamilyIndex()})
                   .value;
        auto [result, buffers] = dev.allocateCommandBuffers(
            {.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary,
             .commandBufferCount = 1});
        cmdbuf = buffers[0];
        // Created unsignalled, as a submission requires; Record returns it to that state after
        // each wait.
        fence = dev.createFence({}).value;
    }
    // The device must be idle first, since Vulkan forbids destroying objects that pending work
    // still uses. The view goes before its image, and destroying the pool frees the command buffer
    // with it.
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
        // The clock moves before the drawing, so after Frame returns test_now is still the time
        // the overlay drew with. Tests rely on this when they compute an expected end time from
        // test_now.
        test_now += FrameNs;
        Record([&] {
            // An undefined old layout discards the contents, so this works for a new image as well
            // as for one that Read left in the transfer source layout. Nothing is lost, as the
            // clear covers every pixel.
            Barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
            // Clear values are given as red, green, blue, alpha whatever the byte order of the
            // format. 40 / 255 is stored in eight bits as exactly 40 again, so tests can compare
            // untouched pixels with Backdrop for equality.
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

    // Returns the image as RGBA rows from the top, without padding. Record has waited for the copy
    // by the time it returns, so the mapped buffer already holds this picture.
    TestSupport::PngImage Read() {
        Record([&] {
            Barrier(vk::ImageLayout::eColorAttachmentOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            // Row length and image height are left at zero, which in Vulkan means tightly packed.
            // This is what lets the whole buffer be taken over as the picture in one piece below.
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
        // BGRA to RGBA, in place. A backdrop pixel arrives as 80, 60, 40, 255 and leaves as 40,
        // 60, 80, 255, the order of Backdrop and of the PNG files.
        for (size_t i = 0; i < picture.rgba.size(); i += 4) {
            std::swap(picture.rgba[i], picture.rgba[i + 2]);
        }
        return picture;
    }

private:
    // Records, submits and waits, so the caller may reuse the command buffer or read the result at
    // once. A failed ASSERT in here leaves only this function: the failure is recorded, but the
    // calling test goes on.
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
        // A fence must be unsignalled when it is submitted again; without the reset the next
        // submission would be invalid.
        std::ignore = dev.resetFences(fence);
    }
    // Waits for all earlier commands and makes their writes visible to all later ones. That is
    // broader than any single step needs, but one helper then serves every layout change, and
    // speed does not matter here.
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

// Writes the values the health bar is drawn from: current at byte 40, maximum at byte 44 and the
// counter at byte 48 of the slots. memcpy places no alignment or aliasing demands on the byte
// storage.
void SetEnemy(float current, float maximum, u32 counter) {
    std::memcpy(velmoraport_actor_slots + 32 + 8, &current, 4);
    std::memcpy(velmoraport_actor_slots + 32 + 12, &maximum, 4);
    std::memcpy(velmoraport_actor_slots + 32 + 16, &counter, 4);
}

// The overlay is one set of process-wide state shared by all tests, so this fixture's main work is
// to bring it up once and to put everything a test may have touched back afterwards. A test that
// changes further overlay state has to restore it itself or in a derived fixture.
class OverlayDrawing : public testing::Test {
protected:
    // GoogleTest runs this for each suite, so it also runs for the fixtures derived from this one.
    // Init is then called again on an overlay that is already up, which
    // StartsOnceWithTheEmbeddedFont shows to print nothing.
    static void SetUpTestSuite() {
        VelmoraOverlay::SetClock(TestClock);
        Vulkan::Instance& device = VulkanTest::Device();
        // The captured text is kept for two uses: the first test looks for the ready line in it,
        // and SetUp prints it if the overlay did not initialise.
        testing::internal::CaptureStdout();
        VelmoraOverlay::Init(device, TargetFormat, 2);
        init_output = testing::internal::GetCapturedStdout();
        // The first frames have the embedded font alone; the pictures are drawn with the
        // system CJK font merged in, as soon as a frame finds it built.
        VelmoraOverlay::SetLoading(true, 0, 0);
        {
            // The loading screen is switched on so that these frames really draw. With nothing
            // visible the overlay starts no ImGui frame, and no frame would then pick up the
            // finished font.
            Target target{{1280, 720}};
            // Real time, not the test clock: the font is built while this loop sleeps, and the
            // test clock moves only with frames. The limit keeps a font that never arrives from
            // hanging the run; the check at the end reports it instead.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
            while (VelmoraOverlay::CurrentSnapshot().fonts_pending &&
                   std::chrono::steady_clock::now() < deadline) {
                target.Frame();
                std::this_thread::sleep_for(std::chrono::milliseconds{5});
            }
        }
        VelmoraOverlay::SetLoading(false, 0, 0);
        EXPECT_FALSE(VelmoraOverlay::CurrentSnapshot().fonts_pending);
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test draws with an
    // overlay that failed to start. Settings are reset here as well as in TearDown, so the first
    // test also starts from the defaults.
    void SetUp() override {
        ASSERT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized) << init_output;
        VelmoraSettings::ResetToDefaults();
    }
    // The empty notice replaces one that may still be running: a 3000 ms notice would last about
    // 180 frames of the test clock and show up in the pictures of later tests.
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
        // Three frames move the clock by 50 ms, so the picture compared shows the overlay 50 ms
        // after the test set it up. Changing the count changes what animated elements look like in
        // every golden.
        for (int i = 0; i < 3; ++i) {
            target.Frame();
        }
        const TestSupport::PngImage seen = target.Read();
        const fs::path golden = fs::path{OVERLAY_GOLDEN_DIR} / (std::string{name} + ".png");
        const fs::path differs =
            fs::path{OVERLAY_GOLDEN_DIR} / (std::string{name} + ".differs.png");
        // Only a value beginning with 1 rewrites the golden; unset, empty or 0 compares as usual.
        // In this mode nothing is compared, so the test passes whenever the file can be written.
        if (const char* update = std::getenv("VELMORA_UPDATE_GOLDENS");
            update != nullptr && update[0] == '1') {
            ASSERT_TRUE(TestSupport::writePng(golden, seen));
            return;
        }
        const auto expected = TestSupport::readPng(golden);
        ASSERT_TRUE(expected.has_value()) << "no golden " << golden;
        // Exact equality of size and of every byte, alpha included. There is no tolerance, so
        // anything drawn must depend only on the settings and the test clock.
        const bool same = expected->width == seen.width && expected->height == seen.height &&
                          expected->rgba == seen.rgba;
        if (same) {
            // Clears away the picture of an earlier failed run, so that a .differs.png beside a
            // golden belongs to a test that still fails. Removing a file that is not there is not
            // an error.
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
    // The second Init has the same arguments as the one in SetUpTestSuite. Its silence is the sign
    // that it did not set the overlay up again.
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
    // Without a CJK font the characters could not match the golden, so the test is skipped rather
    // than failed. TearDown switches the language back.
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

// The upscaler's fallback text is shown as a notice once, also when nothing else is visible.
TEST_F(OverlayDrawing, UpscalerFallbackTextBecomesANotice) {
    // A literal with static storage, since the setting is given the pointer and the text has to
    // stay valid while frames read it.
    static const char* const text = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
    auto& settings = *VelmoraSettings::Get();
    ASSERT_FALSE(VelmoraOverlay::Visible());
    settings.upscaler_notice.store(text);
    EXPECT_TRUE(VelmoraOverlay::Visible());
    Target target{{1280, 720}};
    target.Frame();
    VelmoraOverlay::Snapshot seen = VelmoraOverlay::CurrentSnapshot();
    EXPECT_EQ(seen.notice, text);
    // Frame drew at test_now, so the notice ends 3000 ms after that time. The next two frames must
    // leave this end unchanged: first with the same text still set, then with it cleared. So the
    // text neither restarts the notice nor ends it early by going away.
    EXPECT_EQ(seen.notice_until, test_now / 1'000'000 + 3000);
    target.Frame();
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice_until, seen.notice_until);
    settings.upscaler_notice.store(nullptr);
    target.Frame();
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice_until, seen.notice_until);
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
    // Ordinary alpha blending in whole numbers, with 127 added so the division rounds to nearest.
    // For the shade's red: (0 * 140 + 40 * 115 + 127) / 255 = 18.
    const auto over = [](std::array<int, 3> under, std::array<int, 3> colour, int alpha) {
        std::array<int, 3> out{};
        for (int c = 0; c < 3; ++c) {
            out[c] = (colour[c] * alpha + under[c] * (255 - alpha) + 127) / 255;
        }
        return out;
    };
    const std::array<int, 3> clear{Backdrop[0], Backdrop[1], Backdrop[2]};
    // The fill lies on the shade, not on the backdrop, so the colours are built in that order. The
    // shade comes to 18, 27, 36 and the fill over it to 63, 168, 74.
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
    // Each point is tested on both sides of the centre, so a bar that is shifted or that empties
    // from one end fails. At 1280 wide the fill is looked for at 670 and 610, the shade at 715 and
    // 565, and the backdrop at 750 and 530.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent.height);
        Target target{c.extent};
        target.Frame();
        const TestSupport::PngImage seen = target.Read();
        const auto at = [&](int x, int y) {
            const u8* p = &seen.rgba[(static_cast<size_t>(y) * seen.width + x) * 4];
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        // One step of difference per channel is allowed, because the device's blending may round
        // differently from the whole-number model above.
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
    // Five frames are drawn in all, about 83 ms, so the 3000 ms notice is still up for the
    // comparison. It uses the same golden as the Notice test, so any size or font state left from
    // the larger frames shows as a difference.
    for (const vk::Extent2D extent : {vk::Extent2D{3840, 2160}, vk::Extent2D{1920, 1090}}) {
        Target target{extent};
        target.Frame();
    }
    ExpectGolden("notice");
}

TEST_F(OverlayDrawing, NothingVisibleRecordsNothing) {
    EXPECT_FALSE(VelmoraOverlay::Visible());
    // ImGui counts a frame at each NewFrame. An unchanged count shows that Render returned before
    // starting one, which the pixels alone could not tell.
    const int frames = ImGui::GetFrameCount();
    Target target{{1280, 720}};
    target.Frame();
    EXPECT_EQ(ImGui::GetFrameCount(), frames);
    const TestSupport::PngImage seen = target.Read();
    // ASSERT stops at the first wrong pixel; EXPECT could print a failure for each of the 921,600.
    for (size_t i = 0; i < seen.rgba.size(); i += 4) {
        ASSERT_EQ(seen.rgba[i], Backdrop[0]);
        ASSERT_EQ(seen.rgba[i + 1], Backdrop[1]);
        ASSERT_EQ(seen.rgba[i + 2], Backdrop[2]);
    }
}


// Adds what the menu depends on beyond the overlay: a fixed game serial and version, so its text
// does not vary, and a settings file of its own. Closing the menu can save settings, and the path
// set here sends that to the temporary directory.
class MenuDrawing : public OverlayDrawing {
protected:
    void SetUp() override {
        OverlayDrawing::SetUp();
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        info->initialized = true;
        info->serial = "CUSA00000";
        info->app_version = "01.02";
        config = fs::path{testing::TempDir()} / "menu_settings.ini";
        // A file left by an earlier run would look like a save, since ClosingSavesOnlyAfterAChange
        // judges by whether the file exists.
        fs::remove(config);
        setenv("VELMORA_CONFIG", config.c_str(), 1);
    }
    void TearDown() override {
        // The menu is closed while VELMORA_CONFIG still points at the temporary file, because
        // closing after a change writes the settings. Only then is the variable removed and the
        // file deleted.
        VelmoraOverlay::SetOpen(false);
        // No pointer in the next pictures: the mouse is nowhere.
        ImGui::GetIO().MousePos = ImVec2{-FLT_MAX, -FLT_MAX};
        unsetenv("VELMORA_CONFIG");
        fs::remove(config);
        OverlayDrawing::TearDown();
    }
    // The event must be reported as taken, so this helper is only for keys the overlay handles at
    // that moment, such as those sent while the menu is open.
    static void Key(SDL_Keycode key, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.keysym.sym = key;
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(event));
    }
    // Down and up, each seen by a drawn frame.
    static void Tap(Target& target, SDL_Keycode key) {
        Key(key, true);
        target.Frame();
        Key(key, false);
        target.Frame();
    }
    fs::path config;
};

// ImGui draws the pointer while the menu is open (the window hides the system one): white with a
// dark border at the mouse, at every interface scale, nothing of it where the mouse is not.
TEST_F(MenuDrawing, PointerDrawnAtTheMouseAtEveryWindowSize) {
    const auto move = [](int x, int y) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.x = x;
        event.motion.y = y;
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(event));
    };
    // Beside the menu, which stays in the middle.
    constexpr int X = 60;
    constexpr int Y = 80;
    constexpr int OtherY = 300;
    for (const vk::Extent2D extent : {vk::Extent2D{1280, 720}, vk::Extent2D{1834, 1032}}) {
        SCOPED_TRACE(extent.height);
        Target target{extent};
        VelmoraOverlay::SetOpen(true);
        // Pointer pixels in the 12 x 16 box whose corner is at (x, y): white ones and others
        // that differ from the backdrop.
        const auto pointer = [&](int x, int y) {
            // Works on exact colours: a pixel that is neither pure white nor the backdrop counts
            // as part of the border, including blended edge pixels.
            const TestSupport::PngImage seen = target.Read();
            std::pair<int, int> found{0, 0};
            for (int py = y; py < y + 16; ++py) {
                for (int px = x; px < x + 12; ++px) {
                    const u8* p = &seen.rgba[(static_cast<size_t>(py) * seen.width + px) * 4];
                    if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                        ++found.first;
                    } else if (p[0] != Backdrop[0] || p[1] != Backdrop[1] ||
                               p[2] != Backdrop[2]) {
                        ++found.second;
                    }
                }
            }
            return found;
        };
        move(X, Y);
        target.Frame();
        target.Frame();
        const auto [white, dark] = pointer(X, Y);
        // The box has 192 pixels. The bounds are well below that, as the pointer's shape covers
        // only part of it and its size varies with the interface scale.
        EXPECT_GE(white, 20);
        EXPECT_GE(dark, 10);
        EXPECT_EQ(pointer(X, OtherY), (std::pair<int, int>{0, 0}));
        move(X, OtherY);
        target.Frame();
        // Nothing may remain at the old place. The image is cleared for each frame, so a leftover
        // here would mean the pointer was drawn twice or at the old position.
        EXPECT_EQ(pointer(X, Y), (std::pair<int, int>{0, 0}));
        EXPECT_GE(pointer(X, OtherY).first, 20);
        VelmoraOverlay::SetOpen(false);
    }
}

TEST_F(MenuDrawing, ImageTabWithTheImageFillingTheWindow) {
    auto& settings = *VelmoraSettings::Get();
    settings.menu_tab = 1;
    // Game and frame size both equal the target's 1280 x 720, the case the test is named for. They
    // are set by hand because no game is presenting frames here.
    settings.game_width = 1280;
    settings.game_height = 720;
    settings.frame_width = 1280;
    settings.frame_height = 720;
    settings.rcas_active = true;
    VelmoraOverlay::SetOpen(true);
    ExpectGolden("menu_image");
}

TEST_F(MenuDrawing, OverlayTabWithItsPreview) {
    auto& settings = *VelmoraSettings::Get();
    settings.menu_tab = 3;
    settings.show_fps = true;
    // Bits 0 and 2 are set and bit 1 is clear, so the preview is drawn with a selection that has a
    // gap in it.
    settings.overlay_items = 0b101;
    settings.upscaler = 4;
    VelmoraOverlay::SetOpen(true);
    ExpectGolden("menu_overlay");
}

// There are four tabs, 0 to 3. From 3 the E key wraps to 0, and Q goes back to 3 and then to 2;
// the shoulder buttons carry on from there with 3, 0 and 3.
TEST_F(MenuDrawing, TabKeysWrapBothWays) {
    auto& settings = *VelmoraSettings::Get();
    settings.menu_tab = 3;
    Target target{{1280, 720}};
    VelmoraOverlay::SetOpen(true);
    target.Frame();
    Tap(target, SDLK_e);
    EXPECT_EQ(settings.menu_tab, 0);
    Tap(target, SDLK_q);
    EXPECT_EQ(settings.menu_tab, 3);
    Tap(target, SDLK_q);
    EXPECT_EQ(settings.menu_tab, 2);
    // The shoulder buttons do the same.
    for (const auto& [button, tab] : {std::pair{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 3},
                                      std::pair{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0},
                                      std::pair{SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 3}}) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERBUTTONDOWN;
        event.cbutton.button = static_cast<u8>(button);
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(event));
        // A frame is drawn between press and release, so this is the plain case.
        // PressAndReleaseBetweenTwoFramesAreEachSeen covers both events arriving together.
        target.Frame();
        event.type = SDL_CONTROLLERBUTTONUP;
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(event));
        target.Frame();
        EXPECT_EQ(settings.menu_tab, tab);
    }
}

// A press and its release that both arrive between two frames are each seen by a frame: a key
// and a pad shoulder switch the tab, a click is down for one frame and up in the next.
// The menu's window: the one root window with a title bar that the last frame drew.
ImRect MenuRect() {
    // Reads ImGui's internal window list. The name check leaves out the fallback window that ImGui
    // itself opens in each frame, which has a title bar too.
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->WasActive && (window->Flags & ImGuiWindowFlags_NoTitleBar) == 0 &&
            (window->Flags & ImGuiWindowFlags_ChildWindow) == 0 &&
            std::string_view{window->Name}.find("##Default") == std::string_view::npos) {
            return window->Rect();
        }
    }
    // Usable in a function that returns a value, unlike ASSERT. The empty rectangle lets the
    // caller go on and fail its own comparison as well.
    ADD_FAILURE() << "no menu window";
    return {};
}

// Rectangles are compared as text so that a failure prints both positions. std::to_string keeps
// six decimals, so the comparison is exact to that precision.
std::string Describe(const ImRect& rect) {
    return std::to_string(rect.Min.x) + "," + std::to_string(rect.Min.y) + " - " +
           std::to_string(rect.Max.x) + "," + std::to_string(rect.Max.y);
}

// Placed for the window's current size at each opening and at a resize while it is open, with
// the overlay's corner text off (no frames drawn while the menu is closed): the place and size
// a first opening at that size gives, with the corner text on.
TEST_F(MenuDrawing, PlacedForTheWindowsCurrentSize) {
    const vk::Extent2D small{1280, 720};
    const vk::Extent2D large{1920, 1080};
    auto& settings = *VelmoraSettings::Get();
    // Opens the menu if it is closed. If it is already open, drawing into a target of another size
    // acts as a window resize, which is how the second half of the test uses it.
    const auto openedAt = [](const vk::Extent2D extent, int frames) {
        Target target{extent};
        VelmoraOverlay::SetOpen(true);
        for (int i = 0; i < frames; ++i) {
            target.Frame();
        }
        return MenuRect();
    };
    const auto closed = [](const vk::Extent2D extent) {
        VelmoraOverlay::SetOpen(false);
        Target target{extent};
        target.Frame();
    };
    // With the corner text on, the frames drawn while the menu is closed also reach ImGui. These
    // two openings give the reference rectangles for the silent case below.
    settings.show_fps = true;
    const ImRect expectedSmall = openedAt(small, 3);
    closed(small);
    const ImRect expectedLarge = openedAt(large, 3);
    closed(large);
    settings.show_fps = false;
    for (const auto& [from, to, expected] :
         {std::tuple{small, large, expectedLarge}, std::tuple{large, small, expectedSmall}}) {
        SCOPED_TRACE(to.height);
        // The reference itself must lie inside the window; otherwise a menu hanging off the edge
        // in both cases would count as a match.
        ASSERT_TRUE(expected.Max.x <= static_cast<float>(to.width) &&
                    expected.Max.y <= static_cast<float>(to.height));
        openedAt(from, 3);
        VelmoraOverlay::SetOpen(false);
        // Confirms the condition under test: with the menu closed and the corner text off, the
        // overlay has nothing to draw and learns of the new size only at the next opening.
        EXPECT_FALSE(VelmoraOverlay::Visible());
        EXPECT_EQ(Describe(openedAt(to, 3)), Describe(expected)) << "opened again";
        // Resized while open.
        EXPECT_NE(Describe(openedAt(from, 2)), Describe(expected));
        EXPECT_EQ(Describe(openedAt(to, 2)), Describe(expected)) << "resized while open";
        VelmoraOverlay::SetOpen(false);
    }
}

TEST_F(MenuDrawing, PressAndReleaseBetweenTwoFramesAreEachSeen) {
    auto& settings = *VelmoraSettings::Get();
    settings.menu_tab = 0;
    Target target{{1280, 720}};
    VelmoraOverlay::SetOpen(true);
    target.Frame();
    // Both events arrive before any frame. The overlay has to spread them over the two frames that
    // follow, or ImGui would see a key that was never down and the tab would stay at 0.
    Key(SDLK_e, true);
    Key(SDLK_e, false);
    target.Frame();
    target.Frame();
    EXPECT_EQ(settings.menu_tab, 1);
    // The repeats of a held key do not hold back its release.
    Key(SDLK_q, true);
    // Four presses are now queued without a frame between. They must count as one: the tab moves
    // by one step, from 1 to 0, and the release below has to show in the very next frame instead
    // of waiting behind the repeats.
    for (int i = 0; i < 3; ++i) {
        Key(SDLK_q, true);
    }
    target.Frame();
    EXPECT_EQ(settings.menu_tab, 0);
    Key(SDLK_q, false);
    target.Frame();
    EXPECT_FALSE(ImGui::GetIO().KeysDown[static_cast<int>(VelmoraOverlay::Key::Q)]);
    Key(SDLK_e, true);
    Key(SDLK_e, false);
    target.Frame();
    target.Frame();
    EXPECT_EQ(settings.menu_tab, 1);

    SDL_Event pad{};
    pad.cbutton.button = SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
    for (const u32 type : {SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP}) {
        pad.type = type;
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(pad));
    }
    target.Frame();
    target.Frame();
    EXPECT_EQ(settings.menu_tab, 2);

    SDL_Event mouse{};
    mouse.type = SDL_MOUSEMOTION;
    mouse.motion.x = 40;
    mouse.motion.y = 50;
    EXPECT_TRUE(VelmoraOverlay::HandleEvent(mouse));
    // SDL_Event is a union, so the motion fields share memory with the button fields. Clearing it
    // keeps the coordinates of the motion from being read as parts of the button event.
    mouse = {};
    mouse.button.button = SDL_BUTTON_LEFT;
    for (const u32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
        mouse.type = type;
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(mouse));
    }
    target.Frame();
    EXPECT_TRUE(ImGui::GetIO().MouseDown[0]);
    EXPECT_TRUE(ImGui::IsMouseClicked(ImGuiMouseButton_Left));
    // The click lands at 40, 50, so the motion queued before it was applied no later than the
    // press.
    EXPECT_EQ(ImGui::GetIO().MouseClickedPos[0].x, 40.0f);
    EXPECT_EQ(ImGui::GetIO().MouseClickedPos[0].y, 50.0f);
    target.Frame();
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    EXPECT_TRUE(ImGui::IsMouseReleased(ImGuiMouseButton_Left));
}

TEST_F(MenuDrawing, FocusedTextFieldTakesTabKeysAsLetters) {
    auto& settings = *VelmoraSettings::Get();
    Target target{{1280, 720}};
    VelmoraOverlay::SetOpen(true);
    target.Frame();
    // A text field of the menu holds the keyboard focus.
    ImGui::GetIO().WantTextInput = true;
    const s32 tab = settings.menu_tab;
    Key(SDLK_e, true);
    {
        // Stand in for the frame's own answer: the field keeps the focus.
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        // The three steps are driven by hand because NewFrame works out WantTextInput afresh and
        // would clear it, there being no real text field. It is set again before Menu runs, so the
        // menu sees a focused field when it handles the queued E.
        VelmoraOverlay::FeedInput(ImGui::GetIO());
        ImGui::NewFrame();
        ImGui::GetIO().WantTextInput = true;
        VelmoraOverlay::Menu();
        // Ends the frame without rendering it, so that ImGui is ready for the next NewFrame.
        // Nothing is drawn to the target.
        ImGui::EndFrame();
    }
    Key(SDLK_e, false);
    EXPECT_EQ(settings.menu_tab, tab);
}

TEST_F(MenuDrawing, ClosingSavesOnlyAfterAChange) {
    auto& settings = *VelmoraSettings::Get();
    Target target{{1280, 720}};
    const auto open_and_close = [&](const std::function<void()>& between) {
        VelmoraOverlay::SetOpen(true);
        target.Frame();
        target.Frame();
        between();
        VelmoraOverlay::SetOpen(false);
    };
    open_and_close([] {});
    EXPECT_FALSE(fs::exists(config));

    // One tap changes the tab and so the settings. The file is deleted after each check, so that
    // its presence later can only come from a new save.
    open_and_close([&] { Tap(target, SDLK_e); });
    EXPECT_TRUE(fs::exists(config));
    fs::remove(config);
    // The menu is already closed here, so this call must do nothing, even though the last closing
    // had a change to save.
    VelmoraOverlay::SetOpen(false);
    EXPECT_FALSE(fs::exists(config)) << "a second close wrote again";

    open_and_close([&] { Tap(target, SDLK_q); });
    EXPECT_TRUE(fs::exists(config));
    fs::remove(config);
    open_and_close([] {});
    EXPECT_FALSE(fs::exists(config));
    // One step forward and one back: the tab has returned to its default, although both closings
    // after a step wrote the file.
    EXPECT_EQ(settings.menu_tab, 0);
}

TEST(MenuTexts, ChoiceShownForASetting) {
    // With a table the result is the position of the value: 8 is at index 3. Without one the
    // setting is its own index, so 2 gives 2. A value that fits neither way, such as 3 in the
    // table or 7 of five choices, falls back to the first choice.
    const std::array<s32, 5> anisotropies{0, 2, 4, 8, 16};
    const std::tuple<s32, const s32*, int> cases[] = {
        {3, anisotropies.data(), 0},  {8, anisotropies.data(), 3}, {16, anisotropies.data(), 4},
        {2, nullptr, 2},              {7, nullptr, 0},
    };
    for (const auto& [setting, values, shown] : cases) {
        EXPECT_EQ(VelmoraOverlay::ShownChoice(setting, values, 5), shown) << setting;
    }
}

// The menu's title bar names the game in the player's language.
TEST(MenuTexts, TitleInThePlayersLanguage) {
    struct Case {
        bool chinese;
        bool traditional;
        const char* title;
    };
    for (const Case c :
         {Case{false, false, "Toreth Ombrel 4 Kestrane  \xC2\xB7  Ombrel 4 PC  (Insert / R3+L2)"},
          Case{true, false, "托雷斯 翁布雷尔4 凯斯特兰  \xC2\xB7  Ombrel 4 PC  (Insert / R3+L2)"},
          Case{true, true, "托雷斯 翁布雷爾4 凱斯特蘭  \xC2\xB7  Ombrel 4 PC  (Insert / R3+L2)"}}) {
        // Both flags are globals and this test has no fixture to restore them, which is why they
        // are set back to false after the loop. Later tests would otherwise draw their text in
        // Chinese.
        VelmoraUi::chinese = c.chinese;
        VelmoraUi::traditional = c.traditional;
        EXPECT_EQ(VelmoraOverlay::MenuTitle(), c.title);
    }
    VelmoraUi::chinese = false;
    VelmoraUi::traditional = false;
}

TEST(MenuTexts, PendingChangesLine) {
    // No pending change gives an empty line, and one takes the singular form.
    EXPECT_EQ(VelmoraOverlay::PendingChangesText(0), "");
    EXPECT_EQ(VelmoraOverlay::PendingChangesText(1),
              "1 change applies the next time you start the game.");
    EXPECT_EQ(VelmoraOverlay::PendingChangesText(2),
              "2 changes apply the next time you start the game.");
}

// F8 is named only where it opens something; the grave key opens the menu as Insert does.
TEST(MenuTexts, KeysLine) {
    // STREQ compares the characters; with EXPECT_EQ two C strings would be compared by address.
    EXPECT_STREQ(VelmoraOverlay::KeysText(false),
                 "`, Insert, or R3 + L2: this menu.   F12: screenshot.");
    EXPECT_STREQ(VelmoraOverlay::KeysText(true),
                 "`, Insert, or R3 + L2: this menu.   F12: screenshot.   F8: open or close the "
                 "trophy list.");
}

TEST(MenuTexts, GlyphStyles) {
    // The match is exact and case-sensitive, so "Nintendo" falls back to style 0 like an unset,
    // empty or unknown value.
    const std::tuple<const char*, int> cases[] = {
        {nullptr, 0}, {"", 0}, {"ombrel", 0}, {"xbox", 1}, {"nintendo", 2}, {"Nintendo", 0},
    };
    for (const auto& [value, style] : cases) {
        EXPECT_EQ(VelmoraOverlay::GlyphStyle(value), style) << (value ? value : "unset");
    }
}

SDL_Event KeyDown(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    return event;
}

SDL_Event PadDown(u8 button, bool down = true) {
    SDL_Event event{};
    event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    event.cbutton.button = button;
    return event;
}

// A picture of one colour with a darker frame, so that its placement shows.
VelmoraPng::Image Picture(u32 width, u32 height) {
    VelmoraPng::Image image{width, height, std::vector<u8>(u64{width} * height * 4)};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // Adding 4 to x instead of subtracting it from the width avoids wrapping below zero
            // for very small pictures. In a 64-pixel width the frame is columns 0 to 3 and 60 to
            // 63; an 8 x 8 picture is all frame.
            const bool edge = x < 4 || y < 4 || x + 4 >= width || y + 4 >= height;
            u8* pixel = &image.pixels[(u64{y} * width + x) * 4];
            pixel[0] = edge ? 30 : 200;
            pixel[1] = edge ? 90 : 120;
            pixel[2] = edge ? 40 : 60;
            pixel[3] = 255;
        }
    }
    return image;
}

class ChoiceList : public OverlayDrawing {
protected:
    // Leaves no list, texture or text box to the next test. An open list is cancelled first, and
    // frames are then drawn until its textures have been retired, since that work advances only
    // with frames. The limit of four keeps a stuck one from looping forever.
    void TearDown() override {
        if (VelmoraOverlay::choice_active) {
            VelmoraOverlay::HandleEvent(KeyDown(SDLK_ESCAPE));
        }
        Target target{{64, 64}};
        for (int i = 0; i < 4 && VelmoraOverlay::choice_retiring; ++i) {
            target.Frame();
        }
        VelmoraOverlay::SetTextEntry(false, "", "");
        OverlayDrawing::TearDown();
    }
    static void Open(int count, int initial) {
        std::vector<std::string> items;
        for (int i = 0; i < count; ++i) {
            items.push_back("Item " + std::to_string(i));
        }
        VelmoraOverlay::BeginChoice("Pick", items, {}, initial);
    }
    // The highlighted index is read under the mutex that guards the overlay's ImGui state. The
    // lock is released on return, so this must not be called with it already held.
    static s32 Highlighted() {
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        return VelmoraOverlay::choice_index;
    }
};

TEST_F(ChoiceList, InitialIndexOutsideTheListHighlightsTheFirst) {
    for (const auto& [initial, highlighted] :
         std::vector<std::pair<int, s32>>{{-1, 0}, {3, 0}, {2, 2}, {1, 1}}) {
        // Each round opens a new list over the one still waiting, so this also shows that
        // BeginChoice replaces an unanswered list. PollChoice gives -1 until there is an answer.
        Open(3, initial);
        EXPECT_EQ(Highlighted(), highlighted) << initial;
        EXPECT_EQ(VelmoraOverlay::PollChoice(), -1);
    }
}

TEST_F(ChoiceList, MovesWrapAndAnswers) {
    struct Case {
        int count;
        std::vector<SDL_Event> events;
        int result;
    };
    // A result is the chosen index, or -2 for a cancel. In the second case the highlight goes 0,
    // 1, 2 and wraps to 0 before Space accepts it. With no items even Return answers -2, as there
    // is no index to give.
    const Case cases[] = {
        {3, {KeyDown(SDLK_UP), KeyDown(SDLK_RETURN)}, 2},
        {3, {KeyDown(SDLK_s), KeyDown(SDLK_DOWN), KeyDown(SDLK_DOWN), KeyDown(SDLK_SPACE)}, 0},
        {3, {PadDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN), PadDown(SDL_CONTROLLER_BUTTON_A)}, 1},
        {3, {KeyDown(SDLK_w), KeyDown(SDLK_KP_ENTER)}, 2},
        {3, {KeyDown(SDLK_DOWN), KeyDown(SDLK_ESCAPE)}, -2},
        {3, {KeyDown(SDLK_BACKSPACE)}, -2},
        {3, {PadDown(SDL_CONTROLLER_BUTTON_B)}, -2},
        {0, {KeyDown(SDLK_DOWN), KeyDown(SDLK_RETURN)}, -2},
    };
    for (const Case& c : cases) {
        Open(c.count, 0);
        for (const SDL_Event& event : c.events) {
            EXPECT_TRUE(VelmoraOverlay::HandleEvent(event));
        }
        EXPECT_FALSE(VelmoraOverlay::choice_active);
        EXPECT_EQ(VelmoraOverlay::PollChoice(), c.result) << c.count << " items";
    }
}

TEST_F(ChoiceList, TakesEveryKeyAndButtonWhileOpen) {
    Open(2, 0);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    SDL_Event axis{};
    axis.type = SDL_CONTROLLERAXISMOTION;
    axis.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    axis.caxis.value = 30000;
    const SDL_Event consumed[] = {
        KeyDown(SDLK_F12),  KeyDown(SDLK_F9), KeyDown(SDLK_INSERT), KeyDown(SDLK_a),
        PadDown(SDL_CONTROLLER_BUTTON_RIGHTSTICK),
        PadDown(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false), PadDown(SDL_CONTROLLER_BUTTON_Y),
    };
    for (const SDL_Event& event : consumed) {
        EXPECT_TRUE(VelmoraOverlay::HandleEvent(event)) << event.type;
    }
    // Text input and stick or trigger motion are not taken by the list, so HandleEvent reports
    // them as unhandled.
    EXPECT_FALSE(VelmoraOverlay::HandleEvent(text));
    EXPECT_FALSE(VelmoraOverlay::HandleEvent(axis));
    EXPECT_FALSE(VelmoraOverlay::CurrentSnapshot().menu_open);
    // F12 was among the events, and outside a list it asks for a screenshot. A count of zero shows
    // that the list swallowed it before that; the closed menu shows the same for Insert.
    EXPECT_EQ(VideoCore::ConsumeScreenshotRequests(), 0u);
    EXPECT_TRUE(VelmoraOverlay::choice_active);
    EXPECT_EQ(Highlighted(), 0);
}

TEST_F(ChoiceList, PictureForTheSecondOfThree) {
    // The first and third pictures stay empty, so the golden also fixes how items without a
    // picture look beside one that has it.
    std::vector<VelmoraPng::Image> pictures(3);
    pictures[1] = Picture(228, 128);
    VelmoraOverlay::BeginChoice("Load game", {"Slot 1", "Slot 2: The Quarry", "Slot 3"},
                                std::move(pictures), 1);
    ExpectGolden("choice_pictures");
}

TEST_F(ChoiceList, NewListAfterACancelRetiresTheOldTexturesFirst) {
    Target target{{64, 64}};
    std::vector<VelmoraPng::Image> pictures;
    pictures.push_back(Picture(16, 16));
    VelmoraOverlay::BeginChoice("First", {"a"}, std::move(pictures), 0);
    // The texture is created by the frame, not by BeginChoice, so a frame must be drawn before
    // there is a pointer to follow.
    target.Frame();
    VelmoraOverlay::Texture* old = nullptr;
    {
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        ASSERT_EQ(VelmoraOverlay::choice_textures.size(), 1u);
        old = VelmoraOverlay::choice_textures[0];
    }
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->status.load(), VelmoraOverlay::Texture::Status::Ready);
    VelmoraOverlay::HandleEvent(KeyDown(SDLK_ESCAPE));
    std::vector<VelmoraPng::Image> next;
    next.push_back(Picture(8, 8));
    VelmoraOverlay::BeginChoice("Second", {"b"}, std::move(next), 0);
    {
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        EXPECT_TRUE(VelmoraOverlay::choice_textures.empty()) << "uploaded before a frame";
        ASSERT_EQ(VelmoraOverlay::choice_retired.size(), 1u);
        EXPECT_EQ(VelmoraOverlay::choice_retired[0], old);
    }
    // The old texture is only marked here; its object is still there to be read, because no frame
    // has been drawn since the cancel. After the next frame the test no longer touches the
    // pointer.
    EXPECT_EQ(old->status.load(), VelmoraOverlay::Texture::Status::WantDestroy);
    EXPECT_TRUE(VelmoraOverlay::choice_retiring);
    target.Frame();
    {
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        ASSERT_EQ(VelmoraOverlay::choice_textures.size(), 1u);
        EXPECT_NE(VelmoraOverlay::choice_textures[0], nullptr);
    }
    // The old image outlives the frames that may still sample it.
    int frames = 1;
    // The count starts at 1 for the frame already drawn above. At least three frames in all must
    // pass before the old texture is gone, and the limit of 10 ends the loop if it never goes.
    while (VelmoraOverlay::choice_retiring && frames < 10) {
        target.Frame();
        ++frames;
    }
    EXPECT_FALSE(VelmoraOverlay::choice_retiring);
    EXPECT_GE(frames, 3);
}

TEST_F(ChoiceList, TextEntryBox) {
    VelmoraOverlay::SetTextEntry(true, "Name your save", "Kestrane");
    ExpectGolden("text_entry");
}

} // namespace

namespace {

// Goes through a file because the PNG writer takes a path. Each call overwrites the same file,
// which is fine since the bytes are returned as a copy.
std::vector<u8> PngBytes(const VelmoraPng::Image& image) {
    const fs::path path = fs::path{testing::TempDir()} / "overlay_icon.png";
    TestSupport::PngImage png{static_cast<int>(image.width), static_cast<int>(image.height),
                              image.pixels};
    EXPECT_TRUE(TestSupport::writePng(path, png));
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Takes toast_mutex itself, so it must not be called while a test holds that lock.
size_t QueuedToasts() {
    std::scoped_lock lock{VelmoraOverlay::toast_mutex};
    return VelmoraOverlay::toasts.size();
}

class Trophies : public OverlayDrawing {
protected:
    // Hides the base version, so that one is called by hand; without it the overlay would not be
    // started for this suite. The icon and the items are static because the items hold bare
    // pointers into the icon's bytes.
    static void SetUpTestSuite() {
        OverlayDrawing::SetUpTestSuite();
        static const std::vector<u8> icon = PngBytes(Picture(64, 64));
        static const VelmoraTrophyItem items[] = {
            {0, "First Blood", "Defeat your first enemy.", icon.data(), icon.size()},
            {1, "Collector", "Gather every red orb in the quarry.", nullptr, 0},
            {2, "Untouchable", "Finish a mission without taking damage.", icon.data(),
             icon.size()},
            {200, "Beyond the Mask", "", nullptr, 0},
            {-1, "Nowhere", "An id below zero.", nullptr, 0},
        };
        // Bits 0 and 1 unlock the first two trophies. The mask is four words, 128 bits, so id 200
        // would lie in word 6 and id -1 before the start; both must be shown as locked without
        // reading the mask there.
        mask = {0b11, 0, 0, 0};
        velmoraportgpu_trophy_setup(nullptr, items, 5, mask.data());
        // Waits in real time for up to five seconds, because the list is made ready while this
        // thread sleeps. If it never is, the ASSERT in SetUp stops each test.
        for (int i = 0; i < 500 && !VelmoraOverlay::trophy_ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
    void SetUp() override {
        OverlayDrawing::SetUp();
        ASSERT_TRUE(VelmoraOverlay::trophy_ready);
    }
    void TearDown() override {
        VelmoraOverlay::trophy_view = false;
        {
            std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
            VelmoraOverlay::trophy_filter = 0;
            VelmoraOverlay::trophy_scroll = 0.0f;
        }
        // Let every toast run out and its texture go.
        test_now += 6'000'000'000;
        // The clock has just jumped six seconds, past the end of any toast. The frames that follow
        // drop the toasts and then let their textures go, which takes more than one frame.
        Target target{{64, 64}};
        for (int i = 0; i < 6 && VelmoraOverlay::toast_active; ++i) {
            target.Frame();
        }
        EXPECT_FALSE(VelmoraOverlay::toast_active);
        OverlayDrawing::TearDown();
    }
    static inline std::array<u32, 4> mask{};
};

TEST_F(Trophies, ListWithLockedIdsOutsideTheMask) {
    VelmoraOverlay::trophy_view = true;
    ExpectGolden("trophy_list");
}

TEST_F(Trophies, SixAndSevenToastsAfterSevenAndEightPosts) {
    Target target{{640, 360}};
    // Posting alone never drops a toast: all 7 or 8 are still queued before the frame. The first
    // frame then takes one away, leaving 6 or 7, and after six more seconds one frame empties the
    // queue.
    for (const auto& [posts, left] : std::vector<std::pair<int, size_t>>{{7, 6}, {8, 7}}) {
        for (int i = 0; i < posts; ++i) {
            velmoraportgpu_toast(("Toast " + std::to_string(i)).c_str());
        }
        EXPECT_EQ(QueuedToasts(), static_cast<size_t>(posts));
        target.Frame();
        EXPECT_EQ(QueuedToasts(), left) << posts << " posts";
        test_now += 6'000'000'000;
        target.Frame();
        EXPECT_EQ(QueuedToasts(), 0u);
    }
}

TEST_F(Trophies, ToastsWithIconAndBadge) {
    const std::vector<u8> icon = PngBytes(Picture(64, 64));
    velmoraportgpu_toast_trophy("First Blood", "Defeat your first enemy.", icon.data(),
                                icon.size());
    velmoraportgpu_toast("Collector");
    // A second passes with no frame drawn, so the picture is taken with the toasts well into their
    // time instead of while they slide in.
    test_now += 1'000'000'000;
    ExpectGolden("toasts");
}

TEST_F(Trophies, ToastSlidingIn) {
    // A toast may come without description and without icon, given as null pointers and a zero
    // size. With the 50 ms that ExpectGolden adds, the compared frame is 200 ms after the post.
    velmoraportgpu_toast_trophy("Untouchable", nullptr, nullptr, 0);
    test_now += 150'000'000;
    ExpectGolden("toast_sliding");
}

TEST_F(Trophies, ExpiredToastTextureOutlivesItsFrames) {
    Target target{{640, 360}};
    const std::vector<u8> icon = PngBytes(Picture(32, 32));
    velmoraportgpu_toast_icon("Pictured", icon.data(), icon.size());
    target.Frame();
    VelmoraOverlay::Texture* texture = nullptr;
    {
        std::scoped_lock lock{VelmoraOverlay::toast_mutex};
        ASSERT_EQ(VelmoraOverlay::toasts.size(), 1u);
        // The pointer is copied out under the lock, so the texture can still be followed after its
        // toast has left the queue.
        texture = VelmoraOverlay::toasts[0].texture;
    }
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->status.load(), VelmoraOverlay::Texture::Status::Ready);
    test_now += 6'000'000'000;
    // This frame finds the toast expired: it leaves the queue, and its texture moves to the
    // retired list and is marked for destruction, but is not destroyed yet.
    target.Frame();
    {
        std::scoped_lock lock{VelmoraOverlay::toast_mutex};
        EXPECT_TRUE(VelmoraOverlay::toasts.empty());
        ASSERT_EQ(VelmoraOverlay::toast_retired.size(), 1u);
    }
    EXPECT_EQ(texture->status.load(), VelmoraOverlay::Texture::Status::WantDestroy);
    EXPECT_TRUE(VelmoraOverlay::toast_active) << "kept drawing until the renderer lets go";
    int frames = 0;
    // toast_active has to stay set while the texture is retiring, since an overlay with nothing to
    // show draws no frames and the texture would never be released. At least two more frames must
    // pass, and ten is the limit against an endless loop.
    while (VelmoraOverlay::toast_active && frames < 10) {
        target.Frame();
        ++frames;
    }
    EXPECT_FALSE(VelmoraOverlay::toast_active);
    EXPECT_GE(frames, 2);
}

} // namespace
