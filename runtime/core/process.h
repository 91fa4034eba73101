#pragma once

// Process services the game's code needs from the runtime itself: capabilities, the stack
// guard, process parameters, module TLS, exit handlers, static-initialisation guards, counted
// memory functions and the runtime report.

#include <cstddef>

#include "common/types.h"

extern u64 capabilities;
extern u64 stack_canary;

extern "C" {
void runtime_start(u64 caps);
void runtime_set_procparam(void* address);
void runtime_set_module_tls(u64 id, void* tls_template, u64 filesz, u64 memsz);
void runtime_set_libc_tls(void* tls_template, u64 filesz, u64 memsz);
void* runtime_application_heap_api();
void runtime_set_stack_failure_hook();
void runtime_set_report_hook(void (*hook)());
// Runs on the game's exit after the report, before the process's exit handlers.
void runtime_set_exit_hook(void (*hook)());
void runtime_report();
void runtime_finalize(void* dso);
}

// Bound to the game's imports.
void init_env();
int guest_atexit(void (*function)());
int guest_cxa_atexit(void (*function)(void*), void* argument, void* dso);
[[noreturn]] void guest_libc_exit(int status);
void guest_finalize(void* dso);
int guard_acquire(u64* guard);
void guard_release(u64* guard);
int guard_abort(u64* guard);
[[noreturn]] void stack_fail();
void* guest_memset(void* dst, int value, std::size_t size);
void* guest_memcpy(void* dst, const void* src, std::size_t size);
void* guest_memmove(void* dst, const void* src, std::size_t size);
int guest_memcmp(const void* a, const void* b, std::size_t size);
std::size_t guest_strlen(const char* text);
struct TlsIndex {
    u64 module;
    u64 offset;
};
void* guest_tls_get_addr(const TlsIndex* index);
// The calling thread's TLS block of a loaded module (in the low heap) when it holds address.
bool module_tls_holding(u64 address, u64* start, u64* end);
// Frees the calling thread's TLS blocks of loaded modules; for a thread at its end.
void module_tls_release();
void* guest_procparam();
void guest_set_heap_api(void* api);
void guest_exit();

// Bound through the kernel family's table.
[[noreturn]] void raise_exception(u32 code, u64 argument);
[[noreturn]] void unwind_resume();

// The three data imports the runtime provides.
void* process_stack_guard_address();
void* process_need_libc_internal_address();
void* process_progname_address();
