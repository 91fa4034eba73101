// The blocking pipeline warm-up over N stored graphics pipelines, on the start-up thread and
// with its worker pool, against building the same pipelines from scratch as a lookup with an
// empty store does: each pipeline's two shaders translated, emitted and made into modules, then
// the pipeline built. The program ends with both speed-ups (from scratch over the warm-up).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "ratio_reporter.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "vulkan_device.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;

// Read when the driver makes its device: no run profits from the driver's disk cache.
const bool kShaderCacheOff = setenv("MESA_SHADER_CACHE_DISABLE", "true", 1) == 0;

// Also sets the number of programs the warm-up must load. Each pipeline has its own vertex and
// fragment hash, so 48 pipelines give 96 programs.
constexpr u32 Pipelines = 48;
constexpr u32 VertexSlot = static_cast<u32>(SwStage::Vertex);
constexpr u32 FragmentSlot = static_cast<u32>(SwStage::Fragment);

// vs_main fetching through fetch_two, and ps_main exporting one RGBA8 target.
std::vector<u32> VertexUserData() {
    // The fetch shader stays where the fixture lies in host memory and the user data carries its
    // address, so the fixture data must stay in place while these words are in use.
    const std::span<const u32> fetch = ::FindFixture(k_e2e_programs, "fetch_two");
    const u64 address = reinterpret_cast<u64>(fetch.data());
    std::vector<u32> ud(12);
    // Words 4 to 7 are a vertex buffer descriptor: base 0x1000, a stride of 32 bytes in the upper
    // half of the second word, and 64 records. No draw is issued here, so the base needs no
    // vertices behind it.
    ud[4] = 0x1000;
    ud[5] = 32u << 16;
    ud[6] = 64;
    ud[7] = 0xFAC | 7u << 12 | 14u << 15;
    // The pointer is split into low and high halves: 0x7f0012345678 would become 0x12345678 in
    // word 10 and 0x7f00 in word 11.
    ud[10] = static_cast<u32>(address);
    ud[11] = static_cast<u32>(address >> 32);
    return ud;
}

// One translated stage, owning its module.
struct Stage {
    // Does all the shader work in the constructor, so that making a Stage inside the timed loop
    // charges translation, emission and module creation to the from-scratch side. The later steps
    // depend on the earlier ones: emission needs the translated program, and the module needs the
    // SPIR-V.
    Stage(vk::Device device_, std::string_view name, SwStage sw, HwStage hw, u64 hash,
          std::span<const u32> user_data, const Shader::Profile& profile)
        : device{device_}, info{hw, sw, hash, user_data}, runtime{sw, hw} {
        runtime.num_user_data = static_cast<u32>(user_data.size());
        // Pixel-only state. It has to agree with the key from KeyOf: one sample, and one colour
        // target whose format number 10 sits in the low bits here and in data_format there.
        if (sw == SwStage::Fragment) {
            runtime.fs_info.en_flags = 0x2;
            runtime.fs_info.addr_flags = 0x2;
            runtime.fs_info.num_inputs = 1;
            runtime.fs_info.inputs[0] = {0, 0, 0, 0};
            runtime.fs_info.num_samples = 1;
            runtime.fs_info.color_buffers[0].format = 10u | 9u << 13;
            runtime.fs_info.color_buffers[0].swizzle = {0, 1, 2, 3};
        }
        // Declared ahead of the program so that it is destroyed after it.
        Shader::Pools pools;
        const Shader::IR::Program program = Shader::TranslateProgram(
            ::FindFixture(k_e2e_programs, name), pools, info, runtime, profile);
        Shader::Backend::Bindings bindings{};
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        module = CompileSPV(spirv, device);
    }
    // The module is destroyed here and nowhere else, so a Stage is kept as a local and handed on
    // by pointer; a copy would destroy the same handle twice.
    ~Stage() {
        device.destroyShaderModule(module);
    }

    vk::Device device;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    std::vector<u32> spirv;
    vk::ShaderModule module;
};

// Only the stage ids vary with the index, which is enough to make every key distinct. Index 5
// gives 0x1005 and 0x2005, the same hashes FromScratch gives its stages, so a stored pipeline
// names the programs stored beside it. The two ranges stay apart as long as there are fewer than
// 0x1000 pipelines.
GraphicsPipelineKey KeyOf(u32 index) {
    GraphicsPipelineKey key{};
    key.stage_ids[VertexSlot] = StageId(0x1000 + index, 0);
    key.stage_ids[FragmentSlot] = StageId(0x2000 + index, 0);
    key.num_color_attachments = 1;
    key.color_formats[0].data_format = 10;
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.rop3 = 0xCC;
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.raster.prim_type = 4;
    key.raster.polygon_mode = 2;
    key.raster.clip_space_dx = 1;
    return key;
}

