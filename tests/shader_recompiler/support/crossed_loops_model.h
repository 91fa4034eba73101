#pragma once

#include "common/types.h"

namespace Shader::Test {

// What the `crossed_loops` fixture computes for bounds (s0, s3, s4): three nested loops whose
// innermost exit goes back to the outermost head.
struct CrossedLoops {
    u32 hash = 1;
    u32 counts = 0; // the inner counter summed over every pass
};

inline CrossedLoops CrossedLoopsModel(u32 s0, u32 s3, u32 s4) {
    CrossedLoops result;
    u32 i = 0;
    u32 j = 0;
    u32 k = 0;
outer:
    j = 0;
    result.hash *= 3;
middle:
    k = 0;
    result.hash += j;
inner:
    ++i;
    ++k;
    result.hash = result.hash * 5 + i;
    result.counts += k;
    if (i < s0) {
        goto outer;
    }
    if (k < s3) {
        goto inner;
    }
    if (++j < s4) {
        goto middle;
    }
    return result;
}

} // namespace Shader::Test
