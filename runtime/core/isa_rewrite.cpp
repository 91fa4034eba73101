/*
 * Loads a table of instruction sites, checks it, and patches those sites in a code image so that
 * isa_emulate does their work. isa_table_load accepts a table whole or not at all,
 * isa_table_matches ties it to the image bytes, and isa_rewrite_apply writes the stubs, jumps and
 * breakpoints. Matching has to come before applying, because patched bytes change the image's
 * digest. Afterwards a stub counts and emulates its site by itself, while isa_rewrite_trap does
 * the same for a breakpoint. Stubs hold raw addresses of the table's records and counters, so the
 * table must outlive the patched code.
 */
#include "runtime/core/isa_rewrite.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/regular_file.h"
#include "common/sha256.h"
#include "runtime/core/cpu.h"
#include "runtime/core/isa_decode.h"

namespace {

struct KindInfo {
    const char* name;
    u32 set;
};

// Indexed by IsaSite::kind, so the order is part of the table format. Kinds 10 and 11, the vector
// conversions, sit last because other code singles them out by comparing kind with 10. The two
// movbe entries must stay neighbours: isa_refused_names drops a repeated name by comparing it with
// the previous one.
constexpr KindInfo kinds[] = {
    {"?", 0},
    {"movbe", isa_set_movbe},
    {"movbe", isa_set_movbe},
    {"lzcnt", isa_set_lzcnt},
    {"tzcnt", isa_set_bmi1},
    {"andn", isa_set_bmi1},
    {"bextr", isa_set_bmi1},
    {"blsi", isa_set_bmi1},
    {"blsmsk", isa_set_bmi1},
    {"blsr", isa_set_bmi1},
    {"vcvtph2ps", isa_set_f16c},
    {"vcvtps2ph", isa_set_f16c},
};

bool register_field(u8 r) {
    return r <= 15 || r == isa_no_register;
}

// Checks the fields on their own, before they serve as an index, a length or an offset. It has to
// run ahead of record_matches_code, which hands these lengths to the decoder for arrays of 15
// bytes.
bool record_valid(const IsaSite& s, u64 image_size) {
    if (s.length < 4 || s.length > 15 || s.kind < 1 || s.kind > 11 || s.mode > 3 ||
        s.next_length > 15 || s.spare > 2) {
        return false;
    }
    if (s.kind < 10 && s.size != 16 && s.size != 32 && s.size != 64) {
        return false;
    }
    // A jump takes five bytes, E9 and a 32-bit displacement, so the site must offer that many. A
    // four-byte instruction either borrows room from its neighbour, 4 + next_length being at least
    // 5, or gets a one-byte breakpoint.
    if ((s.mode == isa_mode_jump && s.length < 5) ||
        (s.mode == isa_mode_moved && (s.length != 4 || s.next_length == 0)) ||
        (s.mode == isa_mode_int3 && s.length != 4)) {
        return false;
    }
    if (!register_field(s.dst) || !register_field(s.src1) || !register_field(s.src2) ||
        !register_field(s.base) || !register_field(s.index)) {
        return false;
    }
    const bool scale_ok = s.scale == 1 || s.scale == 2 || s.scale == 4 || s.scale == 8 ||
                          (s.scale == 0 && s.index == isa_no_register);
    const u64 length = isa_effective_length(&s);
    // Subtracting from image_size cannot wrap as site + length could, since site <= image_size is
    // tested first. With image_size 100, site 96 and length 5, the test 5 <= 4 fails.
    return scale_ok && s.site <= image_size && length <= image_size - s.site;
}

// The table's digest binds it to the image, not to its own fields: the operands the emulator
// reads and writes through must be the ones of the instruction the record's bytes hold.
bool record_matches_code(const IsaSite& s, u64 image_size) {
    if (s.mode == isa_mode_refused) {
        return true; // never patched or emulated
    }
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    IsaDecoded d;
    // This decodes the record's own bytes, not the image's. isa_rewrite_apply later compares the
    // same bytes with the image, and the two checks together tie the operands to the code being
    // replaced.
    if (!isa_decode(s.bytes, s.length, &insn, ops) ||
        !isa_describe(&insn, ops, s.site, image_size, &d) || d.refused != 0 ||
        d.length != s.length || d.kind != s.kind || (s.kind < 10 && d.size != s.size) ||
        d.dst != s.dst || d.src1 != s.src1 || d.src2 != s.src2 || d.base != s.base ||
        d.index != s.index || d.scale != s.scale || d.riprel != s.flags || d.disp != s.disp) {
        return false;
    }
    if (s.mode != isa_mode_moved) {
        return true;
    }
    // The moved instruction runs from the stub: it must not depend on where it is.
    return isa_decode(s.next_bytes, s.next_length, &insn, ops) &&
           insn.length == s.next_length && isa_movable(&insn, ops);
}

void load_problem(const char* message, const char* path) {
    std::printf("ISA: %s%s\n", message, path);
}

// Appends machine code to a 512-byte buffer. Bytes past the end are counted but not stored, so
// size() still gives the full length and the caller can turn down a stub that is too long. The
// buffer handed in must hold at least capacity bytes.
class StubWriter {
public:
    explicit StubWriter(u8* out) : out_(out) {}
    void bytes(std::initializer_list<u8> list) {
        for (u8 b : list) {
            put(b);
        }
    }
    void raw(const u8* data, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            put(data[i]);
        }
    }
    void imm64(u64 value) {
        for (int i = 0; i < 8; ++i) {
            put(static_cast<u8>(value >> (i * 8)));
        }
    }
    // Lowest byte first, as x86 reads immediates: 0x1234 becomes 34 12 00 00.
    void imm32(u32 value) {
        for (int i = 0; i < 4; ++i) {
            put(static_cast<u8>(value >> (i * 8)));
        }
    }
    // mov [rsp + 8r], reg r (store) or mov reg r, [rsp + 8r] (load).
    void register_slot(u32 r, bool store) {
        // The first byte is REX.W, with the R bit added for r8 to r15. Storing r9 gives 4C 89 4C
        // 24 48: 9 & 7 = 1 goes into the register field and the slot lies at 9 * 8 = 0x48. The
        // highest slot, at 120, still fits a signed 8-bit displacement.
        bytes({static_cast<u8>(r >= 8 ? 0x4C : 0x48), static_cast<u8>(store ? 0x89 : 0x8B),
               static_cast<u8>(0x44 | (r & 7) << 3), 0x24, static_cast<u8>(r * 8)});
    }
    u32 size() const {
        return size_;
    }

private:
    void put(u8 b) {
        if (size_ < capacity) {
            out_[size_] = b;
        }
        ++size_;
    }
    static constexpr u32 capacity = 512;
    u8* out_;
    u32 size_ = 0;
};

