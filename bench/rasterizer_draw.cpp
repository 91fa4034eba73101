// Recording of 5,000 typical draws through Rasterizer::Draw (vertex and pixel stages, two constant
// buffers, four textures with samplers, colour and depth targets, vertex and index buffers; user
// data changing every draw, textures every 50th) into a command buffer that is reset and never
// submitted, in CPU time; target: 5,000 draws within 16.7 ms of one core.
// Variants: serial recording on the calling thread; the draw pipe, with the posting thread
// (stage A) and the recording thread (stage B) each on its own clock; the same frame as one
// command buffer through the command processor with prepared draws; and that with the texture
// helper. Stage B is held while stage A posts a frame, so neither clock counts waiting for the
// other. The copy pool's CPU time counts in the stage that records (the serial figure or stage
// B), the preparation workers' in stage A. With repetitions, each figure is printed as minimum,
// median and maximum over them.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "bench/vulkan_device.h"
#include "draw_programs.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/settings.h"
#include "runtime/core/memory.h"
#include "tests/support/guest_memory.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/draw/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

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

u32 UserDataIndex(u32 stage) {
    return R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage + 4;
}

u32* UserData(R& regs, u32 stage) {
    return &regs[UserDataIndex(stage)];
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

s64 ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<s64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// CPU time so far of the copy pool's threads and of the draw preparation's threads (all threads
// named velmoraport:Dra... except stage B's), read from /proc.
struct HelperCpu {
    s64 copy = 0;
    s64 preparation = 0;
};

HelperCpu HelperThreadsCpuNs(u32 stage_b_tid) {
    HelperCpu cpu;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return cpu;
    }
    while (const dirent* entry = readdir(tasks)) {
        const u32 tid = static_cast<u32>(std::strtoul(entry->d_name, nullptr, 10));
        if (tid == 0 || tid == stage_b_tid) {
            continue;
        }
        const std::string dir = std::string{"/proc/self/task/"} + entry->d_name;
        char name[32]{};
        unsigned long long runtime = 0;
        if (FILE* file = std::fopen((dir + "/comm").c_str(), "r")) {
            if (std::fgets(name, sizeof(name), file) == nullptr) {
                name[0] = 0;
            }
            std::fclose(file);
        }
        const bool copy = std::strncmp(name, "velmoraport:Cop", 15) == 0;
        const bool preparation = std::strncmp(name, "velmoraport:Dra", 15) == 0;
        if (!copy && !preparation) {
            continue;
        }
        if (FILE* file = std::fopen((dir + "/schedstat").c_str(), "r")) {
            if (std::fscanf(file, "%llu", &runtime) != 1) {
                runtime = 0;
            }
            std::fclose(file);
        }
        (copy ? cpu.copy : cpu.preparation) += static_cast<s64>(runtime);
    }
    closedir(tasks);
    return cpu;
}

