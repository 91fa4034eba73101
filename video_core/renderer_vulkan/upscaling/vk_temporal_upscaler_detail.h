/*
 * Collects small inline helpers for compute-based upscaling passes: option tests against a runtime
 * bit mask, text parsing, barrier and descriptor builders, and profiler marks. Option tests read
 * the mask again on each call, while the dump settings are read once and then live in one shared
 * object whose counters callers change in place. The descriptor helpers are meant to be chained:
 * an image info is built first and a write then points at it, so the info must stay alive until
 * the write is consumed.
 */
#pragma once

// What the temporal upscaler's files share: the optimisation bits and back-end numbers, barrier
// and descriptor helpers, profiling marks and the frame-dump settings.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gpu/fsr/ffx_vk_portable.h"
#include "gpu/fsr/ffx_vk_portable_kit.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/settings.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_readback.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/texture_cache/texture_cache.h"

#include "common/switches.h"

namespace Vulkan::TemporalDetail {

// runtime_disabled_optimizations bits read here.
inline constexpr u64 UpscalerOff = u64{1} << 24;
inline constexpr u64 JitterOff = u64{1} << 25;
inline constexpr u64 JitterFlip = u64{1} << 26;
inline constexpr u64 ReactiveOff = u64{1} << 27;
inline constexpr u64 ReactiveView = u64{1} << 28;
// Holds a bit position, unlike the masks above, so it must not be passed to Disabled(): 51 taken
// as a mask would test bits 0, 1, 4 and 5.
inline constexpr u32 TaaVariantShift = 51;

inline constexpr s32 UpscalerFsr3 = 1;
inline constexpr s32 UpscalerFsr4 = 2;
inline constexpr s32 UpscalerFsr411 = 3;
inline constexpr s32 UpscalerTaa = 4;
inline constexpr s32 UpscalerDlss = 5;

inline constexpr f32 DefaultFrameMs = 16.666667f;
inline constexpr f32 CameraFar = 3000.0f;
inline constexpr const char* DlssMissing =
    "velmoraport_dlss.dll and nvngx_dlss.dll are not installed";

inline constexpr std::array<u64, 5> UiStartHashes{0x09957251, 0x24042a9b, 0x34e8a281, 0x81d336ce,
                                                  0xa400228b};

inline u64 DisabledBits() {
    return VelmoraRuntime::DisabledOptimizations();
}

inline bool Disabled(u64 bit) {
    return (DisabledBits() & bit) != 0;
}

// Writes the outputs only on success, so callers can preload defaults. "1920x1080" gives 1920 and
// 1080; "1920" converts one number and fails, and a zero side is refused. Text after the second
// number is ignored.
inline bool ParseSize(const char* text, u32& width, u32& height) {
    u32 w = 0;
    u32 h = 0;
    if (text == nullptr || std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

// Reads base 16 with or without a "0x" prefix and stops at the first character that is not a hex
// digit, so "1Fz" gives 31. The output is untouched on failure.
inline bool ParseHex(const char* text, u64& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 16);
    // strtoull returns 0 both for "0" and for text without digits; only the end pointer tells them
    // apart.
    if (end == text) {
        return false;
    }
    value = parsed;
    return true;
}

// Combined formats name both aspects because Vulkan, without separate depth and stencil layouts,
// requires an image barrier on such a format to cover both.
inline vk::ImageAspectFlags DepthAspect(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint || format == vk::Format::eD24UnormS8Uint ||
                   format == vk::Format::eD16UnormS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlagBits::eDepth;
}

// Orders access to memory as a whole and names no image, so it cannot change an image layout or
// transfer queue ownership.
inline void MemoryBarrier(vk::CommandBuffer cmd, vk::PipelineStageFlags2 src_stage,
                          vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                          vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

inline constexpr auto ComputeStage = vk::PipelineStageFlagBits2::eComputeShader;
inline constexpr auto ShaderRW =
    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;

// 32-bit FNV-1a: each byte is XORed in before the multiply, and overflow wraps by design. An empty
// name gives the starting value 2166136261; a null name is not allowed.
inline u32 ProfileLabel(const char* name) {
    u32 hash = 2166136261u;
    for (const char* c = name; *c != '\0'; ++c) {
        // The cast to u8 keeps characters above 127 from being sign-extended into the upper hash
        // bits where char is signed.
        hash = (hash ^ static_cast<u8>(*c)) * 16777619u;
    }
    return hash;
}

// Marks only when the active profiler watches this very scheduler, so work recorded on another
// scheduler adds no marks to its timeline.
inline void Profile(Scheduler& scheduler, u64 label, const char* name) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler != nullptr && &profiler->ProfiledScheduler() == &scheduler) {
        profiler->Mark(label, name);
    }
}

// Storage image access needs the general layout here, so the image must already be in it when the
// shader runs. No sampler is set.
inline vk::DescriptorImageInfo StorageInfo(vk::ImageView view) {
    return {.imageView = view, .imageLayout = vk::ImageLayout::eGeneral};
}

// Leaves the destination set null, which suits push descriptors; for a regular set update the
// caller must fill it in. Only the pointer to the image info is kept.
inline vk::WriteDescriptorSet Write(u32 binding, vk::DescriptorType type,
                                    const vk::DescriptorImageInfo* info) {
    return {
        .dstBinding = binding, .descriptorCount = 1, .descriptorType = type, .pImageInfo = info};
}

// Dump state, read from the environment at first use.
struct DumpSettings {
    std::string dir;
    const char* trigger;
    const char* present_trigger;
    int presents_per_trigger;
    int polls = 0;
    int frames_left = 0;
    int next_frame = 0;
    int presents_left = 0;
    int next_present = 0;

    DumpSettings() {
        const char* d = Common::Switches::Text("VELMORA_DUMP_DIR");
        // An unset and an empty variable both fall back to the default folder.
        dir = d != nullptr && d[0] != '\0' ? d : "out/dump";
        trigger = Common::Switches::Text("VELMORA_DUMP_TRIGGER");
        present_trigger = Common::Switches::Text("VELMORA_PRESENT_DUMP_TRIGGER");
        // Clamped to at least one, so a configured 0 or -3 still gives one present per trigger.
        presents_per_trigger = std::max(
            static_cast<int>(Common::Switches::Number("VELMORA_PRESENT_DUMP_COUNT", 1)), 1);
    }
};

inline DumpSettings& Dumps() {
    // Built on the first call, so later changes to the environment are not seen. C++ makes the
    // construction thread-safe, but not later changes to the counters.
    static DumpSettings settings;
    return settings;
}

// True only if this call deleted something; a missing file or an error gives false without
// throwing.
inline bool RemoveFile(const char* path) {
    std::error_code error;
    return std::filesystem::remove(path, error);
}

// The proxy of a scene slot, viewed in its image's own format.
inline SceneTargets::Binding ReadProxy(SceneTargets& scene_targets, VideoCore::TextureCache& cache,
                                       Common::SlotId slot, vk::PipelineStageFlags2 stage,
                                       vk::AccessFlags2 access) {
    // Only the format is taken from the image; the other view fields keep their defaults.
    VideoCore::ImageViewInfo info;
    info.format = cache.GetImage(slot).info.pixel_format;
    return scene_targets.Read(slot, info, stage, access);
}

} // namespace Vulkan::TemporalDetail
