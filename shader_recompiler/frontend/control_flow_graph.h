#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

using Hook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

enum class EndKind : u32 {
    Branch = 0, // continues to a successor
    Exit = 1,   // ends the program
};

// One basic block of guest code; owned by the graph's block pool.
struct Block : Hook {
    u32 begin{};
    u32 end{};
    u32 begin_index{};
    u32 end_index{};
    u32 num_predecessors{};
    IR::Condition cond{IR::Condition::False};
    GcnInst end_inst{};
    EndKind end_kind{EndKind::Branch};
    Block* branch_true{};
    Block* branch_false{};
    IR::Block* ir_block{};
    // Lanes enter only with EXEC; sorts after an empty block at the same PC that guards it.
    bool lane_scope{};
    // The empty block ahead of a loop back to the first instruction; sorts first.
    bool entry{};
    // A wave branch of a converged program: where its two sides meet again, null when only the
    // program's end joins them.
    const Block* join{};
    // An empty block on the way into a join (or the program's end) of a converged program whose
    // workgroup holds several waves, one of a chain that sorts ahead of the join by `step`.
    struct Rejoin {
        // When some wave waits at `waiting_pc` (at any PC: `AnyWave`), the workgroup goes to
        // `branch_true` and its awake waves wait at `rejoin_pc` (`ProgramEnd`: they are done).
        u32 waiting_pc;
        u32 rejoin_pc;
    };
    static constexpr u32 AnyWave = ~0u;
    static constexpr u32 ProgramEnd = ~0u;
    std::optional<Rejoin> rejoin;
    u32 step{};

    u32 Rank() const noexcept {
        return entry ? 0 : rejoin ? 1 : (lane_scope ? 3 : 2);
    }
    bool operator<(const Block& rhs) const noexcept {
        if (begin != rhs.begin) {
            return begin < rhs.begin;
        }
        return Rank() < rhs.Rank() || (Rank() == rhs.Rank() && step < rhs.step);
    }
};

// A guest branch that the waves of a converged program take together: two successors, neither
// a lane scope.
bool IsWaveBranch(const Block& block);

class CFG {
    using Label = u32;

public:
    // `converged`: every run of lane-local instructions gets its own EXEC scope, so that what
    // reads other lanes (lane moves, swizzles, compares writing masks) stays outside scopes.
    explicit CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list,
                 bool converged = false);

    // Converged programs whose workgroup holds several waves: a wave that a branch sends the
    // other way than the workgroup waits at that side's start, and the workgroup runs every
    // such side before it goes on past the branch's join (its nearest post-dominator) or ends.
    void JoinWaves();

    // Graphviz text of the graph.
    std::string Dot() const;

    // Index of the first instruction at or after the PC.
    u32 GetIndex(u32 pc) const;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void SplitLaneRuns();
    void AddEntryBlock();
    void RemoveUnreachableBlocks();

    // The new block of lane work, or null when the range holds none.
    Block* SplitScope(Block* block, u32 first_index, u32 last_index);
    Block* BlockAt(u32 pc, const Block& from);
    // An empty block at `pc` (its first index past its last), not yet in the graph.
    Block* EmptyBlock(u32 pc);
    // A chain of rejoin checks ahead of `to` (at `pc`), one per waiting PC; its first block.
    Block* AddRejoins(u32 pc, std::span<const u32> waiting_pcs, u32 rejoin_pc, Block* to);
    [[noreturn]] void Refuse(u32 index, std::string_view reason) const;
    void AddLabel(Label label);
    u32 SetPcTarget(u32 index) const;

public:
    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<Label, 16> labels;
    boost::intrusive::set<Block> blocks;
};

// Whether the program reads across lanes (lane moves, swizzles, whole-mask counts and branches).
bool ReadsAcrossLanes(std::span<const GcnInst> inst_list);

// The target of an S_SETPC_B64 whose address comes from S_GETPC_B64 plus or minus a literal.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> list, u32 setpc_index,
                                      std::span<const u32> pc_map);

} // namespace Shader::Gcn
