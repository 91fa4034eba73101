#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/guest_read_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_async_compiler.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/draw/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/pipelines/vk_program.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

namespace AmdGpu {
class Corvane;
}

namespace Vulkan {

class Instance;
class Scheduler;
struct AsyncGraphicsCompilation;

// The user-data locations an indirect draw's arguments feed; zero for direct draws.
struct DrawIndirectParams {
    u16 base_vertex_reg;
    u16 start_instance_reg;
};

// The working state of one pipeline selection: the cache has one, each draw-preparation worker
// its own. Everything up to `stage_modules` is copied as plain bytes into build snapshots.
struct PipelineSelection {
    const AmdGpu::Regs* regs;
    std::array<Shader::RuntimeInfo, Shader::MaxStageTypes> runtime_infos;
    std::array<const Shader::Info*, Shader::MaxStageTypes> stage_infos;
    std::array<vk::ShaderModule, Shader::MaxStageTypes> stage_modules;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey key;
    bool motion_vector_wanted;
    bool stage_failed; // a stage's program or permutation is missing or failed
    DrawIndirectParams indirect_params;
    PrepareContext* prepare_context; // null in the cache's own selection
    ComputePipelineKey compute_key;
};

// Capture and compile worker counts for a hardware thread count.
struct CompilerWorkerCounts {
    u32 capture;
    u32 compile;

    bool operator==(const CompilerWorkerCounts&) const = default;
};
CompilerWorkerCounts WorkerCountsFor(u32 hardware_threads);

// Whether fragment shaders get the interpolated-integer fix: the variable's first character
// when it is set (`env` not null), else the driver's need.
bool InterpolatedIntFix(const char* env, bool has_fragment_barycentric, vk::DriverId driver);

// The recompiler's view of the host device; the same instance always gives the same bytes.
Shader::Profile BuildShaderProfile(const Instance& instance, u32 bda_page_bits);

template <typename T>
using GraphicsKeyMap = tsl::robin_map<GraphicsPipelineKey, T, GraphicsPipelineKeyHash>;

// What resolving one stage gave: no program when no usable permutation is available now.
struct ProgramResult {
    Program* program{};
    const Shader::Info* info{}; // the program's, or a preparation worker's private copy
    vk::ShaderModule module{};
    const std::optional<Shader::Gcn::FetchShaderData>* fetch_shader{}; // the permutation's
    u64 stage_id{};
    bool refused{}; // the registers ask for what no translation follows: not pending
};

// Finds or builds the Vulkan pipeline for the guest's register state.
class PipelineCache {
public:
    static constexpr u32 CapturePoolCapacity = 8;
    static constexpr u32 CompilePoolCapacity = 64;
    static constexpr std::size_t RetainedPools = 8;

    // `bda_page_bits` is log2 of the buffer cache's device-address page size.
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Corvane* corvane,
                  u32 bda_page_bits);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // Prints the queue lengths, queue waits and pool reuse since the last report.
    void ReportCompilerStats();

