/*
 * Exercises guest threads end to end: creation, joining, detaching, attributes, keys,
 * once-control, name lookup and the memory checks a guest thread can ask for. Small entry
 * functions run on the new threads and report through their argument, their return value or
 * namespace globals, and a test joins the thread before it reads those results. The tests share
 * one process, so the main TLS image, the key table and the record of the test's own host thread
 * carry over from one to the next; a test that depends on a TLS layout sets it before it makes
 * threads. Failures come in two forms: most calls return kErr codes, while their posix_ twins
 * return small plain numbers.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "common/guest_range.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/memory.h"
#include "runtime/core/thread.h"

using namespace thread;

namespace {

// Loads eight bytes at GS base plus offset, which the 64-bit operand form %q1 addresses through a
// full register. The asm is volatile so that a later read is a real load and is not merged with an
// earlier one.
u64 read_gs(u32 offset) {
    u64 value;
    asm volatile("movq %%gs:(%q1), %0" : "=r"(value) : "r"(static_cast<u64>(offset)));
    return value;
}

TEST(GuestThreads, AttachedThreadsSeeTheirTcbThroughGs) {
    static const u8 image[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The layout is set before the first runtime_thread_current here, because the block checked
    // below has to be built from it: 0x10 bytes copied from the image, zeros up to 0x30, then the
    // TCB.
    runtime_set_main_tls(image, 0x10, 0x30, 16);
    GuestThread* self = runtime_thread_current();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(runtime_thread_current(), self);
    // Records come from the low heap, so a record's address stays below its end.
    EXPECT_LT(reinterpret_cast<u64>(self), low_heap::kEnd);
    const auto* tcb = reinterpret_cast<const GuestTcb*>(self->thread_pointer);
    EXPECT_EQ(tcb->self, self->thread_pointer);
    EXPECT_EQ(tcb->owner, reinterpret_cast<u64>(self));
    const auto* block = static_cast<const u8*>(self->tls_block);
    // The TLS block lies directly under the TCB, so the 0x30-byte block ends exactly where the
    // thread pointer points.
    EXPECT_EQ(reinterpret_cast<const u8*>(tcb), block + 0x30);
    EXPECT_EQ(std::memcmp(block, image, 16), 0);
    // Bytes 0x10 to 0x2F have no image data behind them and have to be zeroed, as for any
    // uninitialised thread-local.
    for (int i = 0x10; i < 0x30; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    EXPECT_EQ(read_gs(runtime_thread_tcb_offset()), self->thread_pointer);
    EXPECT_EQ(self->host_owned, 1u);

    // Another host thread gets its own record and its own GS view.
    u64 other_tcb = 0, other_gs = 0;
    std::thread([&] {
        runtime_thread_attach_host("velmoraport:hle");
        other_tcb = runtime_thread_current()->thread_pointer;
        other_gs = read_gs(runtime_thread_tcb_offset());
        EXPECT_STREQ(runtime_thread_current()->name, "velmoraport:hle");
    }).join();
    EXPECT_NE(other_tcb, self->thread_pointer);
    EXPECT_EQ(other_gs, other_tcb);
    // Attaching the second thread must not move this thread's GS base; the value is read again
    // after the join to prove it.
    EXPECT_EQ(read_gs(runtime_thread_tcb_offset()), self->thread_pointer);
}

TEST(GuestThreads, TcbStaysAlignedWhenTheTlsSegmentAlignsLess) {
    // A 4-aligned TLS segment of 0x244 bytes: the TCB still lands on a 64-byte boundary and the
    // block sits right below it.
    static const u8 image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    runtime_set_main_tls(image, 8, 0x244, 4);
    u64 tp = 0;
    const u8* block = nullptr;
    std::thread([&] {
        runtime_thread_attach_host("velmoraport:hle");
        tp = runtime_thread_current()->thread_pointer;
        block = static_cast<const u8*>(runtime_thread_current()->tls_block);
        EXPECT_EQ(read_gs(runtime_thread_tcb_offset()), tp);
    }).join();
    // Worked through: 0x244 is 580, and 580 mod 64 is 4, so with the TCB on a 64-byte boundary the
    // block starts 60 bytes past one. That still satisfies the segment's own 4-byte alignment.
    EXPECT_EQ(tp % 64, 0u);
    EXPECT_EQ(reinterpret_cast<u64>(block) + 0x244, tp);
    EXPECT_EQ(std::memcmp(block, image, 8), 0);
    EXPECT_EQ(reinterpret_cast<const GuestTcb*>(tp)->self, tp);
}

// Carries what a new thread sees back to its creator. The handle field points at the creator's own
// variable, so the thread can check that it was filled in before the entry function ran.
struct StartProbe {
    GuestThread** handle;
    GuestThread* seen_handle;
    u64 gs_tcb;
    u64 own_tcb;
};

void* probe_entry(void* argument) {
    auto* probe = static_cast<StartProbe*>(argument);
    probe->seen_handle = *probe->handle;
    probe->gs_tcb = read_gs(runtime_thread_tcb_offset());
    probe->own_tcb = runtime_thread_current()->thread_pointer;
    // An arbitrary value that the joiner has to receive unchanged.
    return reinterpret_cast<void*>(0x1234);
}

// Ends through thread_exit instead of returning; the 77 must reach the joiner just as a returned
// value would.
void* exiting_entry(void*) {
    thread_exit(reinterpret_cast<void*>(77));
}

TEST(GuestThreads, CreateJoinAndExit) {
    GuestThread* handle = nullptr;
    StartProbe probe{&handle, nullptr, 0, 0};
    ASSERT_EQ(guest_thread_create(&handle, nullptr, probe_entry, &probe, "probe"), 0);
    void* value = nullptr;
    ASSERT_EQ(thread_join(handle, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(probe.seen_handle, handle); // the handle is stored before the thread runs
    EXPECT_EQ(probe.gs_tcb, probe.own_tcb);
    // The record stays readable through the handle after the join, which is also what lets the
    // second join below be answered with an error code.
    EXPECT_EQ(handle->exited, 1u);
    EXPECT_EQ(thread_join(handle, nullptr), kErrInvalid); // joined twice

    GuestThread* exiting = nullptr;
    ASSERT_EQ(posix_create(&exiting, nullptr, exiting_entry, nullptr), 0);
    ASSERT_EQ(posix_join(exiting, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(77));
    EXPECT_STREQ(exiting->name, "posix");

    GuestThread* self = runtime_thread_current();
    // A thread the runtime merely adopted has no guest creator and cannot be joined; the posix_
    // form says the same with 3.
    EXPECT_EQ(thread_join(self, nullptr), kErrNoThread); // adopted host thread
    EXPECT_EQ(posix_join(self, nullptr), 3);
    int bogus = 0;
    // The address of a plain int was never handed out as a thread, so the call has to answer with
    // kErrNoThread rather than treat the int as a record.
    EXPECT_EQ(thread_join(reinterpret_cast<GuestThread*>(&bogus), nullptr), kErrNoThread);
    EXPECT_EQ(guest_thread_create(nullptr, nullptr, probe_entry, nullptr, "x"), kErrInvalid);
    EXPECT_EQ(guest_thread_create(&handle, nullptr, nullptr, nullptr, "x"), kErrInvalid);
}

// Passes the s32 result of joining itself out as the thread's return value. It is widened through
// intptr_t here and narrowed back to s32 by the test, which keeps the sign bits intact.
void* self_join_entry(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(thread_join(runtime_thread_current(), nullptr)));
}

void* idle_entry(void*) {
    return nullptr;
}

// Resident memory of this process in KiB. The second field of statm counts pages, so 1,000
// resident pages of 4,096 bytes give 1000 * 4 = 4000. If the file cannot be opened or parsed the
// result is 0.
long resident_kib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Writes one byte in each 4 KiB step of a 16 KiB array, at 0, 4096, 8192 and 12288, so the stack
// pages become resident. Without volatile the writes could be dropped, and an unreturned stack
// would hardly show in the measurement.
void* touch_entry(void*) {
    volatile char page[16384];
    for (std::size_t i = 0; i < sizeof(page); i += 4096) {
        page[i] = 1;
    }
    return nullptr;
}

// Threads made and joined one after another take the stacks, records and TLS of the joined ones:
// 1,800 more rounds keep well under the 8 KiB a round that the touched top of a fresh stack, or
// the TLS block of each thread, would cost alone.
TEST(GuestThreads, JoinedThreadsGiveTheirStacksBack) {
    static const u8 tls_image[0x40] = {};
    // Only 0x40 bytes come from the image, but each thread gets a block of 8 KiB, large enough for
    // a leaked one to show.
    runtime_set_main_tls(tls_image, sizeof(tls_image), 8192, 16);
    // ASSERT_EQ leaves through a bare return, so the lambda has to return void.
    const auto rounds = [](int count) {
        for (int i = 0; i < count; ++i) {
            GuestThread* handle = nullptr;
            ASSERT_EQ(guest_thread_create(&handle, nullptr, touch_entry, nullptr, "churn"), 0);
            ASSERT_EQ(thread_join(handle, nullptr), 0);
        }
    };
    // The first 200 rounds fill whatever is allocated once and then reused; the baseline is taken
    // after them so that only growth per thread is measured.
    rounds(200);
    const long after_200 = resident_kib();
    rounds(1800);
    // The allowance is 3,600 KiB, a quarter of the 14,400 KiB that 1,800 rounds would add at 8 KiB
    // each.
    EXPECT_LT(resident_kib() - after_200, 1800 * 8 / 4);
    // Leaves a 64-byte, all-zero TLS segment behind, so threads made by later tests do not carry
    // the 8 KiB block.
    runtime_set_main_tls(tls_image, 0, sizeof(tls_image), 16);
}

// The same for detached threads that have ended, whether detached by their attributes or after
// their start.
TEST(GuestThreads, EndedDetachedThreadsGiveTheirStacksBack) {
    ThreadAttributes* attributes = nullptr;
    ASSERT_EQ(attr_init(&attributes), 0);
    ASSERT_EQ(attr_set_detach(&attributes, 1), 0);
    // Static because the entry lambda must convert to a plain function pointer and so cannot
    // capture anything.
    static std::atomic<int> ended{0};
    const auto rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Read before the thread is made. Read afterwards, it could already include this
            // thread's increment, and the wait below would never end.
            const int before = ended.load();
            GuestThread* handle = nullptr;
            const auto entry = [](void*) -> void* {
                touch_entry(nullptr);
                ended.fetch_add(1);
                return nullptr;
            };
            // Even rounds detach through the attributes, odd rounds after the start. In the odd
            // case the thread may already have finished when thread_detach is called, and the call
            // still has to succeed.
            if (i % 2 == 0) {
                ASSERT_EQ(guest_thread_create(&handle, &attributes, entry, nullptr, "detached"), 0);
            } else {
                ASSERT_EQ(guest_thread_create(&handle, nullptr, entry, nullptr, "detached later"), 0);
                ASSERT_EQ(thread_detach(handle), 0);
            }
            // Nothing can be joined here, so the counter stands in for a join. It rises while the
            // thread is still on its stack, so the next round may begin before that stack is free
            // again.
            while (ended.load() == before) {
                std::this_thread::yield();
            }
        }
    };
    rounds(200);
    const long after_200 = resident_kib();
    rounds(1800);
    // 7,200 KiB, half of what 1,800 rounds of 8 KiB would add.
    EXPECT_LT(resident_kib() - after_200, 1800 * 8 / 2);
    ASSERT_EQ(attr_destroy(&attributes), 0);
}

// The record of a host thread that attached goes when the thread ends: 1,500 such threads keep
// less than the 1 KiB a thread that a kept record and TLS block would cost.
TEST(GuestThreads, EndedHostThreadsLeaveNoRecord) {
    const auto rounds = [](int count) {
        for (int i = 0; i < count; ++i) {
            std::thread host([] { runtime_thread_attach_host("velmoraport:hle"); });
            host.join();
        }
    };
    rounds(100);
    const long after_100 = resident_kib();
    rounds(1500);
    // 750 KiB for 1,500 threads, against about 1,500 KiB if each left 1 KiB behind.
    EXPECT_LT(resident_kib() - after_100, 1500 / 2);
}

TEST(GuestThreads, JoinRules) {
    GuestThread* handle = nullptr;
    ASSERT_EQ(guest_thread_create(&handle, nullptr, self_join_entry, nullptr, nullptr), 0);
    void* value = nullptr;
    ASSERT_EQ(thread_join(handle, &value), 0);
    EXPECT_EQ(static_cast<s32>(reinterpret_cast<intptr_t>(value)), kErrDeadlock);
    // A null name is replaced by "guest".
    EXPECT_STREQ(handle->name, "guest");

    ThreadAttributes* attributes = nullptr;
    ASSERT_EQ(attr_init(&attributes), 0);
    ASSERT_EQ(attr_set_detach(&attributes, 1), 0);
    GuestThread* detached = nullptr;
    ASSERT_EQ(guest_thread_create(&detached, &attributes, idle_entry, nullptr, "detached"), 0);
    EXPECT_EQ(thread_join(detached, nullptr), kErrInvalid);
    EXPECT_EQ(thread_detach(detached), kErrInvalid);
    ASSERT_EQ(attr_destroy(&attributes), 0);
}

TEST(GuestThreads, AttributeObjects) {
    ThreadAttributes* attributes = nullptr;
    ASSERT_EQ(attr_init(&attributes), 0);
    u64 size = 0;
    s32 value = 0;
    // The smallest accepted stack is 0x4000 bytes (16 KiB); one byte less is refused.
    EXPECT_EQ(attr_set_stack(&attributes, 0x3FFF), kErrInvalid);
    EXPECT_EQ(attr_set_stack(&attributes, 0x4000), 0);
    EXPECT_EQ(attr_get_stack(&attributes, &size), 0);
    EXPECT_EQ(size, 0x4000u);
    EXPECT_EQ(attr_get_stack(&attributes, nullptr), kErrInvalid);
    EXPECT_EQ(attr_set_detach(&attributes, 2), kErrInvalid);
    EXPECT_EQ(attr_set_policy(&attributes, 0), kErrInvalid);
    EXPECT_EQ(attr_set_policy(&attributes, 3), 0);
    EXPECT_EQ(attr_set_inherit(&attributes, 1), kErrInvalid);
    EXPECT_EQ(attr_set_param(&attributes, nullptr), kErrInvalid);
    const s32 priority = 300;
    EXPECT_EQ(attr_set_param(&attributes, &priority), 0);
    EXPECT_EQ(attr_get_param(&attributes, &value), 0);
    EXPECT_EQ(value, 300);
    EXPECT_EQ(posix_attr_set_stack(&attributes, 1), 22);

    // A small stack is raised to 64 KiB, and the thread carries the attributes' fields.
    GuestThread* handle = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(guest_thread_create(&handle, &attributes, idle_entry, nullptr, "small"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: guest thread 'small' created (stack=65536, prio=300)\n");
    ASSERT_EQ(thread_join(handle, nullptr), 0);
    s32 prio = 0;
    EXPECT_EQ(thread_get_prio(handle, &prio), 0);
    EXPECT_EQ(prio, 300);
    ThreadAttributes* copy = nullptr;
    ASSERT_EQ(attr_init(&copy), 0);
    EXPECT_EQ(attr_get(handle, &copy), 0);
    EXPECT_EQ(attr_get_stack(&copy, &size), 0);
    // The attributes read back from the thread give the size that was asked for, 0x4000, not the
    // 65,536 bytes the stack was raised to.
    EXPECT_EQ(size, 0x4000u);
    EXPECT_EQ(attr_get(nullptr, &copy), kErrInvalid);

    // attr_destroy nulls the caller's variable, so a second copy of the pointer is needed to show
    // that later calls refuse a destroyed object.
    ThreadAttributes* stale = attributes;
    ASSERT_EQ(attr_destroy(&attributes), 0);
    EXPECT_EQ(attributes, nullptr);
    EXPECT_EQ(attr_set_stack(&stale, 0x8000), kErrInvalid);
    EXPECT_EQ(guest_thread_create(&handle, &stale, idle_entry, nullptr, "x"), kErrInvalid);
    EXPECT_EQ(posix_attr_destroy(&stale), 22);
    EXPECT_EQ(attr_destroy(&copy), 0);
}

TEST(GuestThreads, PriorityAffinityAndNames) {
    GuestThread* self = runtime_thread_current();
    u64 mask = 0;
    EXPECT_EQ(thread_set_affinity(self, 0x3), 0);
    EXPECT_EQ(thread_get_affinity(self, &mask), 0);
    EXPECT_EQ(mask, 0x3u);
    EXPECT_EQ(thread_get_affinity(self, nullptr), kErrInvalid);
    EXPECT_EQ(thread_set_prio(reinterpret_cast<GuestThread*>(&mask), 1), kErrNoThread);
    EXPECT_EQ(thread_rename(self, nullptr), kErrInvalid);
    EXPECT_EQ(thread_rename(self, "a-very-long-thread-name-that-does-not-fit-32"), 0);
    // The record keeps 31 characters and a terminator.
    EXPECT_EQ(std::strlen(self->name), 31u);
    char host_name[16] = {};
    pthread_getname_np(pthread_self(), host_name, sizeof(host_name));
    // Renaming also reaches the host thread, whose Linux name holds 15 characters and a
    // terminator, so the cut falls earlier than in the record.
    EXPECT_STREQ(host_name, "a-very-long-thr");
    EXPECT_EQ(thread_equal(self, self), 1);
    EXPECT_EQ(thread_equal(self, nullptr), 0);
    EXPECT_EQ(thread_self(), self);
}

// Counts the destructor runs, and its address doubles as the non-null value stored under the key.
int destructor_calls = 0;
u32 renewing_key = 0;
void renewing_destructor(void*) {
    ++destructor_calls;
    key_set(renewing_key, &destructor_calls); // a new value makes it run again, up to four passes
}

void* key_entry(void*) {
    key_set(renewing_key, &destructor_calls);
    return nullptr;
}

TEST(GuestThreads, KeysAndDestructorPasses) {
    std::vector<u32> created;
    u32 key = 0;
    s32 result;
    // Takes keys until none are left. The count of 255 holds only if no key is in use when the
    // test starts, so a test that runs earlier has to delete its own.
    while ((result = key_create(&key, nullptr)) == 0) {
        created.push_back(key);
    }
    EXPECT_EQ(result, kErrAgain);
    EXPECT_EQ(created.size(), 255u);
    EXPECT_EQ(posix_key_create(&key, nullptr), 35);
    for (u32 k : created) {
        ASSERT_EQ(key_delete(k), 0);
    }
    EXPECT_EQ(key_delete(created[0]), kErrInvalid);
    EXPECT_EQ(key_delete(0), kErrInvalid);
    EXPECT_EQ(posix_key_set(created[0], &key), 22);
    EXPECT_EQ(key_get(256), nullptr);

    ASSERT_EQ(key_create(&renewing_key, renewing_destructor), 0);
    // This thread stores its own value under the same key, so that the last check can show the
    // other thread neither saw nor cleared it.
    EXPECT_EQ(key_set(renewing_key, &key), 0);
    EXPECT_EQ(key_get(renewing_key), &key);
    GuestThread* handle = nullptr;
    ASSERT_EQ(guest_thread_create(&handle, nullptr, key_entry, nullptr, "keys"), 0);
    ASSERT_EQ(thread_join(handle, nullptr), 0);
    // The entry function sets a value, and each of the four passes runs the destructor once, which
    // sets it again. After the fourth pass the remaining value is abandoned, otherwise the thread
    // would never end.
    EXPECT_EQ(destructor_calls, 4);
    EXPECT_EQ(key_get(renewing_key), &key); // the other thread's value was its own
}

std::atomic<int> once_runs{0};
void once_body() {
    // Holds the body open for 20 ms so that the other callers arrive while it is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    once_runs.fetch_add(1);
}

TEST(GuestThreads, OnceRunsExactlyOnce) {
    s32 control = 0;
    std::atomic<int> finished_after{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(thread_once(&control, once_body), 0);
            // Each caller adds the run count it sees on return. Four callers seeing 1 make 4; one
            // that returned before the body finished would add 0 and leave 3.
            finished_after.fetch_add(once_runs.load());
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(finished_after.load(), 4); // every caller returned after the body had finished
    EXPECT_EQ(control, 1);
    EXPECT_EQ(thread_once(nullptr, once_body), kErrInvalid);
    EXPECT_EQ(posix_once(&control, nullptr), 22);
}

TEST(GuestThreadsDeath, ExitOnTheMainThreadStops) {
    // The threadsafe style runs the child as a fresh execution of the test binary, which matters
    // because a plain fork copies only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            runtime_thread_attach_main();
            thread_exit(nullptr);
        },
        ::testing::ExitedWithCode(21), "STOP: pthread_exit on host-owned/main thread");
}

TEST(GuestThreads, ResolverAnswersByNid) {
    EXPECT_EQ(runtime_thread_resolve("6UgtwV+0zb4#libkernel"), reinterpret_cast<void*>(&guest_thread_create));
    EXPECT_EQ(runtime_thread_resolve("FJrT5LuUBAU#libkernel"), reinterpret_cast<void*>(&thread_exit));
    // The library after the # is part of the lookup: the same identifier under another library
    // finds nothing.
    EXPECT_EQ(runtime_thread_resolve("6UgtwV+0zb4#libc"), nullptr);
    EXPECT_EQ(*reinterpret_cast<int* (*)()>(runtime_thread_resolve("9BcDykPmo1I#libkernel"))(),
              *runtime_errno());
}

} // namespace

namespace {

u32 exiting_key = 0;
// Calls thread_exit while the thread is already ending. The new value, 99, replaces the 1 that the
// entry function returned, and the thread must still finish and be joinable.
void exit_from_destructor(void*) {
    thread::thread_exit(reinterpret_cast<void*>(99));
}
void* set_exiting_key(void*) {
    // The destructor runs only for a non-null value, and the key's own address serves as one.
    thread::key_set(exiting_key, &exiting_key);
    return reinterpret_cast<void*>(1);
}

TEST(GuestThreads, ExitFromAKeyDestructorEndsTheThreadCleanly) {
    ASSERT_EQ(thread::key_create(&exiting_key, exit_from_destructor), 0);
    GuestThread* handle = nullptr;
    ASSERT_EQ(thread::guest_thread_create(&handle, nullptr, set_exiting_key, nullptr, "exit-in-dtor"), 0);
    void* value = nullptr;
    ASSERT_EQ(thread::thread_join(handle, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(99));
    EXPECT_EQ(handle->exited, 1u);
    EXPECT_EQ(thread::key_delete(exiting_key), 0);
    EXPECT_EQ(thread::pthread_cancel_guest(handle), 0);
}

// Threads that each hand the others a word on their stack and in their TLS block, as a game hands
// a stack object to a worker: every check is answered from the runtime's records.
struct SharedWords {
    std::atomic<u64*> stack_words[3];
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::atomic<u64> probes{0};
    std::atomic<int> refused{0};
};

void* sharing_entry(void* argument) {
    auto* shared = static_cast<SharedWords*>(argument);
    u64 word = 0;
    const int index = shared->ready.fetch_add(1);
    shared->stack_words[index].store(&word);
    while (shared->ready.load() < 3) {
        sched_yield();
    }
    // The counter is read on both sides of the checks and the difference added to a shared total.
    // A total of zero means no thread saw a probe during its checks.
    const u64 before = Common::GuestRangeProbes();
    for (const auto& other : shared->stack_words) {
        if (!guest_writes(other.load())) {
            ++shared->refused;
        }
    }
    if (!guest_writes(static_cast<u64*>(runtime_thread_current()->tls_block))) {
        ++shared->refused;
    }
    shared->probes += Common::GuestRangeProbes() - before;
    ++shared->done;
    while (shared->done.load() < 3) { // the words stay until every thread has checked them
        sched_yield();
    }
    return nullptr;
}

TEST(GuestThreads, StacksAndTlsAnsweredWithoutTheKernel) {
    static const u8 tls_image[0x40] = {};
    runtime_set_main_tls(tls_image, 0, sizeof(tls_image), 16); // a game with a TLS segment
    SharedWords shared{};
    // Three threads, matching the size of stack_words and the limits in sharing_entry's wait
    // loops; with fewer, those loops would never end.
    GuestThread* handles[3] = {};
    for (GuestThread*& handle : handles) {
        ASSERT_EQ(guest_thread_create(&handle, nullptr, sharing_entry, &shared, "sharer"), 0);
    }
    for (GuestThread* handle : handles) {
        ASSERT_EQ(thread_join(handle, nullptr), 0);
    }
    EXPECT_EQ(shared.refused.load(), 0);
    for (const GuestThread* handle : handles) {
        // A stack size of 0 marks a stack the host chose. The probe count is then not checked, but
        // the refusals above still are.
        if (handle->stack_size == 0) {
            GTEST_SKIP() << "the host chose the stacks (the low window is taken, as under ASan)";
        }
    }
    EXPECT_EQ(shared.probes.load(), 0u) << "the kernel was asked";
}

} // namespace

TEST(GuestThreads, PrioritiesOutsideTheConsoleRangeAreRefused) {
    GuestThread* self = runtime_thread_current();
    ThreadAttributes* attributes = nullptr;
    ASSERT_EQ(attr_init(&attributes), 0);
    struct Case {
        s32 priority;
        // The accepted range is 256 to 767 with both ends included, and the cases sit on either
        // side of each end.
        s32 code;
    } cases[] = {{255, kErrInvalid}, {256, 0}, {767, 0}, {768, kErrInvalid}, {-1, kErrInvalid}};
    for (const Case& c : cases) {
        EXPECT_EQ(thread_set_prio(self, c.priority), c.code) << c.priority;
        EXPECT_EQ(attr_set_param(&attributes, &c.priority), c.code) << c.priority;
        // The posix_ code is the low 16 bits of the kErr code, and 0 stays 0 for success.
        EXPECT_EQ(posix_attr_set_param(&attributes, &c.priority), c.code & 0xFFFF) << c.priority;
    }
    s32 priority = 0;
    EXPECT_EQ(thread_get_prio(self, &priority), 0);
    // 767 was the last accepted value; the refused 768 and -1 that followed must not have changed
    // it.
    EXPECT_EQ(priority, 767);
    EXPECT_EQ(thread_set_prio(self, 700), 0);
    EXPECT_EQ(attr_destroy(&attributes), 0);
}

TEST(GuestThreads, StacksTheHostCannotGiveAreAnswered) {
    ThreadAttributes* attributes = nullptr;
    ASSERT_EQ(attr_init(&attributes), 0);
    EXPECT_EQ(attr_set_stack(&attributes, u64{1} << 63), kErrInvalid);
    EXPECT_EQ(posix_attr_set_stack(&attributes, ~u64{0}), 22);
    // A stack the attribute takes but the host cannot map: address space capped just above
    // what the process holds.
    ASSERT_EQ(attr_set_stack(&attributes, u64{16} << 30), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    u64 held = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr) {
            // Lines that do not match leave held as it was, so the loop can run through the whole
            // file and keep the one VmSize figure, in kB.
            std::sscanf(line, "VmSize: %llu kB", reinterpret_cast<unsigned long long*>(&held));
        }
        std::fclose(status);
    }
    ASSERT_GT(held, 0u);
    rlimit capped = saved;
    // Room for 1 GiB beyond current use. With 200,000 kB held, the cap is 204,800,000 +
    // 1,073,741,824 = 1,278,541,824 bytes, far too little for a 16 GiB stack. Only the soft limit
    // is lowered, so the process may raise it again.
    capped.rlim_cur = held * 1024 + (u64{1} << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    GuestThread* handle = nullptr;
    const s32 console = guest_thread_create(&handle, &attributes, idle_entry, nullptr, "huge");
    const s32 posix = posix_create(&handle, &attributes, idle_entry, nullptr);
    // The limit is restored before the results are checked, so that neither the test framework's
    // reporting nor later tests run under the cap.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(console, kErrAgain);
    EXPECT_EQ(posix, 35);
    EXPECT_EQ(thread_join(handle, nullptr), kErrNoThread); // the failed thread was never listed
    EXPECT_EQ(attr_destroy(&attributes), 0);
}

namespace {

// What a guest thread may hand a call, against the runtime's own memory around it: the top of
// its stack mapping (the host thread's descriptor and static TLS) and the low heap's records.
struct OwnMemoryAnswers {
    bool local = false;
    bool tls = false;
    bool stack_top = true;
    bool descriptor = true;
    bool record = true;
    int cpu_local = -2;
    int cpu_stack_top = -2;
    int cpu_record = -2;
};

void* own_memory_entry(void* argument) {
    auto* answers = static_cast<OwnMemoryAnswers*>(argument);
    const GuestThread* self = runtime_thread_current();
    u64 local = 0;
    // 64 bytes below the end of the mapping: a base of 0x10000000 and a size of 0x10000 give
    // 0x1000FFC0.
    auto* const top = reinterpret_cast<u64*>(self->stack_base + self->stack_size - 64);
    // A live low-heap allocation that belongs to the runtime; it is freed only after the last
    // check that uses it.
    auto* const record = static_cast<u64*>(velmoraport_low_malloc(64));
    answers->local = guest_writes(&local);
    answers->tls = guest_writes(static_cast<u64*>(self->tls_block));
    // Reading and writing are both tried, so the field is false only if both are refused.
    answers->stack_top = guest_writes(top) || guest_reads(top);
    // In glibc a pthread_t is the address of the thread's descriptor, which lets it be used as a
    // pointer here.
    answers->descriptor = guest_writable(reinterpret_cast<void*>(pthread_self()), 8);
    answers->record = guest_writes(record) || guest_reads(record);
    answers->cpu_local = runtime_memory_cpu_writable(reinterpret_cast<u64>(&local), sizeof(local));
    answers->cpu_stack_top = runtime_memory_cpu_writable(reinterpret_cast<u64>(top), 8);
    answers->cpu_record = runtime_memory_cpu_writable(reinterpret_cast<u64>(record), 8);
    velmoraport_low_free(record);
    return nullptr;
}

TEST(GuestThreads, RuntimeMemoryIsNotTheGames) {
    static const u8 tls_image[0x40] = {};
    runtime_set_main_tls(tls_image, 0, sizeof(tls_image), 16);
    OwnMemoryAnswers answers;
    GuestThread* handle = nullptr;
    ASSERT_EQ(guest_thread_create(&handle, nullptr, own_memory_entry, &answers, "own-memory"), 0);
    ASSERT_EQ(thread_join(handle, nullptr), 0);
    if (handle->stack_size == 0) {
        GTEST_SKIP() << "the host chose the stack (the low window is taken, as under ASan)";
    }
    EXPECT_TRUE(answers.local);
    EXPECT_TRUE(answers.tls) << "the game's TLS block lies in the low heap too";
    EXPECT_FALSE(answers.stack_top);
    EXPECT_FALSE(answers.descriptor);
    // The TLS block is accepted and this record refused although both lie in the low heap, so a
    // simple test of the heap's address range could not give both answers.
    EXPECT_FALSE(answers.record);
    EXPECT_EQ(answers.cpu_local, 1);
    EXPECT_EQ(answers.cpu_stack_top, 0);
    EXPECT_EQ(answers.cpu_record, 0);
}

} // namespace
