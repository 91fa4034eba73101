/*
 * Carries out the guest-memory writes, copies and interrupts that fence, write-data and DMA
 * packets ask for, and remembers values that are still on their way to memory. The Run functions
 * take raw packet bytes, settle earlier host work and then write, while an end-of-pipe packet can
 * instead hand SignalEop to a later callback. On the decoding side, the Corvane methods push
 * address, value and draw-pipe position to pending_fence_queue. PendingFenceValue then answers a
 * wait from that queue until the pipe has passed the entry's position, so entries must be pushed
 * in pipe order.
 */
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "core/base/memory.h"
#include "core/base/platform.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/write_log.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"

namespace AmdGpu {

namespace {

// When this bit is set in DisabledOptimizations, RunEventWriteEop skips the AfterCopies path even
// with the switch on.
constexpr u64 NoAsyncEopBit = u64{1} << 18;
// The same kind of veto for the SignalAfterHostCopies path.
constexpr u64 NoStageBEopBit = u64{1} << 41;

// VELMORA_ASYNC_FENCES beginning with '1'.
bool AsyncFences() {
    // Read once, at the first call; a later change of the switch has no effect on a running
    // process.
    static const bool on = Common::Switches::Flag("VELMORA_ASYNC_FENCES");
    return on;
}

// Log, then the backing store, then a direct store when the backing write declines.
void FenceWrite(u64 address, u64 value, u32 size) {
    // The three calls get the address of value and a size, so a 4-byte fence takes the low half of
    // the u64 on a little-endian host.
    VelmoraWriteLog::Note(address, &value, size, VelmoraWriteLog::Source::Fence);
    if (Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address), &value,
                                                         size)) {
        return;
    }
    // Failure is only logged: SignalEop still goes on to its interrupt after a dropped write.
    if (!GuestStore(address, &value, size)) {
        LOG_ERROR(Render, "Fence write to {:#x} dropped: its destination was unmapped before "
                  "the write", address);
    }
}

void SignalInterrupt(Platform::InterruptId irq) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(irq);
}

// The 64-bit value of an end-of-pipe data select, or false for no write.
bool EopValue(const PM4CmdEventWriteEop& packet, u64& value, u32& size) {
    // Selects 3 and 4 sample a clock at the moment of the call, so two calls for one packet can
    // give different values. On false, value and size stay as the caller set them.
    switch (static_cast<u32>(packet.data_sel())) {
    case 0:
        return false;
    case 1:
        value = packet.data_lo;
        size = 4;
        return true;
    case 2:
        value = packet.Data();
        size = 8;
        return true;
    case 3:
        value = HostClockNs();
        size = 8;
        return true;
    case 4:
        value = GpuClockNow();
        size = 8;
        return true;
    default:
        UNREACHABLE();
    }
}

// Whether the interrupt select asks for GfxEop; fatal for the impossible pairs.
bool EopInterrupt(const PM4CmdEventWriteEop& packet) {
    switch (static_cast<u32>(packet.int_sel())) {
    case 0:
        return false;
    case 1:
        // Select 1 passes only together with data select 0, so a packet that writes a value and
        // also interrupts has to use select 2.
        ASSERT(static_cast<u32>(packet.data_sel()) == 0);
        return true;
    case 2:
        return true;
    default:
        UNREACHABLE();
    }
}

} // namespace

void WaitHostCopies(RasterizerInterface& rasterizer) {
    // Code that touches guest memory right after this call relies on all three steps: the pipe
    // drained, host copies finished and deferred signals delivered.
    rasterizer.DrainDrawPipe(DrainRasterizer, __LINE__, "WaitHostCopies");
    rasterizer.WaitHostCopies();
    rasterizer.WaitDeferredSignals();
}

void SignalEop(const PM4CmdEventWriteEop& packet) {
    u64 value = 0;
    u32 size = 0;
    // The write comes before the interrupt, so a handler woken by GfxEop already finds the new
    // value in memory.
    if (EopValue(packet, value, size)) {
        FenceWrite(packet.Address(), value, size);
    }
    if (EopInterrupt(packet)) {
        SignalInterrupt(Platform::InterruptId::GfxEop);
    }
}

