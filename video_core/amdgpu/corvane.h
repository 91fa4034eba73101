#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>

#include "common/unique_function.h"

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

// The command processor.
class Corvane {
public:
    // The graphics ring (queue 0) and 56 virtual compute queues.
    static constexpr u32 NumQueues = 57;

    struct GpuQueue {
        ComputeProgram compute_regs{}; // this queue's copy of the compute registers
    };

    Regs reg_file{};
    u64 register_state_hash = 0; // running hash of every register-writing packet
    std::array<GpuQueue, NumQueues> queues{};
    s32 current_queue = -1; // the queue whose task is running; a dispatch reads its program

    // Compute-queue register writes fold into the same hash from a different seed, so a packet
    // changes it differently there than on the graphics ring.
    static constexpr u64 ComputeQueueHashSeed = 0xA5C0A5C0A5C0;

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

    // The hash of a compute queue's SET_SH_REG that lands in the register file.
    static u64 HashComputeRegisterPacket(u64 hash, const PM4Header* header) {
        return HashRegisterPacket(hash ^ ComputeQueueHashSeed,
                                  reinterpret_cast<const u32*>(header), header->NumWords());
    }

    // Queues func for the command-processor thread; with wait, returns after it has run.
    template <bool wait, typename F>
    void SendCommand(F&& func) {
        if constexpr (wait) {
            std::binary_semaphore done{0};
            Queue([&func, &done] {
                func();
                done.release();
            });
            done.acquire();
        } else {
            Queue(std::forward<F>(func));
        }
    }

    // Runs the queued commands in order; the command-processor thread calls it between packets.
    void ProcessCommands();
    u32 PendingCommands() const {
        return pending_commands.load(std::memory_order_acquire);
    }

private:
    void Queue(Common::UniqueFunction<void>&& command);

    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    std::deque<Common::UniqueFunction<void>> commands; // guarded by wake_mutex
    std::atomic<u32> pending_commands{0};
};

} // namespace AmdGpu
