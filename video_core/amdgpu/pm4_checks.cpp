/*
 * Decides whether a PM4 packet can be carried out, and words the reason when it cannot.
 * PacketFault checks the length and then the fields; AddressFault lists the guest ranges the
 * packet would touch and asks whether they are mapped and, where written, writable. Both return an
 * empty string when they find nothing wrong. PacketFault has to come first, because AddressFault
 * reads packet bodies without checking their length. The walker matters throughout, as the same
 * opcode can be served by one ring and skipped by another.
 */
#include "video_core/amdgpu/pm4_checks.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/guest/regs.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;
using Walker = PM4Walker;

// Reinterprets the dwords in place with no length check, so the packet must already be known to be
// long enough for the fields that are read.
template <typename T>
const T& As(const PM4Header* header) {
    return *reinterpret_cast<const T*>(header);
}

// Accepts data or memory into GDS, and GDS, data or memory into memory. A copy from GDS to GDS is
// refused. An ignored transfer passes before its selects are looked at.
std::string DmaDataFault(const PM4CmdDmaData& dma) {
    if (dma.IsIgnored()) {
        return {};
    }
    if (dma.dst_addr_space()) {
        return "its destination is a register";
    }
    using Source = PM4CmdDmaData::Source;
    const Source src = dma.src_sel();
    const bool gds_destination = dma.dst_sel() == PM4CmdDmaData::Destination::Gds;
    const bool known = (gds_destination && (src == Source::Data || dma.SourceIsMemory())) ||
                       (dma.DestinationIsMemory() &&
                        (src == Source::Gds || src == Source::Data || dma.SourceIsMemory()));
    if (!known) {
        return fmt::format("source select {} with destination select {}", static_cast<u32>(src),
                           static_cast<u32>(dma.dst_sel()));
    }
    return {};
}

std::string WriteDataFault(const PM4CmdWriteData& write) {
    // Selects 2 and 5 are the two accepted as memory.
    if (write.dst_sel() != 2 && write.dst_sel() != 5) {
        return fmt::format("destination select {} is not memory", write.dst_sel());
    }
    // PacketRanges assumes consecutive dwords from the address on, which this mode would not
    // write.
    if (write.wr_one_addr()) {
        return "it writes every dword to one address";
    }
    return {};
}

// A register poll is bounded here by the size of the register file; a memory poll is left to
// AddressFault, which checks its 4 bytes.
std::string WaitRegMemFault(Walker walker, const PM4CmdWaitRegMem& wait) {
    if (wait.function() == PM4CmdWaitRegMem::Function::Reserved) {
        return "compare function 7 is reserved";
    }
    if (walker == Walker::Compute && wait.engine() != 0) {
        return fmt::format("engine {} does not exist on a compute queue", wait.engine());
    }
    if (!wait.mem_space() && wait.reg_index() >= Regs::NumRegs) {
        return fmt::format("register {:#x} lies outside the register file", wait.reg_index());
    }
    return {};
}

// Data select 0 is accepted and writes no fence. Interrupt select 1 goes with that case alone, so
// pairing it with a data write is refused.
std::string EventWriteEopFault(const PM4CmdEventWriteEop& eop) {
    const u32 data = static_cast<u32>(eop.data_sel());
    const u32 interrupt = static_cast<u32>(eop.int_sel());
    if (data > 4) {
        return fmt::format("data select {} is reserved", data);
    }
    if (interrupt == 3) {
        return "interrupt select 3 is reserved";
    }
    if (interrupt == 1 && data != 0) {
        return fmt::format("interrupt select 1 comes with data select {}", data);
    }
    return {};
}

std::string EventWriteEosFault(const PM4CmdEventWriteEos& eos) {
    switch (eos.command()) {
    case PM4CmdEventWriteEos::Command::SignalFence:
        return {};
    case PM4CmdEventWriteEos::Command::GdsStore:
        // One dword is the 4 bytes that PacketRanges checks for this packet.
        if (eos.size() != 1) {
            return fmt::format("a GDS store of {} dwords", eos.size());
        }
        return {};
    default:
        return fmt::format("command {} is unknown", static_cast<u32>(eos.command()));
    }
}

