#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_program.h"

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

using ProgramMap = tsl::robin_map<u64, std::unique_ptr<Program>>;
// A null value marks a key whose pipeline could not be created.
using GraphicsPipelineMap =
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsPipelineKeyHash>;
using ComputePipelineMap =
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>, ComputePipelineKeyHash>;

// Workers of the blocking warm-up with VELMORA_PARALLEL_WARMUP, and of the background warm-up;
// two hardware threads stay with the game and the renderer.
u32 WarmupThreadCount(u32 hardware_threads);
u32 BackgroundWarmupThreadCount(u32 hardware_threads);
// VELMORA_PARALLEL_WARMUP: set and neither empty nor starting with '0'.
bool ParallelWarmupWanted(const char* env);
// Workers of the blocking warm-up, 0 when it runs on the calling thread alone: also when the
// pool would have one worker, which only adds hand-overs to the same single build stream.
u32 BlockingWarmupWorkers(u32 hardware_threads, bool parallel_wanted);

// Worker threads that run warm-up jobs, each worker with a Vulkan pipeline cache of its own.
class WarmupPool {
public:
    using Job = std::function<bool()>;

    // Throws std::system_error when a worker thread cannot be started.
    WarmupPool(vk::Device device, u32 thread_count, bool background);
    // Queued jobs are dropped; running ones finish.
    ~WarmupPool();
    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    void Queue(Job job);
    // Returns when no job is queued or running; `tick` runs at least every 50 ms meanwhile.
    void Wait(const std::function<void()>& tick);
    // Drops the queued jobs and waits for the running ones.
    void Drain();
    // Merges the workers' caches into `target`.
    void MergeInto(vk::Device device, vk::PipelineCache target);
    // The calling worker's own cache; null off this pool's workers or when it has none.
    vk::PipelineCache WorkerCache() const;

    bool Idle() const;
    u32 Completed() const {
        return completed.load(std::memory_order_acquire);
    }
    u32 Failed() const {
        return failed.load(std::memory_order_acquire);
    }
    u32 NumThreads() const {
        return static_cast<u32>(workers.size());
    }

    static inline thread_local u32 worker_index = 0;

private:
    void Run(u32 index);

    static inline thread_local const WarmupPool* worker_pool = nullptr;

    std::atomic<u32> completed{0};
    std::atomic<u32> failed{0};
    mutable std::mutex mutex; // guards queue, active and stop
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<Job> queue;
    u32 active = 0;
    bool stop = false;
    bool background;
    std::vector<vk::UniquePipelineCache> caches; // by worker; empty when creation failed
    std::vector<std::thread> workers;
};

// A first-in first-out hand-over between threads.
template <typename T>
class WarmupInbox {
public:
    void Push(T item) {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(item));
    }
    // Up to `n` items from the front, in order.
    std::vector<T> Take(std::size_t n) {
        std::scoped_lock lock{mutex};
        std::vector<T> items;
        while (items.size() < n && !queue.empty()) {
            items.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        return items;
    }
    bool Empty() const {
        std::scoped_lock lock{mutex};
        return queue.empty();
    }

private:
    mutable std::mutex mutex; // guards queue
    std::deque<T> queue;
};

// One stored shader permutation prepared by the background reader, shared by the entries that
// use its stage id. Once an entry referencing it is pushed, only the lookup thread writes it.
struct WarmStage {
    explicit WarmStage(vk::Device device);
    ~WarmStage();
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;

    vk::Device device;
    std::unique_ptr<Program> program; // null once moved into the programs map
    Shader::StageSpecialization spec; // bound to the program's info
    Shader::RuntimeInfo runtime_info;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    u64 perm_idx{};
    vk::ShaderModule module{};
    bool settled = false;
    bool module_given = false;
    bool foreign = false; // made under other versions: pipelines using it keep their records
    bool pending = false; // the game was compiling its program when it came to merge
    Program* merged_program = nullptr;
    vk::ShaderModule merged_module{};
};

