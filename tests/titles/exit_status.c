#include "title.h"

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    // The runtime hands the entry its one argument.
    if (params->argc != 1 || params->argv[1] != NULL) {
        exit(1);
    }
    exit(42);
}
