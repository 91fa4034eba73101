#include "video_core/amdgpu/pm4_checks.h"

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest/regs.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;
using Walker = PM4Walker;

template <typename T>
const T& As(const PM4Header* header) {
    return *reinterpret_cast<const T*>(header);
}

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
    if (write.dst_sel() != 2 && write.dst_sel() != 5) {
        return fmt::format("destination select {} is not memory", write.dst_sel());
    }
    if (write.wr_one_addr()) {
        return "it writes every dword to one address";
    }
    return {};
}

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
        if (eos.size() != 1) {
            return fmt::format("a GDS store of {} dwords", eos.size());
        }
        return {};
    default:
        return fmt::format("command {} is unknown", static_cast<u32>(eos.command()));
    }
}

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
    if (byte_offset + bytes <= Corvane::ConstantRamBytes) {
        return {};
    }
    return fmt::format("{} of {} bytes at {:#x} passes the end of constant RAM", packet, bytes,
                       byte_offset);
}

// Dwords of a packet, header included, that `walker` reads for this opcode; 1 when it reads
// none of the body. Register effects of the graphics ring count as reads.
u32 PacketMinimumWords(Walker walker, Op opcode) {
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
        return 1;
    }
}

} // namespace

std::string PacketFault(Walker walker, const PM4Header* header) {
    const u32 words = header->NumWords();
    const Op opcode = header->opcode();
    const u32 needed = PacketMinimumWords(walker, opcode);
    if (words < needed) {
        return fmt::format("it has {} dwords where {} are needed", words, needed);
    }
    const bool graphics = walker == Walker::Graphics;
    const bool compute = walker == Walker::Compute;
    switch (opcode) {
    case Op::SetBase:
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

void LogDroppedPacket(const PM4Header* header, std::string_view ring, s64 dword,
                      std::string_view reason) {
    const u32 op = static_cast<u32>(header->opcode());
    const std::string_view name = NameOf(header->opcode());
    LOG_ERROR(Render, "Dropped PM4 packet {:#x}{}{}{} on {} at dword {} ({}): {}", op,
              name.empty() ? "" : " (", name, name.empty() ? "" : ")", ring, dword,
              static_cast<const void*>(header), reason);
}

} // namespace AmdGpu
