#pragma once

#include <chrono>

namespace Vulkan {

// The window of a periodic statistics line: the first check opens it; a later check answers
// true, and opens the next window, once five seconds have passed.
class StatsWindow {
public:
    bool Due() {
        const auto now = std::chrono::steady_clock::now();
        if (!open) {
            open = true;
            start = now;
            return false;
        }
        if (now - start < std::chrono::seconds{5}) {
            return false;
        }
        start = now;
        return true;
    }

private:
    std::chrono::steady_clock::time_point start{};
    bool open = false;
};

} // namespace Vulkan
