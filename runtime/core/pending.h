#pragma once

// Stand-ins for the guest thread services until that family lands (runtime/core/thread.h).
// Nothing else belongs here.

#include "common/types.h"

extern "C" {
u32 runtime_thread_tcb_offset();
void runtime_thread_attach_main();
void runtime_set_main_tls(void* tls_template, u64 filesz, u64 memsz, u64 align);
}
