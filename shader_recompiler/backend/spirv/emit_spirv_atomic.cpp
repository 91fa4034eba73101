/*
 * Emits the SPIR-V for shared-memory loads and stores and for atomics on shared memory, buffers
 * and images. An emitter first has a pointer built for its kind of memory, then applies one atomic
 * instruction to it at device scope with relaxed semantics, and returns the value memory held
 * before. Two cases need more than one instruction: increment and decrement with a wrap limit run
 * as a compare-exchange loop, and float minimum and maximum fall back to integer atomics when the
 * profile lacks native ones. Both open new blocks, so they leave `ctx.last_label` at the block
 * where emission goes on.
 */
#include <bit>
#include <functional>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Backend::SPIRV {

namespace {

using AtomicOp = Id (ModuleBuilder::*)(Id, Id, Id, Id, Id);

// SPIR-V takes the scope of an atomic as the id of a constant, not as a literal, hence the
// constant here.
Id DeviceScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// Counts the set bits of `shared_types`. With more than one access type in use, the shared
// variables are blocks with the array as member 0; with a single type the variable is the array
// itself.
bool SharedIsBlock(const EmitContext& ctx) {
    return std::popcount(ctx.info.shared_types) > 1;
}

// Turns a byte address into a pointer to a 16, 32 or 64-bit element. Any `bits` other than 16 or
// 32 is taken as 64.
Id SharedPointer(EmitContext& ctx, Id address, u32 bits) {
    // The shift is log2 of the element size in bytes. For 32 bits, byte address 12 gives 12 >> 2 =
    // index 3; the low bits are dropped, so address 13 gives index 3 as well.
    const u32 shift = bits == 16 ? 1 : bits == 32 ? 2 : 3;
    const Id index = ctx.OpShiftRightLogical(ctx.u32_ids[1], address, ctx.ConstU32(shift));
    const Id pointer_type = bits == 16 ? ctx.shared_u16 : bits == 32 ? ctx.shared_u32 : ctx.shared_u64;
    const Id variable =
        bits == 16 ? ctx.shared_memory_u16 : bits == 32 ? ctx.shared_memory_u32 : ctx.shared_memory_u64;
    // The block form needs one more index, the 0 that selects the array member, before the element
    // index. The chain must match the way the variable was declared or its type is wrong.
    if (SharedIsBlock(ctx)) {
        return ctx.OpAccessChain(pointer_type, variable, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(pointer_type, variable, index);
}

// Shared path for the atomics that map to a single instruction; `op` is the ModuleBuilder method
// that emits it. `bits` must be 32 or 64, because everything but 32 gets the 64-bit result type.
// The zero passed after the scope is the relaxed memory semantics, so the atomic orders no other
// memory access.
Id SharedAtomic(EmitContext& ctx, Id address, Id value, u32 bits, AtomicOp op) {
    const Id type = bits == 32 ? ctx.u32_ids[1] : ctx.u64_id;
    return (ctx.*op)(type, SharedPointer(ctx, address, bits), DeviceScope(ctx), ctx.u32_zero_value,
                     value);
}

// The hardware's increment and decrement wrap at the data operand d: increment stores
// (m >= d) ? 0 : m + 1, decrement stores (m == 0 || m > d) ? d : m - 1. No SPIR-V atomic does
// that, so it runs as a compare-exchange loop. Returns the old value.
Id WrappingAtomic(EmitContext& ctx, Id pointer, Id type, Id data, bool is64, bool increment) {
    // The constants must have the same width as `type`, since the select and the arithmetic below
    // mix them with the loaded value.
    const Id one = is64 ? ctx.u64_one_value : ctx.ConstU32(1u);
    const Id zero = is64 ? ctx.u64_zero_value : ctx.u32_zero_value;
    const Id scope = DeviceScope(ctx);
    const Id relaxed = ctx.u32_zero_value;
    // The phi has to name the block control comes from, so the current label is read before the
    // branch to the header closes that block.
    const Id entry = ctx.last_label;
    // Only a first guess. Another invocation may change the memory right after this load; the
    // compare-exchange then fails and supplies a fresh value.
    const Id first = ctx.OpAtomicLoad(type, pointer, scope, relaxed);
    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id retry = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // The value the last compare-exchange found; an invocation leaves once that was its guess,
    // so the guess it leaves with is the old value.
    const Id seen = ctx.ForwardDeclarationId();
    // Takes the initial load on the first pass and the value found by the failed exchange on later
    // ones. `seen` is defined further down, which is why its id is reserved beforehand.
    const Id guess = ctx.OpPhi(type, first, entry, seen, retry);
    // `retry` is the continue target and holds the only back edge; the loop also leaves from there
    // to `merge`.
    ctx.OpLoopMerge(merge, retry, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.AddLabel(body);
    Id next;
    // With data 5, a stored 4 becomes 5, and a stored 5 or 9 becomes 0. The select evaluates both
    // operands, so the addition may overflow harmlessly when its result is not chosen.
    if (increment) {
        const Id wraps = ctx.OpUGreaterThanEqual(ctx.bool_id, guess, data);
        next = ctx.OpSelect(type, wraps, zero, ctx.OpIAdd(type, guess, one));
    } else {
        // With data 5, a stored 3 becomes 2, while a stored 0 or 7 becomes 5. The zero test is
        // needed because 0 - 1 would wrap to the largest unsigned value.
        const Id wraps = ctx.OpLogicalOr(ctx.bool_id, ctx.OpIEqual(ctx.bool_id, guess, zero),
                                         ctx.OpUGreaterThan(ctx.bool_id, guess, data));
        next = ctx.OpSelect(type, wraps, data, ctx.OpISub(type, guess, one));
    }
    // Gives the reserved id to the next instruction that yields a result. It has to stay directly
    // before the compare-exchange, or the phi would read some other value.
    ctx.DefineNextResult(seen);
    // The new value comes before the comparator. `next` is stored only if memory still holds
    // `guess`; the two relaxed operands cover success and failure.
    ctx.OpAtomicCompareExchange(type, pointer, scope, relaxed, relaxed, next, guess);
    ctx.OpBranch(retry);
    ctx.AddLabel(retry);
    // Equality means the exchange took place, so leave; otherwise go round again with `seen` as
    // the next guess.
    ctx.OpBranchConditional(ctx.OpIEqual(ctx.bool_id, seen, guess), merge, header);
    // Code emitted after this lands in the merge block, and a later phi must name that block as
    // its predecessor rather than the one the loop started from.
    ctx.last_label = ctx.AddLabel(merge);
    return guess;
}

// `data` is the wrap limit, not an amount to add. As in SharedAtomic, `bits` must be 32 or 64.
Id SharedWrappingAtomic(EmitContext& ctx, Id address, Id data, u32 bits, bool increment) {
    const Id type = bits == 32 ? ctx.u32_ids[1] : ctx.u64_id;
    return WrappingAtomic(ctx, SharedPointer(ctx, address, bits), type, data, bits == 64,
                          increment);
}

// A pointer together with the type it points to, which is also the result type an atomic on it
// must use.
struct BufferPointer {
    Id pointer;
    Id type;
};

// Builds the pointer to one buffer element. `address` is already an index in elements (dwords, or
// qwords with `is64`), not a byte address, so there is no shift as in SharedPointer. `is64` wins
// over `is_float`.
BufferPointer BufferAddress(EmitContext& ctx, u32 handle, Id address, bool is64, bool is_float = false) {
    const BufferDefinition& buffer = ctx.buffers[handle];
    // The offset must be in the same unit as the index, so each width has its own. The test below
    // skips the addition when the buffer has no offset id.
    const Id offset = is64 ? buffer.offset_qwords : buffer.offset_dwords;
    if (offset) {
        address = ctx.OpIAdd(ctx.u32_ids[1], address, offset);
    }
    // Views of the same buffer differ in element type; the view and the result type have to be
    // chosen by the same conditions. Index 0 in the chain selects the array member of the view's
    // block.
    const auto& view = is64 ? buffer.u64 : is_float ? buffer.f32 : buffer.u32;
    const Id type = is64 ? ctx.u64_id : is_float ? ctx.f32_ids[1] : ctx.u32_ids[1];
    return {ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, address), type};
}

// The buffer counterpart of SharedAtomic: an integer atomic on the u32 or u64 view.
Id BufferAtomic(EmitContext& ctx, u32 handle, Id address, Id value, bool is64, AtomicOp op) {
    const auto [pointer, type] = BufferAddress(ctx, handle, address, is64);
    return (ctx.*op)(type, pointer, DeviceScope(ctx), ctx.u32_zero_value, value);
}

// Builds a pointer to one texel for an atomic. The low 16 bits of `handle` select the image; the
// upper bits are ignored here.
Id ImagePointer(EmitContext& ctx, u32 handle, Id coords, bool is_float) {
    const TextureDefinition& image = ctx.images[handle & 0xFFFF];
    // The texel pointer has the image's own element type.
    if ((*image.data_types)[1] != (is_float ? ctx.f32_ids[1] : ctx.u32_ids[1])) {
        throw Refused{fmt::format("{} atomic on image {}, whose format holds another type",
                                  is_float ? "a float" : "an unsigned integer", handle & 0xFFFF)};
    }
    // The last operand is the sample index, 0 here.
    return ctx.OpImageTexelPointer(is_float ? ctx.image_f32 : ctx.image_u32, image.id, coords,
                                   ctx.u32_zero_value);
}

// Works on u32 texels only; ImagePointer throws `Refused` for an image with another element type.
Id ImageAtomic(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op) {
    return (ctx.*op)(ctx.u32_ids[1], ImagePointer(ctx, handle, coords, false), DeviceScope(ctx),
                     ctx.u32_zero_value, value);
}

// Float minimum and maximum through integer atomics: non-negative floats order like signed
// integers, negative ones in reverse like unsigned ones. Only the chosen atomic runs.
Id FloatMinMaxEmulated(EmitContext& ctx, Id value,
                       const std::function<Id(Id bits, bool use_unsigned)>& atomic) {
    // For a maximum of -1.0 (0xBF800000) against a stored -2.0 (0xC0000000), the unsigned minimum
    // keeps 0xBF800000, which is -1.0. Against a stored 3.0 (0x40400000) it keeps 3.0, because
    // patterns without the sign bit are smaller.
    const Id bits = ctx.OpBitcast(ctx.u32_ids[1], value);
    // Bit 31 decides the branch rather than a float comparison, so -0.0 takes the negative path.
    const Id sign = ctx.OpBitFieldUExtract(ctx.u32_ids[1], bits, ctx.ConstU32(31u), ctx.ConstU32(1u));
    const Id negative = ctx.OpINotEqual(ctx.bool_id, sign, ctx.u32_zero_value);
    const Id negative_label = ctx.OpLabel();
    const Id positive_label = ctx.OpLabel();
    const Id merge_label = ctx.OpLabel();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    ctx.AddLabel(negative_label);
    const Id from_negative = atomic(bits, true);
    ctx.OpBranch(merge_label);
    ctx.AddLabel(positive_label);
    const Id from_positive = atomic(bits, false);
    ctx.OpBranch(merge_label);
    // As in WrappingAtomic, later code continues in the merge block and its phis need that label.
    ctx.last_label = ctx.AddLabel(merge_label);
    const Id old = ctx.OpPhi(ctx.u32_ids[1], from_negative, negative_label, from_positive,
                             positive_label);
    return ctx.OpBitcast(ctx.f32_ids[1], old);
}

} // Anonymous namespace

// The shared loads and stores are plain OpLoad and OpStore, not atomics; the width passed to
// SharedPointer must match the loaded or stored type.
Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.u16_id, SharedPointer(ctx, address, 16));
}

