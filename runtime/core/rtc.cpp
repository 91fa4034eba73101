/*
 * Converts between calendar dates and ticks, which are microseconds counted from 0001-01-01 00:00.
 * The helpers work on plain values: day_number and civil_from_days turn dates into day counts and
 * back, and split_tick separates the day from the time of day. The rtc_ functions around them
 * check the guest's pointers, copy the input, compute on locals and store the result last, so a
 * refused call leaves the output as it was. Runtime_rtc_resolve looks an import name up in the
 * table at the end.
 */
#include "runtime/core/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/core/clocks.h"
#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"

namespace rtc {
namespace {

// Microseconds in a day: 24 * 3600 * 1000000.
constexpr u64 kDayTicks = 86400000000ull;
// Sunday is index 0, the same numbering that rtc_day_of_week returns.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 2024 and 2000 are leap years, 1900 is not.
bool leap(s64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month must be 1 to 12, since it indexes the table; check_date tests the month before it calls
// this.
int month_length(s64 year, int month) {
    static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kLengths[month - 1];
}

// Days from 0001-01-01 to the date (civil calendar, 400-year cycles of 146,097 days).
s64 day_number(s64 year, s64 month, s64 day) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // The adjustment makes the division round down for negative years too, so year_of_era stays
    // within 0 to 399.
    const s64 era = (year >= 0 ? year : year - 399) / 400;
    const s64 year_of_era = year - era * 400;
    // The 153 / 5 formula gives the days before a month counted from March. For 1970-01-01 the
    // year becomes 1969 and the month index 10, so day_of_year is 306; with era 4 and year_of_era
    // 369 the result is 719162.
    const s64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const s64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 306; // 0000-03-01 based, shifted to 0001-01-01
}

// The inverse of day_number. Day 0 gives z = 306, year_of_era 0, day_of_year 306 and mp 10, which
// comes out as 1 January of year 1.
void civil_from_days(s64 days, s64* year, u32* month, u32* day) {
    const s64 z = days + 306;
    const s64 era = (z >= 0 ? z : z - 146096) / 146097;
    const s64 day_of_era = z - era * 146097;
    // The corrections take out the leap days before dividing by 365; without them the last days of
    // a leap cycle would land in the next year.
    const s64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const s64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month index counted from March: 0 is March and 11 is February. Indexes 10 and 11 fall in the
    // next calendar year, hence the 1 added to the year below.
    const s64 mp = (5 * day_of_year + 2) / 153;
    *day = static_cast<u32>(day_of_year - (153 * mp + 2) / 5 + 1);
    *month = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

void split_tick(u64 tick, s64* year, u32* month, u32* day, u64* time_of_day) {
    civil_from_days(static_cast<s64>(tick / kDayTicks), year, month, day);
    *time_of_day = tick % kDayTicks;
}

void to_date_time(u64 tick, RtcDateTime* out) {
    s64 year;
    u32 month, day;
    u64 rest;
    split_tick(tick, &year, &month, &day, &rest);
    out->year = static_cast<u16>(year);
    out->month = static_cast<u16>(month);
    out->day = static_cast<u16>(day);
    // The hour needs no modulo because rest is less than a day. A rest of 3723000004 gives
    // 01:02:03 and 4 microseconds.
    out->hour = static_cast<u16>(rest / 3600000000ull);
    out->minute = static_cast<u16>(rest / 60000000ull % 60);
    out->second = static_cast<u16>(rest / 1000000ull % 60);
    out->microsecond = static_cast<u32>(rest % 1000000ull);
}

// Returns 0 or the code of the first field that is out of range, in the order year, month, day.
// The month must pass before month_length may be called with it.
s32 check_date(s64 year, s64 month, s64 day) {
    if (year < 1 || year > 9999) {
        return kErrYear;
    }
    if (month < 1 || month > 12) {
        return kErrMonth;
    }
    if (day < 1 || day > month_length(year, static_cast<int>(month))) {
        return kErrDay;
    }
    return 0;
}

u64 now_tick() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut down to whole microseconds, not rounded.
    return kEpochTick + static_cast<u64>(now.tv_sec) * 1000000 + static_cast<u64>(now.tv_nsec / 1000);
}

// Seconds east of UTC in force at the moment the tick denotes as UTC.
s64 offset_at_tick(u64 tick) {
    // Ticks are unsigned, so a time before 1970 is subtracted the other way round and then
    // negated; a direct subtraction would wrap to a huge value.
    const s64 seconds = tick >= kEpochTick ? static_cast<s64>((tick - kEpochTick) / 1000000)
                                           : -static_cast<s64>((kEpochTick - tick) / 1000000);
    return clocks::local_offset_at(seconds);
}

// A negative shift works through unsigned wraparound: adding the converted value of -3600 seconds
// takes 3600000000 off the tick. A shift past either end of the range wraps, which
// rtc_rfc2822_local tests for beforehand.
u64 shifted(u64 tick, s64 seconds) {
    return tick + static_cast<u64>(seconds * 1000000);
}

} // namespace

s32 rtc_set_tick(RtcDateTime* time, const u64* tick) {
    if (!guest_writes(time) || !guest_reads(tick)) {
        return kErrNull;
    }
    u64 at = 0;
    RtcDateTime out{};
    if (!guest_get(tick, &at)) {
        return kErrNull;
    }
    to_date_time(at, &out);
    return guest_put(time, out) ? 0 : kErrNull;
}

// The inverse of rtc_set_tick for valid dates. Each field has its own error code and the first bad
// one decides.
s32 rtc_get_tick(const RtcDateTime* guest_time, u64* tick) {
    RtcDateTime copy{};
    if (!guest_reads(guest_time) || !guest_writes(tick) || !guest_get(guest_time, &copy)) {
        return kErrNull;
    }
    // Checks and arithmetic use the copy, so the guest cannot change a field between the two.
    const RtcDateTime* const time = &copy;
    if (const s32 result = check_date(time->year, time->month, time->day); result != 0) {
        return result;
    }
    if (time->hour > 23) {
        return kErrHour;
    }
    if (time->minute > 59) {
        return kErrMinute;
    }
    if (time->second > 59) {
        return kErrSecond;
    }
    if (time->microsecond > 999999) {
        return kErrMicrosecond;
    }
    // 0001-01-02 00:00:01 gives 1 * 86400000000 + 1000000 = 86401000000. The ull constant keeps
    // the time part in 64 bits, as a full day of microseconds does not fit in 32.
    const u64 value = static_cast<u64>(day_number(time->year, time->month, time->day)) * kDayTicks +
                      ((time->hour * 60ull + time->minute) * 60 + time->second) * 1000000 +
                      time->microsecond;
    return guest_put(tick, value) ? 0 : kErrNull;
}

s32 rtc_current_tick(u64* tick) {
    if (!guest_writes(tick)) {
        return kErrNull;
    }
    return guest_put(tick, now_tick()) ? 0 : kErrNull;
}

s32 rtc_current_local(RtcDateTime* out) {
    if (!guest_writes(out)) {
        return kErrNull;
    }
    const u64 now = now_tick();
    RtcDateTime local{};
    to_date_time(shifted(now, offset_at_tick(now)), &local);
    return guest_put(out, local) ? 0 : kErrNull;
}

// The caller supplies the offset from UTC in minutes, negative for west; the host's time zone
// plays no part.
s32 rtc_current_clock(RtcDateTime* out, s32 minutes) {
    if (!guest_writes(out)) {
        return kErrNull;
    }
    RtcDateTime clock{};
    to_date_time(shifted(now_tick(), static_cast<s64>(minutes) * 60), &clock);
    return guest_put(out, clock) ? 0 : kErrNull;
}

s32 rtc_utc_to_local(const u64* utc, u64* local) {
    if (!guest_reads(utc) || !guest_writes(local)) {
        return kErrNull;
    }
    u64 from = 0;
    if (!guest_get(utc, &from)) {
        return kErrNull;
    }
    return guest_put(local, shifted(from, offset_at_tick(from))) ? 0 : kErrNull;
}

s32 rtc_local_to_utc(const u64* local, u64* utc) {
    if (!guest_reads(local) || !guest_writes(utc)) {
        return kErrNull;
    }
    u64 from = 0;
    if (!guest_get(local, &from)) {
        return kErrNull;
    }
    return guest_put(utc, shifted(from, -offset_at_tick(from))) ? 0 : kErrNull;
}

// Returns 0 for Sunday to 6 for Saturday, or a check_date error through the same value. 1970-01-01
// is day 719162, and 719163 % 7 is 4, a Thursday.
s32 rtc_day_of_week(s32 year, s32 month, s32 day) {
    if (const s32 result = check_date(year, month, day); result != 0) {
        return result;
    }
    return static_cast<s32>((day_number(year, month, day) + 1) % 7); // 0001-01-01 was a Monday
}

// Ticks per second.
u32 rtc_tick_resolution() {
    return 1000000;
}

s32 rtc_set_time_t(RtcDateTime* time, s64 seconds) {
    if (!guest_writes(time)) {
        return kErrNull;
    }
    if (seconds < 0) {
        return kErrNegative;
    }
    RtcDateTime out{};
    to_date_time(kEpochTick + static_cast<u64>(seconds) * 1000000, &out);
    return guest_put(time, out) ? 0 : kErrNull;
}

s32 rtc_get_time_t(const RtcDateTime* time, s64* seconds) {
    if (!guest_reads(time) || !guest_writes(seconds)) {
        return kErrNull;
    }
    u64 tick = 0;
    if (const s32 result = rtc_get_tick(time, &tick); result != 0) {
        return result;
    }
    // Dates before 1970 give 0 instead of a negative count, and the fraction of a second is
    // dropped.
    const s64 value = tick >= kEpochTick ? static_cast<s64>((tick - kEpochTick) / 1000000) : 0;
    return guest_put(seconds, value) ? 0 : kErrNull;
}

// Writes the tick as local time with its UTC offset, or the current time when tick is null. The
// buffer must have room for 32 bytes: "Thu, 01 Jan 1970 00:00:00 +0000" is 31 characters plus the
// terminator.
s32 rtc_rfc2822_local(char* buffer, const u64* tick) {
    if (!guest_writable(buffer, 32) || !guest_readable_or_null(tick)) {
        return kErrNull;
    }
    u64 utc = now_tick();
    if (tick != nullptr && !guest_get(tick, &utc)) {
        return kErrNull;
    }
    const s64 offset = offset_at_tick(utc);
    const u64 shift = static_cast<u64>(offset < 0 ? -offset : offset) * 1000000;
    // Tested before the shift, because a wrapped sum would look like an ordinary tick.
    if ((offset > 0 && utc > ~0ull - shift) || (offset < 0 && utc < shift)) {
        return kErrYear; // the local date would wrap around
    }
    const u64 local = shifted(utc, offset);
    s64 year;
    u32 month, day;
    u64 rest;
    split_tick(local, &year, &month, &day, &rest);
    // Only years 1 to 9999 have a text (and a bounded length); never index the name tables
    // with anything else.
    if (year < 1 || year > 9999 || local / kDayTicks > static_cast<u64>(day_number(10000, 1, 1))) {
        return kErrYear;
    }
    const s64 minutes = (offset < 0 ? -offset : offset) / 60;
    char text[32];
    // The day name index adds 1 because day 0 was a Monday and the table starts at Sunday. An
    // offset of -19800 seconds prints as -0530, while one of less than a minute west has no
    // minutes to show and prints as +0000.
    std::snprintf(text, sizeof(text), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d",
                  kDayNames[(local / kDayTicks + 1) % 7], day, kMonthNames[month - 1], static_cast<unsigned>(year),
                  static_cast<unsigned>(rest / 3600000000ull), static_cast<unsigned>(rest / 60000000ull % 60),
                  static_cast<unsigned>(rest / 1000000ull % 60), offset < -59 ? '-' : '+',
                  static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    return guest_store(buffer, text, std::strlen(text) + 1) ? 0 : kErrNull;
}

// Reads a date, a time, an optional fraction and a required zone, Z or a signed hh:mm, and stores
// the UTC tick. Text after the zone is ignored.
s32 rtc_parse_rfc3339(u64* tick, const char* guest_text) {
    if (!guest_writes(tick) || guest_text == nullptr) {
        return kErrNull;
    }
    // Parsed from a copy that ends where the game's memory does.
    char text[256];
    const u64 length = guest_text_length(guest_text, sizeof(text) - 1);
    if (!guest_load(text, guest_text, length)) {
        return kErrNull;
    }
    text[length] = '\0';
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // Used receives the position just after the seconds, where the fraction or zone must begin.
    // Second 60 is accepted, so 23:59:60 counts as midnight of the next day.
    if (std::sscanf(text, "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) < 6 ||
        used == 0 || second > 60 || second < 0 || minute > 59 || minute < 0 || hour > 23 || hour < 0 || day < 1 ||
        day > 31 || month < 1 || month > 12 || year < 1) {
        return kErrParse;
    }
    const char* at = text + used;
    u64 fraction = 0;
    if (*at == '.') {
        ++at;
        int digits = 0;
        while (*at >= '0' && *at <= '9') {
            // Digits after the sixth are skipped but still consumed, so that the zone is found
            // behind them.
            if (digits < 6) {
                fraction = fraction * 10 + static_cast<u64>(*at - '0');
                ++digits;
            }
            ++at;
        }
        // Pads a short fraction to microseconds: ".5" reads as 5 with one digit and is multiplied
        // by ten five times to 500000.
        for (int scale = digits; scale > 0 && scale < 6; ++scale) {
            fraction *= 10;
        }
    }
    s64 zone_seconds = 0;
    if (*at == 'Z' || *at == 'z') {
        zone_seconds = 0;
    } else if (*at == '+' || *at == '-') {
        int zone_hours = 0, zone_minutes = 0;
        if (std::sscanf(at + 1, "%2d:%2d", &zone_hours, &zone_minutes) != 2) {
            return kErrParse;
        }
        const s64 offset = (static_cast<s64>(zone_hours) * 60 + zone_minutes) * 60;
        // The sign flips because the zone is taken away to reach UTC: 12:00+02:00 subtracts 7200
        // seconds and gives 10:00.
        zone_seconds = *at == '+' ? -offset : offset;
    } else {
        return kErrParse;
    }
    const s64 base = day_number(year, month, 1) + (day - 1);
    const s64 micro = ((base * 86400 + (hour * 60ll + minute) * 60 + second + zone_seconds) * 1000000) +
                      static_cast<s64>(fraction);
    return guest_put(tick, static_cast<u64>(micro)) ? 0 : kErrNull;
}

} // namespace rtc

namespace {

using namespace rtc;

// The network tick is served by the same function as the current tick, so both read the host's
// real-time clock.
const ExportEntry rtc_exports[] = {
    {"sceRtcGetCurrentClockLocalTime", export_fn(rtc_current_local)},
    {"sceRtcGetCurrentClock", export_fn(rtc_current_clock)},
    {"sceRtcGetCurrentTick", export_fn(rtc_current_tick)},
    {"sceRtcGetCurrentNetworkTick", export_fn(rtc_current_tick)},
    {"sceRtcConvertUtcToLocalTime", export_fn(rtc_utc_to_local)},
    {"sceRtcConvertLocalTimeToUtc", export_fn(rtc_local_to_utc)},
    {"sceRtcGetDayOfWeek", export_fn(rtc_day_of_week)},
    {"sceRtcGetTick", export_fn(rtc_get_tick)},
    {"sceRtcSetTick", export_fn(rtc_set_tick)},
    {"sceRtcGetTickResolution", export_fn(rtc_tick_resolution)},
    {"sceRtcSetTime_t", export_fn(rtc_set_time_t)},
    {"sceRtcGetTime_t", export_fn(rtc_get_time_t)},
    {"sceRtcFormatRFC2822LocalTime", export_fn(rtc_rfc2822_local)},
};
// Has to be updated along with the table whenever a row is added or removed.
static_assert(sizeof(rtc_exports) / sizeof(rtc_exports[0]) == 13);

} // namespace

extern "C" void* runtime_rtc_resolve(const char* import) {
    return runtime_lookup(rtc_exports, sizeof(rtc_exports) / sizeof(rtc_exports[0]), import);
}
