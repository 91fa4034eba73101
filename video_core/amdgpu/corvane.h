#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <mutex>
#include <semaphore>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/packet_refusal.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/guest/regs.h"

namespace AmdGpu {

// The rest of the span after a packet of `dwords`; an empty span, with an error logged, when the
// packet is longer than what remains.
std::span<const u32> NextPacket(std::span<const u32> span, std::size_t dwords);

// Runners of the packets that write memory or signal, each given the packet's bytes. The graphics
// ring hands them to RasterizerInterface::RunInOrder.
void RunEventWriteEop(RasterizerInterface& rasterizer, const u8* packet);
void RunEventWriteEos(RasterizerInterface& rasterizer, const u8* packet);
void RunWriteData(RasterizerInterface& rasterizer, const u8* packet);
void RunDmaData(RasterizerInterface& rasterizer, const u8* packet);
void SignalFlip(RasterizerInterface& rasterizer, const u8* packet);
// Carries out an end-of-pipe fence: its write, then its interrupt.
void SignalEop(const PM4CmdEventWriteEop& packet);
// Drains the draw pipe and waits for the host copies and the signals deferred behind them.
void WaitHostCopies(RasterizerInterface& rasterizer);
// Stores the packet's data at its destination at once; a destination the game unmapped since
// the walk checked it drops the store with a line.
void StoreWriteData(const PM4CmdWriteData& write);

// The video-output port's buffer labels, which a graphics-ring wait may sleep on. The port
// notifies `label_cv` under `vo_mutex` whenever it clears a label.
struct VideoOutLabels {
    std::array<u64, 16> buffer_labels{};
    std::mutex vo_mutex;
    std::condition_variable label_cv;
};

// The command processor: one thread that walks the graphics ring and 56 compute queues.
class Corvane {
public:
    // The graphics ring (queue 0) and 56 virtual compute queues.
    static constexpr u32 NumQueues = 57;
    // Submission number of a graphics task that draw preparation did not pre-scan.
    static constexpr u64 NoSubmission = ~u64{0};
    // Each copy area holds 2 MiB once reserved.
    static constexpr std::size_t CopyAreaBytes = 0x200000;
    static constexpr u32 CarryDwords = 1024;
    static constexpr u32 ConstantRamBytes = 0xC000;

    // A resumable packet walk; owns its coroutine frame until released or destroyed.
    class Task {
    public:
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept {
                return {};
            }
            std::suspend_always final_suspend() noexcept {
                return {};
            }
            void return_void() {}
            void unhandled_exception();
        };
        using Handle = std::coroutine_handle<promise_type>;

        Task() = default;
        explicit Task(Handle handle_) : handle{handle_} {}
        Task(Task&& other) noexcept : handle{std::exchange(other.handle, {})} {}
        Task& operator=(Task&& other) noexcept {
            std::swap(handle, other.handle);
            return *this;
        }
        ~Task() {
            if (handle) {
                handle.destroy();
            }
        }

        explicit operator bool() const {
            return static_cast<bool>(handle);
        }
        bool Done() const {
            return handle.done();
        }
        // A walk opens its own refusal scopes: none of the resumer's reaches into it.
        void Resume() {
            StopScope stop;
            handle.resume();
        }
        Handle Release() {
            return std::exchange(handle, {});
        }

    private:
        Handle handle{};
    };

    struct PendingFence {
        u64 address;
        u64 value; // the written bytes, little-endian, zero-padded
        u32 size;
        u64 pipe_position; // the draw pipe's write position once the write was posted
    };

    struct AscQueueInfo {
        u64 ring_base = 0;
        u32* read_index_ptr = nullptr;
        u32 ring_dwords = 0;
        u32 pipe = 0;
        std::array<u32, CarryDwords> carry_packet{};
        u32 carry_dwords = 0; // may pass CarryDwords for a dropped packet whose end is skipped
        u64 carry_patch = 0;  // dimensions of a carried dispatch that a DMA_DATA patched
        // Where the carried header lies: its dword in the span that held it, and its address.
        u64 carry_dword = 0;
        u64 carry_address = 0;
        bool read_index_dropped = false; // its first dropped publish was logged
    };

