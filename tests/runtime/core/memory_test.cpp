/*
 * Drives the guest memory calls and checks both their return codes and what the table then reports
 * for the ranges involved. The fixture reserves the guest range, its helpers allocate pool offsets
 * and map them at guest addresses, and teardown unmaps and releases what the helpers recorded. GPU
 * hooks registered by a test append to one global notice list, which the test reads as soon as the
 * memory call returns. A test that bypasses the helpers has to record or give back its ranges
 * itself, because leftovers would show up in the next test's hook replay and pool. The remaining
 * tests cover the pool size setting, low-window mappings and the toggle file, whose mask is a
 * global that has to return to 0 afterwards.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/guest_range.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/thread.h"
#include "runtime/core/toggle.h"

using namespace memory;

namespace {

// Unsigned 64-bit, while pool offsets are s64: a bare `base + kG` becomes unsigned. The casts to
// s64 further down keep both sides of a comparison signed.
constexpr u64 kG = kGranule;
constexpr s32 kRW = kProtCpuRead | kProtCpuWrite;

// What one hook call saw. The last two flags stay false unless the matching switch below is on, so
// they mean something only in tests that set it.
struct Notice {
    int kind; // 0 map, 1 unmap, 2 invalidate
    u64 address;
    u64 size;
    bool readable; // for unmaps: the first byte could still be read when the notice came
    bool lock_free; // another thread could take the table lock while the hook ran
};

// Filled by record() with no lock of its own. The tests can count entries straight after a memory
// call because the hooks have run by the time that call returns.
std::vector<Notice> notices;
// Off by default, since each probe starts a thread and may wait up to five seconds.
bool check_lock_free = false;
bool probe_unmapped_bytes = false;

// Asks from a second thread, because the question is whether anyone but the hook's caller can get
// at the table. Only the arrival of an answer counts; whether the byte is mapped does not matter.
bool lock_is_free() {
    auto probe = std::async(std::launch::async, [] { return runtime_memory_is_mapped(kGuestStart, 1); });
    return probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The probe expects the test to have filled the range with 0x5A beforehand. It reads through the
// address being unmapped, so a notice that came after the pages went would crash here instead of
// leaving the flag false.
void record(int kind, u64 address, u64 size) {
    Notice notice{kind, address, size, false, false};
    if (kind == 1 && probe_unmapped_bytes) {
        notice.readable = *reinterpret_cast<volatile u8*>(address) == 0x5A;
    }
    if (check_lock_free) {
        notice.lock_free = lock_is_free();
    }
    notices.push_back(notice);
}
void on_map(u64 a, u64 s) { record(0, a, s); }
void on_unmap(u64 a, u64 s) { record(1, a, s); }
void on_invalidate(u64 a, u64 s) { record(2, a, s); }

class GuestMemory : public ::testing::Test {
protected:
    // Runs ahead of each fixture test in the same process, so runtime_memory_reserve() has to
    // accept being called again. The switches are reset here because an ASSERT that fails leaves a
    // test before its own reset.
    void SetUp() override {
        runtime_memory_reserve();
        notices.clear();
        check_lock_free = false;
        probe_unmapped_bytes = false;
    }
    // Views go before the pool memory behind them. Results are not checked, as a test may already
    // have given back a part.
    void TearDown() override {
        for (const auto& [address, length] : mappings) {
            direct_unmap(address, length);
        }
        for (const auto& [offset, length] : allocated) {
            direct_release(offset, length);
        }
    }
    // Searches the whole pool, so the caller has to use the returned offset and cannot assume one.
    // The range is recorded for teardown.
    s64 allocate(u64 length, s32 type = 0, u64 alignment = 0) {
        s64 offset = -1;
        EXPECT_EQ(direct_allocate(0, static_cast<s64>(pool_size()), length, alignment, type, &offset), 0);
        allocated.push_back({static_cast<u64>(offset), length});
        return offset;
    }
    // Address 0 without kMapFixed leaves the place to direct_map(), which writes it back. Mapping
    // one offset twice gives two views of the same memory.
    u64 map(s64 offset, u64 length, s32 prot = kRW) {
        u64 address = 0;
        EXPECT_EQ(direct_map(&address, length, prot, 0, offset, 0), 0);
        mappings.push_back({address, length});
        return address;
    }
    // Has no pool offset to hand back, so only the mapping is recorded.
    u64 flexible(u64 length, s32 prot = kRW) {
        u64 address = 0;
        EXPECT_EQ(map_flexible(&address, length, prot, 0), 0);
        mappings.push_back({address, length});
        return address;
    }
    // Pool offsets with lengths. A release over a range with a hole is refused as a whole, so a
    // test that punches one has to replace its entry with the pieces that are left.
    std::vector<std::pair<u64, u64>> allocated;
    // Guest addresses with lengths, not to be mixed up with the pool offsets above.
    std::vector<std::pair<u64, u64>> mappings;
};

// The value counts MiB. 16384 is the largest accepted, as 16385 already falls back to the default
// of 3136; unset, non-numeric and too small values such as 1024 fall back too, and are not clamped
// to the nearest limit.
TEST(GuestMemoryPool, SizeFromEnvironment) {
    struct Case {
        const char* value;
        u64 bytes;
    } cases[] = {{nullptr, 3136ull << 20}, {"1024", 3136ull << 20}, {"16385", 3136ull << 20},
                 {"abc", 3136ull << 20},   {"2048", 2048ull << 20},  {"16384", 16384ull << 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(pool_size_for(c.value), c.bytes) << (c.value ? c.value : "unset");
    }
}

// Two kinds of refusal are kept apart: kErrInvalid for a request that is malformed whatever the
// pool holds, and kErrAgain for a well-formed one that finds no room in its search range.
TEST_F(GuestMemory, AllocateArgumentsAndPlacement) {
    s64 out = 0;
    struct Case {
        s64 start, end;
        u64 length, alignment;
        s32 type;
        s64* out;
        s32 code;
    } cases[] = {
        {0, 1 << 30, kG, 0x2000, 0, &out, kErrInvalid},      // alignment below the granule
        {0, 1 << 30, 0, 0, 0, &out, kErrInvalid},            // empty
        {0, 1 << 30, kG + 1, 0, 0, &out, kErrInvalid},       // not a granule multiple
        {-static_cast<s64>(kG), 1 << 30, kG, 0, 0, &out, kErrInvalid},         // negative search start
        {0, 1 << 30, kG, 0, 0, nullptr, kErrInvalid},        // no out pointer
        {0, 1 << 30, kG, 3 * kG, 0, &out, kErrInvalid},      // alignment not a power of two
        {0, 1 << 30, kG, 0, 11, &out, kErrInvalid},          // memory type
        {0, 1 << 30, kG, 1ull << 40, 0, &out, kErrInvalid},  // alignment above the pool
        {kG, kG, kG, 0, 0, &out, kErrAgain},                 // empty search range
        {0, kG, 2 * kG, 0, 0, &out, kErrAgain},              // does not fit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(direct_allocate(c.start, c.end, c.length, c.alignment, c.type, c.out), c.code)
            << c.start << " " << c.length << " " << c.alignment << " " << c.type;
    }

    // Two live allocations may come in either order but must not overlap, hence the two-sided
    // check.
    const s64 a = allocate(4 * kG, 3);
    const s64 b = allocate(4 * kG, 3);
    EXPECT_EQ(a % kG, 0);
    EXPECT_TRUE(a + 4 * static_cast<s64>(kG) <= b || b + 4 * static_cast<s64>(kG) <= a);
    s64 aligned = -1;
    // The search starts at 0x10000, which is no multiple of 0x100000, so the first offset that can
    // qualify is 0x100000. The call bypasses allocate(), so the next line records the range for
    // teardown.
    ASSERT_EQ(direct_allocate(0x10000, static_cast<s64>(pool_size()), kG, 0x100000, 1, &aligned), 0);
    allocated.push_back({static_cast<u64>(aligned), kG});
    EXPECT_GE(aligned, 0x100000);
    EXPECT_EQ(aligned % 0x100000, 0);
}

// Releasing the second of four granules leaves two allocations, [0, 1) and [2, 4) in granules from
// the base, and both keep type 5.
TEST_F(GuestMemory, ReleaseSplitsAllocationsAndRefusesPartialRanges) {
    const s64 base = allocate(4 * kG, 5);
    EXPECT_EQ(direct_release(base + kG, kG), 0);
    s32 type = -1;
    s64 start = 0, end = 0;
    ASSERT_EQ(direct_memory_type(base, &type, &start, &end), 0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(start, base);
    EXPECT_EQ(end, base + static_cast<s64>(kG));
    // The hole belongs to no allocation. The three out pointers are optional, which the later
    // existence checks use as well.
    EXPECT_EQ(direct_memory_type(base + kG, nullptr, nullptr, nullptr), kErrNotFound);
    // Asked about the last granule, the call reports the bounds of the whole piece around it,
    // starting at granule 2.
    ASSERT_EQ(direct_memory_type(base + 3 * kG, &type, &start, &end), 0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(start, base + 2 * static_cast<s64>(kG));
    EXPECT_EQ(end, base + 4 * static_cast<s64>(kG));

    // The hole makes a release over the whole range partly unallocated: nothing changes.
    EXPECT_EQ(direct_release(base, 4 * kG), kErrInvalid);
    EXPECT_EQ(direct_memory_type(base, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(direct_release(base + 1, kG), kErrInvalid);
    // An empty release succeeds and changes nothing, while the misaligned offset just before it is
    // an error.
    EXPECT_EQ(direct_release(base, 0), 0);
    allocated = {{static_cast<u64>(base), kG}, {static_cast<u64>(base) + 2 * kG, 2 * kG}};
}

// Both views map the same pool offset, so a write through the writable one shows in the read-only
// one. The string goes into the second granule, so the views have to agree beyond their first page
// too.
TEST_F(GuestMemory, TwoViewsShareDirectMemory) {
    const s64 offset = allocate(2 * kG);
    const u64 first = map(offset, 2 * kG);
    const u64 second = map(offset, 2 * kG, kProtCpuRead);
    ASSERT_NE(first, second);
    EXPECT_GE(first, kGuestStart);
    std::strcpy(reinterpret_cast<char*>(first + kG), "shared");
    EXPECT_STREQ(reinterpret_cast<const char*>(second + kG), "shared");
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(second, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.offset, static_cast<u64>(offset));
    EXPECT_EQ(info.flags, 0x12u);
    EXPECT_STREQ(info.name, "direct");
}

TEST_F(GuestMemory, UnmappedRangeReadsAsUnmapped) {
    // This style starts the test again in a new process for the death check instead of forking in
    // place. The lines before the check therefore run there as well and set up their own mappings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u64 address = flexible(2 * kG);
    // A mapping above keeps the freed range a gap below a row rather than past the last one.
    const u64 above = flexible(2 * kG);
    ASSERT_GT(above, address);
    *reinterpret_cast<u64*>(address) = 7;
    ASSERT_EQ(direct_unmap(address, 2 * kG), 0);
    // Drops the entry of `address`, which was pushed first; `above` stays for teardown.
    mappings.erase(mappings.begin());
    EXPECT_FALSE(runtime_memory_is_mapped(address, 1));
    u64 start = 0, end = 0;
    int mapped = 1;
    // A gap is a valid answer: the call returns 1 and reports it through `mapped`. The gap may
    // reach further down than the freed range, so only its limits are checked, and it must end by
    // the next mapping.
    ASSERT_EQ(runtime_memory_region(address, &start, &end, &mapped), 1);
    EXPECT_EQ(mapped, 0);
    EXPECT_LE(start, address);
    EXPECT_GE(end, address + 2 * kG);
    EXPECT_LE(end, above);
    EXPECT_EQ(query_protection(address, nullptr, nullptr, nullptr), kErrNotFound);
    EXPECT_EXIT((void)*reinterpret_cast<volatile u64*>(address),
                testing::KilledBySignal(SIGSEGV), "");
}

// A reserved row keeps others out only when the call picks the place. A fixed mapping may land in
// it even with kMapNoOverwrite, whereas the same request over a real mapping fails with
// kErrNoMemory.
TEST_F(GuestMemory, PlacementAndOverwriteRules) {
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 8 * kG, 0, 0), 0);
    const s64 offset = allocate(kG);
    u64 address = 0;
    ASSERT_EQ(direct_map(&address, kG, kRW, 0, offset, 0x100000), 0);
    mappings.push_back({address, kG});
    EXPECT_EQ(address % 0x100000, 0u);
    EXPECT_GE(address, reserved + 8 * kG); // reserved rows count as occupied

    u64 fixed = reserved + 2 * kG;
    EXPECT_EQ(direct_map(&fixed, kG, kRW, kMapFixed | kMapNoOverwrite, offset, 0), 0);
    EXPECT_EQ(fixed, reserved + 2 * kG);
    u64 over = address;
    EXPECT_EQ(direct_map(&over, kG, kRW, kMapFixed | kMapNoOverwrite, offset, 0), kErrNoMemory);
    u64 unaligned = reserved + 1;
    EXPECT_EQ(direct_map(&unaligned, kG, kRW, kMapFixed, offset, 0), kErrInvalid);
    u64 host_side = 0x1000000000; // below the guest range
    EXPECT_EQ(direct_map(&host_side, kG, kRW, kMapFixed, offset, 0), kErrInvalid);
    // A fixed reservation does not stack on an existing one, unlike the fixed mapping above.
    u64 taken = reserved;
    EXPECT_EQ(reserve_range(&taken, kG, kMapFixed, 0), kErrNoMemory);
    // Protection bits outside the known set are refused, and so is an offset one granule past the
    // single granule allocated here.
    EXPECT_EQ(direct_map(&address, kG, 0x40, 0, offset, 0), kErrInvalid);
    EXPECT_EQ(direct_map(&address, kG, kRW, 0, offset + static_cast<s64>(kG), 0), kErrInvalid);
    // One call clears the whole range, the fixed mapping inside it as well as the parts still
    // reserved, which is why `fixed` was not recorded in `mappings`.
    EXPECT_EQ(direct_unmap(reserved, 8 * kG), 0);
}

TEST_F(GuestMemory, MunmapAnnouncesBeforeThePagesGo) {
    runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate);
    const u64 address = flexible(2 * kG);
    // Counts exactly one notice although registration replays existing mappings, so this holds
    // only if earlier tests left none behind.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, 0);
    // This is the pattern record() looks for when the unmap notice arrives.
    std::memset(reinterpret_cast<void*>(address), 0x5A, 2 * kG);
    notices.clear();
    probe_unmapped_bytes = true;
    // A misaligned start is refused before anything is announced. A misaligned length is not: 2 *
    // kG - 100 is rounded up, and the notice carries the full 2 * kG.
    EXPECT_EQ(direct_unmap(address + 1, kG), kErrInvalid);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(direct_unmap(address, 2 * kG - 100), 0);
    mappings.clear();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, 1);
    EXPECT_EQ(notices[0].address, address);
    EXPECT_EQ(notices[0].size, 2 * kG);
    // The hook still finds the old contents in place, so a listener can read the range one last
    // time.
    EXPECT_TRUE(notices[0].readable);
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
}

TEST_F(GuestMemory, HooksRunOutsideTheLockInQueueOrder) {
    const u64 flex = flexible(4 * kG);
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, kG, 0, 0), 0);
    const s64 offset = allocate(2 * kG);
    const u64 direct = map(offset, 2 * kG);
    // Set before registration, so the replayed notices are probed for the lock too.
    check_lock_free = true;
    runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate);
    // Registration replays the existing mappings, in address order, reserved rows excluded.
    std::vector<u64> replayed;
    for (const Notice& n : notices) {
        EXPECT_EQ(n.kind, 0);
        EXPECT_TRUE(n.lock_free);
        replayed.push_back(n.address);
    }
    EXPECT_TRUE(std::is_sorted(replayed.begin(), replayed.end()));
    // Looks for its own mappings instead of comparing the whole list; the reserved row must be
    // absent, as it has no memory behind it.
    EXPECT_NE(std::find(replayed.begin(), replayed.end(), flex), replayed.end());
    EXPECT_NE(std::find(replayed.begin(), replayed.end(), direct), replayed.end());
    EXPECT_EQ(std::find(replayed.begin(), replayed.end(), reserved), replayed.end());

    // Releasing mapped direct memory unmaps it first and zeroes the backing.
    std::memset(reinterpret_cast<void*>(direct), 0x5A, 2 * kG);
    notices.clear();
    // Only the second granule of the two is released, so the notice has to name direct + kG and
    // not the start of the mapping.
    ASSERT_EQ(direct_release(offset + static_cast<s64>(kG), kG), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, 1);
    EXPECT_EQ(notices[0].address, direct + kG);
    EXPECT_TRUE(notices[0].lock_free);
    EXPECT_FALSE(runtime_memory_is_mapped(direct + kG, 1));
    s64 again = -1;
    // The search range is exactly the granule just released, so the allocation must get the same
    // backing. It held 0x5A before, and reading 0 through the new view shows that it was cleared.
    ASSERT_EQ(direct_allocate(offset + static_cast<s64>(kG), offset + 2 * static_cast<s64>(kG), kG, 0, 0, &again), 0);
    u64 view = map(again, kG);
    EXPECT_EQ(*reinterpret_cast<u8*>(view), 0);
    allocated = {{static_cast<u64>(offset), 2 * kG}};

    // mprotect queues an invalidate for the granule-rounded range.
    notices.clear();
    // The range runs from 100 to kG + 100 inside the mapping. Rounding the start down and the end
    // up gives 0 to 2 * kG, so the notice covers two granules though one was asked for.
    // direct_unmap() would refuse such a start.
    ASSERT_EQ(kernel_mprotect(flex + 100, kG, kProtCpuRead), 0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, 2);
    EXPECT_EQ(notices[0].address, flex);
    EXPECT_EQ(notices[0].size, 2 * kG);
    check_lock_free = false;
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    direct_unmap(reserved, kG);
}

// Passes the size of 64 in two ways: 80 mappings replayed by one registration, then 70 mappings
// made by one batch call.
TEST_F(GuestMemory, NoticeQueueGrowsPastSixtyFour) {
    for (int i = 0; i < 80; ++i) {
        flexible(kG);
    }
    // Registered only now, so the 80 mappings come as a single replay and not one at a time.
    runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate);
    EXPECT_GE(notices.size(), 80u);
    notices.clear();
    std::vector<BatchMapEntry> batch(70);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i] = BatchMapEntry{0, 0, kG, kRW, 0, 0, 3};
    }
    s32 done = -1;
    // The entries carry address 0, so the call chooses each place and writes it back, which the
    // loop below relies on. The count is exact: neighbouring mappings are announced one by one and
    // none is dropped.
    EXPECT_EQ(batch_map2(batch.data(), 70, &done, 0), 0);
    EXPECT_EQ(done, 70);
    EXPECT_EQ(notices.size(), 70u);
    for (const BatchMapEntry& e : batch) {
        mappings.push_back({e.address, kG});
    }
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
}

TEST_F(GuestMemory, ProtectSplitsRowsAndQueriesSeeTheParts) {
    const u64 address = flexible(4 * kG);
    // Splits one row into three: [0, 1) and [2, 4) in granules keep read and write, [1, 2) is
    // read-only. A query anywhere inside a part, even at byte 5 of it, returns the bounds of that
    // part.
    EXPECT_EQ(kernel_mprotect(address + kG, kG, kProtCpuRead), 0);
    u64 start = 0, end = 0;
    u32 prot = 0;
    ASSERT_EQ(query_protection(address + kG + 5, &start, &end, &prot), 0);
    EXPECT_EQ(start, address + kG);
    EXPECT_EQ(end, address + 2 * kG);
    EXPECT_EQ(prot, static_cast<u32>(kProtCpuRead));
    ASSERT_EQ(query_protection(address + 3 * kG, &start, &end, &prot), 0);
    EXPECT_EQ(start, address + 2 * kG);
    EXPECT_EQ(end, address + 4 * kG);
    EXPECT_EQ(kernel_mprotect(address, 4 * kG, 0x80), kErrInvalid);

    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 2 * kG, 0, 0), 0);
    EXPECT_EQ(kernel_mprotect(reserved, kG, kRW), kErrInvalid);
    EXPECT_EQ(kernel_mprotect(address + 3 * kG, 2 * kG, kRW), kErrInvalid); // runs into a gap
    // For protection queries a reserved row counts as absent, whereas virtual_query() does report
    // it.
    EXPECT_EQ(query_protection(reserved, nullptr, nullptr, nullptr), kErrNotFound);
    direct_unmap(reserved, 2 * kG);
}

// A region the table vouched for is asked again once the table changes: a pointer checked
// twice gets the answer of the table as it is now.
TEST_F(GuestMemory, PointerChecksFollowTableChanges) {
    const u64 address = flexible(2 * kG);
    auto* const word = reinterpret_cast<u64*>(address + kG + 8);
    ASSERT_TRUE(guest_writes(word));
    // The counter tells a remembered answer from a fresh one: it must not move on the second
    // check. After kernel_mprotect() the remembered answer would be wrong, so the check has to
    // consult the table again.
    const u64 probes = Common::GuestRangeProbes();
    EXPECT_TRUE(guest_writes(word));
    EXPECT_EQ(Common::GuestRangeProbes(), probes);
    ASSERT_EQ(kernel_mprotect(address + kG, kG, kProtCpuRead), 0);
    EXPECT_FALSE(guest_writes(word));
    EXPECT_TRUE(guest_reads(word));
    ASSERT_EQ(kernel_mprotect(address + kG, kG, kRW), 0);
    EXPECT_TRUE(guest_writes(word));
}

// A call checks the CPU's rights of each protection: it writes only where the CPU may write, it
// reads wherever the game gave a right, and a page protected to none is unmapped to everyone.
TEST_F(GuestMemory, CallsAskTheCpuRightOfEachProtection) {
    // One protection and the answers it must give. Any right, even one for the GPU alone, makes
    // the page readable to calls, but only the CPU write bit makes it writable.
    struct Case {
        u32 protection;
        bool writes;
        bool reads;
    };
    const Case cases[] = {
        {kProtCpuRead | kProtCpuWrite | kProtGpuRead, true, true},                 // 0x13
        {kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite, true, true}, // 0x33
        {kProtGpuRead | kProtGpuWrite, false, true},                               // 0x30
        {kProtCpuRead | kProtGpuRead | kProtGpuWrite, false, true},                // 0x31
        {kProtCpuRead | kProtGpuRead, false, true},                                // 0x11
        {kProtGpuRead, false, true},                                               // 0x10
        {kProtCpuRead | kProtCpuWrite, true, true},                                // 0x03
        {0, false, false},
    };
    const u64 address = flexible(kG);
    auto* const word = reinterpret_cast<u64*>(address + 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protection);
        ASSERT_EQ(kernel_mprotect(address, kG, static_cast<s32>(c.protection)), 0);
        EXPECT_EQ(guest_writes(word), c.writes);
        EXPECT_EQ(guest_reads(word), c.reads);
        // The table's own answer has to match the pointer check, so the two cannot drift apart.
        EXPECT_EQ(runtime_memory_cpu_writable(address + 64, 8), c.writes ? 1 : 0);
        u64 start = 0, end = 0;
        int mapped = -1;
        // Protection 0 keeps the row: the call still succeeds and only `mapped` turns 0. That is
        // also why the next kernel_mprotect() on the page works.
        ASSERT_EQ(runtime_memory_region(address + 64, &start, &end, &mapped), 1);
        EXPECT_EQ(mapped != 0, c.reads);
        ASSERT_EQ(runtime_memory_region(address + 64, &start, &end, &mapped), 1); // from the cache
        EXPECT_EQ(mapped != 0, c.reads);
    }
    // Leaves the page with ordinary rights before teardown.
    ASSERT_EQ(kernel_mprotect(address, kG, kRW), 0);
}

TEST_F(GuestMemory, VirtualQuery) {
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 4 * kG, 0, 0), 0);
    const u64 address = flexible(kG, kProtCpuRead);
    VirtualQueryInfo info{};
    // The size has to fit the structure; 64 bytes are too few and nothing is filled in part.
    EXPECT_EQ(virtual_query(address, 0, &info, 64), kErrInvalid);
    EXPECT_EQ(virtual_query(address, 0, nullptr, sizeof(info)), kErrInvalid);
    ASSERT_EQ(virtual_query(reserved, 0, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.name, "reserved");
    EXPECT_EQ(info.flags, 0u);
    ASSERT_EQ(direct_unmap(reserved + kG, kG), 0); // unmapping a reserved part leaves a gap
    EXPECT_EQ(virtual_query(reserved + kG, 0, &info, sizeof(info)), kErrNotFound);
    // With flag 0 the address itself must lie in a row. With flag 1 the query moves on to the next
    // row, so from the gap at granule 1 it reports the one starting at granule 2.
    ASSERT_EQ(virtual_query(reserved + kG, 1, &info, sizeof(info)), 0);
    EXPECT_EQ(info.start, reserved + 2 * kG);
    ASSERT_EQ(virtual_query(address, 0, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.name, "flexible");
    EXPECT_EQ(info.flags, 0x11u);
    EXPECT_EQ(info.protection, kProtCpuRead);
    direct_unmap(reserved, 4 * kG);
}

TEST_F(GuestMemory, BatchStopsAtTheFirstFailure) {
    const s64 offset = allocate(2 * kG);
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 4 * kG, 0, 0), 0);
    // The last field selects the operation, and 9 is not a known one. Entries 0 and 1 are carried
    // out, entry 2 fails and entry 3 is never tried, so `done` is 2, which is also the index of
    // the failing entry.
    BatchMapEntry entries[4] = {
        {reserved, static_cast<u64>(offset), kG, kRW, 0, 0, 0},
        {reserved + kG, 0, kG, kRW, 0, 0, 3},
        {reserved + 2 * kG, 0, kG, kRW, 0, 0, 9},
        {reserved + 3 * kG, 0, kG, kRW, 0, 0, 3},
    };
    s32 done = -1;
    EXPECT_EQ(batch_map(entries, 4, &done), kErrInvalid);
    EXPECT_EQ(done, 2);
    // What was done before the failure stays; the batch is not rolled back.
    EXPECT_TRUE(runtime_memory_is_mapped(reserved, 2 * kG));
    EXPECT_FALSE(runtime_memory_is_mapped(reserved + 3 * kG, 1));
    EXPECT_EQ(batch_map(nullptr, 1, &done), kErrInvalid);
    EXPECT_EQ(batch_map(entries, -1, &done), kErrInvalid);
    // Operation 4 changes an existing mapping in place, giving it both a new memory type and a new
    // protection.
    BatchMapEntry retype{reserved, 0, kG, kProtCpuRead, 7, 0, 4};
    EXPECT_EQ(batch_map(&retype, 1, nullptr), 0);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(reserved, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.memory_type, 7);
    EXPECT_EQ(info.protection, kProtCpuRead);
    direct_unmap(reserved, 4 * kG);
}

TEST_F(GuestMemory, PosixMmapServesOnlyAnonymousMemory) {
    *runtime_errno() = 0;
    // Without the 0x1000 flag the call fails with error 19. It reports through MAP_FAILED and the
    // runtime's errno, not through a kErr code.
    EXPECT_EQ(posix_mmap(nullptr, kG, kRW, 0, -1, 0), MAP_FAILED);
    EXPECT_EQ(*runtime_errno(), 19);
    void* p = posix_mmap(nullptr, 100, kRW, 0x1000, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // 100 bytes were asked for, but the mapping takes a whole granule, so teardown has to unmap
    // kG.
    mappings.push_back({reinterpret_cast<u64>(p), kG});
    static_cast<char*>(p)[kG - 1] = 1; // rounded up to a granule
    // The flags are right this time but the size cannot be served, so the error is 12 and not 19.
    EXPECT_EQ(posix_mmap(nullptr, 128ull << 20, kRW, 0x1000, -1, 0), MAP_FAILED);
    EXPECT_EQ(*runtime_errno(), 12);
}

TEST_F(GuestMemory, FullAllocationTableRefusesASplittingRelease) {
    const s64 big = allocate(4 * kG, 2);
    std::vector<s64> small;
    s64 offset = 0;
    // Takes single granules until the call fails. The count below shows that the table ran out of
    // rows, not the pool out of memory.
    while (direct_allocate(0, static_cast<s64>(pool_size()), kG, 0, 0, &offset) == 0) {
        small.push_back(offset);
    }
    EXPECT_EQ(small.size() + allocated.size(), kMaxAllocations);
    // Releasing from the middle turns one row into two and needs a free row. With none left the
    // call fails, and `big` must keep its full extent, as a half-done split would lose track of
    // memory.
    EXPECT_EQ(direct_release(big + kG, kG), kErrAgain);
    s64 start = 0, end = 0;
    ASSERT_EQ(direct_memory_type(big + 3 * kG, nullptr, &start, &end), 0);
    EXPECT_EQ(start, big);
    EXPECT_EQ(end, big + 4 * static_cast<s64>(kG));
    EXPECT_EQ(direct_release(big, kG), 0); // cutting the head needs no new row
    // These were allocated without the helper, so teardown does not know them.
    for (s64 s : small) {
        direct_release(s, kG);
    }
    allocated = {{static_cast<u64>(big) + kG, 3 * kG}};
}

TEST_F(GuestMemory, GpuViewQueries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 8 * kG, 0, 0), 0);
    // Layout in granules once the unmap below is done: a at [0, 2), b at [2, 4), a gap at [4, 5),
    // c at [5, 6) and a reserved rest at [6, 8).
    u64 a = reserved, b = reserved + 2 * kG, c = reserved + 5 * kG;
    ASSERT_EQ(map_flexible(&a, 2 * kG, kRW, kMapFixed), 0);
    ASSERT_EQ(map_flexible(&b, 2 * kG, kRW, kMapFixed), 0);
    ASSERT_EQ(map_flexible(&c, kG, kRW, kMapFixed), 0);
    ASSERT_EQ(direct_unmap(reserved + 4 * kG, kG), 0); // gap between b and c

    // Returns how many of the requested bytes are mapped without a break from the address on.
    // Adjacent rows count as one run, and a start in a gap or reserved row gives 0.
    EXPECT_EQ(runtime_memory_clamp(a + 100, 4 * kG - 100), 4 * kG - 100); // across two adjacent rows
    EXPECT_EQ(runtime_memory_clamp(a, 6 * kG), 4 * kG);             // stops at the gap
    EXPECT_EQ(runtime_memory_clamp(reserved + 6 * kG, kG), 0u);     // reserved row
    EXPECT_EQ(runtime_memory_clamp(reserved + 4 * kG, kG), 0u);     // gap
    EXPECT_TRUE(runtime_memory_is_mapped(a, 4 * kG));
    EXPECT_FALSE(runtime_memory_is_mapped(a, 5 * kG));
    // An empty range counts as mapped even inside the gap.
    EXPECT_TRUE(runtime_memory_is_mapped(reserved + 4 * kG, 0));

    u64 start = 0, end = 0;
    int mapped = -1;
    ASSERT_EQ(runtime_memory_region(reserved + 4 * kG, &start, &end, &mapped), 1);
    EXPECT_EQ(start, reserved + 4 * kG);
    EXPECT_EQ(end, reserved + 5 * kG);
    EXPECT_EQ(mapped, 0);
    ASSERT_EQ(runtime_memory_region(reserved + 7 * kG, &start, &end, &mapped), 1);
    EXPECT_EQ(mapped, 0); // reserved
    // Below the guest range the call still answers, with an unmapped region starting at 0. At
    // kGuestEnd it returns 0 and there is no answer to use.
    ASSERT_EQ(runtime_memory_region(kGuestStart - 1, &start, &end, &mapped), 1);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(mapped, 0);
    EXPECT_EQ(runtime_memory_region(kGuestEnd, &start, &end, &mapped), 0);

    // Backing writes reach protected pages and stop at gaps.
    ASSERT_EQ(kernel_mprotect(b + kG, kG, kProtCpuRead), 0);
    std::vector<u8> bytes(3 * kG, 0x33);
    // The 16 bytes straddle two protections, 8 in the writable granule and 8 in the read-only one.
    // Both halves must arrive, since the write goes to the backing and not through the game's
    // rights.
    EXPECT_TRUE(runtime_memory_write_backing(b + kG - 8, bytes.data(), 16));
    EXPECT_EQ(*reinterpret_cast<u8*>(b + kG), 0x33);
    EXPECT_EQ(*reinterpret_cast<u8*>(b + kG - 8), 0x33);
    EXPECT_EQ(*reinterpret_cast<u8*>(b + kG - 9), 0);
    EXPECT_TRUE(runtime_memory_write_backing(b, nullptr, 0));
    // Only one of the two granules lies before the gap. The call returns false but has written
    // that part, so a failure does not mean that nothing changed.
    EXPECT_FALSE(runtime_memory_write_backing(b + kG, bytes.data(), 2 * kG));
    EXPECT_EQ(*reinterpret_cast<u8*>(b + 2 * kG - 1), 0x33);
    EXPECT_EQ(*reinterpret_cast<u8*>(a), 0);

    // With a last argument of 0 a CPU write faults; the same call with 1 lets it through again.
    // The exit inside the death check is reached only if the write did not fault, and then its
    // code fails the expectation.
    runtime_memory_gpu_protect(a, kG, 1, 0);
    EXPECT_EXIT(
        {
            *reinterpret_cast<volatile u8*>(a) = 1;
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    runtime_memory_gpu_protect(a, kG, 1, 1);
    *reinterpret_cast<volatile u8*>(a) = 1;
    direct_unmap(reserved, 8 * kG);
}

// The answer has three values: 1 for writable, 0 for known but not writable, and -1 for an address
// that belongs to neither the guest range nor the game's image.
TEST_F(GuestMemory, WritableAsksTheGamesProtectionAndItsImage) {
    u64 reserved = 0;
    ASSERT_EQ(reserve_range(&reserved, 8 * kG, 0, 0), 0);
    u64 rw = reserved, gpu_read = reserved + kG, gpu_write = reserved + 2 * kG,
        cpu_write = reserved + 3 * kG, gap = reserved + 4 * kG;
    ASSERT_EQ(map_flexible(&rw, kG, kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                           kMapFixed),
              0);
    ASSERT_EQ(map_flexible(&gpu_read, kG, kProtCpuRead | kProtGpuRead, kMapFixed), 0);
    ASSERT_EQ(map_flexible(&gpu_write, kG, kProtCpuRead | kProtGpuWrite, kMapFixed), 0);
    ASSERT_EQ(map_flexible(&cpu_write, kG, kProtCpuRead | kProtCpuWrite, kMapFixed), 0);
    ASSERT_EQ(direct_unmap(gap, kG), 0);
    struct Case {
        u64 address;
        u64 length;
        int answer;
    };
    // A range must be writable over its whole length, and an empty one passes. In the last case
    // address plus length wraps round to 3, so a plain comparison of end addresses would be
    // misled.
    for (const Case c : {Case{rw, kG, 1}, Case{rw + 8, 0, 1}, Case{gpu_read + 100, 4, 0},
                         Case{gpu_write, kG, 1}, Case{cpu_write + 8, 8, 0},
                         Case{rw + kG - 4, 8, 0},             // into the read-only mapping
                         Case{cpu_write + kG - 4, 8, 0},      // into the gap
                         Case{reserved + 6 * kG, 8, 0},       // reserved
                         Case{kGuestEnd - 8, 16, 0},          // past the guest range
                         Case{~u64{0} - 4, 8, 0}}) {          // past the address space
        // Shows a failing case as its offset from the reserved range.
        SCOPED_TRACE(c.address - reserved);
        EXPECT_EQ(runtime_memory_writable(c.address, c.length), c.answer);
    }
    // The game's own writes ask for the CPU write right instead.
    EXPECT_EQ(runtime_memory_cpu_writable(cpu_write + 8, 8), 1);
    EXPECT_EQ(runtime_memory_cpu_writable(gpu_write + 8, 8), 0);
    EXPECT_EQ(runtime_memory_cpu_writable(rw + kG - 4, 8), 0);
    // A GPU-watched page keeps the game's write right.
    runtime_memory_gpu_protect(rw, kG, 1, 0);
    EXPECT_EQ(runtime_memory_writable(rw, 8), 1);
    runtime_memory_gpu_protect(rw, kG, 1, 1);

    // The game's image: its segments' own rights, nothing between them; outside it, not known.
    std::vector<u8> image(8 * 4096);
    BootSegment segments[2] = {{0, 4096, segment_read | segment_execute},
                               {2 * 4096, 100, segment_read | segment_write}};
    // The loader is a global and is about to point at locals of this test. Both values have to be
    // put back before these go out of scope.
    const BootImage saved = loader.boot;
    const u64 saved_page = loader.page_size;
    loader.page_size = 4096;
    loader.boot.image = image.data();
    loader.boot.mapped_size = image.size();
    loader.boot.segments = segments;
    loader.boot.segment_count = 2;
    const u64 base = reinterpret_cast<u64>(image.data());
    EXPECT_EQ(runtime_memory_writable(base + 8, 8), 0);            // code
    EXPECT_EQ(runtime_memory_writable(base + 4096, 8), 0);         // between segments
    // The segment has only 100 bytes, yet offset 200 is writable because rights reach to the end
    // of its 4096-byte page. A write 4 bytes before that end spills into the next page and is
    // refused.
    EXPECT_EQ(runtime_memory_writable(base + 2 * 4096 + 200, 8), 1); // data, page-rounded
    EXPECT_EQ(runtime_memory_writable(base + 3 * 4096 - 4, 8), 0); // data into the next page
    EXPECT_EQ(runtime_memory_writable(base + image.size(), 8), -1);
    int host = 0;
    EXPECT_EQ(runtime_memory_writable(reinterpret_cast<u64>(&host), sizeof(host)), -1);
    loader.boot = saved;
    loader.page_size = saved_page;
    direct_unmap(reserved, 8 * kG);
}

TEST_F(GuestMemory, RegionCacheFollowsTheMaskAndTheTables) {
    u64 start = 0, end = 0;
    int mapped = 0;
    // Runs the same checks with bit 0 of the mask clear and set, since switching an optimization
    // off may change the cost of an answer but not the answer.
    for (u64 mask : {0ull, 1ull}) {
        const u64 address = flexible(2 * kG);
        runtime_disabled_optimizations = mask;
        ASSERT_EQ(runtime_memory_region(address, &start, &end, &mapped), 1);
        // Asked about the second granule, the call still reports the start of the whole row.
        ASSERT_EQ(runtime_memory_region(address + kG, &start, &end, &mapped), 1);
        EXPECT_EQ(start, address);
        EXPECT_EQ(end, address + 2 * kG);
        EXPECT_EQ(mapped, 1);
        // A change to the tables makes cached rows stale.
        ASSERT_EQ(kernel_mprotect(address + kG, kG, kProtCpuRead), 0);
        ASSERT_EQ(runtime_memory_region(address, &start, &end, &mapped), 1);
        EXPECT_EQ(end, address + kG);
    }
    // The mask is a global that later tests run under.
    runtime_disabled_optimizations = 0;
}

TEST(GuestMemoryLow, MappingsStayInTheLowWindowWithGaps) {
    void* first = runtime_low_map(100, PROT_READ | PROT_WRITE);
    void* second = runtime_low_map(kG, PROT_READ | PROT_WRITE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const u64 a = reinterpret_cast<u64>(first);
    const u64 b = reinterpret_cast<u64>(second);
    EXPECT_GE(a, kLowWindowStart);
    EXPECT_LT(b, kLowWindowEnd);
    EXPECT_EQ(a % kG, 0u);
    // The first mapping fills one granule, from a to a + kG, so a distance of 2 * kG leaves at
    // least one granule free between them.
    EXPECT_GE(b, a + 2 * kG);
    // Only 100 bytes were requested, but the last byte of the granule is usable.
    static_cast<char*>(first)[kG - 1] = 1;
    EXPECT_EQ(runtime_low_map(kLowWindowEnd, PROT_READ), nullptr);
}

// Parsing skips leading blanks and stops at the first character that is no digit. So "0x10" gives
// 0 from its leading zero, "7 trailing" gives 7, and text without a number gives 0, as does a file
// that does not exist.
TEST(ToggleFile, ReadsALeadingDecimalNumber) {
    const char* path = "toggle_test_file.txt";
    struct Case {
        const char* content;
        u64 mask;
    } cases[] = {{"1", 1}, {"  131072\n", 131072}, {"0x10", 0}, {"abc", 0}, {"7 trailing", 7}};
    for (const Case& c : cases) {
        std::FILE* f = std::fopen(path, "w");
        std::fputs(c.content, f);
        std::fclose(f);
        EXPECT_EQ(toggle_read_mask(path), c.mask) << c.content;
    }
    std::remove(path);
    EXPECT_EQ(toggle_read_mask(path), 0u);
    // Neither a FIFO nor a device is read: the watcher never blocks.
    ASSERT_EQ(mkfifo(path, 0600), 0);
    EXPECT_EQ(toggle_read_mask(path), 0u);
    std::remove(path);
    ASSERT_EQ(symlink("/dev/zero", path), 0);
    EXPECT_EQ(toggle_read_mask(path), 0u);
    std::remove(path);
}

// Uses no fixture, because SetUp() would take the range before the obstacle is in place. The
// threadsafe style matters for the same reason: a fresh process holds no reservation from earlier
// tests.
TEST(GuestMemoryDeath, ReservationFailureStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Something already sits in the guest range: the reservation must not silently move.
    EXPECT_EXIT(
        {
            mmap(reinterpret_cast<void*>(kGuestStart + kG), kG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0);
            runtime_memory_reserve();
        },
        ::testing::ExitedWithCode(21), "STOP: cannot reserve the Ombrel 4 address range at 0x7000000000");
}

} // namespace

namespace {

TEST(ToggleFile, WatcherPublishesTheMaskAfterHookRegistration) {
    const char* path = "toggle_watch_test.txt";
    std::FILE* f = std::fopen(path, "w");
    std::fputs("1\n", f);
    std::fclose(f);
    // The file and the variable are in place before the hooks are registered, which is when the
    // watcher is expected to start. Null hooks are enough for that.
    setenv("VELMORA_TOGGLE_FILE", path, 1);
    runtime_memory_reserve();
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    // Polls for at most 200 times 10 ms, about two seconds, and returns the last value so that a
    // timeout shows the actual mask. The watcher writes from another thread, hence the atomic
    // loads.
    auto wait_for = [](u64 mask) {
        for (int i = 0; i < 200 && __atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_ACQUIRE) != mask; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return __atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_ACQUIRE);
    };
    EXPECT_EQ(wait_for(1), 1u);
    f = std::fopen(path, "w");
    std::fputs("0", f);
    std::fclose(f);
    // A second change has to arrive too, so the watcher keeps reading the file after its first
    // result. Ending on 0 also leaves the global mask clear.
    EXPECT_EQ(wait_for(0), 0u);
    std::remove(path);
    unsetenv("VELMORA_TOGGLE_FILE");
}

} // namespace
