/*
 * Declares the records, limits and function table through which a caller drives the back end, and
 * the one context that holds its state. Resources get an index in a fixed table; queued jobs name
 * resources by that index and pipelines by a number counted from 1. Constants can be staged and
 * jobs recorded only while a frame slot is open, and executing the queue closes it. Registered
 * resources are released last, because that step records the barriers that return their images to
 * the layout the caller asked for.
 */
#pragma once

// The FSR 4 Vulkan back end: builds the model's compute passes and runs the jobs that the model
// provider queues, in up to three frame slots. Its context lives at the start of a scratch block
// the caller provides. Plain records and C functions; table operations return the kit's codes.

#include <cstdint>
#include <cwchar>

#include <vulkan/vulkan.h>

#include "common/export.h"

using FfxFsr4Error = uint32_t;

inline constexpr FfxFsr4Error kFfxFsr4Ok = 0;
inline constexpr FfxFsr4Error kFfxFsr4InvalidPointer = 0x80000000;
inline constexpr FfxFsr4Error kFfxFsr4InvalidSize = 0x80000002;
inline constexpr FfxFsr4Error kFfxFsr4InvalidEnum = 0x80000009;
inline constexpr FfxFsr4Error kFfxFsr4InvalidArgument = 0x8000000A;
inline constexpr FfxFsr4Error kFfxFsr4OutOfRange = 0x8000000B;
inline constexpr FfxFsr4Error kFfxFsr4BackendApiError = 0x8000000D;

inline constexpr uint32_t kFsr4Passes = 16;
inline constexpr uint32_t kFsr4Bindings = 44;
inline constexpr uint32_t kFsr4FrameSlots = 3;
// Each frame slot has its own range of the one constant buffer, so frames do not overwrite each
// other's constants: slot 1 starts at 0x80000, slot 2 at 0x100000, and the whole buffer is
// 0x180000 bytes.
inline constexpr uint32_t kFsr4SlotConstantBytes = 0x80000;
inline constexpr uint32_t kFsr4ConstantBufferBytes = kFsr4SlotConstantBytes * kFsr4FrameSlots;
inline constexpr uint32_t kFsr4MaxResources = 192;
inline constexpr uint32_t kFsr4MaxExternalImages = 8;
inline constexpr uint32_t kFsr4MaxJobs = 96;
inline constexpr uint32_t kFsr4MaxUploads = 32;
// One timestamp before the jobs plus one after each of up to 32 timed dispatches, so slot 2 uses
// queries 66 to 98. Change it together with kFsr4MaxTimedPasses.
inline constexpr uint32_t kFsr4QueriesPerSlot = 33;
inline constexpr uint32_t kFsr4MaxTimedPasses = 32;
inline constexpr uint32_t kFsr4EffectUpscale = 22;
// Must be large enough for an FfxFsr4VkContext; the static_assert after that record stops the
// build if its tables outgrow this.
inline constexpr uint64_t kFsr4ScratchBytes = 7'088'896;

// Kit resource states.
inline constexpr uint32_t kFsr4StateUnorderedAccess = 0x2;
// The states are bits: a registered image declared as 0x6 can be bound both as a sampled and as a
// storage image, one declared as 0x4 only as a sampled one.
inline constexpr uint32_t kFsr4StateComputeRead = 0x4;

struct FfxFsr4VkShaderModule {
    const uint32_t* code;
    uint64_t code_size;
    const char* entry_point;
};

struct FfxFsr4VkCreateDescription {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocation_callbacks;
    FfxFsr4VkShaderModule shaders[kFsr4Passes];
    const void* initializer;
    uint64_t initializer_size;
    const void* pre_pass_weights;
    uint64_t pre_pass_weights_size;
    void* scratch;
    uint64_t scratch_size;
};

// The state a caller's image arrives in and the state to leave it in. RegisterRes finds the entry
// by its view and copies it into the resource record, so the entry must exist before the image is
// registered.
struct FfxFsr4VkExternalImageState {
    uint32_t size;
    uint32_t reserved;
    VkImage image;
    VkImageView view;
    VkImageLayout current_layout;
    VkPipelineStageFlags current_stage;
    VkAccessFlags current_access;
    VkImageLayout final_layout;
    VkPipelineStageFlags final_stage;
    VkAccessFlags final_access;
};
static_assert(sizeof(FfxFsr4VkExternalImageState) == 48);

