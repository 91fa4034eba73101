/*
 * Checks the translation of raw AMD GPU registers into Vulkan dynamic state, and the recording of
 * that state as commands. The register tests write words into a register block, run the Apply
 * functions on it and compare the DynamicState that comes out with fixed values. The commit tests
 * start from a hand-filled DynamicState, replace entries of the global Vulkan dispatcher with
 * fakes that append text to g_calls, and compare that text. Dirty bits join the two halves: a
 * changed value sets the bit of its group, and the commit clears it once the group is recorded or
 * dropped.
 */
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/draw/vk_dynamic_state.h"

namespace {

using Vulkan::DynamicState;
using Vulkan::ViewportParams;

// Registers are plain 32-bit words, so a float goes in by its bit pattern and is not converted:
// 1.0f becomes 0x3F800000, not 1.
u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Packs x into the low half and y into the high half: Corner(1920, 1080) is 0x04380780. Only x
// needs a mask, since the shift pushes the upper bits of y out. A negative coordinate is passed as
// its 16-bit two's complement, 0xFFF6 for -10.
u32 Corner(u32 x, u32 y) {
    return (x & 0xFFFF) | (y << 16);
}

// Starts each test from a state in which one viewport is present and the scissors cut nothing off,
// so that a test writes just the registers it is about.
class DynamicStateRules : public testing::Test {
protected:
    void SetUp() override {
        regs = std::make_unique<AmdGpu::Regs>();
        // Every scissor wide open, viewport 0 present.
        (*regs)[0xA081] = Corner(0, 0);
        (*regs)[0xA082] = Corner(4096, 4096);
        (*regs)[0xA00C] = Corner(0, 0);
        (*regs)[0xA00D] = Corner(4096, 4096);
        (*regs)[0xA090] = Corner(0, 0);
        (*regs)[0xA091] = Corner(4096, 4096);
        // Scale and offset 960 span x from 0 to 1920. The negative y scale flips the image, so y
        // runs from 1080 up to 0.
        SetViewport(0, 960.0f, 960.0f, -540.0f, 540.0f, 0.5f, 0.5f);
        (*regs)[0xA206] = 0x3F; // every scale and offset enabled
    }

    // Writes one viewport's transform. The zscale and zoffset pair sets the depth range: 0.5 and
    // 0.5 give 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1.
    void SetViewport(u32 i, f32 xscale, f32 xoffset, f32 yscale, f32 yoffset, f32 zscale,
                     f32 zoffset) {
        // Six consecutive registers belong to each viewport, so viewport 3 starts at 0xA10F + 18 =
        // 0xA121.
        const u32 base = 0xA10F + 6 * i;
        // The order is the register order, scale before offset on each axis; swapping a pair would
        // still compile.
        const f32 values[] = {xscale, xoffset, yscale, yoffset, zscale, zoffset};
        for (u32 k = 0; k < 6; ++k) {
            (*regs)[base + k] = FloatBits(values[k]);
        }
    }

    // Starts from a new DynamicState on each call, so the dirty bits and values come from this
    // call alone. A test that needs state to carry over calls ApplyViewportScissor itself.
    DynamicState Apply(const ViewportParams& params = {}) {
        DynamicState state{};
        Vulkan::ApplyViewportScissor(*regs, params, state);
        return state;
    }

    std::unique_ptr<AmdGpu::Regs> regs;
};

// Compares floats exactly, which works because the expected values are sums and products of exact
// binary fractions. A negative height is a legal flipped viewport in Vulkan.
void ExpectViewport(const vk::Viewport& v, f32 x, f32 y, f32 w, f32 h, f32 min, f32 max) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.width, w);
    EXPECT_EQ(v.height, h);
    EXPECT_EQ(v.minDepth, min);
    EXPECT_EQ(v.maxDepth, max);
}

void ExpectScissor(const vk::Rect2D& r, s32 x, s32 y, u32 w, u32 h) {
    EXPECT_EQ(r.offset.x, x);
    EXPECT_EQ(r.offset.y, y);
    EXPECT_EQ(r.extent.width, w);
    EXPECT_EQ(r.extent.height, h);
}