Id EmitLoadSharedU32(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.u32_ids[1], SharedPointer(ctx, address, 32));
}

Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.u64_id, SharedPointer(ctx, address, 64));
}

void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedPointer(ctx, address, 16), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedPointer(ctx, address, 32), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedPointer(ctx, address, 64), value);
}

// Each use defines a 32-bit and a 64-bit emitter that differ only in the width handed to
// SharedAtomic.
#define SHARED_ATOMIC(name, op)                                                                \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, Id address, Id value) {                    \
        return SharedAtomic(ctx, address, value, 32, &ModuleBuilder::op);                      \
    }                                                                                          \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id address, Id value) {                    \
        return SharedAtomic(ctx, address, value, 64, &ModuleBuilder::op);                      \
    }
SHARED_ATOMIC(IAdd, OpAtomicIAdd)
SHARED_ATOMIC(ISub, OpAtomicISub)
SHARED_ATOMIC(SMin, OpAtomicSMin)
SHARED_ATOMIC(UMin, OpAtomicUMin)
SHARED_ATOMIC(SMax, OpAtomicSMax)
SHARED_ATOMIC(UMax, OpAtomicUMax)
SHARED_ATOMIC(And, OpAtomicAnd)
SHARED_ATOMIC(Or, OpAtomicOr)
SHARED_ATOMIC(Xor, OpAtomicXor)
#undef SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id address, Id value) {
    // `value` is the limit at which the counter returns to 0.
    return SharedWrappingAtomic(ctx, address, value, 32, true);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, Id address, Id value) {
    return SharedWrappingAtomic(ctx, address, value, 64, true);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, Id address, Id value) {
    // `value` is what the counter is reset to when it is 0 or above that limit.
    return SharedWrappingAtomic(ctx, address, value, 32, false);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, Id address, Id value) {
    return SharedWrappingAtomic(ctx, address, value, 64, false);
}

Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator) {
    // SPIR-V wants the new value before the comparator, the reverse of a common compare-and-swap
    // signature. The two zeros are the relaxed semantics for a match and for a mismatch. The old
    // value is returned either way.
    return ctx.OpAtomicCompareExchange(ctx.u32_ids[1], SharedPointer(ctx, address, 32),
                                       DeviceScope(ctx), ctx.u32_zero_value, ctx.u32_zero_value,
                                       value, comparator);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator) {
    return ctx.OpAtomicCompareExchange(ctx.u64_id, SharedPointer(ctx, address, 64),
                                       DeviceScope(ctx), ctx.u32_zero_value, ctx.u32_zero_value,
                                       value, comparator);
}

