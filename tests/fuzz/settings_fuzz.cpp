// The settings reader: every line rule and every key's parse rule.

#include <cmath>
#include <cstdlib>

#include "gpu/shim/base/settings.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzz::InputFile input;
    setenv("VELMORA_CONFIG", input.Hold(data, size), 1);
    VelmoraSettings::ResetToDefaults();
    VelmoraSettings::Load();
    const VelmoraSettings::Values& v = *VelmoraSettings::Get();
    // The record's invariants hold whatever the file says.
    if (v.upscaler.load() < 0 || v.upscaler.load() > 5 || v.output_res.load() < 0 ||
        v.output_res.load() > 3 || v.preset.load() < 0 || v.preset.load() > 4 ||
        v.display_mode.load() < 0 || v.display_mode.load() > 2 || std::isnan(v.sharpness.load()) ||
        std::isnan(v.reactive_scale.load()) || std::isnan(v.reactive_threshold.load()) ||
        std::isnan(v.reactive_max.load())) {
        std::abort();
    }
    return 0;
}