// Tries three ways in turn: a callback after the copies, a callback tied to host copies on the
// recording thread, and last a blocking wait. The first two return before the fence is written.
void RunEventWriteEop(RasterizerInterface& rasterizer, const u8* packet) {
    PM4CmdEventWriteEop copy;
    // The callbacks may run after the packet's bytes are gone, so they capture this copy by value.
    // The memcpy also spares the byte pointer any alignment demand.
    std::memcpy(&copy, packet, sizeof(copy));
    rasterizer.ProcessDownloadImages();
    const u64 disabled = VelmoraRuntime::DisabledOptimizations();
    if (AsyncFences() && (disabled & NoAsyncEopBit) == 0) {
        VelmoraCopy::AfterCopies([copy] { SignalEop(copy); });
        return;
    }
    if (rasterizer.OnRecordingThread() && (disabled & NoStageBEopBit) == 0) {
        rasterizer.SignalAfterHostCopies([copy] { SignalEop(copy); });
        return;
    }
    WaitHostCopies(rasterizer);
    SignalEop(copy);
}

void RunEventWriteEos(RasterizerInterface& rasterizer, const u8* packet) {
    PM4CmdEventWriteEos eos;
    std::memcpy(&eos, packet, sizeof(eos));
    // There is no deferred path here: both commands wait before they write.
    WaitHostCopies(rasterizer);
    rasterizer.ProcessDownloadImages();
    switch (eos.command()) {
    case PM4CmdEventWriteEos::Command::SignalFence:
        FenceWrite(eos.Address(), eos.data, 4);
        break;
    case PM4CmdEventWriteEos::Command::GdsStore:
        ASSERT(eos.size() == 1);
        // Finish has to precede the read, or the GDS word could be fetched before earlier GPU work
        // has stored it.
        rasterizer.Finish();
        GuestWrite<u32>(eos.Address(), rasterizer.ReadDataFromGds(eos.gds_index()));
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(eos.command()));
    }
}

void StoreWriteData(const PM4CmdWriteData& write) {
    // The count is in dwords and is widened before the multiplication, so the product can't wrap
    // at 32 bits; 3 dwords give 12 bytes.
    const u64 bytes = u64{write.num_data()} * 4;
    if (!GuestStore(write.Address(), write.data(), bytes)) {
        LOG_ERROR(Render,
                  "WRITE_DATA of {} bytes to {:#x} dropped: its destination was unmapped after "
                  "the packet was checked",
                  bytes, write.Address());
    }
}

void RunWriteData(RasterizerInterface& rasterizer, const u8* packet) {
    // Read in place because the data length varies with num_data; the packet bytes must stay valid
    // until StoreWriteData returns.
    const auto* write = reinterpret_cast<const PM4CmdWriteData*>(packet);
    WaitHostCopies(rasterizer);
    VelmoraWriteLog::Note(write->Address(), write->data(), u64{write->num_data()} * 4,
                          VelmoraWriteLog::Source::WriteData);
    StoreWriteData(*write);
}

void RunDmaData(RasterizerInterface& rasterizer, const u8* packet) {
    PM4CmdDmaData dma;
    std::memcpy(&dma, packet, sizeof(dma));
    ASSERT(!dma.dst_addr_space());
    using Source = PM4CmdDmaData::Source;
    using Destination = PM4CmdDmaData::Destination;
    const auto src = dma.src_sel();
    const auto dst = dma.dst_sel();
    const u32 bytes = dma.num_bytes();
    // With a Data source, src_addr_lo is the fill value and not an address. For GDS, the low
    // address word alone is the offset. The last two flags of CopyBuffer say whether the
    // destination and the source are GDS.
    if (src == Source::Data && dst == Destination::Gds) {
        rasterizer.FillBuffer(dma.dst_addr_lo, bytes, dma.src_addr_lo, true);
    } else if (dma.SourceIsMemory() && dst == Destination::Gds) {
        rasterizer.CopyBuffer(dma.dst_addr_lo, dma.SrcAddress(), bytes, true, false);
    } else if (src == Source::Gds && dma.DestinationIsMemory()) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.src_addr_lo, bytes, false, true);
    } else if (src == Source::Data && dma.DestinationIsMemory()) {
        rasterizer.FillBuffer(dma.DstAddress(), bytes, dma.src_addr_lo, false);
    } else if (dma.SourceIsMemory() && dma.DestinationIsMemory()) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.SrcAddress(), bytes, false, false);
    } else {
        // Pairs outside the five above, such as GDS to GDS, end here and are fatal.
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", static_cast<u32>(src),
                        static_cast<u32>(dst));
    }
}

