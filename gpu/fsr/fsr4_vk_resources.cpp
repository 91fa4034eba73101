/*
 * Manages the context's resource table, stages constants, checks and queues jobs, and records the
 * queue into a command buffer. New resources go to the end of the table, and initial buffer data
 * waits in staging buffers until the next recording copies it. Recording has a fixed order:
 * pending uploads, layout transitions, then the jobs as queued, each compute job with a fresh
 * descriptor set from the open slot's pool. Images rest in the general layout between jobs.
 * UnregisterRes later hands the caller's images back and closes the gaps they leave in the table.
 */
#include <cstring>

#include "gpu/fsr/fsr4_vk_image.h"
#include "gpu/fsr/fsr4_vk_internal.h"

namespace Fsr4::Vk {

namespace {

constexpr VkAccessFlags kShaderReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
// Kinds in the table differ from those in the descriptions, where 0 is a buffer and 1 or 2 an
// image; here 0 is an empty entry.
constexpr uint32_t kKindBuffer = 1;
constexpr uint32_t kKindImage = 2;

// Unlisted numbers give VK_FORMAT_UNDEFINED, which CreateRes and RegisterRes refuse, so a format
// needs a case here before an image can use it.
VkFormat KitFormat(uint32_t format) {
    switch (format) {
    case 3:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 4:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 7:
        return VK_FORMAT_R8_UINT;
    case 8:
        return VK_FORMAT_R32_UINT;
    case 10:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case 16:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case 18:
        return VK_FORMAT_R16G16_SFLOAT;
    case 19:
        return VK_FORMAT_R16G16_UINT;
    case 21:
        return VK_FORMAT_R16_SFLOAT;
    case 25:
        return VK_FORMAT_R8_UNORM;
    case 28:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// One level and one layer, all that PassImageInfo gives an image; barriers and clears would miss
// any more.
constexpr VkImageSubresourceRange kColorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                  VkPipelineStageFlags dst) {
    const VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                       nullptr,
                                       src_access,
                                       dst_access,
                                       from,
                                       to,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       image,
                                       kColorRange};
    vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Covers all memory instead of one buffer or image. It changes no layout, which suffices between
// dispatches because images stay in the general layout.
void MemoryBarrier(VkCommandBuffer cmd, VkAccessFlags src_access, VkAccessFlags dst_access,
                   VkPipelineStageFlags src, VkPipelineStageFlags dst) {
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, src_access,
                                  dst_access};
    vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

void TransferToCompute(VkCommandBuffer cmd) {
    MemoryBarrier(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderReadWrite,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

// The index is signed and 64-bit so that both index types pass through unchanged: an int32_t -1
// stays negative and fails the first test, a uint32_t 0xFFFFFFFF stays 4294967295 and fails the
// second.
bool IsBuffer(const FfxFsr4VkContext& ctx, int64_t index) {
    return index >= 0 && index < ctx.resource_count && ctx.resources[index].kind == kKindBuffer &&
           ctx.resources[index].buffer != VK_NULL_HANDLE;
}

// Fills r step by step and returns at the first failure with the handles made so far still in it.
// The caller must then pass r to DestroyResource, as CreateRes does; a handle whose creation
// failed is nulled so that the cleanup skips it.
FfxFsr4Error MakeImage(FfxFsr4VkContext& ctx, VkFormat format, uint32_t width, uint32_t height,
                       FfxFsr4VkResource& r) {
    const VkImageCreateInfo info = PassImageInfo(format, width, height);
    if (vkCreateImage(ctx.device, &info, ctx.allocation_callbacks, &r.image) != VK_SUCCESS) {
        r.image = VK_NULL_HANDLE;
        return kFfxFsr4BackendApiError;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(ctx.device, r.image, &req);
    const int32_t type = FindMemoryType(ctx, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                     static_cast<uint32_t>(type)};
    // The type test must come first: without a matching memory type, alloc holds -1 cast to an
    // index, and the short circuit keeps it from the driver.
    if (type < 0 ||
        vkAllocateMemory(ctx.device, &alloc, ctx.allocation_callbacks, &r.memory) != VK_SUCCESS) {
        r.memory = VK_NULL_HANDLE;
        return kFfxFsr4BackendApiError;
    }
    r.allocation_size = req.size;
    if (vkBindImageMemory(ctx.device, r.image, r.memory, 0) != VK_SUCCESS) {
        return kFfxFsr4BackendApiError;
    }
    const VkImageViewCreateInfo view = PassImageViewInfo(r.image, format);
    if (vkCreateImageView(ctx.device, &view, ctx.allocation_callbacks, &r.view) != VK_SUCCESS) {
        r.view = VK_NULL_HANDLE;
        return kFfxFsr4BackendApiError;
    }
    return kFfxFsr4Ok;
}

// Makes a device-local buffer and, for initial data, a filled staging buffer whose copy RecordJobs
// records later. On failure r is left empty and no upload is queued.
FfxFsr4Error MakeOwnedBuffer(FfxFsr4VkContext& ctx, const FfxFsr4ResourceDescription& d,
                             FfxFsr4VkResource& r) {
    uint64_t size = d.byte_size;
    // Without a byte size the width counts 4-byte elements: 100 gives 400 bytes, and 0 still gives
    // 4 because Vulkan allows no empty buffer. Initial data needs an explicit size, since that is
    // how many bytes are read from it.
    if (size == 0) {
        size = d.width == 0 ? 4 : 4ull * d.width;
        if (d.initial_data) {
            return kFfxFsr4InvalidSize;
        }
    }
    if (d.initial_data && ctx.upload_count >= kFsr4MaxUploads) {
        return kFfxFsr4OutOfRange;
    }
    r.kind = kKindBuffer;
    r.byte_size = size;
    if (MakeBuffer(ctx, size,
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &r.buffer, &r.memory,
                   &r.allocation_size) != VK_SUCCESS) {
        r = {};
        return kFfxFsr4BackendApiError;
    }
    if (!d.initial_data) {
        return kFfxFsr4Ok;
    }
    FfxFsr4VkUpload upload{};
    // CreateRes raises the count only after this returns, so the current count is the index the
    // new buffer will get.
    upload.target = ctx.resource_count;
    upload.bytes = size;
    void* mapped = nullptr;
    // Host-coherent memory lets the memcpy below reach the device without a flush.
    bool ok = MakeBuffer(ctx, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         &upload.staging, &upload.memory,
                         &upload.staging_allocation_size) == VK_SUCCESS;
    ok = ok && vkMapMemory(ctx.device, upload.memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
    if (!ok) {
        // MakeBuffer nulls the handle when it fails, so there is a staging buffer to free only if
        // mapping it failed.
        if (upload.staging) {
            vkDestroyBuffer(ctx.device, upload.staging, ctx.allocation_callbacks);
            vkFreeMemory(ctx.device, upload.memory, ctx.allocation_callbacks);
        }
        DestroyResource(ctx, r);
        return kFfxFsr4BackendApiError;
    }
    std::memcpy(mapped, d.initial_data, size);
    vkUnmapMemory(ctx.device, upload.memory);
    ctx.uploads[ctx.upload_count++] = upload;
    return kFfxFsr4Ok;
}

// Checks one descriptor's resource: an image with a view (external ones must have declared
// `state`), or a buffer with a handle.
bool UsableImage(const FfxFsr4VkContext& ctx, int32_t index, uint32_t state) {
    if (index < 0 || static_cast<uint32_t>(index) >= ctx.resource_count) {
        return false;
    }
    const FfxFsr4VkResource& r = ctx.resources[index];
    // The state limits only registered images; owned ones may be bound either way. An image
    // declared as 0x2 fails the sampled check, because 0x2 & 0x4 is 0.
    return r.kind == kKindImage && r.view != VK_NULL_HANDLE &&
           (!r.external || (r.declared_state & state) != 0);
}

// Collects the descriptors of one set for a single update. Writes are packed in the order they are
// added, while images and buffers are indexed by binding. The writes point into this object's own
// arrays, so it must not be copied or go out of scope before the update.
struct DescriptorWrites {
    VkWriteDescriptorSet writes[kFsr4Bindings];
    VkDescriptorImageInfo images[kFsr4Bindings];
    VkDescriptorBufferInfo buffers[kFsr4Bindings];
    bool written[kFsr4Bindings];
    uint32_t count;

    void Add(VkDescriptorSet set, uint32_t binding, VkDescriptorType type) {
        // There is no bounds check: callers add each binding at most once, which keeps count
        // within the 44 entries.
        VkWriteDescriptorSet& w = writes[count++];
        w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        w.pImageInfo = &images[binding];
        w.pBufferInfo = &buffers[binding];
        written[binding] = true;
    }
    void Image(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view) {
        images[binding] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        Add(set, binding, type);
    }
    void Buffer(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                VkDeviceSize offset, VkDeviceSize range) {
        buffers[binding] = {buffer, offset, range};
        Add(set, binding, type);
        writes[count - 1].pImageInfo = nullptr;
    }
};

// Fills the set of a full-layout pass from the job's slots. Values for bindings the pass does not
// use are skipped, and a used binding still empty at the end, other than 35, fails the job. The
// checks all come before the update, so a failure writes nothing to the set.
FfxFsr4Error WriteFullDs(FfxFsr4VkContext& ctx, const FfxFsr4VkPipeline& p, uint32_t pass,
                         const FfxFsr4GpuJob& job, VkDescriptorSet set) {
    if (!set) {
        return kFfxFsr4OutOfRange;
    }
    // The counts index fixed arrays in the job, so they are bounded before any loop. Read buffers
    // belong to the other layout and must be absent here.
    if (job.sampled_count > kFsr4SampledSlots || job.storage_count > kFsr4StorageSlots ||
        job.read_count != 0 || job.storage_buffer_count > 1 || job.constant_count > 2) {
        return kFfxFsr4OutOfRange;
    }
    DescriptorWrites w{};
    for (uint32_t j = 0; j < job.sampled_count; ++j) {
        const int32_t index = job.sampled_images[j];
        if (index == -1 || !p.binding_used[j]) {
            continue;
        }
        if (!UsableImage(ctx, index, kFsr4StateComputeRead)) {
            return kFfxFsr4InvalidArgument;
        }
        w.Image(set, j, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, ctx.resources[index].view);
    }
    for (uint32_t j = 0; j < job.storage_count; ++j) {
        const int32_t index = job.storage_images[j];
        const uint32_t binding = 21 + j;
        if (index == -1 || !p.binding_used[binding]) {
            continue;
        }
        // Slot 11 is binding 32, a storage image only in the sharpening pass.
        if (!UsableImage(ctx, index, kFsr4StateUnorderedAccess) ||
            (binding == 32 && pass != 14)) {
            return kFfxFsr4InvalidArgument;
        }
        w.Image(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, ctx.resources[index].view);
    }
    if (job.storage_buffer_count == 1) {
        if (job.storage_buffer_slot != kFsr4StorageBufferSlot ||
            !IsBuffer(ctx, job.storage_buffer)) {
            return kFfxFsr4InvalidArgument;
        }
        if (p.binding_used[32]) {
            // Pass 14 takes a storage image at binding 32, so a buffer there would have the wrong
            // descriptor type.
            if (pass == 14 || w.written[32]) {
                return kFfxFsr4InvalidArgument;
            }
            w.Buffer(set, 32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                     ctx.resources[job.storage_buffer].buffer, 0, VK_WHOLE_SIZE);
        }
    }
    for (uint32_t i = 0; i < job.constant_count; ++i) {
        const FfxFsr4ConstantRange& range = job.constant_buffers[i];
        // The offset is tested alone first so that the sum cannot wrap: a 64-bit offset near the
        // maximum would otherwise come back small and pass.
        if (range.offset > kFsr4ConstantBufferBytes || range.size == 0 ||
            range.offset + range.size > kFsr4ConstantBufferBytes) {
            return kFfxFsr4InvalidSize;
        }
        const uint32_t binding = i == 0 ? 43 : 34;
        if (p.binding_used[binding]) {
            // The mask leaves every offset that passed the check unchanged, since 0x180000 is
            // below 0x1FFFFF.
            w.Buffer(set, binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ctx.constant_buffer,
                     range.offset & 0x1FFFFF, range.size);
        }
    }
    for (uint32_t binding = 0; binding < kFsr4Bindings; ++binding) {
        if (binding != 35 && p.binding_used[binding] && !w.written[binding]) {
            return kFfxFsr4InvalidArgument;
        }
    }
    if (w.count == 0) {
        return kFfxFsr4InvalidArgument;
    }
    vkUpdateDescriptorSets(ctx.device, w.count, w.writes, 0, nullptr);
    return kFfxFsr4Ok;
}

// Fills a set of storage buffers, read buffers at bindings 0 and 1 and write buffers at 2 and 3.
// Both counts must be 2 even if the pass uses fewer bindings, but an index is checked only where
// its binding is used.
FfxFsr4Error WriteModelDs(FfxFsr4VkContext& ctx, const FfxFsr4VkPipeline& p,
                          const FfxFsr4GpuJob& job, VkDescriptorSet set) {
    if (job.read_count != 2 || job.write_count != 2) {
        return kFfxFsr4InvalidArgument;
    }
    const int32_t indices[4] = {job.read_buffers[0], job.read_buffers[1], job.write_buffers[0],
                                job.write_buffers[1]};
    DescriptorWrites w{};
    for (uint32_t binding = 0; binding < 4; ++binding) {
        if (!p.binding_used[binding]) {
            continue;
        }
        if (!IsBuffer(ctx, indices[binding])) {
            return kFfxFsr4InvalidArgument;
        }
        w.Buffer(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                 ctx.resources[indices[binding]].buffer, 0, VK_WHOLE_SIZE);
    }
    if (w.count == 0) {
        return kFfxFsr4InvalidArgument;
    }
    vkUpdateDescriptorSets(ctx.device, w.count, w.writes, 0, nullptr);
    return kFfxFsr4Ok;
}

// Records one dispatch with its own descriptor set. Every failure returns before a command is
// recorded for the job. The caller keeps timed across jobs as the number of timestamps written
// after dispatches so far.
FfxFsr4Error RecordCompute(FfxFsr4VkContext& ctx, uint32_t slot, const FfxFsr4GpuJob& job,
                           VkCommandBuffer cmd, uint32_t& timed) {
    if (job.pipeline < 1 || job.pipeline > kFsr4Passes) {
        return kFfxFsr4InvalidArgument;
    }
    const uint32_t pass = static_cast<uint32_t>(job.pipeline - 1);
    const FfxFsr4VkPipeline& p = ctx.pipelines[pass];
    if (!p.pipeline || !p.layout || !p.set_layout) {
        return kFfxFsr4BackendApiError;
    }
    // Each job needs a new set, because one that an earlier dispatch in this command buffer uses
    // must not be rewritten before that work has finished.
    const VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                            nullptr, ctx.pools[slot], 1, &p.set_layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) {
        return kFfxFsr4BackendApiError;
    }
    const FfxFsr4Error written =
        p.full_layout ? WriteFullDs(ctx, p, pass, job, set) : WriteModelDs(ctx, p, job, set);
    if (written != kFfxFsr4Ok) {
        return written;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0,
                            nullptr);
    vkCmdDispatch(cmd, job.dispatch[0], job.dispatch[1], job.dispatch[2]);
    // The slot's first query holds the start time, so the third timed dispatch in slot 1, with
    // timed at 2, writes query 33 + 1 + 2 = 36. Dispatches after the 32nd still run, but without a
    // timestamp.
    if (ctx.query_pool && timed < kFsr4MaxTimedPasses) {
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, ctx.query_pool,
                            slot * kFsr4QueriesPerSlot + 1 + timed);
        ctx.timed_pass_index[slot][timed++] = pass;
    }
    // The next dispatch may read what this one wrote; without the barrier the two could overlap on
    // the device.
    MemoryBarrier(cmd, VK_ACCESS_SHADER_WRITE_BIT, kShaderReadWrite,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return kFfxFsr4Ok;
}

// Clears a whole resource: a buffer to zeros, an image to the job's clear value. An image must
// already be in the general layout, which RecordJobs sees to before the first job.
FfxFsr4Error RecordClear(FfxFsr4VkContext& ctx, const FfxFsr4GpuJob& job, VkCommandBuffer cmd) {
    if (job.clear_target >= ctx.resource_count) {
        return kFfxFsr4InvalidArgument;
    }
    const FfxFsr4VkResource& r = ctx.resources[job.clear_target];
    if (r.kind == kKindBuffer && r.buffer) {
        vkCmdFillBuffer(cmd, r.buffer, 0, VK_WHOLE_SIZE, 0);
        TransferToCompute(cmd);
        return kFfxFsr4Ok;
    }
    if (r.kind != kKindImage || !r.image) {
        return kFfxFsr4InvalidArgument;
    }
    // The clear needs the transfer layout and has to wait for earlier dispatches that use the
    // image. The second barrier restores the general layout, which the descriptors name.
    ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 kShaderReadWrite, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue value{};
    std::memcpy(value.float32, job.clear_value, sizeof(value.float32));
    vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                         &kColorRange);
    ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, kShaderReadWrite, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return kFfxFsr4Ok;
}

// Records everything queued into cmd and needs an open slot, which ExecuteJobs checks. Uploads and
// transitions come first because any job may use those buffers and images. It stops at the first
// failing job, and commands recorded before that stay in cmd.
FfxFsr4Error RecordJobs(FfxFsr4VkContext& ctx, VkCommandBuffer cmd) {
    const uint32_t slot = static_cast<uint32_t>(ctx.open_slot);
    bool uploaded = false;
    for (uint32_t i = 0; i < ctx.upload_count; ++i) {
        FfxFsr4VkUpload& upload = ctx.uploads[i];
        if (upload.recorded) {
            continue;
        }
        if (!IsBuffer(ctx, upload.target)) {
            return kFfxFsr4InvalidArgument;
        }
        const VkBufferCopy region{0, 0, upload.bytes};
        vkCmdCopyBuffer(cmd, upload.staging, ctx.resources[upload.target].buffer, 1, &region);
        // The copy is recorded once, but the staging buffer must outlive it, so the upload takes
        // the slot's fence value for RetireUploads to compare.
        upload.recorded = 1;
        upload.fence_value = ctx.slots[slot].fence_value;
        uploaded = true;
    }
    if (uploaded) {
        MemoryBarrier(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }
    for (uint32_t i = 0; i < ctx.resource_count; ++i) {
        FfxFsr4VkResource& r = ctx.resources[i];
        // A transition from the undefined layout may discard the contents, so it is done once per
        // image; clearing the flag lets the image keep its data between frames.
        if (r.kind == kKindImage && !r.external && r.needs_initial_transition) {
            ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                         kShaderReadWrite, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            r.needs_initial_transition = 0;
        }
    }
    for (uint32_t i = 0; i < ctx.resource_count; ++i) {
        FfxFsr4VkResource& r = ctx.resources[i];
        if (r.kind != kKindImage || !r.external || !r.tracked) {
            continue;
        }
        // An undefined image has no contents to preserve, so its barrier waits for nothing and
        // ignores the declared stage and access.
        const bool undefined = r.current_layout == VK_IMAGE_LAYOUT_UNDEFINED;
        ImageBarrier(cmd, r.image, static_cast<VkImageLayout>(r.current_layout),
                     VK_IMAGE_LAYOUT_GENERAL, undefined ? 0 : r.current_access, kShaderReadWrite,
                     undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT} : r.current_stage,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        r.current_layout = VK_IMAGE_LAYOUT_GENERAL;
        r.current_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        r.current_access = kShaderReadWrite;
        r.transitioned = 1;
    }
    if (ctx.query_pool) {
        // Queries must be reset before they are written again. Only this slot's 33 are, which
        // leaves the results of the other slots readable.
        vkCmdResetQueryPool(cmd, ctx.query_pool, slot * kFsr4QueriesPerSlot, kFsr4QueriesPerSlot);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, ctx.query_pool,
                            slot * kFsr4QueriesPerSlot);
    }
    uint32_t timed = 0;
    for (uint32_t i = 0; i < ctx.job_count; ++i) {
        const FfxFsr4GpuJob& job = ctx.jobs[i];
        FfxFsr4Error result = kFfxFsr4Ok;
        if (job.type == kFsr4JobCompute) {
            result = RecordCompute(ctx, slot, job, cmd, timed);
        } else if (job.type == kFsr4JobCopy) {
            // Checked again after ScheduleJob because DestroyRes can empty an entry between the
            // two calls.
            if (!IsBuffer(ctx, job.copy_source) || !IsBuffer(ctx, job.copy_destination)) {
                result = kFfxFsr4InvalidArgument;
            } else {
                const VkBufferCopy region{job.copy_source_offset, job.copy_destination_offset,
                                          job.copy_bytes};
                vkCmdCopyBuffer(cmd, ctx.resources[job.copy_source].buffer,
                                ctx.resources[job.copy_destination].buffer, 1, &region);
                TransferToCompute(cmd);
            }
        } else if (job.type == kFsr4JobClear) {
            result = RecordClear(ctx, job, cmd);
        } else {
            result = kFfxFsr4InvalidEnum;
        }
        if (result != kFfxFsr4Ok) {
            ctx.timed_passes[slot] = timed;
            return result;
        }
    }
    ctx.timed_passes[slot] = timed;
    return kFfxFsr4Ok;
}

} // Anonymous namespace

// Takes the first type, in the device's order, that the mask allows and that has at least the
// wanted properties; extra ones do not matter. A mask of binary 110 skips type 0 and tries types 1
// and 2.
int32_t FindMemoryType(const FfxFsr4VkContext& ctx, uint32_t type_bits,
                       VkMemoryPropertyFlags properties) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(ctx.physical_device, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & properties) == properties) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Creates a buffer with its own memory, bound at offset 0. If a Vulkan step fails, everything made
// so far is released and the buffer handle is null, so callers clean up only their other objects.
// The allocation size is the driver's figure, which may exceed the size asked for.
VkResult MakeBuffer(FfxFsr4VkContext& ctx, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags properties, VkBuffer* buffer, VkDeviceMemory* memory,
                    uint64_t* allocation_size) {
    if (size == 0 || !buffer || !memory || !allocation_size) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                  nullptr,
                                  0,
                                  size,
                                  usage,
                                  VK_SHARING_MODE_EXCLUSIVE,
                                  0,
                                  nullptr};
    VkResult result = vkCreateBuffer(ctx.device, &info, ctx.allocation_callbacks, buffer);
    if (result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(ctx.device, *buffer, &req);
    const int32_t type = FindMemoryType(ctx, req.memoryTypeBits, properties);
    if (type < 0) {
        vkDestroyBuffer(ctx.device, *buffer, ctx.allocation_callbacks);
        *buffer = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                     static_cast<uint32_t>(type)};
    result = vkAllocateMemory(ctx.device, &alloc, ctx.allocation_callbacks, memory);
    if (result == VK_SUCCESS) {
        result = vkBindBufferMemory(ctx.device, *buffer, *memory, 0);
        if (result != VK_SUCCESS) {
            vkFreeMemory(ctx.device, *memory, ctx.allocation_callbacks);
        }
    }
    if (result != VK_SUCCESS) {
        vkDestroyBuffer(ctx.device, *buffer, ctx.allocation_callbacks);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return result;
    }
    *allocation_size = req.size;
    return VK_SUCCESS;
}

// Also cleans up half-made resources, since null handles are skipped. The view goes before its
// image, and the memory after the objects bound to it. The device must have finished with an owned
// resource, because its handles are destroyed at once.
void DestroyResource(FfxFsr4VkContext& ctx, FfxFsr4VkResource& r) {
    if (!r.external) {
        if (r.view) {
            vkDestroyImageView(ctx.device, r.view, ctx.allocation_callbacks);
        }
        if (r.image) {
            vkDestroyImage(ctx.device, r.image, ctx.allocation_callbacks);
        }
        if (r.buffer) {
            vkDestroyBuffer(ctx.device, r.buffer, ctx.allocation_callbacks);
        }
        if (r.memory) {
            vkFreeMemory(ctx.device, r.memory, ctx.allocation_callbacks);
        }
    }
    r = {};
}

// Frees staging buffers whether or not their copies were recorded, so no recorded copy may still
// be pending on the device.
void DestroyUploads(FfxFsr4VkContext& ctx) {
    for (uint32_t i = 0; i < ctx.upload_count; ++i) {
        vkDestroyBuffer(ctx.device, ctx.uploads[i].staging, ctx.allocation_callbacks);
        vkFreeMemory(ctx.device, ctx.uploads[i].memory, ctx.allocation_callbacks);
        ctx.uploads[i] = {};
    }
    ctx.upload_count = 0;
}

void RetireUploads(FfxFsr4VkContext& ctx, uint64_t completed_value) {
    for (uint32_t i = 0; i < ctx.upload_count;) {
        FfxFsr4VkUpload& upload = ctx.uploads[i];
        if (!upload.recorded || upload.fence_value > completed_value) {
            ++i;
            continue;
        }
        vkDestroyBuffer(ctx.device, upload.staging, ctx.allocation_callbacks);
        vkFreeMemory(ctx.device, upload.memory, ctx.allocation_callbacks);
        // The last entry fills the gap, and i stays put so that it is examined next. Take an
        // upload with fence value 5, an unrecorded one and one with 4, and a completed value of 5:
        // the first and third are freed, and the unrecorded one ends up at index 0.
        upload = ctx.uploads[--ctx.upload_count];
        ctx.uploads[ctx.upload_count] = {};
    }
}

// Adds the driver's allocation sizes for the constant buffer, the owned resources and the staging
// buffers still held. Registered resources are the caller's memory and are left out.
FfxFsr4Error GetEffectGpuMemUsage(FfxFsr4Table* table, uint32_t, uint64_t* out) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !out) {
        return kFfxFsr4InvalidPointer;
    }
    uint64_t total = ctx->constant_allocation_size;
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        if (!ctx->resources[i].external) {
            total += ctx->resources[i].allocation_size;
        }
    }
    for (uint32_t i = 0; i < ctx->upload_count; ++i) {
        total += ctx->uploads[i].staging_allocation_size;
    }
    out[0] = total;
    out[1] = 0;
    return kFfxFsr4Ok;
}

