/*
 * Turns scalar memory loads into IR reads that fill consecutive scalar registers, one 32-bit read
 * per dword. The opcode switch chooses only the width; both loaders then take their base from
 * scalar registers, get a dword offset from the shared helper and add each dword's index to it.
 * Opcodes outside the switch go to LogMissingOpcode, which marks the translation as failed but
 * lets it continue.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The dword offset of a scalar load: an immediate in dwords, a literal, or a register in bytes.
IR::U32 DwordOffset(IR::IREmitter& ir, const GcnInst& inst) {
    const InstControlSMRD& smrd = inst.control.smrd;
    if (smrd.imm) {
        return ir.Imm32(static_cast<u32>(smrd.offset));
    }
    if (smrd.offset == 255) {
        return ir.Imm32(inst.src[1].code);
    }
    // A register value of 12 bytes becomes dword 3; the shift drops the two low bits.
    const IR::U32 bytes = ir.GetScalarReg(static_cast<IR::ScalarReg>(smrd.offset));
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

} // namespace

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return S_MEMTIME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    // The base field counts register pairs, so it is doubled: code 6 means the address sits in
    // registers 12 and 13.
    const IR::ScalarReg base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::ScalarReg dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    const IR::U32 offset = DwordOffset(ir, inst);
    // Base and offset are read once before the loop, because the destination may overlap them;
    // reading them again per dword would pick up values already loaded.
    const IR::Value address = ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1));
    for (int i = 0; i < num_dwords; ++i) {
        ir.SetScalarReg(dst + i, ir.ReadConst(address, IR::U32{ir.IAdd(offset, ir.Imm32(u32(i)))}));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const IR::ScalarReg base = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::ScalarReg dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    const IR::U32 offset = DwordOffset(ir, inst);
    // A buffer load takes its base from four registers, not two, and reads them ahead of the loop
    // for the same reason.
    const IR::Value sharp =
        ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                              ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(u32(i)))};
        ir.SetScalarReg(dst + i, ir.ReadConstBuffer(sharp, index, 0));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
