/*
 * Round-trips values through Writer, Archive and Reader, then feeds the Reader broken input. The
 * images are little-endian: a u32 takes four bytes, while text and lists carry an eight-byte count
 * before their contents. A Reader keeps its first error, and reads after it fail too.
 */
#include <gtest/gtest.h>

#include "common/serdes.h"

namespace Serialization {
namespace {

TEST(Serdes, WritesPlainImagesAndReadsThemBack) {
    Archive ar;
    Writer writer{ar};
    writer.Write(u32{5});
    writer.Write(std::string_view{"ab"});
    // The temporary array lives until the end of this statement, so the span may only be used
    // during the call.
    writer.WriteList(std::span<const u16>{std::array<u16, 2>{7, 8}});
    const std::vector<u8> expected{5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',
                                   2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8, 0};
    EXPECT_EQ(ar.container, expected);

    Archive in{ar.container};
    Reader reader{in};
    u32 version{};
    std::string text;
    std::vector<u16> list;
    EXPECT_TRUE(reader.Read(version) && reader.Read(text) && reader.ReadList(list, 2));
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(list, (std::vector<u16>{7, 8}));
    EXPECT_EQ(in.RemainingSize(), 0u);
    EXPECT_FALSE(in.Advance(1));
}

TEST(Serdes, ReadsPastTheEndFailWithTheBoundsText) {
    struct Case {
        std::vector<u8> bytes;
        std::string error;
    };
    const std::vector<u8> huge_length{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x'};
    // All three elements are present, so the bounds hold and only the caller's limit of 2 can
    // refuse the list.
    const std::vector<u8> three_of_two{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0};
    const Case cases[] = {
        {{1, 2, 3}, std::string{BoundsError}},
        {huge_length, std::string{BoundsError}},
        {three_of_two, "count 3 over its limit of 2"},
    };
    for (const Case& c : cases) {
        Archive ar{c.bytes};
        Reader reader{ar};
        // The byte count picks the read: 3 bytes a u32, 9 a string, other sizes a list.
        if (c.bytes.size() == 3) {
            u32 value{};
            EXPECT_FALSE(reader.Read(value));
        } else if (c.bytes.size() == huge_length.size()) {
            std::string text;
            EXPECT_FALSE(reader.Read(text));
        } else {
            std::vector<u16> list;
            EXPECT_FALSE(reader.ReadList(list, 2));
        }
        EXPECT_EQ(reader.Error(), c.error);
        // The first reason stays and every later read fails.
        u8 byte{};
        EXPECT_FALSE(reader.Read(byte));
        EXPECT_EQ(reader.Error(), c.error);
    }
}

} // namespace
} // namespace Serialization