    struct ConstantEngine {
        u32 ce_counter = 0;
        u32 de_counter = 0;
        static std::array<u8, ConstantRamBytes> constants_heap;
    };

    struct GpuQueue {
        std::mutex lock;                   // guards tasks; for queue 0 the copy areas' growth
        std::atomic<u32> dcb_copy_used{0}; // dwords of dcb_copy used this frame
        std::atomic<u32> ccb_copy_used{0}; // dwords of ccb_copy used this frame
        std::vector<u32> dcb_copy;         // never grows past its reserved capacity
        std::vector<u32> ccb_copy;
        std::deque<Task::Handle> tasks; // only the front one is resumed
        ComputeProgram compute_regs{};  // this queue's copy of the compute registers
    };

    Corvane();
    ~Corvane();

    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    void SubmitDone();
    bool IsGpuIdle() const;
    void ReserveCopyBufferSpace();

    // Runs func on the command-processor thread between packets; with wait, returns after it
    // has run. Called on that thread, a waiting command runs at once.
    template <bool wait, typename F>
    void SendCommand(F&& func) {
        if constexpr (wait) {
            if (IsProcessorThread()) {
                func();
                return;
            }
            std::binary_semaphore done{0};
            Queue([&func, &done] {
                func();
                done.release();
            });
            done.acquire();
        } else {
            Queue(Common::UniqueFunction<void>{std::forward<F>(func)});
        }
    }

    // Runs the queued commands in order; the thread calls it before every packet.
    void ProcessCommands();
    u32 PendingCommands() const {
        return pending_commands.load(std::memory_order_acquire);
    }
    bool IsProcessorThread() const;
    std::thread::id ProcessorThreadId() const {
        return processor_thread.get_id();
    }

    // The mapped compute rings; the slot index plus one is the virtual queue id.
    Common::SlotId MapComputeRing(const AscQueueInfo& ring);
    void UnmapComputeRing(Common::SlotId id);
    bool IsComputeRingMapped(u32 index) const;
    // Runs func on record `index` under the table's lock; the record must be mapped.
    template <typename F>
    decltype(auto) WithComputeRing(u32 index, F&& func) {
        std::scoped_lock lock{compute_rings_mutex};
        ASSERT_MSG(compute_rings.is_stored(Common::SlotId{index}), "Compute ring {} is not mapped",
                   index);
        return func(compute_rings[Common::SlotId{index}]);
    }

    // Pending writes of runners posted into the draw pipe.
    void NotePendingFences(const PM4Header* packet);
    // A WRITE_DATA of `bytes` whose first bytes, zero-extended, are `value`.
    void NotePendingWrite(u64 address, u64 value, u32 bytes);
    bool PendingFenceValue(u64 address, u32& out) const;
    std::size_t PendingFenceCount() const {
        return pending_fence_queue.size();
    }