// Argument of cbCreateRes. kind 0 buffer (width counts 4-byte elements), 1 or 2 image.
struct FfxFsr4ResourceDescription {
    uint32_t kind;
    uint32_t surface_format;
    uint32_t width;
    uint32_t height;
    const void* initial_data;
    uint64_t byte_size;
};

// Description of a resource: type 0 buffer (width is the byte size), 1 or 2 image.
struct FfxFsr4ResourceInfo {
    uint32_t type;
    uint32_t surface_format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t mip_count;
    uint32_t flags;
    uint32_t usage;
};
static_assert(sizeof(FfxFsr4ResourceInfo) == 32);

// handle: a VkBuffer, or the VkImageView of an image.
struct FfxFsr4Resource {
    uint64_t handle;
    FfxFsr4ResourceInfo description;
    uint32_t state;
    uint32_t reserved;
};
static_assert(sizeof(FfxFsr4Resource) == 48);

struct FfxFsr4ConstantBuffer {
    uint64_t offset;
    uint64_t reserved;
    uint32_t size;
};

struct FfxFsr4PassDescription {
    uint32_t srv_texture_count;
    uint32_t uav_texture_count;
    uint32_t srv_buffer_count;
    uint32_t uav_buffer_count;
    uint32_t constant_buffer_count;
};

// The pass is found by name ("PRE", "POST", "RCAS", "SPD", or a trailing number), else by index.
struct FfxFsr4PipelineDescription {
    const wchar_t* name;
    uint32_t index;
};

