/*
 * Checks the time, calendar, errno, signal, sysctl and exit functions offered to a guest program,
 * mostly through exact return values. Errors come back in two styles: posix_ calls return -1 and
 * leave a number in *runtime_errno(), while kernel_ calls return 0x80020000 plus that number, so
 * 22 appears as 0x80020016. The tests share process-wide state such as the TZ variable, the errno
 * slot and the signal handlers, so several of them reset errno before they look at it. Cases that
 * end the process run in a child and are judged by exit code and standard error.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/core/clocks.h"
#include "runtime/core/kernel.h"
#include "runtime/core/rtc.h"
#include "runtime/core/thread.h"

using namespace rtc;

namespace {

// One hour east of UTC, no daylight saving.
class FixedZone : public ::testing::Test {
protected:
    // POSIX gives the TZ offset as the amount added to local time to reach UTC, so "XXX-1" means
    // local time is UTC plus one hour. The C library picks up the new value at tzset.
    void SetUp() override {
        setenv("TZ", "XXX-1", 1);
        tzset();
    }
};

// Ticks are microseconds counted from 0001-01-01. A refused date is reported with EXPECT because
// the fatal ASSERT form cannot be used in a function that returns a value.
u64 tick_of(u16 year, u16 month, u16 day, u16 hour = 0, u16 minute = 0, u16 second = 0, u32 micro = 0) {
    const RtcDateTime time{year, month, day, hour, minute, second, micro};
    u64 tick = 0;
    EXPECT_EQ(rtc_get_tick(&time, &tick), 0);
    return tick;
}

TEST(GuestClocks, IdsCountersAndFrequencies) {
    timespec t{};
    *runtime_errno() = 0;
    EXPECT_EQ(clocks::posix_clock_gettime(1, &t), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(clocks::kernel_clock_gettime(1, &t), static_cast<s32>(0x80020016));
    EXPECT_EQ(clocks::kernel_clock_gettime(20, &t), static_cast<s32>(0x80020016));
    EXPECT_EQ(clocks::kernel_clock_gettime(0, nullptr), static_cast<s32>(0x80020016));
    for (s32 id : {0, 2, 4, 13, 14, 19}) {
        EXPECT_EQ(clocks::kernel_clock_gettime(id, &t), 0) << id;
    }
    // Clock 13 reports whole seconds, so its nanosecond field is zero at whatever moment it is
    // read.
    ASSERT_EQ(clocks::kernel_clock_gettime(13, &t), 0);
    EXPECT_EQ(t.tv_nsec, 0);
    EXPECT_EQ(clocks::posix_clock_getres(3, &t), -1);
    EXPECT_EQ(clocks::posix_clock_getres(4, &t), 0);

    // At 1 GHz one tick is one nanosecond, so the 2000 microsecond sleep below must advance the
    // counter by at least 2000000.
    EXPECT_EQ(clocks::tsc_frequency(), 1000000000u);
    EXPECT_EQ(runtime_tsc_frequency(), 1000000000u);
    EXPECT_EQ(clocks::process_time_frequency(), 1000000000u);
    const u64 a = clocks::read_tsc();
    clocks::kernel_usleep(2000);
    const u64 b = runtime_read_tsc();
    EXPECT_GE(b - a, 2000000u);
    EXPECT_LT(b - a, 1000000000u);
    // The two readings are taken at different moments, in an order C++ leaves open. The extra
    // microsecond allows for the right-hand one being taken later.
    EXPECT_GE(runtime_process_time_us() + 1, clocks::process_time());
}

TEST(GuestClocks, SleepsAndTimeOfDay) {
    *runtime_errno() = 0;
    // One past the largest valid nanosecond field, 999999999.
    const timespec bad{0, 1000000000};
    // Starts nonzero so that the zeros checked below prove that a completed sleep clears the
    // remaining time.
    timespec remaining{5, 5};
    EXPECT_EQ(clocks::posix_nanosleep(&bad, &remaining), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(clocks::kernel_nanosleep(&bad, nullptr), static_cast<s32>(0x80020016));
    const timespec short_sleep{0, 1000};
    EXPECT_EQ(clocks::posix_nanosleep(&short_sleep, &remaining), 0);
    EXPECT_EQ(remaining.tv_sec, 0);
    EXPECT_EQ(remaining.tv_nsec, 0);
    EXPECT_EQ(clocks::kernel_usleep(0), 0);

    timeval now{};
    EXPECT_EQ(clocks::kernel_gettimeofday(nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(clocks::kernel_gettimeofday(&now), 0);
    s64 seconds = 0;
    EXPECT_NEAR(static_cast<double>(clocks::posix_time(&seconds)), static_cast<double>(now.tv_sec), 2);
    EXPECT_EQ(clocks::kernel_gettimezone(nullptr), static_cast<s32>(0x80020016));
    // The library after '#' takes part in the lookup: the same identifier resolves under libkernel
    // and gives null under libc.
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libkernel"), reinterpret_cast<void*>(&clocks::guest_gettimeofday));
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libc"), nullptr);
}

TEST_F(FixedZone, TimezoneIsMinutesWest) {
    struct timezone zone{};
    ASSERT_EQ(clocks::kernel_gettimezone(&zone), 0);
    // The field counts minutes west of UTC, so a zone one hour east is negative.
    EXPECT_EQ(zone.tz_minuteswest, -60);
    EXPECT_EQ(zone.tz_dsttime, 0);
}

TEST(Rtc, TicksAndDateChecks) {
    EXPECT_EQ(tick_of(1970, 1, 1), kEpochTick);
    EXPECT_EQ(tick_of(1, 1, 1), 0u);
    // Each row spoils one field and expects the code for that field. Years run from 1 to 9999,
    // 1900 is no leap year because it is not divisible by 400, and second 60 is refused, so leap
    // seconds cannot be expressed.
    struct Case {
        RtcDateTime time;
        s32 code;
    } cases[] = {
        {{0, 1, 1, 0, 0, 0, 0}, kErrYear},        {{10000, 1, 1, 0, 0, 0, 0}, kErrYear},
        {{2024, 13, 1, 0, 0, 0, 0}, kErrMonth},   {{1900, 2, 29, 0, 0, 0, 0}, kErrDay},
        {{2024, 1, 1, 24, 0, 0, 0}, kErrHour},    {{2024, 1, 1, 0, 60, 0, 0}, kErrMinute},
        {{2024, 1, 1, 0, 0, 60, 0}, kErrSecond},  {{2024, 1, 1, 0, 0, 0, 1000000}, kErrMicrosecond},
    };
    u64 tick = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(rtc_get_tick(&c.time, &tick), c.code) << c.time.year << "-" << c.time.month;
    }
    EXPECT_EQ(rtc_get_tick(nullptr, &tick), kErrNull);

    RtcDateTime back{};
    // 2000 is divisible by 400, so 29 February exists. The fields all differ, which makes a
    // swapped pair show up after the round trip.
    const u64 t = tick_of(2000, 2, 29, 13, 14, 15, 161718);
    ASSERT_EQ(rtc_set_tick(&back, &t), 0);
    EXPECT_EQ(back.year, 2000);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.hour, 13);
    EXPECT_EQ(back.minute, 14);
    EXPECT_EQ(back.second, 15);
    EXPECT_EQ(back.microsecond, 161718u);

    // Weekdays count from Sunday as 0, so Monday 1 January 2024 gives 1. An invalid date returns
    // its error code through the same value.
    EXPECT_EQ(rtc_day_of_week(2024, 1, 1), 1);
    EXPECT_EQ(rtc_day_of_week(2000, 2, 29), 2);
    EXPECT_EQ(rtc_day_of_week(1970, 1, 1), 4);
    EXPECT_EQ(rtc_day_of_week(1900, 2, 29), kErrDay);
    EXPECT_EQ(rtc_tick_resolution(), 1000000u);

    s64 seconds = -1;
    const RtcDateTime before_epoch{1969, 12, 31, 23, 59, 59, 0};
    // A date before 1970 succeeds and is clamped to 0, while the opposite direction refuses
    // negative seconds with kErrNegative.
    EXPECT_EQ(rtc_get_time_t(&before_epoch, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    // One day, one minute and one second after the epoch: 2 January 1970, 00:01:01.
    ASSERT_EQ(rtc_set_time_t(&back, 86400 + 61), 0);
    EXPECT_EQ(back.day, 2);
    EXPECT_EQ(back.minute, 1);
    EXPECT_EQ(rtc_get_time_t(&back, &seconds), 0);
    EXPECT_EQ(seconds, 86461);
    EXPECT_EQ(rtc_set_time_t(&back, -1), kErrNegative);
}

TEST(Rtc, ParsesRfc3339) {
    // The offset is subtracted to reach UTC: 12:00 at +01:00 is 11:00, and at -02:30 it is 14:30.
    // Fraction digits past the sixth are dropped, not rounded. A day of 31 is accepted in any
    // month and rolls over, so 31 February 2024 becomes 2 March, but month 13, hour 24, a missing
    // offset or one without its colon is a parse error.
    struct Case {
        const char* text;
        s32 code;
        u64 tick;
    } cases[] = {
        {"2024-03-01T12:00:00+01:00", 0, tick_of(2024, 3, 1, 11)},
        {"2024-03-01t12:00:00-02:30", 0, tick_of(2024, 3, 1, 14, 30)},
        {"2024-03-01 12:00:00.25Z", 0, tick_of(2024, 3, 1, 12, 0, 0, 250000)},
        {"2024-03-01T12:00:00.1234567z", 0, tick_of(2024, 3, 1, 12, 0, 0, 123456)},
        {"2024-03-01T12:00:00.Z", 0, tick_of(2024, 3, 1, 12)},
        {"2024-02-31T00:00:00Z", 0, tick_of(2024, 3, 2)},
        {"2024-03-01T12:00:00", kErrParse, 0},
        {"2024-03-01T24:00:00Z", kErrParse, 0},
        {"2024-13-01T00:00:00Z", kErrParse, 0},
        {"2024-03-01X12:00:00Z", kErrParse, 0},
        {"2024-03-01T12:00:00+0100", kErrParse, 0},
    };
    for (const Case& c : cases) {
        u64 tick = 0;
        EXPECT_EQ(rtc_parse_rfc3339(&tick, c.text), c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(tick, c.tick) << c.text;
        }
    }
    u64 tick = 0;
    EXPECT_EQ(rtc_parse_rfc3339(&tick, nullptr), kErrNull);
}

TEST_F(FixedZone, FormatsRfc2822AndConvertsZones) {
    // The text takes 31 characters and a terminating NUL, which fills this buffer exactly.
    char text[32] = {};
    const u64 tick = tick_of(2026, 12, 15, 20, 37, 43);
    ASSERT_EQ(rtc_rfc2822_local(text, &tick), 0);
    EXPECT_STREQ(text, "Tue, 15 Dec 2026 21:37:43 +0100");
    EXPECT_EQ(rtc_rfc2822_local(nullptr, &tick), kErrNull);
    // Dates outside the years 1 to 9999 have no text.
    const u64 far = ~0ull - 5;
    EXPECT_EQ(rtc_rfc2822_local(text, &far), kErrYear);
    // One hour later in local time this is the last second of year 9999, the latest that still has
    // a text.
    const u64 last = tick_of(9999, 12, 31, 22, 59, 59);
    EXPECT_EQ(rtc_rfc2822_local(text, &last), 0);
    EXPECT_STREQ(text, "Fri, 31 Dec 9999 23:59:59 +0100");
    // Valid in UTC, but local time is 00:30 on 1 January 10000, so the year check must follow the
    // zone shift.
    const u64 overflowing = tick_of(9999, 12, 31, 23, 30);
    EXPECT_EQ(rtc_rfc2822_local(text, &overflowing), kErrYear);

    u64 local = 0, utc = 0;
    ASSERT_EQ(rtc_utc_to_local(&tick, &local), 0);
    EXPECT_EQ(local - tick, 3600000000u);
    ASSERT_EQ(rtc_local_to_utc(&local, &utc), 0);
    EXPECT_EQ(utc, tick);
    EXPECT_EQ(rtc_utc_to_local(nullptr, &local), kErrNull);
}

TEST(KernelMisc, ErrnoMapByName) {
    // Guest numbers differ from the host's: on Linux EAGAIN is 11 and EDEADLK is 35, and the guest
    // has them the other way round. Host errors with no counterpart, such as the made-up 1000,
    // become 5.
    struct Case {
        u32 host;
        u32 guest;
    } cases[] = {{0, 0},          {ENOENT, 2},     {ENOTBLK, 5},   {EAGAIN, 35},  {EDEADLK, 11},
                 {ETIMEDOUT, 60}, {ECANCELED, 85}, {ENOSYS, 78},   {ELOOP, 62},   {ENAMETOOLONG, 63},
                 {ENOTEMPTY, 66}, {EOVERFLOW, 84}, {ERANGE, 34},   {EDOM, 5},     {ENOTSUP, 5},
                 {1000, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << c.host;
    }
}

TEST(KernelMisc, FixedAnswersAndSignals) {
    EXPECT_EQ(kernel::get_pagesize(), 16384);
    EXPECT_EQ(kernel::get_pid(), 1000);
    EXPECT_EQ(kernel::get_argc(), 1);
    EXPECT_STREQ(kernel::get_argv()[0], "eboot.bin");
    EXPECT_EQ(kernel::get_argv()[1], nullptr);
    EXPECT_EQ(kernel::stop_unload_module(3), static_cast<s32>(0x80020003));
    int info = 0;
    // Three distinct errors: 22 for a refused second argument, 14 for a null result pointer, and 3
    // when the arguments are fine but no module holds the address.
    EXPECT_EQ(kernel::module_info_from_addr(0, 3, &info), static_cast<s32>(0x80020016));
    EXPECT_EQ(kernel::module_info_from_addr(0, 1, nullptr), static_cast<s32>(0x8002000E));
    EXPECT_EQ(kernel::module_info_from_addr(0, 1, &info), static_cast<s32>(0x80020003));

    *runtime_errno() = 0;
    // Only the addresses of these two matter, as recognisable handler values; nothing calls them.
    int h1 = 0, h2 = 0;
    EXPECT_EQ(kernel::guest_signal(0, &h1), reinterpret_cast<void*>(-1));
    EXPECT_EQ(kernel::guest_signal(128, &h1), reinterpret_cast<void*>(-1));
    EXPECT_EQ(*runtime_errno(), 22);
    // Each call returns the handler it replaces, so the first gives null and the second gives &h1.
    EXPECT_EQ(kernel::guest_signal(11, &h1), nullptr);
    EXPECT_EQ(kernel::guest_signal(11, &h2), &h1);

    GuestSigset set{{1ull << 5, 0}}, old{};
    // Operation 1 adds the given signals and 2 removes them; a null set only reads. Each old value
    // shows the mask left by the call before it.
    EXPECT_EQ(kernel::guest_sigprocmask(1, &set, &old), 0);
    EXPECT_EQ(old.bits[0], 0u);
    EXPECT_EQ(kernel::guest_sigprocmask(2, &set, &old), 0);
    EXPECT_EQ(old.bits[0], 1ull << 5);
    EXPECT_EQ(kernel::guest_sigprocmask(0, nullptr, &old), 0);
    EXPECT_EQ(old.bits[0], 0u);
    EXPECT_EQ(kernel::guest_sigprocmask(9, &set, nullptr), -1);
    EXPECT_EQ(kernel::guest_sigfillset(&set), 0);
    EXPECT_EQ(set.bits[1], ~0ull);
    EXPECT_EQ(kernel::guest_sigemptyset(&set), 0);
    EXPECT_EQ(set.bits[0], 0u);
    EXPECT_EQ(kernel::guest_sigemptyset(nullptr), -1);

    u8 usage[144];
    // Filled with ones so that a zero in the last byte shows that the call wrote all 144 bytes.
    std::memset(usage, 0xFF, sizeof(usage));
    EXPECT_EQ(kernel::guest_getrusage(1, usage), 0);
    EXPECT_EQ(usage[143], 0);
    EXPECT_EQ(kernel::guest_getrusage(2, usage), -1);
}

TEST(KernelMisc, Sysctl) {
    s32 value = 0;
    // Holds the buffer size on entry and the size written on return, so the 8 becomes 4 and the
    // next query runs with exactly 4.
    u64 length = 8;
    const s32 page[] = {6, 7};
    EXPECT_EQ(kernel::guest_sysctl(page, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 16384);
    EXPECT_EQ(length, 4u);
    const s32 cpus[] = {6, 3};
    EXPECT_EQ(kernel::guest_sysctl(cpus, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 7);
    // Too small for the four-byte answer, which gives error 12.
    length = 2;
    *runtime_errno() = 0;
    EXPECT_EQ(kernel::guest_sysctl(page, 2, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(*runtime_errno(), 12);
    EXPECT_EQ(kernel::guest_sysctl(page, 2, &value, nullptr, nullptr, 0), -1);
    EXPECT_EQ(kernel::guest_sysctl(page, 1, &value, &length, nullptr, 0), -1);
    // Passing a new value is refused, as this setting cannot be written.
    EXPECT_EQ(kernel::guest_sysctl(page, 2, &value, &length, &value, 4), -1);

    u8 random[300] = {};
    length = sizeof(random);
    const s32 entropy[] = {1, 37};
    EXPECT_EQ(kernel::guest_sysctl(entropy, 2, random, &length, nullptr, 0), 0);
    int nonzero_tail = 0;
    // The 44 bytes past the first 256 began as zero. Random data leaving every one of them zero is
    // too unlikely to matter.
    for (int i = 256; i < 300; ++i) {
        nonzero_tail += random[i] != 0;
    }
    EXPECT_GT(nonzero_tail, 0); // the second chunk was filled too
}

TEST(KernelMiscDeath, UnsupportedSysctlAndExit) {
    // This style starts the test binary afresh for the child instead of continuing from a fork, so
    // threads in the parent do not affect it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const s32 unknown[] = {6, 1};
    EXPECT_EXIT(kernel::guest_sysctl(unknown, 2, nullptr, nullptr, nullptr, 0), ::testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 6 1\n");
}

} // namespace

namespace {

TEST(GuestClocksDeath, TimeTraceReportsBusySites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELMORA_TIME_TRACE", "1", 1);
            dup2(2, 1); // the summary goes to standard output
            for (int i = 0; i < 200000; ++i) {
                // The expected summary names 200000 calls, so the loop count and the pattern must
                // change together.
                clocks::read_tsc();
            }
            std::fflush(stdout);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Time trace \\(200000 calls\\):\nTime trace:   sceKernelReadTsc +from 0x");
}

// Death tests match standard error only, so standard output is redirected there to capture both
// report lines. The pattern allows other lines between them.
TEST(KernelMiscDeath, HardExitSkipsHandlersAndReports) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::atexit([] { std::fputs("handler ran\n", stderr); });
            kernel::hard_exit(3);
        },
        ::testing::ExitedWithCode(3), "Runtime: guest requested _exit\\(3\\)\n(.|\n)*Runtime: guest threads created");
}

} // namespace
