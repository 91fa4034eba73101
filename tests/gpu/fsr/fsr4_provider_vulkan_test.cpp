#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "gpu/fsr/fsr4_schedule.h"
#include "gpu/fsr/fsr4_v07_provider.h"
#include "tests/gpu/fsr/fsr4_backend_fixture.h"

namespace {

using Fsr4Test::Backend;
using Fsr4Test::Image;

// Gives the bit pattern of a float, so that floats and integers can sit in one expected word array
// and be compared exactly.
uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Counts the clears of one resource that pass through the provider's copy of the table.
FfxFsr4Error (*g_schedule)(FfxFsr4Table*, const FfxFsr4GpuJob*) = nullptr;
// Global because the callback is a plain function pointer and cannot capture the fixture. Tests
// clear it between frames to count the jobs of one frame.
std::vector<FfxFsr4GpuJob> g_jobs;

// Stores a copy of the job, then forwards to the real callback and returns its result, so the
// provider's behaviour does not change.
FfxFsr4Error RecordingSchedule(FfxFsr4Table* table, const FfxFsr4GpuJob* job) {
    g_jobs.push_back(*job);
    return g_schedule(table, job);
}

struct Upscale {
    static constexpr uint32_t kRender = 32;
    static constexpr uint32_t kOutput = 64;

    // Declared before the images because they refer to backend.gpu: members are destroyed in
    // reverse order, so the images go while the device objects still exist.
    Backend backend;
    FfxFsr4V07Context* provider = nullptr;
    Image color{backend.gpu, VK_FORMAT_R16G16B16A16_SFLOAT, kRender, kRender, 0.75f};
    Image depth{backend.gpu, VK_FORMAT_R32_SFLOAT, kRender, kRender};
    Image motion{backend.gpu, VK_FORMAT_R16G16_SFLOAT, kRender, kRender};
    Image output{backend.gpu, VK_FORMAT_R16G16B16A16_SFLOAT, kOutput, kOutput};
    uint64_t fence = 0;

    explicit Upscale(uint64_t weights_size = 1024) {
        // Has to be set before Create, which works from the description.
        backend.desc.pre_pass_weights_size = weights_size;
        EXPECT_EQ(backend.Create(), VK_SUCCESS);
        // The hook goes into a copy, so calls made through backend.table itself bypass the log.
        FfxFsr4BackendInterface table = backend.table;
        g_schedule = table.cbScheduleJob;
        table.cbScheduleJob = RecordingSchedule;
        // Cleared before the context is created, so that jobs scheduled during creation are kept;
        // the exposure test counts one of them.
        g_jobs.clear();
        FfxFsr4UpscaleCreateDescription d{{kFsr4CreateUpscaleType, nullptr}, 33,
                                          {kRender, kRender}, {kOutput, kOutput}, nullptr};
        ffxFsr4V07SetBackendInterface(&table);
        EXPECT_EQ(ffxFsr4V07CreateContext(&provider, &d.header, nullptr), kFsr4V07Ok);
        // table is a local variable, so the interface is not left pointing at it once the
        // constructor returns.
        ffxFsr4V07SetBackendInterface(nullptr);
        for (const Image* image : {&color, &depth, &motion, &output}) {
            FfxFsr4VkExternalImageState state{};
            state.size = 48;
            state.image = image->image;
            state.view = image->view;
            // Current and final state are the same, so the images are expected back in GENERAL
            // layout after each dispatch and a further frame can use them without registering
            // again. Just the output also has shader write access.
            state.current_layout = state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
            state.current_stage = state.final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            state.current_access = state.final_access =
                image == &output ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                                 : VK_ACCESS_SHADER_READ_BIT;
            EXPECT_EQ(ffxFsr4VkSetExternalImageState(&backend.table, &state), VK_SUCCESS);
        }
    }
    // Runs before the members are destroyed, so the context goes away while its back end and
    // images are still alive. The check covers a creation that failed.
    ~Upscale() {
        if (provider) {
            EXPECT_EQ(ffxFsr4V07DestroyContext(&provider, nullptr), kFsr4V07Ok);
        }
    }

    static FfxFsr4Resource Resource(const Image& image, uint32_t format, uint32_t state) {
        FfxFsr4Resource r{};
        // The handle is the image view, not the VkImage.
        r.handle = reinterpret_cast<uint64_t>(image.view);
        r.description = {2, format, image.width, image.height, 1, 1, 0, 0};
        r.state = state;
        return r;
    }