// Builds the resource in the entry just past the table's end and raises the count only on success,
// so the next call reuses the entry of a failed one. Entries emptied by DestroyRes are not reused.
// After the pointer check, a failure leaves *index at 0xFFFFFFFF.
FfxFsr4Error CreateRes(FfxFsr4Table* table, const FfxFsr4ResourceDescription* d, uint32_t,
                       uint32_t* index) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !d || !index) {
        return kFfxFsr4InvalidPointer;
    }
    *index = 0xFFFFFFFF;
    if (ctx->resource_count >= kFsr4MaxResources) {
        return kFfxFsr4OutOfRange;
    }
    FfxFsr4VkResource& r = ctx->resources[ctx->resource_count];
    r = {};
    if (d->kind > 2) {
        return kFfxFsr4InvalidEnum;
    }
    if (d->kind == 0) {
        const FfxFsr4Error made = MakeOwnedBuffer(*ctx, *d, r);
        if (made != kFfxFsr4Ok) {
            return made;
        }
    } else {
        const VkFormat format = KitFormat(d->surface_format);
        // Only kind 2 must have a height; a kind 1 image without one becomes a single row.
        if (format == VK_FORMAT_UNDEFINED || d->width == 0 || (d->kind == 2 && d->height == 0)) {
            return kFfxFsr4InvalidArgument;
        }
        const uint32_t height = d->height > 1 ? d->height : 1;
        r.kind = kKindImage;
        r.format = format;
        r.width = d->width;
        r.height = height;
        if (MakeImage(*ctx, format, d->width, height, r) != kFfxFsr4Ok) {
            DestroyResource(*ctx, r);
            return kFfxFsr4BackendApiError;
        }
        r.needs_initial_transition = 1;
    }
    *index = ctx->resource_count++;
    return kFfxFsr4Ok;
}

