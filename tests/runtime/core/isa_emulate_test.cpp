/*
 * Checks isa_emulate against the processor's own instructions and against fixed expected results.
 * A record from register_site or conversion_site names the instruction and its operands; a
 * register block supplies the inputs, and emulate_with_vectors makes the call with sixteen vector
 * registers loaded from a buffer. The block keeps the flags in word 0 and general register n in
 * word n + 1, so rax is word 1, rcx word 2 and rdx word 3. Results come back through the block,
 * the vector buffer or memory. The image base for image-relative operands is shared state, so a
 * test that sets it also clears it.
 */
#include <cpuid.h>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/isa_rewrite.h"

// Loads ymm0-15 from the buffer, calls isa_emulate the way a stub does, stores them back: the
// emulator must leave every vector register but its destination as it found it.
extern "C" void emulate_with_vectors(const IsaSite* site, u64* block, u8* vectors);
// The first two arguments stay in rdi and rsi for isa_emulate, while the buffer address moves from
// rdx to rbx, which a callee must preserve, so it is still there for the stores. The push also
// brings the stack to the 16-byte boundary the call needs, since the return address leaves rsp 8
// off at entry. Unaligned moves accept a buffer of any alignment. vzeroupper comes after the
// stores because it clears the upper halves they save.
asm(R"(
    .text
    .globl emulate_with_vectors
emulate_with_vectors:
    push %rbx
    mov %rdx, %rbx
    vmovdqu 0(%rbx), %ymm0
    vmovdqu 32(%rbx), %ymm1
    vmovdqu 64(%rbx), %ymm2
    vmovdqu 96(%rbx), %ymm3
    vmovdqu 128(%rbx), %ymm4
    vmovdqu 160(%rbx), %ymm5
    vmovdqu 192(%rbx), %ymm6
    vmovdqu 224(%rbx), %ymm7
    vmovdqu 256(%rbx), %ymm8
    vmovdqu 288(%rbx), %ymm9
    vmovdqu 320(%rbx), %ymm10
    vmovdqu 352(%rbx), %ymm11
    vmovdqu 384(%rbx), %ymm12
    vmovdqu 416(%rbx), %ymm13
    vmovdqu 448(%rbx), %ymm14
    vmovdqu 480(%rbx), %ymm15
    call isa_emulate
    vmovdqu %ymm0, 0(%rbx)
    vmovdqu %ymm1, 32(%rbx)
    vmovdqu %ymm2, 64(%rbx)
    vmovdqu %ymm3, 96(%rbx)
    vmovdqu %ymm4, 128(%rbx)
    vmovdqu %ymm5, 160(%rbx)
    vmovdqu %ymm6, 192(%rbx)
    vmovdqu %ymm7, 224(%rbx)
    vmovdqu %ymm8, 256(%rbx)
    vmovdqu %ymm9, 288(%rbx)
    vmovdqu %ymm10, 320(%rbx)
    vmovdqu %ymm11, 352(%rbx)
    vmovdqu %ymm12, 384(%rbx)
    vmovdqu %ymm13, 416(%rbx)
    vmovdqu %ymm14, 448(%rbx)
    vmovdqu %ymm15, 480(%rbx)
    vzeroupper
    pop %rbx
    ret
)");

