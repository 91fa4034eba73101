#pragma once

#include <string>
#include <utility>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

// What the library knows of the running game; filled once by velmoraportgpu_init.
struct ElfInfo {
    bool initialized = false;
    std::string serial;
    std::string title;
    std::string app_version;
    // SDK version, then application attributes.
    std::pair<u32, u32> sdk_and_attributes{};
};

} // namespace Common
