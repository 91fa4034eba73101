#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <utility>

#include "video_core/renderer_vulkan/device/corvane_to_vk.h"

namespace {

using namespace Vulkan::CorvaneToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

TEST(CorvaneToVK, SurfaceFormats) {
    struct Case {
        DataFormat df;
        NumberFormat nf;
        vk::Format expected;
    };
    // TrySurfaceFormat answers eUndefined for a pair without a host format, even for raw values
    // such as 63/15, and does not stop the process. SnormNz shares the host format of plain Snorm.
    const Case cases[] = {
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, vk::Format::eR8G8B8A8Srgb},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::Format10_11_11, NumberFormat::Float, vk::Format::eB10G11R11UfloatPack32},
        {DataFormat::Format10_10_10_2, NumberFormat::Unorm, vk::Format::eUndefined},
        {DataFormat::Format8, NumberFormat::Uscaled, vk::Format::eUndefined},
        {DataFormat::FormatBc6, NumberFormat::Snorm, vk::Format::eBc6HSfloatBlock},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, vk::Format::eB4G4R4A4UnormPack16},
        {DataFormat::Format5_9_9_9, NumberFormat::Float, vk::Format::eE5B9G9R9UfloatPack32},
        {DataFormat::FormatBc7, NumberFormat::Srgb, vk::Format::eBc7SrgbBlock},
        {DataFormat::Format32_32_32, NumberFormat::Float, vk::Format::eR32G32B32Sfloat},
        {DataFormat::Format32, NumberFormat::Unorm, vk::Format::eUndefined},
        {DataFormat::Format8_24, NumberFormat::Uint, vk::Format::eUndefined},
        {DataFormat(63), NumberFormat(15), vk::Format::eUndefined},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrySurfaceFormat(c.df, c.nf), c.expected) << u32(c.df) << "/" << u32(c.nf);
    }
    // SurfaceFormat accepts FormatInvalid and returns eUndefined for it, whereas an unlisted pair
    // such as Format10_10_10_2 with Unorm ends the process, as the death test below shows.
    EXPECT_EQ(SurfaceFormat(DataFormat::FormatInvalid, NumberFormat::Float),
              vk::Format::eUndefined);

    // 80 rows, no pair twice; of all 64 x 16 pairs only the 67 listed outside FormatInvalid
    // have a host format.
    ASSERT_EQ(SurfaceFormats().size(), 80u);
    std::set<std::pair<u32, u32>> pairs;
    for (const auto& row : SurfaceFormats()) {
        // emplace reports false in second when the pair is already in the set, so a repeated row
        // fails here.
        EXPECT_TRUE(pairs.emplace(row.data_format, row.number_format).second);
    }
    int with_host_format = 0;
    for (u32 df = 0; df < 64; ++df) {
        for (u32 nf = 0; nf < 16; ++nf) {
            // The comparison adds 0 or 1 to the count. This has to be the Try variant, because
            // SurfaceFormat would end the process at the first unlisted pair.
            with_host_format += TrySurfaceFormat(DataFormat(df), NumberFormat(nf)) !=
                                vk::Format::eUndefined;
        }
    }
    EXPECT_EQ(with_host_format, 67);
    EXPECT_EQ(DepthFormats().size(), 6u);
}

TEST(CorvaneToVK, DepthFormats) {
    using Z = AmdGpu::DepthBuffer::ZFormat;
    using S = AmdGpu::DepthBuffer::StencilFormat;
    // Stencil without depth still yields a combined format, here the one with 32-bit float depth,
    // so the stencil part is not lost.
    EXPECT_EQ(DepthFormat(Z::Invalid, S::Stencil8), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(Z::Z16, S::Stencil8), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(Z::Z32Float, S::Invalid), vk::Format::eD32Sfloat);
}

