#include "title.h"

// A game destroys a mutex that another of its threads is locking. Each case runs a few hundred
// rounds with random pauses: a thread locks (lock, trylock or timed lock) and unlocks in a loop
// while the game destroys the mutex; timed waiters are inside their call while the owner unlocks,
// destroys and makes a new mutex in the same variable; a thread waits on a condition variable
// with the mutex the game destroys. Every answer must be one the call may give at that moment;
// exits 0, else 10 times the case plus the check that failed (a crash or a hang fails too).

#define BUSY 0x80020010
#define INVALID 0x80020016
#define TIMED_OUT 0x8002003C

typedef void* Thread;
int scePthreadCreate(Thread* thread, void* attributes, void* (*entry)(void*), void* argument,
                     const char* name);
int scePthreadJoin(Thread thread, void** value);
int scePthreadMutexInit(void* mutex, void* attribute, const char* name);
int scePthreadMutexLock(void* mutex);
int scePthreadMutexTrylock(void* mutex);
int scePthreadMutexTimedlock(void* mutex, unsigned microseconds);
int scePthreadMutexUnlock(void* mutex);
int scePthreadMutexDestroy(void* mutex);
int scePthreadCondInit(void* cond, const void* attribute, const char* name);
int scePthreadCondWait(void* cond, void* mutex);
int scePthreadCondSignal(void* cond);
int scePthreadCondDestroy(void* cond);
int sceKernelUsleep(unsigned microseconds);

static unsigned long seed = 0x9E3779B97F4A7C15ul;

static unsigned next_random(unsigned long* state) {
    unsigned long x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return (unsigned)(x >> 32);
}

// A short random pause: mostly a spin of up to a few microseconds, now and then a sleep.
static void pause_randomly(unsigned long* state) {
    const unsigned r = next_random(state);
    if ((r & 15) == 0) {
        sceKernelUsleep(r >> 28);
        return;
    }
    for (volatile unsigned i = 0; i < (r >> 20); ++i) {
    }
}

static int failed_case;
static int failed_check;

static void fail(int check) {
    if (__atomic_load_n(&failed_check, __ATOMIC_ACQUIRE) == 0) {
        __atomic_store_n(&failed_check, check, __ATOMIC_RELEASE);
    }
}

static unsigned long shared_mutex;
static unsigned long shared_cond;
static int lock_form; // 0 lock, 1 trylock, 2 timed lock
static unsigned long worker_seed;

// Locks and unlocks until the mutex is gone: a lock answers 0 or the destroyed code (and busy
// or timed out for the forms that may), an unlock of a held mutex always 0.
static void* locker(void* argument) {
    (void)argument;
    unsigned long state = worker_seed;
    for (int i = 0; i < 100000; ++i) {
        int answer;
        if (lock_form == 0) {
            answer = scePthreadMutexLock(&shared_mutex);
        } else if (lock_form == 1) {
            answer = scePthreadMutexTrylock(&shared_mutex);
        } else {
            answer = scePthreadMutexTimedlock(&shared_mutex, 200);
        }
        if ((unsigned)answer == INVALID) {
            return 0;
        }
        if (answer == 0) {
            pause_randomly(&state);
            if (scePthreadMutexUnlock(&shared_mutex) != 0) {
                fail(1);
                return 0;
            }
        } else if (!((lock_form == 1 && (unsigned)answer == BUSY) ||
                     (lock_form == 2 && (unsigned)answer == TIMED_OUT))) {
            fail(2);
            return 0;
        }
        if ((next_random(&state) & 3) == 0) {
            pause_randomly(&state);
        }
    }
    fail(3); // the destroy never came through
    return 0;
}

// Destroys the mutex while the locker runs: busy while it holds the mutex, then 0 once.
static int destroy_under_locker(int form) {
    lock_form = form;
    if (scePthreadMutexInit(&shared_mutex, 0, "raced") != 0) {
        return 4;
    }
    worker_seed = next_random(&seed) | 1ul;
    Thread thread;
    if (scePthreadCreate(&thread, 0, locker, 0, "locker") != 0) {
        return 5;
    }
    pause_randomly(&seed);
    for (;;) {
        const int answer = scePthreadMutexDestroy(&shared_mutex);
        if (answer == 0) {
            break;
        }
        if ((unsigned)answer != BUSY) {
            return 6;
        }
        pause_randomly(&seed);
    }
    if ((unsigned)scePthreadMutexLock(&shared_mutex) != INVALID) {
        return 7;
    }
    scePthreadJoin(thread, 0);
    return 0;
}

