/*
 * Translates guest register words into Vulkan dynamic state. The Apply functions decode bit fields
 * of regs into viewports, scissors, depth, stencil, primitive and blend values and store them in a
 * DynamicState; the comparisons here set a dirty bit when a value differs from the stored one.
 * Commit then passes the device's abilities and the command buffer on to CommitGroups. A depth
 * clear is split over two functions, ApplyViewportScissor for the written value and
 * ApplyDepthStencil for the test, so both have to see the same registers.
 */
#include "video_core/renderer_vulkan/draw/vk_dynamic_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

namespace {

// Register numbers of the rules below.
constexpr u32 DbDepthBoundsMin = 0xA008;
constexpr u32 DbDepthBoundsMax = 0xA009;
constexpr u32 DbStencilClear = 0xA00A;
constexpr u32 DbDepthClear = 0xA00B;
constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScScreenScissorBr = 0xA00D;
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScWindowScissorBr = 0xA082;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScGenericScissorBr = 0xA091;
// Two words per viewport, top-left then bottom-right, so those of viewport 3 start at 0xA09A.
constexpr u32 PaScVportScissor0Tl = 0xA094;
constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
constexpr u32 CbBlendRed = 0xA105;
constexpr u32 DbStencilControl = 0xA10B;
constexpr u32 DbStencilRefMask = 0xA10C;
constexpr u32 DbStencilRefMaskBf = 0xA10D;
// Six words per viewport: scale and offset of x, then of y, then of z. Those of viewport 1 start
// at 0xA115.
constexpr u32 PaClVportXscale0 = 0xA10F;
constexpr u32 DbDepthControl = 0xA200;
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 PaSuLineCntl = 0xA282;
constexpr u32 PaScModeCntl0 = 0xA292;
constexpr u32 PaScAaConfig = 0xA2F8;
constexpr u32 PaScAaSampleLocsX0Y0 = 0xA2FE; // samples 0-3, then 4-7
constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
constexpr u32 PaSuPolyOffsetClamp = 0xA2DF;
constexpr u32 PaSuPolyOffsetFrontScale = 0xA2E0;
constexpr u32 PaSuPolyOffsetFrontOffset = 0xA2E1;
constexpr u32 PaSuPolyOffsetBackScale = 0xA2E2;
constexpr u32 PaSuPolyOffsetBackOffset = 0xA2E3;
constexpr u32 VgtPrimitiveType = 0xC242;

constexpr u32 RectList = 17;

bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// bits must stay below 32, since shifting by the full width is undefined. Field(0x130, 4, 3)
// shifts down to 0x13 and masks with 7, which gives 3.
u32 Field(u32 value, u32 shift, u32 bits) {
    return (value >> shift) & ((1u << bits) - 1);
}

// Reinterprets the register's bits instead of converting the integer: 0x3F800000 reads as 1.0.
f32 Float(const AmdGpu::Regs& regs, u32 index) {
    return std::bit_cast<f32>(regs[index]);
}

// Scissor corners: 15-bit x and y of window, generic and viewport scissors.
s16 X15(u32 value) {
    return static_cast<s16>(value & 0x7FFF);
}
s16 Y15(u32 value) {
    return static_cast<s16>((value >> 16) & 0x7FFF);
}

// The sum is formed as int and narrowed back to s16, because std::max and std::min over an
// initializer list need elements of one type.
s16 Add16(s16 a, s16 b) {
    return static_cast<s16>(a + b);
}

// A rectangle reaching left of or above the origin keeps only its visible part.
vk::Rect2D ClampToOrigin(s32 x, s32 y, s32 width, s32 height) {
    if (x < 0) {
        // With x = -10 and width = 100, 90 pixels from x = 0 remain. With width = 5 nothing does,
        // and the max keeps a negative size from becoming a huge one in the cast to u32.
        width = std::max(width + x, 0);
        x = 0;
    }
    if (y < 0) {
        height = std::max(height + y, 0);
        y = 0;
    }
    return vk::Rect2D{{x, y}, {static_cast<u32>(width), static_cast<u32>(height)}};
}

// Reads three adjacent 4-bit operations, fail, pass and depth fail, starting at shift: 0 for the
// front face, 12 for the back. func is the compare function already taken from the depth control
// word.
DynamicState::StencilOps FaceOps(u32 stencil_control, u32 shift, u32 func) {
    using namespace CorvaneToVK;
    return DynamicState::StencilOps{
        .fail = StencilOp(static_cast<AmdGpu::StencilFunc>(Field(stencil_control, shift, 4))),
        .pass = StencilOp(static_cast<AmdGpu::StencilFunc>(Field(stencil_control, shift + 4, 4))),
        .depth_fail =
            StencilOp(static_cast<AmdGpu::StencilFunc>(Field(stencil_control, shift + 8, 4))),
        .compare = CompareOp(static_cast<AmdGpu::CompareFunc>(func)),
    };
}

// True when at least one of the face's three operations writes the op value. ApplyDepthStencil
// then has to load that value as the Vulkan reference instead of the test value.
bool ReplacesWithOpValue(u32 stencil_control, u32 shift) {
    constexpr u32 ReplaceOp = static_cast<u32>(AmdGpu::StencilFunc::ReplaceOp);
    return Field(stencil_control, shift, 4) == ReplaceOp ||
           Field(stencil_control, shift + 4, 4) == ReplaceOp ||
           Field(stencil_control, shift + 8, 4) == ReplaceOp;
}

// Restart on these topologies is a separate device ability, which ApplyPrimitive checks before it
// turns restart on. Strips, fans and patches answer false.
bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

} // Anonymous namespace

