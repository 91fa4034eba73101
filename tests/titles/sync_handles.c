/*
 * Prepares live, destroyed and made-up handles, then runs a table of small functions and compares
 * each answer with its row. The functions take no arguments, so the handles they share are static,
 * and _start must fill them before the table runs. The busy case needs a second thread that is
 * really waiting, so it follows the table as a separate sequence.
 */
#include "title.h"

// A broken game's synchronisation and thread calls: handles that name no live object (a copy of
// a destroyed mutex, an event flag deleted twice, a semaphore id passed as an event flag, bytes
// that are no record), a condition variable destroyed while a thread waits on it, stack sizes and
// priorities out of range, and outputs at 0x1000, on a page the game may only read, or running
// off the end of the mapped memory. Each row is answered with its code; exits 0 when every row
// got its answer, else with the number of the first that did not (200 and more: its set-up).

#define NO_OBJECT 0x80020003
// The low byte is the plain error number the pthread_ calls return for the same fault: 0x16 is 22,
// as in the POSIX rows of the table.
#define INVALID 0x80020016
// The low byte 0x10 is 16, the answer expected from pthread_cond_destroy.
#define BUSY 0x80020010
#define FAULT 0x8002000E

typedef void* Thread;
int scePthreadCreate(Thread* thread, void* attributes, void* (*entry)(void*), void* argument,
                     const char* name);
int scePthreadJoin(Thread thread, void** value);
Thread scePthreadSelf(void);
int scePthreadSetprio(Thread thread, int priority);
int scePthreadAttrInit(void* attributes);
int scePthreadAttrDestroy(void* attributes);
int scePthreadAttrSetstacksize(void* attributes, unsigned long size);
int scePthreadAttrSetschedparam(void* attributes, const int* param);
int pthread_attr_setstacksize(void* attributes, unsigned long size);

int scePthreadMutexattrInit(void* attribute);
int scePthreadMutexattrDestroy(void* attribute);
int pthread_mutexattr_destroy(void* attribute);
int scePthreadMutexInit(void* mutex, void* attribute, const char* name);
int scePthreadMutexLock(void* mutex);
int scePthreadMutexUnlock(void* mutex);
int scePthreadMutexDestroy(void* mutex);
int pthread_mutex_lock(void* mutex);
int pthread_mutex_destroy(void* mutex);
// The asm label is the symbol this declaration links to; the C name matters only inside this
// source.
int scePthreadCondattrInit(void* attribute) __asm__("\"m5-2bsNfv7s#libkernel\"");
int scePthreadCondattrDestroy(void* attribute) __asm__("\"waPcxYiR3WA#libkernel\"");
int scePthreadCondInit(void* cond, const void* attribute, const char* name);
int scePthreadCondWait(void* cond, void* mutex);
int scePthreadCondSignal(void* cond);
int scePthreadCondBroadcast(void* cond);
int scePthreadCondDestroy(void* cond);
int pthread_cond_signal(void* cond);
int pthread_cond_destroy(void* cond);

int sceKernelCreateSema(unsigned* id, const char* name, unsigned attribute, int initial, int maximum,
                        const void* options);
int sceKernelCancelSema(unsigned id, int count, int* waiters) __asm__("\"4DM06U2BNEY#libkernel\"");
int sceKernelDeleteSema(unsigned id);
int sceKernelCreateEventFlag(void** flag, const char* name, unsigned attribute, unsigned long pattern,
                             const void* options);
int sceKernelDeleteEventFlag(void* flag);
int sceKernelSetEventFlag(void* flag, unsigned long bits);
int sceKernelWaitEventFlag(void* flag, unsigned long bits, unsigned mode, unsigned long* pattern,
                           unsigned* timeout);
int sceKernelCancelEventFlag(void* flag, unsigned long pattern, int* waiters);
int scePthreadRwlockInit(void* lock, const void* attribute, const char* name);
int scePthreadRwlockRdlock(void* lock);
int scePthreadRwlockUnlock(void* lock);
int scePthreadRwlockDestroy(void* lock);
int scePthreadRwlockTimedrdlock(void* lock, const void* deadline);

int sceKernelReserveVirtualRange(void** address, unsigned long length, int flags,
                                 unsigned long alignment);
int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);

// Passed as the address of an output or a lock. made_up[1] holds the same number, but there it is
// the value of a handle stored in readable memory.
static char* const low = (char*)0x1000;
#include "unreachable_memory.h"

