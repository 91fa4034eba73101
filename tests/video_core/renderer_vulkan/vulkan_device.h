#pragma once

// One device per test binary, shared by every Vulkan test in it. It is created with the
// validation layer on; what creation and teardown printed is kept for the tests to inspect.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VulkanTest {

struct DeviceState {
    std::unique_ptr<Vulkan::Instance> instance;
    std::string creation_stdout;
    std::string creation_stderr;
};

// Makes state.instance with make(), keeping what creation printed.
template <typename Make>
void CreateDevice(DeviceState& state, Make&& make) {
    // VELMORA_TEST_SHOW_CREATION=1 lets creation print directly (for a fatal stop).
    const bool capture = std::getenv("VELMORA_TEST_SHOW_CREATION") == nullptr;
    if (capture) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    state.instance = make();
    if (capture) {
        state.creation_stdout = testing::internal::GetCapturedStdout();
        state.creation_stderr = testing::internal::GetCapturedStderr();
    }
}

inline bool HasValidationMessage(const std::string& text) {
    return text.find("VUID") != std::string::npos ||
           text.find("Validation Error") != std::string::npos;
}

// Destroys the device; the layer must have reported nothing while it went.
inline void DestroyDevice(DeviceState& state) {
    if (!state.instance) {
        return;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    state.instance.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(HasValidationMessage(out)) << out;
    EXPECT_FALSE(HasValidationMessage(err)) << err;
}

inline DeviceState& State() {
    static DeviceState state;
    return state;
}

inline Vulkan::Instance& Device() {
    auto& state = State();
    if (!state.instance) {
        CreateDevice(state, [] { return std::make_unique<Vulkan::Instance>(-1, true); });
    }
    return *state.instance;
}

class DeviceEnvironment : public testing::Environment {
public:
    void TearDown() override {
        DestroyDevice(State());
    }
};

inline testing::Environment* const device_environment =
    testing::AddGlobalTestEnvironment(new DeviceEnvironment);

} // namespace VulkanTest
