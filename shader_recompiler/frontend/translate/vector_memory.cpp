/*
 * Translates GCN buffer, typed buffer and image instructions into IR. EmitVectorMemory picks a
 * handler by opcode and passes what the opcode implies, such as component count, width or atomic
 * operation. The handler collects the descriptor from SGPRs and the address from VGPRs, packs the
 * modifier bits into an info value, emits the IR memory operation and copies results back to
 * VGPRs. Buffer handlers share ReadBufferOperands, and image handlers share ImageHandle. Within a
 * handler the register reads come before the first register write, which matters because a
 * destination may overlap the address registers.
 */
#include <array>
#include <bit>
#include <span>
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// A bare cast with no range check. Sharp operands are encoded in units of four registers, so
// callers multiply the field by 4 first: code 2 means s8 to s11.
IR::ScalarReg Sgpr(u32 code) {
    return static_cast<IR::ScalarReg>(code);
}

// Unlike sharp operands, VGPR codes are used unscaled.
IR::VectorReg Vgpr(u32 code) {
    return static_cast<IR::VectorReg>(code);
}

// The four SGPRs from the given one as one composite.
IR::Value ReadSharp(IR::IREmitter& ir, IR::ScalarReg first) {
    return ir.CompositeConstruct(ir.GetScalarReg(first), ir.GetScalarReg(first + 1),
                                 ir.GetScalarReg(first + 2), ir.GetScalarReg(first + 3));
}

// The T# as one (R128) or two composites of four SGPRs.
IR::Value ImageHandle(IR::IREmitter& ir, IR::ScalarReg tsharp_reg, bool r128) {
    const IR::Value low = ReadSharp(ir, tsharp_reg);
    // With r128 the T# ends after four SGPRs. The next four may hold unrelated data, so the high
    // half stays an empty value instead of being read.
    const IR::Value high = r128 ? IR::Value{} : ReadSharp(ir, tsharp_reg + 4);
    return ir.ImageHandle(low, high);
}

} // namespace

// For the buffer handlers the arguments are component count, typed, format and then the width in
// bits. TBUFFER opcodes set typed, BUFFER_*_FORMAT opcodes set format, and no case sets both.
// Cases for whole dwords leave the width to its default.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::BUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    // Loads narrower than a dword still fill a whole VGPR, so the last argument says whether the
    // upper bits are copies of the sign or zero. The stores need no such flag because they only
    // drop bits.
    case Opcode::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);

    case Opcode::BUFFER_ATOMIC_SWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Dec, inst);
    // The template argument chooses how the data registers are read: IR::F32 for float operations,
    // IR::U32 for integer ones and IR::U64 for a pair of registers.
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    // The X2 forms reuse the AtomicOp values of the 32-bit forms; only the template argument tells
    // the handler that the operand is 64 bits wide.
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);

    case Opcode::IMAGE_LOAD:
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);

    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
    case Opcode::IMAGE_ATOMIC_DEC:
        // Their wrap at the operand has no image atomic in SPIR-V.
        Refuse(inst, "wrapping image atomics are not supported");
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(AtomicOp::Fmax, inst);

    // One handler serves these variants because their differences (bias, lod, compare, offsets,
    // derivatives) are read from mimg.mod and not from the opcode. Adding a variant here therefore
    // relies on its mod bits being filled in by the decoder.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
    case Opcode::IMAGE_SAMPLE_CD_O:
        return IMAGE_SAMPLE(inst);

    // Gathers have a handler of their own because dmask selects the channel to fetch there, while
    // for a sample it selects the components to write.
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

// What a buffer access needs apart from its data. The address holds index, offset and soffset in
// that order, while the immediate offset and the enable bits travel in info.
struct BufferOperands {
    IR::Value handle;
    IR::Value address;
    IR::BufferInstInfo info;
};

