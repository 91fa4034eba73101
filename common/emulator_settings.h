#pragma once

#include "common/switches.h"
#include "common/types.h"

// Readers of the VELMORA_ environment switches. They cache nothing: every caller keeps its
// value in a function-local static on first use.
struct EmulatorSettingsImpl {
    // The switch under its own on/off rule.
    static bool Flag(Common::Switches::FlagName name, bool default_value);
    // strtol base 10; an empty or non-numeric value gives 0, not the default.
    static i64 Number(Common::Switches::NumberName name, i64 default_value);
    // For a variable named only at run time: on when the value's first character is '1', 't'
    // or 'y'; the number rule above.
    static bool FlagOfRuntimeName(const char* name, bool default_value);
    static i64 NumberOfRuntimeName(const char* name, i64 default_value);
    // VELMORA_DIRECT_MEMORY_ACCESS, read once per process.
    static bool IsDirectMemoryAccessEnabled();
    // VELMORA_READBACKS (default 1), read once per process.
    static i64 GetReadbacksMode();
    // VELMORA_VK_MARKERS, read once per process: host debug-utils labels.
    static bool IsVkHostMarkersEnabled();
    // VELMORA_READBACK_LINEAR, read once per process.
    static bool IsReadbackLinearImagesEnabled();
    // VELMORA_VK_MARKERS again, read once per process: the guest's debug markers.
    static bool IsVkGuestMarkersEnabled();
    // VELMORA_NULL_GPU, read once per process: the command processor never gets the rasterizer.
    static bool IsNullGPU();
    // VELMORA_COPY_GPU_BUFFERS, read once per process.
    static bool IsCopyGpuBuffers();
    // VELMORA_GPU_ID (default -1: the automatic choice), read once per process.
    static s32 GetGpuId();
    // VELMORA_VK_VALIDATION, read once per process.
    static bool IsVkValidationEnabled();
    // VELMORA_PIPELINE_CACHE (default on), read once per process: the pipeline store and the
    // driver pipeline-binary files.
    static bool IsPipelineCacheEnabled();

    // VELMORA_VBLANK_HZ, read once per process: 60 when unset, 480 for a value that is not
    // above 0.
    static u32 GetVblankFrequency();
    // VELMORA_FPS_LIMIT when set to 0 or more, else the display's refresh rate (at most 120) when
    // VELMORA_VBLANK_HZ asks for 480, else 0 (no limit); read once per process.
    static u32 GetFrameLimit();
    // How GetFrameLimit reads the display's refresh rate, set by the window once it has a
    // display; until then the display counts as 60 Hz.
    static void SetDisplayRefreshHz(u32 (*display_hz)());
    // VELMORA_INTERNAL_WIDTH and VELMORA_INTERNAL_HEIGHT (1920 x 1080), read once per process.
    static u32 GetInternalScreenWidth();
    static u32 GetInternalScreenHeight();

    // The two rules above over the variables' values (null: unset); display_hz is asked only
    // when the rule needs it.
    static u32 VblankFrequencyOf(const char* vblank_hz);
    static u32 FrameLimitOf(const char* fps_limit, const char* vblank_hz, u32 (*display_hz)());
};
