/*
 * Writes a patch file into a loaded image and locates code by byte pattern. apply_patches takes
 * the writes in file order, checks each against the image, its segments and its relocations, then
 * copies the bytes and adjusts the pointers among them. A write into a gap between segments can
 * add a segment, which later writes then see. Errors go to fail, and the code after those calls
 * relies on it not returning. The signature search is independent and only reads the image.
 */
#include "runtime/core/patches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/loader.h"

namespace {

constexpr u64 max_write = 4096;
constexpr u64 cave_reach_pages = 16;

bool read64(std::FILE* file, u64* value) {
    return std::fread(value, 1, 8, file) == 8;
}

// The mask works only for a power-of-two page: with 0x4000, 0x4123 rounds down to 0x4000 and
// page_up gives 0x8000.
u64 page_down(u64 value, u64 page) {
    return value & ~(page - 1);
}

u64 page_up(u64 value, u64 page) {
    return (value + page - 1) & ~(page - 1);
}

bool inside_one_segment(const BootSegment* segments, u64 count, u64 offset, u64 length) {
    for (u64 i = 0; i < count; ++i) {
        const BootSegment& s = segments[i];
        // The first two tests keep both subtractions from wrapping. In a segment at 0x1000 of size
        // 0x100, 8 bytes at 0x10F8 fit (0xF8 <= 0xF8) and 9 do not.
        if (offset >= s.offset && length <= s.size && offset - s.offset <= s.size - length) {
            return true;
        }
    }
    return false;
}

// The page of a write that lies in no segment, when it may become a code cave.
bool cave_allowed(const BootSegment* segments, u64 count, u64 offset, u64 length,
                  u64 image_size, u64 page) {
    const u64 start = page_down(offset, page);
    // The write has to stay within one page. With 0x4000 pages, 8 bytes at 0x7FFC round out to two
    // pages and are refused.
    if (length > page || page_up(offset + length, page) - start != page || count == 0 ||
        start + page > image_size) {
        return false;
    }
    bool executable_before = false;
    bool segment_after = false;
    for (u64 i = 0; i < count; ++i) {
        const BootSegment& s = segments[i];
        const u64 s_start = page_down(s.offset, page);
        const u64 s_end = page_up(s.offset + s.size, page);
        // Segments are widened to whole pages first, so a page that one only partly fills is not
        // available.
        if (start < s_end && s_start < start + page) {
            return false;
        }
        // The cave has to follow an executable segment closely: at most 16 pages, 0x40000 bytes
        // with 0x4000 pages, may lie between them.
        if ((s.flags & segment_execute) != 0 && s_end <= start &&
            start - s_end <= cave_reach_pages * page) {
            executable_before = true;
        }
        if (s_start >= start + page && s_start - (start + page) <= cave_reach_pages * page) {
            segment_after = true;
        }
    }
    return executable_before && segment_after;
}

} // namespace

void apply_patches(const char* path, BootSegment** segments, u64* segment_count, u8* image,
                   u64 image_size, const BootRelocation* relocations, u64 relocation_count,
                   u64 page) {
    const OwnedFile owned = open_or_fail(path, "patch file", "invalid patch file");
    std::FILE* file = owned.get();
    char magic[8];
    if (std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "Q7PATCH2", 8) != 0) {
        fail("invalid patch file");
    }
    u64 base = 0;
    u64 count = 0;
    if (!read64(file, &base) || !read64(file, &count)) {
        fail("truncated patch file");
    }
    // Unsigned arithmetic wraps, so this also works when the image lies below the patch's base.
    const u64 rebase = reinterpret_cast<u64>(image) - base;
    // By offset, so each write finds its relocated words without a pass over all of them.
    std::vector<const BootRelocation*> sorted(relocation_count);
    for (u64 i = 0; i < relocation_count; ++i) {
        sorted[i] = &relocations[i];
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BootRelocation* a, const BootRelocation* b) {
                         return a->offset < b->offset;
                     });
    u64 bytes_applied = 0;
    u64 rebased = 0;
    static u8 data[max_write];
    for (u64 w = 0; w < count; ++w) {
        u64 offset = 0;
        u64 length = 0;
        if (!read64(file, &offset) || !read64(file, &length)) {
            fail("truncated patch file");
        }
        // The length is checked before the read because data holds only max_write bytes, and the
        // offset before the subtraction that would otherwise wrap.
        if (length < 1 || length > max_write || offset > image_size ||
            length > image_size - offset || std::fread(data, 1, length, file) != length) {
            fail("bad patch entry");
        }
        if (!inside_one_segment(*segments, *segment_count, offset, length)) {
            if (!cave_allowed(*segments, *segment_count, offset, length, image_size, page)) {
                fail("bad patch entry");
            }
            // The array may move, so it must come from the malloc family and the caller must use
            // the updated pointer.
            auto* grown = static_cast<BootSegment*>(
                std::realloc(*segments, (*segment_count + 1) * sizeof(BootSegment)));
            if (grown == nullptr) {
                fail("cannot allocate patch code-cave segment");
            }
            // The segment covers the whole page, so further writes to that page pass as inside a
            // segment and add no second one.
            grown[*segment_count] = {page_down(offset, page), page,
                                     segment_execute | segment_read};
            *segments = grown;
            ++*segment_count;
        }
        // Relocated words inside the write carry pointers made for the patch's base.
        u64 words[max_write / 8];
        u64 word_count = 0;
        // A relocated word starting up to 7 bytes earlier still reaches into the write: for offset
        // 0x100 the search begins at 0xF9. Near 0 the start is clamped.
        auto r = std::lower_bound(sorted.begin(), sorted.end(), offset < 7 ? 0 : offset - 7,
                                  [](const BootRelocation* a, u64 at) { return a->offset < at; });
        for (; r != sorted.end() && (*r)->offset < offset + length; ++r) {
            const BootRelocation& reloc = **r;
            // A relocated word must lie wholly inside the write, be of kind 0 and not overlap the
            // previous one. That spacing also keeps the count within the 512 entries of words.
            if (reloc.offset < offset || reloc.offset + 8 > offset + length || reloc.kind != 0 ||
                (word_count != 0 && reloc.offset - words[word_count - 1] < 8)) {
                fail("patch overlaps a relocation");
            }
            u64 value = 0;
            std::memcpy(&value, data + (reloc.offset - offset), 8);
            // The target must be in a segment known by now, so a pointer into a cave is accepted
            // only once a write has added that cave.
            if (value < base ||
                !inside_one_segment(*segments, *segment_count, value - base, 1)) {
                fail("patch writes a pointer outside the image");
            }
            words[word_count++] = reloc.offset;
        }
        std::memcpy(image + offset, data, length);
        for (u64 i = 0; i < word_count; ++i) {
            u64 value = 0;
            std::memcpy(&value, image + words[i], 8);
            // With base 0x400000 and the image at 0x900000, a stored 0x400120 becomes 0x900120.
            value += rebase;
            std::memcpy(image + words[i], &value, 8);
        }
        bytes_applied += length;
        rebased += word_count;
    }
    if (std::fgetc(file) != EOF) {
        fail("trailing data in patch file");
    }
    std::printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(bytes_applied),
                static_cast<unsigned long long>(rebased));
}

