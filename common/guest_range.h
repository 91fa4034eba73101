#pragma once

// Whether a pointer the game hands to a kernel call can be read, asked before the call reads
// it, so that a bad pointer is answered with EFAULT as the console's kernel does instead of
// faulting inside the host. Linked by the GPU library and the runtime.

#include "common/types.h"

namespace Common {

// The guest memory table's answer for an address (runtime_memory_region's form): 1 and the
// region holding it, or 0 when the table does not know it.
using GuestRegionQuery = int (*)(u64 address, u64* start, u64* end, int* mapped);

// True when every byte of [pointer, pointer + size) can be read. The kernel reads one byte of
// each page, so an unmapped page fails the probe instead of faulting; a page the probe cannot
// read still counts when the guest memory table (query, may be null) has it mapped, because the
// GPU library takes access away from pages it watches. Zero bytes are always readable.
bool GuestRangeReadable(const void* pointer, u64 size, GuestRegionQuery query);

// True when every page of [pointer, pointer + size) takes a store, asked of the kernel: each
// page's first byte of the range is read and written back as it was, so a page that refuses the
// store fails the probe instead of faulting. Ask only of bytes about to be overwritten: a store
// another thread makes between the read and the write-back is lost. Zero bytes always take it.
bool GuestRangeWritable(void* pointer, u64 size);

// The length of the NUL-terminated text, at most max; -1 when a byte before its end (or before
// max) cannot be read.
s64 GuestStringLength(const char* text, u64 max, GuestRegionQuery query);

} // namespace Common
