/*
 * Tests apply_patches and velmoraport_signature_find on data made in memory. patch_file lays out
 * the bytes of a patch file, and Fixture::apply writes them to a temporary file and runs the
 * patcher over a small image. The tests then compare the printed totals, the image bytes and the
 * segment table. A refusal ends the process, so those cases run as death tests, each building its
 * own Fixture in the child. The signature test needs no file and searches a 1024-byte buffer.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/patches.h"

namespace {

constexpr u64 page = 0x1000;
// Pointers inside a patch file count from this address: the value base + x names offset x of the
// image.
constexpr u64 base = 0x400000;

// One record of a patch file; the place is an offset from the start of the image, not an address.
struct Write {
    u64 offset;
    std::vector<u8> bytes;
};

// The header is 24 bytes: the magic at 0, the base at 8 and the record count at 16. Records follow
// without padding, each 8 bytes of offset, 8 of length and then the data, so one write of one byte
// gives 24 + 16 + 1 = 41 bytes.
std::vector<u8> patch_file(const std::vector<Write>& writes) {
    std::vector<u8> out(24);
    std::memcpy(out.data(), "Q7PATCH2", 8);
    std::memcpy(&out[8], &base, 8);
    const u64 count = writes.size();
    std::memcpy(&out[16], &count, 8);
    for (const Write& w : writes) {
        const u64 length = w.bytes.size();
        out.insert(out.end(), reinterpret_cast<const u8*>(&w.offset),
                   reinterpret_cast<const u8*>(&w.offset) + 8);
        out.insert(out.end(), reinterpret_cast<const u8*>(&length),
                   reinterpret_cast<const u8*>(&length) + 8);
        out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    }
    return out;
}

std::vector<u8> pointer(u64 value) {
    std::vector<u8> out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Image of 40 pages: code in pages 0-1, data in pages 20-21 (with one relocated word at
// 0x14000); pages 2-19 and 22-39 belong to no segment.
struct Fixture {
    // Filled with zeros, so a byte that no patch touched reads 0x00.
    std::vector<u8> image = std::vector<u8>(40 * page);
    // apply_patches gets the address of this pointer and of the count, so both can change during a
    // call. The destructor releases the table with free, so whatever the pointer names by then
    // must come from malloc or its relatives.
    BootSegment* segments = nullptr;
    u64 segment_count = 2;
    // The second entry has 1 in its second field, and even a whole-word write over it must be
    // refused.
    std::vector<BootRelocation> relocations = {{0x14000, 0, 0, 0}, {0x14100, 1, 0, 0}};

    Fixture() {
        segments = static_cast<BootSegment*>(std::malloc(2 * sizeof(BootSegment)));
        segments[0] = {0, 2 * page, 5};
        segments[1] = {20 * page, 2 * page, 6};
    }
    ~Fixture() {
        std::free(segments);
    }
    // Applies the file; returns what it printed.
    std::string apply(const std::vector<u8>& bytes) {
        // mkstemp fills in the X characters in place, so the name needs a writable array that
        // starts afresh on each call.
        char name[] = "/tmp/patch_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        testing::internal::CaptureStdout();
        apply_patches(name, &segments, &segment_count, image.data(), image.size(),
                      relocations.data(), relocations.size(), page);
        unlink(name);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(PatchFile, AppliesWritesAtTheLimits) {
    Fixture f;
    EXPECT_EQ(f.apply(patch_file({})), "Patches: 0 writes, 0 bytes applied, 0 pointers rebased\n");
    // 4096 bytes is the longest write accepted, and 0x1FFF is the last byte of the code segment.
    // Together they make the 4097 bytes reported.
    EXPECT_EQ(f.apply(patch_file({{0x0, std::vector<u8>(4096, 0xAB)}, {0x1FFF, {0xCD}}})),
              "Patches: 2 writes, 4097 bytes applied, 0 pointers rebased\n");
    EXPECT_EQ(f.image[0xFFF], 0xAB);
    // The first write covers 0x0 to 0xFFF, so the next byte must keep its zero.
    EXPECT_EQ(f.image[0x1000], 0x00);
    EXPECT_EQ(f.image[0x1FFF], 0xCD);
}

TEST(PatchFile, RebasesPointersAndOpensCodeCaves) {
    Fixture f;
    // A cave 16 pages after the code (page 18), before the data that follows within 16 pages.
    std::vector<u8> cave(16, 0xC3);
    // The pointer aims at page 18, which is in no segment until the cave's own write opens it. 16
    // cave bytes and 8 pointer bytes give the 24 reported.
    const std::string printed = f.apply(patch_file({
        {18 * page + 8, cave},
        {0x14000, pointer(base + 18 * page + 8)},
    }));
    EXPECT_EQ(printed, "Patches: 2 writes, 24 bytes applied, 1 pointers rebased\n");
    // This must stop the test on failure, because the next lines read segments[2].
    ASSERT_EQ(f.segment_count, 3u);
    EXPECT_EQ(f.segments[2].offset, 18 * page);
    // The new segment spans its page whole, although the cave fills only bytes 8 to 23, and it
    // carries the flags of the code segment.
    EXPECT_EQ(f.segments[2].size, page);
    EXPECT_EQ(f.segments[2].flags, 5u);
    u64 value = 0;
    std::memcpy(&value, &f.image[0x14000], 8);
    // The file held base + 0x12008; the image now holds the same offset counted from where it
    // really lies in memory.
    EXPECT_EQ(value, reinterpret_cast<u64>(f.image.data()) + 18 * page + 8);
}

// One file that must be refused. The message is matched against the child's standard error, and
// the name only labels a failure.
struct Refusal {
    const char* name;
    std::vector<u8> file;
    const char* message;
};

TEST(PatchFileDeathTest, RefusesBadFiles) {
    std::vector<u8> trailing = patch_file({{0, {1}}});
    trailing.push_back(0);
    // The record still claims four bytes of data, but only two are left in the file.
    std::vector<u8> cut = patch_file({{0, {1, 2, 3, 4}}});
    cut.resize(cut.size() - 2);
    // 30 bytes are the full header and 6 of the 16 bytes that hold a record's offset and length.
    std::vector<u8> cut_header = patch_file({{0, {1}}});
    cut_header.resize(30);
    std::vector<u8> magic = patch_file({});
    magic[7] = '1';
    // The code ends where page 2 begins, so page 18 is 16 pages on and page 19 is 17. A write of
    // four bytes at 3 * page - 2 puts two in page 2 and two in page 3.
    const std::vector<Refusal> cases = {
        {"4097 bytes", patch_file({{0, std::vector<u8>(4097)}}), "ERROR: bad patch entry"},
        {"0 bytes", patch_file({{0, {}}}), "ERROR: bad patch entry"},
        {"past the image", patch_file({{40 * page - 1, {1, 2}}}), "ERROR: bad patch entry"},
        {"data cut short", cut, "ERROR: bad patch entry"},
        {"record cut short", cut_header, "ERROR: truncated patch file"},
        {"cave across pages", patch_file({{3 * page - 2, {1, 2, 3, 4}}}), "ERROR: bad patch entry"},
        {"cave 17 pages after code", patch_file({{19 * page, {1}}}), "ERROR: bad patch entry"},
        {"cave with nothing after", patch_file({{39 * page, {1}}}), "ERROR: bad patch entry"},
        {"half a relocated word", patch_file({{0x14000, {1, 2, 3, 4}}}),
         "ERROR: patch overlaps a relocation"},
        {"an import's word", patch_file({{0x14100, pointer(base)}}),
         "ERROR: patch overlaps a relocation"},
        {"pointer below the base", patch_file({{0x14000, pointer(base - 8)}}),
         "ERROR: patch writes a pointer outside the image"},
        {"pointer into a gap", patch_file({{0x14000, pointer(base + 10 * page)}}),
         "ERROR: patch writes a pointer outside the image"},
        {"trailing data", trailing, "ERROR: trailing data in patch file"},
        {"other magic", magic, "ERROR: invalid patch file"},
    };
    for (const Refusal& c : cases) {
        EXPECT_EXIT(
            {
                Fixture f;
                f.apply(c.file);
            },
            testing::ExitedWithCode(1), c.message)
            << c.name;
    }
    // Whatever relocation table it is given, the patcher never writes past its own records.
    for (const u64 copies : {u64{2}, u64{600}}) {
        // The write covers the word whole and its pointer is valid, so the repeated entries alone
        // cause the refusal.
        EXPECT_EXIT(
            {
                Fixture f;
                f.relocations.assign(copies, {0x14000, 0, 0, 0});
                f.apply(patch_file({{0x14000, pointer(base + 8)}}));
            },
            testing::ExitedWithCode(1), "ERROR: patch overlaps a relocation")
            << copies << " copies";
    }
    // 2048 entries lie one byte apart, so each 8-byte word shares seven bytes with the next, and a
    // single 4096-byte write covers them all.
    EXPECT_EXIT(
        {
            Fixture f;
            f.relocations.clear();
            for (u64 at = 0x14000; at < 0x14800; ++at) {
                f.relocations.push_back({at, 0, 0, 0});
            }
            std::vector<u8> bytes = pointer(base + 0x10);
            bytes.resize(0x1000);
            f.apply(patch_file({{0x14000, bytes}}));
        },
        testing::ExitedWithCode(1), "ERROR: patch overlaps a relocation");
    const std::string fifo = testing::TempDir() + "patch_fifo";
    // A FIFO left behind by an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading /dev/zero never reaches an end, and a plain open of a FIFO for reading blocks until
    // a writer comes, so both must be refused without trying either.
    const struct {
        const char* path;
        const char* message;
    } outside[] = {
        {"/tmp", "ERROR: patch file is a folder"},
        {"/dev/zero", "ERROR: patch file is not a regular file"},
        {fifo.c_str(), "ERROR: patch file is not a regular file"},
    };
    for (const auto& o : outside) {
        EXPECT_EXIT(
            {
                Fixture f;
                apply_patches(o.path, &f.segments, &f.segment_count, f.image.data(),
                              f.image.size(), nullptr, 0, page);
            },
            testing::ExitedWithCode(1), o.message)
            << o.path;
    }
    unlink(fifo.c_str());
    EXPECT_EXIT(
        {
            Fixture f;
            apply_patches("/nonexistent/patch.bin", &f.segments, &f.segment_count, f.image.data(),
                          f.image.size(), nullptr, 0, page);
        },
        testing::ExitedWithCode(1), "ERROR: invalid patch file");
}

// The result is the offset of the match plus the site, which counts bytes within the pattern: a
// match at 0x123 with site 4 gives 0x127. All ones means no single match or a malformed pattern.
TEST(Signature, FindsAPatternExactlyOnce) {
    std::vector<u8> image(0x400, 0x90);
    const u8 once[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
    std::memcpy(&image[0x123], once, sizeof(once));
    const u8 twice[] = {0xC5, 0xFA, 0x11};
    std::memcpy(&image[0x200], twice, 3);
    std::memcpy(&image[0x300], twice, 3);
    // Differs from the filler, so a pattern can be tied to the very last byte.
    image[0x3FF] = 0xCC;
    constexpr u64 none = ~0ull;
    struct Case {
        const char* pattern;
        u32 site;
        u64 found;
    };
    // In the last row nine tokens start at 0x3F7, and site 8 lands on 0x3FF.
    const Case cases[] = {
        {"55 48 89 e5 41 57", 0, 0x123},
        {"55 48 ?? e5 ?? 57", 4, 0x127},
        {"5548  89e5", 1, 0x124},             // spaces are optional
        {"c5 fa 11", 0, none},                // twice
        {"c5 fa 11 00", 0, none},             // never
        {"55 48 89 E5", 0, none},             // upper case
        {"55 48 8", 0, none},                 // a lone character
        {"55 4g", 0, none},                   // not hexadecimal
        {"?? ??", 0, none},                   // wildcards only
        {"", 0, none},                        // empty
        {"55 48", 2, none},                   // site past the pattern
        {"?? ?? cc", 2, 0x3FF},               // a match that ends the image
        {"90 ?? 90 90 90 90 90 ?? cc", 8, 0x3FF},
    };
    for (const Case& c : cases) {
        const VelmoraSignature sig{c.pattern, c.site};
        EXPECT_EQ(velmoraport_signature_find(image.data(), image.size(), &sig), c.found)
            << c.pattern;
    }
    std::string tokens;
    for (int i = 0; i < 65; ++i) {
        tokens += "90 ";
    }
    const VelmoraSignature too_long{tokens.c_str(), 0};
    EXPECT_EQ(velmoraport_signature_find(image.data(), image.size(), &too_long), none);
    // Each token takes three characters, so this leaves exactly 64.
    tokens.resize(64 * 3);
    const VelmoraSignature sixty_four{tokens.c_str(), 0};
    EXPECT_EQ(velmoraport_signature_find(image.data(), image.size(), &sixty_four), none); // many
    const VelmoraSignature longer_than_image{"90 90 90", 0};
    // Only the size passed shrinks to 2; a pattern longer than the image must give no match rather
    // than a search past its end.
    EXPECT_EQ(velmoraport_signature_find(image.data(), 2, &longer_than_image), none);
}

} // namespace
