#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/velmora_stats.h"
#include "tests/support/guest_buffer_cache.h"

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 kArena = TestSupport::GuestBufferCache::kArena;
constexpr u64 kAsyncCopiesOff = u64{1} << 8;
constexpr u64 kStreamReserveOff = u64{1} << 14;

u64 Uploaded() {
    return VelmoraStats::buffer_upload_bytes.load();
}

class BufferCacheTest : public TestSupport::GuestBufferCache {};

TEST_F(BufferCacheTest, FirstObtainUploadsWholePagesThenOnlyTheStoredPage) {
    Make(1, 4 * KiB); // no fault window: one fault stands for one page
    const VAddr a = base + 0x10000;
    Fill(a, 20480, 1);
    const u64 uploaded = Uploaded();
    const auto [arena, offset] = Obtain(a, 20000);
    ASSERT_NE(arena, nullptr);
    EXPECT_FALSE(IsStream(arena));
    EXPECT_EQ(arena->CpuAddr(), base);
    EXPECT_EQ(offset, a - base);
    EXPECT_EQ(Uploaded() - uploaded, 20480u);
    EXPECT_EQ(Read(*arena, offset, 20000), Guest(a, 20000));

    const u64 faults = VelmoraStats::tracker_faults.load();
    *reinterpret_cast<volatile u8*>(a + 0x2004) = 0x5A;
    *reinterpret_cast<volatile u8*>(a + 0x2005) = 0x5B; // unwatched now
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults + 1);

    const u64 again = Uploaded();
    Obtain(a, 20000);
    EXPECT_EQ(Uploaded() - again, 4096u);
    EXPECT_EQ(Read(*arena, offset, 20000), Guest(a, 20000));
    Obtain(a, 20000);
    EXPECT_EQ(Uploaded() - again, 4096u); // nothing changed since
}

TEST_F(BufferCacheTest, CpuStoreIntoGpuWrittenMemoryByReadbacksMode) {
    struct Case {
        i64 mode;
        bool read_first; // a CPU read before the store
        bool readback;   // the GPU's bytes reach guest memory
    };
    for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, true}}) {
        SCOPED_TRACE(c.mode);
        Make(c.mode);
        const VAddr a = base + static_cast<u64>(c.mode) * MiB; // its own 512 KiB window
        Fill(a, 0x80000, static_cast<u8>(c.mode));
        std::vector<u8> expected = Guest(a, 0x80000);
        GpuFill(a + 0x1010, 0x3000, 0xA1A1A1A1);
        GpuFill(a + 0x40000, 0x100, 0xB2B2B2B2);
        if (c.readback) {
            std::memset(expected.data() + 0x1010, 0xA1, 0x3000);
            std::memset(expected.data() + 0x40000, 0xB2, 0x100);
        }
        if (c.read_first) {
            EXPECT_EQ(*reinterpret_cast<volatile u8*>(a + 0x1010), 0xA1);
            EXPECT_FALSE(cache->IsRegionGpuModified(a, 0x80000));
        }
        const u64 value = 0x1122334455667788;
        *reinterpret_cast<volatile u64*>(a + 0x1020) = value;
        std::memcpy(expected.data() + 0x1020, &value, sizeof(value));
        EXPECT_EQ(Guest(a, 0x80000), expected);
        EXPECT_EQ(cache->IsRegionGpuModified(a, 0x80000), !c.readback);
        EXPECT_TRUE(cache->IsRegionCpuModified(a + 0x1000, 8));
    }
}

