// Recording of 5,000 typical draws through Rasterizer::Draw (vertex and pixel stages, two constant
// buffers, four textures with samplers, colour and depth targets, vertex and index buffers; user
// data changing every draw, textures every 50th) into a command buffer that is reset and never
// submitted, in the recording thread's CPU time; target: 5,000 draws within 16.7 ms of one core.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/vulkan_device.h"
#include "draw_programs.h"
#include "gpu/shim/runtime_imports.h"
#include "gpu/shim/settings.h"
#include "runtime/core/memory.h"
#include "tests/support/guest_memory.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using R = AmdGpu::Regs;

constexpr u32 DrawsPerFrame = 5000;
constexpr u32 TextureInterval = 50;
constexpr u64 Arena = u64{32} << 20;
constexpr f64 FrameNs = 16.7e6;

// Guest memory layout, offsets from the arena's base.
constexpr u64 VsOffset = 0x0;
constexpr u64 FetchOffset = 0x400;
constexpr u64 PsOffset = 0x800;
constexpr u64 VerticesOffset = 0x10000;
constexpr u64 IndicesOffset = 0x11000;
constexpr u64 ConstantsOffset = 0x12000; // eight 256-byte buffers
constexpr u64 TablesOffset = 0x14000;    // two texture tables
constexpr u64 TexturesOffset = 0x100000; // eight 64 x 64 RGBA8 textures
constexpr u64 ColorOffset = 0x200000;    // 256 x 256 RGBA8
constexpr u64 DepthOffset = 0x300000;    // 256 x 256 Z32F
constexpr u32 NumIndices = 300;

void Place(u64 address, std::span<const unsigned int> code) {
    std::memcpy(reinterpret_cast<void*>(address), code.data(), code.size_bytes());
}

void SetStage(R& regs, u32 stage, u64 address, u32 user_sgprs) {
    const u32 pgm = R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage;
    regs[pgm] = static_cast<u32>(address >> 8);
    regs[pgm + 1] = static_cast<u32>(address >> 40);
    regs[pgm + 3] = user_sgprs << 1;
}

u32* UserData(R& regs, u32 stage) {
    return &regs[R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage + 4];
}

// A float4 V# of records of stride bytes.
void SetVsharp(u32* words, u64 address, u32 stride, u32 records) {
    words[0] = static_cast<u32>(address);
    words[1] = static_cast<u32>(address >> 32) | (stride << 16);
    words[2] = records;
    words[3] = 0xFAC | 7u << 12 | 14u << 15;
}

