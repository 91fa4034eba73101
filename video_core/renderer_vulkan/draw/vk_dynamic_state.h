/*
 * Carries draw state from the guest registers to Vulkan dynamic-state commands in two steps. The
 * Apply functions fill a DynamicState, then a commit tests its dirty bits, clears those it handles
 * and emits commands for the changed groups. Apply calls for a draw must therefore come before its
 * commit, which reads only the stored values. CommitGroups holds the emission rules and accepts
 * any callable, while CommitWith connects it to a scheduler. Values that matter only while a test
 * or bias is enabled stay dirty while it is off, so they go out once it is turned on.
 */
#pragma once

#include <array>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// What the viewport rules take besides the registers.
struct ViewportParams {
    f32 scale_x = 1.0f; // render scale
    f32 scale_y = 1.0f;
    f32 jitter_x = 0.0f;
    f32 jitter_y = 0.0f;
    bool depth_range_unrestricted = false;
    u32 max_viewport_width = 16384;
    u32 max_viewport_height = 16384;
};

// Both default to false, so a caller that fills in nothing claims neither feature. Without them
// Vulkan does not allow primitive restart to be enabled with list topologies or with patch lists
// respectively.
struct RestartSupport {
    bool list_restart = false;       // primitiveTopologyListRestart
    bool patch_list_restart = false; // primitiveTopologyPatchListRestart
};

// The register rules of each state group: each stores its values into state, which marks the
// groups that changed. Nothing is recorded.
void ApplyViewportScissor(const AmdGpu::Regs& regs, const ViewportParams& params,
                          DynamicState& state);
// lighting_bias: the polygon-offset slope scale is taken as it is.
void ApplyDepthStencil(const AmdGpu::Regs& regs, bool lighting_bias, DynamicState& state);
// indexed matters because primitive restart acts on index values, so it has no meaning for a
// non-indexed draw.
void ApplyPrimitive(const AmdGpu::Regs& regs, bool indexed, const RestartSupport& support,
                    DynamicState& state);
void ApplyRasterization(const AmdGpu::Regs& regs, DynamicState& state);
// Told once each, by name, when a draw asks for what is dropped: a depth bounds test on a device
// without the depthBounds feature, and sample locations other than the standard ones.
inline constexpr std::string_view DepthBoundsDroppedText =
    "Depth bounds test is not supported by this device: DB_DEPTH_BOUNDS_MIN/MAX are ignored";
inline constexpr std::string_view SampleLocationsDroppedText =
    "Programmed sample locations (PA_SC_AA_SAMPLE_LOCS_*) are not supported: samples sit at the "
    "standard positions";
// Takes state as const, so reporting marks no group and leaves the pending commands as they were.
void TellDroppedState(const AmdGpu::Regs& regs, const DynamicState& state, bool has_depth_bounds);
void ApplyColorBlending(const AmdGpu::Regs& regs,
                        const std::array<vk::ColorComponentFlags, 8>& write_masks,
                        bool feedback_loop, DynamicState& state);

// scheduler is a callable that returns the scheduler, not the scheduler itself. It is called once
// per emitted command, so a commit with nothing to emit never asks for it.
template <typename GetScheduler>
void DynamicState::CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop,
                              GetScheduler&& scheduler) {
    CommitGroups(depth_bounds, color_write_mask, feedback_loop,
                 [&](auto&& command) { scheduler().Record(std::move(command)); });
}

