#pragma once

// Stand-ins for the guest memory and thread services until those families land.
// Replaced by runtime/core/memory.h and runtime/core/thread.h; nothing else belongs here.

#include <cstddef>

#include "common/types.h"

extern "C" {
void runtime_memory_reserve();
void* runtime_low_map(u64 length, int host_prot);
u32 runtime_thread_tcb_offset();
void runtime_thread_attach_main();
void runtime_set_main_tls(void* tls_template, u64 filesz, u64 memsz, u64 align);
void* velmoraport_low_malloc(std::size_t size);
void* velmoraport_low_calloc(std::size_t count, std::size_t size);
void velmoraport_low_free(void* pointer);
}
