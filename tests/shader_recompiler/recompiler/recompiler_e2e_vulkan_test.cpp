#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <barrier>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiled_barriers.h"
#include "compiled_programs.h"
#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/refusal.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"
#include "tests/shader_recompiler/support/crossed_loops_model.h"

// The compiled kernels' C, run on the host over plain arrays.
namespace Compiled {
struct v4i {
    u32* words;
};
#define LOAD(b, i) ((b).words[(i)])
#define LOADF(b, i) std::bit_cast<float>((b).words[(i)])
#define STORE(b, i, v) ((b).words[(i)] = static_cast<u32>(v))
#define STOREF(b, i, v) ((b).words[(i)] = std::bit_cast<u32>(static_cast<float>(v)))
#include "compiled_programs.c"
#undef LOADF
#undef STOREF

// The same with one thread per invocation, which meet at the barriers.
namespace CompiledBarriers {
using Compiled::v4i;
thread_local std::barrier<>* workgroup_barrier;
#define BARRIER() workgroup_barrier->arrive_and_wait()
#define WORKGROUP_MEMORY(decl) static decl
#include "compiled_barriers.c"
#undef BARRIER
#undef WORKGROUP_MEMORY
} // namespace CompiledBarriers
#undef LOAD
#undef STORE
} // namespace Compiled

namespace Shader {
namespace {

using Backend::SPIRV::TestSupport::ComputeBuffer;
using Backend::SPIRV::TestSupport::VulkanCompute;

// A raw 32-bit buffer descriptor of `bytes` bytes.
std::array<u32, 4> BufferSharp(u64 base, u32 bytes) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFFFF, bytes, 0x00027FAC};
}

// A fixture program's code, what its translation works from, and its module.
struct TranslatedStage {
    TranslatedStage(std::span<const u32> code_, Info info_, RuntimeInfo runtime_)
        : code{code_}, info{std::move(info_)}, runtime{runtime_} {}
    TranslatedStage(std::string_view name, Info info_, RuntimeInfo runtime_)
        : TranslatedStage{::FindFixture(k_e2e_programs, name), std::move(info_), runtime_} {}

    void Translate(Backend::Bindings& bindings) {
        IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
        spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    }

    std::span<const u32> code;
    Pools pools;
    Info info;
    RuntimeInfo runtime;
    Profile profile;
    std::vector<u32> spirv;
};

struct ComputeKernel : TranslatedStage {
    // s[0:3] input V#, s[4:7] output V#, then `extra_user_data` from s8 (at most 8 words);
    // `pointer`, when given, replaces s[0:1] with a table address.
    ComputeKernel(std::string_view name, u32 workgroup_x, u32 in_bytes, u32 out_bytes,
                  std::span<const u32> extra_user_data = {}, const void* pointer = nullptr)
        : ComputeKernel{::FindFixture(k_e2e_programs, name), workgroup_x, in_bytes, out_bytes,
                        extra_user_data, pointer} {}
    // `workgroup_id`: the workgroup's number follows the user data, as compiled kernels take it.
    ComputeKernel(std::span<const u32> code_, u32 workgroup_x, u32 in_bytes, u32 out_bytes,
                  std::span<const u32> extra_user_data = {}, const void* pointer = nullptr,
                  bool workgroup_id = false)
        : TranslatedStage{code_, Info{}, RuntimeInfo{SwStage::Compute, HwStage::Compute}} {
        const auto in = BufferSharp(0x10000, in_bytes);
        const auto out = BufferSharp(0x20000, out_bytes);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        EXPECT_LE(extra_user_data.size(), 8u);
        std::copy_n(extra_user_data.begin(), std::min<size_t>(extra_user_data.size(), 8),
                    user_data.begin() + 8);
        if (pointer != nullptr) {
            const u64 address = reinterpret_cast<u64>(pointer);
            user_data[0] = static_cast<u32>(address);
            user_data[1] = static_cast<u32>(address >> 32);
        }
        info = Info{HwStage::Compute, SwStage::Compute, 0xE2E, user_data};
        runtime.num_user_data = 8 + static_cast<u32>(std::min<size_t>(extra_user_data.size(), 8));
        runtime.cs_info.workgroup_size = {workgroup_x, 1, 1};
        runtime.cs_info.tgid_enable = {static_cast<u8>(workgroup_id), 0, 0};
        runtime.cs_info.shared_memory_size = std::max(64u, workgroup_x) * 4;
        profile.subgroup_size = VulkanCompute::Get().SubgroupSize();
        profile.max_shared_memory_size = 32768;
        profile.supports_float64 = true;
        Backend::Bindings bindings{};
        Translate(bindings);
    }

    std::array<u32, 16> user_data{};
};

class RecompilerE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VulkanCompute::Get().Error(), "");
    }

    // Runs the kernel over `input` and returns the output buffer's words.
    std::vector<u32> Run(ComputeKernel& kernel, const std::vector<u32>& input, u32 out_words,
                         u32 groups = 1) {
        EXPECT_EQ(Backend::SPIRV::TestSupport::Validate(kernel.spirv), "");
        std::vector<ComputeBuffer> buffers;
        for (const BufferResource& buffer : kernel.info.buffers) {
            // Records come in discovery order; the input is the one never written.
            buffers.push_back(buffer.is_written ? ComputeBuffer::Zeroed<u32>(out_words)
                                                : ComputeBuffer::Of<u32>(input));
        }
        // User data the program reads at run time: the used registers in order, from byte 16.
        std::array<u8, 128> push{};
        u32 offset = 16;
        for (u32 r = 0; r < 32; ++r) {
            if ((kernel.info.ud_mask >> r) & 1) {
                std::memcpy(push.data() + offset, &kernel.user_data[r % 16], 4);
                offset += 4;
            }
        }
        const std::string error = VulkanCompute::Get().Run(kernel.spirv, buffers, push, groups);
        EXPECT_EQ(error, "");
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (kernel.info.buffers[i].is_written) {
                return buffers[i].As<u32>();
            }
        }
        ADD_FAILURE() << "no written buffer";
        return {};
    }
};

std::vector<u32> Inputs(u32 count) {
    std::vector<u32> values(count);
    for (u32 i = 0; i < count; ++i) {
        values[i] = i * 37 % 101 + i;
    }
    return values;
}

TEST_F(RecompilerE2E, IntegerAndFloatArithmetic) {
    ComputeKernel kernel{"arith", 64, 256, 512};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 128);
    ASSERT_EQ(out.size(), 128u);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], in[i] * 3 + 7) << i;
        EXPECT_EQ(std::bit_cast<f32>(out[64 + i]), static_cast<f32>(in[i]) * 0.5f + 1.0f) << i;
    }
}

TEST_F(RecompilerE2E, LoopWithDataDependentBreak) {
    ComputeKernel kernel{"loop_break", 64, 256, 256};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 64);
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 64; ++i) {
        u32 n = in[i];
        u32 iterations = 0;
        while (n > 10 && (n & 7) != 0) {
            n -= 3;
            ++iterations;
        }
        EXPECT_EQ(out[i], iterations * 1000 + n) << i;
    }
}

