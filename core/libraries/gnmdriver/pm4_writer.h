#pragma once

#include <initializer_list>

#include "common/types.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

// Whether the game's command buffer takes `dwords` dwords: a writer refuses one that does not as
// it refuses null.
inline bool CommandSpace(u32* cmdbuf, u32 dwords) {
    return Kernel::GuestWritable(cmdbuf, u64{dwords} * sizeof(u32));
}

// Appends PM4 packets to a command buffer the caller has checked to be large enough.
class Pm4Writer {
public:
    explicit Pm4Writer(u32* at_) : at{at_} {}

    void Put(u32 word) {
        *at++ = word;
    }
    void Put(std::initializer_list<u32> words) {
        for (const u32 word : words) {
            *at++ = word;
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
        at += dwords - 2;
    }

    u32* at;

private:
    void SetReg(AmdGpu::PM4ItOpcode opcode, u32 offset, std::initializer_list<u32> values) {
        Put(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(values.size())));
        Put(offset);
        Put(values);
    }
};

} // namespace Libraries::GnmDriver
