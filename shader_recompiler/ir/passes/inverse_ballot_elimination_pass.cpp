/*
 * Replaces tests of the current lane's bit in a 64-bit mask by the boolean the mask was built
 * from. Run first folds pack and unpack chains so that masks lead straight to their producers, and
 * collects the InverseBallot instructions. The worklist then pushes each test through selects,
 * bitwise operations and phis towards the operands, until it meets a ballot, a constant or a
 * producer it cannot see through.
 */
#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// Requires argument i to be component i of one common source. Since the extract opcode has the
// same width as the construct, a full match means that the source is the same vector.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    Value source;
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        if (!arg.IsInst() || arg.Inst()->GetOpcode() != extract ||
            arg.Inst()->Arg(1) != Value{static_cast<u32>(i)}) {
            return;
        }
        if (i == 0) {
            source = arg.Inst()->Arg(0);
        } else if (arg.Inst()->Arg(0) != source) {
            return;
        }
    }
    inst.ReplaceUsesWith(source);
}

class Eliminator {
public:
    void Run(IR::Program& program) {
        for (Block* const block : program.blocks) {
            // Has to run before the folds: two unpacks of one value would otherwise be different
            // sources, and the composite built from their halves would not fold.
            RemoveLocalDuplicates(block);
            for (Inst& inst : *block) {
                switch (inst.GetOpcode()) {
                case Opcode::CompositeConstructU32x2:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
                    break;
                case Opcode::CompositeConstructU32x3:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
                    break;
                case Opcode::CompositeConstructU32x4:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
                    break;
                case Opcode::PackUint2x32: {
                    Inst* const arg = inst.Arg(0).InstOrNull();
                    // The composite between the two was folded earlier in the walk, so
                    // pack(construct(extract(unpack(x), 0), extract(unpack(x), 1))) has become
                    // pack(unpack(x)) by now and reduces to x.
                    if (arg && arg->GetOpcode() == Opcode::UnpackUint2x32) {
                        inst.ReplaceUsesWith(arg->Arg(0));
                    }
                    break;
                }
                default:
                    break;
                }
                if (inst.GetOpcode() == Opcode::InverseBallot) {
                    worklist.push_back(&inst);
                }
            }
        }
        while (!worklist.empty()) {
            Inst* const inst = worklist.back();
            worklist.pop_back();
            // An entry can be replaced while another test of the same mask is processed, so the
            // opcode is checked again.
            if (inst->GetOpcode() == Opcode::InverseBallot) {
                Process(*inst);
            }
        }
    }

private:
    IR::U1 InverseBallotAt(IR::IREmitter& ir, const Value& mask) {
        const IR::U1 bit = ir.InverseBallot(IR::U64{mask});
        worklist.push_back(bit.Inst());
        return bit;
    }

    void Process(Inst& inst) {
        const Value mask = inst.Arg(0);
        if (mask.IsImmediate()) {
            // Any other constant mask needs the lane number; the backend evaluates it per lane.
            if (mask.U64() == ~u64{0}) {
                inst.ReplaceUsesWith(Value{true});
            } else if (mask.U64() == 0) {
                inst.ReplaceUsesWith(Value{false});
            }
            return;
        }
        Inst* const m = mask.Inst();
        switch (m->GetOpcode()) {
        case Opcode::Ballot:
            inst.ReplaceUsesWith(m->Arg(0));
            return;
        // The undefined boolean is placed next to the undefined mask, where it dominates the uses
        // of that mask.
        case Opcode::UndefU64: {
            Block* const block = m->GetParent();
            Inst* const undef = &*block->PrependNewInst(Block::InstructionList::s_iterator_to(*m),
                                                        Opcode::UndefU1);
            inst.ReplaceUsesWith(Value{undef});
            return;
        }
        case Opcode::Phi:
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
            break;
        default:
            return;
        }
        // Each mask is expanded once. This also ends loops: for p = phi(a, p & b), the test of p
        // met again through the back edge finds the boolean phi already stored.
        auto it = lane_values.find(m);
        if (it == lane_values.end()) {
            it = lane_values.emplace(m, Expand(*m)).first;
        }
        const Value lane_value = it->second;
        // Works on a copy, as replacing a user may change the use list of m. The expansion sits at
        // m, so it is valid for the other tests of m too, not just for inst.
        const IR::Inst::UseList uses = m->Uses();
        for (const IR::Use& use : uses) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                use.user->ReplaceUsesWith(lane_value);
            }
        }
    }

    // Builds the boolean counterpart of m just before it, one level deep: the operands get fresh
    // tests that go on the worklist instead of being expanded recursively. For a & b the result is
    // test(a) && test(b).
    Value Expand(Inst& m) {
        IR::IREmitter ir{m};
        switch (m.GetOpcode()) {
        case Opcode::SelectU64: {
            const IR::U1 t = InverseBallotAt(ir, m.Arg(1));
            const IR::U1 f = InverseBallotAt(ir, m.Arg(2));
            return ir.Select(IR::U1{m.Arg(0)}, t, f);
        }
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64: {
            const IR::U1 a = InverseBallotAt(ir, m.Arg(0));
            const IR::U1 b = InverseBallotAt(ir, m.Arg(1));
            if (m.GetOpcode() == Opcode::BitwiseAnd64) {
                return ir.LogicalAnd(a, b);
            }
            if (m.GetOpcode() == Opcode::BitwiseOr64) {
                return ir.LogicalOr(a, b);
            }
            return ir.LogicalXor(a, b);
        }
        case Opcode::BitwiseNot64:
            return ir.LogicalNot(InverseBallotAt(ir, m.Arg(0)));
        default: {
            Block* const block = m.GetParent();
            Inst* const phi = &*block->PrependNewInst(Block::InstructionList::s_iterator_to(m),
                                                      Opcode::Phi, {},
                                                      static_cast<u32>(IR::Type::U1));
            for (size_t i = 0; i < m.NumArgs(); ++i) {
                Block* const pred = m.PhiBlock(i);
                // A phi operand need only be available at the end of its predecessor, so its test
                // is emitted there and not beside the phi.
                IR::IREmitter pred_ir{*pred, pred->end()};
                phi->AddPhiOperand(pred, InverseBallotAt(pred_ir, m.Arg(i)));
            }
            return Value{phi};
        }
        }
    }

    std::vector<Inst*> worklist;
    tsl::robin_map<Inst*, Value> lane_values;
};

} // Anonymous namespace

void InverseBallotEliminationPass(IR::Program& program) {
    Eliminator{}.Run(program);
}

} // namespace Shader::Optimization
