/*
 * Tests the boot image loader from header checks to page protections. A fixture describes a small
 * valid image and serializes it to bytes; a test changes some fields and Load() runs the reading
 * steps in order, returning the first failure's message or an empty string. Because only the first
 * failure shows, a change must leave everything checked earlier valid. Later tests keep the loaded
 * image, patch or protect it, and then own it, so they have to release it themselves. The last
 * ones look at the process's real mappings and pointer checks.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guest_range.h"
#include "runtime/core/boot_image.h"
#include "runtime/core/guest_pointer.h"
#include "tests/runtime/core/boot_fixture.h"

namespace {

using namespace boot_fixture;

// Reads only header and tables (images too large to place in a test).
std::string Validate(const Fixture& f) {
    return Load(f, nullptr, false);
}

// One change to an otherwise valid image. The function receives a fresh Fixture in each round, so
// rows do not depend on one another.
struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* message; // "" when the image is accepted
};

TEST(BootImage, ChecksEveryField) {
    // Ranges are half-open: an entry at 0x2000 in an image of 0x2000 bytes is refused. A
    // relocation row holds offset, kind, target and addend. Eight bytes at 0xFFC end at 0x1004 and
    // cross into the next segment; 0x1004 overlaps the words at 0x1000 and 0x1008 although it is
    // listed last. An image target may equal the image size but not exceed it, and 0x100002000
    // would pass as 0x2000 if it were cut to 32 bits. The count overrides change the header alone,
    // so limits must be applied before the tables are read.
    const std::vector<Case> cases = {
        {"valid v2", [](Fixture&) {}, ""},
        {"bad magic", [](Fixture& f) { f.magic = "Q7PROBE6"; }, "bad boot file signature"},
        {"foreign magic", [](Fixture& f) { f.magic = "XXPROBE2"; }, "bad boot file signature"},
        {"capabilities 2", [](Fixture& f) { f.capabilities = 2; },
         "unknown runtime capabilities"},
        {"v1 has no capability word", [](Fixture& f) { f.magic = "Q7PROBE1"; }, ""},
        {"image size 0", [](Fixture& f) { f.image_size = 0; }, "boot file limits exceeded"},
        {"entry at the end", [](Fixture& f) { f.entry = f.image_size; },
         "boot file limits exceeded"},
        {"64 segments",
         [](Fixture& f) {
             // Repeated ranges are accepted, so only the count is tested here.
             f.segments.assign(63, {0, 0x1000, 5});
             // Has to be present because the default relocations write at 0x1000 and 0x1008.
             f.segments.push_back({0x1000, 0x1000, 6});
         },
         ""},
        {"65 segments", [](Fixture& f) { f.segments.assign(65, {0, 0x1000, 5}); },
         "boot file limits exceeded"},
        {"no segment", [](Fixture& f) { f.segment_count_override = 0; f.segments.clear(); },
         "boot file limits exceeded"},
        {"1000001 relocations", [](Fixture& f) { f.relocation_count_override = 1000001; },
         "boot file limits exceeded"},
        {"100001 imports", [](Fixture& f) { f.import_count_override = 100001; },
         "boot file limits exceeded"},
        {"misaligned segment", [](Fixture& f) { f.segments[1][0] = 0x1800; f.segments[1][1] = 0x800; },
         "bad segment"},
        {"segment past the image", [](Fixture& f) { f.segments[1][1] = 0x1001; }, "bad segment"},
        {"segment flags 8", [](Fixture& f) { f.segments[1][2] = 8; }, "bad segment"},
        {"unterminated import name", [](Fixture& f) { f.unterminated_name = true; },
         "unterminated import name"},
        {"relocation straddles its segment", [](Fixture& f) { f.relocations[0][0] = 0xFFC; },
         "bad relocation"},
        {"relocation kind 3", [](Fixture& f) { f.relocations[0][1] = 3; }, "bad relocation"},
        {"import index out of range", [](Fixture& f) { f.relocations[0][2] = 1; },
         "bad relocation"},
        {"function import with addend", [](Fixture& f) { f.relocations[0][3] = 8; },
         "bad relocation"},
        {"data addend of a page", [](Fixture& f) { f.relocations[0] = {0x1000, 2, 0, page}; },
         "bad relocation"},
        {"data addend below a page", [](Fixture& f) { f.relocations[0] = {0x1000, 2, 0, page - 1}; },
         ""},
        {"one offset twice",
         [](Fixture& f) { f.relocations.push_back(f.relocations[1]); }, "bad relocation"},
        {"relocated words overlap",
         [](Fixture& f) { f.relocations.push_back({0x1004, 0, 0x10, 0}); }, "bad relocation"},
        {"v5 TLS template in a segment without access",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // 0x1800 lies inside the second segment, so the range is mapped and only the flags 0
             // set below make it unreadable.
             f.modules_words[1] = 0x1800; // template
             f.modules_words[2] = 0x10;   // filesz
             f.modules_words[3] = 0x10;   // memsz
             f.segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 0}};
         },
         "TLS template is not readable"},
        {"v5 TLS template in a gap",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // The only segment left ends at 0x1000, so the default procparam and the relocations
             // would be outside it. Both are taken out, or one of them could fail before the
             // template does.
             f.modules_words[0] = 0;
             f.modules_words[1] = 0x1800;
             f.modules_words[2] = 0x10;
             f.modules_words[3] = 0x10;
             f.segments = {{0, 0x1000, 5}};
             f.relocations = {};
         },
         "TLS template is not readable"},
        {"module TLS in a segment without access",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // Six words precede the module records, so 6 + n is word n of the first module: base,
             // size, init, then the TLS fields.
             f.modules_words[6 + 3] = 0x1800; // tls_template
             f.modules_words[6 + 4] = 8;      // tls_memsz
             f.modules_words[6 + 5] = 8;      // tls_filesz
             // An id of 1 is refused in a later row, before the template's segment would matter.
             f.modules_words[6 + 6] = 2;      // tls_id
             f.segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 0}};
         },
         "TLS template is not readable"},
        {"image relocation to the image's end", [](Fixture& f) { f.relocations[1][2] = 0x2000; },
         ""},
        {"image relocation past the image's end", [](Fixture& f) { f.relocations[1][2] = 0x2001; },
         "bad relocation 1: target 0x2001 lies outside the image"},
        {"image relocation 4 GiB past the image",
         [](Fixture& f) { f.relocations[1][2] = 0x100002000; },
         "bad relocation 1: target 0x100002000 lies outside the image"},
        {"image relocation wrapping below the image", [](Fixture& f) { f.relocations[1][2] = ~u64{0}; },
         "bad relocation 1: target 0xffffffffffffffff lies outside the image"},
        {"trailing byte", [](Fixture& f) { f.image_bytes_delta = 1; },
         "incorrect memory image size"},
        {"short image", [](Fixture& f) { f.image_bytes_delta = -1; },
         "incorrect memory image size"},
        {"v5 valid", [](Fixture& f) { f.magic = "Q7PROBE5"; f.modules_words = V5Words(); }, ""},
        {"v5 no module", [](Fixture& f) { f.magic = "Q7PROBE5"; f.modules_words = V5Words(0); },
         "invalid module count"},
        {"v5 17 modules", [](Fixture& f) { f.magic = "Q7PROBE5"; f.modules_words = V5Words(17); },
         "invalid module count"},
        {"v5 TLS alignment 3",
         [](Fixture& f) { f.magic = "Q7PROBE5"; f.modules_words = V5Words(1, 3); },
         "invalid eboot TLS metadata"},
        {"v5 TLS alignment 8192",
         [](Fixture& f) { f.magic = "Q7PROBE5"; f.modules_words = V5Words(1, 8192); },
         "invalid eboot TLS metadata"},
        {"v5 truncated module",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // The header takes 8 + 6 * 8 = 56 bytes. Eight more words are the six general ones
             // and the first two of the module's seven.
             f.cut = 56 + 8 * 8; // in the middle of the module record
         },
         "truncated boot file"},
        {"module init outside the module",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // The module covers 0 to 0x2000, so an init offset equal to its size is already
             // outside.
             f.modules_words[6 + 2] = 0x2000;
         },
         "invalid linked module metadata"},
        {"module TLS id 1",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // The module needs TLS memory for this row, so that its id is in use.
             f.modules_words[6 + 4] = 8;
             f.modules_words[6 + 6] = 1;
         },
         "invalid linked module metadata"},
        {"v3 module TLS always checked",
         [](Fixture& f) {
             f.magic = "Q7PROBE3";
             // base, size, init, tls_template, tls_memsz (too large), tls_filesz, bindings, procparam
             f.modules_words = {0, 0x2000, 0x10, 0, 0x100001, 0, 0, 0x1000};
         },
         "invalid linked module metadata"},
        {"procparam outside the segments",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words();
             // The address itself is inside the data segment, with 16 bytes left before 0x2000.
             // The check therefore covers more than the first byte.
             f.modules_words[0] = 0x1FF0;
         },
         "unmapped procparam"},
        {"more bindings than imports",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             // Two bindings against the one import name of the fixture. No binding is written to
             // the file, so the count has to be refused before the bindings are read.
             f.modules_words = V5Words(1, 16, 2);
         },
         "invalid binding count"},
        {"binding kind 3",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words(1, 16, 1);
             // A binding's second word is its target and the third its kind. The target 0x20 is
             // valid code, which leaves the kind as the only mistake.
             f.bindings = {{0, 0x20, 3}};
         },
         "invalid native binding"},
        {"function binding in data",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words(1, 16, 1);
             // 0x1020 is in the segment with flags 6, mapped but not executable, which a binding
             // of kind 1 requires.
             f.bindings = {{0, 0x1020, 1}};
         },
         "native function is not executable"},
        {"binding in a gap",
         [](Fixture& f) {
             f.magic = "Q7PROBE5";
             f.modules_words = V5Words(1, 16, 1);
             // Shortens the data segment to end at 0x1800, so the target 0x1900 is inside the
             // image but in no segment. The relocations and procparam at its start stay valid.
             f.segments = {{0, 0x1000, 5}, {0x1000, 0x800, 6}};
             f.bindings = {{0, 0x1900, 2}};
         },
         "unmapped native export"},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.change(f);
        // Load() also places the image and releases it again, as no output is passed; accepted
        // rows thus go through all three steps.
        EXPECT_EQ(Load(f), c.message) << c.name;
    }
}

TEST(BootImage, LargestImageAndTablesPassValidation) {
    Fixture f;
    f.image_size = boot_max_image_size;
    // Cancels the image bytes that Bytes() would append, so the file holds only header and tables
    // and no huge buffer is allocated. It has to be computed again whenever image_size changes.
    f.image_bytes_delta = -static_cast<s64>(f.image_size); // validation stops before the image
    EXPECT_EQ(Validate(f), "");
    f.image_size = boot_max_image_size + 1;
    f.image_bytes_delta = -static_cast<s64>(f.image_size);
    EXPECT_EQ(Validate(f), "boot file limits exceeded");
}

// The mappings in the loader's low window, as /proc/self/maps lists them.
std::vector<std::string> LowWindowMappings() {
    std::vector<std::string> found;
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        // Each line starts with "start-end" in hex; the conversion stops at the hyphen and yields
        // the start address.
        const unsigned long long start = std::strtoull(line, nullptr, 16);
        if (start >= 0x800000000ULL && start < 0xE00000000ULL) {
            // The whole line is kept, so a changed size or protection shows up as well as a new
            // mapping.
            found.emplace_back(line);
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return found;
}

TEST(BootImage, FailedPlacementLeavesNothingMapped) {
    // One byte too many and one too few; both are noticed only while the image is being placed,
    // when memory may already be mapped.
    for (const s64 delta : {s64{1}, s64{-1}}) {
        Fixture f;
        f.image_bytes_delta = delta;
        // Taken anew in each round, directly before the load, so that other mappings in the window
        // do not matter.
        const auto before = LowWindowMappings();
        EXPECT_EQ(Load(f), "incorrect memory image size");
        EXPECT_EQ(LowWindowMappings(), before) << delta;
    }
}

TEST(BootImage, ReadsSectionsInOrder) {
    Fixture f;
    f.magic = "Q7PROBE5";
    // One module, and a binding count that has to agree with the single binding set next.
    f.modules_words = V5Words(1, 16, 1);
    f.bindings = {{0, 0x20, 1}};
    BootImage b{};
    // On success the image belongs to the test; on failure Load() has released it and `b` is
    // untouched.
    ASSERT_EQ(Load(f, &b), "");
    // The sections follow one another without markers, so a section read with the wrong length
    // would shift the values checked here.
    EXPECT_EQ(b.version, 5u);
    EXPECT_EQ(b.procparam, 0x1000u);
    EXPECT_EQ(b.module_count, 1u);
    EXPECT_EQ(b.modules[0].init, 0x10u);
    EXPECT_EQ(b.binding_kind[0], 1);
    EXPECT_EQ(b.binding_target[0], 0x20u);
    EXPECT_EQ(b.segments[1].flags, 6u);
    EXPECT_STREQ(boot_import_name(&b, 0), "uMei1W9uyNo#libc");
    EXPECT_EQ(b.relocations[1].target, 0x10u);
    boot_release(&b);
}

TEST(BootImage, RedirectsThreadPointerLoadsInCodeOnly) {
    Fixture f;
    BootImage b{};
    ASSERT_EQ(Load(f, &b), "");
    // The last four of the nine bytes are the displacement, which the patch replaces; the checks
    // below read it at start + 5.
    static constexpr u8 load[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
    // Writing into the code segment works because boot_protect() has not run yet.
    std::memcpy(b.image + 0x100, load, 9);
    std::memcpy(b.image + 0x109, load, 9); // back to back
    // 0xFF7 + 9 = 0x1000, so the match ends exactly with the segment. A scan that stops one byte
    // early would find 2 and not 3.
    std::memcpy(b.image + 0xFF7, load, 9); // last bytes of the code segment
    std::memcpy(b.image + 0x1100, load, 9); // data: left alone
    EXPECT_EQ(boot_patch_tcb_loads(&b, 0x1234), 3u);
    u32 disp = 0;
    std::memcpy(&disp, b.image + 0x105, 4);
    EXPECT_EQ(disp, 0x1234u);
    std::memcpy(&disp, b.image + 0xFFC, 4);
    EXPECT_EQ(disp, 0x1234u);
    std::memcpy(&disp, b.image + 0x1105, 4);
    EXPECT_EQ(disp, 0u);
    boot_release(&b);
}

TEST(BootImage, ProtectsSegmentsAndRefusesDataEntry) {
    Fixture f;
    // Inside the image, so loading accepts it; only the protection step compares the entry with
    // the segment flags.
    f.entry = 0x1010;
    BootImage b{};
    ASSERT_EQ(Load(f, &b), "");
    EXPECT_STREQ(boot_protect(&b, page, nullptr, 0), "entry is not executable");
    // The refused call leaves the image usable: after correcting the entry, the same object can be
    // protected.
    b.entry = 0x10;
    EXPECT_EQ(boot_protect(&b, page, nullptr, 0), nullptr);
    // Would fault if the page had been made read-only, so reaching the next line is the test.
    b.image[0x1000] = 1; // the data segment stays writable
    EXPECT_EQ(b.image[0x10], 0);
    boot_release(&b);
}

// Pointer checks answer the image's pages from its final protections, without asking the kernel;
// until they are given (relocations write every segment) the kernel answers, and after release
// the record is gone.
TEST(BootImage, PointerChecksFollowSegmentProtections) {
    Fixture f;
    // Three pages with three different protections, so that neighbouring segments give different
    // answers. The default relocations stay valid, though they now write into the read-only one.
    f.image_size = 0x3000;
    f.segments = {{0, 0x1000, segment_read | segment_execute},
                  {0x1000, 0x1000, segment_read},
                  {0x2000, 0x1000, segment_read | segment_write}};
    BootImage b{};
    ASSERT_EQ(Load(f, &b), "");
    // Kept apart from `b` because the addresses are still checked after the release. They are only
    // passed to the checks then, not read through.
    u8* const image = b.image;
    EXPECT_TRUE(guest_writable(image + 0x1000, 8)) << "read-only data is written while relocating";

    ASSERT_EQ(boot_protect(&b, page, nullptr, 0), nullptr);
    struct Case {
        const char* what;
        u64 offset;
        u64 size;
        bool readable;
        bool writable;
    };
    // The second data row ends at 0x3000, the image's last byte. The final row runs from 0x1ff8 to
    // 0x2008 across two segments: both can be read, but one unwritable byte makes the whole range
    // unwritable.
    const Case cases[] = {
        {"code", 0x10, 8, true, false},
        {"read-only data", 0x1000, 8, true, false},
        {"data", 0x2ff8, 8, true, true},
        {"read-only data into data", 0x1ff8, 16, true, false},
    };
    for (const Case& c : cases) {
        // Taken before both checks, so the comparison after them notices a kernel query by either
        // one.
        const u64 probes = Common::GuestRangeProbes();
        EXPECT_EQ(guest_readable(image + c.offset, c.size), c.readable) << c.what;
        EXPECT_EQ(guest_writable(image + c.offset, c.size), c.writable) << c.what;
        EXPECT_EQ(Common::GuestRangeProbes(), probes) << c.what << ": the kernel was asked";
    }
    // The same range is asked again after the release, so a positive answer remembered from here
    // would be caught.
    EXPECT_TRUE(guest_writable(image + 0x2ff0, 8));
    boot_release(&b);
    EXPECT_FALSE(guest_readable(image, 1)) << "the released image is still answered";
    EXPECT_FALSE(guest_writable(image + 0x2ff0, 8)) << "a region vouched for outlived the image";
}

} // namespace
