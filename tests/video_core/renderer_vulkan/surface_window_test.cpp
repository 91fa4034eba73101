/*
 * Opens a real X11 window on a private Xvfb server and checks that a Vulkan instance can create a
 * usable surface for it. The server object starts the process, learns its display number through a
 * pipe and publishes it in the environment, which must happen before SDL starts. A second test
 * checks that a headless window system ends the process with an error instead of yielding a
 * surface.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

// A private X server for this binary, with its own runtime folder.
class XServer {
public:
    XServer() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char runtime_dir[] = "/tmp/velmora-xdg-XXXXXX";
        if (mkdtemp(runtime_dir) == nullptr) {
            return;
        }
        runtime = runtime_dir;
        setenv("XDG_RUNTIME_DIR", runtime_dir, 1);
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Xvfb inherits the write end of the pipe and is told its number, so it can report the
            // display it chose.
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            // Reached only if Xvfb could not be started. _exit skips the exit handlers that the
            // child copied from the test process.
            _exit(127);
        }
        // With the parent's copy closed, the read below sees the end of the pipe if the server
        // dies, instead of waiting forever.
        close(fds[1]);
        // The server writes its display number and a newline once it accepts clients.
        std::string number;
        char ch;
        while (true) {
            const ssize_t n = read(fds[0], &ch, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || ch == '\n') {
                break;
            }
            number += ch;
        }
        // No digits means that the server never came up; display then stays empty and Ready
        // returns false. A reply of 99 becomes :99.
        if (!number.empty()) {
            display = ":" + number;
            setenv("DISPLAY", display.c_str(), 1);
        }
    }
    ~XServer() {
        // The check matters after a failed fork: kill with -1 would signal every process it is
        // allowed to reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Waits for the server to exit before its runtime folder is removed.
            waitpid(pid, nullptr, 0);
        }
        close(fds[0]);
        if (!runtime.empty()) {
            std::filesystem::remove_all(runtime);
        }
    }
    bool Ready() const {
        return !display.empty();
    }

private:
    pid_t pid = -1;
    int fds[2]{-1, -1};
    std::string runtime;
    std::string display;
};

TEST(VulkanSurface, X11SurfaceAndDeviceUnderXvfb) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // Display numbers are shared by every X server on the machine; a server that lost a race
    // for its number is replaced by a new one.
    std::unique_ptr<XServer> server;
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        server = std::make_unique<XServer>();
        connected = server->Ready() && SDL_Init(SDL_INIT_VIDEO) == 0;
    }
    ASSERT_TRUE(connected) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("surface", 0, 0, 320, 240, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo wm{};
    // SDL requires the version to be filled in before it will describe the window.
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
        // The instance prints its capabilities while it is being constructed, so the capture has
        // to start first.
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
        EXPECT_EQ(caps.currentExtent.width, 320u);
        // The surface must go before its instance, which ends with this scope, ahead of the window
        // and SDL.
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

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
