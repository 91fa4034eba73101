/*
 * Redirects chosen places in the loaded game's code to small machine-code trampolines that add
 * cheats, multipliers, a health readout, prompt handling, a parser guard and a menu exit. An
 * installer typically locates its site by byte signature, checks the bytes it will displace, fills
 * a trampoline page through Code, seals it, and only then writes the branch into the game with
 * patch_branch. A feature whose bytes don't match is reported and left out, so the others still
 * install. Call order matters: a patch changes bytes that a later signature may need,
 * find_engine_fps must precede publish_engine_fps, and the result of install_qte_hooks feeds
 * install_auto_qte_hooks.
 */
#include "runtime/core/game_hooks.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/patches.h"
#include "runtime/core/text_parser.h"
#include "runtime/services/file.h"
#include "runtime/services/stick_prompts.h"

namespace {

// Offset 0 could be a real match, so a miss is marked by all bits set, which no offset inside an
// image reaches.
constexpr u64 kNotFound = ~0ull;
constexpr u64 kPage = 4096;

// ---- Signatures ----

constexpr VelmoraSignature velmoraport_orb_setter_site{
    "55 48 89 e5 c5 fa 5d 05 ?? ?? ?? ?? c5 fa 11 87 e8 01 00 00", 0};
// The number after a pattern moves the result from the start of the match to the byte that gets
// hooked. In the first row e8 stands at index 3, in the second at 9 and in the third at 12, so the
// three results point straight at call instructions.
constexpr VelmoraSignature velmoraport_orb_call_sites[3] = {
    {"48 89 df e8 ?? ?? ?? ?? c4 e1 fa 2c 75 f0 bf 04 00 00 00", 3},
    {"c4 e1 fa 2a c8 c5 fa 58 c1 e8 ?? ?? ?? ?? 8b b3 44 01 00 00", 9},
    {"c4 e1 fa 2a c8 c5 fa 58 c1 4c 89 f7 e8 ?? ?? ?? ??", 12},
};
// Holds two rip-relative lea instructions: displacement at byte 3 with the next instruction at 7,
// and displacement at byte 26 with the next instruction at 30. find_engine_fps relies on these
// positions, so a changed pattern needs changed numbers there.
constexpr VelmoraSignature engine_fps_setter{
    "48 8d 05 ?? ?? ?? ?? c5 fa 11 00 c5 fa 58 0d ?? ?? ?? ?? c5 fa 2c c1 48 8d 0d ?? ?? ?? ?? "
    "89 01",
    0};
constexpr VelmoraSignature velmoraport_actor_site{
    "49 8b 45 00 4c 89 ef ff 90 f8 00 00 00 85 c0 74 76", 0};
constexpr VelmoraSignature velmoraport_damage_site{
    "c5 fa 10 45 a4 c5 fa 5c 45 a0 c5 f0 57 c9 c5 fa 5f c1", 0};
constexpr VelmoraSignature velmoraport_orb_pickup_site{
    "55 48 89 e5 53 48 83 ec 18 c5 fa 11 5d f0 c5 fa 11 55 f4", 0};
constexpr VelmoraSignature velmoraport_qte_timed_site{
    "66 83 7b 10 03 77 ?? 8b 87 98 00 00 00 c4 e2 78 f2 8f 94 00 00 00 8b 53 10 8d 72 04", 7};
constexpr VelmoraSignature velmoraport_qte_repeat_site{
    "41 0f b6 77 2c 48 8d 55 cc 48 8b 7d b8 e8 ?? ?? ?? ?? 41 89 c4 45 85 e4", 13};
constexpr VelmoraSignature velmoraport_qte_charged_site{
    "83 c0 02 45 8b 8e 94 00 00 00 44 20 c2 31 f6 41 0f a3 c1", 3};
constexpr VelmoraSignature velmoraport_qte_circle_site{
    "48 8b 40 10 48 8b 40 08 f6 80 94 00 00 00 20 74 1d f6 80 98 00 00 00 20 75 14 c4 c1 7a 10 "
    "04 24",
    8};
constexpr VelmoraSignature velmoraport_qte_update_site{
    "55 48 89 e5 41 57 41 56 41 55 41 54 53 50 49 89 ff 49 8b 87 b0 00 00 00 a8 07 0f 85 ?? ?? "
    "?? ?? 48 8d 0d",
    0};
constexpr VelmoraSignature velmoraport_qte_rotation_site{
    "55 48 89 e5 41 56 53 49 89 fe c5 fa 10 05 ?? ?? ?? ?? 31 ff 4c 89 f6 e8 ?? ?? ?? ?? 4c 8d 05 "
    "?? ?? ?? ?? 49 8b 58 10 0f b7 d3",
    0};
// The 44 bytes before the hooked place build esi from a low nibble shifted left by 8 and a
// following byte. A nibble of 0xF and a byte of 0xFF give 0xF00 | 0xFF = 0xFFF, the value the exit
// trampoline tests for.
constexpr VelmoraSignature velmoraport_menu_site{
    "c6 44 05 88 00 e9 ?? ?? ?? ?? 41 0f b6 0f 89 c8 c1 e8 04 39 d8 0f 8d ?? ?? ?? ?? 83 e1 0f c1 "
    "e1 08 41 0f b6 75 02 49 83 c5 03 09 ce 48 8b 8d 60 fd ff ff 48 8b 3c c1 48 8b 07",
    44};

// ---- Cheats ----

constexpr std::array<const char*, 7> kCheatNames{
    "health", "magic", "item meter", "Rage of Quorin", "red orbs", "Very Hard unlock",
    "infinite double jumps"};

// One patched place of a cheat. A cheat may own several rows, as number 3 does, and is installed
// only if all of its rows fit.
struct CheatHook {
    u32 unused;
    // Index into kCheatNames and the argument for velmoraport_cheat_flag, so the order of the
    // names and these numbers must stay in step.
    u32 cheat;
    // Bytes displaced at the site. It must cover whole instructions and be at least 5, the size of
    // the branch written over them.
    u32 site_length;
    u32 replacement_length;
    // Serves twice: it is compared with the game before patching, and it is replayed by the
    // trampoline while the cheat is off.
    u8 expected[9];
    u8 replacement[47];
    VelmoraSignature signature;
};

// Replacements must leave registers and flags as the following game code expects. The rows for
// magic and item meter reload the old value and store it back, so the field stays as it was. The
// rows for cheats 5 and 6 replace a test whose result the next conditional jump reads: 5 forces a
// nonzero result, and 6 forces zero when the byte at r12+0x298 is zero, otherwise running the
// original test.
constexpr CheatHook velmoraport_cheat_hooks[8] = {
    {0, 0, 9, 30, {0xC4, 0xC1, 0x7A, 0x11, 0x85, 0xCC, 0x01, 0x00, 0x00},
     {0x9C, 0x41, 0x80, 0xBD, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x09, 0xC4, 0xC1, 0x7A, 0x10,
      0x85, 0xD0, 0x01, 0x00, 0x00, 0x9D, 0xC4, 0xC1, 0x7A, 0x11, 0x85, 0xCC, 0x01, 0x00, 0x00},
     {"c4 c1 7a 11 85 cc 01 00 00 49 8b 45 00 4c 89 ef", 0}},
    {0, 1, 8, 16, {0xC5, 0xFA, 0x11, 0x83, 0xD0, 0x01, 0x00, 0x00},
     {0xC5, 0xFA, 0x10, 0x83, 0xD0, 0x01, 0x00, 0x00, 0xC5, 0xFA, 0x11, 0x83, 0xD0, 0x01, 0x00,
      0x00},
     {"c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 83 d0 01 00 00", 8}},
    {0, 2, 8, 16, {0xC5, 0xFA, 0x11, 0x87, 0xD4, 0x01, 0x00, 0x00},
     {0xC5, 0xFA, 0x10, 0x87, 0xD4, 0x01, 0x00, 0x00, 0xC5, 0xFA, 0x11, 0x87, 0xD4, 0x01, 0x00,
      0x00},
     {"c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 87 d4 01 00 00 c3", 8}},
    {0, 3, 8, 10, {0xC5, 0xFA, 0x11, 0x8B, 0xD8, 0x01, 0x00, 0x00},
     {0xC7, 0x83, 0xD8, 0x01, 0x00, 0x00, 0x28, 0x6B, 0x6E, 0x4E},
     {"80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20", 7}},
    {0, 3, 8, 10, {0xC5, 0xFA, 0x11, 0x8B, 0xD8, 0x01, 0x00, 0x00},
     {0xC7, 0x83, 0xD8, 0x01, 0x00, 0x00, 0x28, 0x6B, 0x6E, 0x4E},
     {"c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8", 0}},
    {0, 4, 8, 10, {0xC5, 0xFA, 0x11, 0x87, 0xE8, 0x01, 0x00, 0x00},
     {0xC7, 0x87, 0xE8, 0x01, 0x00, 0x00, 0xF0, 0x23, 0x74, 0x49},
     {"c5 fa 11 87 e8 01 00 00 48 8b 87 b0 01 00 00 a9 00 00 04 00", 0}},
    {0, 5, 8, 8, {0xB8, 0x03, 0x00, 0x00, 0x00, 0xF6, 0xC1, 0x08},
     {0xB8, 0x03, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x90},
     {"48 8b 08 b8 03 00 00 00 f6 c1 08 75 1b b8 02 00 00 00", 3}},
    {0, 6, 9, 27, {0x41, 0xF6, 0x84, 0x24, 0xAC, 0x04, 0x00, 0x00, 0x04},
     {0x41, 0x80, 0xBC, 0x24, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x07, 0xA9, 0x00, 0x00, 0x00,
      0x00, 0xEB, 0x09, 0x41, 0xF6, 0x84, 0x24, 0xAC, 0x04, 0x00, 0x00, 0x04},
     {"0f 84 ?? ?? ?? ?? 41 f6 84 24 ac 04 00 00 04 0f 85 ?? ?? ?? ??", 6}},
};

// ---- Text-parser guard ----

// The image must reach past the parser's epilogue.
constexpr u64 kParserImageEnd = kTextParserEpilogue.offset + kTextParserEpilogue.length;

// ---- Helpers ----

bool in_segment(const HookImage& image, u64 offset, u64 length) {
    // Written as subtractions so that a huge offset or length cannot wrap. With a size of 0x1000,
    // offset 0xFF0 and length 0x20, only 0x10 bytes remain and the range is refused.
    if (offset > image.size || length > image.size - offset) {
        return false;
    }
    for (u64 i = 0; i < image.segment_count; ++i) {
        const BootSegment& s = image.segments[i];
        // The whole range must lie in a single segment; one that runs from a segment into its
        // neighbour is refused. The middle test keeps the last subtraction from going below zero.
        if (offset >= s.offset && offset - s.offset <= s.size && length <= s.size - (offset - s.offset)) {
            return true;
        }
    }
    return false;
}

u64 find(const HookImage& image, const VelmoraSignature& signature) {
    return velmoraport_signature_find(image.base, image.size, &signature);
}

bool holds(const HookImage& image, u64 offset, const u8* bytes, u64 length) {
    return in_segment(image, offset, length) && std::memcmp(image.base + offset, bytes, length) == 0;
}

// The processor counts a relative branch from the instruction after it. The unsigned difference
// turned into a signed number makes a target lower in memory a negative distance.
bool rel32_fits(u64 next_instruction, u64 target) {
    const s64 distance = static_cast<s64>(target - next_instruction);
    return distance >= INT32_MIN && distance <= INT32_MAX;
}

// Displacements sit at arbitrary addresses in code, hence the memcpy. Callers widen the result
// through s64 before adding it to an unsigned offset, so a negative displacement moves backwards.
s32 read_s32(const u8* at) {
    s32 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

u64 address_of(const void* pointer) {
    return reinterpret_cast<u64>(pointer);
}

// One page of trampolines: writable while being filled, then read+execute.
u8* trampoline_page() {
    // The low mapping is tried first. The fallback may land anywhere in the address space, beyond
    // the 2 GiB of a relative branch, which is why installers test can_reach before patching.
    void* page = runtime_low_map(kPage, PROT_READ | PROT_WRITE);
    if (page == nullptr) {
        page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            fail("mmap failed");
        }
    }
    return static_cast<u8*>(page);
}

// After this the page can no longer be written, so all slots in it must be complete. It has to
// come before the site is patched, or the game would branch into a page that is not executable.
void seal(u8* page) {
    if (mprotect(page, kPage, PROT_READ | PROT_EXEC) != 0) {
        fail("mprotect failed");
    }
}

// Machine code written at a fixed place, with forward short branches.
class Code {
public:
    // The caller provides enough room: writing moves at_ forward with no limit, and installers
    // that share a page between trampolines space them by fixed slots.
    explicit Code(u8* at) : start_(at), at_(at) {}

