/*
 * Emits small programs one instruction at a time, runs the discovery pass over them and compares
 * the findings with the very IR values that built the descriptors. A descriptor is a composite of
 * words, and a finding names the instruction that uses it, the source of each word and the kind of
 * edit recognised on the way. Findings come in program order, so the tests index them by the order
 * of emission. Two tests at the end check refusals, one thrown as an exception and one that ends
 * the process.
 */
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Optimization {
namespace {

using Test::ProgramFixture;
// Bit 24 of an instruction's flags. The pass sets it on constant-buffer reads whose result becomes
// a descriptor word; the tests here read it only after Run.
constexpr u64 SHARP_MARK = 1u << 24;

class ResourceDiscovery : public ProgramFixture, public testing::Test {
public:
    // ProgramFixture is the first base, so the pools and the program exist before NewBlock uses
    // them. The reference is declared before the emitter, which is then bound to that block.
    ResourceDiscovery() : block{NewBlock()}, ir{block} {}

    IR::Value UdWord(u32 reg) {
        return ir.GetUserData(IR::ScalarReg(reg));
    }
    // Builds a load whose only interesting operand is its descriptor: the address is zero and the
    // flags are empty, so a test's outcome depends on the four words alone.
    IR::Value Load(const IR::Value& w0, const IR::Value& w1, const IR::Value& w2,
                   const IR::Value& w3) {
        const IR::Value handle = ir.CompositeConstruct(w0, w1, w2, w3);
        const IR::Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        return ir.LoadBufferU32(1, handle, address, 0);
    }
    ResourceDiscoveries Run() {
        return ResourceDiscoverPass(program, profile);
    }

    IR::Block& block;
    IR::IREmitter ir;
    Profile profile;
};

TEST_F(ResourceDiscovery, BufferFromUserDataAndConstantReads) {
    const IR::Value load = Load(UdWord(4), UdWord(5), UdWord(6), UdWord(7));
    const IR::Value table = UserPointer(ir, 0);
    // One read serves as word 0 directly and as word 1 through a lane read. Both must lead back to
    // this same instruction.
    const IR::Value word = ir.ReadConst(table, ir.Imm32(2u));
    Load(word, ir.ReadFirstLane(IR::U32{word}), UdWord(6), ir.Imm32(0x1234u));

    const auto found = Run();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].inst, Inst(load));
    EXPECT_EQ(found[0].sharp.num_sources, 4u);
    // Kind 0 means that the words were used as they came, with no edit pattern on them.
    EXPECT_EQ(found[0].sharp.patch_kind, 0);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(found[0].sharp.sources[i].Inst()->GetOpcode(), IR::Opcode::GetUserData);
    }
    // A word taken through a lane read records the read it came from.
    EXPECT_EQ(found[1].sharp.sources[1], word);
    // An immediate word has no instruction behind it, so the source holds the constant itself.
    EXPECT_EQ(found[1].sharp.sources[3], IR::Value{0x1234u});
}

TEST_F(ResourceDiscovery, BufferEditPatterns) {
    // Inline constant buffer: a code-relative address.
    const IR::Value pc_word = ir.IAdd(ir.GetPcLo(ir.Imm32(0x120u)), ir.Imm32(0x40u));
    // Word 0 is 0x120 + 0x40 = 0x160 once the code-relative base is folded.
    Load(pc_word, UdWord(1), UdWord(2), UdWord(3));
    // A stride ORed into word 1.
    const IR::Value table = UserPointer(ir, 0);
    const IR::Value word1 = ir.ReadConst(table, ir.Imm32(1u));
    // The stride field starts at bit 16, so 0x00100000 adds a stride of 16. The read must be the
    // first operand and the immediate the second for the pattern to match.
    Load(UdWord(0), ir.BitwiseOr(IR::U32{word1}, ir.Imm32(0x00100000u)), UdWord(2), UdWord(3));

    const auto found = Run();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].sharp.patch_kind, 2);
    EXPECT_EQ(found[0].sharp.sources[0], IR::Value{0x160u});
    // Register 1 was given as word 1, yet the finding holds 0: for a code-relative address the
    // pass replaces the upper word too.
    EXPECT_EQ(found[0].sharp.sources[1], IR::Value{0u});
    EXPECT_EQ(found[1].sharp.patch_kind, 1);
    // The ORed constant is kept apart from the source, so that word 1 still names the plain read.
    EXPECT_EQ(found[1].sharp.patch_value, 0x00100000u);
    EXPECT_EQ(found[1].sharp.sources[1], word1);
}

