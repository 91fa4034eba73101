/*
 * Runs guest threads on host pthreads, with one GuestThread record per thread that also serves as
 * the game's handle. Creation copies the attributes, finds a record and stack, publishes the
 * handle and starts a host thread, which builds its guest TLS, points GS at its record and calls
 * the guest entry. Joining, or reaping a detached thread, frees the TLS and keeps a record that
 * owns a stack for the next thread of that size. Host threads that call in get a record on first
 * use. Handles and attribute objects are looked up in lists under `lock` before they are read,
 * while stack lookups walk a push-only list without it. Thread keys, one-time calls and a CPU time
 * report complete the set.
 */
#include "runtime/core/thread.h"

#include <algorithm>
#include <asm/prctl.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/guest_range.h"
#include "runtime/core/faults.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/memory.h"
#include "runtime/core/process.h"
#include "runtime/core/stop.h"

namespace thread {
namespace {

// The alignment must be a power of two, as the mask relies on it: 100 aligned to 64 is 163 with
// the low six bits cleared, 128.
u64 align_up(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Both sets are positional, so they must follow the member order of ThreadFields. Threads created
// without attributes start from the first, new attribute objects from the second.
const ThreadFields kRecordDefaults{kThreadMagic, 0, 1, 700, 0, 0x100000, 0, 127};
const ThreadFields kAttributeDefaults{kThreadMagic, 0, 1, 700, 4, 0x100000, 4096, 127};

// The console's thread priorities, highest first.
constexpr s32 kHighestPriority = 256;
constexpr s32 kLowestPriority = 767;

// Both ends count: 256 and 767 pass, 255 and 768 are refused.
bool valid_priority(s32 priority) {
    return priority >= kHighestPriority && priority <= kLowestPriority;
}

// Every stack, with the runtime's 256 KiB on top, comes from the low mapping window or, once that
// is used up, from the host; a larger one than the window could hold is refused at the attribute.
constexpr u64 kStackReserve = 256 * 1024;
// create adds the reserve on top of the requested size, so a stack of exactly this size fills the
// whole window.
constexpr u64 kLargestStack = memory::kLowWindowEnd - memory::kLowWindowStart - kStackReserve;

// The TLS image, set once during start-up before guest threads attach.
const void* tls_template = nullptr;
u64 tls_filesz = 0;
// The part beyond tls_filesz has no bytes in the image; it reads as zero because attach clears the
// block before copying.
u64 tls_memsz = 0;
u64 tls_align = 16;

// Every TCB that attach fills points at this one array, so anything written through one thread's
// dtv would show in the others.
u64 shared_dtv[3] = {0, 0, 0};

// The key's number matters as well as its value: eight times the number is the GS offset of the
// game's thread-pointer loads.
pthread_key_t tcb_key;
bool tcb_key_ready = false;
std::mutex tcb_key_lock; // guards tcb_key creation

// Guards `threads`, `attributes`, the counters below and the record fields that other threads
// test or change (priority, affinity, name, detached, join pending, exited).
std::mutex lock;
GuestThread* threads = nullptr;
ThreadAttributes* attributes = nullptr;
// These three count guest threads started by create; host threads that merely attached are not
// included.
u64 created = 0;
u64 exited = 0;
u64 joined_count = 0;

// Records of joined threads, and of detached ones whose host threads are gone, that own a stack
// of ours: the next thread of the same stack size takes the record with its stack. A record stays
// on the stack list, which is read without a lock, and in `threads`, where a late call on the old
// handle finds it joined. Guarded by `lock`.
std::vector<GuestThread*> spare_records;
// Detached threads on stacks of ours: the host threads stay joinable, and the next create joins
// those that have ended (never waiting) and takes their records. Guarded by `lock`.
std::vector<GuestThread*> detached_on_our_stacks;

void free_tls(GuestThread* record);

// Keeps the record of a thread whose host thread is gone for the next thread; `lock` is held.
void retire(GuestThread* record) {
    free_tls(record);
    // After a failed create on a reused record nothing has set this yet. It makes a late join on
    // that handle answer kErrInvalid instead of waiting for a host handle that will not come.
    record->join_pending = 1;
    spare_records.push_back(record);
}

// Takes back the records of detached threads whose host threads are gone; `lock` is held.
void reap_detached() {
    for (std::size_t i = 0; i < detached_on_our_stacks.size();) {
        GuestThread* t = detached_on_our_stacks[i];
        // `exited` is set while the host thread is still finishing, so the try-join must succeed
        // too before the stack counts as free. A thread that is not quite done stays for the next
        // create.
        if (t->exited != 0 && pthread_tryjoin_np(static_cast<pthread_t>(t->host), nullptr) == 0) {
            retire(t);
            // The last entry fills the gap and the index stays, so the moved entry is looked at
            // next.
            detached_on_our_stacks[i] = detached_on_our_stacks.back();
            detached_on_our_stacks.pop_back();
        } else {
            ++i;
        }
    }
}

// A spare record whose stack has the size, made ready for a new thread, or null; `lock` is held.
GuestThread* take_spare(u64 stack_size) {
    for (std::size_t i = 0; i < spare_records.size(); ++i) {
        GuestThread* record = spare_records[i];
        // The sizes include the runtime's reserve and must match exactly: a 65536-byte request
        // looks for 327680.
        if (record->stack_size == stack_size) {
            spare_records[i] = spare_records.back();
            spare_records.pop_back();
            // The stack fields, last in the record, are read without a lock and stay as they are;
            // the record stays in `threads`.
            GuestThread* const next = record->next;
            // Also sets `host` back to 0, which thread_join reads as not started yet; the old
            // value would name a host thread already joined.
            std::memset(static_cast<void*>(record), 0, offsetof(GuestThread, stack_base));
            record->next = next;
            return record;
        }
    }
    return nullptr;
}

// Lets a detached thread go: on a stack of ours it is joined later, else the host detaches it.
// `lock` is held and the host handle stored.
void let_go(GuestThread* record) {
    // Reusing the stack needs proof that the host thread has ended, which the later try-join
    // gives. A thread detached on the host could no longer be joined.
    if (record->stack_size != 0) {
        detached_on_our_stacks.push_back(record);
    } else {
        pthread_detach(static_cast<pthread_t>(record->host));
    }
}

std::atomic<u64> guest_yields{0};
std::atomic<u64> guest_zero_sleeps{0};

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}
// Taken during static initialisation, so the session in the report runs from program start.
const timespec session_start = monotonic_now();

struct KeyRow {
    u32 in_use;
    void (*destructor)(void*);
};
// Row 0 is not handed out: keys run from 1 to 255.
KeyRow keys[256];
std::mutex key_lock; // guards keys

// Threads whose stacks the runtime mapped; records are pushed, never removed.
std::atomic<GuestThread*> stacks{nullptr};

// Call at most once per record, since a second push would overwrite its link in the list. All
// fields are written before the release exchange, so a reader that finds the record through an
// acquire load sees them complete.
void publish_stack(GuestThread* record, void* base, u64 size, u64 game_end) {
    record->stack_base = reinterpret_cast<u64>(base);
    record->stack_size = size;
    record->stack_game_end = game_end;
    GuestThread* head = stacks.load(std::memory_order_relaxed);
    do {
        // A failed exchange loads the new head into `head`, so the link has to be set again on
        // each try.
        record->stack_next = head;
    } while (!stacks.compare_exchange_weak(head, record, std::memory_order_release,
                                           std::memory_order_relaxed));
}

thread_local GuestThread* current = nullptr;
thread_local int guest_errno_value = 0;
// Each thread touches only its own array, so the values need no lock; key_lock covers just the
// table of keys.
thread_local void* key_values[256];

// Turns a console code into the plain error number the POSIX-style calls return: 0x80020016
// becomes 0x16, that is 22, and 0 stays 0.
s32 low16(s32 code) {
    return code & 0xFFFF;
}

// Creates the key on first use and then keeps returning the same number. It has no destructor,
// because the TCB is part of the TLS block that free_tls releases.
u32 ensure_tcb_key() {
    std::lock_guard guard{tcb_key_lock};
    if (!tcb_key_ready) {
        if (pthread_key_create(&tcb_key, nullptr) != 0) {
            runtime_stop(21, "STOP: no pthread key for the guest TCB\n");
        }
        tcb_key_ready = true;
    }
    return static_cast<u32>(tcb_key);
}

void copy_name(char (&name)[32], const char* source) {
    std::strncpy(name, source, sizeof(name) - 1);
    // strncpy leaves no terminator when the source fills the space, so the last byte is set by
    // hand.
    name[sizeof(name) - 1] = '\0';
}

// Linux allows 15 characters and a terminator and rejects longer names, so the name is cut:
// "RenderThreadWorker" shows as "RenderThreadWor". Acts on the calling thread only.
void set_host_name(const char* name) {
    char host_name[16];
    std::strncpy(host_name, name, 15);
    host_name[15] = '\0';
    pthread_setname_np(pthread_self(), host_name);
}

// Builds the calling thread's TLS block and TCB and makes the record current. It must run on the
// thread the record is for, since GS, the pthread value and `current` all belong to the caller.
void attach(GuestThread* record) {
    const u64 tls_size = align_up(tls_memsz, tls_align);
    // The thread pointer must stay aligned for the TCB fields even when the TLS segment asks
    // for less: pad in front of the TLS block, which the game reaches at tp - tls_size.
    const u64 tcb_align = std::max<u64>(tls_align, 64);
    // With tls_memsz 100 and alignment 16, tls_size is 112 and the TCB sits at offset 128. The TLS
    // block then starts at 16, which leaves 16 bytes of padding in front.
    const u64 tcb_offset = align_up(tls_size, tcb_align);
    const u64 total = tcb_offset + sizeof(GuestTcb);
    auto* block = static_cast<u8*>(velmoraport_low_aligned_alloc(tcb_align, align_up(total, 64)));
    if (block == nullptr) {
        runtime_stop(1, "Cannot allocate guest TLS\n");
    }
    std::memset(block, 0, total);
    // The address the allocator gave is kept apart, because `block` moves past the padding and
    // could not be freed.
    record->tls_allocation = block;
    block += tcb_offset - tls_size;
    if (tls_filesz != 0) {
        std::memcpy(block, tls_template, tls_filesz);
    }
    auto* tcb = reinterpret_cast<GuestTcb*>(block + tls_size);
    tcb->self = reinterpret_cast<u64>(tcb);
    tcb->dtv = reinterpret_cast<u64>(shared_dtv);
    tcb->owner = reinterpret_cast<u64>(record);
    record->thread_pointer = reinterpret_cast<u64>(tcb);
    record->tls_block = block;

    // With key 5 the offset is 40 and GS is set 40 bytes below the thread_pointer field, so
    // gs:[40] reads that field. The record must therefore stay at its address while the thread
    // runs.
    const u32 offset = ensure_tcb_key() * 8;
    if (pthread_setspecific(tcb_key, tcb) != 0) {
        runtime_stop(21, "STOP: pthread_setspecific failed\n");
    }
    // The game's thread-pointer loads read gs:[offset]; point GS so that lands on the record's
    // thread-pointer field.
    const u64 gs_base = reinterpret_cast<u64>(&record->thread_pointer) - offset;
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, gs_base) != 0) {
        runtime_stop(21, "STOP: cannot set the guest thread pointer\n");
    }
    current = record;
}

