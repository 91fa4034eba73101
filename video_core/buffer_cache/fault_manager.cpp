/*
 * Turns the page bits that shaders set in a GPU buffer into buffer cache requests.
 * ProcessFaultBuffer records a compute pass that writes the faulting addresses into one slot of a
 * mapped ring, and defers ParseSlot for that slot. ParseSlot merges the addresses into ranges and
 * calls ObtainBuffer for each. slot_ticks links the two halves: a nonzero tick marks a slot whose
 * parse is still to come, and such a slot must not be cleared before it.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <cstring>
#include <limits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/host_shaders/fault_buffer_process_comp.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace VideoCore {

namespace {

vk::BufferMemoryBarrier2 WholeBufferBarrier(vk::Buffer buffer, vk::PipelineStageFlags2 src_stage,
                                            vk::AccessFlags2 src_access,
                                            vk::PipelineStageFlags2 dst_stage,
                                            vk::AccessFlags2 dst_access) {
    return vk::BufferMemoryBarrier2{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .buffer = buffer,
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
}

} // namespace

// The fault buffer holds one bit per caching page, hence the division by 8: 1,048,576 pages take
// 131,072 bytes. The download buffer is 8 slots of 8192 bytes, 64 KiB in all.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 caching_pagebits,
                           u64 caching_page_count_)
    : scheduler{&scheduler_}, buffer_cache{&buffer_cache_},
      caching_page_size{u64{1} << caching_pagebits}, caching_page_count{caching_page_count_},
      fault_buffer_size{caching_page_count_ / 8},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, ""},
      download_buffer{instance, 0, NumSlots * SlotSize, MemoryType::HostCached, ""},
      device{instance.GetDevice()}, deferred_target{std::make_shared<DeferredTarget>()} {
    deferred_target->manager = this;
    Vulkan::SetObjectName(device, fault_buffer.Handle(), "Fault Buffer");

    constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eStorageBuffer};
    layout = Vulkan::CreatePushDescriptorLayout(device, types, "vk::Result=", "vk::Result=");
    // The map entries below read this array by byte offset: constant 0 is the page shift at byte
    // 0, constant 1 the slot's entry count, 1024, at byte 4.
    const std::array<u32, 2> constants{caching_pagebits, MaxPageFaults};
    const std::array entries{
        vk::SpecializationMapEntry{.constantID = 0, .offset = 0, .size = sizeof(u32)},
        vk::SpecializationMapEntry{.constantID = 1, .offset = 4, .size = sizeof(u32)},
    };
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(entries.size()),
        .pMapEntries = entries.data(),
        .dataSize = sizeof(constants),
        .pData = constants.data(),
    };
    pipeline = Vulkan::CreateComputePipeline(device, FAULT_BUFFER_PROCESS_COMP,
                                             layout.pipeline_layout, &specialization,
                                             "Fault Buffer Parser", "vk::Result=");
    Vulkan::SetObjectName(device, pipeline, "Fault Buffer Parser Pipeline");

    // Shaders only ever set bits, so the buffer starts out clear.
    scheduler->Record([buffer = fault_buffer.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, VK_WHOLE_SIZE, 0);
        // Orders the fill before later shader access; without it the fill could wipe bits that
        // shaders had already set.
        const vk::BufferMemoryBarrier2 barrier = WholeBufferBarrier(
            buffer, vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &barrier});
    });
}

FaultManager::~FaultManager() {
    {
        // Waits for a parse running on another thread and turns later ones into no-ops. This has
        // to come before the members go away, because ParseSlot uses the download buffer and
        // slot_ticks.
        std::scoped_lock lock{deferred_target->mutex};
        deferred_target->manager = nullptr;
    }
    device.destroyPipeline(pipeline);
    layout.Destroy(device);
}

void FaultManager::ProcessFaultBuffer() {
    const u32 slot = current_slot;
    // With 8 slots, the ninth pass comes back to slot 0. If that slot's parse has not run yet,
    // wait for the GPU and let the scheduler run its pending operations, or the memset below would
    // erase addresses not yet read.
    if (slot_ticks[slot] != 0) {
        scheduler->Wait(slot_ticks[slot]);
        scheduler->PopPendingOperations();
    }
    u8* const slot_data = download_buffer.MappedData() + slot * SlotSize;
    // The slot starts with a count of 0, and the flush makes the zeros visible to the device if
    // the mapped memory is not coherent.
    std::memset(slot_data, 0, SlotSize);
    download_buffer.Flush(slot * SlotSize, SlotSize);

    // Vulkan does not allow a compute dispatch inside a render pass.
    scheduler->EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    const vk::BufferMemoryBarrier2 before = WholeBufferBarrier(
        fault_buffer.Handle(), vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderRead);
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &before});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    const vk::DescriptorBufferInfo input{
        .buffer = fault_buffer.Handle(), .offset = 0, .range = fault_buffer_size};
    const vk::DescriptorBufferInfo output{
        .buffer = download_buffer.Handle(), .offset = slot * SlotSize, .range = SlotSize};
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &input},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &output},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout.pipeline_layout, 0,
                                writes);
    // One group per 64 words of 32 page bits, rounded up: 4128 pages are 129 words, and (129 + 63)
    // >> 6 gives 3 groups.
    cmdbuf.dispatch((static_cast<u32>(caching_page_count >> 5) + 63) >> 6, 1, 1);
    const vk::BufferMemoryBarrier2 after = WholeBufferBarrier(
        fault_buffer.Handle(), vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderWrite);
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &after});

    // The operation holds its own reference to the target, which can therefore outlive the
    // manager. slot_data points into the download buffer, so it is used only after the check under
    // the lock.
    scheduler->DeferOperation([target = deferred_target, slot_data, slot] {
        std::scoped_lock lock{target->mutex};
        if (target->manager != nullptr) {
            target->manager->ParseSlot(slot_data, slot);
        }
    });
    slot_ticks[slot] = scheduler->CurrentTick();
    current_slot = (slot + 1) % NumSlots;
}

void FaultManager::ParseSlot(const u8* slot_data, u32 slot) {
    download_buffer.Invalidate(slot * SlotSize, SlotSize);
    fault_ranges.Clear();
    u32 count = 0;
    std::memcpy(&count, slot_data, sizeof(count));
    // The clamp keeps the reads inside the slot when the count is larger: the last entry read is
    // 1023, at bytes 8184 to 8191.
    const u32 entries = std::min(count, MaxPageFaults - 1);
    for (u32 i = 1; i <= entries; ++i) {
        u64 address = 0;
        std::memcpy(&address, slot_data + i * sizeof(u64), sizeof(address));
        // Neighbouring pages merge: with 16 KiB pages, faults at 0x10000 and 0x14000 become one
        // range of 0x8000 bytes and one ObtainBuffer call.
        fault_ranges.Add(address, caching_page_size);
        LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", address);
    }
    fault_ranges.ForEach([this](VAddr start, VAddr end) {
        ASSERT_MSG(end - start <= std::numeric_limits<u32>::max(), "Buffer size is too large");
        buffer_cache->ObtainBuffer(start, static_cast<u32>(end - start), false, false);
    });
    // Lets ProcessFaultBuffer take the slot again without waiting.
    slot_ticks[slot] = 0;
}

} // namespace VideoCore
