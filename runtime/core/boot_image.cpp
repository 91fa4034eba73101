/*
 * Loads a prepared boot image into one BootImage record in stages: the header, the tables, then
 * the image bytes, each read from where the last one left the file, so their order is fixed.
 * Counts and offsets are checked as the tables are read, and later stages index with them
 * unchecked. If the table stage fails, its allocations stay in the record until boot_release frees
 * them. A placed image is readable and writable, which is when code can be patched, until
 * boot_protect applies the segment flags. It also publishes them as page runs that
 * boot_protection_at reads without a lock, using a sequence count to detect a change.
 */
#include "runtime/core/boot_image.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "runtime/core/memory.h"

std::atomic<u32> boot_protection_sequence{0};

namespace {

constexpr const char* truncated = "truncated boot file";

// Takes the word in the host's byte order, with no swapping. On a short read the value is left
// untouched, so callers must stop at false.
bool read64(std::FILE* file, u64* value) {
    u8 bytes[8];
    if (std::fread(bytes, 1, 8, file) != 8) {
        return false;
    }
    std::memcpy(value, bytes, 8);
    return true;
}

// Works only for a power-of-two page size, because the mask clears the low bits. With 0x1000,
// 0x1801 becomes 0x2000, while 0x2000 stays as it is.
u64 page_round(u64 value, u64 page_size) {
    return (value + page_size - 1) & ~(page_size - 1);
}

bool inside_some_module(const BootImage* boot, u64 offset) {
    for (u64 i = 0; i < boot->module_count; ++i) {
        const BootModule& m = boot->modules[i];
        // Subtracting the base after the first comparison avoids computing base + size, which
        // could wrap for large values.
        if (offset >= m.base && offset - m.base < m.size) {
            return true;
        }
    }
    return false;
}

// Runs for all versions. Those before 4 carry none of these words, so the zeros left by
// boot_read_header have to pass.
const char* check_eboot_tls(const BootImage* b) {
    // Zero counts as aligned here: 0 & (0 - 1) is 0. 16 & 15 is 0 and passes, while 24 & 23 is 16
    // and fails.
    const bool align_ok = b->tls_align <= 4096 && (b->tls_align & (b->tls_align - 1)) == 0;
    // The template offset is compared with the image size first, so the subtraction after it
    // cannot wrap. Only the file-backed part has to fit in the image; the rest of tls_memsz has no
    // bytes there.
    if (b->tls_filesz > b->tls_memsz || b->tls_memsz > 0x100000 ||
        b->tls_template > b->image_size || b->tls_filesz > b->image_size - b->tls_template ||
        !align_ok) {
        return "invalid eboot TLS metadata";
    }
    return nullptr;
}

// Checks plain ranges only. Whether a segment really covers these addresses is tested in
// boot_read_tables, once the segments have been read. A count of zero, as in versions 1 and 2,
// passes.
const char* check_modules(const BootImage* b) {
    for (u64 i = 0; i < b->module_count; ++i) {
        const BootModule& m = b->modules[i];
        // Each subtraction relies on the comparison to its left: base < image_size comes before
        // image_size - base, and init >= base before init - base. Reordering them would let a
        // value wrap and pass.
        bool ok = m.base < b->image_size && m.size >= 1 && m.size <= b->image_size - m.base &&
                  m.init >= m.base && m.init - m.base < m.size;
        // An id of 0 means the module has no thread-local storage, so its template fields are not
        // looked at.
        if (ok && m.tls_id != 0) {
            ok = m.tls_template < b->image_size && m.tls_memsz <= b->image_size - m.tls_template &&
                 m.tls_memsz <= 0x100000 && m.tls_id <= 7 && m.tls_id != 1 &&
                 m.tls_filesz <= m.tls_memsz;
        }
        if (!ok) {
            return "invalid linked module metadata";
        }
    }
    return nullptr;
}

// Reads the words that versions 3 to 5 add. Version 5 puts the eboot fields first and then a
// counted list of modules; versions 3 and 4 describe exactly one module and put its fields first.
// The two layouts also place binding_count and procparam differently, so the read order here is
// the file format.
const char* read_module_words(std::FILE* file, BootImage* b) {
    if (b->version == 5) {
        if (!read64(file, &b->procparam) || !read64(file, &b->tls_template) ||
            !read64(file, &b->tls_filesz) || !read64(file, &b->tls_memsz) ||
            !read64(file, &b->tls_align) || !read64(file, &b->module_count)) {
            return truncated;
        }
        // Must come before the loop, since modules is a fixed array inside the record and the
        // count comes from the file.
        if (b->module_count < 1 || b->module_count > boot_max_modules) {
            return "invalid module count";
        }
        for (u64 i = 0; i < b->module_count; ++i) {
            // A module stores tls_memsz before tls_filesz, the reverse of the eboot words above.
            BootModule& m = b->modules[i];
            if (!read64(file, &m.base) || !read64(file, &m.size) || !read64(file, &m.init) ||
                !read64(file, &m.tls_template) || !read64(file, &m.tls_memsz) ||
                !read64(file, &m.tls_filesz) || !read64(file, &m.tls_id)) {
                return truncated;
            }
        }
        return read64(file, &b->binding_count) ? nullptr : truncated;
    }
    BootModule& m = b->modules[0];
    b->module_count = 1;
    // This layout has no id word. 2 is the smallest nonzero id that check_modules accepts, so the
    // module's template fields do get checked.
    m.tls_id = 2;
    if (!read64(file, &m.base) || !read64(file, &m.size) || !read64(file, &m.init) ||
        !read64(file, &m.tls_template) || !read64(file, &m.tls_memsz) ||
        !read64(file, &m.tls_filesz) || !read64(file, &b->binding_count) ||
        !read64(file, &b->procparam)) {
        return truncated;
    }
    if (b->version == 4 &&
        (!read64(file, &b->tls_template) || !read64(file, &b->tls_filesz) ||
         !read64(file, &b->tls_memsz) || !read64(file, &b->tls_align))) {
        return truncated;
    }
    return nullptr;
}

// Needs the module list already checked and binding_kind zeroed. Versions 1 and 2 leave
// binding_count at 0, so nothing is read for them.
const char* read_bindings(std::FILE* file, BootImage* b) {
    // An import can be bound at most once, so more bindings than imports cannot be valid.
    if (b->binding_count > b->import_count) {
        return "invalid binding count";
    }
    for (u64 i = 0; i < b->binding_count; ++i) {
        u64 index = 0;
        u64 target = 0;
        u64 kind = 0;
        if (!read64(file, &index) || !read64(file, &target) || !read64(file, &kind)) {
            return truncated;
        }
        // The index is tested before it is used to look into binding_kind. A nonzero kind there
        // means an earlier entry already bound this import, so a duplicate is refused instead of
        // replacing it.
        if (!inside_some_module(b, target) || index >= b->import_count ||
            (kind != 1 && kind != 2) || b->binding_kind[index] != 0) {
            return "invalid native binding";
        }
        b->binding_target[index] = target;
        b->binding_kind[index] = static_cast<u8>(kind);
    }
    return nullptr;
}

// Two relocated words that share a byte would each corrupt the other's pointer.
bool relocations_overlap(const BootImage* b) {
    std::vector<u64> offsets(b->relocation_count);
    for (u64 i = 0; i < b->relocation_count; ++i) {
        offsets[i] = b->relocations[i].offset;
    }
    // After sorting, only neighbours need comparing. Offsets 0x100 and 0x108 are fine, 0x100 and
    // 0x104 share four bytes, and a duplicate gives a difference of 0 and is caught too.
    std::sort(offsets.begin(), offsets.end());
    for (u64 i = 1; i < offsets.size(); ++i) {
        if (offsets[i] - offsets[i - 1] < 8) {
            return true;
        }
    }
    return false;
}

// Whether [offset, offset + length) stays readable once every segment has its protection: the
// last segment over each page decides that page.
bool readable_after_protect(const BootImage* b, u64 offset, u64 length, u64 page_size) {
    // Without this, offset + length - 1 would name the page before an aligned offset, or wrap at
    // offset 0.
    if (length == 0) {
        return true;
    }
    // With 0x1000 pages, offset 0x1FF8 and length 0x10 end at 0x2007, so the pages at 0x1000 and
    // 0x2000 are both tested.
    const u64 last_page = (offset + length - 1) & ~(page_size - 1);
    for (u64 at = offset & ~(page_size - 1); at <= last_page; at += page_size) {
        u64 flags = 0;
        // No break on a match: a later segment must replace the flags of an earlier one, just as
        // the later mprotect does in boot_protect.
        for (u64 i = 0; i < b->segment_count; ++i) {
            const BootSegment& s = b->segments[i];
            if (s.size != 0 && at >= s.offset && at - s.offset < page_round(s.size, page_size)) {
                flags = s.flags;
            }
        }
        if ((flags & segment_read) == 0) {
            return false;
        }
    }
    return true;
}

// The placed image's pages by their final protection, for pointer checks on any thread: runs of
// pages with the same flags, published under a sequence count (odd while they change) so a
// reader never takes a lock and never sees a half-written table.
struct ProtectionRun {
    std::atomic<u64> start;
    std::atomic<u64> end;
    std::atomic<u64> flags;
};
// Each non-empty segment adds two cuts to the two outer ones, so 64 segments give at most 130 cuts
// and 129 runs between them.
constexpr u64 max_protection_runs = 2 * boot_max_segments + 1;
ProtectionRun protection_runs[max_protection_runs];
std::atomic<u64> protection_run_count{0};
std::atomic<u64> protected_image{0};

// Makes the count odd. The fence keeps the table stores that follow from becoming visible ahead of
// it, so a reader that picks up a new entry also sees the count move. Load and store are separate
// steps, so changes must come from one thread at a time.
void begin_protection_change() {
    boot_protection_sequence.store(boot_protection_sequence.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

// Makes the count even again. The release order means a reader that sees this value also sees the
// finished table.
void end_protection_change() {
    boot_protection_sequence.store(boot_protection_sequence.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
}

void forget_protections() {
    begin_protection_change();
    protection_run_count.store(0, std::memory_order_relaxed);
    protected_image.store(0, std::memory_order_relaxed);
    end_protection_change();
}

// As boot_protect left them: the last segment over a page decides it, a page no segment covers
// has none.
void publish_protections(const BootImage* b, u64 page_size) {
    const u64 size = page_round(b->image_size, page_size);
    std::vector<u64> cuts = {0, size};
    for (u64 i = 0; i < b->segment_count; ++i) {
        const BootSegment& s = b->segments[i];
        if (s.size != 0) {
            // Clamping to the rounded image size keeps runs from reaching into the stub area
            // mapped behind the image.
            cuts.push_back(std::min(s.offset, size));
            cuts.push_back(std::min(s.offset + page_round(s.size, page_size), size));
        }
    }
    std::sort(cuts.begin(), cuts.end());
    // Segments that touch produce the same cut twice. Left in, it would make an empty interval.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const u64 base = reinterpret_cast<u64>(b->image);
    // The cuts are sorted before the count turns odd, which keeps the time in which readers are
    // turned away short.
    begin_protection_change();
    u64 count = 0;
    for (u64 c = 0; c + 1 < cuts.size(); ++c) {
        u64 flags = 0;
        for (u64 i = 0; i < b->segment_count; ++i) {
            const BootSegment& s = b->segments[i];
            if (s.size != 0 && cuts[c] >= s.offset &&
                cuts[c] - s.offset < page_round(s.size, page_size)) {
                flags = s.flags;
            }
        }
        // Intervals are visited in address order without gaps, so the previous run ends where this
        // one starts and can simply be extended.
        if (count != 0 && protection_runs[count - 1].flags.load(std::memory_order_relaxed) == flags) {
            protection_runs[count - 1].end.store(base + cuts[c + 1], std::memory_order_relaxed);
            continue;
        }
        protection_runs[count].start.store(base + cuts[c], std::memory_order_relaxed);
        protection_runs[count].end.store(base + cuts[c + 1], std::memory_order_relaxed);
        protection_runs[count].flags.store(flags, std::memory_order_relaxed);
        ++count;
    }
    protection_run_count.store(count, std::memory_order_relaxed);
    protected_image.store(base, std::memory_order_relaxed);
    end_protection_change();
}

bool address_in_segment(const BootImage* b, u64 offset, bool executable) {
    const BootSegment* s = boot_segment_holding(b, offset, 1);
    return s != nullptr && (!executable || (s->flags & segment_execute) != 0);
}

} // namespace

// Clears the record without freeing anything, so one that still holds an image has to go through
// boot_release first. Version 1 has no capabilities word and keeps the 0 from the reset.
const char* boot_read_header(std::FILE* file, BootImage* b) {
    *b = BootImage{};
    char magic[8];
    // Seven bytes are compared as text and the eighth is the version digit: '3' gives version 3.
    if (std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "Q7PROBE", 7) != 0 ||
        magic[7] < '1' || magic[7] > '5') {
        return "bad boot file signature";
    }
    b->version = static_cast<u32>(magic[7] - '0');
    if (!read64(file, &b->image_size) || !read64(file, &b->entry) ||
        !read64(file, &b->segment_count) || !read64(file, &b->relocation_count) ||
        !read64(file, &b->import_count)) {
        return truncated;
    }
    if (b->version >= 2 && !read64(file, &b->capabilities)) {
        return truncated;
    }
    if (b->capabilities > 1) {
        return "unknown runtime capabilities";
    }
    return nullptr;
}

const char* boot_read_tables(std::FILE* file, BootImage* b, u64 page_size) {
    // The counts size the allocations and loops below, so they are bounded before the first use.
    if (b->image_size < 1 || b->image_size > boot_max_image_size || b->entry >= b->image_size ||
        b->segment_count < 1 || b->segment_count > boot_max_segments ||
        b->relocation_count > boot_max_relocations || b->import_count > boot_max_imports) {
        return "boot file limits exceeded";
    }
    // calloc may return null for a zero count, which would look like a failed allocation; one
    // spare slot avoids that.
    const u64 slots = b->import_count == 0 ? 1 : b->import_count;
    b->binding_target = static_cast<u64*>(std::calloc(slots, sizeof(u64)));
    b->binding_kind = static_cast<u8*>(std::calloc(slots, 1));
    if (b->binding_target == nullptr || b->binding_kind == nullptr) {
        return "allocation failed";
    }
    // Modules come before bindings because a binding target must lie in a module, and the range
    // checks sit between the two so that read_bindings works on verified ranges.
    if (b->version >= 3) {
        if (const char* e = read_module_words(file, b)) {
            return e;
        }
    }
    if (const char* e = check_eboot_tls(b)) {
        return e;
    }
    if (const char* e = check_modules(b)) {
        return e;
    }
    if (const char* e = read_bindings(file, b)) {
        return e;
    }

    b->segments = static_cast<BootSegment*>(std::calloc(b->segment_count, sizeof(BootSegment)));
    b->relocations = static_cast<BootRelocation*>(
        std::calloc(b->relocation_count == 0 ? 1 : b->relocation_count, sizeof(BootRelocation)));
    b->names = static_cast<char*>(std::calloc(slots, boot_import_name_size));
    if (b->segments == nullptr || b->relocations == nullptr || b->names == nullptr) {
        return "allocation failed";
    }
    if (std::fread(b->segments, sizeof(BootSegment), b->segment_count, file) != b->segment_count) {
        return truncated;
    }
    for (u64 i = 0; i < b->segment_count; ++i) {
        const BootSegment& s = b->segments[i];
        // An offset equal to the image size passes only with size 0. Page alignment is required
        // because mprotect works on whole pages, and flags of 8 or more would carry bits beyond
        // execute, write and read.
        if (s.offset > b->image_size || s.size > b->image_size - s.offset ||
            s.offset % page_size != 0 || s.flags >= 8) {
            return "bad segment";
        }
    }
    if (std::fread(b->names, boot_import_name_size, b->import_count, file) != b->import_count) {
        return "truncated import names";
    }
    // boot_import_name hands out a pointer into this block as a C string, so each field needs its
    // zero inside its own 128 bytes.
    for (u64 i = 0; i < b->import_count; ++i) {
        if (std::memchr(b->names + i * boot_import_name_size, 0, boot_import_name_size) ==
            nullptr) {
            return "unterminated import name";
        }
    }
    if (std::fread(b->relocations, sizeof(BootRelocation), b->relocation_count, file) !=
        b->relocation_count) {
        return truncated;
    }
    for (u64 i = 0; i < b->relocation_count; ++i) {
        const BootRelocation& r = b->relocations[i];
        // All 8 bytes of the patched word must lie in one segment. For kinds 1 and 2 the target is
        // an import index. Only kind 2 may carry an addend, below one page: with 0x1000 pages,
        // 0x10 passes for kind 2 and fails for kind 1.
        const bool ok = boot_segment_holding(b, r.offset, 8) != nullptr && r.kind <= 2 &&
                        (r.kind == 0 || r.target < b->import_count) &&
                        (r.kind == 2 ? r.addend < page_size : r.addend == 0);
        if (!ok) {
            return "bad relocation";
        }
        // image + target must stay inside the image; one past its end is a pointer C allows.
        if (r.kind == 0 && r.target > b->image_size) {
            // Static because the caller receives a pointer to it after this function returns. The
            // next failure of this sort overwrites the text.
            static char message[96];
            std::snprintf(message, sizeof(message),
                          "bad relocation %llu: target 0x%llx lies outside the image",
                          static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(r.target));
            return message;
        }
    }
    if (relocations_overlap(b)) {
        return "bad relocation";
    }
    // Being inside the image is not enough, since boot_protect leaves the gaps between segments
    // inaccessible. The start-up address and the whole template must be covered by a segment.
    for (u64 i = 0; i < b->module_count; ++i) {
        const BootModule& m = b->modules[i];
        if (!address_in_segment(b, m.init, false) ||
            (m.tls_id != 0 && boot_segment_holding(b, m.tls_template, m.tls_memsz) == nullptr)) {
            return "unmapped module metadata";
        }
    }
    // Thread-local storage is copied from its template by the host after the protections.
    bool tls_readable = readable_after_protect(b, b->tls_template, b->tls_filesz, page_size);
    for (u64 i = 0; i < b->module_count; ++i) {
        const BootModule& m = b->modules[i];
        tls_readable = tls_readable && (m.tls_id == 0 || readable_after_protect(
                                                             b, m.tls_template, m.tls_filesz,
                                                             page_size));
    }
    if (!tls_readable) {
        return "TLS template is not readable";
    }
    if (b->module_count > 0 && b->procparam != 0 &&
        boot_segment_holding(b, b->procparam, 64) == nullptr) {
        return "unmapped procparam";
    }
    for (u64 i = 0; i < b->import_count; ++i) {
        if (b->binding_kind[i] == 0) {
            continue;
        }
        if (!address_in_segment(b, b->binding_target[i], false)) {
            return "unmapped native export";
        }
        // Kind 1 is a function and will be called, so it needs an executable segment; kind 2 is
        // data and only has to be mapped.
        if (b->binding_kind[i] == 1 && !address_in_segment(b, b->binding_target[i], true)) {
            return "native function is not executable";
        }
    }
    return nullptr;
}

// Expects the file to stand right behind the relocation table. The record gets the mapping only
// after a complete read, so after a failure here boot_release has no image to unmap.
const char* boot_place(std::FILE* file, BootImage* b, u64 page_size, u64 stub_area_size) {
    // Low mappings come in whole 16 KiB granules; take all of it so a failure unmaps all of it.
    const u64 size = page_round(
        page_round(b->image_size, page_size) + page_round(stub_area_size, page_size), 0x4000);
    void* at = boot_allocate(size);
    if (at == nullptr) {
        return "mmap failed";
    }
    if (std::fread(at, 1, b->image_size, file) != b->image_size || std::fgetc(file) != EOF) {
        munmap(at, size);
        return "incorrect memory image size";
    }
    b->image = static_cast<u8*>(at);
    b->mapped_size = size;
    return nullptr;
}

// Works on a partly filled record too, since free accepts null. The final reset turns a second
// call into a no-op.
void boot_release(BootImage* b) {
    // The published runs go before the memory does, so lookups stop reporting pages about to be
    // unmapped. The address comparison leaves the table alone if it belongs to another image.
    if (b->image != nullptr &&
        protected_image.load(std::memory_order_relaxed) == reinterpret_cast<u64>(b->image)) {
        forget_protections();
    }
    std::free(b->binding_target);
    std::free(b->binding_kind);
    std::free(b->segments);
    std::free(b->relocations);
    std::free(b->names);
    if (b->image != nullptr) {
        munmap(b->image, b->mapped_size);
    }
    *b = BootImage{};
}

const char* boot_import_name(const BootImage* b, u64 index) {
    return b->names + index * boot_import_name_size;
}

const BootSegment* boot_segment_holding(const BootImage* b, u64 offset, u64 length) {
    for (u64 i = 0; i < b->segment_count; ++i) {
        const BootSegment& s = b->segments[i];
        // Testing length against the size first keeps s.size - length from wrapping. For a segment
        // at 0x1000 of size 0x100 and length 8, 0x10F8 is the last offset accepted.
        if (offset >= s.offset && length <= s.size && offset - s.offset <= s.size - length) {
            return &s;
        }
    }
    return nullptr;
}

void* boot_allocate(u64 size) {
    if (void* low = runtime_low_map(size, PROT_READ | PROT_WRITE)) {
        return low;
    }
    void* any = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return any == MAP_FAILED ? nullptr : any;
}

// The bits cannot be passed through, because ELF and mmap number them differently: flags 6, read
// and write, would mean write and execute to mprotect.
int boot_host_protection(u64 flags) {
    int prot = PROT_NONE;
    if (flags & segment_execute) {
        prot |= PROT_EXEC;
    }
    if (flags & segment_write) {
        prot |= PROT_WRITE;
    }
    if (flags & segment_read) {
        prot |= PROT_READ;
    }
    return prot;
}

namespace {

// A 64-bit load of the thread pointer through GS after the preparer's redirection: mov r64,
// gs:[disp32] (SIB with no base and no index, any of the 16 registers; REX.B changes nothing), or
// movabs rax, gs:[moffs64]. The length of the load at p and where its displacement sits, or 0.
u64 tcb_load_at(const u8* p, const u8* end, u64* displacement_at, u64* displacement_size) {
    // The mask 0xFA ignores the REX bits that extend the register and the base but still demands a
    // 64-bit operand. The displacement must be 0, so a load already patched to a nonzero offset no
    // longer matches.
    if (end - p >= 9 && p[0] == 0x65 && (p[1] & 0xFA) == 0x48 && p[2] == 0x8B && (p[3] & 0xC7) == 0x04 &&
        p[4] == 0x25 && p[5] == 0 && p[6] == 0 && p[7] == 0 && p[8] == 0) {
        *displacement_at = 5;
        *displacement_size = 4;
        return 9;
    }
    if (end - p >= 11 && p[0] == 0x65 && p[1] == 0x48 && p[2] == 0xA1) {
        for (int i = 3; i < 11; ++i) {
            if (p[i] != 0) {
                return 0;
            }
        }
        *displacement_at = 3;
        *displacement_size = 8;
        return 11;
    }
    return 0;
}

} // namespace

// Writes into the code, so it belongs between boot_place and boot_protect. The scan tries each
// byte position instead of decoding instructions, and after a match continues behind the patched
// load.
u64 boot_patch_tcb_loads(BootImage* b, u32 tcb_offset) {
    u64 count = 0;
    for (u64 i = 0; i < b->segment_count; ++i) {
        const BootSegment& s = b->segments[i];
        if ((s.flags & segment_execute) == 0) {
            continue;
        }
        u8* p = b->image + s.offset;
        u8* const end = p + s.size;
        while (p < end) {
            u64 at = 0;
            u64 size = 0;
            if (const u64 length = tcb_load_at(p, end, &at, &size); length != 0) {
                const u64 offset = tcb_offset;
                // Little-endian order puts the low half first, so copying 4 bytes suits the short
                // form and 8 the long one. The processor sign-extends the short displacement, so
                // the offset has to stay below 0x80000000.
                std::memcpy(p + at, &offset, size);
                ++count;
                p += length;
            } else {
                ++p;
            }
        }
    }
    return count;
}

// Old runs are dropped first, so a failure halfway leaves no table that describes protections no
// longer in force. The entry is tested last, when the runs are already published.
const char* boot_protect(BootImage* b, u64 page_size, void* stubs, u64 stub_size) {
    forget_protections();
    if (stubs != nullptr && mprotect(stubs, stub_size, PROT_READ | PROT_EXEC) != 0) {
        return "mprotect failed";
    }
    // Closes the whole image before the segments open their own pages, which is what makes the
    // gaps inaccessible. The stub area behind the image is not touched.
    if (mprotect(b->image, page_round(b->image_size, page_size), PROT_NONE) != 0) {
        return "mprotect failed";
    }
    // File order matters: where two segments share a page, the later call wins, and
    // publish_protections and readable_after_protect follow the same rule.
    for (u64 i = 0; i < b->segment_count; ++i) {
        const BootSegment& s = b->segments[i];
        if (s.size == 0) {
            continue;
        }
        if (mprotect(b->image + s.offset, page_round(s.size, page_size),
                     boot_host_protection(s.flags)) != 0) {
            return "mprotect failed";
        }
    }
    publish_protections(b, page_size);
    if (!address_in_segment(b, b->entry, true)) {
        return "entry is not executable";
    }
    return nullptr;
}

// False can also mean that a change was under way, so it does not prove that the address is
// inaccessible. The outputs may have been written even then and count only when the result is
// true.
bool boot_protection_at(u64 address, u64* start, u64* end, u64* flags) {
    const u32 sequence = boot_protection_sequence.load(std::memory_order_acquire);
    if ((sequence & 1) != 0) {
        return false;
    }
    bool found = false;
    const u64 count = std::min(protection_run_count.load(std::memory_order_relaxed),
                               max_protection_runs);
    for (u64 i = 0; i < count; ++i) {
        const ProtectionRun& run = protection_runs[i];
        const u64 from = run.start.load(std::memory_order_relaxed);
        const u64 to = run.end.load(std::memory_order_relaxed);
        if (address >= from && address < to) {
            *start = from;
            *end = to;
            *flags = run.flags.load(std::memory_order_relaxed);
            found = true;
            break;
        }
    }
    // Keeps the table loads above from moving past the second look at the count. If the count has
    // moved, the values may mix two tables and are rejected.
    std::atomic_thread_fence(std::memory_order_acquire);
    return found && boot_protection_sequence.load(std::memory_order_relaxed) == sequence;
}
