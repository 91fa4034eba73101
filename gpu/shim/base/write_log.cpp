/*
 * Keeps the latest writes into guest memory in a fixed ring and prints the relevant ones from a
 * crash handler. Note and NoteIntent filter by mode and feed Record, which stores one entry per
 * write and, for short writes, an extra entry in a smaller ring for each aligned word equal to
 * kPattern. Both rings work alike: a growing atomic counter hands out a number, and that number
 * modulo the ring size picks the slot. Dump walks the rings from the same counters and matches
 * their entries against the registers in the signal context.
 */
#include "gpu/shim/base/write_log.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/export.h"
#include "common/rdtsc.h"
#include "common/switches.h"

namespace VelmoraWriteLog {

namespace {

// Static so that recording never allocates: 40 MiB of entries.
std::array<Entry, kRingSize> ring;
// Counts records ever made, not those still held. With 1048576 slots, record 1048577 overwrites
// slot 1.
std::atomic<u64> head{0};
std::array<Entry, kHitsSize> hits;
std::atomic<u64> hits_head{0};

u32 ThreadId() {
    // The system call runs once per thread; later records on that thread reuse the stored id.
    static thread_local const u32 id = static_cast<u32>(syscall(SYS_gettid));
    return id;
}

const char* SourceName(u32 source) {
    static constexpr const char* names[] = {"backing",       "WriteData",
                                            "fence",         "EOP (decoded)",
                                            "WriteData (decoded)", "EOS (decoded)"};
    // The bound belongs to the table: 5 is its last index and the value of Source::EosDecoded.
    return source <= 5 ? names[source] : "?";
}

// Formats into a stack buffer and writes with write(2): the dump runs in a signal handler.
template <class... Args>
void Print(int fd, const char* format, Args... args) {
    char line[512];
    const int n = std::snprintf(line, sizeof(line), format, args...);
    if (n > 0) {
        // snprintf returns the length the full text would need, which can exceed the buffer, so
        // the write is capped at the 511 characters stored.
        const ssize_t written = write(fd, line, std::min<size_t>(n, sizeof(line) - 1));
        (void)written;
    }
}

void PrintEntry(int fd, const char* label, const Entry& e, u64 now) {
    // Treats the counter as running at 3 GHz, so 1.5e9 ticks print as 0.500 s; at another rate the
    // seconds are off in proportion.
    const double age = static_cast<double>(now - e.tsc) / 3e9;
    Print(fd, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n", label,
          SourceName(e.source), static_cast<unsigned long long>(e.address),
          static_cast<unsigned long long>(e.length),
          static_cast<unsigned long long>(e.first_bytes), e.thread_id, age);
}

} // namespace

int Mode() {
    static const int mode = [] {
        return static_cast<int>(Common::Switches::Number("VELMORA_WRITE_LOG", 0));
    }();
    // The switch is read on the first call and kept, so a later change is not seen.
    return mode;
}

bool Enabled() {
    return Mode() == 1;
}

void Record(u64 address, const void* data, u64 length, Source source) {
    Entry entry{};
    entry.address = address;
    entry.length = length;
    // The entry starts zeroed, so a write shorter than eight bytes leaves the remaining bytes of
    // first_bytes at zero.
    std::memcpy(&entry.first_bytes, data, std::min<u64>(length, 8));
    entry.tsc = Common::FencedRDTSC();
    entry.source = static_cast<u32>(source);
    entry.thread_id = ThreadId();
    // fetch_add gives concurrent callers different numbers, so choosing a slot takes no lock.
    ring[head.fetch_add(1) % kRingSize] = entry;

    // The pattern search covers writes of up to 64 bytes, which limits it to eight words per
    // record; data must be readable for the full length in that case.
    if (length > 64) {
        return;
    }
    // Alignment follows the guest address, not data. For address 0x1004 and length 16 the first
    // word is 0x1008, read from data + 4, and the loop ends there because 0x1010 + 8 passes the
    // end at 0x1014.
    const u64 first_word = (address + 7) & ~u64{7};
    for (u64 word = first_word; word + 8 <= address + length; word += 8) {
        u64 value;
        std::memcpy(&value, static_cast<const u8*>(data) + (word - address), 8);
        if (value == kPattern) {
            Entry hit = entry;
            // The hit keeps the length, time and thread of the whole write but points at the
            // matching word.
            hit.address = word;
            hit.first_bytes = value;
            hits[hits_head.fetch_add(1) % kHitsSize] = hit;
        }
    }
}

void Note(u64 address, const void* data, u64 length, Source source) {
    if (Mode() == 1) {
        Record(address, data, length, source);
    }
}

void NoteIntent(u64 address, const void* data, u64 length, Source source) {
    if (Mode() == 2) {
        Record(address, data, length, source);
    }
}

u64 Count() {
    return head.load();
}

u64 HitCount() {
    return hits_head.load();
}

// Meaningful for the newest kRingSize records; an older number yields the later record that took
// its slot.
const Entry& At(u64 record_number) {
    return ring[record_number % kRingSize];
}

const Entry& HitAt(u64 hit_number) {
    return hits[hit_number % kHitsSize];
}

void Dump(void* signal_context, int fd) {
    if (Mode() == 0 || signal_context == nullptr) {
        return;
    }
    const auto* context = static_cast<const ucontext_t*>(signal_context);
    const greg_t* gregs = context->uc_mcontext.gregs;
    // rax has to stay first, because values[0] is the centre of the memory dump below.
    static constexpr std::pair<const char*, int> registers[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
        {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15},
    };
    u64 values[8];
    for (size_t i = 0; i < 8; ++i) {
        values[i] = static_cast<u64>(gregs[registers[i].second]);
        Print(fd, "Write log: %s=%#llx\n", registers[i].first,
              static_cast<unsigned long long>(values[i]));
    }
    const u64 now = Common::FencedRDTSC();

    const u64 hit_count = hits_head.load();
    // Starts at the oldest hit still held: 300 hits give 44 to 299, 10 hits give 0 to 9.
    for (u64 n = hit_count - std::min(hit_count, kHitsSize); n < hit_count; ++n) {
        PrintEntry(fd, "pattern", hits[n % kHitsSize], now);
    }

    // rax comes from the crashed thread and may point anywhere: the kernel reads it for us, so
    // an unreadable address is skipped instead of faulting inside the fault handler.
    const u64 rax = values[0];
    for (int i = 0; i < 18; ++i) {
        // Eighteen words cover rax - 48 up to rax + 96, the same range the "in block" scan tests.
        const u64 address = rax - 48 + static_cast<u64>(i) * 8;
        u64 value = 0;
        iovec local{&value, sizeof(value)};
        iovec remote{reinterpret_cast<void*>(address), sizeof(value)};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof(value)) {
            Print(fd, "Write log: [%#llx] = %#llx\n", static_cast<unsigned long long>(address),
                  static_cast<unsigned long long>(value));
        }
    }

