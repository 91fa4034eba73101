/*
 * Turns named fixtures into decoded instructions and carries one guest program from those words to
 * a result that tests can inspect. GuestProgram decodes when constructed, then leaves room for a
 * test to edit runtime and profile before Build passes them to the translator. Build fills the
 * syntax list and the block list, which Shape prints and Run executes against a LaneState that the
 * caller owns. Both read what Build stored, so Build has to come first.
 */
#pragma once

// Translates assembled guest programs the way the recompile driver does and runs them on the
// shared IR evaluator, walking the structured syntax list.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"
#include "translate_programs.h"
#include "vmem_lines.h"

namespace Shader::Gcn::Test {

// One decoder context serves the whole slice. The loop ends because each decode moves the slice
// forward, by more than one word where an instruction carries a literal, so the result can be
// shorter than the input.
inline std::vector<GcnInst> DecodeWords(std::span<const u32> words) {
    GcnCodeSlice slice{words};
    GcnDecodeContext decoder;
    std::vector<GcnInst> program;
    while (!slice.atEnd()) {
        program.push_back(decoder.decodeInstruction(slice));
    }
    return program;
}

// The assembly text itself is the lookup key, so a test must spell the line exactly as the fixture
// table does. A single instruction is decoded from the words found.
inline GcnInst DecodeVmemLine(std::string_view text) {
    const std::span<const u32> words = FindFixture(k_vmem_lines, text);
    GcnCodeSlice slice{words};
    return GcnDecodeContext{}.decodeInstruction(slice);
}

// One guest program through decoding, the graph, translation, the prologue and structuring.
struct GuestProgram {
    // Decodes at once but does not translate, so that a test can still change runtime and profile
    // before it calls Build.
    GuestProgram(std::string_view name, HwStage hw, SwStage sw,
                 std::span<const u32> user_data_ = {})
        : runtime{sw, hw}, info{hw, sw, 0x1234, user_data_}, program{info} {
        words = FindFixture(k_translate_programs, name);
        insts = DecodeWords(words);
    }

    // The steps depend on each other: the graph needs the decoded instructions, structuring needs
    // an IR block behind each graph block, and the block list is read off the finished syntax
    // list.
    void Build() {
        cfg.emplace(cfg_pool, insts);
        translator.emplace(info, runtime, profile);
        IR::Block* first = nullptr;
        for (Block& block : cfg->blocks) {
            block.ir_block = pools.block_pool.Create(pools.inst_pool);
            // Remembers the first graph block's IR block, which receives the prologue once the
            // loop is done.
            first = first ? first : block.ir_block;
            // Both indices are inclusive, so begin 3 and end 5 give three instructions. A begin
            // above the end marks an empty block; it is still translated, with an empty span,
            // because its branch condition has to be recorded.
            const std::span<const GcnInst> span =
                block.begin_index > block.end_index
                    ? std::span<const GcnInst>{}
                    : std::span{insts}.subspan(block.begin_index,
                                               block.end_index - block.begin_index + 1);
            translator->Translate(block.ir_block, block.begin, block.cond, span);
        }
        translator->EmitPrologue(first);
        program.syntax_list = BuildASL(pools, *cfg, info);
        // Blocks are collected from the list and not from the graph, so blocks that structuring
        // adds are included and the order is that of the list.
        for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
            if (node.type == IR::AbstractSyntaxNode::Type::Block) {
                program.blocks.push_back(node.data.block);
            }
        }
    }