// Here the width is an argument of its own, so `is64` must agree with the number in `name`. The
// instruction pointer is part of the signature but unused.
#define BUFFER_ATOMIC(name, op, is64)                                                          \
    Id EmitBufferAtomic##name(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) { \
        return BufferAtomic(ctx, handle, address, value, is64, &ModuleBuilder::op);            \
    }
BUFFER_ATOMIC(IAdd32, OpAtomicIAdd, false)
BUFFER_ATOMIC(IAdd64, OpAtomicIAdd, true)
BUFFER_ATOMIC(ISub32, OpAtomicISub, false)
BUFFER_ATOMIC(SMin32, OpAtomicSMin, false)
BUFFER_ATOMIC(SMin64, OpAtomicSMin, true)
BUFFER_ATOMIC(UMin32, OpAtomicUMin, false)
BUFFER_ATOMIC(UMin64, OpAtomicUMin, true)
BUFFER_ATOMIC(SMax32, OpAtomicSMax, false)
BUFFER_ATOMIC(SMax64, OpAtomicSMax, true)
BUFFER_ATOMIC(UMax32, OpAtomicUMax, false)
BUFFER_ATOMIC(UMax64, OpAtomicUMax, true)
BUFFER_ATOMIC(And32, OpAtomicAnd, false)
BUFFER_ATOMIC(Or32, OpAtomicOr, false)
BUFFER_ATOMIC(Xor32, OpAtomicXor, false)
BUFFER_ATOMIC(Swap32, OpAtomicExchange, false)
#undef BUFFER_ATOMIC

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The structured binding keeps pointer and result type in step; the loop in WrappingAtomic
    // needs both.
    const auto [pointer, type] = BufferAddress(ctx, handle, address, false);
    return WrappingAtomic(ctx, pointer, type, value, false, true);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const auto [pointer, type] = BufferAddress(ctx, handle, address, false);
    return WrappingAtomic(ctx, pointer, type, value, false, false);
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                             Id comparator) {
    const auto [pointer, type] = BufferAddress(ctx, handle, address, false);
    return ctx.OpAtomicCompareExchange(type, pointer, DeviceScope(ctx), ctx.u32_zero_value,
                                       ctx.u32_zero_value, value, comparator);
}

