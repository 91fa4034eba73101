// The pipeline cache's hit path against a plain hash-map probe: XXH3 and probe of a 352-byte key
// in a 4096-entry map (target at most 40x), and a whole two-stage graphics lookup that hits
// (target at most 500x).

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "bench/vulkan_device.h"
#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/settings.h"
#include "tests/support/shader_binary_info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

// Every address counts as mapped guest memory here.
extern "C" __attribute__((visibility("default"))) uint64_t runtime_memory_clamp(uint64_t,
                                                                                 uint64_t length) {
    return length;
}

namespace {

using namespace Vulkan;
using R = AmdGpu::Regs;

// Must stay a power of two, because both probe loops wrap their index with MapEntries - 1: index
// 4097 becomes 1.
constexpr u32 MapEntries = 4096;

void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<u64, int*> map;
    static int value;
    for (u64 i = 0; i < MapEntries; ++i) {
        // Multiplying by an odd constant is one-to-one modulo 2^64, so the 4,096 keys are
        // distinct. The timed loop forms the same products, so its lookups all hit.
        map.emplace(i * 0x9E3779B97F4A7C15ull, &value);
    }
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find((i++ & (MapEntries - 1)) * 0x9E3779B97F4A7C15ull));
    }
}
BENCHMARK(BM_UnorderedMapFind);

void BM_KeyHashAndProbe(benchmark::State& state) {
    GraphicsKeyMap<int*> map;
    // Set before the map is filled: at 0.5, the 4,096 entries need at least 8,192 buckets, which
    // keeps the probes short.
    map.max_load_factor(0.5f);
    static int value;
    // The keys are prepared in advance, so the loop times hashing and probing but not building a
    // key.
    std::vector<GraphicsPipelineKey> keys(MapEntries);
    for (u32 i = 0; i < MapEntries; ++i) {
        keys[i].stage_ids[0] = StageId(i, 0);
        keys[i].stage_ids[3] = StageId(i + 1, 0);
        keys[i].rop3 = 0xCC;
        map.emplace(keys[i], &value);
    }
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[i++ & (MapEntries - 1)]));
    }
}
BENCHMARK(BM_KeyHashAndProbe);

// The vertex and fragment programs of the end-to-end suite with their binary information.
struct GuestPrograms {
    // aligned_alloc needs a size that is a multiple of the alignment; 0x20000 is 32 times 4096.
    static constexpr u64 Bytes = 0x20000;

    GuestPrograms() : memory(static_cast<u32*>(std::aligned_alloc(4096, Bytes))) {
        std::memset(memory, 0, Bytes);
        // The offsets are multiples of 256 because SetStage drops the low 8 bits of an address. A
        // program and its binary information must end before the next offset, which leaves vs_main
        // 0x700 bytes.
        Place(0x100, ::FindFixture(k_e2e_programs, "vs_main"), 0xB0001);
        Place(0x800, ::FindFixture(k_e2e_programs, "fetch_two"), 0);
        Place(0x1000, ::FindFixture(k_e2e_programs, "ps_main"), 0xB0002);
    }
    ~GuestPrograms() {
        std::free(memory);
    }
    u64 Address(u64 offset) const {
        return reinterpret_cast<u64>(memory) + offset;
    }
    // Copies the code to the offset and puts the binary information right behind its last word. A
    // hash of 0 means code alone, as for fetch_two, which the vertex program reaches through its
    // user data and not through a stage register.
    void Place(u64 offset, std::span<const u32> code, u64 hash) {
        auto* bytes = reinterpret_cast<u8*>(memory) + offset;
        std::memcpy(bytes, code.data(), code.size_bytes());
        if (hash == 0) {
            return;
        }
        const AmdGpu::BinaryInfo info =
            TestSupport::MakeBinaryInfo(hash, static_cast<u32>(code.size_bytes()));
        std::memcpy(bytes + code.size_bytes(), &info, sizeof(info));
    }

    u32* memory;
};

// Splits the program address over two registers in units of 256 bytes: 0x12345678900 is stored as
// 0x23456789 and 0x1. The user register count goes in from bit 1 upwards, so 12 is written as 24.
void SetStage(AmdGpu::Regs& regs, u32 stage, u64 address, u32 user_sgprs) {
    const u32 pgm = R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage;
    regs[pgm] = static_cast<u32>(address >> 8);
    regs[pgm + 1] = static_cast<u32>(address >> 40);
    regs[pgm + 3] = user_sgprs << 1;
}

void BM_GraphicsLookupHit(benchmark::State& state) {
    VelmoraRuntime::Rebind();
    VelmoraSettings::Get()->async_shaders = false;
    GuestPrograms programs;
    Scheduler scheduler{Bench::Device(), false};
    auto corvane = std::make_unique<AmdGpu::Corvane>();
    AmdGpu::Regs& regs = corvane->reg_file;
    // Stage 0 gets the fragment program and stage 1 the vertex program. The count of 12 covers
    // vertex user data words 0 to 11, the last two of which hold the fetch program's address.
    SetStage(regs, 0, programs.Address(0x1000), 1);
    SetStage(regs, 1, programs.Address(0x100), 12);
    // User data starts four registers after the stage's program address, and this pointer writes
    // straight into the register file.
    u32* vs_ud = &regs[R::SpiShaderPgmLo + R::SpiShaderPgmStageStride + 4];
    const u64 fetch = programs.Address(0x800);
    vs_ud[4] = 0x1000;
    vs_ud[5] = 32u << 16;
    vs_ud[6] = 64;
    vs_ud[7] = 0xFAC | 7u << 12 | 14u << 15;
    vs_ud[10] = static_cast<u32>(fetch);
    vs_ud[11] = static_cast<u32>(fetch >> 32);
    regs[R::SpiPsInputEna] = 2;
    regs[R::SpiPsInputAddr] = 2;
    regs[R::SpiPsInControl] = 1;
    regs[0xA1C5] = 9;                    // SPI_SHADER_COL_FORMAT
    regs[0xA202] = 1u << 4 | 0xCCu << 16; // CB_COLOR_CONTROL
    regs[0xA08E] = 0xF;                  // CB_TARGET_MASK
    regs.color_buffers[0].base_address = 0x1000;
    regs.color_buffers[0].info = 10u << 2;
    regs[R::VgtPrimitiveType] = 4;
    // Declared last, so the cache is destroyed before the scheduler, the registers and the guest
    // programs it works with.
    PipelineCache cache{Bench::Device(), scheduler, corvane.get(), 16};
    // The first lookup has to build the pipeline. Doing it here leaves only hits for the loop,
    // since the registers do not change afterwards; without a pipeline there is nothing to time.
    if (cache.GetGraphicsPipeline({}, nullptr) == nullptr) {
        state.SkipWithError("no pipeline");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.GetGraphicsPipeline({}, nullptr));
    }
}
BENCHMARK(BM_GraphicsLookupHit);

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "error", 1);
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both ratios divide by BM_UnorderedMapFind, so a filter that leaves it out also removes both
    // lines of the report.
    if (const auto ratio = reporter.Ratio("BM_KeyHashAndProbe", "BM_UnorderedMapFind");
        ratio.Valid()) {
        std::printf("key hash and probe / unordered_map find: %s (target at most 40x)\n",
                    ratio.Text("%.1f", "x").c_str());
    }
    if (const auto ratio = reporter.Ratio("BM_GraphicsLookupHit", "BM_UnorderedMapFind");
        ratio.Valid()) {
        std::printf("graphics lookup hit / unordered_map find: %s (target at most 500x)\n",
                    ratio.Text("%.1f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