// Adds a caller's buffer or image without taking ownership. An image's view must already be among
// the external image states, which supply the VkImage and the layouts to start from and return to.
FfxFsr4Error RegisterRes(FfxFsr4Table* table, const FfxFsr4Resource* resource, uint32_t,
                         uint32_t* index) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !index) {
        return kFfxFsr4InvalidPointer;
    }
    *index = 0xFFFFFFFF;
    // Nothing to register is not an error: the index stays 0xFFFFFFFF, which becomes -1, the mark
    // of an empty slot, in a job's int32_t fields.
    if (!resource || resource->handle == 0) {
        return kFfxFsr4Ok;
    }
    if (ctx->resource_count >= kFsr4MaxResources) {
        return kFfxFsr4OutOfRange;
    }
    FfxFsr4VkResource r{};
    r.external = 1;
    const FfxFsr4ResourceInfo& info = resource->description;
    if (info.type == 0) {
        if (info.width == 0) {
            return kFfxFsr4InvalidSize;
        }
        r.kind = kKindBuffer;
        r.buffer = reinterpret_cast<VkBuffer>(resource->handle);
        r.byte_size = info.width;
    } else if (info.type <= 2) {
        const VkFormat format = KitFormat(info.surface_format);
        if (info.width == 0 || format == VK_FORMAT_UNDEFINED ||
            (info.type == 2 && info.height == 0)) {
            return kFfxFsr4InvalidArgument;
        }
        const auto view = reinterpret_cast<VkImageView>(resource->handle);
        const FfxFsr4VkExternalImageState* state = nullptr;
        for (uint32_t i = 0; i < ctx->external_image_count; ++i) {
            if (ctx->external_images[i].view == view) {
                state = &ctx->external_images[i];
            }
        }
        if (!state) {
            return kFfxFsr4InvalidArgument;
        }
        r.kind = kKindImage;
        r.image = state->image;
        r.view = view;
        r.format = format;
        r.width = info.width;
        r.height = info.height > 1 ? info.height : 1;
        r.declared_state = resource->state;
        r.current_layout = state->current_layout;
        r.current_stage = state->current_stage;
        r.current_access = state->current_access;
        r.final_layout = state->final_layout;
        r.final_stage = state->final_stage;
        r.final_access = state->final_access;
        r.tracked = 1;
    } else {
        return kFfxFsr4InvalidEnum;
    }
    ctx->resources[ctx->resource_count] = r;
    *index = ctx->resource_count++;
    return kFfxFsr4Ok;
}

