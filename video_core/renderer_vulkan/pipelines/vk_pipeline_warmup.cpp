/*
 * Fills the pipeline maps from the pipeline store in one of three ways: not at all, in a blocking
 * walk, or in the background. The blocking walk reads the records, registers their shader modules
 * in the target's programs and builds each pipeline on the calling thread or on a worker pool. In
 * the background way, one pool job reads records and prepares stages, and PumpWarmUp, called
 * repeatedly, merges the stages, queues the builds and moves the results into the maps. Workers
 * hand results over through locked lists or queues and do not write the pipeline maps. Modules of
 * refused pipelines are set aside and destroyed later, when no build can still use them.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_warmup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "common/thread.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"


namespace Vulkan {

namespace {

// These index the per-stage arrays of a pipeline: infos, modules and runtimes. A compute pipeline
// fills just ComputeSlot, and the fetch shader is taken from the stage at VertexSlot.
constexpr u32 ComputeSlot = static_cast<u32>(Shader::SwStage::Compute);
constexpr u32 VertexSlot = static_cast<u32>(Shader::SwStage::Vertex);

Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Monotonic time, so differences between two readings do not go negative when the wall clock is
// set.
u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

double Seconds(u64 ns) {
    return static_cast<double>(ns) / 1e9;
}

double Millis(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

void SetBackgroundLoading(u32 done, u32 total) {
    VelmoraOverlay::SetBackgroundLoading(done, total);
}

void RaiseTo(u64& slot, u64 value) {
    slot = std::max(slot, value);
}

} // namespace

// The test for fewer than 4 comes first because the subtraction is unsigned: 1 - 2 would wrap to a
// huge count, which min would turn into 6. With 3 threads the result is 1, with 4 it is 2, and
// from 8 on it stays at 6.
u32 WarmupThreadCount(u32 hardware_threads) {
    return hardware_threads < 4 ? 1 : std::min(hardware_threads - 2, 6u);
}

// Differs from WarmupThreadCount at 4 hardware threads alone: 1 worker here against 2 there. With
// 5 both give 3.
u32 BackgroundWarmupThreadCount(u32 hardware_threads) {
    return hardware_threads < 5 ? 1 : std::min(hardware_threads - 2, 6u);
}

// Looks at the first character alone: a null pointer, an empty text, "0" and "01" mean no, while
// "1" or "yes" mean yes.
bool ParallelWarmupWanted(const char* env) {
    return env != nullptr && env[0] != '\0' && env[0] != '0';
}

// A result of 0 means that the calling thread builds the pipelines itself. A pool of one worker is
// not used, so the result is 0 or at least 2: 8 hardware threads give 6 when parallel warm-up is
// wanted, 3 give 0.
u32 BlockingWarmupWorkers(u32 hardware_threads, bool parallel_wanted) {
    const u32 workers = WarmupThreadCount(hardware_threads);
    return parallel_wanted && workers > 1 ? workers : 0;
}

// Gives each worker a pipeline cache of its own, so that builds on different workers do not
// contend for one cache. The caches are complete before the first thread starts, and the vector is
// not changed afterwards, which is why workers read it without the lock.
WarmupPool::WarmupPool(vk::Device device, u32 thread_count, bool background_)
    : background{background_} {
    caches.reserve(thread_count);
    for (u32 i = 0; i < thread_count; ++i) {
        auto [result, cache] = device.createPipelineCacheUnique({});
        // A cache that could not be created leaves an empty entry, which keeps the indices of
        // caches and workers equal. WorkerCache then returns a null handle and CacheFor uses the
        // main cache.
        caches.push_back(result == vk::Result::eSuccess ? std::move(cache)
                                                        : vk::UniquePipelineCache{});
    }
    workers.reserve(thread_count);
    try {
        for (u32 i = 0; i < thread_count; ++i) {
            workers.emplace_back([this, i] { Run(i); });
        }
    } catch (const std::system_error& e) {
        {
            // The destructor does not run for an object whose constructor throws, and destroying a
            // joinable std::thread ends the process. So the threads that did start are stopped and
            // joined here before the exception goes to the caller.
            std::scoped_lock lock{mutex};
            stop = true;
        }
        work.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

// Queued jobs are discarded and running ones are finished. Stopping alone would not do that, since
// Run leaves its loop only once the queue is empty.
WarmupPool::~WarmupPool() {
    // Declared outside the locked block, so the discarded jobs and what they captured are
    // destroyed after the mutex is released and the workers are joined.
    std::deque<Job> dropped;
    {
        std::scoped_lock lock{mutex};
        dropped.swap(queue);
        stop = true;
    }
    work.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The worker's loop: take a job under the lock, run it without the lock, count its result and
// report idleness. An exception counts as a failed job and does not end the worker.
void WarmupPool::Run(u32 index) {
    // WorkerCache compares against these two, so they are set before the first job runs.
    worker_index = index;
    worker_pool = this;
    if (background) {
        Common::SetCurrentThreadName("VelmoraPort:ShaderWarmup");
        // Background workers run beside the program's other threads, so they take a low priority;
        // a blocking pool keeps the priority it was started with.
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    }
    std::unique_lock lock{mutex};
    while (true) {
        // Tests for stop and for work together, so a notification sent before this thread waits is
        // not lost.
        work.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) {
            return;
        }
        Job job = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the pop. Wait, Drain and Idle therefore cannot see an
        // empty queue and no active job while this one is about to run.
        ++active;
        lock.unlock();
        bool ok = false;
        try {
            ok = job();
        } catch (const std::exception& e) {
            LOG_ERROR(Render_Vulkan, "velmoraport: warm-up pipeline failed: {}", e.what());
        } catch (...) {
            LOG_ERROR(Render_Vulkan, "velmoraport: warm-up pipeline failed");
        }
        (ok ? completed : failed).fetch_add(1, std::memory_order_acq_rel);
        // What the job holds goes before a waiter can see it idle.
        job = {};
        // The result is counted before active falls, so a caller that saw the pool idle reads
        // final numbers from Completed and Failed.
        lock.lock();
        --active;
        idle.notify_all();
    }
}

void WarmupPool::Queue(Job job) {
    {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(job));
    }
    work.notify_one();
}

// Returns once the queue is empty and no job runs. It wakes when a job ends and at the latest
// after 50 ms, so that tick can report progress even during a long build.
void WarmupPool::Wait(const std::function<void()>& tick) {
    std::unique_lock lock{mutex};
    while (!queue.empty() || active != 0) {
        idle.wait_for(lock, std::chrono::milliseconds{50});
        if (tick) {
            // The tick runs without the mutex: it may call the pool's own methods, and workers can
            // go on taking jobs meanwhile. The loop then tests the state afresh.
            lock.unlock();
            tick();
            lock.lock();
        }
    }
}

// Throws away the jobs that have not started, without counting them, and waits for the running
// ones. The threads stay alive and would accept new jobs.
void WarmupPool::Drain() {
    // Declared before the lock, and so destroyed after it: the captures of the discarded jobs are
    // released outside the mutex.
    std::deque<Job> dropped;
    std::unique_lock lock{mutex};
    dropped.swap(queue);
    idle.wait(lock, [this] { return active == 0; });
}

// Joins the workers' caches into the target so that later builds profit from them. No job may be
// running, because the worker caches are read here without a lock; the callers wait for the pool
// to be idle first.
void WarmupPool::MergeInto(vk::Device device, vk::PipelineCache target) {
    std::vector<vk::PipelineCache> sources;
    for (const vk::UniquePipelineCache& cache : caches) {
        if (cache) {
            sources.push_back(*cache);
        }
    }
    // Vulkan requires at least one source cache for a merge, so a pool whose caches all failed to
    // be created merges nothing.
    if (sources.empty() || !target) {
        return;
    }
    (void)device.mergePipelineCaches(target, sources);
}

// The cache of the calling worker, or a null handle on a thread that is not one of this pool's. It
// must thus be called inside the job, not where the job is queued.
vk::PipelineCache WarmupPool::WorkerCache() const {
    if (worker_pool != this || worker_index >= caches.size()) {
        return {};
    }
    return *caches[worker_index];
}

// A snapshot: it stays true only as long as nobody queues another job.
bool WarmupPool::Idle() const {
    std::scoped_lock lock{mutex};
    return queue.empty() && active == 0;
}

WarmStage::WarmStage(vk::Device device_) : device{device_} {}

WarmStage::~WarmStage() {
    // The module belongs to this object until MergeWarmStage puts it into a Program and sets
    // module_given. A stage whose module was not taken, for example because an equal one was
    // already loaded, destroys its own here.
    if (module && !module_given) {
        device.destroyShaderModule(module);
    }
}

PipelineWarmup::PipelineWarmup(const WarmupTarget& target_, Clock clock_)
    : target{target_}, clock{std::move(clock_)} {}

// The background jobs use this object, so they must have ended before its members go. The second
// call matters when no background warm-up exists, as StopWarmUp then returns without destroying
// the dropped modules.
PipelineWarmup::~PipelineWarmup() {
    StopWarmUp();
    DestroyDroppedModules();
}

// The clock given at construction, if there is one, decides when batches and progress lines are
// due. Work inside the jobs is timed with SteadyNs directly.
u64 PipelineWarmup::Now() const {
    return clock ? clock() : SteadyNs();
}

// With a pool this must run on the worker that builds, since the cache is found by thread. A null
// pool, or a worker without a cache, gives the main cache.
vk::PipelineCache PipelineWarmup::CacheFor(const WarmupPool* pool) const {
    const vk::PipelineCache own = pool ? pool->WorkerCache() : vk::PipelineCache{};
    return own ? own : target.main_cache;
}

std::unique_ptr<GraphicsPipeline> PipelineWarmup::BuildGraphics(
    const GraphicsPipelineKey& key, const Slots& stage_slots, GraphicsSerializationSupport& sdata,
    vk::PipelineCache cache) const {
    return std::make_unique<GraphicsPipeline>(
        target.instance, target.scheduler, target.desc_heap, target.profile, key, cache,
        stage_slots.infos, stage_slots.runtimes, stage_slots.fetch_shader, stage_slots.modules,
        sdata, true);
}

std::unique_ptr<ComputePipeline> PipelineWarmup::BuildCompute(const ComputePipelineKey& key,
                                                              const Shader::Info& info,
                                                              vk::ShaderModule module,
                                                              vk::PipelineCache cache) const {
    // A StoredPipeline carries support data for graphics pipelines alone, so a compute build
    // starts with an empty record.
    ComputePipeline::SerializationSupport sdata;
    return std::make_unique<ComputePipeline>(target.instance, target.scheduler, target.desc_heap,
                                             target.profile, cache, key, info, module, sdata,
                                             true);
}

void PipelineWarmup::StartOnDemand() {
    // The result is not needed, because nothing is loaded here. The call still opens the store and
    // empties one that was made for another profile, so that later lookups do not meet its
    // records.
    CheckStoreProfile(target.profile);
    Store().FinishPreload();
    std::printf("Pipeline startup: on demand, no bulk warm-up\n");
    std::fflush(stdout);
}

// Reads one stage's meta record and module, enters them in target.programs and fills that stage's
// entry in slots. On false the caller also drops the pipeline record, unless keep_record was set
// here for a record of another version.
bool PipelineWarmup::LoadPipelineStage(std::span<const u8> meta_blob, const std::string& name,
                                       u32 stage) {
    std::optional<StoredShaderMeta> meta = ReadShaderMeta(meta_blob, name);
    if (!meta) {
        if (IsForeignRecord(Storage::BlobType::ShaderMeta, meta_blob)) {
            keep_record = true;
        } else {
            Store().Remove(Storage::BlobType::ShaderMeta, name);
        }
        return false;
    }
    // The pipeline key names the meta record by its id for a certain slot. A record of another
    // stage would put, say, a fragment module into the vertex slot.
    if (static_cast<u32>(meta->info->l_stage) != stage) {
        WarnSkippedBlob(name, "stage differs from the pipeline's");
        return false;
    }
    const vk::Device device = target.instance.GetDevice();
    // The info moves into a new Program, so the hash and stage are read from there from now on.
    // The pointer in spec.info must be set again before the spec is kept, because the info it
    // named belongs to meta.
    auto program = std::make_unique<Program>(device, std::move(*meta->info));
    Shader::StageSpecialization spec = std::move(meta->spec);
    const u64 hash = program->info.pgm_hash;
    const u64 perm_idx = meta->perm_idx;
    // A module that CheckModules has already checked is used without a second read or validation.
    // Otherwise ReadShaderBinary reads and checks it, and logs what is wrong with it.
    std::optional<std::vector<u32>> spv = CheckedWords(meta->stage_id, meta->module_seal);
    if (!spv) {
        spv = ReadShaderBinary({program->info.stage, hash, perm_idx}, meta->module_seal);
    }
    if (!spv) {
        // The permutation is compiled again, and stored again, by the lookups.
        Store().Remove(Storage::BlobType::ShaderMeta, name);
        return false;
    }

    // Taken after the store reads and the validation, so that other users of target.programs do
    // not wait for them.
    std::unique_lock lock{target.programs_mutex};
    auto [it, inserted] = target.programs.try_emplace(hash, nullptr);
    vk::ShaderModule module{};
    bool reused = false;
    // A new hash takes the Program made above. For a known hash the existing Program stays, since
    // loaded pipelines point at its info, and the new one is discarded on return.
    if (inserted) {
        it.value() = std::move(program);
    } else {
        Program& existing = *it->second;
        for (size_t k = 0; k < existing.modules.size(); ++k) {
            const Program::Module& slot = existing.modules[k];
            // An empty slot is one that was not filled yet, or that DropModules cleared; its
            // specialization does not count.
            if (!slot.module || !(slot.spec == spec)) {
                continue;
            }
            // An equal specialization must sit at the index its record names. If the record says
            // permutation 2 and slot 0 already holds the same specialization, loading it would
            // leave two indices for one permutation, so the stage is refused.
            if (k != perm_idx) {
                LOG_WARNING(Render_Vulkan,
                            "Cached permutation {} of {}_{:x} conflicts with index {}, skipping "
                            "preload",
                            perm_idx, Shader::StageName(existing.info.stage), hash, k);
                return false;
            }
            module = slot.module;
            reused = true;
            break;
        }
        // A different permutation already at this index stays: pipelines use its module.
        if (!reused && perm_idx < existing.modules.size() && existing.modules[perm_idx].module) {
            WarnSkippedBlob(name, fmt::format("permutation {} differs from the loaded one",
                                              perm_idx));
            return false;
        }
    }
    Program& owner = *it->second;
    if (!reused) {
        module = CompileSPV(*spv, device);
        // The runtime info and the fetch shader are copied first, because the spec moves into the
        // Program below and the build needs both.
        const Shader::RuntimeInfo runtime = spec.runtime_info;
        std::optional<Shader::Gcn::FetchShaderData> fetch = spec.fetch_shader_data;
        // Points the specialization at the info that lives as long as the Program does, not at the
        // meta record's, which goes at the end of this function.
        spec.info = &owner.info;
        owner.InsertPermut(module, std::move(spec), perm_idx);
        slots.runtimes[stage] = runtime;
        if (stage == VertexSlot) {
            slots.fetch_shader = std::move(fetch);
        }
    } else {
        slots.runtimes[stage] = spec.runtime_info;
        if (stage == VertexSlot) {
            slots.fetch_shader = spec.fetch_shader_data;
        }
    }
    // These pointers lead into the Program that target.programs owns, so queued jobs can use them
    // after slots has been cleared.
    slots.infos[stage] = &owner.info;
    slots.modules[stage] = module;
    return true;
}

// Loads the stage, reserves the key and builds the pipeline, here or on the pool. With a pool,
// true means that the build is queued, not that it succeeded; WarmUp corrects its count after the
// jobs have run.
bool PipelineWarmup::LoadComputePipeline(const StoredPipeline& stored) {
    slots = {};
    keep_record = false;
    const ComputePipelineKey key = stored.compute_key;
    const std::string meta_name = ShaderMetaName(key.value);
    const std::vector<u8> meta = StageMeta(key.value, meta_name);
    const bool ok = [&] {
        if (meta.empty() || !LoadPipelineStage(meta, meta_name, ComputeSlot)) {
            return false;
        }
        if (target.compute.contains(key)) {
            WarnSkippedBlob(ComputeRecordName(key), "duplicate key");
            keep_record = true;
            return false;
        }
        // The empty entry reserves the key while the build is under way, so a second record with
        // the same key is seen as a duplicate. A failed build must take it out again: here in the
        // direct path, in WarmUp for the pool.
        target.compute.emplace(key, nullptr);
        const Shader::Info* info = slots.infos[ComputeSlot];
        const vk::ShaderModule module = slots.modules[ComputeSlot];
        if (WarmupPool* pool = warm_pool) {
            pool->Queue([this, pool, key, info, module] {
                auto pipeline = BuildCompute(key, *info, module, CacheFor(pool));
                if (!pipeline->Handle()) {
                    Refusal refusal{ComputeRecordName(key)};
                    refusal.infos[ComputeSlot] = info;
                    refusal.modules[ComputeSlot] = module;
                    // Workers leave results and refusals in lists under result_mutex. The pipeline
                    // maps have no lock here and are written by the loading thread alone.
                    std::scoped_lock lock{result_mutex};
                    refusals.push_back(std::move(refusal));
                    return false;
                }
                std::scoped_lock lock{result_mutex};
                compute_results.emplace_back(key, std::move(pipeline));
                return true;
            });
            return true;
        }
        auto pipeline = BuildCompute(key, *info, module, target.main_cache);
        if (!pipeline->Handle()) {
            target.compute.erase(key);
            DropModules(slots.infos, slots.modules);
            return false;
        }
        target.compute[key] = std::move(pipeline);
        return true;
    }();
    // A duplicate or a record of another version stays in the store; for other failures the record
    // is removed, so the next start does not repeat them.
    if (!ok && !keep_record) {
        DropRecord(ComputeRecordName(key));
    }
    slots = {};
    return ok;
}

// The graphics counterpart of LoadComputePipeline, with several stages and stored auxiliary
// modules. Stages entered before a later one fails stay in target.programs, where lookups and
// other records can use them.
bool PipelineWarmup::LoadGraphicsPipeline(const StoredPipeline& stored) {
    slots = {};
    keep_record = false;
    const GraphicsPipelineKey& key = stored.graphics_key;
    const std::string name = GraphicsRecordName(key.Hash());
    const bool ok = [&] {
        for (u32 stage = 0; stage < key.stage_ids.size(); ++stage) {
            const u64 id = key.stage_ids[stage];
            // An id of 0 marks a stage that the pipeline does not have.
            if (id == 0) {
                continue;
            }
            const std::string meta_name = ShaderMetaName(id);
            const std::vector<u8> meta = StageMeta(id, meta_name);
            if (meta.empty() || !LoadPipelineStage(meta, meta_name, stage)) {
                return false;
            }
        }
        if (!CheckStoredModules(stored.graphics_data, name)) {
            return false;
        }
        if (target.graphics.contains(key)) {
            WarnSkippedBlob(name, "duplicate key");
            keep_record = true;
            return false;
        }
        target.graphics.emplace(key, nullptr);
        if (WarmupPool* pool = warm_pool) {
            // The job owns copies of the slots and the support record, because slots is cleared on
            // return and the stored record may be gone by the time a worker starts. It is mutable
            // because BuildGraphics takes the support record by non-const reference.
            pool->Queue([this, pool, key, stage_slots = slots,
                         sdata = stored.graphics_data]() mutable {
                auto pipeline = BuildGraphics(key, stage_slots, sdata, CacheFor(pool));
                if (!pipeline->Handle()) {
                    std::scoped_lock lock{result_mutex};
                    refusals.push_back(
                        {GraphicsRecordName(key.Hash()), stage_slots.infos, stage_slots.modules});
                    return false;
                }
                std::scoped_lock lock{result_mutex};
                graphics_results.emplace_back(key, std::move(pipeline));
                return true;
            });
            return true;
        }
        GraphicsSerializationSupport sdata = stored.graphics_data;
        auto pipeline = BuildGraphics(key, slots, sdata, target.main_cache);
        if (!pipeline->Handle()) {
            target.graphics.erase(key);
            DropModules(slots.infos, slots.modules);
            return false;
        }
        target.graphics[key] = std::move(pipeline);
        return true;
    }();
    if (!ok && !keep_record) {
        DropRecord(name);
    }
    slots = {};
    return ok;
}

void PipelineWarmup::DropRecord(const std::string& name) {
    Store().Remove(Storage::BlobType::PipelineKey, name);
}

// Takes a refused pipeline's modules out of their Programs and puts them on dropped_modules. They
// are not destroyed here, since another pipeline sharing a stage may be building with the same
// handle at that moment.
void PipelineWarmup::DropModules(const GraphicsPipeline::StageInfos& infos,
                                 const GraphicsPipeline::StageModules& modules) {
    std::unique_lock lock{target.programs_mutex};
    for (size_t stage = 0; stage < infos.size(); ++stage) {
        if (!infos[stage] || !modules[stage]) {
            continue;
        }
        const auto it = target.programs.find(infos[stage]->pgm_hash);
        // The hash may by now lead to no Program or to a different one. Comparing the address of
        // the info makes sure that the slot belongs to the Program the pipeline was built from.
        if (it == target.programs.end() || &it->second->info != infos[stage]) {
            continue;
        }
        for (Program::Module& slot : it->second->modules) {
            if (slot.module == modules[stage]) {
                dropped_modules.push_back(slot.module);
                // A cleared slot counts as free, so the same permutation can be put there again
                // later.
                slot.module = vk::ShaderModule{};
            }
        }
    }
}

// Must run only when no worker can still build with these handles: after the pool is gone, or when
// it is idle with nothing left to queue.
void PipelineWarmup::DestroyDroppedModules() {
    const vk::Device device = target.instance.GetDevice();
    for (const vk::ShaderModule module : dropped_modules) {
        device.destroyShaderModule(module);
    }
    dropped_modules.clear();
}

// Reads and validates the modules of a batch on several threads before the records are loaded, and
// leaves the good ones in checked_modules. It returns after its helpers have joined, so the loads
// that follow read the map without a lock.
void PipelineWarmup::CheckModules(std::span<const StoredPipeline> records, u32 threads,
                                  const std::function<void()>& tick) {
    std::vector<u64> stage_ids;
    for (const StoredPipeline& stored : records) {
        if (stored.kind == PipelineRecordKind::Compute) {
            stage_ids.push_back(stored.compute_key.value);
            continue;
        }
        for (const u64 id : stored.graphics_key.stage_ids) {
            if (id != 0) {
                stage_ids.push_back(id);
            }
        }
    }
    // Pipelines often share stages. Sorting and removing equal ids makes each stage be checked
    // once per batch: the ids 7, 3, 7 become 3, 7.
    std::ranges::sort(stage_ids);
    stage_ids.erase(std::unique(stage_ids.begin(), stage_ids.end()), stage_ids.end());

    std::atomic<size_t> next{0};
    std::mutex mutex;
    const auto check = [&](bool ticks) {
        // The atomic counter gives each index to exactly one thread, so a slow module holds up one
        // thread while the others take the rest.
        for (size_t i = next++; i < stage_ids.size(); i = next++) {
            // What fails here is met again, and reported, by the stage's load.
            std::optional<CheckedModule> checked;
            // An exception that left a helper thread would end the process. Here it merely leaves
            // the stage unchecked, and its load reads it again.
            try {
                checked = CheckStoredStage(stage_ids[i]);
            } catch (const std::exception&) {
            }
            if (checked) {
                std::scoped_lock lock{mutex};
                checked_modules.insert_or_assign(stage_ids[i], std::move(*checked));
            }
            // Progress is reported from the calling thread alone, so the callback need not be made
            // for several threads.
            if (ticks && tick) {
                tick();
            }
        }
    };
    // This thread checks too; one that cannot start leaves its share to the others.
    std::vector<std::jthread> workers;
    // Starts one helper fewer than the threads wanted, since the caller works too, and no more
    // than there are stages. With 6 threads and 3 stages, 2 helpers start; with no stages, none.
    for (u32 i = 1; i < std::min<size_t>(threads, stage_ids.size()); ++i) {
        try {
            workers.emplace_back(check, false);
        } catch (const std::system_error&) {
            break;
        }
    }
    check(true);
}

// Hands out a checked module only when both parts of its seal equal those of the meta record now
// being loaded. Otherwise the words might belong to another state of the record, and the caller
// reads the store instead.
std::optional<std::vector<u32>> PipelineWarmup::CheckedWords(
    u64 stage_id, const ModuleSeal& module_seal) const {
    const auto it = checked_modules.find(stage_id);
    if (it == checked_modules.end() || it->second.module_seal.sum != module_seal.sum ||
        it->second.module_seal.tag != module_seal.tag) {
        return std::nullopt;
    }
    return it->second.words;
}

// Prefers the checked copy, which may have been sealed again and then fits the words kept with it.
// An empty result means that the store has no such record, and callers treat it as a failed stage.
std::vector<u8> PipelineWarmup::StageMeta(u64 stage_id, const std::string& name) const {
    if (const auto it = checked_modules.find(stage_id); it != checked_modules.end()) {
        return it->second.meta;
    }
    std::vector<u8> meta;
    Store().Load(Storage::BlobType::ShaderMeta, name, meta);
    return meta;
}

// The blocking warm-up. It walks the store, loads what holds, waits for the pool if there is one,
// and then moves results into the target's maps. The order at the end matters: wait, merge,
// publish, remove empty entries, destroy the pool, and only then drop modules.
void PipelineWarmup::WarmUp(const Progress& progress) {
    if (!CheckStoreProfile(target.profile)) {
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    u32 total = 0; // told by the walk before its first record
    u32 seen = 0;
    u32 loaded = 0;

    std::unique_ptr<WarmupPool> pool;
    if (const u32 workers = BlockingWarmupWorkers(
            Common::UsableCores(),
            ParallelWarmupWanted(Common::Switches::Text("VELMORA_PARALLEL_WARMUP")));
        workers != 0) {
        try {
            pool = std::make_unique<WarmupPool>(target.instance.GetDevice(), workers, false);
        } catch (const std::system_error& e) {
            // Without workers the warm-up still runs: pool stays null, threads is 0 and the
            // pipelines are built on this thread.
            LOG_ERROR(Render_Vulkan, "velmoraport: warm-up workers unavailable: {}", e.what());
        }
    }
    // The load methods look at this pointer to choose between queueing a build and building
    // directly.
    warm_pool = pool.get();
    const u32 threads = pool ? pool->NumThreads() : 0;
    const auto report = [&] {
        if (progress) {
            // With a pool, progress counts finished jobs, otherwise records seen. The larger of
            // seen and total is reported as the whole, so it covers the records met even if the
            // store holds more than it first told.
            const u32 done = pool ? pool->Completed() + pool->Failed() : seen;
            progress(done, std::max(seen, total));
        }
    };

    std::vector<GraphicsPipelineKey> queued_graphics;
    std::vector<ComputePipelineKey> queued_compute;
    const auto load = [&](const StoredPipeline& stored) {
        const bool compute = stored.kind == PipelineRecordKind::Compute;
        if (!(compute ? LoadComputePipeline(stored) : LoadGraphicsPipeline(stored))) {
            return;
        }
        ++loaded;
        if (compute) {
            queued_compute.push_back(stored.compute_key);
        } else {
            queued_graphics.push_back(stored.graphics_key);
        }
    };
    // With two workers or more, the records are read first and their stored modules checked on
    // as many threads as there are workers; the records are then loaded in the order they were
    // read. Fewer gain nothing from checking ahead: each load checks what it reads.
    const bool check_ahead = threads > 1;
    std::vector<StoredPipeline> records;
    Store().ForEachBlob(Storage::BlobType::PipelineKey,
                        [&](std::vector<u8>&& record, const std::string& name) {
                            ++seen;
                            report();
                            std::optional<StoredPipeline> stored = ReadPipelineRecord(record, name);
                            if (!stored) {
                                // A record of another version stays for the version that wrote it;
                                // a damaged one is removed.
                                if (!IsForeignRecord(Storage::BlobType::PipelineKey, record)) {
                                    DropRecord(name);
                                }
                            } else if (check_ahead) {
                                records.push_back(std::move(*stored));
                            } else {
                                load(*stored);
                            }
                        },
                        {}, [&](size_t count) { total = static_cast<u32>(count); });
    // In batches, so that the checked modules held at once stay few however large the store.
    size_t batch_size = FirstCheckedPerThread * threads;
    for (size_t first = 0; first < records.size(); batch_size *= 2) {
        const size_t count = std::min({batch_size, CheckedPerBatch, records.size() - first});
        const std::span batch = std::span{records}.subspan(first, count);
        first += count;
        CheckModules(batch, threads, report);
        for (const StoredPipeline& stored : batch) {
            load(stored);
            report();
        }
        // The words and meta records of this batch are no longer needed: the loads have made
        // modules from them or refused them.
        checked_modules.clear();
    }
    records.clear();

    if (pool) {
        // After this no job runs, so the result lists and the workers' caches can be read below
        // without result_mutex.
        pool->Wait(report);
        pool->MergeInto(target.instance.GetDevice(), target.main_cache);
        warm_pool = nullptr;
        for (auto& [key, pipeline] : graphics_results) {
            target.graphics[key] = std::move(pipeline);
        }
        for (auto& [key, pipeline] : compute_results) {
            target.compute[key] = std::move(pipeline);
        }
        // Keys whose job built nothing are left to the lookups.
        for (const GraphicsPipelineKey& key : queued_graphics) {
            // A job that was refused or threw left its reserved entry null. Such an entry would
            // look like a loaded pipeline to a lookup by key, so it is removed.
            const auto it = target.graphics.find(key);
            if (it != target.graphics.end() && !it->second) {
                target.graphics.erase(it);
            }
        }
        for (const ComputePipelineKey& key : queued_compute) {
            const auto it = target.compute.find(key);
            if (it != target.compute.end() && !it->second) {
                target.compute.erase(it);
            }
        }
        // Queued builds were counted as loaded, so the failed ones come off: 10 queued with 3
        // failures leave 7. The min keeps the unsigned number from wrapping below zero.
        loaded -= std::min(loaded, pool->Failed());
        graphics_results.clear();
        compute_results.clear();
        pool.reset();
        // The workers are gone: nothing builds with the refused pipelines' modules any more.
        for (const Refusal& refusal : refusals) {
            DropRecord(refusal.record);
            DropModules(refusal.infos, refusal.modules);
        }
        refusals.clear();
    }
    // Also needed without a pool, where the load methods drop the modules of refused pipelines
    // themselves.
    DestroyDroppedModules();

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, seen,
                elapsed, threads);
    std::fflush(stdout);
    LOG_INFO(Render, "Preloaded {} pipelines", loaded);
    ReportPipelineBinaryCache();
    if (loaded < seen) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    seen - loaded);
    }
    Store().FinishPreload();
}

// Starts the background warm-up and returns at once. The result tells whether the store can be
// read concurrently, not whether a warm-up began: it is also true when one already exists, the
// profile does not match or the threads could not be started.
bool PipelineWarmup::StartBackgroundWarmUp() {
    const bool concurrent = Store().ConcurrentReads();
    if (!concurrent || background || !CheckStoreProfile(target.profile)) {
        return concurrent;
    }
    auto state = std::make_unique<BackgroundWarmup>();
    state->start = Now();
    state->threads = BackgroundWarmupThreadCount(Common::UsableCores());
    try {
        state->pool =
            std::make_unique<WarmupPool>(target.instance.GetDevice(), state->threads, true);
    } catch (const std::system_error& e) {
        LOG_ERROR(Render_Vulkan, "velmoraport: warm-up workers unavailable: {}", e.what());
        return concurrent;
    }
    // The reference stays valid when the unique_ptr moves into background, since the object itself
    // does not move. StopWarmUp ends the pool before it frees this object, so the jobs can hold
    // the reference.
    BackgroundWarmup& s = *state;
    background = std::move(state);
    // Reading the store is itself a pool job and takes one worker until it ends. With a single
    // worker, builds therefore begin after the whole store has been read; with 6, five can build
    // meanwhile.
    s.pool->Queue([this, &s] {
        const u64 started = SteadyNs();
        Store().ForEachBlob(
            Storage::BlobType::PipelineKey,
            [this, &s](std::vector<u8>&& record, const std::string& name) {
                ReadWarmEntry(s, std::move(record), name);
            },
            [&s] { return s.stop.load(std::memory_order_acquire); },
            [&s](size_t count) { s.total.store(static_cast<u32>(count)); });
        // Frees the reader's hold on the stages; entries still waiting keep theirs through their
        // shared pointers.
        s.stages.clear();
        s.reader_wall_ns.store(SteadyNs() - started);
        // Set last, with release order: once RunBatch reads false with acquire order, the entries
        // pushed before are visible to it, and it can conclude that no more will come.
        s.reading.store(false, std::memory_order_release);
        return true;
    });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", s.threads);
    std::fflush(stdout);
    return concurrent;
}

// Reads a stage and creates its module on the reader's worker, without touching target.programs.
// It returns an object even on failure, with no module and already settled, so further records
// that name the same stage are turned down without reading it again.
std::shared_ptr<WarmStage> PipelineWarmup::PrepareWarmStage(BackgroundWarmup& state, u64 stage_id,
                                                            u32 stage) {
    const u64 started = SteadyNs();
    u64 module_time = 0;
    auto warm = std::make_shared<WarmStage>(target.instance.GetDevice());
    const std::string name = ShaderMetaName(stage_id);
    std::vector<u8> blob;
    Store().Load(Storage::BlobType::ShaderMeta, name, blob);
    std::optional<StoredShaderMeta> meta;
    if (!blob.empty()) {
        meta = ReadShaderMeta(blob, name);
        if (!meta && IsForeignRecord(Storage::BlobType::ShaderMeta, blob)) {
            warm->foreign = true;
        } else if (!meta) {
            Store().Remove(Storage::BlobType::ShaderMeta, name);
        }
    }
    if (meta && static_cast<u32>(meta->info->l_stage) != stage) {
        WarnSkippedBlob(name, "stage differs from the pipeline's");
        meta.reset();
    }
    if (meta) {
        warm->program = std::make_unique<Program>(warm->device, std::move(*meta->info));
        warm->spec = std::move(meta->spec);
        // The info has moved into the Program, so the pointer is set to its new place. If the hash
        // is new, MergeWarmStage puts this very Program into the map and the pointer stays right.
        warm->spec.info = &warm->program->info;
        // Runtime info and fetch shader are kept apart from the spec, because the merge moves the
        // spec away while later entries sharing this stage still need them.
        warm->runtime_info = warm->spec.runtime_info;
        warm->fetch_shader = meta->fetch_shader_data;
        warm->perm_idx = meta->perm_idx;
        if (const auto spv = ReadShaderBinary(
                {warm->program->info.stage, warm->program->info.pgm_hash, warm->perm_idx},
                meta->module_seal)) {
            const u64 module_start = SteadyNs();
            warm->module = CompileSPV(*spv, warm->device);
            module_time = SteadyNs() - module_start;
            state.module_ns.fetch_add(module_time);
            state.modules_created.fetch_add(1);
        } else {
            Store().Remove(Storage::BlobType::ShaderMeta, name);
        }
    }
    // Leaves out the time spent creating the module, which is counted in module_ns: 12 ms in all
    // with 5 ms for the module adds 7 ms here.
    state.shader_io_ns.fetch_add(SteadyNs() - started - module_time);
    if (!warm->module) {
        // Without a module there is nothing to merge. RunBatch then skips the merge, finds no
        // merged_program and turns the entry down.
        warm->settled = true;
    }
    return warm;
}

// Turns one record into an entry for RunBatch, with its stages prepared. It runs in the reader
// job; an unusable record counts as done at once, so progress still reaches the total.
void PipelineWarmup::ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& record,
                                   const std::string& name) {
    const u64 started = SteadyNs();
    const std::optional<StoredPipeline> stored = ReadPipelineRecord(record, name);
    const bool usable =
        stored && (stored->kind == PipelineRecordKind::Compute ||
                   CheckStoredModules(stored->graphics_data, name));
    if (!usable) {
        if (!IsForeignRecord(Storage::BlobType::PipelineKey, record)) {
            DropRecord(name);
        }
        state.done.fetch_add(1);
    } else {
        BackgroundWarmup::Entry entry;
        entry.is_compute = stored->kind == PipelineRecordKind::Compute;
        std::array<u64, Shader::MaxStageTypes> ids{};
        if (entry.is_compute) {
            entry.compute_key = stored->compute_key;
            ids[ComputeSlot] = stored->compute_key.value;
        } else {
            entry.graphics_key = stored->graphics_key;
            entry.support = stored->graphics_data;
            std::copy(stored->graphics_key.stage_ids.begin(), stored->graphics_key.stage_ids.end(),
                      ids.begin());
        }
        for (u32 stage = 0; stage < ids.size(); ++stage) {
            if (ids[stage] == 0) {
                continue;
            }
            // Records that name the same stage id share one WarmStage, so its module is read,
            // checked and created once. Only the reader job uses this map, so it needs no lock.
            auto [it, inserted] = state.stages.try_emplace(ids[stage]);
            if (inserted) {
                it->second = PrepareWarmStage(state, ids[stage], stage);
            }
            entry.stages[stage] = it->second;
        }
        entry.read_time = Now();
        state.entries.Push(std::move(entry));
    }
    state.entry_ns.fetch_add(SteadyNs() - started);
    state.entries_read.fetch_add(1);
}

// Enters a prepared stage into target.programs; the caller holds programs_mutex. A stage is tried
// once, and its outcome stays in merged_program and merged_module for the other entries that share
// it. It does not wait for a Program that is being compiled, but marks the stage as pending.
std::pair<vk::ShaderModule, bool> PipelineWarmup::MergeWarmStage(WarmStage& stage) {
    stage.settled = true;
    if (!stage.program || !stage.module) {
        return {vk::ShaderModule{}, false};
    }
    const u64 hash = stage.program->info.pgm_hash;
    const auto it = target.programs.find(hash);
    Program* merged = nullptr;
    vk::ShaderModule module{};
    if (it == target.programs.end()) {
        // Keeps the address before the unique_ptr moves into the map; the Program itself stays
        // where it is.
        Program* own = stage.program.get();
        own->InsertPermut(stage.module, std::move(stage.spec), stage.perm_idx);
        target.programs.emplace(hash, std::move(stage.program));
        stage.module_given = true;
        merged = own;
        module = stage.module;
    } else {
        Program& existing = *it->second;
        // While a compilation is pending the permutations are left alone. The pending flag lets
        // RunBatch keep the record in the store, as nothing is wrong with it.
        if (existing.pending_compilation) {
            stage.pending = true;
            return {vk::ShaderModule{}, false};
        }
        std::optional<size_t> equal;
        for (size_t k = 0; k < existing.modules.size(); ++k) {
            const Program::Module& slot = existing.modules[k];
            if (slot.module && slot.spec == stage.spec) {
                equal = k;
                break;
            }
        }
        if (!equal) {
            // The index named by the record is taken by another specialization, whose module other
            // pipelines may use, so it is not replaced. If the record says 1 and only slot 0
            // exists, this test passes and the permutation goes in at 1.
            if (stage.perm_idx < existing.modules.size() &&
                existing.modules[stage.perm_idx].module) {
                return {vk::ShaderModule{}, false};
            }
            stage.spec.info = &existing.info;
            existing.InsertPermut(stage.module, std::move(stage.spec), stage.perm_idx);
            stage.module_given = true;
            module = stage.module;
        } else if (*equal == stage.perm_idx) {
            // The loaded module is used, and this stage's own copy is destroyed with the
            // WarmStage, because module_given stays false.
            module = existing.modules[*equal].module;
        } else {
            return {vk::ShaderModule{}, false};
        }
        merged = &existing;
    }
    stage.merged_program = merged;
    stage.merged_module = module;
    return {module, true};
}

// Moves the background warm-up on by one step: take over finished pipelines, then start a new
// batch when one is due. It changes the pipeline maps without a lock, so it must run on the thread
// that uses them, and it limits its work per call so as not to hold that thread long.
void PipelineWarmup::PumpWarmUp() {
    if (!background || background->finished) {
        return;
    }
    BackgroundWarmup& state = *background;
    const u64 pump_start = Now();
    // The first call has no earlier one to measure from, so it adds no gap.
    if (state.pumped) {
        RaiseTo(state.max_gap_ns, pump_start - state.last_pump);
    }
    state.pumped = true;
    state.last_pump = pump_start;

    for (BackgroundWarmup::Built& built : state.built.Take(BuiltPerPump)) {
        if (built.refused) {
            // Counted as failed by the pool.
            DropRecord(built.record);
            DropModules(built.infos, built.modules);
            continue;
        }
        if (built.graphics) {
            // If the key was built by a lookup in the meantime, that pipeline stays and this one
            // is discarded. It then counts as done but not as preloaded.
            if (target.graphics.try_emplace(built.graphics_key, std::move(built.graphics)).second) {
                ++state.preloaded;
            }
        } else if (built.compute) {
            if (target.compute.try_emplace(built.compute_key, std::move(built.compute)).second) {
                ++state.preloaded;
            }
        }
        state.done.fetch_add(1);
    }

    // The first batch runs at once; later ones keep at least BatchIntervalNs between them.
    if (pump_start - state.last_batch >= BatchIntervalNs || state.batches == 0) {
        RunBatch(state);
    }
    const u64 took = Now() - pump_start;
    state.pump_ns += took;
    RaiseTo(state.max_pump_ns, took);
}

void PipelineWarmup::RunBatch(BackgroundWarmup& state) {
    const u64 now = Now();
    state.last_batch = now;
    ++state.batches;
    // Refused builds are not in done, but the pool counts them as failed, so the sum covers both
    // without counting a pipeline twice.
    const u32 settled = state.done.load() + state.pool->Failed();
    // The total is 0 until the walk has told its count, so the number already settled serves as a
    // lower bound.
    SetBackgroundLoading(settled, std::max(state.total.load(), settled));

    for (BackgroundWarmup::Entry& entry : state.entries.Take(EntriesPerBatch)) {
        state.read_queue_ns.fetch_add(Now() - entry.read_time);
        const bool present = entry.is_compute ? target.compute.contains(entry.compute_key)
                                              : target.graphics.contains(entry.graphics_key);
        if (present) {
            state.done.fetch_add(1);
            continue;
        }
        Slots job_slots;
        bool merged_all = true;
        bool keep = false;
        {
            // Held for one entry at a time, so that others waiting for the programs get their turn
            // between entries.
            std::unique_lock lock{target.programs_mutex};
            for (u32 stage = 0; stage < entry.stages.size(); ++stage) {
                WarmStage* warm = entry.stages[stage].get();
                if (!warm) {
                    continue;
                }
                if (!warm->settled) {
                    MergeWarmStage(*warm);
                }
                if (!warm->merged_program) {
                    merged_all = false;
                    // A stage the game is compiling right now is no fault of the record.
                    keep = warm->foreign || warm->pending;
                    break;
                }
                job_slots.infos[stage] = &warm->merged_program->info;
                job_slots.modules[stage] = warm->merged_module;
                job_slots.runtimes[stage] = warm->runtime_info;
                if (stage == VertexSlot) {
                    job_slots.fetch_shader = warm->fetch_shader;
                }
            }
        }
        if (!merged_all) {
            if (!keep) {
                DropRecord(entry.is_compute ? ComputeRecordName(entry.compute_key)
                                            : GraphicsRecordName(entry.graphics_key.Hash()));
            }
            state.done.fetch_add(1);
            continue;
        }
        state.submitted.fetch_add(1);
        QueueWarmBuild(state, entry, job_slots);
    }

    if (now - state.last_progress >= ProgressIntervalNs) {
        state.last_progress = now;
        std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done %u/%u, "
                    "batches %u, reading %u\n",
                    Seconds(now - state.start), state.entries_read.load(), state.submitted.load(),
                    state.completed.load(), state.done.load(), state.total.load(), state.batches,
                    state.reading.load() ? 1u : 0u);
        std::fflush(stdout);
    }

    // The order of these tests matters. A job pushes its result before it stops being active, so
    // once the pool is idle, an empty built queue is final. Tested the other way round, a job
    // could push its result between the two tests and the pipeline would be lost.
    if (!state.reading.load(std::memory_order_acquire) && state.entries.Empty() &&
        state.pool->Idle() && state.built.Empty()) {
        FinishBackground(state);
    }
}

// Queues one build. The job captures copies, because the entry is gone after the batch, while the
// infos it points to belong to Programs in the target. The result goes to state.built for
// PumpWarmUp to pick up.
void PipelineWarmup::QueueWarmBuild(BackgroundWarmup& state, const BackgroundWarmup::Entry& entry,
                                    const Slots& job_slots) {
    WarmupPool* pool = state.pool.get();
    pool->Queue([this, &state, pool, submitted = SteadyNs(), is_compute = entry.is_compute,
                 graphics_key = entry.graphics_key, compute_key = entry.compute_key,
                 sdata = entry.support, job_slots]() mutable {
        const u64 started = SteadyNs();
        // The submission time was taken when the job was made, so the difference is its wait in
        // the pool's queue.
        state.build_queue_ns.fetch_add(started - submitted);
        const vk::PipelineCache cache = CacheFor(pool);
        BackgroundWarmup::Built built;
        built.graphics_key = graphics_key;
        built.compute_key = compute_key;
        bool ok = false;
        if (is_compute) {
            built.compute = BuildCompute(compute_key, *job_slots.infos[ComputeSlot],
                                         job_slots.modules[ComputeSlot], cache);
            ok = static_cast<bool>(built.compute->Handle());
        } else {
            built.graphics = BuildGraphics(graphics_key, job_slots, sdata, cache);
            ok = static_cast<bool>(built.graphics->Handle());
        }
        if (ok) {
            state.built.Push(std::move(built));
        } else {
            // A refused pipeline sends back its record name and modules instead of a pipeline,
            // since removing them from the target is left to PumpWarmUp.
            built.refused = true;
            built.record = is_compute ? ComputeRecordName(compute_key)
                                      : GraphicsRecordName(graphics_key.Hash());
            built.infos = job_slots.infos;
            built.modules = job_slots.modules;
            built.graphics.reset();
            built.compute.reset();
            state.built.Push(std::move(built));
        }
        state.build_ns.fetch_add(SteadyNs() - started);
        state.completed.fetch_add(1);
        // Returning false makes the pool count the job as failed, which RunBatch uses for its
        // progress.
        return ok;
    });
}

// Runs once, from RunBatch, when reader, queues and pool are done. It merges the caches, prints
// the timings and lets the store finish its preload. Values in thread-s are summed over the
// workers, so they can exceed the elapsed time.
void PipelineWarmup::FinishBackground(BackgroundWarmup& state) {
    state.pool->MergeInto(target.instance.GetDevice(), target.main_cache);
    const u64 now = Now();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads)\n",
                state.preloaded, state.total.load(), Seconds(now - state.start), state.threads);
    std::fflush(stdout);
    LOG_INFO(Render, "Preloaded {} pipelines in the background", state.preloaded);
    ReportPipelineBinaryCache();
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, "
                "modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; "
                "builds %.3f thread-s, read queue %.3f item-s, build queue %.3f item-s\n",
                Seconds(state.reader_wall_ns.load()), Seconds(state.entry_ns.load()),
                Seconds(state.shader_io_ns.load()), Seconds(state.module_ns.load()),
                state.modules_created.load(), Seconds(state.pump_ns), Millis(state.max_pump_ns),
                Millis(state.max_gap_ns), state.batches, Seconds(state.build_ns.load()),
                Seconds(state.read_queue_ns.load()), Seconds(state.build_queue_ns.load()));
    const PipelineBinaryStats binary = GetPipelineBinaryStats();
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, driver "
                "compile %.3f thread-s\n",
                Seconds(binary.key_ns), Seconds(binary.load_ns), Seconds(binary.handles_ns),
                Seconds(binary.restore_ns), Seconds(binary.compile_ns));
    const u64 built = g_velmoraport_pipelines_built.load();
    // Avoids a division by zero when no pipeline was built.
    const u64 n = built == 0 ? 1 : built;
    const u64 total_ns = g_velmoraport_pipeline_total_ns.load();
    const u64 driver_ns = g_velmoraport_pipeline_driver_ns.load();
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the "
                "rest %.1f ms), %.1f s in all\n",
                static_cast<u32>(n), Millis(total_ns / n), Millis(driver_ns / n),
                Millis((total_ns - std::min(total_ns, driver_ns)) / n), Seconds(total_ns));
    std::fflush(stdout);
    // Later pumps return early because of this flag. The state itself is not freed here, as
    // PumpWarmUp still writes its timings to it after RunBatch returns.
    state.finished = true;
    DestroyDroppedModules();
    SetBackgroundLoading(0, 0);
    Store().FinishPreload();
}

// Ends the background warm-up at any stage, including after it has finished; without one it does
// nothing. Pipelines that were built but not yet taken over are destroyed with the state, and
// their records stay in the store.
void PipelineWarmup::StopWarmUp() {
    if (!background) {
        return;
    }
    // Must come before Drain, which waits for running jobs: without the flag the reader job would
    // first walk the rest of the store.
    background->stop.store(true, std::memory_order_release);
    background->pool->Drain();
    // Nothing runs any more: the pool's workers are idle and its queue is empty.
    background->pool.reset();
    background.reset();
    DestroyDroppedModules();
    SetBackgroundLoading(0, 0);
}

void PipelineCache::StartOnDemand() {
    warmup->StartOnDemand();
}

bool PipelineCache::StartBackgroundWarmUp() {
    return warmup->StartBackgroundWarmUp();
}

void PipelineCache::WarmUp(const std::function<void(u32 done, u32 total)>& progress) {
    warmup->WarmUp(progress);
}

void PipelineCache::StopWarmUp() {
    warmup->StopWarmUp();
}

// The store is closed last, because the warm-up's reader may load and remove records until
// StopWarmUp has waited for it.
void PipelineCache::Sync() {
    StopWarmUp();
    FinishCompilations();
    Store().Close();
}

// Forwards to the warm-up, which moves on only through these calls: without them entries and built
// pipelines stay in their queues.
void PipelineCache::PumpWarmUp() {
    warmup->PumpWarmUp();
}

} // namespace Vulkan
