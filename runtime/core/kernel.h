#pragma once

#include "common/types.h"

// Guest signal set: 128 bits.
struct GuestSigset {
    u64 bits[2];
};

namespace kernel {
s32 get_pagesize();
s32 get_pid();
s32 yield();
[[noreturn]] void hard_exit(s32 status);
s32 print_backtrace();
s32 get_argc();
const char* const* get_argv();
s32 stop_unload_module(s32 handle);
s32 module_info_from_addr(u64 address, s32 flags, void* info);
s32 kernel_mlock();
s32 elf_phdr_match_addr();
s32 is_signal_return();
void pthread_cxa_finalize();
void* guest_signal(s32 signal, void* handler);
s32 guest_sigprocmask(s32 how, const GuestSigset* set, GuestSigset* old_set);
s32 guest_sigfillset(GuestSigset* set);
s32 guest_sigemptyset(GuestSigset* set);
s32 guest_getrusage(s32 who, void* record);
s32 guest_sysctl(const s32* name, u32 name_length, void* old_value, u64* old_length, const void* new_value,
                 u64 new_length);
// Fills the buffer with host entropy in chunks of at most 256 bytes; the length or -1.
s64 compat_getrandom(void* buffer, u64 length);
} // namespace kernel

extern "C" {
// The guest's errno for a host errno value, mapped by name.
u32 runtime_guest_errno(u32 host_errno);
void* runtime_kernel_resolve(const char* import);
}

// The kernel's error code for a guest errno value (0 stays 0).
inline s32 kernel_code(int guest_errno) {
    return guest_errno == 0 ? 0 : static_cast<s32>(0x80020000u | static_cast<u32>(guest_errno));
}
