#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/assert.h"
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

    // The title identifier (such as CUSA00000); the record must have been filled.
    std::string_view GameSerial() const {
        ASSERT(initialized);
        return serial;
    }
};

} // namespace Common