// Fills in only the handle; the description and state stay zero, and a bad index gives a zeroed
// record.
FfxFsr4Resource GetRes(FfxFsr4Table* table, uint32_t index) {
    FfxFsr4Resource out{};
    const FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || index >= ctx->resource_count) {
        return out;
    }
    const FfxFsr4VkResource& r = ctx->resources[index];
    out.handle = r.kind == kKindImage ? reinterpret_cast<uint64_t>(r.view)
                                      : reinterpret_cast<uint64_t>(r.buffer);
    return out;
}

// Ends the use of registered resources: records the barriers that hand their images back, packs
// the owned entries together and drops the queued jobs that cannot follow. Indices of registered
// resources are invalid afterwards.
FfxFsr4Error UnregisterRes(FfxFsr4Table* table, VkCommandBuffer cmd, uint32_t) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !cmd) {
        return kFfxFsr4InvalidPointer;
    }
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        FfxFsr4VkResource& r = ctx->resources[i];
        // An image that was registered but not moved by RecordJobs is still in the caller's layout
        // and needs no barrier.
        if (r.kind == kKindImage && r.external && r.tracked && r.transitioned) {
            ImageBarrier(cmd, r.image, static_cast<VkImageLayout>(r.current_layout),
                         static_cast<VkImageLayout>(r.final_layout), r.current_access,
                         r.final_access, r.current_stage, r.final_stage);
            r.current_layout = r.final_layout;
            r.current_stage = r.final_stage;
            r.current_access = r.final_access;
            r.transitioned = 0;
        }
    }
    // Owned resources keep their order; kept clears follow them to their new index.
    uint32_t remap[kFsr4MaxResources];
    uint32_t owned = 0;
    // With entries owned, registered, owned, remap becomes 0, 0xFFFFFFFF, 1 and the third entry
    // moves to index 1. Packing in place works because owned never passes i. An entry emptied by
    // DestroyRes counts as owned and keeps its place.
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        if (ctx->resources[i].external) {
            remap[i] = 0xFFFFFFFF;
            continue;
        }
        remap[i] = owned;
        ctx->resources[owned++] = ctx->resources[i];
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < ctx->job_count; ++i) {
        FfxFsr4GpuJob& job = ctx->jobs[i];
        // Compute and copy jobs are dropped, as they may name entries that are gone or renumbered.
        // The old resource_count bounds the lookup in remap, so it is lowered only after this
        // loop.
        if (job.type == kFsr4JobClear && job.clear_target < ctx->resource_count &&
            remap[job.clear_target] != 0xFFFFFFFF) {
            job.clear_target = remap[job.clear_target];
            ctx->jobs[kept++] = job;
        }
    }
    ctx->job_count = kept;
    for (uint32_t i = owned; i < ctx->resource_count; ++i) {
        ctx->resources[i] = {};
    }
    ctx->resource_count = owned;
    return kFfxFsr4Ok;
}