namespace {

constexpr u8 none = isa_no_register;
constexpr u64 all_flags = 0xCD5; // CF PF AF ZF SF OF DF

// Register numbers follow the machine encoding, so 0 is rax and an unused operand has to be set to
// none: left at zero it would name rax. With base and index both none there is no memory operand
// until a test adds one.
IsaSite register_site(u8 kind, u8 size, u8 dst, u8 src1, u8 src2 = none) {
    IsaSite s{};
    s.kind = kind;
    s.size = size;
    s.length = 5;
    s.dst = dst;
    s.src1 = src1;
    s.src2 = src2;
    s.base = none;
    s.index = none;
    return s;
}

// Both the emulator and the native lambdas return this, so the two runs compare field by field.
struct Emulated {
    u64 value;
    u64 flags;
};

// Runs the site with rax = a, rcx = b, rdx = the destination's old value, flags preset.
Emulated emulate(IsaSite s, u64 a, u64 b, u64 old, u64 flags) {
    // Words not set below stay zero, so a site that reads an unexpected register gets 0 rather
    // than stray data.
    u64 block[isa_block_words] = {};
    block[0] = flags;
    block[1] = a;
    block[2] = b;
    block[3] = old;
    alignas(32) u8 vectors[512];
    // Byte i holds i * 7 + 3 modulo 256, so neighbouring registers differ and a cleared or
    // overwritten one shows in the comparison.
    for (int i = 0; i < 512; ++i) {
        vectors[i] = static_cast<u8>(i * 7 + 3);
    }
    u8 before[512];
    std::memcpy(before, vectors, 512);
    emulate_with_vectors(&s, block, vectors);
    // The sites run through this helper write a general register or memory, so no vector register
    // is exempt from the check.
    EXPECT_EQ(std::memcmp(before, vectors, 512), 0) << "vector registers changed";
    return {block[3], block[0]};
}

// A word of 1 tests ECX of leaf 1, 7 tests EBX of leaf 7 subleaf 0, and any other value, such as
// the 0 of the lzcnt rows, tests ECX of the extended leaf 0x80000001.
bool host_has(int word, int bit) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (word == 1) {
        __cpuid(1, a, b, c, d);
        return (c >> bit & 1) != 0;
    }
    if (word == 7) {
        __cpuid_count(7, 0, a, b, c, d);
        return (b >> bit & 1) != 0;
    }
    __cpuid(0x80000001, a, b, c, d);
    return (c >> bit & 1) != 0;
}

// The host's own instruction: rdx = op(rax, rcx), flags preset.
#define NATIVE(text)                                                                               \
    [](u64 a, u64 b, u64 old, u64 flags) {                                                         \
        u64 out = old;                                                                             \
        u64 f = flags;                                                                             \
        asm volatile("lea -128(%%rsp), %%rsp\n\tpush %[f]\n\tpopfq\n\t" text                        \
                     "\n\tpushfq\n\tpop %[f]\n\tcld\n\tlea 128(%%rsp), %%rsp"                         \
                     : "+d"(out), [f] "+r"(f)                                                      \
                     : "a"(a), "c"(b)                                                              \
                     : "cc");                                                                      \
        return Emulated{out, f};                                                                   \
    }

struct NativeCase {
    const char* name;
    u8 kind;
    u8 size;
    bool two_sources;
    int word; // CPUID word and bit of the set
    int bit;
    // A lambda without captures converts to this plain pointer. Each one moves rsp down 128 bytes
    // before pushing the flags, because the compiler may keep locals in the red zone below rsp. It
    // ends with cld, since the preset flags can set DF and compiled code expects it clear. rdx is
    // both input and output, so the bits a 16-bit instruction leaves alone carry the old value.
    Emulated (*native)(u64, u64, u64, u64);
};

