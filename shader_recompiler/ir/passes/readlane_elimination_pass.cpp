/*
 * Replaces a read of a fixed lane with the value that was written to that lane. The pass follows
 * the chain of lane writes behind each read; if the chain ends at a phi, it first checks that
 * every path can be resolved and then builds a parallel set of phis carrying only that lane's
 * value. The check must come before the rebuild, which follows the same chains without testing
 * them. New phis and phis that used a replaced read share one worklist, and the trivial ones are
 * removed after all blocks are done.
 */
#include <deque>
#include <optional>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using PhiMap = tsl::robin_map<Inst*, Value>;

// Gives nothing for a lane known only at run time, and callers then leave the read as it is.
std::optional<u32> ImmediateLane(const Value& value) {
    if (value.IsImmediate() && value.Tag() == IR::Type::U32) {
        return value.U32();
    }
    return std::nullopt;
}

// Follows WriteLane chains for lane L. Returns the written value when found; otherwise sets
// `end` to the instruction the chain ends at (null when the chain cannot be followed).
std::optional<Value> TraceWrites(Inst* inst, u32 lane, Inst*& end) {
    // Later writes are met first, so the latest write to the lane wins. For WriteLane(WriteLane(x,
    // 5, 3), 7, 4), lane 3 skips the outer write and yields 5.
    while (inst && inst->GetOpcode() == Opcode::WriteLane) {
        const auto write_lane = ImmediateLane(inst->Arg(2));
        if (!write_lane) {
            end = nullptr;
            return std::nullopt;
        }
        if (*write_lane == lane) {
            return inst->Arg(1);
        }
        inst = inst->Arg(0).InstOrNull();
    }
    end = inst;
    return std::nullopt;
}

// Every path from the phi ends in a write to the lane, an undefined value or another phi.
bool IsRebuildableWeb(Inst* phi, u32 lane) {
    std::deque<Inst*> queue{phi};
    boost::container::small_vector<Inst*, 16> queued{phi};
    while (!queue.empty()) {
        Inst* inst = queue.front();
        queue.pop_front();
        Inst* end = nullptr;
        if (TraceWrites(inst, lane, end)) {
            continue;
        }
        if (!end) {
            return false;
        }
        switch (end->GetOpcode()) {
        case Opcode::UndefU32:
            continue;
        case Opcode::Phi:
            break;
        default:
            // Reads of other lanes inside the web cannot be rebuilt lane-wise.
            return false;
        }
        // Immediate operands need no check, since GetRealValue passes them on unchanged. `queued`
        // stops the walk on loops.
        for (size_t i = end->NumArgs(); i-- > 0;) {
            Inst* const arg = end->Arg(i).InstOrNull();
            if (arg && std::find(queued.begin(), queued.end(), arg) == queued.end()) {
                queued.push_back(arg);
                queue.push_back(arg);
            }
        }
    }
    return true;
}

Value GetRealValue(PhiMap& map, Inst* inst, u32 lane, std::vector<Inst*>& created) {
    // Needs a web accepted by IsRebuildableWeb, which has shown that the lanes are immediates and
    // the bases instructions.
    while (inst->GetOpcode() == Opcode::WriteLane) {
        if (inst->Arg(2).U32() == lane) {
            return inst->Arg(1);
        }
        inst = inst->Arg(0).Inst();
    }
    if (inst->GetOpcode() == Opcode::UndefU32) {
        return Value{inst};
    }
    if (inst->GetOpcode() != Opcode::Phi) {
        UNREACHABLE();
    }
    if (const auto it = map.find(inst); it != map.end()) {
        return it->second;
    }
    IR::Block* const block = inst->GetParent();
    Inst* const phi = &*block->PrependNewInst(IR::Block::InstructionList::s_iterator_to(*inst),
                                              Opcode::Phi, {},
                                              static_cast<u32>(IR::Type::U32));
    // Recorded before the operands are resolved, so a loop leading back to this phi finds the new
    // one and the recursion ends.
    map.emplace(inst, Value{phi});
    created.push_back(phi);
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        const Value operand = inst->Arg(i);
        const Value value =
            operand.IsInst() ? GetRealValue(map, operand.Inst(), lane, created) : operand;
        phi->AddPhiOperand(inst->PhiBlock(i), value);
    }
    return Value{phi};
}

void RemoveTrivialPhis(std::vector<Inst*>& worklist) {
    while (!worklist.empty()) {
        Inst* const phi = worklist.back();
        worklist.pop_back();
        // A phi can be in the list more than once, so one that is already gone is skipped.
        if (phi->GetOpcode() == Opcode::Void) {
            continue;
        }
        const std::optional<Value> same = TrivialPhiValue(phi);
        if (!same) {
            continue;
        }
        ASSERT(!same->IsEmpty());
        ReplaceTrivialPhi(phi, *same, worklist);
    }
}

} // Anonymous namespace

void ReadLaneEliminationPass(IR::Program& program) {
    PhiMap map;
    map.max_load_factor(1.0f);
    std::vector<Inst*> worklist;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const auto lane = ImmediateLane(inst.Arg(1));
            Inst* const source = inst.Arg(0).InstOrNull();
            if (!lane || !source) {
                continue;
            }
            Inst* end = nullptr;
            std::optional<Value> answer = TraceWrites(source, *lane, end);
            if (!answer) {
                if (!end || end->GetOpcode() != Opcode::Phi || !IsRebuildableWeb(end, *lane)) {
                    continue;
                }
                answer = GetRealValue(map, end, *lane, worklist);
                // The keys do not include the lane, so entries kept for the next read could return
                // another lane's value.
                map.clear();
            }
            // Gathered before the uses are replaced, while the read still lists them; with the new
            // value such a phi may have become trivial.
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(*answer);
        }
    }
    RemoveTrivialPhis(worklist);
}

} // namespace Shader::Optimization
