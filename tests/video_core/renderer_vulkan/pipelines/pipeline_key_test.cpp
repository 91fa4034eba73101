/*
 * Pins down the byte layout, hash, equality and validation of the graphics pipeline key, along
 * with the helpers that feed it: stage ids, the effective depth-stencil state and the sample
 * counts of colour targets. FilledKey gives one valid key with values in many fields; tests
 * compare it with a byte image put together by hand, or spoil one copy per case and look at the
 * field name reported. The tests create no device: the helpers get plain values or a register file
 * built in place. EqaaTargetSamples depends on its rows sharing one captured log, because it
 * counts messages over all of them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <xxhash.h>

#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace {

using Vulkan::GraphicsPipelineKey;

// Copies the object representation, so bytes that belong to no named field are compared as well.
// The vector's length is sizeof(key), which makes a changed key size show up as a mismatch too.
std::vector<u8> BytesOf(const GraphicsPipelineKey& key) {
    std::vector<u8> bytes(sizeof(key));
    std::memcpy(bytes.data(), &key, sizeof(key));
    return bytes;
}

// Stores the low `width` bytes of the value, lowest first: 0x60050401 with width 4 becomes 01 04
// 05 60. The caller keeps offset + width inside the vector, since operator[] does not check, and
// the width at 8 or less so that the shift stays in range.
void PutLe(std::vector<u8>& bytes, std::size_t offset, u64 value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<u8>(value >> (8 * i));
    }
}

// This key has to pass FindBadKeyField, because KeyCheckNamesTheFirstBadField starts each case
// from it and expects its own change to be the first fault found. A value changed here must be
// changed in the byte image of FilledKeyMatchesItsByteImage as well.
GraphicsPipelineKey FilledKey() {
    GraphicsPipelineKey key{};
    key.stage_ids[0] = 0x1122334455667788ull;
    key.stage_ids[3] = 0x0102030405060708ull;
    key.vertex_formats[0] = vk::Format::eR32G32B32A32Sfloat;
    key.vertex_formats[31] = vk::Format::eR8G8B8A8Unorm;
    key.patch_control_points = 3;
    key.num_color_attachments = 2;
    auto& target = key.color_formats[1];
    target.data_format = 10;   // Format8_8_8_8
    target.num_format = 9;     // Srgb
    target.num_conversion = 7; // SrgbToLinear
    target.export_format = 0xA;
    target.swizzle_r = 6;
    target.swizzle_g = 5;
    target.swizzle_b = 4;
    target.swizzle_a = 7;
    key.blend_controls[1] = 0x60050401;
    key.write_masks[1] = 0xF;
    key.cb_shader_mask = 0xF0;
    key.rop3 = 0xCC;
    key.num_samples = 4;
    key.depth_samples = 4;
    key.color_samples[1] = 2;
    key.ps_color_mask = 0x82;
    key.motion_vector_output = 1;
    key.depth.z_format = 3;
    key.depth.stencil_format = 1;
    key.depth.depth_clamp_enable = 1;
    key.raster.prim_type = 4;
    key.raster.polygon_mode = 2;
    key.raster.clip_space_dx = 1;
    key.raster.provoking_vtx_last = 1;
    key.raster.depth_clip_enable = 1;
    // Bits 1 and 3, both inside the 4 samples set above. Bit 4 would be past them, which is the
    // case the key check refuses.
    key.sample_mask_off = 0xA;
    key.alpha_to_coverage = 1;
    return key;
}

// The offsets are written out as numbers rather than taken with offsetof, so a field that moves,
// grows or changes its bit position fails here even if the code that uses the key still agrees
// with itself.
TEST(GraphicsPipelineKey, FilledKeyMatchesItsByteImage) {
    // Bytes not written below stay zero, so padding that holds anything else in the key fails the
    // comparison.
    std::vector<u8> want(352, 0);
    PutLe(want, 0, 0x1122334455667788ull, 8);
    // Stage ids take 8 bytes each, which puts entry 3 at 3 * 8 = 24.
    PutLe(want, 24, 0x0102030405060708ull, 8);
    PutLe(want, 48, static_cast<u32>(vk::Format::eR32G32B32A32Sfloat), 4);
    // Entry 31 starts at 48 + 124 = 172 and ends at 176, right where patch_control_points begins.
    PutLe(want, 48 + 31 * 4, static_cast<u32>(vk::Format::eR8G8B8A8Unorm), 4);
    PutLe(want, 176, 3, 4);
    PutLe(want, 180, 2, 4);
    // data 10, number 9 << 6, conversion 7 << 10, export 0xA << 13; swizzle bytes 3-6.
    PutLe(want, 184 + 8, 10 | (9 << 6) | (7 << 10) | (0xA << 13), 3);
    // Each colour format takes 8 bytes: three of packed bits, four of swizzle, and a last one the
    // key check treats as padding. Stored low byte first, 0x07040506 gives 6, 5, 4, 7 for r, g, b,
    // a.
    PutLe(want, 184 + 8 + 3, 0x07040506, 4);
    // Eight formats of 8 bytes end at 184 + 64 = 248. The blend controls and the write masks take
    // 32 bytes each after that, which leads to 280 and 312.
    PutLe(want, 248 + 4, 0x60050401, 4);
    PutLe(want, 280 + 4, 0xF, 4);
    PutLe(want, 312, 0xF0, 4);
    PutLe(want, 316, 0xCC, 4);
    want[320] = 4;
    want[321] = 4;
    // This is color_samples[1]; entry 0 is at 322, behind num_samples at 320 and depth_samples at
    // 321.
    want[323] = 2;
    PutLe(want, 332, 0x82, 4);
    PutLe(want, 336, 1, 4);
    // The two-bit z_format, then stencil_format at bit 2 and depth_clamp_enable at bit 3, give
    // 0x0F. Bit 4 is already padding, and the key check test sets it to prove that.
    want[340] = 3 | (1 << 2) | (1 << 3);
    // The sum is 4 + 64 + 128 + 256 + 512 = 0x3C4, stored as C4 03. Bits from 10 up are padding,
    // so the "raster padding" case sets 0x04 in byte 345.
    PutLe(want, 344, 4 | (2 << 5) | (1 << 7) | (1 << 8) | (1 << 9), 2);
    PutLe(want, 346, 0xA, 2);
    want[348] = 1;

    const GraphicsPipelineKey key = FilledKey();
    EXPECT_EQ(BytesOf(key), want);
    // The hash runs over the whole image, padding included. Two keys with equal fields but
    // different padding would hash apart, which is why the padding has to stay zero.
    EXPECT_EQ(key.Hash(), XXH3_64bits(want.data(), want.size()));
    EXPECT_EQ(Vulkan::GraphicsPipelineKeyHash{}(key), key.Hash());
    EXPECT_FALSE(Vulkan::FindBadKeyField(key).has_value());
}

// One flipped raster bit is enough to separate two keys. The unequal hashes hold for these two
// values; a 64-bit hash gives no such promise for all pairs.
TEST(GraphicsPipelineKey, EqualityIsByteWise) {
    const GraphicsPipelineKey a = FilledKey();
    GraphicsPipelineKey b = a;
    EXPECT_EQ(a, b);
    b.raster.depth_clip_enable = 0;
    EXPECT_NE(a, b);
    EXPECT_NE(a.Hash(), b.Hash());
}

// The permutation index is added inside the mixed term before the XOR, so index 0 does not give
// back the program hash itself. The shifts and sums wrap modulo 2^64.
TEST(PipelineKeys, StageIdAndComputeKey) {
    const u64 h = 0xDEADBEEFCAFEF00Dull;
    const u64 first = h ^ ((h >> 4) + (h << 12) + 0x9E3779B9ull);
    EXPECT_EQ(Vulkan::StageId(h, 0), first);
    EXPECT_EQ(Vulkan::StageId(h, 3), h ^ ((h >> 4) + (h << 12) + 0x9E3779B9ull + 3));
    const Vulkan::ComputePipelineKey key{Vulkan::StageId(h, 0)};
    EXPECT_EQ(Vulkan::ComputePipelineKeyHash{}(key), std::hash<u64>{}(first));
}

TEST(PipelineKeys, EffectiveDepthStencilStateFromRegisters) {
    using R = AmdGpu::Regs;
    constexpr u32 ZEnable = 1u << 1, ZWrite = 1u << 2, Bounds = 1u << 3, StencilEnable = 1u << 0;
    constexpr u32 Backface = 1u << 7;
    // These place a compare function in its field of the depth control register: zfunc(7) is 0x70,
    // sfunc(7) is 0x700 and sfunc_bf(2) is 0x200000.
    const auto zfunc = [](u32 f) { return f << 4; };
    const auto sfunc = [](u32 f) { return f << 8; };
    const auto sfunc_bf = [](u32 f) { return f << 20; };
    // want: attachment needed, depth test, depth write, depth bounds, stencil test.
    struct Case {
        const char* name;
        // One character per flag: "10010" means the attachment is needed and the bounds test is
        // on, with no depth test, depth write or stencil test.
        const char* want;
        bool depth;   // Z base and format
        bool stencil; // stencil base and format
        u32 depth_control;
        u32 stencil_control;
        u32 ref_mask;
        u32 ref_mask_bf;
        u32 render_override;
        u32 render_control;
    };
    constexpr u32 ZValid = 1u << 29;
    // Neighbouring rows differ in one condition. An always-passing depth test without a write
    // needs nothing, while adding the write turns on attachment, test and write. Stencil ops count
    // only with a write mask: 0x001 gives "10001" with mask 0x00FF0000 and "00000" with mask 0.
    // Back face state counts once bit 7 is set.
    const Case cases[] = {
        {"nothing", "00000", false, false, 0, 0, 0, 0, 0, 0},
        {"less test", "11000", true, false, ZEnable | zfunc(1), 0, 0, 0, 0, 0},
        {"test without depth", "00000", false, false, ZEnable | zfunc(1) | ZWrite, 0, 0, 0, 0, 0},
        {"always, no write", "00000", true, false, ZEnable | zfunc(7), 0, 0, 0, 0, 0},
        {"always with write", "11100", true, false, ZEnable | zfunc(7) | ZWrite, 0, 0, 0, 0, 0},
        {"always, bit 31", "11000", true, false, ZEnable | zfunc(7) | (1u << 31), 0, 0, 0, 0, 0},
        {"never, bits 30 and 31", "00000", true, false, ZEnable | zfunc(0) | (3u << 30), 0, 0, 0,
         0, 0},
        {"less, bits 30 and 31", "11000", true, false, ZEnable | zfunc(1) | (3u << 30), 0, 0, 0,
         0, 0},
        {"less, bit 30", "00000", true, false, ZEnable | zfunc(1) | (1u << 30), 0, 0, 0, 0, 0},
        {"bounds only", "10010", true, false, Bounds, 0, 0, 0, 0, 0},
        {"bounds without depth", "00000", false, true, Bounds, 0, 0, 0, 0, 0},
        {"stencil always, writes", "10001", false, true, StencilEnable | sfunc(7), 0x001,
         0x00FF0000, 0, 0, 0},
        {"stencil always, no write mask", "00000", false, true, StencilEnable | sfunc(7), 0x001, 0,
         0, 0, 0},
        {"stencil equal", "10001", false, true, StencilEnable | sfunc(3), 0, 0, 0, 0, 0},
        {"back face func", "10001", false, true,
         StencilEnable | sfunc(7) | Backface | sfunc_bf(2), 0, 0, 0, 0, 0},
        {"back face writes", "10001", false, true,
         StencilEnable | sfunc(7) | sfunc_bf(7) | Backface, 0x1000, 0, 0x00010000, 0, 0},
        {"back writes, back face off", "00000", false, true,
         StencilEnable | sfunc(7) | sfunc_bf(7), 0x1000, 0, 0x00010000, 0, 0},
        {"stencil without stencil", "00000", false, false, StencilEnable | sfunc(3), 0, 0, 0, 0,
         0},
        {"forced z dirty", "10000", true, false, 0, 0, 0, 0, ZValid | (1u << 27), 0},
        {"forced z resummarize", "10000", true, false, 0, 0, 0, 0, ZValid, 1u << 4},
        {"forced z limit", "10000", true, false, 0, 0, 0, 0, ZValid | (1u << 20), 0},
        {"z valid alone", "00000", true, false, 0, 0, 0, 0, ZValid, 0},
        {"forced stencil", "10000", false, true, 0, 0, 0, 0, (1u << 30) | (1u << 28), 0},
        {"stencil clear, keep ops", "10001", false, true, StencilEnable | sfunc(7), 0, 0, 0, 0,
         2},
        {"stencil clear, stencil off", "10001", false, true, 0, 0, 0, 0, 0, 2},
        {"stencil clear without stencil", "00000", true, false, 0, 0, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        // A new zeroed register file per case, so nothing from an earlier row can switch a test
        // on.
        R regs{};
        if (c.depth) {
            regs[R::DbZReadBase] = 0x100;
            regs[R::DbZInfo] = 3;
        }
        if (c.stencil) {
            regs[R::DbStencilReadBase] = 0x200;
            regs[R::DbStencilInfo] = 1;
        }
        regs[R::DbDepthControl] = c.depth_control;
        regs[R::DbStencilControl] = c.stencil_control;
        regs[R::DbStencilRefMask] = c.ref_mask;
        regs[R::DbStencilRefMaskBf] = c.ref_mask_bf;
        regs[R::DbRenderOverride] = c.render_override;
        regs[R::DbRenderControl] = c.render_control;
        const auto got = Vulkan::GetEffectiveDepthStencilState(regs);
        // The braces select the initializer-list constructor, which makes a string of exactly
        // these five characters.
        const std::string flags{got.attachment_needed ? '1' : '0', got.depth_test ? '1' : '0',
                                got.depth_write ? '1' : '0', got.depth_bounds ? '1' : '0',
                                got.stencil_test ? '1' : '0'};
        EXPECT_EQ(flags, c.want) << c.name;
    }
}

TEST(PipelineKeys, KeyCheckNamesTheFirstBadField) {
    struct Case {
        const char* want;
        std::function<void(GraphicsPipelineKey&)> spoil;
    };
    // Padding has no name to assign through, so those cases write the bytes of the key directly.
    // Each row expects the first field the check meets, so the order of the checks is part of what
    // is tested.
    const Case cases[] = {
        {"patch_control_points", [](auto& k) { k.patch_control_points = 33; }},
        {"num_color_attachments", [](auto& k) { k.num_color_attachments = 9; }},
        {"color_formats[1] padding",
         [](auto& k) { reinterpret_cast<u8*>(&k.color_formats[1])[7] = 1; }},
        {"color_formats[0] padding",
         [](auto& k) { reinterpret_cast<u8*>(&k.color_formats[0])[2] = 0x80; }},
        {"color_formats[2]", [](auto& k) { k.color_formats[2].data_format = 15; }},
        {"color_formats[3]", [](auto& k) {
             k.color_formats[3].data_format = 1; // Format8 has no Ubnorm host format
             k.color_formats[3].num_format = 10;
         }},
        {"blend_controls[1]", [](auto& k) { k.blend_controls[1] = 11; }},
        {"blend_controls[4]", [](auto& k) { k.blend_controls[4] = 12u << 24; }},
        {"blend_controls[5]", [](auto& k) { k.blend_controls[5] = 5u << 5; }},
        {"blend_controls[6]", [](auto& k) { k.blend_controls[6] = 7u << 21; }},
        {"write_masks[0]", [](auto& k) { k.write_masks[0] = 0x10; }},
        {"pad0", [](auto& k) { k.pad0[1] = 1; }},
        {"depth padding", [](auto& k) { reinterpret_cast<u8*>(&k)[340] |= 0x10; }},
        {"z_format", [](auto& k) { k.depth.z_format = 2; }},
        {"pad1", [](auto& k) { k.pad1[2] = 1; }},
        {"raster padding", [](auto& k) { reinterpret_cast<u8*>(&k)[345] |= 0x04; }},
        {"prim_type", [](auto& k) { k.raster.prim_type = 0; }},
        {"prim_type", [](auto& k) { k.raster.prim_type = 18; }},
        {"polygon_mode", [](auto& k) { k.raster.polygon_mode = 3; }},
        {"sample_mask_off", [](auto& k) { k.sample_mask_off = 0x10; }}, // past 4 samples
        {"alpha_to_coverage", [](auto& k) { k.alpha_to_coverage = 2; }},
        {"pad2", [](auto& k) { k.pad2[2] = 1; }},
        {"num_color_attachments", [](auto& k) {
             // Both fields are bad here. The attachment count is expected because it is checked
             // before prim_type.
             k.num_color_attachments = 12;
             k.raster.prim_type = 0;
         }},
    };
    for (const Case& c : cases) {
        // Each case spoils its own copy, so the changes do not add up.
        GraphicsPipelineKey key = FilledKey();
        c.spoil(key);
        EXPECT_EQ(Vulkan::FindBadKeyField(key).value_or("(none)"), c.want) << c.want;
    }
}

// A colour target with fewer fragments than the draw's coverage samples keeps them where the
// device can draw them beside its depth target; elsewhere it takes the coverage count, told once.
TEST(PipelineKeys, EqaaTargetSamples) {
    using S = vk::SampleCountFlagBits;
    using Vulkan::ColorTargetSamples, Vulkan::EqaaDrawnText, Vulkan::MixedSamples;
    // The first flag is the NV form of mixed samples and the second the AMD form. In the rows
    // below NV keeps 2 fragments with no depth or with 4x depth, but not beside 2x depth; AMD
    // keeps them with 4x depth and not without depth.
    constexpr MixedSamples None{false, false};
    constexpr MixedSamples Nv{true, false};
    constexpr MixedSamples Amd{false, true};
    struct Case {
        const char* name;
        u32 fragments;
        u32 coverage;
        MixedSamples mixed;
        bool depth;
        u32 depth_samples;
        u32 samples;
    };
    // The second row repeats the first to show that the message is not told again. Where fragments
    // exceed coverage, as in 4 against 1, the fragment count stands. The 8x row yields 8, a count
    // the S::e1 | S::e4 mask lacks, and adds no EQAA line.
    const Case cases[] = {
        {"4x with 2 fragments, no mixed samples", 2, 4, None, false, 1, 4},
        {"the same again", 2, 4, None, false, 1, 4},
        {"8x with 1 fragment, no mixed samples", 1, 8, None, true, 8, 8},
        {"fragments equal to the samples", 4, 4, None, false, 1, 4},
        {"fragments above the samples", 4, 1, None, false, 1, 4},
        {"NV without depth", 2, 4, Nv, false, 1, 2},
        {"NV with 4x depth", 2, 4, Nv, true, 4, 2},
        {"NV with 2x depth", 2, 4, Nv, true, 2, 4},
        {"AMD without depth", 2, 4, Amd, false, 1, 4},
        {"AMD with 4x depth", 2, 4, Amd, true, 4, 2},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ColorTargetSamples(c.fragments, c.coverage, c.mixed, c.depth, c.depth_samples,
                                     S::e1 | S::e4),
                  c.samples);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto count = [&](std::string_view text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // The arguments are coverage, fragments and the count drawn, in that order.
    EXPECT_EQ(EqaaDrawnText(4, 2, 4), "4x EQAA with 2 fragments is not supported by this device: "
                                      "drawn with 4 samples");
    EXPECT_EQ(count(EqaaDrawnText(4, 2, 4)), 1u) << log;
    // Counting the bare word covers all rows at once: no other combination of counts may have
    // logged a message of its own.
    EXPECT_EQ(count("EQAA"), 1u) << log;
}

} // namespace
