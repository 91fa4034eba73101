/*
 * Interprets a block of shader IR on the host so that a test can check what the instructions
 * compute, not just which ones are there. A test fills a LaneState, hands it to a LaneEvaluator,
 * runs the block and reads the same LaneState back. Instructions are evaluated in block order, and
 * every result is stored under its instruction's address, where later instructions find their
 * operands. Registers, memory and event logs live in the LaneState, so they outlast the evaluator.
 * An opcode without a case fails the test instead of passing unnoticed.
 */
#pragma once

// Runs the IR of one translated block for a single lane, for the opcodes the scalar and
// compare handlers emit. Lane masks are seen from lane 0: Ballot(x) is x in bit 0.

#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <unordered_map>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Test {

// Inputs and observable effects of one run. Everything starts at zero except exec, so a test sets
// just what its code reads. VCC and M0 have fields of their own: writing them through their
// opcodes does not change sgpr, and the reverse.
struct LaneState {
    std::array<u32, 104> sgpr{};
    std::array<u32, 256> vgpr{};
    bool scc{};
    bool exec{true};
    u32 vcc_lo{};
    u32 vcc_hi{};
    u32 m0{};
    // ReadConst(base, offset) reads these dwords: key (base address, dword offset).
    std::map<std::pair<u64, u32>, u32> memory;
    // Side effects that leave no value behind, in execution order, so a test can check that they
    // happened and in which sequence. The data append and consume entries also carry their
    // operand, as in "DataAppend 16".
    std::vector<std::string> events;
    // Shared memory by byte address; each write records (address, bits, value).
    std::map<u32, u64> shared;
    std::vector<std::tuple<u32, int, u64>> shared_writes;
    // Index reported by LaneId and used by ShuffleXor. It does not change how masks are read:
    // those still use bit 0.
    u32 lane{};
};

// Values are kept as raw bits in up to four 64-bit components: a scalar uses component 0, a vector
// one component per element, and unused components stay zero. The opcode, not the stored value,
// decides whether the bits are read as signed, unsigned or float.
class LaneEvaluator {
public:
    using Vec = std::array<u64, 4>;

    // Keeps a reference, so the LaneState must outlive the evaluator, and changes made to it
    // between two runs are seen by the second.
    explicit LaneEvaluator(LaneState& state_) : state{state_} {}

    // Makes a single pass from front to back and follows no branches. Results stay in the map
    // after the call, so a block run later on the same evaluator can use values defined by an
    // earlier one.
    void Run(IR::Block& block) {
        for (IR::Inst& inst : block) {
            values[&inst] = Eval(inst);
        }
    }

private:
    // Immediates are decoded from the operand, with narrower types cleared above their width;
    // other operands are looked up among the results so far. An operand that has no result yet
    // records a test failure and reads as zeros, so the rest of the block still runs.
    Vec Get(const IR::Value& value) {
        if (value.IsImmediate()) {
            switch (value.Type()) {
            case IR::Type::U1:
                return {value.U1() ? 1u : 0u};
            case IR::Type::U32:
            case IR::Type::F32:
                return {value.Raw32()};
            default:
                return {value.Raw64()};
            }
        }
        const auto it = values.find(value.Inst());
        EXPECT_NE(it, values.end()) << "value used before its definition";
        return it == values.end() ? Vec{} : it->second;
    }
    // Reads component 0 alone. Handlers of vector operands call Get instead, because the other
    // elements would be lost here.
    u64 A(const IR::Inst& inst, size_t i) {
        return Get(inst.Arg(i))[0];
    }
    u32 A32(const IR::Inst& inst, size_t i) {
        return static_cast<u32>(A(inst, i));
    }
    s32 S32(const IR::Inst& inst, size_t i) {
        return static_cast<s32>(A32(inst, i));
    }
    // Reinterprets the bits rather than converting the number: 0x3F800000 reads as 1.0. NaN
    // payloads and the sign of zero therefore survive being stored between instructions.
    f32 F(const IR::Inst& inst, size_t i) {
        return std::bit_cast<f32>(A32(inst, i));
    }
    f64 D(const IR::Inst& inst, size_t i) {
        return std::bit_cast<f64>(A(inst, i));
    }
    static Vec B(bool v) {
        return {v ? 1u : 0u};
    }
    // Zero-extends into the 64-bit component. A 32-bit result of -1 is held as 0x00000000FFFFFFFF,
    // so signed 32-bit readers must go through S32 to get the sign back.
    static Vec W(u32 v) {
        return {v};
    }
    static Vec W64(u64 v) {
        return {v};
    }
    static Vec Fl(f32 v) {
        return {std::bit_cast<u32>(v)};
    }

