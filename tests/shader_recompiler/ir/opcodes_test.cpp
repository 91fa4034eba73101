/*
 * Pins the opcode table down, mostly while compiling: static assertions fix the numeric value,
 * name, result type, argument types and argument count of chosen opcodes. One runtime test then
 * walks every row of the table, comparing the separate count array and the formatter's output with
 * it.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

// The highest value is 414 (Memtime), so adding or removing an opcode stops the build until these
// numbers are updated.
static_assert(Detail::NUM_OPCODES == 415);
static_assert(NameOf(Opcode::Phi) == "Phi");
static_assert(NameOf(static_cast<Opcode>(414)) == "Memtime");
// Anchors spread along the enum. An opcode inserted before an anchor shifts it, so the first one
// that fails brackets the change.
static_assert(static_cast<u32>(Opcode::LoadSharedU16) == 15);
static_assert(static_cast<u32>(Opcode::GetUserData) == 45);
static_assert(static_cast<u32>(Opcode::UndefU1) == 76);
static_assert(static_cast<u32>(Opcode::LoadBufferU8) == 85);
static_assert(static_cast<u32>(Opcode::CompositeConstructU32x2) == 130);
static_assert(static_cast<u32>(Opcode::SelectU1) == 156);
static_assert(static_cast<u32>(Opcode::BitCastU16F16) == 160);
static_assert(static_cast<u32>(Opcode::FPAbs32) == 196);
static_assert(static_cast<u32>(Opcode::IAdd32) == 274);
static_assert(static_cast<u32>(Opcode::ConvertS32F32) == 353);
static_assert(static_cast<u32>(Opcode::ImageHandle) == 372);
static_assert(static_cast<u32>(Opcode::LaneId) == 400);

static_assert(NumArgsOf(Opcode::Phi) == 0);
static_assert(NumArgsOf(Opcode::Memtime) == 0);
static_assert(NumArgsOf(Opcode::UndefU32x4) == 0);
static_assert(NumArgsOf(Opcode::CompositeShuffleU32x4) == 6);
static_assert(NumArgsOf(Opcode::CompositeShuffleF32x4) == 6);
static_assert(NumArgsOf(Opcode::ImageSampleRaw) == 6);
static_assert(NumArgsOf(Opcode::ImageGradient) == 6);
static_assert(NumArgsOf(Opcode::ImageAtomicInc32) == 3);
static_assert(NumArgsOf(Opcode::BufferAtomicInc32) == 3);
static_assert(NumArgsOf(Opcode::DebugPrint) == 5);

static_assert(TypeOf(Opcode::Phi) == Type::Opaque);
static_assert(TypeOf(Opcode::GetVirtualRegister) == Type::Opaque);
static_assert(TypeOf(Opcode::ImageHandle) == Type::Opaque);
static_assert(TypeOf(Opcode::IAddCarry32) == Type::U32x2);
static_assert(TypeOf(Opcode::CompositeConstructF32x2x2) == Type::F32x4);
static_assert(TypeOf(Opcode::FPFrexpExp64) == Type::U32);
static_assert(TypeOf(Opcode::ImageQueryDimensions) == Type::U32x4);
// Signedness lives in the opcode, not in the types: a signed widening takes U8 and returns U32.
static_assert(TypeOf(Opcode::ConvertS32S8) == Type::U32);
static_assert(ArgTypeOf(Opcode::ConvertS32S8, 0) == Type::U8);
static_assert(ArgTypeOf(Opcode::ShiftLeftLogical64, 1) == Type::U32);
static_assert(ArgTypeOf(Opcode::SharedAtomicCmpSwap64, 2) == Type::U64);
static_assert(ArgTypeOf(Opcode::LoadBufferFormatF32, 0) == Type::Opaque);

TEST(IrOpcodes, CountsMatchLeadingTypes) {
    for (size_t i = 0; i < Detail::NUM_OPCODES; ++i) {
        const auto& row = Detail::META_TABLE[i];
        size_t used = 0;
        for (Type t : row.arg_types) {
            // The comparison adds 0 or 1, so the sum is the number of slots that are not Void.
            used += t != Type::Void;
        }
        EXPECT_EQ(used, Detail::NUM_ARGS[i]) << row.name;
        EXPECT_EQ(fmt::format("{}", static_cast<Opcode>(i)), row.name);
    }
}

} // namespace
} // namespace Shader::IR