// Everything both sides of the comparison share: device, scheduler, descriptor heap, profile,
// pipeline cache and the temporary folder for the store. The member initialisers run before the
// constructor body, so the folder and the device already exist there.
struct WarmupBench {
    WarmupBench() {
        std::filesystem::create_directories(folder / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder / "cache");
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->initialized = true;
        elf->serial = "BENCH0001";
        pipeline_cache = instance.GetDevice().createPipelineCacheUnique({}).value;
    }
    ~WarmupBench() {
        // The database is closed before its folder is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        Common::Singleton<Storage::DataBase>::Instance()->Close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Builds every pipeline as a lookup with an empty store would; with `record`, stores them.
    void FromScratch(bool record) {
        for (u32 i = 0; i < Pipelines; ++i) {
            // The same two fixtures are translated every time; only the hash differs, so 48
            // pipelines cost 48 full translations of each.
            const Stage vs{instance.GetDevice(), "vs_main", SwStage::Vertex, HwStage::Vertex,
                           0x1000 + i, vertex_user_data, profile};
            const Stage ps{instance.GetDevice(), "ps_main", SwStage::Fragment,
                           HwStage::Fragment, 0x2000 + i, fragment_user_data, profile};
            // Slots of stages that are not used stay value-initialised. The infos point into vs
            // and ps, which are declared earlier and so outlive the pipeline.
            GraphicsPipeline::StageInfos infos{};
            GraphicsPipeline::RuntimeInfos runtimes{};
            GraphicsPipeline::StageModules modules{};
            infos[VertexSlot] = &vs.info;
            infos[FragmentSlot] = &ps.info;
            runtimes[VertexSlot] = vs.runtime;
            runtimes[FragmentSlot] = ps.runtime;
            modules[VertexSlot] = vs.module;
            modules[FragmentSlot] = ps.module;
            GraphicsPipeline::SerializationSupport sdata;
            const GraphicsPipelineKey key = KeyOf(i);
            const GraphicsPipeline pipeline{instance, scheduler, heap, profile, key,
                                            *pipeline_cache, infos, runtimes,
                                            Shader::Gcn::ParseFetchShader(vs.info), modules,
                                            sdata, false};
            // Runs after the pipeline is built, because sdata is passed to its constructor first
            // and stored here. The permutation index 0 matches the one in KeyOf's stage ids.
            if (record) {
                for (const Stage* stage : {&vs, &ps}) {
                    const Shader::StageSpecialization spec{stage->info, stage->runtime, profile,
                                                           {}};
                    RegisterShaderMeta(stage->info, spec.fetch_shader_data, spec,
                                       StageId(stage->info.pgm_hash, 0), 0,
                                       SealModule({stage->info.stage, stage->info.pgm_hash, 0},
                                                  stage->spirv));
                    // Registers a copy of the words, since the stage is const and its own vector
                    // goes at the end of this iteration.
                    RegisterShaderBinary(std::vector<u32>{stage->spirv}, stage->info.pgm_hash, 0);
                }
                RegisterPipelineData(key, key.Hash(), sdata);
            }
        }
    }

    // Fills the store once, outside any timed loop, and closes it so that the first warm-up does
    // not start from a database left open by the writer.
    void MakeStore() {
        CheckStoreProfile(profile);
        FromScratch(true);
        Common::Singleton<Storage::DataBase>::Instance()->Close();
    }

    // One blocking warm-up into empty maps; its report lines are not part of the output.
    u32 WarmUp() {
        // Fresh maps for every call, so no warm-up finds programs or pipelines left by the one
        // before. They are declared before the warm-up object that refers to them and therefore
        // outlive it.
        ProgramMap programs;
        std::shared_mutex programs_mutex;
        GraphicsPipelineMap graphics;
        ComputePipelineMap compute;
        PipelineWarmup warmup{WarmupTarget{
            .instance = instance,
            .scheduler = scheduler,
            .desc_heap = heap,
            .profile = profile,
            .main_cache = *pipeline_cache,
            .programs = programs,
            .programs_mutex = programs_mutex,
            .graphics = graphics,
            .compute = compute,
        }};
        // Swaps the process-wide stream, so it also silences printf calls from worker threads. It
        // must be restored before returning, or the ratios main prints would be lost.
        std::FILE* saved = stdout;
        stdout = std::fopen("/dev/null", "w");
        warmup.WarmUp({});
        std::fclose(stdout);
        stdout = saved;
        // Pipeline destruction falls inside the timed loop, as it does in FromScratch, where each
        // pipeline dies at the end of its iteration. The returned count is of programs and is not
        // affected.
        graphics.clear();
        return static_cast<u32>(programs.size());
    }

    // The first member, hence created first and removed from use last. mkdtemp overwrites the
    // XXXXXX in place, so it needs a writable string.
    std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        return std::filesystem::path{mkdtemp(pattern.data())};
    }();
    Instance& instance = ::Bench::Device();
    // Declaration order matters from here: the heap takes the scheduler's semaphore, and the
    // pipeline cache must go before the device does.
    Scheduler scheduler{instance, false};
    DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    Shader::Profile profile = BuildShaderProfile(instance, 12);
    vk::UniquePipelineCache pipeline_cache;
    std::vector<u32> vertex_user_data = VertexUserData();
    std::vector<u32> fragment_user_data = {0};
};

