/*
 * Checks what the write log records in each mode, how its ring and its pattern scan behave, what
 * its dump prints, and how the guarded copy treats unreadable pages. A log test picks the mode
 * through the environment before it first calls the log, then records writes and reads them back
 * as entries, counts or dump text. The expected counts start from zero, so they need a log that
 * nothing else in the process has written to.
 */
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/memory.h"
#include "gpu/shim/base/write_log.h"

namespace {

using VelmoraWriteLog::Source;

// The mode is read once per process; each test runs in its own process.
void UseMode(const char* mode) {
    if (mode) {
        setenv("VELMORA_WRITE_LOG", mode, 1);
    } else {
        unsetenv("VELMORA_WRITE_LOG");
    }
}

// Dump writes straight to the descriptor, past the stdio buffer of the same temporary file. The
// text is then read back through the stream.
std::string DumpToText(void* context) {
    FILE* file = std::tmpfile();
    VelmoraWriteLog::Dump(context, fileno(file));
    std::string text;
    // The descriptor and the stream share one file position, which Dump has moved to the end;
    // without the rewind the loop would read nothing.
    std::rewind(file);
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
        text += buffer;
    }
    std::fclose(file);
    return text;
}

TEST(WriteLog, OffRecordsNothingAndDumpsNothing) {
    UseMode(nullptr);
    const u64 value = 1;
    VelmoraWriteLog::Note(0x1000, &value, 8, Source::Backing);
    VelmoraWriteLog::NoteIntent(0x1000, &value, 8, Source::WriteData);
    EXPECT_EQ(VelmoraWriteLog::Count(), 0u);
    ucontext_t context{};
    EXPECT_EQ(DumpToText(&context), "");
}

TEST(WriteLog, ModesChooseWhichCallsRecord) {
    // Mode 2 records intents and ignores performed writes: the Note below leaves the count at 0,
    // the NoteIntent raises it to 1.
    UseMode("2");
    const u64 value = 0x1122334455667788ull;
    VelmoraWriteLog::Note(0x1000, &value, 8, Source::Fence);
    EXPECT_EQ(VelmoraWriteLog::Count(), 0u);
    // In memory the value starts with the bytes 88 77 66 (little-endian). A length of 3 takes just
    // these, which read back as 0x667788.
    VelmoraWriteLog::NoteIntent(0x2000, &value, 3, Source::WriteDataDecoded);
    ASSERT_EQ(VelmoraWriteLog::Count(), 1u);
    const auto& entry = VelmoraWriteLog::At(0);
    EXPECT_EQ(entry.address, 0x2000u);
    EXPECT_EQ(entry.length, 3u);
    EXPECT_EQ(entry.first_bytes, 0x667788u); // only the first three bytes
    EXPECT_EQ(entry.source, 4u);
    EXPECT_EQ(entry.thread_id, static_cast<u32>(gettid()));
}

TEST(WriteLog, PerformedWritesAndPatternHits) {
    UseMode("1");
    const u64 value = 1;
    // Mode 1 is the mirror of mode 2: the intent is dropped and the three Note calls below are
    // counted.
    VelmoraWriteLog::NoteIntent(0x1000, &value, 8, Source::WriteData);
    EXPECT_EQ(VelmoraWriteLog::Count(), 0u);

    u64 data[9] = {};
    data[0] = VelmoraWriteLog::kPattern; // bytes 0..7
    data[1] = VelmoraWriteLog::kPattern; // bytes 8..15
    // 16 bytes at ...4 from data + 4: only the word at ...8 (data[1]) lies wholly inside.
    VelmoraWriteLog::Note(0x10004, reinterpret_cast<u8*>(data) + 4, 16, Source::Backing);
    ASSERT_EQ(VelmoraWriteLog::HitCount(), 1u);
    // A hit carries the address of the matching word but the length of the whole write.
    EXPECT_EQ(VelmoraWriteLog::HitAt(0).address, 0x10008u);
    EXPECT_EQ(VelmoraWriteLog::HitAt(0).length, 16u);
    // From an aligned start both pattern words lie inside, so the hits go from 1 to 3.
    VelmoraWriteLog::Note(0x10000, data, 16, Source::Backing);
    EXPECT_EQ(VelmoraWriteLog::HitCount(), 3u);
    u8 big[65] = {};
    std::memcpy(big, data, 16);
    // The write is still logged, which makes Count 3, although its first 16 bytes hold the pattern
    // and add no hit.
    VelmoraWriteLog::Note(0x20000, big, 65, Source::Backing); // longer than 64: not scanned
    EXPECT_EQ(VelmoraWriteLog::HitCount(), 3u);
    EXPECT_EQ(VelmoraWriteLog::Count(), 3u);
}

