/*
 * Removes instructions whose results cannot reach anything with an effect. A first sweep drops
 * instructions without uses and collects the roots, a queue then marks whatever the roots depend
 * on, and a final sweep erases the unmarked rest. The marking is what catches phis that use each
 * other in a loop, as they have uses yet serve no root.
 */
#include <deque>

#include <tsl/robin_set.h>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

// Append and consume update a counter in memory even when their result is unused.
bool IsRoot(const IR::Inst& inst) {
    const IR::Opcode op = inst.GetOpcode();
    return inst.MayHaveSideEffects() || op == IR::Opcode::DataAppend ||
           op == IR::Opcode::DataConsume;
}

void Remove(IR::Block* block, IR::Inst& inst) {
    inst.Invalidate();
    block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
}

} // Anonymous namespace

void DeadCodeEliminationPass(IR::Program& program) {
    tsl::robin_set<IR::Inst*> live;
    std::deque<IR::Inst*> queue;

    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        // Going backwards meets users before their operands within a block.
        for (auto it = list.end(); it != list.begin();) {
            --it;
            IR::Inst& inst = *it;
            if (IsRoot(inst)) {
                live.insert(&inst);
                queue.push_back(&inst);
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
            }
        }
    }
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            IR::Inst* const arg = inst->Arg(i).InstOrNull();
            // insert reports whether the entry is new, so each instruction is queued once and
            // cycles end.
            if (arg && live.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            IR::Inst& inst = *it;
            // Step on first, since Remove unlinks inst from the list.
            ++it;
            if (!live.contains(&inst)) {
                Remove(block, inst);
            }
        }
    }
}

} // namespace Shader::Optimization