    Code& bytes(std::initializer_list<u8> list) {
        for (const u8 b : list) {
            *at_++ = b;
        }
        return *this;
    }
    Code& raw(const u8* data, u64 length) {
        std::memcpy(at_, data, length);
        at_ += length;
        return *this;
    }
    Code& u32le(u32 value) {
        std::memcpy(at_, &value, 4);
        at_ += 4;
        return *this;
    }
    Code& u64le(u64 value) {
        std::memcpy(at_, &value, 8);
        at_ += 8;
        return *this;
    }
    // movabs rax, value
    Code& mov_rax(u64 value) {
        return bytes({0x48, 0xB8}).u64le(value);
    }
    // jmp [rip]; the address follows the instruction
    Code& jmp_absolute(u64 target) {
        // The zero displacement makes the jump read its target from the eight bytes right behind
        // it. It takes 14 bytes, reaches any address and changes neither registers nor flags, so
        // it suits returns into the middle of a function.
        return bytes({0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}).u64le(target);
    }
    // jmp rel32, false when out of reach
    bool jmp_relative(u64 target) {
        // The 5 is the opcode plus the four displacement bytes. Nothing is written when the target
        // is out of reach.
        const u64 next = address_of(at_) + 5;
        if (!rel32_fits(next, target)) {
            return false;
        }
        bytes({0xE9}).u32le(static_cast<u32>(target - next));
        return true;
    }
    // A short conditional branch to a label bound later.
    u8* branch(u8 opcode) {
        // Returns the address of the displacement byte, which stays zero until bind fills it in.
        // Each branch has to be bound before the page is sealed.
        bytes({opcode, 0x00});
        return at_ - 1;
    }
    // The distance runs from the byte after the displacement: with the displacement at offset 8
    // and the label at 40, it is 40 - 9 = 31. It is a signed byte, so the code in between may be
    // at most 127 bytes long.
    void bind(u8* branch_byte) {
        *branch_byte = static_cast<u8>(at_ - (branch_byte + 1));
    }
    u8* here() const {
        return at_;
    }
    u64 size() const {
        return static_cast<u64>(at_ - start_);
    }

private:
    u8* start_;
    u8* at_;
};

// E9/E8 from the site to the trampoline, 0x90 to the replaced length.
bool can_reach(const HookImage& image, u64 site, const u8* target) {
    return rel32_fits(address_of(image.base + site + 5), address_of(target));
}

// Opcode, displacement and padding are stored one after another, so the code must be writable and
// no thread may be executing the site meanwhile. length must be at least 5. The padding is for
// longer sites; with 0xE8 the sites are exactly 5 bytes, so the call returns to the game's next
// instruction.
void patch_branch(const HookImage& image, u64 site, u64 length, const u8* target, u8 opcode) {
    u8* at = image.base + site;
    const u64 next = address_of(at + 5);
    const u32 displacement = static_cast<u32>(address_of(target) - next);
    at[0] = opcode;
    std::memcpy(at + 1, &displacement, 4);
    std::memset(at + 5, 0x90, length - 5);
}

// Carries the result from find_engine_fps to publish_engine_fps. The two positions are offsets
// into the image, and base turns them into addresses.
struct EngineFps {
    bool found = false;
    u64 target_offset = 0;
    u64 rate_offset = 0;
    u8* base = nullptr;
};
EngineFps g_engine_fps;

} // namespace