// A loop back to the first instruction runs its set-up once, ahead of the loop.
TEST_F(RecompilerE2E, LoopFromTheFirstInstruction) {
    const std::array<u32, 2> start{0, 1}; // s8, s9
    ComputeKernel kernel{"loop_at_start", 64, 256, 256, start};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 64);
    ASSERT_EQ(out.size(), 64u);
    u32 count = start[0];
    u32 sum = start[1];
    do {
        ++count;
        sum = sum * 3 + count;
    } while (count < 5);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], in[i] * count + sum + i * count) << i;
    }
}

// Scalar loops whose exits cross (the innermost goes back to the outermost head), run for a few
// bounds with one module.
TEST_F(RecompilerE2E, CrossedLoopExits) {
    ComputeKernel kernel{"crossed_loops", 64, 256, 256, std::array<u32, 3>{}};
    const std::vector<u32> in = Inputs(64);
    for (const auto& [a, b, c] :
         {std::tuple{0u, 0u, 0u}, {3u, 2u, 4u}, {5u, 1u, 3u}, {2u, 4u, 1u}}) {
        kernel.user_data[8] = a;
        kernel.user_data[9] = b;
        kernel.user_data[10] = c;
        const Shader::Test::CrossedLoops model = Shader::Test::CrossedLoopsModel(a, b, c);
        const std::vector<u32> out = Run(kernel, in, 64);
        ASSERT_EQ(out.size(), 64u);
        for (u32 lane = 0; lane < 64; ++lane) {
            EXPECT_EQ(out[lane], in[lane] + model.counts + model.hash)
                << a << " " << b << " " << c << " " << lane;
        }
    }
}

TEST_F(RecompilerE2E, LdsWithBarrier) {
    ComputeKernel kernel{"lds_barrier", 64, 256, 256};
    const std::vector<u32> in = Inputs(64);
    const std::vector<u32> out = Run(kernel, in, 64);
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], in[63 - i]) << i;
    }
}

TEST_F(RecompilerE2E, Wave64BallotInA256InvocationWorkgroup) {
    ComputeKernel kernel{"ballot", 256, 1024, 2048};
    std::vector<u32> in = Inputs(256);
    const std::vector<u32> out = Run(kernel, in, 512);
    ASSERT_EQ(out.size(), 512u);
    for (u32 wave = 0; wave < 4; ++wave) {
        u64 expected = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            expected |= u64{in[wave * 64 + lane] & 1} << lane;
        }
        for (u32 lane = 0; lane < 64; ++lane) {
            const u32 i = wave * 64 + lane;
            EXPECT_EQ(out[2 * i], static_cast<u32>(expected)) << i;
            EXPECT_EQ(out[2 * i + 1], static_cast<u32>(expected >> 32)) << i;
        }
    }
}

