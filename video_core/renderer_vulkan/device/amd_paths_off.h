#pragma once

#include <string>

namespace Vulkan::AmdPathsOff {

struct Flags {
    bool mixed = false;     // no AMD mixed-attachment-samples path
    bool shaderext = false; // no AMD shader-extension paths
};

// Reads a blank- or comma-separated list: "1"/"all", "mixed", "shaderext" (any case).
Flags Parse(const char* text);

// "GPU: amd paths off:" with the set flags' names; empty when none is set.
std::string Marker(Flags flags);

// VELMORA_AMD_PATHS_OFF, read and reported once per process.
Flags Current();

} // namespace Vulkan::AmdPathsOff