// Uses fixed offsets from the parser tables instead of a signature search, so it demands that
// every listed run match before it touches anything. The displaced copy step then runs only while
// there is input left and room in the buffer; otherwise control goes to the parser's own epilogue.
void install_text_parser_guard(const HookImage& image) {
    if (image.size < kParserImageEnd) {
        return;
    }
    // Checked in a pass of its own so that unmapped code is reported differently from code that
    // merely differs.
    for (const TextParserRun& run : kTextParserCode) {
        if (!in_segment(image, run.offset, run.length)) {
            std::printf("Text parser guard: skipped (parser code not mapped)\n");
            return;
        }
    }
    for (const TextParserRun& run : kTextParserCode) {
        if (!holds(image, run.offset, run.bytes, run.length)) {
            std::printf("Text parser guard: skipped (parser signature mismatch)\n");
            return;
        }
    }
    u8* page = trampoline_page();
    Code c(page);
    // rsi serves as scratch here. The first limit is r14+r13, and a read position r11 at or past
    // it leaves the loop before the byte there is read.
    c.bytes({0x4B, 0x8D, 0x34, 0x2E});       // lea rsi, [r14+r13]
    c.bytes({0x49, 0x39, 0xF3});             // cmp r11, rsi
    u8* past_input = c.branch(0x73);         // jae exit
    c.bytes({0x41, 0x80, 0x3B, 0x00});       // cmp byte [r11], 0
    u8* at_nul = c.branch(0x74);             // je exit
    c.bytes({0x49, 0x8D, 0x34, 0x10});       // lea rsi, [r8+rdx]
    // r8+rdx is compared with 256: at 255 the copy still runs, at 256 it is skipped.
    c.bytes({0x48, 0x81, 0xFE, 0x00, 0x01, 0x00, 0x00}); // cmp rsi, 0x100
    u8* buffer_full = c.branch(0x73);        // jae exit
    c.raw(kTextParserCopy.bytes, kTextParserCopy.length);
    const bool back =
        c.jmp_relative(address_of(image.base + kTextParserCopy.offset + kTextParserCopy.length));
    // The three failed checks share one exit, placed right behind the jump that resumes the parser
    // after the copied bytes.
    c.bind(past_input);
    c.bind(at_nul);
    c.bind(buffer_full);
    if (!back || !c.jmp_relative(address_of(image.base + kTextParserEpilogue.offset))) {
        fail("text parser guard branch out of range");
    }
    seal(page);
    if (!can_reach(image, kTextParserCopy.offset, page)) {
        std::printf("Text parser guard: skipped (trampoline outside relative-jump range)\n");
        return;
    }
    patch_branch(image, kTextParserCopy.offset, kTextParserCopy.length, page, 0xE9);
    std::printf("Text parser guard: ready (input bounds and 256-byte local-buffer limit)\n");
}

