/*
 * Defines the calendar's broken-down time, its Unix epoch constant and its error codes, and
 * declares the conversions. The functions return 0 or a negative kErr code, apart from
 * rtc_day_of_week, which returns the weekday on success, and rtc_tick_resolution, which can't
 * fail.
 */
#pragma once

#include "common/types.h"

// The Rtc library's calendar: ticks are microseconds since 0001-01-01 00:00:00 (proleptic
// Gregorian).
struct RtcDateTime {
    u16 year;
    u16 month;
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u32 microsecond;
};
// Six u16 fields take 12 bytes and leave microsecond aligned, so there is no padding in the layout
// shared with the guest.
static_assert(sizeof(RtcDateTime) == 16);

namespace rtc {
// 1970-01-01 as a tick: 719162 days * 86400 seconds * 1000000.
constexpr u64 kEpochTick = 62135596800000000ull;
// These codes have the top bit set, so each is negative as s32.
constexpr s32 kErrNull = static_cast<s32>(0x80B50002);
constexpr s32 kErrNegative = static_cast<s32>(0x80B50003);
constexpr s32 kErrParse = static_cast<s32>(0x80B50007);
constexpr s32 kErrYear = static_cast<s32>(0x80B50008);
constexpr s32 kErrMonth = static_cast<s32>(0x80B50009);
constexpr s32 kErrDay = static_cast<s32>(0x80B5000A);
constexpr s32 kErrHour = static_cast<s32>(0x80B5000B);
constexpr s32 kErrMinute = static_cast<s32>(0x80B5000C);
constexpr s32 kErrSecond = static_cast<s32>(0x80B5000D);
constexpr s32 kErrMicrosecond = static_cast<s32>(0x80B5000E);

s32 rtc_current_local(RtcDateTime* out);
s32 rtc_current_clock(RtcDateTime* out, s32 minutes);
s32 rtc_current_tick(u64* tick);
s32 rtc_utc_to_local(const u64* utc, u64* local);
s32 rtc_local_to_utc(const u64* local, u64* utc);
s32 rtc_day_of_week(s32 year, s32 month, s32 day);
s32 rtc_get_tick(const RtcDateTime* time, u64* tick);
s32 rtc_set_tick(RtcDateTime* time, const u64* tick);
u32 rtc_tick_resolution();
s32 rtc_set_time_t(RtcDateTime* time, s64 seconds);
s32 rtc_get_time_t(const RtcDateTime* time, s64* seconds);
s32 rtc_rfc2822_local(char* buffer, const u64* tick);
// A row of the offline family's table.
s32 rtc_parse_rfc3339(u64* tick, const char* text);
} // namespace rtc

extern "C" void* runtime_rtc_resolve(const char* import);