    // With VELMORA_DUMP_SHADERS on, writes the words to the shader folder's "dumps".
    static void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage,
                           u64 perm_idx, std::string_view ext);
    // The words of a hand-made module in the shader folder's "patch", if there is one.
    static std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                          u64 perm_idx, std::string_view ext);
    // "{stage}_{hash:#018x}_{perm_idx}.{ext}"
    static std::string ShaderFileName(u64 hash, Shader::HwStage stage, u64 perm_idx,
                                      std::string_view ext);

    // "{stage}_{hash:#018x}", with "_{perm_idx}" when given.
    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> perm_idx = std::nullopt);

    // Rebuilds the selection's runtime info of `l_stage`; null refuses the draw or dispatch.
    Shader::RuntimeInfo* BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage stage,
                                          Shader::SwStage l_stage);

    // The pipeline for the current draw's registers, or null: draw nothing. A ready prepared
    // draw whose stages still match gives its pipeline without a key refresh.
    GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams indirect_params,
                                          const PreparedDraw* prepared);
    // The pipeline for the current dispatch, or null: dispatch nothing.
    ComputePipeline* GetComputePipeline();
    // A preparation worker's selection over its register snapshot; builds and queues nothing.
    bool PrepareGraphicsPipeline(PipelineSelection& selection);
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    // The prepared draw whose pipeline the last graphics lookup returned, or null.
    const PreparedDraw* CurrentPrepared() const {
        return current_prepared;
    }

    // Rebuild the selection's keys from its registers and resolve the stages; false when the
    // draw or dispatch cannot run now (the stage-failed flag tells whether a shader is pending).
    bool RefreshGraphicsKey(PipelineSelection& selection);
    // Empties the program slots of the selection's modules that came from the pipeline store,
    // so that the stages are translated again from the game's code; false when none did.
    bool RetireStoredModules(const PipelineSelection& selection);
    bool RefreshComputeKey();
    bool RefreshGraphicsStages(PipelineSelection& selection);

    ProgramResult GetProgram(PipelineSelection& selection, Shader::HwStage stage,
                             Shader::SwStage l_stage, const Shader::ShaderParams& params,
                             Shader::Backend::Bindings& bindings);
    // GetProgram for the cache's own selection: a stage whose inputs equal those of its last
    // resolution gives that resolution's permutation without building a specialisation.
    ProgramResult ResolveStage(PipelineSelection& selection, Shader::HwStage stage,
                               Shader::SwStage l_stage, const Shader::ShaderParams& params,
                               Shader::Backend::Bindings& bindings);
    // How many stage resolutions the inputs of the last one answered.
    u64 StageResolutionsReused() const {
        return stage_reuses;
    }
    // Translates and emits one permutation, storing its module; throws what the recompiler
    // throws. module_seal receives the stored module's seal.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, u64 perm_idx,
                                   Shader::Backend::Bindings& bindings, ModuleSeal& module_seal);

    // Whether the compile pool exists and the `async_shaders` setting is on.
    bool AsyncCompilation() const;
    // Starts capturing and compiling one permutation; true when the program now has a pending
    // compilation.
    bool QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                     const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings bindings, u64 perm_idx, bool new_program,
                     std::optional<Shader::StageSpecialization> spec);
    // Take in finished shader compilations and graphics builds; with `wait`, all of them.
    void PublishShaders(bool wait);
    void PublishGraphics(bool wait);
    void SeedWorkerCaches();
    // Drains and stops both pools, publishes everything and merges the worker caches. From
    // then on every miss is built on the lookup thread.
    void FinishCompilations();

    // Start modes, one per process, chosen by the presenter after the renderer is built.
    void StartOnDemand();
    // False tells the caller to run WarmUp instead.
    bool StartBackgroundWarmUp();
    // Blocking; `progress` (done, total) runs on the calling thread and may be empty.
    void WarmUp(const std::function<void(u32 done, u32 total)>& progress);
    // Ends a background warm-up; no warm-up job runs afterwards.
    void StopWarmUp();
    // Stops the warm-up, finishes every compilation and closes the pipeline store.
    void Sync();
    // Merges what the background warm-up prepared; the lookups call it first.
    void PumpWarmUp();

    Program* FindProgram(u64 hash) {
        const auto it = programs.find(hash);
        return it != programs.end() ? it->second.get() : nullptr;
    }
    u32 PipelinesBuilt() const {
        return pipelines_built;
    }

    const Shader::Profile& GetProfile() const {
        return profile;
    }
    // Opens the pipeline store; true when it holds records made for this host.
    bool CheckCacheProfile() const;
    PipelineSelection& Selection() {
        return selection;
    }
    AsyncCompiler& CompilePool() {
        return *compile_pool;
    }
    AsyncCompiler& CapturePool() {
        return *capture_pool;
    }

