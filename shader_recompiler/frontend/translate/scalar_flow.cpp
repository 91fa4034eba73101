#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        // The control-flow graph has already cut the program at its branches.
        return;
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_SETPRIO:
        VELMORA_LOG("Render.Vulkan", spdlog::level::warn, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        VELMORA_LOG("Render.Vulkan", spdlog::level::warn, "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    const IR::ScalarReg dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    ir.SetScalarReg(dst, ir.GetPcLo(ir.Imm32(pc)));
    // Programs live in the low 4 GiB of the address the hardware sees.
    ir.SetScalarReg(dst + 1, ir.Imm32(0u));
}

void Translator::S_BARRIER() {
    // Only compute and hull thread groups hold more than one wave; elsewhere it waits for nothing.
    if (info.l_stage == SwStage::Compute || info.l_stage == SwStage::TessellationControl) {
        ir.Barrier();
    }
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 simm = inst.control.sopp.simm;
    switch (simm & 0xF) {
    case 3: // geometry shader done
        return;
    case 2: // geometry shader
        if (info.l_stage != SwStage::Geometry && ((simm >> 4) & 3) != 0) {
            Refuse(inst, "only geometry shaders emit vertices and cut primitives");
        }
        switch ((simm >> 4) & 3) {
        case 0:
            return;
        case 1:
            return ir.EmitPrimitive();
        case 2:
            return ir.EmitVertex();
        default:
            Refuse(inst, "emit-and-cut is not supported");
        }
    default:
        Refuse(inst, fmt::format("message {} is not supported", simm & 0xF));
    }
}

} // namespace Shader::Gcn
