/*
 * Binds the boot image's imports to real addresses. link_imports writes a trap stub and sets aside
 * an inaccessible page for each import, then patches the relocation slots: the resolver's answer
 * comes first, a target inside the image second when bindings are in use, and the import's own
 * stub or page last. A call through a stub lands in unresolved, which prints a report and exits
 * with status 20. link_check_imports repeats the lookup without patching and exits with the
 * verdict. Both read loader.boot, page_size and native_bindings, so those must be filled in
 * beforehand.
 */
#include "runtime/core/linker.h"

#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "gpu/shim/velmoraportgpu.h"

#include "runtime/core/family_chain.h"
#include "runtime/core/imports.h"
#include "runtime/core/loader.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/core/process.h"

namespace {

constexpr char posix_library[] = "#libScePosix";
// sizeof counts the terminating zero, hence the minus one: 12 characters, so at[posix_length] is
// the character right after a match.
constexpr std::size_t posix_length = sizeof(posix_library) - 1;

struct CoreImport {
    const char* import;
    void* function;
};

// Scanned from the top before the family resolvers and the GPU shim, so an entry here wins over
// theirs. Keys are compared whole, library suffix included, and after the POSIX rewrite.
const CoreImport core_imports[] = {
    {"bzQExy189ZI#libc", export_fn(init_env)},
    {"8G2LB+A3rzg#libc", export_fn(guest_atexit)},
    {"tsvEmnenz48#libc", export_fn(guest_cxa_atexit)},
    {"uMei1W9uyNo#libc", export_fn(guest_libc_exit)},
    {"H2e8t5ScQGc#libc", export_fn(guest_finalize)},
    {"3GPpjQdAMTw#libc", export_fn(guard_acquire)},
    {"9rAeANT2tyE#libc", export_fn(guard_release)},
    {"2emaaluWzUw#libc", export_fn(guard_abort)},
    {"Ou3iL1abvng#libkernel", export_fn(stack_fail)},
    {"8zTFvBIAIN8#libc", export_fn(guest_memset)},
    {"Q3VBxCXhUHs#libc", export_fn(guest_memcpy)},
    {"+P6FRGH4LfA#libc", export_fn(guest_memmove)},
    {"DfivPArhucg#libc", export_fn(guest_memcmp)},
    {"j4ViWNHEgww#libc", export_fn(guest_strlen)},
    {"vNe1w4diLCs#libkernel", export_fn(guest_tls_get_addr)},
    {"959qrazPIrg#libkernel", export_fn(guest_procparam)},
    {"p5EcQeEeJAE#libkernel", export_fn(guest_set_heap_api)},
};

// Imports of the console's POSIX library are served under the kernel library's name.
const char* posix_as_kernel(const char* import, char (&buffer)[128]) {
    const char* at = std::strstr(import, posix_library);
    // The library name must end the string, otherwise the import is returned unchanged. The limit
    // of 100 keeps the rewritten name inside the buffer: 100 characters, 10 for "#libkernel" and
    // the terminator make 111 of 128.
    if (at == nullptr || at[posix_length] != '\0' || at - import > 100) {
        return import;
    }
    std::snprintf(buffer, sizeof(buffer), "%.*s#libkernel", static_cast<int>(at - import), import);
    // The result now lives in the caller's buffer and must not outlast it.
    return buffer;
}

const ImportNameEntry* find_name(const char* import) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].import, import) == 0) {
            return &import_names[i];
        }
    }
    return nullptr;
}

// Copies bytes instead of storing through a u64 pointer, so a relocation slot needs no 8-byte
// alignment.
void store64(u8* at, u64 value) {
    std::memcpy(at, &value, 8);
}

// Relies on page_size being a power of two. With 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays as
// it is.
u64 page_round(u64 value) {
    return (value + loader.page_size - 1) & ~(loader.page_size - 1);
}

} // namespace