static unsigned long stale_mutex;     // a copy of a destroyed mutex
// Used in two ways: &made_up[0] and &made_up[1] point to a handle word with a bad value, while
// r_made_up_flag passes the array's own address as the flag.
static unsigned long made_up[4] = {0x123456789, 0x1000, 0, 0}; // bytes that are no record
static void* stale_mutex_attribute;   // a copy of a destroyed attribute
static void* stale_cond_attribute;
static unsigned long stale_cond;
static void* deleted_flag;            // an event flag already deleted
static unsigned semaphore;            // a live semaphore's id
static void* flag;                    // a live event flag
static unsigned long attributes;      // a live thread attribute object

// The condition variable a thread is waiting on while the game destroys it.
static unsigned long waited_mutex;
static unsigned long waited_cond;
// Stored with release by the waiter while it holds waited_mutex and loaded with acquire by _start,
// so _start does not try the mutex before the waiter has it.
static int waiting;
// Guarded by waited_mutex: the waiter reads it and _start sets it with the mutex held, so a plain
// int is enough.
static int wake;

// Announces itself only after taking waited_mutex, then gives the mutex up first inside
// scePthreadCondWait. That order lets _start conclude, from getting the mutex, that the wait has
// begun.
static void* waiter(void* argument) {
    (void)argument;
    // waited_mutex is still zero and has had no init call, so this relies on a zero word being
    // accepted as a new mutex.
    scePthreadMutexLock(&waited_mutex);
    __atomic_store_n(&waiting, 1, __ATOMIC_RELEASE);
    // Testing wake in a loop sends a wake-up that came without it back to waiting.
    while (!wake) {
        scePthreadCondWait(&waited_cond, &waited_mutex);
    }
    scePthreadMutexUnlock(&waited_mutex);
    return 0;
}

static long r_lock_stale(void) { return scePthreadMutexLock(&stale_mutex); }
static long r_unlock_stale(void) { return scePthreadMutexUnlock(&stale_mutex); }
static long r_destroy_stale(void) { return scePthreadMutexDestroy(&stale_mutex); }
static long r_posix_lock_stale(void) { return pthread_mutex_lock(&stale_mutex); }
static long r_posix_destroy_stale(void) { return pthread_mutex_destroy(&stale_mutex); }
static long r_lock_made_up(void) { return scePthreadMutexLock(&made_up[0]); }
static long r_lock_small_number(void) { return scePthreadMutexLock(&made_up[1]); }
static long r_mutexattr_twice(void) { return scePthreadMutexattrDestroy(&stale_mutex_attribute); }
static long r_posix_mutexattr_twice(void) { return pthread_mutexattr_destroy(&stale_mutex_attribute); }
// The mutex word is a fresh zero, which leaves the attribute as the argument under test.
static long r_init_made_up_attribute(void) {
    unsigned long fresh = 0;
    return scePthreadMutexInit(&fresh, &made_up[0], "m");
}
static long r_condattr_twice(void) { return scePthreadCondattrDestroy(&stale_cond_attribute); }
static long r_signal_stale(void) { return scePthreadCondSignal(&stale_cond); }
static long r_destroy_stale_cond(void) { return scePthreadCondDestroy(&stale_cond); }
static long r_signal_made_up(void) { return scePthreadCondSignal(&made_up[0]); }
static long r_posix_signal_made_up(void) { return pthread_cond_signal(&made_up[0]); }
static long r_flag_deleted_twice(void) { return sceKernelDeleteEventFlag(deleted_flag); }
static long r_set_deleted_flag(void) { return sceKernelSetEventFlag(deleted_flag, 1); }
// The semaphore's 32-bit id is widened to a pointer. Pattern and timeout are null, so the handle
// is the only bad argument.
static long r_semaphore_as_flag(void) {
    return sceKernelWaitEventFlag((void*)(unsigned long)semaphore, 1, 1, 0, 0);
}
static long r_made_up_flag(void) { return sceKernelSetEventFlag(made_up, 1); }

static long r_stack_huge(void) { return scePthreadAttrSetstacksize(&attributes, 1ul << 63); }
static long r_posix_stack_huge(void) { return pthread_attr_setstacksize(&attributes, ~0ul); }
// 255 here and 768 in the next function must both be refused, so the accepted priorities can be no
// wider than 256 to 767.
static long r_priority_high(void) { return scePthreadSetprio(scePthreadSelf(), 255); }
static long r_priority_low(void) { return scePthreadSetprio(scePthreadSelf(), 768); }
// Tests the priority check on the attribute object, apart from the one for a running thread.
static long r_attr_priority(void) {
    const int priority = 100;
    return scePthreadAttrSetschedparam(&attributes, &priority);
}