struct FfxFsr4PipelineState {
    // The pass index plus one, so that a zeroed record names no pass; jobs carry it in their
    // pipeline field.
    uint64_t handle;
    uint32_t uav_texture_count;
    uint32_t srv_texture_count;
    uint32_t srv_buffer_count;
    uint32_t uav_buffer_count;
    uint32_t constant_buffer_count;
    // Pads the record to its fixed size: the handle and the five counts before it take 8 + 20 = 28
    // bytes.
    uint8_t reserved[69'728 - 28];
};
static_assert(sizeof(FfxFsr4PipelineState) == 69'728);

struct FfxFsr4DeviceCaps {
    uint32_t shader_model;
    uint32_t reserved0;
    uint8_t fp16;
    uint8_t int8_dot_product;
    uint8_t reserved1[10];
};
static_assert(sizeof(FfxFsr4DeviceCaps) == 20);

inline constexpr uint32_t kFsr4JobClear = 0;
inline constexpr uint32_t kFsr4JobCopy = 1;
inline constexpr uint32_t kFsr4JobCompute = 2;
inline constexpr uint32_t kFsr4SampledSlots = 21;
inline constexpr uint32_t kFsr4StorageSlots = 13;
inline constexpr uint32_t kFsr4StorageBufferSlot = 11;

struct FfxFsr4ConstantRange {
    uint64_t offset;
    uint32_t size;
};

// One queued job. Compute resource slots hold resource indices, -1 for none: sampled slot j is
// binding j, storage slot j binding 21 + j, the storage buffer binding 32; the first constant
// range binding 43, the second binding 34.
struct FfxFsr4GpuJob {
    uint32_t type;
    uint32_t clear_target;
    // Used for images only; a buffer is filled with zeros whatever this holds.
    float clear_value[4];
    uint32_t copy_source;
    uint32_t copy_source_offset;
    uint32_t copy_destination;
    uint32_t copy_destination_offset;
    uint32_t copy_bytes;
    uint64_t pipeline;
    uint32_t dispatch[3];
    int32_t sampled_images[kFsr4SampledSlots];
    uint32_t sampled_count;
    int32_t storage_images[kFsr4StorageSlots];
    uint32_t storage_count;
    int32_t storage_buffer;
    uint32_t storage_buffer_slot;
    uint32_t storage_buffer_count;
    // For passes without the full layout: the read buffers become bindings 0 and 1, the write
    // buffers 2 and 3, and both counts must be 2.
    int32_t read_buffers[2];
    uint32_t read_count;
    int32_t write_buffers[2];
    uint32_t write_count;
    FfxFsr4ConstantRange constant_buffers[2];
    uint32_t constant_count;
};

struct FfxFsr4BackendInterface;
using FfxFsr4Table = FfxFsr4BackendInterface;

struct FfxFsr4BackendInterface {
    uint32_t (*cbGetSDKVersion)(FfxFsr4Table*);
    // Writes two 64-bit values, the total in bytes and then zero, so out needs room for both.
    FfxFsr4Error (*cbGetEffectGpuMemUsage)(FfxFsr4Table*, uint32_t effect_id, uint64_t* out);
    FfxFsr4Error (*cbCreateBackendCtx)(FfxFsr4Table*, uint32_t effect, const void* bindless,
                                       uint32_t* effect_id);
    FfxFsr4Error (*cbGetDeviceCaps)(FfxFsr4Table*, FfxFsr4DeviceCaps* out);
    FfxFsr4Error (*cbDestroyBackendCtx)(FfxFsr4Table*, uint32_t effect_id);
    FfxFsr4Error (*cbCreateRes)(FfxFsr4Table*, const FfxFsr4ResourceDescription*,
                                uint32_t effect_id, uint32_t* index);
    FfxFsr4Error (*cbRegisterRes)(FfxFsr4Table*, const FfxFsr4Resource*, uint32_t effect_id,
                                  uint32_t* index);
    FfxFsr4Resource (*cbGetRes)(FfxFsr4Table*, uint32_t index);
    // The command buffer must run after the jobs, since this records the barriers that hand
    // registered images back. Owned resources that stood after a registered one get a lower index.
    FfxFsr4Error (*cbUnregisterRes)(FfxFsr4Table*, VkCommandBuffer, uint32_t effect_id);
    FfxFsr4Error (*cbRegStaticRes)(FfxFsr4Table*, const void*, uint32_t effect_id);
    FfxFsr4ResourceInfo (*cbGetResDesc)(FfxFsr4Table*, uint32_t index);
    FfxFsr4Error (*cbDestroyRes)(FfxFsr4Table*, uint32_t index);
    FfxFsr4Error (*cbMapRes)(FfxFsr4Table*, uint32_t index, void** out);
    FfxFsr4Error (*cbUnmapRes)(FfxFsr4Table*, uint32_t index);
    FfxFsr4Error (*cbStageCbuf)(FfxFsr4Table*, const void* data, uint32_t bytes,
                                FfxFsr4ConstantBuffer* out);
    FfxFsr4Error (*cbCreatePipeline)(FfxFsr4Table*, const FfxFsr4PassDescription*,
                                     const FfxFsr4PipelineDescription*, uint32_t effect_id,
                                     FfxFsr4PipelineState* out);
    FfxFsr4Error (*cbDestroyPipeline)(FfxFsr4Table*, FfxFsr4PipelineState*);
    FfxFsr4Error (*cbScheduleJob)(FfxFsr4Table*, const FfxFsr4GpuJob*);
    FfxFsr4Error (*cbExecuteJobs)(FfxFsr4Table*, VkCommandBuffer);
    FfxFsr4Error (*cbSwapChain)(FfxFsr4Table*, const void*);
    void (*cbRegCbAlloc)(FfxFsr4Table*, const void*);
    void* scratch;
    uint64_t scratch_size;
    void* context;
};

struct FfxFsr4VkFrameSlot {
    // Copied to the uploads recorded in this slot; their staging buffers are freed once a
    // completed value reaches it.
    uint64_t fence_value;
    // Counted from the start of the slot's own range, not from the start of the buffer.
    uint32_t constant_bytes_used;
    uint32_t active;
};

// One entry of the resource table. A kind of 0 marks an emptied entry, which keeps its index but
// is refused by the job checks.
struct FfxFsr4VkResource {
    uint32_t kind; // 1 buffer, 2 image
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t byte_size;
    VkImage image;
    VkImageView view;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    uint64_t allocation_size;
    // Set for resources the caller owns: DestroyResource leaves their handles alone, and their
    // memory field stays null.
    uint32_t external;
    // Set when an owned image is created and cleared once RecordJobs has moved it out of the
    // undefined layout.
    uint32_t needs_initial_transition;
    uint32_t declared_state;
    uint32_t current_layout;
    uint32_t current_stage;
    uint32_t current_access;
    uint32_t final_layout;
    uint32_t final_stage;
    uint32_t final_access;
    uint32_t tracked;
    // Set when RecordJobs moves a registered image to the general layout, so that UnregisterRes
    // hands back only images that were moved.
    uint32_t transitioned;
};

struct FfxFsr4VkUpload {
    VkBuffer staging;
    VkDeviceMemory memory;
    uint32_t target;
    uint64_t bytes;
    uint64_t staging_allocation_size;
    // Until this is set the staging buffer has to stay, whatever value has completed, and
    // fence_value means nothing yet.
    uint32_t recorded;
    uint64_t fence_value;
};

struct FfxFsr4VkPipeline {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    // Nonzero selects WriteFullDs for the pass's descriptors, zero the four storage buffers of
    // WriteModelDs.
    uint32_t full_layout;
    uint32_t binding_used[kFsr4Bindings];
};

struct FfxFsr4VkContext {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocation_callbacks;
    VkDescriptorPool pools[kFsr4FrameSlots];
    VkSampler sampler;
    VkBuffer constant_buffer;
    VkDeviceMemory constant_memory;
    uint8_t* constant_mapped;
    FfxFsr4VkFrameSlot slots[kFsr4FrameSlots];
    // Indexes the slots and descriptor pools, or is -1 when no slot is open, so test it before
    // use.
    int32_t open_slot;
    uint64_t constant_allocation_size;
    FfxFsr4VkResource resources[kFsr4MaxResources];
    // Includes emptied entries, which stay counted so that the indices after them do not move.
    uint32_t resource_count;
    FfxFsr4VkExternalImageState external_images[kFsr4MaxExternalImages];
    uint32_t external_image_count;
    FfxFsr4VkPipeline pipelines[kFsr4Passes];
    FfxFsr4GpuJob jobs[kFsr4MaxJobs];
    uint32_t job_count;
    FfxFsr4VkUpload uploads[kFsr4MaxUploads];
    uint32_t upload_count;
    FfxFsr4VkShaderModule shaders[kFsr4Passes];
    void* initializer;
    uint64_t initializer_size;
    void* pre_pass_weights;
    uint64_t pre_pass_weights_size;
    uint32_t shader_float16;
    uint32_t shader_int8;
    uint32_t shader_integer_dot_product;
    uint32_t compute_derivatives;
    VkQueryPool query_pool;
    float timestamp_period;
    uint32_t timed_passes[kFsr4FrameSlots];
    // Entry k names the pass timed by query slot * 33 + 1 + k.
    uint32_t timed_pass_index[kFsr4FrameSlots][kFsr4MaxTimedPasses];
    double pass_milliseconds[kFsr4MaxTimedPasses];
    uint32_t pass_samples[kFsr4MaxTimedPasses];
    uint64_t profiled_frames;
};
static_assert(sizeof(FfxFsr4VkContext) <= kFsr4ScratchBytes);

VELMORA_EXPORT uint64_t ffxFsr4VkGetScratchMemorySize();
VELMORA_EXPORT VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderModule* module,
                                                      uint32_t pass);
VELMORA_EXPORT VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateDescription* description,
                                               FfxFsr4BackendInterface* out);