// Returns the image offset of the signature's site, or all ones when the pattern is malformed,
// absent or found more than once.
u64 velmoraport_signature_find(const u8* image, u64 image_size, const VelmoraSignature* sig) {
    constexpr u64 none = ~0ull;
    constexpr int max_tokens = 64;
    u8 value[max_tokens];
    bool literal[max_tokens];
    int n = 0;
    // Accepts lowercase digits only; an uppercase one makes the whole pattern invalid.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    if (sig == nullptr || sig->pattern == nullptr) {
        return none;
    }
    for (const char* p = sig->pattern;;) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        if (n == max_tokens || p[1] == '\0') {
            return none;
        }
        if (p[0] == '?' && p[1] == '?') {
            literal[n] = false;
            value[n] = 0;
        } else {
            const int high = hex(p[0]);
            const int low = hex(p[1]);
            if (high < 0 || low < 0) {
                return none;
            }
            literal[n] = true;
            value[n] = static_cast<u8>(high << 4 | low);
        }
        ++n;
        p += 2;
    }
    const u64 length = static_cast<u64>(n);
    // Also guarantees that image_size - length below cannot wrap and that the returned site lies
    // within the matched bytes.
    if (n == 0 || length > image_size || sig->site_offset >= length) {
        return none;
    }
    // Anchor on the longest run of literal bytes (the first of equally long ones).
    int anchor = -1;
    int anchor_length = 0;
    for (int i = 0; i < n;) {
        if (!literal[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < n && literal[j]) {
            ++j;
        }
        if (j - i > anchor_length) {
            anchor = i;
            anchor_length = j - i;
        }
        i = j;
    }
    // A pattern made only of wildcards has nothing to search for.
    if (anchor < 0) {
        return none;
    }
    u64 found = none;
    const u64 last_start = image_size - length;
    const u8* cursor = image + anchor;
    // For a 100-byte image, a 10-byte pattern and anchor 3, the anchor byte is looked for at
    // offsets 3 to 93.
    const u8* const end = image + last_start + anchor + 1; // anchor positions searched
    while (cursor < end) {
        const auto* hit = static_cast<const u8*>(
            std::memchr(cursor, value[anchor], static_cast<std::size_t>(end - cursor)));
        if (hit == nullptr) {
            break;
        }
        const u64 start = static_cast<u64>(hit - image) - anchor;
        // Moves on by a single byte, so overlapping matches are noticed too.
        cursor = hit + 1;
        if (std::memcmp(hit, value + anchor, anchor_length) != 0) {
            continue;
        }
        bool match = true;
        for (int i = 0; i < n && match; ++i) {
            match = !literal[i] || image[start + i] == value[i];
        }
        if (!match) {
            continue;
        }
        // A second match makes the site ambiguous, so neither is returned.
        if (found != none) {
            return none;
        }
        found = start;
    }
    return found == none ? none : found + sig->site_offset;
}
