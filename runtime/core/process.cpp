/*
 * Keeps the process-wide state that guest code relies on and answers the guest's calls on it. The
 * runtime_ setters fill in capabilities, the process parameter, the TLS templates and the hooks,
 * and the guest-facing functions read them later. Exit handlers go through register_handler into
 * one growing table, which runtime_finalize runs newest first; guest_libc_exit follows that with
 * the report, the exit hook and std::exit. A module's TLS template must be set before
 * guest_tls_get_addr is asked for it, since each thread's block is copied from it on first use.
 */
#include "runtime/core/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sched.h>

#include "runtime/core/family_chain.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"

u64 capabilities = 0;
u64 stack_canary = 0;

namespace {

// One registration from guest_atexit or guest_cxa_atexit. takes_argument picks the signature that
// function is cast back to, and active drops to 0 just before the handler runs, so that it runs
// once. Entries from guest_atexit have a null dso and so match only a finalize of the whole
// process.
struct ExitHandler {
    void* function;
    void* argument;
    void* dso;
    u32 takes_argument;
    u32 active;
};

// The initial image of a module's thread-local data: filesz bytes come from the template and the
// rest, up to memsz, starts as zero.
struct TlsModule {
    void* tls_template;
    u64 filesz;
    u64 memsz;
};

// The table doubles from 64 entries, so it can grow to exactly this size; the next doubling is
// refused.
constexpr std::size_t max_handlers = 0x100000;

void* process_param = nullptr;
void* application_heap_api = nullptr;
// Indexed by module id. The setters fill slots 2 to 7, and slot 2 is also the one
// runtime_set_libc_tls writes.
TlsModule tls_modules[8];

// handler_lock guards handlers, handler_count and handler_capacity; never held while a
// handler runs.
std::mutex handler_lock;
ExitHandler* handlers = nullptr;
std::size_t handler_count = 0;
std::size_t handler_capacity = 0;

std::size_t calls_init = 0;
std::size_t calls_atexit = 0;
std::size_t calls_cxa = 0;
std::atomic<std::size_t> guards_acquired{0};
std::atomic<std::size_t> guards_released{0};
std::atomic<std::size_t> memory_calls{0};

// Ids start at 1 because 0 in guard_owner means that the thread has none yet, and a guard word of
// 0 means that nobody holds it.
std::atomic<u32> next_guard_owner{1};
thread_local u32 guard_owner = 0;
thread_local void* tls_blocks[8];

void (*report_hook)() = nullptr;
void (*exit_hook)() = nullptr;

const u64 need_libc_internal = 1;
const char* progname = "eboot.bin";

// Returns 0, or -1 when the table is at its limit or memory runs out; on failure the old table
// stays in use unchanged.
int register_handler(void* function, void* argument, void* dso, u32 takes_argument) {
    std::lock_guard lock{handler_lock};
    if (handler_count == handler_capacity) {
        const std::size_t grown = handler_capacity == 0 ? 64 : handler_capacity * 2;
        if (grown > max_handlers) {
            return -1;
        }
        auto* larger =
            static_cast<ExitHandler*>(velmoraport_low_malloc(grown * sizeof(ExitHandler)));
        if (larger == nullptr) {
            return -1;
        }
        if (handlers != nullptr) {
            std::memcpy(larger, handlers, handler_count * sizeof(ExitHandler));
            velmoraport_low_free(handlers);
        }
        handlers = larger;
        handler_capacity = grown;
    }
    handlers[handler_count++] = {function, argument, dso, takes_argument, 1};
    return 0;
}

} // namespace

