#include "gpu_title.h"
#undef NID_ROWS // the equeue header's own list follows
#include "tests/equeue_nids.h"

// One thread unmaps and maps again, and protects to none and back, a page in a loop while
// another hands that page to calls of both libraries: a clock call, a file read, a semaphore wait
// whose timeout is there, the join of a thread whose value goes there, an event-flag wait whose
// pattern goes there, an event-queue wait with a triggered event, a video-out status, a draw
// written into a command buffer there and a shader record read from there. Each call answers
// either as it answers for memory that is there or its fault code; none ends the process. Exits 0
// after every round, else with the number of the call whose answer was neither (1 to 9), or 200 +
// the set-up step.

#define CODE(value) ((long)(int)(value))
#define KERNEL_FAULT CODE(0x8002000Eu)
#define KERNEL_TIMED_OUT CODE(0x8002003Cu)
#define VO_INVALID_ADDRESS CODE(0x80290002u)
#define MAP_FIXED 0x10
#define PAGE_BYTES 0x4000
#define ROUNDS 300
#define USER_EVENT 9

typedef void* Thread;

int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelMunmap(void* address, unsigned long length);
int sceKernelMprotect(const void* address, unsigned long length, int protection);
int sceKernelAddUserEvent(long handle, int id) IMPORT_sceKernelAddUserEvent;
int sceKernelTriggerUserEvent(long handle, int id, void* udata) IMPORT_sceKernelTriggerUserEvent;
int sceKernelClockGettime(int clock, void* time);
int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelPread(int fd, void* buffer, unsigned long size, long offset);
int sceKernelCreateSema(unsigned* id, const char* name, unsigned attribute, int initial,
                        int maximum, const void* options);
int sceKernelWaitSema(unsigned id, int need, unsigned* timeout);
int sceKernelCreateEventFlag(void** flag, const char* name, unsigned attribute,
                             unsigned long pattern, const void* options);
int sceKernelWaitEventFlag(void* flag, unsigned long bits, unsigned mode, unsigned long* pattern,
                           unsigned* timeout);
int sceVideoOutGetFlipStatus(int handle, void* status);
int scePthreadCreate(Thread* thread, void* attributes, void* (*entry)(void*), void* argument,
                     const char* name);
int scePthreadJoin(Thread thread, void** value);
int sceKernelUsleep(unsigned microseconds);

static char* page;
static volatile int done;
static long queue;
static int port;
static int image_fd;
static unsigned semaphore;
static void* flag;
static unsigned commands[32];

static void ready(int ok, int step) {
    if (!ok) {
        exit(200 + step);
    }
}

static void answered(long answer, long present, long fault, int call) {
    if (answer != present && answer != fault && (long)(int)answer != present &&
        (long)(int)answer != fault) {
        exit(call);
    }
}

static void* briefly(void* argument) {
    sceKernelUsleep(50);
    return argument;
}

static void* caller(void* argument) {
    (void)argument;
    for (int round = 0; round < ROUNDS; ++round) {
        answered(sceKernelClockGettime(0, page + 0x100), 0, KERNEL_FAULT, 1);
        answered(sceKernelPread(image_fd, page + 0x200, 16, 0), 16, KERNEL_FAULT, 2);
        answered(sceKernelWaitSema(semaphore, 1, (unsigned*)(page + 0x300)), KERNEL_TIMED_OUT,
                 KERNEL_FAULT, 3);
        Thread thread = 0;
        if (scePthreadCreate(&thread, 0, briefly, page, "briefly") != 0) {
            exit(7);
        }
        const long joined = scePthreadJoin(thread, (void**)(page + 0x400));
        if (joined != 0) {
            answered(joined, 0, KERNEL_FAULT, 4);
            scePthreadJoin(thread, 0); // refused at entry: the thread is still there
        }
        int count = 0;
        unsigned poll = 0;
        sceKernelTriggerUserEvent(queue, USER_EVENT, 0);
        answered(sceKernelWaitEqueue(queue, (struct Event*)(page + 0x500), 1, &count, &poll), 0,
                 KERNEL_FAULT, 5);
        answered(sceVideoOutGetFlipStatus(port, page + 0x600), 0, VO_INVALID_ADDRESS, 6);
        answered(sceKernelWaitEventFlag(flag, 1, 1, (unsigned long*)(page + 0x700), 0), 0,
                 KERNEL_FAULT, 7);
        for (int draw = 0; draw < 64; ++draw) {
            answered(sceGnmDrawIndexAuto((unsigned*)(page + 0x800) + draw * 8, 7, 3, 0), 0, -1, 8);
            answered(sceGnmSetVsShader(commands, 29, (const unsigned*)(page + 0xA00), 0), 0, -1, 9);
        }
    }
    done = 1;
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    void* address = 0;
    ready(sceKernelMapFlexibleMemory(&address, PAGE_BYTES, 3, 0) == 0, 1);
    page = address;
    ready(sceKernelCreateEqueue(&queue, "vanishing") == 0 &&
              sceKernelAddUserEvent(queue, USER_EVENT) == 0,
          2);
    port = sceVideoOutOpen(0, 0, 0, 0);
    ready(port == 1, 3);
    image_fd = sceKernelOpen("/app0/vanishing_outputs.bin", 0, 0);
    ready(image_fd >= 0, 4);
    ready(sceKernelCreateSema(&semaphore, "vanishing", 0, 0, 1, 0) == 0 &&
              sceKernelCreateEventFlag(&flag, "vanishing", 0x20, 1, 0) == 0,
          5);

    Thread thread = 0;
    ready(scePthreadCreate(&thread, 0, caller, 0, "caller") == 0, 6);
    while (!done) {
        void* again = page;
        ready(sceKernelMunmap(page, PAGE_BYTES) == 0, 7);
        ready(sceKernelMapFlexibleMemory(&again, PAGE_BYTES, 3, MAP_FIXED) == 0 && again == page,
              8);
        ready(sceKernelMprotect(page, PAGE_BYTES, 0) == 0, 9);
        ready(sceKernelMprotect(page, PAGE_BYTES, 3) == 0, 10);
    }
    ready(scePthreadJoin(thread, 0) == 0, 11);
    exit(0);
}
