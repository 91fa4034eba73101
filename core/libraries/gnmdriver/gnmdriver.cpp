// Submission to the command processor, compute queues, graphics-core events and the library's
// registration.

#include "core/libraries/gnmdriver/gnmdriver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/init_sequences.h"
#include "core/libraries/gnmdriver/submission_gate.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/base/platform.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/sdl_window.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"

// Made by RegisterLib and destroyed by ShutDown. The presenter is built with a raw pointer to this
// object, so the pointer must be set before the presenter exists.
std::unique_ptr<AmdGpu::Corvane> corvane;
std::unique_ptr<Vulkan::Presenter> presenter;

namespace Libraries::GnmDriver {

// The game's compiled SDK version, read once in RegisterLib and 0 if that query fails.
// PerformSubmit uses it to choose the init sequence.
u32 sdk_version = 0;

namespace {

// Lock order: m_submit_lock before the gate's own lock. Both outlive the command processor.
std::mutex m_submit_lock;
// Closed by sceGnmSubmitDone while the GPU still has work, and opened again from the GpuIdle
// interrupt. Submissions and doorbells wait on it.
SubmissionGate gate;
// False: the next submission first sends the init sequence. Guarded by m_submit_lock.
bool send_init_packet = false;

// Per virtual compute queue: the ring offset in dwords handed to the command processor so far.
// Changed by doorbells under m_submit_lock, and reset by a new mapping.
std::array<std::atomic<u32>, MaxComputeQueues> asc_next_offs_dw{};

// In dwords this is 0x3FFFFC / 4 = 1,048,575, or 2^20 - 1. A buffer of exactly this size is
// accepted.
constexpr u32 MaxSubmitBytes = 0x3FFFFC;

// Adding and deleting graphics-core events: the interrupt controller takes one handler per queue
// and interrupt.
std::mutex eq_events_mutex;

// Workloads begun and not yet ended.
std::atomic<u32> open_workloads{0};

// The checks both kinds of submission make before the command processor copies anything: the
// four arrays for count entries (the constant-buffer ones when given), and every buffer in the
// game's memory for its size.
bool BuffersValid(u32 count, const void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                  const void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    using Kernel::GuestReadable;
    using Kernel::GuestReadsArray;
    if (!GuestReadsArray(dcb_gpu_addrs, count) || !GuestReadsArray(dcb_sizes_in_bytes, count)) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return false;
    }
    // Only sizes without addresses are refused. Addresses without sizes pass, and each constant
    // buffer then counts as empty, here and in PerformSubmit.
    if (count >= 1 && ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return false;
    }
    if ((ccb_gpu_addrs != nullptr && !GuestReadsArray(ccb_gpu_addrs, count)) ||
        (ccb_sizes_in_bytes != nullptr && !GuestReadsArray(ccb_sizes_in_bytes, count))) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs or ccbSizesInBytes is not in the game's memory");
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        const u32 dcb_bytes = dcb_sizes_in_bytes[i];
        // Sizes of 0 to 3 bytes hold no whole dword and would become an empty span after the
        // division by 4 in PerformSubmit. A size such as 7 passes and is submitted as one dword.
        if (dcb_bytes < sizeof(u32)) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return false;
        }
        if (dcb_bytes > MaxSubmitBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_bytes);
            return false;
        }
        // The whole byte length is checked, not just the start, because the command processor
        // later reads through this address directly.
        if (!GuestReadable(dcb_gpu_addrs[i], dcb_bytes)) {
            LOG_ERROR(Lib_GnmDriver, "DCB {} is not in the game's memory", i);
            return false;
        }
        const u32 ccb_bytes = ccb_sizes_in_bytes != nullptr ? ccb_sizes_in_bytes[i] : 0;
        if (ccb_bytes > MaxSubmitBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_bytes);
            return false;
        }
        // The address of an empty constant buffer is not examined, so it may be anything. A
        // nonzero size implies that the address array exists, because the check before the loop
        // refused sizes without it.
        if (ccb_bytes != 0 && !GuestReadable(ccb_gpu_addrs[i], ccb_bytes)) {
            LOG_ERROR(Lib_GnmDriver, "CCB {} is not in the game's memory", i);
            return false;
        }
    }
    return true;
}

} // namespace

