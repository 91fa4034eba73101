/*
 * Checks the thread helpers, the signal context readers and the native clock against the real
 * kernel. Settings that belong to a thread, such as its name and scheduling policy, are changed on
 * short-lived threads, or in a child process where the change cannot be undone. The sleep and
 * fault tests install real signal handlers, and the fault test shares its findings with its
 * handler through a global. Timing checks use wide bounds, because a sleep may overrun on a busy
 * machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "common/native_clock.h"
#include "common/rdtsc.h"
#include "common/signal_context.h"
#include "common/thread.h"

namespace {

using namespace std::chrono_literals;
using Common::ThreadPriority;

// Runs the callable on a fresh thread and joins it before returning, so callers may capture locals
// by reference, and name or policy changes end with that thread instead of sticking to the test
// runner.
template <typename F>
void OnNewThread(F&& f) {
    std::thread{std::forward<F>(f)}.join();
}

TEST(Thread, NamesKeepTheirFirst15Bytes) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // Linux holds a thread name in 16 bytes with its terminator and refuses longer ones, so the
    // name has to be cut first: "velmoraport:Copy12" has 18 characters and loses its last three.
    const Case cases[] = {
        {"velmoraport:Copy12", "velmoraport:Cop"},
        {"velmoraport:kernel_service", "velmoraport:ker"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"short", "short"},
        {"", ""},
    };
    for (const auto& c : cases) {
        OnNewThread([&] {
            Common::SetCurrentThreadName(c.name);
            EXPECT_EQ(Common::GetCurrentThreadName(), c.expected) << c.name;
        });
    }
}

TEST(Thread, NormalPriorityLevels) {
    struct Case {
        ThreadPriority priority;
        int min;
        int max;
        int expected;
    };
    // Low, High and VeryHigh all give the maximum, and Critical goes past it: 38 for a maximum of
    // 31. An inverted range such as 20..4 still gives its maximum, 4.
    const Case cases[] = {
        {ThreadPriority::Low, 0, 31, 31},    {ThreadPriority::High, 0, 31, 31},
        {ThreadPriority::VeryHigh, 0, 31, 31}, {ThreadPriority::Critical, 0, 31, 38},
        {ThreadPriority::Low, 0, 0, 0},      {ThreadPriority::Low, 20, 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Detail::NormalPriority(c.priority, c.min, c.max), c.expected)
            << static_cast<u32>(c.priority) << " " << c.min << ".." << c.max;
    }
    // The thread starts under the batch policy, so only a call that sets the normal policy
    // leaves it under SCHED_OTHER.
    for (const auto priority : {ThreadPriority::Low, ThreadPriority::High}) {
        OnNewThread([&] {
            sched_param batch{};
            ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch), 0);
            Common::SetCurrentThreadPriority(priority);
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_OTHER));
        });
    }
}

TEST(Thread, RealtimeWhenAllowed) {
    OnNewThread([] {
        // Whether real-time scheduling is granted depends on the machine's rights, so the captured
        // log decides which outcome to expect: silence means the policy changed, a message means
        // it stayed as it was.
        testing::internal::CaptureStderr();
        Common::SetCurrentThreadRealtime(16'666'667ns);
        const std::string log = testing::internal::GetCapturedStderr();
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        if (log.empty()) {
            EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << policy;
        } else {
            EXPECT_EQ(policy, SCHED_OTHER);
        }
    });
}

// The body runs in a death test's child process, because lowering the hard limit and giving up
// root cannot be taken back.
TEST(ThreadDeathTest, RealtimeRefusedIsLoggedAndKeepsPolicy) {
    auto refused = [] {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        // Root may set real-time policies whatever the limit says, so the child first becomes an
        // ordinary user. Exit code 3 marks a failure of this step, apart from code 1 for a wrong
        // policy.
        if (geteuid() == 0 && setuid(65534) != 0) {
            std::_Exit(3);
        }
        Common::SetCurrentThreadRealtime(16'666'667ns);
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        std::_Exit(policy == SCHED_OTHER ? 0 : 1);
    };
    // Both the exit code and the child's stderr must match. The final 1 in the text is EPERM.
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0),
                "GPU \\[Common\\] <Error> thread.cpp:[0-9]+ SetCurrentThreadRealtime: Could not "
                "set thread to real-time with period 16666667 ns: 1\n");
}

// An empty handler is enough to interrupt a sleep; without one, SIGUSR1 would end the process.
void IgnoreSignal(int) {}

// Sends SIGUSR1 (without SA_RESTART) to `target` after a delay.
std::thread SignalLater(pthread_t target, std::chrono::milliseconds delay) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigaction(SIGUSR1, &action, nullptr);
    return std::thread{[target, delay] {
        std::this_thread::sleep_for(delay);
        pthread_kill(target, SIGUSR1);
    }};
}

TEST(Thread, AccurateSleepAcrossSignals) {
    // Starts at -1 so that a later 0 proves the call wrote it.
    std::chrono::nanoseconds remaining{-1};
    auto start = std::chrono::steady_clock::now();
    std::thread signaller = SignalLater(pthread_self(), 10ms);
    // The signal lands at about 10 ms, yet without the third argument the sleep carries on to its
    // full 60 ms.
    EXPECT_TRUE(Common::AccurateSleep(60ms, &remaining));
    signaller.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(remaining.count(), 0);

    signaller = SignalLater(pthread_self(), 10ms);
    // With the third argument true the signal ends the sleep early: it returns false and leaves
    // about 1.99 s of the 2 s in remaining.
    EXPECT_FALSE(Common::AccurateSleep(2s, &remaining, true));
    signaller.join();
    EXPECT_GT(remaining, 1s);
    EXPECT_LT(remaining, 2s);

    EXPECT_TRUE(Common::AccurateSleep(1ms, &remaining, true));
    EXPECT_EQ(remaining.count(), 0);
}

// The balance is the time still to be slept. End adds the target less the time spent since Start,
// and Start sleeps off a positive balance. In round numbers: 10 ms of work leaves +40, Start
// sleeps it down to 0, then 70 ms of work leaves -20.
TEST(Thread, AccurateTimerPaysBackShortAndLongIntervals) {
    // A wide period keeps the short interval short even on a loaded machine.
    constexpr auto kTarget = 50ms;
    Common::AccurateTimer timer{std::chrono::nanoseconds{kTarget}};
    timer.Start(); // nothing owed yet
    std::this_thread::sleep_for(10ms);
    timer.End();
    // An upper bound only, since the 10 ms sleep can run long and lower the balance further.
    EXPECT_LE(timer.Balance(), kTarget - 10ms);
    EXPECT_GT(timer.Balance(), 0ns);

    const auto owed_before = timer.Balance();
    const auto begin = std::chrono::steady_clock::now();
    timer.Start();
    const auto slept = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(slept, owed_before); // about 40 ms
    EXPECT_LE(timer.Balance(), 0ns); // any oversleep is owed back
    std::this_thread::sleep_for(70ms);
    timer.End();
    EXPECT_LT(timer.Balance(), kTarget - 70ms);

    // Still in debt: the next interval starts at once and does not sleep.
    const auto owed = timer.Balance();
    timer.Start();
    EXPECT_LT(owed, 0ns);
    EXPECT_LE(timer.Balance(), owed);
    timer.End();
    // One interval can add at most the full target to the balance, and less by whatever time it
    // took.
    EXPECT_LE(timer.Balance(), owed + kTarget);
}

struct FaultRecord {
    void* address = nullptr;
    bool write = false;
    u64 rip = 0;
    std::size_t page = 0;
};
FaultRecord g_fault;

// Records the fault, then opens the page it hit. The faulting instruction runs again once the
// handler returns, so without the mprotect it would fault forever. The mask rounds down to the
// page start: with 4096-byte pages, 0x1008 becomes 0x1000.
void OnFault(int, siginfo_t* info, void* context) {
    g_fault.address = info->si_addr;
    g_fault.write = Common::IsWriteError(context);
    g_fault.rip = Common::GetRip(context);
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) &
                                         ~(g_fault.page - 1));
    mprotect(page, g_fault.page, PROT_READ | PROT_WRITE);
}

TEST(SignalContext, ReadsFaultKindAndAddress) {
    // Must be set before the handler can run, as the handler derives its page mask and length from
    // it.
    g_fault.page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {}, old {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &old);

    // volatile forces each access to reach memory. There are two pages because the handler leaves
    // the first one fully open, so the write test needs a page of its own.
    auto* mem = static_cast<volatile u8*>(
        mmap(nullptr, g_fault.page * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    const u8 value = mem[8];
    EXPECT_EQ(value, 0);
    EXPECT_EQ(g_fault.address, mem + 8);
    EXPECT_FALSE(g_fault.write);
    EXPECT_NE(g_fault.rip, 0u);
    const u64 read_rip = g_fault.rip;

    // The second page becomes readable but not writable, so the next fault can only come from the
    // write.
    mprotect(const_cast<u8*>(mem + g_fault.page), g_fault.page, PROT_READ);
    mem[g_fault.page + 4] = 7;
    EXPECT_EQ(g_fault.address, mem + g_fault.page + 4);
    EXPECT_TRUE(g_fault.write);
    EXPECT_NE(g_fault.rip, read_rip);
    EXPECT_EQ(mem[g_fault.page + 4], 7);

    // Puts the previous handler back so that a later crash is not swallowed by OnFault.
    sigaction(SIGSEGV, &old, nullptr);
    munmap(const_cast<u8*>(mem), g_fault.page * 2);
}

TEST(Clock, FrequencyFromSample) {
    struct Case {
        u64 ticks;
        u64 ns;
        u64 expected;
    };
    // The result is ticks per second, rounded to the nearest 100,000: 2,999,951,234 rounds up to
    // 3,000,000,000 and 2,999,949,999 down to 2,999,900,000. The 2^62 row needs more than 64 bits
    // once multiplied by a billion, and a zero duration gives 0 rather than a division by zero.
    const Case cases[] = {
        {2'999'951'234, 1'000'000'000, 3'000'000'000},
        {2'999'949'999, 1'000'000'000, 2'999'900'000},
        {299'995'123, 100'000'000, 3'000'000'000},
        {240'001'000, 100'003'000, 2'399'900'000},
        {6'000'000'000, 2'000'000'000, 3'000'000'000},
        {u64{1} << 62, 3'000'000'000, 1'537'228'672'809'100'000},
        {1'000, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Detail::FrequencyFromSample(c.ticks, c.ns), c.expected)
            << c.ticks << " / " << c.ns;
    }
}

TEST(Clock, NativeClockMeasuresElapsedTime) {
    const Common::NativeClock clock;
    EXPECT_EQ(clock.GetTscFrequency() % 100'000, 0u);
    EXPECT_GT(clock.GetTscFrequency(), 100'000'000u);
    const u64 base = clock.GetUptime();
    std::this_thread::sleep_for(20ms);
    // Read from the coarsest unit to the finest, so each later reading covers at least as much
    // time as the one before. The last check allows 100 ms between the readings.
    const u64 ms = clock.GetTimeMS(base);
    const u64 us = clock.GetTimeUS(base);
    const u64 ns = clock.GetTimeNS(base);
    EXPECT_GE(ms, 19u);
    EXPECT_LT(ms, 1000u);
    EXPECT_GE(us, ms * 1000);
    EXPECT_GE(ns, us * 1000);
    EXPECT_LT(ns, (us + 100'000) * 1000);
}

} // namespace
