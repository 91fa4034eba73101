/*
 * Exercises the runtime's barrier tracking, copies, fills and inline writes on a real Vulkan
 * device. The fixture tests note buffer accesses, then judge the outcome by the epoch, which moves
 * when a flush has something to order, by queries of the tracked ranges and by the recorded byte
 * count. The chain tests let the GPU run the commands, compare the bytes with a host copy and
 * search the output for validation messages. The optimisation switch is shared by the whole
 * process, so a test sets it before the accesses it should affect, and teardown puts it back to
 * zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/shim/base/runtime_imports.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

extern "C" {
// C linkage and default visibility keep this name unmangled and exported, so it can be found by
// name from outside this file. The tests set single bits to turn single optimisations off.
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;
}

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

constexpr u64 AccessCacheOff = 1ull << 9;
// Keeps a noted read to its exact bytes. Without this bit a read of 5000-5003 counts as its whole
// 4096-byte page, 4096-8191.
constexpr u64 ReadWideningOff = 1ull << 11;
// Must hold the farthest range in the case table, 60000-60015.
constexpr u64 BufferSize = 64 * 1024;

bool HasHazard(const std::string& text) {
    return text.find("SYNC-HAZARD") != std::string::npos;
}

// Member order matters: the runtime is built on the scheduler, and both outlive the two buffers
// because members are destroyed in reverse order.
struct Transfer : testing::Test {
    static void SetUpTestSuite() {
        VelmoraRuntime::Rebind();
    }
    // The flush records what is still pending and Finish waits for the GPU, so the buffers are not
    // destroyed under commands that still use them.
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        runtime.FlushBarriers();
        scheduler.Finish();
    }

    // Notes the access a draw would make to its vertex data; no draw is recorded.
    void Read(const Buffer& buffer, u64 offset, u64 size) {
        runtime.AccessBuffer(&buffer, offset, size, Stage::eVertexAttributeInput,
                             AccessBit::eVertexAttributeRead);
    }
    void Copy(const Buffer& src, const Buffer& dst, std::vector<vk::BufferCopy> regions) {
        runtime.CopyBuffer(&src, &dst, regions);
    }
    // Counts the flushes that op causes by itself. A flush with nothing pending leaves the epoch
    // alone, so it does not count.
    u32 FlushesOf(const std::function<void()>& op) {
        const u32 before = runtime.Epoch();
        op();
        return runtime.Epoch() - before;
    }
    u64 RecordedBytes() {
        return scheduler.GetRecorder().CurrentChunkUsed();
    }

    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    Buffer a{VulkanTest::Device(), 0, BufferSize, MemoryType::DeviceLocal, "a"};
    Buffer b{VulkanTest::Device(), 0, BufferSize, MemoryType::DeviceLocal, "b"};
};

// Makes 16-byte regions that lie 10000 bytes apart on one side and are packed on the other.
// Spread(5, false) writes at 0, 10000, 20000, 30000 and 40000 and reads from 0, 16, 32, 48 and 64.
std::vector<vk::BufferCopy> Spread(u32 count, bool spread_source) {
    std::vector<vk::BufferCopy> regions;
    for (u64 i = 0; i < count; ++i) {
        const u64 far = i * 10000;
        regions.push_back({spread_source ? far : i * 16, spread_source ? i * 16 : far, 16});
    }
    return regions;
}

TEST_F(Transfer, FlushesOnlyOnConflict) {
    // before leaves accesses pending, op is the step being measured, and flushes is how far op
    // moves the epoch. disabled holds during both.
    struct Case {
        const char* name;
        u64 disabled;
        std::function<void(Transfer&)> before;
        std::function<void(Transfer&)> op;
        u32 flushes;
    };
    // A flush is due when a write meets a pending access or a read meets a pending write; two
    // reads never conflict. An inline write covers 4 bytes, so offset 12 hits a fill of 0-15 and
    // offset 16 does not. With five far regions the tracker notes one range over all of them, so
    // 25000 conflicts although it lies between 20015 and 30000; with four, each range stays
    // separate. The follow-up copies write at 60000, away from the packed sources, so that only
    // the gap can cause a conflict.
    const Case cases[] = {
        {"copy into bytes a draw read", 0, [](Transfer& t) { t.Read(t.a, 0, 64); },
         [](Transfer& t) { t.Copy(t.b, t.a, {{0, 0, 16}}); }, 1},
        {"copy out of bytes a draw read", 0, [](Transfer& t) { t.Read(t.a, 0, 64); },
         [](Transfer& t) { t.Copy(t.a, t.b, {{0, 0, 16}}); }, 0},
        {"copy out of bytes a fill wrote", 0,
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 64, 1); },
         [](Transfer& t) { t.Copy(t.a, t.b, {{0, 0, 16}}); }, 1},
        {"two fills of one range", 0, [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 256, 1); },
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 256, 2); }, 1},
        {"two reads of one range", 0, [](Transfer& t) { t.Read(t.a, 0, 256); },
         [](Transfer& t) { t.Read(t.a, 0, 256); }, 0},
        {"read 5000-5003 widened to its page", 0, [](Transfer& t) { t.Read(t.a, 5000, 4); },
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 4100, 4, 1); }, 1},
        {"read 5000-5003 with bit 11", ReadWideningOff, [](Transfer& t) { t.Read(t.a, 5000, 4); },
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 4100, 4, 1); }, 0},
        {"inline write into a pending fill", 0,
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 16, 1); },
         [](Transfer& t) { t.runtime.InlineData(&t.a, 12, 7); }, 1},
        {"inline write beside a pending fill", 0,
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 16, 1); },
         [](Transfer& t) { t.runtime.InlineData(&t.a, 16, 7); }, 0},
        {"five far destinations cover their gaps", 0,
         [](Transfer& t) { t.Copy(t.b, t.a, Spread(5, false)); },
         [](Transfer& t) { t.Copy(t.a, t.b, {{25000, 60000, 16}}); }, 1},
        {"four far destinations do not", 0,
         [](Transfer& t) { t.Copy(t.b, t.a, Spread(4, false)); },
         [](Transfer& t) { t.Copy(t.a, t.b, {{25000, 60000, 16}}); }, 0},
        {"five far sources cover their gaps", 0,
         [](Transfer& t) { t.Copy(t.a, t.b, Spread(5, true)); },
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 25000, 16, 1); }, 1},
        {"an empty access conflicts with nothing", 0,
         [](Transfer& t) {
             // The access is a write at the very place the fill goes to, so only its zero size can
             // keep the fill from flushing.
             t.runtime.AccessBuffer(&t.a, 0, 0, Stage::eCopy, AccessBit::eTransferWrite);
         },
         [](Transfer& t) { t.runtime.FillBuffer(&t.a, 0, 16, 1); }, 0},
    };
    for (const Case& c : cases) {
        // Empties the tracker, so that accesses left by the previous case cannot cause a flush in
        // this one.
        runtime.FlushBarriers();
        // Has to be set before the setup step, because a read is widened or kept exact when it is
        // noted.
        runtime_disabled_optimizations = c.disabled;
        c.before(*this);
        EXPECT_EQ(FlushesOf([&] { c.op(*this); }), c.flushes) << c.name;
        runtime_disabled_optimizations = 0;
    }
}

TEST_F(Transfer, EmptyFlushRecordsNothingButCallsTheHook) {
    int calls = 0;
    runtime.SetBarrierHook([](void* context) { ++*static_cast<int*>(context); }, &calls);
    runtime.FlushBarriers();
    // Taken after the first flush, so the second one is measured against a tracker that is known
    // to be empty.
    const u64 recorded = RecordedBytes();
    const u32 epoch = runtime.Epoch();
    runtime.FlushBarriers();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(runtime.Epoch(), epoch);
    EXPECT_EQ(RecordedBytes(), recorded);

    // Only zero-size work: still nothing.
    Copy(a, b, {{0, 0, 0}, {16, 16, 0}});
    runtime.FillBuffer(&a, 0, 0, 1);
    runtime.AccessBuffer(&a, 0, 0, Stage::eCopy, AccessBit::eTransferWrite);
    runtime.FlushBarriers();
    EXPECT_EQ(RecordedBytes(), recorded);
    EXPECT_EQ(runtime.Epoch(), epoch);
    // The last argument chooses what counts: true asks for reads and writes, false for writes
    // alone.
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, BufferSize, true));

    // A zero-size region among others is dropped; the rest is recorded and noted.
    Copy(a, b, {{0, 0, 0}, {32, 64, 16}});
    EXPECT_GT(RecordedBytes(), recorded);
    // The write covers 64-79 of b. The query for 0-15 below would find the dropped region if it
    // had been noted.
    EXPECT_TRUE(runtime.IsBufferAccessed(&b, 64, 16, false));
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 0, 16, true));
}

TEST_F(Transfer, AccessesAreTrackedAgainAfterAFlush) {
    for (u64 disabled : {u64{0}, AccessCacheOff}) {
        runtime_disabled_optimizations = disabled;
        // The second round repeats the first one's accesses exactly. If a remembered access
        // outlived the flush, the repeat would be skipped as already known and the query for a
        // would fail.
        for (int round = 0; round < 2; ++round) {
            runtime.AccessBuffer(&a, 128, 64, Stage::eComputeShader, AccessBit::eShaderWrite);
            runtime.AccessBuffer(&a, 128, 64, Stage::eComputeShader, AccessBit::eShaderWrite);
            Read(b, 0, 4);
            // The write covers 128-191, so a query for 190-193 meets it in its first two bytes.
            EXPECT_TRUE(runtime.IsBufferAccessed(&a, 190, 4, false)) << disabled;
            // b has only been read, so a query for writes finds nothing. The next query finds byte
            // 4095 because the read of 0-3 was widened to 0-4095.
            EXPECT_FALSE(runtime.IsBufferAccessed(&b, 0, 4, false));
            EXPECT_TRUE(runtime.IsBufferAccessed(&b, 4095, 1, true));
            runtime.FlushBarriers();
            EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, BufferSize, true));
        }
    }
    // A write-and-read access keeps the exact range for its read.
    runtime.AccessBuffer(&a, 100, 4, Stage::eComputeShader,
                         AccessBit::eShaderRead | AccessBit::eShaderWrite);
    // Widening the read part to its page would mark 0-99 as accessed as well.
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 100, true));
    // Access bits that are neither read nor write are not tracked, but their stage is ordered.
    const u32 epoch = runtime.Epoch();
    // Flushes the compute access above, which is the first of the two epoch steps expected at the
    // end. The indirect read supplies the second: the tracker holds no range for it, yet its flush
    // still records a barrier.
    runtime.FlushBarriers();
    runtime.AccessBuffer(&b, 0, 4, Stage::eDrawIndirect, AccessBit::eIndirectCommandRead);
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 0, 4, true));
    runtime.FlushBarriers();
    EXPECT_EQ(runtime.Epoch(), epoch + 2);
}

// The single-byte writes go to 0, 2, 4 and so on. The untouched byte between neighbours keeps them
// from being joined, so each one uses up tracker space until the runtime flushes on its own.
TEST_F(Transfer, FlushesBeforeTheTrackerRunsOutOfNodes) {
    const u32 epoch = runtime.Epoch();
    u64 accesses = 0;
    while (runtime.Epoch() == epoch) {
        runtime.AccessBuffer(&a, accesses * 2, 1, Stage::eComputeShader, AccessBit::eShaderWrite);
        ++accesses;
        // Ends the loop with a failure if the runtime never flushes by itself.
        ASSERT_LT(accesses, Vulkan::BarrierTracker::MaxNodes);
    }
    // The flush must not come much too early either: at most about 100 nodes may stay unused.
    EXPECT_GT(accesses, Vulkan::BarrierTracker::MaxNodes - 100);
    // The access that triggers the flush is noted after it. It is therefore still found, while the
    // first one at offset 0 is gone.
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, (accesses - 1) * 2, 1, false));
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 1, false));
}

// The texture-bind helper may flush (and so empty the tracker) while the recording thread
// notes buffer accesses: neither sees the other's half-done change.
TEST_F(Transfer, BarrierBatchAndTrackerChangeOnOneThreadAtATime) {
    constexpr u32 Flushes = 2000;
    const u32 epoch = runtime.Epoch();
    std::atomic<bool> stop{false};
    std::atomic<bool> accessed{false};
    std::thread flusher{[&] {
        for (u32 i = 0; i < Flushes; ++i) {
            runtime.FlushBarriers();
        }
        // Under load every flush may come before the first access: one more flush after it
        // always finds a barrier (or an earlier one already did).
        while (!accessed.load()) {
            std::this_thread::yield();
        }
        runtime.FlushBarriers();
        // Set after the last flush, so the main loop keeps noting accesses for as long as the
        // flusher works.
        stop = true;
    }};
    u64 accesses = 0;
    // Both conditions must be met: the flusher is done and at least 20000 rounds have run, even if
    // the flusher finishes quickly.
    while (!stop.load() || accesses < 20000) {
        // Steps through the buffer in 64-byte strides and wraps at 65472, so the 64-byte query
        // below always stays inside it.
        const u64 offset = (accesses * 64) % (BufferSize - 64);
        runtime.AccessBuffer(&a, offset, 32, Stage::eComputeShader, AccessBit::eShaderWrite);
        // Releases the flusher from its wait; from here on a write has been noted for it to flush.
        accessed = true;
        Read(b, offset, 16);
        // The answer depends on timing and is ignored. The call is here to read the tracker while
        // the other thread may be emptying it.
        runtime.IsBufferAccessed(&a, offset, 64, true);
        ++accesses;
    }
    flusher.join();
    EXPECT_GE(runtime.Epoch() - epoch, 1u);
    // With the flusher joined the answers are predictable again, which shows that the tracker
    // still notes and clears ranges correctly.
    runtime.AccessBuffer(&a, 0, 4, Stage::eComputeShader, AccessBit::eShaderWrite);
    EXPECT_TRUE(runtime.IsBufferAccessed(&a, 0, 4, false));
    runtime.FlushBarriers();
    EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, BufferSize, true));
    EXPECT_FALSE(runtime.IsBufferAccessed(&b, 0, BufferSize, true));
}

// Ranges that continue the last one of their buffer and kind are joined in the tracker; the
// answers must stay those of the separate ranges.
TEST_F(Transfer, JoinedRangesAnswerLikeTheRangesTheyJoin) {
    // One noted access as the plain model keeps it; last is inclusive.
    struct Noted {
        const Buffer* buffer;
        u64 first;
        u64 last;
        bool write;
    };
    std::vector<Noted> model;
    std::mt19937_64 rng{7};
    // The model stores exact ranges, so reads must not be widened to pages.
    runtime_disabled_optimizations = ReadWideningOff;
    const Buffer* buffers[2] = {&a, &b};
    // Where the next access continues, by buffer and then by kind, with index 0 for reads and 1
    // for writes. Reads of a start at 4096 and its writes at 8192.
    u64 next[2][2] = {{4096, 8192}, {100, 30000}};
    for (int step = 0; step < 3000; ++step) {
        const u32 which = static_cast<u32>(rng() % 2);
        const bool write = rng() % 2 == 0;
        const u64 size = 1 + rng() % 48;
        u64& at = next[which][write];
        u64 first = at;
        // Two of the four values fall to the default, so about half of the steps continue the
        // previous range and can be joined with it.
        switch (rng() % 4) {
        case 0: // backwards, ending where the last one began
            // With at 4096 and size 48 the range is 3848-3895, which leaves 200 bytes free before
            // at. Near the start of the buffer, where the subtraction would wrap, it continues
            // onwards instead.
            first = at >= size + 200 ? at - 200 - size : at;
            break;
        case 1: // a jump
            first = rng() % (BufferSize - 64);
            break;
        default: // onwards
            break;
        }
        // Pulls a range that would run past the end back inside the buffer.
        first = std::min(first, BufferSize - size);
        runtime.AccessBuffer(buffers[which], first, size, Stage::eComputeShader,
                             write ? AccessBit::eShaderWrite : AccessBit::eShaderRead);
        model.push_back({buffers[which], first, first + size - 1, write});
        at = first + size;
        for (int q = 0; q < 3; ++q) {
            const Buffer* buffer = buffers[rng() % 2];
            const u64 qf = rng() % (BufferSize - 8);
            const u64 qs = 1 + rng() % 8;
            const bool any = rng() % 2 == 0;
            bool expected = false;
            for (const Noted& n : model) {
                // Two inclusive ranges overlap when each begins no later than the other ends.
                // Noted reads count only if the query asks for any access.
                expected |= n.buffer == buffer && (n.write || any) && n.first <= qf + qs - 1 &&
                            qf <= n.last;
            }
            ASSERT_EQ(runtime.IsBufferAccessed(buffer, qf, qs, any), expected) << "step " << step;
        }
        // The runtime and the model are emptied together, about once in 500 steps, so that joining
        // also has to start afresh after a flush.
        if (rng() % 500 == 0) {
            runtime.FlushBarriers();
            model.clear();
        }
    }
}

// A batch holds the lock that the texture-bind helper needs; a flush inside the batch lets it go
// while the hook waits for the helper.
TEST_F(Transfer, BatchLetsTheHookWaitForAThreadThatNeedsTheLock) {
    struct Hook {
        Vulkan::Runtime* runtime;
        const Buffer* buffer;
        std::vector<std::thread> helpers;
        bool finished_in_time = true;
        static void Run(void* context) {
            auto& hook = *static_cast<Hook*>(context);
            // Shared with the helper thread, so the promise stays alive even if the wait below
            // times out and Run returns first.
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            hook.helpers.emplace_back([&hook, done] {
                (void)hook.runtime->IsBufferAccessed(hook.buffer, 0, 4, true);
                done->set_value();
            });
            // Accumulates over all calls, so one timeout is enough to fail the test. The limit
            // turns a deadlock into a failure instead of a hang.
            hook.finished_in_time &=
                future.wait_for(std::chrono::seconds{10}) == std::future_status::ready;
        }
    } hook{&runtime, &b, {}};
    runtime.SetBarrierHook(&Hook::Run, &hook);
    {
        const Vulkan::Runtime::AccessBatch batch{runtime};
        runtime.AccessBuffer(&a, 0, 64, Stage::eComputeShader, AccessBit::eShaderWrite);
        EXPECT_TRUE(runtime.IsBufferAccessed(&a, 0, 4, false));
        // Calls the hook while the batch is still open. The helper can finish only if the flush
        // gives up the batch's lock for that time.
        runtime.FlushBarriers();
        EXPECT_FALSE(runtime.IsBufferAccessed(&a, 0, 4, false));
    }
    // The helpers refer to hook, which lives on this stack frame, so they must end before it does.
    for (std::thread& helper : hook.helpers) {
        helper.join();
    }
    // Teardown flushes again, when hook no longer exists.
    runtime.SetBarrierHook(nullptr, nullptr);
    EXPECT_FALSE(hook.helpers.empty());
    EXPECT_TRUE(hook.finished_in_time);
}

// A random chain of fills, inline writes and copies, mirrored on the host and read back.
void RunChain(bool threaded, u64 seed) {
    auto& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, threaded};
    Vulkan::Runtime runtime{instance, scheduler};
    constexpr u64 Size = 16 * 1024;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::vector<u8>> mirrors;
    std::mt19937_64 rng{seed};
    // Writes whole 4-byte words, so size must be a multiple of 4, as it must for a Vulkan buffer
    // fill.
    const auto fill_mirror = [](std::vector<u8>& bytes, u64 offset, u64 size, u32 value) {
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(bytes.data() + offset + i, &value, 4);
        }
    };
    for (int i = 0; i < 3; ++i) {
        buffers.push_back(std::make_unique<Buffer>(instance, 0, Size, MemoryType::DeviceLocal,
                                                   std::string_view{}));
        mirrors.emplace_back(Size);
        const u32 value = static_cast<u32>(rng());
        // A new buffer has undefined contents; this gives the buffer and its mirror the same
        // start.
        runtime.FillBuffer(buffers.back().get(), 0, Size, value);
        fill_mirror(mirrors.back(), 0, Size, value);
    }
    for (int step = 0; step < 400; ++step) {
        const u64 target = rng() % 3;
        const u32 value = static_cast<u32>(rng());
        switch (rng() % 3) {
        case 0: {
            const u64 offset = (rng() % (Size / 4)) * 4;
            // Between 4 and 1024 bytes, cut at the end of the buffer: at offset 16380 only 4 bytes
            // remain.
            const u64 size = std::min<u64>(4 * (1 + rng() % 256), Size - offset);
            runtime.FillBuffer(buffers[target].get(), offset, size, value);
            fill_mirror(mirrors[target], offset, size, value);
            break;
        }
        case 1: {
            const u64 offset = (rng() % (Size / 4)) * 4;
            runtime.InlineData(buffers[target].get(), offset, value);
            fill_mirror(mirrors[target], offset, 4, value);
            break;
        }
        default: {
            // Always one of the other two buffers. For target 2 it is 0 or 1.
            const u64 source = (target + 1 + rng() % 2) % 3;
            const u64 count = 1 + rng() % 7;
            // Each region writes inside its own slot, so the destinations of one copy never
            // overlap and their order does not matter. With 7 regions a slot is 2340 bytes and a
            // region at most 1170.
            const u64 slot = Size / count;
            std::vector<vk::BufferCopy> regions;
            for (u64 r = 0; r < count; ++r) {
                const u64 size = 1 + rng() % (slot / 2);
                const u64 dst = r * slot + rng() % (slot - size);
                const u64 src = rng() % (Size - size);
                regions.push_back({src, dst, size});
                std::memcpy(mirrors[target].data() + dst, mirrors[source].data() + src, size);
            }
            runtime.CopyBuffer(buffers[source].get(), buffers[target].get(), regions);
            break;
        }
        }
    }
    Buffer readback{instance, 0, Size * 3, MemoryType::HostCached, "readback"};
    for (u64 i = 0; i < 3; ++i) {
        const vk::BufferCopy region{0, i * Size, Size};
        runtime.CopyBuffer(buffers[i].get(), &readback, {&region, 1});
    }
    // Records the barrier after the readback copies; Finish then waits for the GPU before the host
    // reads the mapped memory.
    runtime.FlushBarriers();
    scheduler.Finish();
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(readback.MappedData() + i * Size, mirrors[i].data(), Size), 0)
            << "buffer " << i << (threaded ? " through record chunks" : " recorded directly");
    }
}

TEST(TransferChain, ReadsBackByteExactWithoutValidationMessages) {
    VulkanTest::Device(); // created outside the capture below
    for (bool threaded : {true, false}) {
        // Both streams are captured because a message on either one must fail the test.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RunChain(threaded, threaded ? 7 : 8);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(VulkanTest::HasValidationMessage(out) || HasHazard(out)) << out;
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err) || HasHazard(err)) << err;
    }
}

// Only meaningful with synchronisation validation on (VK_LAYER_SETTINGS_PATH).
TEST(TransferChain, FillThenCopyIsOrderedForTheValidationLayer) {
    if (std::getenv("VK_LAYER_SETTINGS_PATH") == nullptr) {
        GTEST_SKIP() << "synchronisation validation is off";
    }
    auto& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    Buffer a{instance, 0, 4096, MemoryType::DeviceLocal, "a"};
    Buffer b{instance, 0, 4096, MemoryType::DeviceLocal, "b"};

    // A barrier whose source is the clear stage alone does not order the fill for the layer.
    testing::internal::CaptureStderr();
    // A control run. The layer must report a hazard here, or finding none in the second half would
    // prove nothing.
    scheduler.Record([a = a.Handle(), b = b.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(a, 0, 256, 1);
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = Stage::eClear,
            .srcAccessMask = AccessBit::eTransferWrite,
            .dstStageMask = Stage::eAllCommands,
            .dstAccessMask = AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1,
                                                   .pMemoryBarriers = &barrier});
        const vk::BufferCopy region{0, 0, 256};
        cmdbuf.copyBuffer(a, b, region);
    });
    scheduler.Finish();
    EXPECT_TRUE(HasHazard(testing::internal::GetCapturedStderr()));

    testing::internal::CaptureStderr();
    // Each copy below reads what an earlier command wrote: the first takes the filled bytes 0-255
    // of a, the second takes the inline word at 256 in b.
    runtime.FillBuffer(&a, 0, 256, 1);
    runtime.InlineData(&b, 256, 2);
    const vk::BufferCopy regions[] = {{0, 0, 256}, {256, 512, 4}};
    runtime.CopyBuffer(&a, &b, {regions, 1});
    runtime.CopyBuffer(&b, &a, {regions + 1, 1});
    runtime.FlushBarriers();
    scheduler.Finish();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(HasHazard(err)) << err;
}

} // namespace
