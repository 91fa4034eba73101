#pragma once

#include <string>

#include "common/types.h"

namespace Vulkan::LightingTest {

// Diagnostic switches that turn one lighting-related emulation detail off or to an alternative.
struct Flags {
    u8 shading = 0; // graphics pipelines never enable sample shading
    u8 msdepth = 0; // the multisample blit uses its fallback colour-to-depth shader
    u8 dref = 0;    // depth-compare samples return their result in all four components
    u8 bias = 0;    // the polygon-offset slope scale is used as given, not times 1/16

    // The switches as bytes 0 (shading) to 3 (bias) of one value.
    u32 Bits() const {
        return u32{shading} | u32{msdepth} << 8 | u32{dref} << 16 | u32{bias} << 24;
    }
    bool Any() const {
        return (Bits() & 0x01010101u) != 0;
    }
};

// Reads a blank- or comma-separated list: "1"/"all", "shading", "msdepth", "dref", "bias"
// (any case). A null text sets nothing.
Flags Parse(const char* text);

// "GPU: lighting test on:" with the set switches' names; empty when none is set.
std::string Marker(Flags flags);

// VELMORA_LIGHTING_TEST, read and reported once per process.
Flags Current();

} // namespace Vulkan::LightingTest
