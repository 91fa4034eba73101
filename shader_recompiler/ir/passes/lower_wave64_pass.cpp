// Emulates the 64-lane guest wave on hosts whose subgroup is narrower. Lane numbers become the
// guest's (the local invocation index modulo 64); operations that need other lanes' values
// exchange them through slots in workgroup memory, fenced by workgroup barriers, which are only
// placed in control flow that the whole workgroup runs together.

#include <bit>
#include <deque>
#include <string_view>

#include <tsl/robin_set.h>

#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::AbstractSyntaxNode;
using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// Seeds the search in IsDivergent: an instruction counts when its result can differ between
// invocations even if its operands do not. Among attribute reads only the two local invocation
// attributes qualify; any other attribute is taken as equal across the workgroup.
bool IsDivergenceSource(const Inst* inst) {
    const Opcode op = inst->GetOpcode();
    if (op == Opcode::LaneId || op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    if (op == Opcode::GetAttributeU32) {
        const IR::Attribute attribute = inst->Arg(0).Attribute();
        return attribute == IR::Attribute::LocalInvocationId ||
               attribute == IR::Attribute::LocalInvocationIndex;
    }
    // Atomics hand each lane its own old value even at one address.
    return std::string_view{IR::NameOf(op)}.find("Atomic") != std::string_view::npos;
}

// Walks the operand graph backwards from the condition and stops at the first divergence source.
// An immediate is the same for every invocation. A walk that meets no source answers false, so the
// result rests on the opcodes IsDivergenceSource knows.
bool IsDivergent(const Value& cond) {
    if (!cond.IsInst()) {
        return false;
    }
    std::deque<const Inst*> queue{cond.Inst()};
    // Phis can make the operand graph cyclic. Recording an instruction when it is queued keeps the
    // walk finite and visits shared operands once.
    tsl::robin_set<const Inst*> queued{cond.Inst()};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (IsDivergenceSource(inst)) {
            return true;
        }
        // Answered for the whole workgroup, whatever its argument.
        if (inst->GetOpcode() == Opcode::GroupAny) {
            continue;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const Inst* const arg = inst->Arg(i).InstOrNull();
            if (arg && queued.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return false;
}

// Loops whose iteration count differs between invocations: a divergent repeat condition, or a
// break that is divergent or taken inside a divergent branch.
tsl::robin_set<const Block*> FindDivergentLoops(const IR::AbstractSyntaxList& syntax_list) {
    // `depth` is the number of divergent branches already open where the loop starts, so a break
    // is judged against the loop it leaves and not against branches around that loop.
    struct OpenLoop {
        const Block* merge;
        u32 depth;
    };
    std::vector<bool> scopes;
    std::vector<OpenLoop> loops;
    tsl::robin_set<const Block*> divergent;
    u32 depth = 0;
    for (const AbstractSyntaxNode& node : syntax_list) {
        using T = AbstractSyntaxNode::Type;
        switch (node.type) {
        case T::If: {
            const bool split = IsDivergent(node.data.if_node.cond);
            // Remembers for each open If whether it raised `depth`, so that EndIf takes back
            // exactly what its own If added.
            scopes.push_back(split);
            depth += split ? 1 : 0;
            break;
        }
        case T::EndIf:
            if (!scopes.empty()) {
                depth -= scopes.back() ? 1 : 0;
                scopes.pop_back();
            }
            break;
        case T::Loop:
            loops.push_back({node.data.loop.merge, depth});
            break;
        case T::Break:
            // For a loop entered at depth 1, a break under a uniform If is still at depth 1 and is
            // judged by its own condition. A divergent If inside the loop raises depth to 2, and 2
            // > 1 marks the loop even if the break condition is constant.
            if (!loops.empty() &&
                (depth > loops.back().depth || IsDivergent(node.data.break_node.cond))) {
                // The merge block serves as the loop's key because FindUniformBlocks can read it
                // from the Loop node before it has seen the body.
                divergent.insert(loops.back().merge);
            }
            break;
        case T::Repeat:
            if (!loops.empty()) {
                if (IsDivergent(node.data.repeat.cond)) {
                    divergent.insert(loops.back().merge);
                }
                loops.pop_back();
            }
            break;
        default:
            break;
        }
    }
    return divergent;
}

// The blocks that every invocation of the workgroup runs together.
tsl::robin_set<const Block*> FindUniformBlocks(const IR::AbstractSyntaxList& syntax_list) {
    struct Scope {
        Block* merge;
        bool divergent;
    };
    // Loops need a walk of their own beforehand. The first blocks of a body come before the break
    // that makes the loop divergent, so a single forward walk would already have accepted them as
    // uniform.
    const tsl::robin_set<const Block*> divergent_loops = FindDivergentLoops(syntax_list);
    std::vector<Scope> scopes;
    std::vector<Scope> loops;
    tsl::robin_set<const Block*> uniform;
    // Counts the divergent branches and loops currently open; a block is uniform at zero. In a
    // uniform If holding B1, a divergent If around B2, and then B3, the blocks B1 and B3 are
    // collected and B2 is not.
    u32 depth = 0;
    for (const AbstractSyntaxNode& node : syntax_list) {
        using T = AbstractSyntaxNode::Type;
        switch (node.type) {
        case T::Block:
            if (depth == 0) {
                uniform.insert(node.data.block);
            }
            break;
        case T::If: {
            const bool divergent = IsDivergent(node.data.if_node.cond);
            scopes.push_back({node.data.if_node.merge, divergent});
            depth += divergent ? 1 : 0;
            break;
        }
        case T::EndIf:
            ASSERT(!scopes.empty() && scopes.back().merge == node.data.end_if.merge);
            depth -= scopes.back().divergent ? 1 : 0;
            scopes.pop_back();
            break;
        case T::Loop: {
            const bool divergent = divergent_loops.contains(node.data.loop.merge);
            loops.push_back({node.data.loop.merge, divergent});
            depth += divergent ? 1 : 0;
            break;
        }
        case T::Repeat:
            // Loops that do not nest properly give an empty set. No block then counts as uniform,
            // so callers place no exchange at all.
            if (loops.empty() || loops.back().merge != node.data.repeat.merge) {
                return {};
            }
            depth -= loops.back().divergent ? 1 : 0;
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!scopes.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

// Operations that read other lanes and so need an exchange in uniform control flow.
bool NeedsExchange(Opcode op) {
    switch (op) {
    case Opcode::Ballot:
    case Opcode::ReadLane:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
    case Opcode::QuadBroadcast:
    case Opcode::GroupAny:
        return true;
    default:
        return false;
    }
}

// Ballot and GroupAny get by with one word per host subgroup. The others hand over a value per
// invocation, which decides whether the second slot area is reserved.
bool ExchangesValues(Opcode op) {
    return op != Opcode::Ballot && op != Opcode::GroupAny;
}

// Whether the lanes read only their own bit of the mask, through bitwise operations, selects,
// phis and its halves: then the bits of each lane's own host subgroup are all it needs.
bool ReadsOnlyOwnBits(const Inst& ballot) {
    // Follows the mask forward through its users. One user outside the list below is enough to
    // answer false, while a ballot without users answers true.
    std::vector<const Inst*> work{&ballot};
    tsl::robin_set<const Inst*> seen{&ballot};
    while (!work.empty()) {
        const Inst* const inst = work.back();
        work.pop_back();
        for (const IR::Use& use : inst->Uses()) {
            switch (use.user->GetOpcode()) {
            // The path ends here: the result is the lane's own boolean, so later uses no longer
            // touch other lanes' bits.
            case Opcode::InverseBallot:
                break;
            case Opcode::BitwiseAnd32:
            case Opcode::BitwiseAnd64:
            case Opcode::BitwiseOr32:
            case Opcode::BitwiseOr64:
            case Opcode::BitwiseXor32:
            case Opcode::BitwiseXor64:
            case Opcode::BitwiseNot32:
            case Opcode::BitwiseNot64:
            case Opcode::SelectU32:
            case Opcode::SelectU64:
            case Opcode::Phi:
            case Opcode::UnpackUint2x32:
            case Opcode::CompositeExtractU32x2:
            case Opcode::CompositeConstructU32x2:
            case Opcode::PackUint2x32:
                if (seen.insert(use.user).second) {
                    work.push_back(use.user);
                }
                break;
            default:
                return false;
            }
        }
    }
    return true;
}

} // Anonymous namespace

// Returns the first barrier, in block order, that lies outside the uniform blocks, or null if
// there is none or the stage is not compute. With an empty uniform set, every barrier qualifies
// and the first one is returned.
const Inst* FindDivergentBarrier(const IR::Program& program) {
    if (program.info.stage != HwStage::Compute) {
        return nullptr;
    }
    const tsl::robin_set<const Block*> uniform = FindUniformBlocks(program.syntax_list);
    for (const Block* const block : program.blocks) {
        if (uniform.contains(block)) {
            continue;
        }
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::Barrier) {
                return &inst;
            }
        }
    }
    return nullptr;
}

// A non-null result is a ballot whose mask cannot be built where it stands. That check runs before
// the first rewrite, so the program is still unchanged when it fails. Null means the pass finished
// or had nothing to do.
const Inst* LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                                  const Profile& profile) {
    const u32 subgroup = profile.subgroup_size;
    const auto& wg = runtime_info.cs_info.workgroup_size;
    const u32 invocations = wg[0] * wg[1] * wg[2];
    if (!SplitsGuestWaves(profile, program.info.stage == HwStage::Compute, invocations)) {
        return nullptr;
    }
    const tsl::robin_set<const Block*> uniform = FindUniformBlocks(program.syntax_list);
    for (const Block* const block : program.blocks) {
        if (uniform.contains(block)) {
            continue;
        }
        for (const Inst& inst : *block) {
            // Outside uniform blocks no barrier can be placed, so a ballot is accepted there only
            // if its own subgroup's bits suffice. The shifted local mask built further down
            // depends on this.
            if (inst.GetOpcode() == Opcode::Ballot && !ReadsOnlyOwnBits(inst)) {
                return &inst;
            }
        }
    }

    // Lane-local rewrites first: they need no exchange and hold anywhere.
    std::vector<Inst*> exchanges;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // Emits new instructions at the given emitter's position on each call. Invocation 70
            // becomes lane 6, of the second wave.
            const auto guest_lane = [&](IR::IREmitter& ir) {
                return IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0),
                                             ir.Imm32(63u))};
            };
            if (op == Opcode::LaneId) {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(guest_lane(ir));
            } else if (op == Opcode::GetAttributeU32 &&
                       inst.Arg(0).Attribute() == IR::Attribute::SubgroupLtMask) {
                IR::IREmitter ir{inst};
                const u32 component = inst.Arg(1).U32();
                // Sets all bits below the lane as (1 << lane) - 1. Lane 35 gives 0x7FFFFFFFF, so
                // component 0 is 0xFFFFFFFF and component 1 is 0x7; lane 0 gives zero.
                const IR::U64 bit{ir.ShiftLeftLogical(ir.Imm64(u64{1}), guest_lane(ir))};
                const IR::U64 lt_mask{ir.ISub(bit, ir.Imm64(u64{1}))};
                inst.ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(lt_mask), component));
            } else if (op == Opcode::WriteLane) {
                IR::IREmitter ir{inst};
                // Needs no exchange, since each lane only decides whether it is the target and
                // otherwise keeps the old value. The target lane wraps modulo 64.
                const IR::U32 lane{ir.BitwiseAnd(IR::U32{inst.Arg(2)}, ir.Imm32(63u))};
                inst.ReplaceUsesWith(ir.Select(ir.IEqual(guest_lane(ir), lane), inst.Arg(1),
                                               inst.Arg(0)));
            } else if (op == Opcode::InverseBallot) {
                // This lane's bit of a whole wave's mask, by the guest's lane number.
                IR::IREmitter ir{inst};
                const IR::U64 shifted{ir.ShiftRightLogical(IR::U64{inst.Arg(0)}, guest_lane(ir))};
                inst.ReplaceUsesWith(ir.INotEqual(ir.BitwiseAnd(shifted, ir.Imm64(u64{1})),
                                                  ir.Imm64(u64{0})));
            } else if (op == Opcode::BallotFindLsb) {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(ir.FindILsb(IR::U64{inst.Arg(0)}));
            } else if (NeedsExchange(op)) {
                if (uniform.contains(block)) {
                    // Only collected here and rewritten after the loop, because the slot layout
                    // depends on whether any exchange in the whole program passes values.
                    exchanges.push_back(&inst);
                    continue;
                }
                LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", op);
                if (op == Opcode::Ballot) {
                    // The host subgroup's bits go to its lanes' place in the guest wave, so that
                    // a lane reads its own bit where the guest does; the other subgroups of the
                    // wave stay unseen.
                    IR::IREmitter ir{inst};
                    const IR::U64 local = ir.Ballot(IR::U1{inst.Arg(0)});
                    // Rounds the lane down to the start of its host subgroup, which needs a power
                    // of two size. With subgroups of 32, lane 40 gives 32, so local bit 8 lands on
                    // bit 40.
                    const IR::U32 first{ir.BitwiseAnd(guest_lane(ir), ir.Imm32(~(subgroup - 1)))};
                    inst.ReplaceUsesWith(ir.ShiftLeftLogical(local, first));
                }
            }
        }
    }
    if (exchanges.empty()) {
        return nullptr;
    }

    // Slots: one word per host subgroup (its ballot), then one word per invocation. Every
    // exchange writes the slots it reads and ends with a barrier, so no value outlives it.
    const u32 shared_size = runtime_info.cs_info.shared_memory_size;
    // The slots follow the guest's own shared memory, aligned to 8 bytes. With 100 bytes, 100
    // invocations and subgroups of 32, base is 104, rounded_invocations 128, subgroups 4,
    // values_base 104 + 128 / 32 * 4 = 120, end 120 + 128 * 4 = 632, and the extra size 532
    // including the padding.
    const u32 base = (shared_size + 7) & ~7u;
    // Both areas are sized for a full last wave. Loads address whole waves even where the
    // workgroup ends earlier, and this keeps them inside the reserved memory.
    const u32 rounded_invocations = (invocations + 63) & ~63u;
    const u32 subgroups = (invocations + subgroup - 1) / subgroup;
    const u32 values_base = base + rounded_invocations / subgroup * 4;
    const bool exchanges_values = std::any_of(exchanges.begin(), exchanges.end(), [](Inst* i) {
        return ExchangesValues(i->GetOpcode());
    });
    const u32 end = exchanges_values ? values_base + rounded_invocations * 4 : values_base;
    program.info.extra_shared_memory_size = end - shared_size;

    // Works as log2 for a power of two, so 32 gives 5. The slot numbering relies on each run of
    // `subgroup` consecutive invocation indices sharing one host subgroup.
    const u32 subgroup_shift = static_cast<u32>(std::countr_zero(subgroup));
    const u32 subgroups_per_wave = 64 / subgroup;
    for (Inst* const inst : exchanges) {
        const Opcode op = inst->GetOpcode();
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", op);
        IR::IREmitter ir{*inst};
        const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0);
        const IR::U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
        const IR::U32 group{ir.ShiftRightLogical(index, ir.Imm32(subgroup_shift))};
        const IR::U32 group_slot{ir.IAdd(ir.Imm32(base), ir.ShiftLeftLogical(group, ir.Imm32(2u)))};
        // Number of the first host subgroup in this invocation's guest wave. With subgroups of 16,
        // index 70 lies in wave 1, so the wave reads slots 4 to 7.
        const IR::U32 first_group{ir.IMul(ir.ShiftRightLogical(index, ir.Imm32(6u)),
                                          ir.Imm32(subgroups_per_wave))};
        switch (op) {
        case Opcode::Ballot: {
            const IR::U64 local = ir.Ballot(IR::U1{inst->Arg(0)});
            // One word is enough because a subgroup narrower than the wave has at most 32 lanes.
            // All lanes of a subgroup store the same word in the same slot.
            ir.WriteShared(32, IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(local), 0)},
                           group_slot);
            // Lets every subgroup's word arrive before anyone loads it. The barrier after the loop
            // keeps a faster invocation from overwriting the slots in the next exchange while
            // others still read.
            ir.Barrier();
            IR::U64 mask = ir.Imm64(u64{0});
            for (u32 j = 0; j < subgroups_per_wave; ++j) {
                const IR::U32 g{ir.IAdd(first_group, ir.Imm32(j))};
                const IR::U32 word{ir.LoadShared(
                    32, false, ir.IAdd(ir.Imm32(base), ir.ShiftLeftLogical(g, ir.Imm32(2u))))};
                // A wave cut short by the workgroup's end has no lanes there.
                const IR::U32 bits{ir.Select(ir.ILessThan(g, ir.Imm32(subgroups), false), word,
                                             ir.Imm32(0u))};
                const IR::U64 wide{ir.UConvert(64, bits)};
                // Puts each subgroup's bits at its lanes' place in the wave: with subgroups of 16
                // the shifts are 0, 16, 32 and 48.
                mask = IR::U64{ir.BitwiseOr(mask, ir.ShiftLeftLogical(wide, ir.Imm32(j * subgroup)))};
            }
            ir.Barrier();
            inst->ReplaceUsesWith(mask);
            break;
        }
        case Opcode::GroupAny: {
            const IR::U1 local = ir.GroupAny(IR::U1{inst->Arg(0)});
            ir.WriteShared(32, IR::U32{ir.Select(local, ir.Imm32(1u), ir.Imm32(0u))}, group_slot);
            ir.Barrier();
            IR::U32 any = ir.Imm32(0u);
            // Combines the whole workgroup and not just one wave, which is why IsDivergent may
            // treat the result as uniform. The loop ends at the real subgroup count, so it reads
            // only slots that were written.
            for (u32 g = 0; g < subgroups; ++g) {
                any = IR::U32{ir.BitwiseOr(any, IR::U32{ir.LoadShared(32, false,
                                                                      ir.Imm32(base + g * 4))})};
            }
            ir.Barrier();
            inst->ReplaceUsesWith(ir.INotEqual(any, ir.Imm32(0u)));
            break;
        }
        default: {
            IR::U32 source;
            switch (op) {
            case Opcode::ReadLane:
            case Opcode::Shuffle:
                source = IR::U32{inst->Arg(1)};
                break;
            case Opcode::ShuffleXor:
                source = IR::U32{ir.BitwiseXor(lane, IR::U32{inst->Arg(1)})};
                break;
            default:
                // Keeps the reader's quad and takes the position within it from the argument: lane
                // 13 with argument 2 reads lane 12 | 2 = 14.
                source = IR::U32{ir.BitwiseOr(ir.BitwiseAnd(lane, ir.Imm32(~3u)),
                                              ir.BitwiseAnd(IR::U32{inst->Arg(1)}, ir.Imm32(3u)))};
                break;
            }
            const IR::U32 slot{
                ir.IAdd(ir.Imm32(values_base), ir.ShiftLeftLogical(index, ir.Imm32(2u)))};
            // Every lane publishes its value at its own invocation index, since a writer cannot
            // tell which lanes will be read.
            ir.WriteShared(32, IR::U32{inst->Arg(0)}, slot);
            ir.Barrier();
            // The wave comes from the reader and the lane from the source, wrapped modulo 64, so a
            // read stays within its guest wave. Index 70 with source 5 loads from 64 | 5 = 69.
            const IR::U32 from{ir.BitwiseOr(ir.BitwiseAnd(index, ir.Imm32(~63u)),
                                            ir.BitwiseAnd(source, ir.Imm32(63u)))};
            const IR::U32 value{ir.LoadShared(
                32, false, ir.IAdd(ir.Imm32(values_base), ir.ShiftLeftLogical(from, ir.Imm32(2u))))};
            ir.Barrier();
            inst->ReplaceUsesWith(value);
            break;
        }
        }
    }
    return nullptr;
}

} // namespace Shader::Optimization