// Compares bit patterns, so +0.0 does not match a stored -0.0.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                              Id comparator) {
    // Asks for the u32 view although the operands are floats, because OpAtomicCompareExchange
    // works on integers only. Both operands are bitcast on the way in and the old value on the way
    // out.
    const auto [pointer, type] = BufferAddress(ctx, handle, address, false);
    const Id old = ctx.OpAtomicCompareExchange(
        type, pointer, DeviceScope(ctx), ctx.u32_zero_value, ctx.u32_zero_value,
        ctx.OpBitcast(ctx.u32_ids[1], value), ctx.OpBitcast(ctx.u32_ids[1], comparator));
    return ctx.OpBitcast(ctx.f32_ids[1], old);
}

namespace {
// Uses the native float atomic on the f32 view if the profile has it, otherwise integer atomics on
// the u32 view of the same buffer.
Id BufferFloatMinMax(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value,
                     bool is_max) {
    if (ctx.profile.supports_buffer_float_minmax_atomics) {
        const auto [pointer, type] = BufferAddress(ctx, handle, address, false, true);
        return is_max ? ctx.OpAtomicFMaxEXT(type, pointer, DeviceScope(ctx), ctx.u32_zero_value, value)
                      : ctx.OpAtomicFMinEXT(type, pointer, DeviceScope(ctx), ctx.u32_zero_value, value);
    }
    return FloatMinMaxEmulated(ctx, value, [&](Id bits, bool use_unsigned) {
        // For negative operands the comparison is reversed: the greater float has the smaller
        // unsigned pattern, so a maximum becomes UMin and a minimum UMax. Non-negative operands
        // use the signed atomic, where stored negative floats rank below them.
        if (is_max) {
            return use_unsigned ? EmitBufferAtomicUMin32(ctx, inst, handle, address, bits)
                                : EmitBufferAtomicSMax32(ctx, inst, handle, address, bits);
        }
        return use_unsigned ? EmitBufferAtomicUMax32(ctx, inst, handle, address, bits)
                            : EmitBufferAtomicSMin32(ctx, inst, handle, address, bits);
    });
}

// The two paths need different images: the native one a float element type, the emulated one u32,
// and ImagePointer refuses the other. The profile therefore also decides which image formats pass.
Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    if (ctx.profile.supports_image_float_minmax_atomics) {
        const Id pointer = ImagePointer(ctx, handle, coords, true);
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.f32_ids[1], pointer, DeviceScope(ctx),
                                            ctx.u32_zero_value, value)
                      : ctx.OpAtomicFMinEXT(ctx.f32_ids[1], pointer, DeviceScope(ctx),
                                            ctx.u32_zero_value, value);
    }
    return FloatMinMaxEmulated(ctx, value, [&](Id bits, bool use_unsigned) {
        AtomicOp op;
        // Same choice of integer atomic as in BufferFloatMinMax.
        if (is_max) {
            op = use_unsigned ? &ModuleBuilder::OpAtomicUMin : &ModuleBuilder::OpAtomicSMax;
        } else {
            op = use_unsigned ? &ModuleBuilder::OpAtomicUMax : &ModuleBuilder::OpAtomicSMin;
        }
        return ImageAtomic(ctx, handle, coords, bits, op);
    });
}
} // Anonymous namespace

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, inst, handle, address, value, false);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, inst, handle, address, value, true);
}

