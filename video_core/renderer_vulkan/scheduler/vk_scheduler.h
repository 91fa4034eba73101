#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_recorder.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

class Instance;

// The dynamic state recorded into the current command buffer, one dirty bit per group, and the
// graphics pipeline a draw bound last. The scheduler sets every bit and forgets the pipeline
// whenever a command buffer begins; a commit records only dirty groups.
struct DynamicState {
    enum Bit : u32 {
        Viewports = 0,
        Scissors = 1,
        DepthTestEnable = 2,
        DepthWriteEnable = 3,
        DepthCompareOp = 4,
        DepthBoundsTestEnable = 5,
        DepthBounds = 6,
        DepthBiasEnable = 7,
        DepthBias = 8,
        StencilTestEnable = 9,
        StencilFrontOps = 10,
        StencilFrontReference = 11,
        StencilFrontWriteMask = 12,
        StencilFrontCompareMask = 13,
        StencilBackOps = 14,
        StencilBackReference = 15,
        StencilBackWriteMask = 16,
        StencilBackCompareMask = 17,
        PrimitiveRestartEnable = 18,
        RasterizerDiscardEnable = 19,
        CullMode = 20,
        FrontFace = 21,
        BlendConstants = 22,
        ColorWriteMasks = 23,
        LineWidth = 24,
        AttachmentFeedbackLoop = 25,
    };
    static constexpr u32 AllDirty = (1u << 26) - 1;
    static constexpr u32 MaxViewports = 16;

    struct StencilOps {
        vk::StencilOp fail = vk::StencilOp::eKeep;
        vk::StencilOp pass = vk::StencilOp::eKeep;
        vk::StencilOp depth_fail = vk::StencilOp::eKeep;
        vk::CompareOp compare = vk::CompareOp::eNever;
        bool operator==(const StencilOps&) const = default;
    };
    struct StencilFace {
        StencilOps ops;
        u32 reference = 0;
        u32 write_mask = 0;
        u32 compare_mask = 0;
    };

    u32 dirty = 0;
    std::array<vk::Viewport, MaxViewports> viewports{};
    u64 num_viewports = 0;
    std::array<vk::Rect2D, MaxViewports> scissors{};
    u64 num_scissors = 0;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eNever;
    bool depth_bounds_test_enable = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 0.0f;
    bool depth_bias_enable = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    StencilFace front{};
    StencilFace back{};
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    f32 line_width = 1.0f;
    bool attachment_feedback_loop = false;

    // The graphics pipeline bound last in the command buffer, null when not known.
    vk::Pipeline graphics_pipeline{};

    // After a host pass recorded state of its own: nothing is known to be set.
    void MakeAllDirty() {
        dirty = AllDirty;
        graphics_pipeline = vk::Pipeline{};
    }
    // Whether a draw must bind pipeline, which then counts as bound.
    bool BindsPipeline(vk::Pipeline pipeline) {
        if (graphics_pipeline == pipeline) {
            return false;
        }
        graphics_pipeline = pipeline;
        return true;
    }
    bool IsDirty(Bit bit) const {
        return ((dirty >> bit) & 1) != 0;
    }
    // Stores value and marks bit when it differs (a NaN always differs).
    template <typename T>
    void Set(T& field, const T& value, Bit bit) {
        if (!(field == value)) {
            field = value;
            dirty |= 1u << bit;
        }
    }

    void SetViewports(std::span<const vk::Viewport> values);
    void SetScissors(std::span<const vk::Rect2D> values);

    // Records the dirty groups, in bit order, through scheduler().Record and clears their bits.
    // A group that waits for its enable stays dirty; one the device lacks is dropped.
    template <typename GetScheduler>
    void CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop,
                    GetScheduler&& scheduler);
    // The same commit executed at once on cmdbuf; a null cmdbuf only clears the bits.
    void Commit(const Instance& instance, vk::CommandBuffer cmdbuf);

    // The three device features a commit depends on.
    static bool HasDepthBounds(const Instance& instance);
    static bool HasColorWriteMask(const Instance& instance);
    static bool HasFeedbackLoopState(const Instance& instance);

    // Calls emit with one command callable per group to record, in bit order.
    template <typename Emit>
    void CommitGroups(bool depth_bounds, bool color_write_mask, bool feedback_loop, Emit&& emit);
};

// Extra semaphores and a fence for one submission; the scheduler appends its own signal.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 4;
    static constexpr u32 MaxSignals = 4;

    std::array<vk::Semaphore, MaxWaits> wait_semas{};
    std::array<u64, MaxWaits> wait_ticks{};
    std::array<vk::Semaphore, MaxSignals> signal_semas{};
    std::array<u64, MaxSignals> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    void AddWait(vk::Semaphore semaphore, u64 tick) {
        ASSERT_MSG(num_wait_semas < MaxWaits, "Too many wait semaphores");
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas++] = tick;
    }
    void AddSignal(vk::Semaphore semaphore, u64 tick) {
        ASSERT_MSG(num_signal_semas < MaxSignals, "Too many signal semaphores");
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas++] = tick;
    }
};

