/*
 * Turns the text of a switch variable into a bit mask and back into a one-line report:
 * ReadAndReport feeds the variable's text to Parse, and Marker spells the resulting bits out again
 * for standard output.
 */
#include "video_core/renderer_vulkan/device/switch_list.h"

#include <cstdio>
#include <cstdlib>

#include "common/string_util.h"

namespace Vulkan::SwitchList {

u32 Parse(const char* text, std::span<const std::string_view> names) {
    u32 bits = 0;
    if (text == nullptr) {
        return bits;
    }
    // Shifting a u32 by 32 is undefined, so a full list takes the all-ones value directly; three
    // names give (1 << 3) - 1 = 7.
    const u32 all = names.size() >= 32 ? ~0u : (1u << names.size()) - 1;
    const std::string_view whole{text};
    std::size_t pos = 0;
    while (pos < whole.size()) {
        const std::size_t end = whole.find_first_of(" ,", pos);
        const std::size_t stop = end == std::string_view::npos ? whole.size() : end;
        const std::string piece = Common::ToLower(whole.substr(pos, stop - pos));
        pos = stop + 1;
        // Neighbouring separators leave an empty piece between them: "a, b" splits into "a", ""
        // and "b".
        if (piece.empty()) {
            continue;
        }
        if (piece == "1" || piece == "all") {
            bits |= all;
            continue;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (piece == names[i]) {
                bits |= 1u << i;
            }
        }
    }
    return bits;
}

std::string Marker(std::string_view title, std::span<const std::string_view> names, u32 bits) {
    if (bits == 0) {
        return {};
    }
    std::string text{title};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((bits >> i) & 1) {
            text += ' ';
            text += names[i];
        }
    }
    return text;
}

u32 ReadAndReport(Common::Switches::Name variable, std::string_view title,
                  std::span<const std::string_view> names) {
    const u32 bits = Parse(Common::Switches::Text(variable), names);
    const std::string marker = Marker(title, names, bits);
    if (!marker.empty()) {
        std::printf("%s\n", marker.c_str());
        std::fflush(stdout);
    }
    return bits;
}

} // namespace Vulkan::SwitchList
