#pragma once

#include <ctime>

#include "common/types.h"

// Guest mutex and condition-variable variables hold 0 or 1 (static initialisers), 2 (a destroyed
// mutex) or the address of a host object in the low heap.
namespace mutex {
s32 attr_init(s32** attribute);
s32 attr_type(s32** attribute, s32 type);
s32 attr_protocol(s32** attribute, s32 protocol);
s32 attr_destroy(s32** attribute);
s32 mutex_init(u64* mutex, s32** attribute, const char* name);
s32 mutex_lock(u64* mutex);
s32 mutex_trylock(u64* mutex);
s32 mutex_timedlock(u64* mutex, u32 microseconds);
s32 mutex_unlock(u64* mutex);
s32 mutex_destroy(u64* mutex);
s32 posix_attr_init(s32** attribute);
s32 posix_attr_type(s32** attribute, s32 type);
s32 posix_attr_destroy(s32** attribute);
s32 posix_mutex_init(u64* mutex, s32** attribute);
s32 posix_mutex_lock(u64* mutex);
s32 posix_mutex_trylock(u64* mutex);
s32 posix_mutex_unlock(u64* mutex);
s32 posix_mutex_destroy(u64* mutex);

s32 condattr_init(u64** attribute);
s32 condattr_destroy(u64** attribute);
s32 cond_init(u64* cond, const void* attribute, const char* name);
s32 cond_wait(u64* cond, u64* mutex);
s32 cond_timedwait(u64* cond, u64* mutex, u32 microseconds);
s32 cond_signal(u64* cond);
s32 cond_broadcast(u64* cond);
s32 cond_destroy(u64* cond);
s32 posix_cond_init(u64* cond, const void* attribute);
s32 posix_cond_wait(u64* cond, u64* mutex);
s32 posix_cond_timedwait(u64* cond, u64* mutex, const timespec* deadline);
s32 posix_cond_signal(u64* cond);
s32 posix_cond_broadcast(u64* cond);
s32 posix_cond_destroy(u64* cond);

// Locks with a real-time deadline by polling at most every 100 µs; returns a host error value.
int compat_mutex_timedlock(void* host_mutex, const timespec* deadline);
} // namespace mutex

extern "C" {
void* runtime_mutex_resolve(const char* import);
void runtime_mutex_report();
}