// Call only when the owning thread is done with its TLS: after its host thread is gone, or from
// that thread's own last clean-up.
void free_tls(GuestThread* record) {
    velmoraport_low_free(record->tls_allocation);
    record->tls_allocation = nullptr;
    record->tls_block = nullptr;
}

GuestThread* new_record() {
    // The zeroes carry meaning: host 0 is a thread not started yet, and stack_size 0 is a thread
    // without a stack of ours.
    auto* record = static_cast<GuestThread*>(velmoraport_low_calloc(1, sizeof(GuestThread)));
    if (record != nullptr) {
        record->fields = kRecordDefaults;
    }
    return record;
}

// Whether the handle names a record in the list; the caller holds `lock`.
bool known(const GuestThread* handle) {
    // Only addresses are compared, so a made-up handle is not read through.
    for (const GuestThread* t = threads; t != nullptr; t = t->next) {
        if (t == handle) {
            return true;
        }
    }
    return false;
}

// The answer for a pointer a call writes one value through: invalid for null, EFAULT for memory
// the game cannot reach, else 0.
template <typename T>
s32 out_error(T* out) {
    return out == nullptr ? kErrInvalid : guest_writes(out) ? 0 : kGuestFaultCode;
}

// The live attribute object a guest attribute variable names, or null; the caller holds `lock`.
ThreadAttributes* live_attributes(ThreadAttributes** variable) {
    if (variable == nullptr || *variable == nullptr) {
        return nullptr;
    }
    for (ThreadAttributes* a = attributes; a != nullptr; a = a->next) {
        // The variable's value is matched against the list before the magic is read, so a stale or
        // made-up pointer is not followed.
        if (a == *variable) {
            return a->fields.magic == kThreadMagic ? a : nullptr;
        }
    }
    return nullptr;
}

