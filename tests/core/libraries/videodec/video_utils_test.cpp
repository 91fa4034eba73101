/*
 * Compares the output of CopyNV12Data with a byte-by-byte model of the guest layout. Each case
 * builds a picture with position-dependent samples, copies it into a prefilled buffer and counts
 * the bytes that differ. The model covers padding columns, repeated rows and a guard area behind
 * the buffer.
 */
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/videodec/video_utils.h"

namespace {

using Libraries::Videodec::CopyNV12Data;
using Libraries::Videodec::NV12Size;

// Prefill of the target; padding columns and the guard must still hold it after the copy.
constexpr u8 kUntouched = 0xEE;
constexpr size_t kGuard = 256;

// Depends on both coordinates, modulo 256, so a shifted column or row shows up: LumaAt(1, 2) is 7
// + 26 = 33.
u8 LumaAt(u32 x, u32 y) {
    return static_cast<u8>(x * 7 + y * 13);
}
u8 ChromaAt(u32 x, u32 y) {
    return static_cast<u8>(x * 3 + y * 5 + 100);
}

// An NV12 picture whose rows are `stride` bytes apart, over storage the test owns.
struct Nv12Picture {
    std::vector<u8> luma;
    std::vector<u8> chroma;
    // Borrows the two vectors' storage, so it is valid only while they live; the frame in a copied
    // picture would still point into the original.
    AVFrame frame{};

    Nv12Picture(u32 width, u32 height, u32 stride)
        : luma(static_cast<size_t>(stride) * height, 0x11),
          chroma(static_cast<size_t>(stride) * ((height + 1) / 2), 0x22) {
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                luma[y * stride + x] = LumaAt(x, y);
            }
        }
        // Chroma rows round up here: a height of 33 gives 17 rows.
        for (u32 y = 0; y < (height + 1) / 2; ++y) {
            for (u32 x = 0; x < width; ++x) {
                chroma[y * stride + x] = ChromaAt(x, y);
            }
        }
        frame.format = AV_PIX_FMT_NV12;
        frame.width = static_cast<int>(width);
        frame.height = static_cast<int>(height);
        frame.data[0] = luma.data();
        frame.data[1] = chroma.data();
        frame.linesize[0] = static_cast<int>(stride);
        frame.linesize[1] = static_cast<int>(stride);
    }
};

TEST(CopyNV12Data, WritesTheGuestLayout) {
    struct Case {
        u32 width;
        u32 height;
        u32 stride;
        u64 size;
    };
    const Case cases[] = {
        {1280, 720, 1280, 1382400}, // whole planes in one block
        {1000, 500, 1024, 786432},  // narrower than the pitch: padding rows repeated
        {64, 33, 64, 64 * 48 * 3 / 2}, // odd height
        {64, 20, 96, 64 * 32 * 3 / 2}, // width equals the pitch but the input rows are strided
        {130, 1, 160, 192 * 16 * 3 / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
        ASSERT_EQ(NV12Size(c.width, c.height), c.size);
        // Pitch rounds up to 64 and rows to 16: 1000 x 500 becomes 1024 x 512, and 1024 * 512 * 3
        // / 2 is 786432 bytes.
        const u32 pitch = (c.width + 63) & ~63u;
        const u32 rows = (c.height + 15) & ~15u;
        Nv12Picture picture{c.width, c.height, c.stride};
        std::vector<u8> guest(c.size + kGuard, kUntouched);
        CopyNV12Data(guest.data(), c.size, picture.frame);

        // Rounds down, unlike the source picture: for height 33 the copy uses 16 chroma rows and
        // ignores the 17th.
        const u32 chroma_rows = c.height / 2;
        // Counting mismatches gives one failure per case instead of one per byte.
        size_t wrong = 0;
        for (u32 row = 0; row < rows; ++row) {
            for (u32 x = 0; x < pitch; ++x) {
                // Rows below the picture repeat its last row: at 64 x 20, rows 20 to 31 expect row
                // 19.
                const u8 expected = x < c.width ? LumaAt(x, std::min(row, c.height - 1)) : kUntouched;
                wrong += guest[static_cast<size_t>(row) * pitch + x] != expected;
            }
        }
        for (u32 row = 0; row < rows / 2; ++row) {
            // Height 1 gives no chroma rows by halving; row 0 is then expected in all 8 target
            // rows.
            const u32 source_row = std::min(row, chroma_rows > 0 ? chroma_rows - 1 : 0);
            for (u32 x = 0; x < pitch; ++x) {
                const u8 expected = x < c.width ? ChromaAt(x, source_row) : kUntouched;
                wrong += guest[static_cast<size_t>(pitch) * rows + row * pitch + x] != expected;
            }
        }
        for (size_t i = c.size; i < guest.size(); ++i) {
            wrong += guest[i] != kUntouched;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
