/*
 * These stubs do nothing and report a TCB offset of zero.
 */
#include "runtime/core/pending.h"

extern "C" {

u32 runtime_thread_tcb_offset() {
    return 0;
}

void runtime_thread_attach_main() {}

void runtime_set_main_tls(void*, u64, u64, u64) {}
}
