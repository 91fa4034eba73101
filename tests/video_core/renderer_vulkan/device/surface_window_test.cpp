/*
 * Opens a real SDL window on a private X server and checks that the chosen Vulkan device can
 * present to it; a death test covers the headless case. Server, window, instance and surface are
 * built in that order and the last three are taken down in reverse.
 */
#include <gtest/gtest.h>

#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL.h>
#include <SDL_syswm.h>

#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

// A private X server for this binary, with its own runtime folder.
class XServer {
public:
    // The body runs after both members are built, so the display name is already known here.
    // DISPLAY has to be set before SDL_Init, which reads it to find the server.
    XServer() {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        if (Ready()) {
            setenv("DISPLAY", xvfb.display.c_str(), 1);
        }
    }
    bool Ready() const {
        return !xvfb.display.empty();
    }

private:
    // Declared ahead of the server, so the folder is created first and removed last.
    TestSupport::TempDir runtime{"velmora-xdg"};
    TestSupport::Xvfb xvfb{"1280x720x24"};
};

TEST(VulkanSurface, X11SurfaceAndDeviceUnderXvfb) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // Display numbers are shared by every X server on the machine; a server that lost a race
    // for its number is replaced by a new one.
    std::unique_ptr<XServer> server;
    bool connected = false;
    // Up to three tries. A server without a display name skips SDL_Init through the short circuit
    // and counts as a failed try.
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        server = std::make_unique<XServer>();
        connected = server->Ready() && SDL_Init(SDL_INIT_VIDEO) == 0;
    }
    ASSERT_TRUE(connected) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("surface", 0, 0, 320, 240, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo wm{};
    // SDL_GetWindowWMInfo checks this version and fails if it is not filled in.
    SDL_VERSION(&wm.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window, &wm), SDL_TRUE);
    ASSERT_EQ(wm.subsystem, SDL_SYSWM_X11);
    const Frontend::WindowSystemInfo info{
        .display_connection = wm.info.x11.display,
        .render_surface = reinterpret_cast<void*>(wm.info.x11.window),
        .render_surface_scale = 1.0f,
        .type = Frontend::WindowSystemType::X11,
    };
    {
        testing::internal::CaptureStdout();
        Vulkan::Instance instance{info, -1, true, false};
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("GPU caps: "), std::string::npos) << out;
        EXPECT_TRUE(std::find(instance.GetAvailableExtensions().begin(),
                              instance.GetAvailableExtensions().end(),
                              "VK_KHR_swapchain") != instance.GetAvailableExtensions().end());

        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), info);
        ASSERT_TRUE(surface);
        const auto [result, supported] = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetQueueFamilyIndex(), surface);
        EXPECT_EQ(result, vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        const auto [caps_result, caps] =
            instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
        EXPECT_EQ(caps_result, vk::Result::eSuccess);
        // Equal to the width given to SDL_CreateWindow, which ties the surface to this window.
        EXPECT_EQ(caps.currentExtent.width, 320u);
        // A surface must be destroyed before its instance, which ends with this block, and before
        // the window under it.
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

// EXPECT_EXIT runs the block in a child process, so the exit with code 23 does not end the test
// binary.
TEST(VulkanSurfaceDeathTest, HeadlessWindowHasNoSurface) {
    EXPECT_EXIT(
        {
            const auto instance =
                Vulkan::CreateInstance(Frontend::WindowSystemType::Headless, false, false);
            Vulkan::CreateSurface(*instance, Frontend::WindowSystemInfo{});
        },
        testing::ExitedWithCode(23), "Presentation not supported on this platform");
}

} // namespace
