/*
 * Restores the SSA rule that a value's block dominates the blocks using it, by sending each
 * offending use through a fresh virtual register. Dominators are computed first, then a store goes
 * right after the definition and a load right before the use. The registers stay in the program,
 * so it takes a later run of SsaRewritePass to turn them back into SSA values.
 */
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::Optimization {
namespace {

bool IsDominatedBy(const IR::Block* block, const IR::Block* dominator) {
    while (block) {
        if (block == dominator) {
            return true;
        }
        const IR::Block* const idom = block->ImmediateDominator();
        // The entry is its own immediate dominator, so without this check the walk would never end
        // there. A block with no dominator ends it as null.
        if (idom == block) {
            return false;
        }
        block = idom;
    }
    return false;
}

} // Anonymous namespace

void SsaRepairPass(IR::Program& program) {
    IR::ComputeDominators(program.post_order_blocks);
    boost::container::small_vector<IR::Use, 2> undominated;
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (!inst.HasUses()) {
                continue;
            }
            // Uses are gathered first because SetArg below changes the use list being walked here.
            for (const IR::Use& use : inst.Uses()) {
                if (!IsDominatedBy(use.user->GetParent(), block)) {
                    undominated.push_back(use);
                }
            }
            if (undominated.empty()) {
                continue;
            }
            const IR::VirtualReg reg{program.next_virtual_register++, inst.Type()};
            block->PrependNewInst(std::next(it), IR::Opcode::SetVirtualRegister,
                                  {IR::Value{reg}, IR::Value{&inst}});
            for (const IR::Use& use : undominated) {
                IR::Block* const user_block = use.user->GetParent();
                const auto getter = user_block->PrependNewInst(
                    IR::Block::InstructionList::s_iterator_to(*use.user),
                    IR::Opcode::GetVirtualRegister, {IR::Value{reg}});
                use.user->SetArg(use.operand, IR::Value{&*getter});
            }
            undominated.clear();
        }
    }
}

} // namespace Shader::Optimization
