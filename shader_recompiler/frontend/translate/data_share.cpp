/*
 * Translates data-share instructions, and the instructions that read or write a single lane of a
 * VGPR, into IR. EmitDataShare picks a handler by opcode and passes it the width, the pairing or
 * the atomic operation. The memory handlers add the instruction's offset to an address operand and
 * emit a shared-memory access, aimed at GDS when the gds bit is set. In fragment programs plain
 * reads and writes go to scratch VGPRs instead, and the atomics of DS_OP are refused. The swizzle
 * and first-lane handlers also look at split_wave: when it is set they avoid the subgroup
 * shortcuts QuadBroadcast, ShuffleXor and ReadFirstLane.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

IR::VectorReg Vgpr(u32 code) {
    return static_cast<IR::VectorReg>(code);
}

// Joins the two offset fields into one 16-bit byte offset with offset1 on top: offset0 = 0x10 and
// offset1 = 0x02 give 0x0210. Instructions with one address use this form. The paired reads and
// writes must take the fields separately, because there each one indexes an element of its own.
u32 Offset16(const GcnInst& inst) {
    return static_cast<u32>(inst.control.ds.offset0 | inst.control.ds.offset1 << 8);
}

} // namespace

// The flags given to DS_WRITE and DS_READ are, in order, signedness, pairing and the stride of 64
// elements. The last flag of DS_OP and the middle one of DS_CMPST say whether the old memory value
// is returned in the destination.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        return DS_OP(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP(inst, AtomicOp::Sub, false);
    case Opcode::DS_MIN_I32:
        return DS_OP(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP(inst, AtomicOp::Xor, false);
    case Opcode::DS_INC_U32:
        return DS_OP(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP(inst, AtomicOp::Dec, false);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64:
        // The 64-bit type has to be named, since T appears in no parameter and cannot be deduced.
        // The cases above leave it out and get the default from the declaration.
        return DS_OP<IR::U64>(inst, AtomicOp::Add, false);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Emits one atomic read-modify-write. T sets the data width at compile time: U64 reads the operand
// and writes the result through the 64-bit accessors, the other type through the 32-bit ones. The
// atomic is emitted whether or not rtn is set, because its effect on memory is wanted either way;
// rtn only governs the write to the destination.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    if (runtime_info.hw_stage == HwStage::Fragment) {
        // A fragment shader's data share holds its interpolants, not memory lanes share.
        Refuse(inst, "fragment shaders have no data-share atomics");
    }
    const bool is_gds = inst.control.ds.gds;
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    // Both widths come back as U32U64, which lets the single switch below serve them. Each case
    // calls data() once, so the operand is read a single time.
    const auto data = [&]() -> IR::U32U64 {
        if constexpr (std::is_same_v<T, IR::U64>) {
            return GetSrc64(inst.src[1]);
        } else {
            return GetSrc(inst.src[1]);
        }
    };
    const IR::Value result = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Add:
            return ir.SharedAtomicIAdd(address, data(), is_gds);
        case AtomicOp::Sub:
            return ir.SharedAtomicISub(address, data(), is_gds);
        // Signed and unsigned minimum share one IR call and differ in the flag: for 0xFFFFFFFF
        // against 1 the signed form keeps 0xFFFFFFFF (-1), the unsigned form keeps 1.
        case AtomicOp::Smin:
        case AtomicOp::Umin:
            return ir.SharedAtomicIMin(address, data(), op == AtomicOp::Smin, is_gds);
        case AtomicOp::Smax:
        case AtomicOp::Umax:
            return ir.SharedAtomicIMax(address, data(), op == AtomicOp::Smax, is_gds);
        case AtomicOp::And:
            return ir.SharedAtomicAnd(address, data(), is_gds);
        case AtomicOp::Or:
            return ir.SharedAtomicOr(address, data(), is_gds);
        case AtomicOp::Xor:
            return ir.SharedAtomicXor(address, data(), is_gds);
        case AtomicOp::Inc:
            return ir.SharedAtomicInc(address, data(), is_gds);
        case AtomicOp::Dec:
            return ir.SharedAtomicDec(address, data(), is_gds);
        default:
            UNREACHABLE();
        }
    }();
    if (!rtn) {
        return;
    }
    if constexpr (std::is_same_v<T, IR::U64>) {
        SetDst64(inst.dst[0], IR::U64{result});
    } else {
        SetDst(inst.dst[0], IR::U32{result});
    }
}

// The template's body is in a source file, so these explicit instantiations are what makes both
// widths available to other translation units.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

namespace {
// Gives the shift that turns an element index into bytes: 2 for 32-bit elements, 3 for 64-bit
// ones, and 6 more when the index counts blocks of 64 elements. An index of 3 becomes 3 << 2 = 12
// bytes for DS_READ2_B32 and 3 << 9 = 1536 bytes for DS_READ2ST64_B64. Any size other than 32 is
// treated as 64, so the 16-bit forms must not come here.
u32 PairShift(int bit_size, bool stride64) {
    return (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
}
} // namespace

// Fragment shaders keep their data-share traffic per lane, in scratch VGPRs by offset.
void Translator::DS_WRITE(int bit_size, bool, bool is_pair, bool stride64, const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    if (runtime_info.hw_stage == HwStage::Fragment) {
        // The offset alone picks the scratch register, and the address operand is not read.
        // Accepted offsets are multiples of 256 (offset0 is zero), and each access moves one
        // dword.
        ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        ir.SetVectorReg(GetScratchVgpr(offset), GetSrc(inst.src[1]));
        return;
    }
    const bool is_gds = inst.control.ds.gds;
    const IR::U32 base = ir.GetVectorReg(Vgpr(inst.src[0].code));
    // Brings the data operand to the width being stored. For 16 bits the low half of the register
    // is kept; for 64 bits VGPR n supplies the low word and n + 1 the high word.
    const auto value = [&](const InstOperand& data) -> IR::Value {
        switch (bit_size) {
        case 16:
            return ir.UConvert(16, IR::U32{GetSrc(data)});
        case 64:
            return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(Vgpr(data.code)),
                                                         ir.GetVectorReg(Vgpr(data.code) + 1)));
        default:
            return GetSrc(data);
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(base, ir.Imm32(offset))};
        return ir.WriteShared(bit_size, value(inst.src[1]), address, is_gds);
    }
    // A pair has two independent addresses. For DS_WRITE2_B32 with base 0x100, offset0 = 1 and
    // offset1 = 4, the shift is 2 and the writes go to 0x104 and 0x110.
    const u32 shift = PairShift(bit_size, stride64);
    const IR::U32 first{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset0) << shift))};
    // The first data operand belongs to offset0 and the second to offset1. This order also decides
    // the outcome when both offsets are equal: the second value is the one left in memory.
    ir.WriteShared(bit_size, value(inst.src[1]), first, is_gds);
    const IR::U32 second{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset1) << shift))};
    ir.WriteShared(bit_size, value(inst.src[2]), second, is_gds);
}

// Counterpart of DS_WRITE: loads one or two elements and spreads them over consecutive VGPRs from
// dst upward. In a fragment program it copies back the scratch VGPR that a DS_WRITE with the same
// offset filled.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    const IR::VectorReg dst = Vgpr(inst.dst[0].code);
    if (runtime_info.hw_stage == HwStage::Fragment) {
        ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        ir.SetVectorReg(dst, ir.GetVectorReg(GetScratchVgpr(offset)));
        return;
    }
    const bool is_gds = inst.control.ds.gds;
    // Read before anything is stored, because the destination may overlap the address register.
    // The second load of a pair then still starts from the original base.
    const IR::U32 base = ir.GetVectorReg(Vgpr(inst.src[0].code));
    // Writes the loaded value at VGPR dst + index (in dwords), low word first.
    const auto store = [&](const IR::Value& value, int index) {
        switch (bit_size) {
        // The widening is unsigned, so the upper half of the VGPR is cleared: a loaded 0x8001
        // becomes 0x00008001.
        case 16:
            return ir.SetVectorReg(dst + index, IR::U32{ir.UConvert(32, IR::U16{value})});
        case 64: {
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(dst + index, IR::U32{ir.CompositeExtract(halves, 0)});
            return ir.SetVectorReg(dst + (index + 1), IR::U32{ir.CompositeExtract(halves, 1)});
        }
        default:
            return ir.SetVectorReg(dst + index, IR::U32{value});
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(base, ir.Imm32(offset))};
        return store(ir.LoadShared(bit_size, is_signed, address, is_gds), 0);
    }
    const u32 shift = PairShift(bit_size, stride64);
    const IR::U32 first{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset0) << shift))};
    store(ir.LoadShared(bit_size, is_signed, first, is_gds), 0);
    const IR::U32 second{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset1) << shift))};
    // bit_size / 32 is the size of the first element in dwords, which puts the second one right
    // behind it. A 32-bit pair fills dst and dst + 1, a 64-bit pair dst to dst + 3.
    store(ir.LoadShared(bit_size, is_signed, second, is_gds), bit_size / 32);
}

// Compare-and-swap: memory takes the new value only if it equals the comparator. The instruction
// carries the comparator in src[1] and the new value in src[2], while SharedAtomicCmpSwap takes
// the value first. Both have the same type, so the compiler would not notice if they were
// exchanged.
void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const bool is_gds = inst.control.ds.gds;
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    if (bit_size == 64) {
        const IR::U64 comparator = GetSrc64(inst.src[1]);
        const IR::U64 value = GetSrc64(inst.src[2]);
        const IR::U64 old{ir.SharedAtomicCmpSwap(address, value, comparator, is_gds)};
        if (rtn) {
            SetDst64(inst.dst[0], old);
        }
        return;
    }
    const IR::U32 comparator{GetSrc(inst.src[1])};
    const IR::U32 value{GetSrc(inst.src[2])};
    const IR::U32 old{ir.SharedAtomicCmpSwap(address, value, comparator, is_gds)};
    if (rtn) {
        SetDst(inst.dst[0], old);
    }
}

// Lets each lane read the source VGPR of another lane. Bit 15 of the offset selects the mode: set,
// a pattern picks a lane within the quad; clear, three masks rework the lane number within a group
// of 32. Both branches compute the lane to read in from, unless a subgroup shortcut already
// expresses the pattern.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    const IR::U32 source = ir.GetVectorReg(Vgpr(inst.src[0].code));
    IR::U32 from;
    if (offset & 0x8000) {
        const u32 pattern = offset & 0xFF;
        // These four patterns repeat one 2-bit selector four times, so the whole quad reads the
        // same lane and the low two bits name it: 0xAA selects lane 2 of the quad.
        if (!split_wave && (pattern == 0x00 || pattern == 0x55 || pattern == 0xAA || pattern == 0xFF)) {
            return SetDst(inst.dst[0], ir.QuadBroadcast(source, ir.Imm32(offset & 3)));
        }
        // Lane n of a quad owns bits 2n and 2n + 1 of the pattern, hence the shift by one. With
        // 0xB1 lanes 0 to 3 read lanes 1, 0, 3 and 2. The upper lane bits are kept, so lane 5
        // reads lane 4.
        const IR::U32 lane = ir.LaneId();
        const IR::U32 select{ir.ShiftLeftLogical(ir.BitwiseAnd(lane, ir.Imm32(3u)), ir.Imm32(1u))};
        from = IR::U32{ir.BitwiseOr(ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu)),
                                    ir.BitFieldExtract(ir.Imm32(pattern), select, ir.Imm32(2u)))};
    } else {
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        // Keeping all five bits and forcing none leaves a plain xor. Offset 0x041F splits into and
        // 31, or 0, xor 1, and swaps neighbouring lanes.
        if (!split_wave && and_mask == 31 && or_mask == 0) {
            return SetDst(inst.dst[0], ir.ShuffleXor(source, ir.Imm32(xor_mask)));
        }
        // The masks act on the low five lane bits, and the group's own bits are put back
        // afterwards. Offset 0x003E means and 30, or 1, xor 0: lane 36 is 4 within its group,
        // becomes 5, and so reads lane 37.
        const IR::U32 lane = ir.LaneId();
        const IR::U32 in_group{ir.BitwiseAnd(lane, ir.Imm32(31u))};
        const IR::U32 picked{ir.BitwiseXor(
            ir.BitwiseOr(ir.BitwiseAnd(in_group, ir.Imm32(and_mask | 0xE0)), ir.Imm32(or_mask)),
            ir.Imm32(xor_mask))};
        from = IR::U32{ir.BitwiseOr(picked, ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u)))};
    }
    const IR::U32 result = ir.Shuffle(source, from);
    if (!split_wave) {
        return SetDst(inst.dst[0], result);
    }
    // Run by every lane of the wave: only lanes with EXEC take the result.
    const IR::U32 old = ir.GetVectorReg(Vgpr(inst.dst[0].code));
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetExec(), result, old)});
}

namespace {
// Locates the counter for append and consume as a dword index. The upper half of M0 is a byte
// base, the instruction's offset is added, and the sum is divided by four: M0 = 0x00400000 with
// offset 4 gives 0x44 >> 2 = 17.
IR::U32 CounterIndex(IR::IREmitter& ir, const GcnInst& inst) {
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    return IR::U32{ir.ShiftRightLogical(ir.IAdd(base, ir.Imm32(Offset16(inst))), ir.Imm32(2u))};
}
} // namespace

// Append and consume find their counter through the same CounterIndex, so equal M0 and offset
// values make them work on the same one.
void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(CounterIndex(ir, inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(CounterIndex(ir, inst)));
}

// With no lane in EXEC the hardware reads lane 0.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.src[0])};
    if (!split_wave) {
        return SetDst(inst.dst[0], ir.ReadFirstLane(value));
    }
    // The first active lane is the lowest set bit of EXEC gathered over the wave: 0b11000 picks
    // lane 3. An empty mask has no lowest bit, so the Select supplies lane 0.
    const IR::U64 exec = ir.Ballot(ir.GetExec());
    const IR::U32 first{ir.Select(ir.IEqual(exec, ir.Imm64(u64{0})), ir.Imm32(0u),
                                  ir.BallotFindLsb(exec))};
    SetDst(inst.dst[0], ir.ReadLane(value, first));
}

// Copies one lane's value, chosen by src[1], to the destination. EXEC plays no part in the choice.
void Translator::V_READLANE_B32(const GcnInst& inst) {
    if (inst.src[0].kind != OperandKind::Vgpr) {
        Refuse(inst, "the lane is read from a VGPR only");
    }
    const IR::U32 value{GetSrc(inst.src[0])};
    const IR::U32 lane{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.src[0])};
    const IR::U32 lane{GetSrc(inst.src[1])};
    // The destination is also an input: WriteLane replaces one lane, and the other lanes need
    // their previous value carried over.
    const IR::U32 old{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], ir.WriteLane(old, value, lane));
}

} // namespace Shader::Gcn
