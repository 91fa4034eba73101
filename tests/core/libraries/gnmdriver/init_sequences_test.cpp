/*
 * Checks the fixed packet sequences that bring the hardware to its default state, and the
 * functions that copy them into a game's buffer. The sequences are first checked on their own for
 * length, packet boundaries, differences between revisions and choice by SDK version. The writer
 * tests then look for the sequence in the output, followed by a NOP that covers the rest of the
 * reserved space. These writers return the number of dwords they cover, or 0 when they refuse the
 * size.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/init_sequences.h"

namespace Libraries::GnmDriver {
namespace {

constexpr u32 U = 0xDEADBEEF;

// The type-3 packets of a sequence: each starts where the previous one's count says.
std::vector<u32> Headers(std::span<const u32> words) {
    std::vector<u32> headers;
    // A header's count is the body length minus one, so the next header lies count + 2 dwords on:
    // 0xC0001200 has count 0 and takes 2. A wrong count would throw off the headers found after
    // it.
    for (std::size_t at = 0; at < words.size(); at += ((words[at] >> 16) & 0x3FFF) + 2) {
        headers.push_back(words[at]);
    }
    return headers;
}

TEST(GnmInitSequences, LengthsAndPacketBoundaries) {
    EXPECT_EQ(InitSequence.size(), 117u);
    EXPECT_EQ(InitSequence175.size(), 117u);
    EXPECT_EQ(InitSequence200.size(), 120u);
    EXPECT_EQ(InitSequence350.size(), 126u);
    EXPECT_EQ(CtxInitSequence.size(), 15u);
    EXPECT_EQ(CtxInitSequence400.size(), 98u);
    // Whole packets: 39 rows, then one SH write more, then two CTX writes more.
    EXPECT_EQ(Headers(InitSequence).size(), 39u);
    // The three dwords beyond the base 117 form one register write. The 350 sequence adds two more
    // of them, 6 dwords, for 126.
    EXPECT_EQ(Headers(InitSequence200).size(), 40u);
    EXPECT_EQ(Headers(InitSequence350).size(), 42u);
    EXPECT_EQ(InitSequence.front(), 0xC0001200u);
    EXPECT_EQ(InitSequence350.back(), 0xFFu);
}

TEST(GnmInitSequences, RevisionsDifferWhereTheDriverChangedThem) {
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < InitSequence.size(); ++i) {
        if (InitSequence[i] != InitSequence175[i]) {
            differ.push_back(i);
        }
    }
    // Row 35 only: CTX 0x293.
    ASSERT_EQ(differ.size(), 1u);
    // A register write is header, offset, value, so the dword before the changed value names the
    // register.
    EXPECT_EQ(InitSequence[differ[0] - 1], 0x293u);
    EXPECT_EQ(InitSequence175[differ[0]], 0x06020000u);
    // 200: the six stage-limit rows changed and SH 0x047 after them.
    const std::vector<u32> limits200{0xC0017600, 0x147, 0x001701FD, 0xC0017600, 0x047, 0x1C};
    EXPECT_TRUE(std::search(InitSequence200.begin(), InitSequence200.end(), limits200.begin(),
                            limits200.end()) != InitSequence200.end());
    // 350: CTX 0x102 right after CTX 0x2AE.
    const std::vector<u32> after_2ae{0xC0016900, 0x2AE, 0, 0xC0016900, 0x102, 0};
    EXPECT_TRUE(std::search(InitSequence350.begin(), InitSequence350.end(), after_2ae.begin(),
                            after_2ae.end()) != InitSequence350.end());
}

TEST(GnmInitSequences, SubmissionChoiceBySdkVersion) {
    struct Case {
        u32 version;
        std::size_t dwords;
    };
    // The pairs sit on both sides of each switch, at 0x2000000 and 0x4000000. Version 0x3500000
    // still gets the 120-dword sequence.
    for (const Case c : {Case{0, 117}, Case{0x1FFFFFF, 117}, Case{0x2000000, 120},
                         Case{0x3500000, 120}, Case{0x3FFFFFF, 120}, Case{0x4000000, 126}}) {
        EXPECT_EQ(InitSequenceFor(c.version).size(), c.dwords) << std::hex << c.version;
    }
}

TEST(GnmInitSequences, DefaultHardwareStateFillsTheBuffer) {
    struct Case {
        s32 (*write)(u32*, u32);
        std::span<const u32> sequence;
        // Where the closing NOP starts: 12 dwords of clear packets plus the sequence without its
        // first two. For 117 dwords that is 12 + 115 = 127, and 0xC07F1000 spans the 129 dwords
        // left up to 256.
        u32 nop_at;
        u32 nop;
    };
    const Case cases[] = {
        {&sceGnmDrawInitDefaultHardwareState, InitSequence, 127, 0xC07F1000},
        {&sceGnmDrawInitDefaultHardwareState175, InitSequence175, 127, 0xC07F1000},
        {&sceGnmDrawInitDefaultHardwareState200, InitSequence200, 130, 0xC07C1000},
        {&sceGnmDrawInitDefaultHardwareState350, InitSequence350, 136, 0xC0761000},
    };
    for (const Case& c : cases) {
        std::vector<u32> buffer(260, U);
        // A size above 256 is accepted, but only 256 dwords are covered, as the return value says.
        EXPECT_EQ(c.write(buffer.data(), 257), 256);
        const std::vector<u32> clear{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,
                                     0xC0055800, 0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 10};
        EXPECT_TRUE(std::equal(clear.begin(), clear.end(), buffer.begin()));
        // The sequence's first packet takes two dwords and its header already appears among the
        // clear packets, so the copy starts at its third dword.
        EXPECT_TRUE(std::equal(c.sequence.begin() + 2, c.sequence.end(), buffer.begin() + 12));
        EXPECT_EQ(buffer[c.nop_at], c.nop);
        EXPECT_EQ(buffer[c.nop_at + 1], 0u);
        EXPECT_TRUE(std::all_of(buffer.begin() + c.nop_at + 2, buffer.end(),
                                [](u32 w) { return w == U; }));

        // One dword short of the 256 needed: the writer returns 0 and must leave the buffer
        // unchanged.
        std::vector<u32> small(255, U);
        EXPECT_EQ(c.write(small.data(), 255), 0);
        EXPECT_EQ(small, std::vector<u32>(255, U));
    }
}

TEST(GnmInitSequences, DispatchDefaults) {
    std::vector<u32> buffer(256, U);
    EXPECT_EQ(sceGnmDispatchInitDefaultHardwareState(buffer.data(), 256), 256);
    // The register writes and the cache packet take 16 dwords, and the NOP 0xC0EE1000 spans the
    // other 240 of the 256.
    const std::vector<u32> head{0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF,
                                0xC0017602, 0x215, 0x170,      0xC0055800, 0x28000000, 0,
                                0,          0,     0,          10,         0xC0EE1000, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), buffer.begin()));
    EXPECT_EQ(buffer[18], U);
    EXPECT_EQ(sceGnmDispatchInitDefaultHardwareState(buffer.data(), 255), 0);
}

TEST(GnmInitSequences, ContextStateNeedsItsExactSize) {
    // One below and one above 32. A larger buffer is refused here too, unlike in the default
    // hardware state writers.
    for (const u32 size : {31u, 33u}) {
        std::vector<u32> buffer(40, U);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextState(buffer.data(), size), 0);
        EXPECT_EQ(buffer, std::vector<u32>(40, U));
    }
    std::vector<u32> buffer(32, U);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(buffer.data(), 32), 32);
    EXPECT_TRUE(std::equal(CtxInitSequence.begin(), CtxInitSequence.end(), buffer.begin()));
    // The closing NOP is part of the sequence itself: it starts at dword 13 and spans 19, which
    // ends at 32. Its body is left alone from dword 15 on.
    EXPECT_EQ(buffer[13], 0xC0111000u);
    EXPECT_EQ(buffer[15], U);

    std::vector<u32> large(256, U);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(large.data(), 255), 0);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(large.data(), 256), 256);
    // The same scheme at a larger size: the NOP at dword 96 spans 160 and ends at 256.
    EXPECT_EQ(large[96], 0xC09E1000u);
    EXPECT_EQ(large[98], U);
}

TEST(GnmInitSequences, InternalContextStateFollowsTheSdkVersion) {
    // The version is a global shared with other tests in the process, so it is put back at the
    // end. The checks between are non-fatal EXPECTs, so a failed one does not skip the restore.
    const u32 saved = sdk_version;
    std::vector<u32> buffer(256, U);
    sdk_version = 0x03500000;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 32), 32);
    // The size has to match the one reported for the version, so the 256 that 0x04000000 needs is
    // refused under 0x03500000.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 256), 0);
    sdk_version = 0x04000000;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 256), 256);
    EXPECT_EQ(buffer[96], 0xC09E1000u);
    sdk_version = saved;
}

} // namespace
} // namespace Libraries::GnmDriver
