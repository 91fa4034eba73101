/*
 * Tests the shader functions that convert between f32 and unsigned small floats with 5 or 6
 * mantissa bits, by running them on a Vulkan device. RunMap wraps a conversion in a compute module
 * that maps a buffer of words, and Decode and Encode are the CPU references. One test sends all
 * codes through decoding and back; the other encodes a wide set of floats. Values travel as raw
 * bits, so NaNs, infinities and signed zeros can be compared exactly.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/small_float_functions.h"
#include "support/sample_modules.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using TestSupport::ComputeBuffer;
using TestSupport::MapTypes;

// Decodes an unsigned small float (5-bit exponent, bias 15) to the f32 the GPU should give.
f32 Decode(u32 v, u32 mb) {
    const u32 e = (v >> mb) & 31;
    const u32 f = v & ((1u << mb) - 1);
    // Subnormal codes have no implied leading 1: with mb = 6, code 1 is 1 * 2^-20.
    if (e == 0) {
        return std::ldexp(static_cast<f32>(f), -14 - static_cast<int>(mb));
    }
    // f goes into the low f32 mantissa bits unshifted: 0 gives infinity, and with mb = 6 code
    // 0x7C1 gives 0x7F800001.
    if (e == 31) {
        return std::bit_cast<f32>(f | 0x7F800000u);
    }
    return std::ldexp(1.0f + static_cast<f32>(f) / static_cast<f32>(1u << mb),
                      static_cast<int>(e) - 15);
}

// Encodes by searching the finite codes for the nearest one, ties to the even code; values past
// the largest finite code give the largest finite code.
u32 Encode(f32 x, u32 mb) {
    // The sign is tested first, so negative infinity and NaNs with the sign bit also become 0.
    if (std::signbit(x) || x == 0.0f) {
        return 0;
    }
    if (std::isnan(x)) {
        return (31u << mb) | 1;
    }
    if (std::isinf(x)) {
        return 31u << mb;
    }
    // For mb = 6 this is 0x7BF, worth 65024; larger finite inputs such as 65535 stop there instead
    // of becoming infinity.
    const u32 last = (31u << mb) - 1;
    const double value = x;
    if (value >= Decode(last, mb)) {
        return last;
    }
    u32 lo = 0;
    u32 hi = last;
    // Finite codes rise with their values, so Decode(lo) <= value < Decode(hi) holds throughout,
    // and lo and hi end as neighbours.
    while (hi - lo > 1) {
        const u32 mid = (lo + hi) / 2;
        (Decode(mid, mb) <= value ? lo : hi) = mid;
    }
    const double below = value - Decode(lo, mb);
    const double above = Decode(hi, mb) - value;
    if (below != above) {
        return below < above ? lo : hi;
    }
    // Neighbouring codes differ in parity, so exactly one is even: 1 + 1/128 lies midway between
    // 0x3C0 and 0x3C1 and gives 0x3C0.
    return (lo & 1) == 0 ? lo : hi;
}

struct Format {
    u32 mantissa_bits;
    const char* name;
};
constexpr std::array<Format, 2> Formats{{{6, "uf11"}, {5, "uf10"}}};

std::vector<u32> RunMap(std::span<const u32> in, bool to_small, u32 mb) {
    // The first callback sets this and the second calls it, so the definition has to be built
    // first.
    Id function;
    const auto words = TestSupport::BuildMapModule(
        [&](ModuleBuilder& m, const MapTypes& t) {
            Id label;
            const SmallFloatTypes types{t.f32, t.u32, t.i32, t.bool_type};
            function = to_small ? DefineFloat32ToUfloatM5(m, types, mb, "f32_to_uf", label)
                                : DefineUfloatM5ToFloat32(m, types, mb, "uf_to_f32", label);
        },
        [&](ModuleBuilder& m, const MapTypes& t, Id value) {
            if (to_small) {
                return m.OpFunctionCall(t.u32, function, m.OpBitcast(t.f32, value));
            }
            return m.OpBitcast(t.u32, m.OpFunctionCall(t.f32, function, value));
        });
    EXPECT_EQ(TestSupport::Validate(words), "");
    std::array buffers{ComputeBuffer::Of(in), ComputeBuffer::Zeroed<u32>(in.size())};
    // The dispatch count is in.size() / 8 rounded down, so callers must pass a multiple of 8.
    const std::string error =
        TestSupport::VulkanCompute::Get().Run(words, buffers, {}, static_cast<u32>(in.size() / 8));
    EXPECT_EQ(error, "");
    return buffers[1].As<u32>();
}

TEST(SmallFloatVulkan, EveryCodeDecodesAndEncodesBack) {
    for (const Format& format : Formats) {
        const u32 mb = format.mantissa_bits;
        std::vector<u32> codes(32u << mb);
        for (u32 i = 0; i < codes.size(); ++i) {
            codes[i] = i;
        }
        const auto decoded = RunMap(codes, false, mb);
        ASSERT_EQ(decoded.size(), codes.size());
        for (u32 v : codes) {
            EXPECT_EQ(decoded[v], std::bit_cast<u32>(Decode(v, mb))) << format.name << " " << v;
        }
        const auto encoded = RunMap(decoded, true, mb);
        for (u32 v : codes) {
            // NaN payloads do not survive: each NaN encodes to the single code (31 << mb) | 1,
            // 0x7C1 for mb = 6.
            const bool nan = (v >> mb) == 31 && (v & ((1u << mb) - 1)) != 0;
            EXPECT_EQ(encoded[v], nan ? (31u << mb) | 1 : v) << format.name << " " << v;
        }
    }
}

TEST(SmallFloatVulkan, EncodingRoundsToNearestEvenAndSaturates) {
    std::vector<u32> inputs;
    // A sweep over the whole f32 range, plus each code's midpoints and neighbours.
    for (u64 bits = 0; bits <= 0xFFFFFFFFull; bits += 65521) {
        // bits is a u64 because a u32 would wrap and never pass 0xFFFFFFFF.
        inputs.push_back(static_cast<u32>(bits));
    }
    for (u32 v = 0; v < (31u << 6); ++v) {
        const f32 a = Decode(v, 6);
        const f32 b = Decode(v + 1, 6);
        // Exact in f32, so mid is a true tie and its neighbours fall just either side. For the
        // last code b is infinity, and so is mid.
        const f32 mid = static_cast<f32>((static_cast<double>(a) + b) / 2);
        for (const f32 x : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
            inputs.push_back(std::bit_cast<u32>(x));
        }
    }
    for (const f32 x : {0.0f, -0.0f, -1.0f, 1.0f, 65024.0f, 65535.0f, 65536.0f, 1e30f,
                        std::numeric_limits<f32>::max(), std::numeric_limits<f32>::infinity(),
                        -std::numeric_limits<f32>::infinity(),
                        std::numeric_limits<f32>::quiet_NaN(), 6.1e-5f, 1e-7f, 1e-40f}) {
        inputs.push_back(std::bit_cast<u32>(x));
    }
    while (inputs.size() % 8 != 0) {
        inputs.push_back(0);
    }
    for (const Format& format : Formats) {
        const u32 mb = format.mantissa_bits;
        const auto out = RunMap(inputs, true, mb);
        u32 failures = 0;
        for (size_t i = 0; i < inputs.size() && failures < 10; ++i) {
            const f32 x = std::bit_cast<f32>(inputs[i]);
            const u32 expected = Encode(x, mb);
            if (out[i] != expected) {
                ++failures;
                ADD_FAILURE() << format.name << " of " << x << " (0x" << std::hex << inputs[i]
                              << ") gave 0x" << out[i] << ", expected 0x" << expected;
            }
        }
    }
    // The fixed points of the format description.
    const std::array<u32, 4> fixed{std::bit_cast<u32>(-0.0f), std::bit_cast<u32>(-2.0f),
                                   std::bit_cast<u32>(1.0f),
                                   std::bit_cast<u32>(std::numeric_limits<f32>::infinity())};
    std::vector<u32> padded(fixed.begin(), fixed.end());
    // RunMap would dispatch nothing for four words, since 4 / 8 is 0.
    padded.resize(8, 0);
    const auto out = RunMap(padded, true, 6);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    // 1.0 has the biased exponent 15 and no fraction; infinity has exponent 31, and 31 << 6 =
    // 0x7C0.
    EXPECT_EQ(out[2], 15u << 6);
    EXPECT_EQ(out[3], 0x7C0u);
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