TEST(IsaEmulate, MatchesTheHostInstructions) {
    const NativeCase cases[] = {
        {"lzcnt16", 3, 16, false, 0, 5, NATIVE("lzcnt %%ax, %%dx")},
        {"lzcnt32", 3, 32, false, 0, 5, NATIVE("lzcnt %%eax, %%edx")},
        {"lzcnt64", 3, 64, false, 0, 5, NATIVE("lzcnt %%rax, %%rdx")},
        {"tzcnt16", 4, 16, false, 7, 3, NATIVE("tzcnt %%ax, %%dx")},
        {"tzcnt32", 4, 32, false, 7, 3, NATIVE("tzcnt %%eax, %%edx")},
        {"tzcnt64", 4, 64, false, 7, 3, NATIVE("tzcnt %%rax, %%rdx")},
        {"andn32", 5, 32, true, 7, 3, NATIVE("andn %%ecx, %%eax, %%edx")},
        {"andn64", 5, 64, true, 7, 3, NATIVE("andn %%rcx, %%rax, %%rdx")},
        {"bextr32", 6, 32, true, 7, 3, NATIVE("bextr %%ecx, %%eax, %%edx")},
        {"bextr64", 6, 64, true, 7, 3, NATIVE("bextr %%rcx, %%rax, %%rdx")},
        {"blsi32", 7, 32, false, 7, 3, NATIVE("blsi %%eax, %%edx")},
        {"blsi64", 7, 64, false, 7, 3, NATIVE("blsi %%rax, %%rdx")},
        {"blsmsk32", 8, 32, false, 7, 3, NATIVE("blsmsk %%eax, %%edx")},
        {"blsmsk64", 8, 64, false, 7, 3, NATIVE("blsmsk %%rax, %%rdx")},
        {"blsr32", 9, 32, false, 7, 3, NATIVE("blsr %%eax, %%edx")},
        {"blsr64", 9, 64, false, 7, 3, NATIVE("blsr %%rax, %%rdx")},
        {"movbe16", 1, 16, false, 1, 22, NATIVE("movbe (%%rax), %%dx")},
        {"movbe32", 1, 32, false, 1, 22, NATIVE("movbe (%%rax), %%edx")},
        {"movbe64", 1, 64, false, 1, 22, NATIVE("movbe (%%rax), %%rdx")},
    };
    // A fixed seed gives the same operands on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    std::vector<u64> values = {0, 1, 2, 0x8000, 0xFFFF, 0x80000000, 0xFFFFFFFF, ~0ull,
                               0x8000000000000000ull, 0x10000, 0x0000FFFF0000FFFFull};
    for (int i = 0; i < 200; ++i) {
        const u64 v = random();
        values.push_back(v);
        // Shifting by the value's own low six bits spreads the number of leading zeros from 0 up
        // to 63; plain random words seldom start with more than a few.
        values.push_back(v >> (v & 63));
    }
    // For bextr the low byte is the start and the next byte the length: 0x0804 takes 8 bits from
    // bit 4, 0x0828 starts at 40, past a 32-bit operand, and 0x083C starts at 60, so 8 bits run
    // past the top of a 64-bit one. For andn these are ordinary second operands.
    std::vector<u64> controls = {0, 0x0804, 0x0828, 0x2020, 0xFF00, 0x4000, 0x083C, 0x0840};
    for (int i = 0; i < 20; ++i) {
        controls.push_back(random());
    }
    int compared = 0;
    for (const NativeCase& c : cases) {
        if (!host_has(c.word, c.bit)) {
            continue; // nothing to compare with on this host
        }
        // movbe changes no flags, so its mask is 0 and the last check below then demands that the
        // whole flags word is unchanged.
        const u64 defined = c.kind <= 2 ? 0 : isa_defined_flags(c.kind);
        IsaSite s = register_site(c.kind, c.size, 2, 0, c.two_sources ? 1 : none);
        if (c.kind <= 2) {
            s.src1 = none; // both read the word at rax
            s.base = 0;
        }
        for (u64 a : values) {
            for (u64 b : c.two_sources ? controls : std::vector<u64>{0}) {
                // Each input runs with the status flags all clear and all set, so a flag that is
                // wrongly kept or wrongly written shows in at least one of the runs.
                for (u64 flags : {0x202ull, 0x202ull | all_flags}) {
                    // The movbe rows need an address in rax, so the value is placed in memory and
                    // a_in points at it.
                    u64 word = a;
                    const u64 a_in = c.kind <= 2 ? reinterpret_cast<u64>(&word) : a;
                    const Emulated native = c.native(a_in, b, 0x1234567890ABCDEFull, flags);
                    const Emulated ours = emulate(s, a_in, b, 0x1234567890ABCDEFull, flags);
                    ASSERT_EQ(ours.value, native.value) << c.name << " " << a << " " << b;
                    ASSERT_EQ(ours.flags & defined, native.flags & defined) << c.name << " " << a;
                    // Flags the instruction leaves undefined keep their value here.
                    ASSERT_EQ(ours.flags & ~defined, flags & ~defined) << c.name;
                    ++compared;
                }
            }
        }
    }
    // If the host had none of the sets, each row would be skipped; this makes such a run fail
    // instead of passing with nothing compared.
    EXPECT_GT(compared, 0);
}

TEST(IsaEmulate, EdgeCasesOfTheTable) {
    struct Case {
        const char* name;
        IsaSite site;
        u64 a, b, old;
        u64 value;
        u64 flags; // CF, ZF, SF, OF
    };
    // Worked rows: control 0x0828 starts at bit 40, beyond 32 bits, so the result is 0 with ZF.
    // Control 0xFF3C asks for 255 bits from bit 60, where only four remain, giving 0xF. lzcnt of 1
    // at 16 bits is 15 and replaces only the low 16 bits of the old value, while the 32-bit tzcnt
    // clears the upper half of its all-ones destination.
    const Case cases[] = {
        {"tzcnt of 0 at 32 bits", register_site(4, 32, 2, 0), 0, 0, ~0ull, 32, 0x1},
        {"lzcnt of 1 at 16 bits", register_site(3, 16, 2, 0), 1, 0, 0xAAAA0000BBBB0000ull,
         0xAAAA0000BBBB000Full, 0},
        {"bextr start 40 at 32 bits", register_site(6, 32, 2, 0, 1), ~0ull, 0x0828, 5, 0, 0x40},
        {"bextr length past the top", register_site(6, 64, 2, 0, 1), ~0ull, 0xFF3C, 0, 0xF, 0},
        {"andn sign", register_site(5, 32, 2, 0, 1), 0, 0x80000000, 0, 0x80000000, 0x80},
        {"blsmsk of 0", register_site(8, 32, 2, 0), 0, 0, 0, 0xFFFFFFFF, 0x81},
        {"blsi of 0", register_site(7, 64, 2, 0), 0, 0, 9, 0, 0x40},
    };
    for (const Case& c : cases) {
        // OF is preset and no row expects it, so an instruction that defines OF must be seen to
        // clear it.
        const Emulated e = emulate(c.site, c.a, c.b, c.old, 0x202 | 0x800);
        EXPECT_EQ(e.value, c.value) << c.name;
        EXPECT_EQ(e.flags & isa_defined_flags(c.site.kind), c.flags) << c.name;
    }
}

