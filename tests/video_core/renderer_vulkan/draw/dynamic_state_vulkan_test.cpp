/*
 * Turns one set of guest registers into Vulkan dynamic state and records it by two routes, then
 * looks for validation messages in what was printed. The registers pass through the Apply
 * functions into the scheduler's DynamicState, and each commit must bring its dirty bits to zero.
 * Since a commit clears those bits, the state has to be marked dirty again before the second one.
 */
#include <bit>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/draw/vk_dynamic_state.h"

namespace {

using Vulkan::DynamicState;

// Registers hold raw 32-bit words, so 0.5f must be stored as 0x3F000000; a numeric cast would
// store 0.
u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Registers that touch every state group: two viewports, depth test
// with bounds and bias, two-sided stencil, restart on a strip, culling, blend constants.
std::unique_ptr<AmdGpu::Regs> EveryGroupRegisters() {
    auto regs = std::make_unique<AmdGpu::Regs>();
    auto& r = *regs;
    // A negative window offset and screen corner: the scissors begin left of and above the
    // origin.
    r[0xA080] = 0xFFF8 | (0xFFFCu << 16);
    // Each half is a signed 16-bit coordinate: 0xFFF8 is -8 and 0xFFFC is -4.
    r[0xA00C] = 0xFFF8 | (0xFFFCu << 16);
    r[0xA081] = 0;
    r[0xA082] = 1280 | (720u << 16);
    r[0xA00D] = 4096 | (4096u << 16);
    r[0xA091] = 4096 | (4096u << 16);
    // Six registers per viewport, a scale and an offset for x, y and z. An axis spans offset ±
    // scale, so x covers 0 to 640 for the first viewport and 640 to 1280 for the second.
    for (u32 i = 0; i < 2; ++i) {
        const u32 base = 0xA10F + 6 * i;
        r[base] = FloatBits(320.0f);
        r[base + 1] = FloatBits(320.0f + 640.0f * static_cast<f32>(i));
        // The negative scale flips y: the range is still 0 to 720, but clip-space +1 lands at 0.
        r[base + 2] = FloatBits(-360.0f);
        r[base + 3] = FloatBits(360.0f);
        r[base + 4] = FloatBits(0.5f);
        r[base + 5] = FloatBits(0.5f);
    }
    r[0xA206] = 0x3F;
    r[0xA010] = 1;
    r[0xA012] = 1;
    r[0xA011] = 1;
    r[0xA013] = 1;
    // Depth test, write, bounds, less; stencil both faces with their own functions.
    r[0xA200] = 1 | 2 | 4 | 8 | (1 << 4) | (3 << 8) | (1 << 7) | (6u << 20);
    r[0xA008] = FloatBits(0.0f);
    r[0xA009] = FloatBits(1.0f);
    r[0xA10B] = 4 | (2 << 4) | (1 << 12);
    r[0xA10C] = 0x10 | (0xFF << 8) | (0xFF << 16) | (0x10u << 24);
    // Reference, masks and operation value all differ from the front face, so mixing up the faces
    // changes the state.
    r[0xA10D] = 0x20 | (0x0F << 8) | (0xF0 << 16) | (0x30u << 24);
    r[0xA205] = 2 | (1 << 11);
    r[0xA2DF] = FloatBits(0.0f);
    r[0xA2E0] = FloatBits(2.0f);
    r[0xA2E1] = FloatBits(1.0f);
    // A triangle strip: restart on strips needs neither of the list restart features that ApplyAll
    // passes on.
    r[0xC242] = 6;
    r[0xA2A5] = 1;
    r[0xA103] = 0xFFFFFFFF;
    r[0xA282] = 8; // one pixel
    r[0xA105] = FloatBits(0.5f);
    return regs;
}

void ApplyAll(const AmdGpu::Regs& regs, const Vulkan::Instance& instance, DynamicState& state) {
    const auto& limits = instance.GetProperties().limits;
    Vulkan::ApplyViewportScissor(regs,
                                 {.depth_range_unrestricted = instance.IsDepthRangeUnrestrictedSupported(),
                                  .max_viewport_width = limits.maxViewportDimensions[0],
                                  .max_viewport_height = limits.maxViewportDimensions[1]},
                                 state);
    Vulkan::ApplyDepthStencil(regs, false, state);
    const auto& restart = instance.GetListRestartFeatures();
    Vulkan::ApplyPrimitive(regs, true,
                           {.list_restart = restart.primitiveTopologyListRestart != VK_FALSE,
                            .patch_list_restart = restart.primitiveTopologyPatchListRestart != VK_FALSE},
                           state);
    Vulkan::ApplyRasterization(regs, state);
    std::array<vk::ColorComponentFlags, 8> masks{};
    masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
               vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    Vulkan::ApplyColorBlending(regs, masks, false, state);
}

TEST(DynamicStateDevice, FullCommitPassesTheValidationLayer) {
    const Vulkan::Instance& instance = VulkanTest::Device();
    const auto regs = EveryGroupRegisters();
    // Capture starts after the device exists and ends after the scheduler is destroyed, so
    // messages from recording, submission and teardown are all included.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // Deferred through record chunks, then directly on the command buffer.
        Vulkan::Scheduler scheduler{instance, true};
        DynamicState& state = scheduler.GetDynamicState();
        ApplyAll(*regs, instance, state);
        EXPECT_EQ(state.num_viewports, 2u);
        // Vulkan forbids negative scissor offsets, so the left edge at -8 has to be clamped to 0.
        EXPECT_EQ(state.scissors[0].offset.x, 0);
        EXPECT_EQ(state.scissors[0].extent.width, 1264u);
        state.CommitWith(DynamicState::HasDepthBounds(instance),
                         DynamicState::HasColorWriteMask(instance),
                         DynamicState::HasFeedbackLoopState(instance),
                         [&]() -> Vulkan::Scheduler& { return scheduler; });
        // Every group is enabled here or dropped for a missing feature.
        EXPECT_EQ(state.dirty, 0u);
        scheduler.Flush();
        // The first commit left nothing dirty, and a new command buffer inherits no dynamic state,
        // so every group must be written again.
        state.MakeAllDirty();
        state.Commit(instance, scheduler.CommandBuffer());
        EXPECT_EQ(state.dirty, 0u);
        scheduler.Finish();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
}

} // namespace
