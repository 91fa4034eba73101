#pragma once

// The instruction rewrite: a table of the game's code sites that use instructions the host may
// lack ("Q7ISA1"), checked against the image, and patched into jumps to generated stubs or into
// breakpoints that the fault handler answers; both run the emulator.

#include <cstdio>

#include "common/types.h"

constexpr u32 isa_max_sites = 0x100000;
constexpr u64 isa_stub_slot = 256;
constexpr u8 isa_no_register = 255;

enum IsaMode : u8 {
    isa_mode_jump = 0,
    isa_mode_moved = 1,
    isa_mode_int3 = 2,
    isa_mode_refused = 3,
};

// One site record, laid out as in the file.
struct IsaSite {
    u64 site;
    u8 length;
    u8 kind;
    u8 size;
    u8 mode;
    u8 dst;
    u8 src1;
    u8 src2;
    u8 spare;
    u8 base;
    u8 index;
    u8 scale;
    u8 flags; // bit 0: the memory operand is image + displacement
    u32 unused;
    s64 disp;
    u8 bytes[15];
    u8 next_length;
    u8 next_bytes[15];
    u8 pad;
};
static_assert(sizeof(IsaSite) == 64);

struct IsaTable {
    IsaSite* sites;
    u64* counters;
    u32 count;
    u64 image_size;
    u8 digest[32];
    u8* image; // set when applied
    u8* stubs;
};

struct IsaRewriteResult {
    u32 rewritten;
    u32 jumps;
    u32 relocated;
    u32 breakpoints;
    u32 skipped;
    u32 unsupported;
};

// Register block of stubs, fault handler and emulator: flags, then the 16 general registers
// in x86 numbering.
constexpr int isa_block_words = 17;

// Opens a table file (a regular file only); null after its "ISA:" line.
std::FILE* isa_table_open(const char* path);
IsaTable* isa_table_load(const char* path);
void isa_table_free(IsaTable* table);
// 0 when the table was made for exactly these image bytes.
int isa_table_matches(const IsaTable* table, const u8* image, u64 size);
u64 isa_stub_area_size(const IsaTable* table);
void isa_rewrite_apply(IsaRewriteResult* result, IsaTable* table, u8* image, u8* stubs, u32 mask);
// The instructions of the sites in the mask that the rewrite cannot emulate, each named once in
// kind order and joined by ", ", into text.
void isa_refused_names(const IsaTable* table, u32 mask, char* text, std::size_t size);
// Emulates a breakpoint site at the trap address; 1 when handled.
int isa_rewrite_trap(IsaTable* table, u64 address, u64* block, u64* new_ip);
// Index of the site whose stub holds the address, or -1.
s64 isa_rewrite_site_of_stub(const IsaTable* table, u64 address);
void isa_rewrite_report(const IsaTable* table, std::FILE* stream);

const char* isa_kind_name(u32 kind);
u32 isa_site_set(const IsaSite* site);
u32 isa_defined_flags(u32 kind);
u64 isa_effective_length(const IsaSite* site);

extern "C" {
// Performs the site's instruction on the register block and memory. Runs between the guest's
// instructions without touching a vector register other than the instruction's own.
void isa_emulate(const IsaSite* site, u64* block);
void isa_emulate_set_image(u8* image);
}
