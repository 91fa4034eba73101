/* Faults of the game's code: argv-free, so the kind is chosen at build time (FAULT_KIND):
 * 1 writes to address 0, 2 runs a stray breakpoint, 3 hangs with a second thread, 4 overflows
 * its stack, 5 destroys its stack pointer, 6 overflows the stack of a second thread, 7 faults
 * with its frame pointer on data that looks like no frame chain, 8 reads a page it protected to
 * none. */

#include "title.h"

typedef void* GuestThreadHandle;
int scePthreadCreate(GuestThreadHandle* thread, const void* attributes, void* (*entry)(void*),
                     void* argument, const char* name);

int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelMprotect(const void* address, unsigned long length, int protection);

static volatile int forever = 1;

static void* spin(void* argument) {
    (void)argument;
    while (forever) {
    }
    return 0;
}

static int deep(int n) {
    volatile char frame[4096];
    frame[0] = (char)n;
    return deep(n + 1) + frame[0];
}

static void* overflow(void* argument) {
    (void)argument;
    deep(0);
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
#if FAULT_KIND == 1
    *(volatile int*)0 = 1;
#elif FAULT_KIND == 2
    __asm__ volatile("int3");
#elif FAULT_KIND == 4
    deep(0);
#elif FAULT_KIND == 5
    __asm__ volatile("mov $0x1234, %%rsp\n\tpush %%rax" ::: "memory");
#elif FAULT_KIND == 6
    GuestThreadHandle thread;
    scePthreadCreate(&thread, 0, overflow, 0, "deep");
    spin(0);
#elif FAULT_KIND == 7
    static unsigned long junk[8];
    for (int i = 0; i < 8; ++i) {
        junk[i] = 0x2525252525252525ul;
    }
    __asm__ volatile("mov %0, %%rbp\n\tmovl $1, 0" ::"r"(junk) : "memory");
#elif FAULT_KIND == 8
    void* page = 0;
    if (sceKernelMapFlexibleMemory(&page, 0x4000, 3, 0) != 0 || sceKernelMprotect(page, 0x4000, 0) != 0) {
        exit(2);
    }
    (void)*(volatile int*)page;
#else
    GuestThreadHandle thread;
    scePthreadCreate(&thread, 0, spin, 0, "spinner");
    spin(0);
#endif
    exit(1);
}
