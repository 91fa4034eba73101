#pragma once

// Dispatch sizes, scratch size, model presets and asset names of the FSR 4 INT8 model v0.7.
// Pure functions over plain records.

#include <cstdint>

#include "common/export.h"

struct FfxFsr4Dispatch {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

// Entry 0 the pre pass, 1 to 12 the model passes, 13 the post pass, 14 sharpening.
struct FfxFsr4Dot4Schedule {
    uint32_t width8;
    uint32_t height8;
    FfxFsr4Dispatch dispatch[15];
};

struct FfxFsr4SpdSchedule {
    uint32_t groups_x;
    uint32_t groups_y;
    uint32_t groups_z;
    uint32_t work_groups;
    uint32_t mips;
};

inline constexpr uint32_t kFsr4AssetFiles = 18;
inline constexpr uint32_t kFsr4AssetNameSize = 96;

// Files: 0 pre, 1-12 passes, 13 post, 14 initializers, 15 pre-pass weights, 16 rcas, 17 spd.
struct FfxFsr4V07AssetSet {
    uint32_t preset;
    char tier[5];
    char files[kFsr4AssetFiles][kFsr4AssetNameSize];
};

VELMORA_EXPORT bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height,
                                             FfxFsr4Dot4Schedule* out);
VELMORA_EXPORT bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height,
                                            FfxFsr4SpdSchedule* out);
VELMORA_EXPORT uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height);
VELMORA_EXPORT uint8_t ffxFsr4SelectModelPreset(uint32_t render_size, uint32_t output_size,
                                                bool dynamic_resolution);
VELMORA_EXPORT const char* ffxFsr4ModelPresetName(uint32_t preset);
VELMORA_EXPORT const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height);
VELMORA_EXPORT bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height,
                                            FfxFsr4V07AssetSet* out);