// Holds stage B at a callback packet until opened. Waiting for longer than a second opens it,
// so a drain while it is held is slow, not a hang.
class StageBGate {
public:
    // By the thread that waits for stage B to enter, before the hold is queued.
    void Reset() {
        std::scoped_lock lock{mutex};
        entered = false;
        open = false;
    }
    // Stage A: queues the hold behind the packets already posted.
    void Close(Vulkan::Rasterizer& rasterizer) {
        StageBGate* self = this;
        rasterizer.RunInOrder(&Hold, &self, sizeof(self), 0);
    }
    void WaitEntered() {
        std::unique_lock lock{mutex};
        changed.wait(lock, [this] { return entered; });
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        changed.notify_all();
    }
    u32 Timeouts() const {
        return timeouts.load();
    }

private:
    static void Hold(AmdGpu::RasterizerInterface&, const u8* payload) {
        StageBGate* gate = nullptr;
        std::memcpy(&gate, payload, sizeof(gate));
        std::unique_lock lock{gate->mutex};
        gate->entered = true;
        gate->changed.notify_all();
        if (!gate->changed.wait_for(lock, std::chrono::seconds{1}, [gate] { return gate->open; })) {
            ++gate->timeouts;
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::atomic<u32> timeouts{0};
};

// Attached to the command processor in place of the rasterizer: stops stage A's clock at the
// frame's last draw and opens the gate, then reads stage B's clock once the drain that ends the
// submission returns.
class FrameTimer final : public AmdGpu::RasterizerInterface {
public:
    FrameTimer(Vulkan::Rasterizer& inner_, StageBGate& gate_) : inner{inner_}, gate{gate_} {}

    // Before the frame's command buffer runs.
    void Arm(u32 draws) {
        remaining = draws;
        stage_a_end = 0;
        stage_b_end = 0;
    }
    s64 stage_a_end = 0;
    u64 stage_b_end = 0;

    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        inner.Draw(indexed, index_offset, prepared);
        if (remaining != 0 && --remaining == 0) {
            stage_a_end = ThreadCpuNs();
            gate.Open();
            read_stage_b = true;
        }
    }
    void DrainDrawPipe(u32 site, u32 line, const char* site_name) override {
        if (remaining != 0) {
            gate.Open(); // stage B must run for the drain to end
        }
        inner.DrainDrawPipe(site, line, site_name);
        if (read_stage_b) {
            read_stage_b = false;
            stage_b_end = inner.GetDrawPipe()->ThreadCpuNanoseconds();
        }
    }

    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 base_vertex_location,
                      u16 start_instance_location) override {
        inner.DrawIndirect(indexed, base, offset, stride, max_count, count_address,
                           base_vertex_location, start_instance_location);
    }
    void DispatchDirect() override {
        inner.DispatchDirect();
    }
    void DispatchIndirect(u64 base, u32 offset, u32 size) override {
        inner.DispatchIndirect(base, offset, size);
    }
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override {
        inner.FillBuffer(address, bytes, value, is_gds);
    }
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override {
        inner.CopyBuffer(destination, source, bytes, destination_is_gds, source_is_gds);
    }
    u32 ReadDataFromGds(u32 byte_offset) override {
        return inner.ReadDataFromGds(byte_offset);
    }
    void NotePendingGpuWrite(u64 address, u64 bytes) override {
        inner.NotePendingGpuWrite(address, bytes);
    }
    void ProcessDownloadImages() override {
        inner.ProcessDownloadImages();
    }
    bool RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) override {
        return inner.RunInOrder(callback, payload, bytes, mask);
    }
    bool HasDrawPipe() const override {
        return inner.HasDrawPipe();
    }
    u64 PipeWritePosition() const override {
        return inner.PipeWritePosition();
    }
    u64 PipeConsumedPosition() const override {
        return inner.PipeConsumedPosition();
    }
    bool OnRecordingThread() const override {
        return inner.OnRecordingThread();
    }
    void OnSubmit() override {
        inner.OnSubmit();
    }
    void Flush() override {
        inner.Flush();
    }
    void Finish() override {
        inner.Finish();
    }
    void RetireSubmission() override {
        inner.RetireSubmission();
    }
    void WaitHostCopies() override {
        inner.WaitHostCopies();
    }
    void WaitDeferredSignals() override {
        inner.WaitDeferredSignals();
    }
    void SignalAfterHostCopies(Common::UniqueFunction<void> function) override {
        inner.SignalAfterHostCopies(std::move(function));
    }
    bool MarkersEnabled() const override {
        return inner.MarkersEnabled();
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        inner.ScopeMarkerBegin(label, from_guest);
    }
    void ScopeMarkerEnd(bool from_guest) override {
        inner.ScopeMarkerEnd(from_guest);
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        inner.ScopedMarkerInsertColor(label, color, from_guest);
    }
    bool HasDrawPreparation() const override {
        return inner.HasDrawPreparation();
    }
    std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32> dcb) override {
        return inner.BuildPrepared(dcb);
    }
    void EnqueuePrepared(u64 number, std::shared_ptr<Vulkan::PreparedSubmission> record) override {
        inner.EnqueuePrepared(number, std::move(record));
    }
    void BeginSubmission(u64 number, const AmdGpu::Regs& regs, u64 register_state_hash) override {
        inner.BeginSubmission(number, regs, register_state_hash);
    }
    const Vulkan::PreparedDraw* NextDraw() override {
        return inner.NextDraw();
    }
    void EndSubmission() override {
        inner.EndSubmission();
    }

