/* Faults of the game's code: argv-free, so the kind is chosen at build time (FAULT_KIND):
 * 1 writes to address 0, 2 runs a stray breakpoint, 3 hangs with a second thread. */

#include "title.h"

typedef void* GuestThreadHandle;
int scePthreadCreate(GuestThreadHandle* thread, const void* attributes, void* (*entry)(void*),
                     void* argument, const char* name);

static volatile int forever = 1;

static void* spin(void* argument) {
    (void)argument;
    while (forever) {
    }
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
#if FAULT_KIND == 1
    *(volatile int*)0 = 1;
#elif FAULT_KIND == 2
    __asm__ volatile("int3");
#else
    GuestThreadHandle thread;
    scePthreadCreate(&thread, 0, spin, 0, "spinner");
    spin(0);
#endif
    exit(1);
}
