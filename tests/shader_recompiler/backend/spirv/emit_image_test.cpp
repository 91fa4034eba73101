/*
 * Emits compute programs that use image opcodes, validates the resulting SPIR-V and searches its
 * disassembly for the expected instructions and operands. Nothing runs on a device here. Each test
 * first calls AddImages, because the handles in the opcodes are indices into the image and sampler
 * lists it fills. Results are routed to program outputs or into an image write, so every sampled
 * or read value has a use.
 */
#include <regex>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/module_validation.h"
#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::ComputeProgram;

// The pattern may match anywhere in the text. A dot does not cross a line break, so a pattern with
// .* stays within one instruction, and a literal | has to be escaped.
bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// Image 0: sampled 2D float; image 1: storage 2D uint; image 2: sampled 2D multisampled.
void AddImages(ComputeProgram& p) {
    // The order of the push_back calls fixes the image indices that the tests put in their
    // handles.
    ImageResource sampled{};
    sampled.descriptor_words[1] = (10u << 20) | (0u << 26); // Format8_8_8_8, Unorm
    sampled.descriptor_words[3] = 9u << 28;                 // 2D
    p.info.images.push_back(sampled);
    ImageResource storage{};
    storage.descriptor_words[1] = (4u << 20) | (4u << 26); // Format32, Uint
    storage.descriptor_words[3] = 9u << 28;
    storage.is_written = 1;
    p.info.images.push_back(storage);
    // Copied after the format words are set, so it shares the sampled image's format and differs
    // only in its type field.
    ImageResource msaa = sampled;
    msaa.descriptor_words[3] = 14u << 28;
    p.info.images.push_back(msaa);
    // Two samplers, so that a handle can name sampler 1 and differ from its image index.
    p.info.samplers.push_back(SamplerResource{});
    p.info.samplers.push_back(SamplerResource{});
    p.info.has_image_write = true;
    p.info.has_image_gather = true;
    p.info.has_image_query = true;
}

TEST(EmitImage, SamplingReadsWritesAndQueriesValidate) {
    // One input word and four output words, matching Input(0) and Output(0) to Output(3).
    ComputeProgram p{1, 4};
    AddImages(p);
    const Value a = p.InputF32(0);
    const Value coords = p.Op(Opcode::CompositeConstructF32x2, {a, a});
    const Value icoords = p.Op(Opcode::CompositeConstructU32x2, {Value{u32{1}}, Value{u32{2}}});
    // 0xFFFFFFFF is -1 in two's complement, giving the offset (1, -1). Both parts are immediates,
    // which lets it become a ConstOffset operand.
    const Value const_offset =
        p.Op(Opcode::CompositeConstructU32x2, {Value{u32{1}}, Value{u32{0xFFFFFFFF}}});
    // Depends on an input word, so it cannot be a constant; the gather is expected to take it as a
    // plain Offset.
    const Value runtime_offset = p.Op(Opcode::CompositeConstructU32x2, {p.Input(0), Value{u32{0}}});
    // The sampler index sits above bit 16 and the image index below it: (1 << 16) | 0.
    const u32 handle = 0x00010000; // image 0 with sampler 1
    const Value sample = p.Op(Opcode::ImageSampleExplicitLod,
                              {Value{handle}, coords, Value{0.0f}, const_offset});
    // The flags hold the gathered component from bit 6 up; the value 2 reappears as %u32_id_2 in
    // the check below.
    const Value gather = p.Op(Opcode::ImageGather, {Value{handle}, coords, runtime_offset},
                              2u << 6);
    // An empty Value leaves out an optional operand, here the offset.
    const Value dref = p.Op(Opcode::ImageSampleDrefExplicitLod,
                            {Value{handle}, coords, Value{0.5f}, Value{0.0f}, Value{}});
    const Value fetched = p.Op(Opcode::ImageRead, {Value{u32{0}}, icoords, Value{u32{0}}, Value{}});
    // Reads the storage image, so OpImageRead with an unsigned vector is expected, in contrast to
    // the fetch from a sampled image.
    const Value stored = p.Op(Opcode::ImageRead, {Value{u32{1}}, icoords, Value{}, Value{}});
    // Writes back the vector just read, whose unsigned type fits the image's Uint format.
    p.Op(Opcode::ImageWrite, {Value{u32{1}}, icoords, Value{}, Value{}, stored});
    // The last operand is the sample index, which only the multisampled image is given.
    const Value ms = p.Op(Opcode::ImageRead, {Value{u32{2}}, icoords, Value{}, Value{u32{5}}});
    const Value dims = p.Op(Opcode::ImageQueryDimensions, {Value{u32{0}}, Value{u32{0}}, Value{true}});
    p.Output(0, p.Op(Opcode::FPAdd32, {p.Op(Opcode::CompositeExtractF32x4, {sample, Value{u32{0}}}),
                                       p.Op(Opcode::CompositeExtractF32x4, {gather, Value{u32{2}}})}));
    p.Output(1, p.Op(Opcode::FPAdd32, {p.Op(Opcode::CompositeExtractF32x4, {dref, Value{u32{0}}}),
                                       p.Op(Opcode::CompositeExtractF32x4, {fetched, Value{u32{1}}})}));
    p.Output(2, p.Op(Opcode::CompositeExtractF32x4, {ms, Value{u32{3}}}));
    p.Output(3, p.Op(Opcode::CompositeExtractU32x4, {dims, Value{u32{3}}}));
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    // Validation comes first, so the text checks below look only at a valid module; the
    // disassembly is printed if it fails.
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    const auto text = TestSupport::Disassemble(words);
    // Level 0 and the constant offset must share one operand mask, hence Lod|ConstOffset with the
    // bar escaped.
    EXPECT_TRUE(Has(text, "OpImageSampleExplicitLod %f32vec4_id %[0-9a-z_]+ %[0-9a-z_]+ Lod\\|ConstOffset"))
        << text;
    EXPECT_TRUE(Has(text, "OpImageGather %f32vec4_id %[0-9a-z_]+ %[0-9a-z_]+ %u32_id_2 Offset"));
    EXPECT_TRUE(Has(text, "OpImageFetch %f32vec4_id %[0-9a-z_]+ %[0-9a-z_]+ Sample"));
    EXPECT_TRUE(Has(text, "OpUMod"));
    EXPECT_TRUE(Has(text, "OpImageRead %u32vec4_id"));
    EXPECT_TRUE(Has(text, "OpImageQueryLevels"));
}