// The origin is offset minus scale and the size is twice the scale: x = 960 - 960 = 0, width =
// 1920, y = 540 + 540 = 1080, height = -1080.
TEST_F(DynamicStateRules, ViewportTransformDepthRangeAndScale) {
    DynamicState state = Apply();
    ASSERT_EQ(state.num_viewports, 1u);
    ExpectViewport(state.viewports[0], 0.0f, 1080.0f, 1920.0f, -1080.0f, 0.0f, 1.0f);
    EXPECT_TRUE(state.IsDirty(DynamicState::Viewports));

    // Enables clear: unit transform, depth [-1, 1] clamped without unrestricted depth range.
    (*regs)[0xA206] = 0;
    // Scale 1 and offset 0 stand in for the registers, which still hold 960 and 540: x = 0 - 1 =
    // -1 and width = 2.
    ExpectViewport(Apply().viewports[0], -1.0f, -1.0f, 2.0f, 2.0f, 0.0f, 1.0f);
    ExpectViewport(Apply({.depth_range_unrestricted = true}).viewports[0], -1.0f, -1.0f, 2.0f,
                   2.0f, -1.0f, 1.0f);
    (*regs)[0xA204] = 1u << 19; // DX clip space
    // In this clip space depth starts at 0 instead of -1, so the near end is the offset alone, 0,
    // and not 0 - 1.
    ExpectViewport(Apply({.depth_range_unrestricted = true}).viewports[0], -1.0f, -1.0f, 2.0f,
                   2.0f, 0.0f, 1.0f);

    // Render scale and jitter.
    (*regs)[0xA204] = 0;
    (*regs)[0xA206] = 0x3F;
    // Jitter is added after scaling and moves the origin only: x = 0 * 0.5 + 0.25 and y = 1080 *
    // 0.5 - 0.25 = 539.75. Added before scaling, it would give x = 0.125.
    ExpectViewport(Apply({.scale_x = 0.5f, .scale_y = 0.5f, .jitter_x = 0.25f, .jitter_y = -0.25f})
                       .viewports[0],
                   0.25f, 539.75f, 960.0f, -540.0f, 0.0f, 1.0f);

    // A rectangle list gets the whole device viewport, unscaled and unjittered.
    (*regs)[0xC242] = 17;
    // Viewports 1 and 2 stay unset, so the present ones are packed together: viewport 3 lands at
    // index 1 and the count is 2, not 4.
    SetViewport(3, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    state = Apply({.scale_x = 0.5f, .jitter_x = 3.0f, .max_viewport_width = 32768,
                   .max_viewport_height = 8192});
    ASSERT_EQ(state.num_viewports, 2u);
    ExpectViewport(state.viewports[0], 0.0f, 0.0f, 16384.0f, 8192.0f, 0.0f, 1.0f);
    ExpectViewport(state.viewports[1], 0.0f, 0.0f, 16384.0f, 8192.0f, 0.0f, 1.0f);
}

TEST_F(DynamicStateRules, NoViewportDrawsNothing) {
    // An x scale of zero marks the viewport as absent, even though the other five values are set.
    SetViewport(0, 0.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f);
    const DynamicState state = Apply();
    ASSERT_EQ(state.num_viewports, 1u);
    ASSERT_EQ(state.num_scissors, 1u);
    // Vulkan wants a positive viewport width, so an empty one is no option. This one covers -1 to
    // 0 on both axes while the scissor starts at 0, so the two share no pixel.
    ExpectViewport(state.viewports[0], -1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
    ExpectScissor(state.scissors[0], 0, 0, 1, 1);
}

TEST_F(DynamicStateRules, ScissorsFromWindowOffsetNestingAndScale) {
    struct Case {
        const char* name;
        // These are raw register words, not coordinates. Bit 31 of window_tl switches the window
        // offset off, as the second case shows.
        u32 window_tl, window_br, window_offset, screen_tl;
        u32 mode_cntl_0, vport_tl, vport_br;
        f32 scale;
        s32 x, y;
        u32 width, height;
    };
    // In the nesting cases the larger top left and the smaller bottom right win. For the one to
    // the right, left is 200 and right is min(100, 300) = 100, so the width stops at 0 instead of
    // wrapping as an unsigned number. With half scale the corners 1 and 3 become 0.5 and 1.5,
    // which round to 1 and 2 and leave a size of 1.
    const Case cases[] = {
        {"window offset applied", Corner(0, 0), Corner(1920, 1080), Corner(100, 50), 0, 0, 0, 0,
         1.0f, 100, 50, 1920, 1080},
        {"window offset disabled", Corner(0, 0) | (1u << 31), Corner(1920, 1080),
         Corner(100, 50), 0, 0, 0, 0, 1.0f, 0, 0, 1920, 1080},
        {"viewport scissor nests", Corner(0, 0), Corner(1920, 1080), 0, 0, 2,
         Corner(10, 20), Corner(30, 60), 1.0f, 10, 20, 20, 40},
        {"viewport scissor right of the global one", Corner(0, 0), Corner(100, 100), 0, 0, 2,
         Corner(200, 0), Corner(300, 50), 1.0f, 200, 0, 0, 50},
        {"half scale rounds halves away from zero", Corner(1, 1), Corner(3, 3), 0, 0, 0, 0, 0,
         0.5f, 1, 1, 1, 1},
        // A negative corner: the rectangle keeps only what lies right of and below the origin.
        {"negative offset clamped", Corner(0, 0), Corner(100, 100), Corner(0xFFF6, 0xFFEC),
         Corner(0xFFF6, 0xFFEC), 0, 0, 0, 1.0f, 0, 0, 80, 60},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure below, which would otherwise show just the shared line
        // in the loop.
        SCOPED_TRACE(c.name);
        (*regs)[0xA081] = c.window_tl;
        (*regs)[0xA082] = c.window_br;
        (*regs)[0xA080] = c.window_offset;
        (*regs)[0xA00C] = c.screen_tl;
        (*regs)[0xA292] = c.mode_cntl_0;
        (*regs)[0xA094] = c.vport_tl;
        (*regs)[0xA095] = c.vport_br;
        const DynamicState state = Apply({.scale_x = c.scale, .scale_y = c.scale});
        // A failed ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(state.num_scissors, 1u);
        ExpectScissor(state.scissors[0], c.x, c.y, c.width, c.height);
    }
}

// Applies to one long-lived state, since a dirty bit depends on what the state held before the
// call.
TEST_F(DynamicStateRules, OnlyChangedGroupsAreMarked) {
    DynamicState state{};
    Vulkan::ApplyViewportScissor(*regs, {}, state);
    // Cleared by hand in place of a commit; the second call then sees the same registers and has
    // nothing to mark.
    state.dirty = 0;
    Vulkan::ApplyViewportScissor(*regs, {}, state);
    EXPECT_EQ(state.dirty, 0u);
    // Only the x offset moves, from 960 to 961, which shifts the viewport by one pixel and leaves
    // the scissors alone.
    SetViewport(0, 960.0f, 961.0f, -540.0f, 540.0f, 0.5f, 0.5f);
    Vulkan::ApplyViewportScissor(*regs, {}, state);
    // The enumerators are bit positions, hence the shift. Comparing the whole mask also shows that
    // the scissor group was not marked.
    EXPECT_EQ(state.dirty, 1u << DynamicState::Viewports);

    // A NaN never compares equal, so it is stored again every time.
    state.dirty = 0;
    const f32 nan = std::bit_cast<f32>(0x7FC00000u);
    state.Set(state.line_width, nan, DynamicState::LineWidth);
    state.dirty = 0;
    // The first Set replaced an ordinary value and would mark the group anyway; this one repeats
    // the same bits, so it is the one that shows the NaN rule.
    state.Set(state.line_width, nan, DynamicState::LineWidth);
    EXPECT_EQ(state.dirty, 1u << DynamicState::LineWidth);
}

// Depth and stencil registers of a bound depth and stencil target.
void BindDepthStencil(AmdGpu::Regs& regs) {
    regs[0xA010] = 1; // DB_Z_INFO format
    regs[0xA012] = 1; // DB_Z_READ_BASE
    regs[0xA011] = 1; // DB_STENCIL_INFO format
    regs[0xA013] = 1; // DB_STENCIL_READ_BASE
}

TEST_F(DynamicStateRules, DepthTestWritesAndBias) {
    BindDepthStencil(*regs);
    (*regs)[0xA200] = 2 | 4 | (3 << 4); // z test, z write, less-equal
    // The same state runs through the whole test on purpose: the last checks rely on the compare
    // op left by an earlier call.
    DynamicState state{};
    Vulkan::ApplyDepthStencil(*regs, false, state);
    EXPECT_TRUE(state.depth_test_enable);
    EXPECT_TRUE(state.depth_write_enable);
    // The compare function sits in bits 4 to 6 of the depth control word, and 3 there means
    // less-or-equal.
    EXPECT_EQ(state.depth_compare_op, vk::CompareOp::eLessOrEqual);
    EXPECT_FALSE(state.depth_bias_enable);

    (*regs)[0xA205] = 1u << 12; // back polygon offset only
    (*regs)[0xA2DF] = FloatBits(0.5f);
    (*regs)[0xA2E0] = FloatBits(1.0f);
    (*regs)[0xA2E1] = FloatBits(2.0f);
    (*regs)[0xA2E2] = FloatBits(16.0f);
    (*regs)[0xA2E3] = FloatBits(4.0f);
    // A depth clear writes wherever it covers, unbiased, whatever its compare function; the
    // clear value comes in through the viewport's depth range.
    (*regs)[0xA000] = 1; // DEPTH_CLEAR_ENABLE
    Vulkan::ApplyDepthStencil(*regs, false, state);
    EXPECT_TRUE(state.depth_write_enable);
    EXPECT_EQ(state.depth_compare_op, vk::CompareOp::eAlways);
    EXPECT_FALSE(state.depth_bias_enable);
    (*regs)[0xA00B] = FloatBits(0.25f); // DB_DEPTH_CLEAR
    // With both ends of the depth range at 0.25, any vertex depth z maps to 0.25 + z * 0 = 0.25,
    // so the draw itself writes the clear value.
    ExpectViewport(Apply().viewports[0], 0.0f, 1080.0f, 1920.0f, -1080.0f, 0.25f, 0.25f);
    (*regs)[0xA000] = 0;
    // The clear value register still holds 0.25 here; without the enable bit it has no effect on
    // the range.
    ExpectViewport(Apply().viewports[0], 0.0f, 1080.0f, 1920.0f, -1080.0f, 0.0f, 1.0f);

    Vulkan::ApplyDepthStencil(*regs, false, state);
    EXPECT_EQ(state.depth_compare_op, vk::CompareOp::eLessOrEqual);
    EXPECT_TRUE(state.depth_bias_enable);
    // The front pair holds 1 and 2 and the back pair 16 and 4, so a constant of 4 proves that the
    // back registers were read.
    EXPECT_EQ(state.depth_bias_constant, 4.0f);
    // The slope register counts in sixteenths: 16 / 16 = 1.
    EXPECT_EQ(state.depth_bias_slope, 1.0f);
    EXPECT_EQ(state.depth_bias_clamp, 0.5f);
    Vulkan::ApplyDepthStencil(*regs, true, state);
    // With the flag set the slope is passed on undivided, 16 instead of 1.
    EXPECT_EQ(state.depth_bias_slope, 16.0f);

    // The compare op keeps its value while the depth test is off.
    (*regs)[0xA200] = 0;
    state.dirty = 0;
    Vulkan::ApplyDepthStencil(*regs, false, state);
    EXPECT_FALSE(state.depth_test_enable);
    EXPECT_EQ(state.depth_compare_op, vk::CompareOp::eLessOrEqual);
    // The compare field now reads 0 instead of 3, so copying it would have changed the op and set
    // this bit.
    EXPECT_FALSE(state.IsDirty(DynamicState::DepthCompareOp));
}

TEST_F(DynamicStateRules, StencilFacesReferenceAndMasks) {
    BindDepthStencil(*regs);
    // Stencil on, front func less; replace on depth pass (op 4).
    (*regs)[0xA200] = 1 | (1 << 8);
    (*regs)[0xA10B] = 4 << 4;
    (*regs)[0xA10C] = 0x11 | (0xF0 << 8) | (0x0F << 16) | (0x22u << 24);
    DynamicState state{};
    Vulkan::ApplyDepthStencil(*regs, false, state);
    EXPECT_TRUE(state.stencil_test_enable);
    EXPECT_EQ(state.front.ops.pass, vk::StencilOp::eReplace);
    EXPECT_EQ(state.front.ops.compare, vk::CompareOp::eLess);
    EXPECT_EQ(state.front.reference, 0x22u); // the op value wins when the face replaces
    // The word splits into bytes from the low end: reference 0x11, compare mask 0xF0, write mask
    // 0x0F, op value 0x22.
    EXPECT_EQ(state.front.compare_mask, 0xF0u);
    EXPECT_EQ(state.front.write_mask, 0x0Fu);
    // Without BACKFACE_ENABLE the back face is the front face.
    EXPECT_EQ(state.back.ops, state.front.ops);
    EXPECT_EQ(state.back.reference, state.front.reference);

    // Back face of its own: keep ops, greater, its own word.
    (*regs)[0xA200] |= (1 << 7) | (4 << 20);
    (*regs)[0xA10D] = 0x33 | (0x0F << 8) | (0xFF << 16) | (0x44u << 24);
    Vulkan::ApplyDepthStencil(*regs, false, state);
    // The back face's op bits in 0xA10B were never set, and zero means keep. Since this face does
    // not replace, its reference is the low byte 0x33 and not the op value 0x44.
    EXPECT_EQ(state.back.ops.pass, vk::StencilOp::eKeep);
    EXPECT_EQ(state.back.ops.compare, vk::CompareOp::eGreater);
    EXPECT_EQ(state.back.reference, 0x33u);
    EXPECT_EQ(state.back.compare_mask, 0x0Fu);
    EXPECT_EQ(state.back.write_mask, 0xFFu);

    // STENCIL_CLEAR writes DB_STENCIL_CLEAR wherever the draw covers, on both faces, whatever
    // the ops, the functions and the masks say; with KEEP ops and the stencil test off too.
    (*regs)[0xA00A] = 0x5A; // DB_STENCIL_CLEAR
    (*regs)[0xA000] = 2;
    // The list copies the register before the body overwrites it, so the first round keeps the
    // enables from above and the second runs with none.
    for (const u32 depth_control : {(*regs)[0xA200], 0u}) {
        (*regs)[0xA200] = depth_control;
        (*regs)[0xA10B] = depth_control != 0 ? 4u << 4 : 0u;
        Vulkan::ApplyDepthStencil(*regs, false, state);
        // Vulkan writes no stencil while the stencil test is off, so a clear has to switch it on
        // even when the register is 0.
        EXPECT_TRUE(state.stencil_test_enable);
        for (const auto* face : {&state.front, &state.back}) {
            // Replace on all three outcomes means that the reference is written whether the depth
            // test passes or fails.
            EXPECT_EQ(face->ops.fail, vk::StencilOp::eReplace);
            EXPECT_EQ(face->ops.pass, vk::StencilOp::eReplace);
            EXPECT_EQ(face->ops.depth_fail, vk::StencilOp::eReplace);
            EXPECT_EQ(face->ops.compare, vk::CompareOp::eAlways);
            EXPECT_EQ(face->reference, 0x5Au);
            EXPECT_EQ(face->write_mask, 0xFFu);
        }
    }
}

// A depth bounds test the device cannot run, and sample locations other than the standard ones,
// are dropped and told once each by name.
TEST_F(DynamicStateRules, DroppedStateIsToldOncePerKind) {
    BindDepthStencil(*regs);
    DynamicState state{};
    // Applies first, because the telling is handed the state that this call fills. Each capture
    // must be ended before the next one starts, which the return does.
    const auto told = [&](bool has_depth_bounds) {
        testing::internal::CaptureStderr();
        Vulkan::ApplyDepthStencil(*regs, false, state);
        Vulkan::TellDroppedState(*regs, state, has_depth_bounds);
        return testing::internal::GetCapturedStderr();
    };
    const auto has = [](const std::string& log, std::string_view text) {
        return log.find(text) != std::string::npos;
    };
    EXPECT_EQ(told(false), ""); // no bounds test asked
    (*regs)[0xA200] = 1u << 3;  // DEPTH_BOUNDS_ENABLE
    // The same request stays silent when the device supports it, so the message depends on both
    // the register and the feature.
    EXPECT_EQ(told(true), "");  // the device runs it
    std::string log = told(false);
    EXPECT_TRUE(has(log, Vulkan::DepthBoundsDroppedText)) << log;
    EXPECT_EQ(told(false), "");

    // 4x at the standard positions, then with sample 3 moved; 2x and 8x at theirs.
    const auto locations = [&](u32 config, u32 first, u32 second) {
        (*regs)[0xA2F8] = config;
        (*regs)[0xA2FE] = first;
        (*regs)[0xA2FF] = second;
    };
    // The first argument is the base-two logarithm of the sample count: 2 for 4x, 1 for 2x, 3 for
    // 8x. A sample takes one byte, so 8x needs the second word as well.
    locations(2, 0x622AE6AE, 0);
    EXPECT_EQ(told(false), "");
    locations(1, 0xCC44, 0);
    EXPECT_EQ(told(false), "");
    locations(3, 0xBD153FD1, 0x9773F95B);
    EXPECT_EQ(told(false), "");
    locations(0, 0, 0); // one sample: no locations
    EXPECT_EQ(told(false), "");
    // Differs from the accepted 4x word in the top byte alone, 0x62 to 0x00, which is sample 3.
    locations(2, 0x002AE6AE, 0);
    log = told(false);
    EXPECT_TRUE(has(log, Vulkan::SampleLocationsDroppedText)) << log;
    // The bounds test is still requested and still unsupported, yet it is not told again: each
    // kind is remembered on its own.
    EXPECT_FALSE(has(log, Vulkan::DepthBoundsDroppedText)) << log;
    EXPECT_EQ(told(false), "");
}

TEST_F(DynamicStateRules, PrimitiveRestartCullingAndDiscard) {
    struct Case {
        const char* name;
        u32 prim_type;
        Vulkan::RestartSupport support;
        bool restart;
    };
    // Restart is requested in each case, so the topology and the support decide. A strip needs no
    // feature and a triangle list needs list_restart. Types 17 and 19 are drawn as patches, for
    // which list_restart alone is not enough.
    const Case cases[] = {
        {"strip restarts", 6, {}, true},
        {"triangle list without list restart", 4, {}, false},
        {"triangle list with list restart", 4, {.list_restart = true}, true},
        {"triangle list with both", 4, {.list_restart = true, .patch_list_restart = true}, true},
        {"rect list becomes a patch list", 17, {.list_restart = true}, false},
        {"quad list becomes a patch list", 19, {.list_restart = true}, false},
        {"rect list with patch list restart", 17, {.list_restart = true, .patch_list_restart = true},
         true},
    };
    (*regs)[0xA2A5] = 1;
    (*regs)[0xA103] = 0x1234; // logged once; the draw goes on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*regs)[0xC242] = c.prim_type;
        // A new state per case, so that an expected false is not confused with a value left by the
        // case before.
        DynamicState state{};
        Vulkan::ApplyPrimitive(*regs, true, c.support, state);
        EXPECT_EQ(state.primitive_restart_enable, c.restart);
    }

    (*regs)[0xC242] = 4;
    (*regs)[0xA205] = 2 | 4; // cull back, clockwise front
    (*regs)[0xA204] = 1u << 22;
    DynamicState state{};
    Vulkan::ApplyPrimitive(*regs, false, {}, state);
    EXPECT_EQ(state.cull_mode, vk::CullModeFlagBits::eBack);
    EXPECT_EQ(state.front_face, vk::FrontFace::eClockwise);
    EXPECT_TRUE(state.rasterizer_discard_enable);
    (*regs)[0xC242] = 1; // points are never culled
    Vulkan::ApplyPrimitive(*regs, false, {}, state);
    // The cull register still asks for back faces and the state still held eBack, so the primitive
    // type alone made this change.
    EXPECT_EQ(state.cull_mode, vk::CullModeFlagBits::eNone);
}

TEST_F(DynamicStateRules, LineWidthBlendConstantsAndWriteMasks) {
    (*regs)[0xA282] = 16;
    (*regs)[0xA105] = FloatBits(0.25f);
    (*regs)[0xA108] = FloatBits(1.0f);
    std::array<vk::ColorComponentFlags, 8> masks{};
    // One attachment other than the first gets a mask, so an array that was shifted or filled from
    // a single entry would not compare equal.
    masks[1] = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eA;
    DynamicState state{};
    Vulkan::ApplyRasterization(*regs, state);
    Vulkan::ApplyColorBlending(*regs, masks, true, state);
    // The register holds half the width in sixteenths of a pixel: 16 / 16 * 2 = 2.
    EXPECT_EQ(state.line_width, 2.0f);
    // The four constants lie in consecutive registers from 0xA105 to 0xA108; the two in the middle
    // were not written.
    EXPECT_EQ(state.blend_constants, (std::array<f32, 4>{0.25f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(state.color_write_masks, masks);
    EXPECT_TRUE(state.attachment_feedback_loop);
    // The exact mask also shows that the two calls marked no other group.
    EXPECT_EQ(state.dirty, (1u << DynamicState::LineWidth) | (1u << DynamicState::BlendConstants) |
                               (1u << DynamicState::ColorWriteMasks) |
                               (1u << DynamicState::AttachmentFeedbackLoop));
}

// The commit, recorded through fake command functions of the dispatcher.
std::vector<std::string> g_calls;

// The Vulkan calling convention macros make the signature match the dispatcher's pointer type. The
// face is logged as its bit value: 1 for front, 2 for back, 3 for both.
VKAPI_ATTR void VKAPI_CALL FakeStencilOp(VkCommandBuffer, VkStencilFaceFlags face, VkStencilOp,
                                         VkStencilOp, VkStencilOp, VkCompareOp) {
    g_calls.push_back("op " + std::to_string(face));
}
VKAPI_ATTR void VKAPI_CALL FakeStencilReference(VkCommandBuffer, VkStencilFaceFlags face,
                                                uint32_t value) {
    g_calls.push_back("ref " + std::to_string(face) + " " + std::to_string(value));
}
VKAPI_ATTR void VKAPI_CALL FakeStencilWriteMask(VkCommandBuffer, VkStencilFaceFlags face,
                                                uint32_t value) {
    g_calls.push_back("write " + std::to_string(face) + " " + std::to_string(value));
}
VKAPI_ATTR void VKAPI_CALL FakeStencilCompareMask(VkCommandBuffer, VkStencilFaceFlags face,
                                                  uint32_t value) {
    g_calls.push_back("compare " + std::to_string(face) + " " + std::to_string(value));
}
// Logs the enum as a number, so greater appears as 4.
VKAPI_ATTR void VKAPI_CALL FakeDepthCompareOp(VkCommandBuffer, VkCompareOp op) {
    g_calls.push_back("depth op " + std::to_string(op));
}
VKAPI_ATTR void VKAPI_CALL FakeDepthBoundsEnable(VkCommandBuffer, VkBool32) {
    g_calls.push_back("bounds enable");
}
VKAPI_ATTR void VKAPI_CALL FakeDepthBounds(VkCommandBuffer, float, float) {
    g_calls.push_back("bounds");
}
VKAPI_ATTR void VKAPI_CALL FakeColorWriteMask(VkCommandBuffer, uint32_t, uint32_t count,
                                              const VkColorComponentFlags*) {
    g_calls.push_back("write masks " + std::to_string(count));
}

// Runs recorded commands at once on a fake command buffer.
struct FakeScheduler {
    // Runs the command before returning, so whatever it captured by reference is still alive.
    template <typename F>
    void Record(F&& command) {
        // The handle is made up and must never reach a driver. The fakes ignore it, so a test may
        // record only commands that SetUp has replaced.
        command(vk::CommandBuffer{reinterpret_cast<VkCommandBuffer>(uintptr_t{0x10})});
    }
};

// The dispatcher is shared by the whole process, so the fakes must be taken out again or later
// tests would record into g_calls instead of calling Vulkan.
class DynamicStateCommit : public testing::Test {
protected:
    void SetUp() override {
        // Copies the whole table, and has to come before the first replacement below.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdSetStencilOp = FakeStencilOp;
        d.vkCmdSetStencilReference = FakeStencilReference;
        d.vkCmdSetStencilWriteMask = FakeStencilWriteMask;
        d.vkCmdSetStencilCompareMask = FakeStencilCompareMask;
        d.vkCmdSetDepthCompareOp = FakeDepthCompareOp;
        d.vkCmdSetDepthBoundsTestEnable = FakeDepthBoundsEnable;
        d.vkCmdSetDepthBounds = FakeDepthBounds;
        d.vkCmdSetColorWriteMaskEXT = FakeColorWriteMask;
        g_calls.clear();
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
    }

    // Both features are off unless a test asks for them. The scheduler can be a local because
    // nothing it is given outlives the call.
    void Commit(DynamicState& state, bool depth_bounds = false, bool write_mask = false) {
        FakeScheduler scheduler;
        state.CommitWith(depth_bounds, write_mask, false,
                         [&]() -> FakeScheduler& { return scheduler; });
    }

    vk::DispatchLoaderDynamic saved;
};

// Covers eight neighbouring groups, four for each face, starting at the front ops. It holds only
// while those enumerators stay next to each other.
constexpr u32 StencilBits = 0xFFu << DynamicState::StencilFrontOps;

TEST_F(DynamicStateCommit, EqualStencilFacesGoOutOnce) {
    DynamicState state{};
    state.stencil_test_enable = true;
    state.front = {.ops = {}, .reference = 7, .write_mask = 0xFF, .compare_mask = 0x0F};
    state.back = state.front;
    // The faces now differ in the reference alone, so that one goes out per face and the other
    // three are merged into face value 3.
    state.back.reference = 9;
    state.dirty = StencilBits;
    Commit(state);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"op 3", "ref 1 7", "ref 2 9", "write 3 255",
                                                 "compare 3 15"}));
    EXPECT_EQ(state.dirty, 0u);

    // Only the back face changed.
    g_calls.clear();
    // Neither face's values have changed since the last commit. The dirty bit decides what is
    // sent, so the front reference is not repeated.
    state.dirty = 1u << DynamicState::StencilBackReference;
    Commit(state);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"ref 2 9"}));
}