// Runs the guest entry, then the key destructors, each with an exit point for thread_exit.
// No object with a destructor may live in this frame: thread_exit comes back here with longjmp.
void run_guest(GuestThread* record) {
    record->exit_point_valid = 1;
    // setjmp returns 0 on the way in. thread_exit comes back with 1 after storing the return value
    // itself, so the entry is not called again.
    if (setjmp(record->exit_point) == 0) {
        record->return_value = record->entry(record->argument);
    }
    // A fresh exit point for the destructors: a thread_exit inside one ends the clean-up here,
    // whereas the first exit point would lead into the clean-up again.
    if (setjmp(record->exit_point) == 0) {
        runtime_thread_keys_cleanup();
    }
    record->exit_point_valid = 0;
}

void* host_start(void* argument) {
    auto* record = static_cast<GuestThread*>(argument);
    // The guest's frames will lie below this address, since the stack grows down; what is above
    // belongs to the host's thread start and the runtime.
    const u64 frames_end = reinterpret_cast<u64>(__builtin_frame_address(0));
    Common::LimitOwnStack(frames_end);
    if (record->stack_size != 0) {
        // Until this store a fresh record holds 0 here, which stack_holding turns into the stack's
        // base. The release pairs with its acquire load.
        __atomic_store_n(&record->stack_game_end, frames_end, __ATOMIC_RELEASE);
    }
    void* signal_stack = faults_thread_stack_install();
    attach(record);
    set_host_name(record->name);
    run_guest(record);
    module_tls_release();
    faults_thread_stack_release(signal_stack);
    std::lock_guard guard{lock};
    // Set after TLS modules and the signal stack are released, because reap_detached takes this
    // flag as the first sign that the record can be reclaimed.
    record->exited = 1;
    ++exited;
    return record->return_value;
}

void fill_record(GuestThread* record, const ThreadFields& fields, GuestEntry entry, void* argument,
                 const char* name, bool from_attributes) {
    // The thread keeps its own copy, so later changes to the attribute object do not reach it.
    record->fields = fields;
    // A thread created without attributes always starts joinable.
    record->detached = from_attributes ? fields.detach_state : 0;
    record->entry = entry;
    record->argument = argument;
    copy_name(record->name, name != nullptr ? name : "guest");
}