// A count the device lacks is drawn with the nearest smaller one it has, told once per count.
TEST(CorvaneToVK, SampleCounts) {
    using S = vk::SampleCountFlagBits;
    testing::internal::CaptureStderr();
    EXPECT_EQ(NumSamples(8, S::e1 | S::e2 | S::e4), S::e4);
    EXPECT_EQ(NumSamples(16, S::e1), S::e1);
    EXPECT_EQ(NumSamples(1, {}), S::e1);
    EXPECT_EQ(NumSamples(4, S::e1 | S::e4), S::e4);
    EXPECT_EQ(NumSamples(2, S::e1 | S::e4), S::e1);
    EXPECT_EQ(NumSamples(2, S::e1 | S::e4), S::e1);
    EXPECT_EQ(NumSamples(8, S::e1 | S::e4), S::e4);
    EXPECT_EQ(RawNumSamples(16), S::e16);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(SampleCountFallbackText(8, 4)), 1u) << log;
    EXPECT_EQ(count(SampleCountFallbackText(16, 1)), 1u) << log;
    EXPECT_EQ(count(SampleCountFallbackText(2, 1)), 1u) << log;
    EXPECT_EQ(count(SampleCountFallbackText(4, 2)), 0u) << log;
}

TEST(CorvaneToVK, EnumerationMaps) {
    using AmdGpu::BlendControl, AmdGpu::ColorControl, AmdGpu::CompSwizzle, AmdGpu::StencilFunc,
        AmdGpu::CompareFunc;
    // Guest values 4 and 2 both become eReplace, so the mapping cannot be reversed. Value 12 has
    // no Vulkan counterpart and falls back to eKeep.
    EXPECT_EQ(StencilOp(StencilFunc(4)), vk::StencilOp::eReplace);
    EXPECT_EQ(StencilOp(StencilFunc(2)), vk::StencilOp::eReplace);
    EXPECT_EQ(StencilOp(StencilFunc(12)), vk::StencilOp::eKeep);
    EXPECT_EQ(StencilOp(StencilFunc(9)), vk::StencilOp::eDecrementAndWrap);
    EXPECT_EQ(CompareOp(CompareFunc(6)), vk::CompareOp::eGreaterOrEqual);
    EXPECT_EQ(DepthCompare(AmdGpu::DepthCompare(3)), vk::CompareOp::eLessOrEqual);
    EXPECT_EQ(CullMode(AmdGpu::CullMode(3)), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(FrontFace(AmdGpu::FrontFace(1)), vk::FrontFace::eClockwise);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode(1)), vk::PolygonMode::eLine);
    EXPECT_EQ(PrimitiveType(AmdGpu::PrimitiveType(17)), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(PrimitiveType(AmdGpu::PrimitiveType(20)), vk::PrimitiveTopology::eTriangleStrip);
    EXPECT_EQ(PrimitiveType(AmdGpu::PrimitiveType(13)),
              vk::PrimitiveTopology::eTriangleStripWithAdjacency);
    // Culling is decided by the guest type and not by the topology it maps to: 17 becomes a patch
    // list and is not culled, while 19 is.
    EXPECT_TRUE(IsPrimitiveCulled(AmdGpu::PrimitiveType(19)));
    EXPECT_FALSE(IsPrimitiveCulled(AmdGpu::PrimitiveType(17)));
    EXPECT_FALSE(IsPrimitiveCulled(AmdGpu::PrimitiveType(0)));
    using BF = BlendControl::BlendFactor;
    EXPECT_EQ(BlendFactor(BF(13)), vk::BlendFactor::eConstantColor);
    EXPECT_EQ(BlendFactor(BF(18)), vk::BlendFactor::eOneMinusSrc1Alpha);
    EXPECT_EQ(BlendFactor(BF(10)), vk::BlendFactor::eSrcAlphaSaturate);
    // Dual-source factors are those that read the second colour output, like 18 above; 19, the
    // next value, is already outside that group.
    EXPECT_TRUE(IsDualSourceBlendFactor(BF(15)));
    EXPECT_FALSE(IsDualSourceBlendFactor(BF(19)));
    EXPECT_EQ(BlendOp(BlendControl::BlendFunc(4)), vk::BlendOp::eReverseSubtract);
    using LO = ColorControl::LogicOp;
    EXPECT_EQ(LogicOp(LO(0x99)), vk::LogicOp::eEquivalent);
    // 0x5A has no exact Vulkan operation. eXor is the closest one, and the Warnings test checks
    // that the substitution is logged.
    EXPECT_EQ(LogicOp(LO(0x5A)), vk::LogicOp::eXor);
    EXPECT_EQ(LogicOp(LO(0x33)), vk::LogicOp::eCopyInverted);
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode(6)), vk::SamplerAddressMode::eClampToBorder);
    // Modes 6 and 4 both end as eClampToBorder, but only 6 is an exact match; 4 also logs a
    // warning.
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode(4)), vk::SamplerAddressMode::eClampToBorder);
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode(7)), vk::SamplerAddressMode::eMirrorClampToEdge);
    EXPECT_EQ(Filter(AmdGpu::Filter(3)), vk::Filter::eLinear);
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter(1)), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor(3)), vk::BorderColor::eFloatCustomEXT);
    // The four entries are in red, green, blue, alpha order, and Zero and One become constants
    // instead of channel reads.
    const auto mapping = ComponentMapping({CompSwizzle::Blue, CompSwizzle::Zero,
                                           CompSwizzle::One, CompSwizzle::Alpha});
    EXPECT_EQ(mapping, (vk::ComponentMapping{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eZero,
                                             vk::ComponentSwizzle::eOne,
                                             vk::ComponentSwizzle::eA}));
}