// The state of a background warm-up; the stage map belongs to the reader.
struct BackgroundWarmup {
    struct Entry {
        u64 read_time{};
        bool is_compute{};
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        GraphicsSerializationSupport support;
        std::array<std::shared_ptr<WarmStage>, Shader::MaxStageTypes> stages;
    };
    struct Built {
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        std::unique_ptr<GraphicsPipeline> graphics;
        std::unique_ptr<ComputePipeline> compute;
        // The driver refused the pipeline: its record and the stages' modules are dropped.
        bool refused = false;
        std::string record;
        GraphicsPipeline::StageInfos infos{};
        GraphicsPipeline::StageModules modules{};
    };

    std::unordered_map<u64, std::shared_ptr<WarmStage>> stages;
    WarmupInbox<Entry> entries;
    WarmupInbox<Built> built;
    std::atomic<u32> total{0};
    std::atomic<u32> done{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> stop{false};

    // Steady-clock nanoseconds.
    std::atomic<u64> reader_wall_ns{0};
    std::atomic<u64> entry_ns{0};
    std::atomic<u64> shader_io_ns{0};
    std::atomic<u64> module_ns{0};
    std::atomic<u64> read_queue_ns{0};
    std::atomic<u64> build_queue_ns{0};
    std::atomic<u64> build_ns{0};
    u64 pump_ns = 0;
    u64 max_pump_ns = 0;
    u64 max_gap_ns = 0;

    std::atomic<u32> entries_read{0};
    std::atomic<u32> modules_created{0};
    std::atomic<u32> submitted{0};
    std::atomic<u32> completed{0};
    u32 batches = 0;
    u32 preloaded = 0;

    u32 threads = 0;
    u64 start = 0;
    u64 last_batch = 0;
    u64 last_pump = 0;
    u64 last_progress = 0;
    bool pumped = false;
    bool finished = false;
    std::unique_ptr<WarmupPool> pool;
};

// What the warm-up fills: the pipeline cache's programs and pipeline maps.
struct WarmupTarget {
    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::PipelineCache main_cache;
    ProgramMap& programs;
    std::shared_mutex& programs_mutex; // over the programs and their permutation lists
    GraphicsPipelineMap& graphics;
    ComputePipelineMap& compute;
};

// Rebuilds the pipelines of earlier runs from the pipeline store: on demand, in one blocking
// pass or in the background, merged on the lookup thread.
class PipelineWarmup {
public:
    using Progress = std::function<void(u32 done, u32 total)>;
    // Steady-clock nanoseconds; the background batches are paced by it.
    using Clock = std::function<u64()>;

    static constexpr std::size_t BuiltPerPump = 64;
    static constexpr std::size_t EntriesPerBatch = 32;
    static constexpr u64 BatchIntervalNs = 4'000'000;
    static constexpr u64 ProgressIntervalNs = 1'000'000'000;
    // Pipeline records whose stored modules the blocking warm-up's workers check at a time, at
    // most; the first batches are smaller, so that the builds start early.
    static constexpr std::size_t CheckedPerBatch = 256;
    static constexpr std::size_t FirstCheckedPerThread = 4;

    explicit PipelineWarmup(const WarmupTarget& target, Clock clock = {});
    ~PipelineWarmup();
    PipelineWarmup(const PipelineWarmup&) = delete;
    PipelineWarmup& operator=(const PipelineWarmup&) = delete;

    void StartOnDemand();
    // True unless the store cannot be read beside the game (then run WarmUp instead).
    bool StartBackgroundWarmUp();
    // Blocking; `progress` runs on this thread and may be empty.
    void WarmUp(const Progress& progress);
    // Ends a background warm-up: no job runs afterwards and the overlay progress is cleared.
    void StopWarmUp();
    // On the lookup thread, before each lookup: merges what the background warm-up prepared.
    void PumpWarmUp();

