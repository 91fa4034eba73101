// Decoding speed of the GCN decoder over a 64 KiB stream of mixed instructions, reported as
// instructions per second.

#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/decode.h"

namespace {

using namespace Shader::Gcn;

// Encodings as LLVM's assembler produces them for bonaire, one instruction per row.
const std::vector<std::vector<u32>> kInstructions = {
    {0xbe8003ffu, 0x12345678u},             // s_mov_b32 s0, 0x12345678
    {0x8001c391u},                          // s_add_u32 s1, 17, -3
    {0xc0820310u},                          // s_load_dwordx4 s[4:7], s[2:3], 0x10
    {0xc2020802u},                          // s_buffer_load_dword s4, s[8:11], s2
    {0x06020702u},                          // v_add_f32 v1, v2, v3
    {0xd2060a01u, 0x28020702u},             // v_add_f32_e64 v1, -v2, |v3| clamp mul:2
    {0xd2820001u, 0x040e0702u},             // v_mad_f32 v1, v2, v3, v4
    {0x40020702u, 0x40000000u},             // v_madmk_f32 v1, v2, 0x40000000, v3
    {0x7c020501u},                          // v_cmp_lt_f32 vcc, v1, v2
    {0xc8040d00u},                          // v_interp_p1_f32 v1, v0, attr3.y
    {0xd8380804u, 0x00030201u},             // ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
    {0xe03c500cu, 0x02020104u},             // buffer_load_dwordx3 v[1:3], v4, s[8:11], s2 ...
    {0xf0fc0f00u, 0x00820102u},             // image_sample_c_lz_o v[1:4], v[2:5], ...
    {0xf800180fu, 0x04030201u},             // exp mrt0 v1, v2, v3, v4 done vm
    {0xbf820005u},                          // s_branch 5
};

std::vector<u32> MakeStream() {
    constexpr std::size_t kWords = 64 * 1024 / 4;
    std::vector<u32> stream;
    for (std::size_t i = 0;; ++i) {
        const std::vector<u32>& inst = kInstructions[(i * 7) % kInstructions.size()];
        if (stream.size() + inst.size() > kWords) {
            break;
        }
        stream.insert(stream.end(), inst.begin(), inst.end());
    }
    return stream;
}

void BM_GcnDecode64KiB(benchmark::State& state) {
    const std::vector<u32> stream = MakeStream();
    GcnDecodeContext decoder;
    u64 instructions = 0;
    for (auto _ : state) {
        GcnCodeSlice slice{stream};
        while (!slice.atEnd()) {
            GcnInst inst = decoder.decodeInstruction(slice);
            benchmark::DoNotOptimize(inst);
            ++instructions;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GcnDecode64KiB);

} // namespace