    // Applies the register effect of one type-3 graphics-ring packet, marks `dirty` when given
    // and folds the packet into `hash`. Packets without a register effect are left alone.
    static void ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                            RegDirty* dirty);

    static u64 HashRegisterPacket(u64 hash, const u32* values, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            hash = (hash ^ values[i]) * 0x9E3779B97F4A7C15ull;
            hash ^= hash >> 29;
        }
        return hash;
    }

    // Compute-queue register writes fold into the same hash from a different seed, so a packet
    // changes it differently there than on the graphics ring.
    static constexpr u64 ComputeQueueHashSeed = 0xA5C0A5C0A5C0;

    // The hash of a compute queue's SET_SH_REG that lands in the register file.
    static u64 HashComputeRegisterPacket(u64 hash, const PM4Header* header) {
        return HashRegisterPacket(hash ^ ComputeQueueHashSeed, reinterpret_cast<const u32*>(header),
                                  header->NumWords());
    }

    Regs reg_file{};
    std::array<u32, 8> color_extents{};
    u32 depth_extent = 0;
    RegDirty dirty_chunks{};
    u64 register_state_hash = 0; // running hash of every register-writing packet
    u64 submission_counter = 0;
    std::array<GpuQueue, NumQueues> queues{};
    std::atomic<u32> active_queue_count{1};
    u64 indirect_base = 0;
    u32 occlusion_pair_count = 8;
    u64 occlusion_value = 0;
    ConstantEngine constant_engine{};
    RasterizerInterface* attached_rasterizer = nullptr;
    VideoOutLabels* video_out_port = nullptr;
    bool guest_markers;
    pthread_t processor_handle{};
    std::atomic<u32> processor_tid{0};
    s32 current_queue = -1; // the queue whose task is running; a dispatch reads its program

private:
    void Process(std::stop_token stop);
    void Queue(Common::UniqueFunction<void>&& command);
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(std::span<const u32> dcb,
                                                                         std::span<const u32> ccb);
    void RemovePendingFencesDone();

    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 submission);
    // `depth` counts the indirect buffers between the walked span and its ring.
    template <bool indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 vqid_index, u32 depth = 0);
    Task ProcessCeUpdate(std::span<const u32> ccb, u32 depth = 0);

    enum class WaitPoll {
        Waiting, // suspend, then step again
        Met,
        LabelGone,  // the polled word is no longer mapped: the packet is dropped
        BufferGone, // the buffer the walk reads on is no longer mapped: so is its rest
    };
    // A signal always completes; a wait takes one count when there is one, else it is retried.
    // A semaphore no longer mapped ends the packet (LabelGone).
    static WaitPoll StepMemSemaphore(const PM4CmdMemSemaphore& semaphore);
    static std::string SemaphoreGoneReason(const PM4CmdMemSemaphore& semaphore);
    // Tests the polled memory word or register of a copy of the packet, once `buffer` (the guest
    // memory the walk reads from the packet on; empty for a host copy) and the word are known to
    // be still mapped. With a rasterizer, a failed test first drains draws still in its pipe and
    // tests again.
    WaitPoll StepWaitRegMem(const PM4CmdWaitRegMem& wait, std::span<const u32> buffer,
                            RasterizerInterface* drain) const;
    // The drop line's reason for a wait that ended LabelGone or BufferGone.
    static std::string WaitGoneReason(WaitPoll poll, const PM4CmdWaitRegMem& wait,
                                      std::span<const u32> buffer);
    // REWIND holds the walk until its valid bit is set.
    static bool RewindReleased(const PM4Header* header);

    // Helpers of the graphics walk.
    void ApplyExtentHints(const PM4CmdSetData* packet, std::span<const u32> rest);
    void MirrorComputeRegisters(u32 queue, u32 offset, const u32* values, u32 count);
    bool BeginDrawLabel(const char* format, const void* packet);
    void EndDrawLabel(bool opened);
    bool LabelWaitApplies(u64 poll_address) const;

    std::deque<PendingFence> pending_fence_queue; // the command-processor thread's only

    mutable std::mutex compute_rings_mutex;
    Common::SlotVector<AscQueueInfo> compute_rings; // guarded by compute_rings_mutex

    std::atomic<u32> pending_tasks{0};
    std::atomic<bool> work_retired{true};
    std::atomic<u32> pending_commands{0};
    std::atomic<bool> frame_done{false};
    std::mutex wake_mutex;
    std::condition_variable_any wake_cv;
    std::deque<Common::UniqueFunction<void>> commands; // guarded by wake_mutex
    // Progress of the running constant-engine walk, in packets; tells the draw engine whether
    // resuming it changed anything.
    u64 ce_progress = 0;

    // Last: it starts running Process on everything above.
    std::jthread processor_thread;
};

} // namespace AmdGpu
