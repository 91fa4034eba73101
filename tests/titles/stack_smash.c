/*
 * Fills 64 bytes from the start of a 16-byte stack buffer, running over victim's own frame;
 * exit(0) is reached only if victim returns.
 */
#include "title.h"

static void __attribute__((noinline)) overrun(volatile char* buffer, int length) {
    for (int i = 0; i < length; ++i) {
        buffer[i] = 0x41;
    }
}

static int __attribute__((noinline)) victim(int length) {
    volatile char buffer[16];
    overrun(buffer, length);
    return buffer[0];
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    victim(64);
    exit(0);
}