void SignalFlip(RasterizerInterface& rasterizer, const u8*) {
    // Deferred signals go first, so the flip interrupt doesn't overtake an end-of-pipe signal that
    // was queued before it.
    rasterizer.WaitDeferredSignals();
    SignalInterrupt(Platform::InterruptId::GfxFlip);
}

void Corvane::RemovePendingFencesDone() {
    RasterizerInterface* const rasterizer = attached_rasterizer;
    const bool pipe = rasterizer != nullptr && rasterizer->HasDrawPipe();
    // Popping from the front works because positions never fall along the queue. With 120 consumed
    // and entries at 100, 120 and 150, the first two go. Without a pipe the queue is emptied.
    while (!pending_fence_queue.empty() &&
           (!pipe ||
            rasterizer->PipeConsumedPosition() >= pending_fence_queue.front().pipe_position)) {
        pending_fence_queue.pop_front();
    }
}

void Corvane::NotePendingFences(const PM4Header* packet) {
    RasterizerInterface* const rasterizer = attached_rasterizer;
    const u64 position =
        rasterizer != nullptr && rasterizer->HasDrawPipe() ? rasterizer->PipeWritePosition() : 0;
    RemovePendingFencesDone();
    // Logs the intent, queues the value for PendingFenceValue and tells the rasterizer which range
    // is about to change.
    const auto note = [&](u64 address, u64 value, u32 size, VelmoraWriteLog::Source source) {
        VelmoraWriteLog::NoteIntent(address, &value, size, source);
        pending_fence_queue.push_back({address, value, size, position});
        if (rasterizer != nullptr) {
            rasterizer->NotePendingGpuWrite(address, size);
        }
    };
    if (packet->opcode() == PM4ItOpcode::EventWriteEop) {
        const auto* eop = reinterpret_cast<const PM4CmdEventWriteEop*>(packet);
        u64 value = 0;
        u32 size = 0;
        if (EopValue(*eop, value, size)) {
            note(eop->Address(), value, size, VelmoraWriteLog::Source::EopDecoded);
        }
        // Called for its checks alone; the interrupt itself is raised later by SignalEop.
        EopInterrupt(*eop);
        return;
    }
    const auto* eos = reinterpret_cast<const PM4CmdEventWriteEos*>(packet);
    switch (eos->command()) {
    // The value is unknown until the GDS is read, so there is nothing to queue.
    case PM4CmdEventWriteEos::Command::GdsStore:
        break;
    case PM4CmdEventWriteEos::Command::SignalFence:
        note(eos->Address(), eos->data, 4, VelmoraWriteLog::Source::EosDecoded);
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(eos->command()));
    }
}

void Corvane::NotePendingWrite(u64 address, u64 value, u32 bytes) {
    // An entry holds its value in one u64, so longer writes are not queued.
    if (bytes > 8) {
        return;
    }
    RasterizerInterface* const rasterizer = attached_rasterizer;
    const u64 position =
        rasterizer != nullptr && rasterizer->HasDrawPipe() ? rasterizer->PipeWritePosition() : 0;
    pending_fence_queue.push_back({address, value, bytes, position});
}

bool Corvane::PendingFenceValue(u64 address, u32& out) const {
    RasterizerInterface* const rasterizer = attached_rasterizer;
    if (rasterizer == nullptr || !rasterizer->HasDrawPipe()) {
        return false;
    }
    const u64 consumed = rasterizer->PipeConsumedPosition();
    // Newest first, so that of several writes to one address the latest wins.
    for (auto it = pending_fence_queue.rbegin(); it != pending_fence_queue.rend(); ++it) {
        // Older entries have positions no higher than this one, so they are consumed too and the
        // search can end.
        if (consumed >= it->pipe_position) {
            return false;
        }
        // All four bytes must lie inside the entry; a partial overlap is passed over. For an
        // 8-byte entry at 0x1000, address 0x1004 shifts by 32 and returns the high half.
        if (it->address <= address && address + 4 <= it->address + it->size) {
            out = static_cast<u32>(it->value >> (8 * (address - it->address)));
            return true;
        }
    }
    return false;
}

} // namespace AmdGpu
