#pragma once

#include "common/types.h"

// A diagnostic ring of the writes the library makes into guest memory (VELMORA_WRITE_LOG),
// dumped when the game crashes.
namespace VelmoraWriteLog {

enum class Source : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    EopDecoded = 3,
    WriteDataDecoded = 4,
    EosDecoded = 5,
};

struct Entry {
    u64 address;
    u64 length;
    u64 first_bytes;
    u64 tsc;
    u32 source;
    u32 thread_id;
};

inline constexpr u64 kRingSize = u64{1} << 20;
inline constexpr u64 kHitsSize = 256;
inline constexpr u64 kPattern = 0x0000005300000000ull;

// 0 off, 1 log performed writes, 2 log intended writes; other values only enable the dump.
int Mode();
bool Enabled();

void Note(u64 address, const void* data, u64 length, Source source);
void NoteIntent(u64 address, const void* data, u64 length, Source source);
void Record(u64 address, const void* data, u64 length, Source source);

// Counters and entries, for tests.
u64 Count();
u64 HitCount();
const Entry& At(u64 record_number);
const Entry& HitAt(u64 hit_number);

// The dump for a signal context, written to the given descriptor.
void Dump(void* signal_context, int fd);

} // namespace VelmoraWriteLog