extern "C" {

// Fills the stack canary from eight random bytes when bit 0 of caps is set; otherwise the canary
// stays 0.
void runtime_start(u64 caps) {
    capabilities = caps;
    if ((caps & 1) == 0) {
        return;
    }
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    u64 value = 0;
    const bool ok = random != nullptr && std::fread(&value, 1, 8, random) == 8;
    if (random != nullptr) {
        std::fclose(random);
    }
    if (!ok) {
        runtime_stop(1, "Cannot initialize stack canary\n");
    }
    // A zero low byte stops string functions from copying past the canary.
    stack_canary = value & ~u64{0xFF};
}

void runtime_set_procparam(void* address) {
    process_param = address;
}

void runtime_set_module_tls(u64 id, void* tls_template, u64 filesz, u64 memsz) {
    if (id < 2 || id > 7) {
        runtime_stop(21, "STOP: unsupported TLS module id\n");
    }
    tls_modules[id] = {tls_template, filesz, memsz};
}

void runtime_set_libc_tls(void* tls_template, u64 filesz, u64 memsz) {
    tls_modules[2] = {tls_template, filesz, memsz};
}

void* runtime_application_heap_api() {
    return application_heap_api;
}

void runtime_set_stack_failure_hook() {}

void runtime_set_report_hook(void (*hook)()) {
    report_hook = hook;
}

void runtime_set_exit_hook(void (*hook)()) {
    exit_hook = hook;
}

void runtime_report() {
    // The handler figure includes handlers that have already run, as finalizing marks entries
    // inactive without shrinking the table.
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                calls_init, calls_atexit, calls_cxa, handler_count);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", guards_acquired.load(),
                guards_released.load());
    // family_reports ends with a null entry.
    for (const FamilyReportFn* report = family_reports; *report != nullptr; ++report) {
        (*report)();
    }
    std::printf("Runtime: memory operations=%zu\n", memory_calls.load());
    if (report_hook != nullptr) {
        report_hook();
    }
}

// Runs the active handlers of one dso, or of the whole process when dso is null, newest first.
// With A(dso 1), B(dso 2) and C(dso 1) registered in that order, finalizing dso 1 runs C then A,
// and a later null call runs B.
void runtime_finalize(void* dso) {
    std::unique_lock lock{handler_lock};
    for (;;) {
        ExitHandler* found = nullptr;
        // The scan starts again from the top after each handler, so one registered by a running
        // handler is picked up next.
        for (std::size_t i = handler_count; i-- > 0;) {
            ExitHandler& h = handlers[i];
            if (h.active && (dso == nullptr || h.dso == dso)) {
                found = &h;
                break;
            }
        }
        if (found == nullptr) {
            return;
        }
        // Cleared before the call, so a handler that itself calls finalize or exit does not start
        // again.
        found->active = 0;
        // Copied because the lock is dropped for the call, and a handler that registers another
        // may make the table move and free the old array.
        const ExitHandler run = *found;
        lock.unlock();
        if (run.takes_argument) {
            reinterpret_cast<void (*)(void*)>(run.function)(run.argument);
        } else {
            reinterpret_cast<void (*)()>(run.function)();
        }
        lock.lock();
    }
}
}

void init_env() {
    ++calls_init;
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

int guest_atexit(void (*function)()) {
    ++calls_atexit;
    if (function == nullptr) {
        return -1;
    }
    return register_handler(reinterpret_cast<void*>(function), nullptr, nullptr, 0);
}

int guest_cxa_atexit(void (*function)(void*), void* argument, void* dso) {
    ++calls_cxa;
    if (function == nullptr) {
        return -1;
    }
    return register_handler(reinterpret_cast<void*>(function), argument, dso, 1);
}

// Handlers run before the report so that their work shows in its counters; the exit hook comes
// after both.
void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    runtime_finalize(nullptr);
    runtime_report();
    if (exit_hook != nullptr) {
        exit_hook();
    }
    std::exit(status);
}

void guest_finalize(void* dso) {
    runtime_finalize(dso);
}

