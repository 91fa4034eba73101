#include "title.h"

// Thread-local variables reached through __tls_get_addr: the title's TLS is its linked module's.

__thread int initialised = 7;
__thread long table[4] = {1, 2, 3, 4};
__thread int zeroed[32];
static __thread int counter;

int module_start(void) {
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    // No process-parameter block in this title.
    if (sceKernelGetProcParam() != NULL) {
        exit(5);
    }
    for (int i = 0; i < 32; ++i) {
        if (zeroed[i] != 0) {
            exit(2);
        }
    }
    if (initialised != 7 || table[3] != 4) {
        exit(3);
    }
    counter += 5;
    counter += 5;
    table[0] = counter;
    if (table[0] != 10) {
        exit(4);
    }
    exit(initialised + (int)table[0] + (int)table[1]);
}