private:
    Vulkan::Rasterizer& inner;
    StageBGate& gate;
    u32 remaining = 0;
    bool read_stage_b = false;
};

void Add(std::vector<u32>& dcb, AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    dcb.push_back(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()) - 1));
    dcb.insert(dcb.end(), body);
}

// CPU time of one frame's 5,000 draws, in nanoseconds.
struct FrameTimes {
    s64 stage_a = 0;
    s64 stage_b = 0;
};

struct Features {
    bool pipe = false;
    bool prepared = false;
    bool helper = false;
};

struct Renderer {
    Vulkan::Scheduler scheduler{Bench::Device(), false};
    Vulkan::Runtime runtime{Bench::Device(), scheduler};
    std::unique_ptr<AmdGpu::Corvane> corvane = std::make_unique<AmdGpu::Corvane>();
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<FrameTimer> timer;
    StageBGate gate;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::CommandBuffer own;
    std::vector<u32> dcb;
    u32 submissions = 0;
    s64 offset = -1;
    u64 base = 0;

    explicit Renderer(Features features) {
        // Read when the rasterizer is made.
        setenv("VELMORA_DRAW_PIPE", features.pipe ? "1" : "0", 1);
        setenv("VELMORA_TEXTURE_HELPER", features.helper ? "1" : "0", 1);
        if (features.prepared) {
            unsetenv("VELMORA_PREP_WORKERS");
        } else {
            setenv("VELMORA_PREP_WORKERS", "0", 1);
        }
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
        if (features.prepared) {
            timer = std::make_unique<FrameTimer>(*rasterizer, gate);
            corvane->SendCommand<true>([this] { corvane->attached_rasterizer = timer.get(); });
            BuildFrameDcb();
        }
    }

