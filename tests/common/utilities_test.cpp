/*
 * Checks small helpers: packed float and normalised integer conversion, string splitting and
 * lowering, x86 decoding and error texts. Most tests walk a table of inputs and exact results.
 * Float conversions are compared by bit pattern, and the half format is checked over all 65,536
 * values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/decoder.h"
#include "common/error.h"
#include "common/number_utils.h"
#include "common/string_util.h"

namespace {

// Comparing bits tells -0.0 from 0.0 and one NaN from another, which comparing floats cannot do.
u32 Bits(float f) {
    return std::bit_cast<u32>(f);
}

TEST(NumberUtils, SmallFloats) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float (*convert)(u16);
        u16 value;
        float expected;
    };
    // The 11-bit form has 5 exponent bits with bias 15 over 6 mantissa bits, the 10-bit form the
    // same over 5. So 0x3C0 has exponent 15 and is 1.0, and 0x7BF is (1 + 63/64) * 2^15 = 65024.
    // Exponent 0 marks subnormals, whose smallest step is 2^-20 or 2^-19.
    const Case cases[] = {
        {NumberUtils::Uf11ToF32, 0x7C0, inf},
        {NumberUtils::Uf11ToF32, 0x3C0, 1.0f},
        {NumberUtils::Uf11ToF32, 0x001, std::ldexp(1.0f, -20)},
        {NumberUtils::Uf11ToF32, 0x03F, std::ldexp(63.0f, -20)},
        {NumberUtils::Uf11ToF32, 0x000, 0.0f},
        {NumberUtils::Uf11ToF32, 0x7BF, 65024.0f},            // largest finite
        {NumberUtils::Uf11ToF32, 0x3C0 | 0xF800, 1.0f},       // high bits ignored
        {NumberUtils::Uf11ToF32, 0x3E0, 1.5f},
        {NumberUtils::Uf10ToF32, 0x3E0, inf},
        {NumberUtils::Uf10ToF32, 0x1E0, 1.0f},
        {NumberUtils::Uf10ToF32, 0x001, std::ldexp(1.0f, -19)},
        {NumberUtils::Uf10ToF32, 0x3DF, 64512.0f},
        {NumberUtils::Uf16ToF32, 0x3C00, 1.0f},
        {NumberUtils::Uf16ToF32, 0x0001, std::ldexp(1.0f, -24)},
        {NumberUtils::Uf16ToF32, 0x03FF, std::ldexp(1023.0f, -24)},
        {NumberUtils::Uf16ToF32, 0xFC00, -inf},
        {NumberUtils::Uf16ToF32, 0xC000, -2.0f},
        {NumberUtils::Uf16ToF32, 0x7BFF, 65504.0f},
        {NumberUtils::Uf16ToF32, 0x8000, -0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bits(c.convert(c.value)), Bits(c.expected)) << std::hex << c.value;
    }
    // NaNs keep their payload.
    EXPECT_EQ(Bits(NumberUtils::Uf11ToF32(0x7C1)), 0x7F800001u);
    EXPECT_TRUE(std::isnan(NumberUtils::Uf10ToF32(0x3FF)));
    EXPECT_EQ(Bits(NumberUtils::Uf10ToF32(0x3FF)), 0x7F80001Fu);
    // The half's mantissa moves up by 13 bits, 0x201 << 13 being 0x402000, while the 11- and
    // 10-bit NaNs above keep theirs in the lowest bits.
    EXPECT_EQ(Bits(NumberUtils::Uf16ToF32(0x7E01)), 0x7FC02000u);
}

// Every half value against the textbook formula evaluated in double precision.
TEST(NumberUtils, HalfConversionExactEverywhere) {
    // The counter is wider than the u16 it feeds, because a u16 would wrap after 0xFFFF and never
    // end the loop.
    for (u32 h = 0; h <= 0xFFFF; ++h) {
        const int exponent = (h >> 10) & 0x1F;
        const int mantissa = h & 0x3FF;
        const double sign = (h & 0x8000) ? -1.0 : 1.0;
        const float got = NumberUtils::Uf16ToF32(static_cast<u16>(h));
        if (exponent == 31) {
            // Exponent 31 covers infinity, with mantissa 0, and the NaNs. ldexp cannot produce
            // these, so the expected bits are put together by hand, with the sign moved from bit
            // 15 to bit 31.
            ASSERT_EQ(Bits(got), ((h & 0x8000u) << 16) | 0x7F800000u | (mantissa << 13)) << h;
            continue;
        }
        // The 25 is the bias of 15 plus the 10 mantissa bits: 0x3C00 gives 1024 * 2^(15 - 25) = 1.
        // A half has at most 11 significant bits, so the cast to float is exact.
        const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                               : std::ldexp(1024 + mantissa, exponent - 25);
        ASSERT_EQ(Bits(got), Bits(static_cast<float>(sign * magnitude))) << std::hex << h;
    }
}

TEST(NumberUtils, NormalisedIntegers) {
    EXPECT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
    EXPECT_EQ(NumberUtils::U16ToUnorm(65535), 1.0f);
    EXPECT_EQ(NumberUtils::S16ToSnorm(32767), 1.0f);
    EXPECT_EQ(NumberUtils::U2ToUnorm(3), 1.0f);
    EXPECT_EQ(NumberUtils::U10ToUnorm(1023), 1.0f);
    // The most negative value is not clamped to -1: two bits give -2.0, and eight bits give about
    // -1.0079.
    EXPECT_EQ(NumberUtils::S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(NumberUtils::S8ToSnorm(-128), -128.0f * (1.0f / 127.0f));
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.0078740f, 1e-7f);
    EXPECT_EQ(NumberUtils::U4ToUnorm(0), 0.0f);
    // A multiplication by the rounded reciprocal, not a division.
    EXPECT_EQ(NumberUtils::U8ToUnorm(77), 77.0f * (1.0f / 255.0f));
    EXPECT_EQ(NumberUtils::U5ToUnorm(40), 40.0f * (1.0f / 31.0f)); // not masked
}

TEST(StringUtil, SplitAndLower) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // Empty pieces at the front and in the middle are kept, but a last empty piece is dropped, so
    // "," gives one empty string and an empty text gives none.
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}}, {"", {}},           {",a", {"", "a"}},
        {"abc", {"abc"}},          {",", {""}},        {"a,b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.pieces) << c.text;
    }
    // Only ASCII letters change; the two UTF-8 bytes of the accented capital pass through
    // untouched.
    EXPECT_EQ(Common::ToLower("MiXeD Case_09\xC3\x89"), "mixed case_09\xC3\x89");
    std::string text = "ABC";
    Common::ToLowerInPlace(text);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(Common::U8stringToString(u8"caf\u00e9"), "caf\xC3\xA9");
}

TEST(Decoder, DecodesAndFormatsIntel) {
    struct Case {
        std::vector<u8> bytes;
        u64 address;
        u8 length;
        const char* text;
    };
    // Relative targets are printed as absolute addresses: the call at 0x1000 is 5 bytes long with
    // displacement 0, so it shows 0x1005.
    const Case cases[] = {
        {{0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}, 0, 9, "mov rax, gs:[0x0000000000000000]"},
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, 0x1000, 5, "call 0x0000000000001005"},
        {{0xF3, 0x48, 0x0F, 0xBD, 0xC1}, 0, 5, "lzcnt rax, rcx"},
        {{0xC3}, 0, 1, "ret"},
    };
    auto* decoder = Common::Decoder::Instance();
    EXPECT_EQ(decoder, Common::Decoder::Instance());
    for (const auto& c : cases) {
        std::vector<u8> code = c.bytes;
        // Padding with one-byte NOPs to 15, the longest x86 instruction, keeps the decoder inside
        // the vector and shows that it stops at the right length.
        code.resize(15, 0x90);
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        ASSERT_TRUE(ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands, code.data())));
        EXPECT_EQ(inst.length, c.length);
        EXPECT_EQ(decoder->disassembleInst(inst, operands, c.address), c.text);
    }
    const u8 invalid[] = {0xFF, 0xFF};
    const u8 truncated[] = {0x48, 0x8B};
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // Zydis failure codes have the top bit set, so they are negative as an s32. The first input
    // names an undefined opcode, the second ends before its operand byte.
    EXPECT_LT(static_cast<s32>(decoder->decodeInstruction(inst, operands, invalid, 2)), 0);
    EXPECT_LT(static_cast<s32>(decoder->decodeInstruction(inst, operands, truncated, 2)), 0);
}

TEST(ErrorText, SystemTextsAndFallback) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    EXPECT_EQ(Common::NativeErrorToString(123456), "(strerror_r failed to format error)");
    EXPECT_EQ(Common::NativeErrorToString(-1), "(strerror_r failed to format error)");
    // Nothing may come between this and the next call that could change errno, which the message
    // is built from.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), std::strerror(EACCES));
}

} // namespace