// Shared body of the create calls. The order matters: the record is listed and the handle stored
// before the host thread starts, and the host handle is stored after. thread_join and
// thread_detach allow for the gap between them.
s32 create(GuestThread** out, ThreadAttributes** attrs, GuestEntry entry, void* argument, const char* name) {
    if (out == nullptr || entry == nullptr) {
        return kErrInvalid;
    }
    if (!guest_writes(out) || !guest_readable_or_null(attrs) ||
        (name != nullptr && guest_string_length(name, 31) < 0)) {
        return kGuestFaultCode;
    }
    ThreadFields fields = kRecordDefaults;
    if (attrs != nullptr) {
        // Copied under the lock, so that another thread's attr_destroy cannot free the object
        // halfway through.
        std::lock_guard guard{lock};
        const ThreadAttributes* live = live_attributes(attrs);
        if (live == nullptr) {
            return kErrInvalid;
        }
        fields = live->fields;
    }
    // Small sizes are raised to 64 KiB: a request of 0x4000 gives 65536, and 327680 with the
    // reserve.
    const u64 stack_size = fields.stack_size < 65537 ? 65536 : fields.stack_size;
    const u64 total = stack_size + kStackReserve;
    GuestThread* record = nullptr;
    {
        std::lock_guard guard{lock};
        // Reaped first, so a detached thread that has just ended can supply the record and stack
        // for this one.
        reap_detached();
        record = take_spare(total);
        if (record != nullptr) {
            fill_record(record, fields, entry, argument, name, attrs != nullptr);
        }
    }
    const bool reused = record != nullptr;
    pthread_attr_t host_attributes;
    pthread_attr_init(&host_attributes);
    if (reused) {
        // A reused stack is already published and mapped, so only the host attributes need it
        // again.
        pthread_attr_setstack(&host_attributes, reinterpret_cast<void*>(record->stack_base), total);
    } else {
        record = new_record();
        if (record == nullptr) {
            pthread_attr_destroy(&host_attributes);
            return kErrNoMemory;
        }
        fill_record(record, fields, entry, argument, name, attrs != nullptr);
        if (void* stack = runtime_low_map(total, PROT_READ | PROT_WRITE)) {
            pthread_attr_setstack(&host_attributes, stack, total);
            publish_stack(record, stack, total, 0);
        } else {
            // Without a mapping the host allocates the stack itself. stack_size stays 0, so the
            // record is not kept as a spare and a detach goes straight to the host.
            pthread_attr_setstacksize(&host_attributes, total);
        }
        // Listed before the start, because the new thread may pass its own handle to calls that
        // look it up at once.
        std::lock_guard guard{lock};
        record->next = threads;
        threads = record;
    }
    *out = record;
    pthread_t host;
    // The new thread can run and even finish before this returns; a joiner meanwhile waits for the
    // host handle stored below.
    const int result = pthread_create(&host, &host_attributes, host_start, record);
    pthread_attr_destroy(&host_attributes);
    if (result == EAGAIN || result == ENOMEM || result == EINVAL) {
        // The host cannot give the stack or the thread: the game hears it can try again. A stack
        // the runtime mapped stays published, so a check never vouches for memory that is gone.
        std::lock_guard guard{lock};
        // A reused record goes back to the spares with its stack, and stays in `threads` as
        // before.
        if (reused) {
            retire(record);
            return kErrAgain;
        }
        for (GuestThread** link = &threads; *link != nullptr; link = &(*link)->next) {
            if (*link == record) {
                *link = record->next;
                break;
            }
        }
        return kErrAgain;
    }
    if (result != 0) {
        runtime_stop(21, "STOP: host pthread_create failed: %d\n", result);
    }
    {
        // Under the list mutex, so that exactly one of this and a racing detach lets it go.
        std::lock_guard guard{lock};
        __atomic_store_n(&record->host, static_cast<u64>(host), __ATOMIC_RELEASE);
        if (record->detached != 0) {
            let_go(record);
        }
        ++created;
    }
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
                static_cast<unsigned long long>(stack_size), fields.priority);
    return 0;
}

// Runs an attribute operation on a live object under the list mutex.
template <typename F>
s32 with_attributes(ThreadAttributes** variable, F&& operation) {
    // A null variable passes this check and is then refused as invalid by live_attributes.
    if (!guest_readable_or_null(variable)) {
        return kGuestFaultCode;
    }
    std::lock_guard guard{lock};
    ThreadAttributes* live = live_attributes(variable);
    if (live == nullptr) {
        return kErrInvalid;
    }
    // Runs with `lock` held. The mutex is not recursive, so an operation must not call anything
    // that takes it.
    return operation(live->fields);
}

} // namespace

// A host thread unknown so far is given a record here, so the result is never null.
GuestThread* thread_self() {
    return runtime_thread_current();
}

s32 guest_thread_create(GuestThread** out, ThreadAttributes** attrs, GuestEntry entry, void* argument,
                        const char* name) {
    return create(out, attrs, entry, argument, name);
}

// The posix_ functions do the same work as their counterparts and differ in the error numbers, cut
// to 16 bits. This one also gives the thread a fixed name.
s32 posix_create(GuestThread** out, ThreadAttributes** attrs, GuestEntry entry, void* argument) {
    return low16(create(out, attrs, entry, argument, "posix"));
}

s32 posix_create_name(GuestThread** out, ThreadAttributes** attrs, GuestEntry entry, void* argument,
                      const char* name) {
    return low16(create(out, attrs, entry, argument, name));
}

// Works in three steps: check the handle and claim it under the lock, wait without the lock, then
// take the lock again to reclaim the thread's resources.
s32 thread_join(GuestThread* handle, void** value) {
    if (!guest_writable_or_null(value)) {
        return kGuestFaultCode;
    }
    pthread_t host;
    {
        std::lock_guard guard{lock};
        // A host-owned thread was not started by create, so there is nothing here to join.
        if (!known(handle) || handle->host_owned) {
            return kErrNoThread;
        }
        // A thread waiting for itself would wait forever.
        if (handle == current) {
            return kErrDeadlock;
        }
        if (handle->detached || handle->join_pending) {
            return kErrInvalid;
        }
        // Claims the join, so a second joiner or a detach gets kErrInvalid. The lock has to be
        // dropped before waiting, because the ending thread takes it in host_start.
        handle->join_pending = 1;
    }
    // The handle is published before the host thread exists; wait for its host handle.
    while ((host = static_cast<pthread_t>(__atomic_load_n(&handle->host, __ATOMIC_ACQUIRE))) == 0) {
        sched_yield();
    }
    // The host's result is ignored; the guest's value is read from the record, where thread_exit
    // and run_guest put it.
    const int result = pthread_join(host, nullptr);
    if (result != 0) {
        runtime_stop(21, "STOP: host pthread_join failed: %d\n", result);
    }
    // The thread may have run long enough for the game to take the output away.
    const bool stored = value == nullptr || guest_put(value, handle->return_value);
    // Once the record is retired another create may take and clear it, so the return value had to
    // be copied out before this point.
    std::lock_guard guard{lock};
    ++joined_count;
    // The host thread is gone, and with it every use of its stack and TLS.
    if (handle->stack_size != 0) {
        retire(handle);
    } else {
        // The record itself stays in `threads` with join_pending set, so a late call on the handle
        // still finds it joined.
        free_tls(handle);
    }
    return stored ? 0 : kGuestFaultCode;
}

