/*
 * Stands in for the real rasterizer in command processor tests: calls are logged as text, and
 * in-order work goes through a small queue that imitates a draw pipe. RunInOrder either posts a
 * callback to that queue or drains it and runs the callback at once, and Consume plays the
 * recording thread. One mutex guards the log, the drain sites and the queue, while two atomic
 * counters expose the pipe's positions. Attach has to come first, because dispatches and drains
 * reach back into the command processor. The polling helpers at the end let a test wait for that
 * processor with a time limit.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/corvane.h"

namespace CorvaneTest {

// A rasterizer that records every call as text. Its draw pipe holds the callbacks RunInOrder
// posts until a drain (or the test) consumes them, as the recording thread would. It must outlive
// the command processor it is attached to, whose thread may call it until it stops.
class FakeRasterizer : public AmdGpu::RasterizerInterface {
public:
    // Links both directions, and takes no lock, so call it before the processor has work that
    // could reach the rasterizer.
    void Attach(AmdGpu::Corvane& corvane_) {
        corvane = &corvane_;
        corvane->attached_rasterizer = this;
    }

    // Returns a copy, so the caller can inspect it while the processor thread goes on logging.
    std::vector<std::string> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }
    void ClearCalls() {
        std::scoped_lock lock{mutex};
        calls.clear();
    }
    std::vector<u32> DrainSites() {
        std::scoped_lock lock{mutex};
        return drain_sites;
    }
    // Counts packets not yet taken. A packet leaves this count before its callback runs, whereas
    // the consumed position moves after it.
    u64 Posted() {
        std::scoped_lock lock{mutex};
        return posted.size();
    }

    // Runs the posted callbacks in order, as the recording thread.
    void Consume() {
        for (;;) {
            Packet packet;
            {
                std::scoped_lock lock{mutex};
                if (posted.empty()) {
                    return;
                }
                // The packet is moved out and the lock released before the callback runs, because
                // the callback may log or post, and both take this non-recursive mutex.
                packet = std::move(posted.front());
                posted.pop_front();
            }
            // Thread-local, so OnRecordingThread is true just for the thread inside the callback,
            // whichever thread called Consume.
            on_recording_thread = true;
            packet.callback(*this, packet.payload.data());
            on_recording_thread = false;
            // Counted after the callback returns, so a consumed position equal to the written one
            // means the posted work has finished, not merely started.
            consumed.fetch_add(1);
        }
    }

    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        Log(fmt::format("Draw {} {} {}", indexed, index_offset, prepared != nullptr));
        // Runs after the call is logged and with the mutex free, so the hook can read Calls() and
        // find this draw in it.
        if (on_draw) {
            on_draw();
        }
    }
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 base_vertex, u16 start_instance) override {
        Log(fmt::format("DrawIndirect {} {:#x} {} {} {} {:#x} {:#x} {:#x}", indexed, base, offset,
                        stride, max_count, count_address, base_vertex, start_instance));
    }
    void DispatchDirect() override {
        // The interface passes no sizes, so they are read from the current queue's registers at
        // the moment of the call.
        const auto& program = corvane->queues[corvane->current_queue].compute_regs;
        Log(fmt::format("DispatchDirect q{} {} {} {}", corvane->current_queue, program.dim_x,
                        program.dim_y, program.dim_z));
    }
    void DispatchIndirect(u64 base, u32 offset, u32 size) override {
        Log(fmt::format("DispatchIndirect {:#x} {} {}", base, offset, size));
    }
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override {
        Log(fmt::format("FillBuffer {:#x} {} {:#x} {}", address, bytes, value, is_gds));
    }
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override {
        Log(fmt::format("CopyBuffer {:#x} {:#x} {} {} {}", destination, source, bytes,
                        destination_is_gds, source_is_gds));
    }
    // Answers with gds_word whatever the offset; a test sets that field to choose the value read.
    u32 ReadDataFromGds(u32 byte_offset) override {
        Log(fmt::format("ReadDataFromGds {}", byte_offset));
        return gds_word;
    }
    void NotePendingGpuWrite(u64 address, u64 bytes) override {
        Log(fmt::format("NotePendingGpuWrite {:#x} {}", address, bytes));
    }
    // Not logged, like the two empty waits further down, so it does not appear in the call lists
    // tests compare.
    void ProcessDownloadImages() override {}

    // Posting needs a pipe, markers off, and neither bit 37 nor a bit of the caller's mask set in
    // the disabled optimizations. The result tells the caller which path was taken: true for
    // posted, false for already run.
    bool RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) override {
        const auto* begin = static_cast<const u8*>(payload);
        if (pipe && !markers && (VelmoraRuntime::DisabledOptimizations() & (u64{1} << 37)) == 0 &&
            (VelmoraRuntime::DisabledOptimizations() & mask) == 0) {
            {
                std::scoped_lock lock{mutex};
                // The payload bytes are copied, so the packet stays valid after the caller's
                // buffer is gone.
                posted.push_back({callback, std::vector<u8>(begin, begin + bytes)});
                // Raised under the same lock as the push, so a consumer cannot finish a packet
                // before it is counted and the consumed position never passes the written one.
                written.fetch_add(1);
            }
            if (record_at_post) {
                // Has to stay outside the locked block above, since Consume takes the same mutex.
                Consume();
            }
            return true;
        }
        // Earlier posts are drained first so that the inline callback keeps its place in the
        // order. This records site 0 in the drain list.
        DrainDrawPipe(0, 0, "RunInOrder");
        callback(*this, begin);
        return false;
    }
    void DrainDrawPipe(u32 site, u32, const char*) override {
        {
            std::scoped_lock lock{mutex};
            drain_sites.push_back(site);
        }
        // A drain from another thread is recorded but consumes nothing, leaving the posted packets
        // for the processor thread or the test.
        if (corvane->IsProcessorThread()) {
            Consume();
        }
    }
    // Reports the pipe switch alone: with markers on it can still be true while RunInOrder runs
    // everything inline.
    bool HasDrawPipe() const override {
        return pipe;
    }
    u64 PipeWritePosition() const override {
        return written.load();
    }
    u64 PipeConsumedPosition() const override {
        return consumed.load();
    }
    bool OnRecordingThread() const override {
        return on_recording_thread;
    }

    void OnSubmit() override {
        Log("OnSubmit");
        if (on_submit) {
            on_submit();
        }
    }
    void Flush() override {
        Log("Flush");
    }
    void Finish() override {
        Log("Finish");
    }
    void RetireSubmission() override {
        Log("RetireSubmission");
    }
    void WaitHostCopies() override {}
    void WaitDeferredSignals() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> function) override {
        Log("SignalAfterHostCopies");
        // There are no host copies to wait for, so the function runs before this returns, and its
        // own log entries follow this one.
        function();
    }

    bool MarkersEnabled() const override {
        return markers;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Log(fmt::format("MarkerBegin {} {}", label, from_guest));
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Log(fmt::format("MarkerEnd {}", from_guest));
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        Log(fmt::format("MarkerColor {} {:#x} {}", label, color, from_guest));
    }

    bool HasDrawPreparation() const override {
        return preparation;
    }
    // Records are identities only: an alias of a live object, never dereferenced.
    std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32> dcb) override {
        Log(fmt::format("BuildPrepared {}", dcb.size()));
        // The aliasing constructor shares ownership of prepared_owner but points at prepared_tag,
        // so the result is non-null with a real reference count. The tag is a member, so the
        // pointer is good only while this object lives.
        return {prepared_owner, reinterpret_cast<Vulkan::PreparedSubmission*>(&prepared_tag)};
    }
    void EnqueuePrepared(u64 number, std::shared_ptr<Vulkan::PreparedSubmission>) override {
        Log(fmt::format("EnqueuePrepared {}", number));
    }
    void BeginSubmission(u64 number, const AmdGpu::Regs&, u64) override {
        Log(fmt::format("BeginSubmission {}", number));
    }
    const Vulkan::PreparedDraw* NextDraw() override {
        // Counted instead of logged. The pointer returned is the same non-null tag each time, so a
        // draw given it logs true for its prepared argument.
        ++prepared_draws_taken;
        return reinterpret_cast<const Vulkan::PreparedDraw*>(&prepared_tag);
    }
    void EndSubmission() override {
        Log("EndSubmission");
    }

    // Takes the mutex itself, so it must not be called with the mutex held.
    void Log(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }

    // These switches and the hooks below are read without a lock, so set them before submitting
    // work that uses them.
    bool pipe = true;
    bool markers = false;
    bool preparation = false;
    // The recording thread runs each posted packet before RunInOrder has returned.
    bool record_at_post = false;
    u32 gds_word = 0;
    u32 prepared_draws_taken = 0; // by the command-processor thread
    std::function<void()> on_submit;
    std::function<void()> on_draw;

private:
    struct Packet {
        InOrderCallback callback;
        std::vector<u8> payload;
    };

    AmdGpu::Corvane* corvane = nullptr;
    std::shared_ptr<int> prepared_owner = std::make_shared<int>(0);
    int prepared_tag = 0;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<u32> drain_sites;
    std::deque<Packet> posted;
    std::atomic<u64> written{0};
    std::atomic<u64> consumed{0};
    // Static, hence shared by all instances on a thread.
    static inline thread_local bool on_recording_thread = false;
};

// Polls until the condition holds; false after five seconds.
template <typename Condition>
bool WaitUntil(Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    // The condition is tested before the clock, so one that already holds returns at once. The
    // limit is checked between polls and cannot interrupt a condition that blocks.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

// Waits until the command processor has finished its work; false after five seconds.
inline bool WaitIdle(AmdGpu::Corvane& corvane) {
    return WaitUntil([&] { return corvane.IsGpuIdle(); });
}

} // namespace CorvaneTest
