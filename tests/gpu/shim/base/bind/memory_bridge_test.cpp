/*
 * Checks sparse guest-memory copies and the switch of the copy pool against a region table made by
 * the test. The binary exports runtime_memory_region itself, answering from g_rows and counting
 * calls, and SetUp rebinds the imports so the library can find it. A SIGSEGV handler jumps to the
 * recovery slot that a copy armed on the faulting thread. The copying tests map host memory,
 * describe the same addresses in g_rows, copy, and unmap.
 */
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/memory.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"

extern "C" {
// Thread-local, so the handler sees the slot of the thread that faulted.
extern __thread void* runtime_fault_recover;
extern uint64_t runtime_disabled_optimizations;
}

namespace {

// A stand-in for the runtime's guest-memory table: rows over a host mapping of the test.
struct Row {
    u64 start;
    u64 end;
};
std::vector<Row> g_rows;
// Atomic because the chunks of a large copy may look up regions from several threads at once.
std::atomic<int> g_region_calls{0};

} // namespace

extern "C" __attribute__((visibility("default"))) int runtime_memory_region(uint64_t address,
                                                                             uint64_t* start,
                                                                             uint64_t* end,
                                                                             int* mapped) {
    ++g_region_calls;
    u64 previous_end = 0;
    // Rows must be sorted and must not overlap, since the first one ending above the address
    // decides. With rows over pages 0-3 and 6-11, page 5 skips the first row, lies below the
    // second and yields the hole from page 4 to page 6 with mapped 0.
    for (const Row& row : g_rows) {
        if (row.end > address) {
            const bool inside = address >= row.start;
            *start = inside ? row.start : previous_end;
            *end = inside ? row.end : row.start;
            *mapped = inside ? 1 : 0;
            return 1;
        }
        previous_end = row.end;
    }
    // Past the last row the outputs stay unwritten, so a caller may use them only after a 1.
    return 0;
}

namespace {

constexpr u64 kPage = 4096;

// What the runtime's fault handler does with an armed recovery slot.
void RecoverOnFault(int signal, siginfo_t*, void*) {
    // Unarmed, the default action comes back and the faulting instruction runs again, which ends
    // the process instead of looping here.
    if (runtime_fault_recover == nullptr) {
        ::signal(signal, SIG_DFL);
        return;
    }
    auto* target = static_cast<sigjmp_buf*>(runtime_fault_recover);
    // Cleared before the jump, so a second fault without a new arming is fatal.
    runtime_fault_recover = nullptr;
    // The signal is blocked while its handler runs, and leaving by a jump skips the usual
    // unblocking. Without this a later fault on the thread could not be handled if the buffer
    // saved no mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    siglongjmp(*target, 1);
}

class MemoryBridge : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_sigaction = RecoverOnFault;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        // The variable starts as 0x20000, the bit that switches the pool off.
        runtime_disabled_optimizations = 0;
        VelmoraRuntime::Rebind();
    }
};

TEST_F(MemoryBridge, SparseCopyReadsHolesAndNoAccessPagesAsZeros) {
    // Pages 0-3 readable, 4-5 a hole, 6-7 mapped without access, 8-11 readable.
    auto* base = static_cast<u8*>(
        mmap(nullptr, 12 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    for (u64 i = 0; i < 12 * kPage; ++i) {
        base[i] = static_cast<u8>(i * 7 + 1);
    }
    // Taken while all pages are still readable. The four zeroed pages cover both the hole and the
    // pages without access.
    std::vector<u8> expected(base, base + 12 * kPage);
    std::memset(expected.data() + 4 * kPage, 0, 4 * kPage);
    munmap(base + 4 * kPage, 2 * kPage);
    mprotect(base + 6 * kPage, 2 * kPage, PROT_NONE);
    const u64 b = reinterpret_cast<u64>(base);
    // The second row starts at page 6, not 8: the table calls pages 6 and 7 mapped, so it does not
    // tell the copy that they cannot be read.
    g_rows = {{b, b + 4 * kPage}, {b + 6 * kPage, b + 12 * kPage}};

    // Start inside page 1 and end inside page 11, so every kind of piece is partial.
    std::vector<u8> out(10 * kPage, 0xEE);
    Core::MemoryManager::Instance()->CopySparseMemory(b + kPage + 100, out.data(), out.size());
    EXPECT_EQ(std::memcmp(out.data(), expected.data() + kPage + 100, out.size()), 0);

    // Past the last region everything is zero.
    std::vector<u8> beyond(64, 0xEE);
    Core::MemoryManager::Instance()->CopySparseMemory(b + 13 * kPage, beyond.data(), 64);
    EXPECT_EQ(beyond, std::vector<u8>(64, 0));
    // Pages 4 and 5 are already gone, so the rest is released in two pieces.
    munmap(base, 4 * kPage);
    munmap(base + 6 * kPage, 6 * kPage);
}

TEST_F(MemoryBridge, LargeCopiesSplitIntoChunks) {
    ASSERT_TRUE(VelmoraCopy::Enabled());
    constexpr u64 kMiB = 1 << 20;
    const u64 size = 3 * kMiB + 1;
    auto* base = static_cast<u8*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    std::memset(base, 0x5A, size);
    const u64 b = reinterpret_cast<u64>(base);
    g_rows = {{b, b + size}};
    std::vector<u8> out(size);

    struct Case {
        u64 size;
        int region_calls; // one walk per chunk, one region each
    };
    // The counts fit chunks of 512 KiB from 2 MiB upward: 2 MiB gives 4, and 3 MiB + 1 gives 6
    // full chunks plus one of a single byte. One byte below 2 MiB stays whole.
    const Case cases[] = {{2 * kMiB - 1, 1}, {2 * kMiB, 4}, {3 * kMiB + 1, 7}};
    for (const Case& c : cases) {
        g_region_calls = 0;
        // Bytes left from the previous case would otherwise satisfy the count.
        std::memset(out.data(), 0, out.size());
        Core::MemoryManager::Instance()->CopySparseMemory(b, out.data(), c.size);
        EXPECT_EQ(g_region_calls.load(), c.region_calls) << c.size;
        EXPECT_EQ(out[c.size - 1], 0x5A);
        EXPECT_EQ(std::count(out.begin(), out.begin() + c.size, 0x5A),
                  static_cast<long>(c.size));
    }
    munmap(base, size);
}

TEST_F(MemoryBridge, PoolSwitchedOffByTheRuntimeMask) {
    int ran = 0;
    const VelmoraCopy::Item item{[](const VelmoraCopy::Item& i) { ++*static_cast<int*>(i.owner); },
                                 &ran, 0, nullptr, 8, nullptr};
    // The mask is read again on each query, so the pool can be switched without a Rebind.
    runtime_disabled_optimizations = 0x20000;
    EXPECT_FALSE(VelmoraCopy::Enabled());
    VelmoraCopy::QueueCopy(item);
    EXPECT_EQ(ran, 1);
    runtime_disabled_optimizations = 0;
    EXPECT_TRUE(VelmoraCopy::Enabled());
    VelmoraCopy::QueueCopy(item);
    EXPECT_EQ(ran, 1); // batched now
    // The queued item points at the local counter, so it has to run before the test returns.
    VelmoraCopy::WaitAsync();
    EXPECT_EQ(ran, 2);
}

} // namespace