bool fits_rel32(s64 value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

// Builds the stub of one site into out (512 bytes); returns its length and the position of
// the jump back's displacement.
u32 build_stub(const IsaTable* t, u32 i, u8* out, u32* back_at) {
    const IsaSite& s = t->sites[i];
    StubWriter w(out);
    // Of the 256 bytes, the lower 128 take the sixteen register slots and the upper 128 keep clear
    // of the System V red zone below the guest's rsp. lea is used because sub would change the
    // flags, which are not saved yet.
    w.bytes({0x48, 0x8D, 0xA4, 0x24, 0x00, 0xFF, 0xFF, 0xFF}); // lea rsp, [rsp - 0x100]
    for (u32 r = 0; r < 16; ++r) {
        // rsp is number 4 and has already moved, so its slot is filled below with the guest's
        // value.
        if (r != 4) {
            w.register_slot(r, true);
        }
    }
    // rax is free from here on, its own value being in slot 0. The guest's rsp is computed before
    // pushfq moves the stack again.
    w.bytes({0x48, 0x8D, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}); // lea rax, [rsp + 0x100]
    w.bytes({0x48, 0x89, 0x44, 0x24, 0x20});                   // saved rsp
    // The flags land right below slot 0, which completes the block isa_emulate takes: word 0 for
    // the flags, words 1 to 16 for the registers. This has to precede the inc and the and, which
    // change flags.
    w.bytes({0x9C});                                           // pushfq
    w.bytes({0x48, 0xB8});
    w.imm64(reinterpret_cast<u64>(&t->counters[i]));
    w.bytes({0x48, 0xFF, 0x00});             // inc qword [rax]
    // A called function preserves rbp under the System V convention, so it keeps the block's
    // address across the call while rsp is rounded down to the 16-byte alignment the call needs.
    w.bytes({0x48, 0x89, 0xE5});             // mov rbp, rsp
    w.bytes({0x48, 0x83, 0xE4, 0xF0});       // and rsp, -16
    w.bytes({0x48, 0xBF});
    w.imm64(reinterpret_cast<u64>(&s));
    w.bytes({0x48, 0x89, 0xEE}); // mov rsi, rbp
    w.bytes({0x48, 0xB8});
    w.imm64(reinterpret_cast<u64>(&isa_emulate));
    w.bytes({0xFF, 0xD0});       // call rax
    w.bytes({0x48, 0x89, 0xEC}); // mov rsp, rbp
    // Flags and registers come back from the block, so what isa_emulate stored there becomes the
    // guest's state. The mov and lea instructions that follow leave the restored flags alone.
    w.bytes({0x9D});             // popfq
    for (u32 r = 0; r < 16; ++r) {
        if (r != 4) {
            w.register_slot(r, false);
        }
    }
    w.bytes({0x48, 0x8D, 0xA4, 0x24, 0x00, 0x01, 0x00, 0x00}); // lea rsp, [rsp + 0x100]
    // The neighbour that the jump overwrites runs here, after the emulated instruction and with
    // the guest's own stack pointer back in place.
    if (s.mode == isa_mode_moved) {
        w.raw(s.next_bytes, s.next_length);
    }
    w.bytes({0xE9});
    *back_at = w.size();
    // Stays zero until isa_rewrite_apply knows the slot's address. Without a moved instruction
    // this field starts at 230 and the stub is 234 bytes long; a 15-byte neighbour makes it 249,
    // still within the 256-byte slot.
    w.imm32(0);
    return w.size();
}

} // namespace

