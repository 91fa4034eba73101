/*
 * Walks compute-queue spans and constant-engine buffers packet by packet, as coroutines that
 * suspend while a packet waits on memory, a counter or a nested buffer. Each turn runs the
 * processor's pending commands, finds the packet's length, checks it, serves it in a switch and
 * then steps past it; a packet that cannot be served is logged and skipped. A packet cut by the
 * end of a compute ring span is kept in the ring's record, and the next walk of that ring
 * completes it. Compute walks publish their progress to the game's read index, while
 * constant-engine walks count theirs in ce_progress. The single-step wait helpers report whether
 * to retry, go on or give up, and leave the suspending to the walk that calls them.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/base/platform.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/pm4_checks.h"
#include "video_core/amdgpu/stopping_rasterizer.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;
using AscQueueInfo = Corvane::AscQueueInfo;

// Links a dispatch later in the span to the memory that holds its dimensions, so that they are
// read when the dispatch runs and not when the DMA_DATA ahead of it is walked.
struct IndirectPatch {
    // Only compared as an address, to recognise the dispatch when the walk reaches it.
    const u32* dispatch_header;
    u64 dimensions_address;
};

// Keeps the type bits (31:30) and the opcode byte (15:8) and ignores the length and the low flag
// bits. For example 0xC0031502 masks to 0xC0001500 and so counts as a direct dispatch.
constexpr u32 DispatchDirectHeaderMask = 0xC000FF00;
constexpr u32 DispatchDirectHeader = 0xC0001500;

// Dword i of the packet, where dword 0 is the header itself.
u32 D(const PM4Header* header, u32 i) {
    return reinterpret_cast<const u32*>(header)[i];
}

// A read index the game made read-only, or unmapped, after mapping the ring loses its publishes;
// one line per mapping says so.
void PublishReadIndex(AscQueueInfo& ring, u32 queue, u32 consumed) {
    // A ring without a read index pointer has nobody to tell, so nothing is published and nothing
    // logged.
    const u64 address = reinterpret_cast<u64>(ring.read_index_ptr);
    if (address == 0) {
        return;
    }
    if (!GuestMemoryMapped(address, 4) || !GuestMemoryWritable(address, 4)) {
        // The exchange returns the old flag, so only the first lost publish of this ring record
        // logs a line.
        if (!std::exchange(ring.read_index_dropped, true)) {
            LOG_ERROR(Render,
                      "Compute queue {} read index at {:#x} can no longer be written: its "
                      "publishes are dropped",
                      queue, address);
        }
        return;
    }
    u32 index = 0;
    // The load and the store can still fail after the check above, when the game unmaps the page
    // in between; both failures fall through to the same once-only line below.
    if (GuestLoad(address, &index, sizeof(index))) {
        index += consumed;
        // The index wraps at the ring's size: in a ring of 0x400 dwords, 0x3F0 plus 0x20 consumed
        // gives 0x410, stored as 0x10. A size of zero leaves it unwrapped, which also avoids a
        // division by zero.
        index = ring.ring_dwords == 0 ? index : index % ring.ring_dwords;
        if (GuestStore(address, &index, sizeof(index))) {
            return;
        }
    }
    if (!std::exchange(ring.read_index_dropped, true)) {
        LOG_ERROR(Render,
                  "Compute queue {} read index at {:#x} can no longer be written: its "
                  "publishes are dropped",
                  queue, address);
    }
}

} // namespace

// The coroutine starts suspended, so nothing here runs before the first Resume. The span itself is
// copied into the frame, but the dwords it points at stay in guest memory and must outlive the
// walk. With indirect set, the walk neither carries cut packets nor publishes a read index; both
// belong to the ring's own walk.
template <bool indirect>
Corvane::Task Corvane::ProcessCompute(std::span<const u32> acb, u32 vqid_index, u32 depth) {
    // Queue 0 is the graphics ring, so the ring table's index 0 is queue 1.
    const u32 queue = vqid_index + 1;
    // acb shrinks as packets are consumed; this fixed start is what the logged dword offsets are
    // measured from.
    const u32* const buffer = acb.data();
    // The bounds of the whole span as submitted, kept so that a DMA_DATA can be tested for writing
    // into the packets of this same span.
    const u64 span_begin = reinterpret_cast<u64>(acb.data());
    const u64 span_end = span_begin + acb.size_bytes();
    // Patches live only as long as this walk. One whose dispatch is cut by the end of the span
    // moves to the ring's carry_patch.
    boost::container::small_vector<IndirectPatch, 4> patches;
    // Holds a completed carried packet outside the ring's record, so that header stays valid after
    // the table's lock is released and across suspensions.
    std::vector<u32> carried;
    const std::string ring_label = depth == 0
                                 ? fmt::format("compute queue {}", queue)
                                 : fmt::format("an indirect buffer of compute queue {}", queue);

    // Takes the ring table's lock, so it must not be called from inside WithComputeRing, and the
    // ring must still be mapped. In an indirect buffer it does nothing: the parent publishes the
    // length of its INDIRECT_BUFFER packet once the nested walk is over.
    const auto publish = [&](u32 consumed) {
        if constexpr (!indirect) {
            WithComputeRing(vqid_index, [queue, consumed](AscQueueInfo& ring) {
                PublishReadIndex(ring, queue, consumed);
            });
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        // Draws still queued in the pipe are drained before the packet is looked at, so its
        // effects come after theirs.
        if (attached_rasterizer != nullptr) {
            attached_rasterizer->DrainDrawPipe(DrainCompute, __LINE__, "ProcessCompute");
        }

        // A packet cut at the end of the previous span of the ring is completed from this one.
        // Its dwords from `live_from` on lie at the start of this span, where the game may
        // still change them. A packet ends inside the indirect buffer that holds its header.
        const PM4Header* header = nullptr;
        // Counts dwords of this span only. For a packet completed from the carry that is just its
        // tail, not its full length.
        u32 consumed = 0;
        u32 live_from = 0;
        u64 carried_patch = 0;
        u64 carried_dword = 0;
        u64 carried_address = 0;
        bool from_carry = false;
        bool cut = false;
        bool skip = false;
        if constexpr (indirect) {
            header = reinterpret_cast<const PM4Header*>(acb.data());
            consumed = header->NumWords();
            if (acb.size() < consumed) {
                LogDroppedPacket(header, ring_label, static_cast<u64>(acb.data() - buffer),
                                 fmt::format("it is cut by the end of its indirect buffer ({} of "
                                             "{} dwords)",
                                             acb.size(), consumed));
                co_return;
            }
        } else {
        // The lambda runs under the table's lock and its returns leave only the lambda. It hands
        // its outcome to the walk through cut, skip, from_carry and header.
        WithComputeRing(vqid_index, [&](AscQueueInfo& ring) {
            if (ring.carry_dwords > 0) {
                const u32 held = ring.carry_dwords;
                // The length comes from the kept header, which is there even for a packet too long
                // to keep whole.
                const u32 length = PM4Header{ring.carry_packet[0]}.NumWords();
                // Takes what the packet still lacks, or the whole span if that is shorter. With a
                // length of 6 and 4 held, a long span gives 2 and completes it; a span of one
                // dword gives 1, and the packet stays cut with 5 held.
                const u32 take = std::min<u32>(length - held, static_cast<u32>(acb.size()));
                // A packet too long to keep was dropped at its cut; only its end is skipped.
                if (length <= CarryDwords) {
                    std::copy_n(acb.begin(), take, ring.carry_packet.begin() + held);
                }
                // Advances for an overlong packet too, although nothing was copied, because this
                // count is what tells where its end lies.
                ring.carry_dwords += take;
                consumed = take;
                if (ring.carry_dwords < length) {
                    cut = true;
                    return;
                }
                // Cleared before the packet is served, so that the next turn of the loop reads a
                // fresh header from the span.
                ring.carry_dwords = 0;
                // Taken and zeroed together, so the patch cannot leak into the next packet this
                // ring carries.
                carried_patch = std::exchange(ring.carry_patch, 0);
                carried_dword = ring.carry_dword;
                carried_address = ring.carry_address;
                if (length > CarryDwords) {
                    skip = true;
                    return;
                }
                carried.assign(ring.carry_packet.begin(), ring.carry_packet.begin() + length);
                live_from = held;
                from_carry = true;
                header = reinterpret_cast<const PM4Header*>(carried.data());
                return;
            }
            // The loop condition ensures at least one dword, so the header can be read even when
            // the rest of the packet is missing.
            const u32 length = PM4Header{acb[0]}.NumWords();
            if (acb.size() < length) {
                const auto* cut_header = reinterpret_cast<const PM4Header*>(acb.data());
                // The drop is logged here, at the cut; when a later span brings the packet's end,
                // it is skipped without a second line.
                if (length > CarryDwords) {
                    LogDroppedPacket(cut_header, ring_label,
                                     static_cast<u64>(acb.data() - buffer),
                                     fmt::format("it is cut by its span and longer than the {} "
                                                 "dwords kept for its end",
                                                 CarryDwords));
                }
                // The copy is capped, but carry_dwords records everything seen. A packet of 3000
                // dwords cut after 1500 keeps 1024 and records 1500, so the next span skips the
                // remaining 1500.
                const std::size_t kept = std::min<std::size_t>(acb.size(), CarryDwords);
                std::copy_n(acb.begin(), kept, ring.carry_packet.begin());
                ring.carry_dwords = static_cast<u32>(acb.size());
                ring.carry_dword = static_cast<u64>(acb.data() - buffer);
                ring.carry_address = reinterpret_cast<u64>(acb.data());
                // A dispatch that a DMA_DATA of this span patched keeps its patch.
                for (const IndirectPatch& patch : patches) {
                    if (patch.dispatch_header == acb.data()) {
                        ring.carry_patch = patch.dimensions_address;
                    }
                }
                // The rest of the span counts as consumed although the packet has not run: what is
                // needed of it now lives in the ring's record.
                consumed = static_cast<u32>(acb.size());
                cut = true;
                return;
            }
            header = reinterpret_cast<const PM4Header*>(acb.data());
            consumed = length;
        });
        }
        if (cut) {
            publish(consumed);
            co_return;
        }
        if (skip) {
            acb = NextPacket(acb, consumed);
            publish(consumed);
            continue;
        }
        // Where the game keeps dword i of this packet.
        const u32* const live_start = acb.data();
        // Gives the address in guest memory of a dword the game may still change. If a carried
        // packet had 1 dword held, live_word(1) is the first dword of this span; dwords below
        // live_from resolve to the kept copy.
        const auto live_word = [&](u32 i) {
            return from_carry && i >= live_from ? live_start + (i - live_from)
                                                : reinterpret_cast<const u32*>(header) + i;
        };
        // A carried packet is named where its header lies, in the span before this one.
        const u64 offset = from_carry ? carried_dword : static_cast<u64>(acb.data() - buffer);
        const u64 header_address = from_carry ? carried_address : reinterpret_cast<u64>(header);
        // The drop line names the packet as it was walked, whatever the game wrote there since.
        const PM4Header walked = *header;
        const auto drop = [&](std::string_view reason) {
            LogDroppedPacket(&walked, header_address, ring_label, offset, reason);
        };

        const u32 type = header->type();
        if (type == 2) {
            acb = NextPacket(acb, consumed);
            publish(consumed);
            continue;
        }
        // The packet has a usable length, so only it is dropped and the walk goes on behind it.
        if (type == 0) {
            drop(fmt::format("type-0 register writes are not served (base register {:#x}, {} "
                             "values)",
                             header->raw & 0xFFFF, header->count() + 1));
            acb = NextPacket(acb, consumed);
            publish(consumed);
            continue;
        }
        if (type == 1) {
            // Nothing says where the next packet starts: the span is given up.
            const u32 rest = static_cast<u32>(acb.size());
            drop(fmt::format("a type-1 header gives no length: the rest of the span ({} dwords) "
                             "is dropped",
                             rest));
            // On a ring this moves the read index past everything given up. In an indirect buffer
            // only the nested walk ends, and the parent goes on after its INDIRECT_BUFFER.
            publish(rest);
            co_return;
        }
        const Op opcode = header->opcode();
        std::string fault = PacketFault(PM4Walker::Compute, header);
        if (fault.empty()) {
            // Addresses are examined only in a packet that passed the first check, and the first
            // fault found is the one logged.
            fault = AddressFault(PM4Walker::Compute, header, {});
        }
        if (!fault.empty()) {
            drop(fault);
            acb = NextPacket(acb, consumed);
            publish(consumed);
            continue;
        }
        // Built anew for each packet and kept in the coroutine frame, so the rasterizer pointer
        // below stays valid when a case suspends.
        std::optional<StoppingRasterizer> stopping;
        if (attached_rasterizer != nullptr) {
            stopping.emplace(*attached_rasterizer);
        }
        RasterizerInterface* const rasterizer = stopping ? &*stopping : nullptr;
        // Each compute queue has its own program registers, so dispatches on one queue do not see
        // those set on another.
        ComputeProgram& program = queues[queue].compute_regs;
        // Filled by a case that refuses its packet or by the catch below; any text in it leads to
        // one drop line after the switch, and the walk continues.
        std::string refused;
        try {
            // What a packet's contents make fail drops that packet, not the process.
            RefusalScope scope;

            switch (opcode) {
            case Op::Nop:
            case Op::EventWrite:
            case Op::AcquireMem:
                break;
            case Op::SetShReg: {
                const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);
                const u32 offset = set->reg_offset();
                const u32 count = set->num_values();
                // The packet's first register picks the path: this range goes to the queue's own
                // program, other offsets to the shared register file.
                if (offset >= 0x200 && offset <= 0x250) {
                    MirrorComputeRegisters(queue, offset, set->values(), count);
                    break;
                }
                const u32 first = ShRegBase + offset;
                // Values at or past the end of the file are dropped.
                if (first < Regs::NumRegs && count != 0) {
                    // With room for 2 registers before the end of the file, a packet of 5 values
                    // stores its first 2.
                    const u32 stored = std::min(count, Regs::NumRegs - first);
                    std::copy_n(set->values(), stored, reg_file.reg_array.begin() + first);
                }
                // The whole packet is folded in, header and dropped values included, with the same
                // result as HashComputeRegisterPacket.
                register_state_hash =
                    HashRegisterPacket(register_state_hash ^ ComputeQueueHashSeed,
                                       reinterpret_cast<const u32*>(header), header->NumWords());
                break;
            }
            case Op::SetQueueReg:
                LOG_WARNING(Render,
                            "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                            (D(header, 1) >> 16) & 0x3FF, D(header, 1) & 0xFF);
                break;
            case Op::DispatchDirect: {
                // Matches by the header's address in this span. A carried packet's header lies in
                // the private copy and so matches none; its patch comes from carried_patch, which
                // is 0 for other packets.
                const auto patch =
                    std::find_if(patches.begin(), patches.end(), [header](const IndirectPatch& p) {
                        return p.dispatch_header == reinterpret_cast<const u32*>(header);
                    });
                const u64 patched =
                    patch != patches.end() ? patch->dimensions_address : carried_patch;
                if (patched != 0) {
                    if (rasterizer != nullptr) {
                        // The 12 bytes are the three dword dimensions, read from the source of the
                        // DMA_DATA instead of from the packet.
                        rasterizer->DispatchIndirect(patched, 0, 12);
                    }
                    break;
                }
                const auto* dispatch = reinterpret_cast<const PM4CmdDispatchDirect*>(header);
                // Stored before the call because DispatchDirect takes no arguments: the dispatch
                // reads this queue's program. The values stay in the registers even when the
                // dispatch is not run.
                program.dispatch_initiator = dispatch->dispatch_initiator;
                program.dim_x = dispatch->dim_x;
                program.dim_y = dispatch->dim_y;
                program.dim_z = dispatch->dim_z;
                // Bit 0 of the initiator enables the dispatch; with it clear, the packet only
                // updates the registers.
                if (rasterizer != nullptr && (dispatch->dispatch_initiator & 1) != 0) {
                    // Asked once and kept, so that each opened marker scope is closed even if the
                    // answer changes during the dispatch.
                    const bool label = rasterizer->MarkersEnabled();
                    if (label) {
                        rasterizer->ScopeMarkerBegin(fmt::format("asc[{}]:{}:DispatchDirect",
                                                                 vqid_index,
                                                                 static_cast<const void*>(header)),
                                                     false);
                    }
                    rasterizer->DispatchDirect();
                    if (label) {
                        rasterizer->ScopeMarkerEnd(false);
                    }
                }
                break;
            }
            case Op::DispatchIndirect: {
                const auto* dispatch = reinterpret_cast<const PM4CmdDispatchIndirectMec*>(header);
                const u64 address = dispatch->Address();
                // The packet carries its own initiator, as DISPATCH_DIRECT does: a first
                // dispatch that is indirect is not lost to a register nothing set.
                if (header->NumWords() >= sizeof(PM4CmdDispatchIndirectMec) / 4) {
                    program.dispatch_initiator = dispatch->dispatch_initiator;
                }
                if (rasterizer != nullptr && program.compute_shader_enable()) {
                    const bool label = rasterizer->MarkersEnabled();
                    if (label) {
                        rasterizer->ScopeMarkerBegin(fmt::format("asc[{}]:{}:DispatchIndirect",
                                                                 vqid_index,
                                                                 static_cast<const void*>(header)),
                                                     false);
                    }
                    rasterizer->DispatchIndirect(address, 0, 12);
                    if (label) {
                        rasterizer->ScopeMarkerEnd(false);
                    }
                }
                break;
            }
            case Op::WriteData: {
                const auto* write = reinterpret_cast<const PM4CmdWriteData*>(header);
                // Host copies and the signals deferred behind them must finish first, so that this
                // store lands after the work that precedes it in the queue.
                if (rasterizer != nullptr) {
                    WaitHostCopies(*rasterizer);
                }
                StoreWriteData(*write);
                break;
            }
            case Op::MemSemaphore: {
                PM4CmdMemSemaphore semaphore;
                // Copied into the frame because the wait may span many resumptions, during which
                // the game can change or unmap the packet.
                std::memcpy(&semaphore, header, sizeof(semaphore));
                WaitPoll poll;
                // Each resumption makes one more attempt. A signal completes or fails at its first
                // step and so does not suspend here.
                while ((poll = StepMemSemaphore(semaphore)) == WaitPoll::Waiting) {
                    co_await SuspendPacket{scope};
                }
                if (poll != WaitPoll::Met) {
                    refused = SemaphoreGoneReason(semaphore);
                }
                break;
            }
            case Op::WaitRegMem: {
                // The game may unmap the ring or the polled word while the wait lasts.
                PM4CmdWaitRegMem wait;
                std::memcpy(&wait, header, sizeof(wait));
                WaitPoll poll;
                // acb is passed so that the step also notices when the memory the walk must read
                // next disappears. No rasterizer is given to drain, so a failed test simply
                // suspends.
                while ((poll = StepWaitRegMem(wait, acb, nullptr)) == WaitPoll::Waiting) {
                    co_await SuspendPacket{scope};
                }
                // Nothing more can be read from the span, so its whole rest is published and the
                // walk ends. The drop line is built from the saved header and from addresses,
                // without touching the lost memory.
                if (poll == WaitPoll::BufferGone) {
                    drop(WaitGoneReason(poll, wait, acb));
                    publish(static_cast<u32>(acb.size()));
                    co_return;
                }
                if (poll == WaitPoll::LabelGone) {
                    refused = WaitGoneReason(poll, wait, acb);
                }
                break;
            }
            case Op::IndirectBuffer: {
                // The ring's own walk has depth 0 and each nested one adds 1, which bounds the
                // chain even when a buffer refers to itself.
                if (depth >= MaxIndirectDepth) {
                    refused = fmt::format("indirect buffers nest deeper than {} levels",
                                          MaxIndirectDepth);
                    break;
                }
                const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
                // The nested walk gets the same queue index, so its register writes and dispatches
                // use this queue's program. Its frame belongs to this local Task and is destroyed
                // with it if this walk is destroyed half-way.
                Task nested = ProcessCompute<true>(
                    {reinterpret_cast<const u32*>(ib->Address()), ib->num_dwords()}, vqid_index,
                    depth + 1);
                nested.Resume();
                // A suspended child suspends the parent too, so whoever resumes the outer walk
                // steps the innermost one. The parent moves on only when the child has finished.
                while (!nested.Done()) {
                    co_await SuspendPacket{scope};
                    nested.Resume();
                }
                break;
            }
            case Op::ReleaseMem: {
                // Once the fence lands the game may reuse the ring: the packet is served from a
                // copy.
                PM4CmdReleaseMem release;
                std::memcpy(&release, header, sizeof(release));
                const u32 pipe = WithComputeRing(vqid_index, [](AscQueueInfo& ring) {
                    return ring.pipe;
                });
                const bool interrupt = release.int_sel() == 2 || release.int_sel() == 3;
                // The pipe number doubles as the interrupt id, and only 0 to 6 are accepted. The
                // test comes before the fence is written, so a refused packet has no effect at
                // all.
                if (interrupt && pipe > 6) {
                    refused = fmt::format("compute pipe {} has no release interrupt", pipe);
                    break;
                }
                // Finished before the fence is signalled: a game that sees the fence may at once
                // read the memory these copies and image downloads fill.
                if (rasterizer != nullptr) {
                    WaitHostCopies(*rasterizer);
                    rasterizer->ProcessDownloadImages();
                }
                // The callbacks serve the fence forms that need more than a memory write: a copy
                // from a GDS offset, and an interrupt for the pipe.
                release.SignalFence(
                    [rasterizer](u64 address, u32 gds_offset, u32 bytes) {
                        if (rasterizer != nullptr) {
                            rasterizer->CopyBuffer(address, gds_offset, bytes, false, true);
                        }
                    },
                    [pipe] {
                        ASSERT_MSG(pipe <= 6, "Compute pipe {} has no release interrupt", pipe);
                        Common::Singleton<Platform::IrqController>::Instance()->Signal(
                            static_cast<Platform::InterruptId>(pipe));
                    });
                break;
            }
            case Op::DmaData: {
                const auto* dma = reinterpret_cast<const PM4CmdDmaData*>(header);
                if (dma->IsIgnored() || rasterizer == nullptr) {
                    break;
                }
                // A dispatch header lies one dword before its dimensions, hence the lower bound of
                // span_begin + 4. With the header at span_begin + 0x40, a copy to span_begin +
                // 0x44 is recognised by reading the dword at + 0x40.
                const u64 destination = dma->DstAddress();
                const bool memory_to_memory = dma->SourceIsMemory() && dma->DestinationIsMemory();
                // A copy of three dimensions into a later dispatch of this span: that dispatch
                // reads them from the source when it runs.
                if (memory_to_memory && dma->num_bytes() == 12 && destination >= span_begin + 4 &&
                    destination < span_end && destination % 4 == 0 &&
                    (GuestRead<u32>(destination - 4) & DispatchDirectHeaderMask) ==
                        DispatchDirectHeader) {
                    // The copy itself is not carried out, so the dimensions in the span stay as
                    // they are; the dispatch finds its patch by this header address.
                    patches.push_back(
                        {reinterpret_cast<const u32*>(destination - 4), dma->SrcAddress()});
                    break;
                }
                RunDmaData(*rasterizer, reinterpret_cast<const u8*>(header));
                break;
            }
            case Op::Rewind: {
                // Read where the game sets the valid bit, never from a carried copy.
                const u32* const control = live_word(1);
                // Guest memory is read again on each resumption until bit 31 is set. Without a
                // rasterizer the packet does not wait.
                while (rasterizer != nullptr &&
                       (GuestRead<u32>(reinterpret_cast<u64>(control)) >> 31) == 0) {
                    co_await SuspendPacket{scope};
                }
                break;
            }
            default:
                refused = UnservedOpcode(PM4Walker::Compute, header);
                break;
            }
        } catch (const PacketRefused& failure) {
            refused = failure.what();
        }
        if (!refused.empty()) {
            drop(refused);
        }
        acb = NextPacket(acb, consumed);
        // Published last, so the read index passes a packet only after it was served or dropped;
        // while a wait is suspended, the index still stands before it.
        publish(consumed);
    }
}

// The template's body is visible in this source file alone, so both forms are instantiated here
// for callers in other translation units to link against.
template Corvane::Task Corvane::ProcessCompute<false>(std::span<const u32>, u32, u32);
template Corvane::Task Corvane::ProcessCompute<true>(std::span<const u32>, u32, u32);

// Tests bit 31 of the dword after the header, read from guest memory on each call so that a later
// change by the game is seen.
bool Corvane::RewindReleased(const PM4Header* header) {
    return (GuestRead<u32>(reinterpret_cast<u64>(header) + 4) >> 31) != 0;
}

// Makes one attempt and does not suspend. It repeats only after draining draws, since those may
// have changed the polled value, and it returns once the test is met, something is unmapped or the
// pipe is empty.
Corvane::WaitPoll Corvane::StepWaitRegMem(const PM4CmdWaitRegMem& wait,
                                          std::span<const u32> buffer,
                                          RasterizerInterface* drain) const {
    if (!wait.mem_space()) {
        ASSERT_MSG(wait.reg_index() < Regs::NumRegs,
                   "WAIT_REG_MEM register {:#x} lies outside the register file", wait.reg_index());
    }
    const auto buffer_mapped = [buffer] {
        return GuestMemoryMapped(reinterpret_cast<u64>(buffer.data()), buffer.size_bytes());
    };
    for (;;) {
        u32 value = 0;
        if (!wait.mem_space()) {
            value = reg_file[wait.reg_index()];
        } else if (!GuestMemoryMapped(wait.Address(), 4) ||
                   !GuestLoad(wait.Address(), &value, sizeof(value))) {
            // Loss of the buffer outranks loss of the word: if both are gone, the caller must stop
            // reading the buffer instead of dropping one packet and walking on.
            return buffer_mapped() ? WaitPoll::LabelGone : WaitPoll::BufferGone;
        }
        const bool met = wait.TestValue(value);
        // Asked after the test: the game may unmap the buffer and then release the wait.
        if (!buffer_mapped()) {
            return WaitPoll::BufferGone;
        }
        if (met) {
            return WaitPoll::Met;
        }
        // Equal positions mean that the pipe holds no unconsumed draws, so draining could not
        // change the outcome and the caller has to suspend.
        if (drain == nullptr || !drain->HasDrawPipe() ||
            drain->PipeConsumedPosition() == drain->PipeWritePosition()) {
            return WaitPoll::Waiting;
        }
        drain->DrainDrawPipe(static_cast<u32>(PM4ItOpcode::WaitRegMem), __LINE__,
                             "ProcessGraphics");
    }
}

std::string Corvane::WaitGoneReason(WaitPoll poll, const PM4CmdWaitRegMem& wait,
                                    std::span<const u32> buffer) {
    // Meant for the two failed outcomes only; any value other than LabelGone gets the text about
    // the buffer.
    if (poll == WaitPoll::LabelGone) {
        return fmt::format("its polled word at {:#x} was unmapped while it waited",
                           wait.Address());
    }
    // The buffer is printed as a pointer and a size, without reading its unmapped contents.
    return fmt::format("its buffer at {} was unmapped while it waited: the rest of the buffer "
                       "({} dwords) is dropped",
                       static_cast<const void*>(buffer.data()), buffer.size());
}

// Works on a 64-bit count in guest memory. A signal stores 1 or adds 1, depending on the packet. A
// wait that finds 2 stores 1 and is met; one that finds 0 writes nothing and is to be retried.
Corvane::WaitPoll Corvane::StepMemSemaphore(const PM4CmdMemSemaphore& semaphore) {
    const u64 address = semaphore.Address();
    u64 count = 0;
    if (!GuestMemoryMapped(address, sizeof(u64)) || !GuestLoad(address, &count, sizeof(count))) {
        return WaitPoll::LabelGone;
    }
    if (semaphore.IsSignal()) {
        count = semaphore.signal_store_one() ? 1 : count + 1;
    } else if (count == 0) {
        return WaitPoll::Waiting;
    } else {
        --count;
    }
    // The step counts as met only if the new count reached memory; a failed store means that the
    // semaphore was unmapped after the load.
    return GuestStore(address, &count, sizeof(count)) ? WaitPoll::Met : WaitPoll::LabelGone;
}

std::string Corvane::SemaphoreGoneReason(const PM4CmdMemSemaphore& semaphore) {
    return fmt::format("its semaphore at {:#x} was unmapped while it waited",
                       semaphore.Address());
}

// The constant-engine counterpart of the compute walk, with no read index and no carrying: a
// packet that runs past its buffer ends the walk. Packets served or dropped raise ce_progress, by
// which the draw engine can tell that a resumption achieved something.
Corvane::Task Corvane::ProcessCeUpdate(std::span<const u32> ccb, u32 depth) {
    const u32* const buffer = ccb.data();
    const char* const ring =
        depth == 0 ? "the constant engine" : "an indirect buffer of the constant engine";
    while (!ccb.empty()) {
        ProcessCommands();
        const auto* header = reinterpret_cast<const PM4Header*>(ccb.data());
        const u64 offset = static_cast<u64>(ccb.data() - buffer);
        if (header->type() == 1) {
            LogDroppedPacket(header, ring, offset,
                             fmt::format("a type-1 header gives no length: the rest of the "
                                         "buffer ({} dwords) is dropped",
                                         ccb.size()));
            // Giving up the rest of the buffer still counts as progress.
            ++ce_progress;
            break;
        }
        if (header->type() != 3) {
            // Fillers and register writes have no place on the constant engine; each is skipped
            // by its own length.
            LogDroppedPacket(header, ring, offset,
                             header->type() == 2
                                 ? std::string{"the constant engine takes no fillers"}
                                 : fmt::format("type-0 register writes are not served (base "
                                               "register {:#x}, {} values)",
                                               header->raw & 0xFFFF, header->count() + 1));
            ccb = NextPacket(ccb, header->NumWords());
            ++ce_progress;
            continue;
        }
        const u32 length = header->NumWords();
        if (length > ccb.size()) {
            // Called only for the error it logs about the overlong packet; the span it returns is
            // not needed because the walk ends here.
            NextPacket(ccb, length);
            break;
        }
        std::string fault = PacketFault(PM4Walker::ConstantEngine, header);
        if (fault.empty()) {
            fault = AddressFault(PM4Walker::ConstantEngine, header, {});
        }
        if (!fault.empty()) {
            LogDroppedPacket(header, ring, offset, fault);
            ccb = NextPacket(ccb, length);
            ++ce_progress;
            continue;
        }
        // The heap is static, so nested buffers and later walks all see the constants written
        // before them.
        auto& heap = ConstantEngine::constants_heap;
        std::string refused;
        try {
            // What a packet's contents make fail drops that packet, not the process.
            RefusalScope scope;
            switch (header->opcode()) {
            case Op::Nop:
                break;
            case Op::IndirectBufferConst: {
                if (depth >= MaxIndirectDepth) {
                    refused = fmt::format("indirect buffers nest deeper than {} levels",
                                          MaxIndirectDepth);
                    break;
                }
                const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
                // Runs like a nested compute buffer: the child starts suspended, and its
                // suspensions are passed up through this walk. Its packets raise the same
                // ce_progress, so work done only in the child is noticed as well.
                Task nested = ProcessCeUpdate(
                    {reinterpret_cast<const u32*>(ib->Address()), ib->num_dwords()}, depth + 1);
                nested.Resume();
                while (!nested.Done()) {
                    co_await SuspendPacket{scope};
                    nested.Resume();
                }
                break;
            }
            case Op::WriteConstRam: {
                const auto* write = reinterpret_cast<const PM4CmdConstRamWrite*>(header);
                // Widened before the multiplication, so that the byte count cannot overflow 32
                // bits.
                const u64 bytes = u64{write->num_dwords()} * 4;
                std::memcpy(heap.data() + write->byte_offset(), write->data(), bytes);
                break;
            }
            case Op::DumpConstRam: {
                const auto* dump = reinterpret_cast<const PM4CmdConstRamDump*>(header);
                // Draws still in the pipe are drained before the dump overwrites guest memory, so
                // that they do not run against the newer constants.
                if (attached_rasterizer != nullptr) {
                    StopScope stop;
                    attached_rasterizer->DrainDrawPipe(DrainConstRam, __LINE__, "ProcessCeUpdate");
                }
                // An empty dump may name no address at all.
                const u64 bytes = u64{dump->num_dwords()} * 4;
                if (bytes != 0) {
                    std::memcpy(reinterpret_cast<void*>(dump->Address()),
                                heap.data() + dump->byte_offset(), bytes);
                }
                break;
            }
            case Op::IncrementCeCounter:
                ++constant_engine.ce_counter;
                break;
            case Op::WaitOnDeCounterDiff: {
                u32 diff = reinterpret_cast<const PM4CmdWaitOnDeCounterDiff*>(header)->diff;
                if (diff == 0) {
                    // A difference below 0 never comes; wait as for 1.
                    static std::atomic<bool> warned{false};
                    if (!warned.exchange(true)) {
                        LOG_WARNING(Render, "WAIT_ON_DE_COUNTER_DIFF with difference 0 waits as 1");
                    }
                    diff = 1;
                }
                // Nothing in this walk changes de_counter, so it must suspend to let the counter
                // move; both counters are read afresh after each resumption.
                while (constant_engine.de_counter - constant_engine.ce_counter >= diff) {
                    co_await SuspendPacket{scope};
                }
                break;
            }
            default:
                refused = UnservedOpcode(PM4Walker::ConstantEngine, header);
                break;
            }
        } catch (const PacketRefused& failure) {
            refused = failure.what();
        }
        if (!refused.empty()) {
            LogDroppedPacket(header, ring, offset, refused);
        }
        ccb = NextPacket(ccb, length);
        // Raised only once the packet is finished, so a resumption that merely finds a wait still
        // unmet leaves the count unchanged.
        ++ce_progress;
    }
}

} // namespace AmdGpu