// Serves MUBUF and MTBUF instructions alike. Both are read through the mubuf view of the control
// word, so that view has to agree with mtbuf on the enable bits, offset, glc and slc.
BufferOperands ReadBufferOperands(Translator& t, const GcnInst& inst) {
    IR::IREmitter& ir = t.ir;
    const auto& mubuf = inst.control.mubuf;
    const IR::VectorReg vaddr = Vgpr(inst.src[0].code);
    // With both enables set, the index is in vaddr and the offset in vaddr + 1. With offen alone
    // the offset moves down to vaddr itself, which is why the next statement adds 1 only under
    // idxen. A disabled part becomes the constant 0, so the address keeps three components.
    const IR::U32 index = mubuf.idxen ? ir.GetVectorReg(vaddr) : ir.Imm32(0u);
    const IR::U32 offset =
        mubuf.offen ? ir.GetVectorReg(vaddr + (mubuf.idxen ? 1 : 0)) : ir.Imm32(0u);
    // Goes through GetSrc and not Sgpr, since soffset may be an inline constant as well as a
    // register.
    const IR::U32 soffset = t.GetSrc(inst.src[3]);
    BufferOperands operands;
    operands.address = ir.CompositeConstruct(index, offset, soffset);
    operands.handle = ReadSharp(ir, Sgpr(inst.src[2].code * 4));
    operands.info.index_enable = mubuf.idxen;
    operands.info.offset_enable = mubuf.offen;
    operands.info.imm_offset = mubuf.offset;
    operands.info.slc = mubuf.slc;
    operands.info.glc = mubuf.glc;
    return operands;
}

// Both kinds of formatted access raise info.typed, but only MTBUF carries dfmt and nfmt in the
// instruction. For BUFFER_*_FORMAT the format belongs to the V#, so nothing is copied from the
// control word.
void SetTypedFormat(IR::BufferInstInfo& info, bool typed, bool format, const GcnInst& inst) {
    info.typed = typed || format;
    if (typed) {
        info.dfmt = inst.control.mtbuf.dfmt;
        info.nfmt = inst.control.mtbuf.nfmt;
    }
}

} // namespace

