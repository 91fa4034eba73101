#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/velmora_stats.h"
#include "tests/support/guest_memory.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

namespace {

constexpr u64 kPage = VideoCore::kPageSize;
constexpr u64 kLength = 4 * memory::kGranule;

// Guest pages mapped by the runtime, its fault handler installed with GPU handling on, and a
// tracker in readbacks mode 2 whose pages the test's fault handlers release.
class FaultChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestSupport::StartGuestMemory();
    }

    void SetUp() override {
        rasterizer = std::make_unique<Vulkan::Rasterizer>();
        tracker = std::make_unique<VideoCore::MemoryTracker>(
            rasterizer->GetPageManager(),
            VideoCore::TrackerConfig{TestSupport::SteadyNs, false, true});
        ASSERT_EQ(memory::map_flexible(&guest, kLength, memory::kProtCpuRead | memory::kProtCpuWrite,
                                       0),
                  0);
        ASSERT_TRUE(rasterizer->IsMapped(guest, kLength));
        rasterizer->SetFaultHandlers(
            [this](VAddr address, bool gpu_side) {
                ++write_faults;
                last_gpu_side = gpu_side;
                tracker->MarkRegionAsCpuModified(address & ~(kPage - 1), kPage);
                return true;
            },
            [this](VAddr address, u64, bool) {
                ++reads;
                tracker->UnmarkRegionAsGpuModified(address & ~(kPage - 1), kPage);
                return true;
            });
    }

    void TearDown() override {
        memory::release_flexible(guest, kLength);
        tracker.reset();
        rasterizer.reset();
    }

    void Upload(VAddr address, bool is_written) {
        tracker->ForEachUploadRange(address, kPage, is_written, [](VAddr, u64) {}, [] {});
    }

    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<VideoCore::MemoryTracker> tracker;
    u64 guest = 0;
    int write_faults = 0;
    int reads = 0;
    bool last_gpu_side = false;
};

TEST_F(FaultChain, StoreIntoAWatchedPageFaultsOnceAndLands) {
    auto* word = reinterpret_cast<volatile u64*>(guest + kPage + 8);
    Upload(guest + kPage, false);
    ASSERT_EQ(rasterizer->GetPageManager().GetPageState(guest + kPage).write_watchers, 1);
    const u64 tracker_faults = VelmoraStats::tracker_faults.load();

    *word = 0x1122334455667788;
    EXPECT_EQ(*word, 0x1122334455667788u);
    EXPECT_EQ(write_faults, 1);
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), tracker_faults + 1);
    EXPECT_TRUE(tracker->IsRegionCpuModified(guest + kPage, kPage));
    EXPECT_EQ(rasterizer->GetPageManager().GetPageState(guest + kPage).write_watchers, 0);

    *word = 5; // unwatched now
    EXPECT_EQ(write_faults, 1);

    EXPECT_FALSE(last_gpu_side);

    // Watched again by the next upload: the next store faults again, here on a GPU-side thread.
    Upload(guest + kPage, false);
    const u64 gpu_faults = VelmoraStats::gpu_signal_faults.load();
    rasterizer->SetGpuSideThreads(std::this_thread::get_id(), {});
    *word = 6;
    EXPECT_EQ(write_faults, 2);
    EXPECT_EQ(*word, 6u);
    EXPECT_TRUE(last_gpu_side);
    EXPECT_EQ(VelmoraStats::gpu_signal_faults.load(), gpu_faults + 1);
}

TEST_F(FaultChain, ReadOfAReadWatchedPageFaultsOnce) {
    auto* word = reinterpret_cast<volatile u64*>(guest + 2 * kPage);
    *word = 77;
    Upload(guest + 2 * kPage, true); // GPU-written: read-watched in mode 2
    ASSERT_EQ(rasterizer->GetPageManager().GetPageState(guest + 2 * kPage).read_watchers, 1);
    const u64 read_faults = VelmoraStats::read_faults.load();

    EXPECT_EQ(*word, 77u);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(write_faults, 0);
    EXPECT_EQ(VelmoraStats::read_faults.load(), read_faults + 1);
    EXPECT_FALSE(tracker->IsRegionGpuModified(guest + 2 * kPage, kPage));
    EXPECT_EQ(*word, 77u);
    EXPECT_EQ(reads, 1);

    // Still write-watched: a store now takes the write road.
    *word = 78;
    EXPECT_EQ(write_faults, 1);
    EXPECT_EQ(reads, 1);
}

using FaultChainDeathTest = FaultChain;

TEST_F(FaultChainDeathTest, FaultsTheGpuDeclinesReachTheRuntimesReport) {
    // A host page outside GPU-mapped memory.
    EXPECT_EXIT(
        {
            void* page = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile u64*>(page) = 1;
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGSEGV), "fault \\(signal 11\\)");
    // A watched guest page while no handler is set.
    EXPECT_EXIT(
        {
            rasterizer->SetFaultHandlers({}, {});
            Upload(guest, false);
            *reinterpret_cast<volatile u64*>(guest) = 1;
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGSEGV), "fault \\(signal 11\\)");
    // A watched page the game itself made CPU-read/GPU-read: its protection is not ours to lift,
    // and a store retried on it would fault for ever (the alarm ends such a child).
    EXPECT_EXIT(
        {
            alarm(10);
            Upload(guest + kPage, false);
            memory::kernel_mprotect(guest, memory::kGranule,
                                    memory::kProtCpuRead | memory::kProtGpuRead);
            *reinterpret_cast<volatile u64*>(guest + kPage) = 1;
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGSEGV), "fault \\(signal 11\\)");
    // A page still protected after its rasterizer went.
    EXPECT_EXIT(
        {
            Upload(guest, false);
            tracker.reset();
            rasterizer.reset();
            *reinterpret_cast<volatile u64*>(guest) = 1;
            std::_Exit(0);
        },
        testing::ExitedWithCode(128 + SIGSEGV), "fault \\(signal 11\\)");
}

} // namespace
