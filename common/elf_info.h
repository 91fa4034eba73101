#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/types.h"

namespace Common {

// A serial names a folder under the cache root: 1 to 64 letters, digits, '-' or '_', so that
// no serial reaches outside its own folder or names the root itself.
constexpr bool IsValidGameSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 64) {
        return false;
    }
    for (const char c : serial) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// What the library knows of the running game; filled once by velmoraportgpu_init.
struct ElfInfo {
    bool initialized = false;
    std::string serial;
    std::string title;
    std::string app_version;
    // SDK version, then application attributes.
    std::pair<u32, u32> sdk_and_attributes{};

    // The application attribute word; the record must have been filled.
    u32 GetPSFAttributes() const {
        ASSERT(initialized);
        return sdk_and_attributes.second;
    }

    // The title identifier (such as CUSA00000); the record must have been filled. Empty when
    // the serial is not a valid folder name: every path built from it is then off.
    std::string_view GameSerial() const {
        ASSERT(initialized);
        if (IsValidGameSerial(serial)) {
            return serial;
        }
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            LOG_WARNING(Common, "Game serial is not 1-64 letters, digits, '-' or '_'; the game's "
                                "cache folders are off");
        }
        return {};
    }
};

} // namespace Common
