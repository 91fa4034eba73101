// One frame of object-motion bookkeeping (the frame change and 3,000 draws, a third of them
// repeating an earlier description) on the generation-stamped maps, against the same logic over
// standard hash maps cleared every frame.
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

using Vulkan::Motion::Draw;
using Vulkan::Motion::History;

// Times the per-frame matching of draws to their placement in the previous frame, once with the
// renderer's History and once with a reference version on standard hash maps. RunFrames drives
// both through the same two calls: NextFrame opens a frame, then Prepare runs for each draw in
// order. Both get the same draw list and the same budget, so the time ratio that main prints
// reflects the bookkeeping alone.
constexpr u32 kDraws = 3000;
constexpr u32 kBudget = 4194304;

// Draws 1 and 2 are equal, as are 4 and 5, which leaves 2,000 distinct descriptions among the
// 3,000 draws. motion_key alone already tells the distinct ones apart.
std::vector<Draw> FrameDraws() {
    std::vector<Draw> draws;
    for (u32 i = 0; i < kDraws; ++i) {
        const u32 n = i % 3 == 2 ? i - 1 : i; // every third draw repeats the one before
        draws.push_back({.vertex_hash = 0x1234'5678'0000ull + n % 97,
                         .motion_key = 0xABCD'0000ull + n,
                         .index_address = 0x2'0000'0000ull + n * 0x1000ull,
                         .index_hash = n * 0x9E37ull,
                         .num_indices = 36 + n % 500,
                         .num_instances = 1,
                         .instance_offset = 0,
                         .first_vertex = n % 64,
                         .vertex_count = 24 + n % 300});
    }
    return draws;
}

// The same bookkeeping over standard maps.
struct StdHistory {
    std::unordered_map<History::Key, u32, History::Hash> previous_draws;
    std::unordered_map<History::Key, u32, History::Hash> current_draws;
    std::unordered_map<History::Key, u32, History::Hash> occurrences;
    u32 used = 0;
    u64 frame = 0;

    void NextFrame() {
        // The swap must come before the clear: the frame just ended becomes the previous one, and
        // the map emptied is the one from two frames back.
        std::swap(previous_draws, current_draws);
        current_draws.clear();
        occurrences.clear();
        ++frame;
        used = 0;
    }
    History::Placement Prepare(const Draw& d) {
        History::Key key{d.vertex_hash,     d.motion_key,  d.index_address,
                         d.index_hash,      d.num_indices, d.num_instances,
                         d.instance_offset, d.first_vertex, d.vertex_count,
                         0};
        // The counter is looked up while the key's occurrence is still 0, so equal descriptions
        // share it. The first then gets occurrence 0 and a repeat gets 1, which keeps them apart
        // in the two draw maps.
        key.occurrence = occurrences[key]++;
        // Widened before multiplying, so that a large instanced draw cannot overflow 32 bits.
        const u64 n = u64{d.num_instances} * d.vertex_count;
        History::Placement p{0, 0, d.vertex_count, d.num_instances, d.first_vertex,
                             d.instance_offset};
        // previous_base stays 0 when the draw was absent from the last frame; stored bases start
        // at 1, so 0 is free to mean none.
        if (const auto it = previous_draws.find(key); it != previous_draws.end()) {
            p.previous_base = it->second;
        }
        // used never exceeds the budget, so the subtraction cannot wrap. A draw that does not fit
        // keeps current_base 0 and is not stored, so the next frame finds no previous placement
        // for it; a smaller draw after it may still fit.
        if (n <= u64{kBudget} - used) {
            // Odd and even frames use separate halves, so a frame does not overwrite the
            // placements of the one before. In frame 1 the first draw gets 4194305 and, with its
            // 24 vertices, the second gets 4194329; in frame 2 the first draw gets 1.
            p.current_base = used + 1 + ((frame & 1) != 0 ? kBudget : 0);
            used += static_cast<u32>(n);
            current_draws.try_emplace(key, p.current_base);
        }
        return p;
    }
};

template <typename Bookkeeping>
void RunFrames(benchmark::State& state, Bookkeeping& history) {
    // The list is built outside the timing and repeated for each frame, so from the second frame
    // on the draws find their predecessors.
    const std::vector<Draw> draws = FrameDraws();
    for (auto _ : state) {
        history.NextFrame();
        for (const Draw& draw : draws) {
            benchmark::DoNotOptimize(history.Prepare(draw));
        }
    }
}

void BM_FlatMaps(benchmark::State& state) {
    History history{kBudget};
    RunFrames(state, history);
}
BENCHMARK(BM_FlatMaps);

void BM_StandardMaps(benchmark::State& state) {
    StdHistory history;
    RunFrames(state, history);
}
BENCHMARK(BM_StandardMaps);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // CPU time as well: on a shared machine the wall clock also counts the waits for a core.
    if (const auto ratio = reporter.Ratio("BM_FlatMaps", "BM_StandardMaps"); ratio.Valid()) {
        std::printf("flat maps / standard maps per frame: %s (target <= 0.5)\n",
                    ratio.Text("%.2f").c_str());
    }
    if (const auto ratio = reporter.CpuRatio("BM_FlatMaps", "BM_StandardMaps"); ratio.Valid()) {
        std::printf("flat maps / standard maps per frame, CPU time: %s (target <= 0.5)\n",
                    ratio.Text("%.2f").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