// Redirects three calls of the game's setter to one shared trampoline. It must run before
// install_cheats if the red orb cheat lands in this setter, because that cheat overwrites a store
// that the setter's signature contains.
void install_orb_multiplier(const HookImage& image) {
    const u64 setter = find(image, velmoraport_orb_setter_site);
    std::array<u64, 3> calls{};
    bool found = setter != kNotFound;
    for (std::size_t i = 0; found && i < calls.size(); ++i) {
        calls[i] = find(image, velmoraport_orb_call_sites[i]);
        // Follows the call by hand: site + 5 + displacement must equal the setter's offset. A
        // match whose call leads elsewhere rejects the whole feature.
        found = calls[i] != kNotFound && image.base[calls[i]] == 0xE8 &&
                calls[i] + 5 + static_cast<u64>(static_cast<s64>(read_s32(image.base + calls[i] + 1))) ==
                    setter;
    }
    if (!found) {
        std::printf("Red orbs: multiplier unavailable (code not found in this eboot.bin)\n");
        return;
    }
    for (const u64 call : calls) {
        if (!in_segment(image, call, 5)) {
            return;
        }
    }
    u8* page = trampoline_page();
    Code c(page);
    // The push keeps the setter's rdi across the call and also brings the stack to the 16-byte
    // alignment a call needs. What velmoraport_orbs_gain leaves in xmm0 becomes the setter's
    // input. The final jmp leaves the game's return address in place, so the setter returns
    // straight to the game.
    c.bytes({0x57});                                           // push rdi
    c.mov_rax(address_of(reinterpret_cast<void*>(&velmoraport_orbs_gain)));
    c.bytes({0xFF, 0xD0});                                     // call rax
    c.bytes({0x5F});                                           // pop rdi
    c.mov_rax(address_of(image.base + setter));
    c.bytes({0xFF, 0xE0});                                     // jmp rax
    seal(page);
    // All three are tested before the first is patched, so gains are never scaled on some paths
    // only.
    for (const u64 call : calls) {
        if (!can_reach(image, call, page)) {
            std::printf("Red orbs: multiplier unavailable (hook outside relative-call range)\n");
            return;
        }
    }
    for (const u64 call : calls) {
        patch_branch(image, call, 5, page, 0xE8);
    }
    velmoraport_orbs_status(true);
    std::printf("Red orbs: live multiplier ready (3 validated gain paths, 0.1x to 100x)\n");
}

// Handles each cheat on its own: one that doesn't match or can't be reached is skipped, and the
// rest go on. Every usable cheat gets its own page, in which row i owns the 256 bytes at 256 * i,
// so rows 3 and 4 of cheat 3 sit at 768 and 1024.
void install_cheats(const HookImage& image) {
    constexpr std::size_t rows = std::size(velmoraport_cheat_hooks);
    std::array<u64, rows> sites{};
    // All sites are looked up before the first patch, since a patch could alter bytes another
    // row's signature covers. The health signature ends in the seven bytes that
    // install_actor_watch replaces, so where the two sites adjoin, that watch has to be installed
    // after the cheats.
    for (std::size_t i = 0; i < rows; ++i) {
        sites[i] = find(image, velmoraport_cheat_hooks[i].signature);
    }
    for (u32 cheat = 0; cheat < kCheatNames.size(); ++cheat) {
        bool usable = true;
        for (std::size_t i = 0; i < rows; ++i) {
            const CheatHook& row = velmoraport_cheat_hooks[i];
            if (row.cheat == cheat) {
                usable = usable && sites[i] != kNotFound &&
                         holds(image, sites[i], row.expected, row.site_length);
            }
        }
        if (!usable) {
            std::printf("Cheats: %s unavailable (code not found in this eboot.bin)\n",
                        kCheatNames[cheat]);
            continue;
        }
        u8* page = trampoline_page();
        bool reachable = true;
        for (std::size_t i = 0; i < rows; ++i) {
            const CheatHook& row = velmoraport_cheat_hooks[i];
            if (row.cheat != cheat) {
                continue;
            }
            reachable = reachable && can_reach(image, sites[i], page + 256 * i);
            const u64 back = address_of(image.base + sites[i] + row.site_length);
            Code c(page + 256 * i);
            // The hook sits in the middle of a function, which may keep live data in the 128 bytes
            // below rsp. The stack pointer is moved past them with lea, because a sub would change
            // the flags before they are saved.
            c.bytes({0x48, 0x8D, 0x64, 0x24, 0x80});           // lea rsp, [rsp-0x80]
            c.bytes({0x9C, 0x50});                             // pushfq; push rax
            c.mov_rax(address_of(velmoraport_cheat_flag(cheat)));
            c.bytes({0x80, 0x38, 0x00});                       // cmp byte [rax], 0
            u8* off = c.branch(0x74);                          // je off
            // Registers and flags are back to the game's values before the replacement runs. Only
            // rsp differs, lower by 0x80, so replacement bytes must not address memory through
            // rsp.
            c.bytes({0x58, 0x9D});                             // pop rax; popfq
            c.raw(row.replacement, row.replacement_length);
            // Again lea and not add: some rows end in a test, and its flags must reach the game's
            // next conditional jump.
            c.bytes({0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00}); // lea rsp, [rsp+0x80]
            c.jmp_absolute(back);
            c.bind(off);
            c.bytes({0x58, 0x9D});
            c.raw(row.expected, row.site_length);
            c.bytes({0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00});
            c.jmp_absolute(back);
        }
        if (!reachable) {
            std::printf("Cheats: %s unavailable (hook outside relative-jump range)\n",
                        kCheatNames[cheat]);
            continue;
        }
        seal(page);
        for (std::size_t i = 0; i < rows; ++i) {
            const CheatHook& row = velmoraport_cheat_hooks[i];
            if (row.cheat == cheat) {
                patch_branch(image, sites[i], row.site_length, page + 256 * i, 0xE9);
            }
        }
        velmoraport_cheat_status(cheat);
        std::printf("Cheats: %s ready (live toggle, initially disabled unless saved)\n",
                    kCheatNames[cheat]);
    }
}