// Submitters call this while holding m_submit_lock, so one waiting thread also holds back the
// others. Whatever opens the gate must therefore never need m_submit_lock.
void WaitWhileSubmissionLocked() {
    gate.WaitWhileLocked();
}

// Handler of the GpuIdle interrupt. It asks the command processor for its present state instead of
// relying on the signal alone. It must not take m_submit_lock: a submitter may hold that lock
// while it waits for this very call, and both would then wait forever.
void ResetSubmissionLock(Platform::InterruptId) {
    gate.OpenIfIdle([] { return corvane->IsGpuIdle(); });
}

// Hands the buffers to the command processor in array order. The caller must hold m_submit_lock,
// have waited for the gate and have passed the arrays through BuffersValid, since nothing is
// checked again here. A count of 0 still sends the init sequence if one is due.
void PerformSubmit(u32 count, const u32* const dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                   const u32* const ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes) {
    if (!send_init_packet) {
        corvane->SubmitGfx(InitSequenceFor(sdk_version), {});
        send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        // Sizes arrive in bytes and spans count dwords, so a size that is not a multiple of 4
        // loses its last 1 to 3 bytes.
        const std::span<const u32> dcb{dcb_gpu_addrs[i], dcb_sizes_in_bytes[i] / 4};
        std::span<const u32> ccb;
        if (ccb_gpu_addrs != nullptr) {
            ccb = {ccb_gpu_addrs[i], ccb_sizes_in_bytes != nullptr ? ccb_sizes_in_bytes[i] / 4 : 0};
        }
        corvane->SubmitGfx(dcb, ccb);
    }
}

// The workload id is accepted and ignored. Validation comes before the lock, so a bad call fails
// at once instead of waiting behind a closed gate.
s32 sceGnmSubmitCommandBuffersForWorkload(u32, u32 count, const u32* const dcb_gpu_addrs[],
                                          const u32* dcb_sizes_in_bytes,
                                          const u32* const ccb_gpu_addrs[],
                                          const u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    // Null arrays are an error here whatever the count is, even 0.
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ErrorInvalidCommandBuffer;
    }
    if (!BuffersValid(count, reinterpret_cast<const void* const*>(dcb_gpu_addrs),
                      dcb_sizes_in_bytes, reinterpret_cast<const void* const*>(ccb_gpu_addrs),
                      ccb_sizes_in_bytes)) {
        return ErrorInvalidCommandBuffer;
    }
    // Held until the last buffer is handed over, so the buffers of one call are not interleaved
    // with those of another thread, nor with a doorbell's ring contents.
    std::scoped_lock lock{m_submit_lock};
    WaitWhileSubmissionLocked();
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* const dcb_gpu_addrs[],
                               const u32* dcb_sizes_in_bytes, const u32* const ccb_gpu_addrs[],
                               const u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

// Finds the prepare-flip block, which must be the very last dwords of the buffer, and returns a
// pointer to it, or null if the flip cannot go ahead. It changes nothing, so a refused request
// leaves the game's buffer as it was.
u32* CheckFlipRequest(u32* dcb, u32 dcb_dwords, u32 buf_idx) {
    // Without this the subtraction below would give a pointer in front of a shorter buffer.
    if (dcb_dwords < AmdGpu::PrepareFlipBlockWords) {
        LOG_ERROR(Lib_GnmDriver, "Can't find `prepareFlip` packet");
        return nullptr;
    }
    u32* const block = dcb + dcb_dwords - AmdGpu::PrepareFlipBlockWords;
    // The block is rewritten in place.
    if (!Kernel::GuestWritable(block, AmdGpu::PrepareFlipBlockWords * sizeof(u32))) {
        LOG_ERROR(Lib_GnmDriver, "The `prepareFlip` packet cannot be written");
        return nullptr;
    }
    if (block[0] != AmdGpu::PrepareFlipBlockHeader) {
        LOG_ERROR(Lib_GnmDriver, "Can't find `prepareFlip` packet");
        return nullptr;
    }
    using Kind = AmdGpu::PM4CmdNop::PayloadType;
    // For this kind, words 2 and 3 carry the address of a label the game wants written, and a
    // 32-bit write needs 4-byte alignment. An address ending in 0x2 is refused, one ending in 0x4
    // passes.
    if (block[1] == static_cast<u32>(Kind::PrepareFlipLabel) && (block[2] & 3) != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid flip packet");
        return nullptr;
    }
    // This index is -1 in signed form and names no display buffer. Passed on, it would also yield
    // a label slot far beyond the label array.
    if (buf_idx == 0xFFFFFFFF) {
        LOG_ERROR(Lib_GnmDriver, "Invalid VO buffer index");
        return nullptr;
    }
    return block;
}

