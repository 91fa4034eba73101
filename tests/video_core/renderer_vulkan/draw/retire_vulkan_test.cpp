#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

#include "draw_fixture.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"

namespace DrawTest {
namespace {

using Vulkan::PreparedSubmission;

// A posted callback: the recording thread waits in it for the gate its payload points to.
void WaitAtGate(AmdGpu::RasterizerInterface&, const u8* payload) {
    std::binary_semaphore* gate = nullptr;
    std::memcpy(&gate, payload, sizeof(gate));
    EXPECT_TRUE(gate->try_acquire_for(std::chrono::seconds{20})) << "the gate was not opened";
}

// Submissions that the command processor runs with the draw pipe on and draw preparation
// workers, driven step by step on its thread.
class RetiredSubmissions : public TargetFixture {
protected:
    RetiredSubmissions() {
        draw_pipe = true;
    }

    void SetUp() override {
        SetUpPrepared(2, false);
    }

    // Builds and queues a submission as the submitting thread does; returns its number.
    u64 Queue(std::span<const u32> dcb, std::weak_ptr<PreparedSubmission>& record) {
        std::shared_ptr<PreparedSubmission> built = rasterizer->BuildPrepared(dcb);
        EXPECT_TRUE(built);
        record = built;
        const u64 number = corvane->submission_counter++;
        rasterizer->EnqueuePrepared(number, std::move(built));
        return number;
    }

    // On the command-processor thread: what it does with a command buffer of register and draw
    // packets, up to the end of the submission; caught_up: the recording thread has recorded
    // every draw when the submission is retired.
    void Execute(std::span<const u32> dcb, u64 number, bool caught_up = false) {
        rasterizer->BeginSubmission(number, corvane->reg_file, corvane->register_state_hash);
        Vulkan::DrawPreparation::WalkDcb(
            dcb,
            [&](u32 at) {
                AmdGpu::Corvane::ApplyGraphicsRegisterPacket(
                    corvane->reg_file, reinterpret_cast<const AmdGpu::PM4Header*>(&dcb[at]),
                    corvane->register_state_hash, &corvane->dirty_chunks);
            },
            [&](u32) { rasterizer->Draw(false, 0, rasterizer->NextDraw()); });
        if (caught_up) {
            rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "Execute");
        }
        rasterizer->RetireSubmission();
        rasterizer->EndSubmission();
    }

    // On the command-processor thread: the recording thread stops at this point of the pipe
    // until the gate opens.
    void HoldRecording(std::binary_semaphore& gate) {
        std::binary_semaphore* pointer = &gate;
        EXPECT_TRUE(rasterizer->RunInOrder(&WaitAtGate, &pointer, sizeof(pointer), 0));
    }
};

// The draws of a retired submission point into its prepared slots: the submission lives until
// the recording thread has passed them, and not longer.
TEST_F(RetiredSubmissions, LiveUntilTheRecordingThreadPassedTheirDraws) {
    SetVertices(Rect(0, 0, 32, 32, Olive));
    Submit(6); // the pipeline exists and draw preparation has its registers
    want.Fill(0, 0, 32, 32, Olive);

    Pm4Test::Buffer dcb;
    dcb.Add(Pm4Test::Type3(AmdGpu::PM4ItOpcode::DrawIndexAuto, {6, 2}));
    dcb.Add(Pm4Test::Type3(AmdGpu::PM4ItOpcode::DrawIndexAuto, {6, 2}));
    std::weak_ptr<PreparedSubmission> first;
    std::weak_ptr<PreparedSubmission> second;
    const u64 first_number = Queue(dcb.Span(), first);
    const u64 second_number = Queue(dcb.Span(), second);
    Vulkan::DrawPreparation& preparation = *rasterizer->GetDrawPreparation();
    preparation.WaitIdle();
    const u64 used = preparation.Used();

    std::binary_semaphore first_gate{0};
    std::binary_semaphore second_gate{0};
    bool held[2] = {};
    bool passed_first = false;
    bool pruned[2] = {};
    OnCommandThread([&] {
        HoldRecording(first_gate);
        Execute(dcb.Span(), first_number);
        const u64 first_end = rasterizer->PipeWritePosition();
        HoldRecording(second_gate);
        Execute(dcb.Span(), second_number);
        // Both ended here: only the retirement list may still hold them.
        held[0] = !first.expired();
        held[1] = !second.expired();

        // The recording thread records the first submission's draws and stops at the second
        // gate, exactly at the first submission's end.
        first_gate.release();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (rasterizer->PipeConsumedPosition() != first_end &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        passed_first = rasterizer->PipeConsumedPosition() == first_end;
        rasterizer->RetireSubmission();
        pruned[0] = first.expired();
        pruned[1] = second.expired();
        second_gate.release();
    });
    EXPECT_TRUE(held[0]);
    EXPECT_TRUE(held[1]);
    ASSERT_TRUE(passed_first);
    EXPECT_TRUE(pruned[0]) << "the recording thread passed the first submission";
    EXPECT_FALSE(pruned[1]) << "the recording thread has not passed the second submission";
    EXPECT_EQ(preparation.Used(), used + 4) << "the draws did not use their prepared slots";

    // The next retirement, the recording thread having caught up, releases the second one and
    // keeps nothing of its own submission.
    std::weak_ptr<PreparedSubmission> third;
    const u64 third_number = Queue(dcb.Span(), third);
    preparation.WaitIdle();
    bool released[2] = {};
    OnCommandThread([&] {
        Execute(dcb.Span(), third_number, true);
        released[0] = second.expired();
        released[1] = third.expired();
    });
    EXPECT_TRUE(released[0]);
    EXPECT_TRUE(released[1]);
    EXPECT_EQ(preparation.Used(), used + 6);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

} // namespace
} // namespace DrawTest