TEST(CorvaneToVK, Warnings) {
    using AmdGpu::ColorControl, AmdGpu::StencilFunc;
    // The return values are dropped because only the log text matters here. Capture must begin
    // before the first call and end before the checks.
    testing::internal::CaptureStderr();
    LogicOp(ColorControl::LogicOp(0x5A));
    ClampMode(AmdGpu::ClampMode(6));
    ClampMode(AmdGpu::ClampMode(4));
    StencilOp(StencilFunc(11));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Render.Vulkan] <Warning>"), std::string::npos);
    EXPECT_NE(err.find("Unimplemented logic op 0x5a, using closest equivalent"),
              std::string::npos);
    EXPECT_NE(err.find("Unimplemented clamp mode 4, using closest equivalent."),
              std::string::npos);
    // An exact match must stay quiet. This check fails if mode 6 is ever routed through the same
    // fallback as mode 4.
    EXPECT_EQ(err.find("clamp mode 6"), std::string::npos);
    EXPECT_NE(err.find("Unsupported bitwise stencil op 11, using Keep."), std::string::npos);
}

// EXPECT_EXIT needs both the exit code and a match in the child's stderr. GoogleTest runs suites
// whose name ends in DeathTest ahead of the others.
TEST(CorvaneToVKDeathTest, RejectsGuestValuesOutsideTheirDomain) {
    using AmdGpu::BlendControl, AmdGpu::ColorControl, AmdGpu::CompSwizzle, AmdGpu::StencilFunc,
        AmdGpu::DepthBuffer;
    const auto code = testing::ExitedWithCode(23);
    // The message prints the operation in decimal, 0x5B = 91, unlike the warning for 0x5A, which
    // prints hexadecimal.
    EXPECT_EXIT(LogicOp(ColorControl::LogicOp(0x5B)), code, "Unknown logic op 91");
    EXPECT_EXIT(BlendFactor(BlendControl::BlendFactor(11)), code, "Unknown blend factor: 11");
    EXPECT_EXIT(BlendOp(BlendControl::BlendFunc(5)), code, "Unknown blend op: 5");
    EXPECT_EXIT(PrimitiveType(AmdGpu::PrimitiveType(18)), code,
                "Unimplemented primitive type: 18");
    EXPECT_EXIT(IsPrimitiveCulled(AmdGpu::PrimitiveType(7)), code, "Unreachable code!");
    EXPECT_EXIT(StencilOp(StencilFunc(16)), code, "Unreachable code!");
    EXPECT_EXIT(ComponentSwizzle(CompSwizzle(2)), code, "Unreachable code!");
    // Sample counts must be powers of two, so 3 is refused both by the raw conversion and by the
    // one that looks at the supported counts.
    EXPECT_EXIT(RawNumSamples(3), code, "Unreachable code!");
    EXPECT_EXIT(NumSamples(3, vk::SampleCountFlagBits::e1), code, "Unreachable code!");
    EXPECT_EXIT(SurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm), code,
                "Assertion Failed!\nUnknown data_format=8 and num_format=0");
    EXPECT_EXIT(DepthFormat(DepthBuffer::ZFormat(2), DepthBuffer::StencilFormat(0)), code,
                "Unknown z_format=2 and stencil_format=0");
}