s32 posix_join(GuestThread* handle, void** value) {
    return low16(thread_join(handle, value));
}

s32 thread_detach(GuestThread* handle) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    if (handle->detached || handle->join_pending) {
        return kErrInvalid;
    }
    handle->detached = 1;
    // A thread whose host handle is not yet stored is let go by its creator.
    const u64 host = __atomic_load_n(&handle->host, __ATOMIC_ACQUIRE);
    // For a host-owned thread only the flag changes; its host thread belongs to someone else.
    if (!handle->host_owned && host != 0) {
        let_go(handle);
    }
    return 0;
}

void thread_exit(void* value) {
    GuestThread* self = runtime_thread_current();
    // Only run_guest sets up an exit point, so a thread without one has nowhere to jump to.
    if (self->host_owned || !self->exit_point_valid) {
        runtime_stop(21, "STOP: pthread_exit on host-owned/main thread\n");
    }
    // Stored before the jump, which skips the assignment from the entry's return.
    self->return_value = value;
    std::longjmp(self->exit_point, 1);
}

s32 thread_yield() {
    runtime_thread_count_yield(0);
    sched_yield();
    return 0;
}

s32 thread_get_prio(GuestThread* handle, s32* priority) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    // The handle is checked first, so a bad handle with a bad pointer reports kErrNoThread.
    if (const s32 error = out_error(priority); error != 0) {
        return error;
    }
    *priority = handle->fields.priority;
    return 0;
}

s32 thread_set_prio(GuestThread* handle, s32 priority) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    if (!valid_priority(priority)) {
        return kErrInvalid;
    }
    // Only the record changes; the host thread's scheduling is left alone.
    handle->fields.priority = priority;
    return 0;
}

s32 thread_get_affinity(GuestThread* handle, u64* mask) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    if (const s32 error = out_error(mask); error != 0) {
        return error;
    }
    *mask = handle->fields.affinity;
    return 0;
}

s32 thread_set_affinity(GuestThread* handle, u64 mask) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    // Recorded for thread_get_affinity and attr_get; no host affinity is set and any mask is
    // taken.
    handle->fields.affinity = mask;
    return 0;
}

s32 thread_rename(GuestThread* handle, const char* name) {
    std::lock_guard guard{lock};
    if (!known(handle)) {
        return kErrNoThread;
    }
    if (name == nullptr) {
        return kErrInvalid;
    }
    if (guest_string_length(name, 31) < 0) {
        return kGuestFaultCode;
    }
    copy_name(handle->name, name);
    // The host name can be set only from the thread itself, so renaming another running thread
    // changes just its record. One that has not started yet picks up the new name in host_start.
    if (handle == current) {
        set_host_name(handle->name);
    }
    return 0;
}

s32 thread_equal(GuestThread* a, GuestThread* b) {
    return a == b ? 1 : 0;
}

s32 attr_init(ThreadAttributes** out) {
    if (const s32 error = out_error(out); error != 0) {
        return error;
    }
    auto* object = static_cast<ThreadAttributes*>(velmoraport_low_calloc(1, sizeof(ThreadAttributes)));
    if (object == nullptr) {
        return kErrNoMemory;
    }
    object->fields = kAttributeDefaults;
    std::lock_guard guard{lock};
    // Listing the object is what makes it live: the other attribute calls accept only pointers
    // found here.
    object->next = attributes;
    attributes = object;
    *out = object;
    return 0;
}

s32 attr_destroy(ThreadAttributes** variable) {
    if (!guest_writable_or_null(variable)) {
        return kGuestFaultCode;
    }
    ThreadAttributes* object;
    {
        std::lock_guard guard{lock};
        object = live_attributes(variable);
        if (object == nullptr) {
            return kErrInvalid;
        }
        for (ThreadAttributes** link = &attributes; *link != nullptr; link = &(*link)->next) {
            if (*link == object) {
                *link = object->next;
                break;
            }
        }
        object->fields.magic = 0;
    }
    // Freed outside the lock, which is fine once it is unlinked: every lookup goes through the
    // list. The game's variable is then cleared, so using it again gives kErrInvalid.
    velmoraport_low_free(object);
    *variable = nullptr;
    return 0;
}

s32 attr_get(GuestThread* handle, ThreadAttributes** variable) {
    if (!guest_readable_or_null(variable)) {
        return kGuestFaultCode;
    }
    std::lock_guard guard{lock};
    ThreadAttributes* live = live_attributes(variable);
    if (live == nullptr || handle == nullptr) {
        return kErrInvalid;
    }
    if (!known(handle)) {
        return kErrNoThread;
    }
    // The copy replaces the magic as well. A thread's fields come from the defaults or from a live
    // object, so it is still kThreadMagic and the object stays live.
    live->fields = handle->fields;
    // thread_detach changes only the record's own flag, so the copied field may be out of date.
    live->fields.detach_state = handle->detached;
    return 0;
}

s32 attr_affinity(ThreadAttributes** variable, u64* mask) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (const s32 error = out_error(mask); error != 0) {
            return error;
        }
        *mask = f.affinity;
        return 0;
    });
}

s32 attr_set_stack(ThreadAttributes** variable, u64 size) {
    return with_attributes(variable, [&](ThreadFields& f) {
        // 0x4000 is accepted and reported back unchanged, though create gives such a thread 64
        // KiB. The upper limit also keeps the later addition of the reserve from overflowing.
        if (size < 0x4000 || size > kLargestStack) {
            return kErrInvalid;
        }
        f.stack_size = size;
        return 0;
    });
}

