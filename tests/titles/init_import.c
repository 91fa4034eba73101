#include "title.h"

// An unknown import called from the linked module's initialiser, before the game's entry.

int unknown_entry(unsigned long argument) __asm__("\"AAAAAAAAAAA#libSceNoSuchLibrary\"");

const unsigned long sceProcessParam[8] = {64};

int module_start(void) {
    const int result = unknown_entry(7);
    __asm__ volatile("" ::: "memory"); // a real call, not a tail jump: the report names the caller
    return result;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    exit(0);
}
