#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/renderer_vulkan/draw/vk_prepared_draw.h"

namespace Vulkan {

class PipelineCache;

// One graphics submission as draw preparation sees it: its command buffer, a slot per draw
// packet and the register chunks it changed.
struct PreparedSubmission {
    u64 number = 0;
    std::vector<u32> dcb;
    std::unique_ptr<PreparedDraw[]> draws;
    u32 num_draws = 0;
    u32 draw_capacity = 0; // slots in `draws`, kept when the submission is reused
    std::vector<std::unique_ptr<u32[]>> arena_blocks;
    u64 start_hash = 0;
    u64 end_hash = 0;
    bool clear_state = false;
    std::vector<u16> dirty_chunks;
    std::vector<u32> chunk_data; // 32 words per dirty chunk
    bool scanned = false;
    bool claimed = false;
    bool finished = false;
};

// Pre-scans queued graphics submissions on background threads and prepares one slot per draw:
// the pipeline key, the register hash at the draw, each stage's user data and descriptors and
// the vertex inputs. The command processor then takes the slots in packet order.
class DrawPreparation {
public:
    using Submission = PreparedSubmission;

    // Workers from VELMORA_PREP_WORKERS, else from the host's thread count. A null pipeline
    // cache fails every draw it prepares.
    explicit DrawPreparation(PipelineCache* pipeline_cache);
    ~DrawPreparation();
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    // `env` is the variable's value or null.
    static u32 WorkerCount(const char* env, u32 hardware_threads);

    // Calls a function for every draw packet of a command buffer, in order, with the packet's
    // header index; stops where the walk stops. Type-3 packets go to `packet` first.
    template <typename Packet, typename Draw>
    static void WalkDcb(std::span<const u32> dcb, Packet&& packet, Draw&& draw);
    static u32 CountDraws(std::span<const u32> dcb);

    // Submitting thread.
    std::shared_ptr<Submission> Build(std::span<const u32> dcb);
    void Enqueue(u64 number, std::shared_ptr<Submission> submission);

    // Command-processor thread.
    void BeginSubmission(u64 number, const AmdGpu::Regs& regs, u64 regs_hash);
    const PreparedDraw* NextDraw();
    void EndSubmission();
    void Collect();
    void Count(bool used);
    const std::shared_ptr<Submission>& Current() const {
        return current;
    }

    u32 NumWorkers() const {
        return num_workers;
    }
    u64 Rebases() const;
    // Draws that used their slot since the last statistics line.
    u64 Used() const {
        return prepared_used;
    }
    // Test seam: blocks until every queued submission a worker may take has been prepared.
    void WaitIdle();

private:
    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index);
    void PrintStats();

    // Submissions whose last holder let go, with their buffers, for the next Build: a copy
    // of a command buffer and the slots of its draws are often too large for the allocator's
    // heap and would be mapped and unmapped anew for every submission. Holders on any thread
    // give them back, and a submission may outlive the preparation.
    struct SubmissionPool {
        std::mutex mutex;
        std::vector<std::unique_ptr<Submission>> free; // guarded by mutex
    };

    PipelineCache* pipeline_cache;
    std::shared_ptr<SubmissionPool> pool = std::make_shared<SubmissionPool>();
    std::unique_ptr<AmdGpu::Regs> seed_regs;
    u64 seed_hash = 0;
    u64 seed_number = 0;
    std::unique_ptr<AmdGpu::Regs> base_regs;
    u64 base_number = 0;
    u64 base_hash = 0;
    u64 rebases = 0;
    bool primed = false;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<Submission>> queue;
    std::atomic<u64> cp_number{0};
    std::shared_ptr<Submission> current;
    u32 draw_index = 0;
    u64 prepared_used = 0;
    u64 prepared_missed = 0;
    u32 num_workers = 0;
    u32 busy_workers = 0; // guarded by mutex
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

template <typename Packet, typename Draw>
void DrawPreparation::WalkDcb(std::span<const u32> dcb, Packet&& packet, Draw&& draw) {
    u64 at = 0;
    while (at < dcb.size()) {
        const u32 header = dcb[at];
        const u32 type = header >> 30;
        if (type == 2) {
            ++at;
            continue;
        }
        // As the command processor: type 0 is skipped by its count, type 1 ends the buffer.
        if (type == 1) {
            return;
        }
        const u64 words = ((((header >> 16) & 0x3FFF) + 1) & 0x3FFF) + 1;
        if (at + words > dcb.size()) {
            return;
        }
        if (type == 0) {
            at += words;
            continue;
        }
        packet(static_cast<u32>(at));
        const u32 opcode = (header >> 8) & 0xFF;
        if (opcode == 0x27 || opcode == 0x2D || opcode == 0x35) {
            draw(static_cast<u32>(at));
        }
        at += words;
    }
}

} // namespace Vulkan
