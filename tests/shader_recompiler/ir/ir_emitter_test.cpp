/*
 * Checks what the IR emitter produces: the opcodes of each call, the result type, the operands and
 * flags, and the misuse that stops the program. The fixture fills a block with typed values and
 * closes it with a marker instruction; tests emit in front of that marker and look back from it.
 * Two tables drive most of the work, one listing expected opcodes and one listing fatal calls with
 * their messages. Rows of the opcode table share one growing block, while each fatal call runs in
 * a child process.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "support/ir_check.h"

namespace Shader::IR {
namespace {

constexpr auto Unorm = AmdGpu::NumberFormat::Unorm;
constexpr auto Snorm = AmdGpu::NumberFormat::Snorm;
constexpr auto Uint = AmdGpu::NumberFormat::Uint;
constexpr auto Sint = AmdGpu::NumberFormat::Sint;
constexpr auto Float = AmdGpu::NumberFormat::Float;
// Used only in the fatal table, as a format that Pack2x16 rejects.
constexpr auto Srgb = AmdGpu::NumberFormat::Srgb;

// A block with a few typed values to feed the builder.
class IrEmitterTest : public testing::Test {
public:
    IrEmitterTest() {
        // This emitter works at the end of the block, so everything it creates lies before the
        // marker that is added last.
        IREmitter setup{block};
        u1 = U1{setup.GetScc()};
        u32 = setup.GetVccLo();
        u32b = setup.GetM0();
        u64 = setup.Memtime();
        f32 = setup.GetAttribute(Attribute::Param0);
        // The typed wrapper checks its value: wrapping a result of another type stops the program,
        // as the "typed result" row of the fatal table shows for an F32 put into F16.
        f64 = F64{setup.PackDouble2x32(setup.CompositeConstruct(u32, u32b))};
        u16 = U16{setup.UConvert(16, u32)};
        u8 = U8{setup.UConvert(8, u32)};
        f16 = F16{setup.FPConvert(16, f32)};
        u32x2 = setup.CompositeConstruct(u32, u32b);
        u32x3 = setup.CompositeConstruct(u32, u32b, u32);
        u32x4 = setup.CompositeConstruct(u32, u32b, u32, u32b);
        f32x2 = setup.CompositeConstruct(f32, f32);
        f32x3 = setup.CompositeConstruct(f32, f32, f32);
        f32x4 = setup.CompositeConstruct(f32, f32, f32, f32);
        // The tests need a fixed instruction to insert before. Epilogue is never executed here; it
        // only holds the position.
        marker = &*block.PrependNewInst(block.end(), Opcode::Epilogue);
    }

    void TearDown() override {
        // The block still contains whatever the test emitted, so one check at the end covers the
        // use lists of a whole table.
        EXPECT_EQ(::Shader::Test::CheckUseLists({&block}), "");
    }

    // Runs the emission before the marker and returns the opcodes it added, in order.
    std::vector<Opcode> Emitted(const std::function<void(IREmitter&)>& emit) {
        // An emitter built from an instruction inserts in front of it, so the marker stays behind
        // all new instructions.
        IREmitter ir{*marker};
        // The growth in size is the only record of how many instructions the callback added, so
        // the callback must neither remove instructions nor insert them anywhere but before the
        // marker.
        const size_t before = block.size();
        emit(ir);
        std::vector<Opcode> ops;
        // The list is intrusive, so the iterator comes directly from the instruction without a
        // search.
        auto it = Block::InstructionList::s_iterator_to(*marker);
        size_t count = block.size() - before;
        while (count-- > 0) {
            --it;
            // The walk goes backwards, so each opcode is put at the front to restore emission
            // order. For GetScc followed by LogicalNot, LogicalNot is seen first and GetScc is
            // then placed ahead of it.
            ops.insert(ops.begin(), it->GetOpcode());
        }
        return ops;
    }

    // Gives the instruction directly before the marker. After a call that emits several, this is
    // the final one; the earlier ones are reached through its operands. After a call that emits
    // nothing, it is still the result of some previous call.
    Inst* Last() {
        return &*std::prev(Block::InstructionList::s_iterator_to(*marker));
    }

public:
    // The members are public because the table lambdas reach them through a reference to the base
    // fixture, which protected access would not allow from the generated test classes.
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    Inst* marker{};
    U1 u1;
    U8 u8;
    U16 u16;
    U32 u32, u32b;
    U64 u64;
    F16 f16;
    F32 f32;
    F64 f64;
    Value u32x2, u32x3, u32x4, f32x2, f32x3, f32x4;
};

// One row of the opcode table. An empty opcode list is a real expectation: the call must return a
// usable value without adding an instruction.
struct Case {
    const char* name;
    // The fixture is passed in rather than captured, so rows can use its values. Typed results are
    // converted to a plain Value, which lets a single signature serve all of them.
    std::function<Value(IrEmitterTest&, IREmitter&)> emit;
    std::vector<Opcode> ops;
    // Type of the returned value, which can differ from the operands: BitCount on a U64 gives a
    // U32, and comparisons give a U1.
    Type type;
};

// Operand type picks the width of the opcode and a flag picks signedness or NaN handling: IMod
// with false gives UMod32, and FPEqual with false gives FPUnordEqual32. Some calls expand into
// several opcodes. FPOrdered negates a NaN test for each operand and joins the two with
// LogicalAnd, whereas FPUnordered joins the plain tests with LogicalOr.
TEST_F(IrEmitterTest, OpcodeSelection) {
    using O = Opcode;
    // Rows using these compare opcodes and types only; how the info reaches the flags is tested
    // separately in ArgumentsAndFlags.
    const BufferInstInfo binfo{0x1234};
    const TextureInstInfo tinfo{0x0A10};
    // Rows with an empty list cover shortcuts, such as a shift by immediate 0, FPAbsNeg with both
    // flags off and the condition True. Order matters in the longer lists: FPAbsNeg takes the
    // absolute value before negating, and Vccz joins the low and high halves into 64 bits, applies
    // InverseBallot and only then negates. Inside the generic lambdas the emitter's type is
    // dependent, so calls with explicit template arguments need the template keyword.
    const Case cases[] = {
        {"fadd64", [](auto& t, auto& ir) { return ir.FPAdd(t.f64, t.f64); }, {O::FPAdd64}, Type::F64},
        {"fadd32", [](auto& t, auto& ir) { return ir.FPAdd(t.f32, t.f32); }, {O::FPAdd32}, Type::F32},
        {"fsub32", [](auto& t, auto& ir) { return ir.FPSub(t.f32, t.f32); }, {O::FPSub32}, Type::F32},
        {"fma64", [](auto& t, auto& ir) { return ir.FPFma(t.f64, t.f64, t.f64); }, {O::FPFma64}, Type::F64},
        {"clamp32", [](auto& t, auto& ir) { return ir.FPClamp(t.f32, t.f32, t.f32); }, {O::FPClamp32}, Type::F32},
        {"fract64", [](auto& t, auto& ir) { return ir.FPFract(t.f64); }, {O::FPFract64}, Type::F64},
        {"frexpexp", [](auto& t, auto& ir) { return ir.FPFrexpExp(t.f64); }, {O::FPFrexpExp64}, Type::U32},
        {"absneg", [](auto& t, auto& ir) { return ir.FPAbsNeg(t.f32, true, true); }, {O::FPAbs32, O::FPNeg32}, Type::F32},
        {"absneg none", [](auto& t, auto& ir) { return ir.FPAbsNeg(t.f32, false, false); }, {}, Type::F32},
        {"ldexp", [](auto& t, auto& ir) { return ir.FPLdexp(t.f32, t.u32); }, {O::FPLdexp}, Type::F32},
        {"medtri", [](auto& t, auto& ir) { return ir.FPMedTri(t.f32, t.f32, t.f32); }, {O::FPMedTri32}, Type::F32},
        {"fequal unord", [](auto& t, auto& ir) { return ir.FPEqual(t.f32, t.f32, false); }, {O::FPUnordEqual32}, Type::U1},
        {"flt ord64", [](auto& t, auto& ir) { return ir.FPLessThan(t.f64, t.f64, true); }, {O::FPOrdLessThan64}, Type::U1},
        {"fge unord64", [](auto& t, auto& ir) { return ir.FPGreaterThanEqual(t.f64, t.f64, false); }, {O::FPUnordGreaterThanEqual64}, Type::U1},
        {"isnan64", [](auto& t, auto& ir) { return ir.FPIsNan(t.f64); }, {O::FPIsNan64}, Type::U1},
        {"ordered", [](auto& t, auto& ir) { return ir.FPOrdered(t.f32, t.f32); },
         {O::FPIsNan32, O::LogicalNot, O::FPIsNan32, O::LogicalNot, O::LogicalAnd}, Type::U1},
        {"unordered", [](auto& t, auto& ir) { return ir.FPUnordered(t.f64, t.f64); },
         {O::FPIsNan64, O::FPIsNan64, O::LogicalOr}, Type::U1},
        {"iadd64", [](auto& t, auto& ir) { return ir.IAdd(t.u64, t.u64); }, {O::IAdd64}, Type::U64},
        {"xor32", [](auto& t, auto& ir) { return ir.BitwiseXor(t.u32, t.u32b); }, {O::BitwiseXor32}, Type::U32},
        {"addcarry", [](auto& t, auto& ir) { return ir.IAddCarry(t.u32, t.u32); }, {O::IAddCarry32}, Type::U32x2},
        {"ineg64", [](auto& t, auto& ir) { return ir.INeg(t.u64); }, {O::INeg64}, Type::U64},
        {"bitcount64", [](auto& t, auto& ir) { return ir.BitCount(t.u64); }, {O::BitCount64}, Type::U32},
        {"findumsb64", [](auto& t, auto& ir) { return ir.FindUMsb(t.u64); }, {O::FindUMsb64}, Type::U32},
        {"shl imm0", [](auto& t, auto& ir) { return ir.ShiftLeftLogical(t.u32, ir.Imm32(0u)); }, {}, Type::U32},
        {"shl imm1", [](auto& t, auto& ir) { return ir.ShiftLeftLogical(t.u64, ir.Imm32(1u)); }, {O::ShiftLeftLogical64}, Type::U64},
        {"sra value", [](auto& t, auto& ir) { return ir.ShiftRightArithmetic(t.u32, t.u32b); }, {O::ShiftRightArithmetic32}, Type::U32},
        {"srl imm0 64", [](auto& t, auto& ir) { return ir.ShiftRightLogical(t.u64, ir.Imm32(0u)); }, {}, Type::U64},
        {"bfi64", [](auto& t, auto& ir) { return ir.BitFieldInsert(t.u64, t.u64, t.u32, t.u32); }, {O::BitFieldInsert64}, Type::U64},
        {"bfe signed", [](auto& t, auto& ir) { return ir.BitFieldExtract(t.u32, t.u32, t.u32, true); }, {O::BitFieldSExtract}, Type::U32},
        {"mulhi", [](auto& t, auto& ir) { return ir.IMulHi(t.u32, t.u32, true); }, {O::SMulHi}, Type::U32},
        {"umod", [](auto& t, auto& ir) { return ir.IMod(t.u32, t.u32, false); }, {O::UMod32}, Type::U32},
        {"masked", [](auto& t, auto& ir) { return ir.MaskedBitCount(t.u32, t.u32, true); }, {O::MaskedBitCount32}, Type::U32},
        {"imax unsigned", [](auto& t, auto& ir) { return ir.IMax(t.u32, t.u32, false); }, {O::UMax32}, Type::U32},
        {"imedtri signed", [](auto& t, auto& ir) { return ir.IMedTri(t.u32, t.u32, t.u32, true); }, {O::SMedTri32}, Type::U32},
        {"uclamp", [](auto& t, auto& ir) { return ir.UClamp(t.u32, t.u32, t.u32); }, {O::UClamp32}, Type::U32},
        {"sle64", [](auto& t, auto& ir) { return ir.ILessThanEqual(t.u64, t.u64, true); }, {O::SLessThanEqual64}, Type::U1},
        {"ugt32", [](auto& t, auto& ir) { return ir.IGreaterThan(t.u32, t.u32, false); }, {O::UGreaterThan32}, Type::U1},
        {"ine64", [](auto& t, auto& ir) { return ir.INotEqual(t.u64, t.u64); }, {O::INotEqual64}, Type::U1},
        {"select f32", [](auto& t, auto& ir) { return ir.Select(t.u1, t.f32, t.f32); }, {O::SelectF32}, Type::F32},
        {"select u64", [](auto& t, auto& ir) { return ir.Select(t.u1, t.u64, t.u64); }, {O::SelectU64}, Type::U64},
        {"bitcast u1", [](auto& t, auto& ir) { return ir.template BitCast<U32>(t.u1); }, {O::SelectU32}, Type::U32},
        {"bitcast f16", [](auto& t, auto& ir) { return ir.template BitCast<U16>(t.f16); }, {O::BitCastU16F16}, Type::U16},
        {"construct u32x2x2", [](auto& t, auto& ir) { return ir.CompositeConstruct(t.u32x2, t.u32x2); }, {O::CompositeConstructU32x2x2}, Type::U32x4},
        {"construct f32x2x2", [](auto& t, auto& ir) { return ir.CompositeConstruct(t.f32x2, t.f32x2); }, {O::CompositeConstructF32x2x2}, Type::F32x4},
        {"extract u32x3", [](auto& t, auto& ir) { return ir.CompositeExtract(t.u32x3, 2); }, {O::CompositeExtractU32x3}, Type::U32},
        {"insert f32x4", [](auto& t, auto& ir) { return ir.CompositeInsert(t.f32x4, t.f32, 3); }, {O::CompositeInsertF32x4}, Type::F32x4},
        {"shuffle f32x4", [](auto& t, auto& ir) { return ir.CompositeShuffle(t.f32x4, t.f32x4, 0, 5, 7, 2); }, {O::CompositeShuffleF32x4}, Type::F32x4},
        {"shuffle u32x2", [](auto& t, auto& ir) { return ir.CompositeShuffle(t.u32x2, t.u32x2, 1, 3); }, {O::CompositeShuffleU32x2}, Type::U32x2},
        {"shuffle f32x3", [](auto& t, auto& ir) { return ir.CompositeShuffle(t.f32x3, t.f32x3, 5, 0, 1); }, {O::CompositeShuffleF32x3}, Type::F32x3},
        {"pack2x16 float", [](auto& t, auto& ir) { return ir.Pack2x16(Float, t.f32x2); }, {O::PackHalf2x16}, Type::U32},
        {"unpack2x16 sint", [](auto& t, auto& ir) { return ir.Unpack2x16(Sint, t.u32); }, {O::UnpackSint2x16}, Type::F32x2},
        {"pack4x8 snorm", [](auto& t, auto& ir) { return ir.Pack4x8(Snorm, t.f32x4); }, {O::PackSnorm4x8}, Type::U32},
        {"unpack 2_10_10_10 uint", [](auto& t, auto& ir) { return ir.Unpack2_10_10_10(Uint, t.u32); }, {O::UnpackUint2_10_10_10}, Type::F32x4},
        {"pack 10_11_11", [](auto& t, auto& ir) { return ir.Pack10_11_11(Float, t.f32x3); }, {O::PackUfloat10_11_11}, Type::U32},
        {"unpack unorm4x8", [](auto& t, auto& ir) { return ir.Unpack4x8(Unorm, t.u32); }, {O::UnpackUnorm4x8}, Type::F32x4},
        {"f2s64", [](auto& t, auto& ir) { return ir.ConvertFToS(32, t.f64); }, {O::ConvertS32F64}, Type::U32},
        {"f2u", [](auto& t, auto& ir) { return ir.ConvertFToI(32, false, t.f32); }, {O::ConvertU32F32}, Type::U32},
        {"s2f 64", [](auto& t, auto& ir) { return ir.ConvertSToF(64, 32, t.u32); }, {O::ConvertF64S32}, Type::F64},
        {"u2f 16", [](auto& t, auto& ir) { return ir.ConvertUToF(32, 16, t.u16); }, {O::ConvertF32U16}, Type::F32},
        {"uconvert u8", [](auto& t, auto& ir) { return ir.UConvert(32, t.u8); }, {O::ConvertU32U8}, Type::U32},
        {"uconvert 64", [](auto& t, auto& ir) { return ir.UConvert(64, t.u32); }, {O::ConvertU64U32}, Type::U64},
        {"sconvert 16", [](auto& t, auto& ir) { return ir.SConvert(32, t.u16); }, {O::ConvertS32S16}, Type::U32},
        {"fpconvert f16", [](auto& t, auto& ir) { return ir.FPConvert(32, t.f16); }, {O::ConvertF32F16}, Type::F32},
        {"fpconvert f64", [](auto& t, auto& ir) { return ir.FPConvert(64, t.f32); }, {O::ConvertF64F32}, Type::F64},
        {"vccz", [](auto&, auto& ir) { return ir.Condition(Condition::Vccz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot, O::LogicalNot}, Type::U1},
        {"vccnz", [](auto&, auto& ir) { return ir.Condition(Condition::Vccnz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot}, Type::U1},
        {"scc0", [](auto&, auto& ir) { return ir.Condition(Condition::Scc0); }, {O::GetScc, O::LogicalNot}, Type::U1},
        {"execnz", [](auto&, auto& ir) { return ir.Condition(Condition::Execnz); }, {O::GetExec}, Type::U1},
        {"true", [](auto&, auto& ir) { return ir.Condition(Condition::True); }, {}, Type::U1},
        {"sgpr f32", [](auto&, auto& ir) { return ir.template GetScalarReg<F32>(ScalarReg{103}); },
         {O::GetScalarRegister, O::BitCastF32U32}, Type::F32},
        {"vgpr", [](auto&, auto& ir) { return ir.GetVectorReg(VectorReg{255}); }, {O::GetVectorRegister}, Type::U32},
        {"shared atomic umin64", [](auto& t, auto& ir) { return ir.SharedAtomicIMin(t.u32, t.u64, false, false); }, {O::SharedAtomicUMin64}, Type::U64},
        {"shared cmpswap32", [](auto& t, auto& ir) { return ir.SharedAtomicCmpSwap(t.u32, t.u32, t.u32b, false); }, {O::SharedAtomicCmpSwap32}, Type::U32},
        {"shared inc64", [](auto& t, auto& ir) { return ir.SharedAtomicInc(t.u32, t.u64, false); }, {O::SharedAtomicInc64}, Type::U64},
        {"data append", [](auto& t, auto& ir) { return ir.DataAppend(t.u32); }, {O::GetExec, O::DataAppend}, Type::U32},
        {"buffer atomic smax64", [=](auto& t, auto& ir) { return ir.BufferAtomicIMax(t.u32, t.u32, t.u64, true, binfo.raw); }, {O::BufferAtomicSMax64}, Type::U64},
        {"buffer load f32x3", [=](auto& t, auto& ir) { return ir.LoadBufferF32(3, t.u32, t.u32, binfo.raw); }, {O::LoadBufferF32x3}, Type::F32x3},
        {"image imax unsigned", [=](auto& t, auto& ir) { return ir.ImageAtomicIMax(t.u32, t.u32, t.u32, false, tinfo); }, {O::ImageAtomicUMax32}, Type::U32},
        {"query dims", [=](auto& t, auto& ir) { return ir.ImageQueryDimension(t.u32, t.u32, t.u1, tinfo); }, {O::ImageQueryDimensions}, Type::U32x4},
        {"cube", [](auto& t, auto& ir) { return ir.CubeFaceIndex(t.f32x3); }, {O::CubeFaceIndex}, Type::F32},
    };
    for (const Case& c : cases) {
        Value result;
        // The callback returns nothing, so the result leaves through a captured variable. Opcodes
        // from earlier rows stay in the block, but Emitted reports only what this row added.
        const auto ops = Emitted([&](IREmitter& ir) { result = c.emit(*this, ir); });
        EXPECT_EQ(ops, c.ops) << c.name;
        // Also matters for rows that emit nothing, since the value passed back must still have the
        // right type.
        EXPECT_EQ(result.Type(), c.type) << c.name;
    }
}

TEST_F(IrEmitterTest, ArgumentsAndFlags) {
    // This emitter and the ones made inside Emitted insert before the same marker, so Last() sees
    // whichever emitted most recently.
    IREmitter ir{*marker};
    const U32 shifted = ir.ShiftLeftLogical(u32, ir.Imm32(0u));
    // A shift by zero must hand back the very same value, not a new instruction that computes it.
    EXPECT_EQ(Value{shifted}, Value{u32});

    (void)ir.BitCast<U32>(u1);
    // A U1 has no direct bit cast to U32, so it becomes a select on the condition in operand 0,
    // giving 1 when true and 0 when false.
    EXPECT_EQ(Last()->Arg(1), Value{1u});
    EXPECT_EQ(Last()->Arg(2), Value{0u});

    ir.SetVectorReg(VectorReg{4}, f32);
    Inst* set = Last();
    EXPECT_EQ(set->GetOpcode(), Opcode::SetVectorRegister);
    EXPECT_EQ(set->Arg(0).VectorReg(), VectorReg{4});
    // The register write takes a U32, so the F32 is cast first and the cast becomes operand 1.
    ASSERT_TRUE(set->Arg(1).IsInst());
    EXPECT_EQ(set->Arg(1).Inst()->GetOpcode(), Opcode::BitCastU32F32);
    // A value that is already U32 needs no cast, so the write stands alone.
    EXPECT_EQ(Emitted([&](IREmitter& e) { e.SetVectorReg(VectorReg{4}, u32); }),
              std::vector<Opcode>{Opcode::SetVectorRegister});

    (void)ir.LoadShared(32, false, u32, true);
    EXPECT_EQ(Last()->GetOpcode(), Opcode::LoadSharedU32);
    // The last argument of LoadShared, true in this call, ends up as flag value 1.
    EXPECT_EQ(Last()->Flags<std::uint32_t>(), 1u);

    (void)ir.LoadBufferF32(3, u32, u32, (std::uint64_t{0xBEEF} << 32) | 0x1234);
    // Only the low 32 bits of the info survive: 0xBEEF in the upper half is dropped and 0x1234
    // remains.
    EXPECT_EQ(Last()->Flags64(), 0x1234u);

    (void)ir.SharedAtomicCmpSwap(u32, u64, u64, false);
    // The 64-bit value becomes operand 1 as it is, with no conversion in between.
    EXPECT_EQ(Last()->Arg(1), Value{u64});

    (void)ir.DataConsume(u32);
    // The caller passes one operand; the emitter reads the exec state itself and adds it as the
    // second.
    EXPECT_EQ(Last()->Arg(1).Inst()->GetOpcode(), Opcode::GetExec);

    const Value args1[] = {u32};
    // DebugPrint has four argument slots. With one real argument the other three are filled by
    // Void instructions, which are emitted first because operands must exist before their user.
    EXPECT_EQ(Emitted([&](IREmitter& e) { e.DebugPrint("x=%u", args1); }),
              (std::vector<Opcode>{Opcode::Void, Opcode::Void, Opcode::Void, Opcode::DebugPrint}));
    // The flags hold the number of real arguments, which tells them apart from the fillers.
    EXPECT_EQ(Last()->Flags<std::uint32_t>(), 1u);
    EXPECT_EQ(Last()->Arg(0), Value{"x=%u"});
    const Value args4[] = {u32, u32, u32, u32};
    // Four arguments fill every slot, so no Void is needed. Five would be fatal, as the
    // "debugprint 5" row checks.
    EXPECT_EQ(Emitted([&](IREmitter& e) { e.DebugPrint("%u%u%u%u", args4); }),
              std::vector<Opcode>{Opcode::DebugPrint});
    EXPECT_EQ(Last()->Flags<std::uint32_t>(), 4u);

    (void)ir.GetAttribute(Attribute::Param0 + 2, 3, 1);
    // The attribute and the two numbers after it become operands 0, 1 and 2 in the order of the
    // call.
    EXPECT_EQ(Last()->Arg(0).Attribute(), Attribute::Param0 + 2);
    EXPECT_EQ(Last()->Arg(1), Value{3u});
    EXPECT_EQ(Last()->Arg(2), Value{1u});

    (void)ir.CompositeShuffle(f32x4, f32x4, 0, 5, 7, 2);
    // The two vectors take operands 0 and 1, so the selectors 0, 5, 7, 2 occupy operands 2 to 5.
    // Operand 3 is thus the second selector and operand 5 the last.
    EXPECT_EQ(Last()->Arg(3), Value{5u});
    EXPECT_EQ(Last()->Arg(5), Value{2u});

    // Two calls land in call order, both before the insertion point.
    const auto ops = Emitted([&](IREmitter& e) {
        e.Barrier();
        e.EmitVertex();
    });
    EXPECT_EQ(ops, (std::vector<Opcode>{Opcode::Barrier, Opcode::EmitVertex}));
    EXPECT_EQ(&block.back(), marker);

    // An emitter at the end of a block appends.
    IREmitter tail{block};
    // From here on the marker is no longer the last instruction, so Last() would not see the
    // Discard; the check reads the block's back instead, and this step comes at the end of the
    // test.
    tail.Discard();
    EXPECT_EQ(block.back().GetOpcode(), Opcode::Discard);
}

TEST_F(IrEmitterTest, Immediates) {
    IREmitter ir{block};
    // Negative input keeps its bit pattern, so -1 reads back as all ones.
    EXPECT_EQ(ir.Imm32(-1).U32(), 0xFFFFFFFFu);
    // The explicit 64-bit type selects the integer overload. In two's complement, -2 has every bit
    // set except bit 0, which equals the inverse of 1.
    EXPECT_EQ(ir.Imm64(s64{-2}).U64(), ~std::uint64_t{1});
    // The overload follows the literal: a float gives an F32 here, and the double passed to Imm64
    // below gives an F64.
    EXPECT_EQ(ir.Imm32(1.5f).F32(), 1.5f);
    EXPECT_EQ(ir.Imm64(2.5).F64(), 2.5);
    EXPECT_EQ(ir.Imm16(7).U16(), 7);
    EXPECT_EQ(ir.Imm8(9).U8(), 9);
    EXPECT_TRUE(ir.Imm1(true).U1());
}

// One fatal call. The message is a regular expression searched for in the child's error output, so
// it may be just a part of the text, and a literal bar has to be escaped, as in "U32\\|U64".
struct DeathCase {
    const char* name;
    std::function<void(IrEmitterTest&, IREmitter&)> emit;
    const char* message;
};

TEST_F(IrEmitterTest, FatalTypeErrors) {
    // In this style the child starts the test binary again and runs this test up to the checked
    // statement, so fixture and table are rebuilt there instead of being inherited from the
    // parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Many rows sit just past a limit. Scalar register 103 and vector register 255 are accepted in
    // the opcode table, while 104 and 256 stop here. Shuffle selectors count through both input
    // vectors, so two 4-element vectors allow 0 to 7 and 8 is the first bad one; for two 2-element
    // vectors it is 4. Element 3 of a 3-element vector fails because elements count from 0.
    const DeathCase cases[] = {
        {"sgpr 104", [](auto&, auto& ir) { (void)ir.GetScalarReg(ScalarReg{104}); }, "Assertion Failed!"},
        {"vgpr 256", [](auto&, auto& ir) { (void)ir.GetVectorReg(VectorReg{256}); }, "Assertion Failed!"},
        {"userdata 104", [](auto&, auto& ir) { (void)ir.GetUserData(ScalarReg{104}); }, "Assertion Failed!"},
        {"select mismatch", [](auto& t, auto& ir) { (void)ir.Select(t.u1, t.u32, t.f32); }, "Unreachable code!\nMismatching types U32 and F32"},
        {"select f64", [](auto& t, auto& ir) { (void)ir.Select(t.u1, t.f64, t.f64); }, "Unreachable code!\nInvalid type F64"},
        {"condition", [](auto&, auto& ir) { (void)ir.Condition(static_cast<Condition>(8)); }, "Unreachable code!\n"},
        {"fadd mismatch", [](auto& t, auto& ir) { (void)ir.FPAdd(t.f32, t.f64); }, "Mismatching types F32 and F64"},
        {"fsub f64", [](auto& t, auto& ir) { (void)ir.FPSub(t.f64, t.f64); }, "Invalid type = F64, functionName = .*FPSub.*, line = [0-9]+"},
        {"fma mismatch", [](auto& t, auto& ir) { (void)ir.FPFma(t.f32, t.f32, t.f64); }, "Mismatching types F32, F32, and F64"},
        {"extract oob", [](auto& t, auto& ir) { (void)ir.CompositeExtract(t.u32x3, 3); }, "Unreachable code!\nOut of bounds element 3"},
        {"insert oob", [](auto& t, auto& ir) { (void)ir.CompositeInsert(t.f32x2, t.f32, 2); }, "Out of bounds element 2"},
        {"shuffle oob4", [](auto& t, auto& ir) { (void)ir.CompositeShuffle(t.f32x4, t.f32x4, 0, 8, 1, 2); }, "One or more out of bounds elements 0, 8, 1, 2"},
        {"shuffle oob2", [](auto& t, auto& ir) { (void)ir.CompositeShuffle(t.u32x2, t.u32x2, 4, 0); }, "One or more out of bounds elements 4, 0"},
        {"construct 5", [](auto& t, auto& ir) {
             // Five values go in as an array, one more than the largest composite.
             const Value values[] = {t.u32, t.u32, t.u32, t.u32, t.u32};
             (void)ir.CompositeConstruct(values);
         }, "Composite construct with 5 elements, only 2-4 are supported"},
        {"construct mismatch4", [](auto& t, auto& ir) { (void)ir.CompositeConstruct(t.u32, t.u32, t.u32, t.f32); }, "Mismatching types U32, U32, U32, and F32"},
        {"pack4x8 float", [](auto& t, auto& ir) { (void)ir.Pack4x8(Float, t.f32x4); }, "Unsupported 4x8 number format: Float"},
        {"pack2x16 srgb", [](auto& t, auto& ir) { (void)ir.Pack2x16(Srgb, t.f32x2); }, "Unsupported 2x16 number format: Srgb"},
        {"10_11_11 unorm", [](auto& t, auto& ir) { (void)ir.Unpack10_11_11(Unorm, t.u32); }, "Unsupported 10_11_11 number format: Unorm"},
        {"uconvert u16 to 8", [](auto& t, auto& ir) { (void)ir.UConvert(8, t.u16); }, "Conversion from U16 to 8 bits"},
        {"fpconvert same", [](auto& t, auto& ir) { (void)ir.FPConvert(32, t.f32); }, "Conversion from F32 to 32 bits"},
        {"sconvert u32", [](auto& t, auto& ir) { (void)ir.SConvert(32, t.u32); }, "Signed Conversion from U32 to 32 bits"},
        {"u2f 64 16", [](auto& t, auto& ir) { (void)ir.ConvertUToF(64, 16, t.u16); }, "Invalid bit size combination dst=64 src=16"},
        {"f2s 64", [](auto& t, auto& ir) { (void)ir.ConvertFToS(64, t.f32); }, "Invalid destination bitsize 64"},
        {"f2u f64", [](auto& t, auto& ir) { (void)ir.ConvertFToU(32, t.f64); }, "Invalid type = F64"},
        {"load shared 8", [](auto& t, auto& ir) { (void)ir.LoadShared(8, false, t.u32, false); }, "Invalid bit size 8"},
        {"load buffer 0", [](auto& t, auto& ir) { (void)ir.LoadBufferU32(0, t.u32, t.u32, 0); }, "Invalid number of dwords 0"},
        {"store buffer 5", [](auto& t, auto& ir) { ir.StoreBufferF32(5, t.u32, t.u32, t.f32, 0); }, "Invalid number of dwords 5"},
        {"buffer iadd f32", [](auto& t, auto& ir) { (void)ir.BufferAtomicIAdd(t.u32, t.u32, t.f32, 0); },
         "Invalid type = F32, functionName = .*BufferAtomicIAdd.*, line = [0-9]+"},
        {"shared iadd f32", [](auto& t, auto& ir) { (void)ir.SharedAtomicIAdd(t.u32, U32U64{Value{t.f32}}, false); }, "Incompatible types U32\\|U64 and F32"},
        {"debugprint 5", [](auto& t, auto& ir) {
             // One more than the four argument slots; the format string plays no part in this
             // check.
             const Value values[] = {t.u32, t.u32, t.u32, t.u32, t.u32};
             ir.DebugPrint("x", values);
         }, "Assertion Failed!\nDebugPrint only supports up to 4 format args"},
        {"typed result", [](auto& t, auto&) { (void)F16{Value{t.f32}}; }, "Incompatible types F16 and F32"},
    };
    for (const DeathCase& c : cases) {
        // Passing takes both exit code 23 and a matching message. A call that returns leads to
        // exit code 100 if nothing was emitted or 101 if something was, and either one fails the
        // row. _Exit ends the child on the spot, without running destructors or the fixture's
        // teardown.
        EXPECT_EXIT(
            {
                const size_t before = block.size();
                IREmitter ir{*marker};
                c.emit(*this, ir);
                // Reaching here means no stop; report how much was emitted instead.
                std::_Exit(block.size() == before ? 100 : 101);
            },
            testing::ExitedWithCode(23), c.message)
            << c.name;
    }
}

} // namespace
} // namespace Shader::IR
