#pragma once

#include <csetjmp>

#include "common/types.h"

using GuestEntry = void* (*)(void*);

// The attribute fields a thread record copies from a thread-attribute object.
struct ThreadFields {
    u32 magic;
    u32 detach_state;
    u32 policy;
    s32 priority;
    u64 inherit;
    u64 stack_size;
    u64 guard_size;
    u64 affinity;
};

// The runtime's record of a thread that runs game code; the game's handle is its address.
struct GuestThread {
    u64 thread_pointer; // address of the thread's GuestTcb
    void* tls_block;
    void* tls_allocation; // what holds the TLS block and the TCB, freed when the thread is gone
    u64 host; // pthread_t
    GuestEntry entry;
    void* argument;
    void* return_value;
    ThreadFields fields;
    u64 zero;
    char name[32];
    u32 detached;
    u32 exited;
    u32 join_pending;
    u32 host_owned;
    std::jmp_buf exit_point;
    GuestThread* next;
    u32 exit_point_valid;
    // The stack the runtime mapped for the thread (never unmapped), set before the record is
    // published on the stack list; zero when the host chose it. These fields stay last: a record
    // taken again by a new thread is cleared up to them.
    u64 stack_base;
    u64 stack_size;
    GuestThread* stack_next;
    // Where the game's frames end in that stack: above lie the runtime's frames and the host
    // thread's descriptor and static TLS. Zero until the thread runs.
    u64 stack_game_end;
};

// The guest's thread-attribute object.
struct ThreadAttributes {
    ThreadFields fields;
    ThreadAttributes* next;
};

// The thread control block, right after the static TLS block; its address is the thread pointer.
struct GuestTcb {
    u64 self;
    u64 dtv;
    u64 owner;
    u64 zero[29];
};
static_assert(sizeof(GuestTcb) == 256);

constexpr u32 kThreadMagic = 0x41545452;

namespace thread {
// Console codes of this family.
constexpr s32 kErrInvalid = static_cast<s32>(0x80020016);
constexpr s32 kErrNoMemory = static_cast<s32>(0x8002000C);
constexpr s32 kErrNoThread = static_cast<s32>(0x80020003);
constexpr s32 kErrDeadlock = static_cast<s32>(0x8002000B);
constexpr s32 kErrAgain = static_cast<s32>(0x80020023);

// Guest entry points (console forms return codes, POSIX forms errno values).
GuestThread* thread_self();
s32 guest_thread_create(GuestThread** out, ThreadAttributes** attributes, GuestEntry entry, void* argument,
                        const char* name);
s32 posix_create(GuestThread** out, ThreadAttributes** attributes, GuestEntry entry, void* argument);
s32 posix_create_name(GuestThread** out, ThreadAttributes** attributes, GuestEntry entry, void* argument,
                      const char* name);
s32 thread_join(GuestThread* thread, void** value);
s32 posix_join(GuestThread* thread, void** value);
s32 thread_detach(GuestThread* thread);
[[noreturn]] void thread_exit(void* value);
s32 thread_yield();
s32 thread_get_prio(GuestThread* thread, s32* priority);
s32 thread_set_prio(GuestThread* thread, s32 priority);
s32 thread_get_affinity(GuestThread* thread, u64* mask);
s32 thread_set_affinity(GuestThread* thread, u64 mask);
s32 thread_rename(GuestThread* thread, const char* name);
s32 thread_equal(GuestThread* a, GuestThread* b);

s32 attr_init(ThreadAttributes** out);
s32 attr_destroy(ThreadAttributes** attributes);
s32 attr_get(GuestThread* thread, ThreadAttributes** attributes);
s32 attr_affinity(ThreadAttributes** attributes, u64* mask);
s32 attr_set_stack(ThreadAttributes** attributes, u64 size);
s32 attr_set_detach(ThreadAttributes** attributes, s32 state);
s32 attr_set_policy(ThreadAttributes** attributes, s32 policy);
s32 attr_set_param(ThreadAttributes** attributes, const s32* param);
s32 attr_set_affinity(ThreadAttributes** attributes, u64 mask);
s32 attr_set_inherit(ThreadAttributes** attributes, s32 inherit);
s32 attr_get_detach(ThreadAttributes** attributes, s32* state);
s32 attr_get_stack(ThreadAttributes** attributes, u64* size);
s32 attr_get_param(ThreadAttributes** attributes, s32* param);
s32 attr_set_guard(ThreadAttributes** attributes, u64 size);
s32 posix_attr_init(ThreadAttributes** out);
s32 posix_attr_destroy(ThreadAttributes** attributes);
s32 posix_attr_set_detach(ThreadAttributes** attributes, s32 state);
s32 posix_attr_set_stack(ThreadAttributes** attributes, u64 size);
s32 posix_attr_set_param(ThreadAttributes** attributes, const s32* param);

s32 key_create(u32* key, void (*destructor)(void*));
s32 key_delete(u32 key);
s32 key_set(u32 key, const void* value);
void* key_get(u32 key);
s32 posix_key_create(u32* key, void (*destructor)(void*));
s32 posix_key_delete(u32 key);
s32 posix_key_set(u32 key, const void* value);
s32 thread_once(s32* control, void (*function)());
s32 posix_once(s32* control, void (*function)());

int* guest_error();
// The stack the runtime mapped for a thread that holds address, safe on any thread; the game's
// part of it is [*start, *game_end).
bool stack_holding(u64 address, u64* start, u64* end, u64* game_end);
// The game's TLS block of the calling thread (in the low heap) when it holds address.
bool tls_holding(u64 address, u64* start, u64* end);
// "scePthreadCancel" (a row of the offline family's table): cancellation is not performed.
s32 pthread_cancel_guest(GuestThread* thread);
} // namespace thread

extern "C" {
// The calling thread's record, adopting the host thread when needed.
GuestThread* runtime_thread_current();
// Adopts the calling host thread and names its record (the host name stays).
void runtime_thread_attach_host(const char* name);
// Names the calling thread's record and host thread "main".
void runtime_thread_attach_main();
// Records the stack the runtime mapped for the calling thread.
void runtime_thread_set_stack(void* base, u64 size);
void runtime_set_main_tls(const void* image, u64 file_size, u64 memory_size, u64 alignment);
// Byte offset at which gs:[offset] yields the calling guest thread's TCB address.
u32 runtime_thread_tcb_offset();
// Address of the calling thread's guest errno.
int* runtime_errno();
void runtime_thread_count_yield(int zero_sleep);
void runtime_thread_keys_cleanup();
void runtime_thread_report();
void* runtime_thread_resolve(const char* import);
}