const char* isa_kind_name(u32 kind) {
    return kind >= 1 && kind <= 11 ? kinds[kind].name : "?";
}

u32 isa_site_set(const IsaSite* site) {
    return site->kind <= 11 ? kinds[site->kind].set : 0;
}

// Number of image bytes a site spans, and so where its stub returns to. A moved site with a 3-byte
// neighbour gives 4 + 3 = 7.
u64 isa_effective_length(const IsaSite* site) {
    return site->mode == isa_mode_moved ? 4u + site->next_length : site->length;
}

std::FILE* isa_table_open(const char* path) {
    Common::FS::OpenResult opened;
    std::FILE* file = Common::FS::OpenRegularFile(path, &opened);
    if (file == nullptr) {
        load_problem(opened == Common::FS::OpenResult::Missing ? "cannot open rewrite table "
                     : opened == Common::FS::OpenResult::Folder
                         ? "rewrite table is a folder: "
                         : "rewrite table is not a regular file: ",
                     path);
    }
    return file;
}

// The first failed check releases what has been built, prints a line and returns null. On success
// the caller owns the table and releases it with isa_table_free.
IsaTable* isa_table_load(const char* path) {
    std::FILE* file = isa_table_open(path);
    if (file == nullptr) {
        return nullptr;
    }
    u8 header[64];
    if (std::fread(header, 1, 64, file) != 64 || std::memcmp(header, "Q7ISA1\0\0", 8) != 0) {
        std::fclose(file);
        load_problem("not a Q7ISA1 table: ", path);
        return nullptr;
    }
    u32 count = 0;
    std::memcpy(&count, header + 48, 4);
    if (count > isa_max_sites) {
        std::fclose(file);
        load_problem("table has too many sites", "");
        return nullptr;
    }
    // The file must end right after its records, so a count of 3 means 64 + 192 = 256 bytes. The
    // last seek puts the position back on the first record for the read below.
    if (std::fseek(file, 0, SEEK_END) != 0 ||
        std::ftell(file) != static_cast<long>(64 + 64 * static_cast<u64>(count)) ||
        std::fseek(file, 64, SEEK_SET) != 0) {
        std::fclose(file);
        load_problem("table size does not match its site count", "");
        return nullptr;
    }
    auto* t = static_cast<IsaTable*>(std::calloc(1, sizeof(IsaTable)));
    // calloc may return null for zero elements, which the check below would take for lack of
    // memory, so an empty table still gets one slot.
    const u64 slots = count == 0 ? 1 : count;
    if (t != nullptr) {
        t->sites = static_cast<IsaSite*>(std::calloc(slots, sizeof(IsaSite)));
        t->counters = static_cast<u64*>(std::calloc(slots, sizeof(u64)));
    }
    if (t == nullptr || t->sites == nullptr || t->counters == nullptr) {
        std::fclose(file);
        // calloc cleared the pointers, so a half-built table can be freed: an array that was not
        // obtained is null.
        isa_table_free(t);
        load_problem("out of memory", "");
        return nullptr;
    }
    const bool read = std::fread(t->sites, sizeof(IsaSite), count, file) == count;
    std::fclose(file);
    if (!read) {
        isa_table_free(t);
        load_problem("cannot read table ", path);
        return nullptr;
    }
    t->count = count;
    std::memcpy(&t->image_size, header + 8, 8);
    std::memcpy(t->digest, header + 16, 32);
    for (u32 i = 0; i < count; ++i) {
        if (!record_valid(t->sites[i], t->image_size)) {
            char message[64];
            std::snprintf(message, sizeof(message), "invalid table record %u", i);
            isa_table_free(t);
            load_problem(message, "");
            return nullptr;
        }
        if (!record_matches_code(t->sites[i], t->image_size)) {
            char message[80];
            std::snprintf(message, sizeof(message), "table record %u does not match its instruction",
                          i);
            isa_table_free(t);
            load_problem(message, "");
            return nullptr;
        }
        // Offsets must rise strictly, which rules out duplicates too. The binary search in
        // isa_rewrite_trap depends on it.
        if (i > 0 && t->sites[i].site <= t->sites[i - 1].site) {
            isa_table_free(t);
            load_problem("table records are not sorted", "");
            return nullptr;
        }
    }
    return t;
}

