// On-the-fly SSA construction (Braun et al. 2013) without sealed blocks: every merge block gets
// an operandless phi on its first read, all phis are completed once every block has been
// visited, and trivial phis are removed at the end.

#include <algorithm>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::Type;
using IR::Value;

// Must agree with UndefOpcode for the same tag, since a phi typed here can be replaced by the
// undef made there.
Type TagType(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Scc:
    case RegTag::Exec:
    case RegTag::Goto:
        return Type::U1;
    case RegTag::VccLo:
    case RegTag::VccHi:
    case RegTag::M0:
        return Type::U32;
    case RegTag::Virtual:
        return tag.type;
    default:
        if (tag.kind < RegTag::Scc) {
            return Type::U32;
        }
        UNREACHABLE_MSG("");
    }
}

Opcode UndefOpcode(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Scc:
    case RegTag::Exec:
    case RegTag::Goto:
        return Opcode::UndefU1;
    case RegTag::VccLo:
    case RegTag::VccHi:
    case RegTag::M0:
        return Opcode::UndefU32;
    case RegTag::Virtual:
        switch (tag.type) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", tag.type);
        }
    default:
        if (tag.kind < RegTag::Scc) {
            return Opcode::UndefU32;
        }
        UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
    }
}

// Holds the current value of each variable per block. The calls have an order: reads and writes
// for the visited blocks, then CompletePhis, then RemoveTrivialPhis, and last
// RemoveRedundantPhiWebs, because the later steps judge phis by operands that must already be
// present.
class Pass {
public:
    // The last write wins, so during the visit the slot holds the value at the current
    // instruction, and afterwards the value at the block's end, which is what a successor's phi
    // needs.
    void WriteVariable(const RegTag& tag, Block* block, const Value& value) {
        Slot(tag, block) = value;
    }

    // Finds the value by climbing single-predecessor links until a block has one, or until a
    // merge, a block without predecessors or a closed loop calls for a phi or undef. If A leads to
    // B and B to C, with v written in A, a read in C stacks C and B, finds v in A and stores it in
    // both. A null block gives an empty value.
    Value ReadVariable(const RegTag& tag, Block* block) {
        if (!block) {
            return {};
        }
        boost::container::small_vector<Block*, 16> stack;
        Value result;
        Block* current = block;
        while (true) {
            const Value& def = Slot(tag, current);
            if (!def.IsEmpty()) {
                result = def;
                break;
            }
            const auto& preds = current->ImmPredecessors();
            // A chain of single predecessors that comes back to itself is a loop nothing
            // enters (code only a dead branch reaches): its registers were never written.
            const bool closed =
                preds.size() == 1 && (preds.front() == current ||
                                      std::find(stack.begin(), stack.end(), preds.front()) !=
                                          stack.end());
            if (preds.size() == 1 && !closed) {
                stack.push_back(current);
                current = preds.front();
                continue;
            }
            if (preds.empty() || closed) {
                Inst* const undef =
                    &*current->PrependNewInst(current->begin(), UndefOpcode(tag));
                result = Value{undef};
            } else {
                // The phi is stored in the slot before its operands are read, so a loop that leads
                // back here finds the phi instead of searching without end. The operands wait
                // because the source of a back edge may not have been visited yet.
                Inst* const phi = &*current->PrependNewInst(
                    current->begin(), Opcode::Phi, {}, static_cast<u32>(TagType(tag)));
                // CompletePhis and RemoveTrivialPhis get the variable back from this tag.
                phi->SetTag(tag);
                incomplete_phis.push_back(phi);
                result = Value{phi};
            }
            Slot(tag, current) = result;
            break;
        }
        while (!stack.empty()) {
            Slot(tag, stack.back()) = result;
            stack.pop_back();
        }
        return result;
    }

    void CompletePhis() {
        // Indexed because ReadVariable can append new phis to this vector, which would invalidate
        // iterators, and those phis must be completed here too.
        for (size_t i = 0; i < incomplete_phis.size(); ++i) {
            Inst* const phi = incomplete_phis[i];
            Block* const block = phi->GetParent();
            const RegTag tag = phi->Tag();
            for (Block* const pred : block->ImmPredecessors()) {
                phi->AddPhiOperand(pred, ReadVariable(tag, pred));
            }
        }
    }

    void RemoveTrivialPhis() {
        // Works from a list rather than in one sweep, since replacing a phi can make a phi that
        // used it trivial in turn; ReplaceTrivialPhi is handed the list for that.
        std::vector<Inst*> worklist = incomplete_phis;
        while (!worklist.empty()) {
            Inst* const phi = worklist.back();
            worklist.pop_back();
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            std::optional<Value> same = TrivialPhiValue(phi);
            if (!same) {
                continue;
            }
            // An empty value has no instruction to stand for it, so an undef of the variable's
            // type is made. It goes below the block's phis, which have to stay together at the
            // top.
            if (same->IsEmpty()) {
                Block* const block = phi->GetParent();
                same = Value{&*block->PrependNewInst(FirstNonPhi(block), UndefOpcode(phi->Tag()))};
            }
            ReplaceTrivialPhi(phi, *same, worklist);
        }
    }