TEST_F(BufferCacheTest, ReadOfAGpuMarkWithoutWrittenBytesDoesNotFaultForEver) {
    Make(2);
    const VAddr a = base + 0x400000;
    Fill(a, 4 * KiB, 3);
    Fill(a + kArena, 4 * KiB, 4);
    const std::vector<u8> expected = Guest(a, 4 * KiB);
    const std::vector<u8> expected_far = Guest(a + kArena, 4 * KiB);
    Obtain(a, 32 * KiB); // an arena here, none in the next one
    // Marked GPU-modified (read-watched) without a written range behind them.
    auto& tracker = cache->GetMemoryTracker();
    for (const VAddr page : {a, a + kArena}) {
        tracker.ForEachUploadRange(page, 4 * KiB, true, [](VAddr, u64) {}, [] {});
        ASSERT_TRUE(cache->IsRegionGpuModified(page, 4 * KiB));
    }
    EXPECT_EQ(Guest(a, 4 * KiB), expected);
    EXPECT_EQ(Guest(a + kArena, 4 * KiB), expected_far);
    EXPECT_FALSE(cache->IsRegionGpuModified(a, 4 * KiB));
    EXPECT_FALSE(cache->IsRegionGpuModified(a + kArena, 4 * KiB));
}

TEST_F(BufferCacheTest, StreamOrArenaByRange) {
    const VAddr a = base + 0x100000;
    Fill(a, 64 * KiB, 5);
    struct Case {
        const char* name;
        u32 size;
        bool written;
        bool stream;
        u64 host_copies;
    };
    for (const Case& c : {Case{"16 KiB read", 16 * KiB, false, true, 1},
                          Case{"16 KiB + 1", 16 * KiB + 1, false, false, 1},
                          Case{"64-byte write", 64, true, false, 0},
                          Case{"empty read", 0, false, true, 0}}) {
        SCOPED_TRACE(c.name);
        const u64 copies = HostCopies();
        const auto [buffer, offset] = Obtain(a + 0x10000, c.size, c.written);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(IsStream(buffer), c.stream);
        if (c.stream && c.size != 0) {
            scheduler.Finish();
            EXPECT_EQ(std::memcmp(buffer->MappedData() + offset,
                                  reinterpret_cast<const void*>(a + 0x10000), c.size),
                      0);
        }
        EXPECT_EQ(HostCopies() - copies, c.host_copies);
    }
    // A written request of size 0 names one byte at an arena's first address.
    const auto [empty_written, at] = Obtain(base + kArena, 0, true);
    ASSERT_NE(empty_written, nullptr);
    EXPECT_EQ(empty_written->CpuAddr(), base + kArena);
    EXPECT_EQ(at, 0u);

    // A small read of GPU-written memory comes from the arena with the GPU's bytes.
    GpuFill(a + 0x8000, 64, 0xC3C3C3C3);
    const auto [arena, offset] = Obtain(a + 0x8000, 64);
    ASSERT_FALSE(IsStream(arena));
    EXPECT_EQ(Read(*arena, offset, 64), std::vector<u8>(64, 0xC3));

    // Reservations off: the stream copy is made at once, on this thread.
    runtime_disabled_optimizations = kStreamReserveOff;
    const u64 copies = HostCopies();
    const auto [stream, stream_offset] = Obtain(a + 0x100, 256);
    ASSERT_TRUE(IsStream(stream));
    EXPECT_EQ(HostCopies(), copies);
    EXPECT_EQ(std::memcmp(stream->MappedData() + stream_offset,
                          reinterpret_cast<const void*>(a + 0x100), 256),
              0);
}