    // Describes a valid frame with sharpening and auto exposure off; tests change single fields
    // from there. upscale_size stays zero, yet the constants are still expected to hold 64x64.
    // Frame replaces the command buffer, so tests pass null for it.
    FfxFsr4UpscaleDispatchDescription Description(VkCommandBuffer cmd) const {
        FfxFsr4UpscaleDispatchDescription d{};
        d.header.type = kFsr4DispatchUpscaleType;
        d.command_buffer = cmd;
        d.color = Resource(color, 4, kFsr4StateComputeRead);
        d.depth = Resource(depth, 28, kFsr4StateComputeRead);
        d.motion_vectors = Resource(motion, 18, kFsr4StateComputeRead);
        d.output = Resource(output, 4, kFsr4StateUnorderedAccess);
        d.jitter[0] = 0.25f;
        d.jitter[1] = -0.125f;
        d.motion_vector_scale[0] = d.motion_vector_scale[1] = 1.0f;
        d.render_size[0] = d.render_size[1] = kRender;
        d.sharpness = 0.5f;
        d.pre_exposure = 1.0f;
        d.reset = true;
        return d;
    }

    // One frame with a zeroed scratch buffer; returns the dispatch's result.
    int32_t Frame(FfxFsr4UpscaleDispatchDescription d) {
        EXPECT_EQ(ffxFsr4VkBeginFrame(&backend.table, ++fence), VK_SUCCESS);
        VkCommandBuffer cmd = backend.gpu.Begin();
        const auto scratch = reinterpret_cast<VkBuffer>(
            backend.table.cbGetRes(&backend.table, provider->scratch_buffer).handle);
        // Zeroing removes the marks of the previous frame, which could otherwise hide a pass that
        // did not run.
        vkCmdFillBuffer(cmd, scratch, 0, VK_WHOLE_SIZE, 0);
        // Without this barrier the passes could read the scratch buffer, or write to it, before
        // the fill has finished.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
        d.command_buffer = cmd;
        const int32_t result = ffxFsr4V07Dispatch(&provider, &d.header);
        backend.gpu.Run(cmd);
        EXPECT_EQ(ffxFsr4VkRetireFrame(&backend.table, fence), VK_SUCCESS);
        return result;
    }

    // Copies the first words out so that the buffer can be unmapped again at once. Call it after
    // Frame, which has waited for the GPU, and keep words within the buffer's size.
    std::vector<uint32_t> Scratch(uint32_t words) {
        void* mapped = nullptr;
        EXPECT_EQ(backend.table.cbMapRes(&backend.table, provider->scratch_buffer, &mapped),
                  kFfxFsr4Ok);
        std::vector<uint32_t> out(words);
        std::memcpy(out.data(), mapped, words * 4);
        backend.table.cbUnmapRes(&backend.table, provider->scratch_buffer);
        return out;
    }

