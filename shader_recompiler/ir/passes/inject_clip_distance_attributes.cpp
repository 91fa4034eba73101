/*
 * Adds a fragment shader prologue step that reads one extra input holding four clip distances and
 * discards the fragment when one of them is negative. It does nothing for other stages or when the
 * emulation is off.
 */
#include <algorithm>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    if (runtime_info.l_stage != SwStage::Fragment ||
        !runtime_info.fs_info.clip_distance_emulation) {
        return;
    }
    IR::Block* const first = program.blocks.front();
    const auto prologue = std::find_if(first->begin(), first->end(), [](const IR::Inst& inst) {
        return inst.GetOpcode() == IR::Opcode::Prologue;
    });
    ASSERT(prologue != first->end());
    const auto after = std::next(prologue);
    ASSERT(after != first->end());
    IR::IREmitter ir{*first, std::next(after)};
    // The new input takes the first free slot: with 3 inputs it is Param3, and the count then
    // becomes 4. The count must therefore be raised after this line.
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(
                                                                runtime_info.fs_info.num_inputs);
    for (u32 c = 0; c < 4; ++c) {
        const IR::F32 distance = ir.GetAttribute(attribute, c, 0);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
    ++runtime_info.fs_info.num_inputs;
}

} // namespace Shader
