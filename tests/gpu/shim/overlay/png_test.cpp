/*
 * Feeds generated PNG pictures to the decoder, first from memory and then from files. Accepted
 * pictures must come out as 8-bit RGBA whatever their source layout. Refused input must return
 * false and leave the image empty, even if it held a picture before. The limits are tested from
 * both sides: the largest accepted size and one step beyond it.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "gpu/shim/overlay/velmoraport_png.h"
#include "tests/support/png_file.h"
#include "tests/support/temp_dir.h"

namespace {

using TestSupport::encodePng;

// Hands over a single row whatever the height, so even the tallest picture needs little source
// data.
std::vector<u8> GreyPng(u32 width, u32 height) {
    return encodePng(width, height, PNG_COLOR_TYPE_GRAY, 8, {std::vector<u8>(width, 0x40)});
}

} // namespace

TEST(VelmoraPng, DecodesEveryLayoutToEightBitRgba) {
    struct Case {
        const char* name;
        std::vector<u8> file;
        std::vector<u8> expected; // RGBA of the 2 x 1 picture
        int tolerance = 0;        // the scaler rounds 16-bit samples either way
    };
    // Pictures without alpha get 255. The palette case stores the indices 1, 0, so the second
    // entry, 200 150 100, must come out first; grey 0x9A is repeated in red, green and blue.
    const std::vector<Case> cases{
        {"16-bit RGBA",
         encodePng(2, 1, PNG_COLOR_TYPE_RGBA, 16,
                   {{0x12, 0x12, 0x34, 0x34, 0x56, 0x56, 0x80, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                     0x00, 0xFF, 0xFF}}),
         {0x12, 0x34, 0x56, 0x80, 0xFF, 0x00, 0x00, 0xFF},
         1},
        {"palette",
         encodePng(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {{1, 0}}, {{10, 20, 30}, {200, 150, 100}}),
         {200, 150, 100, 255, 10, 20, 30, 255}},
        {"grey", encodePng(2, 1, PNG_COLOR_TYPE_GRAY, 8, {{0x00, 0x9A}}),
         {0, 0, 0, 255, 0x9A, 0x9A, 0x9A, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty file would mean the encoder failed, not the decoder.
        ASSERT_FALSE(c.file.empty());
        VelmoraPng::Image image;
        ASSERT_TRUE(VelmoraPng::DecodeRgba(c.file.data(), c.file.size(), image));
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 1u);
        ASSERT_EQ(image.pixels.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(image.pixels[i], c.expected[i], c.tolerance) << "byte " << i;
        }
    }
}

TEST(VelmoraPng, RefusesBadInputAndLeavesTheImageEmpty) {
    const std::vector<u8> good = GreyPng(3, 2);
    const std::vector<u8> truncated(good.begin(), good.begin() + good.size() / 2);
    // One pixel wider than the 4096 accepted in the next test.
    const std::vector<u8> too_wide = GreyPng(4097, 1);
    struct Case {
        const char* name;
        const u8* data;
        u64 size;
    };
    const Case cases[]{
        {"null", nullptr, 10},
        {"empty", good.data(), 0},
        {"truncated", truncated.data(), truncated.size()},
        {"4097 x 1", too_wide.data(), too_wide.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a size and pixels already in place, so the checks prove that a refusal
        // clears them.
        VelmoraPng::Image image{7, 7, std::vector<u8>(4)};
        EXPECT_FALSE(VelmoraPng::DecodeRgba(c.data, c.size, image));
        EXPECT_EQ(image.width, 0u);
        EXPECT_EQ(image.height, 0u);
        EXPECT_TRUE(image.pixels.empty());
    }
}

TEST(VelmoraPng, TakesTheLargestPictureAndInput) {
    const std::vector<u8> largest = GreyPng(4096, 4096);
    VelmoraPng::Image image;
    ASSERT_TRUE(VelmoraPng::DecodeRgba(largest.data(), largest.size(), image));
    // Four bytes a pixel make 67108864 bytes; the last one is the alpha of the final pixel, so the
    // picture was filled to its end.
    EXPECT_EQ(image.pixels.size(), 4096u * 4096u * 4u);
    EXPECT_EQ(image.pixels.back(), 255);

    // Bytes after the end of the picture are not read, so only the input's size decides.
    std::vector<u8> padded = GreyPng(1, 1);
    // Zero bytes pad a 1 x 1 picture to exactly the limit, which is still accepted; one more byte
    // is refused.
    padded.resize(VelmoraPng::MaxInputBytes);
    EXPECT_TRUE(VelmoraPng::DecodeRgba(padded.data(), padded.size(), image));
    padded.push_back(0);
    EXPECT_FALSE(VelmoraPng::DecodeRgba(padded.data(), padded.size(), image));
}

TEST(VelmoraPng, LoadsFilesAndRefusesWhatIsNotOne) {
    TestSupport::TempDir dir{"png"};
    const auto write = [&](const char* name, const std::vector<u8>& bytes) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream{dir.path() / name, std::ios::binary}.write(
            reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
        return (dir.path() / name).string();
    };
    const std::string picture = write("picture.png", GreyPng(3, 2));
    std::vector<u8> oversized = GreyPng(1, 1);
    oversized.resize(VelmoraPng::MaxInputBytes + 1);
    const std::string too_big = write("too_big.png", oversized);

    VelmoraPng::Image image;
    ASSERT_TRUE(VelmoraPng::LoadRgba(picture.c_str(), image));
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    // A FIFO without a writer would block a plain open.
    const std::string fifo = (dir.path() / "fifo.png").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The image still holds the 3 x 2 picture on the first pass, so the check for empty pixels
    // shows that a refused file clears it.
    for (const std::string& path :
         {too_big, fifo, dir.path().string(), (dir.path() / "none").string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(VelmoraPng::LoadRgba(path.c_str(), image));
        EXPECT_TRUE(image.pixels.empty());
    }
    EXPECT_FALSE(VelmoraPng::LoadRgba(nullptr, image));
}
