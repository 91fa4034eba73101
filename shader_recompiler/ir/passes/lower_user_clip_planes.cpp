/*
 * Makes a vertex shader compute clip distances for the enabled user clip planes. It adds a buffer
 * for the planes to the shader's resources, finds the last value written to each component of
 * Position0, and emits one dot product per enabled plane after the final write. No distances are
 * added if the shader exports its own or leaves a position component unwritten.
 */
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.stage != HwStage::Vertex) {
        return;
    }
    BufferResource planes{};
    planes.used_types = static_cast<u32>(IR::Type::F32);
    planes.buffer_kind = BufferType::ClipPlanes;
    if (info.buffers.size() == info.buffers.capacity()) {
        LOG_ERROR(Render_Recompiler, "No room for the clip plane buffer in shader {:#x}",
                  info.pgm_hash);
        return;
    }
    // Taken before push_back, so it is the index of the new entry. That entry stays in the list
    // even when a check below returns early.
    const u32 handle = static_cast<u32>(info.buffers.size());
    info.buffers.push_back(planes);

    const auto& vs = runtime_info.vs_info;
    if (vs.clip_plane_enable == 0) {
        return;
    }
    for (u32 row = 0; row < std::min<u32>(vs.num_outputs, 3); ++row) {
        for (const Output output : vs.outputs[row]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                LOG_WARNING(Render_Vulkan,
                            "Skipping user clip plane lowering: shader {:#x} exports its own "
                            "clip distances",
                            info.pgm_hash);
                return;
            }
        }
    }
    std::array<IR::Value, 4> position{};
    IR::Inst* last_write = nullptr;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 component = inst.Arg(2).U32();
            if (component < 4) {
                // Later writes in block order replace earlier ones, so each component ends up with
                // its last value.
                position[component] = inst.Arg(1);
                last_write = &inst;
            }
        }
    }
    if (!last_write || std::any_of(position.begin(), position.end(),
                                   [](const IR::Value& v) { return v.IsEmpty(); })) {
        return;
    }
    IR::Block* const block = last_write->GetParent();
    // Starting just behind the last write places the new code after all the position writes found
    // in the scan.
    IR::IREmitter ir{*block, std::next(IR::Block::InstructionList::s_iterator_to(*last_write))};
    for (u32 j = 0; j < 6; ++j) {
        if ((vs.clip_plane_enable & (1u << j)) == 0) {
            continue;
        }
        IR::BufferInstInfo buffer_info{};
        buffer_info.index_enable = 1;
        // A plane takes four consecutive floats, so plane 2 is read at address 8.
        const IR::Value plane = ir.LoadBufferF32(4, ir.Imm32(handle), ir.Imm32(4 * j),
                                                 buffer_info.raw);
        const auto component = [&](u32 c) { return IR::F32{ir.CompositeExtract(plane, c)}; };
        // Dot product of position and plane: one multiply for x, then a fused multiply-add each
        // for y, z and w.
        IR::F32 d = IR::F32{ir.FPMul(IR::F32{position[0]}, component(0))};
        for (u32 c = 1; c < 4; ++c) {
            d = IR::F32{ir.FPFma(IR::F32{position[c]}, component(c), d)};
        }
        // The plane number is also the output index, with no compaction: an enable mask of 0b101
        // writes distances 0 and 2.
        ir.SetAttribute(IR::Attribute::ClipDistance, d, j);
    }
}

} // namespace Shader::Optimization
