/*
 * Walks the instructions of a program and records in its Info what the shader needs: attribute
 * component masks, patches, shared memory types, feature flags and extra buffers. Visit handles
 * one instruction at a time and only adds to the record. CollectShaderInfoPass then settles direct
 * memory access once the walk is done, either clearing that request when the setting is off or
 * adding the two buffers it needs.
 */
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Appends without looking for duplicates, so callers make sure that each kind is added once.
// Appending also keeps the indices of earlier buffers valid, which matters because
// SharedMemoryToStoragePass uses such an index as its buffer handle.
void AddBuffer(Info& info, IR::Type used_types, BufferType kind, bool written) {
    BufferResource buffer{};
    buffer.used_types = static_cast<u32>(used_types);
    buffer.buffer_kind = kind;
    buffer.is_written = written ? 1 : 0;
    info.buffers.push_back(buffer);
}

// Types are bit flags, so a shader that mixes 16-bit and 32-bit accesses ends up with both bits
// set.
void SetSharedType(Info& info, IR::Type type) {
    info.shared_types |= static_cast<u32>(type);
}

// Flags and mask bits are set here and not cleared, so the order in which instructions arrive does
// not change the outcome. Several cases read an argument as an immediate, such as the attribute
// component.
void Visit(Info& info, const IR::Inst& inst) {
    using IR::Opcode;
    // Doubles need their type declared also when no packing brings them in (all constants).
    constexpr IR::Type doubles = IR::Type::F64 | IR::Type::F64x2 | IR::Type::F64x3 |
                                 IR::Type::F64x4;
    if (IR::True(inst.Type() & doubles)) {
        info.uses_fp64 = true;
    }
    // The result type alone would miss an instruction that takes a double constant but returns
    // another type, such as a comparison.
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        if (inst.Arg(i).IsImmediate() && inst.Arg(i).Type() == IR::Type::F64) {
            info.uses_fp64 = true;
        }
    }
    switch (inst.GetOpcode()) {
    case Opcode::GetUserData:
        // One bit per scalar register: register 5 sets 0x20. The modulo keeps the shift below the
        // width of the mask.
        info.ud_mask |= 1u << (static_cast<u32>(inst.Arg(0).ScalarReg()) % 32);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        // Each attribute has a mask of the components read: component 2 sets bit value 4.
        info.loads[static_cast<size_t>(inst.Arg(0).Attribute())] |=
            static_cast<u8>(1u << inst.Arg(1).U32());
        break;
    case Opcode::SetAttribute:
        // The component is argument 2 here, not 1 as for the loads, because argument 1 holds the
        // value being stored.
        info.stores[static_cast<size_t>(inst.Arg(0).Attribute())] |=
            static_cast<u8>(1u << inst.Arg(2).U32());
        break;
    case Opcode::GetPatch:
    case Opcode::SetPatch: {
        const IR::Patch patch = inst.Arg(0).Patch();
        const u32 index = static_cast<u32>(patch);
        if (IR::IsGeneric(patch)) {
            // Four generic components share one bit, so Component0 + 6 gives 6 / 4 = 1 and sets
            // bit 1.
            info.uses_patches |= 1u << ((index - static_cast<u32>(IR::Patch::Component0)) / 4);
        } else if (inst.GetOpcode() == Opcode::SetPatch) {
            // Only writes of tessellation levels are recorded. The comparison depends on the enum
            // order: everything up to TessellationLodBottom counts as outer, and the remaining
            // non-generic patches count as inner.
            if (index <= static_cast<u32>(IR::Patch::TessellationLodBottom)) {
                info.stores_tess_level_outer = true;
            } else {
                info.stores_tess_level_inner = true;
            }
        }
        break;
    }
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        SetSharedType(info, IR::Type::U16);
        break;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicCmpSwap32:
        SetSharedType(info, IR::Type::U32);
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        SetSharedType(info, IR::Type::U64);
        break;
    // 64-bit atomics raise a flag of their own on top of the type, since plain 64-bit loads and
    // stores do not need atomic support.
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        SetSharedType(info, IR::Type::U64);
        info.uses_shared_int64_atomics = true;
        break;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    case Opcode::ImageWrite:
        info.has_image_write = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_lane_id = true;
        info.uses_group_ballot = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        break;
    // Unpacking returns two 32-bit halves, so the result type test at the top would not notice the
    // double.
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ReadConst:
        // However many constant reads there are, has_readconst lets only the first one add the
        // buffer.
        if (!info.has_readconst) {
            AddBuffer(info, IR::Type::U32, BufferType::Flatbuf, false);
            info.has_readconst = true;
        }
        // A read with zero flags also asks for direct memory access. This is provisional, as
        // CollectShaderInfoPass withdraws both values when the setting is off.
        if (inst.Flags<u32>() == 0) {
            info.readconst_types = 3;
            info.uses_dma = true;
        }
        break;
    default:
        break;
    }
}

} // Anonymous namespace

void CollectShaderInfoPass(IR::Program& program, const Profile& /*profile*/) {
    Info& info = program.info;
    for (const IR::Block* block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    // Visit does not know the setting, so its request is undone here, after the walk and before
    // any DMA buffers are added. The flat buffer for constant reads stays registered.
    if (!EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        info.uses_dma = false;
        info.readconst_types = 0;
        return;
    }
    // Done after the walk so that the pair is added once, not for each read that asked for it.
    // Both are registered as written.
    if (info.uses_dma) {
        AddBuffer(info, IR::Type::U64, BufferType::BdaPagetable, true);
        AddBuffer(info, IR::Type::U32, BufferType::FaultBuffer, true);
        LOG_ERROR(Render, "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
