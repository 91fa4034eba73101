/*
 * Hands recorded commands to a recording thread in chunks and keeps the two sides in step.
 * Commands gather in the current chunk; a kick moves the full ones and that one into a queue under
 * chunk_mutex, and the thread replays them in order onto the current command buffer and returns
 * the emptied chunks for reuse. A sync kicks and then waits until the queue is empty and the
 * thread idle, which has to happen before anyone else touches the command buffer. Counters of
 * recorded and finished host copies and signals let callers wait for just that work.
 */
#include "video_core/renderer_vulkan/scheduler/vk_recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <map>

#include "common/switches.h"
#include "common/thread.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"

namespace Vulkan {

// Counts the switches to direct mode made through CommandBuffer; those made in DefersRecording are
// not included.
std::atomic<u64> Recorder::direct_recordings{0};

namespace {

constexpr u64 ChunkRecordingOffBit = 1ull << 4;
constexpr u64 PrefetchOffBit = 1ull << 32;
constexpr u64 DeferredSignalWaitOffBit = 1ull << 49;

// A set bit means the optimization is off. The mask is fetched on each call, so nothing here holds
// on to an old answer.
bool OptimizationOff(u64 bit) {
    return (VelmoraRuntime::DisabledOptimizations() & bit) != 0;
}

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

// The thread starts last, once the chunk and the active flag it relies on are in place. Without a
// thread chunk stays null, which is why the chunk methods test active first.
Recorder::Recorder(bool threaded) {
    if (threaded) {
        chunk = AcquireChunk();
        active = true;
        recording_thread = std::jthread([this](std::stop_token stop) { RecorderThread(stop); });
    }
}

// Replays what is still recorded, stops the thread, and only then walks the chunk lists, which
// need no lock once the thread is joined.
Recorder::~Recorder() {
    if (active) {
        SyncRecording();
        recording_thread.request_stop();
        {
            // Passing through the mutex means the thread is either already waiting or has yet to
            // test its condition, so the notification below cannot fall in between.
            std::scoped_lock lock{chunk_mutex};
        }
        recorder_wake.notify_all();
        recording_thread.join();
    }
    // A chunk does not destroy its placed commands by itself, so Discard has to run or whatever
    // their callables captured would leak.
    for (auto* list : {&free_chunks, &filled_chunks}) {
        for (auto& c : *list) {
            c->Discard();
        }
        list->clear();
    }
    for (auto& c : chunk_queue) {
        c->Discard();
    }
    chunk_queue.clear();
    if (chunk) {
        chunk->Discard();
        chunk.reset();
    }
}

vk::CommandBuffer Recorder::CommandBuffer(const void* caller) {
    if (active && !direct_mode) {
        SyncRecording();
        // Set after the sync, because the kick inside it clears direct_mode.
        direct_mode = true;
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        TraceDirectRecording(caller);
    }
    return current_cmdbuf;
}

bool Recorder::DirectRecordingForced() {
    return OptimizationOff(ChunkRecordingOffBit);
}

bool Recorder::Prefetching() {
    return !OptimizationOff(PrefetchOffBit);
}

// Takes chunk_mutex itself, so it must not be called with the mutex held. A reused chunk was
// already reset by ExecuteAll.
std::unique_ptr<RecordChunk> Recorder::AcquireChunk() {
    std::scoped_lock lock{chunk_mutex};
    if (!free_chunks.empty()) {
        auto reused = std::move(free_chunks.back());
        free_chunks.pop_back();
        return reused;
    }
    return std::make_unique<RecordChunk>();
}

// Makes sure the next bytes of data, plus 1024 for alignment and the command that follows, fit in
// the current chunk. Data and command should share a chunk, since a chunk is emptied and reused as
// soon as its own commands have run. With 130000 bytes used, a request for 100 needs 131124 of
// 131072, so a new chunk is started.
void Recorder::ReserveRecordData(u64 bytes) {
    if (!IsRecordingThroughChunks()) {
        return;
    }
    constexpr u64 Headroom = 1024;
    ASSERT_MSG(bytes + Headroom <= RecordChunk::Size,
               "Record data of {} bytes does not fit a record chunk", bytes);
    if (chunk->used + bytes + Headroom > RecordChunk::Size) {
        filled_chunks.push_back(std::move(chunk));
        chunk = AcquireChunk();
    }
}

// Null when commands do not go through chunks, so the caller needs another place for its data
// then. The bytes stay valid until their chunk has been replayed.
void* Recorder::TakeRecordData(u64 length) {
    if (!IsRecordingThroughChunks()) {
        return nullptr;
    }
    void* data = chunk->TakeBytes(length);
    ASSERT_MSG(data != nullptr, "Record data taken without a reservation");
    PrefetchNext();
    return data;
}

void Recorder::KickRecording(bool force) {
    if (!active) {
        return;
    }
    // Any kick with a thread ends direct mode, even one that then hands nothing over.
    direct_mode = false;
    if (filled_chunks.empty()) {
        // An unforced kick lets a lone chunk fill to 32 KiB, a quarter of its size, before waking
        // the thread for it. Once a full chunk is waiting, everything goes.
        if (!force && chunk->used < 32768) {
            return;
        }
        if (chunk->Empty()) {
            return;
        }
    }
    bool handed_current = false;
    bool sleeping;
    {
        std::scoped_lock lock{chunk_mutex};
        for (auto& filled : filled_chunks) {
            chunk_queue.push_back(std::move(filled));
        }
        // Empty looks at commands, not bytes: a chunk holding only record data stays current, so
        // pointers into it remain good for the command still to come.
        if (!chunk->Empty()) {
            chunk_queue.push_back(std::move(chunk));
            handed_current = true;
        }
        published_count.store(chunk_queue.size(), std::memory_order_release);
        // Read under the lock that guards the queue: a thread that is not asleep tests the queue
        // under the same lock before it sleeps, so skipping the notification loses nothing.
        sleeping = recorder_sleeping;
    }
    filled_chunks.clear();
    if (sleeping) {
        recorder_wake.notify_one();
    }
    if (handed_current) {
        chunk = AcquireChunk();
    }
}

void Recorder::SyncRecording() {
    if (!active) {
        return;
    }
    const u64 start = NowNs();
    KickRecording(true);
    {
        std::unique_lock lock{chunk_mutex};
        // Both conditions are needed, as the last chunk leaves the queue before it is replayed.
        recorder_idle.wait(lock, [this] { return chunk_queue.empty() && !recorder_busy; });
    }
    VelmoraStats::sync_recording_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

// Spins briefly on published_count, which needs no lock, then sleeps on the condition variable.
// Chunks are replayed outside the lock so that recording can go on meanwhile.
void Recorder::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("velmoraport:VkRecorder");
    static const auto spin_time = Common::UsableCores() < 12
                                      ? std::chrono::microseconds{20}
                                      : std::chrono::microseconds{200};
    while (true) {
        if (published_count.load(std::memory_order_acquire) == 0) {
            const auto start = std::chrono::steady_clock::now();
            for (u32 turn = 1; published_count.load(std::memory_order_acquire) == 0; ++turn) {
                __builtin_ia32_pause();
                // The clock and the stop request are looked at only on every 256th turn, which
                // keeps the spin itself cheap.
                if (turn % 256 == 0 &&
                    (stop.stop_requested() ||
                     std::chrono::steady_clock::now() > start + spin_time)) {
                    break;
                }
            }
        }
        std::unique_ptr<RecordChunk> work;
        {
            std::unique_lock lock{chunk_mutex};
            recorder_sleeping = true;
            recorder_wake.wait(lock, stop, [this] { return !chunk_queue.empty(); });
            recorder_sleeping = false;
            // An empty queue after the wait means a stop was requested; chunks still queued at
            // that point are replayed first.
            if (chunk_queue.empty()) {
                return;
            }
            work = std::move(chunk_queue.front());
            chunk_queue.pop_front();
            published_count.store(chunk_queue.size(), std::memory_order_release);
            // Set in the same locked section as the pop, so a sync cannot see an empty queue and
            // an idle thread while this chunk is pending.
            recorder_busy = true;
        }
        work->ExecuteAll(current_cmdbuf);
        {
            std::scoped_lock lock{chunk_mutex};
            free_chunks.push_back(std::move(work));
            recorder_busy = false;
            if (chunk_queue.empty()) {
                recorder_idle.notify_all();
            }
        }
    }
}

// Runs the callback inline after a full wait when recording directly. Otherwise it records a
// command that passes the callback to AfterCopies; since commands replay in order, host copies
// recorded earlier have run by then.
void Recorder::SignalAfterHostCopies(std::function<void()> callback) {
    if (!active || direct_mode || DirectRecordingForced()) {
        WaitHostCopies();
        callback();
        return;
    }
    VelmoraCopy::FlushBatch();
    // Counted before the command is recorded, so completed cannot overtake issued.
    deferred_signals_issued.fetch_add(1, std::memory_order_release);
    Record([callback = std::move(callback),
            completed = deferred_signals_completed](vk::CommandBuffer) mutable {
        VelmoraCopy::AfterCopies([callback = std::move(callback), completed] {
            callback();
            completed->fetch_add(1, std::memory_order_release);
        });
    });
    KickRecording(true);
}

void Recorder::WaitHostCopies() {
    if (HostCopiesDone() < HostCopiesRecorded()) {
        VelmoraStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        const u64 start = NowNs();
        KickRecording(true);
        // Each wait returns once the count differs from the value last read. With 5 recorded and 3
        // done it may wake at 4, wait again and leave at 5.
        for (u64 done = HostCopiesDone(); done < HostCopiesRecorded(); done = HostCopiesDone()) {
            host_copies_done.wait(done, std::memory_order_acquire);
        }
        VelmoraStats::host_copies_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
    }
    // A copy counts as done when its callable returns; asynchronous work in VelmoraCopy is waited
    // for separately and timed on its own.
    const u64 start = NowNs();
    VelmoraCopy::WaitAsync();
    VelmoraStats::copy_threads_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void Recorder::WaitDeferredSignals() {
    if (deferred_signals_completed->load(std::memory_order_acquire) >=
        deferred_signals_issued.load(std::memory_order_acquire)) {
        return;
    }
    if (OptimizationOff(DeferredSignalWaitOffBit)) {
        return;
    }
    const u64 start = NowNs();
    KickRecording(true);
    // Polls, because completing a signal raises the counter without notifying anyone.
    while (deferred_signals_completed->load(std::memory_order_acquire) <
           deferred_signals_issued.load(std::memory_order_acquire)) {
        VelmoraCopy::WaitAsync();
        std::this_thread::yield();
    }
    VelmoraStats::host_copies_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

// Tallies callers and, on every 2000th call, prints the eight most frequent and starts the tally
// afresh.
void Recorder::TraceDirectRecording(const void* caller) {
    static const bool enabled = Common::Switches::Flag("VELMORA_RECORDER_TRACE");
    if (!enabled) {
        return;
    }
    static std::mutex mutex;
    static std::map<const void*, u64> counts;
    static u64 total = 0;
    std::scoped_lock lock{mutex};
    ++counts[caller];
    if (++total % 2000 != 0) {
        return;
    }
    std::vector<std::pair<u64, const void*>> sorted;
    for (const auto& [address, count] : counts) {
        sorted.emplace_back(count, address);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first
                                  : reinterpret_cast<uintptr_t>(a.second) >
                                        reinterpret_cast<uintptr_t>(b.second);
    });
    for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
        Dl_info info{};
        const bool known = dladdr(sorted[i].second, &info) != 0 && info.dli_fname != nullptr;
        // Subtracting the module's load base gives an offset that stays the same wherever the
        // module is loaded; an unresolved address is printed as it is.
        const auto offset = known ? reinterpret_cast<uintptr_t>(sorted[i].second) -
                                        reinterpret_cast<uintptr_t>(info.dli_fbase)
                                  : reinterpret_cast<uintptr_t>(sorted[i].second);
        std::printf("Recorder sync caller: %llu x %s+0x%lx\n",
                    static_cast<unsigned long long>(sorted[i].first),
                    known ? info.dli_fname : "?", static_cast<unsigned long>(offset));
    }
    std::fflush(stdout);
    counts.clear();
}


} // namespace Vulkan
