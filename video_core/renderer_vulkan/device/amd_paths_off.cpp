/*
 * Converts between the two flags and a bit mask, leaving parsing, marker text and the environment
 * read to the SwitchList helpers.
 */
#include "video_core/renderer_vulkan/device/amd_paths_off.h"

#include <array>
#include <string_view>

#include "video_core/renderer_vulkan/device/switch_list.h"

namespace Vulkan::AmdPathsOff {

namespace {

// The order must agree with the bits used in FromBits and Marker: mixed is bit 0, shaderext is bit
// 1.
constexpr std::array<std::string_view, 2> Names{"mixed", "shaderext"};
constexpr std::string_view Title = "GPU: amd paths off:";

Flags FromBits(u32 bits) {
    return Flags{.mixed = (bits & 1) != 0, .shaderext = (bits & 2) != 0};
}

} // namespace

Flags Parse(const char* text) {
    return FromBits(SwitchList::Parse(text, Names));
}

std::string Marker(Flags flags) {
    const u32 bits = (flags.mixed ? 1u : 0u) | (flags.shaderext ? 2u : 0u);
    return SwitchList::Marker(Title, Names, bits);
}

Flags Current() {
    static const Flags flags =
        FromBits(SwitchList::ReadAndReport("VELMORA_AMD_PATHS_OFF", Title, Names));
    return flags;
}

} // namespace Vulkan::AmdPathsOff
