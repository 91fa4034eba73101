/*
 * Checks run-time patches to a game's machine code by building small executable images by hand,
 * running the installers on them and calling the patched bytes as ordinary functions. Image owns
 * the bytes and gives the installers a HookImage view, while output_of captures the status lines
 * they print. A typical test places signature bytes, installs, compares the printed text and then
 * enters the site through a cast pointer. Images without a full match must come out byte for byte
 * unchanged. Flags, multipliers, actor slots and prompt state live outside the images, so tests
 * return flags and multipliers to neutral after use.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/game_hooks.h"
#include "runtime/core/memory.h"
#include "runtime/services/file.h"
#include "runtime/services/stick_prompts.h"
#include "support/temp_dir.h"

namespace {

// A synthetic game image in the low window: one read+write+execute segment over all of it.
class Image {
public:
    // Bytes that no test writes stay 0xCC, the x86 breakpoint instruction, so a jump that lands
    // outside the placed code traps at once. Copies of an Image share base_, which lets the
    // builder functions return one by value.
    explicit Image(u64 size) : size_(size) {
        base_ = static_cast<u8*>(runtime_low_map(size, PROT_READ | PROT_WRITE | PROT_EXEC));
        EXPECT_NE(base_, nullptr);
        std::memset(base_, 0xCC, size);
        segment_ = {0, size, 7};
    }
    // The caller keeps offset plus length within size_. Returning *this allows several sites to be
    // chained.
    Image& put(u64 offset, std::initializer_list<u8> bytes) {
        std::copy(bytes.begin(), bytes.end(), base_ + offset);
        return *this;
    }
    // Serves data that the placed code loads, such as float constants and host pointers, as well
    // as raw bytes.
    Image& put(u64 offset, const void* data, u64 length) {
        std::memcpy(base_ + offset, data, length);
        return *this;
    }
    // E8/E9 with a displacement to `target`.
    Image& branch(u64 offset, u8 opcode, u64 target) {
        // The processor counts from the end of the 5-byte instruction. A call at 0x509 to 0x200
        // therefore stores 0x200 - 0x50E = -0x30E.
        const s32 displacement = static_cast<s32>(target - (offset + 5));
        base_[offset] = opcode;
        std::memcpy(base_ + offset + 1, &displacement, 4);
        return *this;
    }
    // The view points at this object's own segment_, so the Image must outlive the HookImage.
    HookImage hooks() const {
        return {base_, size_, &segment_, 1};
    }
    u8* at(u64 offset) const {
        return base_ + offset;
    }
    // F has to match the registers the placed bytes read under the System V convention: rdi, rsi
    // and rdx for integers and pointers, xmm0 upward for floats.
    template <typename F>
    F function(u64 offset) const {
        return reinterpret_cast<F>(base_ + offset);
    }
    // A full copy, so a snapshot taken before an install is not affected by later patches.
    std::vector<u8> bytes() const {
        return {base_, base_ + size_};
    }

private:
    u8* base_ = nullptr;
    u64 size_;
    BootSegment segment_{};
};

// GoogleTest allows one stdout capture at a time, so run must not call output_of itself.
template <typename F>
std::string output_of(F&& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// ---- Text-parser guard ----

constexpr u64 kParserSize = 0x1400000;

// The parser's three fixed byte runs, a copy loop at its place and a runner that enters it with
// r11 = input, r14 + r13 = input end, rcx = buffer, r8 + rdx = buffer index; returns rdx.
Image parser_image() {
    Image image(kParserSize);
    image.put(0xC328E0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54,
                         0x53, 0x48, 0x81, 0xE4, 0xE0, 0xFF, 0xFF, 0xFF, 0x48, 0x81, 0xEC, 0x40});
    // The loop has no exit of its own: its last jump goes 15 bytes back from 0xC32CCF to 0xC32CC0.
    // The copy can end only where the installed guard leaves it.
    image.put(0xC32CC0, {0x41, 0x8A, 0x1B, 0x48, 0xFF, 0xC2, // mov bl, [r11]; inc rdx
                         0x88, 0x5C, 0x11, 0xFF,             // mov [rcx+rdx-1], bl
                         0x49, 0xFF, 0xC3,                   // inc r11
                         0xEB, 0xF1});                       // jmp back to the copy
    // The first load is relative to the next instruction: 0xC32F45 + 0x7C93BB = 0x13FC300. The jne
    // after the compare goes from 0xC32F52 to 0xC32F61, so the outcome of the compare does not
    // matter here.
    image.put(0xC32F3E, {0x48, 0x8B, 0x05, 0xBB, 0x93, 0x7C, 0x00, 0x48, 0x8B, 0x00, 0x48, 0x3B,
                         0x84, 0x24, 0x20, 0x01, 0x00, 0x00, 0x75, 0x0F, 0x48, 0x8D, 0x65, 0xD8});
    // The epilogue's global load reads a pointer at 0x13FC300: give it a readable one.
    const u8* readable = image.at(0);
    // The code loads this pointer and then reads through it. Left as 0xCC filler, it would be an
    // invalid address and the second load would fault.
    image.put(0x13FC300, &readable, sizeof(readable));
    // Both ways out of the epilogue lead to the runner's return.
    image.put(0xC32F56, {0xEB, 0x09});
    // Takes rsp back from r12, where the runner saved it, so the epilogue's own change to rsp has
    // no effect. The pops mirror the runner's pushes, and rdx, the number of bytes copied, becomes
    // the return value.
    image.put(0xC32F61, {0x4C, 0x89, 0xE4, 0x48, 0x89, 0xD0, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D,
                         0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    // With r8 cleared, the buffer index r8 + rdx is simply the count in rdx.
    image.put(0x1000, {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, // pushes
                       0x49, 0x89, 0xE4,       // mov r12, rsp
                       0x48, 0x89, 0xE5,       // mov rbp, rsp
                       0x49, 0x89, 0xFB,       // mov r11, rdi
                       0x49, 0x89, 0xFE,       // mov r14, rdi
                       0x49, 0x89, 0xF5,       // mov r13, rsi
                       0x48, 0x89, 0xD1,       // mov rcx, rdx
                       0x4D, 0x31, 0xC0,       // xor r8, r8
                       0x48, 0x31, 0xD2});     // xor rdx, rdx
    // The pushes take 10 bytes and the eight instructions after them 3 each, which gives 34.
    image.branch(0x1000 + 34, 0xE9, 0xC32CC0);
    return image;
}

TEST(GameHooks, TextParserGuardStopsTheCopy) {
    Image image = parser_image();
    const std::string out = output_of([&] { install_text_parser_guard(image.hooks()); });
    EXPECT_EQ(out, "Text parser guard: ready (input bounds and 256-byte local-buffer limit)\n");
    using Copy = u64 (*)(const char* input, u64 length, char* buffer);
    const auto copy = image.function<Copy>(0x1000);

    std::string input(400, 'x');
    // This NUL lies beyond the 256-byte limit, so the 400-byte case must stop at the limit before
    // reaching it.
    input[300] = '\0';
    struct Case {
        u64 length;
        u64 nul_at; // 0: none before the limit
        u64 copied;
    };
    // Covers the three reasons to stop: the end of the input (5 and 0), a NUL (12 out of 40) and
    // the local-buffer limit (300 and 400 both give 256).
    const Case cases[] = {{5, 0, 5}, {40, 12, 12}, {0, 0, 0}, {300, 0, 256}, {400, 0, 256}};
    for (const Case& c : cases) {
        std::string text = input;
        if (c.nul_at != 0) {
            text[c.nul_at] = '\0';
        }
        // Twice the limit, so a copy that runs slightly too far lands in owned memory and shows up
        // as a lost filler byte.
        std::vector<char> buffer(512, '-');
        EXPECT_EQ(copy(text.data(), c.length, buffer.data()), c.copied) << c.length;
        // The position after the last copied byte keeps its filler, which also shows that the
        // terminating NUL is not written.
        EXPECT_EQ(buffer[c.copied], '-');
        EXPECT_EQ(std::string(buffer.data(), c.copied), text.substr(0, c.copied));
    }
}

TEST(GameHooks, TextParserGuardSkipsOtherImages) {
    Image small(0x10000);
    const std::vector<u8> before = small.bytes();
    // An image that ends before the parser's addresses is passed over without a message, while the
    // two cases below state their reason.
    EXPECT_EQ(output_of([&] { install_text_parser_guard(small.hooks()); }), "");
    EXPECT_EQ(small.bytes(), before);

    Image mismatch = parser_image();
    // Turns inc rdx (48 FF C2) into inc rbx (48 FF C3). One differing byte inside the copy loop is
    // enough for the installer to refuse.
    mismatch.put(0xC32CC5, {0xC3});
    const std::vector<u8> original = mismatch.bytes();
    EXPECT_EQ(output_of([&] { install_text_parser_guard(mismatch.hooks()); }),
              "Text parser guard: skipped (parser signature mismatch)\n");
    EXPECT_TRUE(mismatch.bytes() == original);

    Image unmapped = parser_image();
    HookImage part = unmapped.hooks();
    // Ends at 0xC32000, below the first parser run at 0xC328E0. The bytes are present in memory,
    // so the refusal has to come from the segment table and not from the image size.
    const BootSegment low{0, 0xC32000, 5};
    part.segments = &low;
    EXPECT_EQ(output_of([&] { install_text_parser_guard(part); }),
              "Text parser guard: skipped (parser code not mapped)\n");
}

// ---- Cheats ----

// f(actor, value): r13 = actor; the health store, then mov rax, [r13]; mov rdi, r13.
constexpr u64 kHealthStore = 0x100;
void put_health_store(Image& image) {
    // The 9-byte store starts at offset 5, after push r13 and mov r13, rdi, and writes xmm0 to
    // [r13+0x1CC].
    image.put(kHealthStore, {0x41, 0x55, 0x49, 0x89, 0xFD, 0xC4, 0xC1, 0x7A, 0x11, 0x85, 0xCC, 0x01,
                             0x00, 0x00, 0x49, 0x8B, 0x45, 0x00, 0x4C, 0x89, 0xEF, 0x41, 0x5D, 0xC3});
}

// Raw memory addressed by the offsets the machine code uses: 0x1CC for health, 0x1D0 for maximum
// health and 0x298 for a byte that is 1 for an enemy. Some tests also use it as a plain object
// with other offsets.
struct Actor {
    alignas(16) u8 bytes[0x300] = {};
    f32 get(u32 offset) const {
        f32 v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    }
    void set(u32 offset, f32 v) {
        std::memcpy(bytes + offset, &v, 4);
    }
};

TEST(GameHooks, HealthCheatFollowsItsFlagLive) {
    Image image(0x10000);
    put_health_store(image);
    const std::string out = output_of([&] { install_cheats(image.hooks()); });
    EXPECT_NE(out.find("Cheats: health ready (live toggle, initially disabled unless saved)\n"),
              std::string::npos);
    // Only the health site was placed, so this line shows that one cheat can be missing while
    // another is installed.
    EXPECT_NE(out.find("Cheats: magic unavailable (code not found in this eboot.bin)\n"),
              std::string::npos);
    EXPECT_EQ(*image.at(kHealthStore + 5), 0xE9);
    const auto store = image.function<void (*)(Actor*, f32)>(kHealthStore);
    u8* flag = velmoraport_cheat_flag(0);
    Actor player;
    player.set(0x1D0, 100.0f);
    struct Case {
        u8 flag;
        u8 enemy;
        f32 stored;
    };
    // With the flag on and the enemy byte 0, the maximum of 100 is stored in place of the 25
    // passed in; an enemy still gets 25. The flag changes between calls without a new install, so
    // the patched code has to read it at each store.
    for (const Case& c : {Case{0, 0, 25.0f}, Case{1, 0, 100.0f}, Case{1, 1, 25.0f}, Case{0, 0, 25.0f}}) {
        *flag = c.flag;
        player.bytes[0x298] = c.enemy;
        store(&player, 25.0f);
        EXPECT_EQ(player.get(0x1CC), c.stored) << int(c.flag) << int(c.enemy);
    }
    *flag = 0;
}

TEST(GameHooks, RageNeedsBothSites) {
    // Both sequences contain the same store, vmovss [rbx+0x1D8], xmm1, and only the bytes around
    // it tell them apart.
    const std::initializer_list<u8> first = {0x80, 0x8B, 0x68, 0x01, 0x00, 0x00, 0x80, 0xC5, 0xFA, 0x11, 0x8B,
                                             0xD8, 0x01, 0x00, 0x00, 0xC5, 0xF8, 0x2E, 0xE0, 0x73, 0x20};
    const std::initializer_list<u8> second = {0xC5, 0xFA, 0x11, 0x8B, 0xD8, 0x01, 0x00, 0x00, 0xC5,
                                              0xFA, 0x10, 0x4D, 0xF4, 0xC5, 0xF8, 0x2E, 0xC8};
    Image one(0x10000);
    // Only one half of the pair is present. Patching it alone would leave the other store
    // unhandled, so the image has to stay as it was.
    one.put(0x200, second);
    const std::vector<u8> before = one.bytes();
    EXPECT_NE(output_of([&] { install_cheats(one.hooks()); })
                  .find("Cheats: Rage of Quorin unavailable (code not found in this eboot.bin)\n"),
              std::string::npos);
    EXPECT_TRUE(one.bytes() == before);

    Image both(0x10000);
    both.put(0x100, first).put(0x200, second);
    EXPECT_NE(output_of([&] { install_cheats(both.hooks()); })
                  .find("Cheats: Rage of Quorin ready (live toggle, initially disabled unless saved)\n"),
              std::string::npos);
    // The store follows a 7-byte or instruction in the first sequence and opens the second one,
    // hence 0x107 and 0x200.
    EXPECT_EQ(*both.at(0x107), 0xE9);
    EXPECT_EQ(*both.at(0x200), 0xE9);
}

// ---- Red orbs ----

constexpr u64 kSetter = 0x200;
constexpr u64 kGainRunner = 0x400;

// The setter (clamped by a constant, then the store at +488), a runner around the first call site
// and the other two call sites, each calling `targets[i]`.
Image orb_image(const u64 (&targets)[3]) {
    Image image(0x10000);
    // Far above the 150 used below, so the clamp leaves the tested value alone.
    const f32 limit = 1.0e9f;
    image.put(0x300, &limit, 4);
    // The clamp reads its constant at 0x20C + 0xF4 = 0x300, and the store's displacement 0x1E8 is
    // 488.
    image.put(kSetter, {0x55, 0x48, 0x89, 0xE5, 0xC5, 0xFA, 0x5D, 0x05, 0xF4, 0x00, 0x00, 0x00,
                        0xC5, 0xFA, 0x11, 0x87, 0xE8, 0x01, 0x00, 0x00, 0x5D, 0xC3});
    // Returns 0 and touches nothing: a call target that must not be mistaken for the setter.
    image.put(0x280, {0x31, 0xC0, 0xC3});
    // Two pushes and 0x18 bytes of locals leave rsp aligned to 16 at the call, as the convention
    // requires. These instructions fill 15 bytes, which fixes the place of the call.
    image.put(kGainRunner, {0x53, 0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x18, 0x48, 0x89, 0xFB,
                            0x48, 0x89, 0xDF});
    image.branch(kGainRunner + 15, 0xE8, targets[0]);
    image.put(kGainRunner + 20, {0xC4, 0xE1, 0xFA, 0x2C, 0x75, 0xF0, 0xBF, 0x04, 0x00, 0x00, 0x00,
                                 0xC9, 0x5B, 0xC3});
    // This site and the next are matched and patched but not run, so they need no prologue or
    // return. Their calls follow 9 and 12 bytes of code.
    image.put(0x500, {0xC4, 0xE1, 0xFA, 0x2A, 0xC8, 0xC5, 0xFA, 0x58, 0xC1});
    image.branch(0x509, 0xE8, targets[1]);
    image.put(0x50E, {0x8B, 0xB3, 0x44, 0x01, 0x00, 0x00});
    image.put(0x540, {0xC4, 0xE1, 0xFA, 0x2A, 0xC8, 0xC5, 0xFA, 0x58, 0xC1, 0x4C, 0x89, 0xF7});
    image.branch(0x54C, 0xE8, targets[2]);
    return image;
}

TEST(GameHooks, OrbMultiplierTakesAllThreeCallSitesOrNone) {
    // The bytes around the three calls match, but the middle call goes to 0x280, so the installer
    // has to compare call targets too.
    Image other = orb_image({kSetter, 0x280, kSetter});
    const std::vector<u8> before = other.bytes();
    EXPECT_EQ(output_of([&] { install_orb_multiplier(other.hooks()); }),
              "Red orbs: multiplier unavailable (code not found in this eboot.bin)\n");
    EXPECT_TRUE(other.bytes() == before);

    Image image = orb_image({kSetter, kSetter, kSetter});
    EXPECT_EQ(output_of([&] { install_orb_multiplier(image.hooks()); }),
              "Red orbs: live multiplier ready (3 validated gain paths, 0.1x to 100x)\n");
    for (const u64 call : {kGainRunner + 15, u64{0x509}, u64{0x54C}}) {
        // The site stays a call, so the return address is still pushed and the code after it runs
        // as before.
        EXPECT_EQ(*image.at(call), 0xE8);
        s32 displacement;
        std::memcpy(&displacement, image.at(call + 1), 4);
        // The displacement is signed and is extended to 64 bits in the sum, so targets below the
        // call work out too. Before the install this sum was exactly kSetter.
        EXPECT_NE(call + 5 + displacement, kSetter);
    }
    // The gain path reaches the setter's store with the value the export returned (the
    // multiplier's arithmetic is the export's own test).
    Actor object;
    object.set(488, 100.0f);
    image.function<void (*)(Actor*, f32)>(kGainRunner)(&object, 150.0f);
    EXPECT_EQ(object.get(488), 150.0f);
}

// ---- Health watch, damage and pickups ----

TEST(GameHooks, ActorWatchFillsTheSlots) {
    Image image(0x10000);
    // mov eax, 1; ret. The nonzero answer keeps the je that ends the site from being taken; its
    // target, 0x816 + 0x76 = 0x88C, holds only filler.
    image.put(0x600, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
    const u8* method = image.at(0x600);
    // The site calls through entry 0xF8 of the table that the object's first 8 bytes point to.
    image.put(0x700 + 0xF8, &method, 8);
    image.put(0x800, {0x41, 0x55, 0x49, 0x89, 0xFD, 0x49, 0x8B, 0x45, 0x00, 0x4C, 0x89, 0xEF, 0xFF,
                      0x90, 0xF8, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x74, 0x76, 0x41, 0x5D, 0xC3});
    EXPECT_EQ(output_of([&] { install_actor_watch(image.hooks()); }),
              "Health display: damage hook ready (enemy health bar in the menu)\n");
    const auto watch = image.function<void (*)(Actor*)>(0x800);
    const u8* vtable = image.at(0x700);
    for (int enemy = 0; enemy < 2; ++enemy) {
        Actor actor;
        std::memcpy(actor.bytes, &vtable, 8);
        actor.bytes[0x298] = static_cast<u8>(enemy);
        // 40 and 41 differ, so values written to the wrong slot would be noticed.
        actor.set(0x1CC, 40.0f + enemy);
        actor.set(0x1D0, 90.0f);
        // The counter keeps its value between calls and tests, so it is read first and only its
        // step of one is checked.
        u32 counter;
        std::memcpy(&counter, velmoraport_actor_slots + 32 * enemy + 16, 4);
        watch(&actor);
        // A slot takes 32 bytes: actor pointer at 0, health at 8, maximum at 12, counter at 16.
        // The enemy byte selects slot 0 or 1.
        const u8* slot = velmoraport_actor_slots + 32 * enemy;
        Actor* seen;
        f32 health, maximum;
        u32 after;
        std::memcpy(&seen, slot, 8);
        std::memcpy(&health, slot + 8, 4);
        std::memcpy(&maximum, slot + 12, 4);
        std::memcpy(&after, slot + 16, 4);
        EXPECT_EQ(seen, &actor);
        EXPECT_EQ(health, 40.0f + enemy);
        EXPECT_EQ(maximum, 90.0f);
        EXPECT_EQ(after, counter + 1);
    }
}

TEST(GameHooks, ActorWatchNeedsExactlyOneSite) {
    const std::initializer_list<u8> site = {0x49, 0x8B, 0x45, 0x00, 0x4C, 0x89, 0xEF, 0xFF, 0x90,
                                            0xF8, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x74, 0x76};
    // Differs from site only in the last byte, the distance of the je, which therefore belongs to
    // the signature.
    const std::initializer_list<u8> changed = {0x49, 0x8B, 0x45, 0x00, 0x4C, 0x89, 0xEF, 0xFF, 0x90,
                                               0xF8, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x74, 0x77};
    Image missing(0x10000);
    Image doubled(0x10000);
    // Two matches do not tell which one is the damage code, so they are refused just like none.
    doubled.put(0x100, site).put(0x200, site);
    Image mismatch(0x10000);
    mismatch.put(0x100, changed);
    for (Image* image : {&missing, &doubled, &mismatch}) {
        const std::vector<u8> before = image->bytes();
        EXPECT_EQ(output_of([&] { install_actor_watch(image->hooks()); }),
                  "Health display: unavailable (code not found in this eboot.bin)\n");
        EXPECT_TRUE(image->bytes() == before);
    }
}

TEST(GameHooks, StatMultipliersScaleOnlyPositiveAmounts) {
    Image image(0x10000);
    // f(actor, health, damage) -> max(health - damage, 0), with the damage at [rbp-0x60].
    image.put(0x900, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x55, 0x48, 0x83, 0xEC, 0x68, 0x49, 0x89, 0xFD,
                      0xC5, 0xFA, 0x11, 0x45, 0xA4, 0xC5, 0xFA, 0x11, 0x4D, 0xA0,
                      0xC5, 0xFA, 0x10, 0x45, 0xA4, 0xC5, 0xFA, 0x5C, 0x45, 0xA0, 0xC5, 0xF0, 0x57,
                      0xC9, 0xC5, 0xFA, 0x5F, 0xC1, 0x4C, 0x8B, 0x6D, 0xF8, 0xC9, 0xC3});
    // f(out, green, blue, gold): the prologue, then the three amounts stored to out.
    image.put(0xA00, {0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x83, 0xEC, 0x18, 0xC5, 0xFA, 0x11, 0x5D,
                      0xF0, 0xC5, 0xFA, 0x11, 0x55, 0xF4, 0xC5, 0xFA, 0x11, 0x07, 0xC5, 0xFA, 0x11,
                      0x4F, 0x04, 0xC5, 0xFA, 0x11, 0x57, 0x08, 0x48, 0x83, 0xC4, 0x18, 0x5B, 0x5D,
                      0xC3});
    EXPECT_EQ(output_of([&] { install_stat_multipliers(image.hooks()); }),
              "Multipliers: damage ready, green/blue/gold orbs ready\n");
    *velmoraport_damage_multiplier(true) = 3.0f;
    *velmoraport_damage_multiplier(false) = 0.5f;
    const auto hit = image.function<f32 (*)(Actor*, f32, f32)>(0x900);
    Actor actor;
    struct Hit {
        u8 enemy;
        f32 health, damage, left;
    };
    // Enemy byte 0 takes the multiplier set through true: 100 - 10 * 3 = 70. Byte 1 takes the
    // other: 100 - 10 * 0.5 = 95. A negative amount is not scaled, so 100 + 5 = 105 and not 115.
    for (const Hit& h : {Hit{0, 100.0f, 10.0f, 70.0f}, Hit{1, 100.0f, 10.0f, 95.0f},
                         Hit{0, 100.0f, -5.0f, 105.0f}, Hit{0, 100.0f, 0.0f, 100.0f}}) {
        actor.bytes[0x298] = h.enemy;
        EXPECT_EQ(hit(&actor, h.health, h.damage), h.left) << h.damage;
    }
    *velmoraport_damage_multiplier(true) = 1.0f;
    *velmoraport_damage_multiplier(false) = 1.0f;

    *velmoraport_orb_pickup_multiplier(0) = 2.0f;
    *velmoraport_orb_pickup_multiplier(1) = 3.0f;
    *velmoraport_orb_pickup_multiplier(2) = 4.0f;
    const auto pick = image.function<void (*)(f32*, f32, f32, f32)>(0xA00);
    f32 out[3];
    // The first amount becomes 5 * 2 = 10, while -1 stays -1 and does not turn into -3.
    pick(out, 5.0f, -1.0f, 0.0f);
    EXPECT_EQ(out[0], 10.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], 0.0f);
    // The other two kinds with positive amounts: 2 * 3 = 6 and 1.5 * 4 = 6.
    pick(out, 0.0f, 2.0f, 1.5f);
    EXPECT_EQ(out[1], 6.0f);
    EXPECT_EQ(out[2], 6.0f);
    // The multipliers outlive this image, so 1 is put back for later tests.
    for (int kind = 0; kind < 3; ++kind) {
        *velmoraport_orb_pickup_multiplier(kind) = 1.0f;
    }
}

// ---- Quick-time prompts ----

constexpr u64 kHeld = 0xB00;
constexpr u64 kButton = 0xC00;
constexpr u64 kRepeat = 0xD00;
// The site proper starts 16 bytes in, at 0xE00, after 8 bytes of prologue and eight nops.
constexpr u64 kCircle = 0xDF0;
constexpr u64 kUpdate = 0x1000;
constexpr u64 kRotation = 0x1100;

// Runnable sites of every prompt kind and both stick-prompt sites.
Image prompt_image() {
    Image image(0x10000);
    // f(object) -> r9d after the site, with r14 = object.
    image.put(kHeld, {0x41, 0x56, 0x49, 0x89, 0xFE, 0x83, 0xC0, 0x02, 0x45, 0x8B, 0x8E, 0x94, 0x00,
                      0x00, 0x00, 0x44, 0x20, 0xC2, 0x31, 0xF6, 0x41, 0x0F, 0xA3, 0xC1, 0x44, 0x89,
                      0xC8, 0x41, 0x5E, 0xC3});
    // f(prompt, expected) -> ecx after the site, with rdi = prompt, rbx = expected.
    image.put(kButton, {0x53, 0x48, 0x89, 0xF3, 0x66, 0x83, 0x7B, 0x10, 0x03, 0x77, 0x00, 0x8B,
                        0x87, 0x98, 0x00, 0x00, 0x00, 0xC4, 0xE2, 0x78, 0xF2, 0x8F, 0x94, 0x00,
                        0x00, 0x00, 0x8B, 0x53, 0x10, 0x8D, 0x72, 0x04, 0x89, 0xC8, 0x5B, 0xC3});
    // f(object, result, value) -> what the site's call returned, with r15 = object, rbx = result
    // and the value at [rbp-0x3c]; the game's callee returns the object's byte at 0x2c + 10.
    image.put(kRepeat - 0x40, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x54, 0x53,
                               0x48, 0x83, 0xEC, 0x48,             // sub rsp, 0x48
                               0x49, 0x89, 0xFF, 0x48, 0x89, 0xF3, // mov r15, rdi; mov rbx, rsi
                               0xC5, 0xFA, 0x11, 0x45, 0xC4,       // vmovss [rbp-0x3c], xmm0
                               0x48, 0x89, 0x7D, 0xB8});           // mov [rbp-0x48], rdi
    // The runner's code ends at 0xCC0 + 28 = 0xCDC; the jump crosses the filler between there and
    // the site.
    image.branch(kRepeat - 0x40 + 28, 0xE9, kRepeat);
    image.put(kRepeat, {0x41, 0x0F, 0xB6, 0x77, 0x2C, 0x48, 0x8D, 0x55, 0xCC, 0x48, 0x8B, 0x7D, 0xB8});
    image.branch(kRepeat + 13, 0xE8, 0xD80);
    // Returns the call's result through r12d, so a test can see whether the game's callee or the
    // hook answered.
    image.put(kRepeat + 18, {0x41, 0x89, 0xC4, 0x45, 0x85, 0xE4, 0x44, 0x89, 0xE0, // mov eax, r12d
                             0x48, 0x83, 0xC4, 0x48, 0x5B, 0x41, 0x5C, 0x41, 0x5F, 0x5D, 0xC3});
    image.put(0xD80, {0x8D, 0x46, 0x0A, 0xC3}); // lea eax, [rsi+10]
    // f(holder) -> 1 when the struggle goes on past the site, 0 when it branches away; the
    // prompt is at [[holder+0x10]+8].
    image.put(kCircle, {0x41, 0x54, 0x48, 0x89, 0xF8, 0x49, 0x89, 0xE4, // push r12; rax, r12
                        0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                        0x48, 0x8B, 0x40, 0x10, 0x48, 0x8B, 0x40, 0x08, 0xF6, 0x80, 0x94, 0x00,
                        0x00, 0x00, 0x20, 0x74, 0x1D, 0xF6, 0x80, 0x98, 0x00, 0x00, 0x00, 0x20,
                        0x75, 0x14, 0xC4, 0xC1, 0x7A, 0x10, 0x04, 0x24,
                        0xB8, 0x01, 0x00, 0x00, 0x00, 0x41, 0x5C, 0xC3}); // mov eax, 1
    // Both conditional jumps land here, 62 bytes after kCircle: the je ends at 33 and adds 0x1D,
    // the jne ends at 42 and adds 0x14.
    image.put(kCircle + 16 + 8 + 38, {0x31, 0xC0, 0x41, 0x5C, 0xC3});        // xor eax, eax
    // The prompt update f(object) -> the object's u64 at 0xb0.
    image.put(kUpdate, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54,
                        0x53, 0x50, 0x49, 0x89, 0xFF, 0x49, 0x8B, 0x87, 0xB0, 0x00, 0x00, 0x00,
                        0xA8, 0x07, 0x0F, 0x85, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x0D, 0x00,
                        0x00, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x08, 0x5B, 0x41, 0x5C, 0x41, 0x5D,
                        0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3});
    // The rotation check; its prompt-state lea points 0x100 bytes past the site's end.
    image.put(kRotation, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x49, 0x89, 0xFE, 0xC5, 0xFA,
                          0x10, 0x05, 0x00, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x4C, 0x89, 0xF6, 0xE8,
                          0x00, 0x00, 0x00, 0x00, 0x4C, 0x8D, 0x05, 0x00, 0x01, 0x00, 0x00, 0x49,
                          0x8B, 0x58, 0x10, 0x0F, 0xB7, 0xD3});
    return image;
}

TEST(GameHooks, AutomaticPromptsFollowTheirFlag) {
    Image image = prompt_image();
    const std::string out = output_of([&] {
        // The result is passed on to install_auto_qte_hooks, which needs it to count the rotation
        // prompt among the five kinds.
        const int stick = install_qte_hooks(image.hooks());
        EXPECT_EQ(stick, 1);
        install_auto_qte_hooks(image.hooks(), stick);
    });
    EXPECT_EQ(out, "Stick prompts: rotation prompt hooks ready\n"
                   "Automatic QTE: ready for 5 of 5 prompt kinds (menu, Game)\n");
    QtePromptState* state = velmoraport_qte_state_address();
    // The lea ends 35 bytes into the site, so the address is 0x1100 + 35 + 0x100 = 0x1223. The
    // installer has to work it out from the instruction's displacement.
    EXPECT_EQ(state->prompt, image.at(kRotation + 35 + 0x100));
    // The repeated-press site keeps its call, whereas the Circle site receives a jump right after
    // its two 4-byte pointer loads.
    EXPECT_EQ(*image.at(kRepeat + 13), 0xE8);
    EXPECT_EQ(*image.at(kCircle + 16 + 8), 0xE9);

    Actor object;
    const u32 held = 0x10;
    std::memcpy(object.bytes + 0x94, &held, 4);
    object.bytes[0x2C] = 7;
    const u32 pressed = 0x30, before = 0x10;
    u8 prompt[0x100] = {};
    std::memcpy(prompt + 0x94, &pressed, 4);
    std::memcpy(prompt + 0x98, &before, 4);
    u8 expected[0x20] = {};
    expected[0x10] = 2;
    // The struggle's prompt, reached through two pointers.
    u8 struggle[0x100] = {};
    const u8* inner[2] = {nullptr, struggle};
    // Entry 2 is at offset 0x10 and leads to inner, whose entry 1 at offset 8 leads to struggle.
    const void* holder[3] = {nullptr, nullptr, inner};
    const auto held_press = image.function<u32 (*)(Actor*)>(kHeld);
    const auto button = image.function<u32 (*)(u8*, u8*)>(kButton);
    const auto repeat = image.function<u32 (*)(Actor*, Actor*, f32)>(kRepeat - 0x40);
    const auto circle = image.function<u32 (*)(const void*)>(kCircle);
    const auto rotation = image.function<int (*)()>(kRotation);
    bool* flag = velmoraport_auto_qte_flag();
    Actor result;
    // A marker that shows whether the hook wrote to the result.
    result.set(8, -1.0f);

    *flag = false;
    EXPECT_EQ(held_press(&object), held);
    // The site keeps bits that are set at 0x94 and clear at 0x98: 0x30 & ~0x10 = 0x20.
    EXPECT_EQ(button(prompt, expected), 0x20u);
    EXPECT_EQ(repeat(&object, &result, 3.5f), 17u); // the game's own callee
    EXPECT_EQ(result.get(8), -1.0f);
    struct Struggle {
        u8 now, before;
        u32 goes_on;
    };
    // The game's own rule wants bit 0x20 set now and clear before. 0xDF sets the other seven bits,
    // so they must not count.
    for (const Struggle& c : {Struggle{0x20, 0x00, 1}, Struggle{0x00, 0x00, 0},
                              Struggle{0x20, 0x20, 0}, Struggle{0xDF, 0x00, 0}}) {
        struggle[0x94] = c.now;
        struggle[0x98] = c.before;
        EXPECT_EQ(circle(holder), c.goes_on) << int(c.now) << ' ' << int(c.before);
    }
    // The rotation site's bytes contain no return, so this call can come back only if the hook
    // answers by itself.
    state->done = 1;
    EXPECT_EQ(rotation(), 1); // the done flag is taken
    EXPECT_EQ(state->done, 0u);

    *flag = true;
    // With all 32 bits set, the site's bit test succeeds whichever button it asks for.
    EXPECT_EQ(held_press(&object), 0xFFFFFFFFu);
    // The expected value 2 plus 4 gives bit 6, the same index the site computes with lea esi,
    // [rdx+4].
    EXPECT_EQ(button(prompt, expected), 1u << 6);
    // The game's callee would give 17 again. The hook answers 1 instead and writes the value from
    // [rbp-0x3c] to offset 8 of the result.
    EXPECT_EQ(repeat(&object, &result, 3.5f), 1u);
    EXPECT_EQ(result.get(8), 3.5f);
    // Clear now and set before fails both of the game's checks, so only the flag can let the
    // struggle go on.
    struggle[0x94] = 0;
    struggle[0x98] = 0x20;
    EXPECT_EQ(circle(holder), 1u);
    // done was cleared above, so this 1 comes from the flag alone.
    EXPECT_EQ(rotation(), 1);
    *flag = false;
}

TEST(GameHooks, StickPromptUpdateCountsAndRunsOn) {
    Image image = prompt_image();
    output_of([&] { install_qte_hooks(image.hooks()); });
    QtePromptState* state = velmoraport_qte_state_address();
    const auto update = image.function<u64 (*)(Actor*)>(kUpdate);
    Actor object;
    // 8 and 16 have their low three bits clear and 3 does not, so the jne after the prologue is
    // run both ways. Getting the value back shows that the hook returns to the game's code with
    // the object intact.
    for (const u64 value : {u64{8}, u64{16}, u64{3}}) {
        std::memcpy(object.bytes + 0xB0, &value, 8);
        const u32 counter = state->update_counter;
        EXPECT_EQ(update(&object), value);
        EXPECT_EQ(state->update_counter, counter + 1);
    }
}

TEST(GameHooks, AutomaticPromptsWithoutStickPrompts) {
    Image image(0x10000);
    // A bare site without prologue or return: the installer only searches for it and nothing calls
    // it.
    const std::initializer_list<u8> held = {0x83, 0xC0, 0x02, 0x45, 0x8B, 0x8E, 0x94, 0x00, 0x00, 0x00,
                                            0x44, 0x20, 0xC2, 0x31, 0xF6, 0x41, 0x0F, 0xA3, 0xC1};
    image.put(0x100, held);
    // Passing 0 leaves the rotation kind out of the count without a line of its own, so three
    // kinds are reported missing and one is ready.
    EXPECT_EQ(output_of([&] { install_auto_qte_hooks(image.hooks(), 0); }),
              "Automatic QTE: button prompts unavailable (code not found in this eboot.bin)\n"
              "Automatic QTE: repeated press prompts unavailable (code not found in this eboot.bin)\n"
              "Automatic QTE: Circle struggle prompts unavailable (code not found in this eboot.bin)\n"
              "Automatic QTE: ready for 1 of 5 prompt kinds (menu, Game)\n");
    Image none(0x10000);
    EXPECT_EQ(output_of([&] { install_qte_hooks(none.hooks()); }),
              "Stick prompts: unavailable (code not found in this eboot.bin)\n");
}

// ---- Pause-menu exit ----

TEST(GameHooks, MenuExitMountsItsResourceOrChangesNothing) {
    TestSupport::TempDir root("game-hooks");
    const std::filesystem::path app0 = root.path() / "game";
    // Only the directory is made, not R_UI.WAD, so a later translation to the menu file has to
    // come from the mount.
    std::filesystem::create_directories(app0 / "EXEC" / "WAD" / "EN_LE");
    runtime_file_configure(app0.c_str(), (root.path() / "user").c_str());
    const std::string menu = (root.path() / "menu.wad").string();
    const char* guest = "/app0/EXEC/WAD/EN_LE/R_UI.WAD";
    const std::initializer_list<u8> site = {
        0xC6, 0x44, 0x05, 0x88, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x41, 0x0F, 0xB6, 0x0F, 0x89,
        0xC8, 0xC1, 0xE8, 0x04, 0x39, 0xD8, 0x0F, 0x8D, 0x00, 0x00, 0x00, 0x00, 0x83, 0xE1, 0x0F,
        0xC1, 0xE1, 0x08, 0x41, 0x0F, 0xB6, 0x75, 0x02, 0x49, 0x83, 0xC5, 0x03, 0x09, 0xCE, 0x48,
        0x8B, 0x8D, 0x60, 0xFD, 0xFF, 0xFF, 0x48, 0x8B, 0x3C, 0xC1, 0x48, 0x8B, 0x07};
    char host[4096];

    // f(table, command) -> the u64 that table[0] points to, through the menu code at its site.
    Image image(0x10000);
    // The site is 58 bytes long, 0x3A, so this return directly follows its last load.
    image.put(0x100, site).put(0x13A, {0xC9, 0xC3}); // leave; ret
    // The frame of 0x2B0 bytes makes room for the table pointer at [rbp-0x2a0], where the site
    // looks for it. esi still holds the command from the call, and eax = 0 selects entry 0.
    image.put(0x400, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x81, 0xEC, 0xB0, 0x02, 0x00, 0x00, // sub rsp
                      0x48, 0x89, 0xBD, 0x60, 0xFD, 0xFF, 0xFF,  // mov [rbp-0x2a0], rdi
                      0x31, 0xC0});                              // xor eax, eax
    // Enters after the 44 bytes that decode a command into esi, exactly where the hook puts its
    // jump.
    image.branch(0x414, 0xE9, 0x100 + 44);
    const std::vector<u8> before = image.bytes();
    // The menu file does not exist yet. The installer must find that out before it patches, or the
    // menu entry would work without its resource.
    EXPECT_EQ(output_of([&] { install_menu_exit(image.hooks(), app0.c_str(), menu.c_str()); }),
              "Pause menu: Exit to Desktop unavailable (menu resource not mounted)\n");
    EXPECT_TRUE(image.bytes() == before);
    // host has no initial value; the || reads it only after the translation returned 0.
    EXPECT_TRUE(runtime_file_translate(guest, host, sizeof(host)) != 0 || menu != host);

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the install.
    std::ofstream(menu) << "menu";
    EXPECT_EQ(output_of([&] { install_menu_exit(image.hooks(), app0.c_str(), menu.c_str()); }),
              "Pause menu: Exit to Desktop ready\n");
    EXPECT_EQ(*image.at(0x100 + 44), 0xE9);
    ASSERT_EQ(runtime_file_translate(guest, host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), menu);

    // Any other entry runs the game's code; the exit entry ends the process with status 0.
    const auto select = image.function<u64 (*)(const u64* const*, u32)>(0x400);
    const u64 entry = 77;
    const u64* table[1] = {&entry};
    EXPECT_EQ(select(table, 5), 77u);
    // The block runs in a child process whose stderr is matched. Descriptor 1 is redirected to 2
    // first, because the message goes to standard output.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            select(table, 0xFFF);
        },
        testing::ExitedWithCode(0), "Pause menu: Exit to Desktop\n");
    // The mount belongs to the process and not to the image, so it is removed before other tests
    // use the file service.
    runtime_file_unmount(guest);
}

} // namespace