static long r_semaphore_id_read_only(void) {
    return sceKernelCreateSema((unsigned*)read_only, "s", 0, 0, 1, 0);
}
// The id takes four bytes, so starting two before edge puts its first half in mapped memory and
// its second half past the end. A check of the first byte alone would miss it.
static long r_semaphore_id_edge(void) { return sceKernelCreateSema((unsigned*)(edge - 2), "s", 0, 0, 1, 0); }
// The semaphore is live, so the fault has to come from the waiters output and not from the id.
static long r_semaphore_cancel_read_only(void) {
    return sceKernelCancelSema(semaphore, 0, (int*)read_only);
}
static long r_semaphore_cancel_low(void) { return sceKernelCancelSema(semaphore, 0, (int*)low); }
static long r_flag_create_low(void) { return sceKernelCreateEventFlag((void**)low, "f", 0, 0, 0); }
static long r_flag_create_read_only(void) {
    return sceKernelCreateEventFlag((void**)read_only, "f", 0, 0, 0);
}
// A flag handle is eight bytes; from edge - 4, four of them lie past the end.
static long r_flag_create_edge(void) { return sceKernelCreateEventFlag((void**)(edge - 4), "f", 0, 0, 0); }
// The flag was created with pattern 1 and the wait asks for bit 1, so it is met at once and the
// call gets as far as the pattern output. With a null timeout, an unset bit would leave it
// blocked.
static long r_flag_wait_read_only(void) {
    return sceKernelWaitEventFlag(flag, 1, 2, (unsigned long*)read_only, 0);
}
static long r_flag_wait_edge(void) {
    return sceKernelWaitEventFlag(flag, 1, 2, (unsigned long*)(edge - 4), 0);
}
static long r_flag_cancel_read_only(void) { return sceKernelCancelEventFlag(flag, 1, (int*)read_only); }
static long r_rwlock_init_read_only(void) { return scePthreadRwlockInit(read_only, 0, "r"); }
static long r_rwlock_read_low(void) { return scePthreadRwlockRdlock(low); }
// This page can be read, unlike low, so the expected fault must come from the lock needing to
// write its word.
static long r_rwlock_read_only_zero(void) { return scePthreadRwlockRdlock(read_only); }
static long r_rwlock_unlock_low(void) { return scePthreadRwlockUnlock(low); }
static long r_rwlock_destroy_read_only(void) { return scePthreadRwlockDestroy(read_only); }
// The lock is new and free, so no waiting would be needed, yet the deadline must still be checked.
// Its second eight-byte field starts exactly at edge.
static long r_rwlock_deadline_edge(void) {
    unsigned long lock = 0;
    return scePthreadRwlockTimedrdlock(&lock, edge - 8);
}

// A failure is reported by its row's number, so a row inserted in the middle renumbers those after
// it. The sce calls answer with 0x8002 codes, the pthread_ ones with bare error numbers.
static const struct Row {
    long (*call)(void);
    long answer;
} rows[] = {
    {r_lock_stale, NO_OBJECT},
    {r_unlock_stale, NO_OBJECT},
    {r_destroy_stale, NO_OBJECT},
    {r_posix_lock_stale, 22},
    {r_posix_destroy_stale, 22},
    {r_lock_made_up, NO_OBJECT},
    {r_lock_small_number, NO_OBJECT},
    {r_mutexattr_twice, NO_OBJECT},
    {r_posix_mutexattr_twice, 22},
    {r_init_made_up_attribute, NO_OBJECT},
    {r_condattr_twice, NO_OBJECT},
    {r_signal_stale, NO_OBJECT},
    {r_destroy_stale_cond, NO_OBJECT},
    {r_signal_made_up, NO_OBJECT},
    {r_posix_signal_made_up, 22},
    {r_flag_deleted_twice, NO_OBJECT},
    {r_set_deleted_flag, NO_OBJECT},
    {r_semaphore_as_flag, NO_OBJECT},
    {r_made_up_flag, NO_OBJECT},
    {r_stack_huge, INVALID},
    {r_posix_stack_huge, 22},
    {r_priority_high, INVALID},
    {r_priority_low, INVALID},
    {r_attr_priority, INVALID},
    {r_semaphore_id_read_only, FAULT},
    {r_semaphore_id_edge, FAULT},
    {r_semaphore_cancel_read_only, FAULT},
    {r_semaphore_cancel_low, FAULT},
    {r_flag_create_low, FAULT},
    {r_flag_create_read_only, FAULT},
    {r_flag_create_edge, FAULT},
    {r_flag_wait_read_only, FAULT},
    {r_flag_wait_edge, FAULT},
    {r_flag_cancel_read_only, FAULT},
    {r_rwlock_init_read_only, FAULT},
    {r_rwlock_read_low, FAULT},
    {r_rwlock_read_only_zero, FAULT},
    {r_rwlock_unlock_low, FAULT},
    {r_rwlock_destroy_read_only, FAULT},
    {r_rwlock_deadline_edge, FAULT},
};