// Turns the checked block into packets the command processor can run: a write to the display
// buffer's label, a no-op carrying the PatchedFlip marker and, depending on the kind, a closing
// label write or end-of-pipe event. In PM4 the header's count field is the packet length minus 2,
// so each no-op is sized to reach exactly the closing packet. A change to one length must be
// matched in the others.
void PatchFlipRequest(u32* block, u64 label_slot) {
    using Kind = AmdGpu::PM4CmdNop::PayloadType;
    constexpr u32 WriteDataHeader = 0xC0033700;
    constexpr u32 WriteToMemory = 0x500;
    constexpr u32 EndOfPipeHeader = 0xC0044700;
    constexpr u32 FlipPoint = static_cast<u32>(Kind::PatchedFlip);
    // The request's fields share words with the new packets, so all of them must be read before
    // the first store below.
    const u32 kind = block[1];
    const u32 address_lo = block[2];
    const u32 address_hi = block[3];
    const u32 value = block[4];
    // Keeps six bits of each word and places the second group at bit 12. With block[5] = 0x28 and
    // block[6] = 0x3 the result is 0x28 | 0x500 | 0x3000 = 0x3528. Only the two interrupt kinds
    // use it.
    const u32 event_control = (block[5] & 0x3F) | 0x500 | ((block[6] & 0x3F) << 12);
    // The display buffer's label is set to 1 first; the flip clears it once it is done.
    block[0] = WriteDataHeader;
    block[1] = WriteToMemory;
    block[2] = static_cast<u32>(label_slot);
    block[3] = static_cast<u32>(label_slot >> 32);
    block[4] = 1;
    switch (static_cast<Kind>(kind)) {
    case Kind::PrepareFlip:
        // Nothing follows the marker here, so the no-op covers the rest: a count of 0x39 means 59
        // dwords, and 5 + 59 = 64.
        block[5] = 0xC0391000;
        block[6] = FlipPoint;
        break;
    case Kind::PrepareFlipLabel:
        // A count of 0x34 means 54 dwords, so the no-op covers words 5 to 58 and the game's own
        // label write takes words 59 to 63. That write sits after the marker, so it is processed
        // after the flip point.
        block[5] = 0xC0341000;
        block[6] = FlipPoint;
        std::copy_n(std::begin({WriteDataHeader, WriteToMemory, address_lo & ~3u, address_hi,
                                value}),
                    5, block + 59);
        break;
    case Kind::PrepareFlipInterrupt:
        // A count of 0x33 means 53 dwords, so the no-op ends at word 57 and leaves words 58 to 63
        // for the six-dword end-of-pipe packet.
        block[5] = 0xC0331000;
        block[6] = FlipPoint;
        // No data, then the GfxEop interrupt.
        std::copy_n(std::begin({EndOfPipeHeader, event_control, 0u, 0x01000000u, 0u, 0u}), 6,
                    block + 58);
        break;
    case Kind::PrepareFlipInterruptLabel:
        // Same layout as the interrupt kind, but the event also writes the value. Its fourth word
        // shares the upper address bits with the control bits: an address_hi of 0x12 gives
        // 0x22000012.
        block[5] = 0xC0331000;
        block[6] = FlipPoint;
        // The low 32 data bits, then the GfxEop interrupt.
        std::copy_n(std::begin({EndOfPipeHeader, event_control, address_lo & ~3u,
                                (address_hi & 0xFFFF) | 0x22000000u, value, 0u}),
                    6, block + 58);
        break;
    default:
        break;
    }
}

