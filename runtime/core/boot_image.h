#pragma once

#include <atomic>

// Reader of the prepared boot image ("Q7PROBE1" to "Q7PROBE5"). Every check happens while
// reading; code after the reader trusts the record.

#include <cstdio>

#include "common/types.h"

struct BootSegment {
    u64 offset;
    u64 size;
    u64 flags; // ELF program-header flags: 1 execute, 2 write, 4 read
};

struct BootRelocation {
    u64 offset;
    u64 kind; // 0 image + target, 1 function import, 2 data import + addend
    u64 target;
    u64 addend;
};

struct BootModule {
    u64 base;
    u64 size;
    u64 init;
    u64 tls_template;
    u64 tls_memsz;
    u64 tls_filesz;
    u64 tls_id;
};

constexpr u64 boot_max_image_size = 0x20000000;
constexpr u64 boot_max_segments = 64;
constexpr u64 boot_max_relocations = 1000000;
constexpr u64 boot_max_imports = 100000;
constexpr u64 boot_max_modules = 16;
constexpr u64 boot_import_name_size = 128;
constexpr u64 segment_execute = 1;
constexpr u64 segment_write = 2;
constexpr u64 segment_read = 4;

struct BootImage {
    u32 version;
    u64 image_size;
    u64 entry;
    u64 segment_count;
    u64 relocation_count;
    u64 import_count;
    u64 capabilities;
    u64 procparam;
    u64 tls_template;
    u64 tls_filesz;
    u64 tls_memsz;
    u64 tls_align;
    u64 module_count;
    BootModule modules[boot_max_modules];
    u64 binding_count;
    u64* binding_target; // per import
    u8* binding_kind;    // per import: 0 unbound, 1 function, 2 data
    BootSegment* segments;
    BootRelocation* relocations;
    char* names; // import_count fields of boot_import_name_size bytes
    u8* image;   // host base once placed
    u64 mapped_size;
};

// Each returns null on success or the loader failure's message.
const char* boot_read_header(std::FILE* file, BootImage* boot);
const char* boot_read_tables(std::FILE* file, BootImage* boot, u64 page_size);
// Maps page-rounded image plus stub_area_size bytes and reads the image, which must end the file.
const char* boot_place(std::FILE* file, BootImage* boot, u64 page_size, u64 stub_area_size);
// Frees the tables and unmaps the image.
void boot_release(BootImage* boot);

const char* boot_import_name(const BootImage* boot, u64 index);
// The segment that holds [offset, offset + length), or null.
const BootSegment* boot_segment_holding(const BootImage* boot, u64 offset, u64 length);

// Loader memory: a low mapping, else anywhere; zeroed, read and write. Null on failure.
void* boot_allocate(u64 size);
int boot_host_protection(u64 flags);

// Points the game's thread-pointer loads at the host slot that holds the guest TCB.
u64 boot_patch_tcb_loads(BootImage* boot, u32 tcb_offset);
// Final protections: stubs read+execute, gaps inaccessible, each segment its own flags.
const char* boot_protect(BootImage* boot, u64 page_size, void* stubs, u64 stub_size);
// The protection the image's pages have once boot_protect gave them, safe on any thread: true,
// the run of pages around address that share it and its segment flags (0 where no segment is);
// false outside the image, before boot_protect and after boot_release.
bool boot_protection_at(u64 address, u64* start, u64* end, u64* flags);
// Odd while those protections change; moves on with every change.
extern std::atomic<u32> boot_protection_sequence;
