/*
 * Pins down how IR values compare, hash, print their types and reject misuse. Equality looks at a
 * value's type tag as well as its payload, and equal values have to hash alike. Tests that need
 * instructions declare the pool before the block, so that it outlives the block. Failures come in
 * two kinds: a broken internal rule ends the process with code 23, while a guest register out of
 * range throws Refused.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/refusal.h"

namespace Shader::IR {
namespace {

TEST(IrValue, EqualityFollowsTagAndPayload) {
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    // Two instructions with the same opcode and no arguments, so only their addresses tell them
    // apart.
    block.AppendNewInst(Opcode::UndefU32, {});
    block.AppendNewInst(Opcode::UndefU32, {});
    Inst* a = &block.front();
    Inst* b = &block.back();

    EXPECT_EQ(Value{5u}, Value{5u});
    EXPECT_NE(Value{5u}, Value{u64{5}});
    EXPECT_EQ(Value{a}, Value{a});
    EXPECT_NE(Value{a}, Value{b});
    // Floats compare by bits: 0.0f is 0x00000000 and -0.0f is 0x80000000, so they differ, while a
    // NaN equals the same NaN.
    EXPECT_NE(Value{0.0f}, Value{-0.0f});
    EXPECT_EQ(Value{std::numeric_limits<f32>::quiet_NaN()},
              Value{std::numeric_limits<f32>::quiet_NaN()});
    EXPECT_EQ(Value{}, Value{});
    EXPECT_EQ(Value{true}, Value{true});
    EXPECT_NE(Value{true}, Value{false});
    EXPECT_EQ(Value{Attribute::Param0}, Value{Attribute::Param0});

    // The array and the string hold the text in separate storage, so comparing pointers would fail
    // here.
    const char text1[] = "value %u";
    const std::string text2 = "value %u";
    EXPECT_EQ(Value{text1}, Value{text2.c_str()});
    EXPECT_NE(Value{text1}, Value{"value"});
}

TEST(IrValue, Hash) {
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    block.AppendNewInst(Opcode::UndefU32, {});
    Inst* inst = &block.front();

    EXPECT_EQ(Value{}.Hash(), Value{}.Hash());
    // An instruction hashes to its bare address, with no tag mixed in.
    EXPECT_EQ(Value{inst}.Hash(), reinterpret_cast<u64>(inst));
    EXPECT_EQ(Value{7u}.Hash(), Value{7u}.Hash());
    EXPECT_NE(Value{7u}.Hash(), Value{8u}.Hash());

    // The same number under another tag mixes in another tag word.
    const u64 t = static_cast<u64>(Type::U32);
    // One mixing step used twice: first on the tag with seed 0, then on the payload 7 with h0 as
    // seed.
    const u64 h0 = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9ULL);
    const u64 v = 7;
    EXPECT_EQ(Value{7u}.Hash(), v ^ ((v << 12) + (v >> 4) + h0 + 0x9E3779B9ULL));

    // Equal strings at different addresses hash alike, so hash tables agree with equality.
    const std::string a = "fmt {}";
    const std::string b = "fmt {}";
    EXPECT_EQ(Value{a.c_str()}.Hash(), Value{b.c_str()}.Hash());
}

TEST(IrValue, TypeNames) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::U32 | Type::U64), "U32|U64");
    EXPECT_EQ(NameOf(Type::StringLiteral), "StringLiteral");
    // Bit 30 has no name and is left out of the text.
    EXPECT_EQ(NameOf(Type::Opaque | static_cast<Type>(1u << 30)), "Opaque");
    EXPECT_EQ(fmt::format("{}", VirtualReg{3, Type::U32}), "REG3_U32");
    EXPECT_EQ(NameOf(Attribute::Param0 + 3), "Param3");
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    EXPECT_EQ(NameOf(PatchGeneric(2)), "Component2");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
}

TEST(IrValue, Compatibility) {
    EXPECT_TRUE(AreTypesCompatible(Type::Opaque, Type::F64));
    EXPECT_TRUE(AreTypesCompatible(Type::F64, Type::Opaque));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::U64));
}

TEST(IrValueDeathTest, Failures) {
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    // The flags word carries the phi's type, which is why U32 accepts it below and F32 does not.
    auto phi = block.PrependNewInst(block.end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    EXPECT_NO_FATAL_FAILURE(U32{Value{&*phi}});
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    EXPECT_EXIT(F32{Value{&*phi}}, testing::ExitedWithCode(23),
                "Assertion Failed!\nIncompatible types F32 and U32");
    // Even identical patches cannot be compared; building the values is allowed.
    EXPECT_EXIT((void)(Value{Patch::TessellationLodTop} == Value{Patch::TessellationLodTop}),
                testing::ExitedWithCode(23), "Invalid type Patch");
    EXPECT_EXIT(((void)Value{VirtualReg(1, Type::U32)}.Hash()), testing::ExitedWithCode(23),
                "Invalid type VirtualReg");
    EXPECT_EXIT((void)(VirtualReg(1, Type::Opaque)), testing::ExitedWithCode(23), "Assertion Failed!");
    // Register numbers are the guest's: a range past the registers refuses the program.
    const auto refusal = [](auto arithmetic) {
        // Without a throw the helper returns an empty string, which then fails the comparison with
        // the expected message.
        try {
            static_cast<void>(arithmetic());
        } catch (const Refused& refused) {
            return std::string{refused.what()};
        }
        return std::string{};
    };
    EXPECT_EQ(refusal([] { return ScalarReg{100} + 4; }), "Overflow on register arithmetic");
    EXPECT_EQ(refusal([] { return VectorReg{1} + (-2); }), "Underflow on register arithmetic");
    // Attribute arithmetic asserts instead of throwing, so the refusal helper could not catch it.
    EXPECT_EXIT((void)(Attribute::Param31 + 1), testing::ExitedWithCode(23),
                "Overflow on register arithmetic");
}

} // namespace
} // namespace Shader::IR
