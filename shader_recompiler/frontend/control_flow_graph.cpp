#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Gcn {

namespace {

IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

bool IsPerLane(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return false;
    default:
        break;
    }
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

// Per-lane work that neither reads other lanes nor writes a lane mask (compares, and the
// operations with a scalar destination, whose carries are masks in every encoding).
bool IsLaneLocal(const GcnInst& inst) {
    const auto reads_exec = [&](const InstOperand& operand) {
        return operand.kind == OperandKind::ExecLo || operand.kind == OperandKind::ExecHi;
    };
    return IsPerLane(inst) && inst.opcode != Opcode::DS_SWIZZLE_B32 &&
           !NameOf(inst.opcode).starts_with("V_CMP") &&
           !IsVop3BEncoding(inst.opcode) &&
           std::none_of(inst.src.begin(), inst.src.end(), reads_exec);
}

bool IsExec(const InstOperand& operand) {
    return operand.kind == OperandKind::ExecLo || operand.kind == OperandKind::ExecHi;
}

// Any write of EXEC: a scalar destination, the save-exec family, a compare that writes EXEC.
bool WritesAnyExec(const GcnInst& inst) {
    return IsExec(inst.dst[0]) || IsExec(inst.dst[1]) || inst.IsCmpx() ||
           NameOf(inst.opcode).ends_with("_SAVEEXEC_B64");
}

// Instructions that leave a run of guarded lane work open: they do nothing for a lane.
bool IsNoOp(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_WAITCNT:
    case Opcode::S_NOP:
        return true;
    default:
        return false;
    }
}

bool IsDebuggerBranch(Opcode opcode) {
    switch (opcode) {
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void UnresolvedSetPc(u32 pc, u32 index) {
    ASSERT_MSG(false,
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               pc, index);
    UNREACHABLE();
}

std::string NameOf(const Block& block) {
    return fmt::format("\"{:#x}\"", block.begin);
}

} // namespace

std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> list, u32 setpc_index,
                                      std::span<const u32> pc_map) {
    if (setpc_index < 3) {
        return std::nullopt;
    }
    const GcnInst& getpc = list[setpc_index - 3];
    const GcnInst& arith = list[setpc_index - 2];
    const GcnInst& setpc = list[setpc_index];
    if (getpc.opcode != Opcode::S_GETPC_B64 ||
        (arith.opcode != Opcode::S_ADD_U32 && arith.opcode != Opcode::S_SUB_U32) ||
        setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    if (getpc.dst[0].code != arith.dst[0].code || arith.dst[0].code != setpc.src[0].code) {
        return std::nullopt;
    }
    if (arith.src_count < 2 || arith.src[1].kind != OperandKind::Literal) {
        return std::nullopt;
    }
    const u32 base = pc_map[setpc_index - 3] + getpc.length;
    s32 offset = static_cast<s32>(arith.src[1].code);
    if (arith.opcode == Opcode::S_SUB_U32) {
        offset = static_cast<s32>(0u - static_cast<u32>(offset));
    }
    const u32 target = base + static_cast<u32>(offset);
    VELMORA_LOG("Render.Recompiler", spdlog::level::debug, "SetPC target: {} + {} = {}", base,
                offset, target);
    return target & ~3u;
}

bool ReadsAcrossLanes(std::span<const GcnInst> inst_list) {
    return std::any_of(inst_list.begin(), inst_list.end(), [](const GcnInst& inst) {
        switch (inst.opcode) {
        case Opcode::V_READFIRSTLANE_B32:
        case Opcode::V_READLANE_B32:
        case Opcode::V_WRITELANE_B32:
        case Opcode::DS_SWIZZLE_B32:
        case Opcode::S_BCNT1_I32_B64:
        case Opcode::S_FF1_I32_B64:
        case Opcode::S_FLBIT_I32_B64:
        case Opcode::S_CBRANCH_VCCZ:
        case Opcode::S_CBRANCH_VCCNZ:
            return true;
        default:
            return false;
        }
    });
}

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_,
         bool converged)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    if (converged) {
        SplitLaneRuns();
    } else {
        SplitDivergenceScopes();
    }
    AddEntryBlock();
    RemoveUnreachableBlocks();
}

