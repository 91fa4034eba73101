#pragma once

// What the host processor offers of the instruction sets the game's code was built for.

#include <cstddef>

#include "common/types.h"

// Rewrite mask bits of the sets the instruction rewrite can make good.
constexpr u32 isa_set_movbe = 1;
constexpr u32 isa_set_bmi1 = 2;
constexpr u32 isa_set_lzcnt = 4;
constexpr u32 isa_set_f16c = 8;

struct CpuFeatureWords {
    u64 words; // leaf 1 ECX, leaf 7 sub-leaf 0 EBX in the high half
    u32 ext;   // 0x80000001 ECX
};

CpuFeatureWords cpu_feature_words();
// Missing required sets (SSE4.2, POPCNT, AVX), listed into text; returns how many.
int cpu_missing_fatal(u64 words, u32 ext, char* text, std::size_t size);
// Missing rewritable sets, listed into text; returns their rewrite mask.
u32 cpu_missing_rewritable(u64 words, u32 ext, char* text, std::size_t size);
// The start-up check: prints the STOP line and returns 0 when a required set is missing; else
// stores the rewritable mask in the loader state and its list in text (128 bytes).
int cpu_supported(char* text);
// The names of the sets in a rewrite mask, in the order of the missing-set list.
void cpu_mask_names(u32 mask, char* text, std::size_t size);