// Submits like the plain call, but first queues a flip and patches the last buffer to trigger it.
// The steps run from harmless to irreversible: the block is checked before the flip is queued, and
// patched only once video output has accepted the flip. A failure on the way returns with the
// buffers unpatched and unsubmitted.
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32, u32 count, u32* const dcb_gpu_addrs[],
                                                 const u32* dcb_sizes_in_bytes,
                                                 const u32* const ccb_gpu_addrs[],
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    if (count == 0) {
        // No last buffer carries the prepare-flip block.
        LOG_ERROR(Lib_GnmDriver, "A flip needs at least one command buffer");
        return ErrorInvalidCommandBuffer;
    }
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ErrorInvalidCommandBuffer;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ErrorInvalidCommandBuffer;
    }
    if (!BuffersValid(count, reinterpret_cast<const void* const*>(dcb_gpu_addrs),
                      dcb_sizes_in_bytes, reinterpret_cast<const void* const*>(ccb_gpu_addrs),
                      ccb_sizes_in_bytes)) {
        return ErrorInvalidCommandBuffer;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitWhileSubmissionLocked();
    // Only the last buffer is searched. Its index is valid because a count of 0 was refused above,
    // and its address and size because BuffersValid has passed them.
    u32* const block =
        CheckFlipRequest(dcb_gpu_addrs[count - 1], dcb_sizes_in_bytes[count - 1] / 4, buf_idx);
    if (block == nullptr) {
        return ErrorInvalidCommandBuffer;
    }
    u64 label_base = 0;
    // Success is the value 16 rather than 0. Anything else is passed back to the game unchanged.
    if (const s32 labels = VideoOut::sceVideoOutGetBufferLabelAddress(
            static_cast<s32>(vo_handle), &label_base);
        labels != 16) {
        LOG_ERROR(Lib_GnmDriver, "sceVideoOutGetBufferLabelAddress call failed");
        return labels;
    }
    // From here on a flip is pending in video output, so no step that can fail may be put between
    // this check and PerformSubmit.
    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx,
                                                          flip_mode, flip_arg, nullptr);
    if (result != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return result;
    }
    // Each display buffer has an 8-byte label slot. With a base of 0x1000 and index 3 the slot is
    // 0x1018. The index is widened first so that the product cannot wrap at 32 bits.
    PatchFlipRequest(block, (label_base + 8 * u64{buf_idx}) & ~u64{3});
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const dcb_gpu_addrs[],
                                      const u32* dcb_sizes_in_bytes,
                                      const u32* const ccb_gpu_addrs[],
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                      u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs,
                                                        dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx,
                                                        flip_mode, flip_arg);
}

// Ends the frame. If the GPU is still busy, the gate closes and later submissions wait until the
// GpuIdle handler opens it.
s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    std::scoped_lock lock{m_submit_lock};
    WaitWhileSubmissionLocked();
    // Closing the gate on an idle GPU could hold up the next submission although there is no work
    // left to wait for.
    if (!corvane->IsGpuIdle()) {
        gate.Lock();
    }
    corvane->SubmitDone();
    // Makes the next PerformSubmit send the init sequence again before the game's buffers.
    send_init_packet = false;
    return 0;
}

// Returns 1 if a submission would pass the gate at this moment, otherwise 0. It neither blocks nor
// takes m_submit_lock, so the answer can be out of date by the time the caller acts on it.
s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return gate.Locked() ? 0 : 1;
}