TEST(EmitImage, RuntimeOffsetOnSamplingIsDroppedWithAWarning) {
    ComputeProgram p{1, 1};
    AddImages(p);
    const Value a = p.InputF32(0);
    const Value coords = p.Op(Opcode::CompositeConstructF32x2, {a, a});
    // One part comes from an input, which rules out a constant offset.
    const Value offset = p.Op(Opcode::CompositeConstructU32x2, {p.Input(0), Value{u32{0}}});
    const Value sample = p.Op(Opcode::ImageSampleImplicitLod,
                              {Value{u32{0}}, coords, Value{}, offset});
    p.Output(0, p.Op(Opcode::CompositeExtractF32x4, {sample, Value{u32{0}}}));
    // The warning is written while the program is emitted, so the capture has to enclose Emit. It
    // is ended before the assertions so that their own output is not swallowed.
    testing::internal::CaptureStderr();
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Runtime offset provided to unsupported image sample instruction"),
              std::string::npos);
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    // Also matches ConstOffset, so neither form of offset may remain on a sampling instruction.
    EXPECT_FALSE(Has(TestSupport::Disassemble(words), "OpImageSample.*Offset"));
}

// A stage without quads has no derivatives: implicit sampling takes level 0 plus the bias.
TEST(EmitImage, ImplicitLevelOutsideFragmentShadersIsLevelZeroPlusBias) {
    ComputeProgram p{1, 2};
    AddImages(p);
    const Value a = p.InputF32(0);
    const Value coords = p.Op(Opcode::CompositeConstructF32x2, {a, a});
    // The bias 1.5 added to level 0 gives the constant 1.5, which the check finds as %f32_id_1_5.
    const Value sample =
        p.Op(Opcode::ImageSampleImplicitLod, {Value{u32{0}}, coords, Value{1.5f}, Value{}});
    // No bias is given here, so only the presence of an explicit Lod operand is checked.
    const Value dref = p.Op(Opcode::ImageSampleDrefImplicitLod,
                            {Value{u32{0}}, coords, Value{0.5f}, Value{}, Value{}});
    p.Output(0, p.Op(Opcode::CompositeExtractF32x4, {sample, Value{u32{0}}}));
    // The IR result is read as a four-component vector although the SPIR-V instruction returns a
    // single float.
    p.Output(1, p.Op(Opcode::CompositeExtractF32x4, {dref, Value{u32{0}}}));
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    const auto text = TestSupport::Disassemble(words);
    // The bare substring covers both plain and depth-compare sampling.
    EXPECT_FALSE(Has(text, "ImplicitLod")) << text;
    EXPECT_TRUE(Has(text, "OpImageSampleExplicitLod %f32vec4_id %[0-9a-z_]+ %[0-9a-z_]+ Lod %f32_id_1_5"))
        << text;
    EXPECT_TRUE(Has(text, "OpImageSampleDrefExplicitLod %f32_id %[0-9a-z_]+ %[0-9a-z_]+ %[0-9a-z_]+ Lod"))
        << text;
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
