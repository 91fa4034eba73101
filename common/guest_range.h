#pragma once

// Whether a pointer the game hands to a system call can be read or written, asked before the
// call touches it, so that a bad pointer is answered with a code as the console answers it
// instead of faulting inside the host. Linked by the GPU library and the runtime.

#include "common/types.h"

namespace Common {

// The guest memory table's answer for an address (runtime_memory_region's form): 1 and the
// region holding it, or 0 when the table does not know it. A region the table has not mapped may
// still hold host memory, so the kernel is asked then; kGuestRegionExact instead of 1 says the
// region's answer is the whole truth either way, and the kernel is not asked.
using GuestRegionQuery = int (*)(u64 address, u64* start, u64* end, int* mapped);
constexpr int kGuestRegionExact = 2;

// True when every byte of [pointer, pointer + size) can be read. The kernel reads one byte of
// each page, so an unmapped page fails the probe instead of faulting; a page the probe cannot
// read still counts when the guest memory table (query, may be null) has it mapped, because the
// GPU library takes access away from pages it watches. Zero bytes are always readable.
bool GuestRangeReadable(const void* pointer, u64 size, GuestRegionQuery query);

// True when every byte of [pointer, pointer + size) can be written. The probe adds 0 to one word
// of each page atomically, so it changes nothing even while another thread writes there; query
// answers as for reading, with mapped meaning writable.
bool GuestRangeWritable(void* pointer, u64 size, GuestRegionQuery query);

// Ends the calling thread's own stack, as the checks see it, at end: above lie the frames of
// whoever started the thread and, for a thread given its stack, the host thread's descriptor and
// static TLS, which are not the game's.
void LimitOwnStack(u64 end);

// How many times the calling thread asked the kernel whether a page can be read or written.
u64 GuestRangeProbes();

// The length of the NUL-terminated text, at most max; -1 when a byte before its end (or before
// max) cannot be read.
s64 GuestStringLength(const char* text, u64 max, GuestRegionQuery query);

// The units of a text of unit-byte characters (1 or 2) up to its NUL, at most max: a text that
// runs into memory that cannot be read ends there.
u64 GuestTextLength(const void* text, u64 max, u64 unit, GuestRegionQuery query);

} // namespace Common