void isa_table_free(IsaTable* t) {
    if (t != nullptr) {
        std::free(t->sites);
        std::free(t->counters);
        std::free(t);
    }
}

int isa_table_matches(const IsaTable* t, const u8* image, u64 size) {
    if (size != t->image_size) {
        return 1;
    }
    u8 digest[32];
    sha256(image, size, digest);
    return std::memcmp(digest, t->digest, 32) == 0 ? 0 : 1;
}

// Records of every mode get a slot, even those that need no stub, so that isa_rewrite_site_of_stub
// can work out the index from the address.
u64 isa_stub_area_size(const IsaTable* t) {
    return static_cast<u64>(t->count) * isa_stub_slot;
}

void isa_refused_names(const IsaTable* t, u32 mask, char* text, std::size_t size) {
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    std::size_t used = 0;
    const char* last = nullptr;
    for (u32 kind = 1; kind <= 11; ++kind) {
        bool refused = false;
        for (u32 i = 0; i < t->count && !refused; ++i) {
            const IsaSite& s = t->sites[i];
            refused = s.kind == kind && s.mode == isa_mode_refused &&
                      (isa_site_set(&s) & mask) != 0;
        }
        const char* name = isa_kind_name(kind);
        if (!refused || (last != nullptr && std::strcmp(last, name) == 0)) {
            continue;
        }
        const int n = std::snprintf(text + used, size - used, "%s%s",
                                    last != nullptr ? ", " : "", name);
        // snprintf returns the length it wanted, without the terminator, so a result equal to the
        // room left is already a cut. With size 10, "movbe" uses 5, ", lzcnt" needs 7, and the
        // text goes back to "movbe".
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            text[used] = '\0'; // no name cut in half
            break;
        }
        used += static_cast<std::size_t>(n);
        last = name;
    }
}

void isa_rewrite_apply(IsaRewriteResult* r, IsaTable* t, u8* image, u8* stubs, u32 mask) {
    *r = IsaRewriteResult{};
    t->image = image;
    t->stubs = stubs;
    isa_emulate_set_image(image);
    // Refused sites are counted before a byte is patched, so an image with unsupported sites keeps
    // its code as it was.
    for (u32 i = 0; i < t->count; ++i) {
        const IsaSite& s = t->sites[i];
        if (s.mode == isa_mode_refused && (isa_site_set(&s) & mask) != 0) {
            ++r->unsupported;
        }
    }
    if (r->unsupported != 0) {
        return;
    }
    for (u32 i = 0; i < t->count; ++i) {
        IsaSite& s = t->sites[i];
        if (s.mode == isa_mode_refused || (isa_site_set(&s) & mask) == 0) {
            continue;
        }
        const unsigned long long offset = s.site;
        u8* at = image + s.site;
        if (std::memcmp(at, s.bytes, s.length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s skipped: bytes changed\n", offset,
                         isa_kind_name(s.kind));
            ++r->skipped;
            continue;
        }
        if (s.mode == isa_mode_moved && std::memcmp(at + 4, s.next_bytes, s.next_length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s: next instruction changed, int3 fallback\n",
                         offset, isa_kind_name(s.kind));
            // The mode changes in the table itself because isa_rewrite_trap answers int3 sites
            // alone. A breakpoint overwrites one byte of the site's own instruction, so the
            // changed neighbour stays untouched.
            s.mode = isa_mode_int3;
        }
        if (s.mode == isa_mode_int3) {
            at[0] = 0xCC;
            ++r->rewritten;
            ++r->breakpoints;
            continue;
        }
        u8 stub[512];
        u32 back_at = 0;
        const u32 length = build_stub(t, i, stub, &back_at);
        u8* slot = stubs + static_cast<u64>(i) * isa_stub_slot;
        const u64 effective = isa_effective_length(&s);
        // x86 counts a rel32 from the end of the jump: at + 5 in the image, slot + back_at + 4 in
        // the stub. With at = 0x1000 and slot = 0x5000, to_stub is 0x5000 - 0x1005 = 0x3FFB.
        const s64 to_stub = reinterpret_cast<s64>(slot) - reinterpret_cast<s64>(at + 5);
        const s64 back = reinterpret_cast<s64>(at + effective) -
                         reinterpret_cast<s64>(slot + back_at + 4);
        if (!fits_rel32(to_stub) || !fits_rel32(back)) {
            std::fprintf(stderr, "ISA: site 0x%llx out of rel32 range\n", offset);
            ++r->skipped;
            continue;
        }
        if (length > isa_stub_slot) {
            std::fprintf(stderr, "ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n",
                         offset);
            ++r->skipped;
            continue;
        }
        const s32 back32 = static_cast<s32>(back);
        std::memcpy(stub + back_at, &back32, 4);
        // The finished stub goes into its slot before the image gets the jump that leads there.
        std::memcpy(slot, stub, length);
        const s32 jump = static_cast<s32>(to_stub);
        at[0] = 0xE9;
        std::memcpy(at + 1, &jump, 4);
        // Pads the rest of the replaced bytes with nops; an effective length of 7 leaves two.
        // record_valid guarantees at least 5 here, so the unsigned size cannot wrap.
        std::memset(at + 5, 0x90, effective - 5);
        ++r->rewritten;
        if (s.mode == isa_mode_jump) {
            ++r->jumps;
        } else {
            ++r->relocated;
        }
    }
}