namespace {

u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

bool IsNanHalf(u32 h) {
    return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
}

// The half nearest to x toward zero, found among every finite half.
u32 HalfTowardZeroRef(f32 x) {
    const u32 sign = (Bits(x) >> 16) & 0x8000;
    if (std::isnan(x)) {
        return sign | 0x7E00;
    }
    if (std::isinf(x)) {
        return sign | 0x7C00;
    }
    const f64 magnitude = std::fabs(static_cast<f64>(x));
    const auto value = [](u32 h) {
        const u32 e = h >> 10;
        const u32 m = h & 0x3FF;
        return e == 0 ? std::ldexp(static_cast<f64>(m), -24)
                      : std::ldexp(static_cast<f64>(m | 0x400), static_cast<int>(e) - 25);
    };
    u32 low = 0;
    u32 high = 0x7BFF;
    while (low < high) {
        const u32 mid = (low + high + 1) / 2;
        if (value(mid) <= magnitude) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return sign | low;
}

// The GCN class number of a float from its sign, exponent-all-ones/zero and fraction bits.
u32 ClassOf(bool negative, bool top, bool bottom, bool fraction, bool quiet) {
    if (top) {
        return fraction ? (quiet ? 1 : 0) : (negative ? 2 : 9);
    }
    if (bottom) {
        return fraction ? (negative ? 4 : 7) : (negative ? 5 : 6);
    }
    return negative ? 3 : 8;
}

u32 ClassOf32(u32 x) {
    const u32 e = (x >> 23) & 0xFF;
    return ClassOf(x >> 31, e == 0xFF, e == 0, (x & 0x7FFFFF) != 0, (x & 0x400000) != 0);
}

u32 ClassOf64(u64 x) {
    const u64 e = (x >> 52) & 0x7FF;
    return ClassOf(x >> 63, e == 0x7FF, e == 0, (x & 0xFFFFFFFFFFFFFull) != 0,
                   (x & 0x8000000000000ull) != 0);
}

} // namespace

// Single-lane results against the hardware's rules, on the edges of each operation.
TEST_F(RecompilerE2E, SingleLaneEdgeResults) {
    const std::vector<u32> a_edges{
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001, 0xFFC00000,
        0x00000001, 0x007FFFFF, 0x80000010, Bits(1.0f), Bits(-1.0f), Bits(0.5f), Bits(1e30f),
        Bits(-1e30f), Bits(65504.0f), 0x477FEFFF, Bits(65520.0f), Bits(65536.0f),
        Bits(-65520.0f), 0x38800000, 0x387FFFFF, 0x33800000, 0x33000000, 0x33C00000,
        Bits(-1e-10f), Bits(1e-10f), 0x3F7FFFFF, 0xBF7FFFFF, Bits(1.5f), Bits(-1.5f),
        Bits(100.25f), Bits(-100.75f), Bits(3.4e38f), Bits(8388607.5f), Bits(-8388607.5f),
        Bits(0.1f), Bits(-0.1f), Bits(2.0f), 0x3F800001, 0x387FE000, 0xB87FF000, 0x3A7FF000};
    const std::vector<std::pair<u32, u32>> double_edges{
        {0x7FF00000, 0}, {0xFFF00000, 0}, {0x7FF80000, 0}, {0x7FF00000, 1}, {0, 0},
        {0x80000000, 0}, {0, 1}, {0x800FFFFF, 0xFFFFFFFF}, {0x3FF00000, 0}, {0xBFF00000, 0},
        {0x3FEFFFFF, 0xFFFFFFFF}, {0xBBF00000, 0}, {0xC0590000, 0x1}, {0x40934A45, 0x6D5CFAAD}};
    std::vector<u32> in(256);
    for (u32 i = 0; i < 64; ++i) {
        in[i] = i < a_edges.size() ? a_edges[i] : i * 0x9E3779B9u;
        in[64 + i] = (i < a_edges.size() ? a_edges[(i * 7 + 3) % a_edges.size()] : i * 0x85EBCA6Bu) ^
                     (i * 0x2D5u & 0x3FF);
        const auto& d = double_edges[i % double_edges.size()];
        in[192 + i] = i < 2 * double_edges.size() ? d.first : i * 0xC2B2AE35u;
        in[128 + i] = i < 2 * double_edges.size() ? d.second : i * 0x27D4EB2Fu;
    }
    ComputeKernel kernel{"single_lane", 64, 1024, 20 * 256};
    const std::vector<u32> out = Run(kernel, in, 20 * 64);
    ASSERT_EQ(out.size(), 20u * 64);

    const auto is_nan32 = [](u32 v) { return std::isnan(std::bit_cast<f32>(v)); };
    const auto is_nan64 = [](u64 v) { return std::isnan(std::bit_cast<f64>(v)); };
    for (u32 i = 0; i < 64; ++i) {
        const u32 a = in[i];
        const u32 b = in[64 + i];
        const u64 d = u64{in[192 + i]} << 32 | in[128 + i];
        const f32 fa = std::bit_cast<f32>(a);
        const f64 fd = std::bit_cast<f64>(d);
        const auto at = [&](u32 k) { return out[k * 64 + i]; };
        const std::string where = fmt::format("lane {} a={:#x} b={:#x} d={:#x}", i, a, b, d);

        const u32 pk = at(0);
        const u32 lo = HalfTowardZeroRef(fa);
        const u32 hi = HalfTowardZeroRef(std::bit_cast<f32>(b));
        EXPECT_TRUE(IsNanHalf(lo) ? IsNanHalf(pk & 0xFFFF) : (pk & 0xFFFF) == lo) << where;
        EXPECT_TRUE(IsNanHalf(hi) ? IsNanHalf(pk >> 16) : (pk >> 16) == hi) << where;

        const u32 mask = b & 0x3FF;
        EXPECT_EQ(at(1), (0x207u >> ClassOf32(a)) & 1) << where;
        EXPECT_EQ(at(2), (0x60u >> ClassOf32(a)) & 1) << where;
        EXPECT_EQ(at(3), (60u >> ClassOf32(a)) & 1) << where;
        EXPECT_EQ(at(4), (mask >> ClassOf32(a)) & 1) << where;
        EXPECT_EQ(at(5), (mask >> ClassOf64(d)) & 1) << where;
        EXPECT_EQ(at(6), (mask >> ClassOf32(a)) & 1) << where;

        const bool special32 = std::isnan(fa) || std::isinf(fa);
        int exp32 = 0;
        const f32 mant32 = special32 ? fa : std::frexp(fa, &exp32);
        EXPECT_EQ(at(7), static_cast<u32>(exp32)) << where;
        EXPECT_TRUE(special32 && std::isnan(fa) ? is_nan32(at(8)) : at(8) == Bits(mant32))
            << where << " got " << std::hex << at(8);
        f32 fract32 = fa - std::floor(fa);
        fract32 = fract32 >= 1.0f ? std::bit_cast<f32>(0x3F7FFFFFu) : fract32;
        EXPECT_TRUE(std::isnan(fract32) ? is_nan32(at(9)) : at(9) == Bits(fract32))
            << where << " got " << std::hex << at(9);

        const bool special64 = std::isnan(fd) || std::isinf(fd);
        int exp64 = 0;
        const f64 mant64 = special64 ? fd : std::frexp(fd, &exp64);
        EXPECT_EQ(at(10), static_cast<u32>(exp64)) << where;
        const u64 got_mant64 = u64{at(12)} << 32 | at(11);
        EXPECT_TRUE(std::isnan(fd) ? is_nan64(got_mant64)
                                   : got_mant64 == std::bit_cast<u64>(mant64))
            << where << " got " << std::hex << got_mant64;
        f64 fract64 = fd - std::floor(fd);
        fract64 = fract64 >= 1.0 ? std::bit_cast<f64>(u64{0x3FEFFFFFFFFFFFFF}) : fract64;
        const u64 got_fract64 = u64{at(14)} << 32 | at(13);
        EXPECT_TRUE(std::isnan(fract64) ? is_nan64(got_fract64)
                                        : got_fract64 == std::bit_cast<u64>(fract64))
            << where << " got " << std::hex << got_fract64;

        const s32 nibble = static_cast<s32>(b << 28) >> 28;
        EXPECT_EQ(std::bit_cast<f32>(at(15)), static_cast<f32>(nibble) / 16.0f) << where;

        EXPECT_EQ(at(16), 0x2u) << where;
        EXPECT_EQ(at(17), 0x2u) << where;
        EXPECT_EQ(at(18), 0xFFFFFFFBu) << where;
        EXPECT_EQ(at(19), 0x7FFFFFFFu) << where;
    }
}

// Inputs whose bit 8 picks scattered lanes of every wave (never lane 0, always some).
std::vector<u32> ScatteredInputs(u32 count) {
    std::vector<u32> in(count);
    for (u32 i = 0; i < count; ++i) {
        const u32 lane = i % 64;
        const bool picked = lane != 0 && lane * 7 % 5 < 2;
        in[i] = (i * 0x9E3779B9u ^ i >> 3) & ~0x100u;
        in[i] |= picked ? 0x100u : 0u;
    }
    return in;
}

// Every cross-lane operation against a 64-lane wave with EXEC, with all lanes and with
// scattered lanes inside an S_AND_SAVEEXEC_B64 region, in workgroups of one and of four waves.
// Swizzles: quad permute, xor 1, swap 16, broadcast in 32, quad broadcast, swap 8, broadcast
// in 16.
TEST_F(RecompilerE2E, CrossLaneOperationsMatchA64LaneWave) {
    for (const u32 size : {64u, 256u}) {
        for (const u32 all : {1u, 0u}) {
            const std::array<u32, 2> extra{all, size};
            ComputeKernel kernel{"lanes", size, size * 4, 15 * size * 4, extra};
            const std::vector<u32> in = ScatteredInputs(size);
            const std::vector<u32> out = Run(kernel, in, 15 * size);
            ASSERT_EQ(out.size(), 15u * size);
            for (u32 wave = 0; wave < size / 64; ++wave) {
                const auto a = [&](u32 lane) { return in[wave * 64 + (lane & 63)]; };
                u64 exec = 0;
                for (u32 l = 0; l < 64; ++l) {
                    exec |= u64{(all | a(l) >> 8) & 1} << l;
                }
                const u32 first = static_cast<u32>(std::countr_zero(exec));
                const u32 s10 = a(first);
                const u32 s12 = a(a(first) & 63);
                u64 ballot = 0;
                for (u32 l = 0; l < 64; ++l) {
                    ballot |= u64{(exec >> l) & a(l) & 1} << l;
                }
                for (u32 l = 0; l < 64; ++l) {
                    const u32 i = wave * 64 + l;
                    const bool active = (exec >> l) & 1;
                    const auto at = [&](u32 k) { return out[k * size + i]; };
                    const auto lane_value = [&](u32 v) { return active ? v : 0xFFFFFFFFu; };
                    const std::string where = fmt::format("size {} all {} lane {}", size, all, i);
                    EXPECT_EQ(at(0), lane_value(a((l & ~3u) | (0xB1u >> (2 * (l & 3)) & 3))))
                        << where;
                    EXPECT_EQ(at(1), lane_value(a(l ^ 1))) << where;
                    EXPECT_EQ(at(2), lane_value(a(l ^ 16))) << where;
                    EXPECT_EQ(at(3), lane_value(a((l & 32) | 5))) << where;
                    EXPECT_EQ(at(4), lane_value(a((l & ~3u) | 2))) << where;
                    const u64 below = ballot & ((u64{1} << l) - 1);
                    EXPECT_EQ(at(5), lane_value(static_cast<u32>(std::popcount(below)))) << where;
                    const u32 written = l == 37 ? s12 : l == 5 ? s10 : l == 45 ? 7u : 0x5555u;
                    EXPECT_EQ(at(6), written) << where;
                    EXPECT_EQ(at(7), s10) << where;
                    EXPECT_EQ(at(8), s12) << where;
                    EXPECT_EQ(at(9), static_cast<u32>(ballot)) << where;
                    EXPECT_EQ(at(10), static_cast<u32>(ballot >> 32)) << where;
                    EXPECT_EQ(at(11), static_cast<u32>(std::popcount(ballot))) << where;
                    EXPECT_EQ(at(12), ballot == 0 ? 0xFFFFFFFFu
                                                  : static_cast<u32>(std::countr_zero(ballot)))
                        << where;
                    EXPECT_EQ(at(13), lane_value(a(l ^ 8))) << where;
                    EXPECT_EQ(at(14), lane_value(a((l & ~15u) | 3))) << where;
                }
            }
        }
    }
}

// Cross-lane operations inside a loop whose trip count differs per lane.
TEST_F(RecompilerE2E, CrossLaneOperationsInAPerLaneLoop) {
    for (const u32 size : {64u, 256u}) {
        const std::array<u32, 2> extra{0, size};
        ComputeKernel kernel{"lane_loop", size, size * 4, 2 * size * 4, extra};
        const std::vector<u32> in = ScatteredInputs(size);
        const std::vector<u32> out = Run(kernel, in, 2 * size);
        ASSERT_EQ(out.size(), 2u * size);
        for (u32 wave = 0; wave < size / 64; ++wave) {
            std::array<u32, 64> left{};
            std::array<u32, 64> first_sum{};
            std::array<u32, 64> odd_sum{};
            u64 exec = ~u64{0};
            while (exec != 0) {
                const u32 first = static_cast<u32>(std::countr_zero(exec));
                u32 odd = 0;
                for (u32 l = 0; l < 64; ++l) {
                    odd += ((exec >> l) & in[wave * 64 + l] & 1) != 0;
                }
                for (u32 l = 0; l < 64; ++l) {
                    if (((exec >> l) & 1) == 0) {
                        continue;
                    }
                    first_sum[l] += in[wave * 64 + first];
                    odd_sum[l] += odd;
                    if (++left[l] > (in[wave * 64 + l] & 3)) {
                        exec &= ~(u64{1} << l);
                    }
                }
            }
            for (u32 l = 0; l < 64; ++l) {
                const u32 i = wave * 64 + l;
                EXPECT_EQ(out[i], first_sum[l]) << "size " << size << " lane " << i;
                EXPECT_EQ(out[size + i], odd_sum[l]) << "size " << size << " lane " << i;
            }
        }
    }
}

// The append pattern: one lane reserves the wave's slots, every lane writes at base + rank.
TEST_F(RecompilerE2E, AppendListKeepsEveryEntry) {
    for (const u32 size : {64u, 256u}) {
        ComputeKernel kernel{"append", size, size * 4, (size + 1) * 4};
        const std::vector<u32> in = ScatteredInputs(size);
        const std::vector<u32> out = Run(kernel, in, size + 1);
        ASSERT_EQ(out.size(), size + 1);
        std::vector<u32> expected;
        for (const u32 v : in) {
            if (v & 1) {
                expected.push_back(v);
            }
        }
        ASSERT_EQ(out[0], expected.size()) << size;
        std::vector<u32> got(out.begin() + 1, out.begin() + 1 + expected.size());
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << size;
    }
}

// Guest branches on EXEC, SCC and VCC taken by some waves of a workgroup and not by others:
// each wave keeps its own scalar state and runs only the code the hardware runs for it.
TEST_F(RecompilerE2E, WaveBranchesThatDifferBetweenWaves) {
    for (const u32 size : {64u, 256u}) {
        const std::array<u32, 2> extra{0, size};
        ComputeKernel kernel{"wave_branches", size, size * 4, 9 * size * 4, extra};
        std::vector<u32> in = ScatteredInputs(size);
        for (u32 i = 0; i < size; ++i) {
            // Wave 3 never has bit 9; the others have it in some lanes only.
            in[i] = (i / 64 == 3 || i % 3 != 0) ? in[i] & ~0x200u : in[i] | 0x200u;
        }
        const std::vector<u32> out = Run(kernel, in, 9 * size);
        ASSERT_EQ(out.size(), 9u * size);
        for (u32 w = 0; w < size / 64; ++w) {
            const auto a = [&](u32 lane) { return in[w * 64 + lane]; };
            u64 exec = 0;
            u64 odd = 0;
            u64 vcc = 0;
            for (u32 l = 0; l < 64; ++l) {
                exec |= u64{w != 1 && (a(l) & 0x100) != 0} << l;
                odd |= u64{a(l) & 1} << l;
                vcc |= u64{(a(l) & 0x200) != 0} << l;
            }
            const u32 s21 = exec != 0 ? 1 : 0;
            const u32 s22 = exec != 0 ? a(static_cast<u32>(std::countr_zero(exec))) : 0;
            const u32 s23 = w == 2 ? 0 : static_cast<u32>(std::popcount(odd)) + 100;
            const u32 s24 = vcc != 0 ? a(63) : 0;
            // Lanes 0 to w, read one per pass of the wave's loop.
            const u32 v12 = std::accumulate(in.begin() + w * 64, in.begin() + w * 65 + 1, 0u);
            for (u32 l = 0; l < 64; ++l) {
                const u32 i = w * 64 + l;
                const auto at = [&](u32 k) { return out[k * size + i]; };
                const std::string where = fmt::format("size {} wave {} lane {}", size, w, l);
                EXPECT_EQ(at(0), s21) << where;
                EXPECT_EQ(at(1), s22) << where;
                EXPECT_EQ(at(2), ((exec >> l) & 1) != 0 ? s22 : 0u) << where;
                EXPECT_EQ(at(3), s23) << where;
                EXPECT_EQ(at(4), s24) << where;
                EXPECT_EQ(at(5), vcc != 0 ? 1u : 0u) << where;
                EXPECT_EQ(at(6), v12) << where;
                EXPECT_EQ(at(7), w + 1) << where;
                EXPECT_EQ(at(8), l != 0 && (a(l - 1) & 4) != 0 ? 1u : 0u) << where;
            }
        }
    }
}

// An if/else on EXEC and a per-lane loop nested in a loop whose count differs between waves.
TEST_F(RecompilerE2E, NestedWaveAndLaneControlFlow) {
    for (const u32 size : {64u, 256u}) {
        const std::array<u32, 2> extra{0, size};
        ComputeKernel kernel{"wave_nesting", size, size * 4, 6 * size * 4, extra};
        const std::vector<u32> in = ScatteredInputs(size);
        const std::vector<u32> out = Run(kernel, in, 6 * size);
        ASSERT_EQ(out.size(), 6u * size);
        for (u32 w = 0; w < size / 64; ++w) {
            const auto a = [&](u32 lane) { return in[w * 64 + lane]; };
            u64 then_lanes = 0;
            for (u32 l = 0; l < 64; ++l) {
                then_lanes |= u64{w == 2 || (a(l) & 0x100) != 0} << l;
            }
            const u64 else_lanes = ~then_lanes;
            const auto first = [&](u64 mask) {
                return mask != 0 ? a(static_cast<u32>(std::countr_zero(mask))) : 0u;
            };
            // One pass of the inner loop's counts, as the per-lane loop test models it.
            std::array<u32, 64> odd_sum{};
            std::array<u32, 64> passes{};
            u64 exec = ~u64{0};
            while (exec != 0) {
                u32 odd = 0;
                for (u32 l = 0; l < 64; ++l) {
                    odd += ((exec >> l) & a(l) & 1) != 0;
                }
                for (u32 l = 0; l < 64; ++l) {
                    if (((exec >> l) & 1) != 0) {
                        odd_sum[l] += odd;
                        if (++passes[l] > (a(l) & 3)) {
                            exec &= ~(u64{1} << l);
                        }
                    }
                }
            }
            const u32 read_sum =
                std::accumulate(in.begin() + w * 64, in.begin() + w * 65 + 1, 0u);
            for (u32 l = 0; l < 64; ++l) {
                const u32 i = w * 64 + l;
                const auto at = [&](u32 k) { return out[k * size + i]; };
                const std::string where = fmt::format("size {} wave {} lane {}", size, w, l);
                const bool then_side = ((then_lanes >> l) & 1) != 0;
                EXPECT_EQ(at(0), then_side ? first(then_lanes) : first(else_lanes)) << where;
                EXPECT_EQ(at(1), first(then_lanes)) << where;
                EXPECT_EQ(at(2), first(else_lanes)) << where;
                EXPECT_EQ(at(3), (w + 1) * odd_sum[l]) << where;
                EXPECT_EQ(at(4), read_sum) << where;
                EXPECT_EQ(at(5), w + 1) << where;
            }
        }
    }
}

// A VCC branch goes one way for the whole wave, whether the wave is one host subgroup or several.
TEST_F(RecompilerE2E, VccBranchTestsTheWholeWave) {
    for (const u32 size : {VulkanCompute::Get().SubgroupSize(), 64u, 256u}) {
        ComputeKernel kernel{"vcc_branch", size, size * 4, size * 4};
        std::vector<u32> in = Inputs(size);
        for (u32 i = 0; i < size; ++i) {
            // Bit 9 in one lane of wave 0, in every third lane of wave 1, nowhere else.
            const bool set = i / 64 == 0 ? i == 5 : i / 64 == 1 && i % 3 == 0;
            in[i] = set ? in[i] | 0x200u : in[i] & ~0x200u;
        }
        const std::vector<u32> out = Run(kernel, in, size);
        ASSERT_EQ(out.size(), size);
        for (u32 i = 0; i < size; ++i) {
            EXPECT_EQ(out[i], i / 64 < 2 ? 1u : 0u) << "size " << size << " lane " << i;
        }
    }
}

// Lane moves with the lane in an SGPR where the guest wave fits one host subgroup.
TEST_F(RecompilerE2E, LaneMovesWithARegisterLaneInOneSubgroup) {
    const u32 size = VulkanCompute::Get().SubgroupSize();
    const std::array<u32, 2> extra{5, size};
    ComputeKernel kernel{"lane_moves", size, size * 4, 2 * size * 4, extra};
    const std::vector<u32> in = Inputs(size);
    const std::vector<u32> out = Run(kernel, in, 2 * size);
    ASSERT_EQ(out.size(), 2u * size);
    for (u32 i = 0; i < size; ++i) {
        EXPECT_EQ(out[i], i == 5 ? 7u : in[i]) << i;
        EXPECT_EQ(out[size + i], in[3]) << i;
    }
}

// A write of EXEC by any scalar instruction holds for every later instruction, with or without
// a branch after it: a region closed by OR, two regions in one block, an else made by XOR and
// put back by a move, a loop whose lanes leave one by one while its body narrows EXEC by AND.
// The loop's exit reads masks carried by the loop by each lane's bit, in code only some lanes
// run: a host subgroup narrower than the wave numbers such a mask's bits as the guest does.
TEST_F(RecompilerE2E, ExecWritesHoldForEveryLaterInstruction) {
    const std::vector<u32> in = Inputs(64);
    struct Case {
        const char* program;
        u32 out_words;
        // The 64-lane wave's result: word k * 64 + lane for input x.
        u32 (*model)(u32 x, u32 k);
    };
    const Case cases[] = {
        {"exec_or_join", 128,
         [](u32 x, u32 k) { return k == 0 ? (x & 1 ? 3 * x : x) + 1 : (x & 1 ? x : 0u); }},
        {"exec_two_ifs", 128,
         [](u32 x, u32 k) { return k == 0 ? (x & 1 ? x : 0u) : (x & 2 ? x + 5 : 0u); }},
        {"exec_xor_else", 64, [](u32 x, u32) { return x & 1 ? 3 * x : x + 7; }},
        {"exec_loop_or_exit", 192,
         [](u32 x, u32 k) {
             u32 sum = 0;
             for (u32 pass = 0; pass < (x & 15); ++pass) {
                 sum += 1 + (pass & 1 ? x : 0u);
             }
             return k == 0 ? 0x1000 + sum : k == 1 ? 2u : (x & 15) >= 3 ? 2u : 1u;
         }},
    };
    for (const Case& c : cases) {
        ComputeKernel kernel{c.program, 64, 256, c.out_words * 4};
        const std::vector<u32> out = Run(kernel, in, c.out_words);
        ASSERT_EQ(out.size(), c.out_words) << c.program;
        for (u32 i = 0; i < c.out_words; ++i) {
            EXPECT_EQ(out[i], c.model(in[i % 64], i / 64))
                << c.program << " word " << i << " x " << in[i % 64];
        }
    }
}

// Kernels LLVM compiled from C, two workgroups of 64 lanes, against the same C on the host.
TEST_F(RecompilerE2E, CompiledKernelsMatchTheirC) {
    using Kernel = void (*)(Compiled::v4i, Compiled::v4i, u32, u32);
    const std::pair<const char*, Kernel> kernels[] = {
        {"if_then", Compiled::k_if_then},
        {"binary_search", Compiled::k_binary_search},
        {"while_break", Compiled::k_while_break},
        {"u64_math", Compiled::k_u64_math},
        {"branch_count", Compiled::k_branch_count},
        {"mask_store", Compiled::k_mask_store},
    };
    constexpr u32 in_words = 192;
    constexpr u32 out_words = 512;
    // Keys at in[0..127], half of them in the sorted table at in[128..191].
    std::vector<u32> in(in_words);
    for (u32 j = 0; j < 64; ++j) {
        in[128 + j] = j * 7 + 3;
    }
    for (u32 i = 0; i < 128; ++i) {
        in[i] = i % 2 == 0 ? in[128 + (i * 13) % 64] : (i * 0x9E3779B9u) >> (i % 23);
    }
    for (const auto& [name, kernel_c] : kernels) {
        std::vector<u32> host_in = in;
        std::vector<u32> expected(out_words);
        for (u32 group = 0; group < 2; ++group) {
            for (u32 lane = 0; lane < 64; ++lane) {
                kernel_c({host_in.data()}, {expected.data()}, group, lane);
            }
        }
        ComputeKernel kernel{::FindFixture(k_compiled_programs, name), 64, in_words * 4,
                             out_words * 4, {}, nullptr, true};
        const std::vector<u32> out = Run(kernel, in, out_words, 2);
        ASSERT_EQ(out.size(), out_words) << name;
        for (u32 i = 0; i < out_words; ++i) {
            EXPECT_EQ(out[i], expected[i]) << name << " word " << i;
        }
    }
}

// The two shapes in a few instructions: barriers in loops whose lanes part, by the loop's own
// condition or by a break inside a branch on the lane, in workgroups of one and of four waves,
// and branches on which the waves of a workgroup disagree, one that jumps over the other side's
// start, one whose side not taken falls through into the join, and one whose sides end the
// program each.
TEST_F(RecompilerE2E, BarrierLoopsAndWaveJoinsGiveEveryStore) {
    struct Case {
        const char* program;
        u32 size;
        u32 (*model)(u32 local_id);
    };
    const auto lane_loop = [](u32 i) { return i < 7 ? i * (7 - i) : 0u; };
    const auto break_in_branch = [](u32 i) { return i % 64 < 4 ? 4 - i % 64 : 0u; };
    const auto jump_over = [](u32 i) { return (i >> 6) & 1 ? 2u : 1u; };
    const Case cases[] = {
        {"barrier_lane_loop", 64, lane_loop},
        {"barrier_lane_loop", 256, lane_loop},
        {"barrier_break_in_branch", 64, break_in_branch},
        {"barrier_break_in_branch", 256, break_in_branch},
        {"wave_jump_over", 128, jump_over},
        {"wave_jump_over", 256, jump_over},
        {"wave_fall_into_join", 128, jump_over},
        {"wave_fall_into_join", 256, jump_over},
        {"wave_two_ends", 128, jump_over},
        {"wave_two_ends", 256, jump_over},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} size {}", c.program, c.size));
        ComputeKernel kernel{c.program, c.size, 4, c.size * 4};
        const std::vector<u32> out = Run(kernel, {0}, c.size);
        ASSERT_EQ(out.size(), c.size) << c.program;
        for (u32 i = 0; i < c.size; ++i) {
            EXPECT_EQ(out[i], c.model(i)) << c.program << " size " << c.size << " lane " << i;
        }
    }
}