// Only reads the code and records two offsets; the pointers go out later through
// publish_engine_fps.
void find_engine_fps(const HookImage& image) {
    const u64 site = find(image, engine_fps_setter);
    if (site == kNotFound) {
        std::printf("Engine FPS: live frame rate unavailable (code not found in this eboot.bin)\n");
        return;
    }
    // For a match at 0x1000 with a displacement of 0x20 at byte 3, the float lies at 0x1000 + 7 +
    // 0x20 = 0x1027. The integer on the next line is worked out the same way from bytes 26 and 30.
    const u64 target = site + 7 + static_cast<u64>(static_cast<s64>(read_s32(image.base + site + 3)));
    const u64 rate = site + 30 + static_cast<u64>(static_cast<s64>(read_s32(image.base + site + 26)));
    if (!in_segment(image, target, 4) || !in_segment(image, rate, 4)) {
        std::printf("Engine FPS: live frame rate unavailable (globals outside the image)\n");
        return;
    }
    g_engine_fps = {true, target, rate, image.base};
}

// Does nothing unless the search succeeded, so it may be called regardless of the outcome.
void publish_engine_fps() {
    if (!g_engine_fps.found) {
        return;
    }
    velmoraport_engine_fps_globals(reinterpret_cast<f32*>(g_engine_fps.base + g_engine_fps.target_offset),
                                   reinterpret_cast<s32*>(g_engine_fps.base + g_engine_fps.rate_offset));
    std::printf("Engine FPS: live frame rate ready (menu, R3 + L1 + R1 or F9)\n");
}

// The two displaced instructions load rax and rdi afresh, which lets the trampoline use both as
// scratch without saving them.
void install_actor_watch(const HookImage& image) {
    constexpr u8 kReplaced[7] = {0x49, 0x8B, 0x45, 0x00, 0x4C, 0x89, 0xEF};
    const u64 site = find(image, velmoraport_actor_site);
    if (site == kNotFound || !holds(image, site, kReplaced, sizeof(kReplaced))) {
        std::printf("Health display: unavailable (code not found in this eboot.bin)\n");
        return;
    }
    u8* page = trampoline_page();
    if (!can_reach(image, site, page)) {
        std::printf("Health display: unavailable (hook outside relative-jump range)\n");
        return;
    }
    Code c(page);
    // Picks the slot: an actor whose byte at 0x298 is zero uses the first, others the one 32 bytes
    // further on.
    c.mov_rax(address_of(velmoraport_actor_slots_address()));
    c.bytes({0x41, 0x80, 0xBD, 0x98, 0x02, 0x00, 0x00, 0x00}); // cmp byte [r13+0x298], 0
    c.bytes({0x74, 0x04});                                     // je +4
    c.bytes({0x48, 0x83, 0xC0, 0x20});                         // add rax, 0x20
    c.bytes({0x4C, 0x89, 0x28});                               // mov [rax], r13
    c.bytes({0x41, 0x8B, 0xBD, 0xCC, 0x01, 0x00, 0x00});       // mov edi, [r13+0x1cc]
    c.bytes({0x89, 0x78, 0x08});                               // mov [rax+8], edi
    c.bytes({0x41, 0x8B, 0xBD, 0xD0, 0x01, 0x00, 0x00});       // mov edi, [r13+0x1d0]
    c.bytes({0x89, 0x78, 0x0C});                               // mov [rax+12], edi
    // The count goes up last, after the pointer and both values are stored, so a change in it
    // means the slot has been filled.
    c.bytes({0xF0, 0xFF, 0x40, 0x10});                         // lock inc dword [rax+16]
    c.raw(kReplaced, sizeof(kReplaced));
    c.jmp_absolute(address_of(image.base + site + sizeof(kReplaced)));
    seal(page);
    patch_branch(image, site, sizeof(kReplaced), page, 0xE9);
    velmoraport_actor_status(true);
    std::printf("Health display: damage hook ready (enemy health bar in the menu)\n");
}