// Takes at most MaxViewports entries. A differing count settles the matter first, so the loop
// compares only slots that both sides hold. The members are compared as floats, so a NaN counts as
// changed on each call.
void DynamicState::SetViewports(std::span<const vk::Viewport> values) {
    bool changed = values.size() != num_viewports;
    for (size_t i = 0; i < values.size() && !changed; ++i) {
        const vk::Viewport& a = viewports[i];
        const vk::Viewport& b = values[i];
        changed = a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ||
                  a.minDepth != b.minDepth || a.maxDepth != b.maxDepth;
    }
    if (changed) {
        std::copy(values.begin(), values.end(), viewports.begin());
        num_viewports = values.size();
        dirty |= 1u << Viewports;
    }
}

void DynamicState::SetScissors(std::span<const vk::Rect2D> values) {
    // The count is tested first, so memcmp reads only rectangles that are in use. Comparing bytes
    // is exact here because a Rect2D consists of four 32-bit integers without padding.
    if (values.size() != num_scissors ||
        std::memcmp(values.data(), scissors.data(), values.size_bytes()) != 0) {
        std::copy(values.begin(), values.end(), scissors.begin());
        num_scissors = values.size();
        dirty |= 1u << Scissors;
    }
}

bool DynamicState::HasDepthBounds(const Instance& instance) {
    return instance.GetFeatures().depthBounds != VK_FALSE;
}

bool DynamicState::HasColorWriteMask(const Instance& instance) {
    return instance.IsExtendedDynamicState3Supported() &&
           instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
}

// Answers false when the Vulkan headers of the build do not define the extension, whatever the
// device supports.
bool DynamicState::HasFeedbackLoopState([[maybe_unused]] const Instance& instance) {
#ifdef VK_EXT_attachment_feedback_loop_dynamic_state
    return instance.IsAttachmentFeedbackLoopSupported();
#else
    return false;
#endif
}

// The three flags tell CommitGroups which optional states the device can take. With a null command
// buffer the callable drops each command it is given, so CommitGroups can run without recording.
void DynamicState::Commit(const Instance& instance, vk::CommandBuffer cmdbuf) {
    CommitGroups(HasDepthBounds(instance), HasColorWriteMask(instance),
                 HasFeedbackLoopState(instance), [cmdbuf](auto&& command) {
                     if (cmdbuf) {
                         command(cmdbuf);
                     }
                 });
}

