#include "video_core/amdgpu/corvane.h"

#include <algorithm>

namespace AmdGpu {

namespace {

// The SH offsets of the compute registers (and the one after them), which a graphics-ring
// SET_SH_REG hands to the queue's ComputeProgram instead of the file.
constexpr u32 ComputeShFirst = 0x200;
constexpr u32 ComputeShLast = 0x250;

void MarkDirty(RegDirty* dirty, std::initializer_list<u32> registers) {
    if (dirty) {
        for (const u32 index : registers) {
            dirty->MarkRegister(index);
        }
    }
}

// Values at or past the end of the file are dropped.
void SetRegisters(Regs& regs, u32 base, const PM4CmdSetData& packet, RegDirty* dirty) {
    const u32 first = base + packet.reg_offset();
    const u32 count = packet.num_values();
    if (count == 0 || first >= Regs::NumRegs) {
        return;
    }
    const u32 end = std::min(first + count, Regs::NumRegs);
    std::copy_n(packet.values(), end - first, regs.reg_array.begin() + first);
    if (dirty) {
        dirty->MarkRange(first, end);
    }
}

} // namespace

void Corvane::ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                          RegDirty* dirty) {
    const u32 words = header->NumWords();
    // A count field of 0x3FFF wraps to a lone header: nothing of the body belongs to it.
    if (words != header->count() + 2) {
        return;
    }
    const u32* body = reinterpret_cast<const u32*>(header) + 1;
    const auto body_at_least = [words](u32 n) { return words >= n + 1; };
    const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);

    switch (header->opcode()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty) {
            dirty->MarkAll();
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        regs[Regs::VgtNumIndices] = body[0];
        MarkDirty(dirty, {Regs::VgtNumIndices});
        break;
    case PM4ItOpcode::IndexBase:
        if (!body_at_least(2)) {
            return;
        }
        regs[Regs::VgtDmaBase] = body[0];
        regs[Regs::VgtDmaBaseHi] = (regs[Regs::VgtDmaBaseHi] & ~0xFFu) | (body[1] & 0xFF);
        MarkDirty(dirty, {Regs::VgtDmaBase});
        break;
    case PM4ItOpcode::DrawIndex2:
        if (!body_at_least(5)) {
            return;
        }
        regs[Regs::VgtDmaMaxSize] = body[0];
        regs[Regs::VgtDmaBase] = body[1];
        regs[Regs::VgtDmaBaseHi] = (regs[Regs::VgtDmaBaseHi] & ~0xFFu) | (body[2] & 0xFF);
        regs[Regs::VgtNumIndices] = body[3];
        regs[Regs::VgtDrawInitiator] = body[4];
        MarkDirty(dirty, {Regs::VgtDrawInitiator, Regs::VgtDmaMaxSize, Regs::VgtNumIndices});
        break;
    case PM4ItOpcode::IndexType:
        regs[Regs::VgtDmaIndexType] = body[0];
        MarkDirty(dirty, {Regs::VgtDmaIndexType});
        break;
    case PM4ItOpcode::DrawIndexAuto:
        if (!body_at_least(2)) {
            return;
        }
        regs[Regs::VgtNumIndices] = body[0];
        regs[Regs::VgtDrawInitiator] = body[1];
        MarkDirty(dirty, {Regs::VgtNumIndices, Regs::VgtDrawInitiator});
        break;
    case PM4ItOpcode::NumInstances:
        regs[Regs::VgtNumInstances] = body[0];
        MarkDirty(dirty, {Regs::VgtNumInstances});
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        if (!body_at_least(4)) {
            return;
        }
        regs[Regs::VgtDmaMaxSize] = body[0];
        regs[Regs::VgtNumIndices] = body[2];
        regs[Regs::VgtDrawInitiator] = body[3];
        MarkDirty(dirty, {Regs::VgtNumIndices, Regs::VgtDrawInitiator, Regs::VgtDmaMaxSize});
        break;
    case PM4ItOpcode::EventWrite: {
        const auto* event = reinterpret_cast<const PM4CmdEventWrite*>(header);
        if (event->event_control.event_type() != EventType::SoVgtStreamoutFlush) {
            return;
        }
        regs[Regs::CpStrmoutCntl] |= 1;
        MarkDirty(dirty, {Regs::CpStrmoutCntl});
        break;
    }
    case PM4ItOpcode::SetConfigReg:
        SetRegisters(regs, ConfigRegBase, *set, dirty);
        break;
    case PM4ItOpcode::SetContextReg:
        SetRegisters(regs, ContextRegBase, *set, dirty);
        break;
    case PM4ItOpcode::SetShReg:
        if (set->reg_offset() < ComputeShFirst || set->reg_offset() > ComputeShLast) {
            SetRegisters(regs, ShRegBase, *set, dirty);
        }
        break;
    case PM4ItOpcode::SetUconfigReg:
        SetRegisters(regs, UconfigRegBase, *set, dirty);
        break;
    default:
        return;
    }
    hash = HashRegisterPacket(hash, reinterpret_cast<const u32*>(header), words);
}

void Corvane::Queue(Common::UniqueFunction<void>&& command) {
    std::scoped_lock lock{wake_mutex};
    commands.push_back(std::move(command));
    pending_commands.fetch_add(1, std::memory_order_release);
    wake_cv.notify_one();
}

void Corvane::ProcessCommands() {
    while (pending_commands.load(std::memory_order_acquire) != 0) {
        Common::UniqueFunction<void> command;
        {
            std::scoped_lock lock{wake_mutex};
            command = std::move(commands.front());
            commands.pop_front();
            pending_commands.fetch_sub(1, std::memory_order_release);
        }
        command();
    }
}

} // namespace AmdGpu
