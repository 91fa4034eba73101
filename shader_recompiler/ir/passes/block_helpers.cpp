/*
 * Small helpers for passes that tidy blocks and phi nodes. One merges repeated casts, unpacks and
 * ballots inside a block. Two others work as a pair: TrivialPhiValue finds the single value a phi
 * stands for, and ReplaceTrivialPhi puts it in place and queues the phis that may have become
 * trivial in turn.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

IR::Block::iterator FirstNonPhi(IR::Block* block) {
    return std::find_if_not(block->begin(), block->end(), [](const IR::Inst& inst) {
        return inst.GetOpcode() == IR::Opcode::Phi;
    });
}

void RemoveLocalDuplicates(IR::Block* block) {
    using IR::Opcode;
    boost::container::small_vector<IR::Inst*, 8> seen;
    for (auto it = FirstNonPhi(block); it != block->end(); ++it) {
        IR::Inst& inst = *it;
        const Opcode op = inst.GetOpcode();
        if (op != Opcode::BitCastU32F32 && op != Opcode::BitCastF32U32 &&
            op != Opcode::UnpackUint2x32 && op != Opcode::Ballot) {
            continue;
        }
        const auto match = std::find_if(seen.begin(), seen.end(), [&](const IR::Inst* earlier) {
            return earlier->GetOpcode() == op && earlier->Arg(0) == inst.Arg(0);
        });
        if (match != seen.end()) {
            // Just the uses move to the earlier instruction; the duplicate itself is not erased
            // here.
            inst.ReplaceUsesWith(IR::Value{*match});
        } else {
            seen.push_back(&inst);
        }
    }
}

// For phi(a, phi, a) the result is a; two different operands give nullopt. A phi with no operand
// but itself gives an empty Value, not nullopt.
std::optional<IR::Value> TrivialPhiValue(IR::Inst* phi) {
    IR::Value same;
    for (size_t i = 0; i < phi->NumArgs(); ++i) {
        const IR::Value op = phi->Arg(i);
        if (op == same || op == IR::Value{phi}) {
            continue;
        }
        if (!same.IsEmpty()) {
            return std::nullopt;
        }
        same = op;
    }
    return same;
}

void ReplaceTrivialPhi(IR::Inst* phi, const IR::Value& value, std::vector<IR::Inst*>& worklist) {
    // The users are gathered first, because ReplaceUsesWith redirects them away from this phi.
    for (const IR::Use& use : phi->Uses()) {
        if (use.user != phi && use.user->GetOpcode() == IR::Opcode::Phi) {
            worklist.push_back(use.user);
        }
    }
    IR::Block* const block = phi->GetParent();
    phi->ReplaceUsesWith(value);
    block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(*phi));
}

} // namespace Shader::Optimization