void ApplyViewportScissor(const AmdGpu::Regs& regs, const ViewportParams& params,
                          DynamicState& state) {
    // Bit 31 of the window scissor's top-left word switches the window offset off. Otherwise the
    // offset word holds two signed halves, x low and y high: 0xFFF00008 moves by x = 8 and y =
    // -16.
    const bool offset_disabled = Bit(regs[PaScWindowScissorTl], 31);
    const u32 window_offset = regs[PaScWindowOffset];
    const s16 ox = offset_disabled ? 0 : static_cast<s16>(window_offset & 0xFFFF);
    const s16 oy = offset_disabled ? 0 : static_cast<s16>(window_offset >> 16);

    const u32 window_tl = regs[PaScWindowScissorTl];
    const u32 window_br = regs[PaScWindowScissorBr];
    const u32 screen_tl = regs[PaScScreenScissorTl];
    const u32 screen_br = regs[PaScScreenScissorBr];
    const u32 generic_tl = regs[PaScGenericScissorTl];
    const u32 generic_br = regs[PaScGenericScissorBr];
    // The three rectangles are intersected: the largest left and top edge, the smallest right and
    // bottom edge. The window offset moves the window and generic scissors but not the screen
    // scissor, whose halves are read as full signed 16-bit values.
    const s16 left = std::max({Add16(X15(window_tl), ox), static_cast<s16>(screen_tl & 0xFFFF),
                               Add16(X15(generic_tl), ox)});
    const s16 top = std::max({Add16(Y15(window_tl), oy), static_cast<s16>(screen_tl >> 16),
                              Add16(Y15(generic_tl), oy)});
    const s16 right = std::min({Add16(X15(window_br), ox), static_cast<s16>(screen_br & 0xFFFF),
                                Add16(X15(generic_br), ox)});
    const s16 bottom = std::min({Add16(Y15(window_br), oy), static_cast<s16>(screen_br >> 16),
                                 Add16(Y15(generic_br), oy)});

    if (window_offset != 0 && Bit(regs[PaSuScModeCntl], 16)) {
        LOG_ERROR(Render_Vulkan,
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    const s32 right_pos = std::max<s32>(right, 0);
    const s32 bottom_pos = std::max<s32>(bottom, 0);

    const u32 vte = regs[PaClVteCntl];
    const u32 clip = regs[PaClClipCntl];
    // Either condition makes the viewports below ignore the guest's x and y transform and cover
    // the device's maximum extent from the origin.
    const bool full_viewport = Bit(clip, 16) || regs[VgtPrimitiveType] == RectList;
    const bool dx_clip_space = Bit(clip, 19);
    const bool viewport_scissor = Bit(regs[PaScModeCntl0], 1);
    const bool unscaled = params.scale_x == 1.0f && params.scale_y == 1.0f;
    // A depth clear draws DB_DEPTH_CLEAR wherever it covers.
    const bool depth_clear = GetEffectiveDepthStencilState(regs).depth_clear;

    boost::container::static_vector<vk::Viewport, DynamicState::MaxViewports> viewports;
    boost::container::static_vector<vk::Rect2D, DynamicState::MaxViewports> scissors;
    for (u32 i = 0; i < DynamicState::MaxViewports; ++i) {
        const u32 base = PaClVportXscale0 + 6 * i;
        // A zero x scale marks a viewport as unused. Skipping it here drops its scissor as well,
        // so both arrays keep the same length and order.
        if (Float(regs, base) == 0.0f) {
            continue;
        }
        const f32 zscale = Bit(vte, 4) ? Float(regs, base + 4) : 1.0f;
        const f32 zoffset = Bit(vte, 5) ? Float(regs, base + 5) : 0.0f;
        // The near plane lies at clip z = 0 in the DX convention and at z = -1 otherwise. A scale
        // and offset of 0.5 give the range 0 to 1 in the second case; a scale of 1 and an offset
        // of 0 give it in the first.
        vk::Viewport viewport{
            .minDepth = dx_clip_space ? zoffset : zoffset - zscale,
            .maxDepth = zoffset + zscale,
        };
        if (depth_clear) {
            const f32 clear = Float(regs, DbDepthClear);
            // Both ends of the range get the clear value, so every fragment has that depth
            // whatever its own z is. The value is limited to 0 to 1, and a NaN fails the
            // comparison and becomes 0.
            viewport.minDepth = clear >= 0.0f ? std::min(clear, 1.0f) : 0.0f;
            viewport.maxDepth = viewport.minDepth;
        }
        // Without the unrestricted range Vulkan accepts depths from 0 to 1, so a range of -0.5 to
        // 1.5 becomes 0 to 1. A reversed range of 1 to 0 passes unchanged.
        if (!params.depth_range_unrestricted) {
            viewport.minDepth = viewport.minDepth < 0.0f ? 0.0f : viewport.minDepth;
            viewport.maxDepth = viewport.maxDepth > 1.0f ? 1.0f : viewport.maxDepth;
        }
        if (full_viewport) {
            // x and y keep their zero defaults in this branch, and neither the resolution scale
            // nor the jitter is applied.
            viewport.width = static_cast<f32>(std::min(params.max_viewport_width, 16384u));
            viewport.height = static_cast<f32>(std::min(params.max_viewport_height, 16384u));
        } else {
            const f32 xscale = Bit(vte, 0) ? Float(regs, base) : 1.0f;
            const f32 xoffset = Bit(vte, 1) ? Float(regs, base + 1) : 0.0f;
            const f32 yscale = Bit(vte, 2) ? Float(regs, base + 2) : 1.0f;
            const f32 yoffset = Bit(vte, 3) ? Float(regs, base + 3) : 0.0f;
            // The guest gives centre and half extent, Vulkan wants corner and full extent. An x
            // scale and offset of 960 give x = 0 and width = 1920; a y scale of -540 with offset
            // 540 gives y = 1080 and height = -1080, which flips the image. The jitter is added
            // after scaling, so it is in host pixels and leaves the size alone.
            viewport.x = (xoffset - xscale) * params.scale_x + params.jitter_x;
            viewport.y = (yoffset - yscale) * params.scale_y + params.jitter_y;
            viewport.width = 2.0f * xscale * params.scale_x;
            viewport.height = 2.0f * yscale * params.scale_y;
        }
        viewports.push_back(viewport);

        s32 l = left;
        s32 t = top;
        s32 r = right;
        s32 b = bottom;
        // The viewport's own scissor narrows the shared rectangle further. Its corners are used
        // without the window offset.
        if (viewport_scissor) {
            const u32 vport_tl = regs[PaScVportScissor0Tl + 2 * i];
            const u32 vport_br = regs[PaScVportScissor0Tl + 2 * i + 1];
            l = std::max<s32>(left, X15(vport_tl));
            t = std::max<s32>(top, Y15(vport_tl));
            r = std::min<s32>(right_pos, X15(vport_br));
            b = std::min<s32>(bottom_pos, Y15(vport_br));
        }
        const s32 lp = std::max(l, 0);
        const s32 tp = std::max(t, 0);
        const s32 rp = std::max(r, 0);
        const s32 bp = std::max(b, 0);
        // At a scale of 1 the integers are used directly, without the trip through float.
        if (unscaled) {
            scissors.push_back(ClampToOrigin(l, t, std::max(rp - lp, 0), std::max(bp - tp, 0)));
        } else {
            const auto scaled = [](s32 value, f32 scale) {
                return static_cast<s32>(std::round(static_cast<f32>(value) * scale));
            };
            // The edges are rounded, not the width, so two rectangles that share an edge still
            // share it after scaling. For l = 10, r = 21 and a scale of 0.5 the edges become 5 and
            // 11, a width of 6.
            const s32 x0 = scaled(l, params.scale_x);
            const s32 x1 = scaled(l - lp + rp, params.scale_x);
            const s32 y0 = scaled(t, params.scale_y);
            const s32 y1 = scaled(t - tp + bp, params.scale_y);
            scissors.push_back(ClampToOrigin(x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)));
        }
    }
    // Vulkan's count must be at least one, so with no viewport in use a single dummy is set. It
    // spans -1 to 0 on both axes and so misses the one pixel its scissor leaves open.
    if (viewports.empty()) {
        viewports.push_back({.x = -1.0f, .y = -1.0f, .width = 1.0f, .height = 1.0f,
                             .minDepth = 0.0f, .maxDepth = 1.0f});
        scissors.push_back({{0, 0}, {1, 1}});
    }
    state.SetViewports({viewports.data(), viewports.size()});
    state.SetScissors({scissors.data(), scissors.size()});
}

void ApplyDepthStencil(const AmdGpu::Regs& regs, bool lighting_bias, DynamicState& state) {
    using D = DynamicState;
    const EffectiveDepthStencilState effective = GetEffectiveDepthStencilState(regs);
    const u32 depth_control = regs[DbDepthControl];

    state.Set(state.depth_test_enable, effective.depth_test, D::DepthTestEnable);
    state.Set(state.depth_write_enable, effective.depth_write, D::DepthWriteEnable);
    // The compare function is updated only while the test is on; with the test off the stored one
    // stays as it was and causes no new command. Depth bounds, bias and the stencil faces follow
    // the same pattern.
    if (state.depth_test_enable) {
        // The clear's depth comes from the viewport's depth range (ApplyViewport).
        const auto func = effective.depth_clear
                              ? AmdGpu::CompareFunc::Always
                              : static_cast<AmdGpu::CompareFunc>(Field(depth_control, 4, 3));
        state.Set(state.depth_compare_op, CorvaneToVK::CompareOp(func), D::DepthCompareOp);
    }
    state.Set(state.depth_bounds_test_enable, effective.depth_bounds, D::DepthBoundsTestEnable);
    if (state.depth_bounds_test_enable) {
        const f32 min = Float(regs, DbDepthBoundsMin);
        const f32 max = Float(regs, DbDepthBoundsMax);
        if (state.depth_bounds_min != min || state.depth_bounds_max != max) {
            state.depth_bounds_min = min;
            state.depth_bounds_max = max;
            state.dirty |= 1u << D::DepthBounds;
        }
    }

    const u32 mode = regs[PaSuScModeCntl];
    // A bias would move the depth a clear writes away from the clear value, so clears run without
    // it.
    state.Set(state.depth_bias_enable,
              !effective.depth_clear && (Bit(mode, 11) || Bit(mode, 12) || Bit(mode, 13)),
              D::DepthBiasEnable);
    if (state.depth_bias_enable) {
        // Vulkan has one depth bias for both faces. The front registers win when bit 11 is set;
        // otherwise the back ones are used, also when bit 13 alone enabled the bias.
        const bool front = Bit(mode, 11);
        const f32 constant =
            Float(regs, front ? PaSuPolyOffsetFrontOffset : PaSuPolyOffsetBackOffset);
        const f32 scale = Float(regs, front ? PaSuPolyOffsetFrontScale : PaSuPolyOffsetBackScale);
        // The register's slope scale is in sixteenths unless lighting_bias is set: 16 becomes 1.0
        // here, while with lighting_bias it stays 16.
        const f32 slope = lighting_bias ? scale : scale * 0.0625f;
        const f32 clamp = Float(regs, PaSuPolyOffsetClamp);
        if (state.depth_bias_constant != constant || state.depth_bias_clamp != clamp ||
            state.depth_bias_slope != slope) {
            state.depth_bias_constant = constant;
            state.depth_bias_clamp = clamp;
            state.depth_bias_slope = slope;
            state.dirty |= 1u << D::DepthBias;
        }
    }

    state.Set(state.stencil_test_enable, effective.stencil_test, D::StencilTestEnable);
    if (!state.stencil_test_enable) {
        return;
    }
    if (effective.stencil_clear) {
        // Fail, pass and depth fail all replace, so the stencil clear writes its value even where
        // the depth test rejects the fragment. Both faces and all 8 bits are set, because the
        // guest's facing and masks must not limit the clear.
        constexpr D::StencilOps Clear{.fail = vk::StencilOp::eReplace,
                                      .pass = vk::StencilOp::eReplace,
                                      .depth_fail = vk::StencilOp::eReplace,
                                      .compare = vk::CompareOp::eAlways};
        const u32 value = Field(regs[DbStencilClear], 0, 8);
        const auto clear = [&](D::StencilFace& face, D::Bit ops, D::Bit reference,
                               D::Bit write_mask, D::Bit compare_mask) {
            state.Set(face.ops, Clear, ops);
            state.Set(face.reference, value, reference);
            state.Set(face.write_mask, 0xFFu, write_mask);
            state.Set(face.compare_mask, 0xFFu, compare_mask);
        };
        clear(state.front, D::StencilFrontOps, D::StencilFrontReference, D::StencilFrontWriteMask,
              D::StencilFrontCompareMask);
        clear(state.back, D::StencilBackOps, D::StencilBackReference, D::StencilBackWriteMask,
              D::StencilBackCompareMask);
        return;
    }
    const u32 stencil_control = regs[DbStencilControl];
    // With this bit off the back face takes the front's operations, masks and reference. Vulkan
    // keeps state for both faces, so back-facing triangles would otherwise be tested with stale
    // values.
    const bool backface = Bit(depth_control, 7);
    const u32 front_func = Field(depth_control, 8, 3);
    const u32 back_func = Field(depth_control, 20, 3);
    const D::StencilOps front_ops = FaceOps(stencil_control, 0, front_func);
    const D::StencilOps back_ops = backface ? FaceOps(stencil_control, 12, back_func) : front_ops;
    state.Set(state.front.ops, front_ops, D::StencilFrontOps);
    state.Set(state.back.ops, back_ops, D::StencilBackOps);

    const u32 front_word = regs[DbStencilRefMask];
    const u32 back_word = backface ? regs[DbStencilRefMaskBf] : front_word;
    const bool front_replaces = ReplacesWithOpValue(stencil_control, 0);
    const bool back_replaces = backface ? ReplacesWithOpValue(stencil_control, 12) : front_replaces;
    // A face's word holds four bytes: test value, compare mask, write mask and op value, from low
    // to high. 0x01FF7F80 means test value 0x80, compare mask 0x7F, write mask 0xFF and op value
    // 0x01.
    const auto test_val = [](u32 word) { return Field(word, 0, 8); };
    const auto op_val = [](u32 word) { return Field(word, 24, 8); };
    // The guest has separate values for comparing and replacing, Vulkan one reference for both.
    // They clash only when an operation writes the op value, the two values differ and the compare
    // function is neither 0 nor 7.
    const auto conflicts = [&](bool replaces, u32 func, u32 word) {
        return replaces && func != 0 && func != 7 && test_val(word) != op_val(word);
    };
    if (conflicts(front_replaces, front_func, front_word) ||
        (backface && conflicts(back_replaces, back_func, back_word))) {
        LOG_WARNING(Render_Vulkan, "Stencil test requires test_val while ReplaceOp requires "
                                   "op_val; the stencil test will use op_val");
    }
    const auto face = [&](D::StencilFace& target, u32 word, bool replaces, D::Bit reference,
                          D::Bit write_mask, D::Bit compare_mask) {
        // The op value wins when the face replaces with it, so that the stored stencil is right
        // even if the comparison then uses another value than the guest's.
        state.Set(target.reference, replaces ? op_val(word) : test_val(word), reference);
        state.Set(target.write_mask, Field(word, 16, 8), write_mask);
        state.Set(target.compare_mask, Field(word, 8, 8), compare_mask);
    };
    face(state.front, front_word, front_replaces, D::StencilFrontReference,
         D::StencilFrontWriteMask, D::StencilFrontCompareMask);
    face(state.back, back_word, back_replaces, D::StencilBackReference, D::StencilBackWriteMask,
         D::StencilBackCompareMask);
}

void ApplyPrimitive(const AmdGpu::Regs& regs, bool indexed, const RestartSupport& support,
                    DynamicState& state) {
    const u32 prim_type = regs[VgtPrimitiveType];
    const auto guest_type = static_cast<AmdGpu::PrimitiveType>(prim_type);
    bool restart = false;
    if (Bit(regs[VgtMultiPrimIbResetEn], 0)) {
        const auto topology = CorvaneToVK::TryPrimitiveType(guest_type);
        // List topologies come first, as they need an ability of their own. A type with no known
        // topology skips this test and is decided by the patch list rules below.
        if (!support.list_restart && topology && IsListTopology(*topology)) {
            restart = false;
        } else if (support.patch_list_restart) {
            restart = true;
        } else {
            // These become patch lists.
            restart = prim_type != 9 && prim_type != RectList && prim_type != 19;
        }
    }
    if (restart && indexed) {
        const u32 index = regs[VgtMultiPrimIbResetIndx];
        static std::atomic<bool> logged{false};
        // Vulkan's restart index is fixed at all ones for the index size, so another value can
        // only be reported. The exchange comes last in the condition: the flag is used up by a
        // real case, and the message appears once per process.
        if (index != 0xFFFF && index != 0xFFFFFFFF && !logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "Primitive restart index other than -1 is not supported yet");
        }
    }
    const u32 mode = regs[PaSuScModeCntl];
    // The two low mode bits choose the culled faces, but only for primitive types that can be
    // culled; the others draw with culling off even if the bits are set.
    const vk::CullModeFlags cull =
        CorvaneToVK::IsPrimitiveCulled(guest_type)
            ? CorvaneToVK::CullMode(static_cast<AmdGpu::CullMode>(Field(mode, 0, 2)))
            : vk::CullModeFlagBits::eNone;
    using D = DynamicState;
    state.Set(state.primitive_restart_enable, restart, D::PrimitiveRestartEnable);
    state.Set(state.rasterizer_discard_enable, Bit(regs[PaClClipCntl], 22),
              D::RasterizerDiscardEnable);
    state.Set(state.cull_mode, cull, D::CullMode);
    state.Set(state.front_face,
              CorvaneToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Field(mode, 2, 1))),
              D::FrontFace);
}