    ~Renderer() {
        if (timer) {
            corvane->SendCommand<true>([this] { corvane->attached_rasterizer = rasterizer.get(); });
        }
        rasterizer.reset();
        memory::direct_unmap(base, Arena);
        memory::direct_release(offset, Arena);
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

    u64 TableAddress(u32 table) const {
        return base + TablesOffset + table * 0x100;
    }
    u32 ConstantsAddress(u32 draw) const {
        return static_cast<u32>(base + ConstantsOffset + (draw % 8) * 0x100);
    }
    // Written as the command processor would: the draw pipe sends the marked chunks.
    void SetTable(u32 table) {
        u32* ps = UserData(corvane->reg_file, 0);
        const u64 address = TableAddress(table);
        ps[0] = static_cast<u32>(address);
        ps[1] = static_cast<u32>(address >> 32);
        corvane->dirty_chunks.MarkRegister(UserDataIndex(0));
    }
    // User data of every draw: one of eight constant buffers.
    void SetConstants(u32 draw) {
        UserData(corvane->reg_file, 1)[12] = ConstantsAddress(draw);
        corvane->dirty_chunks.MarkRegister(UserDataIndex(1) + 12);
    }
    void DrawFrame() {
        for (u32 draw = 0; draw < DrawsPerFrame; ++draw) {
            if (draw % TextureInterval == 0) {
                SetTable((draw / TextureInterval) % 2);
            }
            SetConstants(draw);
            rasterizer->Draw(true, 0, nullptr);
        }
    }

    // The same frame as one command buffer: the user data as register packets, then the draw.
    void BuildFrameDcb() {
        using AmdGpu::PM4ItOpcode;
        constexpr u32 ShBase = 0x2C00;
        for (u32 draw = 0; draw < DrawsPerFrame; ++draw) {
            if (draw % TextureInterval == 0) {
                const u64 table = TableAddress((draw / TextureInterval) % 2);
                Add(dcb, PM4ItOpcode::SetShReg,
                    {UserDataIndex(0) - ShBase, static_cast<u32>(table),
                     static_cast<u32>(table >> 32)});
            }
            Add(dcb, PM4ItOpcode::SetShReg,
                {UserDataIndex(1) + 12 - ShBase, ConstantsAddress(draw)});
            Add(dcb, PM4ItOpcode::DrawIndexOffset2, {NumIndices, 0, NumIndices, 0});
        }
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

    // Stage A posts the frame on the command processor's thread while stage B is held.
    FrameTimes PipeFrame() {
        FrameTimes times;
        BeginFrame();
        gate.Reset();
        corvane->SendCommand<true>([&] {
            Vulkan::DrawPipe& pipe = *rasterizer->GetDrawPipe();
            gate.Close(*rasterizer);
            gate.WaitEntered();
            const u64 stage_b_start = pipe.ThreadCpuNanoseconds();
            const s64 stage_a_start = ThreadCpuNs();
            DrawFrame();
            times.stage_a = ThreadCpuNs() - stage_a_start;
            gate.Open();
            rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "PipeFrame");
            times.stage_b = static_cast<s64>(pipe.ThreadCpuNanoseconds() - stage_b_start);
        });
        EndFrame();
        return times;
    }

    // The command processor runs the frame's command buffer once the preparation workers have
    // prepared its draws and stage B is held.
    FrameTimes SubmitFrame() {
        BeginFrame();
        std::binary_semaphore start{0};
        s64 stage_a_start = 0;
        gate.Reset();
        corvane->SendCommand<false>([&] {
            gate.Close(*rasterizer);
            start.acquire();
            stage_a_start = ThreadCpuNs();
        });
        corvane->SubmitGfx(dcb, {});
        // Preparation starts with the registers of the first submission.
        if (submissions++ != 0 && rasterizer->HasDrawPreparation()) {
            rasterizer->GetDrawPreparation()->WaitIdle();
        }
        gate.WaitEntered();
        const u64 stage_b_start = rasterizer->GetDrawPipe()->ThreadCpuNanoseconds();
        timer->Arm(DrawsPerFrame);
        start.release();
        while (!corvane->IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        corvane->SendCommand<true>(
            [&] { rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "SubmitFrame"); });
        EndFrame();
        return {timer->stage_a_end - stage_a_start,
                static_cast<s64>(timer->stage_b_end - stage_b_start)};
    }
};

enum Variant : u32 { Serial, Pipe, Prepared, Helper, NumVariants };

// Per-draw figures of a run, as counters, so that every repetition keeps its own.
constexpr const char* StageACounter = "stage_a_ns_per_draw";
constexpr const char* StageBCounter = "stage_b_ns_per_draw";

void BM_RecordDraws(benchmark::State& state) {
    TestSupport::StartGuestMemory();
    VelmoraSettings::Get()->async_shaders = false;
    Renderer renderer{{}};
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
        const s64 copy_start = HelperThreadsCpuNs(0).copy;
        const s64 start = ThreadCpuNs();
        renderer.DrawFrame();
        s64 spent = ThreadCpuNs() - start;
        renderer.EndFrame();
        spent += HelperThreadsCpuNs(0).copy - copy_start;
        state.SetIterationTime(static_cast<f64>(spent) / 1e9);
        total_ns += spent;
        ++frames;
    }
    if (frames != 0) {
        state.counters[StageACounter] =
            static_cast<f64>(total_ns) / static_cast<f64>(frames * DrawsPerFrame);
    }
}
BENCHMARK(BM_RecordDraws)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Stage A's time is the iteration time; stage B's is a counter, per frame.
template <typename Frame>
void RunStages(benchmark::State& state, Renderer& renderer, Variant variant, Frame&& frame) {
    if (renderer.rasterizer->GetPipelineCache()->PipelinesBuilt() == 0) {
        state.SkipWithError("no pipeline");
        return;
    }
    Vulkan::DrawPreparation* preparation = renderer.rasterizer->HasDrawPreparation()
                                               ? renderer.rasterizer->GetDrawPreparation()
                                               : nullptr;
    const u64 used = preparation != nullptr ? preparation->Used() : 0;
    const Vulkan::HelperTasks& helper = renderer.rasterizer->GetHelperTasks();
    const u64 parallel = helper.parallel_draws;
    const u32 stage_b_tid = renderer.rasterizer->GetDrawPipe()->ThreadId();
    FrameTimes total;
    u64 frames = 0;
    for (auto _ : state) {
        const HelperCpu before = HelperThreadsCpuNs(stage_b_tid);
        FrameTimes times = frame();
        const HelperCpu after = HelperThreadsCpuNs(stage_b_tid);
        times.stage_a += after.preparation - before.preparation;
        times.stage_b += after.copy - before.copy;
        state.SetIterationTime(static_cast<f64>(times.stage_a) / 1e9);
        total.stage_a += times.stage_a;
        total.stage_b += times.stage_b;
        ++frames;
    }
    if (frames == 0) {
        return;
    }
    const f64 draws = static_cast<f64>(frames * DrawsPerFrame);
    state.counters[StageACounter] = static_cast<f64>(total.stage_a) / draws;
    state.counters[StageBCounter] = static_cast<f64>(total.stage_b) / draws;
    state.counters["stage_b_ms"] = static_cast<f64>(total.stage_b) / 1e6 / static_cast<f64>(frames);
    if (preparation != nullptr) {
        state.counters["prepared"] = static_cast<f64>(preparation->Used() - used) / draws;
    }
    if (variant == Helper) {
        state.counters["helper_parallel"] =
            static_cast<f64>(helper.parallel_draws - parallel) / draws;
    }
    if (renderer.gate.Timeouts() != 0) {
        state.counters["gate_timeouts"] = static_cast<f64>(renderer.gate.Timeouts());
    }
}

