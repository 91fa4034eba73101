/*
 * Builds programs whose descriptors are mostly immediates, sends them through discovery,
 * flattening and patching in that order, and checks both results of patching. One is the list of
 * resource records in the shader info, the other the rewritten instructions, which now carry a
 * record index and a computed address. Rewritten operands are checked by evaluating their
 * expression trees rather than by matching their shape, except where the shape itself matters.
 * Values emitted before patching serve as anchors: some instructions are changed in place, while
 * others are replaced and must be reached through an instruction that used the old result.
 */
#include <bit>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "support/ir_evaluator.h"

namespace Shader::Optimization {
namespace {

using Test::Bits;
using Test::ProgramFixture;

// Computes a value from its instructions alone (no memory, no resources).
Bits Eval(const IR::Value& value) {
    // The recursion ends at immediates, so an expression can be evaluated only if every leaf below
    // it is a constant or an instruction the evaluator can compute from its operands.
    if (!value.IsInst()) {
        return Bits::FromImmediate(value);
    }
    const IR::Inst& inst = *value.Inst();
    std::vector<Bits> args;
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        // Empty operands still take a place in the list, as the evaluator receives operands by
        // position.
        args.push_back(inst.Arg(i).IsEmpty() ? Bits{} : Eval(inst.Arg(i)));
    }
    // The lane state is new for each instruction, so nothing carries over from one to the next
    // except through operands.
    Test::LaneState state;
    Test::IrEvaluator evaluator{state};
    const auto result = evaluator.Evaluate(inst, args);
    // An instruction without a result fails the test under its own name, but evaluation goes on
    // with a default value, since a function that returns a value cannot use the fatal form of the
    // check.
    EXPECT_TRUE(result.has_value()) << IR::NameOf(inst.GetOpcode());
    return result.value_or(Bits{});
}

class ResourcePatching : public ProgramFixture, public testing::Test {
public:
    // The block must exist before the emitter is bound to it; the declaration order of the two
    // members ensures that.
    ResourcePatching() : block{NewBlock()}, ir{block} {}

    IR::Value Words(std::array<u32, 4> w) {
        return ir.CompositeConstruct(ir.Imm32(w[0]), ir.Imm32(w[1]), ir.Imm32(w[2]),
                                     ir.Imm32(w[3]));
    }
    // Word 1 takes the stride from bit 16 and the swizzle switch in bit 31, so a stride of 16
    // gives 0x00100000. Words 0 and 2 are fixed, which leaves two buffers distinct only if their
    // stride, swizzle or word 3 differ.
    static std::array<u32, 4> BufferWords(u32 stride, bool swizzle = false, u32 dword3 = 0) {
        return {0x10000, (stride << 16) | (swizzle ? 1u << 31 : 0), 0x1000, dword3};
    }
    // Operand order is index, vector offset, scalar offset. The first two count only if the
    // instruction flags enable them; the scalar offset is added regardless.
    IR::Value Address(u32 index, u32 voffset, u32 soffset) {
        return ir.CompositeConstruct(ir.Imm32(index), ir.Imm32(voffset), ir.Imm32(soffset));
    }
    // Packs the instruction bits into the raw value that the emitter takes as flags. A data format
    // of 0 leaves the choice to the descriptor.
    static u64 Info(bool idxen, bool offen, u32 imm_offset, u32 dfmt = 0) {
        IR::BufferInstInfo info{};
        info.index_enable = idxen;
        info.offset_enable = offen;
        info.imm_offset = imm_offset;
        info.dfmt = dfmt;
        return info.raw;
    }
    // The order matters. Discovery records pointers to instructions that patching later rewrites,
    // and flattening has to give table reads their slots before patching turns descriptor words
    // into locations. The result is false if a record list is full.
    bool Patch() {
        const auto found = ResourceDiscoverPass(program, profile);
        FlattenExtendedUserdataPass(program);
        return ResourcePatchingPass(info, found, profile);
    }
    // The instruction that took over the uses of a replaced one.
    static IR::Inst* Replacement(const IR::Value& user_of_old) {
        // Works for an instruction emitted before patching whose first operand was the old result:
        // replacing an instruction redirects its uses, so that operand now leads to the new one.
        return user_of_old.Inst()->Arg(0).Inst();
    }

