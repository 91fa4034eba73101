/*
 * Translates between a list of switch names, a bit mask and the byte-per-switch Flags.
 */
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"

#include <array>
#include <string_view>

#include "video_core/renderer_vulkan/device/switch_list.h"

namespace Vulkan::LightingTest {

namespace {

// The position of a name is its bit number in FromBits and ToBits, so the three must change
// together.
constexpr std::array<std::string_view, 4> Names{"shading", "msdepth", "dref", "bias"};
constexpr std::string_view Title = "GPU: lighting test on:";

Flags FromBits(u32 bits) {
    const auto bit = [bits](u32 i) { return static_cast<u8>((bits >> i) & 1); };
    return Flags{.shading = bit(0), .msdepth = bit(1), .dref = bit(2), .bias = bit(3)};
}

u32 ToBits(Flags flags) {
    const u32 bytes = flags.Bits() & 0x01010101u;
    // Gathers the low bit of each byte: dref sits at bit 16 and moves down 14 to bit 2.
    return (bytes & 1) | ((bytes >> 7) & 2) | ((bytes >> 14) & 4) | ((bytes >> 21) & 8);
}

} // namespace

Flags Parse(const char* text) {
    return FromBits(SwitchList::Parse(text, Names));
}

std::string Marker(Flags flags) {
    return SwitchList::Marker(Title, Names, ToBits(flags));
}

Flags Current() {
    static const Flags flags =
        FromBits(SwitchList::ReadAndReport("VELMORA_LIGHTING_TEST", Title, Names));
    return flags;
}

} // namespace Vulkan::LightingTest