TEST_F(ResourceDiscovery, MarksOnlyConstantBufferReadsThatFeedDescriptors) {
    const IR::Value cbuf = ir.CompositeConstruct(UdWord(0), UdWord(1), UdWord(2), UdWord(3));
    const IR::Value sampler_word = ir.ReadConstBuffer(cbuf, ir.Imm32(4u), 0);
    const IR::Value data_word = ir.ReadConstBuffer(cbuf, ir.Imm32(8u), 0);
    const IR::Value image = ir.CompositeConstruct(UdWord(4), UdWord(5), UdWord(6), UdWord(7));
    // Words 0 and 3 of the sampler come from the constant buffer and words 1 and 2 from user data,
    // so two of the three constant-buffer reads in this test feed a descriptor.
    const IR::Value sampler = ir.CompositeConstruct(sampler_word, UdWord(9), UdWord(10), data_word);
    const IR::Value coords =
        ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.f), ir.Imm32(0.f));
    (void)ir.ImageSampleRaw(ir.ImageHandle(image, IR::Value{}), sampler, coords, coords, coords,
                            ir.Imm32(0.f), {});
    (void)ir.ReadConstBuffer(cbuf, ir.Imm32(12u), 0);

    const auto found = Run();
    // The two constant-buffer reads are buffer accesses themselves, then the sample.
    ASSERT_EQ(found.size(), 4u);
    // Index 2 is the sample, because the two reads feeding its sampler were emitted before it.
    EXPECT_EQ(found[2].sampler.num_sources, 4u);
    EXPECT_NE(Inst(sampler_word)->Flags64() & SHARP_MARK, 0u);
    EXPECT_NE(Inst(data_word)->Flags64() & SHARP_MARK, 0u); // it is sampler word 3
    // The last finding is the read at offset 12. Nothing uses its result, so it is listed as a
    // buffer access but stays unmarked.
    EXPECT_EQ(found[3].inst->Flags64() & SHARP_MARK, 0u);
}

