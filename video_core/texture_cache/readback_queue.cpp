/*
 * Keeps the books for image downloads waiting to reach guest memory, and counts what forced them
 * to be settled. ReadbackQueue holds the entries with their total size and answers range queries
 * by page or by byte. ReadbackSourceStats gathers hits and waits per source in atomics until
 * Report prints and clears them. The queue's deque and totals are plain fields, so its callers
 * must serialize access; only has_pending is atomic.
 */
#include "video_core/texture_cache/readback_queue.h"

#include <algorithm>

namespace VideoCore {

namespace {

// Indexed by the value of ReadbackSource, so the order must follow the enum.
constexpr std::array<const char*, NumReadbackSources> SourceNames = {
    "unknown",           "buffer-obtain", "buffer-for-image", "buffer-upload",
    "cpu-write",         "cpu-read",      "image-download",   "gpu-partial-write",
    "image-refresh",     "cache-cleanup", "image-free",
};

// A value out of range falls back to entry 0, the unknown source, and keeps both tables from being
// read past their end.
std::size_t Index(ReadbackSource source) {
    const auto index = static_cast<std::size_t>(source);
    return index < NumReadbackSources ? index : 0;
}

constexpr u64 PageMask = 0xFFF;

} // namespace

const char* ReadbackSourceName(ReadbackSource source) {
    return SourceNames[Index(source)];
}

void ReadbackSourceStats::Count(ReadbackSource source, u64 bytes, bool waited, u64 wait_ns) {
    Record& record = records[Index(source)];
    record.hits.fetch_add(1, std::memory_order_relaxed);
    record.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!waited) {
        return;
    }
    record.waits.fetch_add(1, std::memory_order_relaxed);
    record.wait_ns.fetch_add(wait_ns, std::memory_order_relaxed);
    u64 longest = record.max_wait_ns.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads longest, so the loop ends once
    // this value is stored or another thread has stored one at least as large.
    while (wait_ns > longest &&
           !record.max_wait_ns.compare_exchange_weak(longest, wait_ns, std::memory_order_relaxed)) {
    }
}

void ReadbackSourceStats::Report(std::FILE* out) {
    for (std::size_t i = 0; i < NumReadbackSources; ++i) {
        Record& record = records[i];
        const u64 hits = record.hits.load(std::memory_order_relaxed);
        if (hits != 0) {
            std::fprintf(out,
                         "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, "
                         "%.2f MiB\n",
                         SourceNames[i], static_cast<unsigned long long>(hits),
                         static_cast<unsigned long long>(record.waits.load()),
                         static_cast<double>(record.wait_ns.load()) / 1'000'000.0,
                         static_cast<double>(record.max_wait_ns.load()) / 1'000'000.0,
                         static_cast<double>(record.bytes.load()) / 1048576.0);
        }
        record.hits = 0;
        record.waits = 0;
        record.wait_ns = 0;
        record.max_wait_ns = 0;
        record.bytes = 0;
    }
}

bool ReadbackQueue::Overlaps(const Entry& entry, VAddr address, u64 size) {
    if (size == 0) {
        return false;
    }
    // An entry at 0x1234 with size 0x100 covers 0x1000 up to 0x2000, so a write to 0x1800 overlaps
    // it although no bytes are shared.
    const VAddr begin = entry.address & ~PageMask;
    const VAddr end = (entry.address + entry.size + PageMask) & ~PageMask;
    return begin < address + size && address < end;
}

bool ReadbackQueue::BytesOverlap(const Entry& entry, VAddr address, u64 size) {
    return size != 0 && entry.address < address + size && address < entry.address + entry.size;
}

u64 ReadbackQueue::WaitTick(VAddr address, u64 size) const {
    u64 tick = 0;
    for (const Entry& entry : entries) {
        if (entry.active && entry.watched && Overlaps(entry, address, size)) {
            // A later match replaces an earlier one, so the scan runs to the end instead of
            // stopping at the first hit.
            tick = entry.tick;
        }
    }
    return tick;
}

bool ReadbackQueue::HasRoom(u64 size) const {
    // Checking size first keeps the subtraction from wrapping, and comparing with the remainder
    // avoids overflow in a sum. With 60 MiB pending, 4 MiB still fits and 5 MiB does not.
    return entries.size() < MaxEntries && size <= MaxPendingBytes &&
           pending_bytes <= MaxPendingBytes - size;
}

// The budget is not checked here; that is HasRoom's part, before the call.
void ReadbackQueue::Push(const Entry& entry) {
    entries.push_back(entry);
    ++queued;
    pending_bytes += entry.size;
    has_pending.store(true, std::memory_order_release);
    peak_bytes = std::max(peak_bytes, pending_bytes);
}

} // namespace VideoCore