FfxFsr4Error RegStaticRes(FfxFsr4Table*, const void*, uint32_t) {
    return kFfxFsr4Ok;
}

// Reports every image as type 2, even one created as kind 1. A bad index or an emptied entry gives
// an all-zero record, whose type reads as a buffer; its depth of 0 tells it from a live resource,
// which has 1.
FfxFsr4ResourceInfo GetResDesc(FfxFsr4Table* table, uint32_t index) {
    FfxFsr4ResourceInfo out{};
    const FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || index >= ctx->resource_count) {
        return out;
    }
    const FfxFsr4VkResource& r = ctx->resources[index];
    if (r.kind == kKindImage) {
        out.type = 2;
        out.width = r.width;
        out.height = r.height;
    } else if (r.kind == kKindBuffer) {
        out.type = 0;
        out.width = static_cast<uint32_t>(r.byte_size);
        out.height = 1;
    } else {
        return out;
    }
    out.depth = 1;
    out.mip_count = 1;
    return out;
}

// Empties the entry but leaves it in the table, so that the other indices stay valid.
FfxFsr4Error DestroyRes(FfxFsr4Table* table, uint32_t index) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    if (index >= ctx->resource_count) {
        return kFfxFsr4OutOfRange;
    }
    DestroyResource(*ctx, ctx->resources[index]);
    return kFfxFsr4Ok;
}

