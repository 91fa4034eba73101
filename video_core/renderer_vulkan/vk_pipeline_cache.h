#pragma once

#include <array>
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
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace AmdGpu {
class Corvane;
}

namespace Vulkan {

class Instance;
class Scheduler;
struct AsyncGraphicsCompilation;
struct PreparedDraw;
struct PrepareContext;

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
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Corvane* corvane;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    vk::UniquePipelineLayout pipeline_layout;
    Shader::Profile profile{};
    Shader::Pools shader_pools;
    CompilerPool<Shader::Pools> compiler_pool{RetainedPools};
    std::unique_ptr<AsyncCompiler> compile_pool;
    std::unique_ptr<AsyncCompiler> capture_pool;
    std::vector<vk::UniquePipelineCache> worker_pipeline_caches;
    bool worker_caches_seeded = false;
    GraphicsKeyMap<std::shared_ptr<AsyncGraphicsCompilation>> inflight_graphics;
    tsl::robin_map<u64, std::unique_ptr<Program>> programs; // by shader hash; outlive pipelines
    std::vector<Program*> pending_programs;
    std::shared_mutex programs_mutex; // guards the programs and each program's permutations
    const PreparedDraw* current_prepared = nullptr;
    PipelineSelection selection{};
    u32 pipelines_built = 0;
};

} // namespace Vulkan
