// Built without vector registers (see sources.cmake): a stub calls isa_emulate between two
// guest instructions, with the guest's vector registers still live.

#include "runtime/core/isa_rewrite.h"

namespace {

// Added only for sites whose displacement is an image offset, so it has to be set before the first
// of those runs.
u8* emulate_image = nullptr;

constexpr u64 flag_cf = 1ull << 0;
constexpr u64 flag_zf = 1ull << 6;
constexpr u64 flag_sf = 1ull << 7;
constexpr u64 flag_of = 1ull << 11;

// A shift by 64 is undefined, hence the separate answer for full width; 16 gives 0xFFFF.
u64 size_mask(u32 size) {
    return size >= 64 ? ~0ull : (1ull << size) - 1;
}

// In the block, entry 0 holds the flags and entry 1 + n general register n. Sums wrap at 64 bits,
// which makes negative displacements work: base 0x1000, displacement -8, index 3 and scale 4 give
// 0x1004.
u8* memory_address(const IsaSite* s, const u64* block) {
    if ((s->flags & 1) != 0) {
        return emulate_image + s->disp;
    }
    u64 address = static_cast<u64>(s->disp);
    if (s->base != isa_no_register) {
        address += block[1 + s->base];
    }
    if (s->index != isa_no_register) {
        address += block[1 + s->index] * s->scale;
    }
    return reinterpret_cast<u8*>(address);
}

// Copying through memcpy allows any alignment, and the narrower sizes come back zero-extended.
u64 load(const u8* p, u32 size) {
    if (size == 16) {
        u16 v;
        __builtin_memcpy(&v, p, 2);
        return v;
    }
    if (size == 32) {
        u32 v;
        __builtin_memcpy(&v, p, 4);
        return v;
    }
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

void store(u8* p, u32 size, u64 value) {
    if (size == 16) {
        const u16 v = static_cast<u16>(value);
        __builtin_memcpy(p, &v, 2);
    } else if (size == 32) {
        const u32 v = static_cast<u32>(value);
        __builtin_memcpy(p, &v, 4);
    } else {
        __builtin_memcpy(p, &value, 8);
    }
}

// A missing register number means the operand is the site's memory operand; one address per site
// is enough because an x86 instruction of these kinds has at most one.
u64 read_operand(const IsaSite* s, u64* block, u8 which) {
    if (which == isa_no_register) {
        return load(memory_address(s, block), s->size);
    }
    return block[1 + which] & size_mask(s->size);
}

// Follows the processor's rule for partial writes: a 16-bit result keeps the upper 48 bits, so
// 0xAABB written to 0x1122334455667788 leaves 0x112233445566AABB, while a 32-bit result clears the
// upper half.
void write_result(const IsaSite* s, u64* block, u64 value) {
    if (s->dst == isa_no_register) {
        store(memory_address(s, block), s->size, value);
        return;
    }
    u64& reg = block[1 + s->dst];
    if (s->size == 16) {
        reg = (reg & ~0xFFFFull) | (value & 0xFFFF);
    } else {
        reg = value & size_mask(s->size);
    }
}

u64 byte_swap(u64 value, u32 size) {
    if (size == 16) {
        return __builtin_bswap16(static_cast<u16>(value));
    }
    if (size == 32) {
        return __builtin_bswap32(static_cast<u32>(value));
    }
    return __builtin_bswap64(value);
}

// ---- F16C: half and single precision, converted in integer arithmetic ----

u32 half_to_single(u16 h) {
    const u32 sign = static_cast<u32>(h & 0x8000) << 16;
    const u32 exponent = h >> 10 & 0x1F;
    u32 mantissa = h & 0x3FF;
    if (exponent == 0x1F) {
        // Infinities stay; a signalling NaN comes out quiet.
        return sign | 0x7F800000 | (mantissa != 0 ? 0x400000 | mantissa << 13 : 0);
    }
    if (exponent != 0) {
        // 112 is the difference between the exponent biases, 127 and 15: 0x3C00 has exponent 15,
        // which becomes 127 and gives 0x3F800000, or 1.0.
        return sign | (exponent + 112) << 23 | mantissa << 13;
    }
    if (mantissa == 0) {
        return sign;
    }
    // A half denormal is a normal single, so the mantissa is shifted until its leading bit reaches
    // the implicit place. For 0x0001 that takes ten steps, e ends at 103 and the result is 2^-24.
    // Zero has already returned, or the loop would not end.
    int e = 113;
    while ((mantissa & 0x400) == 0) {
        mantissa <<= 1;
        --e;
    }
    return sign | static_cast<u32>(e) << 23 | (mantissa & 0x3FF) << 13;
}

// rounding: 0 nearest even, 1 down, 2 up, 3 toward zero.
u16 single_to_half(u32 f, u32 rounding, bool denormals_are_zero) {
    const bool negative = (f >> 31) != 0;
    const u16 sign = negative ? 0x8000 : 0;
    const u32 exponent = f >> 23 & 0xFF;
    const u32 fraction = f & 0x7FFFFF;
    if (exponent == 0xFF) {
        // A NaN keeps its sign and the top ten fraction bits, with 0x200 making it quiet.
        return static_cast<u16>(sign | 0x7C00 | (fraction != 0 ? 0x200 | fraction >> 13 : 0));
    }
    // Past this point m is nonzero, which __builtin_clzll below requires.
    if (exponent == 0 && (fraction == 0 || denormals_are_zero)) {
        return sign;
    }
    // value = m * 2^q exactly.
    const u64 m = exponent != 0 ? (fraction | 0x800000) : fraction;
    const s64 q = (exponent != 0 ? static_cast<s64>(exponent) : 1) - 150;
    const s64 top = q + 63 - __builtin_clzll(m); // floor(log2(value))
    // The quantum is the weight of the result's last bit. It stops at 2^-24, where half denormals
    // begin, so smaller values lose bits instead of lowering the exponent. For 1.0, q is -23, top
    // is 0, quantum is -10 and shift is 13.
    const s64 quantum = (top > -14 ? top : -14) - 10;
    const s64 shift = quantum - q;
    u64 r = 0;
    bool inexact = false;
    bool above_half = false;
    bool exactly_half = false;
    if (shift <= 0) {
        r = m << -shift;
    } else if (shift >= 64) {
        // The whole value lies below half a quantum, and shifting by 64 or more would be
        // undefined. It still counts as inexact, so rounding up turns a tiny positive number into
        // 0x0001.
        inexact = true;
    } else {
        r = m >> shift;
        const u64 rest = m & ((1ull << shift) - 1);
        const u64 half = 1ull << (shift - 1);
        inexact = rest != 0;
        above_half = rest > half;
        exactly_half = rest == half;
    }
    bool up = false;
    // r is a magnitude, so rounding down enlarges only negative numbers and rounding up only
    // positive ones. On a tie the even neighbour wins: 0x3F801000 leaves r at 0x400 and gives
    // 0x3C00.
    switch (rounding) {
    case 0:
        up = above_half || (exactly_half && (r & 1) != 0);
        break;
    case 1:
        up = inexact && negative;
        break;
    case 2:
        up = inexact && !negative;
        break;
    default:
        break;
    }
    r += up ? 1 : 0;
    // r still holds its implicit bit, which adds one to the exponent field: 1.0 gives (14 << 10) +
    // 0x400 = 0x3C00. Adding rather than combining bits also lets a rounding carry move into the
    // next exponent, or from the largest denormal to the smallest normal.
    const s64 encoded = ((quantum + 24) << 10) + static_cast<s64>(r);
    // 65520.0 to nearest is a tie with r odd, so it carries to 0x7C00 and becomes infinity. A mode
    // that rounds toward zero for this sign stops at 0x7BFF, the largest finite half.
    if (encoded >= 0x7C00) {
        const bool to_infinity =
            rounding == 0 || (rounding == 1 && negative) || (rounding == 2 && !negative);
        return static_cast<u16>(sign | (to_infinity ? 0x7C00 : 0x7BFF));
    }
    return static_cast<u16>(sign | encoded);
}

// Live vector registers: a 16-way switch of fixed register names.
#define VELMORA_VEC_CASES(OP)                                                                      \
    OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11) OP(12) OP(13)       \
        OP(14) OP(15)

// The register name is part of the assembly text, so a number known only at run time needs one
// case per register. A number above 15 matches none and leaves the buffer as it was.
void read_xmm(u32 n, u8 out[16]) {
    switch (n) {
#define VELMORA_READ(i)                                                                            \
    case i:                                                                                        \
        asm volatile("vmovdqu %%xmm" #i ", %0" : "=m"(*reinterpret_cast<u8(*)[16]>(out)));       \
        break;
        VELMORA_VEC_CASES(VELMORA_READ)
#undef VELMORA_READ
    }
}

void read_ymm(u32 n, u8 out[32]) {
    switch (n) {
#define VELMORA_READ(i)                                                                            \
    case i:                                                                                        \
        asm volatile("vmovdqu %%ymm" #i ", %0" : "=m"(*reinterpret_cast<u8(*)[32]>(out)));       \
        break;
        VELMORA_VEC_CASES(VELMORA_READ)
#undef VELMORA_READ
    }
}

// VEX loads: a 128-bit one clears the upper half of the register, as the instruction does.
void write_xmm(u32 n, const u8 in[16]) {
    switch (n) {
#define VELMORA_WRITE(i)                                                                           \
    case i:                                                                                        \
        asm volatile("vmovdqu %0, %%xmm" #i : : "m"(*reinterpret_cast<const u8(*)[16]>(in)));    \
        break;
        VELMORA_VEC_CASES(VELMORA_WRITE)
#undef VELMORA_WRITE
    }
}

void write_ymm(u32 n, const u8 in[32]) {
    switch (n) {
#define VELMORA_WRITE(i)                                                                           \
    case i:                                                                                        \
        asm volatile("vmovdqu %0, %%ymm" #i : : "m"(*reinterpret_cast<const u8(*)[32]>(in)));    \
        break;
        VELMORA_VEC_CASES(VELMORA_WRITE)
#undef VELMORA_WRITE
    }
}

// VEX.L of the instruction's own encoding (after any legacy prefixes).
bool vex_256(const IsaSite* s) {
    // L is bit 2 of the last VEX byte, the third after 0xC4 and the second after 0xC5. In C4 E2 7D
    // 13 that byte is 7D, so the site is 256 bits wide; 79 would mean 128. The loop bound keeps
    // both reads inside the instruction.
    for (u32 i = 0; i + 2 < s->length; ++i) {
        if (s->bytes[i] == 0xC4) {
            return (s->bytes[i + 2] & 4) != 0;
        }
        if (s->bytes[i] == 0xC5) {
            return (s->bytes[i + 1] & 4) != 0;
        }
    }
    return false;
}

void half_to_single_site(const IsaSite* s, u64* block) {
    const u32 lanes = vex_256(s) ? 8 : 4;
    u8 source[32] = {};
    if (s->src1 == isa_no_register) {
        // Only the bytes the instruction itself reads are copied, as more could run into an
        // unmapped page.
        __builtin_memcpy(source, memory_address(s, block), lanes == 8 ? 16 : 8);
    } else {
        read_xmm(s->src1, source);
    }
    // Results gather in a separate buffer and the register is written last, so source and
    // destination may be the same register.
    u8 result[32] = {};
    for (u32 i = 0; i < lanes; ++i) {
        u16 h;
        __builtin_memcpy(&h, source + i * 2, 2);
        const u32 f = half_to_single(h);
        __builtin_memcpy(result + i * 4, &f, 4);
    }
    if (lanes == 8) {
        write_ymm(s->dst, result);
    } else {
        write_xmm(s->dst, result);
    }
}

void single_to_half_site(const IsaSite* s, u64* block) {
    const u32 lanes = vex_256(s) ? 8 : 4;
    u8 source[32] = {};
    if (lanes == 8) {
        read_ymm(s->src1, source);
    } else {
        read_xmm(s->src1, source);
    }
    u32 mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    // The immediate is the instruction's last byte. Its bit 2 hands the rounding choice to MXCSR;
    // otherwise the low two bits choose, with the same numbering.
    const u8 control = s->bytes[s->length - 1];
    const u32 rounding = (control & 4) != 0 ? (mxcsr >> 13 & 3) : (control & 3);
    const bool daz = (mxcsr & 0x40) != 0;
    u8 result[16] = {};
    for (u32 i = 0; i < lanes; ++i) {
        u32 f;
        __builtin_memcpy(&f, source + i * 4, 4);
        const u16 h = single_to_half(f, rounding, daz);
        __builtin_memcpy(result + i * 2, &h, 2);
    }
    if (s->dst == isa_no_register) {
        // Memory receives exactly 8 or 16 bytes. A register destination takes all 16, so after
        // four lanes its upper eight bytes become zero.
        __builtin_memcpy(memory_address(s, block), result, lanes * 2);
    } else {
        write_xmm(s->dst, result);
    }
}

} // namespace

extern "C" void isa_emulate_set_image(u8* image) {
    emulate_image = image;
}

// Carries out one site on the saved registers in the block. Moves and conversions write their
// result and return at once, leaving the flags alone; the bit operations set result and computed,
// then share the write and flag merge at the end. An unknown kind changes nothing in the block.
extern "C" void isa_emulate(const IsaSite* s, u64* block) {
    // The guest may have left the direction flag set; the stub restores it after the call.
    asm volatile("cld");
    const u32 size = s->size;
    u64 computed = 0; // flags
    u64 result = 0;
    switch (s->kind) {
    case 1:
    case 2:
        write_result(s, block, byte_swap(read_operand(s, block, s->src1), size));
        return;
    case 3: {
        const u64 source = read_operand(s, block, s->src1);
        // The count is made in 64 bits and brought back to the operand size: for 0x00010000 at 32
        // bits the highest set bit is 16, giving 15. Zero is handled apart because the builtin is
        // undefined for it.
        result = source == 0 ? size : size - 1 - (63 - __builtin_clzll(source));
        computed = (source == 0 ? flag_cf : 0) | (result == 0 ? flag_zf : 0);
        break;
    }
    case 4: {
        const u64 source = read_operand(s, block, s->src1);
        result = source == 0 ? size : __builtin_ctzll(source);
        computed = (source == 0 ? flag_cf : 0) | (result == 0 ? flag_zf : 0);
        break;
    }
    case 5:
        // The complement also sets bits above the operand size, which the mask removes before the
        // zero test.
        result = ~read_operand(s, block, s->src1) & read_operand(s, block, s->src2) &
                 size_mask(size);
        computed = (result == 0 ? flag_zf : 0) | ((result >> (size - 1) & 1) != 0 ? flag_sf : 0);
        break;
    case 6: {
        const u64 value = read_operand(s, block, s->src1);
        const u64 control = read_operand(s, block, s->src2);
        const u32 start = control & 0xFF;
        const u32 length = control >> 8 & 0xFF;
        // Control 0x0804 takes 8 bits from bit 4, so 0xABCD gives 0xBC. An empty field or a start
        // beyond the operand leaves the result zero, and the test also keeps the shift in range.
        if (length != 0 && start < size) {
            const u32 keep = length < size - start ? length : size - start;
            result = (value >> start) & size_mask(keep);
        }
        computed = result == 0 ? flag_zf : 0;
        break;
    }
    case 7:
    case 8:
    case 9: {
        const u64 source = read_operand(s, block, s->src1);
        // For 12 these give 4 (lowest set bit), 7 (mask up to it) and 8 (that bit cleared).
        if (s->kind == 7) {
            result = source & (0 - source);
        } else if (s->kind == 8) {
            result = source ^ (source - 1);
        } else {
            result = source & (source - 1);
        }
        result &= size_mask(size);
        // Carry reports a nonzero source for kind 7 but a zero source for the other two.
        const bool carry = s->kind == 7 ? source != 0 : source == 0;
        computed = (carry ? flag_cf : 0) | ((result >> (size - 1) & 1) != 0 ? flag_sf : 0) |
                   (s->kind != 8 && result == 0 ? flag_zf : 0);
        break;
    }
    case 10:
        half_to_single_site(s, block);
        return;
    case 11:
        single_to_half_site(s, block);
        return;
    default:
        return;
    }
    write_result(s, block, result);
    const u64 old = block[0];
    // Takes computed where the mask is set and the old flags elsewhere: old 0x246, computed 0x01
    // and mask 0x41 give 0x207.
    block[0] = old ^ (isa_defined_flags(s->kind) & (old ^ computed));
}

// A flag inside the mask but not in computed ends up cleared, which is how overflow becomes 0 for
// kinds 5 to 9. Here 0x41 is carry and zero, 0x841 adds overflow and 0x8C1 adds sign as well.
u32 isa_defined_flags(u32 kind) {
    switch (kind) {
    case 3:
    case 4:
        return 0x41;
    case 5:
    case 7:
    case 8:
    case 9:
        return 0x8C1;
    case 6:
        return 0x841;
    default:
        return 0;
    }
}
