/*
 * Checks the arithmetic that turns guest registers and resource descriptors into what a draw
 * binds: push constants, storage windows, vertex and index ranges, image binding counts and
 * texture keys. Inputs are plain values built in each test, and results are compared with numbers
 * worked out by hand. The vertex tests follow the order a draw needs: merge the buffers into
 * ranges, find the range of an address, then clip the binding to the bytes obtained. The user data
 * snapshots are static state, so the test that fills them also empties them.
 */
#include <array>
#include <bit>
#include <memory>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"

namespace {

// Packs the base into the low 48 bits and the stride from bit 48: base 0x1000 with stride 0x10
// gives 0x0010'0000'0000'1000. A base of more than 48 bits would run into the stride. The stride
// is widened first because shifting a u32 by 48 is undefined.
AmdGpu::Buffer Vsharp(u64 base, u32 stride, u32 records) {
    return AmdGpu::Buffer{{base | (u64{stride} << 48), records}};
}

TEST(PushBlock, ViewportHeadFromTheEnabledRegisters) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    // In register order these are x scale, x offset, y scale, y offset; four different values make
    // a swapped pair show.
    const f32 values[] = {2.0f, 3.0f, 4.0f, 5.0f};
    for (u32 i = 0; i < 4; ++i) {
        (*regs)[0xA10F + i] = std::bit_cast<u32>(values[i]);
    }
    Shader::PushData push;
    // Junk beforehand, so the zero checks below prove that FillPushHead writes the whole block and
    // not just its head.
    std::memset(&push, 0xAB, sizeof(push));
    Vulkan::FillPushHead(*regs, push);
    // PA_CL_VTE_CNTL 0: no offset, unit scale, everything after the head zero.
    EXPECT_EQ(push.xoffset, 0.0f);
    EXPECT_EQ(push.yoffset, 0.0f);
    EXPECT_EQ(push.xscale, 1.0f);
    EXPECT_EQ(push.yscale, 1.0f);
    const auto* bytes = reinterpret_cast<const u8*>(&push);
    // The head is four floats, so the rest starts at byte 16.
    for (size_t i = 16; i < sizeof(push); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    (*regs)[0xA206] = 0xF;
    // The scale and offset registers have not changed since the first call; only the enable bits
    // make them count now.
    Vulkan::FillPushHead(*regs, push);
    EXPECT_EQ(push.xscale, 2.0f);
    EXPECT_EQ(push.xoffset, 3.0f);
    EXPECT_EQ(push.yscale, 4.0f);
    EXPECT_EQ(push.yoffset, 5.0f);
}

TEST(PushBlock, UserDataMaskFillsTheNextSlotsFromTheActiveUserData) {
    std::array<u32, 16> user_data{};
    for (u32 i = 0; i < 16; ++i) {
        user_data[i] = 100 + i;
    }
    Shader::Info info{};
    info.user_data = user_data;
    // Bits 0 and 15: user_data[0] and [15] go to consecutive slots 3 and 4, without a gap for the
    // clear bits, and the cursor ends at 3 + 2 = 5.
    info.ud_mask = 0x8001;
    Shader::Backend::Bindings bindings{.user_data = 3};
    Shader::PushData push{};
    info.PushUd(bindings, push);
    EXPECT_EQ(push.ud_regs[3], 100u);
    EXPECT_EQ(push.ud_regs[4], 115u);
    EXPECT_EQ(bindings.user_data, 5u);

    // The thread's snapshot stands in for the record's own user data.
    std::array<u32, 16> snapshot{};
    snapshot[0] = 7;
    snapshot[15] = 8;
    Shader::Info::ud_snapshots[0] = {.info = &info, .user_data = snapshot};
    Shader::Info::num_ud_snapshots = 1;
    bindings.user_data = 0;
    info.PushUd(bindings, push);
    // The snapshot points to the local info, so the count must return to 0 before the test ends,
    // or a later lookup could follow a dangling pointer.
    Shader::Info::num_ud_snapshots = 0;
    EXPECT_EQ(push.ud_regs[0], 7u);
    EXPECT_EQ(push.ud_regs[1], 8u);
}

TEST(PushBlock, BufferAdjustmentLowersTheOffsetAndLengthensTheRange) {
    struct Case {
        u64 offset;
        u32 adjust;
    };
    for (const Case c : {Case{0x1006, 6}, Case{0x1002, 2}, Case{0x1000, 0}}) {
        // With alignment 16, offset 0x1006 is bound at 0x1000 with adjust 6 and range 0x46, so the
        // window still ends at 0x1046.
        const Vulkan::StorageWindow window = Vulkan::AlignStorageBinding(c.offset, 0x40, 16);
        EXPECT_EQ(window.adjust, c.adjust);
        EXPECT_EQ(window.offset, c.offset - c.adjust);
        EXPECT_EQ(window.range, 0x40u + c.adjust);
        Shader::PushData push{};
        // Slot 39 is the last one accepted; the death test below shows 40 stopping.
        push.AddOffset(39, window.adjust);
        EXPECT_EQ(push.buf_offsets[39], c.adjust);
    }
}

TEST(PushBlockDeathTest, SlotsAndAdjustmentsBeyondTheBlockStop) {
    Shader::PushData push{};
    // EXPECT_DEATH runs its statement in a child process, so push and bindings stay unchanged here
    // for the next check.
    EXPECT_DEATH(push.AddOffset(40, 0), "Assertion Failed!");
    EXPECT_DEATH(push.AddOffset(0, 256), "Assertion Failed!");
    std::array<u32, 16> user_data{};
    Shader::Info info{};
    info.user_data = user_data;
    info.ud_mask = 0x3;
    // Two mask bits from slot 15 need slots 15 and 16, and the second is past the end.
    Shader::Backend::Bindings bindings{.user_data = 15};
    EXPECT_DEATH(info.PushUd(bindings, push), "Assertion Failed!");
    info.ud_mask = 1u << 16;
    // Back to slot 0, so that only mask bit 16, which has no word among the 16 of user data, can
    // stop the call.
    bindings.user_data = 0;
    EXPECT_DEATH(info.PushUd(bindings, push), "Assertion Failed!");
}

TEST(VertexRanges, MergeTouchingAndOverlappingRanges) {
    struct Case {
        const char* name;
        std::vector<AmdGpu::Buffer> buffers;
        std::vector<std::pair<u64, u64>> merged;
    };
    // Ends are exclusive: 0x1000 + 0x10 * 0x10 = 0x1100 is where the second buffer begins, so the
    // two merge. With a shared base the longer buffer sets the end.
    const Case cases[] = {
        {"touching", {Vsharp(0x1000, 0x10, 0x10), Vsharp(0x1100, 0x10, 0x10)}, {{0x1000, 0x1200}}},
        {"same base", {Vsharp(0x2000, 0x40, 1), Vsharp(0x2000, 0x80, 1)}, {{0x2000, 0x2080}}},
        {"unsorted with a gap",
         {Vsharp(0x9000, 4, 4), Vsharp(0x1000, 4, 4), Vsharp(0x1008, 4, 4)},
         {{0x1000, 0x1018}, {0x9000, 0x9010}}},
        {"stride 0 spans its record count", {Vsharp(0x3000, 0, 16)}, {{0x3000, 0x3010}}},
        {"null and empty buffers skipped", {Vsharp(0, 4, 4), Vsharp(0x4000, 4, 0)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::VertexRanges merged;
        Vulkan::MergeVertexRanges(c.buffers, merged);
        // Fatal, because the loop below indexes c.merged by the size of merged.
        ASSERT_EQ(merged.size(), c.merged.size());
        for (size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].begin, c.merged[i].first);
            EXPECT_EQ(merged[i].end, c.merged[i].second);
        }
    }
}

TEST(VertexRanges, BindingsStayInsideTheBufferOfTheirRange) {
    // The largest V# spans more than 32 bits.
    EXPECT_EQ(Vulkan::BufferSizeOf(Vsharp(0x1000, 0x3FFF, 0xFFFFFFFF)), 0x3FFFull * 0xFFFFFFFF);

    Vulkan::VertexRanges merged;
    const std::vector<AmdGpu::Buffer> buffers{Vsharp(0x1000, 0x10, 0x10), Vsharp(0x1100, 0x10, 0x10)};
    Vulkan::MergeVertexRanges(buffers, merged);
    ASSERT_EQ(merged.size(), 1u);
    // Points into merged, which must stay unchanged while the pointer is used.
    const Vulkan::VertexRange* range = Vulkan::FindVertexRange(merged, 0x1100);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range, Vulkan::FindVertexRange(merged, 0x1000));
    EXPECT_EQ(Vulkan::FindVertexRange(merged, 0x1200), nullptr);