void CFG::AddLabel(Label label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        labels.push_back(label);
    }
}

u32 CFG::SetPcTarget(u32 index) const {
    const std::optional<u32> target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    if (!target) {
        UnresolvedSetPc(index_to_pc[index], index);
    }
    return *target;
}

void CFG::EmitLabels() {
    AddLabel(0);
    // Branch targets with the index of their branch, checked once every PC is known.
    boost::container::small_vector<std::pair<u32, u32>, 16> targets;
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const GcnInst& inst = inst_list[i];
        const u32 next_pc = pc + inst.length;
        if (IsDebuggerBranch(inst.opcode)) {
            Refuse(i, "branches on the debugger's state are not supported");
        }
        if (inst.IsUnconditionalBranch()) {
            const u32 target =
                inst.opcode == Opcode::S_SETPC_B64 ? SetPcTarget(i) : inst.BranchTarget(pc);
            targets.emplace_back(target, i);
            AddLabel(target);
            AddLabel(next_pc);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            if (target != next_pc) {
                targets.emplace_back(target, i);
                AddLabel(target);
                AddLabel(next_pc);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next_pc);
        }
        pc = next_pc;
    }
    index_to_pc.back() = pc;
    for (const auto& [target, index] : targets) {
        if (target >= pc) {
            Refuse(index, fmt::format("branch target {:#x} is outside the program", target));
        }
        if (!std::binary_search(index_to_pc.begin(), index_to_pc.end() - 1, target)) {
            Refuse(index, fmt::format("branch target {:#x} is inside an instruction", target));
        }
    }
    std::sort(labels.begin(), labels.end());
    // Without a branch or an end the program runs off its last instruction.
    if (labels.size() == 1 && !inst_list.empty()) {
        Refuse(static_cast<u32>(inst_list.size() - 1), "the program runs past its end");
    }
}

u32 CFG::GetIndex(u32 pc) const {
    if (pc == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), pc);
    return static_cast<u32>(std::distance(index_to_pc.begin(), it));
}

void CFG::EmitBlocks() {
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const Label start = labels[i];
        const Label end = labels[i + 1];
        const u32 end_index = GetIndex(end) - 1;
        Block* const block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = GetIndex(start);
        block->end_index = end_index;
        block->end_inst = inst_list[end_index];
        block->cond = MakeCondition(block->end_inst);
        blocks.insert(*block);
    }
}

Block* CFG::BlockAt(u32 pc, const Block& from) {
    Block key;
    key.begin = pc;
    const auto it = blocks.find(key);
    if (it == blocks.end()) {
        // Every branch target is a label: only code that ends without a terminator is left
        // without a block.
        const bool falls_off = pc == index_to_pc.back();
        Refuse(falls_off ? from.end_index : static_cast<u32>(inst_list.size() - 1),
               "the program runs past its end");
    }
    return &*it;
}

void CFG::Refuse(u32 index, std::string_view reason) const {
    const GcnInst& inst = inst_list[index];
    throw Refused{index_to_pc[index], NameOf(inst.opcode), reason};
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& end_inst = block.end_inst;
        if (!end_inst.IsTerminateInstruction() || end_inst.IsFork()) {
            // A block cut by a label falls through. One that ends in a compare-and-write-exec
            // has nowhere else to go, so its exec condition no longer selects a successor.
            // Forks and joins have no translation: falling through lets it report them.
            block.cond = IR::Condition::True;
            block.branch_true = BlockAt(block.end, block);
            block.end_kind = EndKind::Branch;
            ++block.branch_true->num_predecessors;
            continue;
        }
        const u32 branch_pc = block.end - end_inst.length;
        const u32 target = end_inst.opcode == Opcode::S_SETPC_B64
                               ? SetPcTarget(block.end_index)
                               : end_inst.BranchTarget(branch_pc);
        if (end_inst.IsUnconditionalBranch()) {
            block.branch_true = BlockAt(target, block);
            block.end_kind = EndKind::Branch;
            ++block.branch_true->num_predecessors;
        } else if (end_inst.IsConditionalBranch()) {
            Block* const fall_through = BlockAt(block.end, block);
            block.end_kind = EndKind::Branch;
            if (target == block.end) {
                block.cond = IR::Condition::True;
                block.branch_true = fall_through;
            } else {
                block.branch_true = BlockAt(target, block);
                ++block.branch_true->num_predecessors;
                block.branch_false = fall_through;
            }
            ++fall_through->num_predecessors;
        } else if (end_inst.opcode == Opcode::S_ENDPGM) {
            block.end_kind = EndKind::Exit;
        } else {
            UNREACHABLE();
        }
    }
}

