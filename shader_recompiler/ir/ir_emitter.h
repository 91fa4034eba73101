/*
 * Appends typed instructions to a basic block of the shader's intermediate representation, one
 * declared method per operation or small family of operations. The private Inst templates turn
 * operands into Values, have the block create the instruction before the insertion point, and
 * return a typed handle to it, which later calls can take as an operand. The emitter's own state
 * is the block pointer and the insertion point, and emitting moves neither, so instructions end up
 * in the order of the calls. Parameters of plain C++ types such as bool, int or size_t are settled
 * while emitting, whereas U1, U32, F32 and Value stand for values of the running shader.
 */
#pragma once

#include <cstring>
#include <span>
#include <type_traits>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/guest/pixel_format.h"

namespace Shader::IR {

// Places every new instruction before a fixed insertion point of one block.
class IREmitter {
public:
    // Inserting before end() appends to the block, and end() stays the end as instructions are
    // added, so one emitter can go on appending.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_; nothing here checks that the two match.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    // Emits ahead of inst, so the new results can serve as its operands. The instruction must
    // already be linked into a block, because both the parent pointer and the list iterator are
    // taken from it.
    explicit IREmitter(IR::Inst& inst)
        : block{inst.GetParent()}, insertion_point{Block::InstructionList::s_iterator_to(inst)} {}

    // Not owned, and must outlive the emitter. Assigning another block does not move
    // insertion_point, which would then still refer to the old block's list.
    Block* block;

    // Hands out a copy of the iterator, so changing the copy does not redirect this emitter.
    [[nodiscard]] Block::iterator InsertionPoint() const noexcept {
        return insertion_point;
    }

    // The immediate makers are const and so cannot go through the non-const Inst helpers that
    // place instructions.
    [[nodiscard]] U1 Imm1(bool value) const;
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    // The argument's C++ type picks the overload: 1.0f gives an F32, 1 gives a U32 by way of s32.
    // A double or a 64-bit integer matches none better than the others and fails to compile as
    // ambiguous.
    [[nodiscard]] U32 Imm32(u32 value) const;
    // Signed input still yields U32. The type carries no sign, which is why operations that depend
    // on it take an is_signed flag or come in S and U forms.
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    // A plain int literal is ambiguous here, since its conversions to u64, s64 and f64 rank
    // equally; write u64{1} or similar. A float promotes to f64 and picks that overload.
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Dest is spelled out and Source is deduced from the argument's static type, so
    // BitCast<U32>(x) needs x to be exactly F32 or U1, not a union type such as F32F64. The
    // supported pairs are the specialisations declared below the class; a new pair needs its own.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // Both candidates are operands that exist before the call, so this chooses between results and
    // does not skip the work behind either one. The result is an untyped Value that the caller
    // wraps in the type it expects.
    [[nodiscard]] Value Select(const U1& cond, const Value& true_value, const Value& false_value);

    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    // The condition is a shader value, decided per thread at run time; a C++ if around the other
    // overload would instead decide once, while emitting.
    void Discard(const U1& cond);
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();
    void DebugPrint(const char* fmt, std::span<const Value> format_args);

    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    // The return type cannot be deduced, so it is named as T, with U32 as the default. U32 and F32
    // are the specialised choices.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    // U32F32 takes either type, so a float can be stored without a BitCast first.
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    // Works in plain Values, so the signature does not tie a register to a type. Whoever reads
    // must wrap the result in the type that was written.
    [[nodiscard]] Value GetVirtualReg(const IR::VirtualReg& reg);
    void SetVirtualReg(const IR::VirtualReg& reg, const Value& value);

    // Reads and writes are paired by id alone, so the same id has to be used on both sides.
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    [[nodiscard]] U1 GetScc();
    // One bit, not the 64-bit lane mask that the hardware keeps in EXEC. VCC, by contrast, is
    // accessed as two 32-bit halves.
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);

    // Turns a condition kind known while emitting into a U1 that Select or the conditional Discard
    // can take.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // The second argument is the component, the third the index: GetAttribute(a, 1) means
    // component 1 of index 0. In the U1 and U32 variants the second argument is already the index,
    // so the same-looking call means index 1.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(IR::Attribute attribute, u32 index = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 index = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);

