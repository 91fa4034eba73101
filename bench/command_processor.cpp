// A frame's draw command buffer of 5,000 draws with their register packets, walked by the command
// processor into a rasterizer that does nothing; compared with a loop that only steps the same
// packet headers. The walk should take at most 10% of a 16.7 ms frame.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "video_core/amdgpu/corvane.h"

namespace {

using namespace AmdGpu;

// Times the command processor's walk over a synthetic frame of draw packets and sets it against
// the bare cost of stepping over the packet headers. Both benchmarks read the same packet stream,
// which is built once and then kept. The walk goes through a Corvane with a rasterizer whose
// methods do nothing, so drawing work stays out of the figure. From the measured times main
// derives the cost per draw, the share of a frame and the ratio to header stepping.
constexpr u32 kDraws = 5000;
constexpr double kFrameNs = 16.7e6;

// Discards the work it is given: the callbacks passed to RunInOrder and SignalAfterHostCopies are
// not called, although RunInOrder reports success. The written and consumed pipe positions are
// both 0 and so always equal, and no prepared draws are offered.
class NullRasterizer final : public RasterizerInterface {
public:
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {}
    void DrawIndirect(bool, u64, u32, u32, u32, u64, u16, u16) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(u64, u32, u32) override {}
    void FillBuffer(u64, u32, u32, bool) override {}
    void CopyBuffer(u64, u64, u32, bool, bool) override {}
    u32 ReadDataFromGds(u32) override {
        return 0;
    }
    void NotePendingGpuWrite(u64, u64) override {}
    void ProcessDownloadImages() override {}
    bool RunInOrder(InOrderCallback, const void*, u32, u64) override {
        return true;
    }
    void DrainDrawPipe(u32, u32, const char*) override {}
    bool HasDrawPipe() const override {
        return true;
    }
    u64 PipeWritePosition() const override {
        return 0;
    }
    u64 PipeConsumedPosition() const override {
        return 0;
    }
    bool OnRecordingThread() const override {
        return false;
    }
    void OnSubmit() override {}
    void Flush() override {}
    void Finish() override {}
    void RetireSubmission() override {}
    void WaitHostCopies() override {}
    void WaitDeferredSignals() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void>) override {}
    bool MarkersEnabled() const override {
        return false;
    }
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    bool HasDrawPreparation() const override {
        return false;
    }
    std::shared_ptr<Vulkan::PreparedSubmission> BuildPrepared(std::span<const u32>) override {
        return nullptr;
    }
    void EnqueuePrepared(u64, std::shared_ptr<Vulkan::PreparedSubmission>) override {}
    void BeginSubmission(u64, const Regs&, u64) override {}
    const Vulkan::PreparedDraw* NextDraw() override {
        return nullptr;
    }
    void EndSubmission() override {}
};

// Appends one type 3 packet. The header's count field is the number of body words minus one, so
// the body must not be empty, or the count would wrap. The body {36, 2} gives a count of 1 and
// three words in the stream.
void Add(std::vector<u32>& dcb, PM4ItOpcode opcode, std::initializer_list<u32> body) {
    dcb.push_back(PM4Type3Header(opcode, static_cast<u32>(body.size()) - 1));
    dcb.insert(dcb.end(), body);
}

// Per draw: blend and depth state, vertex user data and the draw itself.
const std::vector<u32>& FrameDcb() {
    static const std::vector<u32> dcb = [] {
        std::vector<u32> words;
        // One draw takes 6 + 3 + 6 + 3 = 18 words in four packets, so the frame has 90,000 words
        // and 20,000 packets. The values depend on i, so register contents change from draw to
        // draw.
        for (u32 i = 0; i < kDraws; ++i) {
            Add(words, PM4ItOpcode::SetContextReg, {0x1E0, i, 0, 0, 0});
            Add(words, PM4ItOpcode::SetContextReg, {0x200, 0x70 + (i & 1)});
            Add(words, PM4ItOpcode::SetShReg, {0x4C, i, i + 1, 0x100, 0x200});
            Add(words, PM4ItOpcode::DrawIndexAuto, {36, 2});
        }
        return words;
    }();
    return dcb;
}

void BM_ProcessGraphics(benchmark::State& state) {
    Corvane corvane;
    NullRasterizer rasterizer;
    corvane.attached_rasterizer = &rasterizer;
    const auto& dcb = FrameDcb();
    for (auto _ : state) {
        // Only a view of the words is passed; the static vector behind it outlives the submission.
        corvane.SubmitGfx({dcb.data(), dcb.size()}, {});
        // Spinning until the processor is idle makes an iteration cover the whole walk and not
        // just the hand-over.
        while (!corvane.IsGpuIdle()) {
        }
    }
    // rasterizer is declared after corvane and destroyed before it, so the pointer is cleared
    // while it is still valid.
    corvane.attached_rasterizer = nullptr;
    // The rate is draws per second; inverting it turns it into time per draw.
    state.counters["ns_per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDraws,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall-clock time also counts work done off the benchmark thread. It adds "/real_time" to the
// benchmark's name, and main looks the results up under that name.
BENCHMARK(BM_ProcessGraphics)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StepHeaders(benchmark::State& state) {
    const auto& dcb = FrameDcb();
    for (auto _ : state) {
        u64 packets = 0;
        for (std::size_t at = 0; at < dcb.size(); ++packets) {
            // NumWords has to cover the header as well as the body, or the next step would land
            // inside a packet; the loop ends when the sum reaches the end of the stream.
            at += PM4Header{dcb[at]}.NumWords();
        }
        benchmark::DoNotOptimize(packets);
    }
}
BENCHMARK(BM_StepHeaders)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto walk = reporter.Time("BM_ProcessGraphics/real_time"); walk.Valid()) {
        // Adjusted times are in the benchmark's unit, microseconds.
        std::vector<double> per_draw;
        std::vector<double> of_frame;
        for (const double us : walk.values) {
            // A walk of 1,000 us is 200 ns per draw and about 5.99% of the frame.
            per_draw.push_back(us * 1e3 / kDraws);
            of_frame.push_back(100.0 * us * 1e3 / kFrameNs);
        }
        std::printf("ns per draw: %s; share of a 16.7 ms frame: %s (target at most 10%%)\n",
                    Bench::Spread::Of(per_draw).Text("%.1f").c_str(),
                    Bench::Spread::Of(of_frame).Text("%.2f", "%").c_str());
    }
    if (const auto ratio =
            reporter.Ratio("BM_ProcessGraphics/real_time", "BM_StepHeaders/real_time");
        ratio.Valid()) {
        std::printf("walk / header stepping: %s\n", ratio.Text("%.1f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