TEST(WriteLog, RingWrapsAndKeepsTheCount) {
    UseMode("1");
    // Five more than the ring holds, so the writes numbered kRingSize to kRingSize + 4 replace the
    // oldest five.
    const u64 total = VelmoraWriteLog::kRingSize + 5;
    for (u64 i = 0; i < total; ++i) {
        VelmoraWriteLog::Note(i * 8, &i, 8, Source::Fence);
    }
    EXPECT_EQ(VelmoraWriteLog::Count(), total);
    EXPECT_EQ(VelmoraWriteLog::At(total - 1).first_bytes, total - 1);
    // Index 4 and index total - 1 name the same slot, kRingSize apart. Write 4 is gone, and both
    // give the value of the last write.
    EXPECT_EQ(VelmoraWriteLog::At(4).first_bytes, VelmoraWriteLog::kRingSize + 4);

    ucontext_t context{};
    // The address of the last write, so the dump finds a logged write at rax and names its source.
    context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>((total - 1) * 8);
    const std::string text = DumpToText(&context);
    EXPECT_NE(text.find("Write log: " + std::to_string(total) + " writes logged\n"),
              std::string::npos);
    EXPECT_NE(text.find("Write log: in block fence"), std::string::npos);
}

TEST(WriteLog, DumpReadsAroundRaxWithoutFaulting) {
    UseMode("1");
    auto* page = static_cast<u8*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    // The middle of three pages becomes unreadable and rax points at its first byte, so the dump's
    // range crosses from readable into unreadable memory.
    mprotect(page + 4096, 4096, PROT_NONE);
    const u64 value = 0xABCDEF;
    std::memcpy(page + 4096 - 48, &value, 8);
    const u64 rax = reinterpret_cast<u64>(page + 4096);
    // The logged write ends 40 bytes below rax. It does not cover rax, yet the dump has to list it
    // both as in the block and as near.
    VelmoraWriteLog::Note(rax - 48, &value, 8, Source::Backing);

    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(rax);
    context.uc_mcontext.gregs[REG_RBX] = 0x1234;
    const std::string text = DumpToText(&context);
    char line[128];
    std::snprintf(line, sizeof(line), "Write log: [%#llx] = %#llx\n",
                  static_cast<unsigned long long>(rax - 48), 0xABCDEFull);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::snprintf(line, sizeof(line), "Write log: [%#llx]", static_cast<unsigned long long>(rax));
    EXPECT_EQ(text.find(line), std::string::npos); // the no-access page is skipped
    EXPECT_NE(text.find("Write log: rbx=0x1234\n"), std::string::npos);
    EXPECT_NE(text.find("Write log: in block backing"), std::string::npos);
    EXPECT_NE(text.find("Write log: near backing"), std::string::npos);
    munmap(page, 3 * 4096);
}

TEST(GuardedCopy, KernelReadZerosNoAccessPagesWithoutARuntime) {
    auto* page = static_cast<u8*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    // Must come before mprotect, since writing to the middle page afterwards would fault.
    std::memset(page, 0x11, 3 * 4096);
    mprotect(page + 4096, 4096, PROT_NONE);
    // 0xEE is neither of the two expected values, so a byte the copy left untouched fails the loop
    // below. The copy runs from offset 100 to 12188 and thus starts and ends inside a page.
    std::vector<u8> out(3 * 4096 - 200, 0xEE);
    Core::CopyGuardedPiece(reinterpret_cast<u64>(page) + 100, out.data(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // Index i holds the byte from page offset i + 100, so the zeros are expected at indices
        // 3996 to 8091.
        const u64 offset = i + 100;
        const u8 expected = (offset >= 4096 && offset < 8192) ? 0 : 0x11;
        ASSERT_EQ(out[i], expected) << offset;
    }
    munmap(page, 3 * 4096);
}

} // namespace