Block* CFG::SplitScope(Block* block, u32 first_index, u32 last_index) {
    std::optional<u32> first;
    u32 last = 0;
    for (u32 i = first_index; i <= last_index; ++i) {
        if (IsPerLane(inst_list[i])) {
            first = first.value_or(i);
            last = i;
        }
    }
    if (!first) {
        return nullptr;
    }
    Block* const scope = block_pool.Create();
    scope->begin = index_to_pc[*first];
    scope->end = index_to_pc[last];
    scope->begin_index = *first;
    scope->end_index = last;
    scope->end_inst = inst_list[last];
    scope->num_predecessors = 1;
    scope->cond = IR::Condition::True;
    scope->lane_scope = true;
    blocks.insert(*scope);

    if (last == block->end_index) {
        ASSERT(block->cond == IR::Condition::True && block->branch_true != nullptr);
        scope->branch_true = block->branch_true;
        block->branch_false = block->branch_true;
        ++block->branch_true->num_predecessors;
    } else {
        Block* const tail = block_pool.Create();
        tail->begin = index_to_pc[last + 1];
        tail->end = block->end;
        tail->begin_index = last + 1;
        tail->end_index = block->end_index;
        tail->end_inst = block->end_inst;
        tail->cond = block->cond;
        tail->end_kind = block->end_kind;
        tail->branch_true = block->branch_true;
        tail->branch_false = block->branch_false;
        tail->num_predecessors = 2;
        blocks.insert(*tail);
        scope->branch_true = tail;
        block->branch_false = tail;
    }
    // The block keeps the scope's scalar set-up and skips the scope when no lane is left.
    if (*first == block->begin_index) {
        // Nothing is left before the scope: an empty block (begin past end) guards it.
        block->end = block->begin;
        block->end_inst = GcnInst{};
        block->begin_index = *first + 1;
        block->end_index = *first;
    } else {
        block->end = index_to_pc[*first - 1];
        block->end_inst = inst_list[*first - 1];
        block->end_index = *first - 1;
    }
    block->cond = IR::Condition::Execnz;
    block->end_kind = EndKind::Branch;
    block->branch_true = scope;
    return scope;
}

// What is known of EXEC at one point of a program, for the lanes that are there (lanes that
// took a branch on EXEC are elsewhere). `live`: each such lane has its EXEC bit. `full`: SGPR
// pairs holding a mask with each such lane's bit set (EXEC saved while live), so that putting
// one back into EXEC makes it live again.
struct ExecState {
    bool live = true;
    std::vector<u32> full;

    bool IsFull(const InstOperand& operand) const {
        return operand.kind == OperandKind::Sgpr &&
               std::find(full.begin(), full.end(), operand.code) != full.end();
    }

    // The meet with another path's state; whether this one changed.
    bool Meet(const ExecState& other) {
        const bool was_live = live;
        const size_t count = full.size();
        live = live && other.live;
        std::erase_if(full, [&](u32 code) {
            return std::find(other.full.begin(), other.full.end(), code) == other.full.end();
        });
        return was_live != live || count != full.size();
    }