// Image atomics come in 32 bits only, so there is no width argument as in the buffer macro.
#define IMAGE_ATOMIC(name, op)                                                                 \
    Id EmitImageAtomic##name(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {   \
        return ImageAtomic(ctx, handle, coords, value, &ModuleBuilder::op);                    \
    }
IMAGE_ATOMIC(IAdd32, OpAtomicIAdd)
IMAGE_ATOMIC(SMin32, OpAtomicSMin)
IMAGE_ATOMIC(UMin32, OpAtomicUMin)
IMAGE_ATOMIC(SMax32, OpAtomicSMax)
IMAGE_ATOMIC(UMax32, OpAtomicUMax)
IMAGE_ATOMIC(And32, OpAtomicAnd)
IMAGE_ATOMIC(Or32, OpAtomicOr)
IMAGE_ATOMIC(Xor32, OpAtomicXor)
IMAGE_ATOMIC(Exchange32, OpAtomicExchange)
#undef IMAGE_ATOMIC

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id comparator) {
    // Same operand order as the shared and buffer versions: new value, then comparator.
    return ctx.OpAtomicCompareExchange(ctx.u32_ids[1], ImagePointer(ctx, handle, coords, false),
                                       DeviceScope(ctx), ctx.u32_zero_value, ctx.u32_zero_value,
                                       value, comparator);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}

Id EmitImageAtomicInc32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitImageAtomicDec32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataAppend(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataConsume(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
