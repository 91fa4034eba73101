/*
 * Declares the operations behind the function table together with the helpers they share with the
 * context code. The operations receive the table and reach the common state through its context
 * pointer, while the helpers take the context itself. Allocation and release go through the same
 * few helpers, so ownership is decided in one place.
 */
#pragma once

// Shared between the FSR 4 back end's context code and its resource and job operations.

#include "gpu/fsr/fsr4_vk_backend.h"

namespace Fsr4::Vk {

// Null both for a null table and for a table without a context, so an operation needs to test only
// the result.
inline FfxFsr4VkContext* ContextOf(const FfxFsr4BackendInterface* table) {
    return table ? static_cast<FfxFsr4VkContext*>(table->context) : nullptr;
}

// An exclusive buffer bound to the first memory type with all the properties.
VkResult MakeBuffer(FfxFsr4VkContext& ctx, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags properties, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint64_t* allocation_size);
// First memory type of the mask with all the properties, or -1.
int32_t FindMemoryType(const FfxFsr4VkContext& ctx, uint32_t type_bits,
                       VkMemoryPropertyFlags properties);
// A registered resource loses only its record; its handles stay with the caller.
void DestroyResource(FfxFsr4VkContext& ctx, FfxFsr4VkResource& resource);
void DestroyUploads(FfxFsr4VkContext& ctx);
// Frees an upload only if its copy was recorded and its fence value is at most completed_value;
// the others stay in the list.
void RetireUploads(FfxFsr4VkContext& ctx, uint64_t completed_value);

FfxFsr4Error GetEffectGpuMemUsage(FfxFsr4Table*, uint32_t, uint64_t* out);
FfxFsr4Error CreateRes(FfxFsr4Table*, const FfxFsr4ResourceDescription*, uint32_t, uint32_t*);
FfxFsr4Error RegisterRes(FfxFsr4Table*, const FfxFsr4Resource*, uint32_t, uint32_t*);
FfxFsr4Resource GetRes(FfxFsr4Table*, uint32_t index);
FfxFsr4Error UnregisterRes(FfxFsr4Table*, VkCommandBuffer, uint32_t);
FfxFsr4Error RegStaticRes(FfxFsr4Table*, const void*, uint32_t);
FfxFsr4ResourceInfo GetResDesc(FfxFsr4Table*, uint32_t index);
FfxFsr4Error DestroyRes(FfxFsr4Table*, uint32_t index);
FfxFsr4Error MapRes(FfxFsr4Table*, uint32_t index, void** out);
FfxFsr4Error UnmapRes(FfxFsr4Table*, uint32_t index);
FfxFsr4Error StageCbuf(FfxFsr4Table*, const void* data, uint32_t bytes,
                       FfxFsr4ConstantBuffer* out);
FfxFsr4Error CreatePipeline(FfxFsr4Table*, const FfxFsr4PassDescription*,
                            const FfxFsr4PipelineDescription*, uint32_t, FfxFsr4PipelineState*);
FfxFsr4Error DestroyPipeline(FfxFsr4Table*, FfxFsr4PipelineState*);
FfxFsr4Error ScheduleJob(FfxFsr4Table*, const FfxFsr4GpuJob*);
FfxFsr4Error ExecuteJobs(FfxFsr4Table*, VkCommandBuffer);
FfxFsr4Error SwapChain(FfxFsr4Table*, const void*);
void RegCbAlloc(FfxFsr4Table*, const void*);

} // namespace Fsr4::Vk