// Tells the command processor that the ring is filled up to offset_dw, and submits what lies
// between the last known offset and this one. If a ring of 1024 dwords stands at 1000 and 24 is
// rung, dwords 1000 to 1023 go first, then 0 to 23.
void sceGnmDingDong(u32 vqid, u32 offset_dw) {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", vqid, offset_dw);
    // Ids start at 1, so 0 names no queue and is dropped without an error.
    if (vqid == 0) {
        return;
    }
    if (vqid > MaxComputeQueues) {
        LOG_ERROR(Lib_GnmDriver, "Invalid virtual ASC queue index");
        return;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitWhileSubmissionLocked();
    const u32 index = vqid - 1;
    if (!corvane->IsComputeRingMapped(index)) {
        LOG_ERROR(Lib_GnmDriver, "Doorbell of the unmapped virtual queue {}", vqid);
        return;
    }
    // Base and size are copied out, so the ring record is not used beyond this call.
    const auto [ring_base, ring_dwords] = corvane->WithComputeRing(
        index, [](const AmdGpu::Corvane::AscQueueInfo& ring) {
            return std::pair{ring.ring_base, ring.ring_dwords};
        });
    u32 cur = asc_next_offs_dw[index].load();
    // Equal offsets mean that nothing new was written, so a repeated doorbell does not run the
    // same commands twice.
    if (offset_dw == cur) {
        return;
    }
    const auto span_at = [ring_base](u32 from, u32 dwords) {
        return std::span<const u32>{reinterpret_cast<const u32*>(ring_base + u64{from} * 4),
                                    dwords};
    };
    if (offset_dw != 0 && offset_dw < cur) {
        // The ring wrapped: its tail first.
        corvane->SubmitAsc(vqid, span_at(cur, ring_dwords - cur));
        cur = 0;
    }
    // An offset of 0 means the game filled the ring exactly to its end. From 1000 in a ring of
    // 1024, dwords 1000 to 1023 are sent and 0 is stored, ready for the next lap.
    const u32 end = offset_dw != 0 ? offset_dw : ring_dwords;
    asc_next_offs_dw[index] = offset_dw;
    corvane->SubmitAsc(vqid, span_at(cur, end - cur));
}

void sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, offset_dw);
}

// Checks the ring, gives it a slot in the command processor and returns the slot index plus 1, the
// id the doorbell and unmap calls expect. The queue id is only range-checked and logged: the ring
// record carries the pipe alone.
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (pipe_id > 6) {
        return ErrorInvalidPipeId;
    }
    if (queue_id > 7) {
        return ErrorInvalidQueueId;
    }
    if ((ring_base_addr % 256) != 0) {
        return ErrorInvalidRingBase;
    }
    // Accepts powers of two only. For 8, 7 >= 15 is false and the size passes; for 12, 11 >= 7 is
    // true and it is refused. For 0 the subtraction wraps, both sides are 0xFFFFFFFF, and it is
    // refused as well.
    if (ring_size_dw - 1 >= (ring_size_dw ^ (ring_size_dw - 1))) {
        return ErrorInvalidRingSize;
    }
    if ((reinterpret_cast<u64>(read_ptr_addr) % 4) != 0) {
        return ErrorInvalidReadPointer;
    }
    // The command processor reads the ring at every doorbell and publishes its read index.
    const auto* ring = reinterpret_cast<const void*>(ring_base_addr);
    // Testing the first dword alone separates a bad base from a size that runs past readable
    // memory, which the next check reports with its own error.
    if (!Kernel::GuestReadable(ring, 4)) {
        return ErrorInvalidRingBase;
    }
    // The size is widened before multiplying: 0x40000000 dwords times 4 would wrap to 0 in 32
    // bits.
    if (!Kernel::GuestReadable(ring, u64{ring_size_dw} * 4)) {
        return ErrorInvalidRingSize;
    }
    if (!Kernel::GuestWrites(read_ptr_addr)) {
        return ErrorInvalidReadPointer;
    }
    const Common::SlotId slot =
        corvane->MapComputeRing({.ring_base = ring_base_addr,
                                 .read_index_ptr = read_ptr_addr,
                                 .ring_dwords = ring_size_dw,
                                 .pipe = pipe_id});
    if (slot.index >= MaxComputeQueues) {
        // Its id could never be rung.
        corvane->UnmapComputeRing(slot);
        LOG_ERROR(Lib_GnmDriver, "No virtual queue left for ASC pipe {} queue {}", pipe_id,
                  queue_id);
        return ErrorInvalidQueueId;
    }
    const u32 vqid = slot.index + 1;
    // A reused id starts over with the new ring, whose read pointer starts at 0 too.
    asc_next_offs_dw[slot.index] = 0;
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    *read_ptr_addr = 0;
    return static_cast<s32>(vqid);
}

