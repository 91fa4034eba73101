#include "common/guest_range.h"

#include <algorithm>
#include <cstring>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Common {

namespace {

constexpr u64 kPage = 4096;

// The live part of the calling thread's own stack, from its stack pointer up, is always there:
// most pointers a game hands over point into it, and they need no call into the kernel.
thread_local u64 stack_limit = ~u64{0};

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
    return sp >= stack_base && sp < stack_end && address >= sp && end <= stack_end &&
           end <= stack_limit;
}

thread_local u64 probes = 0;

bool PageReadable(u64 address) {
    ++probes;
    u8 byte = 0;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(address), 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// FUTEX_WAKE_OP adds 0 to the word in the kernel, which fails with EFAULT where the page cannot be
// written, and wakes nobody.
bool PageWritable(u64 address) {
    ++probes;
    u32 unused = 0;
    const u64 word = address & ~u64{3};
    return syscall(SYS_futex, &unused, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, nullptr,
                   reinterpret_cast<u32*>(word), FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_EQ, 0)) >= 0;
}

// The table answers first, a whole region at a time; the kernel only for pages it has not mapped
// and cannot vouch for.
bool RangeAccessible(const void* pointer, u64 size, GuestRegionQuery query, bool (*page_ok)(u64)) {
    if (size == 0) {
        return true;
    }
    const u64 address = reinterpret_cast<u64>(pointer);
    if (address == 0 || size - 1 > ~u64{0} - address) {
        return false;
    }
    const u64 last = address + (size - 1);
    if (last != ~u64{0} && OnOwnStack(address, last + 1)) {
        return true;
    }
    for (u64 at = address;;) {
        u64 start = 0;
        u64 end = 0;
        int mapped = 0;
        const int known = query != nullptr ? query(at, &start, &end, &mapped) : 0;
        const bool holds = known != 0 && start <= at && at < end;
        if (holds && mapped != 0) {
            if (last < end) {
                return true;
            }
            at = end;
            continue;
        }
        if (holds && known == kGuestRegionExact) {
            return false;
        }
        // Probed pages up to the end of the region the table does not have: a page it does not
        // know ends the run, since the next one may be known.
        const u64 stop = holds ? std::min(last, end - 1) : at;
        for (;;) {
            if (!page_ok(at)) {
                return false;
            }
            const u64 page_last = at | (kPage - 1);
            if (last <= page_last) {
                return true;
            }
            at = page_last + 1;
            if (at > stop) {
                break;
            }
        }
    }
}

} // namespace

void LimitOwnStack(u64 end) {
    stack_limit = end;
}

u64 GuestRangeProbes() {
    return probes;
}

bool GuestRangeReadable(const void* pointer, u64 size, GuestRegionQuery query) {
    return RangeAccessible(pointer, size, query, PageReadable);
}

bool GuestRangeWritable(void* pointer, u64 size, GuestRegionQuery query) {
    return RangeAccessible(pointer, size, query, PageWritable);
}

s64 GuestStringLength(const char* text, u64 max, GuestRegionQuery query) {
    const u64 address = reinterpret_cast<u64>(text);
    u64 done = 0;
    while (done < max) {
        if (done > ~u64{0} - address) {
            return -1; // the text runs past the end of the address space
        }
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

u64 GuestTextLength(const void* text, u64 max, u64 unit, GuestRegionQuery query) {
    const u64 address = reinterpret_cast<u64>(text);
    u64 readable_end = address; // [address, readable_end) is known to be readable
    for (u64 n = 0; n < max; ++n) {
        // A unit that would run past the end of the address space cannot be read.
        if (n > (~u64{0} - address) / unit || unit - 1 > ~u64{0} - address - n * unit) {
            return n;
        }
        const u64 at = address + n * unit;
        const u64 last = at + (unit - 1);
        if (last >= readable_end) {
            const u64 from = at > readable_end ? at : readable_end;
            if (!GuestRangeReadable(reinterpret_cast<const void*>(from), last - from + 1, query)) {
                return n;
            }
            readable_end = (last | (kPage - 1)) + 1;
            if (readable_end == 0) {
                readable_end = ~u64{0};
            }
        }
        u16 value = 0;
        std::memcpy(&value, reinterpret_cast<const void*>(at), unit);
        if (value == 0) {
            return n;
        }
    }
    return max;
}

} // namespace Common