    // Returns count bits of base starting at offset, moved down to bit 0. With is_signed the top
    // bit of the field fills the bits above it: base 0xF0, offset 4, count 4 gives the field 0xF,
    // which becomes 0xFFFFFFFF signed and stays 0xF unsigned.
    static u32 Extract(u32 base, u32 offset, u32 count, bool is_signed) {
        // An empty field must leave before the shifts: offset may be 32 here, and the sign test
        // below would shift by count - 1.
        if (count == 0) {
            return 0;
        }
        // Shifting a 32-bit one by 32 is undefined in C++, so a full-width field takes its mask as
        // a constant.
        const u32 field = (base >> offset) & (count >= 32 ? ~0u : ((1u << count) - 1));
        if (is_signed && count < 32 && (field >> (count - 1)) & 1) {
            return field | ~((1u << count) - 1);
        }
        return field;
    }

    // Sorts a float into one of ten classes and tests that class's bit in mask. The sign comes
    // from the bits, since -0.0 compares equal to 0.0: 0x80000000 is class 5, so mask 0x20 accepts
    // it and mask 0x40, positive zero, does not.
    static bool Class(u32 bits, u32 mask) {
        const f32 value = std::bit_cast<f32>(bits);
        const bool negative = bits >> 31;
        int cls;
        if (std::isnan(value)) {
            // Bit 22 is the top mantissa bit, which marks a quiet NaN. Quiet NaNs are class 1 and
            // signalling ones class 0, whatever their sign.
            cls = (bits & 0x400000) ? 1 : 0;
        } else if (std::isinf(value)) {
            cls = negative ? 2 : 9;
        } else if (value == 0.0f) {
            cls = negative ? 5 : 6;
        } else if (std::fpclassify(value) == FP_SUBNORMAL) {
            cls = negative ? 4 : 7;
        } else {
            cls = negative ? 3 : 8;
        }
        return (mask >> cls) & 1;
    }