// Whether the top-left pixel's sample locations differ from Vulkan's standard ones for the
// sample count: each sample a byte of signed 1/16 pixel offsets from the centre, x low.
bool ProgrammedSampleLocations(const AmdGpu::Regs& regs) {
    static constexpr std::array<u8, 2> Two{0x44, 0xCC};
    static constexpr std::array<u8, 4> Four{0xAE, 0xE6, 0x2A, 0x62};
    static constexpr std::array<u8, 8> Eight{0xD1, 0x3F, 0x15, 0xBD, 0x5B, 0xF9, 0x73, 0x97};
    std::span<const u8> standard;
    // The field is the base-2 logarithm of the sample count, so 3 selects the table of eight. A
    // single sample is never reported, and a count without a table here is treated as different.
    switch (Field(regs[PaScAaConfig], 0, 3)) {
    case 0:
        return false;
    case 1:
        standard = Two;
        break;
    case 2:
        standard = Four;
        break;
    case 3:
        standard = Eight;
        break;
    default:
        return true;
    }
    for (u32 i = 0; i < standard.size(); ++i) {
        // Four samples share a register, one byte each. Sample 5 is in the second register at bit
        // 8.
        if (Field(regs[PaScAaSampleLocsX0Y0 + i / 4], 8 * (i % 4), 8) != standard[i]) {
            return true;
        }
    }
    return false;
}