FfxFsr4Error MapRes(FfxFsr4Table* table, uint32_t index, void** out) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !out) {
        return kFfxFsr4InvalidPointer;
    }
    // Registered buffers are refused as well, because their record holds no memory.
    if (index >= ctx->resource_count || ctx->resources[index].kind != kKindBuffer ||
        !ctx->resources[index].memory) {
        return kFfxFsr4InvalidArgument;
    }
    if (vkMapMemory(ctx->device, ctx->resources[index].memory, 0, VK_WHOLE_SIZE, 0, out) !=
        VK_SUCCESS) {
        return kFfxFsr4BackendApiError;
    }
    return kFfxFsr4Ok;
}

FfxFsr4Error UnmapRes(FfxFsr4Table* table, uint32_t index) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    if (index >= ctx->resource_count || ctx->resources[index].kind != kKindBuffer ||
        !ctx->resources[index].memory) {
        return kFfxFsr4InvalidArgument;
    }
    // Vulkan allows this only for memory that is mapped, so each call needs a successful MapRes
    // before it.
    vkUnmapMemory(ctx->device, ctx->resources[index].memory);
    return kFfxFsr4Ok;
}

// Copies the data into the open slot's part of the mapped buffer. The returned offset counts from
// the start of the whole buffer, which is how WriteFullDs reads a job's constant ranges.
FfxFsr4Error StageCbuf(FfxFsr4Table* table, const void* data, uint32_t bytes,
                       FfxFsr4ConstantBuffer* out) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !data || !out) {
        return kFfxFsr4InvalidPointer;
    }
    if (bytes == 0 || bytes > kFsr4SlotConstantBytes) {
        return kFfxFsr4InvalidSize;
    }
    if (ctx->open_slot < 0) {
        return kFfxFsr4InvalidArgument;
    }
    FfxFsr4VkFrameSlot& slot = ctx->slots[ctx->open_slot];
    // Rounds up to 256, the largest uniform buffer offset alignment Vulkan lets a device require.
    // With 300 bytes used, (300 + 255) & ~255 gives 512, which in slot 1 is 524288 + 512 = 524800
    // from the start of the buffer. The fit test below therefore counts the padding too.
    const uint64_t offset = (static_cast<uint64_t>(slot.constant_bytes_used) + 255) & ~255ull;
    if (offset + bytes > kFsr4SlotConstantBytes) {
        return kFfxFsr4OutOfRange;
    }
    const uint64_t absolute = static_cast<uint64_t>(ctx->open_slot) * kFsr4SlotConstantBytes + offset;
    std::memcpy(ctx->constant_mapped + absolute, data, bytes);
    slot.constant_bytes_used = static_cast<uint32_t>(offset + bytes);
    out->offset = absolute;
    out->reserved = 0;
    out->size = bytes;
    return kFfxFsr4Ok;
}