    // The syntax list with blocks numbered in list order and conditions left out.
    std::string Shape() const {
        std::map<const IR::Block*, size_t> numbers;
        for (const IR::Block* block : program.blocks) {
            // The size is read before the insertion, so the first block gets 0. A block met again
            // keeps its first number.
            numbers.emplace(block, numbers.size());
        }
        const auto n = [&](const IR::Block* block) {
            const auto it = numbers.find(block);
            // A node may name a block that has no Block entry in the list; it prints as a question
            // mark instead of failing.
            return it == numbers.end() ? std::string{"?"} : std::to_string(it->second);
        };
        std::string text;
        for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
            using T = IR::AbstractSyntaxNode::Type;
            const auto& d = node.data;
            switch (node.type) {
            case T::Block:
                text += "B" + n(d.block);
                break;
            case T::If:
                text += "If(" + n(d.if_node.body) + "," + n(d.if_node.merge) + ")";
                break;
            case T::EndIf:
                text += "EndIf(" + n(d.end_if.merge) + ")";
                break;
            case T::Loop:
                text += "Loop(" + n(d.loop.body) + "," + n(d.loop.continue_block) + "," +
                        n(d.loop.merge) + ")";
                break;
            case T::Repeat:
                text += "Repeat(" + n(d.repeat.loop_header) + "," + n(d.repeat.merge) + ")";
                break;
            case T::Break:
                text += "Break(" + n(d.break_node.merge) + "," + n(d.break_node.skip) + ")";
                break;
            case T::Return:
                text += "Return";
                break;
            case T::Unreachable:
                text += "Unreachable";
                break;
            }
            text += ' ';
        }
        // Each node leaves a space behind it, and the last one is cut off. The check is needed
        // because pop_back on an empty string is undefined.
        if (!text.empty()) {
            text.pop_back();
        }
        return text;
    }

    // Runs the structured program for one lane; false when it fails or runs too long.
    bool Run(Shader::Test::LaneState& state, size_t max_nodes = 100000) const {
        using T = IR::AbstractSyntaxNode::Type;
        // One evaluator lasts for the whole run, since the conditions of If, Repeat and Break
        // nodes read values that blocks run earlier have computed.
        Shader::Test::IrEvaluator eval{state};
        const auto& list = program.syntax_list;
        const auto cond = [&](const IR::U1& value) {
            return eval.ValueOf(value).AsU1();
        };
        size_t pc = 0;
        // The limit counts nodes executed, not nodes passed over while jumping. It turns an
        // endless guest loop into a test failure, as does running off the end of the list.
        for (size_t steps = 0; steps < max_nodes && pc < list.size(); ++steps) {
            const IR::AbstractSyntaxNode& node = list[pc];
            switch (node.type) {
            case T::Block:
                if (!eval.RunBlock(*node.data.block)) {
                    ADD_FAILURE() << eval.Error();
                    return false;
                }
                ++pc;
                break;
            case T::If:
                if (cond(node.data.if_node.cond)) {
                    ++pc;
                } else {
                    // Finds the matching EndIf past nested ones. For If, If, EndIf, EndIf the
                    // inner If raises depth to 1, the inner EndIf lowers it to 0, and the outer
                    // EndIf meets 0 and stops the scan. The position stays on that EndIf, which
                    // the default case steps over.
                    int depth = 0;
                    for (++pc; pc < list.size(); ++pc) {
                        depth += list[pc].type == T::If ? 1 : 0;
                        if (list[pc].type == T::EndIf && depth-- == 0) {
                            break;
                        }
                    }
                }
                break;
            case T::Repeat:
                // A true condition repeats the loop. The walk goes back to the header's Block
                // entry, which stands before the Loop node, so the header runs again on each
                // round. The header must come earlier in the list.
                if (cond(node.data.repeat.cond)) {
                    while (!(list[pc].type == T::Block &&
                             list[pc].data.block == node.data.repeat.loop_header)) {
                        --pc;
                    }
                } else {
                    ++pc;
                }
                break;
            case T::Break:
                // The merge block identifies the loop being left, so Repeat nodes of other loops
                // are passed over. The increment below then steps past the Repeat; when the break
                // is not taken, the same increment moves on to the next node.
                if (cond(node.data.break_node.cond)) {
                    while (!(list[pc].type == T::Repeat &&
                             list[pc].data.repeat.merge == node.data.break_node.merge)) {
                        ++pc;
                    }
                }
                ++pc;
                break;
            case T::Return:
                return true;
            case T::Unreachable:
                ADD_FAILURE() << "reached an unreachable node";
                return false;
            // Loop and EndIf are markers with nothing to execute.
            default:
                ++pc;
                break;
            }
        }
        ADD_FAILURE() << "the program did not return";
        return false;
    }

    std::span<const u32> words;
    std::vector<GcnInst> insts;
    Common::ObjectPool<Block> cfg_pool;
    // Empty until Build, as is the translator.
    std::optional<CFG> cfg;
    RuntimeInfo runtime;
    Profile profile{};
    Info info;
    Pools pools;
    std::optional<Translator> translator;
    // Members are initialised in declaration order, and this one is constructed from info, so info
    // has to stay above it.
    IR::Program program;
};

} // namespace Shader::Gcn::Test