    // Only 0x180 bytes of the range are mapped: the second binding gets what is left.
    Vulkan::VertexRange obtained = *range;
    // size is kept apart from begin and end: it limits the bindings, while the range still ends at
    // 0x1200.
    obtained.size = 0x180;
    EXPECT_EQ(Vulkan::VertexBindingSize(obtained, 0x1000, 0x100), 0x100u);
    // The binding starts 0x100 into the range, leaving 0x180 - 0x100 = 0x80 of the 0x100 bytes
    // asked for.
    EXPECT_EQ(Vulkan::VertexBindingSize(obtained, 0x1100, 0x100), 0x80u);
    obtained.size = 0x100;
    // Starting exactly at the end of the mapped bytes yields 0, not a wrapped difference.
    EXPECT_EQ(Vulkan::VertexBindingSize(obtained, 0x1100, 0x100), 0u);
}

TEST(IndexBuffer, TypeBaseAndOffset) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    (*regs)[AmdGpu::Regs::VgtDmaBaseHi] = 0x1234;
    (*regs)[AmdGpu::Regs::VgtDmaBase] = 0x10001;
    (*regs)[AmdGpu::Regs::VgtNumIndices] = 100;
    // Only the low 8 bits of the high base count (0x1234 gives 0x34), and bit 0 of the low base is
    // dropped. First index 3 moves the address by 3 * 2 bytes, but the size stays 100 * 2.
    Vulkan::IndexBufferRange range = Vulkan::ResolveIndexRange(*regs, 3);
    EXPECT_EQ(range.type, vk::IndexType::eUint16);
    EXPECT_EQ(range.address, 0x34'0001'0000ull + 6);
    EXPECT_EQ(range.size, 200u);
    // Each of these nonzero types reads as 32-bit, doubling both the offset (3 * 4) and the size
    // (100 * 4).
    for (const u32 type : {1u, 2u, 3u}) {
        (*regs)[AmdGpu::Regs::VgtDmaIndexType] = type;
        range = Vulkan::ResolveIndexRange(*regs, 3);
        EXPECT_EQ(range.type, vk::IndexType::eUint32) << "type " << type;
        EXPECT_EQ(range.address, 0x34'0001'0000ull + 12);
        EXPECT_EQ(range.size, 400u);
    }
}