    void Step(const GcnInst& inst) {
        const InstOperand& src0 = inst.src[0];
        const InstOperand& src1 = inst.src[1];
        const InstOperand& dst = inst.dst[0];
        const bool copies_exec =
            inst.opcode == Opcode::S_MOV_B64 && src0.kind == OperandKind::ExecLo;
        const bool saves = NameOf(inst.opcode).ends_with("_SAVEEXEC_B64");
        const bool becomes_full = dst.kind == OperandKind::Sgpr &&
                                  ((live && (saves || copies_exec)) ||
                                   (inst.opcode == Opcode::S_MOV_B64 && IsFull(src0)));
        if (WritesAnyExec(inst)) {
            const bool reads0 = src0.kind == OperandKind::ExecLo;
            const bool reads1 = src1.kind == OperandKind::ExecLo;
            if (inst.opcode == Opcode::S_MOV_B64 && IsExec(dst)) {
                live = IsFull(src0) || (reads0 && live) ||
                       (src0.kind == OperandKind::InlineIntNeg && src0.code == 193);
            } else if (inst.opcode == Opcode::S_OR_B64 && IsExec(dst)) {
                // A lane that is here has its bit in EXEC or in the other mask.
                live = IsFull(src0) || IsFull(src1) || ((reads0 || reads1) && live);
            } else {
                live = false;
            }
        }
        for (const InstOperand& written : inst.dst) {
            if (written.kind == OperandKind::Sgpr) {
                std::erase_if(full, [&](u32 code) {
                    return code + 1 >= written.code && code <= written.code + 1;
                });
            }
        }
        if (becomes_full) {
            full.push_back(dst.code);
        }
    }
};

void CFG::SplitDivergenceScopes() {
    if (blocks.empty()) {
        return;
    }
    // The state at each block's start, met over its incoming edges. A branch taken when EXEC
    // is zero brings only lanes without their bit, and its other side only lanes with it.
    std::unordered_map<const Block*, ExecState> at_start;
    at_start[&*blocks.begin()] = ExecState{};
    for (bool changed = true; changed;) {
        changed = false;
        for (const Block& block : blocks) {
            const auto found = at_start.find(&block);
            if (found == at_start.end()) {
                continue;
            }
            ExecState state = found->second;
            for (u32 i = block.begin_index; i <= block.end_index; ++i) {
                state.Step(inst_list[i]);
            }
            const auto flow = [&](const Block* to, std::optional<bool> live) {
                if (to == nullptr) {
                    return;
                }
                ExecState edge = state;
                edge.live = live.value_or(edge.live);
                const auto [it, inserted] = at_start.try_emplace(to, edge);
                changed |= inserted || it->second.Meet(edge);
            };
            const bool on_exec = block.cond == IR::Condition::Execz ||
                                 block.cond == IR::Condition::Execnz;
            const bool taken_live = block.cond == IR::Condition::Execnz;
            flow(block.branch_true, on_exec ? std::optional{taken_live} : std::nullopt);
            flow(block.branch_false, on_exec ? std::optional{!taken_live} : std::nullopt);
        }
    }

    // Each run of lane work done while a lane that is here may lack its EXEC bit is guarded by
    // that bit; scalar work stays outside, done by every lane as the wave does it. A split
    // leaves the rest of the block to a new block, scanned when the walk reaches it.
    for (Block& block : blocks) {
        if (block.lane_scope || block.begin_index > block.end_index) {
            continue;
        }
        const auto known = at_start.find(&block);
        ExecState state = known != at_start.end() ? known->second : ExecState{};
        std::optional<u32> first;
        u32 last = 0;
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            if (first && IsNoOp(inst)) {
                continue;
            }
            // An export stays outside: a pixel export's valid mask discards by EXEC itself.
            if (!state.live && IsPerLane(inst) && inst.category != InstCategory::Export &&
                !WritesAnyExec(inst)) {
                first = first.value_or(i);
                last = i;
            } else if (first) {
                break;
            }
            state.Step(inst);
        }
        if (!first) {
            continue;
        }
        const u32 end_index = block.end_index;
        Block* const scope = SplitScope(&block, *first, last);
        if (last != end_index) {
            at_start[scope->branch_true] = state;
        }
    }
}

void CFG::SplitLaneRuns() {
    for (Block& block : blocks) {
        if (block.lane_scope || block.begin_index > block.end_index) {
            continue;
        }
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            if (!IsLaneLocal(inst_list[i])) {
                continue;
            }
            u32 last = i;
            while (last < block.end_index && IsLaneLocal(inst_list[last + 1])) {
                ++last;
            }
            // The rest of the block becomes a new block, split when the walk reaches it.
            SplitScope(&block, i, last);
            break;
        }
    }
}

bool IsWaveBranch(const Block& block) {
    return block.branch_true != nullptr && block.branch_false != nullptr &&
           !block.branch_true->lane_scope && !block.rejoin;
}

