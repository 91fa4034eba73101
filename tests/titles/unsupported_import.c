#include "title.h"

// No library of the console is called this: no resolver can know it.
int unknown_entry(unsigned long argument) __asm__("\"AAAAAAAAAAA#libSceNoSuchLibrary\"");

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    unknown_entry(0x1234);
    exit(0);
}