// Unlike EVENT_WRITE_EOP, data select 0 is refused here, while 5 is accepted. Interrupt selects 0,
// 2 and 3 pass.
std::string ReleaseMemFault(const PM4CmdReleaseMem& release) {
    const u32 data = static_cast<u32>(release.data_sel());
    if (data == 0 || data > 5) {
        return fmt::format("data select {} is reserved", data);
    }
    const u32 interrupt = release.int_sel();
    if (interrupt != 0 && interrupt != 2 && interrupt != 3) {
        return fmt::format("interrupt select {} is reserved", interrupt);
    }
    return {};
}

std::string ConstantRamFault(const char* packet, u32 byte_offset, u64 bytes) {
    // The sum is 64-bit, so a large offset cannot wrap round. An access that ends exactly at the
    // limit passes.
    if (byte_offset + bytes <= Corvane::ConstantRamBytes) {
        return {};
    }
    return fmt::format("{} of {} bytes at {:#x} passes the end of constant RAM", packet, bytes,
                       byte_offset);
}

// Dwords of a packet, header included, that `walker` reads for this opcode; 1 when it reads
// none of the body. Register effects of the graphics ring count as reads.
u32 PacketMinimumWords(Walker walker, Op opcode) {
    // Exactly one of these is true, so `constant ? 1 : n` below means that both other walkers read
    // n dwords.
    const bool graphics = walker == Walker::Graphics;
    const bool compute = walker == Walker::Compute;
    const bool constant = walker == Walker::ConstantEngine;
    switch (opcode) {
    case Op::ClearState:
    case Op::IndexBufferSize:
    case Op::IndexType:
    case Op::NumInstances:
    case Op::StrmoutBufferUpdate:
    case Op::CopyData:
    case Op::SetConfigReg:
    case Op::SetContextReg:
    case Op::SetUconfigReg:
    case Op::EventWrite:
        return graphics ? 2 : 1;
    case Op::Rewind:
    case Op::SetShReg:
        return constant ? 1 : 2;
    case Op::SetQueueReg:
        return compute ? 2 : 1;
    case Op::WriteConstRam:
    case Op::WaitOnDeCounterDiff:
        return constant ? 2 : 1;
    case Op::IndexBase:
    case Op::DrawIndexAuto:
        return graphics ? 3 : 1;
    case Op::MemSemaphore:
    // Both walkers need 3 dwords, though PacketRanges reads an offset on the graphics ring and an
    // address on a compute queue.
    case Op::DispatchIndirect:
        return constant ? 1 : 3;
    case Op::SetBase:
    case Op::CondExec:
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
        return graphics ? 4 : 1;
    case Op::WriteData:
    case Op::IndirectBuffer:
        return constant ? 1 : 4;
    case Op::IndirectBufferConst:
        return constant ? 4 : 1;
    case Op::DispatchDirect:
        return constant ? 1 : 5;
    case Op::DrawIndexOffset2:
    case Op::EventWriteEos:
        return graphics ? 5 : 1;
    case Op::DumpConstRam:
        return constant ? 5 : 1;
    case Op::DrawIndex2:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexIndirectMulti:
    case Op::EventWriteEop:
        return graphics ? 6 : 1;
    case Op::WaitRegMem:
        return constant ? 1 : 6;
    case Op::ReleaseMem:
        return compute ? 7 : 1;
    case Op::DmaData:
        return constant ? 1 : 7;
    case Op::DrawIndexIndirectCountMulti:
        return graphics ? 9 : 1;
    default:
        // An opcode without an entry passes the length check; this table does not tell whether the
        // walker serves it.
        return 1;
    }
}

// The ranges a packet makes the command processor or the rasterizer touch; at most three.
struct Ranges {
    struct Range {
        const char* what;
        u64 address;
        u64 bytes;
        bool written;
    };
    // Add and AddWritten do not check the bound. PacketRanges adds at most two ranges per packet
    // today, so a case that needs more than three must enlarge the array.
    std::array<Range, 3> ranges{};
    u32 count = 0;