// Builds no pipeline: it works out which pass is meant and returns a handle to one the context
// already holds. The description's index counts only if the name is null or gives no pass.
FfxFsr4Error CreatePipeline(FfxFsr4Table* table, const FfxFsr4PassDescription* pass_description,
                            const FfxFsr4PipelineDescription* description, uint32_t,
                            FfxFsr4PipelineState* out) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!table || !out || !description) {
        return kFfxFsr4InvalidPointer;
    }
    // Cleared before the remaining checks so that a later failure leaves the handle at 0, which
    // ScheduleJob refuses.
    std::memset(out, 0, sizeof(*out));
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    const wchar_t* name = description->name;
    uint64_t pass = description->index;
    // The order decides when a name holds several of these words: one with both PRE and POST is
    // pass 0. Digits are not looked at once a word has matched.
    if (name && std::wcsstr(name, L"PRE")) {
        pass = 0;
    } else if (name && std::wcsstr(name, L"POST")) {
        pass = 13;
    } else if (name && std::wcsstr(name, L"RCAS")) {
        pass = 14;
    } else if (name && std::wcsstr(name, L"SPD")) {
        pass = 15;
    } else if (name) {
        size_t end = std::wcslen(name);
        size_t start = end;
        // Walks back over at most nine trailing digits, which keeps the number small. A name
        // ending in _12 gives pass 12, and one without a digit at its end leaves the index in
        // place.
        while (start > 0 && name[start - 1] >= L'0' && name[start - 1] <= L'9' && end - start < 9) {
            --start;
        }
        if (start < end) {
            pass = 0;
            for (size_t i = start; i < end; ++i) {
                pass = pass * 10 + static_cast<uint64_t>(name[i] - L'0');
            }
        }
    }
    if (pass > 15) {
        return kFfxFsr4InvalidArgument;
    }
    if (!ctx->shaders[pass].code || !ctx->pipelines[pass].pipeline) {
        return kFfxFsr4BackendApiError;
    }
    out->handle = pass + 1;
    if (pass_description) {
        out->uav_texture_count = pass_description->uav_texture_count;
        out->srv_texture_count = pass_description->srv_texture_count;
        out->srv_buffer_count = pass_description->srv_buffer_count;
        out->uav_buffer_count = pass_description->uav_buffer_count;
        out->constant_buffer_count = pass_description->constant_buffer_count;
    } else {
        // Without a description the counts are those WriteModelDs insists on.
        out->srv_buffer_count = 2;
        out->uav_buffer_count = 2;
    }
    return kFfxFsr4Ok;
}

