#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

struct IndirectPatch {
    const u32* dispatch_header;
    u64 dimensions_address;
};

constexpr u32 DispatchDirectHeaderMask = 0xC000FF00;
constexpr u32 DispatchDirectHeader = 0xC0001500;

u32 D(const PM4Header* header, u32 i) {
    return reinterpret_cast<const u32*>(header)[i];
}

void PublishReadIndex(u32* read_index, u32 ring_dwords, u32 consumed) {
    if (read_index == nullptr) {
        return;
    }
    const u32 advanced = GuestRead<u32>(reinterpret_cast<u64>(read_index)) + consumed;
    GuestWrite<u32>(reinterpret_cast<u64>(read_index),
                    ring_dwords == 0 ? advanced : advanced % ring_dwords);
}

} // namespace

template <bool indirect>
Corvane::Task Corvane::ProcessCompute(std::span<const u32> acb, u32 vqid_index) {
    const u32 queue = vqid_index + 1;
    const u64 span_begin = reinterpret_cast<u64>(acb.data());
    const u64 span_end = span_begin + acb.size_bytes();
    boost::container::small_vector<IndirectPatch, 4> patches;
    std::vector<u32> carried;

    const auto publish = [&](u32 consumed) {
        if constexpr (!indirect) {
            WithComputeRing(vqid_index, [consumed](AscQueueInfo& ring) {
                PublishReadIndex(ring.read_index_ptr, ring.ring_dwords, consumed);
            });
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        if (attached_rasterizer != nullptr) {
            attached_rasterizer->DrainDrawPipe(258, __LINE__, "ProcessCompute");
        }

        // A packet cut at the end of the previous span is completed from this one.
        const PM4Header* header = nullptr;
        u32 consumed = 0;
        bool cut = false;
        WithComputeRing(vqid_index, [&](AscQueueInfo& ring) {
            if (ring.carry_dwords > 0) {
                const u32 held = ring.carry_dwords;
                const u32 length = PM4Header{ring.carry_packet[0]}.NumWords();
                const u32 take = std::min<u32>(length - held, static_cast<u32>(acb.size()));
                std::copy_n(acb.begin(), take, ring.carry_packet.begin() + held);
                ring.carry_dwords += take;
                consumed = take;
                if (ring.carry_dwords < length) {
                    cut = true;
                    return;
                }
                carried.assign(ring.carry_packet.begin(), ring.carry_packet.begin() + length);
                ring.carry_dwords = 0;
                header = reinterpret_cast<const PM4Header*>(carried.data());
                return;
            }
            const u32 length = PM4Header{acb[0]}.NumWords();
            if (acb.size() < length) {
                ASSERT_MSG(length <= CarryDwords,
                           "A compute packet of {} dwords cut by its span is longer than the "
                           "{} dwords kept for it",
                           length, CarryDwords);
                std::copy(acb.begin(), acb.end(), ring.carry_packet.begin());
                ring.carry_dwords = static_cast<u32>(acb.size());
                consumed = static_cast<u32>(acb.size());
                cut = true;
                return;
            }
            header = reinterpret_cast<const PM4Header*>(acb.data());
            consumed = length;
        });
        if (cut) {
            publish(consumed);
            co_return;
        }

        const u32 type = header->type();
        if (type == 2) {
            acb = NextPacket(acb, consumed);
            publish(consumed);
            continue;
        }
        if (type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", type);
        }
        const u32 length = header->NumWords();
        const Op opcode = header->opcode();
        const u32 op = static_cast<u32>(opcode);
        const auto need = [length, op](u32 words) {
            ASSERT_MSG(length >= words, "PM4 type 3 opcode {:#x} needs {} dwords, has {}", op,
                       words, length);
        };
        RasterizerInterface* const rasterizer = attached_rasterizer;
        ComputeProgram& program = queues[queue].compute_regs;

        switch (opcode) {
        case Op::Nop:
        case Op::EventWrite:
        case Op::AcquireMem:
            break;
        case Op::SetShReg: {
            const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);
            const u32 offset = set->reg_offset();
            const u32 count = std::min<u32>(set->num_values(), length - 2);
            if (offset >= 0x200 && offset <= 0x250) {
                MirrorComputeRegisters(queue, offset, set->values(), count);
                break;
            }
            const u32 first = ShRegBase + offset;
            // Values at or past the end of the file are dropped.
            if (first < Regs::NumRegs && count != 0) {
                const u32 stored = std::min(count, Regs::NumRegs - first);
                std::copy_n(set->values(), stored, reg_file.reg_array.begin() + first);
            }
            register_state_hash = HashRegisterPacket(register_state_hash ^ ComputeQueueHashSeed,
                                                     reinterpret_cast<const u32*>(header), length);
            break;
        }
        case Op::SetQueueReg:
            need(2);
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        (D(header, 1) >> 16) & 0x3FF, D(header, 1) & 0xFF);
            break;
        case Op::DispatchDirect: {
            need(5);
            const auto patch =
                std::find_if(patches.begin(), patches.end(), [header](const IndirectPatch& p) {
                    return p.dispatch_header == reinterpret_cast<const u32*>(header);
                });
            if (patch != patches.end()) {
                if (rasterizer != nullptr) {
                    rasterizer->DispatchIndirect(patch->dimensions_address, 0, 12);
                }
                break;
            }
            const auto* dispatch = reinterpret_cast<const PM4CmdDispatchDirect*>(header);
            program.dispatch_initiator = dispatch->dispatch_initiator;
            program.dim_x = dispatch->dim_x;
            program.dim_y = dispatch->dim_y;
            program.dim_z = dispatch->dim_z;
            if (rasterizer != nullptr && (dispatch->dispatch_initiator & 1) != 0) {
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
            need(3);
            const u64 address =
                reinterpret_cast<const PM4CmdDispatchIndirectMec*>(header)->Address();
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
            need(4);
            const auto* write = reinterpret_cast<const PM4CmdWriteData*>(header);
            if (rasterizer != nullptr) {
                WaitHostCopies(*rasterizer);
            }
            CheckWriteDataDestination(*write, true);
            StoreWriteData(*write);
            break;
        }
        case Op::MemSemaphore: {
            need(3);
            const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
            while (!StepMemSemaphore(*semaphore)) {
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::WaitRegMem: {
            need(6);
            const auto* wait = reinterpret_cast<const PM4CmdWaitRegMem*>(header);
            ASSERT(wait->engine() == 0);
            while (!StepWaitRegMem(*wait, nullptr)) {
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::IndirectBuffer: {
            need(4);
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            Task nested = ProcessCompute<true>(
                {reinterpret_cast<const u32*>(ib->Address()), ib->num_dwords()}, vqid_index);
            nested.Resume();
            while (!nested.Done()) {
                co_await std::suspend_always{};
                nested.Resume();
            }
            break;
        }
        case Op::ReleaseMem: {
            need(7);
            if (rasterizer != nullptr) {
                WaitHostCopies(*rasterizer);
                rasterizer->ProcessDownloadImages();
            }
            const u32 pipe =
                WithComputeRing(vqid_index, [](AscQueueInfo& ring) { return ring.pipe; });
            reinterpret_cast<const PM4CmdReleaseMem*>(header)->SignalFence(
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
            need(7);
            const auto* dma = reinterpret_cast<const PM4CmdDmaData*>(header);
            if (dma->IsIgnored() || rasterizer == nullptr) {
                break;
            }
            ASSERT(!dma->dst_addr_space());
            const u64 destination = dma->DstAddress();
            const bool memory_to_memory = dma->SourceIsMemory() && dma->DestinationIsMemory();
            // A copy of three dimensions into a later dispatch of this span: that dispatch
            // reads them from the source when it runs.
            if (memory_to_memory && dma->num_bytes() == 12 && destination >= span_begin + 4 &&
                destination < span_end && destination % 4 == 0 &&
                (GuestRead<u32>(destination - 4) & DispatchDirectHeaderMask) ==
                    DispatchDirectHeader) {
                patches.push_back(
                    {reinterpret_cast<const u32*>(destination - 4), dma->SrcAddress()});
                break;
            }
            RunDmaData(*rasterizer, reinterpret_cast<const u8*>(header));
            break;
        }
        case Op::Rewind: {
            need(2);
            while (rasterizer != nullptr && !RewindReleased(header)) {
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op,
                            header->count() + 1);
        }
        acb = NextPacket(acb, consumed);
        publish(consumed);
    }
}

template Corvane::Task Corvane::ProcessCompute<false>(std::span<const u32>, u32);
template Corvane::Task Corvane::ProcessCompute<true>(std::span<const u32>, u32);

bool Corvane::RewindReleased(const PM4Header* header) {
    return (GuestRead<u32>(reinterpret_cast<u64>(header) + 4) >> 31) != 0;
}

bool Corvane::StepWaitRegMem(const PM4CmdWaitRegMem& wait, RasterizerInterface* drain) const {
    if (!wait.mem_space()) {
        ASSERT_MSG(wait.reg_index() < Regs::NumRegs,
                   "WAIT_REG_MEM register {:#x} lies outside the register file", wait.reg_index());
    }
    for (;;) {
        if (wait.TestValue(wait.mem_space() ? GuestRead<u32>(wait.Address())
                                            : reg_file[wait.reg_index()])) {
            return true;
        }
        if (drain == nullptr || !drain->HasDrawPipe() ||
            drain->PipeConsumedPosition() == drain->PipeWritePosition()) {
            return false;
        }
        drain->DrainDrawPipe(static_cast<u32>(PM4ItOpcode::WaitRegMem), __LINE__,
                             "ProcessGraphics");
    }
}

bool Corvane::StepMemSemaphore(const PM4CmdMemSemaphore& semaphore) {
    const u64 address = semaphore.Address();
    if (semaphore.IsSignal()) {
        GuestWrite<u64>(address, semaphore.signal_store_one() ? 1 : GuestRead<u64>(address) + 1);
        return true;
    }
    const u64 count = GuestRead<u64>(address);
    if (count == 0) {
        return false;
    }
    GuestWrite<u64>(address, count - 1);
    return true;
}

Corvane::Task Corvane::ProcessCeUpdate(std::span<const u32> ccb) {
    while (!ccb.empty()) {
        ProcessCommands();
        const auto* header = reinterpret_cast<const PM4Header*>(ccb.data());
        if (header->type() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header->type());
        }
        const u32 length = header->NumWords();
        if (length > ccb.size()) {
            NextPacket(ccb, length);
            break;
        }
        const u32 op = static_cast<u32>(header->opcode());
        const auto need = [length, op](u32 words) {
            ASSERT_MSG(length >= words, "PM4 type 3 opcode {:#x} needs {} dwords, has {}", op,
                       words, length);
        };
        auto& heap = ConstantEngine::constants_heap;
        switch (header->opcode()) {
        case Op::Nop:
            break;
        case Op::IndirectBufferConst: {
            need(4);
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            Task nested =
                ProcessCeUpdate({reinterpret_cast<const u32*>(ib->Address()), ib->num_dwords()});
            nested.Resume();
            while (!nested.Done()) {
                co_await std::suspend_always{};
                nested.Resume();
            }
            break;
        }
        case Op::WriteConstRam: {
            need(2);
            const auto* write = reinterpret_cast<const PM4CmdConstRamWrite*>(header);
            const u64 bytes = u64{std::min(write->num_dwords(), length - 2)} * 4;
            ASSERT_MSG(write->byte_offset() + bytes <= heap.size(),
                       "WRITE_CONST_RAM of {} bytes at {:#x} passes the end of constant RAM", bytes,
                       write->byte_offset());
            std::memcpy(heap.data() + write->byte_offset(), write->data(), bytes);
            break;
        }
        case Op::DumpConstRam: {
            need(5);
            const auto* dump = reinterpret_cast<const PM4CmdConstRamDump*>(header);
            if (attached_rasterizer != nullptr) {
                attached_rasterizer->DrainDrawPipe(256, __LINE__, "ProcessCeUpdate");
            }
            const u64 bytes = u64{dump->num_dwords()} * 4;
            ASSERT_MSG(dump->byte_offset() + bytes <= heap.size(),
                       "DUMP_CONST_RAM of {} bytes at {:#x} passes the end of constant RAM", bytes,
                       dump->byte_offset());
            std::memcpy(reinterpret_cast<void*>(dump->Address()), heap.data() + dump->byte_offset(),
                        bytes);
            break;
        }
        case Op::IncrementCeCounter:
            ++constant_engine.ce_counter;
            break;
        case Op::WaitOnDeCounterDiff: {
            need(2);
            u32 diff = reinterpret_cast<const PM4CmdWaitOnDeCounterDiff*>(header)->diff;
            if (diff == 0) {
                // A difference below 0 never comes; wait as for 1.
                static std::atomic<bool> warned{false};
                if (!warned.exchange(true)) {
                    LOG_WARNING(Render, "WAIT_ON_DE_COUNTER_DIFF with difference 0 waits as 1");
                }
                diff = 1;
            }
            while (constant_engine.de_counter - constant_engine.ce_counter >= diff) {
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op,
                            header->count() + 1);
        }
        ccb = NextPacket(ccb, length);
        ++ce_progress;
    }
}

} // namespace AmdGpu