// A linear 64 x 64 RGBA8 T# and a point-sampling S#.
void SetTexture(u32* words, u64 address) {
    std::memset(words, 0, 12 * sizeof(u32));
    words[0] = static_cast<u32>(address >> 8);
    words[1] = static_cast<u32>(address >> 40) | (10u << 20);
    words[2] = 63 | (63u << 14);
    words[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (8u << 20) | (9u << 28);
    words[4] = 63u << 13;
}

struct Renderer {
    Vulkan::Scheduler scheduler{Bench::Device(), false};
    Vulkan::Runtime runtime{Bench::Device(), scheduler};
    std::unique_ptr<AmdGpu::Corvane> corvane = std::make_unique<AmdGpu::Corvane>();
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    u64 base = 0;

    Renderer() {
        s64 offset = -1;
        memory::direct_allocate(0, static_cast<s64>(memory::pool_size()), Arena, 0, 0, &offset);
        memory::direct_map(&base, Arena, memory::kProtCpuRead | memory::kProtCpuWrite, 0, offset,
                           Arena);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(Bench::Device(), scheduler, runtime,
                                                          corvane.get());
        rasterizer->SetGpuSideThreads(std::this_thread::get_id(), {});
        const vk::Device device = Bench::Device().GetDevice();
        pool = device
                   .createCommandPoolUnique(
                       {.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                        .queueFamilyIndex = Bench::Device().GetQueueFamilyIndex()})
                   .value;
        cmdbuf = device
                     .allocateCommandBuffers({.commandPool = *pool,
                                              .level = vk::CommandBufferLevel::ePrimary,
                                              .commandBufferCount = 1})
                     .value.front();
        SetUpGuest();
    }

    void SetUpGuest() {
        Place(base + VsOffset, draw_vs_constants);
        Place(base + FetchOffset, draw_fetch_position_param);
        Place(base + PsOffset, draw_ps_four_textures);
        auto* vertices = reinterpret_cast<f32*>(base + VerticesOffset);
        for (u32 i = 0; i < 64; ++i) {
            const f32 vertex[8] = {static_cast<f32>(i % 8) / 4 - 1, static_cast<f32>(i / 8) / 4 - 1,
                                   0.5f, 1, 0.25f, 0.5f, 0.75f, 1};
            std::memcpy(vertices + i * 8, vertex, sizeof(vertex));
        }
        auto* indices = reinterpret_cast<u16*>(base + IndicesOffset);
        for (u32 i = 0; i < NumIndices; ++i) {
            indices[i] = static_cast<u16>((i * 7) % 64);
        }
        auto* constants = reinterpret_cast<f32*>(base + ConstantsOffset);
        for (u32 i = 0; i < 8 * 64; ++i) {
            constants[i] = 0.5f + static_cast<f32>(i % 7) / 16;
        }
        for (u32 table = 0; table < 2; ++table) {
            auto* words = reinterpret_cast<u32*>(base + TablesOffset + table * 0x100);
            for (u32 t = 0; t < 4; ++t) {
                SetTexture(words + t * 12, base + TexturesOffset + (table * 4 + t) * 0x4000);
            }
        }
        std::memset(reinterpret_cast<void*>(base + TexturesOffset), 0x80, 8 * 0x4000);

        R& regs = corvane->reg_file;
        SetStage(regs, 0, base + PsOffset, 2);
        SetStage(regs, 1, base + VsOffset, 16);
        u32* vs = UserData(regs, 1);
        const u64 fetch = base + FetchOffset;
        vs[0] = static_cast<u32>(fetch);
        vs[1] = static_cast<u32>(fetch >> 32);
        SetVsharp(vs + 4, base + VerticesOffset, 32, 64);
        SetVsharp(vs + 8, base + ConstantsOffset, 16, 16);
        SetVsharp(vs + 12, base + ConstantsOffset + 0x100, 16, 16);
        SetTable(0);
        regs[R::SpiPsInputEna] = 2;
        regs[R::SpiPsInputAddr] = 2;
        regs[R::SpiPsInControl] = 1;
        regs[0xA1C5] = 9;                    // SPI_SHADER_COL_FORMAT
        regs[0xA202] = 1u << 4 | 0xCCu << 16; // CB_COLOR_CONTROL
        regs[0xA08E] = 0xF;                  // CB_TARGET_MASK
        regs[R::VgtPrimitiveType] = 4;
        regs[R::VgtNumIndices] = NumIndices;
        regs[R::VgtNumInstances] = 1;
        const u64 indices_address = base + IndicesOffset;
        regs[R::VgtDmaBase] = static_cast<u32>(indices_address);
        regs[R::VgtDmaBaseHi] = static_cast<u32>(indices_address >> 32);
        regs[R::VgtDmaMaxSize] = NumIndices;
        regs[R::VgtDmaIndexType] = 0;

        AmdGpu::ColorBuffer& color = regs.color_buffers[0];
        color.base_address = static_cast<u32>((base + ColorOffset) >> 8);
        color.pitch = 256 / 8 - 1;
        color.slice = 256 * 256 / 64 - 1;
        color.info = 10u << 2;
        color.attrib = 8; // linear aligned
        regs[R::DbZInfo] = 3 | (2u << 20);
        regs[R::DbZReadBase] = static_cast<u32>((base + DepthOffset) >> 8);
        regs[0xA014] = regs[R::DbZReadBase];      // DB_Z_WRITE_BASE
        regs[0xA016] = (256 / 8 - 1) | ((256 / 8 - 1) << 11); // DB_DEPTH_SIZE
        regs[0xA017] = 256 * 256 / 64 - 1;        // DB_DEPTH_SLICE
        regs[R::DbDepthControl] = (1u << 1) | (1u << 2) | (1u << 4); // test, write, less
        const f32 half = 128.0f;
        std::memcpy(&regs[0xA10F], &half, 4); // PA_CL_VPORT_XSCALE
        std::memcpy(&regs[0xA110], &half, 4); // XOFFSET
        std::memcpy(&regs[0xA111], &half, 4); // YSCALE
        std::memcpy(&regs[0xA112], &half, 4); // YOFFSET
        regs[0xA00C] = 0;                      // PA_SC_SCREEN_SCISSOR_TL
        regs[0xA00D] = 256 | (256u << 16);     // PA_SC_SCREEN_SCISSOR_BR
    }

    void SetTable(u32 table) {
        u32* ps = UserData(corvane->reg_file, 0);
        const u64 address = base + TablesOffset + table * 0x100;
        ps[0] = static_cast<u32>(address);
        ps[1] = static_cast<u32>(address >> 32);
    }
    // User data of every draw: one of eight constant buffers.
    void SetConstants(u32 draw) {
        u32* vs = UserData(corvane->reg_file, 1);
        vs[12] = static_cast<u32>(base + ConstantsOffset + (draw % 8) * 0x100);
    }

    // The draws record into cmdbuf; the scheduler's own buffer takes only its submissions.
    void BeginFrame() {
        (void)cmdbuf.reset();
        (void)cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        own = scheduler.GetRecorder().CurrentCommandBuffer();
        scheduler.GetRecorder().SetCommandBuffer(cmdbuf);
        scheduler.GetDynamicState().MakeAllDirty();
    }
    // Retires what the frame used (stream and staging memory, descriptor sets) without running
    // its commands.
    void EndFrame() {
        scheduler.EndRendering();
        (void)cmdbuf.end();
        scheduler.GetRecorder().SetCommandBuffer(own);
        scheduler.Finish();
    }

    vk::CommandBuffer own;
};

s64 ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<s64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

f64 g_ns_per_draw = -1;

void BM_RecordDraws(benchmark::State& state) {
    TestSupport::StartGuestMemory();
    VelmoraSettings::Get()->async_shaders = false;
    Renderer renderer;
    // The first draw builds the pipeline and the images.
    renderer.BeginFrame();
    renderer.rasterizer->Draw(true, 0, nullptr);
    renderer.EndFrame();
    if (renderer.rasterizer->GetPipelineCache()->PipelinesBuilt() == 0) {
        state.SkipWithError("no pipeline");
        return;
    }
    s64 total_ns = 0;
    u64 frames = 0;
    for (auto _ : state) {
        renderer.BeginFrame();
        const s64 start = ThreadCpuNs();
        for (u32 draw = 0; draw < DrawsPerFrame; ++draw) {
            if (draw % TextureInterval == 0) {
                renderer.SetTable((draw / TextureInterval) % 2);
            }
            renderer.SetConstants(draw);
            renderer.rasterizer->Draw(true, 0, nullptr);
        }
        const s64 spent = ThreadCpuNs() - start;
        renderer.EndFrame();
        state.SetIterationTime(static_cast<f64>(spent) / 1e9);
        total_ns += spent;
        ++frames;
    }
    if (frames != 0) {
        g_ns_per_draw = static_cast<f64>(total_ns) / static_cast<f64>(frames * DrawsPerFrame);
    }
}
BENCHMARK(BM_RecordDraws)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "error", 1);
    setenv("VELMORA_DRAW_PIPE", "0", 1);
    setenv("VELMORA_TEXTURE_HELPER", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_ns_per_draw >= 0) {
        std::printf("Draw recording: %.0f ns per draw; 5,000 draws / 16.7 ms: %.2f (target <= 1.0)\n",
                    g_ns_per_draw, g_ns_per_draw * DrawsPerFrame / FrameNs);
    }
    benchmark::Shutdown();
    return 0;
}