    // Computes one instruction from operands already evaluated and applies its effect to state.
    // Instructions without a result return an empty Vec, which Run stores like any other. Register
    // numbers go through at(), so one outside the arrays throws instead of touching neighbouring
    // memory.
    Vec Eval(IR::Inst& inst) {
        using enum IR::Opcode;
        switch (inst.GetOpcode()) {
        case GetScalarRegister:
            return W(state.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg())));
        case SetScalarRegister:
            state.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg())) = A32(inst, 1);
            return {};
        case GetVectorRegister:
            return W(state.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg())));
        case SetVectorRegister:
            state.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg())) = A32(inst, 1);
            return {};
        case GetScc:
            return B(state.scc);
        case SetScc:
            state.scc = A(inst, 0) & 1;
            return {};
        case GetExec:
            return B(state.exec);
        case SetExec:
            state.exec = A(inst, 0) & 1;
            return {};
        case GetVccLo:
            return W(state.vcc_lo);
        case GetVccHi:
            return W(state.vcc_hi);
        case SetVccLo:
            state.vcc_lo = A32(inst, 0);
            return {};
        case SetVccHi:
            state.vcc_hi = A32(inst, 0);
            return {};
        case GetM0:
            return W(state.m0);
        case SetM0:
            state.m0 = A32(inst, 0);
            return {};
        case GetPcLo:
            return W(A32(inst, 0));
        case Barrier:
            state.events.push_back("Barrier");
            return {};
        case EmitVertex:
            state.events.push_back("EmitVertex");
            return {};
        case EmitPrimitive:
            state.events.push_back("EmitPrimitive");
            return {};
        // A fixed time makes the result repeatable, and its value is wider than 32 bits, so a test
        // can tell the low half from the high half.
        case Memtime:
            return W64(0x1234567890ull);
        // The base arrives as two dwords, low one first, and is joined into the 64-bit key.
        // Looking up an absent key inserts it with zero, so memory the test did not set reads as 0
        // without a failure.
        case ReadConst: {
            const Vec base = Get(inst.Arg(0));
            const u64 address = base[0] | base[1] << 32;
            return W(state.memory[{address, A32(inst, 1)}]);
        }
        // The key is made of the descriptor's first two dwords in full, including any bits there
        // that are not address. Dwords 0x1000 and 0x00100000 look up 0x0010000000001000, and a
        // test must fill memory under that same key.
        case ReadConstBuffer: {
            const Vec sharp = Get(inst.Arg(0));
            return W(state.memory[{sharp[0] | sharp[1] << 32, A32(inst, 1)}]);
        }
        case IAdd32:
            return W(A32(inst, 0) + A32(inst, 1));
        case IAdd64:
            return W64(A(inst, 0) + A(inst, 1));
        case ISub32:
            return W(A32(inst, 0) - A32(inst, 1));
        case ISub64:
            return W64(A(inst, 0) - A(inst, 1));
        case IMul32:
            return W(A32(inst, 0) * A32(inst, 1));
        case IAbs32:
            // Widening first keeps the most negative input defined: the absolute value of
            // -2147483648 does not fit s32, but as s64 it is 2147483648, which returns as
            // 0x80000000.
            return W(static_cast<u32>(std::abs(static_cast<s64>(S32(inst, 0)))));
        case INeg32:
            return W(0u - A32(inst, 0));
        // Shift counts are reduced to 5 bits here and to 6 bits in the 64-bit forms, because C++
        // leaves a shift by the full width or more undefined. A count of 33 shifts a 32-bit value
        // by 1.
        case ShiftLeftLogical32:
            return W(A32(inst, 0) << (A32(inst, 1) & 31));
        case ShiftLeftLogical64:
            return W64(A(inst, 0) << (A32(inst, 1) & 63));
        case ShiftRightLogical32:
            return W(A32(inst, 0) >> (A32(inst, 1) & 31));
        case ShiftRightLogical64:
            return W64(A(inst, 0) >> (A32(inst, 1) & 63));
        case ShiftRightArithmetic32:
            return W(static_cast<u32>(S32(inst, 0) >> (A32(inst, 1) & 31)));
        case ShiftRightArithmetic64:
            return W64(static_cast<u64>(static_cast<s64>(A(inst, 0)) >> (A32(inst, 1) & 63)));
        case BitwiseAnd32:
            return W(A32(inst, 0) & A32(inst, 1));
        case BitwiseAnd64:
            return W64(A(inst, 0) & A(inst, 1));
        case BitwiseOr32:
            return W(A32(inst, 0) | A32(inst, 1));
        case BitwiseOr64:
            return W64(A(inst, 0) | A(inst, 1));
        case BitwiseXor32:
            return W(A32(inst, 0) ^ A32(inst, 1));
        case BitwiseXor64:
            return W64(A(inst, 0) ^ A(inst, 1));
        case BitwiseNot32:
            return W(~A32(inst, 0));
        case BitwiseNot64:
            return W64(~A(inst, 0));
        // Operands are base, insert, offset and count. Offset 8 with count 4 gives the mask 0xF00:
        // those bits come from the insert value and the rest from the base. Insert bits beyond
        // count are cut off by the mask, and a count of 0 returns the base unchanged.
        case BitFieldInsert32: {
            const u32 offset = A32(inst, 2);
            const u32 count = A32(inst, 3);
            const u32 mask = (count >= 32 ? ~0u : ((1u << count) - 1)) << offset;
            return W((A32(inst, 0) & ~mask) | ((A32(inst, 1) << offset) & mask));
        }
        case BitFieldInsert64: {
            const u32 offset = A32(inst, 2);
            const u32 count = A32(inst, 3);
            const u64 mask = (count >= 64 ? ~0ull : ((1ull << count) - 1)) << offset;
            return W64((A(inst, 0) & ~mask) | ((A(inst, 1) << offset) & mask));
        }
        case BitFieldUExtract:
            // Checks that the block itself keeps the field inside the word, since a field running
            // past bit 31 has no defined result in the IR.
            EXPECT_LE(A32(inst, 1) + A32(inst, 2), 32u) << "field runs past bit 31";
            return W(Extract(A32(inst, 0), A32(inst, 1), A32(inst, 2), false));
        case BitFieldSExtract:
            EXPECT_LE(A32(inst, 1) + A32(inst, 2), 32u) << "field runs past bit 31";
            return W(Extract(A32(inst, 0), A32(inst, 1), A32(inst, 2), true));
        case BitReverse32: {
            u32 v = A32(inst, 0);
            u32 r = 0;
            for (int i = 0; i < 32; ++i) {
                r |= ((v >> i) & 1) << (31 - i);
            }
            return W(r);
        }
        case BitCount32:
            return W(static_cast<u32>(std::popcount(A32(inst, 0))));
        case BitCount64:
            return W(static_cast<u32>(std::popcount(A(inst, 0))));
        case FindILsb32:
            // Zero has no set bit and answers all ones, as do the other bit searches here. Without
            // the test countr_zero would return 32, which a block could take for a bit number.
            return W(A32(inst, 0) == 0 ? ~0u : static_cast<u32>(std::countr_zero(A32(inst, 0))));
        case FindILsb64:
        case BallotFindLsb:
            return W(A(inst, 0) == 0 ? ~0u : static_cast<u32>(std::countr_zero(A(inst, 0))));
        case FindUMsb32:
            // The answer counts from bit 0, while countl_zero counts from the top: 0x00010000 has
            // 15 leading zeros, so the result is 16.
            return W(A32(inst, 0) == 0 ? ~0u : 31u - std::countl_zero(A32(inst, 0)));
        case FindUMsb64:
            return W(A(inst, 0) == 0 ? ~0u : 63u - std::countl_zero(A(inst, 0)));
        case SMin32:
            return W(static_cast<u32>(std::min(S32(inst, 0), S32(inst, 1))));
        case UMin32:
            return W(std::min(A32(inst, 0), A32(inst, 1)));
        case SMax32:
            return W(static_cast<u32>(std::max(S32(inst, 0), S32(inst, 1))));
        case UMax32:
            return W(std::max(A32(inst, 0), A32(inst, 1)));
        case SelectU1:
        case SelectU32:
        case SelectF32:
        case SelectU64:
            // Both choices were evaluated before this point, so selecting has no effect on side
            // effects. The whole Vec is returned, not just component 0.
            return A(inst, 0) ? Get(inst.Arg(1)) : Get(inst.Arg(2));
        case IEqual32:
            return B(A32(inst, 0) == A32(inst, 1));
        case IEqual64:
            return B(A(inst, 0) == A(inst, 1));
        case INotEqual32:
            return B(A32(inst, 0) != A32(inst, 1));
        case INotEqual64:
            return B(A(inst, 0) != A(inst, 1));
        case SLessThan32:
            return B(S32(inst, 0) < S32(inst, 1));
        case ULessThan32:
            return B(A32(inst, 0) < A32(inst, 1));
        case SLessThanEqual32:
            return B(S32(inst, 0) <= S32(inst, 1));
        case ULessThanEqual32:
            return B(A32(inst, 0) <= A32(inst, 1));
        case SGreaterThan32:
            return B(S32(inst, 0) > S32(inst, 1));
        case UGreaterThan32:
            return B(A32(inst, 0) > A32(inst, 1));
        case SGreaterThanEqual32:
            return B(S32(inst, 0) >= S32(inst, 1));
        case UGreaterThanEqual32:
            return B(A32(inst, 0) >= A32(inst, 1));
        case SLessThan64:
            return B(static_cast<s64>(A(inst, 0)) < static_cast<s64>(A(inst, 1)));
        case ULessThan64:
            return B(A(inst, 0) < A(inst, 1));
        case SGreaterThan64:
            return B(static_cast<s64>(A(inst, 0)) > static_cast<s64>(A(inst, 1)));
        case UGreaterThan64:
            return B(A(inst, 0) > A(inst, 1));
        case SLessThanEqual64:
            return B(static_cast<s64>(A(inst, 0)) <= static_cast<s64>(A(inst, 1)));
        case ULessThanEqual64:
            return B(A(inst, 0) <= A(inst, 1));
        case SGreaterThanEqual64:
            return B(static_cast<s64>(A(inst, 0)) >= static_cast<s64>(A(inst, 1)));
        case UGreaterThanEqual64:
            return B(A(inst, 0) >= A(inst, 1));
        case FPAdd32:
            return Fl(F(inst, 0) + F(inst, 1));
        case FPSub32:
            return Fl(F(inst, 0) - F(inst, 1));
        case FPFma32:
            return Fl(std::fma(F(inst, 0), F(inst, 1), F(inst, 2)));
        case FPMin32:
            // fmin and fmax return the other operand when one is NaN, so a single NaN does not
            // spread through the minimum, maximum and median cases.
            return Fl(std::fmin(F(inst, 0), F(inst, 1)));
        case FPMax32:
            return Fl(std::fmax(F(inst, 0), F(inst, 1)));
        case FPMinTri32:
            return Fl(std::fmin(std::fmin(F(inst, 0), F(inst, 1)), F(inst, 2)));
        case FPMaxTri32:
            return Fl(std::fmax(std::fmax(F(inst, 0), F(inst, 1)), F(inst, 2)));
        case FPMedTri32: {
            const f32 a = F(inst, 0), b = F(inst, 1), c = F(inst, 2);
            // The median is the larger of min(a, b) and min(max(a, b), c). For 5, 1, 3 that is
            // max(1, min(5, 3)) = 3.
            return Fl(std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c)));
        }
        case FPRecip32:
            return Fl(1.0f / F(inst, 0));
        case FPFloor32:
            return Fl(std::floor(F(inst, 0)));
        case FPRoundEven32:
            // Rounds in the host's current rounding mode, which by default is to nearest with ties
            // to even: 2.5 gives 2 and 3.5 gives 4.
            return Fl(std::nearbyint(F(inst, 0)));
        case FPClamp32:
            // The lower bound is applied first, so a NaN input becomes that bound instead of
            // staying NaN.
            return Fl(std::fmin(std::fmax(F(inst, 0), F(inst, 1)), F(inst, 2)));
        case FPClamp64:
            return W64(std::bit_cast<u64>(std::fmin(std::fmax(D(inst, 0), D(inst, 1)), D(inst, 2))));
        case FPAdd64:
            return W64(std::bit_cast<u64>(D(inst, 0) + D(inst, 1)));
        // frexp scales the fraction into [0.5, 1), so the exponent is one more than the IEEE one:
        // 8.0 is 0.5 * 2^4 and gives 4. Zero gives 0.
        case FPFrexpExp64: {
            int exponent = 0;
            std::frexp(D(inst, 0), &exponent);
            return W(static_cast<u32>(exponent));
        }
        case ConvertS32F32:
            // Truncates toward zero, so -1.7 gives -1. C++ defines the cast only when the
            // truncated value fits the target, so a block has to bring its input into range first.
            return W(static_cast<u32>(static_cast<s32>(F(inst, 0))));
        case ConvertU32F32:
            return W(static_cast<u32>(F(inst, 0)));
        case ConvertS32F64:
            return W(static_cast<u32>(static_cast<s32>(D(inst, 0))));
        case ConvertF32U32:
            return Fl(static_cast<f32>(A32(inst, 0)));
        case ConvertF32S32:
            return Fl(static_cast<f32>(S32(inst, 0)));
        case ConvertU64U32:
            return W64(A32(inst, 0));
        case IMul64:
            return W64(A(inst, 0) * A(inst, 1));
        case UMulHi:
            return W(static_cast<u32>((u64{A32(inst, 0)} * A32(inst, 1)) >> 32));
        case SMulHi:
            // The operands are sign-extended before multiplying, which is what sets this apart
            // from UMulHi: 0xFFFFFFFF times 1 has the high half 0xFFFFFFFF here and 0 there.
            return W(static_cast<u32>(static_cast<u64>(s64{S32(inst, 0)} * S32(inst, 1)) >> 32));
        // Finds the highest bit that differs from the sign bit, by inverting negative inputs
        // first. -5 inverts to 4 and gives 2; both 0 and -1 have no such bit and give all ones.
        case FindSMsb32: {
            const u32 v = A32(inst, 0);
            const u32 magnitude = S32(inst, 0) < 0 ? ~v : v;
            return W(magnitude == 0 ? ~0u : 31u - std::countl_zero(magnitude));
        }
        case SMinTri32:
            return W(static_cast<u32>(std::min({S32(inst, 0), S32(inst, 1), S32(inst, 2)})));
        case UMedTri32: {
            u32 v[] = {A32(inst, 0), A32(inst, 1), A32(inst, 2)};
            std::sort(v, v + 3);
            return W(v[1]);
        }
        case PackUint2x16: {
            const Vec v = Get(inst.Arg(0));
            return W(static_cast<u32>((v[0] & 0xFFFF) | (v[1] & 0xFFFF) << 16));
        }
        case PackHalf2x16: {
            const Vec v = Get(inst.Arg(0));
            // Takes the bits of an f32, converts the number to half precision and returns its bits
            // as u32, so the shift by 16 below stays unsigned. The pair 1.0 and -2.0 packs to
            // 0xC0003C00.
            const auto half = [](u64 bits) {
                return static_cast<u32>(std::bit_cast<u16>(static_cast<_Float16>(
                    std::bit_cast<f32>(static_cast<u32>(bits)))));
            };
            return W(half(v[0]) | half(v[1]) << 16);
        }
        case CompositeConstructF32x3:
            return {A(inst, 0), A(inst, 1), A(inst, 2)};
        // With a single lane modelled, whichever lane is asked for holds this lane's value, so the
        // lane operand of ReadLane is not looked at.
        case ReadFirstLane:
        case ReadLane:
            return W(A32(inst, 0));
        case WriteLane:
            // Lane 0 holds the old value unless the lane written is 0.
            return W(A32(inst, 2) == 0 ? A32(inst, 1) : A32(inst, 0));
        // Shared memory is a map from address to value, not an array of bytes. A load sees just
        // what was stored under the same address: after a 64-bit write at 0, a 32-bit load at 4
        // does not find the upper half. Unset addresses read as 0.
        case LoadSharedU16:
            return W64(state.shared[A32(inst, 0)] & 0xFFFF);
        case LoadSharedU32:
            return W64(state.shared[A32(inst, 0)] & 0xFFFFFFFF);
        case LoadSharedU64:
            return W64(state.shared[A32(inst, 0)]);
        case WriteSharedU16:
        case WriteSharedU32:
        // The value is stored and logged as it came, without cutting it to the width; the loads do
        // the masking. The width goes into the log so a test can tell a 16-bit write from a 32-bit
        // one with the same value.
        case WriteSharedU64: {
            const int bits = inst.GetOpcode() == WriteSharedU16   ? 16
                             : inst.GetOpcode() == WriteSharedU32 ? 32
                                                                  : 64;
            state.shared[A32(inst, 0)] = A(inst, 1);
            state.shared_writes.emplace_back(A32(inst, 0), bits, A(inst, 1));
            return {};
        }
        // The shared atomics return the value from before the operation and update shared, but add
        // nothing to shared_writes. The 32-bit ones work on the low half and store back a
        // zero-extended result.
        case SharedAtomicIAdd32: {
            const u32 old = static_cast<u32>(state.shared[A32(inst, 0)]);
            state.shared[A32(inst, 0)] = old + A32(inst, 1);
            return W(old);
        }
        case SharedAtomicIAdd64: {
            const u64 old = state.shared[A32(inst, 0)];
            state.shared[A32(inst, 0)] = old + A(inst, 1);
            return W64(old);
        }
        case SharedAtomicUMin32: {
            const u32 old = static_cast<u32>(state.shared[A32(inst, 0)]);
            state.shared[A32(inst, 0)] = std::min(old, A32(inst, 1));
            return W(old);
        }
        case SharedAtomicInc32: {
            const u32 old = static_cast<u32>(state.shared[A32(inst, 0)]);
            state.shared[A32(inst, 0)] = old + 1;
            return W(old);
        }
        // Operand 1 is the new value and operand 2 the one compared against. With 5 in memory,
        // operands 9 and 5 store 9, while 9 and 6 leave the 5; both return 5, so the caller learns
        // the outcome from the returned value.
        case SharedAtomicCmpSwap32: {
            const u32 old = static_cast<u32>(state.shared[A32(inst, 0)]);
            if (old == A32(inst, 2)) {
                state.shared[A32(inst, 0)] = A32(inst, 1);
            }
            return W(old);
        }
        case LaneId:
            return W(state.lane);
        // Cross-lane reads answer which lane they read from.
        case Shuffle:
            // The data operand is ignored. The thousands digit names the kind of read and the rest
            // the lane asked for: ShuffleXor from lane 1 with mask 3 gives 3002.
            return W(1000 + A32(inst, 1));
        case QuadBroadcast:
            return W(2000 + A32(inst, 1));
        case ShuffleXor:
            return W(3000 + (state.lane ^ A32(inst, 1)));
        case DataAppend:
            state.events.push_back("DataAppend " + std::to_string(A32(inst, 0)));
            // Fixed answers, 5 here and 6 for a consume, let a test see which counter result
            // reached a register.
            return W(5);
        case DataConsume:
            state.events.push_back("DataConsume " + std::to_string(A32(inst, 0)));
            return W(6);
        // Element 0 comes from the low half and element 1 from the high half, each widened to the
        // bits of an f32. This undoes PackHalf2x16, apart from the precision lost there.
        case UnpackHalf2x16: {
            const u32 v = A32(inst, 0);
            const auto f = [](u32 bits) {
                return std::bit_cast<u32>(static_cast<f32>(std::bit_cast<_Float16>(
                    static_cast<u16>(bits))));
            };
            return {f(v & 0xFFFF), f(v >> 16)};
        }
        case ConvertF16F32:
            return W(std::bit_cast<u16>(static_cast<_Float16>(F(inst, 0))));
        case BitCastU16F16:
        case BitCastF16U16:
            return W(A32(inst, 0) & 0xFFFF);
        case UMaxTri32:
            return W(std::max({A32(inst, 0), A32(inst, 1), A32(inst, 2)}));
        case ConvertU16U32:
            return W(A32(inst, 0) & 0xFFFF);
        case ConvertU32U16:
            return W(A32(inst, 0) & 0xFFFF);
        case UnpackUint2x16:
            return {A(inst, 0) & 0xFFFF, (A(inst, 0) >> 16) & 0xFFFF};
        case CompositeConstructF32x2:
            return {A(inst, 0), A(inst, 1)};
        case CompositeExtractF32x2:
            // The index is taken from the operand itself and not looked up among the results, so
            // it has to be an immediate.
            return {Get(inst.Arg(0))[inst.Arg(1).U32()]};
        case SClamp32:
            return W(static_cast<u32>(std::clamp(S32(inst, 0), S32(inst, 1), S32(inst, 2))));
        case LogicalAnd:
            return B(A(inst, 0) && A(inst, 1));
        case LogicalOr:
            return B(A(inst, 0) || A(inst, 1));
        case LogicalNot:
            return B(!A(inst, 0));
        case CompositeConstructU32x2:
            return {A(inst, 0), A(inst, 1)};
        case CompositeConstructU32x4:
            return {A(inst, 0), A(inst, 1), A(inst, 2), A(inst, 3)};
        case CompositeExtractU32x2:
            return {Get(inst.Arg(0))[inst.Arg(1).U32()]};
        case PackUint2x32:
        case PackDouble2x32: {
            const Vec v = Get(inst.Arg(0));
            // Element 0 becomes the low dword and element 1 the high one. The low element is
            // masked so that stray upper bits cannot mix into the high dword.
            return W64((v[0] & 0xFFFFFFFF) | v[1] << 32);
        }
        case UnpackUint2x32:
        case UnpackDouble2x32:
            return {A(inst, 0) & 0xFFFFFFFF, A(inst, 0) >> 32};
        case Ballot:
            // A lane mask for one lane is its condition in bit 0, and InverseBallot reads that bit
            // back. Mask bits of other lanes, such as those of a constant all-ones mask, are
            // dropped.
            return W64(A(inst, 0) & 1);
        case InverseBallot:
            return B(A(inst, 0) & 1);
        case BitCastF32U32:
        case BitCastU32F32:
            return W(A32(inst, 0));
        case FPAbs32:
            return Fl(std::fabs(F(inst, 0)));
        case FPNeg32:
            return Fl(-F(inst, 0));
        case FPAbs64:
            return W64(std::bit_cast<u64>(std::fabs(D(inst, 0))));
        case FPNeg64:
            return W64(std::bit_cast<u64>(-D(inst, 0)));
        case FPMul32:
            return Fl(F(inst, 0) * F(inst, 1));
        case FPSaturate32:
            return Fl(std::clamp(F(inst, 0), 0.0f, 1.0f));
        case FPIsNan32:
            return B(std::isnan(F(inst, 0)));
        case FPIsNan64:
            return B(std::isnan(D(inst, 0)));
        case FPIsInf32:
            return B(std::isinf(F(inst, 0)));
        case FPCmpClass32:
            return B(Class(A32(inst, 0), A32(inst, 1)));
