#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/time.h>

#include "runtime/core/clocks.h"
#include "runtime/core/sync_common.h"
#include "runtime/core/sync_objects.h"
#include "runtime/core/thread.h"
#include "runtime/services/file.h"
#include "tests/support/guarded_buffer.h"

namespace {

constexpr s32 kFault = static_cast<s32>(0x8002000E);

// Kernel calls handed a pointer the game cannot reach answer EFAULT in their family's form
// (the console's code, or -1 with errno 14), and the same call with good pointers then works.
TEST(GuestPointers, KernelCallsAnswerFault) {
    TestSupport::GuardedBuffer guard;
    const char unterminated[4] = {'n', 'a', 'm', 'e'};
    const char* runs_off = reinterpret_cast<const char*>(guard.place(unterminated, 4));
    void* unmapped = const_cast<char*>(runs_off + 4);
    static GuestStat stat;
    const auto errno_of = [](s32 result) {
        return result == -1 ? *runtime_errno() : 0;
    };
    struct Case {
        const char* what;
        std::function<s32()> bad;
        s32 expected;
        std::function<s32()> good;
    };
    const Case cases[] = {
        {"clock time out", [&] { return clocks::kernel_clock_gettime(0, static_cast<timespec*>(unmapped)); },
         kFault, [] { timespec t{}; return clocks::kernel_clock_gettime(0, &t); }},
        {"POSIX clock time out",
         [&] { return errno_of(clocks::posix_clock_gettime(0, static_cast<timespec*>(unmapped))); }, 14,
         [] { timespec t{}; return clocks::posix_clock_gettime(0, &t); }},
        {"clock resolution out",
         [&] { return errno_of(clocks::posix_clock_getres(0, static_cast<timespec*>(unmapped))); }, 14,
         [] { timespec t{}; return clocks::posix_clock_getres(0, &t); }},
        {"sleep request",
         [&] { return clocks::kernel_nanosleep(static_cast<const timespec*>(unmapped), nullptr); }, kFault,
         [] { const timespec t{0, 1000}; return clocks::kernel_nanosleep(&t, nullptr); }},
        {"time of day out", [&] { return clocks::kernel_gettimeofday(static_cast<timeval*>(unmapped)); },
         kFault, [] { timeval t{}; return clocks::kernel_gettimeofday(&t); }},
        {"POSIX time of day out",
         [&] { return errno_of(clocks::posix_gettimeofday(static_cast<timeval*>(unmapped), nullptr)); }, 14,
         [] { timeval t{}; return clocks::posix_gettimeofday(&t, nullptr); }},
        {"time out", [&] { return errno_of(static_cast<s32>(clocks::posix_time(static_cast<s64*>(unmapped)))); },
         14, [] { s64 t = 0; return clocks::posix_time(&t) > 0 ? 0 : -1; }},
        {"semaphore name", [&] { u32 id = 0; return sema::sem_create(&id, runs_off, 0, 0, 1, nullptr); },
         kFault, [] { u32 id = 0; return sema::sem_create(&id, "s", 0, 0, 1, nullptr) | sema::sem_delete(id); }},
        {"semaphore id out",
         [&] { return sema::sem_create(static_cast<u32*>(unmapped), "s", 0, 0, 1, nullptr); }, kFault,
         [] { u32 id = 0; return sema::sem_create(&id, "s", 0, 0, 1, nullptr) | sema::sem_delete(id); }},
        {"semaphore timeout",
         [&] { return sema::sem_wait(1, 1, static_cast<u32*>(unmapped)); }, kFault,
         [] {
             u32 id = 0;
             u32 timeout = 0;
             const s32 created = sema::sem_create(&id, "s", 0, 0, 1, nullptr);
             return created | (sema::sem_wait(id, 1, &timeout) == sync_codes::kTimedOut ? 0 : -1) |
                    sema::sem_delete(id);
         }},
        {"event flag name",
         [&] { EventFlag* f = nullptr; return evf::evf_create(&f, runs_off, 0, 0, nullptr); }, kFault,
         [] {
             EventFlag* f = nullptr;
             return evf::evf_create(&f, "f", 0, 0, nullptr) | evf::evf_delete(f);
         }},
        {"event flag pattern out",
         [&] {
             EventFlag* f = nullptr;
             evf::evf_create(&f, "f", 0, 1, nullptr);
             const s32 result = evf::evf_poll(f, 1, 1, static_cast<u64*>(unmapped));
             evf::evf_delete(f);
             return result;
         },
         kFault,
         [] {
             EventFlag* f = nullptr;
             u64 pattern = 0;
             const s32 result = evf::evf_create(&f, "f", 0, 1, nullptr) | evf::evf_poll(f, 1, 1, &pattern);
             return result | evf::evf_delete(f) | (pattern == 1 ? 0 : -1);
         }},
        {"file path", [&] { return file::sce_open(runs_off, 0, 0); }, kFault,
         [] { return file::sce_open("/app0/absent", 0, 0) == static_cast<s32>(0x80020002) ? 0 : -1; }},
        {"POSIX file path", [&] { return errno_of(file::posix_stat(runs_off, &stat)); }, 14,
         [&] { return file::posix_stat("/app0/absent", &stat) == -1 && *runtime_errno() == 2 ? 0 : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bad(), c.expected);
        EXPECT_EQ(c.good(), 0);
    }
}

} // namespace