    const u64 total = head.load();
    const u64 oldest = total - std::min(total, kRingSize);
    // Walks from the newest record back, so when the limit is reached it is the older matches that
    // go unprinted.
    const auto scan = [&](const char* label, u64 limit, auto&& matches) {
        u64 shown = 0;
        for (u64 n = total; n > oldest && shown < limit; --n) {
            const Entry& e = ring[(n - 1) % kRingSize];
            if (matches(e)) {
                PrintEntry(fd, label, e, now);
                ++shown;
            }
        }
    };
    const u64 block_start = rax - 48;
    const u64 block_end = rax + 96;
    scan("in block", 200, [&](const Entry& e) {
        // Overlap of two half-open ranges: a write that starts before the block but reaches into
        // it matches too.
        return e.address < block_end && block_start < e.address + e.length;
    });
    scan("value 0x53", 40, [](const Entry& e) {
        return static_cast<u32>(e.first_bytes) == 0x53 ||
               static_cast<u32>(e.first_bytes >> 32) == 0x53;
    });
    scan("near", 64, [&](const Entry& e) {
        for (const u64 reg : values) {
            if (e.address < reg + 4096 && reg < e.address + e.length + 4096) {
                return true;
            }
        }
        return false;
    });
    Print(fd, "Write log: %llu writes logged\n", static_cast<unsigned long long>(total));
}

} // namespace VelmoraWriteLog

VELMORA_EXPORT void velmoraportgpu_dump_guest_writes(void* signal_context) {
    const Common::ScopedAssertionHandler ends_process{nullptr}; // runs in a signal handler
    VelmoraWriteLog::Dump(signal_context, 2);
}
