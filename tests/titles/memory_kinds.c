#include "gpu_title.h"
#undef NID_ROWS // the equeue header's own list follows
#include "tests/equeue_nids.h"

// Calls of both libraries handed each kind of memory a game has, from a thread the title creates:
// flexible memory, direct memory with each protection, a buffer on the thread's stack, a page
// protected to none, the top of the thread's stack mapping (where the host keeps the thread's
// own data), a record of the runtime's behind one of the game's handles, and the end of the
// address space. A call writes only where the CPU may write, and answers its fault code
// elsewhere; a text it cannot read is empty. Then a stub file read into a page the game may only
// read, and a display buffer whose height alone is out of range. Exits 0 when every cell got its
// answer and the mutex behind the record still works, else with 1 + 16 * row + column of the first
// cell that did not, 240 + the number of a named check, or 200 + the set-up step.

#define CODE(value) ((long)(int)(value))
#define KERNEL_FAULT CODE(0x8002000Eu)
#define VO_INVALID_VALUE CODE(0x80290001u)
#define VO_INVALID_ADDRESS CODE(0x80290002u)
#define RTC_NULL CODE(0x80B50002u)
#define RTC_PARSE CODE(0x80B50007u)
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define USER_EVENT 7
#define KIND_BYTES 0x10000
#define CELL_OFFSET 0x100

typedef void* Thread;

int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelMprotect(const void* address, unsigned long length, int protection);
int sceKernelDeleteEqueue(long handle);
int sceKernelAddUserEvent(long handle, int id) IMPORT_sceKernelAddUserEvent;
int sceKernelTriggerUserEvent(long handle, int id, void* udata) IMPORT_sceKernelTriggerUserEvent;
int sceKernelClockGettime(int clock, void* time);
int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelPread(int fd, void* buffer, unsigned long size, long offset);
int sceRtcGetCurrentTick(unsigned long* tick);
int sceRtcParseRFC3339(unsigned long* tick, const char* text);
int sceVideoOutGetFlipStatus(int handle, void* status);
int scePthreadCreate(Thread* thread, void* attributes, void* (*entry)(void*), void* argument,
                     const char* name);
int scePthreadJoin(Thread thread, void** value);
int scePthreadMutexInit(void* mutex, void* attribute, const char* name);
int scePthreadMutexLock(void* mutex);
int scePthreadMutexUnlock(void* mutex);
int* __error(void);

enum Kind {
    FLEXIBLE,
    DIRECT_13,
    DIRECT_33,
    DIRECT_30,
    DIRECT_31,
    DIRECT_11,
    DIRECT_10,
    STACK,
    PROTECTED_NONE,
    STACK_TOP,
    RUNTIME_RECORD,
    ADDRESS_END,
    KINDS
};

// Where the CPU may write: the answer of a call that writes there is its own, elsewhere its fault.
static const int cpu_writes[KINDS] = {1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
// Direct memory protections of the DIRECT_ kinds.
static const int protections[KINDS] = {0, 0x13, 0x33, 0x30, 0x31, 0x11, 0x10};

static const char rfc3339[] = "2026-12-29T03:00:00Z";
static long queue;
static int port;
static int image_fd;
static int stub_fd;
static unsigned long mutex;

static long draw_writer(char* at) { return sceGnmDrawIndexAuto((unsigned*)at, 7, 3, 0); }
static long create_queue(char* at) {
    const int answer = sceKernelCreateEqueue((long*)at, "memory_kinds");
    if (answer == 0) {
        sceKernelDeleteEqueue(*(long*)at);
    }
    return answer;
}
static long wait_queue(char* at) {
    int count = 0;
    unsigned poll = 0;
    if (sceKernelTriggerUserEvent(queue, USER_EVENT, 0) != 0) {
        return 1;
    }
    const int answer = sceKernelWaitEqueue(queue, (struct Event*)at, 1, &count, &poll);
    return answer == 0 && count != 1 ? 2 : answer;
}
static long flip_status(char* at) { return sceVideoOutGetFlipStatus(port, at); }
static long clock_time(char* at) { return sceKernelClockGettime(0, at); }
static long rtc_tick(char* at) { return sceRtcGetCurrentTick((unsigned long*)at); }
static long file_read(char* at) { return sceKernelPread(image_fd, at, 16, 0); }
static long stub_read(char* at) { return sceKernelPread(stub_fd, at, 8, 0); }
static long parse_text(char* at) {
    unsigned long tick = 0;
    return sceRtcParseRFC3339(&tick, at);
}

struct Row {
    long (*call)(char* at);
    long answer; // where the CPU may use the memory
    long fault;  // elsewhere
    int text;    // reads a text, put there first where the CPU may write
};

static const struct Row rows[] = {
    {draw_writer, 0, -1, 0},
    {create_queue, 0, KERNEL_FAULT, 0},
    {wait_queue, 0, KERNEL_FAULT, 0},
    {flip_status, 0, VO_INVALID_ADDRESS, 0},
    {clock_time, 0, KERNEL_FAULT, 0},
    {rtc_tick, 0, RTC_NULL, 0},
    {file_read, 16, KERNEL_FAULT, 0},
    {stub_read, 8, KERNEL_FAULT, 0},
    {parse_text, 0, RTC_PARSE, 1},
};

static char* kinds[KINDS];

static void ready(int ok, int step) {
    if (!ok) {
        exit(200 + step);
    }
}

static void cells(void) {
    char buffer[256];
    kinds[STACK] = buffer;
    // The runtime's thread-local errno lies in the host's static TLS, at the top of the mapping.
    kinds[STACK_TOP] = (char*)__error();
    for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); ++r) {
        for (int k = 0; k < KINDS; ++k) {
            char* at = kinds[k];
            if (rows[r].text && cpu_writes[k]) {
                memcpy(at, rfc3339, sizeof(rfc3339));
            }
            const long answer = rows[r].call(at);
            const long wanted = cpu_writes[k] ? rows[r].answer : rows[r].fault;
            if (answer != wanted && (long)(int)answer != wanted) {
                exit(1 + 16 * (int)r + k);
            }
        }
    }
}

