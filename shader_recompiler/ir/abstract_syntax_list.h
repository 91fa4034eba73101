/*
 * Describes structured control flow as a flat list of tagged nodes, with nesting given by order in
 * the vector rather than by child nodes. Blocks are referred to by raw pointer and are not owned
 * here.
 */
#pragma once

#include <vector>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

// One node of the structured control flow that the backend walks.
struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };
    // The node's type says which member may be read, for example if_node for If. Return and
    // Unreachable have no member of their own.
    union Data {
        IR::Block* block;
        struct {
            U1 cond;
            IR::Block* body;
            IR::Block* merge;
        } if_node;
        struct {
            IR::Block* merge;
        } end_if;
        struct {
            IR::Block* body;
            IR::Block* continue_block;
            IR::Block* merge;
        } loop;
        struct {
            U1 cond;
            IR::Block* loop_header;
            IR::Block* merge;
        } repeat;
        struct {
            U1 cond;
            IR::Block* merge;
            IR::Block* skip;
        } break_node;
    };

    // Empty braces initialise the first union member, so a fresh node is a Block node with a null
    // block pointer.
    Data data{};
    Type type{};
};
using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

} // namespace Shader::IR