s32 attr_set_detach(ThreadAttributes** variable, s32 state) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (state != 0 && state != 1) {
            return kErrInvalid;
        }
        f.detach_state = static_cast<u32>(state);
        return 0;
    });
}

s32 attr_set_policy(ThreadAttributes** variable, s32 policy) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (policy < 1 || policy > 3) {
            return kErrInvalid;
        }
        // Stored and copied into threads, but create does not use it to set up the host thread.
        f.policy = static_cast<u32>(policy);
        return 0;
    });
}

s32 attr_set_param(ThreadAttributes** variable, const s32* param) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (param == nullptr) {
            return kErrInvalid;
        }
        // Checked separately from null so that a null pointer is invalid and an unreachable one a
        // fault.
        if (!guest_reads(param)) {
            return kGuestFaultCode;
        }
        if (!valid_priority(*param)) {
            return kErrInvalid;
        }
        f.priority = *param;
        return 0;
    });
}

s32 attr_set_affinity(ThreadAttributes** variable, u64 mask) {
    return with_attributes(variable, [&](ThreadFields& f) {
        f.affinity = mask;
        return 0;
    });
}

s32 attr_set_inherit(ThreadAttributes** variable, s32 inherit) {
    return with_attributes(variable, [&](ThreadFields& f) {
        // Just the two values 0 and 4 are accepted; 1 to 3 are refused.
        if (inherit != 0 && inherit != 4) {
            return kErrInvalid;
        }
        f.inherit = static_cast<u64>(inherit);
        return 0;
    });
}

s32 attr_get_detach(ThreadAttributes** variable, s32* state) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (const s32 error = out_error(state); error != 0) {
            return error;
        }
        *state = static_cast<s32>(f.detach_state);
        return 0;
    });
}

s32 attr_get_stack(ThreadAttributes** variable, u64* size) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (const s32 error = out_error(size); error != 0) {
            return error;
        }
        *size = f.stack_size;
        return 0;
    });
}

s32 attr_get_param(ThreadAttributes** variable, s32* param) {
    return with_attributes(variable, [&](ThreadFields& f) {
        if (const s32 error = out_error(param); error != 0) {
            return error;
        }
        *param = f.priority;
        return 0;
    });
}

s32 attr_set_guard(ThreadAttributes** variable, u64 size) {
    return with_attributes(variable, [&](ThreadFields& f) {
        // Any size is accepted and only recorded: create sizes the stack without it.
        f.guard_size = size;
        return 0;
    });
}

s32 posix_attr_init(ThreadAttributes** out) {
    return low16(attr_init(out));
}
s32 posix_attr_destroy(ThreadAttributes** variable) {
    return low16(attr_destroy(variable));
}
s32 posix_attr_set_detach(ThreadAttributes** variable, s32 state) {
    return low16(attr_set_detach(variable, state));
}
s32 posix_attr_set_stack(ThreadAttributes** variable, u64 size) {
    return low16(attr_set_stack(variable, size));
}
s32 posix_attr_set_param(ThreadAttributes** variable, const s32* param) {
    return low16(attr_set_param(variable, param));
}

s32 key_create(u32* key, void (*destructor)(void*)) {
    if (const s32 error = out_error(key); error != 0) {
        return error;
    }
    std::lock_guard guard{key_lock};
    // Takes the lowest free key, and kErrAgain follows when all 255 are in use.
    for (u32 k = 1; k < 256; ++k) {
        if (!keys[k].in_use) {
            keys[k] = KeyRow{1, destructor};
            *key = k;
            return 0;
        }
    }
    return kErrAgain;
}

s32 key_delete(u32 key) {
    if (key < 1 || key > 255) {
        return kErrInvalid;
    }
    std::lock_guard guard{key_lock};
    const bool was_in_use = keys[key].in_use != 0;
    // The row is cleared either way, and the answer tells whether there was a key to delete. No
    // destructor runs.
    keys[key] = KeyRow{0, nullptr};
    return was_in_use ? 0 : kErrInvalid;
}

s32 key_set(u32 key, const void* value) {
    if (key < 1 || key > 255) {
        return kErrInvalid;
    }
    {
        // The lock covers just the look at the table; the value below goes into the caller's own
        // array.
        std::lock_guard guard{key_lock};
        if (!keys[key].in_use) {
            return kErrInvalid;
        }
    }
    key_values[key] = const_cast<void*>(value);
    return 0;
}

void* key_get(u32 key) {
    // No lock and no look at the table: a key out of range gives null, as does one this thread has
    // not set.
    return key >= 1 && key <= 255 ? key_values[key] : nullptr;
}

s32 posix_key_create(u32* key, void (*destructor)(void*)) {
    return low16(key_create(key, destructor));
}
s32 posix_key_delete(u32 key) {
    return low16(key_delete(key));
}
s32 posix_key_set(u32 key, const void* value) {
    return low16(key_set(key, value));
}