static void* cells_thread(void* argument) {
    (void)argument;
    cells();
    return 0;
}

static void named(int ok, int number) {
    if (!ok) {
        exit(240 + number);
    }
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    void* flexible = 0;
    ready(sceKernelMapFlexibleMemory(&flexible, KIND_BYTES, 3, 0) == 0, 1);
    kinds[FLEXIBLE] = (char*)flexible + CELL_OFFSET;
    for (int k = DIRECT_13; k <= DIRECT_10; ++k) {
        long offset = 0;
        void* address = 0;
        ready(sceKernelAllocateDirectMemory(0, 0x7FFFFFFFFFFFL, KIND_BYTES, 0x10000, 0,
                                           &offset) == 0 &&
                  sceKernelMapDirectMemory(&address, KIND_BYTES, protections[k], 0, offset,
                                           0x10000) == 0,
              2);
        kinds[k] = (char*)address + CELL_OFFSET;
    }
    void* none = 0;
    ready(sceKernelMapFlexibleMemory(&none, KIND_BYTES, 3, 0) == 0 &&
              sceKernelMprotect(none, KIND_BYTES, 0) == 0,
          3);
    kinds[PROTECTED_NONE] = (char*)none + CELL_OFFSET;
    ready(scePthreadMutexInit(&mutex, 0, "record") == 0, 4);
    kinds[RUNTIME_RECORD] = (char*)mutex;
    kinds[ADDRESS_END] = (char*)(~0UL - 7);
    ready(sceKernelCreateEqueue(&queue, "kinds") == 0 &&
              sceKernelAddUserEvent(queue, USER_EVENT) == 0,
          5);
    port = sceVideoOutOpen(0, 0, 0, 0);
    ready(port == 1, 6);
    image_fd = sceKernelOpen("/app0/memory_kinds.bin", 0, 0);
    stub_fd = sceKernelOpen("/app0/missing_ex.arc", 0, 0);
    ready(image_fd >= 0 && stub_fd >= 0, 7);

    Thread thread = 0;
    ready(scePthreadCreate(&thread, 0, cells_thread, 0, "cells") == 0, 8);
    ready(scePthreadJoin(thread, 0) == 0, 9);

    // The record the cells were refused is still a working mutex.
    named(scePthreadMutexLock(&mutex) == 0 && scePthreadMutexUnlock(&mutex) == 0, 1);
    // A stub file is not read into memory the game may only read.
    named(sceKernelPread(stub_fd, kinds[DIRECT_11], 8, 0) == KERNEL_FAULT, 2);
    // A display buffer whose height alone is out of range: 1 x 16385 pixels fit its memory.
    long offset = 0;
    void* display = 0;
    ready(sceKernelAllocateDirectMemory(0, 0x7FFFFFFFFFFFL, 0x20000, 0x10000, 0, &offset) == 0 &&
              sceKernelMapDirectMemory(&display, 0x20000, 0x33, 0, offset, 0x10000) == 0,
          10);
    struct BufferAttribute tall;
    sceVideoOutSetBufferAttribute(&tall, PIXEL_FORMAT_A8R8G8B8_SRGB, 1, 0, 1, 16385, 1);
    void* const addresses[1] = {display};
    named(sceVideoOutRegisterBuffers(port, 0, addresses, 1, &tall) == VO_INVALID_VALUE, 3);
    exit(0);
}