// Only forgets the handle; the Vulkan pipeline stays in the context, and CreatePipeline can hand
// it out again.
FfxFsr4Error DestroyPipeline(FfxFsr4Table* table, FfxFsr4PipelineState* state) {
    if (!ContextOf(table) || !state) {
        return kFfxFsr4InvalidPointer;
    }
    state->handle = 0;
    return kFfxFsr4Ok;
}

// Checks a job and copies it into the queue, so the caller may reuse its record. Descriptor slots
// and constant ranges are not checked until ExecuteJobs records the job, so a job accepted here
// can still fail there.
FfxFsr4Error ScheduleJob(FfxFsr4Table* table, const FfxFsr4GpuJob* job) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || !job) {
        return kFfxFsr4InvalidPointer;
    }
    if (job->type == kFsr4JobCompute) {
        if (job->pipeline < 1 || job->pipeline > kFsr4Passes ||
            !ctx->shaders[job->pipeline - 1].code || !ctx->pipelines[job->pipeline - 1].pipeline ||
            job->dispatch[0] == 0 || job->dispatch[1] == 0 || job->dispatch[2] == 0) {
            return kFfxFsr4InvalidArgument;
        }
    } else if (job->type == kFsr4JobCopy) {
        // In 64 bits: an offset near 2^32 must not wrap past the end check.
        if (!IsBuffer(*ctx, job->copy_source) || !IsBuffer(*ctx, job->copy_destination) ||
            job->copy_bytes == 0 ||
            uint64_t{job->copy_source_offset} + job->copy_bytes >
                ctx->resources[job->copy_source].byte_size ||
            uint64_t{job->copy_destination_offset} + job->copy_bytes >
                ctx->resources[job->copy_destination].byte_size) {
            return kFfxFsr4InvalidArgument;
        }
    } else if (job->type == kFsr4JobClear) {
        if (job->clear_target >= ctx->resource_count ||
            ctx->resources[job->clear_target].kind == 0) {
            return kFfxFsr4InvalidArgument;
        }
    } else {
        return kFfxFsr4InvalidEnum;
    }
    if (ctx->job_count >= kFsr4MaxJobs) {
        return kFfxFsr4OutOfRange;
    }
    ctx->jobs[ctx->job_count++] = *job;
    return kFfxFsr4Ok;
}

// Empties the queue and closes the slot even when recording fails, so jobs are not recorded twice
// and no constants can be staged until a slot is open again. Without an open slot the jobs are
// dropped with an error.
FfxFsr4Error ExecuteJobs(FfxFsr4Table* table, VkCommandBuffer cmd) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    if (!cmd) {
        // Without a command buffer the jobs are dropped, but the slot stays open.
        ctx->job_count = 0;
        return kFfxFsr4InvalidPointer;
    }
    FfxFsr4Error result = kFfxFsr4InvalidArgument;
    if (ctx->open_slot >= 0) {
        result = RecordJobs(*ctx, cmd);
    }
    ctx->job_count = 0;
    ctx->open_slot = -1;
    return result;
}

FfxFsr4Error SwapChain(FfxFsr4Table*, const void*) {
    return kFfxFsr4Ok;
}

void RegCbAlloc(FfxFsr4Table*, const void*) {}

} // namespace Fsr4::Vk