// The order is fixed: create, copy the handles, destroy the originals, run the table, then the
// waiting thread. The numbers given to ready tell the set-up steps apart and must stay distinct.
void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    map_unreachable_memory();

    // Every object is made before any is destroyed, so that none takes a freed one's address.
    unsigned long mutex = 0;
    void* mutex_attribute = 0;
    void* cond_attribute = 0;
    unsigned long cond = 0;
    ready(scePthreadMutexInit(&mutex, 0, "m") == 0, 4);
    ready(scePthreadMutexattrInit(&mutex_attribute) == 0, 5);
    ready(scePthreadCondattrInit(&cond_attribute) == 0, 6);
    ready(scePthreadCondInit(&cond, 0, "c") == 0, 7);
    ready(sceKernelCreateEventFlag(&deleted_flag, "gone", 0x20, 0, 0) == 0, 8);
    // The initial pattern 1 is what lets the two wait rows pass without blocking; with 0 they
    // would wait with no timeout.
    ready(sceKernelCreateEventFlag(&flag, "live", 0x20, 1, 0) == 0, 9);
    ready(sceKernelCreateSema(&semaphore, "s", 0, 0, 1, 0) == 0, 10);
    ready(scePthreadAttrInit(&attributes) == 0, 11);
    // Copied between creation and destruction: the destroy calls get the address of the originals,
    // so whatever they write there leaves the old values in the copies.
    stale_mutex = mutex;
    stale_mutex_attribute = mutex_attribute;
    stale_cond_attribute = cond_attribute;
    stale_cond = cond;
    ready(scePthreadMutexDestroy(&mutex) == 0, 12);
    ready(scePthreadMutexattrDestroy(&mutex_attribute) == 0, 13);
    ready(scePthreadCondattrDestroy(&cond_attribute) == 0, 14);
    ready(scePthreadCondDestroy(&cond) == 0, 15);
    // Deletion takes the flag by value, so deleted_flag itself keeps the old handle and needs no
    // copy.
    ready(sceKernelDeleteEventFlag(deleted_flag) == 0, 16);

    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const long answer = rows[i].call();
        // The calls return int, and a code with the top bit set becomes negative when widened:
        // 0x80020003 turns into -2147352573, while the row holds 2147614723. Going through
        // unsigned makes them equal; small answers such as 22 match directly.
        expect(answer == rows[i].answer || (long)(unsigned)answer == rows[i].answer);
    }

    // Destroyed while a thread waits on it: busy, and the waiter still wakes.
    Thread thread = 0;
    ready(scePthreadCondInit(&waited_cond, 0, "waited") == 0, 17);
    ready(scePthreadCreate(&thread, 0, waiter, 0, "waiter") == 0, 18);
    // Spins until the waiter holds waited_mutex. Locking earlier could win the mutex before the
    // waiter had started to wait, and the condition variable would then have no waiter.
    while (!__atomic_load_n(&waiting, __ATOMIC_ACQUIRE)) {
    }
    ready(scePthreadMutexLock(&waited_mutex) == 0, 19); // the waiter is inside its wait
    // Both destroy calls are made with waited_mutex held, so the waiter cannot leave its wait
    // between them.
    expect((unsigned)scePthreadCondDestroy(&waited_cond) == BUSY);
    expect(pthread_cond_destroy(&waited_cond) == 16);
    // Must be set before the mutex is released, or the woken thread would find 0 and wait again
    // with no further broadcast to come.
    wake = 1;
    expect(scePthreadCondBroadcast(&waited_cond) == 0);
    // Comes before the join: the waiter needs this mutex to return from its wait, so joining first
    // would never end.
    expect(scePthreadMutexUnlock(&waited_mutex) == 0);
    expect(scePthreadJoin(thread, 0) == 0);
    // With the waiter gone, the same condition variable must now be destroyed normally, which
    // shows that the two refusals left it intact.
    expect(scePthreadCondDestroy(&waited_cond) == 0);
    exit(0);
}