    // The indices are shader values here, so they may be computed at run time, unlike the plain
    // u32 comp and index of GetAttribute.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    // The value comes first and there is no vertex index, while reading back through the next
    // method does name a vertex.
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);
    [[nodiscard]] U32 GetPcLo(const U32& value);

    // Shared memory
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset,
                                   bool is_gds = false);
    // The type of value is not checked against bit_size by the signature, so the caller has to
    // keep them in agreement.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // Unlike the plain load and store, the atomics give is_gds no default, so each call must state
    // which memory it means.
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    // Two bools in a row: is_signed, then is_gds. Swapping them still compiles. Sign matters for
    // ordering: with 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF (-1) and the unsigned one
    // is 1.
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // The new data comes before the comparand, the reverse of the expected, desired order of
    // std::atomic. The buffer and image versions use this order too.
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& data,
                                             const U32U64& cmp, bool is_gds);
    // Takes an operand because the GCN increment is bounded, not a bare add of one: with a bound
    // of 7, a stored 6 becomes 7 and a stored 7 wraps to 0.
    [[nodiscard]] U32U64 SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds);

    // Constants
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, u64 info);

    // Buffers; the description's low 32 bits become the flags word.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, u64 info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, u64 info);
    // num_dwords is fixed while emitting and decides how many components come back, which is why
    // the result is an untyped Value.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      u64 info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, u64 info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      u64 info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address, u64 info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data, u64 info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data, u64 info);
    // data must carry as many components as num_dwords says; the untyped parameter cannot enforce
    // it.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, u64 info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data, u64 info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, u64 info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           u64 info);

    // The buffer atomics are nodiscard although they also change memory. A caller that wants just
    // the effect has to drop the result explicitly, for example with a void cast, to avoid the
    // warning.
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address,
                                         const Value& value, u64 info);
    // is_signed sits directly before info, and bool and u64 convert to each other silently, so a
    // swapped pair compiles without an error.
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, u64 info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, u64 info);
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address,
                                         const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address,
                                         const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address,
                                        const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address,
                                        const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address,
                                        const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address,
                                       const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address,
                                        const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address,
                                         const Value& value, u64 info);
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                            const Value& value, const Value& cmp_value,
                                            u64 info);
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                             const Value& value, const Value& cmp_value,
                                             u64 info);

    [[nodiscard]] U32 DataAppend(const U32& counter);
    [[nodiscard]] U32 DataConsume(const U32& counter);

    // Lanes
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& id);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    // By the usual subgroup meaning, each lane reads from the lane whose number is its own XOR
    // mask: with mask 3, lane 6 reads lane 5 and lane 5 reads lane 6.
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // Gathers one bit from each lane into a mask, with room for 64 lanes. If the bit is set in
    // lanes 2 and 5 the mask is 0x24, and BallotFindLsb on it gives 2.
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    // The way back from Ballot: each lane gets its own bit of the mask.
    [[nodiscard]] U1 InverseBallot(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& value);

    // Composites
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    // For a component count that is known only while the emitting code runs; the fixed overloads
    // take two, three or four.
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> values);
    // The element number is fixed while emitting, so it cannot be a computed shader value. The
    // caller wraps the result in the component's type.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    // The given vector is not altered; the composite with the replaced element is the returned
    // Value, so later code must use that.
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    // The number of comp arguments sets the width of the result, whatever the width of the two
    // inputs.
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2, size_t comp3);

    // Packing
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // The layout gives the bit widths and number_format says how the bits are read, so unpacking
    // must name the format used for packing. Every layout in this group fills exactly one U32:
    // 2x16, 4x8, 10+11+11 and 2+10+10+10.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating point
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 admits either width for each operand, so the signature does not rule out a mix. Bring
    // both to one width with FPConvert first.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    // The two bools are settled while emitting, which suits the operand modifiers of a decoded
    // instruction. As with those modifiers, the absolute value is taken first, so 2 with both set
    // becomes -2.
    [[nodiscard]] F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    // From here to FPLdexp the operands are F32, not F32F64, so a 64-bit value has to be narrowed
    // with FPConvert before it can be passed.
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    // Pairs with FPFrexpExp: value equals significand times two to the exponent, with the
    // significand's magnitude in [0.5, 1) for finite nonzero input. 6.0 splits into 0.75 and 3.
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    // The exponent can be negative yet is typed U32, so it must be read as signed: 0.25 is 0.5
    // times 2^-1.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] F32F64 FPMax(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMin(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32 FPMinTri(const F32& a, const F32& b, const F32& c);
    [[nodiscard]] F32 FPMaxTri(const F32& a, const F32& b, const F32& c);
    // The middle of the three: 5, 1 and 3 give 3. With 0 and 1 as two of the operands it clamps
    // the third to that range.
    [[nodiscard]] F32 FPMedTri(const F32& a, const F32& b, const F32& c);

    // ordered decides what NaN does: an ordered comparison is false if either side is NaN, an
    // unordered one is true.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // With the default, NaN compared with 1.0 gives false, unlike != in C++; pass ordered = false
    // for that behaviour. In the same way, the exact negation of an ordered less-than is an
    // unordered greater-than-or-equal.
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs,
                                        bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    // Whether the float held in these bits is of a class whose bit is set in `mask` (bits 0-9:
    // signalling NaN, quiet NaN, -inf, -normal, -denormal, -0, +0, +denormal, +normal, +inf).
    [[nodiscard]] U1 FPClassMatches(const U32& bits, const U32& mask);
    // The type of bits selects the float width, U32 for single and U64 for double, while the mask
    // has the same meaning. Mask 0x3 tests for a NaN of either kind, 0x60 for either zero and
    // 0x204 for either infinity.
    [[nodiscard]] U1 FPClassMatches(const U64& bits, const U32& mask);
    // True when neither side is NaN; FPUnordered is the exact opposite.
    [[nodiscard]] U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integers
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    // Sum and carry come back together in one Value, to be split with CompositeExtract. 0xFFFFFFFF
    // + 1 gives sum 0 and carry 1.
    [[nodiscard]] Value IAddCarry(const U32& a, const U32& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    // The upper half of the 64-bit product depends on sign: 0xFFFFFFFF times 2 gives 1 unsigned,
    // but 0xFFFFFFFF when read as -1 times 2. IMul needs no such flag, as the low half is the same
    // either way.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    // Unsigned unless asked otherwise: 0xFFFFFFFA divided by 2 is 0x7FFFFFFD, and with is_signed
    // it is -3.
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Fills with copies of the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the
    // logical shift gives 0x08000000. The shift amount is a U32 even for a 64-bit base.
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    // Overwrites count bits of base, starting at offset, with the low bits of insert: base 0xFFFF,
    // insert 0, offset 4 and count 8 give 0xF00F.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert,
                                        const U32& offset, const U32& count);
    // is_signed extends the field's top bit: 0xF0 at offset 4, count 4, gives 0xF unsigned and
    // 0xFFFFFFFF signed.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& mask, bool ignore_exec);

    // Looks for the highest bit that differs from the sign bit, so 0xFFFFFFF0 gives 3, where
    // FindUMsb gives 31.
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    // Keep min no greater than max in the chosen signedness; GLSL-style clamps leave reversed
    // bounds undefined.
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Ordering comparisons have no default for is_signed, so each caller must decide. Equality has
    // no flag because sign does not affect it.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    // Both operands are already emitted, so there is no short circuit as with && in C++.
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalNot(const U1& value);

    // Conversions
    [[nodiscard]] U32 ConvertFToS(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32 ConvertFToU(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // Two widths side by side, destination first: (32, 16, x) turns a 16-bit integer into an F32.
    // Swapping them still compiles.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                                     const Value& value);
    [[nodiscard]] U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    // Widening copies the sign, where UConvert fills with zeros: 8-bit 0x80 becomes 0xFFFFFF80
    // here and 0x80 there.
    [[nodiscard]] U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Images
    [[nodiscard]] Value ImageHandle(const Value& image, const Value& sampler);
    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords,
                                      const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords,
                                            const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords,
                                           const Value& value, const Value& cmp,
                                           TextureInstInfo info);

    // Takes image and sampler separately along with undivided address operands, whereas the other
    // sampling methods expect coords, bias, lod and offset already sorted out.
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    // The level of detail comes from derivatives across neighbouring pixels, with bias added.
    // Where no such derivatives exist, use the explicit form or ImageGradient.
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // Here dref follows offset, while the Dref sampling methods place it right after coords.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      const Value& sampler, TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);

    // The index is returned as F32, so integer use needs a conversion.
    [[nodiscard]] F32 CubeFaceIndex(const Value& cube_coords);
    [[nodiscard]] U64 Memtime();

private:
    // Inserting other instructions leaves this list iterator valid, but removing the instruction
    // it refers to does not; no more may be emitted through this object after that.
    Block::iterator insertion_point;

    // T is only a typed view put around the new instruction's address, so the caller must name the
    // type that the opcode produces. Each argument has to be convertible to Value by brace
    // initialisation.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, Args... args) {
        auto it{block->PrependNewInst(insertion_point, op, {Value{args}...})};
        return T{Value{&*it}};
    }

    // The constraint keeps the payload within the 32-bit flags word and copyable byte by byte; a
    // larger type is rejected at compile time instead of being cut short.
    template <typename T>
        requires(sizeof(T) <= sizeof(u32) && std::is_trivially_copyable_v<T>)
    struct Flags {
        Flags() = default;
        // Deduction does not look through this conversion, so callers must write Flags{x}. A bare
        // x would pick the other Inst overload and become an operand.
        Flags(T proxy_) : proxy{proxy_} {}
        T proxy;
    };

    // Chosen over the general template when the second argument is a Flags, because it is the more
    // specialised of the two.
    template <typename T = Value, typename FlagType, typename... Args>
    T Inst(Opcode op, Flags<FlagType> flags, Args... args) {
        // Zeroed first because a payload smaller than four bytes overwrites only part of the word;
        // the rest would otherwise be indeterminate.
        u32 raw_flags{};
        // Copies the size of the payload, not of the word, so a one-byte bool is not read past its
        // end. Whoever decodes the flags must use the same type.
        std::memcpy(&raw_flags, &flags.proxy, sizeof(flags.proxy));
        auto it{block->PrependNewInst(insertion_point, op, {Value{args}...}, raw_flags)};
        return T{Value{&*it}};
    }
};

// Explicit specialisations have to be declared before a use would instantiate the primary
// template, so they stand in the header for every includer to see.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);
// The one pair whose sides differ in width, so it is not a plain reinterpretation of equal-sized
// bits.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);
// Also what a call without a template argument reaches, as T defaults to U32.
template <>
U32 IREmitter::GetScalarReg<U32>(IR::ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(IR::ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(IR::VectorReg reg);
template <>
F32 IREmitter::GetVectorReg<F32>(IR::VectorReg reg);

} // namespace Shader::IR
