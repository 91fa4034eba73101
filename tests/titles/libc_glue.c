#include "title.h"

// Built with the stack protector reading the global guard, so every function here checks it.

static char order[8];
static int order_length;
static void* const dso = &order_length;

static void note(char c) {
    order[order_length++] = c;
}

static void handler_a(void) {
    // Registered first, so it runs last: every other handler must have run before it.
    note('a');
    if (memcmp(order, "cdba", 5) != 0) {
        exit(99);
    }
}
static void handler_b(void) {
    note('b');
}
static void handler_d(void) {
    note('d');
}
static void handler_c(void) {
    note('c');
    // Registered while the handlers run: it still runs in the same pass.
    atexit(handler_d);
}

static void cxa_handler(void* argument) {
    note(*(const char*)argument);
}

static int checks(void) {
    char buffer[64];
    char copy[64];
    if (memset(buffer, 'x', sizeof(buffer)) != buffer || buffer[0] != 'x' || buffer[63] != 'x') {
        return 2;
    }
    memcpy(copy, "hello, title", 13);
    if (strlen(copy) != 12 || memcmp(copy, "hello, title", 13) != 0) {
        return 3;
    }
    memmove(copy + 2, copy, 5);
    if (memcmp(copy, "hehellotitle", 12) != 0) {
        return 4;
    }
    // The guard is random with a zero lowest byte.
    if (__stack_chk_guard == 0 || (__stack_chk_guard & 0xFF) != 0) {
        return 5;
    }
    if (memcmp(__progname, "eboot.bin", 10) != 0) {
        return 6;
    }
    static unsigned long guard;
    if (__cxa_guard_acquire(&guard) != 1) {
        return 7;
    }
    __cxa_guard_release(&guard);
    if (__cxa_guard_acquire(&guard) != 0) {
        return 8;
    }
    // __cxa_finalize runs a module's handlers newest first.
    static const char first = '1';
    static const char second = '2';
    __cxa_atexit(cxa_handler, (void*)&first, dso);
    __cxa_atexit(cxa_handler, (void*)&second, dso);
    __cxa_finalize(dso);
    if (order_length != 2 || order[0] != '2' || order[1] != '1') {
        return 9;
    }
    order_length = 0;
    if (atexit(NULL) != -1) {
        return 10;
    }
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    _init_env();
    atexit(handler_a);
    atexit(handler_b);
    atexit(handler_c);
    int verdict = checks();
    exit_callback();
    exit(verdict);
}