// Colour-buffer info register: data format, number type and component swap.
AmdGpu::ColorBuffer MakeColorBuffer(u32 df, u32 number_type, u32 swap, u32 w0, u32 w1 = 0) {
    AmdGpu::ColorBuffer cb{};
    // Data format starts at bit 2, number type at bit 8 and swap at bit 11: 10, 0 and 1 give 0x28
    // | 0x800 = 0x828. Nothing is masked, so a data format above 63 or a number type above 7 would
    // spill into the next field.
    cb.info = (df << 2) | (number_type << 8) | (swap << 11);
    cb.clear_word0 = w0;
    cb.clear_word1 = w1;
    return cb;
}

// Reads the four colour words without conversion, so integer clears and untouched zero values can
// be compared exactly.
std::array<u32, 4> Bits(const vk::ClearValue& value) {
    return {value.color.uint32[0], value.color.uint32[1], value.color.uint32[2],
            value.color.uint32[3]};
}

TEST(CorvaneToVK, ClearValues) {
    {
        // The bytes of 0x80FF4000 from the lowest up are 0x00, 0x40, 0xFF and 0x80, or 0, 0.251, 1
        // and 0.502. Swap 1 exchanges the first and third, which puts 1 in front.
        const auto v = ColorBufferClearValue(MakeColorBuffer(10, 0, 1, 0x80FF4000));
        EXPECT_FLOAT_EQ(v.color.float32[0], 1.0f);
        EXPECT_NEAR(v.color.float32[1], 0.251f, 1e-3);
        EXPECT_FLOAT_EQ(v.color.float32[2], 0.0f);
        EXPECT_NEAR(v.color.float32[3], 0.502f, 1e-3);
    }
    // The first clear word fills the first three channels and the second word fills only alpha,
    // hence 7, 7, 7, 9.
    EXPECT_EQ(Bits(ColorBufferClearValue(MakeColorBuffer(14, 4, 0, 7, 9))),
              (std::array<u32, 4>{7, 7, 7, 9}));
    // A one-channel format takes the whole word as is and leaves the other channels, alpha
    // included, at zero.
    EXPECT_EQ(Bits(ColorBufferClearValue(MakeColorBuffer(1, 4, 0, 0x12345678))),
              (std::array<u32, 4>{0x12345678, 0, 0, 0}));
    {
        // 5_6_5 swaps the first and third entries: blue field first, alpha zero.
        const auto v = ColorBufferClearValue(MakeColorBuffer(16, 0, 0, 0xF800 | 0x1F));
        EXPECT_FLOAT_EQ(v.color.float32[0], 1.0f);
        EXPECT_FLOAT_EQ(v.color.float32[1], 0.0f);
        EXPECT_FLOAT_EQ(v.color.float32[2], 1.0f);
        EXPECT_FLOAT_EQ(v.color.float32[3], 0.0f);
    }
    {
        // With both outer fields full, the case above cannot show which is which. Here only the
        // top five bits are set, 0x8000 >> 11 = 16, and they must land in the first entry as
        // 16/31.
        const auto v = ColorBufferClearValue(MakeColorBuffer(16, 0, 0, 0x8000));
        EXPECT_FLOAT_EQ(v.color.float32[0], 16.0f / 31.0f);
        EXPECT_FLOAT_EQ(v.color.float32[2], 0.0f);
    }
    {
        // Half floats: 1.0 and -2.0, and edge values of unorm and snorm halves.
        const auto f = ColorBufferClearValue(MakeColorBuffer(5, 7, 0, 0xC0003C00));
        // The low half is the first channel: 0x3C00 is 1.0 and 0xC000 is -2.0.
        EXPECT_EQ(f.color.float32[0], 1.0f);
        EXPECT_EQ(f.color.float32[1], -2.0f);
        const auto u = ColorBufferClearValue(MakeColorBuffer(5, 0, 0, 0x0000FFFF));
        EXPECT_EQ(u.color.float32[0], 1.0f);
        const auto s = ColorBufferClearValue(MakeColorBuffer(5, 1, 0, 0x80007FFF));
        EXPECT_EQ(s.color.float32[0], 1.0f);
        // The result is not clamped to -1: 0x8000 is -32768, and -32768 / 32767 = -1.0000305.
        EXPECT_NEAR(s.color.float32[1], -1.0000305f, 1e-6);
    }
    {
        // 10_11_11: 1.0 in each small-float field.
        const u32 w0 = 0x3C0 | (0x3C0u << 11) | (0x1E0u << 22);
        // An exponent equal to the bias of 15 with an empty mantissa means 1.0. Six mantissa bits
        // give 15 << 6 = 0x3C0, and the 10-bit field with five gives 15 << 5 = 0x1E0.
        const auto v = ColorBufferClearValue(MakeColorBuffer(6, 7, 0, w0));
        EXPECT_EQ(v.color.float32[0], 1.0f);
        EXPECT_EQ(v.color.float32[1], 1.0f);
        EXPECT_EQ(v.color.float32[2], 1.0f);
    }
    {
        // 8_8_8_8 Srgb converts like Unorm; snorm -128 is slightly below -1.
        const auto v = ColorBufferClearValue(MakeColorBuffer(10, 6, 0, 0x000000FF));
        EXPECT_EQ(v.color.float32[0], 1.0f);
        // 0x80 is read as the signed byte -128, and -128 / 127 = -1.0078740.
        const auto s = ColorBufferClearValue(MakeColorBuffer(10, 1, 0, 0x00000080));
        EXPECT_NEAR(s.color.float32[0], -1.0078740f, 1e-6);
    }
}

