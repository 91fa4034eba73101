#pragma once

// Import linking: trap stubs, data-import pages, relocations and the import reports.

#include "runtime/core/boot_image.h"

constexpr u64 trap_stub_size = 32;

// Builds the trap stubs and data pages of loader.boot and applies its relocations.
const char* link_imports();
// Lists the imports that nothing provides and ends the process (status 1 when any).
[[noreturn]] void link_check_imports();
// Target of every trap stub: reports the first call of an unsupported import and ends the process.
[[noreturn]] void unresolved(u32 index, u64 first_argument);
// Writes the trap stub for an import.
void write_trap_stub(u8* stub, u32 index);
