#pragma once

// The game's pointers, checked before a kernel call reads or writes through them: the console's
// kernel answers EFAULT for memory the game cannot reach. Writes are checked as reads: a
// read-only page handed over for a result still faults, in the fault handler's report.

#include "common/guest_range.h"
#include "common/types.h"
#include "runtime/core/memory.h"

inline bool guest_readable(const void* pointer, u64 size) {
    return Common::GuestRangeReadable(pointer, size, &runtime_memory_region);
}

// A pointer to one T, or null.
template <typename T>
bool guest_readable_or_null(const T* pointer) {
    return pointer == nullptr || guest_readable(pointer, sizeof(T));
}

// The length of the game's text, at most max; -1 when it cannot be read.
inline s64 guest_string_length(const char* text, u64 max) {
    return Common::GuestStringLength(text, max, &runtime_memory_region);
}

constexpr int kGuestFault = 14;                               // EFAULT
constexpr s32 kGuestFaultCode = static_cast<s32>(0x8002000E); // EFAULT as a kernel code
