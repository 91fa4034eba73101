#include "title.h"

typedef void* GuestThreadHandle;
int scePthreadCreate(GuestThreadHandle* thread, const void* attributes, void* (*entry)(void*), void* argument,
                     const char* name);
int scePthreadJoin(GuestThreadHandle thread, void** value);
int scePthreadMutexLock(unsigned long* mutex);
int scePthreadMutexUnlock(unsigned long* mutex);
int scePthreadCondWait(unsigned long* cond, unsigned long* mutex);
int scePthreadCondBroadcast(unsigned long* cond);

#define WORKERS 4
#define ROUNDS 1000

// Static TLS: every thread starts from the image's value and keeps its own copy.
__thread int slot = 100;

static unsigned long lock;   // statically initialised: created on first lock
static unsigned long done;   // likewise
static int counter;
static int slot_sum;
static int finished;
static int failures;

// The thread pointer is read the way the console's code reads it (mov rax, fs:[0]), which the
// loader redirects to the runtime's per-thread block.
__attribute__((noinline)) static int* my_slot(void) {
    char* thread_pointer;
    long offset;
    __asm__ volatile("movq %%fs:0, %0" : "=a"(thread_pointer));
    __asm__("movq slot@gottpoff(%%rip), %0" : "=r"(offset));
    return (int*)(thread_pointer + offset);
}

static void* worker(void* argument) {
    const int index = (int)(long)argument;
    if (*my_slot() != 100) {
        __atomic_fetch_add(&failures, 1, __ATOMIC_RELAXED);
    }
    *my_slot() = index * 10;
    for (int i = 0; i < ROUNDS; ++i) {
        scePthreadMutexLock(&lock);
        counter += 1;
        scePthreadMutexUnlock(&lock);
    }
    scePthreadMutexLock(&lock);
    slot_sum += *my_slot();
    finished += 1;
    scePthreadCondBroadcast(&done);
    scePthreadMutexUnlock(&lock);
    return (void*)(long)(index + 1);
}

int module_start(void) {
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    GuestThreadHandle threads[WORKERS];
    for (int i = 0; i < WORKERS; ++i) {
        if (scePthreadCreate(&threads[i], 0, worker, (void*)(long)i, "worker") != 0) {
            exit(2);
        }
    }
    scePthreadMutexLock(&lock);
    while (finished < WORKERS) {
        if (scePthreadCondWait(&done, &lock) != 0) {
            exit(3);
        }
    }
    scePthreadMutexUnlock(&lock);
    long returned = 0;
    for (int i = 0; i < WORKERS; ++i) {
        void* value = 0;
        if (scePthreadJoin(threads[i], &value) != 0) {
            exit(4);
        }
        returned += (long)value;
    }
    if (failures != 0) {
        exit(5);
    }
    if (*my_slot() != 100) {
        exit(6);
    }
    // 40 + 60 + 10: every increment, every thread's own slot and every return value arrived.
    exit(counter / 100 + slot_sum + (int)returned);
}
