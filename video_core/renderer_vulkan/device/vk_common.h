#pragma once

// Every renderer file includes Vulkan through here so that all of them agree on the
// dispatcher and error handling of the C++ bindings.
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#define VULKAN_HPP_NO_EXCEPTIONS 1
#define VULKAN_HPP_NO_CONSTRUCTORS 1
#define VULKAN_HPP_NO_SMART_HANDLE_WARNING 1
#define VULKAN_HPP_ASSERT_ON_RESULT(...) ((void)0)
#include <vulkan/vulkan.hpp>

#include <fmt/format.h>

#include "common/logging/log.h"

// Vulkan enumerations and flags in messages print as the C++ bindings spell them.
template <typename T>
    requires requires(T value) { vk::to_string(value); }
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const T& value, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(vk::to_string(value), ctx);
    }
};