// Takes one of two paths. Formatted loads yield float components after conversion, and raw loads
// yield untouched 32-bit words. The width matters only on the raw path, and sign_extend only for 8
// and 16 bits.
void Translator::BUFFER_LOAD(u32 count, bool typed, bool format, const GcnInst& inst, u32 bits,
                             bool sign_extend) {
    BufferOperands ops = ReadBufferOperands(*this, inst);
    SetTypedFormat(ops.info, typed, format, inst);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (typed || format) {
        const IR::Value value = ir.LoadBufferFormat(ops.handle, ops.address, ops.info.raw);
        // The loaded value is a composite even when count is 1, so each component is extracted.
        // Components from count upward are dropped, and the registers after vdata + count - 1 keep
        // their contents.
        for (u32 i = 0; i < count; ++i) {
            ir.SetVectorReg(vdata + static_cast<int>(i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    IR::Value value;
    switch (bits) {
    case 32:
        value = ir.LoadBufferU32(static_cast<int>(count), ops.handle, ops.address, ops.info.raw);
        break;
    case 16: {
        const IR::U16 narrow = ir.LoadBufferU16(ops.handle, ops.address, ops.info.raw);
        // Widening decides the upper half of the register: 0x8000 becomes 0xFFFF8000 when signed
        // and 0x00008000 when unsigned. The 8-bit case works the same way, with 0x80 giving
        // 0xFFFFFF80 or 0x00000080.
        value = sign_extend ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow);
        break;
    }
    case 8: {
        const IR::U8 narrow = ir.LoadBufferU8(ops.handle, ops.address, ops.info.raw);
        value = sign_extend ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow);
        break;
    }
    default:
        UNREACHABLE();
    }
    // A single dword, and any widened byte or short, is a scalar and not a composite, so it must
    // be written before the extraction loop. The 8 and 16 bit cases rely on count being 1, as
    // EmitVectorMemory passes it.
    if (count == 1) {
        ir.SetVectorReg(vdata, IR::U32{value});
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        ir.SetVectorReg(vdata + static_cast<int>(i), IR::U32{ir.CompositeExtract(value, i)});
    }
}

// Mirrors BUFFER_LOAD, with the same split into formatted and raw paths. The source data begins at
// the VGPR in src[1], the operand that a load uses as its destination.
void Translator::BUFFER_STORE(u32 count, bool typed, bool format, const GcnInst& inst, u32 bits) {
    BufferOperands ops = ReadBufferOperands(*this, inst);
    SetTypedFormat(ops.info, typed, format, inst);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (typed || format) {
        std::array<IR::Value, 4> comps;
        for (u32 i = 0; i < 4; ++i) {
            // A formatted store takes four components whatever the count, so the rest are padded
            // with 0.0. With count 2 the value is (v, v + 1, 0.0, 0.0), and the registers beyond
            // the second are not read, as they may hold something else.
            comps[i] = i < count ? IR::Value{ir.GetVectorReg<IR::F32>(vdata + static_cast<int>(i))}
                                 : IR::Value{ir.Imm32(0.0f)};
        }
        ir.StoreBufferFormat(ops.handle, ops.address, ir.CompositeConstruct(comps), ops.info.raw);
        return;
    }
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < count; ++i) {
        comps[i] = ir.GetVectorReg(vdata + static_cast<int>(i));
    }
    // Only the first count entries are filled, so the span stops there. One component is passed as
    // a plain scalar because the narrow stores below convert it as an IR::U32.
    const IR::Value value =
        count == 1 ? comps[0] : ir.CompositeConstruct(std::span{comps.data(), count});
    switch (bits) {
    case 32:
        return ir.StoreBufferU32(static_cast<int>(count), ops.handle, ops.address, value,
                                 ops.info.raw);
    case 16:
        // Narrowing keeps the low bits: for a register holding 0x12345678 the short store writes
        // 0x5678 and the byte store 0x78.
        return ir.StoreBufferU16(ops.handle, ops.address, IR::U16{ir.UConvert(16, IR::U32{value})},
                                 ops.info.raw);
    case 8:
        return ir.StoreBufferU8(ops.handle, ops.address, IR::U8{ir.UConvert(8, IR::U32{value})},
                                ops.info.raw);
    default:
        UNREACHABLE();
    }
}

// Emits one read-modify-write on a buffer. T fixes the type of the operand and of the value
// written back. EmitVectorMemory uses IR::U64 for the integer min and max operations only.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const BufferOperands ops = ReadBufferOperands(*this, inst);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    const u64 info = ops.info.raw;
    IR::Value value;
    if constexpr (std::is_same_v<T, IR::U64>) {
        // The first register is the low word and the second the high word: 1 in vdata and 2 in
        // vdata + 1 give 0x0000000200000001.
        value = ir.PackUint2x32(
            ir.CompositeConstruct(ir.GetVectorReg(vdata), ir.GetVectorReg(vdata + 1)));
    } else if constexpr (std::is_same_v<T, IR::F32>) {
        value = ir.GetVectorReg<IR::F32>(vdata);
    } else {
        value = ir.GetVectorReg(vdata);
    }
    const auto& handle = ops.handle;
    const auto& address = ops.address;
    // The lambda lets each case yield its result directly, so result can be const. Signed and
    // unsigned min and max share an IR call and differ in the boolean.
    const IR::Value result = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir.BufferAtomicSwap(handle, address, value, info);
        case AtomicOp::CmpSwap:
            // A compare-and-swap takes the new value from vdata and the value to compare with from
            // vdata + 1. For 64-bit operands vdata + 1 is already the high word, so this arm fits
            // 32-bit types only.
            return ir.BufferAtomicCmpSwap(handle, address, value, ir.GetVectorReg(vdata + 1), info);
        case AtomicOp::Add:
            return ir.BufferAtomicIAdd(handle, address, value, info);
        case AtomicOp::Smin:
            return ir.BufferAtomicIMin(handle, address, value, true, info);
        case AtomicOp::Umin:
            return ir.BufferAtomicIMin(handle, address, value, false, info);
        case AtomicOp::Smax:
            return ir.BufferAtomicIMax(handle, address, value, true, info);
        case AtomicOp::Umax:
            return ir.BufferAtomicIMax(handle, address, value, false, info);
        case AtomicOp::And:
            return ir.BufferAtomicAnd(handle, address, value, info);
        case AtomicOp::Or:
            return ir.BufferAtomicOr(handle, address, value, info);
        case AtomicOp::Xor:
            return ir.BufferAtomicXor(handle, address, value, info);
        case AtomicOp::Inc:
            return ir.BufferAtomicInc(handle, address, value, info);
        case AtomicOp::Dec:
            return ir.BufferAtomicDec(handle, address, value, info);
        case AtomicOp::FCmpSwap:
            return ir.BufferAtomicFCmpSwap(handle, address, value,
                                           ir.GetVectorReg<IR::F32>(vdata + 1), info);
        case AtomicOp::Fmin:
            return ir.BufferAtomicFMin(handle, address, value, info);
        case AtomicOp::Fmax:
            return ir.BufferAtomicFMax(handle, address, value, info);
        default:
            UNREACHABLE();
        }
    }();
    // The atomic has been emitted by now and takes effect either way. The glc bit only asks for
    // the value that memory held before, which replaces the operand in vdata; without it vdata
    // must stay unchanged.
    if (!inst.control.mubuf.glc) {
        return;
    }
    if constexpr (std::is_same_v<T, IR::U64>) {
        UNREACHABLE();
    } else {
        ir.SetVectorReg(vdata, T{result});
    }
}