TEST(ImageBindings, PerLevelResourcesBindEveryLevelFromTheBase) {
    struct Case {
        u32 base_level, last_level;
        u16 mip_mode;
        u32 count;
    };
    // Only mode 1 counts levels: 5 - 2 + 1 = 4. For levels 5 to 2 the same sum in u32 would be
    // 0xFFFFFFFE.
    const Case cases[] = {
        {2, 5, 1, 4},
        {2, 5, 0, 1},
        {1, 4, 2, 1},
        // A last level below the base: one binding, never a wrapped count.
        {5, 2, 1, 1},
    };
    for (const Case& c : cases) {
        AmdGpu::Image image{};
        image.words[3] = (c.base_level << 12) | (c.last_level << 16) | (9u << 28);
        EXPECT_EQ(Vulkan::ImageBindingCount(image, c.mip_mode), c.count)
            << c.base_level << ".." << c.last_level << " mode " << c.mip_mode;
    }
}

TEST(TextureRequests, ColourRequestsThatADepthImageCannotServe) {
    struct Case {
        bool image_depth;
        bool request_depth;
        vk::Format view_format;
        bool misfits;
    };
    // A misfit takes a depth image, a colour request and an unsuitable view format together. Texel
    // size alone does not decide: eR8G8B8A8Unorm is as wide as eR32Sfloat, which fits.
    const Case cases[] = {
        {true, false, vk::Format::eR8G8B8A8Unorm, true},
        {true, false, vk::Format::eR32Sfloat, false},
        {true, false, vk::Format::eR16Unorm, false},
        {true, true, vk::Format::eR8G8B8A8Unorm, false},
        {false, false, vk::Format::eR8G8B8A8Unorm, false},
    };
    for (const Case& c : cases) {
        VideoCore::ImageInfo image;
        image.props.is_depth = c.image_depth;
        VideoCore::TextureCache::ImageDesc request;
        request.info.props.is_depth = c.request_depth;
        request.view_info.format = c.view_format;
        EXPECT_EQ(Vulkan::DepthImageMisfits(image, request), c.misfits)
            << vk::to_string(c.view_format) << " depth image " << c.image_depth;
    }
}

TEST(TextureRequests, KeyFlagsAndBucketsFollowTheResourceFlags) {
    Shader::ImageResource resource{};
    const AmdGpu::Image image{{0x100, 10u << 20, 0, 9u << 28, 0, 0, 0, 0}};
    // Taken before the flags are set; the descriptor stays the same, so a different hash later can
    // only come from the resource.
    const u64 plain = Vulkan::ImageDescHash(image, resource);
    EXPECT_EQ(Vulkan::ImageKeyFlags(resource), 0u);
    resource.is_written = 1;
    resource.is_depth = 1;
    resource.is_array = 1;
    resource.sampling_flag = 1;
    // Four flags with a bit each: 1 + 2 + 4 + 8 = 15. Setting them together does not show which
    // bit belongs to which flag.
    EXPECT_EQ(Vulkan::ImageKeyFlags(resource), 15u);
    EXPECT_NE(Vulkan::ImageDescHash(image, resource), plain);
}

} // namespace
