#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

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

// The addresses of one kind's live records, so that a handle the game hands back is used only when
// it names one: a freed record, another kind's record or bytes the game made up are refused
// before anything reads through them. Lookups take no lock (they run on every mutex lock); adding
// and removing take the set's own mutex. Tables replaced by a larger one are kept, because a
// lookup may still be reading them.
class LiveSet {
public:
    LiveSet() = default;
    LiveSet(const LiveSet&) = delete;
    LiveSet& operator=(const LiveSet&) = delete;

    bool contains(const void* record) const {
        const u64 key = reinterpret_cast<u64>(record);
        if (key <= kRemoved) {
            return false;
        }
        const Table* table = table_.load(std::memory_order_acquire);
        if (table == nullptr) {
            return false;
        }
        for (u64 i = slot_of(key, table->mask);; i = (i + 1) & table->mask) {
            const u64 held = table->slots[i].load(std::memory_order_acquire);
            if (held == key) {
                return true;
            }
            if (held == kEmpty) {
                return false;
            }
        }
    }
    // False when the set could not grow (out of host memory).
    bool add(const void* record);
    // Whether the record was live; it is not afterwards.
    bool remove(const void* record);

private:
    static constexpr u64 kEmpty = 0;
    static constexpr u64 kRemoved = 1;
    struct Table {
        u64 mask;
        std::atomic<u64>* slots;
    };
    static u64 slot_of(u64 key, u64 mask) {
        return ((key >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    }
    bool grow_locked();

    std::mutex lock_;                          // guards the writes below
    std::atomic<const Table*> table_{nullptr}; // read without the lock
    u64 used_ = 0;                             // live and removed slots of the current table
    u64 live_ = 0;
};
