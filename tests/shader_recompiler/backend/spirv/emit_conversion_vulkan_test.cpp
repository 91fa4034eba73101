/*
 * Builds small compute programs that pack, unpack or convert values, runs them on the Vulkan
 * device and checks each output word against a reference computed on the CPU. A case joins a name,
 * a lambda that emits IR from the inputs a, b and c, and a lambda that derives the expected word
 * from the same three words, or an empty Ref where it states no expectation. Each test collects
 * its cases, combines them with triples of edge words through RunAluCases, and passes the returned
 * failure strings to ExpectAllPass. The fixture confirms that the device came up before a test
 * body starts.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/alu_runner.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::AluCase;
using TestSupport::AluInputs;
using TestSupport::ComputeProgram;
using Ref = std::optional<u32>;

// Reinterprets the bit pattern and does not convert the number: Bits(1.0f) is 0x3F800000, not 1.
// Expected words are compared in this form.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}
// Inverse of Bits, used by the references to see an input word as the float the program receives.
f32 F(u32 v) {
    return std::bit_cast<f32>(v);
}

// ADD_FAILURE does not end the test, so one run reports every mismatch. An empty list passes.
void ExpectAllPass(const std::vector<std::string>& failures) {
    for (const auto& f : failures) {
        ADD_FAILURE() << f;
    }
}

// Component k of a vector result as one output word.
Value Extract(ComputeProgram& p, Opcode extract, const Value& v, u32 k) {
    // k goes in as an immediate, so the component is fixed when the program is built and cannot
    // come from an input.
    return p.Op(extract, {v, Value{k}});
}

class ConversionVulkan : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without a
    // working device.
    void SetUp() override {
        ASSERT_EQ(TestSupport::VulkanCompute::Get().Error(), "");
    }
};

TEST_F(ConversionVulkan, IntegerPackingKeepsOnlyTheFieldBits) {
    std::vector<AluCase> cases;
    // PackUint4x8 / PackSint4x8 over the integers (a, b, c, a >> 8) carried as float bits.
    for (const Opcode op : {Opcode::PackUint4x8, Opcode::PackSint4x8, Opcode::PackUint2_10_10_10,
                            Opcode::PackSint2_10_10_10}) {
        // Selects the field layout for the reference: four fields of 8 bits, or three of 10 bits
        // with a 2-bit field on top.
        const bool is_4x8 = op == Opcode::PackUint4x8 || op == Opcode::PackSint4x8;
        // The lambdas capture op and is_4x8 by value because they run after this loop iteration
        // has ended.
        cases.push_back({std::string(IR::NameOf(op)),
                         [op](ComputeProgram& p, const AluInputs& in) {
                             // There are only three inputs, so the fourth component is derived
                             // from a. The reference must repeat the same shift by 8.
                             const Value w = p.Op(Opcode::ShiftRightLogical32, {in.a, Value{u32{8}}});
                             const Value vec = p.Op(Opcode::CompositeConstructF32x4,
                                                    {in.fa, in.fb, in.fc,
                                                     p.Op(Opcode::BitCastF32U32, {w})});
                             // The vector holds integers under a float type, so nothing on the way
                             // here may convert or normalise them.
                             return p.Op(op, {vec});
                         },
                         [is_4x8](u32 a, u32 b, u32 c) -> Ref {
                             const u32 w = a >> 8;
                             if (is_4x8) {
                                 // Signed and unsigned packs share this formula, since cutting to
                                 // the field width gives the same bits for both. With a =
                                 // 0x12345678, b = 1 and c = 0x101, w is 0x123456 and the result
                                 // is 0x56010178.
                                 return (a & 0xFF) | (b & 0xFF) << 8 | (c & 0xFF) << 16 | (w & 0xFF) << 24;
                             }
                             // With a = 1023, b = 257 and c = 0, w is 3, so the top field is full
                             // and the result is 0xC00407FF.
                             return (a & 0x3FF) | (b & 0x3FF) << 10 | (c & 0x3FF) << 20 | (w & 3) << 30;
                         }});
    }
    for (const Opcode op : {Opcode::PackUint2x16, Opcode::PackSint2x16}) {
        // In the reference b needs no mask, because the shift by 16 pushes its upper half out of
        // the word.
        cases.push_back({std::string(IR::NameOf(op)),
                         [op](ComputeProgram& p, const AluInputs& in) {
                             return p.Op(op, {p.Op(Opcode::CompositeConstructF32x2, {in.fa, in.fb})});
                         },
                         [](u32 a, u32 b, u32) -> Ref { return (a & 0xFFFF) | (b << 16); }});
    }
    // Unpacks: every component of the result.
    struct Unpack {
        Opcode op;
        // Must fit the vector type that op returns: the F32x2 extract for two components, the
        // F32x4 one for four.
        Opcode extract;
        // Sets how many cases the entry expands to, one for each component.
        u32 components;
        // Returns component k as a raw integer word, sign-extended for the signed formats.
        std::function<u32(u32 word, u32 k)> ref;
    };
    // Sign extension without a signed shift: flip the field's sign bit, then subtract it. For 8
    // bits, 0x80 becomes 0 - 0x80 = 0xFFFFFF80, while 0x7F becomes 0xFF - 0x80 = 0x7F. It relies
    // on v having no bits set above the field, hence the masks at the call sites.
    const auto sext = [](u32 v, u32 bits) { return ((v ^ (1u << (bits - 1))) - (1u << (bits - 1))); };
    // Component 0 sits in the lowest bits. The top 2-bit field needs no mask after the shift by
    // 30. For 0xC00003FF the signed 2_10_10_10 entry gives -1, 0, 0, -1.
    const std::vector<Unpack> unpacks{
        {Opcode::UnpackUint2x16, Opcode::CompositeExtractF32x2, 2,
         [](u32 w, u32 k) { return (w >> (16 * k)) & 0xFFFF; }},
        {Opcode::UnpackSint2x16, Opcode::CompositeExtractF32x2, 2,
         [sext](u32 w, u32 k) { return sext((w >> (16 * k)) & 0xFFFF, 16); }},
        {Opcode::UnpackUint4x8, Opcode::CompositeExtractF32x4, 4,
         [](u32 w, u32 k) { return (w >> (8 * k)) & 0xFF; }},
        {Opcode::UnpackSint4x8, Opcode::CompositeExtractF32x4, 4,
         [sext](u32 w, u32 k) { return sext((w >> (8 * k)) & 0xFF, 8); }},
        {Opcode::UnpackUint2_10_10_10, Opcode::CompositeExtractF32x4, 4,
         [](u32 w, u32 k) { return k < 3 ? (w >> (10 * k)) & 0x3FF : w >> 30; }},
        {Opcode::UnpackSint2_10_10_10, Opcode::CompositeExtractF32x4, 4,
         [sext](u32 w, u32 k) { return k < 3 ? sext((w >> (10 * k)) & 0x3FF, 10) : sext(w >> 30, 2); }},
    };
    for (const Unpack& u : unpacks) {
        // A program yields one output word, so a vector result is spread over several cases that
        // repeat the same unpack.
        for (u32 k = 0; k < u.components; ++k) {
            cases.push_back({std::string(IR::NameOf(u.op)) + "." + std::to_string(k),
                             [u, k](ComputeProgram& p, const AluInputs& in) {
                                 const Value v = p.Op(u.op, {in.a});
                                 // The component is an integer carried in a float type. A bit cast
                                 // returns it untouched, where a numeric conversion would change
                                 // it.
                                 return p.Op(Opcode::BitCastU32F32, {Extract(p, u.extract, v, k)});
                             },
                             [u, k](u32 a, u32, u32) -> Ref { return u.ref(a, k); }});
        }
    }
    // The words put set bits just inside and just outside the fields. 0x80000200, for example,
    // sets the sign bit of the lowest 10-bit field and of the 2-bit field. 0xFFFFFFFF and
    // 0x7FFFFFFF are NaN patterns when seen as floats, so the packs must carry even those bits
    // through unchanged.
    const std::vector<u32> edges{0,          1,          0x101,      0xFFFF0001, 0x80000200,
                                 0x00000200, 0xC00003FF, 0x12345678, 0xFFFFFFFF, 0x7FFFFFFF,
                                 0x80000000, 0x404,      257,        1028,       1023,
                                 7};
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(edges),
                                           TestSupport::LavapipeProfile()));
}

TEST_F(ConversionVulkan, NormalisedPackingRoundsAndClamps) {
    std::vector<AluCase> cases;
    // The fourth component repeats a, so one input is quantised both to 10 bits and to 2 bits.
    cases.push_back({"PackUnorm2_10_10_10",
                     [](ComputeProgram& p, const AluInputs& in) {
                         const Value vec =
                             p.Op(Opcode::CompositeConstructF32x4, {in.fa, in.fb, in.fc, in.fa});
                         return p.Op(Opcode::PackUnorm2_10_10_10, {vec});
                     },
                     [](u32 a, u32 b, u32 c) -> Ref {
                         const auto q = [](f32 v, f32 scale) {
                             // Clamping comes before scaling, so 2.0 gives 1023. In the default
                             // rounding mode nearbyint sends ties to the even neighbour: 0.5 *
                             // 1023 = 511.5 gives 512, and 0.5 * 3 = 1.5 gives 2.
                             return static_cast<u32>(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * scale));
                         };
                         // std::clamp passes NaN through, and casting NaN to an integer is
                         // undefined in C++. One NaN component leaves the whole word without an
                         // expectation, as the fields share it.
                         if (std::isnan(F(a)) || std::isnan(F(b)) || std::isnan(F(c))) {
                             return {};
                         }
                         // No masks are needed here: after the clamp q cannot exceed its scale,
                         // and 1023 and 3 exactly fill their fields.
                         return q(F(a), 1023) | q(F(b), 1023) << 10 | q(F(c), 1023) << 20 |
                                q(F(a), 3) << 30;
                     }});
    cases.push_back({"PackSnorm2_10_10_10",
                     [](ComputeProgram& p, const AluInputs& in) {
                         const Value vec =
                             p.Op(Opcode::CompositeConstructF32x4, {in.fa, in.fb, in.fc, in.fa});
                         return p.Op(Opcode::PackSnorm2_10_10_10, {vec});
                     },
                     [](u32 a, u32 b, u32 c) -> Ref {
                         const auto q = [](f32 v, f32 scale, u32 mask) {
                             // The cast goes through s32 because casting a negative float straight
                             // to an unsigned type is undefined. The mask then cuts the sign bits
                             // above the field: -0.5 * 511 = -255.5 rounds to -256, which is
                             // stored as 0x300.
                             const s32 i = static_cast<s32>(std::nearbyint(std::clamp(v, -1.0f, 1.0f) * scale));
                             return static_cast<u32>(i) & mask;
                         };
                         if (std::isnan(F(a)) || std::isnan(F(b)) || std::isnan(F(c))) {
                             return {};
                         }
                         // The 2-bit field has scale 1, so it holds only -1, 0 or 1. An input of
                         // -1.0 is stored as 3, and 0.5 is a tie that rounds to 0.
                         return q(F(a), 511, 0x3FF) | q(F(b), 511, 0x3FF) << 10 |
                                q(F(c), 511, 0x3FF) << 20 | q(F(a), 1, 3) << 30;
                     }});
    for (u32 k = 0; k < 4; ++k) {
        cases.push_back({"UnpackUnorm2_10_10_10." + std::to_string(k),
                         [k](ComputeProgram& p, const AluInputs& in) {
                             const Value v = p.Op(Opcode::UnpackUnorm2_10_10_10, {in.a});
                             return Extract(p, Opcode::CompositeExtractF32x4, v, k);
                         },
                         [k](u32 a, u32, u32) -> Ref {
                             // Components 0 to 2 are 10 bits wide and component 3 is the remaining
                             // 2 bits. For 0x80000200, component 0 is 512 / 1023 and component 3
                             // is 2 / 3.
                             const u32 field = k < 3 ? (a >> (10 * k)) & 0x3FF : a >> 30;
                             return Bits(static_cast<f32>(field) / (k < 3 ? 1023.0f : 3.0f));
                         }});
        cases.push_back({"UnpackSnorm2_10_10_10." + std::to_string(k),
                         [k](ComputeProgram& p, const AluInputs& in) {
                             const Value v = p.Op(Opcode::UnpackSnorm2_10_10_10, {in.a});
                             return Extract(p, Opcode::CompositeExtractF32x4, v, k);
                         },
                         [k](u32 a, u32, u32) -> Ref {
                             const u32 bits = k < 3 ? 10 : 2;
                             const u32 raw = k < 3 ? (a >> (10 * k)) & 0x3FF : a >> 30;
                             // Same flip-and-subtract sign extension as in the integer test: raw
                             // 0x200 becomes -512 and raw 0x3FF becomes -1.
                             const s32 field = static_cast<s32>((raw ^ (1u << (bits - 1))) -
                                                                (1u << (bits - 1)));
                             // The most negative field reads as -1 like the next one up.
                             const f32 q = static_cast<f32>(field) / (k < 3 ? 511.0f : 1.0f);
                             // -512 / 511 is slightly below -1 and the 2-bit value -2 / 1 is -2,
                             // so both need the lower bound. No upper bound is needed, since 511 /
                             // 511 and 1 / 1 are already 1.
                             return Bits(std::max(q, -1.0f));
                         }});
    }
    // Packs read these words as floats and unpacks read them as raw fields, so both kinds share
    // the list. 0.99951172 * 1023 lies just above 1022.5 and must round up to 1023. The
    // hexadecimal words place the most negative value in 10-bit and 2-bit fields.
    const std::vector<u32> edges{Bits(0.5f),  Bits(2.0f),   Bits(-1.0f), Bits(0.0f),
                                 Bits(1.0f),  Bits(-0.5f),  Bits(0.25f), Bits(-2.0f),
                                 0x80000200,  0xC0000200,   0x800FFE00,  Bits(0.99951172f),
                                 Bits(1e-3f), Bits(-1e-3f), 0xFFFFFFFF, Bits(511.5f / 1023.0f)};
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(edges),
                                           TestSupport::LavapipeProfile()));
}

TEST_F(ConversionVulkan, NumericConversionsAndSelects) {
    std::vector<AluCase> cases{
        {"ConvertS32F32",
         [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::ConvertS32F32, {in.fa}); },
         [](u32 a, u32, u32) -> Ref {
             const f32 v = F(a);
             // The limit stays a little under 2^31, where the C++ cast would become undefined. The
             // comparison is also false for NaN and infinity, so those get no expectation.
             // Conversion truncates towards zero: -2.5 gives -2, or 0xFFFFFFFE.
             return std::fabs(v) < 2e9f ? Ref{static_cast<u32>(static_cast<s32>(v))} : Ref{};
         }},
        {"ConvertU32F32",
         [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::ConvertU32F32, {in.fa}); },
         [](u32 a, u32, u32) -> Ref {
             const f32 v = F(a);
             // NaN fails the first comparison, while -0.0 passes it and gives 0. The edge 3.0e9 is
             // beyond the signed case's limit but valid here, giving 0xB2D05E00.
             return v >= 0 && v < 4e9f ? Ref{static_cast<u32>(v)} : Ref{};
         }},
        {"ConvertF32S32",
         [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::ConvertF32S32, {in.a}); },
         [](u32 a, u32, u32) -> Ref { return Bits(static_cast<f32>(static_cast<s32>(a))); }},
        {"ConvertF32U32",
         [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::ConvertF32U32, {in.a}); },
         [](u32 a, u32, u32) -> Ref { return Bits(static_cast<f32>(a)); }},
        {"ConvertU16U32.ConvertU32U16",
         [](ComputeProgram& p, const AluInputs& in) {
             // Narrowing drops the upper half and unsigned widening fills it with zeros:
             // 0x12345678 returns as 0x5678.
             return p.Op(Opcode::ConvertU32U16, {p.Op(Opcode::ConvertU16U32, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref { return a & 0xFFFF; }},
        {"ConvertU8U32.ConvertS32S8",
         [](ComputeProgram& p, const AluInputs& in) {
             // The narrowed byte gains a sign only when it is widened: the low byte 0xFF of
             // 0x00FF80FF comes back as 0xFFFFFFFF.
             return p.Op(Opcode::ConvertS32S8, {p.Op(Opcode::ConvertU8U32, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref { return static_cast<u32>(static_cast<s32>(static_cast<s8>(a))); }},
        {"ConvertU16U32.ConvertS32S16",
         [](ComputeProgram& p, const AluInputs& in) {
             // The low half 0x80FF of 0x00FF80FF has its top bit set, so it widens to 0xFFFF80FF.
             return p.Op(Opcode::ConvertS32S16, {p.Op(Opcode::ConvertU16U32, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref { return static_cast<u32>(static_cast<s32>(static_cast<s16>(a))); }},
        {"ConvertU8U32.ConvertU32U8",
         [](ComputeProgram& p, const AluInputs& in) {
             // Counterpart of the signed byte case: the same 0xFF must stay 0xFF.
             return p.Op(Opcode::ConvertU32U8, {p.Op(Opcode::ConvertU8U32, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref { return a & 0xFF; }},
        {"ConvertF32U16",
         [](ComputeProgram& p, const AluInputs& in) {
             // The 16-bit value is unsigned, so 0xFFFF must become 65535.0 and not -1.0.
             return p.Op(Opcode::ConvertF32U16, {p.Op(Opcode::ConvertU16U32, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref { return Bits(static_cast<f32>(a & 0xFFFF)); }},
        {"ConvertF16F32.ConvertF32F16",
         [](ComputeProgram& p, const AluInputs& in) {
             return p.Op(Opcode::ConvertF32F16, {p.Op(Opcode::ConvertF16F32, {in.fa})});
         },
         [](u32 a, u32, u32) -> Ref {
             // 65504 is the largest finite half and 6.1e-5 lies just under the smallest normal
             // one. Infinities and zeros have exact halves and stay in, while 0.1 fails the round
             // trip through _Float16 and is left out.
             const f32 v = F(a);
             // Exactly representable values only: the rounding of the narrowing is the device's.
             if (std::isnan(v) || (std::fabs(v) > 65504 && !std::isinf(v)) ||
                 (v != 0 && std::fabs(v) < 6.1e-5f) || static_cast<f32>(static_cast<_Float16>(v)) != v) {
                 return {};
             }
             // The input word itself is expected, so the sign of -0.0 has to survive as well.
             return a;
         }},
        {"ConvertF64.RoundTrip",
         [](ComputeProgram& p, const AluInputs& in) {
             // a is read as signed and b as unsigned, so one program covers both widenings. With a
             // = 0xFFFFFFFF and b = 1 the sum is -1 + 1 = 0.
             const Value d = p.Op(Opcode::ConvertF64S32, {in.a});
             const Value sum = p.Op(Opcode::FPAdd64, {d, p.Op(Opcode::ConvertF64U32, {in.b})});
             return p.Op(Opcode::ConvertS32F64, {p.Op(Opcode::FPMul64, {sum, Value{f64{0.5}}})});
         },
         [](u32 a, u32 b, u32) -> Ref {
             return static_cast<u32>(static_cast<s32>(
                 (static_cast<f64>(static_cast<s32>(a)) + static_cast<f64>(b)) * 0.5));
         }},
        {"ConvertF32F64",
         [](ComputeProgram& p, const AluInputs& in) {
             // Every float has an exact double, so narrowing again must restore the same bits. NaN
             // is left out.
             return p.Op(Opcode::ConvertF32F64, {p.Op(Opcode::ConvertF64F32, {in.fa})});
         },
         [](u32 a, u32, u32) -> Ref { return std::isnan(F(a)) ? Ref{} : Ref{a}; }},
        {"PackDouble2x32",
         [](ComputeProgram& p, const AluInputs& in) {
             // a goes into the high word over a zero low word. Reading word 1 back therefore also
             // checks the word order, since swapped halves would return 0.
             const Value d = p.Op(Opcode::PackDouble2x32,
                                  {p.Op(Opcode::CompositeConstructU32x2, {Value{u32{0}}, in.a})});
             return p.Op(Opcode::CompositeExtractU32x2,
                         {p.Op(Opcode::UnpackDouble2x32, {d}), Value{u32{1}}});
         },
         [](u32 a, u32, u32) -> Ref { return a; }},
        {"SelectU32",
         [](ComputeProgram& p, const AluInputs& in) {
             // The comparison is unsigned: a = 0xFFFFFFFF with b = 1 picks c, where a signed one
             // would pick b.
             return p.Op(Opcode::SelectU32, {p.Op(Opcode::ULessThan32, {in.a, in.b}), in.b, in.c});
         },
         [](u32 a, u32 b, u32 c) -> Ref { return a < b ? b : c; }},
        {"CompositeShuffleU32x4",
         [](ComputeProgram& p, const AluInputs& in) {
             const Value x = p.Op(Opcode::CompositeConstructU32x4, {in.a, in.a, in.a, in.a});
             const Value y = p.Op(Opcode::CompositeConstructU32x4, {in.b, in.c, in.b, in.c});
             // Indices 0 to 3 address x and 4 to 7 address y, so 0, 5, 2, 7 yields (a, c, a, c).
             const Value s = p.Op(Opcode::CompositeShuffleU32x4,
                                  {x, y, Value{u32{0}}, Value{u32{5}}, Value{u32{2}}, Value{u32{7}}});
             // Replaces component 2 with 9, which leaves (a, c, 9, c).
             const Value inserted = p.Op(Opcode::CompositeInsertU32x4, {s, Value{u32{9}}, Value{u32{2}}});
             const auto e = [&](u32 k) { return Extract(p, Opcode::CompositeExtractU32x4, inserted, k); };
             // Folds the four components into the single output word. Overflow wraps modulo 2^32
             // on both the device and the reference side.
             return p.Op(Opcode::IAdd32, {p.Op(Opcode::IAdd32, {e(0), e(1)}), p.Op(Opcode::IAdd32, {e(2), e(3)})});
         },
         [](u32 a, u32, u32 c) -> Ref { return a + c + 9 + c; }},
        {"UnpackHalf2x16.PackHalf2x16",
         [](ComputeProgram& p, const AluInputs& in) {
             // Unpacking comes first, so each half is widened exactly and narrowing must find the
             // same 16 bits.
             return p.Op(Opcode::PackHalf2x16, {p.Op(Opcode::UnpackHalf2x16, {in.a})});
         },
         [](u32 a, u32, u32) -> Ref {
             // NaN payloads are not kept.
             const auto is_nan = [](u32 h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; };
             // A zero exponent with a non-zero mantissa marks a half-precision denormal.
             const auto is_denorm = [](u32 h) { return (h & 0x7C00) == 0 && (h & 0x3FF) != 0; };
             // One excluded half drops the whole word: 0x7BFF0001 is skipped for its low half,
             // while 0x3C00C000, holding 1.0 and -2.0, must return unchanged.
             if (is_nan(a & 0xFFFF) || is_nan(a >> 16) || is_denorm(a & 0xFFFF) || is_denorm(a >> 16)) {
                 return {};
             }
             return a;
         }},
    };
    // Each word serves as an integer and as a float, so the list mixes sign-bit patterns for the
    // narrow integers with floats near the conversion limits.
    const std::vector<u32> edges{0,           1,           0xFFFFFFFF,  Bits(1.5f),
                                 Bits(-2.5f), Bits(1e9f),  Bits(-1e9f), Bits(65504.0f),
                                 0x3C00C000,  0x7BFF0001,  0x80000000,  Bits(3.0e9f),
                                 0x12345678,  Bits(0.1f),  Bits(-0.0f), 0x00FF80FF};
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(edges),
                                           TestSupport::LavapipeProfile(),
                                           [](ComputeProgram& p) {
                                               // The half and double cases use types that the tests
                                               // above do not, so the program's info announces
                                               // both.
                                               p.info.uses_fp16 = true;
                                               p.info.uses_fp64 = true;
                                           }));
}

TEST_F(ConversionVulkan, SmallFloatTriplesUseTheHelpers) {
    std::vector<AluCase> cases;
    // Pack then unpack: exactly representable values come back.
    for (u32 k = 0; k < 3; ++k) {
        cases.push_back({"Ufloat10_11_11." + std::to_string(k),
                         [k](ComputeProgram& p, const AluInputs& in) {
                             // All three components are packed in each case although one is
                             // checked, so bits spilling over from a neighbouring field would
                             // show.
                             const Value vec = p.Op(Opcode::CompositeConstructF32x3, {in.fa, in.fb, in.fc});
                             const Value packed = p.Op(Opcode::PackUfloat10_11_11, {vec});
                             const Value back = p.Op(Opcode::UnpackUfloat10_11_11, {packed});
                             return Extract(p, Opcode::CompositeExtractF32x3, back, k);
                         },
                         [k](u32 a, u32 b, u32 c) -> Ref {
                             const f32 v = F(k == 0 ? a : k == 1 ? b : c);
                             // The format has no sign, so negatives such as -3.0 become 0. Because
                             // this test comes before the infinity check, negative infinity would
                             // also map to 0.
                             if (std::signbit(v) || v == 0) {
                                 return Bits(0.0f);
                             }
                             // Must come before the limit check, which would otherwise turn
                             // infinity into the largest finite value.
                             if (std::isinf(v)) {
                                 return Bits(v);
                             }
                             // Values past the largest finite small float saturate to it.
                             const f32 max = k < 2 ? 65024.0f : 64512.0f;
                             // The limit depends on the mantissa width: (2 - 1/64) * 2^15 = 65024
                             // with 6 bits and (2 - 1/32) * 2^15 = 64512 with 5. An input of
                             // 65024.0 therefore survives in the first two components and becomes
                             // 64512 in the third.
                             if (v > max) {
                                 return Bits(max);
                             }
                             return Bits(v);
                         }});
    }
    // Finite entries within the limits must fit a 5-bit mantissa, because the reference returns
    // them unrounded; 96 is 1.5 * 2^6 and fits, while 0.1 would not. NaN has no branch in the
    // reference and is absent.
    const std::vector<u32> edges{Bits(1.0f),    Bits(0.5f),   Bits(2.0f),     Bits(65024.0f),
                                 Bits(1e6f),    Bits(-3.0f),  Bits(0.0f),     Bits(6.0f),
                                 Bits(1.0e30f), Bits(64.0f),  Bits(0.03125f), Bits(96.0f),
                                 Bits(std::numeric_limits<f32>::infinity()), Bits(1.5f), Bits(3.0f),
                                 Bits(64512.0f)};
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(edges),
                                           TestSupport::LavapipeProfile(),
                                           [](ComputeProgram& p) {
                                               // Packing and unpacking go through separate helpers,
                                               // so each direction has its own flag and both are
                                               // needed.
                                               p.info.uses_pack_10_11_11 = true;
                                               p.info.uses_unpack_10_11_11 = true;
                                           }));
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
