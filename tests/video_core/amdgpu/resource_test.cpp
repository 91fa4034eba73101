#include <gtest/gtest.h>

#include "video_core/amdgpu/resource.h"

namespace {

// x, y, z, w as the raw selects of every case: 4 5 6 7.
constexpr u32 Xyzw = 4 | (5 << 3) | (6 << 6) | (7 << 9);

TEST(DstSelect, FollowsTheDataFormat) {
    struct Case {
        u32 data_format;
        u32 selects;
        std::array<u8, 4> image;
    };
    const Case cases[] = {
        {10, Xyzw, {4, 5, 6, 7}},                             // 8_8_8_8: as they are
        {1, Xyzw, {4, 5, 6, 4}},                              // 8: alpha reads red
        {2, 7 | (7 << 3) | (1 << 6) | (0 << 9), {4, 4, 1, 0}}, // 16
        {4, Xyzw, {4, 5, 6, 4}},                              // 32
        {3, Xyzw, {4, 5, 6, 7}},                              // 8_8 keeps its alpha select
        {7, Xyzw, {6, 5, 4, 7}},                              // 11_11_10: red and blue swap
        {16, Xyzw, {6, 5, 4, 7}},                             // 5_6_5
        {17, Xyzw, {6, 5, 4, 7}},                             // 1_5_5_5
        {8, Xyzw, {7, 6, 5, 4}},                              // 10_10_10_2: reversed
        {19, Xyzw, {5, 6, 7, 4}},                             // 4_4_4_4: alpha takes red
        {19, 1 | (0 << 3) | (4 << 6) | (5 << 9), {0, 4, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.data_format << " selects " << c.selects);
        AmdGpu::Image image{};
        image.words[1] = c.data_format << 20;
        image.words[3] = (9u << 28) | c.selects;
        EXPECT_EQ(image.DstSelect(), c.image);
        // Buffers carry four format bits and take the same fix-ups.
        if (c.data_format < 16) {
            const auto buffer = AmdGpu::Buffer::FromWords({0, 0, 1, (c.data_format << 15) | c.selects});
            EXPECT_EQ(buffer.DstSelect(), c.image);
        }
    }
}

} // namespace
