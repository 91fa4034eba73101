#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "gpu/shim/settings.h"
#include "shader_recompiler/motion_vectors.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

using Vulkan::ObjectMotion;

std::array<u32, 8> Record(const ObjectMotion& motion, u32 number) {
    std::array<u32, 8> words{};
    std::memcpy(words.data(), motion.params + u64{number} * 32, sizeof(words));
    return words;
}

Vulkan::Motion::Draw MakeDraw(u64 vertex_hash) {
    return {.vertex_hash = vertex_hash,
            .motion_key = 1,
            .num_indices = 3,
            .num_instances = 2,
            .instance_offset = 5,
            .first_vertex = 7,
            .vertex_count = 3};
}

TEST(ObjectMotionRecords, HandsOutParameterRecordsPerFrameSlot) {
    Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, false};
    VelmoraSettings::Values& settings = *VelmoraSettings::Get();

    // Off in the settings, or on without an upscaler: nothing is made or published.
    testing::internal::CaptureStdout();
    for (const auto& [object_motion, upscaler] : {std::pair{false, 1}, std::pair{true, 0}}) {
        settings.object_motion = object_motion;
        settings.upscaler = upscaler;
        ObjectMotion off{instance, scheduler};
        EXPECT_FALSE(off.enabled);
        EXPECT_EQ(off.PrepareDraw(MakeDraw(1)), 0u);
    }
    settings.object_motion = true;
    settings.upscaler = 1;
    ObjectMotion motion{instance, scheduler};
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Object motion: off (enable with VELMORA_OBJECT_MOTION=1)\n"
                   "Object motion: off (the upscaler is off)\n"
                   "Object motion: on (4194304 vertices per frame)\n");
    ASSERT_TRUE(motion.enabled);
    EXPECT_NE(Shader::MotionVectors::params_address, 0u);
    EXPECT_NE(Shader::MotionVectors::positions_address, 0u);
    EXPECT_EQ(Record(motion, 0), (std::array<u32, 8>{}));

    // Frame 1 writes slot 1: records 8193 on, positions stored only.
    motion.OnFrameStart();
    EXPECT_EQ(motion.PrepareDraw(MakeDraw(1)), 8193u);
    EXPECT_EQ(Record(motion, 8193), (std::array<u32, 8>{4194305, 0, 3, 1, 7, 5, 2, 0}));
    // An invalid draw gets no record.
    Vulkan::Motion::Draw empty = MakeDraw(2);
    empty.vertex_count = 0;
    EXPECT_EQ(motion.PrepareDraw(empty), 0u);

    // Frame 2: the same draw finds last frame's positions.
    motion.OnFrameStart();
    EXPECT_EQ(motion.PrepareDraw(MakeDraw(1)), 2u * 8192 + 1);
    EXPECT_EQ(Record(motion, 2 * 8192 + 1), (std::array<u32, 8>{1, 4194305, 3, 3, 7, 5, 2, 0}));

    // 8192 records fill a frame; the next draw is turned away before the history sees it.
    for (u32 i = 1; i < 8192; ++i) {
        ASSERT_EQ(motion.PrepareDraw(MakeDraw(100 + i)), 2u * 8192 + 1 + i);
    }
    const u64 draws = motion.history.draws;
    EXPECT_EQ(motion.PrepareDraw(MakeDraw(1)), 0u);
    EXPECT_EQ(motion.history.draws, draws);
    motion.OnFrameStart();
    EXPECT_EQ(motion.PrepareDraw(MakeDraw(1)), 3u * 8192 + 1);

    // Before any attachment, reading makes a 1 x 1 image that is not valid.
    scheduler.Finish();
    bool valid = true;
    EXPECT_TRUE(motion.PrepareRead(scheduler.CommandBuffer(), 64, 32, valid));
    EXPECT_FALSE(valid);
    EXPECT_EQ(motion.width, 1u);
    scheduler.Finish();
    settings.object_motion = false;
    settings.upscaler = 0;
}

} // namespace
