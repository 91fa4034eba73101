#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/picture_compare.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::differingPixels;
using TestSupport::PngImage;

// Frames of the launcher's window as the golden pictures held them (golden/) and as a build on
// another processor model drew them (other_cpu/), kept apart from the goldens in use, which
// change with the layout.
const fs::path pairs = fs::path{LAUNCHER_GOLDEN_DIR} / "anti_aliasing";
const char* const pictureNames[] = {"main_window_en", "main_window_zh_hans", "crash_sheet",
                                    "keymap_sheet_zh_hant"};

PngImage load(const fs::path& path) {
    auto image = TestSupport::readPng(path);
    EXPECT_TRUE(image.has_value()) << path;
    return image.value_or(PngImage{});
}

std::uint8_t* pixel(PngImage& image, int x, int y) {
    return image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
}

void setPixel(PngImage& image, int x, int y, std::uint8_t value) {
    std::uint8_t* p = pixel(image, x, y);
    p[0] = p[1] = p[2] = value;
    p[3] = 255;
}

// Copies the rectangle at (x, y) to (x + dx, y + dy).
void moveRect(PngImage& image, int x, int y, int width, int height, int dx, int dy) {
    PngImage source = image;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const std::uint8_t* from = pixel(source, x + column, y + row);
            std::copy(from, from + 4, pixel(image, x + column + dx, y + row + dy));
        }
    }
}

// Paints the rectangle at (x, y) in the colour of the pixel at (fromX, fromY).
void paintRect(PngImage& image, int x, int y, int width, int height, int fromX, int fromY) {
    std::uint8_t colour[4];
    std::copy_n(pixel(image, fromX, fromY), 4, colour);
    for (int row = y; row < y + height; ++row) {
        for (int column = x; column < x + width; ++column) {
            std::copy_n(colour, 4, pixel(image, column, row));
        }
    }
}

TEST(PictureCompare, PassesTheFramesAnotherProcessorDrew) {
    for (const char* name : pictureNames) {
        const std::string file = std::string{name} + ".png";
        const PngImage golden = load(pairs / "golden" / file);
        const PngImage other = load(pairs / "other_cpu" / file);
        EXPECT_NE(golden.rgba, other.rgba) << name;
        EXPECT_EQ(differingPixels(golden, other), 0u) << name;
    }
}

// Faults made in the other processor's picture of the English main window, at places of its
// layout: each leaves more differing pixels than are allowed.
TEST(PictureCompare, FailsALayoutOrTextFault) {
    struct Case {
        const char* fault;
        std::function<void(PngImage&)> make;
    };
    const Case cases[] = {
        {"Browse... button one pixel to the right",
         [](PngImage& p) { moveRect(p, 993, 82, 80, 33, 1, 0); }},
        {"Browse... button one pixel down",
         [](PngImage& p) { moveRect(p, 993, 82, 80, 33, 0, 1); }},
        {"version v1.0.1 reads v1.0.0",
         [](PngImage& p) { moveRect(p, 159, 694, 6, 9, 11, 0); }},
        {"Credits without its i", [](PngImage& p) { paintRect(p, 229, 634, 3, 12, 226, 634); }},
    };
    const PngImage golden = load(pairs / "golden" / "main_window_en.png");
    for (const Case& c : cases) {
        PngImage seen = load(pairs / "other_cpu" / "main_window_en.png");
        c.make(seen);
        EXPECT_GT(differingPixels(golden, seen), TestSupport::pictureDifferingAllowed) << c.fault;
    }
}

// A lone pixel of a hard edge that took the colour across the edge is anti-aliasing; a run of
// them, a colour the neighbourhood lacks or a channel beyond the tolerance is not.
TEST(PictureCompare, ForgivesOnlyALoneFlipToANeighbouringColour) {
    PngImage edge{8, 8, std::vector<std::uint8_t>(8 * 8 * 4)};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            setPixel(edge, x, y, x < 4 ? 40 : 200);
        }
    }
    const int tolerance = TestSupport::pictureChannelTolerance;
    struct Case {
        const char* change;
        std::function<void(PngImage&)> make;
        std::size_t differing;
    };
    const Case cases[] = {
        {"nothing", [](PngImage&) {}, 0},
        {"a channel within the tolerance",
         [&](PngImage& p) { pixel(p, 0, 0)[2] = static_cast<std::uint8_t>(40 + tolerance); }, 0},
        {"a channel beyond the tolerance",
         [&](PngImage& p) { pixel(p, 0, 0)[2] = static_cast<std::uint8_t>(41 + tolerance); }, 1},
        {"alpha beyond the tolerance", [](PngImage& p) { pixel(p, 7, 7)[3] = 0; }, 1},
        {"an edge pixel flipped across", [](PngImage& p) { setPixel(p, 3, 4, 200); }, 0},
        {"an edge pixel in a foreign colour", [](PngImage& p) { setPixel(p, 3, 4, 120); }, 1},
        {"two edge pixels flipped",
         [](PngImage& p) {
             setPixel(p, 3, 4, 200);
             setPixel(p, 3, 5, 200);
         },
         2},
        {"the edge moved by one pixel",
         [](PngImage& p) {
             for (int y = 0; y < 8; ++y) {
                 setPixel(p, 3, y, 200);
             }
         },
         8},
    };
    for (const Case& c : cases) {
        PngImage seen = edge;
        c.make(seen);
        EXPECT_EQ(differingPixels(edge, seen), c.differing) << c.change;
    }
    const PngImage smaller{8, 7, {edge.rgba.begin(), edge.rgba.begin() + 8 * 7 * 4}};
    EXPECT_EQ(differingPixels(edge, smaller), 64u);
}

} // namespace