// The two hooks are independent: either may be missing while the other works, and the status call
// reports them separately. They share one page, with the pickup code at 0x100.
void install_stat_multipliers(const HookImage& image) {
    constexpr u8 kDamage[10] = {0xC5, 0xFA, 0x10, 0x45, 0xA4, 0xC5, 0xFA, 0x5C, 0x45, 0xA0};
    constexpr u8 kPickup[9] = {0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x83, 0xEC, 0x18};
    const u64 damage = find(image, velmoraport_damage_site);
    const u64 pickup = find(image, velmoraport_orb_pickup_site);
    u8* page = trampoline_page();
    bool damage_ready = damage != kNotFound && holds(image, damage, kDamage, sizeof(kDamage)) &&
                        can_reach(image, damage, page);
    bool pickup_ready = pickup != kNotFound && holds(image, pickup, kPickup, sizeof(kPickup)) &&
                        can_reach(image, pickup, page + 0x100);
    if (damage_ready) {
        Code c(page);
        // mov leaves flags alone but the branch skips the second load, so rax ends up at the value
        // for true when the byte is zero and at the one for false otherwise.
        c.mov_rax(address_of(velmoraport_damage_multiplier(true)));
        c.bytes({0x41, 0x80, 0xBD, 0x98, 0x02, 0x00, 0x00, 0x00}); // cmp byte [r13+0x298], 0
        u8* player = c.branch(0x74);
        c.mov_rax(address_of(velmoraport_damage_multiplier(false)));
        c.bind(player);
        // Scales the amount in its stack slot before the displaced code subtracts it. With 100 at
        // rbp-0x5c, 20 at rbp-0x60 and a multiplier of 0.5, the slot becomes 10 and the game gets
        // 90. xmm0 is reloaded by the displaced bytes and xmm1 is cleared by the game's next
        // instruction, so both are free here.
        c.bytes({0xC5, 0xFA, 0x10, 0x45, 0xA0}); // vmovss xmm0, [rbp-0x60]
        c.bytes({0xC5, 0xF0, 0x57, 0xC9});       // vxorps xmm1, xmm1, xmm1
        c.bytes({0xC5, 0xF8, 0x2E, 0xC1});       // vucomiss xmm0, xmm1
        u8* skip = c.branch(0x76);               // jbe: not above zero, or NaN
        c.bytes({0xC5, 0xFA, 0x59, 0x00});       // vmulss xmm0, xmm0, [rax]
        c.bytes({0xC5, 0xFA, 0x11, 0x45, 0xA0}); // vmovss [rbp-0x60], xmm0
        c.bind(skip);
        c.raw(kDamage, sizeof(kDamage));
        c.jmp_absolute(address_of(image.base + damage + sizeof(kDamage)));
    }
    if (pickup_ready) {
        Code c(page + 0x100);
        // Runs at the function's entry, on the arguments still in xmm0, xmm1 and xmm2. The zero in
        // xmm4 lets amounts that are zero, negative or NaN pass through unscaled. The tables hold
        // the instruction bytes that select the register for each kind.
        c.bytes({0xC5, 0xD8, 0x57, 0xE4}); // vxorps xmm4, xmm4, xmm4
        constexpr u8 kCompare[3] = {0xC4, 0xCC, 0xD4};
        constexpr u8 kMultiply[3][2] = {{0xFA, 0x00}, {0xF2, 0x08}, {0xEA, 0x10}};
        for (int kind = 0; kind < 3; ++kind) {
            c.bytes({0xC5, 0xF8, 0x2E, kCompare[kind]}); // vucomiss xmmN, xmm4
            u8* skip = c.branch(0x76);
            c.mov_rax(address_of(velmoraport_orb_pickup_multiplier(kind)));
            c.bytes({0xC5, kMultiply[kind][0], 0x59, kMultiply[kind][1]}); // vmulss xmmN, xmmN, [rax]
            c.bind(skip);
        }
        c.raw(kPickup, sizeof(kPickup));
        c.jmp_absolute(address_of(image.base + pickup + sizeof(kPickup)));
    }
    seal(page);
    if (damage_ready) {
        patch_branch(image, damage, sizeof(kDamage), page, 0xE9);
    }
    if (pickup_ready) {
        patch_branch(image, pickup, sizeof(kPickup), page + 0x100, 0xE9);
    }
    velmoraport_stat_multipliers_status(damage_ready, pickup_ready);
    std::printf("Multipliers: damage %s, green/blue/gold orbs %s\n",
                damage_ready ? "ready" : "unavailable", pickup_ready ? "ready" : "unavailable");
}

