/*
 * Replaces phis with register reads. A phi without a tag gets a fresh virtual register that its
 * predecessors write, while a tagged one is read back from the register its tag names. The scan of
 * a block ends at the first instruction that is neither Void nor a phi, so phis must lead their
 * block.
 */
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

IR::Value LoadForRegType(IR::IREmitter& ir, const IR::RegTag& tag) {
    switch (tag.kind) {
    case IR::RegTag::Scc:
        return ir.GetScc();
    case IR::RegTag::Exec:
        return ir.GetExec();
    case IR::RegTag::VccLo:
        return ir.GetVccLo();
    case IR::RegTag::VccHi:
        return ir.GetVccHi();
    case IR::RegTag::M0:
        return ir.GetM0();
    case IR::RegTag::Goto:
        // The builder reads goto variable n like any other register-like variable.
        return ir.GetGotoVariable(tag.index);
    case IR::RegTag::Virtual:
        return ir.GetVirtualReg(IR::VirtualReg{tag.index, tag.type});
    case IR::RegTag::Sgpr:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(tag.index));
    case IR::RegTag::Vgpr:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(tag.index));
    default:
        UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
    }
}

} // Anonymous namespace

void LowerPhisToRegsPass(IR::Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        IR::Block* const block = *it;
        for (IR::Inst& inst : block->Instructions()) {
            const IR::Opcode op = inst.GetOpcode();
            // Void entries can stand among the phis and must not end the scan.
            if (op == IR::Opcode::Void) {
                continue;
            }
            if (op != IR::Opcode::Phi) {
                break;
            }
            IR::IREmitter ir{inst};
            IR::Value replacement;
            if (inst.Tag().kind == IR::RegTag::None) {
                const IR::VirtualReg reg{program.next_virtual_register++, inst.Type()};
                // One write per incoming edge: values 3 and 7 from two predecessors become two
                // writes to the same register, and the read below sees the one from the path
                // taken.
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    IR::IREmitter pred_ir{*inst.PhiBlock(i)};
                    pred_ir.SetVirtualReg(reg, inst.Arg(i));
                }
                replacement = ir.GetVirtualReg(reg);
            } else {
                // No copies are added for a tagged phi, so this relies on the writes to that
                // register still being present ahead of the block.
                replacement = LoadForRegType(ir, inst.Tag());
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
}

} // namespace Shader::Optimization
