#pragma once

// The console entry points our test titles call. A title defines
//   void _start(struct EntryParams* params, void (*exit_callback)(void));
// and reports its verdict through exit().

#include <stddef.h>

struct EntryParams {
    unsigned long argc;
    const char* argv[2];
};

void exit(int status) __attribute__((noreturn));
int atexit(void (*function)(void));
int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
// Known to the runtime by its identifier only (quoted: the assembler reads # as a comment).
void __cxa_finalize(void* dso) __asm__("\"H2e8t5ScQGc#libc\"");
int __cxa_guard_acquire(unsigned long* guard);
void __cxa_guard_release(unsigned long* guard);
void _init_env(void);

void* memset(void* dst, int value, size_t size);
void* memcpy(void* dst, const void* src, size_t size);
void* memmove(void* dst, const void* src, size_t size);
int memcmp(const void* a, const void* b, size_t size);
size_t strlen(const char* text);

// A kernel event as the event-queue calls hand it out.
struct Event {
    unsigned long ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    unsigned long data;
    void* udata;
};

int sceKernelCreateEqueue(long* handle, const char* name);
int sceKernelWaitEqueue(long handle, struct Event* events, int capacity, int* count,
                        unsigned* timeout);

extern unsigned long __stack_chk_guard;
extern const char* __progname;
void* sceKernelGetProcParam(void);

// For titles that check a series of answers: exits with the number of the first that failed.
static int title_checks;
static inline void expect(int ok) {
    ++title_checks;
    if (!ok) {
        exit(title_checks);
    }
}
