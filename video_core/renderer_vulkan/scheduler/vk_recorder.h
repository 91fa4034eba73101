#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"

namespace Vulkan {

// Records commands into record chunks that a recording thread replays onto the current command
// buffer, or runs them at once when there is no thread or direct mode is on. One thread at a time
// records; the recording thread owns a chunk from the queue until it returns it to the free list.
class Recorder {
public:
    explicit Recorder(bool threaded);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Only while nothing is queued (after SyncRecording): the recording thread reads it per chunk.
    void SetCommandBuffer(vk::CommandBuffer cmdbuf) {
        current_cmdbuf = cmdbuf;
    }
    vk::CommandBuffer CurrentCommandBuffer() const {
        return current_cmdbuf;
    }

    template <typename F>
    void Record(F&& func) {
        if (DefersRecording()) {
            RecordIntoChunk(std::forward<F>(func));
            return;
        }
        func(current_cmdbuf);
    }
    // Whether the next command goes into a chunk. With chunk recording switched off at run
    // time, first drains the thread and records directly from then on.
    bool DefersRecording() {
        if (!active || direct_mode) {
            return false;
        }
        if (DirectRecordingForced()) {
            SyncRecording();
            direct_mode = true;
            return false;
        }
        return true;
    }
    void ReserveRecordData(u64 bytes);
    void* TakeRecordData(u64 length);
    void KickRecording(bool force);
    void SyncRecording();
    // Drains the thread and records directly until the next kick; caller is the code address
    // that asked, for the direct-recording trace.
    vk::CommandBuffer CommandBuffer(const void* caller);
    static void TraceDirectRecording(const void* caller);

    bool IsActive() const {
        return active;
    }
    bool IsDirect() const {
        return direct_mode;
    }
    bool IsRecordingThroughChunks() const {
        return active && !direct_mode;
    }
    u64 CurrentChunkUsed() const {
        return chunk ? chunk->used : 0;
    }

    template <typename F>
    void RecordHostCopy(F&& copy) {
        const u64 sequence = host_copies_recorded.load(std::memory_order_relaxed) + 1;
        host_copies_recorded.store(sequence, std::memory_order_release);
        Record([copy = std::forward<F>(copy), this, sequence](vk::CommandBuffer) mutable {
            copy();
            host_copies_done.store(sequence, std::memory_order_release);
            host_copies_done.notify_all();
        });
    }
    void SignalAfterHostCopies(std::function<void()> callback);
    void WaitHostCopies();
    void WaitDeferredSignals();
    u64 HostCopiesRecorded() const {
        return host_copies_recorded.load(std::memory_order_acquire);
    }
    u64 HostCopiesDone() const {
        return host_copies_done.load(std::memory_order_acquire);
    }

    static std::atomic<u64> direct_recordings;

private:
    static bool DirectRecordingForced();
    static bool Prefetching();

    template <typename F>
    void RecordIntoChunk(F&& func) {
        if (!chunk->TryEmplace(std::forward<F>(func))) {
            filled_chunks.push_back(std::move(chunk));
            chunk = AcquireChunk();
            const bool placed = chunk->TryEmplace(std::forward<F>(func));
            ASSERT_MSG(placed, "Recorded command larger than a record chunk");
        }
        PrefetchNext();
    }
    // Warms the two cache lines the next commands are written to.
    void PrefetchNext() const {
        if (Prefetching()) {
            const u8* base = chunk->storage.data();
            __builtin_prefetch(base + std::min<u64>(chunk->used + 384, RecordChunk::Size - 1));
            __builtin_prefetch(base + std::min<u64>(chunk->used + 448, RecordChunk::Size - 1));
        }
    }

    std::unique_ptr<RecordChunk> AcquireChunk();
    void RecorderThread(std::stop_token stop);

    vk::CommandBuffer current_cmdbuf{};
    bool active = false;
    bool direct_mode = false;

    std::unique_ptr<RecordChunk> chunk;
    std::vector<std::unique_ptr<RecordChunk>> filled_chunks;
    std::mutex chunk_mutex; // guards chunk_queue, free_chunks and the recorder flags
    std::condition_variable_any recorder_wake;
    std::condition_variable recorder_idle;
    std::deque<std::unique_ptr<RecordChunk>> chunk_queue;
    std::vector<std::unique_ptr<RecordChunk>> free_chunks;
    bool recorder_busy = false;
    bool recorder_sleeping = false;
    std::atomic<u64> published_count{0};

    std::atomic<u64> host_copies_recorded{0};
    std::atomic<u64> host_copies_done{0};
    std::atomic<u64> deferred_signals_issued{0};
    std::shared_ptr<std::atomic<u64>> deferred_signals_completed =
        std::make_shared<std::atomic<u64>>(0);

    std::jthread recording_thread;
};

} // namespace Vulkan