// Each use adds four cases, ordered and unordered for 32 and 64 bits. They differ just for NaN:
// with a NaN operand the ordered form is false and the unordered one true, whatever expr says. So
// FPOrdNotEqual32 is false for NaN and 1.0, although C++ has them unequal. The expression must use
// the names a and b, which the macro declares.
#define FLOAT_COMPARE(name, expr)                                                              \
    case FPOrd##name##32: {                                                                    \
        const f32 a = F(inst, 0), b = F(inst, 1);                                              \
        return B(!std::isnan(a) && !std::isnan(b) && (expr));                                  \
    }                                                                                          \
    case FPUnord##name##32: {                                                                  \
        const f32 a = F(inst, 0), b = F(inst, 1);                                              \
        return B(std::isnan(a) || std::isnan(b) || (expr));                                    \
    }                                                                                          \
    case FPOrd##name##64: {                                                                    \
        const f64 a = D(inst, 0), b = D(inst, 1);                                              \
        return B(!std::isnan(a) && !std::isnan(b) && (expr));                                  \
    }                                                                                          \
    case FPUnord##name##64: {                                                                  \
        const f64 a = D(inst, 0), b = D(inst, 1);                                              \
        return B(std::isnan(a) || std::isnan(b) || (expr));                                    \
    }
            FLOAT_COMPARE(Equal, a == b)
            FLOAT_COMPARE(NotEqual, a != b)
            FLOAT_COMPARE(LessThan, a < b)
            FLOAT_COMPARE(GreaterThan, a > b)
            FLOAT_COMPARE(LessThanEqual, a <= b)
            FLOAT_COMPARE(GreaterThanEqual, a >= b)
#undef FLOAT_COMPARE
        default:
            // Names the opcode and carries on with zeros, so one run reports all the opcodes that
            // still need a case. Later mismatches in the same test may follow from those zeros.
            ADD_FAILURE() << "no evaluation for " << IR::NameOf(inst.GetOpcode());
            return {};
        }
    }

    LaneState& state;
    // Keyed by instruction address, so the block's instructions must stay alive and in place for
    // as long as their results are used.
    std::unordered_map<const IR::Inst*, Vec> values;
};

} // namespace Shader::Test
