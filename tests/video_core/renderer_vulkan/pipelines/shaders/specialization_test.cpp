/*
 * Checks how a shader's resource descriptors are reduced to a StageSpecialization, and when two of
 * these compare equal and so can share a module. TestShader collects inline descriptors in an
 * Info, and Spec() builds the specialization from it with a fresh RuntimeInfo. Two inputs come
 * from outside the arguments: the global AmdGpu::no_msaa and the fetch shader snapshot that is
 * active during construction. Both have to be set before the specialization is built.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/guest/msaa.h"

namespace {

using Shader::StageSpecialization;

// A V# with the given stride, record count and format word.
std::array<u32, 4> BufferWords(u32 stride, u32 records, u32 word3 = 0) {
    // The base address is nonzero, so a buffer made here counts as absent through a record count
    // of 0, not through its address.
    return {0x1000, stride << 16, records, word3};
}

// A T# of the given type, data and number format.
std::array<u32, 8> ImageWords(u32 type, u32 data_format = 10, u32 num_format = 0,
                              u32 selects = 0xFAC) {
    // Word 3 holds the type from bit 28 and the four channel selects in the low 12 bits, three
    // bits each with x lowest. 0xFAC therefore reads x=4, y=5, z=6, w=7. Bits 12 to 27 stay clear
    // for a test to fill in.
    return {0x100, (num_format << 26) | (data_format << 20), 0, (type << 28) | selects,
            0,     0,
            0,     0};
}

// A vertex shader info whose resources are inline descriptors.
struct TestShader {
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x1234, {}};

    void AddBuffer(const std::array<u32, 4>& words, bool formatted = false) {
        Shader::BufferResource& buffer = info.buffers.push_back({});
        buffer.descriptor_words = words;
        buffer.locations = {0, 0, 0, 0};
        buffer.is_formatted = formatted;
    }
    void AddImage(const std::array<u32, 8>& words, bool is_array = false, bool written = false) {
        Shader::ImageResource& image = info.images.push_back({});
        image.descriptor_words = words;
        image.locations = {};
        image.is_array = is_array;
        image.is_written = written;
    }
    StageSpecialization Spec(Shader::Backend::Bindings start = {}) const {
        return StageSpecialization{info, Shader::RuntimeInfo{info.l_stage, info.stage}, {}, start};
    }
};

TEST(StageSpecialization, EqualityDecidesWhichUsesShareAModule) {
    struct Case {
        const char* name;
        std::function<void(TestShader&)> first;
        std::function<void(TestShader&)> second;
        bool equal;
    };
    // Each row builds two shaders that differ in one respect. A difference splits the module only
    // where the generated code depends on it: stride does, record count does not, and selects
    // matter for storage images but not for sampled ones. In the last row neither buffer has
    // records, so strides 16 and 32 are not compared at all.
    const std::vector<Case> cases{
        {"strides 16 and 32", [](TestShader& s) { s.AddBuffer(BufferWords(16, 8)); },
         [](TestShader& s) { s.AddBuffer(BufferWords(32, 8)); }, false},
        {"record counts", [](TestShader& s) { s.AddBuffer(BufferWords(16, 8)); },
         [](TestShader& s) { s.AddBuffer(BufferWords(16, 100)); }, true},
        {"unformatted buffer ignores its format",
         [](TestShader& s) { s.AddBuffer(BufferWords(16, 8, (14u << 15) | (7u << 12) | 0xFAC)); },
         [](TestShader& s) { s.AddBuffer(BufferWords(16, 8, (4u << 15) | (4u << 12) | 0x688)); },
         true},
        {"formatted buffer compares its format",
         [](TestShader& s) { s.AddBuffer(BufferWords(16, 8, (14u << 15) | (7u << 12)), true); },
         [](TestShader& s) { s.AddBuffer(BufferWords(16, 8, (4u << 15) | (7u << 12)), true); },
         false},
        {"image number class", [](TestShader& s) { s.AddImage(ImageWords(9, 10, 0)); },
         [](TestShader& s) { s.AddImage(ImageWords(9, 10, 4)); }, false},
        {"image type", [](TestShader& s) { s.AddImage(ImageWords(9)); },
         [](TestShader& s) { s.AddImage(ImageWords(10)); }, false},
        {"image sampled selects", [](TestShader& s) { s.AddImage(ImageWords(9, 10, 0, 0xFAC)); },
         [](TestShader& s) { s.AddImage(ImageWords(9, 10, 0, 0xE8F)); }, true},
        {"image storage selects",
         [](TestShader& s) { s.AddImage(ImageWords(9, 10, 0, 0xFAC), false, true); },
         [](TestShader& s) { s.AddImage(ImageWords(9, 10, 0, 0xE8F), false, true); }, false},
        {"zero bitsets, same bindings", [](TestShader& s) { s.AddBuffer(BufferWords(16, 0)); },
         [](TestShader& s) { s.AddBuffer(BufferWords(32, 0)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestShader a;
        TestShader b;
        c.first(a);
        c.second(b);
        EXPECT_EQ(a.Spec() == b.Spec(), c.equal);
        // Comparison has to give the same answer in both directions, whichever side is the stored
        // one.
        EXPECT_EQ(b.Spec() == a.Spec(), c.equal);
        EXPECT_TRUE(a.Spec() == a.Spec());
    }

    TestShader none;
    none.AddBuffer(BufferWords(16, 0));
    // With no resource bit set there is no element to compare, yet different starting bindings
    // must still keep the two apart.
    EXPECT_FALSE(none.Spec({.unified = 0}) == none.Spec({.unified = 4})) << "zero bitsets";
    EXPECT_FALSE(none.Spec({.buffer = 1}) == none.Spec({.buffer = 2}));
    // A default-built specialization has no info and does not match even another one like it.
    EXPECT_FALSE(StageSpecialization{} == StageSpecialization{}) << "no info";
    EXPECT_FALSE(StageSpecialization{} == none.Spec());

    TestShader msaa;
    msaa.AddImage(ImageWords(14));
    const StageSpecialization with_msaa = msaa.Spec();
    // The flag is read while the specialization is built, so with_msaa keeps the multisampled type
    // it was given earlier. It is a global, so it is put back before the checks to keep later
    // tests in the same process unaffected.
    AmdGpu::no_msaa = true;
    const StageSpecialization without_msaa = msaa.Spec();
    AmdGpu::no_msaa = false;
    EXPECT_FALSE(with_msaa == without_msaa) << "MSAA under no_msaa";
    EXPECT_EQ(with_msaa.images[0].type, AmdGpu::ImageType::Color2DMsaa);
    EXPECT_EQ(without_msaa.images[0].type, AmdGpu::ImageType::Color2D);
}

TEST(StageSpecialization, ResourcesBecomeElementsAndBits) {
    TestShader s;
    s.AddBuffer(BufferWords(16, 0)); // no records: no bit
    s.AddBuffer(BufferWords(0x3FFF, 4,
                            (1u << 22) | (2u << 19) | (7u << 15) | (7u << 12) | (4 | 5 << 3 | 6 << 6 | 7 << 9)),
                true);
    s.AddImage({}); // no address: no bit
    s.AddImage(ImageWords(11, 10, 0), true);           // cube
    s.AddImage(ImageWords(13, 10, 9), false);          // 2D array read as 2D, sRGB
    s.AddImage(ImageWords(12, 4, 0) , true, true);     // 1D array stays, storage, 32-bit unorm
    s.info.samplers.push_back({.descriptor_words = {(1u << 15) | (1u << 20), 0, 0, 0}});
    s.info.samplers.push_back({});
    const StageSpecialization spec = s.Spec();

    // Bits run over buffers first, then images: bits 0 and 1 are the buffers, bits 2 to 5 the
    // images. The buffer without records clears bit 0 and the image without an address clears bit
    // 2. The samplers add no bits.
    EXPECT_EQ(spec.bitset.to_ulong(), 0b111010u);
    ASSERT_EQ(spec.buffers.size(), 2u);
    const Shader::BufferSpecialization& buffer = spec.buffers[1];
    EXPECT_EQ(buffer.stride, 0x3FFFu);
    EXPECT_EQ(buffer.is_formatted, 1u);
    EXPECT_EQ(buffer.data_format, 7u); // 11_11_10 unpacks apart from 10_11_11
    EXPECT_EQ(buffer.num_format, 7u);
    EXPECT_EQ(buffer.dst_select, (std::array<u8, 4>{6, 5, 4, 7})); // x in the host's blue
    EXPECT_EQ(buffer.swizzle_enable, 0u);
    // The descriptor has bits set above its data format, but with swizzling off the index stride
    // is reported as 0, so it cannot split modules.
    EXPECT_EQ(buffer.index_stride, 0u);

    ASSERT_EQ(spec.images.size(), 4u);
    // An absent image still takes a default element, which keeps the indices in line with
    // info.images.
    EXPECT_EQ(spec.images[0], Shader::ImageSpecialization{});
    // A cube is stored as a 2D array plus a flag, not as a type of its own.
    EXPECT_EQ(spec.images[1].type, AmdGpu::ImageType::Color2DArray);
    EXPECT_EQ(spec.images[1].is_cube, 1);
    EXPECT_EQ(spec.images[2].type, AmdGpu::ImageType::Color2D);
    EXPECT_EQ(spec.images[2].is_srgb, 1);
    // Sampled images leave the selects at 0, which is why the equality test finds 0xFAC and 0xE8F
    // to be the same.
    EXPECT_EQ(spec.images[2].dst_select, 0u);
    EXPECT_EQ(spec.images[3].type, AmdGpu::ImageType::Color1DArray);
    // The unorm storage image is accessed as integers, and num_conversion records how to get back
    // to unorm.
    EXPECT_EQ(spec.images[3].is_integer, 1);
    EXPECT_EQ(spec.images[3].is_storage, 1);
    EXPECT_EQ(spec.images[3].is_srgb, 0);
    // One byte per channel with x lowest: 0xFAC gives 4, 5, 6, 7, and the last becomes 4.
    EXPECT_EQ(spec.images[3].dst_select, 0x04060504u); // format 32: alpha read as red
    EXPECT_EQ(spec.images[3].num_conversion, AmdGpu::NumberConversion::Uint32ToUnorm);

    ASSERT_EQ(spec.samplers.size(), 2u);
    EXPECT_EQ(spec.samplers[0].force_unnormalized, 1);
    EXPECT_EQ(spec.samplers[0].force_degamma, 1);
    EXPECT_EQ(spec.samplers[1], Shader::SamplerSpecialization{});
}

TEST(StageSpecialization, PerMipBindingsCountLevelsFromTheBase) {
    struct Case {
        u32 base;
        u32 last;
        u16 mip_mode;
        u32 mips;
    };
    // In mode 1 the count is last - base + 1, so 2..5 gives 4 and 0..15 gives 16. Mode 0 gives 1
    // whatever the range. A range that runs backwards, such as 5..2, must also give 1 rather than
    // a wrapped unsigned number.
    const Case cases[] = {{0, 0, 1, 1}, {2, 5, 1, 4}, {0, 15, 1, 16}, {2, 5, 0, 1},
                          {5, 2, 1, 1}, {15, 0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << ".." << c.last << " mode " << c.mip_mode);
        TestShader s;
        auto words = ImageWords(9);
        // Base level at bit 12 and last level at bit 16, in the bits ImageWords leaves clear.
        words[3] |= (c.last << 16) | (c.base << 12);
        s.AddImage(words);
        s.info.images[0].mip_mode = c.mip_mode;
        EXPECT_EQ(s.Spec().images[0].num_mips, c.mips);
    }
}

TEST(StageSpecialization, VertexAttributesFollowTheirDescriptors) {
    TestShader s;
    Shader::Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = &s.info;
    snapshot.data = Shader::Gcn::FetchShaderData{};
    const auto attribute = [](u8 index, u8 instance) {
        return Shader::Gcn::VertexAttribute{index, 0, 4, 104, 0, instance, 0, 0, 0};
    };
    // The second argument picks the step rate: 1 takes step_rate_0 (3), 2 takes step_rate_1 (5),
    // and 0 and 3 give 1. These are the first values expected in vs_attribs below.
    snapshot.data->attributes = {attribute(0, 0), attribute(1, 1), attribute(2, 2),
                                 attribute(3, 3), attribute(4, 0), attribute(5, 0)};
    const auto sharp = [](u32 records, u32 data_format, u32 num_format, u32 selects) {
        return AmdGpu::Buffer::FromWords(
            BufferWords(16, records, (data_format << 15) | (num_format << 12) | selects));
    };
    // Descriptors pair with the attributes by position, so both lists need the same order and
    // length.
    snapshot.sharps = {sharp(1, 4, 0, 0xFAC),   // 32-bit unorm: unsigned; alpha read as red
                       sharp(1, 1, 7, 0xFAC),   // Format8 float: unsigned
                       sharp(1, 10, 3, 0x688),  // sscaled: signed, selects as they are
                       sharp(0, 10, 3, 0xFAC),  // no records: nothing but the step rate
                       sharp(1, 8, 0, 0xFAC),   // 10_10_10_2 unorm, unpacked by the shader
                       sharp(1, 8, 1, 0xFAC)};  // and snorm: another module
    // The software stage comes first here, the reverse of the order Info takes.
    Shader::RuntimeInfo runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    runtime.vs_sw_info.step_rate_0 = 3;
    runtime.vs_sw_info.step_rate_1 = 5;
    // The snapshot is not passed to the constructor below, so it has to be active before spec is
    // built for the attributes to be found.
    const Shader::Gcn::ScopedFetchShaderSnapshot active{snapshot};
    const StageSpecialization spec{s.info, runtime, {}, {}};
    ASSERT_EQ(spec.vs_attribs.size(), 6u);
    EXPECT_EQ(spec.vs_attribs[0], (Shader::VsAttribSpecialization{1, 2, {4, 5, 6, 4}}));
    EXPECT_EQ(spec.vs_attribs[1], (Shader::VsAttribSpecialization{3, 2, {4, 5, 6, 4}}));
    EXPECT_EQ(spec.vs_attribs[2], (Shader::VsAttribSpecialization{5, 1, {0, 1, 2, 3}}));
    EXPECT_EQ(spec.vs_attribs[3], (Shader::VsAttribSpecialization{1, 0, {}}));
    EXPECT_EQ(spec.vs_attribs[4], (Shader::VsAttribSpecialization{1, 0, {7, 6, 5, 4}, 8}));
    // The last value is what separates this from the attribute before it: 8 for number format 0,
    // and 8 | (1 << 4) = 0x18 for number format 1.
    EXPECT_EQ(spec.vs_attribs[5], (Shader::VsAttribSpecialization{1, 0, {7, 6, 5, 4}, 0x18}));
    ASSERT_TRUE(spec.fetch_shader_data);

    // Fetch data compares the first six bytes of each attribute.
    StageSpecialization other = spec;
    other.fetch_shader_data->attributes[0].byte_offset = 9;
    EXPECT_TRUE(spec == other);
    // The changed byte_offset is still in place and was just shown not to matter, so the mismatch
    // comes from index_vgpr alone.
    other.fetch_shader_data->attributes[0].index_vgpr = 2;
    EXPECT_FALSE(spec == other);
}

} // namespace
