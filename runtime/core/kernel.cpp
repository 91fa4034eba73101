/*
 * Answers a range of the guest's system and C library calls on the host and finds the functions by
 * import name. runtime_kernel_resolve searches kernel_exports, which lists the functions defined
 * here beside clock, thread and process functions from other headers. Failures take two forms:
 * some calls return a 0x8002 code directly, others go through fail, which sets the guest's errno
 * and returns -1. Signal state is bookkeeping: handlers is shared by the threads, signal_mask
 * belongs to one thread, and neither is passed on to the host.
 */
#include "runtime/core/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/core/clocks.h"
#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/process.h"
#include "runtime/core/stop.h"
#include "runtime/core/thread.h"

namespace kernel {
namespace {

// guest_signal accepts 1 to 127, so slot 0 stays unused. The slots start as null, which is what
// the first call for a signal returns as the previous handler.
std::atomic<void*> handlers[128];
thread_local GuestSigset signal_mask{};
const char* const guest_argv[] = {"eboot.bin", nullptr};

// Expects an errno in the guest's numbering. A host value has to go through runtime_guest_errno
// first: Linux's EAGAIN, 11, would otherwise read as the guest's EDEADLK.
s32 fail(int guest_errno) {
    *runtime_errno() = guest_errno;
    return -1;
}

} // namespace

// The guest's page size, whatever the host uses. guest_sysctl gives the same number for {6, 7},
// and the two must agree.
s32 get_pagesize() {
    return 16384;
}

s32 get_pid() {
    return 1000;
}

s32 yield() {
    runtime_thread_count_yield(0);
    sched_yield();
    return 0;
}

// _exit skips atexit handlers and does not flush stdio, so stdout is flushed by hand, after
// runtime_report so that output the report leaves in the buffer is written too.
void hard_exit(s32 status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    runtime_report();
    std::fflush(stdout);
    _exit(status);
}

s32 print_backtrace() {
    std::fputs("Runtime: guest requested a backtrace (not available)\n", stderr);
    return 0;
}

s32 get_argc() {
    return 1;
}

// Must agree with get_argc: one argument, then the null that ends the array.
const char* const* get_argv() {
    return guest_argv;
}

s32 stop_unload_module(s32 handle) {
    std::printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", handle);
    return static_cast<s32>(0x80020003);
}

// Finds no module for any address. Flags are checked before the pointer, and a well-formed request
// gets the same code as stop_unload_module, with info left unwritten.
s32 module_info_from_addr(u64, s32 flags, void* info) {
    if (flags >= 3) {
        return static_cast<s32>(0x80020016);
    }
    if (info == nullptr) {
        return static_cast<s32>(0x8002000E);
    }
    return static_cast<s32>(0x80020003);
}

// Reports success without locking memory.
s32 kernel_mlock() {
    return 0;
}

s32 elf_phdr_match_addr() {
    return 0;
}

s32 is_signal_return() {
    return 0;
}

void pthread_cxa_finalize() {}

// Records the handler and returns the one it replaces, or -1 with errno 22 for a number outside 1
// to 127. The swap is one atomic step, so of two threads setting the same signal, the later one
// gets the earlier one's handler back.
void* guest_signal(s32 signal, void* handler) {
    if (signal < 1 || signal > 127) {
        *runtime_errno() = 22;
        return reinterpret_cast<void*>(-1);
    }
    void* previous = handlers[signal].exchange(handler);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", signal);
    return previous;
}

// how 1 adds the set's bits to the calling thread's mask, 2 removes them and 3 replaces the mask.
// With mask 0110 and set 0010 the results are 0110, 0100 and 0010.
s32 guest_sigprocmask(s32 how, const GuestSigset* set, GuestSigset* old_set) {
    if (!guest_readable_or_null(set) || !guest_writable_or_null(old_set)) {
        return fail(kGuestFault);
    }
    if (old_set != nullptr) {
        *old_set = signal_mask;
    }
    // Without a set the call is a pure query and how is not looked at. The old mask is stored
    // before how is checked, so it is filled even if the call then fails.
    if (set == nullptr) {
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        switch (how) {
        case 1:
            signal_mask.bits[i] |= set->bits[i];
            break;
        case 2:
            signal_mask.bits[i] &= ~set->bits[i];
            break;
        case 3:
            signal_mask.bits[i] = set->bits[i];
            break;
        default:
            // An unknown how ends the call in the first round, before either word of the mask has
            // changed.
            return fail(22);
        }
    }
    return 0;
}

// Null is tested first because it has its own error, 22, while an address that cannot be written
// gives kGuestFault. guest_sigemptyset keeps the same order.
s32 guest_sigfillset(GuestSigset* set) {
    if (set == nullptr) {
        return fail(22);
    }
    if (!guest_writes(set)) {
        return fail(kGuestFault);
    }
    set->bits[0] = set->bits[1] = ~0ull;
    return 0;
}

s32 guest_sigemptyset(GuestSigset* set) {
    if (set == nullptr) {
        return fail(22);
    }
    if (!guest_writes(set)) {
        return fail(kGuestFault);
    }
    set->bits[0] = set->bits[1] = 0;
    return 0;
}

// who 0 asks for the whole process and 1 for the calling thread. The 144-byte record is cleared
// first, so fields other than the times read as zero; if the host call fails, the times do too and
// the result is still 0.
s32 guest_getrusage(s32 who, void* record) {
    if ((who != 0 && who != 1) || record == nullptr) {
        return fail(22);
    }
    if (!guest_writable(record, 144)) {
        return fail(kGuestFault);
    }
    std::memset(record, 0, 144);
    rusage usage{};
    if (getrusage(who == 0 ? RUSAGE_SELF : RUSAGE_THREAD, &usage) == 0) {
        // The guest's record begins with the user and system times as {seconds, microseconds}.
        auto* times = static_cast<s64*>(record);
        // Four 8-byte words fill the first 32 bytes; 1.25 s of user time is stored as 1 and
        // 250000.
        times[0] = usage.ru_utime.tv_sec;
        times[1] = usage.ru_utime.tv_usec;
        times[2] = usage.ru_stime.tv_sec;
        times[3] = usage.ru_stime.tv_usec;
    }
    return 0;
}

// Returns length once the buffer is full, or -1 with the host's errno left for the caller to
// translate. The buffer is not checked here; guest_sysctl does that before calling.
s64 compat_getrandom(void* buffer, u64 length) {
    auto* bytes = static_cast<u8*>(buffer);
    u64 done = 0;
    while (done < length) {
        // Asks for 256 bytes at most per call, so 600 are fetched as 256, 256 and 88. A shorter
        // answer is handled too, since done grows by what was received.
        const u64 chunk = length - done < 256 ? length - done : 256;
        const ssize_t got = getrandom(bytes + done, chunk, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<u64>(got);
    }
    return static_cast<s64>(length);
}

// Answers three names, {6, 3}, {6, 7} and {1, 37}, and stops the runtime on others. Setting a
// value is refused with 22.
s32 guest_sysctl(const s32* name, u32 name_length, void* old_value, u64* old_length, const void* new_value,
                 u64) {
    if (name_length < 2 || name == nullptr || new_value != nullptr) {
        return fail(22);
    }
    // Up to 8 words of the name are checked, and the message at the end prints no more than 8, so
    // it stays within the checked range.
    if (!guest_readable(name, u64{name_length < 8 ? name_length : 8} * sizeof(s32)) ||
        !guest_writable_or_null(old_length)) {
        return fail(kGuestFault);
    }
    if (name[0] == 6 && (name[1] == 3 || name[1] == 7)) {
        if (old_length == nullptr) {
            return fail(22);
        }
        // A null old_value asks for the size alone, and *old_length becomes 4. With a buffer,
        // *old_length first has to state room for at least 4 bytes.
        if (old_value != nullptr) {
            if (*old_length < 4) {
                return fail(12);
            }
            if (!guest_writable(old_value, 4)) {
                return fail(kGuestFault);
            }
            const s32 value = name[1] == 3 ? 7 : 16384;
            std::memcpy(old_value, &value, 4);
        }
        *old_length = 4;
        return 0;
    }
    if (name[0] == 1 && name[1] == 37) {
        if (old_value == nullptr || old_length == nullptr) {
            return fail(22);
        }
        // Here *old_length is the number of random bytes wanted. It is left as it is, because
        // success means the buffer was filled completely.
        if (!guest_writable(old_value, *old_length)) {
            return fail(kGuestFault);
        }
        if (compat_getrandom(old_value, *old_length) < 0) {
            return fail(static_cast<int>(runtime_guest_errno(static_cast<u32>(errno))));
        }
        return 0;
    }
    std::fputs("STOP: unsupported sysctl mib", stderr);
    for (u32 i = 0; i < name_length && i < 8; ++i) {
        std::fprintf(stderr, " %d", name[i]);
    }
    // runtime_stop must not return, as no value follows for the caller.
    runtime_stop(21, "\n");
}

} // namespace kernel

namespace {

using namespace kernel;
using namespace clocks;

// Several names may lead to one function, as sigprocmask and _sigprocmask do. Most sce and POSIX
// spellings of a thread call have separate functions, but both getspecific names share key_get.
const ExportEntry kernel_exports[] = {
    {"sceKernelClockGettime", export_fn(kernel_clock_gettime)},
    {"clock_gettime", export_fn(posix_clock_gettime)},
    {"clock_getres", export_fn(posix_clock_getres)},
    {"sceKernelGetProcessTime", export_fn(process_time)},
    {"sceKernelGetProcessTimeCounter", export_fn(process_time_counter)},
    {"sceKernelGetProcessTimeCounterFrequency", export_fn(process_time_frequency)},
    {"sceKernelReadTsc", export_fn(read_tsc)},
    {"sceKernelGetTscFrequency", export_fn(tsc_frequency)},
    {"sceKernelUsleep", export_fn(kernel_usleep)},
    {"usleep", export_fn(posix_usleep)},
    {"sleep", export_fn(posix_sleep)},
    {"nanosleep", export_fn(posix_nanosleep)},
    {"sceKernelNanosleep", export_fn(kernel_nanosleep)},
    {"sceKernelGettimezone", export_fn(kernel_gettimezone)},
    {"gettimeofday", export_fn(posix_gettimeofday)},
    {"sceKernelGettimeofday", export_fn(kernel_gettimeofday)},
    {"time", export_fn(posix_time)},
    {"getpagesize", export_fn(get_pagesize)},
    {"getpid", export_fn(get_pid)},
    {"sched_yield", export_fn(kernel::yield)},
    {"_exit", export_fn(hard_exit)},
    {"sceKernelDebugRaiseException", export_fn(raise_exception)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", export_fn(raise_exception)},
    {"sceKernelPrintBacktraceWithModuleInfo", export_fn(print_backtrace)},
    {"getargc", export_fn(get_argc)},
    {"getargv", export_fn(get_argv)},
    {"sceKernelStopUnloadModule", export_fn(stop_unload_module)},
    {"sceKernelGetModuleInfoFromAddr", export_fn(module_info_from_addr)},
    {"sceKernelMlock", export_fn(kernel_mlock)},
    {"__elf_phdr_match_addr", export_fn(elf_phdr_match_addr)},
    {"_is_signal_return", export_fn(is_signal_return)},
    {"__pthread_cxa_finalize", export_fn(pthread_cxa_finalize)},
    {"sigreturn", export_fn(unwind_resume)},
    {"__Ux86_64_setcontext", export_fn(unwind_resume)},
    {"signal", export_fn(guest_signal)},
    {"sigprocmask", export_fn(guest_sigprocmask)},
    {"_sigprocmask", export_fn(guest_sigprocmask)},
    {"sigfillset", export_fn(guest_sigfillset)},
    {"sigemptyset", export_fn(guest_sigemptyset)},
    {"getrusage", export_fn(guest_getrusage)},
    {"sysctl", export_fn(guest_sysctl)},
    {"scePthreadOnce", export_fn(thread::thread_once)},
    {"pthread_once", export_fn(thread::posix_once)},
    {"scePthreadKeyCreate", export_fn(thread::key_create)},
    {"scePthreadKeyDelete", export_fn(thread::key_delete)},
    {"scePthreadSetspecific", export_fn(thread::key_set)},
    {"scePthreadGetspecific", export_fn(thread::key_get)},
    {"pthread_key_create", export_fn(thread::posix_key_create)},
    {"pthread_key_delete", export_fn(thread::posix_key_delete)},
    {"pthread_setspecific", export_fn(thread::posix_key_set)},
    {"pthread_getspecific", export_fn(thread::key_get)},
};
// Counts names, not functions. Adding or removing an entry means changing this number too.
static_assert(sizeof(kernel_exports) / sizeof(kernel_exports[0]) == 51);

} // namespace

extern "C" {

u32 runtime_guest_errno(u32 host) {
    // The guest numbers errno values as the BSDs do; the first 34 agree with Linux except 11.
    switch (host) {
    // EAGAIN and EDEADLK trade places: 11 and 35 on Linux become 35 and 11.
    case EAGAIN:
        return 35;
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOTEMPTY:
        return 66;
    case ELOOP:
        return 62;
    case ENOSYS:
        return 78;
    case ETIMEDOUT:
        return 60;
    case ECANCELED:
        return 85;
    case EOVERFLOW:
        return 84;
    // These three lie within the first 34 and would pass through unchanged below, so they need
    // cases of their own to become 5.
    case ENOTBLK:
    case ETXTBSY:
    case EDOM:
        return 5;
    default:
        // Zero and other low numbers without a case stay as they are; a higher one, such as 71,
        // becomes 5.
        return host <= 34 ? host : 5;
    }
}

void* runtime_kernel_resolve(const char* import) {
    return runtime_lookup(kernel_exports, sizeof(kernel_exports) / sizeof(kernel_exports[0]), import);
}

} // extern "C"
