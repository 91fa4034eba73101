/*
 * Builds the list of render resolution names and turns a name into a width and a height. The
 * settings keep a position in that list, which the window turns back into a name and then a size,
 * so the built-in names must keep their order and extras are added after them. A size travels as
 * one 64-bit value with the width in the low half and the height in the high half.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "gpu/shim/base/settings.h"

#include "common/switches.h"

namespace VelmoraGraphics {

namespace {

struct NamedSize {
    std::string_view name;
    u32 width;
    u32 height;
};

constexpr std::array<std::string_view, 25> kBuiltinNames{
    "native",    "480p",      "720p",      "900p",      "1440p",     "1800p",     "4K",
    "2560x1080", "3440x1440", "3840x1600", "5120x1440", "1920x1200", "2560x1600", "1280x800",
    "1440x900",  "1360x768",  "1280x960",  "1440x1080", "1920x1440", "2048x1536", "2560x1920",
    "5120x2160", "8K",        "540p",      "360p"};

// Searched before a name is parsed as WIDTHxHEIGHT; the built-in names absent from this table are
// all written in that form.
constexpr std::array<NamedSize, 10> kFixedSizes{{
    {"native", 1920, 1080},
    {"480p", 860, 480},
    {"720p", 1280, 720},
    {"900p", 1600, 900},
    {"1440p", 2560, 1440},
    {"1800p", 3200, 1800},
    {"4K", 3840, 2160},
    {"8K", 7680, 4320},
    {"540p", 960, 540},
    {"360p", 640, 360},
}};

constexpr u64 Pack(u64 width, u64 height) {
    return width | (height << 32);
}

bool ParsePositive(std::string_view text, u32& out) {
    if (text.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be one number: 720x2 stops at the x and is rejected, as are 0 and a
    // number too large for 32 bits.
    return error == std::errc{} && end == text.data() + text.size() && out > 0;
}

} // namespace

std::vector<std::string> ResolutionNames() {
    std::vector<std::string> names{kBuiltinNames.begin(), kBuiltinNames.end()};
    const char* extra = Common::Switches::Text("VELMORA_EXTRA_RESOLUTIONS");
    std::string_view rest = extra ? extra : "";
    while (!rest.empty()) {
        const size_t split = rest.find(';');
        const std::string_view entry = rest.substr(0, split);
        rest = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);
        // An extra that repeats a listed name is dropped, so each name has one position.
        if (!entry.empty() && std::find(names.begin(), names.end(), entry) == names.end()) {
            names.emplace_back(entry);
        }
    }
    return names;
}

u64 ResolutionSize(std::string_view name) {
    for (const NamedSize& size : kFixedSizes) {
        if (size.name == name) {
            return Pack(size.width, size.height);
        }
    }
    const size_t x = name.find('x');
    u32 width = 0;
    u32 height = 0;
    if (x != std::string_view::npos && ParsePositive(name.substr(0, x), width) &&
        ParsePositive(name.substr(x + 1), height)) {
        return Pack(width, height);
    }
    // A name in neither form, such as an extra called wide, stays in the list but gives 1920x1080.
    return Pack(1920, 1080);
}

} // namespace VelmoraGraphics