TEST(CorvaneToVK, UnsupportedClearValuesLogAndKeepStart) {
    // An unsupported number type or format is no reason to exit here: an error is logged and the
    // clear value stays all zero, although the clear word has bits set.
    testing::internal::CaptureStderr();
    const auto srgb16 = ColorBufferClearValue(MakeColorBuffer(2, 6, 0, 0xFFFF));
    const auto unnamed = ColorBufferClearValue(MakeColorBuffer(15, 0, 0, 0xFFFFFFFF));
    const auto unnamed2 = ColorBufferClearValue(MakeColorBuffer(27, 4, 3, 0xFFFFFFFF));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Bits(srgb16), (std::array<u32, 4>{0, 0, 0, 0}));
    EXPECT_EQ(Bits(unnamed), (std::array<u32, 4>{0, 0, 0, 0}));
    EXPECT_EQ(Bits(unnamed2), (std::array<u32, 4>{0, 0, 0, 0}));
    EXPECT_NE(err.find("<Error>"), std::string::npos);
    EXPECT_NE(err.find("Unsupported number type Srgb for format Format16"), std::string::npos);
    // 15 and 27 have no format name, so the message shows the raw number, unlike Format16 above.
    EXPECT_NE(err.find("Unsupported color buffer format: DataFormat(15)"), std::string::npos);
    EXPECT_NE(err.find("Unsupported color buffer format: DataFormat(27)"), std::string::npos);
}

TEST(ColorBufferSwizzle, AdjustsByFormat) {
    using enum AmdGpu::CompSwizzle;
    struct Case {
        u32 df;
        u32 swap;
        AmdGpu::CompMapping expected;
    };
    // The format adjusts what the swap field selects: df 8 with swap 0 yields the same reversed
    // order as df 10 with swap 2. Slots beyond the format's channels read Zero, so df 7 ends in
    // Zero.
    const Case cases[] = {
        {10, 2, {Alpha, Blue, Green, Red}},
        {1, 3, {Red, Zero, Zero, Zero}},   // alpha becomes red for one-channel formats
        {8, 0, {Alpha, Blue, Green, Red}}, // 10_10_10_2 reversed
        {19, 0, {Green, Blue, Alpha, Red}},
        {7, 1, {Alpha, Green, Red, Zero}},
        {15, 3, {Zero, Zero, Zero, Zero}}, // no components: harmless all-zero mapping
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeColorBuffer(c.df, 0, c.swap, 0).Swizzle(), c.expected) << c.df;
    }
}

} // namespace