extern "C" {

void* runtime_resolve(const char* import, int is_data) {
    // With bit 0 of capabilities clear nothing resolves here, and link_imports falls back to
    // bindings, stubs and pages.
    if ((capabilities & 1) == 0) {
        return nullptr;
    }
    char buffer[128];
    const char* name = posix_as_kernel(import, buffer);
    // Data imports are matched against these three names and return before the function tables, so
    // a data slot cannot receive a function's address.
    if (is_data) {
        if (std::strcmp(name, "f7uOxY9mM1U#libkernel") == 0) {
            return process_stack_guard_address();
        }
        if (std::strcmp(name, "ZT4ODD2Ts9o#libSceLibcInternal") == 0) {
            return process_need_libc_internal_address();
        }
        if (std::strcmp(name, "djxxOmW6-aw#libkernel") == 0) {
            return process_progname_address();
        }
        return nullptr;
    }
    for (const CoreImport& core : core_imports) {
        if (std::strcmp(name, core.import) == 0) {
            return core.function;
        }
    }
    // The resolver list ends with a null entry; the first resolver with a non-null answer decides.
    for (const FamilyResolveFn* resolve = family_resolvers; *resolve != nullptr; ++resolve) {
        if (void* found = (*resolve)(name)) {
            return found;
        }
    }
    return const_cast<void*>(velmoraportgpu_resolve(name));
}

// Works in two steps: the import string gives a readable name, and that name is searched in the
// caller's table. The import is matched as passed, without the POSIX rewrite.
void* runtime_lookup(const ExportEntry* table, std::size_t count, const char* import) {
    const ImportNameEntry* row = find_name(import);
    if (row == nullptr || row->name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, row->name) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}

const char* runtime_symbol(const char* import) {
    const ImportNameEntry* row = find_name(import);
    return row == nullptr ? nullptr : row->name;
}

const char* runtime_import_name(const char* import) {
    char buffer[128];
    const ImportNameEntry* row = find_name(posix_as_kernel(import, buffer));
    // Both results are static strings or table strings, never the local buffer, so returning them
    // is valid.
    return row == nullptr ? "name not resolved; see analysis.json import_name_hints" : row->name;
}
}

// Emits 20 bytes of x86-64 code that turn a guest call into unresolved(index, first_argument): the
// guest's first argument moves from rdi to rsi before edi is overwritten with the index. The stub
// ends in a jump, not a call, so the return address on the stack is still the guest caller's,
// which unresolved reads.
void write_trap_stub(u8* stub, u32 index) {
    const u64 target = reinterpret_cast<u64>(&unresolved);
    u8* p = stub;
    *p++ = 0x48; // mov rsi, rdi
    *p++ = 0x89;
    *p++ = 0xFE;
    *p++ = 0xBF; // mov edi, index
    std::memcpy(p, &index, 4);
    p += 4;
    *p++ = 0x48; // movabs rax, unresolved
    *p++ = 0xB8;
    std::memcpy(p, &target, 8);
    p += 8;
    *p++ = 0xFF; // jmp rax
    *p++ = 0xE0;
    std::memset(p, 0, trap_stub_size - static_cast<u64>(p - stub));
}

const char* link_imports() {
    BootImage* b = &loader.boot;
    // One spare stub keeps the size above zero for an image without imports. With 200 imports, 201
    // * 32 = 6432 bytes, which is 8192 with 4 KiB pages.
    loader.stub_size = page_round(b->import_count * trap_stub_size + trap_stub_size);
    loader.stubs = static_cast<u8*>(boot_allocate(loader.stub_size));
    if (loader.stubs == nullptr) {
        return "mmap failed";
    }
    for (u64 i = 0; i < b->import_count; ++i) {
        write_trap_stub(loader.stubs + i * trap_stub_size, static_cast<u32>(i));
    }
    // Pages are indexed by import number, so function imports own an unused one too. An unresolved
    // data access faults at an address that tells which import it was.
    const u64 pages_size = (b->import_count + 1) * loader.page_size;
    loader.data_pages = static_cast<u8*>(boot_allocate(pages_size));
    if (loader.data_pages == nullptr) {
        return "mmap failed";
    }
    if (mprotect(loader.data_pages, pages_size, PROT_NONE) != 0) {
        return "mprotect failed";
    }
    for (u64 i = 0; i < b->relocation_count; ++i) {
        const BootRelocation& r = b->relocations[i];
        u8* const at = b->image + r.offset;
        // Kind 0 refers to the image itself: target is an offset from the image base and no import
        // is looked up.
        if (r.kind == 0) {
            store64(at, reinterpret_cast<u64>(b->image) + r.target);
            continue;
        }
        const bool data = r.kind == 2;
        // The fallback value. For import 3 with 0x1000 pages and addend 0x10, data gives
        // data_pages + 0x3010, while a function gives stubs + 96 and leaves the addend out, so the
        // call enters at the stub's first byte.
        u64 value = data ? reinterpret_cast<u64>(loader.data_pages) +
                               r.target * loader.page_size + r.addend
                         : reinterpret_cast<u64>(loader.stubs) + r.target * trap_stub_size;
        if (void* found = runtime_resolve(boot_import_name(b, r.target), data ? 1 : 0)) {
            value = reinterpret_cast<u64>(found) + r.addend;
        } else if (loader.native_bindings && b->binding_kind[r.target] != 0) {
            const u64 target = b->binding_target[r.target];
            // A bound target must be of the same kind as the relocation, and the segment lookup
            // covers the bytes from target through the addend.
            if (b->binding_kind[r.target] != r.kind ||
                boot_segment_holding(b, target, r.addend + 1) == nullptr) {
                return "native export kind/range mismatch";
            }
            value = reinterpret_cast<u64>(b->image) + target + r.addend;
        }
        store64(at, value);
    }
    return nullptr;
}

