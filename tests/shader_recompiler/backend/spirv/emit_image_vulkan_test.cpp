/*
 * Builds one compute program by hand that fetches, samples, gathers, queries and stores, runs it
 * on a Vulkan device and compares the results with values worked out on the CPU. The resources are
 * described first, then the IR is built, emitted, validated and run. Texel fills the sampled
 * texture and, through Unorm, also gives the expected results, so both sides share one formula.
 * Each of the 16 invocations leaves five words in the output buffer and changes one texel of the
 * storage image.
 */
#include <bit>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::ComputeBuffer;
using TestSupport::ComputeImage;
using TestSupport::ComputeProgram;

constexpr u32 Size = 4;

// Texel (1, 2) gives red 70, green 120, blue 95 and alpha 255. With x and y below 4 the largest
// colour channel is 190, so no sum carries into the next byte.
u32 Texel(u32 x, u32 y) {
    // Four distinct bytes per texel: red, green, blue, alpha.
    return (x * 60 + 10) | (y * 50 + 20) << 8 | ((x + y) * 30 + 5) << 16 | 0xFFu << 24;
}

// Channel 0 is the lowest byte; channel 1 of texel (1, 2) gives 120 / 255.
f32 Unorm(u32 texel, u32 channel) {
    return static_cast<f32>((texel >> (8 * channel)) & 0xFF) / 255.0f;
}

// A sampled RGBA8 texture read by fetch, sampling and gather, and a storage R32 image read and
// written back; invocation n works on texel (n % 4, n / 4).
TEST(ImageVulkan, FetchSampleGatherQueryAndStorage) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    ComputeProgram p{1, 5};
    ImageResource sampled{};
    sampled.descriptor_words[1] = (10u << 20) | (0u << 26); // Format8_8_8_8, Unorm
    sampled.descriptor_words[3] = 9u << 28;                 // 2D
    // The order of the two pushes matters: the image instructions below name a resource by its
    // index, and the images array given to Run follows the same order.
    p.info.images.push_back(sampled);
    ImageResource storage{};
    storage.descriptor_words[1] = (4u << 20) | (4u << 26); // Format32, Uint
    storage.descriptor_words[3] = 9u << 28;
    storage.is_written = 1;
    storage.is_atomic = 1; // declares R32ui: this device reads no format-less storage images
    p.info.images.push_back(storage);
    p.info.samplers.push_back(SamplerResource{});
    p.info.has_image_write = true;
    p.info.has_image_gather = true;
    p.info.has_image_query = true;

    const Value n = p.Input(0);
    const Value x = p.Op(Opcode::BitwiseAnd32, {n, Value{u32{3}}});
    const Value y = p.Op(Opcode::ShiftRightLogical32, {n, Value{u32{2}}});
    const Value icoords = p.Op(Opcode::CompositeConstructU32x2, {x, y});
    // Normalized coordinate of a texel's centre: index 1 gives (1 + 0.5) * 0.25 = 0.375. The
    // factor is 1 / Size and has to change with it. At the exact centre even linear filtering
    // returns one texel unmixed.
    const auto center = [&](const Value& v) {
        const Value f = p.Op(Opcode::ConvertF32U32, {v});
        return p.Op(Opcode::FPMul32, {p.Op(Opcode::FPAdd32, {f, Value{0.5f}}), Value{0.25f}});
    };
    const Value coords = p.Op(Opcode::CompositeConstructF32x2, {center(x), center(y)});

    const Value fetched = p.Op(Opcode::ImageRead, {Value{u32{0}}, icoords, Value{u32{0}}, Value{}});
    p.Output(0, p.Op(Opcode::CompositeExtractF32x4, {fetched, Value{u32{0}}}));
    const Value sample =
        p.Op(Opcode::ImageSampleExplicitLod, {Value{u32{0}}, coords, Value{0.0f}, Value{}});
    p.Output(1, p.Op(Opcode::CompositeExtractF32x4, {sample, Value{u32{1}}}));
    // The flags pick component 2, blue. Element 3 of a gather is the footprint's texel with the
    // lowest x and y, which at a texel centre is the addressed texel itself.
    const Value gather = p.Op(Opcode::ImageGather, {Value{u32{0}}, coords, Value{}}, 2u << 6);
    p.Output(2, p.Op(Opcode::CompositeExtractF32x4, {gather, Value{u32{3}}}));
    const Value stored = p.Op(Opcode::ImageRead, {Value{u32{1}}, icoords, Value{}, Value{}});
    // The read yields floats even for the R32 uint image, so the bits are cast back before the
    // integer addition.
    const Value word = p.Op(Opcode::BitCastU32F32,
                            {p.Op(Opcode::CompositeExtractF32x4, {stored, Value{u32{0}}})});
    p.Output(3, word);
    const Value bumped = p.Op(Opcode::BitCastF32U32, {p.Op(Opcode::IAdd32, {word, Value{u32{100}}})});
    p.Op(Opcode::ImageWrite, {Value{u32{1}}, icoords, Value{}, Value{},
                              p.Op(Opcode::CompositeConstructF32x4, {bumped, bumped, bumped, bumped})});
    const Value dims = p.Op(Opcode::ImageQueryDimensions, {Value{u32{0}}, Value{u32{0}}, Value{true}});
    const Value width = p.Op(Opcode::CompositeExtractU32x4, {dims, Value{u32{0}}});
    const Value levels = p.Op(Opcode::CompositeExtractU32x4, {dims, Value{u32{3}}});
    // Packs two results into one word: width 4 and one level give (4 << 8) | 1 = 1025.
    p.Output(4, p.Op(Opcode::BitwiseOr32, {p.Op(Opcode::ShiftLeftLogical32, {width, Value{u32{8}}}), levels}));

    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);

    std::vector<u32> inputs(16);
    ComputeImage texture{Size, Size, false, false, std::vector<u32>(Size * Size)};
    ComputeImage counters{Size, Size, true, true, std::vector<u32>(Size * Size)};
    for (u32 i = 0; i < 16; ++i) {
        inputs[i] = i;
        texture.texels[i] = Texel(i % 4, i / 4);
        counters.texels[i] = 1000 + i * 7;
    }
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Zeroed<u32>(16 * 5)};
    // The array holds copies, so the written texels come back in images[1], not in counters.
    std::array images{texture, counters};
    ASSERT_EQ(vk.Run(words, buffers, images, 1, {}, 2), "");
    const auto out = buffers[1].As<u32>();
    for (u32 i = 0; i < 16; ++i) {
        const u32 tx = i % 4, ty = i / 4;
        EXPECT_FLOAT_EQ(std::bit_cast<f32>(out[i * 5 + 0]), Unorm(Texel(tx, ty), 0)) << i;
        EXPECT_FLOAT_EQ(std::bit_cast<f32>(out[i * 5 + 1]), Unorm(Texel(tx, ty), 1)) << i;
        EXPECT_FLOAT_EQ(std::bit_cast<f32>(out[i * 5 + 2]), Unorm(Texel(tx, ty), 2)) << i;
        EXPECT_EQ(out[i * 5 + 3], 1000 + i * 7) << i;
        EXPECT_EQ(out[i * 5 + 4], (Size << 8) | 1u) << i;
        EXPECT_EQ(images[1].texels[i], 1100 + i * 7) << i;
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
