#pragma once

#include <functional>

#include "common/types.h"

// A small pool of worker threads for guest-memory copies, tasks and parallel loops. When it is
// off (bit 17 of the runtime's disabled-optimisations mask, or no threads) every operation does
// its work at once on the calling thread.
namespace VelmoraCopy {

struct Item {
    void (*run)(const Item& item);
    void* owner;
    u64 guest_address;
    u8* host_pointer;
    u64 size;
    void* buffer;
};

bool Enabled();
// Makes the pool now if it was not made yet. The pool is a function-local static destroyed at
// exit in reverse order of making: a teardown registered with atexit after this call runs while
// the pool still exists.
void Start();

// Adds the item to the calling thread's batch; a batch of 256 items or 512 KiB goes to the pool
// as one task. Items left in the batch of a thread that ends are handed to the pool then.
void QueueCopy(const Item& item);
void FlushBatch();
void Async(std::function<void()> task);
// Runs the callable once everything posted before this call has finished.
void AfterCopies(std::function<void()> callback);
// Returns once all pool work the caller can see has finished; helps with queued tasks.
void WaitAsync();
void ParallelFor(u64 count, const std::function<void(u64)>& body);
u64 Yields();

// Number of workers: VELMORA_COPY_THREADS (atoi, clamped to 0..16) when set, else a quarter of
// the hardware threads, 1 to 4.
u32 ThreadCountFor(const char* setting, unsigned hardware_threads);
u32 ThreadCount();

} // namespace VelmoraCopy
