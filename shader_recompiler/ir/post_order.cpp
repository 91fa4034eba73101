/*
 * Orders a control flow graph by an iterative depth-first walk and derives immediate dominators
 * from that order. PostOrder stores each block's list index in the block and ComputeDominators
 * compares those numbers, so the list it gets must match them.
 */
#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    boost::container::small_vector<Block*, 16> block_stack;
    boost::container::flat_set<Block*> visited;
    BlockList post_order_blocks;

    visited.insert(entry);
    block_stack.push_back(entry);
    while (!block_stack.empty()) {
        Block* const block = block_stack.back();
        block_stack.pop_back();
        bool pushed = false;
        for (Block* const succ : block->ImmSuccessors()) {
            // The block goes back under its successor and is scanned again later, so it is
            // numbered only once no unvisited successor remains. If A leads to B and C, and both
            // lead to D, the numbers are D 0, B 1, C 2, A 3.
            if (visited.insert(succ).second) {
                block_stack.push_back(block);
                block_stack.push_back(succ);
                pushed = true;
                break;
            }
        }
        if (pushed) {
            continue;
        }
        block->SetPostOrderNumber(static_cast<u32>(post_order_blocks.size()));
        post_order_blocks.push_back(block);
    }
    return post_order_blocks;
}

void ComputeDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->SetImmediateDominator(entry);
    if (post_order.size() == 1) {
        return;
    }
    // The side with the lower number climbs, as dominators have higher numbers. From B 1 and C 2
    // both sides reach A 3, which becomes D's dominator.
    const auto intersect = [](Block* x, Block* y) {
        while (x != y) {
            while (y->PostOrderNumber() < x->PostOrderNumber()) {
                y = y->ImmediateDominator();
            }
            while (x->PostOrderNumber() < y->PostOrderNumber()) {
                x = x->ImmediateDominator();
            }
        }
        return x;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t i = post_order.size() - 1; i-- > 0;) {
            Block* const block = post_order[i];
            Block* candidate = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                // In the first round the source of a back edge may have no dominator yet; the
                // outer loop repeats until nothing changes.
                if (!pred->ImmediateDominator()) {
                    continue;
                }
                candidate = candidate ? intersect(pred, candidate) : pred;
            }
            if (candidate != block->ImmediateDominator()) {
                block->SetImmediateDominator(candidate);
                changed = true;
            }
        }
    }
}

} // namespace Shader::IR