TEST_F(DynamicStateCommit, GroupsWaitForTheirEnableAndDropMissingFeatures) {
    DynamicState state{};
    state.depth_compare_op = vk::CompareOp::eGreater;
    state.depth_bounds_test_enable = true;
    state.dirty = StencilBits | (1u << DynamicState::DepthCompareOp) |
                  (1u << DynamicState::DepthBoundsTestEnable) |
                  (1u << DynamicState::DepthBounds) | (1u << DynamicState::ColorWriteMasks);
    // Both the depth test and the stencil test are off here, and so are the two device features.
    Commit(state);
    // Nothing recordable: the stencil and compare groups wait, the others are dropped.
    EXPECT_TRUE(g_calls.empty());
    // A waiting group keeps its bit, so its value still goes out once the test is enabled. A group
    // the device lacks loses its bit and is not tried again at each commit.
    EXPECT_EQ(state.dirty, StencilBits | (1u << DynamicState::DepthCompareOp));

    state.depth_test_enable = true;
    // The first commit cleared these three, so they are marked again by hand. The compare op is
    // still pending from before and needs no new mark.
    state.dirty |= (1u << DynamicState::DepthBoundsTestEnable) |
                   (1u << DynamicState::DepthBounds) | (1u << DynamicState::ColorWriteMasks);
    Commit(state, true, true);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"depth op 4", "bounds enable", "bounds",
                                                 "write masks 8"}));
    // The stencil test was never enabled, so its groups are still waiting after the second commit.
    EXPECT_EQ(state.dirty, StencilBits);
}

} // namespace