namespace {

// The successors of a block; `exit` stands for the program's end.
template <typename F>
void ForEachSuccessor(const Block& block, Block* exit, F&& f) {
    if (block.end_kind == EndKind::Exit) {
        f(exit);
        return;
    }
    if (block.branch_true != nullptr && block.cond != IR::Condition::False) {
        f(block.branch_true);
    }
    if (block.branch_false != nullptr && block.cond != IR::Condition::True) {
        f(block.branch_false);
    }
}

// Each block's nearest post-dominator, null for the program's end (also for blocks that never
// reach it). Cooper, Harvey and Kennedy's iteration over the reversed graph.
std::unordered_map<const Block*, Block*> PostDominators(boost::intrusive::set<Block>& blocks) {
    Block* const exit = nullptr;
    std::unordered_map<const Block*, std::vector<Block*>> predecessors;
    for (Block& block : blocks) {
        ForEachSuccessor(block, exit, [&](const Block* to) { predecessors[to].push_back(&block); });
    }
    // Post-order of the reversed graph from the end.
    std::unordered_map<const Block*, size_t> number{{exit, 0}};
    std::vector<Block*> order;
    std::vector<std::pair<Block*, size_t>> stack{{exit, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const std::vector<Block*>& from = predecessors[node];
        if (next < from.size()) {
            Block* const pred = from[next++];
            if (number.try_emplace(pred, 0).second) {
                stack.emplace_back(pred, 0);
            }
            continue;
        }
        number[node] = order.size();
        order.push_back(node);
        stack.pop_back();
    }
    std::unordered_map<const Block*, Block*> ipdom{{exit, exit}};
    const auto intersect = [&](Block* a, Block* b) {
        while (a != b) {
            while (number[a] < number[b]) {
                a = ipdom[a];
            }
            while (number[b] < number[a]) {
                b = ipdom[b];
            }
        }
        return a;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const Block* const node = *it;
            if (node == exit) {
                continue;
            }
            Block* candidate = nullptr;
            bool found = false;
            ForEachSuccessor(*node, exit, [&](Block* to) {
                if (ipdom.contains(to)) {
                    candidate = found ? intersect(candidate, to) : to;
                    found = true;
                }
            });
            if (found && (!ipdom.contains(node) || ipdom[node] != candidate)) {
                ipdom[node] = candidate;
                changed = true;
            }
        }
    }
    return ipdom;
}

} // Anonymous namespace

Block* CFG::EmptyBlock(u32 pc) {
    Block* const block = block_pool.Create();
    block->begin = pc;
    block->end = pc;
    block->begin_index = 1;
    block->end_index = 0;
    return block;
}

Block* CFG::AddRejoins(u32 pc, std::span<const u32> waiting_pcs, u32 rejoin_pc, Block* to) {
    Block* next = to;
    for (size_t i = waiting_pcs.size(); i-- > 0;) {
        Block* const check = EmptyBlock(pc);
        check->rejoin = Block::Rejoin{waiting_pcs[i], rejoin_pc};
        check->step = static_cast<u32>(i + 1);
        check->cond = IR::Condition::Execnz;
        // Through the checks of its own join, if it is one, so that no wait is skipped.
        Block key;
        key.begin = waiting_pcs[i];
        key.rejoin = Block::Rejoin{};
        const auto waiting = blocks.lower_bound(key);
        ASSERT(waiting != blocks.end() && waiting->begin == waiting_pcs[i]);
        check->branch_true = &*waiting;
        ++check->branch_true->num_predecessors;
        check->branch_false = next;
        ++next->num_predecessors;
        blocks.insert(*check);
        next = check;
    }
    return next;
}