// A workgroup that one host subgroup holds cannot take the guest's branches together: a barrier
// in a loop whose lanes part is refused by name, whether the loop's condition or a break inside
// a branch on the lane parts them.
TEST_F(RecompilerE2E, BarrierInALoopWhoseLanesPartInOneSubgroupIsRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"barrier_lane_loop", "0x18"},
        {"barrier_break_in_branch", "0x10"},
    };
    for (const auto& [program, pc] : cases) {
        SCOPED_TRACE(program);
        try {
            ComputeKernel kernel{program, VulkanCompute::Get().SubgroupSize(), 4, 256};
            ADD_FAILURE() << "not refused";
        } catch (const Refused& refusal) {
            EXPECT_EQ(std::string_view{refusal.what()},
                      fmt::format("cs program at 0x0 refused: S_BARRIER at pc {}: workgroup "
                                  "barrier in code that not every invocation of the workgroup "
                                  "runs",
                                  pc));
        }
    }
}

// Kernels LLVM compiled from C without unrolling, against the same C on the host: workgroup
// barriers in loops whose lanes part (workgroups of one and of four waves), and an if/else and
// loop exits on which the waves of a workgroup disagree. Two workgroups each.
TEST_F(RecompilerE2E, CompiledBarrierAndWaveKernelsMatchTheirC) {
    using Kernel = void (*)(Compiled::v4i, Compiled::v4i, u32, u32, u32);
    struct Case {
        const char* name;
        Kernel kernel_c;
        std::array<u32, 2> sizes;
    };
    namespace C = Compiled::CompiledBarriers;
    const Case cases[] = {
        {"scan", C::k_scan, {64, 256}},
        {"reduce", C::k_reduce, {64, 256}},
        {"wave_if_else", C::k_wave_if_else, {128, 256}},
        {"wave_loop_exits", C::k_wave_loop_exits, {128, 256}},
    };
    for (const Case& c : cases) {
        for (const u32 size : c.sizes) {
            SCOPED_TRACE(fmt::format("{} size {}", c.name, size));
            const u32 out_words = 6 * size;
            std::vector<u32> in = Inputs(2 * size);
            std::vector<u32> expected(out_words);
            for (u32 group = 0; group < 2; ++group) {
                std::barrier<> sync{static_cast<std::ptrdiff_t>(size)};
                std::vector<std::thread> invocations;
                for (u32 tid = 0; tid < size; ++tid) {
                    invocations.emplace_back([&, group, tid] {
                        C::workgroup_barrier = &sync;
                        c.kernel_c({in.data()}, {expected.data()}, size, group, tid);
                    });
                }
                for (std::thread& invocation : invocations) {
                    invocation.join();
                }
            }
            const std::array<u32, 1> n{size};
            ComputeKernel kernel{::FindFixture(k_compiled_barriers, c.name), size, 2 * size * 4,
                                 out_words * 4, n, nullptr, true};
            const std::vector<u32> out = Run(kernel, in, out_words, 2);
            ASSERT_EQ(out.size(), out_words) << c.name;
            u32 wrong = 0;
            for (u32 i = 0; i < out_words; ++i) {
                wrong += out[i] != expected[i];
                EXPECT_TRUE(wrong > 4 || out[i] == expected[i])
                    << c.name << " size " << size << " word " << i << ": " << out[i]
                    << " instead of " << expected[i];
            }
            EXPECT_EQ(wrong, 0u) << c.name << " size " << size;
        }
    }
}

