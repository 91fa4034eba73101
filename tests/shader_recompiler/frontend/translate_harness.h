/*
 * Turns the words of one machine instruction into an IR block and evaluates that block for one
 * lane at a time. Construction does the decoding and translating, so a refusal that exits does so
 * there, before anything is run. Running only reads the finished block and changes the lane state
 * passed in, which lets one translation serve several states and lets several translations act in
 * turn on one state.
 */
#pragma once

#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/refusal.h"
#include "support/ir_evaluator.h"

namespace Shader::Gcn {

// Runs one translated block for a single lane. Cross-lane reads answer which lane they read
// from (1000 + lane for Shuffle, 2000 + lane for QuadBroadcast, 3000 + lane for ShuffleXor)
// and the append/consume counters log their address and answer 5 and 6.
inline void RunLane(const IR::Block& block, Test::LaneState& state) {
    const auto stand_in = [&state](const IR::Inst& inst,
                                   const std::vector<Test::Bits>& args) -> std::optional<Test::Bits> {
        // Instructions with fewer than two arguments, such as a counter taking only an address,
        // fall back to 0 here.
        const u32 arg1 = args.size() > 1 ? args[1].AsU32() : 0;
        switch (inst.GetOpcode()) {
        case IR::Opcode::Shuffle:
            return Test::Bits::U32(1000 + arg1);
        case IR::Opcode::QuadBroadcast:
            return Test::Bits::U32(2000 + arg1);
        case IR::Opcode::ShuffleXor:
            // The one answer that depends on the running lane: lane 6 with mask 1 gives 3007.
            return Test::Bits::U32(3000 + (state.lane ^ arg1));
        case IR::Opcode::DataAppend:
            state.events.push_back("DataAppend " + std::to_string(args[0].AsU32()));
            return Test::Bits::U32(5);
        case IR::Opcode::DataConsume:
            state.events.push_back("DataConsume " + std::to_string(args[0].AsU32()));
            return Test::Bits::U32(6);
        default:
            return std::nullopt;
        }
    };
    Test::IrEvaluator eval{state, stand_in};
    // A failed evaluation is reported without ending the test, so the caller's later checks on the
    // state still run.
    EXPECT_TRUE(eval.RunBlock(block)) << eval.Error();
}

// A translator over one fresh IR block.
struct TranslatorBlock {
    explicit TranslatorBlock(u32 pc = 0, u32 vgprs = 8, HwStage stage = HwStage::Vertex,
                             SwStage l_stage = SwStage::Vertex)
        : runtime{l_stage, stage} {
        info.l_stage = l_stage;
        // Set before the translator is constructed, so that it starts from the final stage and
        // register count.
        runtime.num_allocated_vgprs = vgprs;
        translator.emplace(info, runtime, profile);
        block = pools.block_pool.Create(pools.inst_pool);
        translator->ir = IR::IREmitter{*block};
        translator->pc = pc;
    }

    void Run(Test::LaneState& state) {
        RunLane(*block, state);
    }

    Info info{HwStage::Vertex, SwStage::Vertex, 1, {}};
    RuntimeInfo runtime;
    Profile profile{};
    Pools pools;
    IR::Block* block;
    // Optional so that construction can wait until the constructor body has adjusted info and
    // runtime.
    std::optional<Translator> translator;
};

// One assembled instruction translated into a fresh block, ready to run lane by lane.
struct Translated : TranslatorBlock {
    explicit Translated(std::span<const u32> words, u32 pc = 0, u32 vgprs = 8,
                        HwStage stage = HwStage::Vertex, SwStage l_stage = SwStage::Vertex)
        : TranslatorBlock{pc, vgprs, stage, l_stage} {
        GcnCodeSlice slice{words};
        // Decodes a single instruction; any words after it in the span are not translated.
        inst = GcnDecodeContext{}.decodeInstruction(slice);
        switch (inst.category) {
        case InstCategory::ScalarALU:
            translator->EmitScalarAlu(inst);
            break;
        case InstCategory::FlowControl:
            translator->EmitFlowControl(inst);
            break;
        case InstCategory::ScalarMemory:
            translator->EmitScalarMemory(inst);
            break;
        case InstCategory::DataShare:
            translator->EmitDataShare(inst);
            break;
        // Every category without its own case is sent to the vector ALU path, so testing another
        // kind of instruction needs a new case above.
        default:
            translator->EmitVectorAlu(inst);
            break;
        }
    }

    // Checks the translated IR itself, without running it, so it also finds an opcode whose result
    // would not show in the lane state.
    bool Emits(IR::Opcode opcode) const {
        for (const IR::Inst& i : *block) {
            if (i.GetOpcode() == opcode) {
                return true;
            }
        }
        return false;
    }

    GcnInst inst;
};

} // namespace Shader::Gcn