TEST(IsaEmulate, MemoryOperands) {
    alignas(8) u8 memory[64] = {};
    const u8 pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(memory + 24, pattern, 8);

    // movbe into a 16-bit register from [rax + rcx * 8 + 8]: upper 48 bits kept.
    IsaSite load = register_site(1, 16, 2, none);
    load.base = 0;
    load.index = 1;
    load.scale = 8;
    load.disp = 8;
    // With rcx = 2 the address is memory + 2 * 8 + 8 = memory + 24, where the bytes 0x11 0x22 read
    // in big-endian order give 0x1122.
    EXPECT_EQ(emulate(load, reinterpret_cast<u64>(memory), 2, 0xFFFFFFFFFFFF0000ull, 0).value,
              0xFFFFFFFFFFFF1122ull);

    // movbe store of a 32-bit register to image + displacement.
    isa_emulate_set_image(memory);
    IsaSite store = register_site(2, 32, none, 0);
    // Flag 1 makes the address relative to the image set above, so the store goes to memory + 40,
    // highest byte first. Byte 44 staying zero shows that only four bytes were written.
    store.flags = 1;
    store.disp = 40;
    emulate(store, 0xAABBCCDD, 0, 0, 0);
    EXPECT_EQ(memory[40], 0xAA);
    EXPECT_EQ(memory[43], 0xDD);
    EXPECT_EQ(memory[44], 0x00);

    // lzcnt of a 64-bit word at [rcx - 16] (no base register... index only, scale 1).
    IsaSite count = register_site(3, 64, 2, none);
    // rcx holds memory + 40, so the word is read at memory + 24. Its last byte, 0x88, is the most
    // significant and has its top bit set, hence a count of 0.
    count.index = 1;
    count.scale = 1;
    count.disp = -16;
    EXPECT_EQ(emulate(count, 0, reinterpret_cast<u64>(memory) + 40, 0, 0).value, 0u);
    // The image pointer refers to a local array, so it must not outlive this test.
    isa_emulate_set_image(nullptr);
}

// ---- F16C ----

u16 native_to_half(u32 f, int control) {
    alignas(16) u32 in[4] = {f, f, f, f};
    alignas(16) u16 out[8] = {};
    // The rounding control is an immediate in the instruction and cannot come from a variable, so
    // each value from 0 to 4 gets its own asm statement.
    switch (control) {
#define CONVERT(n)                                                                                 \
    case n:                                                                                        \
        asm volatile("vmovdqu %1, %%xmm0\n\tvcvtps2ph $" #n ", %%xmm0, %0"                         \
                     : "=m"(out)                                        \
                     : "m"(in)                                                                     \
                     : "xmm0");                                                                    \
        break;
        CONVERT(0)
        CONVERT(1)
        CONVERT(2)
        CONVERT(3)
        CONVERT(4)
#undef CONVERT
    }
    return out[0];
}

// All four lanes get the same input, so lane 0 alone gives the answer.
u32 native_to_single(u16 h) {
    alignas(16) u16 in[8] = {h, h, h, h};
    alignas(16) u32 out[4];
    asm volatile("vcvtph2ps %1, %%xmm0\n\tvmovdqu %%xmm0, %0"
                 : "=m"(out)
                 : "m"(in)
                 : "xmm0");
    return out[0];
}