TEST_F(ResourceDiscovery, ImageAndSamplerEditPatterns) {
    const IR::Value w3 = UdWord(3);
    const IR::Value w4 = UdWord(4);
    // Replaces the top four bits of word 3, the image type, with 13 and keeps the other 28 bits.
    const IR::Value cube3 =
        ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(IR::U32{w3}, ir.Imm32(0x0FFFFFFFu)));
    // Replaces the low 13 bits of word 4 with register 8: the mask 0xFFFFE000 keeps bits 13 to 31.
    const IR::Value cube4 =
        ir.BitwiseOr(IR::U32{UdWord(8)}, ir.BitwiseAnd(IR::U32{w4}, ir.Imm32(0xFFFFE000u)));
    const IR::Value lo = ir.CompositeConstruct(UdWord(0), UdWord(1), UdWord(2), cube3);
    const IR::Value hi = ir.CompositeConstruct(cube4, UdWord(5), UdWord(6), UdWord(7));
    const IR::Value handle = ir.ImageHandle(lo, hi);
    const IR::Value coords =
        ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f), ir.Imm32(0.f));

    const IR::U32 s0{UdWord(12)};
    const IR::U32 tested{UdWord(13)};
    struct Case {
        IR::Value word0;
        u8 kind;
    };
    // Each word 0 edits the same register. Kind 4 clears bits 9 to 11 only if an 8-bit field of
    // another register is zero, kind 5 clears bits 0 to 8, kind 6 does the same and then ORs in
    // 18, and kind 7 clears bits 9 to 11 and 16 to 18. The last case is unedited. Operand order is
    // part of what is tested, as kinds 5 and 6 have the immediate first.
    const Case cases[] = {
        {ir.Select(ir.IEqual(ir.BitFieldExtract(tested, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u)),
                   ir.BitwiseAnd(s0, ir.Imm32(0xFFFFF1FFu)), s0),
         4},
        {ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), s0), 5},
        {ir.BitwiseOr(ir.Imm32(18u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), s0)), 6},
        {ir.BitwiseAnd(s0, ir.Imm32(0xFFF8F1FFu)), 7},
        {s0, 0},
    };
    for (const Case& c : cases) {
        const IR::Value sampler =
            ir.CompositeConstruct(c.word0, UdWord(13), UdWord(14), UdWord(15));
        (void)ir.ImageSampleRaw(handle, sampler, coords, coords, coords, ir.Imm32(0.f), {});
    }

    const auto found = Run();
    ASSERT_EQ(found.size(), std::size(cases));
    for (size_t i = 0; i < found.size(); ++i) {
        // Eight sources, because the handle joins two composites of four words. The image half is
        // shared, so its patch kind is the same in every case.
        EXPECT_EQ(found[i].sharp.num_sources, 8u);
        EXPECT_EQ(found[i].sharp.patch_kind, 3);
        EXPECT_EQ(found[i].sharp.sources[3], w3);
        EXPECT_EQ(found[i].sharp.sources[4], w4);
        EXPECT_EQ(found[i].sampler.patch_kind, cases[i].kind) << i;
        EXPECT_EQ(found[i].sampler.sources[0], IR::Value{s0}) << i;
    }
    // The conditional edit also depends on the tested register, so the finding has to keep that
    // value beside the source of word 0.
    EXPECT_EQ(found[0].sampler.patch_source, IR::Value{tested});
}

TEST_F(ResourceDiscovery, GlobalDataShareAccesses) {
    (void)ir.LoadShared(32, false, ir.Imm32(16u), true);
    (void)ir.LoadShared(32, false, ir.Imm32(16u), false);
    const IR::Value append = ir.DataAppend(ir.Imm32(0u));

    const auto found = Run();
    // Three accesses were emitted. The two loads differ only in their last argument, and just one
    // of them is reported, followed by the append.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].inst->GetOpcode(), IR::Opcode::LoadSharedU32);
    // There is no descriptor to trace for this access, hence no sources.
    EXPECT_EQ(found[0].sharp.num_sources, 0u);
    EXPECT_EQ(found[1].inst, Inst(append));
}

using ResourceDiscoveryDeathTest = ResourceDiscovery;

TEST_F(ResourceDiscoveryDeathTest, RefusesDescriptorsItCannotTrace) {
    // The stride patch needs its immediate second; the other order is not a descriptor source.
    const IR::Value word1 = ir.ReadConst(UserPointer(ir, 0), ir.Imm32(1u));
    Load(UdWord(0), ir.BitwiseOr(ir.Imm32(0x00100000u), IR::U32{word1}), UdWord(2), UdWord(3));
    try {
        Run();
        // Reached only if Run returns normally; without it a pass that accepts the program would
        // let the test succeed.
        ADD_FAILURE() << "discovered";
    } catch (const Refused& refused) {
        EXPECT_STREQ(refused.what(),
                     "Descriptor word 1 does not come from user data or constant memory");
    }
}

TEST_F(ResourceDiscoveryDeathTest, RefusesImageAccessWithoutHandle) {
    // The words go straight into the read instead of through ImageHandle, which is what the pass
    // objects to.
    const IR::Value words = ir.CompositeConstruct(UdWord(0), UdWord(1), UdWord(2), UdWord(3));
    (void)ir.ImageRead(words, ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)), ir.Imm32(0u),
                       ir.Imm32(0u), {});
    // This refusal exits with code 23, so it runs in a child process and the message is matched
    // against its error output.
    EXPECT_EXIT(Run(), testing::ExitedWithCode(23), "Image instruction without an image handle");
}

} // namespace
} // namespace Shader::Optimization
