#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// A string usable as a template argument: Check<"create sampler">(result).
template <std::size_t N>
struct CheckLabel {
    consteval CheckLabel(const char (&text)[N]) {
        std::copy_n(text, N, value);
    }
    constexpr std::string_view View() const {
        return {value, N - 1};
    }
    char value[N];
};

[[noreturn]] void CheckFailed(vk::Result result);
[[noreturn]] void CheckFailed(std::string_view label, vk::Result result);

// Ends the process unless result is success.
inline void Check(vk::Result result) {
    if (result != vk::Result::eSuccess) [[unlikely]] {
        CheckFailed(result);
    }
}
inline void Check(VkResult result) {
    Check(vk::Result(result));
}

// The same, naming the action that failed.
template <CheckLabel label>
void Check(vk::Result result) {
    if (result != vk::Result::eSuccess) [[unlikely]] {
        CheckFailed(label.View(), result);
    }
}

} // namespace Vulkan