WarmupBench& Shared() {
    static WarmupBench bench;
    // The library may call a benchmark function several times while it settles on an iteration
    // count; the static makes the store only on the first call. Callers fetch the bench before
    // their loop, which keeps this cost untimed.
    static const bool stored = (bench.MakeStore(), true);
    (void)stored;
    return bench;
}

void BM_FromScratch(benchmark::State& state) {
    WarmupBench& bench = Shared();
    for (auto _ : state) {
        bench.FromScratch(false);
    }
    state.SetItemsProcessed(state.iterations() * Pipelines);
}
// Wall time is used because pooled work happens on other threads. It also adds the "/real_time"
// suffix that main looks up.
BENCHMARK(BM_FromScratch)->Unit(benchmark::kMillisecond)->UseRealTime();

void WarmUp(benchmark::State& state, const char* parallel) {
    WarmupBench& bench = Shared();
    if (parallel != nullptr) {
        setenv("VELMORA_PARALLEL_WARMUP", parallel, 1);
    } else {
        // Clears a value inherited from the shell, which could otherwise change the
        // single-threaded run.
        unsetenv("VELMORA_PARALLEL_WARMUP");
    }
    for (auto _ : state) {
        // Guards against timing a warm-up that loaded too little: anything but 96 programs fails
        // the run. The explicit break is needed because SkipWithError does not leave the loop, and
        // it still reaches the clean-up below.
        if (bench.WarmUp() != 2 * Pipelines) {
            state.SkipWithError("the store did not preload every program");
            break;
        }
    }
    unsetenv("VELMORA_PARALLEL_WARMUP");
    state.SetItemsProcessed(state.iterations() * Pipelines);
}

void BM_WarmUpSingleThreaded(benchmark::State& state) {
    WarmUp(state, nullptr);
}
BENCHMARK(BM_WarmUpSingleThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmUpPooled(benchmark::State& state) {
    WarmUp(state, "1");
}
BENCHMARK(BM_WarmUpPooled)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "error", 1);
    // The variable was set during static initialisation, before the device is first requested
    // through Shared. If that failed, no figures are produced at all.
    if (!kShaderCacheOff) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    ::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // From-scratch time is the numerator, so 300 ms against 100 ms would be a ratio of 3, and a
    // value above 1 means the warm-up is faster.
    if (const auto ratio = reporter.Ratio("BM_FromScratch/real_time",
                                          "BM_WarmUpSingleThreaded/real_time");
        ratio.Valid()) {
        std::printf("from scratch / single-threaded warm-up: %s; at least 1.0 is aimed for\n",
                    ratio.Text("%.2f", "x").c_str());
    }
    if (const auto ratio =
            reporter.Ratio("BM_FromScratch/real_time", "BM_WarmUpPooled/real_time");
        ratio.Valid()) {
        std::printf("from scratch / pooled warm-up (workers: %u): %s; at least 1.0 is aimed for\n",
                    BlockingWarmupWorkers(Common::UsableCores(), true),
                    ratio.Text("%.2f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