// Returns 1 when the caller must run the initializer and then call guard_release or guard_abort,
// and 0 when the object is already initialized. Bit 0 of the word means done, and the upper half
// holds the id of the thread at work: owner 3 writes 0x300000000. A thread that finds another
// owner yields and tries again.
int guard_acquire(u64* guard) {
    if (guard_owner == 0) {
        guard_owner = next_guard_owner.fetch_add(1);
    }
    std::atomic_ref<u64> word{*guard};
    const u64 mine = u64{guard_owner} << 32;
    while ((word.load() & 1) == 0) {
        // The exchange succeeds only on a word of 0; on failure it leaves the current value in
        // seen, which the tests below sort into done, held by this thread or held by another.
        u64 seen = 0;
        if (word.compare_exchange_strong(seen, mine)) {
            ++guards_acquired;
            return 1;
        }
        if (seen & 1) {
            return 0;
        }
        // Waiting here would never end, as the thread would be waiting for itself.
        if ((seen >> 32) == guard_owner) {
            runtime_stop(21,
                         "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        sched_yield();
    }
    return 0;
}

void guard_release(u64* guard) {
    // Storing 1 sets the done bit and wipes the owner in one step, which lets waiting threads
    // leave their loop with 0.
    std::atomic_ref<u64>{*guard}.store(1);
    ++guards_released;
}

int guard_abort(u64* guard) {
    // Clears the owner half and leaves the done bit at 0, so a waiting thread can claim the guard
    // and try the initializer again.
    std::atomic_ref<u64>{*guard}.fetch_and(0xFFFFFFFFULL);
    return -1;
}

void stack_fail() {
    runtime_stop(22, "STOP: guest stack protector detected corruption\n");
}

void* guest_memset(void* dst, int value, std::size_t size) {
    ++memory_calls;
    return std::memset(dst, value, size);
}

void* guest_memcpy(void* dst, const void* src, std::size_t size) {
    ++memory_calls;
    return std::memcpy(dst, src, size);
}

void* guest_memmove(void* dst, const void* src, std::size_t size) {
    ++memory_calls;
    return std::memmove(dst, src, size);
}

int guest_memcmp(const void* a, const void* b, std::size_t size) {
    ++memory_calls;
    return std::memcmp(a, b, size);
}

std::size_t guest_strlen(const char* text) {
    return std::strlen(text);
}

// Gives the calling thread's address for a module variable and creates the thread's block on the
// first access. The blocks are thread_local, so no lock is needed for them.
void* guest_tls_get_addr(const TlsIndex* index) {
    const u64 id = index->module;
    // The id is tested first because it indexes tls_modules in the tests after it.
    if (id < 2 || id > 7 || tls_modules[id].tls_template == nullptr ||
        index->offset >= tls_modules[id].memsz) {
        runtime_stop(21, "STOP: unsupported TLS module/offset\n");
    }
    void*& block = tls_blocks[id];
    if (block == nullptr) {
        const TlsModule& m = tls_modules[id];
        // Zeroed memory provides the part between filesz and memsz that the template does not
        // cover.
        block = velmoraport_low_calloc(1, m.memsz);
        if (block == nullptr) {
            runtime_stop(1, "Cannot allocate module TLS\n");
        }
        std::memcpy(block, m.tls_template, m.filesz);
    }
    return static_cast<u8*>(block) + index->offset;
}

void module_tls_release() {
    for (void*& block : tls_blocks) {
        velmoraport_low_free(block);
        // With the pointer cleared, a later access builds a fresh block from the template instead
        // of using freed memory.
        block = nullptr;
    }
}

bool module_tls_holding(u64 address, u64* start, u64* end) {
    for (u64 id = 2; id < 8; ++id) {
        const u64 block = reinterpret_cast<u64>(tls_blocks[id]);
        const u64 size = tls_modules[id].memsz;
        // Subtracting after the lower-bound test avoids an overflow in block + size. For a block
        // at 0x1000 of size 0x40, 0x103F is inside and 0x1040 is not; end is exclusive.
        if (block != 0 && address >= block && address - block < size) {
            *start = block;
            *end = block + size;
            return true;
        }
    }
    return false;
}

void* guest_procparam() {
    return process_param;
}

void guest_set_heap_api(void* api) {
    application_heap_api = api;
    std::printf("Runtime: application heap API registered\n");
}

void guest_exit() {
    std::printf("Runtime: process finalizer callback reached\n");
}

// Prints the report and ends the process with status 23 without running the guest's exit handlers.
void raise_exception(u32 code, u64 argument) {
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    runtime_report();
    std::exit(23);
}

void unwind_resume() {
    std::fputs("STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not "
               "supported\n",
               stderr);
    runtime_report();
    std::exit(23);
}

void* process_stack_guard_address() {
    return &stack_canary;
}

void* process_need_libc_internal_address() {
    return const_cast<u64*>(&need_libc_internal);
}

void* process_progname_address() {
    // Gives the address of the pointer variable, not of the text, so the reader has one more
    // pointer to follow.
    return &progname;
}
