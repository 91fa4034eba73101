/*
 * Replaces the memory accesses that hand vertex data between shader stages with attribute reads
 * and writes. RingAccessElimination picks the rewrite by hardware stage: shared writes for local,
 * flagged buffer stores for export, flagged loads and stores for geometry; programs of other
 * stages stay as they are. Each rewrite turns an offset into an attribute and a component. The
 * geometry one first parses the copy shader, whose map names the output behind each stored offset.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Optimization {

namespace {

// Both bits must be set; a buffer access with just one of them is left alone. The flags are
// decoded as BufferInstInfo, so callers check for a buffer opcode first.
bool IsRingAccess(const IR::Inst& inst) {
    const IR::BufferInstInfo buffer_info{inst.Flags<u32>()};
    return buffer_info.glc && buffer_info.slc;
}

// Turns an instruction in place into another one with new arguments.
void Rewrite(IR::Inst& inst, IR::Opcode opcode, std::initializer_list<IR::Value> args) {
    inst.ClearArgs();
    inst.ReplaceOpcode(opcode);
    size_t index = 0;
    // List position becomes argument index, so callers must pass values in the order the new
    // opcode expects.
    for (const IR::Value& arg : args) {
        inst.SetArg(index++, arg);
    }
}

// Sixteen bytes map to one Param and four bytes to one component: offset 20 gives Param0 + 1,
// component 1. A 64-bit write is split, so one at offset 28 fills component 3 of Param0 + 1 and
// component 0 of Param0 + 2.
void LocalStage(IR::Program& program) {
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op != IR::Opcode::WriteSharedU32 && op != IR::Opcode::WriteSharedU64) {
                continue;
            }
            const IR::Value address = inst.Arg(0);
            // The target attribute is fixed while compiling, so the address has to be a constant.
            ASSERT(address.IsImmediate());
            const u32 offset = address.U32();
            IR::IREmitter ir{inst};
            const auto write = [&](u32 byte, const IR::U32& data) {
                ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(byte >> 4),
                                ir.BitCast<IR::F32>(data), (byte >> 2) & 3);
            };
            if (op == IR::Opcode::WriteSharedU32) {
                write(offset, IR::U32{inst.Arg(1)});
            } else {
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                write(offset, IR::U32{ir.CompositeExtract(halves, 0)});
                write(offset + 4, IR::U32{ir.CompositeExtract(halves, 1)});
            }
            inst.Invalidate();
        }
    }
}

// The first 16 bytes of an item are the position and the Params follow. Offset 36 gives 36 >> 4 =
// 2, less one, so Param0 + 1, and component (36 >> 2) & 3 = 1.
void ExportStage(IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = IR::BufferInstInfo{inst.Flags<u32>()}.imm_offset;
            // The item size counts dwords while the offset counts bytes, hence the factor of 4.
            ASSERT(offset < 4 * runtime_info.es_info.ring_item_size);
            IR::IREmitter ir{inst};
            // Read the stored value here, before Rewrite clears the arguments.
            const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
            const IR::Attribute attribute =
                offset < 16 ? IR::Attribute::Position0
                            : IR::Attribute::Param0 + static_cast<int>((offset >> 4) - 1);
            Rewrite(inst, IR::Opcode::SetAttribute,
                    {IR::Value{attribute}, value, IR::Value{(offset >> 2) & 3}});
        }
    }
}

void GeometryStage(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const auto& gs_info = runtime_info.gs_info;
    info.gs_copy_data = ParseCopyShader(gs_info.CopyShaderCode());
    const CopyShaderData& copy = info.gs_copy_data;
    u32 vertex_size = gs_info.vert_item_size;
    // The larger dword count wins, because too small a size would shrink ring_size below and wrap
    // valid offsets onto other attributes.
    if (copy.dwords_per_vertex != 0 && copy.dwords_per_vertex > vertex_size) {
        LOG_WARNING(Render_Vulkan,
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    vertex_size, copy.dwords_per_vertex);
        vertex_size = copy.dwords_per_vertex;
    }
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if ((op != IR::Opcode::LoadBufferU32 && op != IR::Opcode::StoreBufferU32) ||
                !IsRingAccess(inst)) {
                continue;
            }
            const IR::BufferInstInfo buffer_info{inst.Flags<u32>()};
            IR::IREmitter ir{inst};
            if (op == IR::Opcode::LoadBufferU32) {
                const u32 vertex =
                    IR::GetBufferAddressComponent(inst, buffer_info.index_enable ? 0 : 1).U32();
                // Attributes are 1024 apart and components 256 apart. An soffset of 1536 gives
                // Param0 with component (1536 >> 8) & 3 = 2; a vertex offset of 8 selects vertex
                // 2.
                const u32 soffset = IR::GetBufferAddressComponent(inst, 2).U32();
                const IR::Attribute attribute =
                    soffset < 1024 ? IR::Attribute::Position0
                                   : IR::Attribute::Param0 + static_cast<int>((soffset >> 10) - 1);
                const IR::F32 value = ir.GetAttribute(attribute, (soffset >> 8) & 3, vertex >> 2);
                // The load itself becomes the bit cast, so its existing users get the new value
                // without being touched.
                Rewrite(inst, IR::Opcode::BitCastU32F32, {value});
                continue;
            }
            // Drop the emitted-vertex part of the offset. A copy shader that names fewer than
            // two vertices, or a zero vertex count, leaves nothing to reduce by.
            u32 offset = buffer_info.imm_offset;
            // With 4 vertices the stride is 16 bytes, so offset 40 drops to 32.
            const u32 vertex_stride = 4 * copy.copy_output_vertices;
            if (vertex_stride != 0) {
                offset -= offset % vertex_stride;
            }
            const u32 ring_size = 4 * gs_info.output_vertices * vertex_size;
            // Offsets past one full set of vertices wrap around: 4 vertices of 8 dwords make 128
            // bytes, so 160 becomes 32. The zero test guards the modulo.
            if (ring_size != 0 && offset >= ring_size) {
                offset %= ring_size;
            }
            // Map keys are 16 times the byte offset, so 32 looks up 512. An offset the copy shader
            // does not export fails the assert.
            const auto entry = copy.attr_map.find(offset * 16);
            ASSERT(entry != copy.attr_map.end());
            const auto [attribute, comp] = entry->second;
            const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
            if (IR::IsPosition(attribute)) {
                IR::ExportPosition(ir, gs_info, false, attribute, comp, value);
            } else {
                ir.SetAttribute(attribute, value, comp);
            }
            inst.Invalidate();
        }
    }
}

} // Anonymous namespace

void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.stage) {
    case HwStage::Local:
        LocalStage(program);
        break;
    case HwStage::Export:
        ExportStage(program, runtime_info);
        break;
    case HwStage::Geometry:
        GeometryStage(program, runtime_info);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