    IR::Block& block;
    IR::IREmitter ir;
    Profile profile;
};

TEST_F(ResourcePatching, BufferAccessesShareRecords) {
    const IR::Value v = Words(BufferWords(16));
    const IR::Value a = ir.LoadBufferU32(1, v, Address(0, 0, 0), Info(false, false, 0));
    const IR::Value b = ir.LoadBufferU32(1, v, Address(0, 0, 4), Info(false, false, 4));
    const IR::Value c = ir.LoadBufferU16(v, Address(0, 0, 0), Info(false, false, 0));
    // The store uses the same descriptor as the three loads, so it shares their record and makes
    // it a written one.
    ir.StoreBufferU32(1, v, Address(0, 0, 0), ir.Imm32(1u), Info(false, false, 0));
    const IR::Value other = ir.LoadBufferU8(Words(BufferWords(4)), Address(0, 0, 0), 0);
    ASSERT_TRUE(Patch());

    // Five accesses end in two records. The immediate and scalar offsets of the second load belong
    // to the address and do not split a record; the different stride of the last load does.
    ASSERT_EQ(info.buffers.size(), 2u);
    EXPECT_EQ(a.Inst()->Arg(0), IR::Value{0u});
    EXPECT_EQ(b.Inst()->Arg(0), IR::Value{0u});
    EXPECT_EQ(c.Inst()->Arg(0), IR::Value{0u});
    EXPECT_EQ(other.Inst()->Arg(0), IR::Value{1u});
    // The record gathers the types of all its accesses: 32-bit from two loads and the store,
    // 16-bit from the third load.
    EXPECT_EQ(info.buffers[0].used_types, static_cast<u32>(IR::Type::U16 | IR::Type::U32));
    EXPECT_TRUE(info.buffers[0].is_written);
    EXPECT_EQ(info.buffers[0].descriptor_words, BufferWords(16));
    EXPECT_EQ(info.buffers[1].used_types, static_cast<u32>(IR::Type::U8));
    EXPECT_FALSE(info.buffers[1].is_written);
}

TEST_F(ResourcePatching, BufferAddresses) {
    struct Case {
        const char* name;
        std::function<IR::Value(IR::IREmitter&, const IR::Value&, const IR::Value&)> load;
        std::array<u32, 4> words;
        u64 flags;
        std::array<u32, 3> address;
        u32 expected;
    };
    // Forwards to the 32-bit load with one component, so the lambdas in the table need to give
    // only the flags.
    const auto u32_load = [](IR::IREmitter& e, const IR::Value& v, const IR::Value& a, u64 f) {
        return e.LoadBufferU32(1, v, a, f);
    };
    // Expected addresses are counted in elements of the access width, not in bytes: the byte
    // address is divided by 1, 2, 4 or 8.
    const Case cases[] = {
        // (index * 16 + 4 + 8) / 4 through the fast path.
        {"dwords",
         [&](auto& e, auto& v, auto& a) {
             return u32_load(e, v, a, Info(true, false, 8));
         },
         BufferWords(16),
         0,
         {5, 0, 4},
         23},
        // index / 8 * 16 + 12 / 4 * 4 = 28; 28 * 8 + (10 % 8) * 4 + 12 % 4 = 232 bytes.
        {"swizzled",
         [&](auto& e, auto& v, auto& a) {
             // Bit 19 of word 3 is what makes groups of 8 records here. The 232 bytes divided by 4
             // give element 58.
             return u32_load(e, v, a, Info(true, false, 8));
         },
         BufferWords(16, true, 1u << 19),
         0,
         {10, 0, 4},
         58},
        {"bytes with offset",
         [&](auto& e, auto& v, auto& a) {
             // Index addressing is off and the stride is 0, so only the offsets count: 3 + 4 + 1 =
             // 8 bytes, and a byte access leaves that undivided.
             return e.LoadBufferU8(v, a, Info(false, true, 1));
         },
         BufferWords(0),
         0,
         {0, 3, 4},
         8},
        {"halves",
         [&](auto& e, auto& v, auto& a) {
             // 3 * 6 + 4 + 2 = 24 bytes, or element 12 in units of 2.
             return e.LoadBufferU16(v, a, Info(true, true, 2));
         },
         BufferWords(6),
         0,
         {3, 4, 0},
         12},
        {"quads",
         [&](auto& e, auto& v, auto& a) {
             // 2 * 24 + 8 = 56 bytes, or element 7 in units of 8.
             return e.LoadBufferU64(v, a, Info(true, false, 0));
         },
         BufferWords(24),
         0,
         {2, 0, 8},
         7},
        {"format 8 in bytes",
         [&](auto& e, auto& v, auto& a) {
             // Format 1 has one-byte elements, so 2 * 3 + 1 = 7 stays as it is, even though the
             // address is not a multiple of 4.
             return e.LoadBufferFormat(v, a, Info(true, false, 1, 1));
         },
         BufferWords(3),
         0,
         {2, 0, 0},
         7},
        {"format 16_16 in dwords",
         [&](auto& e, auto& v, auto& a) {
             // Format 5 is addressed in units of 4 bytes: 3 * 8 = 24 gives 6.
             return e.LoadBufferFormat(v, a, Info(true, false, 0, 5));
         },
         BufferWords(8),
         0,
         {3, 0, 0},
         6},
        {"format from the descriptor",
         [&](auto& e, auto& v, auto& a) {
             // The instruction names no format, so the value 2 at bit 15 of word 3 decides. It
             // means 2-byte elements: (3 * 4 + 2) / 2 = 7.
             return e.LoadBufferFormat(v, a, Info(true, false, 0));
         },
         BufferWords(4, false, 2u << 15),
         0,
         {3, 0, 2},
         7},
    };
    std::vector<IR::Value> loads;
    // All the loads go into one block and are patched by a single run. They are changed in place,
    // so the values collected here remain valid afterwards.
    for (const Case& c : cases) {
        loads.push_back(
            c.load(ir, Words(c.words), Address(c.address[0], c.address[1], c.address[2])));
    }
    ASSERT_TRUE(Patch());
    for (size_t i = 0; i < loads.size(); ++i) {
        EXPECT_EQ(Eval(loads[i].Inst()->Arg(1)).AsU32(), cases[i].expected) << cases[i].name;
    }
    // The fast path is one multiply-add.
    const IR::Inst* fast = loads[0].Inst()->Arg(1).Inst();
    // With a stride of 16 and offsets of 4 + 8 bytes, every term divides by 4. The address can
    // thus be index * 4 + 3 without first building a byte address and shifting it.
    EXPECT_EQ(fast->GetOpcode(), IR::Opcode::IAdd32);
    EXPECT_EQ(fast->Arg(1), IR::Value{3u});
    EXPECT_EQ(fast->Arg(0).Inst()->GetOpcode(), IR::Opcode::IMul32);
    EXPECT_EQ(fast->Arg(0).Inst()->Arg(1), IR::Value{4u});
}

TEST_F(ResourcePatching, GlobalDataShare) {
    ir.WriteShared(64, ir.Imm64(u64{7}), ir.Imm32(24u), true);
    const IR::Value append = ir.DataAppend(ir.Imm32(0u));
    // Reuses the append's own mask operand. The lane count below is built from it, and patching
    // has to recognise that both refer to the same set of lanes.
    const IR::U1 exec{append.Inst()->Arg(1)};
    const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(exec));
    const IR::U32 high_count =
        ir.MaskedBitCount(IR::U32{ir.CompositeExtract(halves, 1)}, ir.Imm32(0u), true);
    // Continues the count over the low half, starting from the count of the high half, so the
    // result covers the full 64-bit mask.
    const IR::U32 lane_index =
        ir.MaskedBitCount(IR::U32{ir.CompositeExtract(halves, 0)}, high_count, false);
    // The usual way to give each lane its own slot: its position among the active lanes plus the
    // counter's old value. The lane count is operand 0 and the append operand 1, which the checks
    // on this instruction rely on.
    const IR::Value slot = ir.IAdd(lane_index, IR::U32{append});
    const IR::Value user = ir.IAdd(IR::U32{slot}, ir.Imm32(0u));
    ASSERT_TRUE(Patch());

    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_kind, BufferType::GdsBuffer);
    // The 64-bit write and the 32-bit append fall into the same single record.
    EXPECT_EQ(info.buffers[0].used_types, static_cast<u32>(IR::Type::U32 | IR::Type::U64));
    const IR::Inst* store = nullptr;
    // The shared-memory write was replaced by a new buffer store and has no result whose use could
    // lead there, so the block is searched.
    for (IR::Inst& inst : block.Instructions()) {
        if (inst.GetOpcode() == IR::Opcode::StoreBufferU64) {
            store = &inst;
        }
    }
    ASSERT_NE(store, nullptr);
    // Byte offset 24 becomes element 3 of a 64-bit view.
    EXPECT_EQ(Eval(store->Arg(1)).AsU32(), 3u);
    // The lane count is gone and the append is one atomic add per invocation.
    EXPECT_EQ(slot.Inst()->Arg(0), IR::Value{0u});
    const IR::Inst* atomic = slot.Inst()->Arg(1).Inst();
    EXPECT_EQ(atomic->GetOpcode(), IR::Opcode::BufferAtomicIAdd32);
    EXPECT_EQ(atomic->Arg(0), IR::Value{0u});
    // Each invocation adds 1 for itself, so the atomic already returns a separate slot to each of
    // them and the lane count in the sum has to be 0.
    EXPECT_EQ(atomic->Arg(2), IR::Value{1u});
    EXPECT_EQ(user.Inst()->Arg(0), slot);
}