// The template body lives in this source file, so other translation units can link only against
// the instances named here. A new operand type needs a line of its own.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

namespace {

// Builds the flags for image operations other than sample and gather, which fill in their own. The
// info starts zeroed, so any flag not set here is off.
IR::TextureInstInfo ResourceInfo(const GcnInst& inst, bool lod = false) {
    IR::TextureInstInfo info{};
    info.lod = lod;
    info.array = inst.control.mimg.da;
    // Has to match the r128 passed to ImageHandle, since it marks a handle whose high half is
    // empty.
    info.descriptor_128 = inst.control.mimg.r128;
    return info;
}

// The image's dimension is in the T# and not in the instruction, so the number of coordinates in
// use is unknown here. Four registers are read regardless, and those past the real coordinates
// carry no meaning.
IR::Value ReadCoords(IR::IREmitter& ir, IR::VectorReg first) {
    return ir.CompositeConstruct(ir.GetVectorReg(first), ir.GetVectorReg(first + 1),
                                 ir.GetVectorReg(first + 2), ir.GetVectorReg(first + 3));
}

} // namespace

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ImageHandle(ir, Sgpr(inst.src[2].code * 4), mimg.r128);
    const IR::Value coords = ReadCoords(ir, Vgpr(inst.src[0].code));
    const IR::Value texel =
        ir.ImageRead(handle, coords, IR::U32{}, IR::U32{}, ResourceInfo(inst, has_mip));
    IR::VectorReg dest = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        // Enabled components are packed without gaps. With dmask 0b1010, component 1 goes to dest
        // and component 3 to dest + 1. A dmask of 0 writes no register.
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(dest, IR::F32{ir.CompositeExtract(texel, i)});
            dest = dest + 1;
        }
    }
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ImageHandle(ir, Sgpr(inst.src[2].code * 4), mimg.r128);
    const IR::Value coords = ReadCoords(ir, Vgpr(inst.src[0].code));
    std::array<IR::Value, 4> comps;
    // For a store, dst[0] names the registers holding the data, so it is a source here in spite of
    // its name.
    IR::VectorReg src = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        // Undoes the packing of a load. With dmask 0b0101 the first register supplies component 0
        // and the second component 2, while components 1 and 3 become 0.0. The source register
        // advances only on a set bit.
        if ((mimg.dmask >> i) & 1) {
            comps[i] = ir.GetVectorReg<IR::F32>(src);
            src = src + 1;
        } else {
            comps[i] = ir.Imm32(0.0f);
        }
    }
    ir.ImageWrite(handle, coords, IR::U32{}, IR::U32{}, ir.CompositeConstruct(comps),
                  ResourceInfo(inst, has_mip));
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ImageHandle(ir, Sgpr(inst.src[2].code * 4), mimg.r128);
    const IR::U32 lod = ir.GetVectorReg(Vgpr(inst.src[0].code));
    // The fourth component is the mip count, so it is requested only when dmask bit 3 will have it
    // written below.
    const IR::U1 has_mips = ir.Imm1(((mimg.dmask >> 3) & 1) != 0);
    const IR::Value size = ir.ImageQueryDimension(handle, lod, has_mips, ResourceInfo(inst));
    IR::VectorReg dest = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(dest, IR::U32{ir.CompositeExtract(size, i)});
            dest = dest + 1;
        }
    }
}