    // Stored records into programs and pipelines; false leaves the pipeline to be rebuilt.
    bool LoadPipelineStage(std::span<const u8> meta_blob, const std::string& name, u32 stage);
    bool LoadComputePipeline(const StoredPipeline& stored);
    bool LoadGraphicsPipeline(const StoredPipeline& stored);

    // Under the programs lock: the module the stage contributes, and whether it merged.
    std::pair<vk::ShaderModule, bool> MergeWarmStage(WarmStage& stage);
    void ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& record, const std::string& name);

    const BackgroundWarmup* Background() const {
        return background.get();
    }

private:
    struct Slots {
        GraphicsPipeline::StageInfos infos{};
        GraphicsPipeline::RuntimeInfos runtimes{};
        GraphicsPipeline::StageModules modules{};
        std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    };

    u64 Now() const;
    vk::PipelineCache CacheFor(const WarmupPool* pool) const;
    std::unique_ptr<GraphicsPipeline> BuildGraphics(const GraphicsPipelineKey& key,
                                                    const Slots& slots,
                                                    GraphicsSerializationSupport& sdata,
                                                    vk::PipelineCache cache) const;
    std::unique_ptr<ComputePipeline> BuildCompute(const ComputePipelineKey& key,
                                                  const Shader::Info& info,
                                                  vk::ShaderModule module,
                                                  vk::PipelineCache cache) const;
    std::shared_ptr<WarmStage> PrepareWarmStage(BackgroundWarmup& state, u64 stage_id,
                                                u32 stage);
    // A pipeline record that cannot be used any more is removed from the store, so the
    // pipeline rebuilt on demand writes the only record of it; records of other versions stay.
    void DropRecord(const std::string& name);
    // The permutations a refused pipeline was built from leave their programs, so the lookups
    // compile them again from the guest code; the modules are destroyed once no job uses them.
    void DropModules(const GraphicsPipeline::StageInfos& infos,
                     const GraphicsPipeline::StageModules& modules);
    void DestroyDroppedModules();
    // Fills checked_modules with the stored modules of the records' stages, on `threads` threads
    // of which this is one; `tick` runs on this thread after each of its checks.
    void CheckModules(std::span<const StoredPipeline> records, u32 threads,
                      const std::function<void()>& tick);
    // A copy of the checked module of the stage, when its seal is `module_seal`.
    std::optional<std::vector<u32>> CheckedWords(u64 stage_id,
                                                 const ModuleSeal& module_seal) const;
    // The stage's meta record: as read by the checks, or from the store.
    std::vector<u8> StageMeta(u64 stage_id, const std::string& name) const;
    void RunBatch(BackgroundWarmup& state);
    void QueueWarmBuild(BackgroundWarmup& state, const BackgroundWarmup::Entry& entry,
                        const Slots& slots);
    void FinishBackground(BackgroundWarmup& state);

    WarmupTarget target;
    Clock clock;

    // The blocking warm-up's scratch, pool and the results its workers hand back.
    Slots slots;
    WarmupPool* warm_pool = nullptr;
    std::mutex result_mutex; // guards the two result lists
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>
        graphics_results;
    std::vector<std::pair<ComputePipelineKey, std::unique_ptr<ComputePipeline>>>
        compute_results;
    // By stage id; filled before the pooled warm-up's loads, read by them on this thread.
    std::unordered_map<u64, CheckedModule> checked_modules;
    // Set when the last stage load failed on records of other versions.
    bool keep_record = false;
    struct Refusal {
        std::string record;
        GraphicsPipeline::StageInfos infos{};
        GraphicsPipeline::StageModules modules{};
    };
    std::vector<Refusal> refusals;             // guarded by result_mutex
    std::vector<vk::ShaderModule> dropped_modules; // lookup or start-up thread only

    std::unique_ptr<BackgroundWarmup> background;
};

} // namespace Vulkan
