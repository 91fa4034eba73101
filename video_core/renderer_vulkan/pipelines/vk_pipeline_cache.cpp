/*
 * Picks the Vulkan pipeline for a draw or dispatch from live guest register state, building it
 * when it is not cached. GetGraphicsPipeline first tries a prepared draw, then has
 * RefreshGraphicsKey turn registers into a key and shader stages, and looks that key up in
 * graphics_pipelines. A miss is either built at once against the main Vulkan cache or handed to
 * background workers while the draw is dropped. Dispatches follow a shorter, synchronous path
 * through RefreshComputeKey. The shared selection object carries key, stage infos and modules
 * between these steps, so a refresh has to succeed before its results are used.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "common/switches.h"
#include "common/thread.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipelines/vk_stage_runtime_info.h"

namespace Vulkan {

namespace {

// Applied to the inflight_graphics and programs maps in the constructor, so they grow once half
// full and keep lookups short at the cost of memory.
constexpr float MapLoadFactor = 0.5f;

using Clock = std::chrono::steady_clock;
using R = AmdGpu::Regs;

// Key registers the register file does not name.
constexpr u32 CbTargetMask = 0xA08E;
// Copied whole into the key, unlike CbTargetMask, which is read as one four-bit group for each
// colour target.
constexpr u32 CbShaderMask = 0xA08F;
// Holds four bits for each colour target, target 0 in the lowest bits; TargetFormat takes one
// group as the export format.
constexpr u32 SpiShaderColFormat = 0xA1C5;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 DbAlphaToMask = 0xA2DC;
constexpr u32 PaScAaMaskX0Y0X1Y0 = 0xA30E;
// The last colour slot. MotionCandidate requires it to be free, because RefreshGraphicsKey
// overwrites its format, mask and sample count when motion vectors are wanted.
constexpr u32 MotionTarget = 7;
// The export field is four bits wide and can hold 10 to 15 as well; RefreshGraphicsKey refuses the
// draw for those values.
constexpr u32 MaxExportFormat = 9; // ABGR_32

// Extracts count bits starting at bit first, counted from the lowest: Field(0x30, 4, 2) shifts to
// 3, masks with 3 and gives 3. Both first and count must stay below 32, or the shifts are
// undefined.
constexpr u32 Field(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

// A target counts as bound only if it has an address, a nonzero format field and at least one
// channel enabled in its group of the target mask. For target 2 that group is bits 8 to 11, so a
// mask of 0x0F0 leaves it unbound.
bool TargetBound(const AmdGpu::Regs& regs, u32 i) {
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
    return cb.base_address != 0 && Field(cb.info, 2, 5) != 0 &&
           Field(regs[CbTargetMask], 4 * i, 4) != 0;
}

// Translates the guest format into the host-neutral entry stored in the key. Number format and
// conversion are remapped together with the data format, since the result depends on the pair. The
// entry has to exist before the stages are refreshed, as the fragment shader is translated against
// it.
ColorTargetFormat TargetFormat(const AmdGpu::Regs& regs, u32 i) {
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
    const AmdGpu::DataFormat d = cb.GetDataFormat();
    const AmdGpu::NumberFormat n = cb.GetNumberFormat();
    const AmdGpu::CompMapping swizzle = cb.Swizzle();
    ColorTargetFormat entry{};
    entry.data_format = static_cast<u64>(AmdGpu::RemapDataFormat(d));
    entry.num_format = static_cast<u64>(AmdGpu::RemapNumberFormat(n, d));
    entry.num_conversion = static_cast<u64>(AmdGpu::MapNumberConversion(n, d));
    entry.export_format = Field(regs[SpiShaderColFormat], 4 * i, 4);
    entry.swizzle_r = static_cast<u64>(swizzle.r);
    entry.swizzle_g = static_cast<u64>(swizzle.g);
    entry.swizzle_b = static_cast<u64>(swizzle.b);
    entry.swizzle_a = static_cast<u64>(swizzle.a);
    return entry;
}

// The motion-vector target goes to draws of the scene: five or more targets, a depth target,
// the plain vertex and fragment pair and no rectangle list.
bool MotionCandidate(const AmdGpu::Regs& regs, const GraphicsPipelineKey& key) {
    // While no positions address has been set, no draw qualifies and the register checks below are
    // skipped.
    if (Shader::MotionVectors::positions_address == 0) {
        return false;
    }
    u32 bound = 0;
    for (u32 i = 0; i < R::NumColorBuffers; ++i) {
        bound += TargetBound(regs, i) ? 1 : 0;
    }
    const AmdGpu::ColorBuffer& last = regs.color_buffers[MotionTarget];
    const u32 z_info = regs[R::DbZInfo];
    // Slot 7 is tested by address and format alone, without the write mask TargetBound also needs,
    // so a target that is set up but masked off still blocks motion output. The depth surface must
    // have a format and one sample, unless no_msaa overrides guest sampling. The key's raster
    // fields must already be filled, because the rectangle list is recognised by prim_type.
    return bound >= 5 && !(last.base_address != 0 && Field(last.info, 2, 5) != 0) &&
           regs[R::DbZReadBase] != 0 && Field(z_info, 0, 2) != 0 &&
           (Field(z_info, 2, 2) == 0 || AmdGpu::no_msaa) && Field(regs[R::PaClClipCntl], 16, 1) == 0 &&
           key.raster.prim_type != 0x11 && regs[R::VgtShaderStagesEn] == 0;
}

// Accepts buffer sizes in bytes: 640 to 16384 freely, and 96 to 639 only in multiples of 48, with
// 864 excluded. So 144 passes (3 * 48), 160 fails, and 6 records of 16 bytes just reach the
// minimum of 96.
bool MotionSize(u32 size) {
    return size != 864 && size <= 16384 && (size >= 640 || (size >= 96 && size % 48 == 0));
}

// Scans the vertex program's buffers for the vertex positions of the scene's objects, printing
// each distinct candidate once when asked to.
bool SelectMotion(const Shader::Info& vs) {
    // Read once on first use, so changing the setting later has no effect until a restart.
    static const bool log =
        EmulatorSettingsImpl::Flag("VELMORA_MOTION_SELECT_LOG", false);
    bool selected = false;
    std::string list;
    for (const Shader::BufferResource& buffer : vs.buffers) {
        // Only buffers whose kind equals the value-initialised BufferType are considered; the
        // others neither select the draw nor appear in the log.
        if (buffer.buffer_kind != Shader::BufferType{}) {
            continue;
        }
        // The descriptor is fetched through the shader info, so the stages must have been
        // refreshed for this draw before SelectMotion runs.
        const AmdGpu::Buffer sharp = AmdGpu::Buffer::FromWords(buffer.GetSharp(vs));
        const u32 stride = sharp.stride();
        const u32 records = sharp.num_records();
        // The top two bits of the descriptor's second 64-bit word must be clear for the buffer to
        // qualify.
        const bool plain = (sharp.raw[1] >> 62) == 0;
        // The first match decides. The loop goes on afterwards only so that the log lists the
        // remaining buffers too.
        if (!selected && stride == 16 && plain && MotionSize(records * 16)) {
            selected = true;
        }
        if (log) {
            // The product is formed in 64 bits, so a large record count does not wrap. A zero
            // stride counts as one byte: 256 records with stride 0 are printed as 256/0.
            list += fmt::format(" {}/{}", u64{stride == 0 ? 1 : stride} * records, stride);
        }
    }
    if (log) {
        // Several threads can refresh graphics keys at once, so the set of printed entries is
        // shared under a lock.
        static std::mutex mutex;
        static std::unordered_set<u64> printed;
        std::scoped_lock lock{mutex};
        // The entry combines program hash and buffer list, so the same shader is printed again
        // when it is drawn with buffers of other sizes.
        if (printed.insert(vs.pgm_hash ^ std::hash<std::string>{}(list)).second) {
            std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                        static_cast<unsigned long long>(vs.pgm_hash), selected ? "ON " : "off",
                        list.c_str());
            std::fflush(stdout);
        }
    }
    return selected;
}

// Returns a callback that has to run on the worker itself, since it names and prioritises the
// calling thread. Only the pointer to the prefix is captured, so the text must outlive the pool;
// the callers pass string literals.
AsyncCompiler::StartCallback NameWorkers(const char* prefix, Common::ThreadPriority priority) {
    return [prefix, priority](u32 index) {
        const std::string name = prefix + std::to_string(index);
        Common::SetCurrentThreadName(name.c_str());
        Common::SetCurrentThreadPriority(priority);
    };
}

} // namespace

// Splits the usable cores between the two pools, with at least one worker each. Compilation gets
// half the cores, up to six; capture gets one, or two from eight cores on. One core gives 1
// compile and 1 capture worker, 8 give 4 and 2, and 16 give 6 and 2.
CompilerWorkerCounts WorkerCountsFor(u32 hardware_threads) {
    const u32 compile = hardware_threads <= 1 ? 1 : std::min(hardware_threads / 2, 6u);
    const u32 capture = std::min(std::max(hardware_threads, 7u) / 4, 2u);
    return {.capture = capture, .compile = compile};
}

// A switch that is set overrides detection in both directions: a first character of '1' turns the
// fix on and any other turns it off. Unset, the fix applies only to the proprietary NVIDIA driver
// without fragment barycentrics.
bool InterpolatedIntFix(const char* env, bool has_fragment_barycentric, vk::DriverId driver) {
    if (env != nullptr) {
        return env[0] == '1';
    }
    return !has_fragment_barycentric && driver == vk::DriverId::eNvidiaProprietary;
}

// Reduces device limits, features and driver quirks to the profile that shader translation works
// from. The same profile goes to pipelines, warm-up and the stored-shader check, so a changed
// field affects what is translated and also whether stored results still match.
Shader::Profile BuildShaderProfile(const Instance& instance, u32 bda_page_bits) {
    const auto& limits = instance.GetProperties().limits;
    const auto& vk12_props = instance.GetVk12Properties();
    const auto& vk12_features = instance.GetVk12Features();
    const auto& atomic_float2 = instance.GetShaderAtomicFloat2Features();
    const vk::DriverId driver = instance.GetDriverID();
    const bool nvidia = driver == vk::DriverId::eNvidiaProprietary;
    const bool kosmickrisp = static_cast<u32>(driver) == 28;
    const bool barycentric = instance.IsFragmentShaderBarycentricSupported();
    // Only full independence counts as support for separate denormal and rounding modes; a device
    // that allows it for 32-bit floats alone is reported as not supporting it.
    const auto independence_all = vk::ShaderFloatControlsIndependence::eAll;
    // The features of a colour texture's image: a format without them is bound as its
    // substitute (`Instance::GetSupportedFormat`).
    using Feature = vk::FormatFeatureFlagBits2;
    const vk::FormatFeatureFlags2 colour_features = Feature::eTransferSrc |
                                                    Feature::eTransferDst |
                                                    Feature::eSampledImage |
                                                    Feature::eColorAttachment;
    // Yields a mask with the data format's own bit set when the device replaces the sRGB format,
    // and 0 when it can use it directly. A format with enum value 3 would give 8, so the results
    // of several formats can be joined with OR.
    const auto substituted = [&](vk::Format format, AmdGpu::DataFormat data_format) {
        return instance.GetSupportedFormat(format, colour_features) != format
                   ? 1u << static_cast<u32>(data_format)
                   : 0u;
    };
    // The SPIR-V version is packed as major and minor bytes, so 0x00010600 means 1.6. Barycentrics
    // are reported only on NVIDIA even where the extension exists elsewhere, while
    // InterpolatedIntFix receives the plain device answer. Buffer offsets are needed when storage
    // buffers cannot be bound at every 4-byte boundary.
    return Shader::Profile{
        .supported_spirv = 0x00010600,
        .bda_page_bits = bda_page_bits,
        .max_viewport_width = limits.maxViewportDimensions[0],
        .max_viewport_height = limits.maxViewportDimensions[1],
        .subgroup_size = instance.GetVk11Properties().subgroupSize,
        .max_shared_memory_size = limits.maxComputeSharedMemorySize,
        .srgb_as_unorm_formats = substituted(vk::Format::eR8Srgb, AmdGpu::DataFormat::Format8) |
                                 substituted(vk::Format::eR8G8Srgb, AmdGpu::DataFormat::Format8_8),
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
        .supports_buffer_float_minmax_atomics = instance.IsShaderAtomicFloat2Supported() &&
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
        .needs_interpolated_int_fix = InterpolatedIntFix(
            Common::Switches::Text("VELMORA_INTERP_INT_FIX"), barycentric, driver),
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
    // The next steps take addresses inside the command processor and later calls read its queues,
    // so a null pointer has to stop here.
    ASSERT_MSG(corvane != nullptr, "The pipeline cache needs the command processor");
    inflight_graphics.max_load_factor(MapLoadFactor);
    programs.max_load_factor(MapLoadFactor);
    // Points at the live register file instead of a snapshot, so this selection sees the registers
    // as they are when a key is refreshed.
    selection.regs = &corvane->reg_file;

    profile = BuildShaderProfile(instance, bda_page_bits);
    const auto& limits = instance.GetProperties().limits;
    workgroup_limits = {.max_invocations = limits.maxComputeWorkGroupInvocations,
                        .max_size = {limits.maxComputeWorkGroupSize[0],
                                     limits.maxComputeWorkGroupSize[1],
                                     limits.maxComputeWorkGroupSize[2]}};

    const vk::Device device = instance.GetDevice();
    // The main cache serves pipelines built synchronously in GetGraphicsPipeline and
    // GetComputePipeline, and is also handed to the warm-up.
    auto [result, cache] = device.createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}", result);
    pipeline_cache = std::move(cache);

    // One Vulkan pipeline cache is made for each compile worker, apart from the main one, and both
    // are sized by the same worker count. With 16 usable cores that is six.
    const CompilerWorkerCounts workers = WorkerCountsFor(Common::UsableCores());
    worker_pipeline_caches.reserve(workers.compile);
    for (u32 i = 0; i < workers.compile; ++i) {
        auto [worker_result, worker_cache] = device.createPipelineCacheUnique({});
        ASSERT_MSG(worker_result == vk::Result::eSuccess,
                   "Failed to create compiler pipeline cache");
        worker_pipeline_caches.push_back(std::move(worker_cache));
    }

    // Capture workers run at high priority and compile workers at low priority, so long pipeline
    // builds yield to other threads when cores are scarce.
    capture_pool = std::make_unique<AsyncCompiler>(
        workers.capture, CapturePoolCapacity,
        NameWorkers("velmoraport:ShaderCapture", Common::ThreadPriority::High));
    compile_pool = std::make_unique<AsyncCompiler>(
        workers.compile, CompilePoolCapacity,
        NameWorkers("velmoraport:ShaderCompile", Common::ThreadPriority::Low));
    LOG_INFO(Render_Vulkan,
             "velmoraport: async graphics compilation ready ({} capture, {} compile workers)",
             workers.capture, workers.compile);
    // Created last, because it is given the finished profile, the main cache, the descriptor heap
    // and the program and pipeline maps, which have to be ready before it can use them.
    warmup = std::make_unique<PipelineWarmup>(WarmupTarget{
        .instance = instance,
        .scheduler = scheduler,
        .desc_heap = desc_heap,
        .profile = profile,
        .main_cache = *pipeline_cache,
        .programs = programs,
        .programs_mutex = programs_mutex,
        .graphics = graphics_pipelines,
        .compute = compute_pipelines,
    });
}

// Warm-up and background compilation are ended before any map is cleared, because both work with
// the programs and pipelines held there. Clearing first would pull those objects away from running
// work.
PipelineCache::~PipelineCache() {
    StopWarmUp();
    FinishCompilations();
    selection.fetch_shader.reset();
    graphics_pipelines.clear();
    compute_pipelines.clear();
    pending_programs.clear();
    programs.clear();
    inflight_graphics.clear();
}

// Counts a draw that is dropped because its pipeline or one of its stages is not ready, both in
// the global counter and in the render trace. Draws refused for other reasons do not come through
// here.
void PipelineCache::CountPendingDraw() {
    ++g_velmoraport_pending_draws;
    RenderTrace::Count(RenderTrace::Counter::PipePendingDrop, 1);
}

// Returns null when the draw must be skipped, which may be temporary (a build in flight) or
// lasting (a refused key or failed build). The cheap prepared path comes first; when any of its
// checks fails, the key is rebuilt from the registers as if nothing had been prepared.
GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams indirect_params,
                                                     const PreparedDraw* prepared) {
    // These run before any lookup, so whatever they add to the maps can already be found by this
    // draw.
    SeedWorkerCaches();
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    // Cleared on entry and set only when the prepared path succeeds, so it cannot keep pointing at
    // the prepared data of an earlier draw.
    current_prepared = nullptr;
    if (prepared != nullptr) {
        if (GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            current_prepared = prepared;
            return pipeline;
        }
    }
    // Stored before the refresh, because the stages are gathered from the selection and not from
    // this function's arguments.
    selection.indirect_params = indirect_params;
    if (!RefreshGraphicsKey(selection)) {
        // Only a failure marked on a stage is counted as pending; a draw refused for its state
        // returns null without being counted.
        if (selection.stage_failed) {
            CountPendingDraw();
        }
        return nullptr;
    }
    const AmdGpu::ShaderStageEnable stages{(*selection.regs)[R::VgtShaderStagesEn]};
    // Draws with a hull stage are built on the calling thread, as PrepareGraphicsPipeline also
    // declines them. Once compilations_finished is set, the remaining draws are built here too.
    const bool async = AsyncCompilation() && !compilations_finished && !stages.HsEn();
    if (!async) {
        // A key whose background build has already failed is given up without a second attempt
        // here.
        if (AsyncBuildFailed(selection.key)) {
            return nullptr;
        }
        const auto build = [&] {
            // The null entry goes in before the build and stays if the build fails. Later draws
            // with the same key then find it and return null without compiling again.
            auto [it, inserted] = graphics_pipelines.try_emplace(selection.key, nullptr);
            if (inserted) {
                const u64 hash = selection.key.Hash();
                LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", hash);
                const auto start = Clock::now();
                GraphicsPipeline::SerializationSupport sdata{};
                auto pipeline = std::make_unique<GraphicsPipeline>(
                    instance, scheduler, desc_heap, profile, selection.key, *pipeline_cache,
                    selection.stage_infos, selection.runtime_infos, selection.fetch_shader,
                    selection.stage_modules, sdata, false);
                // Only a pipeline with a valid handle is registered with its serialization data
                // and stored, so a failed build leaves nothing behind but the null entry.
                if (pipeline->Handle()) {
                    RegisterPipelineData(selection.key, hash, sdata);
                    it.value() = std::move(pipeline);
                    ++pipelines_built;
                }
                selection.fetch_shader.reset();
                // Time and count include failed builds, while pipelines_built counts successes
                // only.
                g_velmoraport_compile_ns += NanosSince(start);
                ++g_velmoraport_compiles;
            }
            GraphicsPipeline* pipeline = it->second.get();
            // The second value tells whether this call did the building. The retry below relies on
            // it, so that only a fresh failure, and not a remembered one, causes modules to be
            // retired.
            return std::pair{pipeline != nullptr && pipeline->Handle() ? pipeline : nullptr,
                             inserted};
        };
        auto [pipeline, built] = build();
        // A pipeline refused with modules from the store is built once more from stages
        // translated again from the game's code.
        if (pipeline == nullptr && built && RetireStoredModules(selection)) {
            // The selection still holds the retired modules, so stages and key have to be gathered
            // again before the second build. There is no third attempt.
            if (!RefreshGraphicsKey(selection)) {
                return nullptr;
            }
            pipeline = build().first;
        }
        return pipeline;
    }
    const auto it = graphics_pipelines.find(selection.key);
    // A null entry marks a failed build: the draw is skipped without being counted as pending,
    // since no build is coming for it.
    if (it != graphics_pipelines.end()) {
        GraphicsPipeline* pipeline = it->second.get();
        return pipeline != nullptr && pipeline->Handle() ? pipeline : nullptr;
    }
    // Each draw using this key passes here until its pipeline appears in the map; the check keeps
    // them from starting the same build twice. The draw itself is dropped and counted every time.
    if (!inflight_graphics.contains(selection.key)) {
        StartGraphicsBuild(selection);
    }
    CountPendingDraw();
    return nullptr;
}

// Withdraws modules that came from the store after a pipeline rejected them, and returns true if
// at least one was withdrawn. The caller rebuilds only in that case, since otherwise it would
// offer the same modules again.
bool PipelineCache::RetireStoredModules(const PipelineSelection& sel) {
    bool retired = false;
    // The programs map is shared with background work, so the lock is held across both the lookup
    // and the change to the program.
    std::unique_lock lock{programs_mutex};
    for (u32 i = 0; i < Shader::MaxStageTypes; ++i) {
        const Shader::Info* info = sel.stage_infos[i];
        if (info == nullptr || !sel.stage_modules[i]) {
            continue;
        }
        const auto it = programs.find(info->pgm_hash);
        if (it != programs.end() && it->second->RetireStored(sel.stage_modules[i])) {
            LOG_WARNING(Render_Vulkan,
                        "Stored module of {}_{:#x} refused by a pipeline; it is translated again",
                        Shader::StageName(info->stage), info->pgm_hash);
            retired = true;
        }
    }
    return retired;
}

// Confirms that work prepared earlier still fits the present state, and returns null on the first
// difference. Equal register hashes cover the fixed state in the key, but shader code and the data
// reached through user registers live in memory and can change on their own, so each stage is
// checked separately.
GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    if (prepared.Status() != PreparedDraw::Ready ||
        prepared.regs_hash != corvane->register_state_hash) {
        return nullptr;
    }
    const AmdGpu::Regs& regs = corvane->reg_file;
    for (u32 i = 0; i < prepared.num_stages && i < prepared.stages.size(); ++i) {
        const PreparedStage& stage = prepared.stages[i];
        // Checked before hw_stage is used to compute a register index, so an out-of-range value
        // cannot lead to a wrong register.
        if (stage.hw_stage > static_cast<u32>(Shader::HwStage::Local) || stage.program == nullptr) {
            return nullptr;
        }
        // Each hardware stage has its own block of registers, one stride apart: the first two hold
        // the code address and the user data starts at the fifth. Stage 2 therefore begins two
        // strides after SpiShaderPgmLo.
        const u32 pgm = R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage.hw_stage;
        const u64 address = AmdGpu::ShaderCodeAddress(regs[pgm], regs[pgm + 1]);
        if (address == 0) {
            return nullptr;
        }
        const auto* code = reinterpret_cast<const u32*>(address);
        // The hash found at the address is compared with the prepared one, so a different shader
        // loaded at the same address is noticed.
        const AmdGpu::BinaryInfo* binary = AmdGpu::SearchBinaryInfo(code);
        if (binary == nullptr || binary->Hash() != stage.binary_hash) {
            return nullptr;
        }
        // The program's own information, refreshed with the live user data.
        Shader::Info& info = const_cast<Program*>(stage.program)->info;
        // The pointers must be replaced before RefreshFlatBuf, which gathers the flattened data
        // from them. The program is shared, so this refresh stays in effect even when a later
        // check returns null.
        info.pgm_base = address;
        info.user_data = {&regs.reg_array[pgm + 4], Shader::ShaderParams::NumUserData};
        info.RefreshFlatBuf();
        // The size is compared before the contents, which keeps std::equal from reading past the
        // prepared user data when the live buffer is longer.
        if (info.pgm_base != stage.program_address ||
            info.flattened_ud_buf.size() != stage.num_user_data ||
            !std::equal(info.flattened_ud_buf.begin(), info.flattened_ud_buf.end(),
                        stage.user_data)) {
            return nullptr;
        }
    }
    const auto it = graphics_pipelines.find(prepared.key);
    if (it == graphics_pipelines.end() || it->second == nullptr || !it->second->Handle()) {
        return nullptr;
    }
    return it->second.get();
}

// Fills the caller's selection with key and stages but neither looks up nor builds a pipeline. It
// returns false for hull draws, refused state, and a prepare context that recorded a failure even
// though the refresh itself succeeded.
bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& sel) {
    const AmdGpu::ShaderStageEnable stages{(*sel.regs)[R::VgtShaderStagesEn]};
    if (stages.HsEn()) {
        return false;
    }
    if (!RefreshGraphicsKey(sel)) {
        return false;
    }
    return sel.prepare_context == nullptr || !sel.prepare_context->failed;
}

// Builds a missing pipeline on the calling thread, so a dispatch is not dropped merely because
// compilation is pending. Null means that no valid program was found or that the build failed.
ComputePipeline* PipelineCache::GetComputePipeline() {
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    if (!RefreshComputeKey()) {
        return nullptr;
    }
    // As with graphics, a failed build leaves a null entry, so the same shader is compiled only
    // once.
    auto [it, inserted] = compute_pipelines.try_emplace(selection.compute_key, nullptr);
    if (inserted) {
        LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", selection.compute_key.value);
        const auto start = Clock::now();
        ComputePipeline::SerializationSupport sdata{};
        auto pipeline = std::make_unique<ComputePipeline>(
            instance, scheduler, desc_heap, profile, *pipeline_cache, selection.compute_key,
            *selection.stage_infos[0], selection.stage_modules[0], sdata, false);
        if (pipeline->Handle()) {
            RegisterPipelineData(selection.compute_key, sdata);
            it.value() = std::move(pipeline);
            ++pipelines_built;
        }
        g_velmoraport_compile_ns += NanosSince(start);
        ++g_velmoraport_compiles;
    }
    ComputePipeline* pipeline = it->second.get();
    return pipeline != nullptr && pipeline->Handle() ? pipeline : nullptr;
}

// Gathers the compute program of the current queue into the shared selection. False means there is
// no usable queue, address, shader header or program, and the key must then not be used.
bool PipelineCache::RefreshComputeKey() {
    const s32 queue = corvane->current_queue;
    // The queue number is signed and can be negative; the sign is tested first, so the cast to
    // unsigned only sees valid values.
    if (queue < 0 || static_cast<u32>(queue) >= AmdGpu::Corvane::NumQueues) {
        return false;
    }
    const AmdGpu::ComputeProgram& cs = corvane->queues[queue].compute_regs;
    const u64 address = AmdGpu::ShaderCodeAddress(cs.address_lo, cs.address_hi);
    const auto* code = reinterpret_cast<const u32*>(address);
    // The header search reads guest memory at the address, so it is skipped when the address is
    // zero.
    const AmdGpu::BinaryInfo* binary = address != 0 ? AmdGpu::SearchBinaryInfo(code) : nullptr;
    if (binary == nullptr) {
        return false;
    }
    const Shader::ShaderParams params{
        .user_data = cs.user_data.data(),
        .code = {code, binary->NumWords()},
        .hash = binary->Hash(),
    };
    Shader::Backend::Bindings bindings{};
    const ProgramResult result =
        GetProgram(selection, Shader::HwStage::Compute, Shader::SwStage::Compute, params, bindings);
    // Compute uses slot 0 of the stage arrays, and GetComputePipeline reads it from there.
    selection.stage_infos[0] = result.info;
    selection.stage_modules[0] = result.module;
    // There are two levels here: the pointer may be null, and the optional it points to may be
    // empty. Either case clears the fetch shader left by an earlier program.
    if (result.fetch_shader != nullptr && result.fetch_shader->has_value()) {
        selection.fetch_shader = *result.fetch_shader;
    } else {
        selection.fetch_shader.reset();
    }
    // The stage id from GetProgram is the whole compute key, as no fixed state takes part.
    selection.compute_key.value = result.stage_id;
    return result.program != nullptr;
}

// Order matters: depth and raster fields, then colour formats, then the stages translated against
// them, and last the masks and sample counts that depend on what the fragment shader writes. False
// means the draw must be skipped, and the key may then be only partly filled.
bool PipelineCache::RefreshGraphicsKey(PipelineSelection& sel) {
    const AmdGpu::Regs& regs = *sel.regs;
    GraphicsPipelineKey& key = sel.key;
    // Starting from a cleared key keeps state of the previous draw out of fields that this draw
    // does not set, so equal state gives equal keys.
    key = GraphicsPipelineKey{};
    const EffectiveDepthStencilState depth_state = GetEffectiveDepthStencilState(regs);
    const bool needed = depth_state.attachment_needed;
    const u32 z_info = regs[R::DbZInfo];
    // The format is kept only if depth is needed and the surface has an address; otherwise it is
    // 0, so leftover register contents do not produce extra pipelines.
    key.depth.z_format = needed && regs[R::DbZReadBase] != 0 ? Field(z_info, 0, 2) : 0;
    key.depth.stencil_format =
        needed && regs[R::DbStencilReadBase] != 0 ? Field(regs[R::DbStencilInfo], 0, 1) : 0;
    key.depth.depth_clamp_enable = Field(regs[R::DbRenderOverride], 16, 1) == 0;

    const u32 clip = regs[R::PaClClipCntl];
    const u32 mode = regs[PaSuScModeCntl];
    key.raster.depth_clip_enable = Field(clip, 26, 1) == 0 && Field(clip, 27, 1) == 0;
    key.raster.clip_space_dx = Field(clip, 19, 1);
    key.raster.provoking_vtx_last = Field(mode, 19, 1);
    key.raster.prim_type = Field(regs[R::VgtPrimitiveType], 0, 5);
    // Bits 3 and 4 say whether a polygon mode is in force. With mode 0x28 they hold 1, so bits 5
    // and 6 are taken and give 1; with both clear the value is 2 whatever those bits hold.
    key.raster.polygon_mode = Field(mode, 3, 2) != 0 ? Field(mode, 5, 2) : 2;

    const AmdGpu::ShaderStageEnable stages{regs[R::VgtShaderStagesEn]};
    key.patch_control_points = stages.HsEn() ? Field(regs[R::VgtLsHsConfig], 8, 6) : 0;
    const u32 color_control = regs[CbColorControl];
    key.rop3 = Field(color_control, 16, 8);

    // The register holds the base-2 logarithm of the sample count, so a field of 2 gives 4 samples
    // and the largest value, 3, gives 8. Without a depth attachment or with no_msaa it stays 1.
    u32 depth_samples = 1;
    if (needed && !AmdGpu::no_msaa) {
        depth_samples = 1u << Field(z_info, 2, 2);
    }
    key.depth_samples = static_cast<u8>(depth_samples);
    key.num_samples = static_cast<u8>(depth_samples);
    key.cb_shader_mask = regs[CbShaderMask];

    // Called as the last step on both successful ways out, when the stages have filled in their
    // part of the key.
    const auto refuse_bad_key = [&] {
        // The check reads the key alone; a key equal to the last one that passed passes again.
        thread_local GraphicsPipelineKey last_good{};
        // Kept for each thread, since keys are also refreshed on preparation workers, and sharing
        // it would need a lock.
        thread_local bool have_good = false;
        if (have_good && std::memcmp(&last_good, &key, sizeof(key)) == 0) {
            return false;
        }
        if (const auto bad = FindBadKeyField(key)) {
            RefuseDraw(fmt::format("key field {}", *bad));
            return true;
        }
        std::memcpy(&last_good, &key, sizeof(key));
        have_good = true;
        return false;
    };

    // With this mode field at 0 the draw leaves early: colour formats, blending, alpha to coverage
    // and the sample mask stay cleared, and motion output is off.
    if (Field(color_control, 4, 3) == 0) {
        sel.motion_vector_wanted = false;
        return RefreshGraphicsStages(sel) && !refuse_bad_key();
    }

    // Taken before the stages are refreshed, as it needs only registers and the raster fields. The
    // flag is cleared so that the first pass translates the stages without motion output.
    const bool candidate = MotionCandidate(regs, key);
    sel.motion_vector_wanted = false;
    for (u32 i = 0; i < R::NumColorBuffers; ++i) {
        if (TargetBound(regs, i)) {
            key.color_formats[i] = TargetFormat(regs, i);
        }
    }
    // The fragment shader is translated against these entries: refuse what it cannot export.
    for (u32 i = 0; i < R::NumColorBuffers; ++i) {
        const ColorTargetFormat& entry = key.color_formats[i];
        // Unbound targets have a cleared entry and pass both checks.
        if (entry.export_format > MaxExportFormat) {
            RefuseDraw(fmt::format("export format {} of colour target", entry.export_format));
            return false;
        }
        if (entry.data_format != 0 &&
            CorvaneToVK::TrySurfaceFormat(static_cast<AmdGpu::DataFormat>(entry.data_format),
                                          static_cast<AmdGpu::NumberFormat>(entry.num_format)) ==
                vk::Format::eUndefined) {
            RefuseDraw(fmt::format("colour target format {}/{}", entry.data_format,
                                   entry.num_format));
            return false;
        }
    }
    if (!RefreshGraphicsStages(sel)) {
        return false;
    }

    const Shader::Info* vs = sel.stage_infos[static_cast<u32>(Shader::SwStage::Vertex)];
    // The vertex buffers are known only after the first stage refresh, so the choice is made here.
    // If the draw is selected, the stages are refreshed again with the flag set, so that they
    // match the extra output.
    if (candidate && vs != nullptr) {
        static const bool all = Common::Switches::FlagAs(Common::Switches::Rule::OneTy,
                                                         "VELMORA_OBJECT_MOTION_ALL");
        // SelectMotion comes first in the expression, so its logging also runs when the switch
        // selects each candidate anyway.
        sel.motion_vector_wanted = SelectMotion(*vs) || all;
        if (sel.motion_vector_wanted && !RefreshGraphicsStages(sel)) {
            return false;
        }
    }

    // Again a logarithm: a field of 3 means 8 coverage samples.
    const u32 coverage = AmdGpu::no_msaa ? 1 : 1u << Field(regs[R::PaScAaConfig], 0, 3);
    const MixedSamples mixed{instance.IsNvFramebufferMixedSamplesSupported(),
                             instance.IsAmdMixedAttachmentSamplesSupported()};
    const auto& limits = instance.GetProperties().limits;
    // Keeps only the sample counts the device supports for colour, depth and stencil framebuffers
    // alike.
    const vk::SampleCountFlags supported = limits.framebufferColorSampleCounts &
                                           limits.framebufferDepthSampleCounts &
                                           limits.framebufferStencilSampleCounts;
    // Only targets that are bound and written take part. Comparing each with the one before is
    // enough to find a mix, since counts such as 4, 4, 1 must differ between two neighbours
    // somewhere.
    bool any_examined = false;
    bool uniform = true;
    u32 last_samples = 0;
    // Both num_color_attachments and ps_color_mask come from the stage refresh; before it they are
    // zero.
    for (u32 i = 0; i < key.num_color_attachments && i < R::NumColorBuffers; ++i) {
        if (!TargetBound(regs, i)) {
            continue;
        }
        // A target the fragment shader does not write loses its format again and has no say in the
        // sample counts, so its registers cannot split otherwise equal pipelines.
        if (((key.ps_color_mask >> i) & 1) == 0) {
            key.color_formats[i] = ColorTargetFormat{};
            continue;
        }
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        const u32 blend = regs[R::CbBlend0Control + i];
        // Blend state enters the key only while it has an effect; otherwise it stays zero and
        // unused register contents do not create new pipelines.
        if (Field(blend, 30, 1) != 0 && Field(cb.info, 16, 1) == 0) {
            key.blend_controls[i] = blend;
        }
        const ColorTargetFormat& entry = key.color_formats[i];
        const std::array<u32, 4> swizzle{static_cast<u32>(entry.swizzle_r),
                                         static_cast<u32>(entry.swizzle_g),
                                         static_cast<u32>(entry.swizzle_b),
                                         static_cast<u32>(entry.swizzle_a)};
        const u32 target_mask = Field(regs[CbTargetMask], 4 * i, 4);
        u32 write_mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            // Swizzle values 4 to 7 name components 0 to 3, while lower ones are constants and
            // keep the bit where it is. With a red-blue swap {6, 5, 4, 7} and target mask 0x1, bit
            // 0 moves to position (6 - 4) & 3 = 2, so the write mask is 0x4.
            const u32 position = swizzle[c] < 4 ? c : (swizzle[c] - 4) & 3;
            write_mask |= ((target_mask >> c) & 1) << position;
        }
        key.write_masks[i] = write_mask;
        u32 samples = AmdGpu::no_msaa ? 1 : cb.NumFragments();
        // An EQAA target: its own sample field, like PA_SC_AA_CONFIG, is above its fragments.
        if (samples < coverage && Field(cb.attrib, 12, 3) > cb.NumFragmentsLog2()) {
            samples = ColorTargetSamples(samples, coverage, mixed, needed, depth_samples,
                                         supported);
            // The pipeline has to rasterize at the full coverage rate even if the target stores
            // fewer samples. With 1 fragment, a coverage of 4 and a target sample field of 2,
            // num_samples becomes at least 4.
            key.num_samples = std::max<u8>(key.num_samples, static_cast<u8>(coverage));
        }
        key.color_samples[i] = static_cast<u8>(samples);
        key.num_samples = std::max<u8>(key.num_samples, static_cast<u8>(samples));
        if (any_examined && samples != last_samples) {
            uniform = false;
        }
        any_examined = true;
        last_samples = samples;
    }

    // Done after the loop, so slot 7 does not affect the sample comparison. The attachment count
    // goes to 8 to bring slot 7 in range; unused slots before it keep empty formats. Swizzle 4 to
    // 7 is the identity order, and 0xF writes the four channels.
    if (sel.motion_vector_wanted) {
        key.motion_vector_output = 1;
        key.ps_color_mask |= 1u << MotionTarget;
        key.num_color_attachments = 8;
        ColorTargetFormat& entry = key.color_formats[MotionTarget];
        entry.data_format = static_cast<u64>(AmdGpu::DataFormat::Format32_32_32_32);
        entry.num_format = static_cast<u64>(AmdGpu::NumberFormat::Float);
        entry.swizzle_r = 4;
        entry.swizzle_g = 5;
        entry.swizzle_b = 6;
        entry.swizzle_a = 7;
        key.write_masks[MotionTarget] = 0xF;
        key.color_samples[MotionTarget] = 1;
    }

    if (any_examined) {
        // Equal colour counts are a problem only if they differ from depth and the device cannot
        // mix the two; unequal ones need support for any mixture.
        const bool to_depth =
            uniform ? needed && last_samples != depth_samples && !instance.IsMixedDepthSamplesSupported()
                    : !instance.IsMixedAnySamplesSupported();
        if (to_depth) {
            // With colour at 1 sample, depth at 4 and no mixed support, everything becomes 4.
            // Motion draws have depth_samples 1, as MotionCandidate demands, so slot 7 keeps its
            // single sample here.
            key.color_samples.fill(static_cast<u8>(depth_samples));
            key.num_samples = static_cast<u8>(depth_samples);
        }
    }
    key.alpha_to_coverage = Field(regs[DbAlphaToMask], 0, 1);
    if (key.num_samples > 1) {
        // The mask of the quad's top-left pixel stands for all four.
        const u32 samples = (1u << std::min<u32>(key.num_samples, 16)) - 1;
        // Stores the samples that are switched off, so 0 means a full mask. With 4 samples the
        // range is 0xF, and a register value of 0x5 gives 0xA: samples 1 and 3 are off. Capping at
        // 16 keeps the result within the 16-bit field.
        key.sample_mask_off = static_cast<u16>(~regs[PaScAaMaskX0Y0X1Y0] & samples);
    }
    return !refuse_bad_key();
}

// Prints queue lengths and waiting times of both pools, or nothing when there is no compile pool.
// Waits are scaled by a million to milliseconds, so 2,500,000 shows as 2.5 ms.
void PipelineCache::ReportCompilerStats() {
    if (!compile_pool) {
        return;
    }
    const std::size_t capture_queued = capture_pool->Queued();
    const std::size_t compile_queued = compile_pool->Queued();
    const u64 capture_wait = capture_pool->TakeTotalWait();
    const u64 compile_wait = compile_pool->TakeTotalWait();
    const std::size_t retained = compiler_pool.Retained();
    // Reading and zeroing in one atomic step makes each report show the reuses since the last one,
    // without losing any counted in between.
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
    // Only compute stages read the current queue: preparation workers build graphics stages
    // while the command processor moves between queues.
    const s32 queue = stage == Shader::HwStage::Compute ? corvane->current_queue : -1;
    // The value -1 used for graphics stages fails this test, so they get a null compute program.
    const bool has_queue = queue >= 0 && static_cast<u32>(queue) < AmdGpu::Corvane::NumQueues;
    const RuntimeInfoSources sources{
        .profile = profile,
        .supports_depth_clip_control = instance.IsDepthClipControlSupported(),
        .compute_program = has_queue ? &corvane->queues[queue].compute_regs : nullptr,
    };
    // The namespace qualifier is required: without it the name would resolve to this member
    // function and not to the free function.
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
    if (perm_idx) {
        // The width of 18 includes the 0x prefix, which leaves 16 zero-padded digits: hash 0xab
        // with permutation 0 ends in _0x00000000000000ab_0. Dump and patch files both use this
        // name, so a change here breaks their matching.
        return fmt::format("{}_{:#018x}_{}", Shader::StageName(stage), hash, *perm_idx);
    }
    return fmt::format("{}_{:#018x}", Shader::StageName(stage), hash);
}

// Writes the shader words to the dumps folder under the name GetShaderPatch also looks for. The
// setting is read once, so when it is off a call costs only a test.
void PipelineCache::DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage,
                               u64 perm_idx, std::string_view ext) {
    static const bool enabled =
        EmulatorSettingsImpl::Flag("VELMORA_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code ec;
    // The overload with an error code does not throw, and a folder that already exists is not an
    // error.
    std::filesystem::create_directories(folder, ec);
    const Common::FS::IOFile file{folder / ShaderFileName(hash, stage, perm_idx, ext),
                                  Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::BinaryFile};
    file.WriteSpan(words);
}

// Looks for a replacement for this exact hash, stage and permutation. An absent, unopenable or
// incompletely read file gives nullopt, so the caller can tell that there is no patch to use.
std::optional<std::vector<u32>> PipelineCache::GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                              u64 perm_idx, std::string_view ext) {
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / ShaderFileName(hash, stage, perm_idx, ext);
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read,
                                  Common::FS::FileType::BinaryFile};
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    // The size is rounded down to whole 32-bit words: a file of 10 bytes gives 2 words and its
    // last 2 bytes are ignored.
    std::vector<u32> words(file.GetSize() / sizeof(u32));
    // A short read is treated as no patch at all, so a partly filled shader is not returned.
    if (file.ReadRaw<u32>(words.data(), words.size()) != words.size()) {
        return std::nullopt;
    }
    return words;
}

} // namespace Vulkan