// The image counterpart of BUFFER_ATOMIC. It is no template: the operation itself decides between
// float and integer, and operands are 32 bits wide. Data comes from dst[0], which also receives
// the result.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ImageHandle(ir, Sgpr(inst.src[2].code * 4), mimg.r128);
    const IR::Value coords = ReadCoords(ir, Vgpr(inst.src[0].code));
    const IR::VectorReg vdata = Vgpr(inst.dst[0].code);
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::Value value =
        is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)} : IR::Value{ir.GetVectorReg(vdata)};
    const IR::TextureInstInfo info = ResourceInfo(inst);
    const IR::Value result = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir.ImageAtomicExchange(handle, coords, value, IR::TextureInstInfo{});
        case AtomicOp::CmpSwap:
            return ir.ImageAtomicCmpSwap(handle, coords, value, ir.GetVectorReg(vdata + 1), info);
        case AtomicOp::Add:
            return ir.ImageAtomicIAdd(handle, coords, value, info);
        case AtomicOp::Smin:
            return ir.ImageAtomicIMin(handle, coords, value, true, info);
        case AtomicOp::Umin:
            return ir.ImageAtomicUMin(handle, coords, value, info);
        case AtomicOp::Smax:
            return ir.ImageAtomicIMax(handle, coords, value, true, info);
        case AtomicOp::Umax:
            return ir.ImageAtomicUMax(handle, coords, value, info);
        case AtomicOp::And:
            return ir.ImageAtomicAnd(handle, coords, value, info);
        case AtomicOp::Or:
            return ir.ImageAtomicOr(handle, coords, value, info);
        case AtomicOp::Xor:
            return ir.ImageAtomicXor(handle, coords, value, info);
        case AtomicOp::Inc:
            return ir.ImageAtomicInc(handle, coords, value, info);
        case AtomicOp::Dec:
            return ir.ImageAtomicDec(handle, coords, value, info);
        case AtomicOp::Fmin:
            return ir.ImageAtomicFMin(handle, coords, value, info);
        case AtomicOp::Fmax:
            return ir.ImageAtomicFMax(handle, coords, value, info);
        default:
            UNREACHABLE();
        }
    }();
    // As with buffers, the previous value reaches vdata only under glc. Its type must match the
    // one the operand was read with, hence the split on is_float.
    if (mimg.glc) {
        if (is_float) {
            ir.SetVectorReg(vdata, IR::F32{result});
        } else {
            ir.SetVectorReg(vdata, IR::U32{result});
        }
    }
}