void BM_PipeDraws(benchmark::State& state) {
    TestSupport::StartGuestMemory();
    VelmoraSettings::Get()->async_shaders = false;
    Renderer renderer{{.pipe = true}};
    renderer.PipeFrame();
    RunStages(state, renderer, Pipe, [&] { return renderer.PipeFrame(); });
}

void SubmittedDraws(benchmark::State& state, bool helper) {
    TestSupport::StartGuestMemory();
    VelmoraSettings::Get()->async_shaders = false;
    Renderer renderer{{.pipe = true, .prepared = true, .helper = helper}};
    // The first frame builds the pipeline, which draws must find before they can be prepared.
    renderer.SubmitFrame();
    renderer.SubmitFrame();
    RunStages(state, renderer, helper ? Helper : Prepared, [&] { return renderer.SubmitFrame(); });
}
void BM_PreparedDraws(benchmark::State& state) {
    SubmittedDraws(state, false);
}
void BM_HelperDraws(benchmark::State& state) {
    SubmittedDraws(state, true);
}

// Every frame also waits for stage B, so these run a fixed number of frames.
BENCHMARK(BM_PipeDraws)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_PreparedDraws)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_HelperDraws)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Keeps the per-draw counters of every repetition, by benchmark and counter name.
class CounterReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            for (const auto& [name, counter] : run.counters) {
                values[run.run_name.function_name + "." + name].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<f64>> values;
};

void PrintRatio(const CounterReporter& reporter, const char* name, const char* benchmark,
                const char* counter, bool target) {
    const auto found = reporter.values.find(std::string{benchmark} + "." + counter);
    if (found == reporter.values.end()) {
        return;
    }
    std::vector<f64> frames;
    for (const f64 ns : found->second) {
        frames.push_back(ns * DrawsPerFrame / FrameNs);
    }
    std::printf("%s: ns per draw %s; 5,000 draws / 16.7 ms: %s%s\n", name,
                Bench::Spread::Of(found->second).Text("%.0f").c_str(),
                Bench::Spread::Of(frames).Text("%.2f").c_str(), target ? " (target <= 1.0)" : "");
}

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "error", 1);
    benchmark::Initialize(&argc, argv);
    CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "Draw recording", "BM_RecordDraws", StageACounter, true);
    PrintRatio(reporter, "Draw pipe, stage A", "BM_PipeDraws", StageACounter, true);
    PrintRatio(reporter, "Draw pipe, stage B", "BM_PipeDraws", StageBCounter, false);
    PrintRatio(reporter, "Prepared draws, stage A", "BM_PreparedDraws", StageACounter, true);
    PrintRatio(reporter, "Prepared draws, stage B", "BM_PreparedDraws", StageBCounter, false);
    PrintRatio(reporter, "Texture helper, stage A", "BM_HelperDraws", StageACounter, true);
    PrintRatio(reporter, "Texture helper, stage B", "BM_HelperDraws", StageBCounter, false);
    benchmark::Shutdown();
    return 0;
}