void CFG::JoinWaves() {
    const auto ipdom = PostDominators(blocks);
    // The sides whose waiting waves each join runs, and the sides that only the program's end
    // joins.
    std::unordered_map<const Block*, std::vector<u32>> pending;
    std::vector<u32> at_end;
    std::vector<Block*> joins;
    for (Block& block : blocks) {
        if (!IsWaveBranch(block)) {
            continue;
        }
        const auto found = ipdom.find(&block);
        Block* const join = found != ipdom.end() ? found->second : nullptr;
        block.join = join;
        // A side that is the join itself needs no run of its own: its waves wait there.
        if (join == block.branch_true || join == block.branch_false) {
            continue;
        }
        std::vector<u32>& sides = join != nullptr ? pending[join] : at_end;
        if (join != nullptr && sides.empty()) {
            joins.push_back(join);
        }
        sides.push_back(block.branch_true->begin);
        sides.push_back(block.branch_false->begin);
    }
    const auto unique = [](std::vector<u32>& pcs) {
        std::sort(pcs.begin(), pcs.end());
        pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
    };
    for (Block* const join : joins) {
        std::vector<u32>& pcs = pending[join];
        unique(pcs);
        std::erase(pcs, join->begin);
        std::vector<Block*> into;
        for (Block& block : blocks) {
            if (block.branch_true == join || block.branch_false == join) {
                into.push_back(&block);
            }
        }
        Block* const first = AddRejoins(join->begin, pcs, join->begin, join);
        for (Block* const from : into) {
            for (Block** edge : {&from->branch_true, &from->branch_false}) {
                if (*edge == join) {
                    *edge = first;
                    --join->num_predecessors;
                    ++first->num_predecessors;
                }
            }
        }
    }
    if (at_end.empty()) {
        return;
    }
    // Waves still waiting when the workgroup ends run then, and the awake ones are done; one
    // test first, as mostly nobody waits. Every other wait ends on the way into its join, which
    // every path from the branch passes.
    unique(at_end);
    std::vector<Block*> exits;
    for (Block& block : blocks) {
        if (block.end_kind == EndKind::Exit) {
            exits.push_back(&block);
        }
    }
    Block* const end = EmptyBlock(index_to_pc.back());
    end->cond = IR::Condition::True;
    end->end_kind = EndKind::Exit;
    blocks.insert(*end);
    Block* const any = EmptyBlock(end->begin);
    any->rejoin = Block::Rejoin{Block::AnyWave, Block::ProgramEnd};
    any->cond = IR::Condition::Execnz;
    any->branch_true = AddRejoins(end->begin, at_end, Block::ProgramEnd, end);
    any->branch_false = end;
    ++any->branch_true->num_predecessors;
    ++end->num_predecessors;
    blocks.insert(*any);
    for (Block* const exit : exits) {
        exit->end_kind = EndKind::Branch;
        exit->cond = IR::Condition::True;
        exit->branch_true = any;
        ++any->num_predecessors;
    }
}

void CFG::AddEntryBlock() {
    if (blocks.empty() || blocks.begin()->num_predecessors == 0) {
        return;
    }
    // A branch back to the first instruction: the program's set-up needs a block that runs
    // once, and the first block's registers a predecessor that is not the loop.
    Block& first = *blocks.begin();
    Block* const entry = block_pool.Create();
    entry->begin_index = 1;
    entry->end_index = 0;
    entry->cond = IR::Condition::True;
    entry->branch_true = &first;
    entry->entry = true;
    ++first.num_predecessors;
    blocks.insert(*entry);
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (it->num_predecessors == 0) {
            VELMORA_LOG("Render.Recompiler", spdlog::level::warn,
                        "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

std::string CFG::Dot() const {
    std::string dot{"digraph shader {\n"};
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    u32 exit_number = 0;
    for (const Block& block : blocks) {
        const std::string name = NameOf(block);
        dot += fmt::format("\t\t{};\n", name);
        if (block.end_kind == EndKind::Exit) {
            dot += fmt::format("\t\t{}->N{};\n", name, exit_number);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n",
                               exit_number);
            ++exit_number;
            continue;
        }
        if (block.cond != IR::Condition::False && block.branch_true != nullptr) {
            dot += fmt::format("\t\t{}->{}", name, NameOf(*block.branch_true));
            if (block.cond != IR::Condition::True) {
                dot += fmt::format(" [label=\"{}\"]", IR::NameOf(block.cond));
            }
            dot += '\n';
        }
        if (block.cond != IR::Condition::True && block.branch_false != nullptr) {
            dot += fmt::format("\t\t{}->{}\n", name, NameOf(*block.branch_false));
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", NameOf(*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n";
    dot += "}\n";
    return dot;
}

} // namespace Shader::Gcn