void TellDroppedState(const AmdGpu::Regs& regs, const DynamicState& state, bool has_depth_bounds) {
    static std::atomic<bool> bounds_logged{false};
    // The flag is exchanged only once the state is really being dropped, so draws without depth
    // bounds do not use up the single message.
    if (state.depth_bounds_test_enable && !has_depth_bounds && !bounds_logged.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "{}", DepthBoundsDroppedText);
    }
    static std::atomic<bool> locations_logged{false};
    // The relaxed load spares later draws the register comparison once the message is out. The
    // exchange at the end lets one thread log when several get this far together.
    if (!locations_logged.load(std::memory_order_relaxed) && ProgrammedSampleLocations(regs) &&
        !locations_logged.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "{}", SampleLocationsDroppedText);
    }
}

void ApplyRasterization(const AmdGpu::Regs& regs, DynamicState& state) {
    // The register counts eighths of a pixel: 8 gives a line width of 1.0.
    state.Set(state.line_width, static_cast<f32>(regs[PaSuLineCntl]) * 0.125f,
              DynamicState::LineWidth);
}

void ApplyColorBlending(const AmdGpu::Regs& regs,
                        const std::array<vk::ColorComponentFlags, 8>& write_masks,
                        bool feedback_loop, DynamicState& state) {
    const std::array<f32, 4> constants{Float(regs, CbBlendRed), Float(regs, CbBlendRed + 1),
                                       Float(regs, CbBlendRed + 2), Float(regs, CbBlendRed + 3)};
    bool changed = false;
    for (u32 i = 0; i < 4; ++i) {
        // Compared as floats, so 0.0 and -0.0 count as equal and do not set the dirty bit.
        changed |= state.blend_constants[i] != constants[i];
    }
    if (changed) {
        state.blend_constants = constants;
        state.dirty |= 1u << DynamicState::BlendConstants;
    }
    // All eight masks are compared and replaced as one block, so a change to one attachment marks
    // the whole set dirty.
    if (std::memcmp(state.color_write_masks.data(), write_masks.data(), sizeof(write_masks)) !=
        0) {
        state.color_write_masks = write_masks;
        state.dirty |= 1u << DynamicState::ColorWriteMasks;
    }
    state.Set(state.attachment_feedback_loop, feedback_loop, DynamicState::AttachmentFeedbackLoop);
}

} // namespace Vulkan
