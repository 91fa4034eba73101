/*
 * Drives the back end through its function table and checks refusals, frame-slot limits, constant
 * staging, copies, uploads and image clears. A frame runs from ffxFsr4VkBeginFrame, which opens a
 * slot, through cbExecuteJobs, which records the queued jobs and closes the slot, to
 * ffxFsr4VkRetireFrame, which frees it for reuse. Jobs may be queued before a frame opens, but
 * staging constants needs an open slot. Besides return codes, the tests read counters in the
 * context and, for GPU work, the resulting memory or pixels.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gpu/fsr/fsr4_vk_backend.h"
#include "tests/gpu/fsr/fsr4_backend_fixture.h"

namespace {

using Fsr4Test::Backend;
using Fsr4Test::Image;

TEST(Fsr4Backend, CreationRefusals) {
    {
        // Without the test override the device's missing features decide.
        Backend b;
        // Must follow the constructor, which switches the override on.
        Fsr4::SetFeatureGateOverrideForTests(false);
        EXPECT_EQ(b.Create(), VK_ERROR_FEATURE_NOT_PRESENT);
        EXPECT_EQ(b.table.context, nullptr);
    }
    struct Case {
        const char* what;
        uint32_t pass;
        const char* module;
        uint64_t scratch_size;
        VkResult expected;
    };
    // Each case spoils one input and leaves the rest of the fixture valid, so the expected code
    // can come only from that input.
    const Case cases[] = {
        {"scratch one byte short", 0, nullptr, kFsr4ScratchBytes - 1,
         VK_ERROR_INITIALIZATION_FAILED},
        {"binding 40", 0, "v07/bad_binding.spv", kFsr4ScratchBytes, VK_ERROR_INVALID_SHADER_NV},
        {"model pass with a sampled image", 1, "v07/model_sampled.spv", kFsr4ScratchBytes,
         VK_ERROR_INVALID_SHADER_NV},
    };
    for (const Case& c : cases) {
        Backend b;
        if (c.module) {
            b.Use(c.pass, c.module);
        }
        b.desc.scratch_size = c.scratch_size;
        // A marker value: a refused creation still resets the table, so 99 must become 0.
        b.table.scratch_size = 99;
        EXPECT_EQ(b.Create(), c.expected) << c.what;
        EXPECT_EQ(b.table.scratch_size, 0u) << c.what;
    }
    Backend b;
    b.table.scratch_size = 99;
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &b.table), VK_ERROR_INITIALIZATION_FAILED);
    // With no description the call returns before it touches the table, so the marker survives.
    EXPECT_EQ(b.table.scratch_size, 99u);
    // Half an instruction at the end, and an instruction running past it.
    std::vector<uint32_t> cut = b.modules[0];
    // The high half of a SPIR-V instruction word is its length: this one claims 5 words where only
    // 1 is left. cut is a copy, so the module in b stays whole for the checks below.
    cut.back() = 0x00050000;
    FfxFsr4VkShaderModule module{cut.data(), cut.size() * 4, "main"};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&module, 0), VK_ERROR_INVALID_SHADER_NV);
    module = {b.modules[0].data(), b.modules[0].size() * 4, "main"};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&module, 0), VK_SUCCESS);
    // The words just accepted for pass 0 are refused for pass 1, so the verdict depends on the
    // pass as well as the module.
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&module, 1), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&module, 16), VK_ERROR_INVALID_SHADER_NV);
    // Storage buffers of the Uniform class carry a three-word BufferBlock decoration.
    const auto buffer_block = Fsr4Test::StandIn("v07/model_buffer_block.spv");
    module = {buffer_block.data(), buffer_block.size() * 4, "fsr4_model_v07_i8_pass1"};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&module, 1), VK_SUCCESS);
}

// Passes 0 to 13 get shaders here, which leaves 14 and 15 without one for the scheduling checks.
TEST(Fsr4Backend, FrameSlotsAndExternalStates) {
    Backend b{14};
    ASSERT_EQ(b.Create(), VK_SUCCESS);
    b.Pipelines();
    auto* t = &b.table;
    VkCommandBuffer cmd = b.gpu.Begin();
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 1), VK_SUCCESS);
    // Only one slot can be open at a time, so frame 2 has to wait until frame 1 has been executed.
    // Retiring is refused in this state too.
    EXPECT_EQ(ffxFsr4VkBeginFrame(t, 2), VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_EQ(ffxFsr4VkRetireFrame(t, 0), VK_ERROR_VALIDATION_FAILED_EXT);
    // Closes the slot even though no job is queued; the frame then counts as in flight until it is
    // retired.
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 2), VK_SUCCESS);
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 3), VK_SUCCESS);
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    // Frames 1, 2 and 3 hold all three slots. Retiring frame 1 frees slot 0, which frame 4 then
    // takes.
    EXPECT_EQ(ffxFsr4VkBeginFrame(t, 4), VK_NOT_READY);
    EXPECT_EQ(ffxFsr4VkRetireFrame(t, 1), VK_SUCCESS);
    EXPECT_EQ(ffxFsr4VkBeginFrame(t, 4), VK_SUCCESS);
    EXPECT_EQ(b.Ctx().open_slot, 0);
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    b.gpu.Run(cmd);

    // No shader for passes 14 and 15: their pipelines cannot be scheduled.
    FfxFsr4GpuJob job{};
    job.type = kFsr4JobCompute;
    job.dispatch[0] = job.dispatch[1] = job.dispatch[2] = 1;
    // A pipeline handle is the pass number plus one: 15 and 16 stand for the passes without a
    // shader, 0 means no pipeline, and 17 lies past the last one.
    for (uint64_t pipeline : {15ull, 16ull, 0ull, 17ull}) {
        job.pipeline = pipeline;
        EXPECT_EQ(t->cbScheduleJob(t, &job), kFfxFsr4InvalidArgument) << pipeline;
    }
    // Handle 14 is pass 13, the last one the fixture gave a shader.
    job.pipeline = 14;
    EXPECT_EQ(t->cbScheduleJob(t, &job), kFfxFsr4Ok);

    FfxFsr4VkExternalImageState state{};
    state.size = 48;
    state.current_layout = state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
    state.current_stage = state.final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // Made-up handles are enough, because these states are only stored and compared, not used by a
    // recorded command. Views 101 to 108 fill the eight entries.
    for (uint64_t i = 1; i <= 8; ++i) {
        state.image = reinterpret_cast<VkImage>(i);
        state.view = reinterpret_cast<VkImageView>(100 + i);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(t, &state), VK_SUCCESS);
    }
    // A ninth distinct view finds no free entry.
    state.view = reinterpret_cast<VkImageView>(200);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(t, &state), VK_ERROR_OUT_OF_POOL_MEMORY);
    // View 103 is already stored as the third entry, so it is updated in place even though the
    // table is full. The view alone is the key: image still holds 8 from the loop, not 3.
    state.view = reinterpret_cast<VkImageView>(103);
    state.current_access = VK_ACCESS_SHADER_WRITE_BIT;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(t, &state), VK_SUCCESS);
    EXPECT_EQ(b.Ctx().external_image_count, 8u);
    EXPECT_EQ(b.Ctx().external_images[2].current_access, VkAccessFlags{VK_ACCESS_SHADER_WRITE_BIT});
    // Starting from a state that was just accepted leaves one wrong field per check. Vulkan does
    // not allow a transition into PREINITIALIZED, so it cannot be a final layout.
    FfxFsr4VkExternalImageState bad = state;
    bad.final_layout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(t, &bad), VK_ERROR_VALIDATION_FAILED_EXT);
    bad = state;
    // The state must declare its full 48 bytes; one byte less is refused.
    bad.size = 47;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(t, &bad), VK_ERROR_VALIDATION_FAILED_EXT);

    // A view without a stored state cannot be registered; a null handle registers nothing.
    FfxFsr4Resource resource{};
    resource.handle = 999;
    resource.description = {2, 4, 8, 8, 1, 1, 0, 0};
    uint32_t index = 0;
    EXPECT_EQ(t->cbRegisterRes(t, &resource, 0, &index), kFfxFsr4InvalidArgument);
    resource.handle = 0;
    // Success with the all-ones index lets a caller pass an absent optional resource without
    // special handling.
    EXPECT_EQ(t->cbRegisterRes(t, &resource, 0, &index), kFfxFsr4Ok);
    EXPECT_EQ(index, 0xFFFFFFFFu);
}

TEST(Fsr4Backend, StagedConstants) {
    Backend b;
    ASSERT_EQ(b.Create(), VK_SUCCESS);
    auto* t = &b.table;
    // One byte more than a slot holds, so the same array serves the too-large, exact-fit and
    // one-byte cases.
    const std::vector<uint8_t> big(kFsr4SlotConstantBytes + 1, 7);
    FfxFsr4ConstantBuffer out{};
    EXPECT_EQ(t->cbStageCbuf(t, big.data(), 4, &out), kFfxFsr4InvalidArgument); // no open slot
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 1), VK_SUCCESS);
    const uint32_t four = 0x11223344;
    const uint64_t eight = 0x5566778899AABBCCull;
    ASSERT_EQ(t->cbStageCbuf(t, &four, 4, &out), kFfxFsr4Ok);
    EXPECT_EQ(out.offset, 0u);
    EXPECT_EQ(out.size, 4u);
    // Offsets advance in steps of 256: the first 4 bytes end at 4, so the next block starts at
    // 256.
    ASSERT_EQ(t->cbStageCbuf(t, &eight, 8, &out), kFfxFsr4Ok);
    EXPECT_EQ(out.offset, 256u);
    EXPECT_EQ(std::memcmp(b.Ctx().constant_mapped, &four, 4), 0);
    EXPECT_EQ(std::memcmp(b.Ctx().constant_mapped + 256, &eight, 8), 0);
    // A request that no slot could ever hold, or an empty one, is a size error, unlike the
    // out-of-range result below for a slot that is merely full.
    EXPECT_EQ(t->cbStageCbuf(t, big.data(), kFsr4SlotConstantBytes + 1, &out),
              kFfxFsr4InvalidSize);
    EXPECT_EQ(t->cbStageCbuf(t, big.data(), 0, &out), kFfxFsr4InvalidSize);

    // The second slot: its region starts 512 KiB in, and holds exactly 512 KiB.
    VkCommandBuffer cmd = b.gpu.Begin();
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 2), VK_SUCCESS);
    ASSERT_EQ(t->cbStageCbuf(t, big.data(), kFsr4SlotConstantBytes, &out), kFfxFsr4Ok);
    // Offsets count from the start of the whole constant buffer, not of the slot. The 512 KiB
    // request fits exactly because the first slot's data takes nothing from this one.
    EXPECT_EQ(out.offset, kFsr4SlotConstantBytes);
    EXPECT_EQ(t->cbStageCbuf(t, big.data(), 1, &out), kFfxFsr4OutOfRange);
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    b.gpu.Run(cmd);
}

TEST(Fsr4Backend, CopyJobsAndUploads) {
    Backend b;
    ASSERT_EQ(b.Create(), VK_SUCCESS);
    b.Pipelines();
    auto* t = &b.table;
    std::vector<uint32_t> pattern(64);
    for (uint32_t i = 0; i < pattern.size(); ++i) {
        // Each word differs, so a copy that is shifted or cut short cannot match.
        pattern[i] = 0xC0DE0000 + i;
    }
    const uint32_t source = b.MakeBuffer(256, pattern.data());
    const uint32_t destination = b.MakeBuffer(256);
    // An all-zero description is raised to 4 bytes. With initial data the same zero size is
    // refused, as there is no length to upload.
    FfxFsr4ResourceDescription tiny{};
    uint32_t tiny_index = 0;
    ASSERT_EQ(t->cbCreateRes(t, &tiny, 0, &tiny_index), kFfxFsr4Ok);
    EXPECT_EQ(b.Ctx().resources[tiny_index].byte_size, 4u);
    tiny.initial_data = pattern.data();
    EXPECT_EQ(t->cbCreateRes(t, &tiny, 0, &tiny_index), kFfxFsr4InvalidSize);

    struct Case {
        uint32_t source_offset, destination_offset, bytes;
        FfxFsr4Error expected;
    };
    // Both buffers are 256 bytes. 16 + 241 and 255 + 2 each end at 257, one byte too far.
    const Case cases[] = {
        {0, 0, 256, kFfxFsr4Ok},
        {16, 0, 241, kFfxFsr4InvalidArgument},
        {0, 255, 2, kFfxFsr4InvalidArgument},
        {0, 0, 0, kFfxFsr4InvalidArgument},
        // Wraps to 8 in 32 bits.
        {0xFFFFFFF8u, 0, 16, kFfxFsr4InvalidArgument},
        {0, 0xFFFFFFF8u, 16, kFfxFsr4InvalidArgument},
    };
    for (const Case& c : cases) {
        FfxFsr4GpuJob job{};
        job.type = kFsr4JobCopy;
        job.copy_source = source;
        job.copy_destination = destination;
        job.copy_source_offset = c.source_offset;
        job.copy_destination_offset = c.destination_offset;
        job.copy_bytes = c.bytes;
        EXPECT_EQ(t->cbScheduleJob(t, &job), c.expected) << c.source_offset << " " << c.bytes;
    }
    // Refused jobs leave nothing in the queue; only the first case was added.
    EXPECT_EQ(b.Ctx().job_count, 1u);

    // Captures what is printed from here to the end of the run, so that validation messages can
    // fail the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 1), VK_SUCCESS);
    VkCommandBuffer cmd = b.gpu.Begin();
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    b.gpu.Run(cmd);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Fsr4Test::Complained(out + err)) << out << err;

    void* mapped = nullptr;
    ASSERT_EQ(t->cbMapRes(t, destination, &mapped), kFfxFsr4Ok);
    // The source was filled through an upload that is recorded in the same execution, so a match
    // also shows that the upload comes before the copy.
    EXPECT_EQ(std::memcmp(mapped, pattern.data(), 256), 0);
    EXPECT_EQ(t->cbUnmapRes(t, destination), kFfxFsr4Ok);
    // Only the source had initial data. Its upload entry has to outlive the GPU's read of it, so
    // it goes when the frame is retired, not when it is executed.
    EXPECT_EQ(b.Ctx().upload_count, 1u);
    EXPECT_EQ(ffxFsr4VkRetireFrame(t, 1), VK_SUCCESS);
    EXPECT_EQ(b.Ctx().upload_count, 0u);
    // Both start at 1, so the zero expected in the second entry must have been written by the
    // call.
    uint64_t usage[2] = {1, 1};
    EXPECT_EQ(t->cbGetEffectGpuMemUsage(t, 0, usage), kFfxFsr4Ok);
    // A lower bound: the constant buffer plus two 256-byte buffers. Allocations may be rounded up,
    // and the tiny buffer adds to the sum.
    EXPECT_GE(usage[0], b.Ctx().constant_allocation_size + 512);
    EXPECT_EQ(usage[1], 0u);
}

TEST(Fsr4Backend, ExternalImagesAndPendingClears) {
    Backend b;
    ASSERT_EQ(b.Create(), VK_SUCCESS);
    b.Pipelines();
    auto* t = &b.table;
    // Still UNDEFINED: the state's stage and access must not be used as the source, or the
    // validation layer reports an access the stage cannot perform.
    Image external{b.gpu, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 8, 0.0f, false};
    FfxFsr4VkExternalImageState state{};
    state.size = 48;
    state.image = external.image;
    state.view = external.view;
    state.current_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    state.current_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    state.current_access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
    state.final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    state.final_access = VK_ACCESS_SHADER_READ_BIT;
    // Has to come before the registration below, which looks the state up by view.
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(t, &state), VK_SUCCESS);

    FfxFsr4ResourceDescription owned_desc{2, 4, 8, 8, nullptr, 0};
    uint32_t owned = 0;
    ASSERT_EQ(t->cbCreateRes(t, &owned_desc, 0, &owned), kFfxFsr4Ok);
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(t, owned), 1u);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 1), VK_SUCCESS);
    FfxFsr4Resource resource{};
    resource.handle = reinterpret_cast<uint64_t>(external.view);
    resource.description = {2, 4, 8, 8, 1, 1, 0, 0};
    resource.state = kFsr4StateUnorderedAccess;
    uint32_t registered = 0;
    ASSERT_EQ(t->cbRegisterRes(t, &resource, 0, &registered), kFfxFsr4Ok);
    FfxFsr4GpuJob clear{};
    clear.type = kFsr4JobClear;
    clear.clear_target = registered;
    // 0.5 is exact in half precision, so the pixel read at the end compares without rounding
    // error.
    clear.clear_value[1] = 0.5f;
    ASSERT_EQ(t->cbScheduleJob(t, &clear), kFfxFsr4Ok);
    VkCommandBuffer cmd = b.gpu.Begin();
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    // No job has named the owned image yet; executing a frame gives new images their first
    // transition anyway.
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(t, owned), 0u);

    // A clear of an owned image queued after the frame's execution outlives the unregistration;
    // the external one does not.
    clear.clear_target = owned;
    clear.clear_value[0] = 0.25f;
    ASSERT_EQ(t->cbScheduleJob(t, &clear), kFfxFsr4Ok);
    clear.clear_target = registered;
    ASSERT_EQ(t->cbScheduleJob(t, &clear), kFfxFsr4Ok);
    // Takes the command buffer, so it is called before Run. It drops the external image and any
    // queued job that targets it, since its index stops being valid.
    EXPECT_EQ(t->cbUnregisterRes(t, cmd, 0), kFfxFsr4Ok);
    EXPECT_EQ(b.Ctx().resource_count, 1u);
    // Two clears were queued, and the one for the owned image moves on to the next frame.
    ASSERT_EQ(b.Ctx().job_count, 1u);
    EXPECT_EQ(b.Ctx().jobs[0].clear_target, owned);
    b.gpu.Run(cmd);
    EXPECT_EQ(ffxFsr4VkRetireFrame(t, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(t, 2), VK_SUCCESS);
    cmd = b.gpu.Begin();
    // Runs the clear left over from frame 1, still inside the capture, so validation messages
    // about it are caught too.
    EXPECT_EQ(t->cbExecuteJobs(t, cmd), kFfxFsr4Ok);
    b.gpu.Run(cmd);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Fsr4Test::Complained(out + err)) << out << err;
    EXPECT_FLOAT_EQ(external.ReadHalf4()[1], 0.5f);
}

} // namespace
