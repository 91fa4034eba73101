#pragma once

// Pictures drawn by Mesa's software OpenGL compared with their golden copies. llvmpipe rounds
// blended edges and sampled glyphs a little differently on each processor model (a channel off
// by one on a few hundred pixels), so a channel may differ by a little; a pixel beyond that
// counts unless it is a lone flip to a colour its neighbourhood in the golden holds. A control
// moved by one pixel or a changed or missing glyph leaves runs of such pixels, not lone ones.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/support/png_file.h"

namespace TestSupport {

// How far a channel may differ, and how many pixels may differ beyond it.
inline constexpr int pictureChannelTolerance = 16;
inline constexpr std::size_t pictureDifferingAllowed = 4;

// The pixels of `seen` that differ from `golden`; pictures of different sizes differ in all.
inline std::size_t differingPixels(const PngImage& golden, const PngImage& seen) {
    if (golden.width != seen.width || golden.height != seen.height ||
        golden.rgba.size() != static_cast<std::size_t>(golden.width) * golden.height * 4 ||
        seen.rgba.size() != golden.rgba.size()) {
        return std::max(golden.rgba.size(), seen.rgba.size()) / 4;
    }
    const int width = golden.width;
    const int height = golden.height;
    const auto pixel = [width](const PngImage& image, int x, int y) {
        return image.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    };
    const auto close = [](const std::uint8_t* a, const std::uint8_t* b) {
        for (int c = 0; c < 4; ++c) {
            if (std::abs(a[c] - b[c]) > pictureChannelTolerance) {
                return false;
            }
        }
        return true;
    };
    const auto differs = [&](int x, int y) {
        return !close(pixel(golden, x, y), pixel(seen, x, y));
    };
    // Calls `visit` for the neighbours of (x, y) inside the picture until it returns true.
    const auto anyNeighbour = [&](int x, int y, const auto& visit) {
        for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
            for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                if ((nx != x || ny != y) && visit(nx, ny)) {
                    return true;
                }
            }
        }
        return false;
    };
    std::size_t count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!differs(x, y)) {
                continue;
            }
            const std::uint8_t* seenPixel = pixel(seen, x, y);
            const bool held = anyNeighbour(
                x, y, [&](int nx, int ny) { return close(pixel(golden, nx, ny), seenPixel); });
            const bool lone = !anyNeighbour(x, y, differs);
            if (!held || !lone) {
                ++count;
            }
        }
    }
    return count;
}

} // namespace TestSupport
