/*
 * Declares the structs and exported functions with which a caller creates, drives, queries and
 * destroys a v0.7 upscaler. The create, dispatch and query descriptions all begin with the same
 * header, so a function can take a pointer to the header and use its type value to tell which
 * struct follows. The next pointer links descriptions into a chain. The context is passed by
 * pointer to pointer after creation, and it carries the back end's function table together with
 * the state kept between frames.
 */
#pragma once

// The FSR 4 INT8 model v0.7 as a chain of compute passes: owns the upscaler's intermediate
// resources and turns one upscale into constant data and jobs for the FSR 4 back end.
// Results: 0 success, 1 failure, 6 bad parameter.

#include <cstdint>

#include "common/export.h"
#include "gpu/fsr/fsr4_vk_backend.h"

inline constexpr uint64_t kFsr4CreateUpscaleType = 0x00010000;
inline constexpr uint64_t kFsr4DispatchUpscaleType = 0x00010001;
inline constexpr uint64_t kFsr4QueryPhaseCountType = 0x00010004;
inline constexpr uint64_t kFsr4QueryJitterOffsetType = 0x00010005;

inline constexpr int32_t kFsr4V07Ok = 0;
inline constexpr int32_t kFsr4V07Failed = 1;
inline constexpr int32_t kFsr4V07BadParameter = 6;

// Must stay the first member of each description, because callees receive a chain as pointers to
// this header and need the type before they can know the rest of the layout.
struct FfxFsr4Header {
    uint64_t type;
    const FfxFsr4Header* next;
};

struct FfxFsr4UpscaleCreateDescription {
    FfxFsr4Header header;
    uint32_t flags;
    uint32_t max_render_size[2];
    uint32_t max_upscale_size[2];
    const void* message_callback;
};

struct FfxFsr4UpscaleDispatchDescription {
    FfxFsr4Header header;
    VkCommandBuffer command_buffer;
    FfxFsr4Resource color;
    FfxFsr4Resource depth;
    FfxFsr4Resource motion_vectors;
    FfxFsr4Resource exposure;
    FfxFsr4Resource reactive;
    FfxFsr4Resource transparency_composition;
    FfxFsr4Resource output;
    float jitter[2];
    float motion_vector_scale[2];
    uint32_t render_size[2];
    uint32_t upscale_size[2]; // 0 means the maximum
    bool enable_sharpening;
    bool auto_exposure;
    float sharpness;
    float frame_time_delta;
    float pre_exposure; // not above 0 counts as 1
    bool reset;
    float camera_near;
    float camera_far;
    float camera_fov_vertical;
    float view_space_to_meters;
    uint32_t flags;
};

struct FfxFsr4QueryPhaseCount {
    FfxFsr4Header header;
    uint32_t first_width;
    uint32_t second_width;
    // The chain is passed as const, so apart from the int32_t result code an answer can come back
    // only through this pointer.
    int32_t* phase_count;
};

struct FfxFsr4QueryJitterOffset {
    FfxFsr4Header header;
    int32_t index;
    int32_t phase_count;
    float* x;
    float* y;
};

// The back end table is held by value, while the intermediate resources are plain 32-bit numbers
// rather than Vulkan handles, so they mean nothing without that table.
struct FfxFsr4V07Context {
    FfxFsr4BackendInterface backend;
    uint32_t effect_id;
    uint32_t max_render_size[2];
    uint32_t max_upscale_size[2];
    uint32_t flags;
    bool backend_created;
    uint32_t scratch_buffer;
    uint32_t initializer_buffer;
    uint32_t history_color;
    uint32_t history_features[2];
    uint32_t prepass_output;
    uint32_t sharpen_input;
    uint32_t exposure;
    uint32_t spd_counter;
    uint32_t spd_luminance;
    uint32_t history_index;
    float previous_pre_exposure;
    bool previous_auto_exposure;
    bool ready;
};

VELMORA_EXPORT void ffxFsr4V07SetBackendInterface(const FfxFsr4BackendInterface* table);
VELMORA_EXPORT int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out,
                                               const FfxFsr4Header* chain, const void* unused);
VELMORA_EXPORT int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** context, const void* unused);
VELMORA_EXPORT int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4Header* chain);
VELMORA_EXPORT int32_t ffxFsr4V07Query(const void* unused, const FfxFsr4Header* chain);
VELMORA_EXPORT int32_t ffxFsr4V07Configure(const void* unused, const void* chain);
VELMORA_EXPORT int32_t ffxFsr4GetDebugResource(FfxFsr4V07Context** context, uint32_t which,
                                               FfxFsr4Resource* out);

namespace Fsr4 {

// IEEE half precision with the mantissa truncated toward zero.
uint16_t FloatToHalfTruncated(float value);

} // namespace Fsr4