TEST_F(ResourcePatching, RefusesMoreRecordsThanTheInfoHolds) {
    // The loop includes 40, giving 41 descriptors that differ in word 0 and so cannot share a
    // record.
    for (u32 i = 0; i <= 40; ++i) {
        (void)ir.LoadBufferU32(1, Words({i, 0, 0, 0}), Address(0, 0, 0), 0);
    }
    // Running out of records is reported through the return value, not by an exception or an exit,
    // and the list stays at its limit of 40.
    EXPECT_FALSE(Patch());
    EXPECT_EQ(info.buffers.size(), 40u);
}

TEST_F(ResourcePatching, RefusesMoreSamplersThanTheInfoHolds) {
    const IR::Value image = ir.ImageHandle(Words({0, 0, 0, 0x90000000}), Words({0, 0, 0, 0}));
    const IR::Value coords =
        ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f));
    // Seventeen distinct samplers for a limit of sixteen. The image is the same each time, so the
    // image list cannot be what fills up.
    for (u32 i = 0; i <= 16; ++i) {
        (void)ir.ImageSampleRaw(image, Words({i, 0, 0, 0}), coords, coords, coords, ir.Imm32(0.f),
                                {});
    }
    EXPECT_FALSE(Patch());
    EXPECT_EQ(info.samplers.size(), 16u);
}

