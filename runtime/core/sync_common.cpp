/*
 * Turns host pthread results into guest error numbers, does the arithmetic for real-time deadlines
 * and holds the writing side of LiveSet, an open-addressed hash set of record addresses. Writers
 * probe and change slots under the set's mutex, while contains walks the same probe sequence
 * without it, so slots and tables are published with release stores. A probe for an absent key
 * ends only at an empty slot, which is why add keeps the table at most half used.
 */
#include "runtime/core/sync_common.h"

#include <cerrno>
#include <new>

#include "runtime/core/stop.h"

int guest_sync_error(int host_error, const char* stop_prefix) {
    switch (host_error) {
    case 0:
        return 0;
    case EPERM:
    case EDEADLK:
    case ENOMEM:
    case EBUSY:
    case EINVAL:
    case EAGAIN:
    case ETIMEDOUT:
        return static_cast<int>(runtime_guest_errno(static_cast<u32>(host_error)));
    default:
        runtime_stop(21, "%s %d\n", stop_prefix, host_error);
    }
}

timespec deadline_after(u64 microseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += static_cast<time_t>(microseconds / 1000000);
    // The remainder is below one second, so a single carry is enough: 1500000 µs adds 1 s and
    // 500000000 ns.
    now.tv_nsec += static_cast<long>((microseconds % 1000000) * 1000);
    if (now.tv_nsec >= 1000000000) {
        now.tv_nsec -= 1000000000;
        ++now.tv_sec;
    }
    return now;
}

u64 micros_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Signed, so that a passed deadline goes negative and becomes 0 instead of wrapping to a huge
    // wait.
    const s64 left = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1000000 +
                     (static_cast<s64>(deadline.tv_nsec) - now.tv_nsec) / 1000;
    return left > 0 ? static_cast<u64>(left) : 0;
}

bool nap_before(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const s64 left = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (static_cast<s64>(deadline.tv_nsec) - now.tv_nsec);
    if (left <= 0) {
        return false;
    }
    const timespec nap{0, static_cast<long>(left < 100000 ? left : 100000)};
    nanosleep(&nap, nullptr);
    return true;
}

bool LiveSet::grow_locked() {
    const Table* old = table_.load(std::memory_order_relaxed);
    u64 capacity = old != nullptr ? old->mask + 1 : 64;
    // With 32 live records in 64 slots this needs 132 and settles on 256; with 10 live it needs
    // 44, so the size stays 64 and only the removed marks go.
    while (capacity < 4 * (live_ + 1)) {
        capacity *= 2;
    }
    auto* slots = new (std::nothrow) std::atomic<u64>[capacity];
    auto* table = new (std::nothrow) Table{capacity - 1, slots};
    if (slots == nullptr || table == nullptr) {
        delete[] slots;
        delete table;
        return false;
    }
    for (u64 i = 0; i < capacity; ++i) {
        slots[i].store(kEmpty, std::memory_order_relaxed);
    }
    if (old != nullptr) {
        for (u64 i = 0; i <= old->mask; ++i) {
            const u64 key = old->slots[i].load(std::memory_order_relaxed);
            if (key > kRemoved) {
                u64 at = slot_of(key, table->mask);
                while (slots[at].load(std::memory_order_relaxed) != kEmpty) {
                    at = (at + 1) & table->mask;
                }
                slots[at].store(key, std::memory_order_relaxed);
            }
        }
    }
    used_ = live_;
    // Release, so that a reader that loads the new table also sees its filled slots.
    table_.store(table, std::memory_order_release);
    return true;
}

bool LiveSet::add(const void* record) {
    const u64 key = reinterpret_cast<u64>(record);
    std::lock_guard guard{lock_};
    const Table* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr || 2 * (used_ + 1) > table->mask + 1) {
        if (!grow_locked()) {
            return false;
        }
        table = table_.load(std::memory_order_relaxed);
    }
    u64 at = slot_of(key, table->mask);
    for (;; at = (at + 1) & table->mask) {
        const u64 held = table->slots[at].load(std::memory_order_relaxed);
        if (held == key) {
            return true;
        }
        if (held == kEmpty) {
            // Only a slot that was empty raises used_; a removed one is already counted.
            ++used_;
            break;
        }
        if (held == kRemoved) {
            break;
        }
    }
    table->slots[at].store(key, std::memory_order_release);
    ++live_;
    return true;
}

bool LiveSet::remove(const void* record) {
    const u64 key = reinterpret_cast<u64>(record);
    if (key <= kRemoved) {
        return false;
    }
    std::lock_guard guard{lock_};
    const Table* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr) {
        return false;
    }
    for (u64 at = slot_of(key, table->mask);; at = (at + 1) & table->mask) {
        const u64 held = table->slots[at].load(std::memory_order_relaxed);
        if (held == key) {
            // Marked removed, not empty: an empty slot here would end the probe for keys stored
            // beyond it.
            table->slots[at].store(kRemoved, std::memory_order_release);
            --live_;
            return true;
        }
        if (held == kEmpty) {
            return false;
        }
    }
}
