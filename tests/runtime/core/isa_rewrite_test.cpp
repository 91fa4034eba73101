/*
 * Tests the path from a processor's feature bits to a patched image: reporting the missing
 * instruction sets, loading and validating a rewrite table, applying it, and running a site
 * through its breakpoint. The table tests build a small image, describe instructions in it with
 * site_at, serialise the records with table_bytes and load them from a temporary file through
 * load_message. Order matters, because a record copies its bytes from the image and the table
 * stores the image's digest; a change made afterwards is what the mismatch cases rely on. SHA-256
 * has its own test since that digest depends on it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/sha256.h"
#include "runtime/core/cpu.h"
#include "runtime/core/isa_rewrite.h"
#include "runtime/core/loader.h"

namespace {

// The three-byte buffer holds two digits and the terminator that snprintf writes.
std::string hex(const u8* bytes, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths reach different padding paths. The third message has 56 bytes, and with the 0x80
    // byte and the 8-byte length it needs 65, one more than a block, so padding spills into a
    // second block. The million-byte message runs through many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        u8 digest[32];
        sha256(c.message.data(), c.message.size(), digest);
        EXPECT_EQ(hex(digest, 32), c.digest) << c.message.size();
    }
}

TEST(CpuCheck, ListsMissingSetsInOrder) {
    constexpr u64 required = 1ull << 20 | 1ull << 23 | 1ull << 28;
    // The low 32 bits are ECX of CPUID leaf 1 and the high 32 bits are EBX of leaf 7, so BMI1, bit
    // 3 of the latter, is bit 35 here. LZCNT comes from the extended leaf and is passed as a
    // separate word.
    constexpr u64 movbe = 1ull << 22, f16c = 1ull << 29, bmi1 = 1ull << 35;
    constexpr u32 lzcnt = 1u << 5;
    struct Case {
        u64 words;
        u32 ext;
        int fatal;
        const char* fatal_list;
        u32 mask;
        const char* list;
    };
    // The two lists are independent: a missing required set counts as fatal, while a missing
    // rewritable one only sets its mask bit. Mask 15 means all four are missing and 11 means all
    // but LZCNT, which is therefore the bit of value 4.
    const Case cases[] = {
        {required | movbe | f16c | bmi1, lzcnt, 0, "", 0, ""},
        {required | movbe | f16c | bmi1, 0, 0, "", isa_set_lzcnt, "LZCNT"},
        {required, 0, 0, "", 15, "MOVBE, F16C, BMI1, LZCNT"},
        {0, lzcnt, 3, "SSE4.2, POPCNT, AVX", 11, "MOVBE, F16C, BMI1"},
        {1ull << 23 | movbe | f16c | bmi1, lzcnt, 2, "SSE4.2, AVX", 0, ""},
    };
    for (const Case& c : cases) {
        // Both calls write to the same buffer, so the second must store an empty string when it
        // finds nothing, or the first list would still be there.
        char text[128];
        EXPECT_EQ(cpu_missing_fatal(c.words, c.ext, text, sizeof(text)), c.fatal);
        EXPECT_STREQ(text, c.fatal_list);
        EXPECT_EQ(cpu_missing_rewritable(c.words, c.ext, text, sizeof(text)), c.mask);
        EXPECT_STREQ(text, c.list);
    }
}

TEST(CpuCheck, SwitchedOffSkipsEverything) {
    setenv("VELMORA_CPU_CHECK", "0", 1);
    loader.cpu_missing_sets = 0;
    // The starting text shows that cpu_supported itself empties the buffer when the check is
    // switched off.
    char text[128] = "x";
    EXPECT_EQ(cpu_supported(text), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(loader.cpu_missing_sets, 0u);
    // The environment belongs to the whole test process, so the switch is removed for the tests
    // that follow.
    unsetenv("VELMORA_CPU_CHECK");
}

// ---- Rewrite tables ----

struct TableFile {
    std::string path;
    // mkstemp fills in the X characters in place, so the name has to be a writable array, and it
    // is copied to path only after the call.
    explicit TableFile(const std::vector<u8>& bytes) {
        char name[] = "/tmp/isa_table_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // The file lives exactly as long as the object, so a table must be loaded before the object
    // leaves scope.
    ~TableFile() {
        unlink(path.c_str());
    }
};

// Lays out a 64-byte header followed by the raw records: magic at 0, image size at 8, the image's
// SHA-256 at 16 and the record count at 48, with the rest zero. The count is passed separately
// from the records so that a test can make the two disagree. Records are copied as they lie in
// memory, so a change to the layout of IsaSite changes the file format too.
std::vector<u8> table_bytes(const std::vector<u8>& image, const std::vector<IsaSite>& sites,
                            u32 count_field) {
    std::vector<u8> out(64);
    std::memcpy(out.data(), "Q7ISA1\0\0", 8);
    const u64 size = image.size();
    std::memcpy(&out[8], &size, 8);
    sha256(image.data(), image.size(), &out[16]);
    std::memcpy(&out[48], &count_field, 4);
    for (const IsaSite& s : sites) {
        const auto* p = reinterpret_cast<const u8*>(&s);
        out.insert(out.end(), p, p + sizeof(s));
    }
    return out;
}

// lzcnt eax, ecx; lzcnt rax, rcx; tzcnt eax, ecx; bextr eax, ecx, edx.
constexpr u8 lz32[] = {0xF3, 0x0F, 0xBD, 0xC1};
// The REX prefix makes this five bytes, the size of a near jump, so it can be replaced in place.
// The four-byte forms must either take the next instruction along or use int3.
constexpr u8 lz64[] = {0xF3, 0x48, 0x0F, 0xBD, 0xC1};
constexpr u8 tz32[] = {0xF3, 0x0F, 0xBC, 0xC1};
constexpr u8 bextr32[] = {0xC4, 0xE2, 0x68, 0xF7, 0xC1};

// A record of the instruction at the offset, whose operands are eax (or rax) and ecx (rcx).
IsaSite site_at(u64 offset, const std::vector<u8>& image, u8 length, u8 mode, u8 kind = 3) {
    // The instruction must already be in the image, because its bytes are copied from there, and
    // offset + length must stay inside it. For lzcnt a length of 5 means the 64-bit form; a
    // five-byte bextr still gets size 32. Callers with other operands adjust the fields
    // afterwards.
    IsaSite s{};
    s.site = offset;
    s.length = length;
    s.kind = kind;
    s.size = length == 5 && kind == 3 ? 64 : 32;
    s.mode = mode;
    s.dst = 0;
    s.src1 = 1;
    s.src2 = isa_no_register;
    s.base = isa_no_register;
    s.index = isa_no_register;
    std::memcpy(s.bytes, image.data() + offset, length);
    return s;
}

// Returns what the loader printed, so an empty string means it accepted the table. With out given,
// the caller owns the table and frees it; otherwise it is freed here. The temporary file is gone
// once this returns.
std::string load_message(const std::vector<u8>& bytes, IsaTable** out = nullptr) {
    TableFile file(bytes);
    testing::internal::CaptureStdout();
    IsaTable* t = isa_table_load(file.path.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) {
        *out = t;
    } else {
        isa_table_free(t);
    }
    // The temporary name differs from run to run, so it is replaced with a fixed word that
    // expected messages can contain.
    const std::size_t at = printed.find(file.path);
    if (at != std::string::npos) {
        printed.replace(at, file.path.size(), "PATH");
    }
    return printed;
}

TEST(IsaTable, RefusesBadTables) {
    std::vector<u8> image(0x100, 0x90);
    std::memcpy(&image[0x10], lz64, 5);
    const IsaSite good = site_at(0x10, image, 5, isa_mode_jump);
    IsaSite short_jump = site_at(0x20, image, 4, isa_mode_jump);
    // The record is made at 0xF0 and moved afterwards, as copying five bytes from 0xFC would
    // itself run past the image: 0xFC + 5 is 0x101, one more than its size of 0x100.
    IsaSite past_end = site_at(0xF0, image, 5, isa_mode_jump);
    past_end.site = 0xFC;
    IsaSite bad_scale = good;
    bad_scale.index = 1;
    bad_scale.scale = 3;
    std::vector<u8> wrong_magic = table_bytes(image, {}, 0);
    wrong_magic[5] = '2';
    std::vector<u8> trailing = table_bytes(image, {good}, 1);
    trailing.push_back(0);
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        const char* message;
    };
    // Some rows also fix the order of the checks. The count 0x100001 comes with no records, yet
    // the message names the count and not the size, so the limit is tested first. Two records at
    // the same offset are reported as unsorted, so offsets must strictly rise.
    const Case cases[] = {
        {"short header", std::vector<u8>(10), "ISA: not a Q7ISA1 table: PATH\n"},
        {"wrong magic", wrong_magic, "ISA: not a Q7ISA1 table: PATH\n"},
        {"too many sites", table_bytes(image, {}, 0x100001), "ISA: table has too many sites\n"},
        {"trailing byte", trailing, "ISA: table size does not match its site count\n"},
        {"length 4 in jump mode", table_bytes(image, {good, short_jump}, 2),
         "ISA: invalid table record 1\n"},
        {"past the image", table_bytes(image, {past_end}, 1), "ISA: invalid table record 0\n"},
        {"scale 3", table_bytes(image, {bad_scale}, 1), "ISA: invalid table record 0\n"},
        {"unsorted", table_bytes(image, {good, good}, 2), "ISA: table records are not sorted\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_message(c.bytes), c.message) << c.name;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(isa_table_load("/nonexistent/table.isa"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISA: cannot open rewrite table /nonexistent/table.isa\n");
}

// The digest binds a table to its image, not to its own fields: every operand the emulator
// reads or writes through must be the one its instruction's bytes name.
TEST(IsaTable, RefusesRecordsThatDisagreeWithTheirInstruction) {
    std::vector<u8> image(0x100, 0x90);
    const u8 movbe[] = {0x0F, 0x38, 0xF0, 0x44, 0x91, 0x10}; // movbe eax, [rcx + rdx*4 + 0x10]
    std::memcpy(&image[0x40], movbe, sizeof(movbe));
    IsaSite good = site_at(0x40, image, 6, isa_mode_jump, 1);
    // A load takes its source from memory, so the register source that site_at fills in is removed
    // and the base, index, scale and displacement describe the address.
    good.src1 = isa_no_register;
    good.base = 1;
    good.index = 2;
    good.scale = 4;
    good.disp = 0x10;
    std::memcpy(&image[0x80], lz32, 4);
    image[0x84] = 0xEB; // jmp: must not move into a stub
    image[0x85] = 0x00;
    // Together the two instructions have 4 + 2 = 6 bytes, enough for a jump, so length is no
    // reason to refuse the record. The short jmp is: its target is relative to its own address and
    // would change inside a stub.
    IsaSite moved = site_at(0x80, image, 4, isa_mode_moved);
    moved.next_length = 2;
    std::memcpy(moved.next_bytes, &image[0x84], 2);
    // The unchanged record has to load first; otherwise the refusals below could have some other
    // cause.
    EXPECT_EQ(load_message(table_bytes(image, {good}, 1)), "");
    struct Change {
        const char* name;
        void (*apply)(IsaSite&);
    };
    // Each entry alters one field of a fresh copy of the accepted record, so each refusal belongs
    // to that field alone.
    const Change changes[] = {
        {"destination", [](IsaSite& s) { s.dst = 3; }},
        {"destination to memory", [](IsaSite& s) { s.dst = isa_no_register; }},
        {"source", [](IsaSite& s) { s.src1 = 5; }},
        {"second source", [](IsaSite& s) { s.src2 = 1; }},
        {"base", [](IsaSite& s) { s.base = 4; }},
        {"no base", [](IsaSite& s) { s.base = isa_no_register; }},
        {"index", [](IsaSite& s) { s.index = 6; }},
        {"scale", [](IsaSite& s) { s.scale = 8; }},
        {"image-relative flag", [](IsaSite& s) { s.flags = 1; }},
        {"displacement", [](IsaSite& s) { s.disp = 0x7FFF00000000; }},
        {"length", [](IsaSite& s) { s.length = 7; }},
        {"kind", [](IsaSite& s) { s.kind = 2; }},
        {"operand size", [](IsaSite& s) { s.size = 64; }},
        {"bytes", [](IsaSite& s) { s.bytes[3] = 0x04; }},
    };
    for (const Change& c : changes) {
        IsaSite changed = good;
        c.apply(changed);
        EXPECT_EQ(load_message(table_bytes(image, {changed}, 1)),
                  "ISA: table record 0 does not match its instruction\n")
            << c.name;
    }
    // The first record is accepted, so the message must name index 1.
    EXPECT_EQ(load_message(table_bytes(image, {good, moved}, 2)),
              "ISA: table record 1 does not match its instruction\n");
}

TEST(IsaTable, EmptyTableLoadsMatchesAndRewritesNothing) {
    std::vector<u8> image(0x3000, 0xC3);
    IsaTable* t = nullptr;
    EXPECT_EQ(load_message(table_bytes(image, {}, 0), &t), "");
    ASSERT_NE(t, nullptr);
    // Zero means the image matches and 1 that it does not; a size one byte short and a single
    // flipped bit both count as a mismatch.
    EXPECT_EQ(isa_table_matches(t, image.data(), image.size()), 0);
    EXPECT_EQ(isa_table_matches(t, image.data(), image.size() - 1), 1);
    image[7] ^= 1;
    EXPECT_EQ(isa_table_matches(t, image.data(), image.size()), 1);
    IsaRewriteResult r;
    // A null stub area is enough here, since a table without sites needs 0 bytes of stubs.
    isa_rewrite_apply(&r, t, image.data(), nullptr, ~0u);
    EXPECT_EQ(r.rewritten + r.skipped + r.unsupported, 0u);
    EXPECT_EQ(isa_stub_area_size(t), 0u);
    isa_table_free(t);
}

TEST(IsaTable, AppliesEachMode) {
    // lzcnt eax, ecx (4 bytes) + nop; lzcnt rax, rcx (5); a changed site; a moved site whose
    // next instruction changed; a tzcnt site outside the mask.
    std::vector<u8> image(0x1000, 0x90);
    std::memcpy(&image[0x100], lz64, 5);
    std::memcpy(&image[0x200], lz32, 4);
    std::memcpy(&image[0x300], lz32, 4);
    std::memcpy(&image[0x400], lz32, 4);
    std::memcpy(&image[0x500], tz32, 4);
    std::memcpy(&image[0x600], lz32, 4);
    std::vector<IsaSite> sites = {
        site_at(0x100, image, 5, isa_mode_jump),
        site_at(0x200, image, 4, isa_mode_moved),
        site_at(0x300, image, 4, isa_mode_moved),
        site_at(0x400, image, 4, isa_mode_int3),
        site_at(0x500, image, 4, isa_mode_int3, 4),
        site_at(0x600, image, 4, isa_mode_int3),
    };
    // Only byte 0x204 changes, as 0x205 already holds 0x90 and completes the two-byte nop. The
    // site's own four bytes were copied earlier and are not affected.
    image[0x204] = 0x66; // a two-byte nop moves into the stub
    sites[1].next_length = 2;
    sites[1].next_bytes[0] = 0x66;
    sites[1].next_bytes[1] = 0x90;
    sites[2].next_length = 1;
    sites[2].next_bytes[0] = 0x9C; // the image holds a nop there
    const std::vector<u8> file = table_bytes(image, sites, static_cast<u32>(sites.size()));
    // This comes after the table is built, so the record still holds the old bytes. Applying the
    // table compares each site with the image and leaves this one alone.
    image[0x603] = 0xC2; // the image's bytes differ from the table's
    IsaTable* t = nullptr;
    load_message(file, &t);
    ASSERT_NE(t, nullptr);
    std::vector<u8> stubs(isa_stub_area_size(t));
    IsaRewriteResult r;
    testing::internal::CaptureStderr();
    isa_rewrite_apply(&r, t, image.data(), stubs.data(), isa_set_lzcnt);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines,
              "ISA: site 0x300 lzcnt: next instruction changed, int3 fallback\n"
              "ISA: site 0x600 lzcnt skipped: bytes changed\n");
    // The four rewritten sites are one direct jump at 0x100, one with a relocated neighbour at
    // 0x200, and two breakpoints: 0x400 by its mode and 0x300 because its next instruction did not
    // match. The tzcnt site appears in no count, as its set was not asked for.
    EXPECT_EQ(r.rewritten, 4u);
    EXPECT_EQ(r.jumps, 1u);
    EXPECT_EQ(r.relocated, 1u);
    EXPECT_EQ(r.breakpoints, 2u);
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(image[0x100], 0xE9);
    EXPECT_EQ(image[0x200], 0xE9);
    EXPECT_EQ(image[0x205], 0x90); // the effective length is filled after the jump
    EXPECT_EQ(image[0x300], 0xCC);
    EXPECT_EQ(image[0x400], 0xCC);
    EXPECT_EQ(image[0x500], 0xF3); // tzcnt is not in the mask
    EXPECT_EQ(image[0x600], 0xF3); // skipped
    // The jump lands on the site's stub, which ends with a jump back past the site.
    s32 to_stub;
    std::memcpy(&to_stub, &image[0x101], 4);
    // A near jump counts from its own end: opcode at 0x100, four offset bytes, so the base is
    // 0x105. The first site uses the first stub.
    EXPECT_EQ(&image[0x105] + to_stub, stubs.data());
    // Byte 300 falls in the second stub and gives index 1; an address just before the area gives
    // -1.
    EXPECT_EQ(isa_rewrite_site_of_stub(t, reinterpret_cast<u64>(stubs.data()) + 300), 1);
    EXPECT_EQ(isa_rewrite_site_of_stub(t, reinterpret_cast<u64>(stubs.data()) - 1), -1);

    // A breakpoint site runs the emulator on the handler's register block.
    u64 block[isa_block_words] = {};
    // As a 32-bit value this has eight leading zeros, so rax, word 1 of the block, must receive 8.
    block[2] = 0x00FF0000; // rcx
    u64 next = 0;
    // The handler is given the address of the int3 itself, not the one after it, and next becomes
    // the end of the four-byte instruction.
    const u64 trap = reinterpret_cast<u64>(&image[0x300]);
    EXPECT_EQ(isa_rewrite_trap(t, trap, block, &next), 1);
    EXPECT_EQ(block[1], 8u);
    EXPECT_EQ(next, trap + 4);
    EXPECT_EQ(isa_rewrite_trap(t, trap + 1, block, &next), 0); // not a site
    // This site was patched with a jump, so a breakpoint reported there is not claimed, although
    // the table has a record for it.
    EXPECT_EQ(isa_rewrite_trap(t, reinterpret_cast<u64>(&image[0x100]), block, &next), 0);
    isa_table_free(t);
}

TEST(IsaTable, RefusedSitesStopTheRewrite) {
    std::vector<u8> image(0x1000, 0x90);
    // The image holds plain nops here and the record still loads, so a refused site is not held to
    // its instruction's encoding.
    const IsaSite refused = site_at(0x10, image, 5, isa_mode_refused);
    const std::vector<u8> file = table_bytes(image, {refused}, 1);
    IsaTable* t = nullptr;
    load_message(file, &t);
    ASSERT_NE(t, nullptr);
    IsaRewriteResult r;
    isa_rewrite_apply(&r, t, image.data(), nullptr, isa_set_bmi1);
    EXPECT_EQ(r.unsupported, 0u); // lzcnt is not in the mask
    isa_rewrite_apply(&r, t, image.data(), nullptr, isa_set_lzcnt);
    // A refused site whose set is wanted counts as unsupported, and nothing is rewritten.
    EXPECT_EQ(r.unsupported, 1u);
    EXPECT_EQ(r.rewritten, 0u);
    isa_table_free(t);
}

// A forced rewrite on a complete processor has no missing set: its stop line names these.
TEST(IsaTable, NamesTheRefusedInstructions) {
    std::vector<u8> image(0x1000, 0x90);
    // The sites are listed as tzcnt, movbe store, movbe load and lzcnt, but the names come out in
    // kind order, and the two movbe kinds give one name.
    const std::vector<IsaSite> sites = {
        site_at(0x10, image, 5, isa_mode_refused, 4), site_at(0x20, image, 5, isa_mode_refused, 2),
        site_at(0x30, image, 5, isa_mode_refused, 1), site_at(0x40, image, 5, isa_mode_refused, 3)};
    IsaTable* t = nullptr;
    load_message(table_bytes(image, sites, static_cast<u32>(sites.size())), &t);
    ASSERT_NE(t, nullptr);
    struct Case {
        u32 mask;
        const char* names;
    };
    const Case cases[] = {
        {0xFFFFFFFF, "movbe, lzcnt, tzcnt"},
        {isa_set_bmi1, "tzcnt"},
        {isa_set_f16c, ""},
    };
    for (const Case& c : cases) {
        char text[128];
        isa_refused_names(t, c.mask, text, sizeof(text));
        EXPECT_STREQ(text, c.names) << c.mask;
    }
    char small[8];
    isa_refused_names(t, 0xFFFFFFFF, small, sizeof(small));
    // "movbe" takes 6 of the 8 bytes with its terminator, and ", lzcnt" needs 7 more, so the list
    // stops after a whole name instead of cutting one.
    EXPECT_STREQ(small, "movbe");
    isa_table_free(t);
}

TEST(IsaTable, ReportsTheMostExecutedSites) {
    std::vector<u8> image(0x1000, 0x90);
    std::vector<IsaSite> sites;
    for (u64 i = 0; i < 12; ++i) {
        std::memcpy(&image[0x10 + i * 0x10], i == 0 ? bextr32 : lz64, 5);
        sites.push_back(site_at(0x10 + i * 0x10, image, 5, isa_mode_jump, i == 0 ? 6 : 3));
    }
    // bextr reads its control from edx, register 2. site_at leaves the second source empty, and
    // such a record would be refused as not matching its instruction.
    sites[0].src2 = 2;
    IsaTable* t = nullptr;
    load_message(table_bytes(image, sites, 12), &t);
    ASSERT_NE(t, nullptr);
    // The highest count comes first, and sites with equal counts keep their table order: 0x10
    // comes before 0x40 with 5 each. Seven sites have a count of 1, but only six fit in the ten
    // lines, so 0xb0 is left out, as is 0x20 with no executions.
    const u64 counts[12] = {5, 0, 7, 5, 1, 1, 1, 1, 1, 1, 1, 9};
    std::memcpy(t->counters, counts, sizeof(counts));
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    isa_rewrite_report(t, stream);
    // open_memstream makes text and size valid only after a flush or close, and the buffer then
    // belongs to the caller, who frees it below.
    std::fclose(stream);
    EXPECT_STREQ(text, "ISA: most executed sites:\n"
                       "  0xc0 lzcnt 9\n"
                       "  0x30 lzcnt 7\n"
                       "  0x10 bextr 5\n"
                       "  0x40 lzcnt 5\n"
                       "  0x50 lzcnt 1\n"
                       "  0x60 lzcnt 1\n"
                       "  0x70 lzcnt 1\n"
                       "  0x80 lzcnt 1\n"
                       "  0x90 lzcnt 1\n"
                       "  0xa0 lzcnt 1\n");
    std::free(text);
    isa_table_free(t);
}

TEST(IsaTable, KindNamesAndSets) {
    // Kinds 0 and 12 lie just outside the named range, and both ends must give the placeholder.
    EXPECT_STREQ(isa_kind_name(0), "?");
    EXPECT_STREQ(isa_kind_name(2), "movbe");
    EXPECT_STREQ(isa_kind_name(11), "vcvtps2ph");
    EXPECT_STREQ(isa_kind_name(12), "?");
    // 0x841 is CF, ZF and OF, the flags bextr defines; the conversions define none.
    EXPECT_EQ(isa_defined_flags(6), 0x841u);
    EXPECT_EQ(isa_defined_flags(10), 0u);
    IsaSite s{};
    s.kind = 10;
    EXPECT_EQ(isa_site_set(&s), isa_set_f16c);
}

} // namespace
