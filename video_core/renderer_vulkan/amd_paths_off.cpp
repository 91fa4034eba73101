/*
 * Parses a word list into two flags, and on the first Current call reads it from the environment
 * and prints a line if a flag is set.
 */
#include "video_core/renderer_vulkan/amd_paths_off.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace Vulkan::AmdPathsOff {

Flags Parse(const char* text) {
    Flags flags{};
    if (text == nullptr) {
        return flags;
    }
    const std::string_view all{text};
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t end = all.find_first_of(" ,", pos);
        const std::size_t stop = end == std::string_view::npos ? all.size() : end;
        std::string token{all.substr(pos, stop - pos)};
        // Steps over the separator. After the last token this passes the end and stops the loop;
        // adjacent separators as in "mixed,,all" give an empty token, skipped below.
        pos = stop + 1;
        if (token.empty()) {
            continue;
        }
        for (char& ch : token) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        // Flags add up over the tokens, and unknown words change nothing.
        if (token == "1" || token == "all") {
            flags.mixed = true;
            flags.shaderext = true;
        } else if (token == "mixed") {
            flags.mixed = true;
        } else if (token == "shaderext") {
            flags.shaderext = true;
        }
    }
    return flags;
}

std::string Marker(Flags flags) {
    if (!flags.mixed && !flags.shaderext) {
        return {};
    }
    std::string text = "GPU: amd paths off:";
    if (flags.mixed) {
        text += " mixed";
    }
    if (flags.shaderext) {
        text += " shaderext";
    }
    return text;
}

Flags Current() {
    // The static initializer runs once, even with concurrent callers, so later changes to the
    // variable go unseen.
    static const Flags flags = [] {
        const Flags parsed = Parse(std::getenv("VELMORA_AMD_PATHS_OFF"));
        const std::string marker = Marker(parsed);
        if (!marker.empty()) {
            std::printf("%s\n", marker.c_str());
            std::fflush(stdout);
        }
        return parsed;
    }();
    return flags;
}

} // namespace Vulkan::AmdPathsOff