// Compiled kernels with opcodes that have no translation (an if/else's and a switch's mask
// save, IEEE division) are refused by the first such opcode; the next kernel still compiles.
TEST_F(RecompilerE2E, CompiledKernelsWithoutATranslationAreRefusedByName) {
    const std::pair<const char*, const char*> refused[] = {
        {"if_else", "S_ANDN2_SAVEEXEC_B64"},
        {"switch", "S_ANDN2_SAVEEXEC_B64"},
        {"float_divide", "V_DIV_SCALE_F32"},
    };
    for (const auto& [name, opcode] : refused) {
        try {
            ComputeKernel kernel{::FindFixture(k_compiled_programs, name), 64, 768, 2048, {},
                                 nullptr, true};
            ADD_FAILURE() << name << " was not refused";
        } catch (const Refused& refusal) {
            EXPECT_NE(std::string_view{refusal.what()}.find(opcode), std::string_view::npos)
                << name << ": " << refusal.what();
        }
        ComputeKernel next{::FindFixture(k_compiled_programs, "if_then"), 64, 768, 2048, {},
                           nullptr, true};
        EXPECT_EQ(Backend::SPIRV::TestSupport::Validate(next.spirv), "") << "after " << name;
    }
}

TEST_F(RecompilerE2E, TextureSample) {
    // 4 x 4 RGBA8 2D image (T# in s[8:15]) and a point-sampling S# in a table.
    const std::array<u32, 8> image_sharp{0x00001000, 10u << 20, 3u | 3u << 14,
                                         0x90000FAC | 8u << 20, 3u << 13, 0, 0, 0};
    static const std::array<u32, 4> sampler_table{};
    ComputeKernel kernel{"texture_sample", 16, 16, 16 * 16, image_sharp, sampler_table.data()};
    ASSERT_EQ(Backend::SPIRV::TestSupport::Validate(kernel.spirv), "");
    ASSERT_EQ(kernel.info.images.size(), 1u);
    ASSERT_EQ(kernel.info.samplers.size(), 1u);
    std::vector<ComputeBuffer> buffers;
    for (const BufferResource& buffer : kernel.info.buffers) {
        buffers.push_back(ComputeBuffer::Zeroed<u32>(buffer.is_written ? 64 : 4));
    }
    std::vector<Backend::SPIRV::TestSupport::ComputeImage> images(1);
    images[0].width = 4;
    images[0].height = 4;
    for (u32 i = 0; i < 16; ++i) {
        images[0].texels.push_back(0xFF000000u | (i * 16) << 16 | (255 - i * 8) << 8 | i * 3);
    }
    const std::array<u8, 128> push{};
    ASSERT_EQ(VulkanCompute::Get().Run(kernel.spirv, buffers, images, 1, push, 1), "");
    std::vector<f32> out;
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (kernel.info.buffers[i].is_written) {
            out = buffers[i].As<f32>();
        }
    }
    ASSERT_EQ(out.size(), 64u);
    for (u32 i = 0; i < 16; ++i) {
        const u32 texel = images[0].texels[i];
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(out[i * 4 + c], ((texel >> (8 * c)) & 0xFF) / 255.0f, 1e-6f)
                << i << "." << c;
        }
    }
}

