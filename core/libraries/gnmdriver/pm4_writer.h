#pragma once

#include <initializer_list>
#include <span>

#include "common/types.h"
#include "core/libraries/guest_memory.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

// Whether the game's command buffer takes `dwords` dwords: a writer refuses one that does not as
// it refuses null.
inline bool CommandSpace(u32* cmdbuf, u32 dwords) {
    return Kernel::GuestWritable(cmdbuf, u64{dwords} * sizeof(u32));
}

// Appends PM4 packets to a command buffer the caller has checked to be large enough. The words go
// to the game's memory in runs through the fault-surviving store, since another game thread may
// unmap or protect the buffer meanwhile: `Finish` stores what is left and answers 0, or -1 when a
// run could not be stored.
class Pm4Writer {
public:
    explicit Pm4Writer(u32* at_) : at{at_}, run_start{at_} {}
    Pm4Writer(const Pm4Writer&) = delete;
    Pm4Writer& operator=(const Pm4Writer&) = delete;

    void Put(u32 word) {
        if (run_size == RunDwords) {
            Flush();
        }
        run[run_size++] = word;
        ++at;
    }
    void Put(std::initializer_list<u32> words) {
        for (const u32 word : words) {
            Put(word);
        }
    }
    // A type-3 packet with these body dwords.
    void Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body,
                bool predicate = false) {
        Put(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()) - 1,
                                   AmdGpu::PM4ShaderType::Graphics, predicate));
        Put(body);
    }
    void SetShReg(u32 offset, std::initializer_list<u32> values) {
        SetReg(AmdGpu::PM4ItOpcode::SetShReg, offset, values);
    }
    void SetContextReg(u32 offset, std::initializer_list<u32> values) {
        SetReg(AmdGpu::PM4ItOpcode::SetContextReg, offset, values);
    }
    // A context register write the command processor skips: a NOP carrying the register.
    void ContextRegHint(u32 offset, std::initializer_list<u32> values) {
        Put(AmdGpu::PM4Type3Header(AmdGpu::PM4ItOpcode::Nop, static_cast<u32>(values.size())));
        Put(0xC01E0000u | offset);
        Put(values);
    }
    // A NOP of `dwords` dwords in all; only its first body dword is written.
    void Nop(u32 dwords) {
        Put(AmdGpu::PM4Type3Header(AmdGpu::PM4ItOpcode::Nop, dwords - 2));
        Put(0);
        Flush();
        at += dwords - 2;
        run_start = at;
    }
    // Words already in host memory, as they stand.
    void Copy(std::span<const u32> words) {
        for (const u32 word : words) {
            Put(word);
        }
    }

    // 0, or -1 when some of the words did not reach the game's memory.
    [[nodiscard]] s32 Finish() {
        Flush();
        return stored ? 0 : -1;
    }

    u32* at; // where the next word goes

private:
    static constexpr u32 RunDwords = 64;

    void SetReg(AmdGpu::PM4ItOpcode opcode, u32 offset, std::initializer_list<u32> values) {
        Put(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(values.size())));
        Put(offset);
        Put(values);
    }
    void Flush() {
        if (run_size != 0) {
            stored = GuestCpuStore(reinterpret_cast<u64>(run_start), run, u64{run_size} * sizeof(u32)) &&
                     stored;
            run_start += run_size;
            run_size = 0;
        }
    }

    u32* run_start;
    u32 run[RunDwords];
    u32 run_size = 0;
    bool stored = true;
};

} // namespace Libraries::GnmDriver
