#pragma once

#include <vector>

#include "host_pass_fixture.h"

namespace HostPassTest {

// A CPU model of the FSR 1 shaders in single precision (they compute in half precision).
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgba> texels;

    const Rgba& At(int x, int y) const; // clamped to the edge
};

// The EASU output at one pixel, and the range of the four nearest input texels it is held in.
struct EasuPixel {
    Rgba color;
    Rgba lo;
    Rgba hi;
};
EasuPixel EasuModel(const Picture& input, u32 out_width, u32 out_height, u32 x, u32 y);
Picture EasuModel(const Picture& input, u32 out_width, u32 out_height);
Picture RcasModel(const Picture& input, float attenuation);

} // namespace HostPassTest