using ResourcePatchingDeathTest = ResourcePatching;

TEST_F(ResourcePatchingDeathTest, ThreadIdAddressingOnlyInCompute) {
    // The stage is changed after the fixture was built but before patching, which reads it from
    // the info. Bit 23 of word 3 requests the thread ID addressing.
    info.l_stage = SwStage::Fragment;
    (void)ir.LoadBufferU32(1, Words(BufferWords(4, false, 1u << 23)), Address(0, 0, 0), 0);
    EXPECT_EXIT((void)Patch(), testing::ExitedWithCode(23),
                "Thread ID buffer addressing is not supported outside of compute.");
}

// The block's image write stores (1, 2, 3, 4) through (z, y, x, w) selects.
void ExpectStoredZyxw(IR::Block& block) {
    // The write is looked up in the block because it has no result to follow. If the block held
    // several, the last one would be checked.
    const IR::Inst* write = nullptr;
    for (IR::Inst& inst : block.Instructions()) {
        if (inst.GetOpcode() == IR::Opcode::ImageWrite) {
            write = &inst;
        }
    }
    ASSERT_NE(write, nullptr);
    // Operand 4 holds the texel. Swapping x and z is its own inverse, so the expected (3, 2, 1, 4)
    // is the same whether the selects are applied or undone.
    const Bits stored = Eval(write->Arg(4));
    EXPECT_EQ(stored.AsF32(0), 3.f);
    EXPECT_EQ(stored.AsF32(1), 2.f);
    EXPECT_EQ(stored.AsF32(2), 1.f);
    EXPECT_EQ(stored.AsF32(3), 4.f);
}

