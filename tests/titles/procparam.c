#include "title.h"

// A process-parameter block makes a version 5 image; its SDK version word sits at offset 16.
struct ProcessParam {
    unsigned long size;
    unsigned int magic;
    unsigned int entry_count;
    unsigned int sdk_version;
    unsigned int reserved[11];
};

const struct ProcessParam sceProcessParam = {sizeof(struct ProcessParam), 0x4942524F, 1,
                                              0x05050001, {0}};

int module_start(void) {
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    const struct ProcessParam* seen = sceKernelGetProcParam();
    exit(seen == &sceProcessParam && seen->sdk_version == 0x05050001 ? 17 : 1);
}
