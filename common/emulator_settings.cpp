#include "common/emulator_settings.h"

#include <cstdlib>

bool EmulatorSettingsImpl::Flag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

i64 EmulatorSettingsImpl::Number(const char* name, i64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return std::strtol(value, nullptr, 10);
}

bool EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() {
    static const bool enabled = Flag("VELMORA_DIRECT_MEMORY_ACCESS", false);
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
