/*
 * Pins the byte layout of the shader information record and checks how it is stored, reloaded and
 * used to resolve resources. Serialize writes the fixed PersistentInfo part, then a count and the
 * flattened user data, then a walker record followed by its code. Deserialize consumes those bytes
 * from the front of a span and passes any walker code to an installer, whose returned address
 * becomes the callable walker. Descriptors are then assembled from user data and stored words. The
 * user data snapshots are static state shared between tests, so a test that sets them must clear
 * them again.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
namespace {

// PersistentInfo is the leading part of a serialized record, so moving a member changes the stored
// format. These checks stop the build when that happens.
static_assert(offsetof(PersistentInfo, images) == 0x648);
static_assert(offsetof(PersistentInfo, samplers) == 0x1650);
static_assert(offsetof(PersistentInfo, fmasks) == 0x1898);
static_assert(offsetof(PersistentInfo, ud_mask) == 0x18B0);
static_assert(offsetof(PersistentInfo, extra_shared_memory_size) == 0x18B8);
static_assert(offsetof(PersistentInfo, pgm_hash) == 0x18C0);
static_assert(offsetof(PersistentInfo, tess_consts_ptr_base) == 0x18CC);
static_assert(offsetof(PersistentInfo, stage) == 0x18D0);
static_assert(offsetof(PersistentInfo, mrt_mask) == 0x18D8);
static_assert(offsetof(PersistentInfo, uses_dma) == 0x18DB);
static_assert(offsetof(BufferResource, used_types) == 28);
static_assert(offsetof(BufferResource, patch_value) == 36);
static_assert(offsetof(ImageResource, is_depth) == 52);
static_assert(offsetof(ImageResource, mip_mode) == 60);
static_assert(offsetof(ImageResource, patch_kind) == 62);
static_assert(offsetof(SamplerResource, fixup_kind) == 28);
static_assert(offsetof(SamplerResource, fixup_location) == 30);
static_assert(offsetof(SamplerResource, depth_flag) == 32);
static_assert(offsetof(RuntimeInfo, num_allocated_vgprs) == 32);
static_assert(offsetof(RuntimeInfo, hs_info) == 36);
static_assert(offsetof(RuntimeInfo, fs_info) == 64);
static_assert(offsetof(RuntimeInfo, fs_info.color_buffers) == 204);
static_assert(offsetof(RuntimeInfo, fs_info.z_export_format) == 268);
static_assert(offsetof(RuntimeInfo, fs_info.motion_vectors) == 277);
// The stage blocks overlap: fs_info starts at 64 and reaches past 277, while these vertex,
// geometry and compute members lie at offsets inside that range. Only the block of the current
// stage can be meaningful at one time.
static_assert(offsetof(RuntimeInfo, vs_info.clip_plane_enable) == 84);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_code) == 120);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_hash) == 136);
static_assert(offsetof(RuntimeInfo, cs_info.tgid_enable) == 80);
static_assert(offsetof(RuntimeInfo, hs_info.output_cp_base) == 60);

// Builds a record with one resource of each kind and eight dwords of flattened user data. It sets
// no walker, so a test that needs walker code adds its own.
Info MakeInfo() {
    Info info{HwStage::Fragment, SwStage::Fragment, 0x12ab, {}};
    BufferResource buffer{};
    buffer.descriptor_words = {1, 2, 3, 4};
    buffer.locations = {4, 5, 6, 7};
    buffer.location_mask = 0xF;
    buffer.used_types = static_cast<u32>(IR::Type::U32);
    buffer.is_written = 1;
    info.buffers.push_back(buffer);
    ImageResource image{};
    image.is_array = 1;
    info.images.push_back(image);
    info.samplers.push_back(SamplerResource{});
    info.fmasks.push_back(FMaskResource{9});
    info.mrt_mask = 0b101;
    info.flattened_ud_buf = {10, 11, 12, 13, 14, 15, 16, 17};
    return info;
}

TEST(ShaderInfo, EmptyRecordRoundTrip) {
    Info info{HwStage::Vertex, SwStage::Vertex, 0x42, {}};
    std::vector<u8> bytes;
    info.Serialize(bytes);
    // The fixed part takes 0x18E0 bytes, the user data count 8 and the walker record 24. With no
    // user data and no code, nothing else follows.
    EXPECT_EQ(bytes.size(), 0x18E0u + 8 + 24);
    Info back;
    std::span<const u8> in{bytes};
    ASSERT_TRUE(back.Deserialize(in));
    // Deserialize takes the span by reference and moves it past what it read, so records can be
    // read one after another.
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(back.pgm_hash, 0x42u);
    EXPECT_EQ(back.stage, HwStage::Vertex);
    EXPECT_EQ(back.srt_info.flattened_bufsize_dw, 16u);
    // -1 stands for no tessellation constants; reading them in that state ends in an assertion, as
    // the death test below shows.
    EXPECT_EQ(back.tess_consts_dword_offset, -1);
    EXPECT_EQ(back.tess_consts_ptr_base, 104u);
    EXPECT_TRUE(back.buffers.empty() && back.images.empty() && back.samplers.empty() &&
                back.fmasks.empty());
}

TEST(ShaderInfo, RoundTripWithResourcesAndWalkerCode) {
    Info info = MakeInfo();
    const std::array<u8, 5> code{0xC3, 1, 2, 3, 4};
    // The walker pointer is only a source of bytes here: walker_func_size bytes are copied from it
    // and nothing calls it. The const_cast just satisfies the function pointer type.
    info.srt_info.walker_func =
        reinterpret_cast<PersistentSrtInfo::Walker>(const_cast<u8*>(code.data()));
    info.srt_info.walker_func_size = code.size();
    info.srt_info.flattened_bufsize_dw = 8;
    std::vector<u8> bytes;
    info.Serialize(bytes);
    bytes.push_back(0xEE); // the next record's first byte

    std::vector<u8> installed;
    // Copies the code out of the record and returns the address of the copy. That address must
    // come back as walker_func, not a pointer into the serialized bytes.
    const auto installer = [&](const u8* data, size_t size) {
        installed.assign(data, data + size);
        return installed.data();
    };
    Info back;
    std::span<const u8> in{bytes};
    ASSERT_TRUE(back.Deserialize(in, installer));
    // Exactly the extra 0xEE byte must be left, so the code length was counted in full and nothing
    // beyond it was taken.
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(installed, std::vector<u8>(code.begin(), code.end()));
    EXPECT_EQ(reinterpret_cast<const u8*>(back.srt_info.walker_func), installed.data());
    EXPECT_EQ(back.srt_info.flattened_bufsize_dw, 8u);
    EXPECT_EQ(back.flattened_ud_buf, info.flattened_ud_buf);
    ASSERT_EQ(back.buffers.size(), 1u);
    EXPECT_EQ(back.buffers[0], info.buffers[0]);
    EXPECT_EQ(back.images.size(), 1u);
    EXPECT_EQ(back.fmasks[0].location, 9);
    EXPECT_EQ(back.mrt_mask, 0b101);
}

TEST(ShaderInfo, RefusesRecordsThatDoNotFit) {
    Info info = MakeInfo();
    std::vector<u8> good;
    info.Serialize(good);
    const size_t ud_count_at = sizeof(PersistentInfo);
    // The walker record follows the 8-byte count and the dwords at 4 bytes each, so with eight
    // dwords it starts 40 bytes after the fixed part. Its code size field is 8 bytes further on.
    const size_t srt_at = ud_count_at + 8 + info.flattened_ud_buf.size() * 4;

    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> edit;
    };
    const auto put_u64 = [](std::vector<u8>& b, size_t at, u64 v) { std::memcpy(&b[at], &v, 8); };
    // Some edits cut the record inside each part in turn; others raise a count above what its
    // array or the remaining bytes can hold. A user data count of 2^62 is special: times 4 it
    // wraps to 0 in 64 bits, so a check on the byte size alone would accept it.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"half leading part", [](auto& b) { b.resize(0x1000); }},
        {"no ud count", [&](auto& b) { b.resize(ud_count_at + 4); }},
        {"ud truncated", [&](auto& b) { b.resize(ud_count_at + 8 + 12); }},
        {"no walker record", [&](auto& b) { b.resize(srt_at + 10); }},
        {"buffer count 41", [&](auto& b) { put_u64(b, offsetof(PersistentInfo, buffers.count), 41); }},
        {"image count huge", [&](auto& b) { put_u64(b, offsetof(PersistentInfo, images.count), ~0ull); }},
        {"sampler count 17", [&](auto& b) { put_u64(b, offsetof(PersistentInfo, samplers.count), 17); }},
        {"fmask count 9", [&](auto& b) { put_u64(b, offsetof(PersistentInfo, fmasks.count), 9); }},
        {"ud count inflated", [&](auto& b) { put_u64(b, ud_count_at, 1000); }},
        {"ud count wraps", [&](auto& b) { put_u64(b, ud_count_at, 1ull << 62); }},
        {"code size inflated", [&](auto& b) { put_u64(b, srt_at + 8, 64); }},
        {"code size huge", [&](auto& b) { put_u64(b, srt_at + 8, ~0ull); }},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        c.edit(bytes);
        Info back;
        // A marker that must survive. Refusal has to leave both the target and the input span as
        // they were, so nothing may be committed before the whole record has been checked.
        back.pgm_hash = 0x77;
        std::span<const u8> in{bytes};
        // A working installer is supplied so that no case is refused merely for the lack of one.
        const auto installer = [](const u8* data, size_t) { return data; };
        EXPECT_FALSE(back.Deserialize(in, installer)) << c.name;
        EXPECT_EQ(in.size(), bytes.size()) << c.name;
        EXPECT_EQ(back.pgm_hash, 0x77u) << c.name;
        EXPECT_TRUE(back.buffers.empty()) << c.name;
    }

    // Walker code present but nothing to install it with.
    Info with_code = MakeInfo();
    const u8 ret = 0xC3;
    with_code.srt_info.walker_func =
        reinterpret_cast<PersistentSrtInfo::Walker>(const_cast<u8*>(&ret));
    with_code.srt_info.walker_func_size = 1;
    std::vector<u8> bytes;
    with_code.Serialize(bytes);
    Info back;
    std::span<const u8> in{bytes};
    EXPECT_FALSE(back.Deserialize(in));
}

TEST(ShaderInfo, ResolvesDescriptors) {
    const std::array<u32, 8> ud{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x40001000, 0, 0x10000};
    Info info{HwStage::Compute, SwStage::Compute, 1, ud, 0x100000};
    info.flattened_ud_buf.assign(ud.begin(), ud.end());

    BufferResource buffer{};
    buffer.locations = {0, 1, 2, 3};
    // Only words 0 and 1 come from user data; words 2 and 3 come from descriptor_words.
    buffer.location_mask = 0b0011;
    buffer.descriptor_words = {0, 0, 0x30, 0x24};
    EXPECT_EQ(buffer.GetSharp(info), (std::array<u32, 4>{0x1000, 0x2000, 0x30, 0x24}));
    // Word 2 is not selected by the mask, yet an unknown location there still replaces the whole
    // descriptor with {1, 0, 0, 0}.
    buffer.locations[2] = UNKNOWN_LOCATION;
    EXPECT_EQ(buffer.GetSharp(info), (std::array<u32, 4>{1, 0, 0, 0}));
    buffer.locations[2] = 2;
    // Kind 2 adds the base given to the constructor to word 0: 0x1000 + 0x100000. Kind 1 below
    // applies patch_value to word 1, turning 0x2000 into 0x42000.
    buffer.patch_kind = 2;
    EXPECT_EQ(buffer.GetSharp(info)[0], 0x101000u);
    buffer.patch_kind = 1;
    buffer.patch_value = 0x40000;
    EXPECT_EQ(buffer.GetSharp(info)[1], 0x42000u);
    buffer.patch_kind = 0;
    // With this word 3 the result has words 2 and 3 cleared, the stored 0x30 included, while words
    // 0 and 1 stay.
    buffer.descriptor_words[3] = 0x40000000;
    EXPECT_EQ(buffer.GetSharp(info), (std::array<u32, 4>{0x1000, 0x2000, 0, 0}));

    // The thread's snapshot wins over the record's own user data.
    const std::array<u32, 8> other{7, 8, 9, 10, 0, 0, 0, 0};
    // The snapshot names this info by address, so word 0 comes from its data (7) and not from the
    // 0x1000 stored in the record.
    Info::ud_snapshots[0] = UdSnapshot{&info, other, other.data(), 0};
    Info::num_ud_snapshots = 1;
    buffer.descriptor_words[3] = 0;
    EXPECT_EQ(buffer.GetSharp(info)[0], 7u);
    // The snapshot points at locals of this test, so it must be dropped before they go out of
    // scope.
    Info::num_ud_snapshots = 0;

    SamplerResource sampler{};
    sampler.locations = {UNKNOWN_LOCATION, 0, 0, 0};
    sampler.location_mask = 1;
    sampler.fixup_kind = 6;
    EXPECT_EQ(sampler.GetSharp(info), (std::array<u32, 4>{18, 0, 0, 0}));

    ImageResource image{};
    image.locations = {UNKNOWN_LOCATION};
    EXPECT_EQ(image.GetSharp(info)[3], 0x90D00FACu);
    image.is_depth = 1;
    EXPECT_EQ(image.GetSharp(info)[1], 0x1C400000u);

    ImageResource cube{};
    cube.descriptor_words = {0, 2u << 20, 0, 0xB0000000u, 0, 0, 0, 0};
    // The mask is empty, so every word comes from descriptor_words. Kind 3 turns the type in the
    // top four bits of word 3 from 11 (cube) into 13 (2D array) and sets the last slice to 5, so
    // the six faces become layers 0 to 5.
    cube.patch_kind = 3;
    const auto words = cube.GetSharp(info);
    EXPECT_EQ(words[3] >> 28, 13u);
    EXPECT_EQ(words[4] & 0x1FFF, 5u);
}

TEST(ShaderInfo, RefreshFlatBufRunsWalker) {
    const std::array<u32, 3> ud{5, 6, 7};
    Info info{HwStage::Compute, SwStage::Compute, 1, ud};
    // User data fills the start of the buffer and this walker writes dwords 16 and 17, so the
    // buffer needs 18 entries before the walker runs. With user data 5, 6, 7 the walker gives 5 *
    // 2 = 10 and 7.
    info.srt_info.flattened_bufsize_dw = 18;
    info.srt_info.walker_func = [](const u32* user_data, u32* flat) {
        flat[16] = user_data[0] * 2;
        flat[17] = user_data[2];
    };
    info.RefreshFlatBuf();
    ASSERT_EQ(info.flattened_ud_buf.size(), 18u);
    EXPECT_EQ(info.flattened_ud_buf[1], 6u);
    EXPECT_EQ(info.flattened_ud_buf[16], 10u);
    EXPECT_EQ(info.flattened_ud_buf[17], 7u);
}

TEST(ShaderInfo, ReadsTessConstants) {
    std::array<u32, 9> constants{1, 2, 3, 4, 5, 6, 7, 0, 9};
    const u64 address = reinterpret_cast<u64>(constants.data());
    // The 64-bit address of the constants is split over user data dwords 2 and 3, low half first,
    // and the dword offset of 2 points at it. The first edge index is the ninth dword, hence 9.
    const std::array<u32, 6> ud{0, 0, static_cast<u32>(address),
                                static_cast<u32>(address >> 32), 0, 0};
    Info info{HwStage::Hull, SwStage::TessellationControl, 1, ud};
    info.tess_consts_dword_offset = 2;
    TessellationDataConstantBuffer out{};
    info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.hs_cp_stride, 2u);
    EXPECT_EQ(out.first_edge_tess_factor_index, 9u);
}

TEST(ShaderInfoDeathTest, TessConstantsNeedAnOffset) {
    Info info;
    TessellationDataConstantBuffer out{};
    // A default Info has no offset, so the read must stop in the assertion. That ends the process
    // with code 23, which is why it runs as a death test.
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader
