#pragma once

// The game's pointers, checked before a system call reads or writes through them: the console's
// kernel answers EFAULT for memory the game cannot reach, its libraries their invalid-argument
// codes. Null is never reachable, so one check answers a null and a bad pointer alike.

#include "common/guest_range.h"
#include "common/types.h"
#include "runtime/core/boot_image.h"
#include "runtime/core/memory.h"

namespace guest_pointer_detail {
// Inside the region the records last vouched for on this thread, for reading (0) or writing (1).
inline bool vouched(const void* pointer, u64 size, int access) {
    const memory::VouchedRegion& region = vouched_regions[access];
    const u64 address = reinterpret_cast<u64>(pointer);
    return address >= region.start && address < region.end && size <= region.end - address &&
           region.table == memory::table_generation.load(std::memory_order_acquire) &&
           region.image == boot_protection_sequence.load(std::memory_order_acquire) &&
           (runtime_disabled_optimizations & 1) == 0;
}
} // namespace guest_pointer_detail

inline bool guest_readable(const void* pointer, u64 size) {
    return guest_pointer_detail::vouched(pointer, size, 0) ||
           Common::GuestRangeReadable(pointer, size, &memory::readable_region);
}

// Memory the call writes (and may read first).
inline bool guest_writable(void* pointer, u64 size) {
    return guest_pointer_detail::vouched(pointer, size, 1) ||
           Common::GuestRangeWritable(pointer, size, &memory::writable_region);
}

// One T the call reads, or writes.
template <typename T>
bool guest_reads(const T* pointer) {
    return guest_readable(pointer, sizeof(T));
}
template <typename T>
bool guest_writes(T* pointer) {
    return guest_writable(pointer, sizeof(T));
}

// The same where null means "not given".
template <typename T>
bool guest_readable_or_null(const T* pointer) {
    return pointer == nullptr || guest_reads(pointer);
}
template <typename T>
bool guest_writable_or_null(T* pointer) {
    return pointer == nullptr || guest_writes(pointer);
}

// The access after the check: another game thread can unmap or protect the memory in between,
// and then these answer false (the call's EFAULT) instead of ending the process. A copy that
// faults may have copied part of its bytes.
bool guest_store(void* to, const void* from, u64 size);
bool guest_load(void* to, const void* from, u64 size);
template <typename T>
bool guest_put(T* at, const T& value) {
    return guest_store(at, &value, sizeof(T));
}
template <typename T>
bool guest_get(const T* at, T* value) {
    return guest_load(value, at, sizeof(T));
}
// Writes 0 more to one byte of each page of [buffer, buffer + size) with an atomic add, so that
// the GPU library's watched pages are given back before the host kernel writes there.
bool guest_touch(void* buffer, u64 size, u64 page);

// The length of the game's text, at most max; -1 when it cannot be read.
inline s64 guest_string_length(const char* text, u64 max) {
    return Common::GuestStringLength(text, max, &memory::readable_region);
}

// The length of a text that is only shown: up to its NUL, at most max, and cut where the game's
// memory ends (0 for null).
inline u64 guest_text_length(const char* text, u64 max) {
    return Common::GuestTextLength(text, max, 1, &memory::readable_region);
}
inline u64 guest_text_length(const u16* text, u64 max) {
    return Common::GuestTextLength(text, max, 2, &memory::readable_region);
}

constexpr int kGuestFault = 14;                               // EFAULT
constexpr s32 kGuestFaultCode = static_cast<s32>(0x8002000E); // EFAULT as a kernel code
