#pragma once

#include <ctime>

#include "common/types.h"
#include "runtime/core/kernel.h"

// Console kernel codes shared by the synchronisation families.
namespace sync_codes {
constexpr s32 kNotPermitted = static_cast<s32>(0x80020001);
constexpr s32 kNoObject = static_cast<s32>(0x80020003);
constexpr s32 kDeadlock = static_cast<s32>(0x8002000B);
constexpr s32 kNoMemory = static_cast<s32>(0x8002000C);
constexpr s32 kDeleted = static_cast<s32>(0x8002000D);
constexpr s32 kBusy = static_cast<s32>(0x80020010);
constexpr s32 kInvalid = static_cast<s32>(0x80020016);
constexpr s32 kNoId = static_cast<s32>(0x8002001C);
constexpr s32 kAgain = static_cast<s32>(0x80020023);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 kNameTooLong = static_cast<s32>(0x8002003F);
constexpr s32 kCancelled = static_cast<s32>(0x80020055);
} // namespace sync_codes

// The guest's number for a host pthread error that means the same on the guest (EPERM, EDEADLK,
// ENOMEM, EBUSY, EINVAL, EAGAIN and, for timed waits, ETIMEDOUT); any other value stops the
// process with "<stop_prefix> %d" and status 21.
int guest_sync_error(int host_error, const char* stop_prefix);

// The real-time clock now plus the microseconds, normalised.
timespec deadline_after(u64 microseconds);
// Microseconds from now to the real-time deadline; 0 once it has passed.
u64 micros_left(const timespec& deadline);
// Sleeps the time left to a real-time deadline, at most 100 µs; false once the deadline is reached.
bool nap_before(const timespec& deadline);