VELMORA_EXPORT void ffxFsr4VkDestroyContext(void* context);
VELMORA_EXPORT VkResult ffxFsr4VkBeginFrame(const FfxFsr4BackendInterface* table,
                                            uint64_t fence_value);
VELMORA_EXPORT VkResult ffxFsr4VkRetireFrame(const FfxFsr4BackendInterface* table,
                                             uint64_t completed_value);
VELMORA_EXPORT VkResult ffxFsr4VkSetExternalImageState(const FfxFsr4BackendInterface* table,
                                                       const FfxFsr4VkExternalImageState* state);
VELMORA_EXPORT VkImage ffxFsr4VkGetImage(const FfxFsr4BackendInterface* table, uint32_t index);
VELMORA_EXPORT uint32_t ffxFsr4VkGetWidth(const FfxFsr4BackendInterface* table, uint32_t index);
VELMORA_EXPORT uint32_t ffxFsr4VkGetHeight(const FfxFsr4BackendInterface* table, uint32_t index);
VELMORA_EXPORT uint32_t ffxFsr4VkNeedsInitialTransition(const FfxFsr4BackendInterface* table,
                                                        uint32_t index);
VELMORA_EXPORT void ffxFsr4VkMarkImageInitialized(const FfxFsr4BackendInterface* table,
                                                  uint32_t index);
VELMORA_EXPORT const void* ffxFsr4VkGetModelInitializer(const FfxFsr4BackendInterface* table,
                                                        uint64_t* size);
VELMORA_EXPORT const void* ffxFsr4VkGetPrePassWeights(const FfxFsr4BackendInterface* table,
                                                      uint64_t* size);

namespace Fsr4 {

// Lets tests run the FSR 4 paths on a device without INT8 dot products and compute-shader
// derivatives; never set by the product.
void SetFeatureGateOverrideForTests(bool on);
bool FeatureGateOverridden();

} // namespace Fsr4
