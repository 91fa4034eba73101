#include "common/guest_range.h"

#include <algorithm>
#include <cstring>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Common {

namespace {

constexpr u64 kPage = 4096;

// The live part of the calling thread's own stack, from its stack pointer up, is always there:
// most pointers a game hands over point into it, and they need no call into the kernel.
bool OnOwnStack(u64 address, u64 end) {
    thread_local u64 stack_base = 0;
    thread_local u64 stack_end = 0;
    thread_local bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
                stack_base = reinterpret_cast<u64>(base);
                stack_end = stack_base + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    const u64 sp = reinterpret_cast<u64>(__builtin_frame_address(0));
    return sp >= stack_base && sp < stack_end && address >= sp && end <= stack_end;
}

bool PageReadable(u64 address, GuestRegionQuery query) {
    u8 byte = 0;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(address), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1) {
        return true;
    }
    u64 start = 0;
    u64 end = 0;
    int mapped = 0;
    return query != nullptr && query(address, &start, &end, &mapped) == 1 && mapped != 0 &&
           start <= address && address < end;
}

// Every byte of [address, last] lies in regions the table has mapped: a whole buffer of the
// game's memory is answered without a call per page.
bool TableMapped(u64 address, u64 last, GuestRegionQuery query) {
    for (u64 at = address; query != nullptr;) {
        u64 start = 0;
        u64 end = 0;
        int mapped = 0;
        if (query(at, &start, &end, &mapped) != 1 || mapped == 0 || at < start || at >= end) {
            return false;
        }
        if (last < end) {
            return true;
        }
        at = end;
    }
    return false;
}

} // namespace

bool GuestRangeReadable(const void* pointer, u64 size, GuestRegionQuery query) {
    if (size == 0) {
        return true;
    }
    const u64 address = reinterpret_cast<u64>(pointer);
    if (address == 0 || size - 1 > ~u64{0} - address) {
        return false;
    }
    const u64 last = address + (size - 1);
    if ((last != ~u64{0} && OnOwnStack(address, last + 1)) || TableMapped(address, last, query)) {
        return true;
    }
    for (u64 at = address;; at = (at & ~(kPage - 1)) + kPage) {
        if (!PageReadable(at, query)) {
            return false;
        }
        if ((at & ~(kPage - 1)) == (last & ~(kPage - 1))) {
            return true;
        }
    }
}

bool GuestRangeWritable(void* pointer, u64 size) {
    if (size == 0) {
        return true;
    }
    const u64 address = reinterpret_cast<u64>(pointer);
    if (address == 0 || size - 1 > ~u64{0} - address) {
        return false;
    }
    const u64 last = address + (size - 1);
    for (u64 at = address;; at = (at & ~(kPage - 1)) + kPage) {
        u8 byte = 0;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(at), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1 ||
            process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != 1) {
            return false;
        }
        if ((at & ~(kPage - 1)) == (last & ~(kPage - 1))) {
            return true;
        }
    }
}

s64 GuestStringLength(const char* text, u64 max, GuestRegionQuery query) {
    const u64 address = reinterpret_cast<u64>(text);
    u64 done = 0;
    while (done < max) {
        const u64 at = address + done;
        const u64 chunk = std::min(max - done, kPage - (at & (kPage - 1)));
        if (!GuestRangeReadable(reinterpret_cast<const void*>(at), chunk, query)) {
            return -1;
        }
        if (const void* nul = std::memchr(reinterpret_cast<const void*>(at), 0, chunk)) {
            const auto* start = reinterpret_cast<const char*>(at);
            return static_cast<s64>(done + static_cast<u64>(static_cast<const char*>(nul) - start));
        }
        done += chunk;
    }
    return static_cast<s64>(max);
}

} // namespace Common