// Packed elements read through a typed buffer: x in the lowest bits, each destination select
// naming a field (or a constant) in its own slot. 11_11_10 holds the floats 1.5 (10 bits), 0.25
// and 6.0; 10_10_10_2 the fields 2 (2 bits), 0x155, 0x2A9 and 0x3C3.
TEST_F(RecompilerE2E, PackedBufferFormatsReadEachFieldWhereItsSelectNamesIt) {
    const u32 float_word = 0x1F0 | (0x340 << 10) | (0x460u << 21);
    const u32 int_word = 2 | (0x155 << 2) | (0x2A9 << 12) | (0x3C3u << 22);
    constexpr u32 X = 4, Y = 5, Z = 6, W = 7;
    struct Case {
        const char* name;
        const char* program;
        u32 data_format;
        u32 num_format;
        std::array<u32, 4> selects;
        u32 word;
        std::array<f32, 4> expected; // bit patterns for integers
        u32 checked = 4;
    };
    const auto bits = [](u32 v) {
        return std::bit_cast<f32>(v);
    };
    const Case cases[] = {
        {"11_11_10 xyzw", "load_format_sharp", 7, 7, {X, Y, Z, 1}, float_word,
         {1.5f, 0.25f, 6.0f, 1.0f}},
        {"11_11_10 zx0y", "load_format_sharp", 7, 7, {Z, X, 0, Y}, float_word,
         {6.0f, 1.5f, 0.0f, 0.25f}},
        {"10_10_10_2 uint xyzw", "load_format_sharp", 8, 4, {X, Y, Z, W}, int_word,
         {bits(2), bits(0x155), bits(0x2A9), bits(0x3C3)}},
        {"10_10_10_2 uint w1xz", "load_format_sharp", 8, 4, {W, 1, X, Z}, int_word,
         {bits(0x3C3), 1.0f, bits(2), bits(0x2A9)}},
        {"10_10_10_2 unorm yxwz", "load_format_sharp", 8, 0, {Y, X, W, Z}, int_word,
         {0x155 / 1023.0f, 2 / 3.0f, 0x3C3 / 1023.0f, 0x2A9 / 1023.0f}},
        {"typed 11_11_10", "tbuffer_11_11_10", 4, 7, {W, W, W, W}, float_word,
         {1.5f, 0.25f, 6.0f, 0.0f}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four 4-byte elements.
        const std::array<u32, 4> sharp{0x10000, 4u << 16, 4,
                                       c.selects[0] | c.selects[1] << 3 | c.selects[2] << 6 |
                                           c.selects[3] << 9 | c.num_format << 12 |
                                           c.data_format << 15};
        ComputeKernel kernel{c.program, 4, 16, 64, sharp};
        ASSERT_EQ(kernel.info.buffers.size(), 2u);
        const std::vector<u32> out = Run(kernel, {c.word, c.word, c.word, c.word}, 16);
        ASSERT_EQ(out.size(), 16u);
        for (u32 lane = 0; lane < 4; ++lane) {
            for (u32 i = 0; i < c.checked; ++i) {
                const u32 want = std::bit_cast<u32>(c.expected[i]);
                if (c.num_format == 4 && want != std::bit_cast<u32>(1.0f)) {
                    EXPECT_EQ(out[lane * 4 + i], want) << "lane " << lane << " component " << i;
                } else {
                    EXPECT_NEAR(std::bit_cast<f32>(out[lane * 4 + i]), c.expected[i], 1e-6f)
                        << "lane " << lane << " component " << i;
                }
            }
        }
    }
}

// A translated graphics stage: the program's user data and runtime state, then its module.
struct GraphicsStage : TranslatedStage {
    GraphicsStage(std::string_view name, HwStage hw, SwStage sw, std::span<const u32> ud)
        : TranslatedStage{name, Info{hw, sw, 0xE2E1, ud}, RuntimeInfo{sw, hw}} {
        runtime.num_user_data = static_cast<u32>(ud.size());
        profile.subgroup_size = VulkanCompute::Get().SubgroupSize();
    }
};

// Draws one triangle over the whole target, every vertex in `colour`, with the vertex stage
// that calls the fetch subroutine and `ps`; the target's texels, row after row. A non-zero
// `colour_dword3` reads the colour through its own V# with that format word, at the host
// format the pipeline chooses for it.
std::vector<u32> DrawWithFetchedColour(GraphicsStage& ps, const std::array<f32, 4>& colour,
                                       u32 colour_dword3 = 0) {
    // Vertex user data: s[4:7] the vertex buffer V# (32-byte stride, 32_32_32_32 float),
    // s[10:11] the address of the fetch subroutine, s[12:15] the colour's V#.
    const std::span<const u32> fetch =
        ::FindFixture(k_e2e_programs, colour_dword3 != 0 ? "fetch_packed_colour" : "fetch_two");
    const u64 fetch_address = reinterpret_cast<u64>(fetch.data());
    std::array<u32, 16> vs_ud{};
    vs_ud[4] = 0x1000;
    vs_ud[5] = 32u << 16;
    vs_ud[6] = 3;
    vs_ud[7] = 0xFAC | 7u << 12 | 14u << 15;
    vs_ud[10] = static_cast<u32>(fetch_address);
    vs_ud[11] = static_cast<u32>(fetch_address >> 32);
    const std::array<u32, 4> colour_sharp{0x1000, 32u << 16, 3, colour_dword3};
    std::copy(colour_sharp.begin(), colour_sharp.end(), vs_ud.begin() + 12);
    GraphicsStage vs{"vs_main", HwStage::Vertex, SwStage::Vertex, vs_ud};
    vs.runtime.vs_info.num_outputs = 0;

    Backend::Bindings bindings{};
    vs.Translate(bindings);
    ps.Translate(bindings);
    EXPECT_EQ(Backend::SPIRV::TestSupport::Validate(vs.spirv), "");
    EXPECT_EQ(Backend::SPIRV::TestSupport::Validate(ps.spirv), "");
    EXPECT_TRUE(vs.info.has_fetch_shader);

    Backend::SPIRV::TestSupport::GraphicsJob job;
    job.vertex = vs.spirv;
    job.fragment = ps.spirv;
    if (colour_dword3 != 0) {
        job.colour_format = static_cast<VkFormat>(
            Vulkan::VertexAttributeFormat(AmdGpu::Buffer::FromWords(colour_sharp)));
    }
    for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
        job.vertices.insert(job.vertices.end(), {x, y, 0.5f, 1.0f});
        job.vertices.insert(job.vertices.end(), colour.begin(), colour.end());
    }
    EXPECT_EQ(VulkanCompute::Get().Draw(job), "");
    EXPECT_EQ(job.color.size(), Backend::SPIRV::TestSupport::GraphicsSize *
                                    Backend::SPIRV::TestSupport::GraphicsSize);
    return job.color;
}

