/*
 * Compiles shaders and graphics pipelines on worker threads and adds the results to the cache's
 * maps on the thread that publishes them. A shader goes through two jobs sharing one record: a
 * capture job translates it while the requester waits, then a compile job emits the SPIR-V and
 * creates the module. A graphics build is a single job over a private copy of the selection.
 * Nothing finished becomes visible until PublishShaders or PublishGraphics runs, and both also
 * record failures so that they can be recognised later. FinishCompilations stops the pools before
 * it publishes the rest and merges the workers' pipeline caches.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/shim/base/settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Adds the time from construction to destruction to a counter, also when leaving by a throw.
class TimeInto {
public:
    explicit TimeInto(std::atomic<u64>& counter_) : counter{counter_}, start{Clock::now()} {}
    ~TimeInto() {
        counter += NanosSince(start);
    }
    TimeInto(const TimeInto&) = delete;
    TimeInto& operator=(const TimeInto&) = delete;

private:
    std::atomic<u64>& counter;
    Clock::time_point start;
};

} // namespace

// Everything one shader compilation needs, copied when it is requested.
struct AsyncShaderCompilation {
    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job;
    // Its user data points into `user_data` below, so it must not outlive the record without being
    // cleared.
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    std::vector<u32> code;
    std::vector<u32> user_data;
    // Filled for a geometry stage that has a copy shader; `runtime_info` then points here instead
    // of at the requester's code.
    std::vector<u32> copy_shader_code;
    std::vector<u32> spirv;
    // Memory the translated program was built in. Held from the capture job until the compile job
    // has emitted the SPIR-V, then returned to `pool_owner`.
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool<Shader::Pools>* pool_owner{};
    std::optional<Shader::IR::Program> program;
    Shader::StageSpecialization spec;
    Shader::Gcn::FetchShaderSnapshot fetch_snapshot;
    Shader::Backend::Bindings bindings{};
    vk::Device device;
    // Owned by the record until PublishShaders hands it to the program and clears this handle.
    vk::ShaderModule module{};
    u64 perm_idx{};
    bool new_program{};

    // Covers records that end early, through a failed job or one that could not start. The program
    // must go before its pools are recycled, because another compilation may acquire them at once.
    // A module still set here was not published, so nothing else will destroy it.
    ~AsyncShaderCompilation() {
        program.reset();
        if (pools) {
            pool_owner->Recycle(std::move(pools));
        }
        if (module) {
            device.destroyShaderModule(module);
        }
    }
};

// The input snapshot and the result of one background graphics pipeline build.
struct AsyncGraphicsCompilation {
    AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>> job;
    // Its stage infos point at the copies in `infos`, not at the requester's objects.
    PipelineSelection selection;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey key;
    std::array<std::unique_ptr<Shader::Info>, Shader::MaxStageTypes> infos;
    std::array<std::vector<u32>, Shader::MaxStageTypes> user_data;
    std::array<Shader::Gcn::FetchShaderSnapshot, Shader::MaxStageTypes> fetch_snapshots;
    // The infos the requester resolved, kept as pointers. The finished pipeline is given these
    // through SetStages, since the copies it was built from end with the record.
    std::array<const Shader::Info*, Shader::MaxStageTypes> request_infos{};
    GraphicsPipeline::SerializationSupport sdata;
    std::unique_ptr<GraphicsPipeline> pipeline;
    // Set once the failure is logged. The record then stays in the in-flight map, where
    // AsyncBuildFailed finds it.
    bool failure_reported{};
};

bool PipelineCache::AsyncCompilation() const {
    // The setting is read on each call, so a change while running takes effect at the next lookup
    // that asks.
    return compile_pool != nullptr && VelmoraSettings::Get()->async_shaders.load();
}

void PipelineCache::ReportShaderFailure(Program& program, bool new_program,
                                        Shader::StageSpecialization* spec, u64 hash, u64 perm_idx,
                                        const std::string& error, bool capture) {
    // The first permutation of a new program marks the whole program as failed. A later one blocks
    // just its own specialisation, leaving the program's other permutations usable.
    if (new_program) {
        program.compile_failed = true;
    } else if (spec != nullptr) {
        // The specialisation may still point at the info inside the compilation record, which ends
        // before the program does, so it is moved to the program's own info before being stored.
        spec->info = &program.info;
        std::unique_lock lock{programs_mutex};
        program.failed_specs.push_back(*spec);
    }
    const char* what = capture ? "capture failed" : "compilation failed";
    LOG_ERROR(Render_Vulkan, "velmoraport: shader {:#x}/{} {}: {}", hash, perm_idx, what, error);
    RenderTrace::Count(
        capture ? RenderTrace::Counter::ShaderCapFail : RenderTrace::Counter::ShaderCompFail, 1);
    const std::string detail = fmt::format("{:#x}/{} {}", hash, perm_idx, error);
    RenderTrace::RecordAnomaly(capture ? RenderTrace::Anomaly::ShaderCaptureFail
                                       : RenderTrace::Anomaly::ShaderCompileFail,
                               detail.c_str(), true);
}

bool PipelineCache::QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                                const Shader::ShaderParams& params,
                                Shader::RuntimeInfo runtime_info,
                                Shader::Backend::Bindings bindings, u64 perm_idx,
                                bool new_program, std::optional<Shader::StageSpecialization> spec) {
    // Checked before anything is copied, so a full queue costs the caller almost nothing. False
    // leaves the program without a pending compilation.
    if (!compile_pool || !compile_pool->HasCapacity()) {
        return false;
    }
    const auto snapshot_start = Clock::now();
    auto record = std::make_shared<AsyncShaderCompilation>();
    record->code.assign(params.code.begin(), params.code.end());
    const auto user_data = params.UserData();
    record->user_data.assign(user_data.begin(), user_data.end());
    // The user data comes from the record's vector, while the address stays that of the original
    // code and not of the copy in `record->code`.
    record->info = Shader::Info{stage, l_stage, params.hash, record->user_data,
                                reinterpret_cast<u64>(params.code.data())};
    record->runtime_info = runtime_info;
    // The copied runtime info still holds the requester's pointer to the copy shader. It is
    // redirected to the record's own words, which live as long as both jobs need them.
    if (stage == Shader::HwStage::Geometry && runtime_info.gs_info.copy_shader_size != 0 &&
        runtime_info.gs_info.copy_shader_code != nullptr) {
        const auto copy = runtime_info.gs_info.CopyShaderCode();
        record->copy_shader_code.assign(copy.begin(), copy.end());
        record->runtime_info.gs_info.copy_shader_code = record->copy_shader_code.data();
    }
    record->bindings = bindings;
    record->perm_idx = perm_idx;
    record->new_program = new_program;
    record->device = instance.GetDevice();
    record->pool_owner = &compiler_pool;
    // Kept in case translation throws: the failure report then has a specialisation to remember. A
    // successful capture replaces it.
    if (spec) {
        record->spec = std::move(*spec);
    }
    g_velmoraport_snapshot_ns += NanosSince(snapshot_start);

    AsyncJob<bool> capture;
    const bool started = capture.Start(
        *capture_pool,
        [this, record]() -> bool {
            TimeInto timer{g_velmoraport_capture_ns};
            auto [pools, reused] = compiler_pool.Acquire();
            if (reused) {
                ++g_velmoraport_pool_reuses;
            }
            if (record->pools) {
                compiler_pool.Recycle(std::move(record->pools));
            }
            record->pools = std::move(pools);
            if (const auto& fault = InjectedFaults().translate) {
                fault(record->info);
            }
            record->program.emplace(Shader::TranslateProgram(
                record->code, *record->pools, record->info, record->runtime_info, profile,
                workgroup_limits));
            // Built after translation, from the info and runtime info that TranslateProgram was
            // given.
            record->spec = Shader::StageSpecialization{record->info, record->runtime_info,
                                                       profile, record->bindings};
            // Taken while the requester is still blocked in QueueShader. The compile job runs
            // after that wait has ended, so it installs this snapshot instead of depending on the
            // state at that later time.
            record->fetch_snapshot.Capture(record->info);
            return true;
        },
        false);
    if (!started) {
        return false;
    }
    const auto wait_start = Clock::now();
    // Translation runs on another thread but is synchronous for the caller. What runs in the
    // background afterwards is SPIR-V emission and module creation.
    capture.Wait();
    g_velmoraport_guest_wait_ns += NanosSince(wait_start);
    // After the wait the job is over, so a false Poll means that it threw. The failure is stored
    // here, as no pending record will reach PublishShaders.
    if (!capture.Poll()) {
        ReportShaderFailure(program, new_program, &record->spec, params.hash, perm_idx,
                            capture.Error(), true);
        return false;
    }

    const bool compiling = record->job.Start(
        *compile_pool,
        [this, record]() -> std::shared_ptr<AsyncShaderCompilation> {
            TimeInto timer{g_velmoraport_async_ns};
            const Shader::Gcn::ScopedFetchShaderSnapshot fetch{record->fetch_snapshot};
            if (const auto& fault = InjectedFaults().emit) {
                fault(record->info);
            }
            std::vector<u32> words =
                Shader::Backend::SPIRV::EmitSPIRV(profile, record->runtime_info, *record->program,
                                                  record->bindings);
            const Shader::Info& info = record->info;
            DumpShader(record->code, info.pgm_hash, info.stage, record->perm_idx, "bin");
            DumpShader(words, info.pgm_hash, info.stage, record->perm_idx, "spv");
            (void)GetShaderPatch(info.pgm_hash, info.stage, record->perm_idx, "spv");
            record->module = CompileSPV(words, record->device);
            record->spirv = std::move(words);
            // Same order as in the destructor: the program first, then its pools. Recycling here
            // rather than at publication makes the pools available to the next capture sooner.
            record->program.reset();
            compiler_pool.Recycle(std::move(record->pools));
            return record;
        },
        true);
    if (!compiling) {
        return false;
    }
    // The two go together: PublishShaders walks the list and finds the record through the program.
    // The raw pointer stays valid because the program map holds programs by unique pointer.
    program.pending_compilation = std::move(record);
    pending_programs.push_back(&program);
    return true;
}

void PipelineCache::WaitForPending(Program& program) {
    // Waits for the job but publishes nothing; the module reaches the program in a following
    // PublishShaders call.
    if (program.pending_compilation) {
        program.pending_compilation->job.Wait();
    }
}

void PipelineCache::PublishShaders(bool wait) {
    std::size_t index = 0;
    // Entries are removed by moving the last one into their place, so the index advances just for
    // jobs still running. With A, B, C pending and A finished, the list becomes C, B and index 0
    // is examined again for C.
    while (index < pending_programs.size()) {
        Program& program = *pending_programs[index];
        // A second reference, since the program's own is reset below while the record is still in
        // use.
        const std::shared_ptr<AsyncShaderCompilation> record = program.pending_compilation;
        if (!record) {
            pending_programs[index] = pending_programs.back();
            pending_programs.pop_back();
            continue;
        }
        if (wait) {
            record->job.Wait();
        }
        // Read before the info can be moved into the program; both outcomes below need it.
        const u64 hash = record->info.pgm_hash;
        if (record->job.Poll()) {
            SetObjectName(instance.GetDevice(), record->module, "{}",
                          GetShaderName(record->info.stage, hash, record->perm_idx));
            // The seal is computed from the words, so it has to come before they are moved into
            // RegisterShaderBinary.
            const ModuleSeal module_seal =
                SealModule({record->info.stage, hash, record->perm_idx}, record->spirv);
            RegisterShaderBinary(std::move(record->spirv), hash, record->perm_idx);
            {
                // Excludes other threads that read programs and permutations under this mutex, so
                // they see the info, the permutation and the cleared pending state change
                // together.
                std::unique_lock lock{programs_mutex};
                if (record->new_program) {
                    program.info = std::move(record->info);
                    // The user data refers to the record's vector, which is about to be freed. It
                    // is cleared before the copy below, so neither info keeps a dangling view.
                    program.info.user_data = {};
                    program.info_copy = std::make_unique<Shader::Info>(program.info);
                }
                // Must follow the move above: the specialisation was built over the record's info
                // and has to refer to the program's from now on.
                record->spec.info = &program.info;
                RegisterShaderMeta(program.info, record->spec.fetch_shader_data, record->spec,
                                   StageId(hash, record->perm_idx), record->perm_idx,
                                   module_seal);
                // Permutations are addressed by index. With two modules present, index 2 is
                // appended, while any other index goes through InsertPermut to land in its own
                // slot.
                if (record->perm_idx == program.modules.size()) {
                    program.AddPermut(record->module, std::move(record->spec));
                } else {
                    program.InsertPermut(record->module, std::move(record->spec),
                                         record->perm_idx, false);
                }
                // The program has the module now; without this the record's destructor would
                // destroy it.
                record->module = vk::ShaderModule{};
                program.pending_compilation.reset();
            }
        } else if (record->job.Failed()) {
            program.pending_compilation.reset();
            // Called without holding `programs_mutex`, because it locks that mutex itself and a
            // shared mutex cannot be locked twice by one thread.
            ReportShaderFailure(program, record->new_program, &record->spec, hash,
                                record->perm_idx, record->job.Error(), false);
        } else {
            ++index;
            continue;
        }
        pending_programs[index] = pending_programs.back();
        pending_programs.pop_back();
    }
}

bool PipelineCache::StartGraphicsBuild(const PipelineSelection& source) {
    // The pool is used without a null check, so callers must know that it exists.
    if (!compile_pool->HasCapacity()) {
        return false;
    }
    const auto start = Clock::now();
    auto record = std::make_shared<AsyncGraphicsCompilation>();
    record->selection = source;
    // The copy goes to a compile worker and must not refer to the context of a draw-preparation
    // worker.
    record->selection.prepare_context = nullptr;
    record->fetch_shader = source.fetch_shader;
    record->key = source.key;
    for (u32 i = 0; i < Shader::MaxStageTypes; ++i) {
        const Shader::Info* info = source.stage_infos[i];
        record->request_infos[i] = info;
        if (info == nullptr) {
            continue;
        }
        auto copy = std::make_unique<Shader::Info>(*info);
        record->user_data[i].assign(info->user_data.begin(), info->user_data.end());
        // Redirects the copy to user data owned by the record. This comes before the fetch
        // snapshot, which is captured through the copy.
        copy->user_data = record->user_data[i];
        record->fetch_snapshots[i].Capture(*copy);
        // Moving the unique pointer on the next line does not move the info, so this address stays
        // valid for the life of the record.
        record->selection.stage_infos[i] = copy.get();
        record->infos[i] = std::move(copy);
    }
    const bool started = record->job.Start(
        *compile_pool,
        [this, record]() -> std::shared_ptr<AsyncGraphicsCompilation> {
            const auto vertex = static_cast<u32>(Shader::SwStage::Vertex);
            const Shader::Gcn::ScopedFetchShaderSnapshot fetch{record->fetch_snapshots[vertex]};
            TimeInto timer{g_velmoraport_async_ns};
            // Picked by the running worker's index, so that builds on different workers do not
            // share one pipeline cache.
            const vk::PipelineCache cache =
                *worker_pipeline_caches[AsyncCompiler::worker_index];
            record->pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, record->key, cache,
                record->selection.stage_infos, record->selection.runtime_infos,
                record->fetch_shader, record->selection.stage_modules, record->sdata, false);
            return record;
        },
        false);
    if (started) {
        // Inserted once the job has started, so a refused build leaves no entry behind.
        inflight_graphics.emplace(record->key, std::move(record));
    }
    g_velmoraport_snapshot_ns += NanosSince(start);
    return started;
}

bool PipelineCache::AsyncBuildFailed(const GraphicsPipelineKey& key) const {
    if (inflight_graphics.empty()) {
        return false; // without hashing the key
    }
    const auto it = inflight_graphics.find(key);
    return it != inflight_graphics.end() && it->second->failure_reported;
}

void PipelineCache::PublishGraphics(bool wait) {
    for (auto it = inflight_graphics.begin(); it != inflight_graphics.end();) {
        // Keeps the record alive past the erase below.
        const std::shared_ptr<AsyncGraphicsCompilation> record = it->second;
        if (wait) {
            record->job.Wait();
        }
        if (record->job.Poll()) {
            std::unique_ptr<GraphicsPipeline> pipeline = std::move(record->pipeline);
            // A build can end without an exception and still have no usable handle; that case is
            // handled apart from a job that threw.
            if (pipeline && pipeline->Handle()) {
                pipeline->SetStages(record->request_infos);
                RegisterPipelineData(record->key, record->key.Hash(), record->sdata);
                // Counts a pipeline just when the key was new to the map.
                if (graphics_pipelines.emplace(record->key, std::move(pipeline)).second) {
                    ++pipelines_built;
                }
            } else if (!RetireStoredModules(record->selection)) {
                graphics_pipelines.emplace(record->key, nullptr);
            }
            it = inflight_graphics.erase(it);
            continue;
        }
        // A failed record is kept in the map, so each publication meets it again; the flag limits
        // the log line and the anomaly to the first time.
        if (record->job.Failed() && !record->failure_reported) {
            const u64 hash = record->key.Hash();
            LOG_ERROR(Render_Vulkan, "velmoraport: pipeline {:#x} compilation failed: {}", hash,
                      record->job.Error());
            RenderTrace::Count(RenderTrace::Counter::GfxPipeFail, 1);
            const std::string detail = fmt::format("{:#x} {}", hash, record->job.Error());
            RenderTrace::RecordAnomaly(RenderTrace::Anomaly::GfxAsyncFail, detail.c_str(), true);
            record->failure_reported = true;
        }
        ++it;
    }
}

void PipelineCache::SeedWorkerCaches() {
    if (!compile_pool || worker_caches_seeded) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    for (const vk::UniquePipelineCache& cache : worker_pipeline_caches) {
        // The worker's cache is the destination. Vulkan requires the destination of a merge to be
        // externally synchronised, so this must run while no worker is building with it.
        const vk::Result result = device.mergePipelineCaches(*cache, *pipeline_cache);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to seed compiler pipeline cache");
    }
    worker_caches_seeded = true;
}

void PipelineCache::FinishCompilations() {
    if (!compile_pool) {
        return;
    }
    // Both pools stop before publication, so no worker is still writing a record or using its
    // pipeline cache during the steps below.
    capture_pool->Shutdown();
    compile_pool->Shutdown();
    compilations_finished = true;
    PublishShaders(true);
    PublishGraphics(true);
    // Vulkan does not accept a merge with zero source caches.
    if (worker_pipeline_caches.empty()) {
        return;
    }
    std::vector<vk::PipelineCache> sources;
    sources.reserve(worker_pipeline_caches.size());
    for (const vk::UniquePipelineCache& cache : worker_pipeline_caches) {
        sources.push_back(*cache);
    }
    // The reverse of SeedWorkerCaches: what the workers gathered goes into the main cache. A
    // failure is just logged, since the pipelines already published do not depend on the merge.
    const vk::Result result = instance.GetDevice().mergePipelineCaches(*pipeline_cache, sources);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "velmoraport: compiler cache merge failed: {}",
                  vk::to_string(result));
    }
}

} // namespace Vulkan