static int lock_round(void) { return destroy_under_locker(0); }
static int trylock_round(void) { return destroy_under_locker(1); }
static int timedlock_round(void) { return destroy_under_locker(2); }

// Timed waiters answer 0 (and unlock) or the destroyed code; none takes the next mutex.
static void* timed_waiter(void* argument) {
    (void)argument;
    const int answer = scePthreadMutexTimedlock(&shared_mutex, 2000000);
    if (answer == 0) {
        if (scePthreadMutexUnlock(&shared_mutex) != 0) {
            fail(1);
        }
    } else if ((unsigned)answer != INVALID) {
        fail(2);
    }
    return 0;
}

static int waiters_then_reinit_round(void) {
    if (scePthreadMutexInit(&shared_mutex, 0, "old") != 0 || scePthreadMutexLock(&shared_mutex) != 0) {
        return 4;
    }
    Thread threads[3];
    for (int i = 0; i < 3; ++i) {
        if (scePthreadCreate(&threads[i], 0, timed_waiter, 0, "waiter") != 0) {
            return 5;
        }
    }
    pause_randomly(&seed);
    if (scePthreadMutexUnlock(&shared_mutex) != 0) {
        return 6;
    }
    pause_randomly(&seed);
    for (;;) {
        const int answer = scePthreadMutexDestroy(&shared_mutex);
        if (answer == 0) {
            break;
        }
        if ((unsigned)answer != BUSY) {
            return 7;
        }
        sceKernelUsleep(10);
    }
    if (scePthreadMutexInit(&shared_mutex, 0, "new") != 0) {
        return 8;
    }
    // A waiter that started late may hold the new mutex for a moment, never for good.
    if (scePthreadMutexTimedlock(&shared_mutex, 1000000) != 0) {
        return 9;
    }
    if (scePthreadMutexUnlock(&shared_mutex) != 0) {
        return 9;
    }
    for (int i = 0; i < 3; ++i) {
        scePthreadJoin(threads[i], 0);
    }
    if (scePthreadMutexDestroy(&shared_mutex) != 0) {
        return 9;
    }
    return 0;
}

static int waiter_awake;

static void* cond_waiter(void* argument) {
    (void)argument;
    if (scePthreadMutexLock(&shared_mutex) != 0) {
        fail(1);
        return 0;
    }
    __atomic_store_n(&waiter_awake, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&waiter_awake, __ATOMIC_ACQUIRE) == 1) {
        if (scePthreadCondWait(&shared_cond, &shared_mutex) != 0) {
            fail(2);
            break;
        }
    }
    if (scePthreadMutexUnlock(&shared_mutex) != 0) {
        fail(3);
    }
    return 0;
}

// A destroy of the mutex a thread waits with answers busy; once the waiter is out, 0.
static int cond_wait_round(void) {
    if (scePthreadMutexInit(&shared_mutex, 0, "m") != 0 || scePthreadCondInit(&shared_cond, 0, "c") != 0) {
        return 4;
    }
    __atomic_store_n(&waiter_awake, 0, __ATOMIC_RELEASE);
    Thread thread;
    if (scePthreadCreate(&thread, 0, cond_waiter, 0, "waiter") != 0) {
        return 5;
    }
    while (__atomic_load_n(&waiter_awake, __ATOMIC_ACQUIRE) == 0) {
        sceKernelUsleep(1);
    }
    pause_randomly(&seed);
    if ((unsigned)scePthreadMutexDestroy(&shared_mutex) != BUSY) {
        return 6;
    }
    scePthreadMutexLock(&shared_mutex);
    __atomic_store_n(&waiter_awake, 2, __ATOMIC_RELEASE);
    scePthreadCondSignal(&shared_cond);
    scePthreadMutexUnlock(&shared_mutex);
    scePthreadJoin(thread, 0);
    if (scePthreadMutexDestroy(&shared_mutex) != 0 || scePthreadCondDestroy(&shared_cond) != 0) {
        return 7;
    }
    return 0;
}

static const struct {
    int (*round)(void);
    int rounds;
} cases[] = {
    {lock_round, 300},
    {trylock_round, 300},
    {timedlock_round, 300},
    {waiters_then_reinit_round, 150},
    {cond_wait_round, 150},
};

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    for (int c = 0; c < (int)(sizeof(cases) / sizeof(cases[0])); ++c) {
        failed_case = c + 1;
        for (int round = 0; round < cases[c].rounds; ++round) {
            const int answer = cases[c].round();
            const int check = answer != 0 ? answer : __atomic_load_n(&failed_check, __ATOMIC_ACQUIRE);
            if (check != 0) {
                exit(10 * failed_case + check);
            }
        }
    }
    exit(0);
}