// A pixel stage with perspective centre barycentrics in v[0:1] and one 8_8_8_8 unorm target
// whose export format is `export_format`.
struct PixelStage : GraphicsStage {
    static constexpr std::array<u32, 1> kNoUserData{};

    PixelStage(std::string_view name, u32 export_format)
        : GraphicsStage{name, HwStage::Fragment, SwStage::Fragment, kNoUserData} {
        auto& fs = runtime.fs_info;
        fs.en_flags = 0x2;
        fs.addr_flags = 0x2;
        fs.num_inputs = 1;
        fs.inputs[0] = {0, 0, 0, 0};
        fs.color_buffers[0].format = 10u | export_format << 13;
        fs.color_buffers[0].swizzle = {0, 1, 2, 3};
        fs.num_samples = 1;
    }
};

void ExpectEveryTexel(const std::vector<u32>& texels, u32 expected) {
    for (size_t i = 0; i < texels.size(); ++i) {
        EXPECT_EQ(texels[i], expected) << std::hex << "texel " << i << " " << texels[i];
        if (texels[i] != expected) {
            break;
        }
    }
}

TEST_F(RecompilerE2E, VertexFetchFeedsPixelShaderColour) {
    PixelStage ps{"ps_main", 9}; // exported as 32_ABGR
    const std::array<f32, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    const std::vector<u32> texels = DrawWithFetchedColour(ps, colour);
    u32 expected = 0;
    for (u32 c = 0; c < 4; ++c) {
        expected |= static_cast<u32>(std::lround(colour[c] * 255.0f)) << (8 * c);
    }
    ExpectEveryTexel(texels, expected);
}

