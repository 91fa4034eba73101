/*
 * Prepares what shader translation and pipeline building share: a profile of the host device,
 * Vulkan pipeline caches, and separate worker pools for capture and compilation. The constructor
 * builds the profile and caches before it creates the pools, and the destructor stops the pools
 * before any member goes away. Runtime info for a stage combines that profile with the command
 * processor's registers. The static helpers dump modules and load replacements under one shared
 * naming scheme, so a dumped file keeps its name when moved to the patch folder.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/lighting_test.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

// Makes the robin maps grow once half full, spending memory to keep probe sequences short.
constexpr float MapLoadFactor = 0.5f;

// The returned callback renames and reprioritises the thread that calls it, so it has to run on
// the worker itself. It keeps the prefix as a bare pointer, which must outlive the callback; the
// callers here pass string literals. Index 0 with "velmoraport:ShaderCapture" gives
// "velmoraport:ShaderCapture0".
AsyncCompiler::StartCallback NameWorkers(const char* prefix, Common::ThreadPriority priority) {
    return [prefix, priority](u32 index) {
        const std::string name = prefix + std::to_string(index);
        Common::SetCurrentThreadName(name.c_str());
        Common::SetCurrentThreadPriority(priority);
    };
}

} // namespace

// Compilation gets half the threads, from 1 to 6, and capture gets 1 or 2. With 4 threads that is
// 2 compile and 7 / 4 = 1 capture; with 8 it is 4 and 2; with 16 it is 6 and 2. An unknown count
// of 0 gives one of each, so neither pool is ever left without a worker.
CompilerWorkerCounts WorkerCountsFor(u32 hardware_threads) {
    const u32 compile = hardware_threads <= 1 ? 1 : std::min(hardware_threads / 2, 6u);
    const u32 capture = std::min(std::max(hardware_threads, 7u) / 4, 2u);
    return {.capture = capture, .compile = compile};
}

// A set variable wins in both directions: "1" forces the fix on for any driver, while "0", "true"
// or an empty value forces it off even on the NVIDIA driver. Unset, the fix applies only to the
// proprietary NVIDIA driver without barycentric support.
bool InterpolatedIntFix(const char* env, bool has_fragment_barycentric, vk::DriverId driver) {
    if (env != nullptr) {
        return env[0] == '1';
    }
    return !has_fragment_barycentric && driver == vk::DriverId::eNvidiaProprietary;
}

// Not every field comes from the device: VELMORA_INTERP_INT_FIX and the lighting test's dref value
// also feed the result. Buffer offsets are flagged when the storage-buffer alignment exceeds 4,
// because a buffer that is merely dword-aligned, say at offset 20 with an alignment of 16, cannot
// then be bound at its exact start.
Shader::Profile BuildShaderProfile(const Instance& instance, u32 bda_page_bits) {
    const auto& limits = instance.GetProperties().limits;
    const auto& vk12_props = instance.GetVk12Properties();
    const auto& vk12_features = instance.GetVk12Features();
    // These feature bits count only together with the extension check, which both float min/max
    // fields make first.
    const auto& atomic_float2 = instance.GetShaderAtomicFloat2Features();
    const vk::DriverId driver = instance.GetDriverID();
    const bool nvidia = driver == vk::DriverId::eNvidiaProprietary;
    const bool kosmickrisp = static_cast<u32>(driver) == 28;
    // Raw support goes to InterpolatedIntFix, while the profile's own barycentric flag also
    // requires the NVIDIA driver. Another driver with the extension therefore reports false in the
    // profile.
    const bool barycentric = instance.IsFragmentShaderBarycentricSupported();
    // Only full independence counts. A device that can set just the 32-bit mode separately is
    // reported as unable, since its 16-bit and 64-bit modes are still tied together.
    const auto independence_all = vk::ShaderFloatControlsIndependence::eAll;
    return Shader::Profile{
        .supported_spirv = 0x00010600,
        .bda_page_bits = bda_page_bits,
        .max_viewport_width = limits.maxViewportDimensions[0],
        .max_viewport_height = limits.maxViewportDimensions[1],
        .subgroup_size = instance.GetVk11Properties().subgroupSize,
        .max_shared_memory_size = limits.maxComputeSharedMemorySize,
        .supports_separate_denorm_behavior =
            vk12_props.denormBehaviorIndependence == independence_all,
        .supports_separate_rounding_mode = vk12_props.roundingModeIndependence == independence_all,
        .supports_fp16_denorm_preserve = vk12_props.shaderDenormPreserveFloat16 != 0,
        .supports_fp16_denorm_flush = vk12_props.shaderDenormFlushToZeroFloat16 != 0,
        .supports_fp16_round_to_zero = vk12_props.shaderRoundingModeRTZFloat16 != 0,
        .supports_fp32_denorm_flush = vk12_props.shaderDenormFlushToZeroFloat32 != 0,
        .supports_fp32_round_to_zero = vk12_props.shaderRoundingModeRTZFloat32 != 0,
        .supports_fp64_denorm_preserve = vk12_props.shaderDenormPreserveFloat64 != 0,
        .supports_fp64_denorm_flush = vk12_props.shaderDenormFlushToZeroFloat64 != 0,
        .supports_fp64_round_to_zero = vk12_props.shaderRoundingModeRTZFloat64 != 0,
        .supports_fp16_signed_zero_inf_nan_preserve =
            vk12_props.shaderSignedZeroInfNanPreserveFloat16 != 0,
        .supports_fp32_signed_zero_inf_nan_preserve =
            vk12_props.shaderSignedZeroInfNanPreserveFloat32 != 0,
        .supports_fp64_signed_zero_inf_nan_preserve =
            vk12_props.shaderSignedZeroInfNanPreserveFloat64 != 0,
        .supports_shader_float16 = vk12_features.shaderFloat16 != 0,
        .supports_float64 = instance.GetFeatures().shaderFloat64 != 0,
        .supports_image_load_store_lod = instance.IsImageLoadStoreLodSupported(),
        .supports_amd_gcn_shader = instance.IsAmdGcnShaderSupported(),
        .supports_trinary_minmax = instance.IsAmdShaderTrinaryMinmaxSupported(),
        .supports_shader_clock = instance.IsShaderClockSupported() &&
                                 instance.GetShaderClockFeatures().shaderSubgroupClock != 0,
        .supports_buffer_float_minmax_atomics =
            instance.IsShaderAtomicFloat2Supported() &&
            atomic_float2.shaderBufferFloat32AtomicMinMax != 0,
        .supports_image_float_minmax_atomics = instance.IsShaderAtomicFloat2Supported() &&
                                               atomic_float2.shaderImageFloat32AtomicMinMax != 0,
        .supports_buffer_int64_atomics = vk12_features.shaderBufferInt64Atomics != 0,
        .supports_shared_int64_atomics = vk12_features.shaderSharedInt64Atomics != 0,
        .supports_workgroup_explicit_memory_layout =
            instance.IsWorkgroupMemoryExplicitLayoutSupported(),
        .supports_amd_vertex_parameter = instance.IsAmdShaderExplicitVertexParameterSupported(),
        .supports_fragment_barycentric = barycentric && nvidia,
        .supports_stencil_export = instance.IsShaderStencilExportSupported(),
        .lower_left_origin_mode = false,
        .needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4,
        .needs_clip_distance_emulation = nvidia || kosmickrisp,
        .needs_shared_memory_barriers = nvidia,
        .needs_interpolated_int_fix =
            InterpolatedIntFix(std::getenv("VELMORA_INTERP_INT_FIX"), barycentric, driver),
        .manual_interpolation = false,
        .driver_kosmickrisp = kosmickrisp,
        .clamp_workaround = false,
        .replicate_dref_result = LightingTest::Current().dref != 0,
    };
}

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Corvane* corvane_, u32 bda_page_bits)
    : instance{instance_}, scheduler{scheduler_}, corvane{corvane_},
      desc_heap{instance, scheduler.GetMasterSemaphore(), DescriptorHeapSizes, 1024} {
    // Must precede the use of corvane below, which takes the address of its register file.
    ASSERT_MSG(corvane != nullptr, "The pipeline cache needs the command processor");
    inflight_graphics.max_load_factor(MapLoadFactor);
    programs.max_load_factor(MapLoadFactor);
    // Points at the live register file rather than a copy, so the cache's own selection follows
    // each register change, and the command processor must outlive its use.
    selection.regs = &corvane->reg_file;

    profile = BuildShaderProfile(instance, bda_page_bits);

    const vk::Device device = instance.GetDevice();
    auto [result, cache] = device.createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}", result);
    pipeline_cache = std::move(cache);

    // hardware_concurrency may return 0 when the count is unknown; WorkerCountsFor accepts that.
    const CompilerWorkerCounts workers = WorkerCountsFor(std::thread::hardware_concurrency());
    worker_pipeline_caches.reserve(workers.compile);
    // One cache per compile worker lets the workers build pipelines without contending for the
    // lock inside a shared Vulkan cache.
    for (u32 i = 0; i < workers.compile; ++i) {
        auto [worker_result, worker_cache] = device.createPipelineCacheUnique({});
        ASSERT_MSG(worker_result == vk::Result::eSuccess,
                   "Failed to create compiler pipeline cache");
        worker_pipeline_caches.push_back(std::move(worker_cache));
    }

    // The pools come last, so the profile and the worker caches are complete before any worker can
    // need them.
    capture_pool = std::make_unique<AsyncCompiler>(
        workers.capture, CapturePoolCapacity,
        NameWorkers("velmoraport:ShaderCapture", Common::ThreadPriority::High));
    compile_pool = std::make_unique<AsyncCompiler>(
        workers.compile, CompilePoolCapacity,
        NameWorkers("velmoraport:ShaderCompile", Common::ThreadPriority::Low));
    LOG_INFO(Render_Vulkan,
             "velmoraport: async graphics compilation ready ({} capture, {} compile workers)",
             workers.capture, workers.compile);
}

PipelineCache::~PipelineCache() {
    // No worker may still use a worker cache or a pool while the members go, last first.
    if (capture_pool) {
        capture_pool->Shutdown();
    }
    if (compile_pool) {
        compile_pool->Shutdown();
    }
}

// Queue lengths and retained pools are values of the moment, while the waits and the reuse count
// are taken and reset, so they cover the time since the last report. Waits are divided from
// nanoseconds to milliseconds: 2,500,000 prints as 2.5.
void PipelineCache::ReportCompilerStats() {
    // Testing one pool is enough, because the constructor creates the capture pool before the
    // compile pool.
    if (!compile_pool) {
        return;
    }
    const std::size_t capture_queued = capture_pool->Queued();
    const std::size_t compile_queued = compile_pool->Queued();
    const u64 capture_wait = capture_pool->TakeTotalWait();
    const u64 compile_wait = compile_pool->TakeTotalWait();
    const std::size_t retained = compiler_pool.Retained();
    // Reads and clears in one atomic step, so a reuse counted by a worker at the same time lands
    // in this report or the next and is not lost.
    const u32 reuses = g_velmoraport_pool_reuses.exchange(0);
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f "
                "ms, compile %.1f ms; pools retained %zu, reused %u\n",
                capture_queued, compile_queued, static_cast<double>(capture_wait) / 1'000'000.0,
                static_cast<double>(compile_wait) / 1'000'000.0, retained, reuses);
    std::fflush(stdout);
}

Shader::RuntimeInfo* PipelineCache::BuildRuntimeInfo(PipelineSelection& selection_,
                                                     Shader::HwStage stage,
                                                     Shader::SwStage l_stage) {
    const s32 queue = corvane->current_queue;
    // A negative or too large queue number means no compute queue is current. The sources then
    // carry a null compute program instead of an out-of-range element.
    const bool has_queue = queue >= 0 && static_cast<u32>(queue) < AmdGpu::Corvane::NumQueues;
    const RuntimeInfoSources sources{
        .profile = profile,
        .supports_depth_clip_control = instance.IsDepthClipControlSupported(),
        .compute_program = has_queue ? &corvane->queues[queue].compute_regs : nullptr,
    };
    // The qualification is required: inside the class, the plain name would find this member
    // function and hide the free one.
    return Vulkan::BuildRuntimeInfo(selection_, sources, stage, l_stage);
}

bool PipelineCache::CheckCacheProfile() const {
    return CheckStoreProfile(profile);
}

std::string PipelineCache::ShaderFileName(u64 hash, Shader::HwStage stage, u64 perm_idx,
                                          std::string_view ext) {
    return fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), ext);
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> perm_idx) {
    // Tests whether an index was given, not its value, so permutation 0 still gets the suffix
    // "_0".
    if (perm_idx) {
        return fmt::format("{}_{:#018x}_{}", Shader::StageName(stage), hash, *perm_idx);
    }
    // The width of 18 includes the "0x", leaving 16 digits: hash 0x1234 is written as
    // 0x0000000000001234, so names of one stage line up and sort by hash.
    return fmt::format("{}_{:#018x}", Shader::StageName(stage), hash);
}

void PipelineCache::DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage,
                               u64 perm_idx, std::string_view ext) {
    // Read once per process; changing the variable later has no effect.
    static const bool enabled = EmulatorSettingsImpl::Flag("VELMORA_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code ec;
    // The error_code form does not throw, and a folder that already exists is no error.
    std::filesystem::create_directories(folder, ec);
    const Common::FS::IOFile file{folder / ShaderFileName(hash, stage, perm_idx, ext),
                                  Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::BinaryFile};
    file.WriteSpan(words);
}

// Creates the patch folder even when there is nothing to load, which gives the user a place to put
// files. Every failure to find, open or fully read a file means "no patch", so the caller can
// carry on with its own module.
std::optional<std::vector<u32>> PipelineCache::GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                              u64 perm_idx, std::string_view ext) {
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / ShaderFileName(hash, stage, perm_idx, ext);
    // With an error_code, a missing path and a failed query both give false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read,
                                  Common::FS::FileType::BinaryFile};
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    // SPIR-V is made of 32-bit words, so the size is rounded down: a 10-byte file yields 2 words
    // and its last 2 bytes are dropped.
    std::vector<u32> words(file.GetSize() / sizeof(u32));
    // A short read discards the whole patch rather than handing on a module with zeroed words at
    // its end.
    if (file.ReadRaw<u32>(words.data(), words.size()) != words.size()) {
        return std::nullopt;
    }
    return words;
}

} // namespace Vulkan