// Returns 1 when both hooks are in place and 0 otherwise; neither is installed without the other.
int install_qte_hooks(const HookImage& image) {
    const u64 update = find(image, velmoraport_qte_update_site);
    const u64 rotation = find(image, velmoraport_qte_rotation_site);
    constexpr u8 kUpdateStart[6] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
    constexpr u8 kRotationStart[6] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56};
    if (update == kNotFound || rotation == kNotFound || !in_segment(image, update, 35) ||
        !in_segment(image, rotation, 35) || !holds(image, update, kUpdateStart, 6) ||
        !holds(image, rotation, kRotationStart, 6)) {
        std::printf("Stick prompts: unavailable (code not found in this eboot.bin)\n");
        return 0;
    }
    // The function loads the prompt's address with a rip-relative lea whose displacement is at
    // byte 31 and which ends at byte 35.
    const u64 prompt =
        rotation + 35 + static_cast<u64>(static_cast<s64>(read_s32(image.base + rotation + 31)));
    if (!in_segment(image, prompt, 18)) {
        std::printf("Stick prompts: unavailable (prompt state outside the image)\n");
        return 0;
    }
    u8* page = trampoline_page();
    if (!can_reach(image, update, page) || !can_reach(image, rotation, page + 0x80)) {
        std::printf("Stick prompts: unavailable (hook outside relative-jump range)\n");
        return 0;
    }
    QtePromptState* state = velmoraport_qte_state_address();
    Code u(page);
    u.mov_rax(address_of(state));
    // Counts calls of the update function in the first field of the shared state, then goes on
    // with the displaced start of the function.
    u.bytes({0xF0, 0xFF, 0x00});                   // lock inc dword [rax]
    u.raw(kUpdateStart, sizeof(kUpdateStart));
    u.jmp_absolute(address_of(image.base + update + 6));

    Code r(page + 0x80);
    r.mov_rax(address_of(velmoraport_auto_qte_flag()));
    r.bytes({0x80, 0x38, 0x00});                   // cmp byte [rax], 0
    u8* automatic = r.branch(0x75);
    r.mov_rax(address_of(state));
    // Exchanging with zero reads and clears the flag in one atomic step, so one completed rotation
    // answers one call. With the flag set the function returns 1 at once; otherwise it runs as the
    // game wrote it.
    r.bytes({0x45, 0x31, 0xDB});                   // xor r11d, r11d
    r.bytes({0x44, 0x87, 0x58, 0x04});             // xchg [rax+4], r11d: take the done flag
    r.bytes({0x45, 0x85, 0xDB});                   // test r11d, r11d
    u8* pending = r.branch(0x74);
    r.bind(automatic);
    r.bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}); // mov eax, 1; ret
    r.bind(pending);
    r.raw(kRotationStart, sizeof(kRotationStart));
    r.jmp_absolute(address_of(image.base + rotation + 6));
    seal(page);

    patch_branch(image, update, 6, page, 0xE9);
    patch_branch(image, rotation, 6, page + 0x80, 0xE9);
    // Published only after both branches are written, with release order, so a thread that reads
    // the pointer with acquire order also sees the setup before it.
    __atomic_store_n(&state->prompt, static_cast<void*>(image.base + prompt), __ATOMIC_RELEASE);
    std::printf("Stick prompts: rotation prompt hooks ready\n");
    return 1;
}

// Installs up to four independent hooks, each in a 128-byte slot of one page. stick_prompts is the
// result of install_qte_hooks, whose rotation trampoline obeys the same automatic flag and
// therefore counts as the fifth kind.
void install_auto_qte_hooks(const HookImage& image, int stick_prompts) {
    struct Kind {
        const char* name;
        const VelmoraSignature* signature;
        u64 length;
        u8 expected[18];
    };
    static constexpr Kind kKinds[4] = {
        {"button", &velmoraport_qte_timed_site, 15,
         {0x8B, 0x87, 0x98, 0x00, 0x00, 0x00, 0xC4, 0xE2, 0x78, 0xF2, 0x8F, 0x94, 0x00, 0x00, 0x00}},
        {"repeated press", &velmoraport_qte_repeat_site, 5, {0xE8}},
        {"held press", &velmoraport_qte_charged_site, 7,
         {0x45, 0x8B, 0x8E, 0x94, 0x00, 0x00, 0x00}},
        {"Circle struggle", &velmoraport_qte_circle_site, 18,
         {0xF6, 0x80, 0x94, 0x00, 0x00, 0x00, 0x20, 0x74, 0x1D, 0xF6, 0x80, 0x98, 0x00, 0x00,
          0x00, 0x20, 0x75, 0x14}},
    };
    const u64 flag = address_of(velmoraport_auto_qte_flag());
    u8* page = trampoline_page();
    std::array<u64, 4> sites{};
    std::array<bool, 4> ready{};
    for (int k = 0; k < 4; ++k) {
        const Kind& kind = kKinds[k];
        sites[k] = find(image, *kind.signature);
        // For the repeated press only the call opcode is compared, because the four bytes after it
        // are a displacement that depends on where the function lies.
        const u64 compared = k == 1 ? 1 : kind.length;
        if (sites[k] == kNotFound || !in_segment(image, sites[k], kind.length) ||
            !holds(image, sites[k], kind.expected, compared)) {
            std::printf("Automatic QTE: %s prompts unavailable (code not found in this eboot.bin)\n",
                        kind.name);
            continue;
        }
        u8* slot = page + 128 * k;
        if (!can_reach(image, sites[k], slot)) {
            std::printf("Automatic QTE: %s prompts unavailable (hook outside relative-jump range)\n",
                        kind.name);
            continue;
        }
        ready[k] = true;
        const u64 site = sites[k];
        const u64 back = address_of(image.base + site + kind.length);
        Code c(slot);
        switch (k) {
        case 0: {
            c.mov_rax(flag);
            c.bytes({0x80, 0x38, 0x00});
            u8* on = c.branch(0x75);
            c.raw(kind.expected, kind.length);
            c.jmp_absolute(back);
            c.bind(on);
            // The signature's check lets values up to 3 reach this point, and the game's next
            // instructions form the same index plus 4. A value of 2 gives 1 << 6 = 0x40, put in
            // both eax and ecx in place of what the displaced loads would have produced.
            c.bytes({0x0F, 0xB7, 0x4B, 0x10}); // movzx ecx, word [rbx+0x10]
            c.bytes({0x83, 0xC1, 0x04});       // add ecx, 4
            c.bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xD3, 0xE0}); // eax = 1 << cl
            c.bytes({0x89, 0xC1});             // mov ecx, eax
            c.jmp_absolute(back);
            break;
        }
        case 1: {
            // Keeps the original callee. This site is patched with a call, so the return address
            // is already on the stack: the automatic path can ret with 1, and the other path can
            // jump to the callee, which then returns to the game itself.
            const u64 target = address_of(image.base + site + 5) +
                               static_cast<u64>(static_cast<s64>(read_s32(image.base + site + 1)));
            c.mov_rax(flag);
            c.bytes({0x80, 0x38, 0x00});
            u8* off = c.branch(0x74);
            c.bytes({0x8B, 0x45, 0xC4}); // mov eax, [rbp-0x3c]
            c.bytes({0x89, 0x43, 0x08}); // mov [rbx+8], eax
            c.bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
            c.bind(off);
            c.jmp_absolute(target);
            break;
        }
        case 2: {
            // r9 can hold the flag's address because the displaced load overwrites it anyway. The
            // compare comes before that load, which doesn't change flags, so the branch after it
            // still sees the result.
            c.bytes({0x49, 0xB9}).u64le(flag);              // movabs r9, flag
            c.bytes({0x41, 0x80, 0x39, 0x00});             // cmp byte [r9], 0
            c.raw(kind.expected, kind.length);             // mov r9d, [r14+0x94]
            u8* off = c.branch(0x74);
            // With every bit set, the game's following bit test succeeds for whichever button
            // index it checks.
            c.bytes({0x41, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}); // mov r9d, -1
            c.bind(off);
            c.jmp_absolute(back);
            break;
        }
        default: {
            // Here rax is the game's object pointer, so the address goes into rcx, saved below the
            // red zone. The pop and lea that undo this keep the flags for the branch.
            c.bytes({0x48, 0x8D, 0x64, 0x24, 0x80, 0x51}); // lea rsp, [rsp-0x80]; push rcx
            c.bytes({0x48, 0xB9}).u64le(flag);              // movabs rcx, flag
            c.bytes({0x80, 0x39, 0x00});                   // cmp byte [rcx], 0
            c.bytes({0x59, 0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00});
            u8* on = c.branch(0x75);
            c.bytes({0xF6, 0x80, 0x94, 0x00, 0x00, 0x00, 0x20}); // test byte [rax+0x94], 0x20
            u8* clear = c.branch(0x74);
            c.bytes({0xF6, 0x80, 0x98, 0x00, 0x00, 0x00, 0x20}); // test byte [rax+0x98], 0x20
            u8* held = c.branch(0x75);
            c.bind(on);
            c.jmp_absolute(back);
            c.bind(clear);
            c.bind(held);
            // Both displaced short jumps lead here: the one ending at byte 9 skips 29, the one
            // ending at byte 18 skips 20, and either way the target is site + 38. They can't be
            // copied as they are, since their distances hold only at the original place.
            c.jmp_absolute(address_of(image.base + site + 38));
            break;
        }
        }
    }
    seal(page);
    int count = stick_prompts != 0 ? 1 : 0;
    for (int k = 0; k < 4; ++k) {
        if (ready[k]) {
            patch_branch(image, sites[k], kKinds[k].length, page + 128 * k, k == 1 ? 0xE8 : 0xE9);
            ++count;
        }
    }
    if (count > 0) {
        velmoraport_qte_status(true);
        std::printf("Automatic QTE: ready for %d of %d prompt kinds (menu, Game)\n", count, 5);
    }
}