// Image descriptors: type in word 3 bits 28-31, selects in its low bits.
std::array<u32, 4> ImageWords(u32 type, u32 selects = 0xFAC, u32 word1 = 0x00A00000) {
    // Word 2 holds 31 in its low bits and 63 from bit 14. The default selects 0xFAC are 4, 5, 6, 7
    // in three bits each, that is x, y, z, w in order, and the default word 1 has 10 in the format
    // field at bit 20.
    return {0, word1, (63u << 14) | 31u, (type << 28) | selects};
}

TEST_F(ResourcePatching, ImageArguments) {
    const auto f = [&](f32 v) {
        return ir.Imm32(v);
    };
    const IR::Value sampler = Words({0, 0, 0, 0});
    const IR::Value zero4 = ir.CompositeConstruct(f(0), f(0), f(0), f(0));
    // A cube sampled at z = 13 (cube 1, face 5).
    const IR::Value cube = ir.ImageSampleRaw(
        ir.ImageHandle(Words(ImageWords(11)), Words({0, 0, 0, 0})), sampler,
        ir.CompositeConstruct(f(1.5f), f(1.25f), f(13.f), f(0)), zero4, zero4, f(0), {});
    const IR::Value cube_use = ir.CompositeExtract(cube, 0);
    // Texel offsets packed as an immediate, then two coordinates.
    IR::TextureInstInfo with_offsets{};
    // Announces that the first address register holds texel offsets, which moves the coordinates
    // up by one register.
    with_offsets.offsets = 1;
    // The packed offsets travel as a float because the address is a float composite. Their bits
    // are 0x00003F01: the low six bits are 1, and the six bits from bit 8 are 0x3F, which is -1 as
    // a signed value.
    const IR::Value offset = ir.ImageSampleRaw(
        ir.ImageHandle(Words(ImageWords(9)), Words({0, 0, 0, 0})), Words({1, 0, 0, 0}),
        ir.CompositeConstruct(f(std::bit_cast<f32>(0x00003F01u)), f(0.25f), f(0.5f), f(0)), zero4,
        zero4, f(0), with_offsets);
    const IR::Value offset_use = ir.CompositeExtract(offset, 0);
    // A multisampled view cannot be sampled: it is fetched.
    const IR::Value msaa = ir.ImageSampleRaw(
        ir.ImageHandle(Words(ImageWords(14)), Words({0, 0, 0, 0})), sampler,
        ir.CompositeConstruct(f(0.5f), f(0.5f), f(0), f(0)), zero4, zero4, f(0), {});
    const IR::Value msaa_use = ir.CompositeExtract(msaa, 0);
    // A storage image whose selects are (z, y, x, w).
    const u32 zyxw = 6 | (5 << 3) | (4 << 6) | (7 << 9);
    ir.ImageWrite(ir.ImageHandle(Words(ImageWords(9, zyxw)), Words({0, 0, 0, 0})),
                  ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u)), ir.Imm32(0u), ir.Imm32(0u),
                  ir.CompositeConstruct(f(1), f(2), f(3), f(4)), {});
    ASSERT_TRUE(Patch());

    const IR::Inst* cube_sample = Replacement(cube_use);
    ASSERT_EQ(cube_sample->GetOpcode(), IR::Opcode::ImageSampleImplicitLod);
    const Bits cube_coords = Eval(cube_sample->Arg(1));
    // Cube coordinates arrive with 1 added, so 1.5 and 1.25 become 0.5 and 0.25.
    EXPECT_EQ(cube_coords.AsF32(0), 0.5f);
    EXPECT_EQ(cube_coords.AsF32(1), 0.25f);
    // The guest numbers faces in steps of 8 per cube, the rewritten sample in steps of 6: 13 = 1 *
    // 8 + 5 becomes 1 * 6 + 5 = 11.
    EXPECT_EQ(cube_coords.AsF32(2), 11.f);

    const IR::Inst* offset_sample = Replacement(offset_use);
    ASSERT_EQ(offset_sample->GetOpcode(), IR::Opcode::ImageSampleImplicitLod);
    const Bits offsets = Eval(offset_sample->Arg(3));
    EXPECT_EQ(offsets.AsU32(0), 1u);
    EXPECT_EQ(offsets.AsU32(1), static_cast<u32>(-1));
    // The second coordinate is 0.5, the third register of the original address, which shows that
    // the offset register was skipped.
    EXPECT_EQ(Eval(offset_sample->Arg(1)).AsF32(1), 0.5f);
    // Samplers differ, the image does not: the handles differ only in the sampler half.
    EXPECT_EQ(info.images.size(), 4u);
    // The cube and the multisampled sample use the same sampler words, and the write uses none.
    EXPECT_EQ(info.samplers.size(), 2u);

    const IR::Inst* fetch = Replacement(msaa_use);
    ASSERT_EQ(fetch->GetOpcode(), IR::Opcode::ImageRead);
    EXPECT_EQ(fetch->Arg(3), IR::Value{0u});
    // The original coordinates were floats, while a fetch takes integer texels, so a conversion
    // has to stand in between.
    EXPECT_EQ(fetch->Arg(1).Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::ConvertU32F32);

    ExpectStoredZyxw(block);
}

