/*
 * Pins the constants that the FSR passes hand to their shaders, the float to half conversion used
 * in packing, and the message and exit code of a failed Vulkan check. The constants are compared
 * as raw 32-bit words, so a change in rounding shows up as well as a change in formula. The
 * conversion is swept over every float exponent with both signs, and the check's failures run as
 * death tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"

namespace {

using Vulkan::HostPasses::EasuConstants;
using Vulkan::HostPasses::FloatToHalfTruncate;
using Vulkan::HostPasses::FsrConstants;
using Vulkan::HostPasses::RcasConstants;
using Words = std::array<u32, 4>;

float F(u32 bits) {
    return std::bit_cast<float>(bits);
}

TEST(FsrConstants, EasuIsTheSinglePrecisionSetup) {
    struct Case {
        u32 iw, ih, ow, oh;
        Words const0, const1, const2, const3;
    };
    const Case cases[] = {
        {1280, 720, 1920, 1080,
         {0x3F2AAAAB, 0x3F2AAAAA, 0xBE2AAAAA, 0xBE2AAAAC},
         {0x3A4CCCCD, 0x3AB60B61, 0x3A4CCCCD, 0xBAB60B61},
         {0xBA4CCCCD, 0x3B360B61, 0x3A4CCCCD, 0x3B360B61},
         {0x00000000, 0x3BB60B61, 0, 0}},
        {1920, 1080, 1920, 1080,
         {0x3F800000, 0x3F800000, 0x00000000, 0x00000000},
         {0x3A088889, 0x3A72B9D6, 0x3A088889, 0xBA72B9D6},
         {0xBA088889, 0x3AF2B9D6, 0x3A088889, 0x3AF2B9D6},
         {0x00000000, 0x3B72B9D6, 0, 0}},
        {1366, 768, 3840, 2160,
         {0x3EB62223, 0x3EB60B60, 0xBEA4EEEE, 0xBEA4FA50},
         {0x3A3FE803, 0x3AAAAAAB, 0x3A3FE803, 0xBAAAAAAB},
         {0xBA3FE803, 0x3B2AAAAB, 0x3A3FE803, 0x3B2AAAAB},
         {0x00000000, 0x3BAAAAAB, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " -> " << c.ow << "x" << c.oh);
        const FsrConstants k = EasuConstants(c.iw, c.ih, c.ow, c.oh, false);
        EXPECT_EQ(k.const0, c.const0);
        EXPECT_EQ(k.const1, c.const1);
        EXPECT_EQ(k.const2, c.const2);
        EXPECT_EQ(k.const3, c.const3);
        EXPECT_EQ(k.sample, (Words{0, 0, 0, 0}));
    }
    // The last argument sets the first word of sample. The ratio and offset are read back as
    // floats here, with a tolerance.
    const FsrConstants k = EasuConstants(1280, 720, 1920, 1080, true);
    EXPECT_NEAR(F(k.const0[0]), 0.6666667f, 1e-7f);
    EXPECT_NEAR(F(k.const0[2]), -0.1666667f, 1e-7f);
    EXPECT_EQ(k.sample, (Words{1, 0, 0, 0}));
}

// The first word is 2 to the power of minus the attenuation: 0 gives 1.0 and 2 gives 0.25. The
// second holds that value as a half in both its upper and lower 16 bits, so 0.25 becomes
// 0x34003400.
TEST(FsrConstants, RcasSharpnessAndItsPackedHalf) {
    struct Case {
        float attenuation;
        Words const0;
    };
    const Case cases[] = {
        {0.0f, {0x3F800000, 0x3C003C00, 0, 0}},
        {0.25f, {0x3F5744FD, 0x3ABA3ABA, 0, 0}},
        {2.0f, {0x3E800000, 0x34003400, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attenuation);
        const FsrConstants k = RcasConstants(c.attenuation, false);
        EXPECT_EQ(k.const0, c.const0);
        EXPECT_EQ(k.const1, (Words{}));
        EXPECT_EQ(k.sample[0], 0u);
    }
    EXPECT_EQ(RcasConstants(0.0f, true).sample, (Words{1, 0, 0, 0}));
}

// Truncation: the half is the largest one not above the value's magnitude, read through the
// compiler's own half type.
TEST(FsrConstants, HalfConversionTruncatesAndClamps) {
    const auto half_value = [](u16 bits) { return float(std::bit_cast<_Float16>(bits)); };
    // The fixed seed makes a failing value reproducible.
    std::mt19937 rng{51};
    std::uniform_int_distribution<u32> mantissa{0, 0x7FFFFF};
    for (u32 exponent = 0; exponent < 256; ++exponent) {
        for (u32 sign = 0; sign < 2; ++sign) {
            for (int n = 0; n < 64; ++n) {
                // The first sample of each exponent has a zero mantissa, which covers both zeros,
                // exact powers of two and the infinities. The random ones at exponent 255 are
                // almost all NaNs.
                const u32 bits = (sign << 31) | (exponent << 23) | (n == 0 ? 0 : mantissa(rng));
                const float value = F(bits);
                const u16 half = FloatToHalfTruncate(value);
                SCOPED_TRACE(testing::Message() << std::hex << bits << " -> " << half);
                ASSERT_EQ(half >> 15, sign);
                const u16 magnitude = half & 0x7FFF;
                // 65504 is the largest finite half, 0x7BFF. Exponent 255 needs its own test
                // because a NaN compares false with everything.
                if (exponent == 255 || std::fabs(value) >= 65504.0f) {
                    ASSERT_EQ(magnitude, 0x7BFF);
                    continue;
                }
                ASSERT_LE(half_value(magnitude), std::fabs(value));
                // Adding one to the bits gives the next larger half, also across the step from
                // subnormal to normal. Below 65504 the result stays finite, so together the two
                // checks allow exactly one answer.
                ASSERT_GT(half_value(static_cast<u16>(magnitude + 1)), std::fabs(value));
            }
        }
    }
    EXPECT_EQ(FloatToHalfTruncate(-0.0f), 0x8000);
    EXPECT_EQ(FloatToHalfTruncate(std::numeric_limits<float>::infinity()), 0x7BFF);
    EXPECT_EQ(FloatToHalfTruncate(-65536.0f), 0xFBFF);
    EXPECT_EQ(FloatToHalfTruncate(F(0x33800000)), 0x0001); // 2^-24, the smallest subnormal
    // One float step below the smallest subnormal; rounding to nearest would give 0x0001 here.
    EXPECT_EQ(FloatToHalfTruncate(F(0x337FFFFF)), 0x0000);
}

TEST(CheckDeathTest, NamesTheFailedActionAndTheResult) {
    // Success must return normally, with or without an action name, or the test would end here.
    Vulkan::Check<"create pp sampler">(vk::Result::eSuccess);
    Vulkan::Check(vk::Result::eSuccess);
    const auto stops = testing::ExitedWithCode(23);
    EXPECT_EXIT(Vulkan::Check<"create pp sampler">(vk::Result::eErrorOutOfDeviceMemory), stops,
                "Assertion Failed!\nFailed to create pp sampler: "
                "vk::Result=ErrorOutOfDeviceMemory");
    // A value without a name is printed as unsigned hex: -123456 is fffe1dc0. The parentheses are
    // escaped because the expected text is a regular expression.
    EXPECT_EXIT(Vulkan::Check<"fsp pipeline layout">(vk::Result(-123456)), stops,
                "Failed to fsp pipeline layout: vk::Result=invalid \\( fffe1dc0 \\)");
    EXPECT_EXIT(Vulkan::Check(vk::Result::eErrorDeviceLost), stops,
                "Assertion Failed!\nvk::Result=ErrorDeviceLost");
}

} // namespace