// The three flags say what the device can take. Where one is false, its command must not be
// emitted, since the feature or extension behind it is not there.
template <typename Emit>
void DynamicState::CommitGroups(bool depth_bounds, bool color_write_mask, bool feedback_loop,
                                Emit&& emit) {
    // Tests and clears in one go, so a second take of the same bit returns false until the group
    // is marked again. Its place in a condition matters: whatever stands to its left can keep the
    // bit set, whatever stands to its right cannot.
    const auto take = [this](Bit bit) {
        if (!IsDirty(bit)) {
            return false;
        }
        // bit is an index and not a mask: an index of 3 clears 0x8 and leaves the other groups
        // pending.
        dirty &= ~(1u << bit);
        return true;
    };
    if (take(Viewports)) {
        // The command holds its own copy of the array and the count, so later changes to this
        // state cannot alter it, and data() points into that copy when it runs. The other commands
        // capture by value for the same reason.
        emit([values = viewports, count = num_viewports](vk::CommandBuffer cmdbuf) {
            cmdbuf.setViewportWithCount(static_cast<u32>(count), values.data());
        });
    }
    if (take(Scissors)) {
        emit([values = scissors, count = num_scissors](vk::CommandBuffer cmdbuf) {
            cmdbuf.setScissorWithCount(static_cast<u32>(count), values.data());
        });
    }
    if (take(DepthTestEnable)) {
        emit([v = depth_test_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthTestEnable(v); });
    }
    if (take(DepthWriteEnable)) {
        emit([v = depth_write_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthWriteEnable(v);
        });
    }
    // The enable flag is tested first on purpose. With the depth test off, take is not reached and
    // the compare op stays dirty; swapping the operands would clear the bit with no command, and
    // the op would be missing when the test comes on.
    if (depth_test_enable && take(DepthCompareOp)) {
        emit([v = depth_compare_op](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthCompareOp(v); });
    }
    // Here take comes first, so the bit is cleared even on a device without depth bounds, where no
    // command follows.
    if (take(DepthBoundsTestEnable) && depth_bounds) {
        emit([v = depth_bounds_test_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBoundsTestEnable(v);
        });
    }
    // Combines both orders: the bounds stay pending while the test is off, but are taken and
    // dropped if the test is on and the device lacks the feature.
    if (depth_bounds_test_enable && take(DepthBounds) && depth_bounds) {
        emit([min = depth_bounds_min, max = depth_bounds_max](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBounds(min, max);
        });
    }
    if (take(DepthBiasEnable)) {
        emit([v = depth_bias_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBiasEnable(v); });
    }
    // A bias changed while disabled waits here. If the slope goes from 1 to 2 and then to 3 before
    // bias is enabled, one command carries 3.
    if (depth_bias_enable && take(DepthBias)) {
        emit([c = depth_bias_constant, clamp = depth_bias_clamp,
              slope = depth_bias_slope](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBias(c, clamp, slope);
        });
    }
    if (take(StencilTestEnable)) {
        emit([v = stencil_test_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setStencilTestEnable(v);
        });
    }
    // With the stencil test off, none of the eight per-face bits is taken, so changes to either
    // face wait for a commit with the test on.
    if (stencil_test_enable) {
        // Equal faces go out as one FRONT_AND_BACK command.
        const auto faces = [&](Bit front_bit, Bit back_bit, const auto& front_value,
                               const auto& back_value, const auto& make) {
            // Both bits are taken before anything is compared. Folding the calls into one && would
            // skip the back face whenever the front is clean.
            const bool front_dirty = take(front_bit);
            const bool back_dirty = take(back_bit);
            // Merging needs both faces dirty as well as equal. If both references change to 5, one
            // command sets both; if only the front changes to 5 and the back already holds 5, a
            // front command is enough.
            if (front_dirty && back_dirty && front_value == back_value) {
                emit(make(vk::StencilFaceFlagBits::eFrontAndBack, front_value));
                return;
            }
            if (front_dirty) {
                emit(make(vk::StencilFaceFlagBits::eFront, front_value));
            }
            if (back_dirty) {
                emit(make(vk::StencilFaceFlagBits::eBack, back_value));
            }
        };
        faces(StencilFrontOps, StencilBackOps, front.ops, back.ops,
              [](vk::StencilFaceFlagBits face, const StencilOps& ops) {
                  return [face, ops](vk::CommandBuffer cmdbuf) {
                      // Vulkan's order is fail, pass, depth fail, compare, with pass ahead of
                      // depth fail.
                      cmdbuf.setStencilOp(face, ops.fail, ops.pass, ops.depth_fail, ops.compare);
                  };
              });
        faces(StencilFrontReference, StencilBackReference, front.reference, back.reference,
              [](vk::StencilFaceFlagBits face, u32 value) {
                  return [face, value](vk::CommandBuffer cmdbuf) {
                      cmdbuf.setStencilReference(face, value);
                  };
              });
        faces(StencilFrontWriteMask, StencilBackWriteMask, front.write_mask, back.write_mask,
              [](vk::StencilFaceFlagBits face, u32 value) {
                  return [face, value](vk::CommandBuffer cmdbuf) {
                      cmdbuf.setStencilWriteMask(face, value);
                  };
              });
        faces(StencilFrontCompareMask, StencilBackCompareMask, front.compare_mask,
              back.compare_mask, [](vk::StencilFaceFlagBits face, u32 value) {
                  return [face, value](vk::CommandBuffer cmdbuf) {
                      cmdbuf.setStencilCompareMask(face, value);
                  };
              });
    }
    if (take(PrimitiveRestartEnable)) {
        emit([v = primitive_restart_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setPrimitiveRestartEnable(v);
        });
    }
    if (take(RasterizerDiscardEnable)) {
        emit([v = rasterizer_discard_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setRasterizerDiscardEnable(v);
        });
    }
    if (take(CullMode)) {
        emit([v = cull_mode](vk::CommandBuffer cmdbuf) { cmdbuf.setCullMode(v); });
    }
    if (take(FrontFace)) {
        emit([v = front_face](vk::CommandBuffer cmdbuf) { cmdbuf.setFrontFace(v); });
    }
    if (take(BlendConstants)) {
        emit([v = blend_constants](vk::CommandBuffer cmdbuf) {
            cmdbuf.setBlendConstants(v.data());
        });
    }
    // As with depth bounds, the bit is cleared even if the device cannot set write masks
    // dynamically.
    if (take(ColorWriteMasks) && color_write_mask) {
        emit([v = color_write_masks](vk::CommandBuffer cmdbuf) {
            // The 0 is the first attachment; the array supplies the masks for it and those that
            // follow.
            cmdbuf.setColorWriteMaskEXT(0, v);
        });
    }
    if (take(LineWidth)) {
        emit([v = line_width](vk::CommandBuffer cmdbuf) { cmdbuf.setLineWidth(v); });
    }
    // The bit is cleared whether or not a command follows, including when the Vulkan headers do
    // not define the extension and the body is empty.
    if (take(AttachmentFeedbackLoop) && feedback_loop) {
#ifdef VK_EXT_attachment_feedback_loop_dynamic_state
        emit([v = attachment_feedback_loop](vk::CommandBuffer cmdbuf) {
            // Vulkan takes an aspect mask here and not a boolean: the color aspect turns the
            // feedback loop on, an empty mask turns it off.
            cmdbuf.setAttachmentFeedbackLoopEnableEXT(v ? vk::ImageAspectFlagBits::eColor
                                                        : vk::ImageAspectFlags{});
        });
#endif
    }
}

} // namespace Vulkan