// The selects a storage write undoes are the descriptor's after its format's fix-up: an
// 11_11_10 image with (x, y, z, w) selects stores (z, y, x, w).
TEST_F(ResourcePatching, StorageSelectsFollowTheFormat) {
    const auto f = [&](f32 v) {
        return ir.Imm32(v);
    };
    // Goes in as word 1: data format 7 at bit 20 and number format 7 at bit 26. The selects stay
    // at their default, so the swap that the helper expects can come only from the format.
    const u32 format_11_11_10 = (7u << 20) | (7u << 26);
    ir.ImageWrite(ir.ImageHandle(Words(ImageWords(9, 0xFAC, format_11_11_10)), Words({0, 0, 0, 0})),
                  ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u)), ir.Imm32(0u), ir.Imm32(0u),
                  ir.CompositeConstruct(f(1), f(2), f(3), f(4)), {});
    ASSERT_TRUE(Patch());
    ExpectStoredZyxw(block);
}

TEST_F(ResourcePatching, SamplersSplitTheHandleOnly) {
    const IR::Value image = ir.ImageHandle(Words(ImageWords(9)), Words({0, 0, 0, 0}));
    const IR::Value coords =
        ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f));
    const IR::Value a =
        ir.ImageSampleRaw(image, Words({1, 0, 0, 0}), coords, coords, coords, ir.Imm32(0.f), {});
    const IR::Value b =
        ir.ImageSampleRaw(image, Words({2, 0, 0, 0}), coords, coords, coords, ir.Imm32(0.f), {});
    const IR::Value ua = ir.CompositeExtract(a, 0);
    const IR::Value ub = ir.CompositeExtract(b, 0);
    ASSERT_TRUE(Patch());
    EXPECT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.samplers.size(), 2u);
    EXPECT_EQ(Replacement(ua)->Arg(0), IR::Value{0u});
    // The handle holds the image index in its low half and the sampler index from bit 16. Both
    // samples use image 0, and the second one has sampler 1.
    EXPECT_EQ(Replacement(ub)->Arg(0), IR::Value{1u << 16});
}