// The address must be that of the breakpoint byte itself, not the one after it, where x86 leaves
// the instruction pointer. A result of 0 means that block, new_ip and the counter were not
// touched.
int isa_rewrite_trap(IsaTable* t, u64 address, u64* block, u64* new_ip) {
    if (t == nullptr || t->image == nullptr) {
        return 0;
    }
    const u64 site = address - reinterpret_cast<u64>(t->image);
    // Narrows down to the first record whose offset is not below site; low ends at count if there
    // is none. An address below the image wraps to a very large offset.
    u32 low = 0;
    u32 high = t->count;
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (t->sites[mid].site < site) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == t->count || t->sites[low].site != site) {
        return 0;
    }
    const IsaSite& s = t->sites[low];
    // Vector conversions run only from stubs, where the guest's vector registers are live.
    if (s.mode != isa_mode_int3 || s.kind >= 10 || t->image[site] != 0xCC) {
        // The byte test also turns away int3 records that isa_rewrite_apply left unpatched,
        // because of the mask or because their bytes had changed.
        return 0;
    }
    isa_emulate(&s, block);
    ++t->counters[low];
    *new_ip = address + s.length;
    return 1;
}

s64 isa_rewrite_site_of_stub(const IsaTable* t, u64 address) {
    if (t == nullptr || t->stubs == nullptr) {
        return -1;
    }
    const u64 start = reinterpret_cast<u64>(t->stubs);
    // Testing the lower bound first keeps the subtraction from wrapping. An offset of 600 falls
    // into slot 600 / 256 = 2.
    if (address < start || address - start >= isa_stub_area_size(t)) {
        return -1;
    }
    return static_cast<s64>((address - start) / isa_stub_slot);
}

// Lists up to ten sites by falling count, and equal counts by rising offset. last_count and
// last_site mark the line just printed, and the next pass picks the best site that comes after it
// in that order. Counts 5, 9 and 9 at 0x10, 0x20 and 0x30 print as 0x20, 0x30, 0x10.
void isa_rewrite_report(const IsaTable* t, std::FILE* stream) {
    std::fprintf(stream, "ISA: most executed sites:\n");
    // Ten passes of a selection: no allocation, so the fault report may use it too.
    u64 last_count = ~0ull;
    u64 last_site = 0;
    bool first = true;
    for (int n = 0; n < 10; ++n) {
        s64 best = -1;
        for (u32 i = 0; i < t->count; ++i) {
            const u64 c = t->counters[i];
            const u64 site = t->sites[i].site;
            if (c == 0) {
                continue;
            }
            const bool after_last =
                first || c < last_count || (c == last_count && site > last_site);
            if (!after_last) {
                continue;
            }
            if (best < 0 || c > t->counters[best] ||
                (c == t->counters[best] && site < t->sites[best].site)) {
                best = i;
            }
        }
        if (best < 0) {
            break;
        }
        first = false;
        last_count = t->counters[best];
        last_site = t->sites[best].site;
        std::fprintf(stream, "  0x%llx %s %llu\n", static_cast<unsigned long long>(last_site),
                     isa_kind_name(t->sites[best].kind),
                     static_cast<unsigned long long>(last_count));
    }
}
