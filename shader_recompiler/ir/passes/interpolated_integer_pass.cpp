/*
 * Scales interpolated parameters up slightly before they are floored, truncated or converted to an
 * integer. Only a direct GetAttribute operand qualifies; a value that passed through other
 * arithmetic is left alone.
 */
#include <atomic>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void InterpolatedIntegerPass(IR::Program& program) {
    static std::atomic<u32> reports{0};
    u32 changed = 0;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op != IR::Opcode::FPFloor32 && op != IR::Opcode::FPTrunc32 &&
                op != IR::Opcode::ConvertS32F32 && op != IR::Opcode::ConvertU32F32) {
                continue;
            }
            IR::Inst* const arg = inst.Arg(0).InstOrNull();
            if (!arg || arg->GetOpcode() != IR::Opcode::GetAttribute ||
                !IR::IsParam(arg->Arg(0).Attribute())) {
                continue;
            }
            // Interpolation can land a hair below an integer the guest expects to truncate to.
            IR::IREmitter ir{inst};
            // The factor is 1 + 2^-16: 2.99999 becomes about 3.00004 and truncates to 3, while 2.9
            // still gives 2.
            inst.SetArg(0, ir.FPMul(IR::F32{IR::Value{arg}}, ir.Imm32(1.0000152587890625f)));
            ++changed;
        }
    }
    // The counter is shared by all programs and advances only for changed ones, so at most 32
    // lines are printed per process.
    if (changed != 0 && reports.fetch_add(1) < 32) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", changed,
                    static_cast<unsigned long long>(program.info.pgm_hash));
        std::fflush(stdout);
    }
}

} // namespace Shader::Optimization
