/*
 * Builds small IR blocks of formatted buffer loads and stores, runs the resource passes on them
 * and evaluates the lowered IR in software. The load test compares the results with a separate
 * decoder written here, which takes the same format, selects and bytes as the IR. The store test
 * runs the opposite way and compares the bytes left in the evaluator's buffers with written-out
 * expectations. A third test covers a descriptor with an invalid format. In every test the IR must
 * be complete before the lowering helper runs, and evaluation comes after it.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "support/ir_evaluator.h"

namespace Shader::Optimization {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Test::ProgramFixture;

// Select codes for the four components. Codes 0 and 1 stand for the constants zero and one, so a
// component's index is its code minus X.
constexpr u32 X = 4, Y = 5, Z = 6, W = 7;

// Packs four 3-bit selects, x lowest, as they sit in the low 12 bits of the descriptor's fourth
// dword. Sel(X, Y, Z, W) is 4 | 40 | 384 | 3584 = 0xFAC.
u32 Sel(u32 x, u32 y, u32 z, u32 w) {
    return x | (y << 3) | (z << 6) | (w << 9);
}

// Widens a 16-bit float. Normal values put back the implicit leading bit and scale by 2^(exp -
// 25): 0x3C00 has exp 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
f32 HalfToFloat(u32 h) {
    const u32 sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    // An all-ones exponent is infinity or NaN, which ldexp could not produce from the mantissa, so
    // the bits are assembled directly and a NaN keeps its payload.
    if (exp == 0x1F) {
        return std::bit_cast<f32>((sign << 31) | 0x7F800000u | (mant << 13));
    }
    // A zero exponent means a denormal: no implicit bit, and a fixed scale of 2^-24. Zero comes
    // out of this branch too.
    const f32 value = exp == 0
                          ? std::ldexp(static_cast<f32>(mant), -24)
                          : std::ldexp(static_cast<f32>(mant | 0x400), static_cast<int>(exp) - 25);
    return sign ? -value : value;
}

// Unsigned small floats have the half's 5-bit exponent but a shorter mantissa and no sign.
// Shifting the field left lines its exponent up with bit 10 and leaves the sign bit clear. With 5
// mantissa bits, 0x1F0 becomes 0x3E00, which is 1.5.
f32 UfloatToFloat(u32 field, u32 mantissa_bits) {
    return HalfToFloat(field << (10 - mantissa_bits));
}

// What the hardware reads: element fields low first (x in the lowest bits, 11_11_10 with 10
// bits of x, 10_10_10_2 with 2), decoded by the number format, then the destination selects (a
// descriptor's, or a typed access's as given).
std::array<u32, 4> Reference(DataFormat dfmt, NumberFormat nfmt, std::array<u32, 4> sel,
                             const std::vector<u8>& bytes, bool from_descriptor) {
    // Field widths in bits, listed from the lowest bit of the element upwards, so the order is the
    // reverse of the format's name: Format10_10_10_2 starts with the 2-bit x.
    std::vector<u32> widths;
    switch (dfmt) {
    case DataFormat::Format8:
        widths = {8};
        break;
    case DataFormat::Format16:
        widths = {16};
        break;
    case DataFormat::Format8_8:
        widths = {8, 8};
        break;
    case DataFormat::Format32:
        widths = {32};
        break;
    case DataFormat::Format16_16:
        widths = {16, 16};
        break;
    case DataFormat::Format10_11_11:
        widths = {11, 11, 10};
        break;
    case DataFormat::Format11_11_10:
        widths = {10, 11, 11};
        break;
    case DataFormat::Format2_10_10_10:
        widths = {10, 10, 10, 2};
        break;
    case DataFormat::Format10_10_10_2:
        widths = {2, 10, 10, 10};
        break;
    case DataFormat::Format8_8_8_8:
        widths = {8, 8, 8, 8};
        break;
    case DataFormat::Format32_32:
        widths = {32, 32};
        break;
    case DataFormat::Format16_16_16_16:
        widths = {16, 16, 16, 16};
        break;
    case DataFormat::Format32_32_32:
        widths = {32, 32, 32};
        break;
    case DataFormat::Format32_32_32_32:
        widths = {32, 32, 32, 32};
        break;
    // An unlisted format, including the invalid one, yields four zeros whatever the selects say.
    default:
        return {};
    }
    std::array<u32, 4> comps{};
    // Running bit offset of the current field; fields are packed with no padding between them.
    u64 bit = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        const u32 w = widths[i];
        u64 word = 0;
        // Copies at most 8 bytes and stops at the end of the vector, leaving the rest of the word
        // zero. Eight are enough, since a 32-bit field starting up to 7 bits into a byte spans 39
        // bits. The bytes must cover the whole element, or the remaining size would wrap.
        std::memcpy(&word, bytes.data() + bit / 8, std::min<size_t>(8, bytes.size() - bit / 8));
        const u32 field =
            static_cast<u32>((word >> (bit % 8)) & ((w == 32) ? 0xFFFFFFFFull : ((1ull << w) - 1)));
        bit += w;
        // Sign-extends by moving the field to the top of the word and shifting back
        // arithmetically. The 2-bit field 2 becomes 0x80000000 and then -2.
        const s32 sext =
            w == 32 ? static_cast<s32>(field) : static_cast<s32>(field << (32 - w)) >> (32 - w);
        const f32 umax = static_cast<f32>((1ull << w) - 1);
        f32 value{};
        // Set when the component has been stored as raw bits, so that the float in value does not
        // overwrite it after the switch.
        bool integer = false;
        switch (nfmt) {
        case NumberFormat::Unorm:
            // At 32 bits the scale is 2^-32, so 0x80000000 reads as 0.5. Narrower fields divide by
            // their largest value.
            value = w == 32 ? static_cast<f32>(field) * (1.0f / 4294967296.0f) : field / umax;
            break;
        case NumberFormat::Snorm:
            // The most negative code lies just beyond -1 and has to be clamped: 0x8000 in 16 bits
            // is -32768 / 32767. In a 2-bit field the code 2 gives -2 / 1, also clamped to -1.
            value = std::max(sext / static_cast<f32>((1u << (w - 1)) - 1), -1.0f);
            break;
        case NumberFormat::Uscaled:
            value = static_cast<f32>(field);
            break;
        case NumberFormat::Sscaled:
            value = static_cast<f32>(sext);
            break;
        case NumberFormat::SnormNz:
            // This mapping has no exact zero: in 8 bits, -128 gives -255/255 = -1, 127 gives 1 and
            // 0 gives 1/255.
            value = (2.0f * sext + 1.0f) / umax;
            break;
        case NumberFormat::Float:
            if (w == 8) {
                // There is no 8-bit float: the byte reads as an unsigned integer.
                comps[i] = field;
                integer = true;
                break;
            }
            // The remaining widths are the 10- and 11-bit fields, whose mantissa is what is left
            // after 5 exponent bits.
            value = w == 32   ? std::bit_cast<f32>(field)
                    : w == 16 ? HalfToFloat(field)
                              : UfloatToFloat(field, w - 5);
            break;
        case NumberFormat::Sint:
            comps[i] = static_cast<u32>(sext);
            integer = true;
            break;
        default:
            comps[i] = field;
            integer = true;
            break;
        }
        if (!integer) {
            comps[i] = std::bit_cast<u32>(value);
        }
    }
    const size_t n = widths.size();
    // With a descriptor's selects, a one-component format answers a W select with x. Format8 unorm
    // holding 0x80 under X, Y, Z, W therefore gives 128/255, 0, 0, 128/255. An inline format's
    // selects are taken as they stand.
    if (from_descriptor && n == 1) {
        for (u32& s : sel) {
            s = s == W ? X : s;
        }
    }
    std::array<u32, 4> result{};
    for (u32 i = 0; i < 4; ++i) {
        const u32 s = sel[i];
        // Select 1 gives the bits of 1.0f even for integer formats, so it reads 0x3F800000, not 1.
        // A select naming a component the format lacks gives 0.
        result[i] = s == 1 ? std::bit_cast<u32>(1.0f) : (s >= X && s - X < n ? comps[s - X] : 0u);
    }
    return result;
}

// Splits a word into four bytes, lowest first, matching how the decoder reads them back.
std::vector<u8> Le(u32 word) {
    return {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
            static_cast<u8>(word >> 24)};
}

// 11_11_10 with the floats 1.5 (x, 10 bits), 0.25 (y) and 6.0 (z) in its fields.
const u32 Float11_11_10 = 0x1F0 | (0x340 << 10) | (0x460u << 21);
// 10_10_10_2 with 2 (x, 2 bits), 0x155, 0x2A9 and 0x3C3 in its fields.
const u32 Word10_10_10_2 = 2 | (0x155 << 2) | (0x2A9 << 12) | (0x3C3u << 22);

// Holds the one block a test fills, the emitter that appends to it, and the steps shared by the
// tests.
class LowerBufferFormat : public ProgramFixture, public testing::Test {
public:
    LowerBufferFormat() : block{NewBlock()}, ir{block} {}

    // Emits a four-dword descriptor with the selects in bits 0 to 11, the number format from bit
    // 12 and the data format from bit 15. The result is an instruction, so callers can replace its
    // first dword through SetArg.
    IR::Value Descriptor(DataFormat dfmt, NumberFormat nfmt, u32 selects) {
        const u32 dword3 =
            selects | (static_cast<u32>(nfmt) << 12) | (static_cast<u32>(dfmt) << 15);
        return ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u), ir.Imm32(0x100u),
                                     ir.Imm32(dword3));
    }
    // All three address parts are zero, so every access in these tests starts at the beginning of
    // its buffer.
    IR::Value Address() {
        return ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    }
    // Runs the passes in dependency order: patching takes what discovery found, and the format
    // lowering comes last. It then checks that no format load or store remains in the block. The
    // function returns void because the ASSERT macros need that. Call it once, after all IR has
    // been emitted.
    void Lower() {
        const auto found = ResourceDiscoverPass(program, profile);
        FlattenExtendedUserdataPass(program);
        ASSERT_TRUE(ResourcePatchingPass(info, found, profile));
        LowerBufferFormatToRaw(program);
        for (const IR::Inst& inst : block.Instructions()) {
            ASSERT_NE(inst.GetOpcode(), IR::Opcode::LoadBufferFormatF32);
            ASSERT_NE(inst.GetOpcode(), IR::Opcode::StoreBufferFormatF32);
        }
    }

    // Must stay declared before ir: members are initialised in declaration order, and the emitter
    // is constructed from this reference.
    IR::Block& block;
    IR::IREmitter ir;
    Profile profile;
};

// Accepts equal bits, or floats within 1e-6 scaled by the expected magnitude, never scaled below
// 1. For an expected 1000 that allows 0.001. The slack covers different rounding in the normalised
// formats.
void ExpectSame(const std::array<u32, 4>& got, const std::array<u32, 4>& want, const char* name) {
    for (u32 i = 0; i < 4; ++i) {
        const f32 g = std::bit_cast<f32>(got[i]);
        const f32 w = std::bit_cast<f32>(want[i]);
        // An infinite or NaN expectation has no usable distance, so isfinite leaves those to bit
        // equality.
        const bool close =
            std::isfinite(w) && std::abs(g - w) <= 1e-6f * std::max(1.0f, std::abs(w));
        EXPECT_TRUE(got[i] == want[i] || close)
            << name << " component " << i << ": got " << std::hex << got[i] << " want " << want[i];
    }
}

// Emits every case's load into one block, lowers it once, then evaluates that block anew for each
// case with that case's bytes as memory.
TEST_F(LowerBufferFormat, LoadsMatchTheHardwareReading) {
    struct Case {
        const char* name;
        DataFormat dfmt;
        NumberFormat nfmt;
        std::array<u32, 4> sel;
        std::vector<u8> bytes;
        // When set, the format travels in the instruction's flags, and sel goes to the reference
        // decoder alone. That is why the inline 8-bit case writes X for w itself.
        bool inline_format = false;
    };
    const std::vector<u8> four{0x11, 0x82, 0xF3, 0x44};
    const std::vector<u8> eight{0x01, 0x80, 0xFF, 0x7F, 0x00, 0x3C, 0x00, 0xC0};
    const std::vector<u8> sixteen{0x01, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                  0x00, 0x00, 0x80, 0x3F, 0x78, 0x56, 0x34, 0x12};
    const Case cases[] = {
        {"8 unorm, w reads x", DataFormat::Format8, NumberFormat::Unorm, {X, Y, Z, W}, {0x80}},
        {"8 float", DataFormat::Format8, NumberFormat::Float, {X, 0, 1, W}, {0x9A}},
        {"16 snorm", DataFormat::Format16, NumberFormat::Snorm, {X, 0, 0, W}, {0x00, 0x80}},
        {"16 w reads x", DataFormat::Format16, NumberFormat::Uint, {X, 1, 0, W}, {0x34, 0x12}},
        {"8_8 uint", DataFormat::Format8_8, NumberFormat::Uint, {Y, X, 0, 1}, {0x05, 0xF0}},
        {"8_8_8_8 unorm zyxw", DataFormat::Format8_8_8_8, NumberFormat::Unorm, {Z, Y, X, W}, four},
        {"8_8_8_8 sint", DataFormat::Format8_8_8_8, NumberFormat::Sint, {X, Y, Z, W}, four},
        {"8_8_8_8 snorm-nz", DataFormat::Format8_8_8_8, NumberFormat::SnormNz, {X, Y, Z, W}, four},
        {"8_8_8_8 sscaled", DataFormat::Format8_8_8_8, NumberFormat::Sscaled, {W, Z, Y, X}, four},
        {"16_16 uscaled", DataFormat::Format16_16, NumberFormat::Uscaled, {X, Y, 0, 1}, four},
        {"16_16 float",
         DataFormat::Format16_16,
         NumberFormat::Float,
         {Y, X, 0, 0},
         {0x00, 0x3C, 0x00, 0xC0}},
        {"32 float x001",
         DataFormat::Format32,
         NumberFormat::Float,
         {X, 0, 0, 1},
         {0, 0, 0x40, 0x40}},
        {"32 unorm", DataFormat::Format32, NumberFormat::Unorm, {X, X, X, X}, {0, 0, 0, 0x80}},
        {"2_10_10_10 unorm", DataFormat::Format2_10_10_10, NumberFormat::Unorm, {X, Y, Z, W}, four},
        {"10_10_10_2 reversed",
         DataFormat::Format10_10_10_2,
         NumberFormat::Uint,
         {X, Y, Z, W},
         four},
        {"10_11_11 float",
         DataFormat::Format10_11_11,
         NumberFormat::Float,
         {X, Y, Z, 1},
         {0x00, 0x1E, 0xC0, 0x3B}},
        {"11_11_10 float",
         DataFormat::Format11_11_10,
         NumberFormat::Float,
         {X, Y, Z, W},
         {0x00, 0x1E, 0xC0, 0x3B}},
        {"16_16_16_16 float",
         DataFormat::Format16_16_16_16,
         NumberFormat::Float,
         {W, Z, Y, X},
         eight},
        {"16_16_16_16 snorm",
         DataFormat::Format16_16_16_16,
         NumberFormat::Snorm,
         {X, Y, Z, W},
         eight},
        {"32_32 uint", DataFormat::Format32_32, NumberFormat::Uint, {Y, X, 1, 0}, eight},
        {"32_32_32 sint", DataFormat::Format32_32_32, NumberFormat::Sint, {X, Y, Z, 1}, sixteen},
        {"32_32_32_32 float",
         DataFormat::Format32_32_32_32,
         NumberFormat::Float,
         {X, Y, Z, W},
         sixteen},
        {"inline 11_11_10 float",
         DataFormat::Format11_11_10,
         NumberFormat::Float,
         {X, Y, Z, W},
         {0x00, 0x1E, 0xC0, 0x3B},
         true},
        // Each field read whatever select names it, constants where they stand.
        {"11_11_10 xyzw", DataFormat::Format11_11_10, NumberFormat::Float, {X, Y, Z, W},
         Le(Float11_11_10)},
        {"11_11_10 zxy1", DataFormat::Format11_11_10, NumberFormat::Float, {Z, X, Y, 1},
         Le(Float11_11_10)},
        {"11_11_10 y0x1", DataFormat::Format11_11_10, NumberFormat::Float, {Y, 0, X, 1},
         Le(Float11_11_10)},
        {"inline 11_11_10 fields", DataFormat::Format11_11_10, NumberFormat::Float, {X, Y, Z, W},
         Le(Float11_11_10), true},
        {"10_10_10_2 uint xyzw", DataFormat::Format10_10_10_2, NumberFormat::Uint, {X, Y, Z, W},
         Le(Word10_10_10_2)},
        {"10_10_10_2 uint wx1y", DataFormat::Format10_10_10_2, NumberFormat::Uint, {W, X, 1, Y},
         Le(Word10_10_10_2)},
        {"10_10_10_2 unorm 0zyx", DataFormat::Format10_10_10_2, NumberFormat::Unorm, {0, Z, Y, X},
         Le(Word10_10_10_2)},
        {"10_10_10_2 snorm xyzw", DataFormat::Format10_10_10_2, NumberFormat::Snorm, {X, Y, Z, W},
         Le(Word10_10_10_2)},
        {"inline 10_10_10_2 sint", DataFormat::Format10_10_10_2, NumberFormat::Sint, {X, Y, Z, W},
         Le(Word10_10_10_2), true},
        {"2_10_10_10 uint yxwz", DataFormat::Format2_10_10_10, NumberFormat::Uint, {Y, X, W, Z},
         Le(Word10_10_10_2)},
        {"inline 8 uint", DataFormat::Format8, NumberFormat::Uint, {X, Y, Z, X}, {0x9A}, true},
    };
    // Entry i belongs to case i, as the loop adds one per case. Each extract also keeps a handle
    // on its load: after lowering, its first argument is the vector that took the load's place.
    std::vector<IR::Value> uses;
    for (const Case& c : cases) {
        IR::BufferInstInfo flags{};
        IR::Value v;
        if (c.inline_format) {
            flags.dfmt = static_cast<u32>(c.dfmt);
            flags.nfmt = static_cast<u32>(c.nfmt);
            // The descriptor's own format is ignored for a typed access.
            v = Descriptor(DataFormat::Format32, NumberFormat::Float, Sel(W, W, W, W));
            // The inline cases would otherwise all build the same descriptor; the case index in
            // the first dword makes them distinct.
            v.Inst()->SetArg(0, ir.Imm32(static_cast<u32>(uses.size())));
        } else {
            v = Descriptor(c.dfmt, c.nfmt, Sel(c.sel[0], c.sel[1], c.sel[2], c.sel[3]));
        }
        const IR::Value load = ir.LoadBufferFormat(v, Address(), flags.raw);
        uses.push_back(ir.CompositeExtract(load, 0));
    }
    Lower();
    for (size_t i = 0; i < uses.size(); ++i) {
        Shader::Test::LaneState state;
        // Every record holds this case's bytes; only this case's result is looked at.
        for (u32 r = 0; r < info.buffers.size(); ++r) {
            state.buffers[r] = cases[i].bytes;
            // Pads to 16 bytes, the largest element used, because the whole block runs and the
            // other cases' loads read these buffers too.
            state.buffers[r].resize(16);
        }
        Shader::Test::IrEvaluator evaluator{state};
        ASSERT_TRUE(evaluator.RunBlock(block)) << evaluator.Error();
        // The whole shuffled vector, all four components.
        const Shader::Test::Bits got = evaluator.ValueOf(uses[i].Inst()->Arg(0));
        const auto want = Reference(cases[i].dfmt, cases[i].nfmt, cases[i].sel, cases[i].bytes,
                                    !cases[i].inline_format);
        ExpectSame({got.AsU32(0), got.AsU32(1), got.AsU32(2), got.AsU32(3)}, want, cases[i].name);
    }
}

// A store applies the selects in reverse: component c of the value goes to the field that select c
// names. With Z, Y, X, W the value (0, 0.5, 1, 0.25) is written as x = 1, y = 0.5, z = 0, w =
// 0.25, hence the bytes 255, 128, 0, 64.
TEST_F(LowerBufferFormat, StoresUndoTheSwizzle) {
    const auto f = [&](f32 v) {
        return ir.Imm32(v);
    };
    // The stored vector is made of floats, so integer formats get their value as a float with the
    // same bits.
    const auto u = [&](u32 v) {
        return ir.Imm32(std::bit_cast<f32>(v));
    };
    struct Case {
        const char* name;
        DataFormat dfmt;
        NumberFormat nfmt;
        u32 selects;
        IR::Value value;
        std::vector<u8> expected;
    };
    // Fields that no select names are written as zero, and components under a constant select are
    // dropped: with X, Y, 0, 1 the values 11 and 13 never reach memory.
    const Case cases[] = {
        {"8_8_8_8 unorm zyxw",
         DataFormat::Format8_8_8_8,
         NumberFormat::Unorm,
         Sel(Z, Y, X, W),
         ir.CompositeConstruct(f(0.f), f(0.5f), f(1.f), f(0.25f)),
         {255, 128, 0, 64}},
        {"z never selected",
         DataFormat::Format8_8_8_8,
         NumberFormat::Uint,
         Sel(X, Y, 0, 1),
         ir.CompositeConstruct(u(7), u(9), u(11), u(13)),
         {7, 9, 0, 0}},
        {"16_16_16_16 uint",
         DataFormat::Format16_16_16_16,
         NumberFormat::Uint,
         Sel(X, Y, Z, W),
         ir.CompositeConstruct(u(1), u(2), u(3), u(4)),
         {1, 0, 2, 0, 3, 0, 4, 0}},
        {"16 uscaled",
         DataFormat::Format16,
         NumberFormat::Uscaled,
         Sel(X, 0, 0, 0),
         ir.CompositeConstruct(f(513.f), f(0), f(0), f(0)),
         {0x01, 0x02}},
        {"32_32 float",
         DataFormat::Format32_32,
         NumberFormat::Float,
         Sel(Y, X, 0, 0),
         ir.CompositeConstruct(f(2.f), f(1.f), f(0), f(0)),
         {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}},
        {"10_10_10_2 uint",
         DataFormat::Format10_10_10_2,
         NumberFormat::Uint,
         Sel(X, Y, Z, W),
         ir.CompositeConstruct(u(2), u(0x155), u(0x2A9), u(0x3C3)),
         Le(Word10_10_10_2)},
        {"10_10_10_2 uint wzyx",
         DataFormat::Format10_10_10_2,
         NumberFormat::Uint,
         Sel(W, Z, Y, X),
         ir.CompositeConstruct(u(0x3C3), u(0x2A9), u(0x155), u(2)),
         Le(Word10_10_10_2)},
        {"11_11_10 float yxzw",
         DataFormat::Format11_11_10,
         NumberFormat::Float,
         Sel(Y, X, Z, W),
         ir.CompositeConstruct(f(0.25f), f(1.5f), f(6.f), f(0)),
         Le(Float11_11_10)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        IR::Value v = Descriptor(c.dfmt, c.nfmt, c.selects);
        // Gives each case its own descriptor, numbered in order. The check below looks for case
        // i's bytes in buffer i, so the stores must not share one.
        v.Inst()->SetArg(0, ir.Imm32(static_cast<u32>(i)));
        ir.StoreBufferFormat(v, Address(), c.value, 0);
    }
    Lower();
    // One run is enough here, unlike for the loads, because the stores go to separate buffers that
    // start out empty.
    Shader::Test::LaneState state;
    Shader::Test::IrEvaluator evaluator{state};
    ASSERT_TRUE(evaluator.RunBlock(block)) << evaluator.Error();
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<u8> bytes = state.buffers[static_cast<u32>(i)];
        // Cuts or zero-fills the copy to the element's size, so the comparison covers just the
        // expected bytes.
        bytes.resize(cases[i].expected.size());
        EXPECT_EQ(bytes, cases[i].expected) << cases[i].name;
    }
}

// With an invalid data format the load must give zero and the store must leave memory untouched.
// Feeding the load's result to the store puts both through a single lowering.
TEST_F(LowerBufferFormat, NullDescriptorReadsZero) {
    const IR::Value load = ir.LoadBufferFormat(
        Descriptor(DataFormat::FormatInvalid, NumberFormat::Unorm, Sel(X, Y, Z, W)), Address(), 0);
    const IR::Value use = ir.CompositeExtract(load, 2);
    ir.StoreBufferFormat(
        Descriptor(DataFormat::FormatInvalid, NumberFormat::Unorm, Sel(X, Y, Z, W)), Address(),
        load, 0);
    Lower();
    Shader::Test::LaneState state;
    Shader::Test::IrEvaluator evaluator{state};
    ASSERT_TRUE(evaluator.RunBlock(block));
    // As in the load test, the extract's argument is the whole replacement vector, so the
    // component is picked again by index.
    const Shader::Test::Bits zero = evaluator.ValueOf(use.Inst()->Arg(0));
    EXPECT_EQ(zero.AsU32(2), 0u);
    // Either outcome shows that nothing was written: no buffer was ever created, or the first one
    // has no bytes.
    EXPECT_TRUE(state.buffers.empty() || state.buffers.begin()->second.empty());
}

} // namespace
} // namespace Shader::Optimization
