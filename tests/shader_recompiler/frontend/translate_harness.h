#pragma once

#include <optional>
#include <span>

#include "lane_eval.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn {

// One assembled instruction translated into a fresh block, ready to run lane by lane.
struct Translated {
    explicit Translated(std::span<const u32> words, u32 pc = 0, u32 vgprs = 8,
                        HwStage stage = HwStage::Vertex)
        : runtime{SwStage::Vertex, stage} {
        runtime.num_allocated_vgprs = vgprs;
        translator.emplace(info, runtime, profile);
        block = pools.block_pool.Create(pools.inst_pool);
        translator->ir = IR::IREmitter{*block};
        translator->pc = pc;
        GcnCodeSlice slice{words};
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
        default:
            translator->EmitVectorAlu(inst);
            break;
        }
    }

    void Run(Test::LaneState& state) {
        Test::LaneEvaluator{state}.Run(*block);
    }

    bool Emits(IR::Opcode opcode) const {
        for (const IR::Inst& i : *block) {
            if (i.GetOpcode() == opcode) {
                return true;
            }
        }
        return false;
    }

    Info info{HwStage::Vertex, SwStage::Vertex, 1, {}};
    RuntimeInfo runtime;
    Profile profile{};
    Pools pools;
    IR::Block* block;
    GcnInst inst;
    std::optional<Translator> translator;
};

} // namespace Shader::Gcn