    void Add(const char* what, u64 address, u64 bytes) {
        ranges[count++] = {what, address, bytes, false};
    }
    void AddWritten(const char* what, u64 address, u64 bytes) {
        ranges[count++] = {what, address, bytes, true};
    }
};

// Bytes the rasterizer reads for `count` indirect argument records of `size` bytes each.
u64 IndirectArgumentBytes(u32 stride, u32 count, u32 size) {
    // A count of 0 is treated as one record. The larger of two sizes is taken because the stride
    // may be smaller or larger than a record: stride 16, count 2 and size 20 give max(36, 32) =
    // 36, while stride 24 and count 3 give max(68, 72) = 72.
    const u64 records = std::max<u64>(count, 1);
    return std::max((records - 1) * stride + size, u64{stride} * records);
}

// Lists ranges only for packets the walker acts on, with the same walker conditions as
// PacketMinimumWords. An opcode that gains a memory access needs a case here, or its address goes
// unchecked.
Ranges PacketRanges(Walker walker, const PM4Header* header, const PacketContext& context) {
    Ranges out;
    const bool graphics = walker == Walker::Graphics;
    const bool compute = walker == Walker::Compute;
    const bool constant = walker == Walker::ConstantEngine;
    switch (header->opcode()) {
    case Op::IndirectBuffer:
    case Op::IndirectBufferConst: {
        // True for INDIRECT_BUFFER outside the constant engine and for INDIRECT_BUFFER_CONST
        // inside it; the other two pairings add nothing.
        const bool served = (header->opcode() == Op::IndirectBuffer) != constant;
        if (served) {
            const auto& ib = As<PM4CmdIndirectBuffer>(header);
            out.Add("indirect buffer", ib.Address(), u64{ib.num_dwords()} * 4);
        }
        break;
    }
    case Op::CondExec:
        if (graphics) {
            out.Add("condition", As<PM4CmdCondExec>(header).Address(), 1);
        }
        break;
    case Op::WriteData:
        if (!constant) {
            const auto& write = As<PM4CmdWriteData>(header);
            out.AddWritten("destination", write.Address(), u64{write.num_data()} * 4);
        }
        break;
    case Op::MemSemaphore:
        if (!constant) {
            out.AddWritten("semaphore", As<PM4CmdMemSemaphore>(header).Address(), 8);
        }
        break;
    case Op::WaitRegMem:
        if (!constant && As<PM4CmdWaitRegMem>(header).mem_space()) {
            out.Add("polled word", As<PM4CmdWaitRegMem>(header).Address(), 4);
        }
        break;
    case Op::EventWrite:
        if (graphics) {
            const auto& event = As<PM4CmdEventWrite>(header);
            // Results lie 16 bytes apart and 8 bytes are written at each, so 4 pairs span 3 * 16 +
            // 8 = 56 bytes. Zero pairs must be left out, as the unsigned subtraction would wrap.
            if (event.event_control.event_type() == EventType::PixelPipeStatDump &&
                event.event_control.event_index() == EventIndex::ZpassDone &&
                context.occlusion_pairs != 0) {
                out.AddWritten("occlusion results", event.Address(),
                               u64{context.occlusion_pairs - 1} * 16 + 8);
            }
        }
        break;
    case Op::EventWriteEop:
        if (graphics) {
            const auto& eop = As<PM4CmdEventWriteEop>(header);
            const u32 data = static_cast<u32>(eop.data_sel());
            if (data != 0) {
                // Data select 1 writes a 32-bit value; 2 and above write 64 bits.
                out.AddWritten("fence", eop.Address(), data == 1 ? 4 : 8);
            }
        }
        break;
    case Op::EventWriteEos:
        if (graphics) {
            out.AddWritten("fence", As<PM4CmdEventWriteEos>(header).Address(), 4);
        }
        break;
    case Op::ReleaseMem:
        if (compute) {
            const auto& release = As<PM4CmdReleaseMem>(header);
            using Select = PM4CmdReleaseMem::DataSelect;
            const Select data = release.data_sel();
            // A GDS copy is sized by the packet's own dword count; the remaining selects write 8
            // bytes.
            out.AddWritten("fence", release.Address(),
                           data == Select::Data32Low  ? 4
                           : data == Select::GdsCopy ? u64{release.num_dw()} * 4
                                                     : 8);
        }
        break;
    case Op::DmaData:
        if (!constant) {
            const auto& dma = As<PM4CmdDmaData>(header);
            // A memory-to-memory copy adds two ranges. A GDS or immediate-data end has no guest
            // address and adds none.
            if (!dma.IsIgnored()) {
                if (dma.SourceIsMemory()) {
                    out.Add("source", dma.SrcAddress(), dma.num_bytes());
                }
                if (dma.DestinationIsMemory()) {
                    out.AddWritten("destination", dma.DstAddress(), dma.num_bytes());
                }
            }
        }
        break;
    case Op::DumpConstRam:
        if (constant) {
            const auto& dump = As<PM4CmdConstRamDump>(header);
            out.AddWritten("destination", dump.Address(), u64{dump.num_dwords()} * 4);
        }
        break;
    case Op::DispatchIndirect:
        if (graphics) {
            // Three dwords of group counts. The graphics form holds an offset from the indirect
            // base in the context, whereas the compute form below carries a full address.
            out.Add("dispatch arguments",
                    context.indirect_base + As<PM4CmdDispatchIndirect>(header).data_offset, 12);
        } else if (compute) {
            out.Add("dispatch arguments", As<PM4CmdDispatchIndirectMec>(header).Address(), 12);
        }
        break;
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
        if (graphics) {
            // Indexed draw arguments are five dwords and plain ones four.
            const u32 size = header->opcode() == Op::DrawIndexIndirect ? 20 : 16;
            out.Add("draw arguments",
                    context.indirect_base + As<PM4CmdDrawIndirect>(header).data_offset, size);
        }
        break;
    case Op::DrawIndirectMulti:
    case Op::DrawIndexIndirectMulti:
        if (graphics) {
            const auto& multi = As<PM4CmdDrawIndirectMulti>(header);
            const u32 size = header->opcode() == Op::DrawIndexIndirectMulti ? 20 : 16;
            out.Add("draw arguments", context.indirect_base + multi.data_offset,
                    IndirectArgumentBytes(multi.stride, multi.count, size));
        }
        break;
    case Op::DrawIndexIndirectCountMulti:
        if (graphics) {
            const auto& multi = As<PM4CmdDrawIndexIndirectCountMulti>(header);
            // The real count may come from memory later, so the range is sized for the packet's
            // maximum.
            out.Add("draw arguments", context.indirect_base + multi.data_offset,
                    IndirectArgumentBytes(multi.stride, multi.max_count, 20));
            if (multi.count_indirect_enable()) {
                out.Add("draw count", multi.CountAddress(), 4);
            }
        }
        break;
    default:
        break;
    }
    return out;
}

} // namespace

