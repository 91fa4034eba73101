// Emulates cross-lane operations that need the whole 64-lane guest wave on hosts whose subgroup
// is narrower: every host subgroup publishes its part in workgroup memory and each invocation
// assembles the part of its own guest wave.

#include <bit>
#include <deque>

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

bool IsDivergenceSource(const Inst* inst) {
    return inst->GetOpcode() == Opcode::LaneId ||
           (inst->GetOpcode() == Opcode::GetAttributeU32 &&
            inst->Arg(0).Attribute() == IR::Attribute::LocalInvocationId);
}

bool IsDivergent(const Value& cond) {
    if (!cond.IsInst()) {
        return false;
    }
    std::deque<const Inst*> queue{cond.Inst()};
    tsl::robin_set<const Inst*> queued{cond.Inst()};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (IsDivergenceSource(inst)) {
            return true;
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

std::vector<Block*> FindUniformBlocks(const IR::AbstractSyntaxList& syntax_list) {
    struct ConditionalScope {
        Block* merge;
        bool divergent;
    };
    std::vector<ConditionalScope> scopes;
    std::vector<Block*> loops;
    std::vector<Block*> uniform;
    u32 depth = 0;
    for (const AbstractSyntaxNode& node : syntax_list) {
        using T = AbstractSyntaxNode::Type;
        switch (node.type) {
        case T::Block:
            if (depth == 0 && loops.empty()) {
                uniform.push_back(node.data.block);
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
        case T::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case T::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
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

} // Anonymous namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const u32 subgroup = profile.subgroup_size;
    const auto& wg = runtime_info.cs_info.workgroup_size;
    const u32 invocations = wg[0] * wg[1] * wg[2];
    // One guest wave spans several host subgroups as soon as the workgroup outgrows one.
    if (program.info.stage != HwStage::Compute || subgroup >= 64 || subgroup == 0 ||
        !std::has_single_bit(subgroup) || invocations <= subgroup) {
        return;
    }
    const std::vector<Block*> uniform = FindUniformBlocks(program.syntax_list);
    const auto is_uniform = [&](const Block* block) {
        return std::find(uniform.begin(), uniform.end(), block) != uniform.end();
    };
    std::vector<Inst*> collected;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::GetAttributeU32 &&
                inst.Arg(0).Attribute() == IR::Attribute::SubgroupLtMask) {
                collected.push_back(&inst);
                continue;
            }
            bool wanted = false;
            if (op == Opcode::Ballot) {
                wanted = std::any_of(inst.Uses().begin(), inst.Uses().end(), [](const IR::Use& u) {
                    return u.user->GetOpcode() == Opcode::UnpackUint2x32;
                });
            } else if (op == Opcode::ReadLane) {
                wanted = inst.Arg(1).IsImmediate();
            }
            if (!wanted) {
                continue;
            }
            if (is_uniform(block)) {
                collected.push_back(&inst);
            } else {
                LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", op);
            }
        }
    }
    if (collected.empty()) {
        return;
    }
    const u32 shared_size = runtime_info.cs_info.shared_memory_size;
    const u32 base = (shared_size + 7) & ~7u;
    const u32 rounded_invocations = (invocations + 63) & ~63u;
    program.info.extra_shared_memory_size = base + rounded_invocations / subgroup * 4 - shared_size;

    const u32 subgroup_shift = static_cast<u32>(std::countr_zero(subgroup));
    const u32 subgroups_per_wave = 64 / subgroup;
    for (Inst* const inst : collected) {
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", inst->GetOpcode());
        IR::IREmitter ir{*inst};
        const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0);
        const IR::U32 group = IR::U32{ir.ShiftRightLogical(index, ir.Imm32(subgroup_shift))};
        const IR::U32 slot = ir.IAdd(ir.Imm32(base), IR::U32{ir.ShiftLeftLogical(group, ir.Imm32(2u))});
        // First word of the invocation's guest wave.
        const IR::U32 wave_base = ir.IAdd(
            ir.Imm32(base),
            IR::U32{ir.ShiftLeftLogical(ir.ShiftRightLogical(index, ir.Imm32(6u)),
                                        ir.Imm32(std::countr_zero(subgroups_per_wave) + 2))});
        switch (inst->GetOpcode()) {
        case Opcode::Ballot: {
            const IR::U64 local = ir.Ballot(IR::U1{inst->Arg(0)});
            const IR::U32 bits = IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(local), 0)};
            ir.WriteShared(32, bits, slot);
            ir.Barrier();
            IR::U64 mask = ir.Imm64(u64{0});
            for (u32 j = 0; j < subgroups_per_wave; ++j) {
                const IR::U32 word = IR::U32{ir.LoadShared(
                    32, false, ir.IAdd(wave_base, ir.Imm32(j * 4)))};
                const IR::U64 wide = IR::U64{ir.UConvert(64, word)};
                mask = IR::U64{ir.BitwiseOr(mask, IR::U64{ir.ShiftLeftLogical(
                                                      wide, ir.Imm32(j * subgroup))})};
            }
            ir.Barrier();
            inst->ReplaceUsesWith(mask);
            break;
        }
        case Opcode::ReadLane: {
            const u32 lane = inst->Arg(1).U32() & 63;
            const IR::U32 local = ir.ReadLane(IR::U32{inst->Arg(0)}, ir.Imm32(lane % subgroup));
            ir.WriteShared(32, local, slot);
            ir.Barrier();
            const IR::U32 value = IR::U32{ir.LoadShared(
                32, false, ir.IAdd(wave_base, ir.Imm32((lane / subgroup) * 4)))};
            ir.Barrier();
            inst->ReplaceUsesWith(value);
            break;
        }
        default: {
            const u32 component = inst->Arg(1).U32();
            const IR::U32 lane = ir.BitwiseAnd(index, ir.Imm32(63u));
            const IR::U64 bit = IR::U64{ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane)};
            const IR::U64 lt_mask = IR::U64{ir.ISub(bit, ir.Imm64(u64{1}))};
            inst->ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(lt_mask), component));
            break;
        }
        }
    }
}

} // namespace Shader::Optimization
