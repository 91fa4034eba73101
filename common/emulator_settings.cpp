/*
 * Answers settings questions from environment variables. Most getters read their switch through
 * Flag or Number inside a function-local static, so the first call fixes the answer for the
 * process and later changes to the environment have no effect. The vblank rate and the frame limit
 * are split in two: a rule over the raw text, and a getter that feeds it the variables and keeps
 * the result. The frame limit can also depend on the display callback, which has to be set before
 * the first GetFrameLimit call to count.
 */
#include "common/emulator_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "common/switches.h"

namespace {

// Null until SetDisplayRefreshHz stores a callback; it is read once, while GetFrameLimit computes
// its static.
std::atomic<u32 (*)()> g_display_hz{nullptr};

} // namespace

bool EmulatorSettingsImpl::Flag(Common::Switches::FlagName name, bool default_value) {
    return Common::Switches::Flag(name, default_value);
}

i64 EmulatorSettingsImpl::Number(Common::Switches::NumberName name, i64 default_value) {
    return Common::Switches::Number(name, default_value);
}

// Only an unset variable gives the default. A variable set to an empty string still goes through
// the on/off rule.
bool EmulatorSettingsImpl::FlagOfRuntimeName(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    return value == nullptr ? default_value
                            : Common::Switches::FlagOf(Common::Switches::Rule::OneTy, value);
}

i64 EmulatorSettingsImpl::NumberOfRuntimeName(const char* name, i64 default_value) {
    const char* value = std::getenv(name);
    return value == nullptr ? default_value : Common::Switches::NumberOf(value);
}

bool EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() {
    static const bool enabled =
        Flag("VELMORA_DIRECT_MEMORY_ACCESS", false);
    return enabled;
}

i64 EmulatorSettingsImpl::GetReadbacksMode() {
    static const i64 mode = Number("VELMORA_READBACKS", 1);
    return mode;
}

bool EmulatorSettingsImpl::IsVkHostMarkersEnabled() {
    static const bool enabled = Flag("VELMORA_VK_MARKERS", false);
    return enabled;
}

bool EmulatorSettingsImpl::IsReadbackLinearImagesEnabled() {
    static const bool enabled = Flag("VELMORA_READBACK_LINEAR", false);
    return enabled;
}

bool EmulatorSettingsImpl::IsVkGuestMarkersEnabled() {
    // The same variable as the host markers but a separate static, so the two can be given
    // different switches without touching callers.
    static const bool enabled = Flag("VELMORA_VK_MARKERS", false);
    return enabled;
}

bool EmulatorSettingsImpl::IsNullGPU() {
    static const bool enabled = Flag("VELMORA_NULL_GPU", false);
    return enabled;
}

bool EmulatorSettingsImpl::IsCopyGpuBuffers() {
    static const bool enabled = Flag("VELMORA_COPY_GPU_BUFFERS", false);
    return enabled;
}

s32 EmulatorSettingsImpl::GetGpuId() {
    static const s32 id = static_cast<s32>(Number("VELMORA_GPU_ID", -1));
    return id;
}

bool EmulatorSettingsImpl::IsVkValidationEnabled() {
    static const bool enabled = Flag("VELMORA_VK_VALIDATION", false);
    return enabled;
}

bool EmulatorSettingsImpl::IsPipelineCacheEnabled() {
    static const bool enabled = Flag("VELMORA_PIPELINE_CACHE", true);
    return enabled;
}

u32 EmulatorSettingsImpl::VblankFrequencyOf(const char* vblank_hz) {
    if (vblank_hz == nullptr) {
        return 60;
    }
    // Text that is not a number parses as 0 and so gives 480, just as "0" does; "75" gives 75.
    const long value = std::strtol(vblank_hz, nullptr, 10);
    return value > 0 ? static_cast<u32>(value) : 480;
}

u32 EmulatorSettingsImpl::FrameLimitOf(const char* fps_limit, const char* vblank_hz,
                                       u32 (*display_hz)()) {
    if (fps_limit != nullptr) {
        const long value = std::strtol(fps_limit, nullptr, 10);
        // A set limit wins even at 0, which means no limit, whereas "-1" is passed over and the
        // vblank value below decides.
        if (value >= 0) {
            return static_cast<u32>(value);
        }
    }
    // This must stay the same test that makes VblankFrequencyOf return 480. With "0", a 144 Hz
    // display gives a limit of 120 and a 60 Hz display gives 60.
    if (vblank_hz != nullptr && std::strtol(vblank_hz, nullptr, 10) <= 0) {
        return std::min(display_hz(), 120u);
    }
    return 0;
}

u32 EmulatorSettingsImpl::GetVblankFrequency() {
    static const u32 hz = VblankFrequencyOf(Common::Switches::Text("VELMORA_VBLANK_HZ"));
    return hz;
}

u32 EmulatorSettingsImpl::GetFrameLimit() {
    static const u32 limit = FrameLimitOf(Common::Switches::Text("VELMORA_FPS_LIMIT"),
                                          Common::Switches::Text("VELMORA_VBLANK_HZ"), [] {
                                              // Loaded once into a local, so the null check and
                                              // the call use the same pointer even if another
                                              // thread stores a new one in between.
                                              const auto display_hz = g_display_hz.load();
                                              return display_hz != nullptr ? display_hz() : 60u;
                                          });
    return limit;
}

void EmulatorSettingsImpl::SetDisplayRefreshHz(u32 (*display_hz)()) {
    g_display_hz.store(display_hz);
}

u32 EmulatorSettingsImpl::GetInternalScreenWidth() {
    // Width and height are independent: setting only the width to 1280 leaves the height at 1080.
    static const u32 width =
        static_cast<u32>(Number("VELMORA_INTERNAL_WIDTH", 1920));
    return width;
}

u32 EmulatorSettingsImpl::GetInternalScreenHeight() {
    static const u32 height =
        static_cast<u32>(Number("VELMORA_INTERNAL_HEIGHT", 1080));
    return height;
}