// How a sample instruction is rewritten, by descriptor, sampler and instruction bits.
TEST_F(ResourcePatching, SampleForms) {
    const auto f = [&](f32 v) { return ir.Imm32(v); };
    const IR::Value zero4 = ir.CompositeConstruct(f(0), f(0), f(0), f(0));
    IR::TextureInstInfo unnorm{};
    unnorm.unnormalized = 1;
    IR::TextureInstInfo level0{};
    level0.level0 = 1;
    IR::TextureInstInfo lod{};
    lod.lod = 1;
    // Both words have number format 9 and differ only in the data format, 10 or 38, so the format
    // pair is what decides between the two degamma cases.
    const u32 srgb_8888 = (10u << 20) | (9u << 26);
    const u32 srgb_bc4 = (38u << 20) | (9u << 26);
    struct Case {
        const char* name;
        std::array<u32, 4> image;
        u32 sampler0;
        IR::TextureInstInfo t;
        IR::Opcode expected;
        // Set if the coordinates must be divided by the image size; the check looks for a division
        // as the x coordinate.
        bool queries_size;
        // Set if the result must be corrected in the shader, seen as a power function between the
        // sample and its use.
        bool degamma;
    };
    // Bit 15 of sampler word 0 has the same effect as the instruction's own unnormalized bit. Bit
    // 20 asks for degamma, which needs shader code for the second of the two formats only.
    const Case cases[] = {
        {"unnormalized", ImageWords(9), 0, unnorm, IR::Opcode::ImageSampleImplicitLod, true, false},
        {"sampler forces unnormalized", ImageWords(9), 1u << 15, {},
         IR::Opcode::ImageSampleImplicitLod, true, false},
        {"level zero", ImageWords(9), 0, level0, IR::Opcode::ImageSampleExplicitLod, false, false},
        {"2D array without the array bit", ImageWords(13), 0, lod,
         IR::Opcode::ImageSampleExplicitLod, false, false},
        {"degamma on sRGB 8_8_8_8", ImageWords(9, 0xFAC, srgb_8888), 1u << 20, {},
         IR::Opcode::ImageSampleImplicitLod, false, false},
        {"degamma on sRGB BC4", ImageWords(9, 0xFAC, srgb_bc4), 1u << 20, {},
         IR::Opcode::ImageSampleImplicitLod, false, true},
    };
    std::vector<IR::Value> uses;
    for (const Case& c : cases) {
        // The samples share their address (8, 4, 2), so the differences in the rewritten form come
        // from the descriptor, the sampler and the instruction bits.
        const IR::Value sample = ir.ImageSampleRaw(
            ir.ImageHandle(Words(c.image), Words({0, 0, 0, 0})), Words({c.sampler0, 0, 0, 0}),
            ir.CompositeConstruct(f(8.f), f(4.f), f(2.f), f(0)), zero4, zero4, f(0), c.t);
        uses.push_back(ir.CompositeExtract(sample, 0));
    }
    ASSERT_TRUE(Patch());
    for (size_t i = 0; i < uses.size(); ++i) {
        const Case& c = cases[i];
        // Walk back from the use to the sample, noting what lies on the way.
        bool degamma = false;
        const IR::Inst* sample = nullptr;
        std::vector<const IR::Inst*> stack{Replacement(uses[i])};
        std::set<const IR::Inst*> seen;
        while (!stack.empty()) {
            const IR::Inst* inst = stack.back();
            stack.pop_back();
            // Operands can be shared, and a composite rebuilt from one sample reaches it through
            // several channels. Each instruction is therefore handled once.
            if (!seen.insert(inst).second) {
                continue;
            }
            if (inst->GetOpcode() == c.expected) {
                sample = inst;
                // The walk does not go above the sample, so the arithmetic on its coordinates
                // cannot be mistaken for work on its result.
                continue;
            }
            degamma |= inst->GetOpcode() == IR::Opcode::FPPow;
            for (size_t a = 0; a < inst->NumArgs(); ++a) {
                if (const IR::Inst* arg = inst->Arg(a).InstOrNull()) {
                    stack.push_back(arg);
                }
            }
        }
        ASSERT_NE(sample, nullptr) << c.name;
        EXPECT_EQ(degamma, c.degamma) << c.name;
        const IR::Inst* coords = sample->Arg(1).Inst();
        // Two coordinates even for the array type 13, because the instruction lacks the array bit
        // and the third register is no layer.
        EXPECT_EQ(coords->GetOpcode(), IR::Opcode::CompositeConstructF32x2) << c.name;
        const IR::Value x = coords->Arg(0);
        EXPECT_EQ(x.IsInst() && x.Inst()->GetOpcode() == IR::Opcode::FPDiv32, c.queries_size)
            << c.name;
        if (c.t.level0) {
            // The explicit level is the constant 0, not the third address register, which holds 2.
            EXPECT_EQ(sample->Arg(2), IR::Value{0.0f}) << c.name;
        }
        if (c.t.lod) {
            // The third address register is the level, not a layer.
            EXPECT_EQ(sample->Arg(2), IR::Value{2.0f}) << c.name;
        }
    }
}

