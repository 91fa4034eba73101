/*
 * Declares the semaphore, event-flag and reader-writer lock calls with their resolvers and
 * reports. Semaphores are named by a u32 id, event flags by a pointer to the record, and
 * reader-writer locks by the address of the variable that holds the record's pointer. Semaphore
 * and flag waits take a pointer to a u32 timeout, while the timed lock calls take a timespec.
 */
#pragma once

#include <ctime>

#include "common/types.h"

// Only pointers to these two appear below, so the declarations suffice without their layouts.
struct EventFlag;
struct RwLock;

namespace sema {
s32 sem_create(u32* out_id, const char* name, u32 attribute, s32 initial, s32 maximum, const void* options);
s32 sem_wait(u32 id, s32 need, u32* timeout);
s32 sem_signal(u32 id, s32 count);
s32 sem_poll(u32 id, s32 count);
s32 sem_cancel(u32 id, s32 new_count, s32* out_waiters);
s32 sem_delete(u32 id);
} // namespace sema

// Event-flag entry points; the offline family's table lists them.
namespace evf {
s32 evf_create(EventFlag** out, const char* name, u32 attribute, u64 pattern, const void* options);
s32 evf_delete(EventFlag* flag);
s32 evf_set(EventFlag* flag, u64 bits);
s32 evf_wait(EventFlag* flag, u64 bits, u32 mode, u64* out_pattern, u32* timeout);
s32 evf_poll(EventFlag* flag, u64 bits, u32 mode, u64* out_pattern);
s32 evf_clear_bits(EventFlag* flag, u64 bits);
s32 evf_cancel(EventFlag* flag, u64 pattern, s32* out_waiters);
} // namespace evf

namespace rwlock {
s32 rw_init(RwLock** out, void** attribute, const char* name);
s32 rw_destroy(RwLock** handle);
s32 rw_read(RwLock** handle);
s32 rw_write(RwLock** handle);
s32 rw_tryread(RwLock** handle);
s32 rw_trywrite(RwLock** handle);
s32 rw_unlock(RwLock** handle);
s32 rw_timedread(RwLock** handle, const timespec* deadline);
s32 rw_timedwrite(RwLock** handle, const timespec* deadline);
} // namespace rwlock

extern "C" {
void* runtime_sema_resolve(const char* import);
void* runtime_rwlock_resolve(const char* import);
u32 runtime_sema_waiters(u32 id);
void runtime_sema_report();
void runtime_rwlock_report();
}
