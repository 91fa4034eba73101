/*
 * Builds basic blocks: creates instructions from the shared pool, links them into the block's list
 * and records edges between blocks. Both insertion paths set the parent before linking, and
 * operands go in through SetArg so that use lists stay correct.
 */
#include <algorithm>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Only the pool's address is kept, so the pool must outlive the block.
Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

Block::~Block() {
    // The instructions live on in their pool; only their links are dropped.
    instructions.clear();
}

void Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    PrependNewInst(end(), op, args);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    const auto result_it = instructions.insert(insertion_point, *inst);
    // A new phi has no operands yet, so it must be created with an empty argument list; its
    // operands come later through AddPhiOperand. Other opcodes need exactly their fixed count.
    const size_t expected = op == Opcode::Phi ? inst->NumArgs() : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    size_t index = 0;
    for (const Value& arg : args) {
        inst->SetArg(index++, arg);
    }
    return result_it;
}

Block::iterator Block::PrependNewInst(iterator insertion_point, const Inst& base) {
    Inst* const inst = inst_pool->Create(base);
    inst->SetParent(this);
    return instructions.insert(insertion_point, *inst);
}

// Records the edge on both sides so the two lists mirror each other. A second edge between the
// same pair is refused, even when both outcomes of a branch lead to one block.
void Block::AddBranch(Block* block) {
    if (std::ranges::find(imm_successors, block) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(block->imm_predecessors, this) != block->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(block);
    block->imm_predecessors.push_back(this);
}

} // namespace Shader::IR
