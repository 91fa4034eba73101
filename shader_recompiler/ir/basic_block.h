/*
 * Defines the node of the control flow graph: an ordered instruction list, the edges to
 * neighbouring blocks and the per-block data that passes attach to it. Instructions come from a
 * shared pool and are only linked here, while neighbours and the dominator are plain pointers.
 * Values derived from the graph are stored as given and are not recomputed when edges change.
 */
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
// Declared only, since the block merely stores a pointer to it. It is a different type from the IR
// block below.
struct Block;
}

namespace Shader::IR {

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
    ~Block();

    // Copying and moving are disabled because neighbours and instructions hold this block's
    // address.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block(Block&&) = delete;
    Block& operator=(Block&&) = delete;

    // Appends a new instruction at the end of the block.
    void AppendNewInst(Opcode op, std::initializer_list<Value> args);

    // Inserts a new instruction before the given position.
    iterator PrependNewInst(iterator insertion_point, Opcode op,
                            std::initializer_list<Value> args = {}, u32 flags = 0);
    // Inserts a copy of the base instruction before the given position.
    iterator PrependNewInst(iterator insertion_point, const Inst& base);

    // Adds the edge to this block's successors and to the target's predecessors in one step. Code
    // that edits the lists directly has to update both sides itself.
    void AddBranch(Block* block);

    [[nodiscard]] const std::vector<Block*>& ImmPredecessors() const noexcept {
        return imm_predecessors;
    }
    [[nodiscard]] const std::vector<Block*>& ImmSuccessors() const noexcept {
        return imm_successors;
    }
    // Passes that rebuild the graph edit the lists directly.
    [[nodiscard]] std::vector<Block*>& ImmPredecessors() noexcept {
        return imm_predecessors;
    }
    [[nodiscard]] std::vector<Block*>& ImmSuccessors() noexcept {
        return imm_successors;
    }

    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }

    // The slot must be below NUM_REG_SLOTS, as the array access does no check. The reference is
    // writable, so this serves for both reading and recording a register's value in this block.
    [[nodiscard]] Value& SsaReg(size_t slot) {
        return ssa_reg_values[slot];
    }
    [[nodiscard]] std::array<Value, NUM_REG_SLOTS>& SsaRegs() noexcept {
        return ssa_reg_values;
    }
    // Resets each slot to an empty Value. No uses are recorded for these slots, so there are none
    // to undo.
    void ClearSsaRegs() noexcept {
        ssa_reg_values.fill(Value{});
    }

    // Null until set. AddBranch leaves it alone, so a pass that changes edges must compute it
    // again before relying on it.
    [[nodiscard]] Block* ImmediateDominator() const noexcept {
        return imm_dominator;
    }
    void SetImmediateDominator(Block* block) noexcept {
        imm_dominator = block;
    }

    // Zero until set, and likewise not updated when edges change.
    [[nodiscard]] u32 PostOrderNumber() const noexcept {
        return post_order_number;
    }
    void SetPostOrderNumber(u32 number) noexcept {
        post_order_number = number;
    }

    [[nodiscard]] const Value& BranchCondition() const noexcept {
        return cond;
    }
    // Stores a plain copy without recording a use, so Inst::ReplaceUsesWith does not update it. A
    // pass that replaces the instruction behind the condition has to set it again.
    void SetBranchCondition(const Value& value) noexcept {
        cond = value;
    }

    [[nodiscard]] Gcn::Block* CfgBlock() const noexcept {
        return cfg_block;
    }
    void SetCfgBlock(Gcn::Block* block) noexcept {
        cfg_block = block;
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    [[nodiscard]] bool empty() const {
        return instructions.empty();
    }
    [[nodiscard]] size_type size() const {
        return instructions.size();
    }
    // The block must not be empty for this or for back.
    [[nodiscard]] Inst& front() {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const {
        return instructions.back();
    }
    // The list is intrusive, so inserting an instruction leaves iterators to the others valid.
    [[nodiscard]] iterator begin() {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() {
        return instructions.rend();
    }

private:
    std::array<Value, NUM_REG_SLOTS> ssa_reg_values;
    Gcn::Block* cfg_block{};
    Value cond{};
    // Not owned; supplies the storage for each instruction created through PrependNewInst.
    Common::ObjectPool<Inst>* inst_pool;
    // The links live inside the instructions, so removing one from the list unlinks it without
    // freeing it.
    InstructionList instructions;
    Block* imm_dominator{};
    u32 post_order_number{};
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;
    u32 definition{};
};

using BlockList = std::vector<Block*>;

} // namespace Shader::IR
