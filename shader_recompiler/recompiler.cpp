/*
 * Translates guest shader code into an IR program: it decodes the words, builds a control flow
 * graph, emits IR for each block, runs the passes in a fixed order and rebuilds the program from a
 * structured syntax list. TranslateProgram checks the workgroup first and may run the translation
 * twice, the second time with the guest's waves converged, restoring the shader and runtime
 * records in between. IR blocks and instructions live in the caller's pools, so a returned program
 * is valid only until those pools are emptied. Programs that cannot be translated leave as a
 * Refused exception.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "shader_recompiler/recompiler.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/refusal.h"

namespace Shader {

namespace {

// s_mov_b32 vcc_hi, #imm: the guest compiler's first instruction.
constexpr u32 EXPECTED_FIRST_WORD = 0xBEEB03FF;
constexpr size_t CFG_BLOCK_POOL_CHUNK = 64;

} // Anonymous namespace

// Collects the blocks of a syntax list in list order, skipping the nodes that only describe
// structure. The first pass counts them so that the list is allocated once.
IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    size_t num_blocks = 0;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        num_blocks += node.type == IR::AbstractSyntaxNode::Type::Block;
    }
    IR::BlockList blocks;
    blocks.reserve(num_blocks);
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

using WaveBranch = Gcn::Translator::WaveBranch;

// Emits IR for each block of the graph, then links the blocks and lists them in post order. The
// prologue goes into the first block, so cfg.blocks must not be empty and must begin with the
// entry.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile,
                          bool converged) {
    Gcn::Translator translator{program.info, runtime_info, profile};
    translator.converged = converged;
    // The guest's own branches; a lane scope's guard is a branch of the graph.
    const auto wave_branch = [&](const Gcn::Block& block) -> std::optional<WaveBranch> {
        // Without convergence no block is treated as a wave branch, and the translator receives
        // nullopt.
        if (!converged || !Gcn::IsWaveBranch(block)) {
            return std::nullopt;
        }
        WaveBranch branch{block.branch_true->begin, block.branch_false->begin, std::nullopt};
        // A branch whose sides have no common join keeps join_pc empty.
        if (block.join != nullptr) {
            branch.join_pc = block.join->begin;
        }
        return branch;
    };
    if (converged && translator.waves_sleep) {
        // Comes before the blocks are walked, since both the wake list and the translation must
        // see the joined graph.
        cfg.JoinWaves();
        // Both numbers come from the program's counter, so later users of that counter cannot get
        // the same registers.
        translator.sleep_reg = IR::VirtualReg{program.next_virtual_register++, IR::Type::U32};
        translator.slept_exec_reg = IR::VirtualReg{program.next_virtual_register++, IR::Type::U32};
        for (const Gcn::Block& block : cfg.blocks) {
            // A wave branch adds both of its targets. Other blocks add a target only if they are
            // rejoins that lead somewhere other than the program's end.
            if (const auto branch = wave_branch(block)) {
                translator.wake_pcs.push_back(branch->taken_pc);
                translator.wake_pcs.push_back(branch->next_pc);
            } else if (block.rejoin && block.rejoin->rejoin_pc != Gcn::Block::ProgramEnd) {
                translator.wake_pcs.push_back(block.rejoin->rejoin_pc);
            }
        }
        // Sorted but not made unique: two branches to one pc leave two entries. The list is
        // complete before the first block is translated.
        std::sort(translator.wake_pcs.begin(), translator.wake_pcs.end());
    }
    const std::span<const Gcn::GcnInst> insts{program.ins};
    for (Gcn::Block& block : cfg.blocks) {
        IR::Block* ir_block = pools.block_pool.Create(pools.inst_pool);
        block.ir_block = ir_block;
        // end_index is inclusive: begin 4 and end 6 cover three instructions. A begin past the end
        // marks a block without guest instructions, for which the subtraction must not be made.
        const std::span<const Gcn::GcnInst> block_insts =
            block.begin_index > block.end_index
                ? std::span<const Gcn::GcnInst>{}
                : insts.subspan(block.begin_index, block.end_index - block.begin_index + 1);
        if (block.rejoin) {
            translator.TranslateRejoin(ir_block, *block.rejoin);
        } else {
            translator.Translate(ir_block, block.begin, block.cond, block_insts,
                                 wave_branch(block), block.lane_scope);
        }
        program.blocks.push_back(ir_block);
    }
    translator.EmitPrologue(program.blocks.front());
    if (converged && translator.waves_sleep) {
        // Every wave starts awake; runs after the prologue's own set-up.
        IR::Block* const first = program.blocks.front();
        // Inserts after the block's first instruction, so this must follow EmitPrologue.
        IR::IREmitter ir{*first, std::next(first->begin(), 1)};
        ir.SetVirtualReg(translator.sleep_reg, ir.Imm32(0u));
        ir.SetVirtualReg(translator.slept_exec_reg, ir.Imm32(0u));
    }
    program.guest_sources = std::move(translator.guest_sources);
    // Every unknown opcode has been logged; the first one refuses the program.
    if (const auto& missing = translator.MissingOpcode()) {
        throw *missing;
    }
    // A second loop, because a branch may lead to a block later in the list, whose ir_block is set
    // only once the loop above has finished. The true side is added before the false side.
    for (Gcn::Block& block : cfg.blocks) {
        if (block.branch_true != nullptr) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        if (block.branch_false != nullptr) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

namespace {

// Refuses a program at the guest instruction that `inst` was made for.
[[noreturn]] void RefuseAt(const IR::Program& program, const IR::Inst& inst,
                           std::string_view reason) {
    // Matches by address, so it works only while the instruction the source was recorded for still
    // exists. An instruction without a source is refused with the reason alone.
    const auto source = std::find_if(
        program.guest_sources.begin(), program.guest_sources.end(),
        [&](const IR::GuestSource& s) { return s.inst == &inst; });
    if (source == program.guest_sources.end()) {
        throw Refused{reason};
    }
    throw Refused{source->pc, Gcn::NameOf(source->opcode), reason};
}

// Nullopt when the program needs its waves converged and `converge` was not asked for.
std::optional<IR::Program> Translate(std::span<const u32> code, Pools& pools, Info& info,
                                     RuntimeInfo& runtime_info, const Profile& profile,
                                     bool converge) {
    using namespace Optimization;
    if (code.empty()) {
        UNREACHABLE_MSG("TranslateProgram received an empty instruction stream");
    }
    // Only a warning: translation goes on with whatever the first word is.
    if (code.front() != EXPECTED_FIRST_WORD) {
        VELMORA_LOG("Render.Recompiler", spdlog::level::warn,
                    "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};
    program.ins.reserve(code.size());
    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    // Decodes to the end of the span and does not stop at an instruction that ends the program.
    while (!slice.atEnd()) {
        program.ins.push_back(decoder.decodeInstruction(slice));
    }

    // Destroys what an earlier translation left in these pools, including a first attempt at this
    // same shader. No older program may be in use here.
    pools.ReleaseContents();
    // The graph's own blocks last only for this call; BuildASL reads them before it returns.
    Common::ObjectPool<Gcn::Block> cfg_pool{CFG_BLOCK_POOL_CHUNK};
    const auto& wg = runtime_info.cs_info.workgroup_size;
    // Example: with 32-lane subgroups, an 8x8x1 group has 64 invocations and can converge, while
    // 4x8x1 has 32 and fits in one subgroup.
    const bool can_converge = SplitsGuestWaves(
        profile, runtime_info.hw_stage == HwStage::Compute, wg[0] * wg[1] * wg[2]);
    // Code already seen to read across lanes converges on the first attempt, which spares a
    // translation that would be thrown away.
    const bool converged = can_converge && (converge || Gcn::ReadsAcrossLanes(program.ins));
    Gcn::CFG cfg{cfg_pool, program.ins, converged};

    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile, converged);

    InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.supports_float64) {
        LowerFp64ToFp32(program);
    }
    SsaRewritePass(program);
    ConstantPropagationPass(program.post_order_blocks);
    if (info.l_stage == SwStage::TessellationEval) {
        TessellationPreprocess(program, runtime_info);
        DomainShaderTransform(program, runtime_info);
    } else if (info.l_stage == SwStage::TessellationControl) {
        TessellationPreprocess(program, runtime_info);
        HullShaderTransform(program, runtime_info);
    }
    RingAccessElimination(program, runtime_info);
    ReadLaneEliminationPass(program);
    IR::DumpProgram(program, info, "pre-res-discover.");
    // The discoveries are consumed by ResourcePatchingPass below; the flattening pass runs between
    // the two.
    const ResourceDiscoveries discoveries = ResourceDiscoverPass(program, profile);
    FlattenExtendedUserdataPass(program);
    IR::DumpProgram(program, info, "pre-res-patch.");
    const bool patched = ResourcePatchingPass(info, discoveries, profile);
    ASSERT_MSG(patched, "Shader {:#x} uses more resources than its record holds", info.pgm_hash);
    LowerBufferFormatToRaw(program);
    SharedMemorySimplifyPass(program, profile);
    SharedMemoryToStoragePass(program, runtime_info, profile);
    LowerUserClipPlanes(program, runtime_info);
    PhiSimplificationPass(program);
    InverseBallotEliminationPass(program);
    LowerHardwareIntrinsics(program);
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // The edges and SSA records describe the guest's graph. They are dropped before the structured
    // list is built, and SSA form is made again afterwards by the second SsaRewritePass.
    for (IR::Block* block : program.blocks) {
        block->ImmPredecessors().clear();
        block->ImmSuccessors().clear();
        block->ClearSsaRegs();
    }
    LowerPhisToRegsPass(program);

    program.syntax_list = Gcn::BuildASL(pools, cfg, info);
    // Replaces the guest-order list with the structured order, which may also hold blocks that
    // BuildASL added.
    program.blocks = GenerateBlocks(program.syntax_list);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
    SsaRepairPass(program);
    SsaRewritePass(program);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    DeadCodeEliminationPass(program);
    // Invocations that the guest's branches part meet no barrier: the workgroup takes the
    // branches together where it can.
    if (const IR::Inst* const barrier = FindDivergentBarrier(program)) {
        // Asks for the converged attempt only if it has not been made and would have an effect;
        // otherwise the barrier is refused at its guest instruction.
        if (!converged && can_converge) {
            return std::nullopt;
        }
        RefuseAt(program, *barrier,
                 "workgroup barrier in code that not every invocation of the workgroup runs");
    }
    // Returns a ballot it could not lower, or null on success. Without convergence that ballot
    // asks for another attempt; with it, the program is refused.
    if (const IR::Inst* const ballot = LowerWave64BallotPass(program, runtime_info, profile)) {
        if (!converged) {
            return std::nullopt;
        }
        // See `LowerWave64BallotPass`.
        RefuseAt(program, *ballot,
                 "lane mask read whole in code that not every host subgroup of the wave runs");
    }
    ConstantPropagationPass(program.post_order_blocks);
    DeadCodeEliminationPass(program);
    if (info.l_stage == SwStage::Fragment && profile.needs_interpolated_int_fix) {
        InterpolatedIntegerPass(program);
    }
    // Runs after the last dead code removal, so the record reflects what the final program still
    // uses.
    CollectShaderInfoPass(program, profile);
    IR::DumpProgram(program, info);
    return program;
}

} // Anonymous namespace

// Returns a description of the first limit the workgroup breaks, or an empty string if it fits or
// the stage is not compute.
std::string WorkgroupFault(const RuntimeInfo& runtime_info, const WorkgroupLimits& limits) {
    if (runtime_info.hw_stage != HwStage::Compute) {
        return {};
    }
    const HwComputeRuntimeInfo& cs = runtime_info.cs_info;
    const auto& wg = cs.workgroup_size;
    const std::string size = fmt::format("a workgroup of {}x{}x{}", wg[0], wg[1], wg[2]);
    constexpr std::array<char, 3> axes{'x', 'y', 'z'};
    // Zero sizes are caught first, since they would pass the upper limits below: 0x8x8 has a
    // product of 0.
    for (std::size_t i = 0; i < wg.size(); ++i) {
        if (wg[i] == 0) {
            return fmt::format("{} has no invocations in {}", size, axes[i]);
        }
    }
    for (std::size_t i = 0; i < wg.size(); ++i) {
        // A size equal to the limit fits: with a limit of 128, 128 passes and 129 does not.
        if (limits.max_size[i] != 0 && wg[i] > limits.max_size[i]) {
            return fmt::format("{} is past the device's {} invocations in {}", size,
                               limits.max_size[i], axes[i]);
        }
    }
    // Multiplied in 64 bits, because 65536x65536x1 would wrap to 0 in 32 bits and pass.
    const u64 invocations = u64{wg[0]} * wg[1] * wg[2];
    if (limits.max_invocations != 0 && invocations > limits.max_invocations) {
        return fmt::format("{} ({} invocations) is past the device's {}", size, invocations,
                           limits.max_invocations);
    }
    if (cs.shared_memory_size > MaxWorkgroupSharedMemory) {
        return fmt::format("{} bytes of shared memory are past the {} a workgroup may have",
                           cs.shared_memory_size, MaxWorkgroupSharedMemory);
    }
    return {};
}

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const WorkgroupLimits& limits) {
    const TranslationScope scope;
    try {
        if (const std::string fault = WorkgroupFault(runtime_info, limits); !fault.empty()) {
            throw Refused{fault};
        }
        const auto& wg = runtime_info.cs_info.workgroup_size;
        if (!SplitsGuestWaves(profile, runtime_info.hw_stage == HwStage::Compute,
                              wg[0] * wg[1] * wg[2])) {
            // can_converge stays false here, so asking for convergence would change nothing and
            // one translation is made.
            return std::move(*Translate(code, pools, info, runtime_info, profile, false));
        }
        // A lane mask read whole where the wave's host subgroups part, or a barrier where the
        // workgroup's invocations part, asks for a second translation, with the workgroup
        // taking the guest's branches together.
        const Info first_info = info;
        // Both records are passed by reference and can be changed by the passes, so the second
        // attempt must start from these copies and not from what the first left behind.
        const RuntimeInfo first_runtime_info = runtime_info;
        if (std::optional<IR::Program> program =
                Translate(code, pools, info, runtime_info, profile, false)) {
            return std::move(*program);
        }
        info = first_info;
        runtime_info = first_runtime_info;
        // With convergence on, neither nullopt return in Translate can be reached: it yields a
        // program or throws, so the result can be dereferenced.
        return std::move(*Translate(code, pools, info, runtime_info, profile, true));
    } catch (const Refused& refused) {
        // Wraps a refusal from the workgroup check or the translation together with the shader's
        // record, so the caller learns which program was refused.
        throw Refused{info, refused};
    }
}

} // namespace Shader