TEST_F(BufferCacheTest, UploadsOfCpuWrittenRuns) {
    Make(1, 4 * KiB);
    const VAddr a = base + 0x400000; // a region of its own
    auto& tracker = cache->GetMemoryTracker();
    Obtain(a, 4 * MiB - 1);
    struct Run {
        u64 offset;
        u64 size;
    };
    // Half a mebibyte in three runs: three recorded host copies.
    const std::vector<Run> three{{0, 128 * KiB}, {256 * KiB, 256 * KiB}, {768 * KiB, 128 * KiB}};
    // 3 MiB in 96 runs: copy-pool batches, or with bit 8 copies on this thread.
    std::vector<Run> many;
    for (u64 i = 0; i < 96; ++i) {
        many.push_back({i * 40 * KiB, 32 * KiB});
    }
    struct Case {
        const char* name;
        const std::vector<Run>* runs;
        u64 disabled;
        u64 host_copies;
    };
    for (const Case& c : {Case{"three runs", &three, 0, 3}, Case{"3 MiB", &many, 0, 0},
                          Case{"3 MiB on the caller", &many, kAsyncCopiesOff, 0}}) {
        SCOPED_TRACE(c.name);
        u64 total = 0;
        for (const Run& run : *c.runs) {
            tracker.MarkRegionAsCpuModified(a + run.offset, run.size);
            Fill(a + run.offset, run.size, static_cast<u8>(run.offset >> 12));
            total += run.size;
        }
        runtime_disabled_optimizations = c.disabled;
        const u64 copies = HostCopies();
        const u64 uploaded = Uploaded();
        const auto [arena, offset] = Obtain(a, 4 * MiB - 1);
        EXPECT_EQ(Uploaded() - uploaded, total);
        EXPECT_EQ(HostCopies() - copies, c.host_copies);
        EXPECT_EQ(Read(*arena, offset, 4 * MiB - 1), Guest(a, 4 * MiB - 1));
    }
}

TEST_F(BufferCacheTest, SourceForAnImageUpload) {
    const VAddr a = base + 8 * MiB;
    constexpr u32 size = 5 * MiB / 2;
    Fill(a, size, 9);
    const auto [staging, offset] = cache->ObtainBufferForImage(a, size);
    ASSERT_NE(staging, nullptr);
    EXPECT_EQ(cache->ArenaAt(a / kArena), nullptr); // no arena was needed
    scheduler.Finish();
    EXPECT_EQ(std::memcmp(staging->MappedData() + offset, reinterpret_cast<const void*>(a), size),
              0);

    // With one GPU-modified page the arena holds newer bytes.
    GpuFill(a + MiB, 64, 0xD4D4D4D4);
    const auto [arena, at] = cache->ObtainBufferForImage(a, size);
    EXPECT_EQ(arena, cache->ArenaAt(a / kArena));
    EXPECT_EQ(at, a - arena->CpuAddr());
    EXPECT_EQ(Read(*arena, at + MiB, 64), std::vector<u8>(64, 0xD4));
}

TEST_F(BufferCacheTest, UnusedArenasBecomeOneBuffer) {
    // In one arena: that arena, entered at its index.
    const auto [one, offset] = Obtain(base + 0x1000, 32 * KiB);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->CpuAddr(), base);
    EXPECT_EQ(one->SizeBytes(), kArena);
    EXPECT_EQ(offset, 0x1000u);
    EXPECT_EQ(cache->ArenaAt(base / kArena), one);
    EXPECT_EQ(cache->ArenaAt(base / kArena + 1), nullptr);

    // Across the boundary of two unused arenas: one buffer of both, in both slots.
    const auto [two, at] = Obtain(base + 2 * kArena - 0x2000, 0x4000 + 1);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->CpuAddr(), base + kArena);
    EXPECT_EQ(two->SizeBytes(), 2 * kArena);
    EXPECT_EQ(at, kArena - 0x2000);
    EXPECT_EQ(cache->ArenaAt(base / kArena + 1), two);
    EXPECT_EQ(cache->ArenaAt(base / kArena + 2), two);
}

TEST_F(BufferCacheTest, ThreeArenasAndTheRefusal) {
    const auto [three, offset] = Obtain(base + 0x1000, static_cast<u32>(2 * kArena));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->CpuAddr(), base);
    EXPECT_EQ(three->SizeBytes(), 3 * kArena);
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(cache->ArenaAt(base / kArena + i), three);
    }

    // More than one allocation may hold, or half the device's memory: refused, never fatal.
    testing::internal::CaptureStderr();
    const auto [refused, none] = Obtain(base + 4 * kArena, 0x48000000u);
    const auto [again, none_again] = Obtain(base + 4 * kArena, 0x48000000u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(again, nullptr);
    EXPECT_NE(err.find("Buffer request cannot span more than two VA arena pages"),
              std::string::npos)
        << err;
    EXPECT_EQ(cache->ArenaAt(base / kArena + 4), nullptr);
}