// The priority is ignored, so the queue behaves like one mapped without it.
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    // The test for 0 must stay first, as it keeps vqid - 1 from wrapping in the lookup.
    if (vqid < 1 || vqid > MaxComputeQueues || !corvane->IsComputeRingMapped(vqid - 1)) {
        LOG_ERROR(Lib_GnmDriver, "Unmap of the unmapped virtual queue {}", vqid);
        return ErrorInvalidQueueId;
    }
    corvane->UnmapComputeRing(Common::SlotId{vqid - 1});
    return 0;
}

// Adds the event to the queue and registers an interrupt handler that triggers it. The queue's
// address is the registration key, which sceGnmDeleteEqEvent uses again to remove the handler.
s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const std::shared_ptr<Kernel::EqueueInternal> queue = Kernel::GetEqueue(eq);
    if (queue == nullptr) {
        return Kernel::KernelError(Kernel::GuestErrno::BadFile);
    }
    // Compared at full 64-bit width before the cast below, so an id such as 0x100000000 cannot
    // pass as interrupt 0.
    if (id >= Platform::IrqController::NumInterrupts) {
        LOG_ERROR(Lib_GnmDriver, "Invalid interrupt id {}", id);
        return Kernel::KernelError(Kernel::GuestErrno::Invalid);
    }
    const auto irq = static_cast<Platform::InterruptId>(static_cast<u32>(id));
    auto* const controller = Common::Singleton<Platform::IrqController>::Instance();
    // Covers both the duplicate check and the registration, so two threads adding the same event
    // cannot both find it absent.
    std::scoped_lock lock{eq_events_mutex};
    if (controller->Registered(irq, queue.get())) {
        LOG_ERROR(Lib_GnmDriver, "Event {} is already on the queue", id);
        return Kernel::KernelError(Kernel::GuestErrno::Exists);
    }
    using Filter = Kernel::OmbrelKernelEvent::Filter;
    Kernel::EqueueEvent event{};
    event.event.ident = id;
    event.event.filter = Filter::GraphicsCore;
    event.event.flags = Kernel::OmbrelKernelEvent::Add;
    event.event.data = id;
    event.event.udata = udata;
    // The event goes on the queue before the handler is registered, so an interrupt that arrives
    // at once already finds it there.
    queue->AddEvent(event);

    // The handler keeps the queue object until the queue is deleted.
    controller->Register(
        irq,
        [id, queue](Platform::InterruptId signalled) {
            ASSERT_MSG(signalled == static_cast<Platform::InterruptId>(static_cast<u32>(id)),
                       "An unexpected IRQ occured");
            const u32 value = static_cast<u32>(signalled);
            // Other interrupt ids can be added without an error, but this handler does not trigger
            // the event for them.
            if (value <= static_cast<u32>(Platform::InterruptId::Compute6RelMem) ||
                signalled == Platform::InterruptId::GfxEop) {
                queue->TriggerEvent(id, Filter::GraphicsCore, reinterpret_cast<void*>(id));
            }
        },
        queue.get());
    // Deleted meanwhile: its deletion may have unregistered before this registration.
    if (Kernel::GetEqueue(eq) != queue) {
        controller->Unregister(irq, queue.get());
    }
    return 0;
}

// Undoes both halves of sceGnmAddEqEvent under the same mutex, so an add of the same event cannot
// slip in between. It returns 0 whether or not the event was there.
s32 sceGnmDeleteEqEvent(s64 eq, u64 id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const std::shared_ptr<Kernel::EqueueInternal> queue = Kernel::GetEqueue(eq);
    if (queue == nullptr) {
        return Kernel::KernelError(Kernel::GuestErrno::BadFile);
    }
    if (id >= Platform::IrqController::NumInterrupts) {
        LOG_ERROR(Lib_GnmDriver, "Invalid interrupt id {}", id);
        return Kernel::KernelError(Kernel::GuestErrno::Invalid);
    }
    std::scoped_lock lock{eq_events_mutex};
    queue->RemoveEvent(id, Kernel::OmbrelKernelEvent::Filter::GraphicsCore);
    Common::Singleton<Platform::IrqController>::Instance()->Unregister(
        static_cast<Platform::InterruptId>(static_cast<u32>(id)), queue.get());
    return 0;
}

