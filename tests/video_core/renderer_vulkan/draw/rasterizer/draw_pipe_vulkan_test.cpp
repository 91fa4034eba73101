/*
 * Exercises the draw pipe and its constant ring: which shader buffers a packet copies into the
 * ring, when ring space can be reused, and in what order and on which thread posted callbacks run.
 * The binding tests build shader stages by hand, have their bindings collected on the command
 * processor's thread and compare the ring's mapped bytes with the source bytes. The callback tests
 * post through RunInOrder and compare the pipe's write and consumed positions, which are equal
 * once nothing posted is left to run.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/shim/velmoraportgpu.h"
#include "shader_recompiler/info.h"
#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"
#include "video_core/renderer_vulkan/draw/vk_draw_pipe.h"

namespace RasterizerTest {
namespace {

using Vulkan::Rasterizer;

class DrawPipeRasterizer : public RasterizerFixture {
protected:
    // The flag has to be set in the constructor: gtest calls SetUp after it, and SetUp turns the
    // flag into the setting the new rasterizer reads. In a test's body it would be too late.
    DrawPipeRasterizer() {
        draw_pipe = true;
    }

    // A guest buffer resource whose V# is fixed in the shader.
    static Shader::BufferResource GuestBuffer(VAddr address, u32 stride, u32 records,
                                              bool written) {
        Shader::BufferResource resource{};
        resource.buffer_kind = Shader::BufferType::Guest;
        // Word 1 shares its 32 bits between the upper address bits and the stride from bit 16, so
        // the address must stay below 2^48 or it would run into the stride. A stride of 16 adds
        // 0x100000 to that word.
        resource.descriptor_words = {static_cast<u32>(address),
                                     static_cast<u32>(address >> 32) | (stride << 16), records, 0};
        resource.is_written = written ? 1 : 0;
        return resource;
    }

    // The order of the arguments matters: a buffer's place in the list is the index its ring
    // binding reports.
    static Shader::Info Stage(std::initializer_list<Shader::BufferResource> buffers) {
        Shader::Info info{};
        for (const Shader::BufferResource& buffer : buffers) {
            info.buffers[info.buffers.count++] = buffer;
        }
        return info;
    }

    // Collects the ring bindings of a packet with these stages on the command processor's
    // thread.
    std::array<Rasterizer::RingBindingList, Vulkan::MaxPacketStages> Collect(
        std::initializer_list<const Shader::Info*> infos) {
        std::array<Rasterizer::RingBindingList, Vulkan::MaxPacketStages> out;
        const std::vector<const Shader::Info*> list{infos};
        // The call waits for the command to end, so the lambda can refer to these locals.
        OnCommandThread([&] { rasterizer->CollectPacketBindings(list, nullptr, out); });
        return out;
    }

    std::vector<u8> RingBytes(const Vulkan::RingBinding& binding) {
        const u8* mapped = rasterizer->GetConstantRing()->GetBuffer().MappedData();
        return {mapped + binding.offset, mapped + binding.offset + binding.size};
    }
};

TEST_F(DrawPipeRasterizer, CopiesConstantBuffersUpTo16KiB) {
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    ASSERT_NE(rasterizer->GetConstantRing(), nullptr);
    Fill(base, 0x10000, 3);
    struct Case {
        u32 stride;
        u32 records;
        bool copied;
    };
    // The size is stride times records and has to be worked out in more than 32 bits: 4096 x
    // 0x100001 is 0x100001000, whose low 32 bits are 0x1000 and would pass as a small buffer. A
    // buffer without records gets no binding.
    const Case cases[]{
        {16, 1024, true},       // 16384 bytes
        {0, 16385, false},      // stride 0 counts as 1
        {0, 16384, true},
        {4096, 0x100001, false}, // 4 GiB and 4 KiB, not 4 KiB
        {4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stride << " x " << c.records);
        const Shader::Info info = Stage({GuestBuffer(base + 0x100, c.stride, c.records, false)});
        const auto bindings = Collect({&info});
        if (!c.copied) {
            EXPECT_TRUE(bindings[0].empty());
            continue;
        }
        ASSERT_EQ(bindings[0].size(), 1u);
        const Vulkan::RingBinding& binding = bindings[0][0];
        EXPECT_EQ(binding.index, 0u);
        EXPECT_EQ(binding.address, base + 0x100);
        EXPECT_EQ(binding.size, u32{std::max(c.stride, 1u)} * c.records);
        EXPECT_EQ(binding.offset % 16, 0u);
        EXPECT_EQ(RingBytes(binding), Guest(base + 0x100, binding.size));
    }
}

// The vertex stage's first buffer covers 0x1000 to 0x1100 and the fragment stage writes 0x1080 to
// 0x10C0, inside it. A copy taken while collecting would miss that write, so the first buffer
// stays out of the ring although its own stage does not write it. The buffer at 0x8000 overlaps
// nothing and is copied.
TEST_F(DrawPipeRasterizer, ConstantsThePacketWritesAreNotCopied) {
    Fill(base, 0x10000, 5);
    // The vertex stage reads what the later fragment stage writes; a third range is only read.
    const Shader::Info vertex = Stage({GuestBuffer(base + 0x1000, 4, 64, false),
                                       GuestBuffer(base + 0x8000, 4, 64, false)});
    const Shader::Info fragment = Stage({GuestBuffer(base + 0x1080, 4, 16, true)});
    const auto bindings = Collect({&vertex, &fragment});
    ASSERT_EQ(bindings[0].size(), 1u);
    // The index is the buffer's place in the stage, not in the list of bindings, so it stays 1
    // with the first buffer left out.
    EXPECT_EQ(bindings[0][0].index, 1u);
    EXPECT_TRUE(bindings[1].empty());
    // Still pending for the next packet: nothing has passed it.
    const auto next = Collect({&vertex});
    ASSERT_EQ(next[0].size(), 1u);
    EXPECT_EQ(next[0][0].index, 1u);
}

// The data come from the stage's own vector and not from guest memory, hence address 0. Five words
// of four bytes make the 20 bytes.
TEST_F(DrawPipeRasterizer, FlattenedUserDataIsCopiedWithoutAddress) {
    Shader::Info info{};
    Shader::BufferResource flat{};
    flat.buffer_kind = Shader::BufferType::Flatbuf;
    info.buffers[info.buffers.count++] = flat;
    info.flattened_ud_buf = {1, 2, 3, 4, 5};
    const auto bindings = Collect({&info});
    ASSERT_EQ(bindings[0].size(), 1u);
    EXPECT_EQ(bindings[0][0].address, 0u);
    EXPECT_EQ(bindings[0][0].size, 20u);
    const std::vector<u8> bytes = RingBytes(bindings[0][0]);
    std::vector<u32> words(5);
    std::memcpy(words.data(), bytes.data(), 20);
    EXPECT_EQ(words, info.flattened_ud_buf);
}

TEST_F(DrawPipeRasterizer, RingSpaceReturnsOnceTheGpuPassedTheTickThatUsedIt) {
    Vulkan::ConstantRing ring{VulkanTest::Device(), scheduler};
    std::vector<u8> data(16384, 0x5A);
    // The copy size is a multiple of the 256-byte alignment, so the copies leave no gaps and this
    // many fill the ring exactly.
    const u64 laps = Vulkan::ConstantRing::Size / data.size();
    for (u64 i = 0; i < laps; ++i) {
        ASSERT_TRUE(ring.Copy(data.data(), 0, data.size(), 256)) << i;
    }
    // Nothing retired: the lap's start is still in use.
    EXPECT_FALSE(ring.Copy(data.data(), 0, data.size(), 256));
    OnCommandThread([&] {
        ring.Retire(Vulkan::ConstantRing::Size / 2);
        Vulkan::SubmitInfo info{};
        scheduler.Flush(info);
        ring.Retire(Vulkan::ConstantRing::Size); // another tick: the first one is queued
        scheduler.Finish();
    });
    // Finish has waited for both ticks, so the whole lap is free and the next copy wraps round to
    // the ring's start.
    const auto offset = ring.Copy(data.data(), 0, data.size(), 256);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, 0u);
}

TEST_F(DrawPipeRasterizer, CallbacksRunInOrderOnTheRecordingThread) {
    struct Seen {
        std::vector<u32> values;
        bool on_stage_b = true;
    };
    static Seen seen;
    // The callback captures nothing, so its results go to a static. That keeps its contents when
    // the test is repeated in one process and has to be emptied first.
    seen = {};
    const auto callback = [](AmdGpu::RasterizerInterface& r, const u8* payload) {
        u32 value;
        std::memcpy(&value, payload, sizeof(value));
        seen.values.push_back(value);
        seen.on_stage_b &= r.OnRecordingThread();
    };
    OnCommandThread([&] {
        for (u32 i = 0; i < 100; ++i) {
            // The payload points at the loop variable, which may have moved on before the packet
            // runs. The expected values therefore hold only if the bytes are taken during the
            // call.
            EXPECT_TRUE(rasterizer->RunInOrder(callback, &i, sizeof(i), 0));
        }
        // A switched-off kind runs at once, after the posted ones.
        runtime_disabled_optimizations = u64{1} << 42;
        const u32 last = 100;
        // False means that the callback was run directly and not posted. It must still come after
        // the 100 waiting ones, so value 100 has to be last.
        EXPECT_FALSE(rasterizer->RunInOrder(callback, &last, sizeof(last), u64{1} << 42));
        runtime_disabled_optimizations = 0;
    });
    ASSERT_EQ(seen.values.size(), 101u);
    for (u32 i = 0; i <= 100; ++i) {
        EXPECT_EQ(seen.values[i], i);
    }
    // The flag is ANDed over the calls, so a single call off the recording thread clears it.
    EXPECT_FALSE(seen.on_stage_b); // the last one ran on the command processor's thread
    EXPECT_EQ(rasterizer->PipeConsumedPosition(), rasterizer->PipeWritePosition());
}

// The packet spins until hold is cleared, which happens after the first drain. If that drain
// waited for the pipe, the test would hang.
TEST_F(DrawPipeRasterizer, DrainOffTheCommandProcessorThreadReturnsAtOnce) {
    std::atomic<bool> hold{true};
    std::atomic<bool> entered{false};
    static std::atomic<bool>* held = nullptr;
    static std::atomic<bool>* running = nullptr;
    held = &hold;
    running = &entered;
    const auto callback = [](AmdGpu::RasterizerInterface&, const u8*) {
        running->store(true);
        while (held->load()) {
            std::this_thread::yield();
        }
    };
    OnCommandThread([&] { rasterizer->RunInOrder(callback, nullptr, 0, 0); });
    // Stage B is inside the packet: it has started and named itself.
    while (!entered.load()) {
        std::this_thread::yield();
    }
    rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "test");
    EXPECT_NE(rasterizer->PipeConsumedPosition(), rasterizer->PipeWritePosition());
    // With the pipe on, its own thread counts as the GPU-side one in place of the command
    // processor's.
    EXPECT_TRUE(rasterizer->IsGpuSideThreadId(rasterizer->GetDrawPipe()->ThreadId()));
    EXPECT_FALSE(rasterizer->IsGpuSideThreadId(corvane->processor_tid.load()));
    // The packet must be released before the next drain, which runs on the command processor's
    // thread and does wait.
    hold = false;
    OnCommandThread([&] { rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "test"); });
    EXPECT_EQ(rasterizer->PipeConsumedPosition(), rasterizer->PipeWritePosition());
}

} // namespace
} // namespace RasterizerTest