private:
    // The last permutation a stage of the cache's own selection resolved to and what chose it:
    // the runtime info, the binding bases, the user data (only the bits that can choose a
    // permutation when they are known, else the whole flattened user data) and the guest bytes
    // the fetch subroutine and its descriptor tables were read from.
    struct StageMemo {
        Program* program = nullptr; // none
        Shader::HwStage stage{};
        u64 code_address = 0;
        u64 hash = 0;
        u64 perm_idx = 0;
        vk::ShaderModule module{};
        Shader::Backend::Bindings bindings{};
        std::array<u32, Shader::ShaderParams::NumUserData> user_data{};
        std::array<u32, Shader::ShaderParams::NumUserData> user_data_bits{};
        bool bits_known = false;
        Shader::RuntimeInfo runtime_info{};
        std::vector<u32> flat_buf;
        Shader::Gcn::GuestReadLog reads;
        std::vector<u8> read_bytes; // a copy of each range of `reads`, in turn
    };
    std::optional<ProgramResult> ReuseStage(StageMemo& memo, PipelineSelection& selection,
                                            Shader::HwStage stage, Shader::SwStage l_stage,
                                            const Shader::ShaderParams& params,
                                            Shader::Backend::Bindings& bindings);

    bool UseAsync(const PipelineSelection& selection, Shader::HwStage stage) const;
    ProgramResult GetPreparedProgram(PipelineSelection& selection, Shader::HwStage stage,
                                     const Shader::ShaderParams& params,
                                     const Shader::RuntimeInfo& runtime_info,
                                     Shader::Backend::Bindings& bindings);
    Shader::Info* PreparedInfo(PrepareContext& context, const Shader::ShaderParams& params);
    ProgramResult MatchPrepared(PipelineSelection& selection, Shader::Info& info,
                                std::unique_ptr<Shader::StageSpecialization> spec,
                                const Shader::ShaderParams& params, Shader::HwStage stage,
                                Shader::Backend::Bindings& bindings);
    ProgramResult FoundPermutation(Program& program, const Shader::Info& info, u64 perm_idx,
                                   Shader::Backend::Bindings& bindings) const;
    void ReportShaderFailure(Program& program, bool new_program, Shader::StageSpecialization* spec,
                             u64 hash, u64 perm_idx, const std::string& error, bool capture);
    bool StartGraphicsBuild(const PipelineSelection& selection);
    // A build of the key failed on a worker: never built again, also not synchronously.
    bool AsyncBuildFailed(const GraphicsPipelineKey& key) const;
    // Drops a draw that guest values would take into a fatal conversion; one Warning a reason.
    static void RefuseDraw(const std::string& reason);
    void WaitForPending(Program& program);
    void CountPendingDraw();

    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Corvane* corvane;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    vk::UniquePipelineLayout pipeline_layout;
    Shader::Profile profile{};
    Shader::WorkgroupLimits workgroup_limits{};
    Shader::Pools shader_pools;
    CompilerPool<Shader::Pools> compiler_pool{RetainedPools};
    std::unique_ptr<AsyncCompiler> compile_pool;
    std::unique_ptr<AsyncCompiler> capture_pool;
    std::vector<vk::UniquePipelineCache> worker_pipeline_caches;
    bool worker_caches_seeded = false;
    GraphicsKeyMap<std::shared_ptr<AsyncGraphicsCompilation>> inflight_graphics;
    ProgramMap programs; // by shader hash; outlive pipelines
    std::vector<Program*> pending_programs;
    std::shared_mutex programs_mutex; // guards the programs and each program's permutations
    const PreparedDraw* current_prepared = nullptr;
    ComputePipelineMap compute_pipelines;
    GraphicsPipelineMap graphics_pipelines;
    PipelineSelection selection{};
    std::array<StageMemo, Shader::MaxStageTypes> stage_memos{};
    u64 stage_reuses = 0;
    std::unique_ptr<PipelineWarmup> warmup; // over the maps above
    u32 pipelines_built = 0;
    bool compilations_finished = false;
};

} // namespace Vulkan
