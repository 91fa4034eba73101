#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

// The guest instruction an IR instruction (a ballot, a barrier) was made for.
struct GuestSource {
    const Inst* inst;
    u32 pc;
    Gcn::Opcode opcode;
};

struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    std::vector<Gcn::GcnInst> ins;
    std::vector<GuestSource> guest_sources;
    u32 next_virtual_register{};
    Info& info;
};

using BlockNumbers = std::map<const Block*, size_t>;
using InstNumbers = std::map<const Inst*, size_t>;

// Writes "<stage>_<hash>.<prefix>irprogram.txt" and "...asl.txt" into the shader dump folder
// when VELMORA_DUMP_SHADERS is on.
void DumpProgram(const Program& program, const Info& info, std::string_view prefix = {});

// The text of a whole program: its blocks, each followed by an empty line, then its syntax list.
std::string DumpProgramText(const Program& program);
std::string DumpASLText(const Program& program, const BlockNumbers& block_numbers,
                        InstNumbers& inst_numbers);

std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, size_t& inst_index);
std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        const InstNumbers& inst_numbers);

} // namespace Shader::IR
