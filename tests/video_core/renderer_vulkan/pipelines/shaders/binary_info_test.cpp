/*
 * Checks how the search for a shader's binary record picks its result from guest memory, using
 * records planted in a fake mapped run. The returned hash tells which record was found, with 0
 * meaning none. The tests cover the jump computed from the first two code words, the scan that
 * takes over when the jump misses, and the limits on the search: the mapped run and the first 64
 * KiB.
 */
#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "tests/support/shader_binary_info.h"
#include "video_core/amdgpu/binary_info.h"

namespace {

using AmdGpu::BinaryInfo;
using ShaderTest::FakeGuestMemory;

constexpr u32 MovVccHi = 0xBEEB03FF;
constexpr u64 MemoryBytes = 0x14000; // past the 64 KiB scan

void PlaceInfo(FakeGuestMemory& memory, u64 byte_offset, u64 hash, u32 code_bytes) {
    const BinaryInfo info = TestSupport::MakeBinaryInfo(hash, code_bytes);
    memory.Write(byte_offset, &info, sizeof(info));
}

// The hash of what the search found, 0 for nothing.
u64 FoundHash(FakeGuestMemory& memory) {
    const BinaryInfo* info = AmdGpu::SearchBinaryInfo(memory.Words());
    return info ? info->Hash() : 0;
}

TEST(BinaryInfo, FastPathJumpsOverEarlierRecordsAndAWrongOffsetScans) {
    FakeGuestMemory memory{MemoryBytes};
    memory.Words()[0] = MovVccHi;
    memory.Words()[1] = 0x40;                  // candidate at (0x40 * 2 + 2) words
    PlaceInfo(memory, 0x100, 0xBBBB, 0x100);   // what a scan meets first
    PlaceInfo(memory, 0x82 * 4, 0xAAAA, 0x100); // the candidate
    EXPECT_EQ(FoundHash(memory), 0xAAAAu);

    const BinaryInfo* info = AmdGpu::SearchBinaryInfo(memory.Words());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Length(), 0x100u);
    EXPECT_EQ(info->NumWords(), 0x40u);

    // 0x41 leads to word 0x84, byte 0x210, which is 8 bytes into the record at 0x208, so the
    // search falls back to the one at 0x100.
    memory.Words()[1] = 0x41; // no signature there
    EXPECT_EQ(FoundHash(memory), 0xBBBBu);
    memory.Words()[1] = 0xFFFFFFFF; // far outside the run
    EXPECT_EQ(FoundHash(memory), 0xBBBBu);
}

TEST(BinaryInfo, SearchStaysInsideTheMappedRunAndTheFirst64KiB) {
    struct Case {
        const char* name;
        u64 info_offset;   // 0: none placed
        u32 code_bytes;
        u64 mapped_bytes;
        bool found;
    };
    // A record takes 24 bytes and must lie wholly in the run. So must its code span: 0x4000 bytes
    // fail in a run of 0x2000, while 0x2000 bytes fit exactly.
    const Case cases[] = {
        {"nothing in the run", 0, 0, MemoryBytes, false},
        {"within the run", 0x3000, 0x3000, MemoryBytes, true},
        {"run ends before the record", 0x3000, 0x3000, 0x2000, false},
        {"run ends inside the record", 0x3000, 0x3000, 0x3000 + 20, false},
        {"record is the run's last bytes", 0x3000, 0x3000, 0x3000 + 24, true},
        {"last scanned offset", 0xFFFC, 0x100, MemoryBytes, true},
        {"past 64 KiB", 0x10000, 0x100, MemoryBytes, false},
        {"code span past the run", 0x1000, 0x4000, 0x2000, false},
        {"code span is the run", 0x1000, 0x2000, 0x2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuestMemory memory{MemoryBytes};
        memory.Words()[0] = MovVccHi;
        memory.Words()[1] = 0x7FFFFFFF; // a fast-path candidate that is never mapped
        if (c.info_offset != 0) {
            PlaceInfo(memory, c.info_offset, 0x1234, c.code_bytes);
        }
        // Writes ignore the mapping, so the record can be placed first and then cut off by
        // shrinking the run.
        memory.SetMappedBytes(c.mapped_bytes);
        EXPECT_EQ(FoundHash(memory), c.found ? 0x1234u : 0u);
    }
}

TEST(BinaryInfo, UnmappedCodeHasNone) {
    FakeGuestMemory memory{MemoryBytes};
    PlaceInfo(memory, 0x100, 0x1234, 0x100);
    memory.SetMappedBytes(0);
    EXPECT_EQ(FoundHash(memory), 0u);
}

} // namespace
