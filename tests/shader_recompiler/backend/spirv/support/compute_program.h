#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV::TestSupport {

// A profile with what lavapipe offers the backend.
Profile LavapipeProfile();

// Syntax-list entries: a block, and the program's return.
IR::AbstractSyntaxNode BlockNode(IR::Block* block);
IR::AbstractSyntaxNode ReturnNode();

// A one-block compute program (8 invocations per group) over two storage buffers: invocation g
// reads its `inputs` words at g * inputs of buffer 0 and writes its `outputs` words at
// g * outputs of buffer 1.
class ComputeProgram {
public:
    ComputeProgram(u32 inputs, u32 outputs);

    // Input word k of this invocation.
    IR::Value Input(u32 k);
    IR::Value InputF32(u32 k);
    // Output word k of this invocation (a U32, F32 or U1 value; U1 is stored as 0 or 1).
    void Output(u32 k, const IR::Value& value);
    // Appends an instruction with the given opcode and arguments.
    IR::Value Op(IR::Opcode op, std::initializer_list<IR::Value> args, u32 flags = 0);
    // The instruction the next Op appends.
    IR::Block& Block() {
        return *block;
    }

    // Emits the module with the profile: one block and a return.
    std::vector<u32> Emit(const Profile& profile);
    // Emits a program of several blocks with the given structure.
    std::vector<u32> Emit(const Profile& profile, const IR::BlockList& blocks,
                          const IR::AbstractSyntaxList& syntax_list);

    // A new block; SetBlock makes later Ops append to it. The first block holds the inputs'
    // address computation.
    IR::Block* NewBlock();
    void SetBlock(IR::Block* target) {
        block = target;
    }
    IR::Block* EntryBlock() const {
        return entry;
    }

    Info info;
    RuntimeInfo runtime_info;
    Bindings bindings;

private:
    IR::Value GlobalIndex();

    Pools pools;
    IR::Block* block{};
    IR::Block* entry{};
    std::unique_ptr<IR::Program> program;
    IR::Value global_index;
    u32 num_inputs;
    u32 num_outputs;
};

} // namespace Shader::Backend::SPIRV::TestSupport