TEST_F(BufferCacheTest, MigrationKeepsContentsAndFreesReplacedBuffers) {
    // Lower arena existing: its bytes at offset 0. Then a third arena joins the merged pair.
    GpuFill(base + 0x100, 0x100, 0xE5E5E5E5);
    const u64 with_one = DedicatedAllocations();
    testing::internal::CaptureStderr();
    const auto [pair, pair_offset] = Obtain(base + kArena - 0x1000, 0x5000);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->CpuAddr(), base);
    EXPECT_EQ(pair->SizeBytes(), 2 * kArena);
    EXPECT_EQ(pair_offset, kArena - 0x1000);
    EXPECT_EQ(cache->ArenaAt(base / kArena), pair);
    EXPECT_EQ(cache->ArenaAt(base / kArena + 1), pair);
    EXPECT_NE(err.find("Migrating arena"), std::string::npos) << err;
    EXPECT_EQ(err.find("Migrating arena"), err.rfind("Migrating arena"));
    // The replaced arena lives until the GPU has passed the copy out of it.
    EXPECT_EQ(DedicatedAllocations(), with_one + 1);
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(DedicatedAllocations(), with_one);
    EXPECT_EQ(Read(*pair, 0x100, 0x100), std::vector<u8>(0x100, 0xE5));

    GpuFill(base + kArena + 0x200, 0x100, 0xF6F6F6F6);
    const u64 with_pair = DedicatedAllocations();
    const auto [three, at] = Obtain(base + 2 * kArena - 0x10, 0x5000);
    EXPECT_EQ(DedicatedAllocations(), with_pair + 1);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->CpuAddr(), base);
    EXPECT_EQ(three->SizeBytes(), 3 * kArena);
    EXPECT_EQ(at, 2 * kArena - 0x10);
    EXPECT_EQ(Read(*three, 0x100, 0x100), std::vector<u8>(0x100, 0xE5));
    EXPECT_EQ(Read(*three, kArena + 0x200, 0x100), std::vector<u8>(0x100, 0xF6));
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(DedicatedAllocations(), with_pair);
}

TEST_F(BufferCacheTest, ExistingUpperArenaLandsAtItsOffset) {
    GpuFill(base + kArena + 0x300, 0x100, 0x17171717);
    const auto [pair, offset] = Obtain(base + kArena - 0x1000, 0x5000);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->CpuAddr(), base);
    EXPECT_EQ(pair->SizeBytes(), 2 * kArena);
    EXPECT_EQ(offset, kArena - 0x1000);
    EXPECT_EQ(Read(*pair, kArena + 0x300, 0x100), std::vector<u8>(0x100, 0x17));
}