// The control word is 0 before the call, 2 while it runs and 1 afterwards. If two threads arrive
// together, one changes 0 to 2 and runs the function, while the other sees 2 and yields until it
// reads 1. The function must not use the same control again, or it would wait for itself.
s32 thread_once(s32* control, void (*function)()) {
    if (control == nullptr || function == nullptr) {
        return kErrInvalid;
    }
    if (!guest_writes(control)) {
        return kGuestFaultCode;
    }
    for (;;) {
        s32 state = __atomic_load_n(control, __ATOMIC_ACQUIRE);
        if (state == 1) {
            return 0;
        }
        if (state == 0) {
            if (__atomic_compare_exchange_n(control, &state, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                function();
                // The release pairs with the acquire load above, so a thread that reads 1 also
                // sees what the function wrote.
                __atomic_store_n(control, 1, __ATOMIC_RELEASE);
                return 0;
            }
            // Another thread won the exchange, or it failed spuriously; look at the state afresh.
            continue;
        }
        sched_yield();
    }
}

s32 posix_once(s32* control, void (*function)()) {
    return low16(thread_once(control, function));
}

// The address belongs to the calling thread, and runtime_errno returns the same one.
int* guest_error() {
    return &guest_errno_value;
}

// Finds the published stack around an address and reports its bounds and where the game's part
// ends. Nothing is written to the outputs when it returns false.
bool stack_holding(u64 address, u64* start, u64* end, u64* game_end) {
    const auto holds = [&](const GuestThread* t) {
        // Subtracting after the lower check avoids a sum that could overflow. With base 0x1000 and
        // size 0x1000, 0x1FFF is inside and 0x2000 is not.
        if (t->stack_size == 0 || address < t->stack_base || address - t->stack_base >= t->stack_size) {
            return false;
        }
        *start = t->stack_base;
        *end = t->stack_base + t->stack_size;
        // The value may still be 0 from creation, so the next step clamps it into the stack; 0
        // becomes the base, meaning no part is the game's yet.
        const u64 frames_end = __atomic_load_n(&t->stack_game_end, __ATOMIC_ACQUIRE);
        *game_end = std::clamp(frames_end, *start, *end);
        return true;
    };
    // The caller's own stack is tried first, which spares the walk in that case.
    if (current != nullptr && holds(current)) {
        return true;
    }
    for (const GuestThread* t = stacks.load(std::memory_order_acquire); t != nullptr; t = t->stack_next) {
        if (holds(t)) {
            return true;
        }
    }
    return false;
}

// Looks at the calling thread's block only. The range is the rounded TLS size, 112 bytes for a
// segment of 100 aligned to 16, and ends where the TCB begins.
bool tls_holding(u64 address, u64* start, u64* end) {
    if (current == nullptr || current->tls_block == nullptr) {
        return false;
    }
    const u64 block = reinterpret_cast<u64>(current->tls_block);
    const u64 size = align_up(tls_memsz, tls_align);
    if (address < block || address - block >= size) {
        return false;
    }
    *start = block;
    *end = block + size;
    return true;
}

s32 pthread_cancel_guest(GuestThread*) {
    static std::mutex cancel_note_lock; // guards cancel_noted
    static bool cancel_noted = false;
    std::lock_guard guard{cancel_note_lock};
    // The message appears once per process; each call returns 0 and leaves the thread running.
    if (!cancel_noted) {
        cancel_noted = true;
        std::printf("Runtime: %s\n", "scePthreadCancel ignored (threads end on their own or at exit)");
    }
    return 0;
}

} // namespace thread

using namespace thread;

namespace {

// Frees the record of a host thread that attached (and its TLS block) when that thread ends; the
// main thread's record and one naming a published stack stay.
struct HostRecordRelease {
    GuestThread* record = nullptr;
    ~HostRecordRelease() {
        // A record in the stack list must not be freed, because entries are never removed there
        // and lock-free readers would still reach it.
        if (record == nullptr || record->stack_size != 0) {
            return;
        }
        {
            std::lock_guard guard{lock};
            for (GuestThread** link = &threads; *link != nullptr; link = &(*link)->next) {
                if (*link == record) {
                    *link = record->next;
                    break;
                }
            }
        }
        // Cleared before the record is freed, so that stack and TLS lookups later in this thread's
        // exit do not read it.
        current = nullptr;
        module_tls_release();
        free_tls(record);
        velmoraport_low_free(record);
    }
};
thread_local HostRecordRelease host_release;

} // namespace

