/*
 * Checks that kernel calls given unreachable pointers answer with a fault code and still work with
 * good pointers afterwards. A table pairs a bad call with a good one for clocks, semaphores, event
 * flags and files, and one loop runs the pairs in order. Calls that report through errno pass
 * through errno_of, which reduces both error styles to one number. The lambdas share local
 * variables by reference, so an earlier case can change what a later one sees.
 */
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
constexpr s32 kPosixFault = 14; // errno after -1

// The guest errno of a -1 answer, else 0.
s32 errno_of(s64 result) {
    // Must run right after the call, because a later one may change errno. Any result other than
    // -1 counts as success, including positive ones.
    return result == -1 ? *runtime_errno() : 0;
}

s32 make_semaphore() {
    u32 id = 0;
    return sema::sem_create(&id, "s", 0, 0, 1, nullptr) | sema::sem_delete(id);
}

s32 poll_flag(u64* out) {
    EventFlag* flag = nullptr;
    const s32 created = evf::evf_create(&flag, "f", 0, 1, nullptr);
    const s32 polled = evf::evf_poll(flag, 1, 1, out);
    evf::evf_delete(flag);
    // A failed creation is reported first, since the poll says nothing useful without a flag. The
    // flag is deleted even when the poll faults.
    return created != 0 ? created : polled;
}

// Kernel calls handed a pointer the game cannot reach answer EFAULT in their family's form
// (the console's code, or -1 with errno 14), and the same call with good pointers then works.
TEST(GuestPointers, KernelCallsAnswerFault) {
    TestSupport::GuardedBuffer guard;
    const char unterminated[4] = {'n', 'a', 'm', 'e'};
    // The four letters have no terminator and end at the edge of readable memory, so looking for
    // the NUL runs off the end.
    const char* runs_off = reinterpret_cast<const char*>(guard.place(unterminated, 4));
    // The first byte past the edge, used as the address of the output and timeout arguments.
    void* unmapped = const_cast<char*>(runs_off + 4);
    auto* time_out = static_cast<timespec*>(unmapped);
    timespec time{0, 1000};
    timeval day{};
    s64 seconds = 0;
    u32 id = 0;
    u32 timeout = 0;
    u64 pattern = 0;
    GuestStat stat{};
    struct Case {
        const char* what;
        std::function<s32()> bad;
        s32 expected;
        std::function<s32()> good;
    };
    const Case cases[] = {
        {"clock time out", [&] { return clocks::kernel_clock_gettime(0, time_out); }, kFault,
         [&] { return clocks::kernel_clock_gettime(0, &time); }},
        {"POSIX clock time out", [&] { return errno_of(clocks::posix_clock_gettime(0, time_out)); },
         kPosixFault, [&] { return clocks::posix_clock_gettime(0, &time); }},
        {"clock resolution out", [&] { return errno_of(clocks::posix_clock_getres(0, time_out)); },
         kPosixFault, [&] { return clocks::posix_clock_getres(0, &time); }},
        {"sleep request", [&] { return clocks::kernel_nanosleep(time_out, nullptr); }, kFault,
         [&] {
             // The earlier good calls have written the current clock into time; without this reset
             // the sleep would last that long instead of 1000 ns.
             time = {0, 1000};
             return clocks::kernel_nanosleep(&time, nullptr);
         }},
        {"time of day out",
         [&] { return clocks::kernel_gettimeofday(static_cast<timeval*>(unmapped)); }, kFault,
         [&] { return clocks::kernel_gettimeofday(&day); }},
        {"POSIX time of day out",
         [&] {
             return errno_of(clocks::posix_gettimeofday(static_cast<timeval*>(unmapped), nullptr));
         },
         kPosixFault, [&] { return clocks::posix_gettimeofday(&day, nullptr); }},
        {"time out", [&] { return errno_of(clocks::posix_time(static_cast<s64*>(unmapped))); },
         kPosixFault, [&] { return clocks::posix_time(&seconds) > 0 ? 0 : -1; }},
        {"semaphore name", [&] { return sema::sem_create(&id, runs_off, 0, 0, 1, nullptr); },
         kFault, make_semaphore},
        {"semaphore id out",
         [&] { return sema::sem_create(static_cast<u32*>(unmapped), "s", 0, 0, 1, nullptr); },
         kFault, make_semaphore},
        {"semaphore timeout", [&] { return sema::sem_wait(1, 1, static_cast<u32*>(unmapped)); },
         kFault,
         [&] {
             const s32 created = sema::sem_create(&id, "s", 0, 0, 1, nullptr);
             // The semaphore starts at 0 and nobody signals it, so with a timeout of 0 the
             // expected answer is kTimedOut.
             const s32 waited = sema::sem_wait(id, 1, &timeout);
             // The codes are joined with |, so the sum is 0 only if creation and deletion succeed
             // and the wait timed out.
             return created | sema::sem_delete(id) | (waited == sync_codes::kTimedOut ? 0 : -1);
         }},
        {"event flag name",
         [&] {
             EventFlag* flag = nullptr;
             return evf::evf_create(&flag, runs_off, 0, 0, nullptr);
         },
         kFault, [&] { return poll_flag(&pattern) | (pattern == 1 ? 0 : -1); }},
        {"event flag pattern out", [&] { return poll_flag(static_cast<u64*>(unmapped)); }, kFault,
         [&] { return poll_flag(&pattern) | (pattern == 1 ? 0 : -1); }},
        {"file path", [&] { return file::sce_open(runs_off, 0, 0); }, kFault,
         [] { return file::sce_open("/app0/absent", 0, 0) == static_cast<s32>(0x80020002) ? 0 : -1; }},
        {"POSIX file path", [&] { return errno_of(file::posix_stat(runs_off, &stat)); }, kPosixFault,
         [&] { return errno_of(file::posix_stat("/app0/absent", &stat)) == 2 ? 0 : -1; }},
    };
    // In the two file cases the good call asks for an absent file: a not-found answer proves that
    // the path was read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bad(), c.expected);
        // Runs after the bad call, so it also shows that the fault left the service usable.
        EXPECT_EQ(c.good(), 0);
    }
}

} // namespace