// One dynamic-rendering pass, compared byte for byte: producers zero-fill it first.
struct RenderState {
    struct Color {
        vk::ImageView image_view{};
        u32 layout = 0;
        vk::ClearValue clear_value{};
        u32 clear = 0;
    };
    std::array<Color, 8> colors{};
    vk::ImageView depth_stencil_view{};
    u32 depth_stencil_layout = 0;
    vk::ClearValue depth_stencil_clear{};
    bool has_depth = false;
    bool clear_depth = false;
    bool has_stencil = false;
    bool clear_stencil = false;
    u16 width = 0;
    u16 height = 0;
    u16 layers = 0;
    u16 num_colors = 0;

    RenderState() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};

class Scheduler {
public:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 tick;
    };

    Scheduler(const Instance& instance, bool allow_recording_thread);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void Flush();
    void Flush(SubmitInfo& info);
    void SubmitExecution(SubmitInfo& info);
    // Submits and waits for everything recorded before the call.
    void Finish(std::source_location location = std::source_location::current());
    // Returns once the GPU has reached tick; submits first when tick was not submitted yet.
    void Wait(u64 tick, std::source_location location = std::source_location::current(),
              u64 cpu_submit_ns = 0);
    void WaitSubmitted(std::source_location location = std::source_location::current());

    // Runs operation, on a thread that submits or polls, once the GPU reached the current tick.
    void DeferOperation(Common::UniqueFunction<void>&& operation);
    // The same on the priority thread.
    void DeferPriorityOperation(Common::UniqueFunction<void>&& operation);
    void PopPendingOperations();
    void AllocateWorkerCommandBuffers();
    void SetPreSubmitHook(Common::UniqueFunction<void, SubmitInfo&>&& hook);

    // Dynamic rendering.
    void BeginRendering(const RenderState& new_state);
    void EndRendering();
    bool IsRendering() const {
        return is_rendering;
    }
    const RenderState& GetRenderState() const {
        return render_state;
    }
    // VELMORA_FULL_BARRIERS beginning with '1', read once.
    static bool FullBarriers();
    static void RecordFullBarrier(vk::CommandBuffer cmdbuf);

    // Recording.
    template <typename F>
    void Record(F&& func) {
        recorder.Record(std::forward<F>(func));
    }
    void ReserveRecordData(u64 bytes) {
        recorder.ReserveRecordData(bytes);
    }
    void* TakeRecordData(u64 length) {
        return recorder.TakeRecordData(length);
    }
    bool IsRecordingThroughChunks() const {
        return recorder.IsRecordingThroughChunks();
    }
    bool DefersRecording() {
        return recorder.DefersRecording();
    }
    void KickRecording(bool force) {
        recorder.KickRecording(force);
    }
    void SyncRecording() {
        recorder.SyncRecording();
    }
    // The current command buffer for a caller that records directly; the draws' pipeline is
    // bound again after it.
    vk::CommandBuffer CommandBuffer();

    // Host copies performed in command order.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        recorder.RecordHostCopy(std::forward<F>(copy));
    }
    void SignalAfterHostCopies(std::function<void()> callback) {
        recorder.SignalAfterHostCopies(std::move(callback));
    }
    void WaitHostCopies() {
        recorder.WaitHostCopies();
    }
    void WaitDeferredSignals() {
        recorder.WaitDeferredSignals();
    }
    Recorder& GetRecorder() {
        return recorder;
    }

    Semaphore* GetMasterSemaphore() {
        return &master_semaphore;
    }
    u64 CurrentTick() const {
        return master_semaphore.CurrentTick();
    }
    bool IsFree(u64 tick) const {
        return master_semaphore.IsFree(tick);
    }
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }
    bool HasRecordingThread() const {
        return recorder.IsActive();
    }

    static std::mutex submit_mutex;

private:
    void BeginCommandBuffer();
    void PriorityPendingOpsThread(std::stop_token stop);

    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    Common::UniqueFunction<void, SubmitInfo&> pre_submit_hook;
    vk::CommandBuffer current_cmdbuf;

    std::deque<PendingOp> pending_ops;
    std::recursive_mutex pending_mutex; // guards pending_ops and poll_counter
    u32 poll_counter = 0;
    std::atomic<u32> pending_count{0};

    std::deque<PendingOp> priority_ops;
    std::mutex priority_mutex; // guards priority_ops
    std::condition_variable_any priority_cv;

    RenderState render_state;
    bool is_rendering = false;

    Recorder recorder;
    std::jthread priority_thread;
};

} // namespace Vulkan
