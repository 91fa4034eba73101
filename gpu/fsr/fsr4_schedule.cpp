/*
 * Turns frame sizes into compute group counts, scratch memory sizes, preset numbers and asset file
 * names. No state is kept between calls: results go into a record owned by the caller or come back
 * as plain values and static strings. The scratch size and the asset names take their size tier
 * from one shared helper, so for the same width and height they agree on it.
 */
#include "gpu/fsr/fsr4_schedule.h"

#include <cstdio>
#include <cstring>

namespace {

bool ValidSize(uint32_t width, uint32_t height) {
    return width >= 1 && width <= 7680 && height >= 1 && height <= 4320;
}

// Both sides must fit, so 1920x1081 already moves up to "2160". The last return has no upper check
// and relies on callers running ValidSize first.
const char* Tier(uint32_t width, uint32_t height) {
    if (width <= 1920 && height <= 1080) {
        return "1080";
    }
    if (width <= 3840 && height <= 2160) {
        return "2160";
    }
    return "4320";
}

uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    // Testing the remainder after the division avoids the overflow that value + divisor - 1 could
    // hit near UINT32_MAX.
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

uint32_t Align8(uint32_t value) {
    return (value + 7u) & ~7u;
}

// Indexed by preset number, so the order must match the values returned by
// ffxFsr4SelectModelPreset.
constexpr const char* kPresetNames[] = {"native",      "quality",   "balanced",
                                        "performance", "ultraperf", "drs"};

} // Anonymous namespace

bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Dot4Schedule* out) {
    if (!out || !ValidSize(width, height)) {
        return false;
    }
    const uint32_t w8 = Align8(width);
    const uint32_t h8 = Align8(height);
    // {x divisor, y divisor, y rounds up}
    struct Rule {
        uint32_t x_div;
        uint32_t y_div;
        bool y_ceil;
    };
    // Rounding down loses nothing in the false cases, since h8 is a multiple of 8 and their
    // divisors are 2, 4 and 8. For 1920x1080, entry 0 gives 120x68 because 67.5 rounds up, entry 1
    // gives 15x540 and entry 6 gives 4x135.
    static constexpr Rule rules[15] = {
        {16, 16, true},  {128, 2, false}, {128, 2, false}, {256, 4, false}, {256, 4, false},
        {256, 4, false}, {512, 8, false}, {512, 8, false}, {512, 8, false}, {64, 64, true},
        {256, 4, false}, {256, 4, false}, {128, 2, false}, {16, 16, true},  {16, 16, true},
    };
    out->width8 = w8;
    out->height8 = h8;
    for (int i = 0; i < 15; ++i) {
        const Rule& rule = rules[i];
        out->dispatch[i] = {CeilDiv(w8, rule.x_div),
                            rule.y_ceil ? CeilDiv(h8, rule.y_div) : h8 / rule.y_div, 1};
    }
    return true;
}

bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* out) {
    if (width == 0 || height == 0 || !out) {
        return false;
    }
    const uint64_t x = CeilDiv(width, 64);
    const uint64_t y = CeilDiv(height, 64);
    if (x * y > UINT32_MAX) {
        return false;
    }
    // The result is floor(log2(longer side)), capped at 12: 1920 halves down to 3 and gives 10,
    // while a 1x1 image gives 0.
    uint32_t m = width > height ? width : height;
    uint32_t mips = 0;
    if (m >= 2) {
        mips = 1;
        while (m >= 4 && mips < 12) {
            m /= 2;
            ++mips;
        }
    }
    *out = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), 1, static_cast<uint32_t>(x * y),
            mips};
    return true;
}

uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height) {
    if (!ValidSize(width, height)) {
        return 0;
    }
    const char* tier = Tier(width, height);
    if (std::strcmp(tier, "1080") == 0) {
        return 20'880'256;
    }
    if (std::strcmp(tier, "2160") == 0) {
        return 83'232'256;
    }
    return 332'352'256;
}

uint8_t ffxFsr4SelectModelPreset(uint32_t render_size, uint32_t output_size,
                                 bool dynamic_resolution) {
    if (dynamic_resolution) {
        return 5;
    }
    if (render_size == 0) {
        return 0;
    }
    const float ratio = static_cast<float>(output_size) / static_cast<float>(render_size);
    // The first three limits sit just under 3, 2 and 1.7 so that rounded render sizes still match:
    // 3840 over 1281 is about 2.998 and selects 4.
    if (ratio >= 2.99f) {
        return 4;
    }
    if (ratio >= 1.99f) {
        return 3;
    }
    if (ratio >= 1.69f) {
        return 2;
    }
    if (ratio >= 1.5f) {
        return 1;
    }
    return 0;
}

const char* ffxFsr4ModelPresetName(uint32_t preset) {
    return preset < 6 ? kPresetNames[preset] : "unknown";
}

const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height) {
    return ValidSize(width, height) ? Tier(width, height) : nullptr;
}

bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height,
                             FfxFsr4V07AssetSet* out) {
    if (preset >= 6 || !out || !ValidSize(width, height)) {
        return false;
    }
    const char* name = ffxFsr4ModelPresetName(preset);
    if (std::strcmp(name, "unknown") == 0) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->preset = preset;
    const char* tier = Tier(width, height);
    std::memcpy(out->tier, tier, std::strlen(tier) + 1);
    // snprintf returns the length it needed without the terminator, so a value of
    // kFsr4AssetNameSize or more means the name was cut.
    const auto put = [](int written) {
        return written >= 0 && written < static_cast<int>(kFsr4AssetNameSize);
    };
    bool fits = put(std::snprintf(out->files[0], kFsr4AssetNameSize,
                                     "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier));
    fits = fits && put(std::snprintf(out->files[13], kFsr4AssetNameSize,
                                         "fsr4_model_v07_i8_%s_%s_post.spv", name, tier));
    // Initializers and pre-pass weights carry no tier in their names, so one file per preset
    // serves the three tiers.
    fits = fits && put(std::snprintf(out->files[14], kFsr4AssetNameSize,
                                         "fsr4_model_v07_i8_%s_initializers.bin", name));
    fits = fits && put(std::snprintf(out->files[15], kFsr4AssetNameSize,
                                         "fsr4_model_v07_i8_%s_pre_weights.bin", name));
    for (uint32_t pass = 1; fits && pass <= 12; ++pass) {
        fits = put(std::snprintf(out->files[pass], kFsr4AssetNameSize,
                                       "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, pass));
    }
    if (!fits) {
        // The record is partly filled at this point, so its contents count only when the result is
        // true.
        return false;
    }
    std::memcpy(out->files[16], "rcas.spv", sizeof("rcas.spv"));
    std::memcpy(out->files[17], "spd_auto_exposure.spv", sizeof("spd_auto_exposure.spv"));
    return true;
}