namespace {

// The guest folder "/app0/EXEC/WAD/<the one folder ending in _LE>", or empty.
std::string menu_folder(const char* app0) {
    const std::string wad = std::string(app0) + "/EXEC/WAD";
    DIR* dir = opendir(wad.c_str());
    if (dir == nullptr) {
        return {};
    }
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st{};
        // The length test both protects the subtraction and refuses a name that is just the
        // suffix.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "_LE") == 0 &&
            stat((wad + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = "/app0/EXEC/WAD/" + name;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool readable_regular_file(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

} // namespace

// The mount is the last thing that can fail before the patch, so the altered menu resource is not
// put in place when the code site is unusable.
void install_menu_exit(const HookImage& image, const char* app0, const char* menu_file) {
    constexpr u8 kReplaced[11] = {0x48, 0x8B, 0x8D, 0x60, 0xFD, 0xFF, 0xFF, 0x48, 0x8B, 0x3C, 0xC1};
    const u64 site = find(image, velmoraport_menu_site);
    if (site == kNotFound || !holds(image, site, kReplaced, sizeof(kReplaced))) {
        std::printf("Pause menu: Exit to Desktop unavailable (code not found in this eboot.bin)\n");
        return;
    }
    u8* page = trampoline_page();
    if (!can_reach(image, site, page)) {
        std::printf("Pause menu: Exit to Desktop unavailable (hook outside relative-jump range)\n");
        return;
    }
    // Without the menu resource that carries the exit entry, the game's own menu stays.
    const std::string folder = menu_folder(app0);
    if (!readable_regular_file(menu_file) || folder.empty() ||
        runtime_file_mount((folder + "/R_UI.WAD").c_str(), menu_file) != 0) {
        std::printf("Pause menu: Exit to Desktop unavailable (menu resource not mounted)\n");
        return;
    }
    Code c(page);
    // rax is the index used by the displaced load of rdi, so the path that keeps the game's
    // behaviour must not touch it; only the exit path loads rax.
    c.bytes({0x81, 0xFE, 0xFF, 0x0F, 0x00, 0x00}); // cmp esi, 0xfff
    u8* keep = c.branch(0x75);
    // Aligns the stack for the call and never restores it, which works only because menu_quit does
    // not return.
    c.bytes({0x48, 0x83, 0xE4, 0xF0});             // and rsp, -16
    c.mov_rax(address_of(reinterpret_cast<void*>(&menu_quit)));
    c.bytes({0xFF, 0xD0});                         // call rax
    c.bind(keep);
    c.raw(kReplaced, sizeof(kReplaced));
    c.jmp_absolute(address_of(image.base + site + sizeof(kReplaced)));
    seal(page);
    patch_branch(image, site, sizeof(kReplaced), page, 0xE9);
    std::printf("Pause menu: Exit to Desktop ready\n");
}

// Reached from the menu trampoline on the game's own thread. It must end the process: the code
// behind the call expects the original rax and stack pointer.
void menu_quit() {
    std::printf("Pause menu: Exit to Desktop\n");
    if (loader.gpu_enabled) {
        velmoraportgpu_session_end();
    }
    // _exit skips the stdio cleanup of a normal exit, so buffered output would be lost without
    // this flush.
    std::fflush(nullptr);
    _exit(0);
}