    // Counts since g_jobs was last cleared. The condition adds 1 for a match and 0 otherwise.
    uint32_t Clears(uint32_t target) const {
        uint32_t count = 0;
        for (const FfxFsr4GpuJob& job : g_jobs) {
            count += job.type == kFsr4JobClear && job.clear_target == target;
        }
        return count;
    }
};

TEST(Fsr4Provider, DispatchRunsPassesInOrder) {
    VulkanTest::Device(); // made before the capture, which creation does itself
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Upscale u;
        ASSERT_NE(u.provider, nullptr);
        EXPECT_EQ(u.Frame(u.Description(nullptr)), kFsr4V07Ok);

        FfxFsr4Dot4Schedule schedule{};
        ASSERT_TRUE(ffxFsr4BuildDot4Schedule(Upscale::kOutput, Upscale::kOutput, &schedule));
        const auto scratch = u.Scratch(256);
        for (uint32_t pass = 0; pass <= 13; ++pass) {
            // Words 0 to 13 hold the group count of each pass, to be matched with the schedule for
            // the output size. Words 17 to 30 hold the place in which each pass ran, from 1 to 14,
            // so a skipped or swapped pass shows.
            EXPECT_EQ(scratch[pass], schedule.dispatch[pass].x * schedule.dispatch[pass].y)
                << "work groups of pass " << pass;
            EXPECT_EQ(scratch[17 + pass], pass + 1) << "place of pass " << pass;
        }
        for (uint32_t pass = 1; pass <= 12; ++pass) {
            EXPECT_EQ(scratch[40 + pass], 0x41414141u) << "initializer seen by pass " << pass;
        }

        // The main block as staged and as the pre pass read it, and the weights after it.
        const uint32_t expected[26] = {
            Bits(1.0f / 64), Bits(1.0f / 64), Bits(2.0f), Bits(2.0f), Bits(0.5f), Bits(0.5f),
            Bits(0.25f), Bits(-0.125f), Bits(1.0f / 32), Bits(1.0f / 32), Bits(64.0f),
            Bits(64.0f), Bits(32.0f), Bits(32.0f), 0, 0, 64, 64, 1, 32, 32, Bits(1.0f),
            Bits(1.0f), 0, Bits(0.5f), 0};
        const uint8_t* constants = u.backend.Ctx().constant_mapped;
        // The same 104 bytes are checked twice: in mapped constant memory as the CPU wrote them,
        // and from scratch word 200 on as the shader saw them. A wrong binding offset would fail
        // just the second check.
        EXPECT_EQ(std::memcmp(constants, expected, sizeof(expected)), 0);
        EXPECT_EQ(std::memcmp(scratch.data() + 200, expected, sizeof(expected)), 0);
        EXPECT_EQ(scratch[240], 0x42424242u);
        EXPECT_EQ(constants[256], 0x42);

        // Sharpening off: the post pass wrote the output, exposure was the initial 1.
        const auto texels = u.output.ReadHalf4();
        // Red is the color input's fill value, green the number of the pass that wrote the texel,
        // and blue the exposure. Green is checked in the last texel as well, to show that the pass
        // reached the far corner.
        EXPECT_FLOAT_EQ(texels[0], 0.75f);
        EXPECT_FLOAT_EQ(texels[1], 13.0f);
        EXPECT_FLOAT_EQ(texels[2], 1.0f);
        const size_t last = texels.size() - 4;
        EXPECT_FLOAT_EQ(texels[last + 1], 13.0f);
        for (const FfxFsr4GpuJob& job : g_jobs) {
            EXPECT_NE(job.pipeline, 15u);
        }

        // Sharpening on: the sharpening pass writes the output from the post pass's result.
        auto d = u.Description(nullptr);
        d.enable_sharpening = true;
        d.sharpness = 1.0f;
        d.pre_exposure = 0.0f;
        d.reset = false;
        EXPECT_EQ(u.Frame(d), kFsr4V07Ok);
        const auto sharpened = u.output.ReadHalf4();
        EXPECT_FLOAT_EQ(sharpened[0], 0.75f);
        EXPECT_FLOAT_EQ(sharpened[1], 14.0f);
        EXPECT_FLOAT_EQ(sharpened[2], 1.0f);
        // The retired slot 0 again: main block at 0, weights at 256, sharpening block at 1280.
        const uint32_t sharpen[8] = {Bits(1.0f), 0x3C003C00, 0, 0, Bits(1.0f), 0, 0, 0};
        EXPECT_EQ(std::memcmp(constants + 1280, sharpen, 32), 0);
        EXPECT_EQ(u.provider->history_index, 0u);

        FfxFsr4Resource debug{};
        EXPECT_EQ(ffxFsr4GetDebugResource(&u.provider, 1, &debug), 1);
        EXPECT_EQ(debug.description.width, Upscale::kOutput);
        EXPECT_EQ(ffxFsr4GetDebugResource(&u.provider, 2, &debug), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Fsr4Test::Complained(out + err)) << out << err;
    if (HasFailure()) {
        std::cout << out; // gtest's own reports went into the capture
    }
}

TEST(Fsr4Provider, AutoExposureAndFailures) {
    {
        Upscale u;
        auto d = u.Description(nullptr);
        d.auto_exposure = true;
        const uint32_t exposure = u.provider->exposure;
        EXPECT_EQ(u.Clears(exposure), 1u); // the initial one
        g_jobs.clear();
        EXPECT_EQ(u.Frame(d), kFsr4V07Ok);
        EXPECT_EQ(u.Clears(exposure), 0u);
        EXPECT_FLOAT_EQ(u.output.ReadHalf4()[2], 2.0f);
        d.auto_exposure = false;
        g_jobs.clear();
        EXPECT_EQ(u.Frame(d), kFsr4V07Ok);
        EXPECT_EQ(u.Clears(exposure), 1u);
        EXPECT_FLOAT_EQ(u.output.ReadHalf4()[2], 1.0f);
        g_jobs.clear();
        EXPECT_EQ(u.Frame(d), kFsr4V07Ok);
        EXPECT_EQ(u.Clears(exposure), 0u);

        // Parameter problems come before any GPU work.
        d.render_size[0] = Upscale::kRender + 1;
        // 1 is not a usable handle, so recording any command into it would most likely crash the
        // test. Each size is one past what the context was created for, and render_size is
        // restored so that the second call fails on upscale_size alone.
        d.command_buffer = reinterpret_cast<VkCommandBuffer>(1);
        EXPECT_EQ(ffxFsr4V07Dispatch(&u.provider, &d.header), kFsr4V07BadParameter);
        d.render_size[0] = Upscale::kRender;
        d.upscale_size[0] = Upscale::kOutput + 1;
        EXPECT_EQ(ffxFsr4V07Dispatch(&u.provider, &d.header), kFsr4V07BadParameter);
    }
    {
        // One byte less than the default weights size. Creating the context still succeeds, and
        // the mismatch comes out as Failed at dispatch.
        Upscale u{1023};
        const auto d = u.Description(nullptr);
        EXPECT_EQ(u.Frame(d), kFsr4V07Failed);
        // The second failure shows that the first did not change the outcome. The index and
        // resource count are read after both, so that resources kept by a failed dispatch would
        // show up.
        EXPECT_EQ(u.Frame(d), kFsr4V07Failed);
        EXPECT_EQ(u.provider->history_index, 0u);
        EXPECT_EQ(u.backend.Ctx().resource_count, 10u);
    }
}

} // namespace
