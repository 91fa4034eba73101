#pragma once

// One game window on a private X server and one Vulkan device made for it, shared by every test
// in a binary. The device has the validation layer on; what creation printed is kept, and the
// teardown fails the binary when the layer reported anything while the device went away.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/shim/base/sdl_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VulkanTest {

// Starts a private X server of the screen size with SDL's video on it, XDG_RUNTIME_DIR in a
// fresh folder. Display numbers are shared by every X server on the machine; a server that
// lost a race for its number is replaced by a new one.
inline void StartWindowSystem(std::unique_ptr<TestSupport::TempDir>& runtime_dir,
                              std::unique_ptr<TestSupport::Xvfb>& xvfb, const char* screen) {
    runtime_dir = std::make_unique<TestSupport::TempDir>("velmora-xdg");
    setenv("XDG_RUNTIME_DIR", runtime_dir->path().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        xvfb = std::make_unique<TestSupport::Xvfb>(screen);
        if (xvfb->display.empty()) {
            continue;
        }
        setenv("DISPLAY", xvfb->display.c_str(), 1);
        if (SDL_Init(SDL_INIT_VIDEO) == 0) {
            break;
        }
        SDL_Quit();
    }
}

struct WindowDeviceState {
    std::unique_ptr<TestSupport::TempDir> runtime_dir;
    std::unique_ptr<TestSupport::Xvfb> xvfb;
    std::unique_ptr<Frontend::WindowSDL> window;
    std::string window_stdout;
    DeviceState device;
};

inline WindowDeviceState& WindowState() {
    static WindowDeviceState state;
    return state;
}

inline Frontend::WindowSDL& GameWindow() {
    auto& state = WindowState();
    if (!state.window) {
        StartWindowSystem(state.runtime_dir, state.xvfb, "1280x720x24");
        testing::internal::CaptureStdout();
        state.window = std::make_unique<Frontend::WindowSDL>(1280, 720, "window device");
        state.window_stdout = testing::internal::GetCapturedStdout();
    }
    return *state.window;
}

inline Vulkan::Instance& WindowDevice() {
    auto& state = WindowState();
    if (!state.device.instance) {
        const Frontend::WindowSDL& window = GameWindow();
        CreateDevice(state.device, [&window] {
            return std::make_unique<Vulkan::Instance>(window, -1, true, false);
        });
    }
    return *state.device.instance;
}

class WindowDeviceEnvironment : public testing::Environment {
public:
    void TearDown() override {
        auto& state = WindowState();
        DestroyDevice(state.device);
        if (state.window) {
            state.window.reset();
            SDL_Quit();
        }
        state.xvfb.reset();
        state.runtime_dir.reset();
    }
};

inline testing::Environment* const window_device_environment =
    testing::AddGlobalTestEnvironment(new WindowDeviceEnvironment);

} // namespace VulkanTest