// Reports the first bad range. Mapping is asked before write access, since GuestMemoryWritable
// expects a range already known to be mapped. A range of zero bytes passes both.
std::string AddressFault(Walker walker, const PM4Header* header, const PacketContext& context) {
    const Ranges ranges = PacketRanges(walker, header, context);
    for (u32 i = 0; i < ranges.count; ++i) {
        const auto& range = ranges.ranges[i];
        if (!GuestMemoryMapped(range.address, range.bytes)) {
            return fmt::format("its {} at {:#x} ({} bytes) is not mapped", range.what,
                               range.address, range.bytes);
        }
        if (range.written && !GuestMemoryWritable(range.address, range.bytes)) {
            return fmt::format("its {} at {:#x} ({} bytes) is not writable", range.what,
                               range.address, range.bytes);
        }
    }
    return {};
}

std::string UnservedOpcode(Walker walker, const PM4Header* header) {
    const char* ring = walker == Walker::Graphics  ? "graphics ring"
                       : walker == Walker::Compute ? "compute queue"
                                                   : "constant engine";
    // The count field of a type 3 packet holds the body dwords less one, hence the + 1.
    return fmt::format("the {} does not serve this opcode (count {})", ring,
                       header->count() + 1);
}

std::string PacketFault(Walker walker, const PM4Header* header) {
    const u32 words = header->NumWords();
    const Op opcode = header->opcode();
    const u32 needed = PacketMinimumWords(walker, opcode);
    // The field checks below read the body, so a short packet has to be turned away before them.
    if (words < needed) {
        return fmt::format("it has {} dwords where {} are needed", words, needed);
    }
    const bool graphics = walker == Walker::Graphics;
    const bool compute = walker == Walker::Compute;
    // A packet that this walker skips yields no fault, whatever its fields hold.
    switch (opcode) {
    case Op::SetBase:
        // Index 1 is the one base accepted.
        if (graphics && As<PM4CmdSetBase>(header).base_index() != 1) {
            return fmt::format("base index {} is not 1", As<PM4CmdSetBase>(header).base_index());
        }
        return {};
    case Op::WriteData:
        return graphics || compute ? WriteDataFault(As<PM4CmdWriteData>(header)) : std::string{};
    case Op::WaitRegMem:
        return graphics || compute ? WaitRegMemFault(walker, As<PM4CmdWaitRegMem>(header))
                                   : std::string{};
    case Op::EventWrite: {
        if (!graphics) {
            return {};
        }
        const auto& event = As<PM4CmdEventWrite>(header);
        // The opcode's minimum is 2 dwords because most events carry no address. This one writes
        // results to an address in the body, so it needs 4.
        if (event.event_control.event_type() == EventType::PixelPipeStatDump &&
            event.event_control.event_index() == EventIndex::ZpassDone && words < 4) {
            return fmt::format("it has {} dwords where 4 are needed", words);
        }
        return {};
    }
    case Op::EventWriteEop:
        return graphics ? EventWriteEopFault(As<PM4CmdEventWriteEop>(header)) : std::string{};
    case Op::EventWriteEos:
        return graphics ? EventWriteEosFault(As<PM4CmdEventWriteEos>(header)) : std::string{};
    case Op::ReleaseMem:
        return compute ? ReleaseMemFault(As<PM4CmdReleaseMem>(header)) : std::string{};
    case Op::DmaData:
        return graphics || compute ? DmaDataFault(As<PM4CmdDmaData>(header)) : std::string{};
    case Op::WriteConstRam: {
        // Other walkers do not touch constant RAM, so the offset is not judged for them.
        if (walker != Walker::ConstantEngine) {
            return {};
        }
        const auto& write = As<PM4CmdConstRamWrite>(header);
        return ConstantRamFault("WRITE_CONST_RAM", write.byte_offset(),
                                u64{write.num_dwords()} * 4);
    }
    case Op::DumpConstRam: {
        if (walker != Walker::ConstantEngine) {
            return {};
        }
        const auto& dump = As<PM4CmdConstRamDump>(header);
        return ConstantRamFault("DUMP_CONST_RAM", dump.byte_offset(), u64{dump.num_dwords()} * 4);
    }
    default:
        return {};
    }
}

// For a header that is read where the guest placed it: its own pointer serves as the logged
// address.
void LogDroppedPacket(const PM4Header* header, std::string_view ring, u64 dword,
                      std::string_view reason) {
    LogDroppedPacket(header, reinterpret_cast<u64>(header), ring, dword, reason);
}

// Takes the address separately, for a header that does not lie at the address to be logged.
void LogDroppedPacket(const PM4Header* header, u64 address, std::string_view ring, u64 dword,
                      std::string_view reason) {
    const void* const at = reinterpret_cast<const void*>(address);
    // Other packet types have no opcode, so the type is logged in its place.
    if (header->type() != 3) {
        LOG_ERROR(Render, "Dropped PM4 packet of type {} on {} at dword {} ({}): {}",
                  header->type(), ring, dword, at, reason);
        return;
    }
    const u32 op = static_cast<u32>(header->opcode());
    const std::string_view name = NameOf(header->opcode());
    // An opcode without a name is logged as its hex value alone, with the brackets left out.
    LOG_ERROR(Render, "Dropped PM4 packet {:#x}{}{}{} on {} at dword {} ({}): {}", op,
              name.empty() ? "" : " (", name, name.empty() ? "" : ")", ring, dword, at, reason);
}

} // namespace AmdGpu