// sceGnmAddEqEvent and its handler pass the interrupt id as the event's data, so reading the data
// gives the type.
s64 sceGnmGetEqEventType(const Kernel::OmbrelKernelEvent* ev) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return static_cast<s64>(Kernel::sceKernelGetEventData(ev));
}

s32 sceGnmCreateWorkloadStream(u64 name, u32* workload_stream) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (name == 0 || !Kernel::GuestWrites(workload_stream)) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

// Streams 0 to 15 are accepted. Any other stream yields workload 0 and a result of 1, and is not
// counted, which fits sceGnmEndWorkload refusing workload 0.
s32 sceGnmBeginWorkload(u32 workload_stream, u64* workload) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!Kernel::GuestWrites(workload)) {
        return 3;
    }
    const bool known = workload_stream < 16;
    *workload = known ? 1 : 0;
    if (known) {
        ++open_workloads;
    }
    return known ? 0 : 1;
}

s32 sceGnmEndWorkload(u64 workload) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (workload == 0 || workload >= 0x1000000000000000) {
        return 2;
    }
    // Every workload begun is 1; each ends once.
    u32 open = open_workloads.load();
    // A failed exchange reloads the count and the test runs again, so the count cannot drop below
    // 0. If two threads end the one open workload, one takes it from 1 to 0 and the other sees 0
    // and gets 2.
    do {
        if (workload != 1 || open == 0) {
            LOG_ERROR(Lib_GnmDriver, "End of workload {} that is not begun", workload);
            return 2;
        }
    } while (!open_workloads.compare_exchange_weak(open, open - 1));
    return 0;
}

s32 sceGnmDestroyWorkloadStream() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return 0;
}

// Logical and physical compute units are treated as the same, so the mask comes back unchanged.
s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64, s32 logical_cu_mask) {
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

// The one place that decides the order at exit: video output's threads use the presenter and
// the command processor, whose thread uses the presenter's rasterizer. Once video output has
// stopped, the command processor may wait for a frame that is never returned: the presenter
// ends that wait before anything waits for the command processor.
void ShutDown() {
    VideoOut::StopThreads();
    if (presenter) {
        presenter->StopFramePreparation();
        presenter->GetRasterizer().DetachCommandProcessor();
    }
    // The command processor signals idle once more while it stops; its handler reads `corvane`.
    Common::Singleton<Platform::IrqController>::Instance()->Unregister(
        Platform::InterruptId::GpuIdle, nullptr);
    // Destroyed before the presenter, because the command processor's thread uses the rasterizer
    // the presenter provides.
    corvane.reset();
    presenter.reset();
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Before a second command processor and presenter are made on the one window.
    ASSERT_MSG(corvane == nullptr, "The graphics driver library is already registered");
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    // The order matters: the presenter takes the command processor's pointer, and the GpuIdle
    // handler registered further down dereferences it.
    corvane = std::make_unique<AmdGpu::Corvane>();
    presenter = std::make_unique<Vulkan::Presenter>(*g_window, corvane.get());
    s32 version = 0;
    sdk_version = Kernel::sceKernelGetCompiledSdkVersion(&version) == 0 ? static_cast<u32>(version)
                                                                        : 0;
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        corvane->ReserveCopyBufferSpace();
    }
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GpuIdle, &ResetSubmissionLock, nullptr);
    AddRows(sym);
    // The command processor and the presenter wait for the copy pool until they stop.
    VelmoraCopy::Start();
    // Registered after everything the teardown uses was made, so it runs before their
    // destructors.
    std::atexit(ShutDown);
}

} // namespace Libraries::GnmDriver