// A vcvtps2ph site: source ymm/xmm 6, destination memory at [rax]; or vcvtph2ps from [rax] into
// register 11.
IsaSite conversion_site(u8 kind, int control, bool wide) {
    IsaSite s = register_site(kind, 0, kind == 11 ? none : 11, kind == 11 ? 6 : none);
    s.base = 0;
    s.length = kind == 11 ? 6 : 5;
    // This is the vector length bit of the third VEX byte: 0x79 becomes 0x7D for 256 bits. The
    // width and the rounding control appear only in the instruction bytes, not in another field of
    // the record.
    const u8 l = wide ? 4 : 0;
    if (kind == 11) {
        const u8 bytes[6] = {0xC4, 0xE3, static_cast<u8>(0x79 | l), 0x1D, 0x30,
                             static_cast<u8>(control)};
        std::memcpy(s.bytes, bytes, 6);
    } else {
        const u8 bytes[5] = {0xC4, 0x62, static_cast<u8>(0x79 | l), 0x13, 0x18};
        std::memcpy(s.bytes, bytes, 5);
    }
    return s;
}

TEST(IsaEmulate, HalfPrecisionConversionsMatchTheHost) {
    if (!host_has(1, 29)) {
        GTEST_SKIP() << "host lacks F16C";
    }
    alignas(32) u8 vectors[512];
    u64 block[isa_block_words] = {};

    // Every half value, to single precision, eight lanes at a time.
    const IsaSite widen = conversion_site(10, 0, true);
    for (u32 first = 0; first < 0x10000; first += 8) {
        alignas(16) u16 halves[8];
        for (u32 i = 0; i < 8; ++i) {
            halves[i] = static_cast<u16>(first + i);
        }
        // The fill value makes a lane that was not written differ from a converted one.
        std::memset(vectors, 0x5A, sizeof(vectors));
        block[1] = reinterpret_cast<u64>(halves);
        emulate_with_vectors(&widen, block, vectors);
        for (u32 i = 0; i < 8; ++i) {
            u32 single;
            std::memcpy(&single, vectors + 11 * 32 + i * 4, 4);
            ASSERT_EQ(single, native_to_single(halves[i])) << std::hex << halves[i];
        }
    }

    // A 128-bit destination has its upper half cleared; other registers keep theirs.
    const IsaSite narrow = conversion_site(10, 0, false);
    alignas(16) u16 four[4] = {0x3C00, 0x4000, 0x4200, 0x4400};
    std::memset(vectors, 0x5A, sizeof(vectors));
    block[1] = reinterpret_cast<u64>(four);
    emulate_with_vectors(&narrow, block, vectors);
    // Register 11 starts at byte 11 * 32, so offsets 16 to 31 are its upper half.
    for (int i = 16; i < 32; ++i) {
        ASSERT_EQ(vectors[11 * 32 + i], 0) << i;
    }
    ASSERT_EQ(vectors[10 * 32 + 31], 0x5A);

    // Singles to halves under every rounding control.
    std::mt19937 random(11);
    // Several values sit on rounding edges: 0x477FE000 is 65504, the largest half; 0x477FF000 is
    // 65520, midway to 65536; 0x33000000 is half the smallest subnormal half, and 0x33000001 lies
    // just above that tie.
    std::vector<u32> singles = {0,          0x80000000, 0x3F800000, 0x477FE000, 0x477FF000,
                                0x477FF001, 0x47800000, 0x33000000, 0x33000001, 0x38800000,
                                0x387FC000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001,
                                0x00000001, 0xBEAAAAAB, 0x3EAAAAAB, 0x7F7FFFFF, 0xC77FF000};
    for (int i = 0; i < 4000; ++i) {
        singles.push_back(random());
        // Values near the half range, where rounding decides the most.
        singles.push_back(0x33000000u + static_cast<u32>(random() % 0x14800000u));
    }
    for (int control = 0; control <= 4; ++control) {
        const IsaSite s = conversion_site(11, control, true);
        // ymm6 takes 32 bytes at once, so only full groups of eight are copied; a shorter last
        // group would read past the vector's end.
        for (std::size_t first = 0; first + 8 <= singles.size(); first += 8) {
            std::memset(vectors, 0, sizeof(vectors));
            std::memcpy(vectors + 6 * 32, &singles[first], 32);
            alignas(16) u16 halves[8];
            block[1] = reinterpret_cast<u64>(halves);
            emulate_with_vectors(&s, block, vectors);
            for (u32 i = 0; i < 8; ++i) {
                ASSERT_EQ(halves[i], native_to_half(singles[first + i], control))
                    << "control " << control << " single " << std::hex << singles[first + i];
            }
        }
    }
}

} // namespace