// Packed vertex colours: x in the lowest bits, each destination select naming its field.
// 11_11_10 holds the floats 0.25 (10 bits), 0.5 and 0.75; 10_10_10_2 unorm the fields 1 (2 bits),
// 0x200, 0xFF and 0x3FF.
TEST_F(RecompilerE2E, PackedVertexColoursReadEachFieldWhereItsSelectNamesIt) {
    const u32 float_word = 0x1A0 | (0x380 << 10) | (0x3A0u << 21);
    const u32 unorm_word = 1 | (0x200 << 2) | (0xFF << 12) | (0x3FFu << 22);
    constexpr u32 X = 4, Y = 5, Z = 6, W = 7;
    const auto dword3 = [](u32 data_format, u32 num_format, std::array<u32, 4> s) {
        return s[0] | s[1] << 3 | s[2] << 6 | s[3] << 9 | num_format << 12 | data_format << 15;
    };
    const auto texel = [](std::array<f32, 4> c) {
        u32 t = 0;
        for (u32 i = 0; i < 4; ++i) {
            t |= static_cast<u32>(std::lround(c[i] * 255.0f)) << (8 * i);
        }
        return t;
    };
    struct Case {
        const char* name;
        u32 dword3;
        u32 word;
        u32 expected;
    };
    const Case cases[] = {
        {"11_11_10 xyz1", dword3(7, 7, {X, Y, Z, 1}), float_word, texel({0.25f, 0.5f, 0.75f, 1})},
        {"11_11_10 zx1y", dword3(7, 7, {Z, X, 1, Y}), float_word, texel({0.75f, 0.25f, 1, 0.5f})},
        {"10_10_10_2 xyzw", dword3(8, 0, {X, Y, Z, W}), unorm_word,
         texel({1 / 3.0f, 0x200 / 1023.0f, 0xFF / 1023.0f, 1})},
        {"10_10_10_2 wzx0", dword3(8, 0, {W, Z, X, 0}), unorm_word,
         texel({1, 0xFF / 1023.0f, 1 / 3.0f, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelStage ps{"ps_main", 9}; // exported as 32_ABGR
        const f32 raw = std::bit_cast<f32>(c.word);
        ExpectEveryTexel(DrawWithFetchedColour(ps, {raw, raw, raw, raw}, c.dword3), c.expected);
    }
}

// Half pairs packed from constants and exported compressed: (1, 1) and (1, 0.5) reach the
// target as the bytes FF FF FF 80.
TEST_F(RecompilerE2E, ConstantCompressedColourExport) {
    PixelStage ps{"ps_constant_pkrtz", 4}; // exported as FP16_ABGR
    ExpectEveryTexel(DrawWithFetchedColour(ps, {0.0f, 0.0f, 0.0f, 0.0f}), 0x80FFFFFFu);
}

// A pixel that has lost its EXEC bit is discarded by an export with the valid mask, whatever
// lane work around the export is skipped for it.
TEST_F(RecompilerE2E, ValidMaskExportDiscardsPixelsWithoutExec) {
    PixelStage ps{"ps_kill_left", 9}; // exported as 32_ABGR
    auto& fs = ps.runtime.fs_info;
    fs.en_flags |= 1u << 8; // the pixel's x in v2
    fs.addr_flags |= 1u << 8;
    const std::vector<u32> texels = DrawWithFetchedColour(ps, {0.0f, 0.0f, 0.0f, 0.0f});
    const u32 size = Backend::SPIRV::TestSupport::GraphicsSize;
    ASSERT_EQ(texels.size(), size * size);
    for (u32 i = 0; i < texels.size(); ++i) {
        EXPECT_EQ(texels[i], i % size < 8 ? 0xFFFFFFFFu : 0u) << std::hex << "texel " << std::dec
                                                            << i << " " << texels[i];
    }
}

} // namespace
} // namespace Shader