extern "C" {

// Returns the caller's record, making one for a host thread on its first call. That first call
// takes `lock`, so a thread that may not be attached yet must not hold it here.
GuestThread* runtime_thread_current() {
    if (current != nullptr) {
        return current;
    }
    GuestThread* record = new_record();
    if (record == nullptr) {
        runtime_stop(1, "Cannot allocate guest thread\n");
    }
    record->host = static_cast<u64>(pthread_self());
    // Marks a thread the runtime did not start: joining it is refused and thread_exit stops the
    // process.
    record->host_owned = 1;
    copy_name(record->name, "host");
    attach(record);
    // On Linux the main thread's id equals the process id; its record is not handed to the release
    // object and so lasts until the process ends.
    if (syscall(SYS_gettid) != getpid()) {
        host_release.record = record;
    }
    std::lock_guard guard{lock};
    record->next = threads;
    threads = record;
    return record;
}

void runtime_thread_attach_host(const char* name) {
    // Fetched before the guard, since attaching a new thread takes the same mutex.
    GuestThread* record = runtime_thread_current();
    std::lock_guard guard{lock};
    copy_name(record->name, name != nullptr ? name : "host");
}

void runtime_thread_attach_main() {
    GuestThread* record = runtime_thread_current();
    {
        std::lock_guard guard{lock};
        copy_name(record->name, "main");
    }
    set_host_name("main");
}

void runtime_thread_set_stack(void* base, u64 size) {
    GuestThread* record = runtime_thread_current();
    // Only the first stack given counts, and a thread from create already has one if the runtime
    // mapped it.
    if (record->stack_size == 0) {
        // The game's part is set to the whole stack, unlike a created thread, whose top belongs to
        // the runtime.
        publish_stack(record, base, size, reinterpret_cast<u64>(base) + size);
    }
}

// Must run before guest threads attach: attach and tls_holding read these without a lock, and a
// block already built would not match a new size.
void runtime_set_main_tls(const void* image, u64 file_size, u64 memory_size, u64 alignment) {
    tls_template = image;
    tls_filesz = file_size;
    tls_memsz = memory_size;
    // 0 means no alignment was asked for and becomes 16; other values must be powers of two for
    // align_up.
    tls_align = alignment == 0 ? 16 : alignment;
}

u32 runtime_thread_tcb_offset() {
    // The same number attach uses to place GS, so code built with this offset finds the thread
    // pointer.
    return ensure_tcb_key() * 8;
}

int* runtime_errno() {
    return &guest_errno_value;
}

void runtime_thread_count_yield(int zero_sleep) {
    if (zero_sleep) {
        guest_zero_sleeps.fetch_add(1, std::memory_order_relaxed);
    } else {
        guest_yields.fetch_add(1, std::memory_order_relaxed);
    }
}

void runtime_thread_keys_cleanup() {
    // A destructor may set values again, so the table is gone through again until a pass calls
    // nothing, at most four times. Values set in the last pass are left.
    for (int pass = 0; pass < 4; ++pass) {
        bool called = false;
        for (u32 k = 1; k < 256; ++k) {
            void (*destructor)(void*);
            {
                // Held only to read the row. Destructors run without it, as they may call the key
                // functions that take this lock.
                std::lock_guard guard{key_lock};
                destructor = keys[k].in_use ? keys[k].destructor : nullptr;
            }
            void* value = key_values[k];
            if (destructor == nullptr || value == nullptr) {
                continue;
            }
            // Cleared before the call, so the destructor sees null for its key and a value it sets
            // itself remains for the next pass.
            key_values[k] = nullptr;
            destructor(value);
            called = true;
        }
        if (!called) {
            break;
        }
    }
}

void runtime_thread_report() {
    {
        std::lock_guard guard{lock};
        std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", static_cast<std::size_t>(created),
                    static_cast<std::size_t>(exited), static_cast<std::size_t>(joined_count));
    }
    struct Row {
        char name[32];
        double milliseconds;
    };
    // Static to keep some 40 KiB off the caller's stack, which also means two reports must not run
    // at once.
    static Row rows[1024];
    std::size_t count = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (DIR* tasks = opendir("/proc/self/task")) {
        // Only threads alive now have an entry here, so the CPU time of ended ones is missing from
        // the totals below.
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.' || count >= 1024) {
                continue;
            }
            char path[128];
            std::snprintf(path, sizeof(path), "/proc/self/task/%.32s/stat", entry->d_name);
            std::FILE* file = std::fopen(path, "r");
            // A thread can end between the listing and this open; it is then left out.
            if (file == nullptr) {
                continue;
            }
            char line[1024] = {};
            const std::size_t length = std::fread(line, 1, sizeof(line) - 1, file);
            std::fclose(file);
            line[length] = '\0';
            // "tid (name) state ..." where the name may hold blanks and parentheses.
            char* open = std::strchr(line, '(');
            // Searching from the end finds the true closing one: in "12 (a) b) S" the name is "a)
            // b".
            char* close = std::strrchr(line, ')');
            if (open == nullptr || close == nullptr || close < open) {
                continue;
            }
            // The row is claimed only when `count` goes up, so one that fails to parse is
            // overwritten by the next thread.
            Row& row = rows[count];
            const std::size_t name_length = std::min<std::size_t>(close - open - 1, sizeof(row.name) - 1);
            std::memcpy(row.name, open + 1, name_length);
            row.name[name_length] = '\0';
            if (name_length == 0) {
                std::snprintf(row.name, sizeof(row.name), "task %.20s", entry->d_name);
            }
            unsigned long user = 0, system = 0;
            // Fields after the name: state, then 10 numbers before utime and stime.
            if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
                continue;
            }
            // Clock ticks to milliseconds: 250 user and 50 system ticks at 100 per second make
            // 3000 ms.
            row.milliseconds = (static_cast<double>(user) + static_cast<double>(system)) * 1000.0 / ticks;
            ++count;
        }
        closedir(tasks);
    }
    const timespec now = monotonic_now();
    const double session = static_cast<double>(now.tv_sec - session_start.tv_sec) +
                           static_cast<double>(now.tv_nsec - session_start.tv_nsec) / 1e9;
    double total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += rows[i].milliseconds;
    }
    std::sort(rows, rows + count, [](const Row& a, const Row& b) { return a.milliseconds > b.milliseconds; });
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // Milliseconds over ten times the seconds is a percentage of one processor. 40000 ms in a 10 s
    // session is 400, and across 8 processors 50.
    const double share = session > 0 && processors > 0 ? total / 10.0 / session / static_cast<double>(processors) : 0;
    std::printf("Runtime: CPU time by thread: session %.0f s, %zu live threads, %.0f s CPU (%.0f%% of %ld hardware "
                "threads)\n",
                session, count, total / 1000.0, share, processors);
    // The rows are sorted, so these are the 15 busiest threads; the totals above cover every row.
    for (std::size_t i = 0; i < count && i < 15; ++i) {
        std::printf("Runtime:   %-24s %9.0f ms (%5.1f%% of one thread)\n", rows[i].name, rows[i].milliseconds,
                    session > 0 ? rows[i].milliseconds / 10.0 / session : 0.0);
    }
    std::printf("Runtime: yields guest=%llu, zero sleeps=%llu\n",
                static_cast<unsigned long long>(guest_yields.load()),
                static_cast<unsigned long long>(guest_zero_sleeps.load()));
}

} // extern "C"