TEST_F(BufferCacheTest, GuestThreadReadCompletesAfterTheCommandThreadRanIt) {
    const VAddr a = base + 0x600000;
    Fill(a, 0x1000, 11);
    GpuFill(a + 0x800, 0x40, 0x29292929);
    scheduler.Finish();

    // Hold the command-processor thread in a command, so the guest thread's read waits behind it.
    std::atomic<bool> release{false};
    corvane.SendCommand<false>([&] {
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    while (corvane.PendingCommands() != 0) {
        std::this_thread::yield();
    }
    std::atomic<bool> saw_pending{false};
    std::thread releaser{[&] {
        while (corvane.PendingCommands() == 0) {
            std::this_thread::yield();
        }
        saw_pending = true;
        // The guest thread is blocked in its fault until the command thread runs its read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    }};
    rasterizer->SetGpuSideThreads(corvane.ProcessorThreadId(), {});
    // The scheduler is the command thread's while the guest thread waits.
    *reinterpret_cast<volatile u32*>(a + 0x10) = 0x12345678;
    releaser.join();
    EXPECT_TRUE(saw_pending.load());
    EXPECT_EQ(corvane.PendingCommands(), 0u);
    rasterizer->SetGpuSideThreads(std::this_thread::get_id(), {});
    EXPECT_EQ(Guest(a + 0x800, 0x40), std::vector<u8>(0x40, 0x29));
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(a + 0x10), 0x12345678u);
}

TEST_F(BufferCacheTest, FaultWindowLiftsTheWatchOfItsPages) {
    const VAddr a = base + 0x800000;
    Obtain(a, 1 * MiB);
    GpuFill(a + 0x8000, 0x40, 0x3A3A3A3A); // GPU-modified pages stay watched
    const u64 faults = VelmoraStats::tracker_faults.load();
    const u64 protects = VelmoraStats::protect_calls.load();
    *reinterpret_cast<volatile u8*>(a + 0x1000) = 1;
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults + 1);
    // The stored page and the window around the GPU page: one change per run.
    EXPECT_EQ(VelmoraStats::protect_calls.load(), protects + 2);
    // The rest of the 256 KiB window needs no fault now; the next window does.
    *reinterpret_cast<volatile u8*>(a + 0x3F000) = 2;
    *reinterpret_cast<volatile u8*>(a + 0x7000) = 2;
    *reinterpret_cast<volatile u8*>(a + 0x9000) = 2;
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults + 1);
    EXPECT_TRUE(cache->IsRegionCpuModified(a + 0x20000, 0x1000));
    *reinterpret_cast<volatile u8*>(a + 0x40000) = 3;
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults + 2);
    // The GPU page inside the lifted runs still faults and is read back first.
    *reinterpret_cast<volatile u8*>(a + 0x8100) = 4;
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults + 3);
    EXPECT_EQ(Guest(a + 0x8000, 0x40), std::vector<u8>(0x40, 0x3A));
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(a + 0x8100), 4);
}

TEST_F(BufferCacheTest, DirectAccessResidencyIsBookkeepingWithAPageTable) {
    Make(1, 0x40000, true);
    const u64 page = cache->PageSize();
    ASSERT_EQ(page, 64 * KiB); // 128 MiB of storage-buffer range: 2^24 entries
    Buffer* table = cache->GetPageTableBuffer();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->SizeBytes(), (u64{1} << 40) / page * 8);
    const auto entry = [&](VAddr address) {
        const std::vector<u8> bytes = Read(*table, (address / page) * 8, 8);
        u64 value = 0;
        std::memcpy(&value, bytes.data(), 8);
        return value;
    };

    const VAddr a = base + kArena - 2 * page;
    const auto [arena, offset] = Obtain(a, static_cast<u32>(page + 1));
    ASSERT_NE(arena, nullptr);
    ASSERT_EQ(cache->Backings().Items().size(), 1u);
    EXPECT_EQ(cache->Backings().Items()[0].first, a / page);
    EXPECT_EQ(cache->Backings().Items()[0].end, a / page + 2);
    EXPECT_EQ(entry(a), arena->BufferDeviceAddress() + offset);
    EXPECT_EQ(entry(a + page), arena->BufferDeviceAddress() + offset + page);
    EXPECT_EQ(entry(a + 2 * page), 0u);

    // Across into the next arena: merged, and the resident pages point into the merged buffer.
    const auto [merged, at] = Obtain(a + page, static_cast<u32>(2 * page));
    ASSERT_NE(merged, arena);
    ASSERT_EQ(cache->Backings().Items().size(), 1u);
    EXPECT_EQ(cache->Backings().Items()[0].end, a / page + 3);
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(entry(a + i * page), merged->BufferDeviceAddress() + (a - base) + i * page);
    }
    EXPECT_EQ(at, a + page - base);

    // Nothing to bind without sparse residency: no wait joins a submission.
    Vulkan::SubmitInfo info{};
    cache->SubmitPendingArenaBinds(info);
    EXPECT_EQ(info.num_wait_semas, 0u);
}

} // namespace