// Shared by sampling and gathering. Address registers are passed on in their raw order, and info
// tells the consumer which optional values are among them. The result is a composite of four,
// except for a depth-compare sample, which yields a scalar, so callers must check the Pcf bit
// before extracting.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp_reg,
                          IR::ScalarReg sampler_reg, IR::VectorReg addr_reg, bool gather, u32 pc) {
    const auto& mimg = inst.control.mimg;
    const u32 mod = static_cast<u32>(mimg.mod);
    IR::TextureInstInfo info{};
    info.pcf = (mod & MimgModifier::Pcf) != 0;
    info.bias = (mod & MimgModifier::Bias) != 0;
    info.lod_clamp = (mod & MimgModifier::LodClamp) != 0;
    info.level0 = (mod & MimgModifier::Level0) != 0;
    info.lod = (mod & MimgModifier::Lod) != 0;
    info.offsets = (mod & MimgModifier::Offsets) != 0;
    info.array = mimg.da;
    info.unnormalized = mimg.unrm;
    info.descriptor_128 = mimg.r128;
    // Only the low 16 bits fit, so instructions whose pc differs by a multiple of 0x10000 get the
    // same value.
    info.pc_low = pc & 0xFFFF;
    if (gather) {
        info.gather = 1;
        info.gather_component =
            mimg.dmask == 0 ? 3 : std::bit_width(static_cast<u32>(mimg.dmask)) - 1;
    } else {
        // Coarse user derivatives come in the same six registers as fine ones.
        info.derivatives = (mod & (MimgModifier::Derivative | MimgModifier::CoarseDerivative)) != 0;
    }
    const IR::Value handle = ImageHandle(ir, tsharp_reg, mimg.r128);
    const IR::Value sampler = ReadSharp(ir, sampler_reg);

    // Four registers cover the coordinates with any lod, and each optional value adds its own. A
    // compare with offsets needs 4 + 1 + 1 = 6. With everything present it is 4 + 3 + 6 = 13,
    // exactly what the three groups and d can hold; another optional value would need more room.
    const u32 num_addrs = 4 + (info.offsets ? 1 : 0) + (info.pcf ? 1 : 0) + (info.bias ? 1 : 0) +
                          (info.derivatives ? 6 : 0);
    const auto read = [&](u32 offset) -> IR::F32 {
        // Registers past the computed count are not part of the address, so 0.0 stands in for them
        // and the IR gains no dependency on unrelated registers.
        return offset < num_addrs ? ir.GetVectorReg<IR::F32>(addr_reg + static_cast<int>(offset))
                                  : ir.Imm32(0.0f);
    };
    const auto group = [&](u32 first) {
        return ir.CompositeConstruct(read(first), read(first + 1), read(first + 2),
                                     read(first + 3));
    };
    const IR::Value a = group(0);
    const IR::Value b = group(4);
    const IR::Value c = group(8);
    const IR::F32 d = read(12);
    const IR::Value result = ir.ImageSampleRaw(handle, sampler, a, b, c, d, info);
    // A comparison gives one number, so only component 0 is returned. A compare gather still has
    // four texels and keeps its composite.
    if (!gather && info.pcf) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value result =
        EmitImageSample(ir, inst, Sgpr(inst.src[2].code * 4), Sgpr(inst.src[3].code * 4),
                        Vgpr(inst.src[0].code), false, pc);
    const bool pcf = (static_cast<u32>(mimg.mod) & MimgModifier::Pcf) != 0;
    IR::VectorReg dest = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        if (((mimg.dmask >> i) & 1) == 0) {
            continue;
        }
        IR::F32 value;
        if (pcf) {
            // In a compare sample result is already a scalar and cannot be extracted from. It is
            // repeated for the first three components and the fourth is 1.0, so dmask 0b1001
            // writes the comparison to dest and 1.0 to dest + 1.
            value = i < 3 ? IR::F32{result} : ir.Imm32(1.0f);
        } else {
            value = IR::F32{ir.CompositeExtract(result, i)};
        }
        ir.SetVectorReg(dest, value);
        dest = dest + 1;
    }
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    // The set bit names the channel to fetch, so there must be exactly one. A depth comparison has
    // just the first channel, which is why the Pcf case also demands a dmask of 1.
    ASSERT_MSG(std::popcount(static_cast<u32>(mimg.dmask)) == 1, "Unexpected bits in gather dmask");
    if ((static_cast<u32>(mimg.mod) & MimgModifier::Pcf) != 0) {
        ASSERT(mimg.dmask == 1);
    }
    const IR::Value result =
        EmitImageSample(ir, inst, Sgpr(inst.src[2].code * 4), Sgpr(inst.src[3].code * 4),
                        Vgpr(inst.src[0].code), true, pc);
    const IR::VectorReg dest = Vgpr(inst.dst[0].code);
    // Writes four consecutive registers, one per gathered texel. The dmask plays no part here,
    // having been spent on choosing the channel.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(dest + static_cast<int>(i), IR::F32{ir.CompositeExtract(result, i)});
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    const IR::Value handle = ImageHandle(ir, Sgpr(inst.src[2].code * 4), mimg.r128);
    const IR::VectorReg addr = Vgpr(inst.src[0].code);
    // Sampling coordinates are floats, so they are read as IR::F32 here, unlike the integer texel
    // coordinates from ReadCoords.
    const IR::Value coords = ir.CompositeConstruct(
        ir.GetVectorReg<IR::F32>(addr), ir.GetVectorReg<IR::F32>(addr + 1),
        ir.GetVectorReg<IR::F32>(addr + 2), ir.GetVectorReg<IR::F32>(addr + 3));
    const IR::Value sampler = ReadSharp(ir, Sgpr(inst.src[3].code * 4));
    const IR::Value lod = ir.ImageQueryLod(handle, coords, sampler, ResourceInfo(inst));
    IR::VectorReg dest = Vgpr(inst.dst[0].code);
    // The query gives two values, so only dmask bits 0 and 1 count. With dmask 0b10 the second
    // value lands in dest itself.
    for (u32 i = 0; i < 2; ++i) {
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(dest, IR::F32{ir.CompositeExtract(lod, i)});
            dest = dest + 1;
        }
    }
}

} // namespace Shader::Gcn