TEST_F(ResourcePatching, FmaskQueriesAndReads) {
    // The value 44 in the format field of word 1 makes this an fmask.
    const IR::Value fmask = ir.ImageHandle(Words(ImageWords(9, 0xFAC, 44u << 20)),
                                           Words({0, 0, 0, 0}));
    const IR::Value dims = ir.ImageQueryDimension(fmask, ir.Imm32(0u), ir.Imm1(false), {});
    const IR::Value dims_use = ir.CompositeExtract(dims, 1);
    const IR::Value read = ir.ImageRead(fmask, ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)),
                                        ir.Imm32(0u), ir.Imm32(0u), {});
    const IR::Value read_use = ir.CompositeExtract(read, 0);
    ASSERT_TRUE(Patch());
    // An fmask is recorded in a list of its own and takes no place among the images.
    EXPECT_TRUE(info.images.empty());
    EXPECT_EQ(info.fmasks.size(), 1u);
    const Bits size = Eval(dims_use.Inst()->Arg(0));
    // Both queries become plain arithmetic that can be evaluated without a resource. The sizes are
    // the fields of word 2 as they stand, 31 and 63.
    EXPECT_EQ(size.AsU32(0), 31u);
    EXPECT_EQ(size.AsU32(1), 63u);
    const Bits mapping = Eval(read_use.Inst()->Arg(0));
    // The identity mapping: counted from the low end across both words, four-bit field n holds n,
    // for all 16 fields.
    EXPECT_EQ(mapping.AsU32(0), 0x76543210u);
    EXPECT_EQ(mapping.AsU32(1), 0xFEDCBA98u);
}

TEST_F(ResourcePatching, UnflattenedSamplerWordIsUnknown) {
    const IR::Value image = ir.ImageHandle(Words(ImageWords(9)), Words({0, 0, 0, 0}));
    // A sampler word read through a table whose pointer goes through a lane read: no slot.
    const IR::Value lane_lo = ir.ReadFirstLane(ir.GetUserData(IR::ScalarReg(0)));
    const IR::Value base = ir.CompositeConstruct(lane_lo, ir.GetUserData(IR::ScalarReg(1)));
    const IR::Value word = ir.ReadConst(base, ir.Imm32(0u));
    const IR::Value sampler = ir.CompositeConstruct(word, ir.Imm32(0u), ir.Imm32(0u),
                                                    ir.Imm32(0u));
    const IR::Value coords = ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f),
                                                   ir.Imm32(0.f));
    (void)ir.ImageSampleRaw(image, sampler, coords, coords, coords, ir.Imm32(0.f), {});
    // A sampler word that cannot be located does not make patching fail; the word is only marked
    // in the record.
    ASSERT_TRUE(Patch());
    // Slot 0 means that the read has no copy in the flattened buffer.
    EXPECT_EQ(IR::GetFlatbufOffset(*word.Inst()), 0);
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].locations[0], UNKNOWN_LOCATION);
    // Bit 0 stands for word 0, the one word that is not an immediate.
    EXPECT_EQ(info.samplers[0].location_mask, 1);
    // A word at an unknown location reads as 0 when the sampler is put together.
    EXPECT_EQ(info.samplers[0].GetSharp(info)[0], 0u);
}

} // namespace
} // namespace Shader::Optimization