void link_check_imports() {
    const BootImage* b = &loader.boot;
    auto* seen = static_cast<u8*>(velmoraport_low_calloc(b->import_count + 1, 1));
    if (seen == nullptr) {
        fail("allocation failed");
    }
    unsigned long long missing = 0;
    for (u64 i = 0; i < b->relocation_count; ++i) {
        const BootRelocation& r = b->relocations[i];
        // One byte per import marks it as handled, so an import with many relocations is reported
        // once, judged by the kind of its first one.
        if (r.kind == 0 || seen[r.target]) {
            continue;
        }
        seen[r.target] = 1;
        const char* name = boot_import_name(b, r.target);
        const bool bound = loader.native_bindings && b->binding_kind[r.target] != 0;
        if (runtime_resolve(name, r.kind == 2 ? 1 : 0) == nullptr && !bound) {
            std::printf("MISSING: %s (%s)\n", name, runtime_import_name(name));
            ++missing;
        }
    }
    std::printf("Imports: %llu missing\n", missing);
    // _exit does not flush stdio, so the report would be lost without this when output is
    // buffered.
    std::fflush(nullptr);
    _exit(missing != 0 ? 1 : 0);
}

void unresolved(u32 index, u64 first_argument) {
    // Valid because the stub jumped here: this is the address after the guest's call instruction.
    const u64 caller = reinterpret_cast<u64>(__builtin_return_address(0));
    const BootImage* b = &loader.boot;
    if (index >= b->import_count) {
        fail("bad import trap index");
    }
    const char* name = boot_import_name(b, index);
    const u64 offset = caller - reinterpret_cast<u64>(b->image);
    std::fprintf(stderr, "STOP: first unsupported Ombrel 4 import: %s (index %u)\n", name, index);
    std::fprintf(stderr, "API: %s\n", runtime_import_name(name));
    std::fprintf(stderr, "Caller return offset: 0x%lx; first argument: 0x%lx\n",
                 static_cast<unsigned long>(offset), static_cast<unsigned long>(first_argument));
    for (u64 i = 0; i < b->module_count; ++i) {
        const BootModule& m = b->modules[i];
        // Comparing the difference avoids computing base + size. For offset 0x5200 and a module at
        // 0x5000 of size 0x1000 the report says +0x200.
        if (offset >= m.base && offset - m.base < m.size) {
            std::fprintf(stderr, "Caller in linked module %llu (%s): +0x%llx\n",
                         static_cast<unsigned long long>(i), i == 0 ? "libc.prx" : "system module",
                         static_cast<unsigned long long>(offset - m.base));
        }
    }
    runtime_report();
    std::fputs(loader.entered_game
                   ? "Original guest entry instructions executed; game initialization is "
                     "incomplete.\n"
                   : "Native libc initialization is incomplete; game entry has not run.\n",
               stderr);
    std::fflush(nullptr);
    _exit(20);
}