    // A web of phis that pass one value around among themselves (a register that loops through
    // several blocks unwritten) stands for that value: every phi of the web takes it.
    void RemoveRedundantPhiWebs() {
        std::vector<Inst*> worklist;
        for (Inst* const phi : incomplete_phis) {
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            // Take a = phi(x, c), b = phi(a, c), c = phi(b, a): none is trivial alone, yet a walk
            // from a reaches only phis and x, so x is the leaf and replaces a. The outer loop then
            // treats b and c in the same way.
            std::optional<Value> leaf;
            bool single = true;
            std::vector<Inst*> stack{phi};
            tsl::robin_set<Inst*> seen{phi};
            while (!stack.empty() && single) {
                Inst* const web = stack.back();
                stack.pop_back();
                for (size_t i = 0; i < web->NumArgs() && single; ++i) {
                    const Value op = web->Arg(i);
                    Inst* const arg = op.InstOrNull();
                    if (arg != nullptr && arg->GetOpcode() == Opcode::Phi) {
                        if (seen.insert(arg).second) {
                            stack.push_back(arg);
                        }
                    } else if (!leaf) {
                        leaf = op;
                    } else {
                        // A second, different leaf means the web really merges values; both loops
                        // stop and the phi stays.
                        single = *leaf == op;
                    }
                }
            }
            // Without a leaf the web holds nothing but phis, and there is no value to put in.
            if (single && leaf) {
                ReplaceTrivialPhi(phi, *leaf, worklist);
            }
        }
    }

private:
    Value& Slot(const RegTag& tag, Block* block) {
        switch (tag.kind) {
        case RegTag::Goto:
            return goto_vars[tag.index][block];
        case RegTag::Virtual: {
            // The type is part of the key, so index 3 as U32 and index 3 as F32 are separate
            // variables.
            const u64 key = (static_cast<u64>(tag.type) << 32) | tag.index;
            return virtual_regs[key][block];
        }
        default:
            // The kind doubles as a base slot: index n of a kind sits at kind + n in the block's
            // own register array.
            if (tag.kind + tag.index < IR::NUM_REG_SLOTS && tag.kind <= RegTag::M0) {
                return block->SsaReg(tag.kind + tag.index);
            }
            UNREACHABLE_MSG("");
        }
    }

    tsl::robin_map<u32, tsl::robin_map<Block*, Value>> goto_vars;
    tsl::robin_map<u64, tsl::robin_map<Block*, Value>> virtual_regs;
    std::vector<Inst*> incomplete_phis;
};

void VisitInst(Pass& pass, Block* block, Inst& inst) {
    const auto replace_read = [&](const RegTag& tag) {
        // Phis and undefs that ReadVariable creates go to the front of a block, behind the
        // instruction being visited, so the visit doesn't run into them.
        inst.ReplaceUsesWith(pass.ReadVariable(tag, block));
    };
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        replace_read(RegTag::Scalar(static_cast<u32>(inst.Arg(0).ScalarReg())));
        break;
    case Opcode::GetVectorRegister:
        replace_read(RegTag::Vector(static_cast<u32>(inst.Arg(0).VectorReg())));
        break;
    case Opcode::SetScalarRegister:
        // Arg(1) is already resolved if it came from an earlier read, because that read's uses
        // were replaced when it was visited.
        pass.WriteVariable(RegTag::Scalar(static_cast<u32>(inst.Arg(0).ScalarReg())), block,
                           inst.Arg(1));
        break;
    case Opcode::SetVectorRegister:
        pass.WriteVariable(RegTag::Vector(static_cast<u32>(inst.Arg(0).VectorReg())), block,
                           inst.Arg(1));
        break;
    case Opcode::GetVirtualRegister:
        replace_read(RegTag::VirtualVar(inst.Arg(0).VirtualReg()));
        break;
    case Opcode::SetVirtualRegister:
        pass.WriteVariable(RegTag::VirtualVar(inst.Arg(0).VirtualReg()), block, inst.Arg(1));
        break;
    case Opcode::GetGotoVariable:
        replace_read(RegTag::GotoVar(inst.Arg(0).U32()));
        break;
    case Opcode::SetGotoVariable:
        pass.WriteVariable(RegTag::GotoVar(inst.Arg(0).U32()), block, inst.Arg(1));
        break;
    case Opcode::GetScc:
        replace_read(RegTag::Flag(RegTag::Scc));
        break;
    case Opcode::GetExec:
        replace_read(RegTag::Flag(RegTag::Exec));
        break;
    case Opcode::GetVccLo:
        replace_read(RegTag::Flag(RegTag::VccLo));
        break;
    case Opcode::GetVccHi:
        replace_read(RegTag::Flag(RegTag::VccHi));
        break;
    case Opcode::GetM0:
        replace_read(RegTag::Flag(RegTag::M0));
        break;
    case Opcode::SetScc:
        // Writes the slot directly; it has to be the one Slot computes for a Flag tag, which
        // relies on such a tag having index 0.
        block->SsaReg(RegTag::Scc) = inst.Arg(0);
        break;
    case Opcode::SetExec:
        block->SsaReg(RegTag::Exec) = inst.Arg(0);
        break;
    case Opcode::SetVccLo:
        block->SsaReg(RegTag::VccLo) = inst.Arg(0);
        break;
    case Opcode::SetVccHi:
        block->SsaReg(RegTag::VccHi) = inst.Arg(0);
        break;
    case Opcode::SetM0:
        block->SsaReg(RegTag::M0) = inst.Arg(0);
        break;
    default:
        break;
    }
}

} // Anonymous namespace

void SsaRewritePass(IR::Program& program) {
    Pass pass;
    const auto end = program.post_order_blocks.rend();
    // Reverse post order puts the sole predecessor of a block before it, so climbing a chain
    // during this visit meets finished blocks. Only merges can have a predecessor still to come,
    // and those get a phi.
    for (auto it = program.post_order_blocks.rbegin(); it != end; ++it) {
        Block* const block = *it;
        for (Inst& inst : block->Instructions()) {
            VisitInst(pass, block, inst);
        }
    }
    pass.CompletePhis();
    pass.RemoveTrivialPhis();
    pass.RemoveRedundantPhiWebs();
}

} // namespace Shader::Optimization
