/*
 * Runs real samplers on a Vulkan device and compares what a compute shader reads with values
 * worked out on the CPU. The Samplers fixture owns a small pipeline, and its Sample method records
 * one dispatch, waits for it and returns the colour, so a test can treat sampling as a plain
 * function call. Samplers come from the texture cache, looked up by descriptor words, border table
 * address, compare flag and LOD limits. SampledLevels adds an image whose levels have distinct
 * shades, which turns a returned colour back into a level number. The last test also sends texels
 * through the tile manager before sampling them.
 */
#include <array>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shaders/sample_comp.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"

using CacheTest::GuestArena;

// The guest arena is the only mapped guest memory.
extern "C" __attribute__((visibility("default"))) int runtime_memory_region(uint64_t address,
                                                                             uint64_t* start,
                                                                             uint64_t* end,
                                                                             int* mapped) {
    // Address space is split into three half-open ranges: below the arena, the arena itself, and
    // everything above it. The bounds reported are those of the range holding the address, so an
    // unmapped address yields the whole gap around it. Whether it is mapped is told through the
    // last argument; the return value is 1 in either case.
    const bool inside = address >= GuestArena::Base && address < GuestArena::Base + GuestArena::Size;
    *start = inside ? GuestArena::Base : (address < GuestArena::Base ? 0 : GuestArena::Base + GuestArena::Size);
    *end = inside ? GuestArena::Base + GuestArena::Size
                  : (address < GuestArena::Base ? GuestArena::Base : ~uint64_t{0});
    *mapped = inside ? 1 : 0;
    return 1;
}

namespace {

using Color = std::array<f32, 4>;

// Both tables start on a 256-byte boundary, because GetSampler is given their addresses shifted
// right by 8 and lower bits would be lost.
constexpr VAddr TableA = GuestArena::Base + 0x1000;
constexpr VAddr TableB = GuestArena::Base + 0x2000;
constexpr VAddr ImageAddress = GuestArena::Base + 0x10000;
constexpr u32 Entry = 2;

// Point filters, clamp to border on x and y, the custom border colour of table entry 2.
AmdGpu::Sampler CustomBorderSsharp() {
    // Words left at zero mean point filters, so a border read returns the colour itself and no
    // blend with edge texels.
    AmdGpu::Sampler sampler{};
    sampler.words[0] = 6 | (6 << 3);
    sampler.words[3] = Entry | (3u << 30);
    return sampler;
}

// Entries are four floats, 16 bytes each, so entry 2 starts 32 bytes into the table. Guest
// addresses are used directly as host pointers, which needs the arena to be mapped there.
void WriteEntry(VAddr table, const Color& color) {
    std::memcpy(reinterpret_cast<void*>(table + Entry * 16), color.data(), sizeof(color));
}

// Fixture with a one-dispatch compute pipeline: a sampled image, a separate sampler and a storage
// buffer for the result. Keeping image and sampler in separate bindings lets a test pair any
// sampler from the cache with any view.
class Samplers : public CacheTest::CacheFixture {
protected:
    Samplers() {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        // With a push-descriptor layout the bindings are written straight into the command buffer,
        // so no descriptor pool or set has to be kept alive per call.
        set_layout = device
                         .createDescriptorSetLayout(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = static_cast<u32>(bindings.size()),
                              .pBindings = bindings.data()})
                         .value;
        // 12 bytes hold the three floats x, y and lod that Sample pushes; the two sizes have to
        // change together.
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 12};
        layout = device
                     .createPipelineLayout({.setLayoutCount = 1,
                                            .pSetLayouts = &set_layout,
                                            .pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &push})
                     .value;
        module = Vulkan::CompileSPV(SAMPLE_COMP, device);
        pipeline = device
                       .createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                             .module = module,
                                                             .pName = "main"},
                                                   .layout = layout})
                       .value;
        // This 4 x 4 image is never filled. Tests that sample it stay outside 0 to 1 on at least
        // one axis, where the border colour is returned and the texels do not matter.
        image_id = Register(CacheTest::LinearInfo(ImageAddress, 4, 4, vk::Format::eR8G8B8A8Unorm));
    }

    ~Samplers() override {
        // Sample waits for its dispatch before it returns, so no work using the pipeline is
        // pending here. The base fixture, and with it the instance, is destroyed after this body.
        const vk::Device device = instance.GetDevice();
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    // What the sampler returns at the normalised coordinate and level of detail, from all
    // levels of the image (the fixture's own by default).
    Color Sample(vk::Sampler sampler, f32 x, f32 y, f32 lod = 0.0f, VideoCore::ImageId id = {},
                 const VideoCore::ImageViewInfo* info = nullptr) {
        // A default id tests as false and selects the fixture's own image.
        VideoCore::Image& image = cache.GetImage(id ? id : image_id);
        // The default view is widened to the image's full level count; otherwise a view of fewer
        // levels would clamp the requested level of detail and hide what the sampler does.
        VideoCore::ImageViewInfo view_info{};
        view_info.range.extent.levels = image.info.resources.levels;
        const vk::ImageView view = image.FindView(info ? *info : view_info, false).image_view;
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead);
        // The transition has to be recorded before the dispatch, so the shader finds the image in
        // the layout named in its descriptor.
        runtime.FlushBarriers();
        auto& pool = runtime.GetStagingBufferPool();
        const Vulkan::StagingBufferRef out =
            pool.Request(sizeof(Color), VideoCore::MemoryType::HostCached, 16, true);
        const vk::DescriptorImageInfo image_info{{}, view, vk::ImageLayout::eShaderReadOnlyOptimal};
        // A pure sampler descriptor takes no image view, and Vulkan ignores the layout given with
        // it.
        const vk::DescriptorImageInfo sampler_info{sampler, {}, vk::ImageLayout::eGeneral};
        const vk::DescriptorBufferInfo buffer_info{out.buffer->Handle(), out.offset, sizeof(Color)};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0, .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampledImage, .pImageInfo = &image_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampler,
             .pImageInfo = &sampler_info},
            {.dstBinding = 2, .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageBuffer, .pBufferInfo = &buffer_info},
        }};
        // The order x, y, lod is the layout of the push-constant block.
        const std::array<f32, 3> coord{x, y, lod};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(coord),
                             coord.data());
        cmdbuf.dispatch(1, 1, 1);
        // Submits and waits. Without it the copy below could read the buffer before the shader has
        // written it.
        scheduler.Finish();
        // On memory that is not host-coherent, device writes become visible to the CPU only after
        // an invalidate, so this goes between the wait and the copy.
        out.buffer->Invalidate(out.offset, sizeof(Color));
        Color color{};
        std::memcpy(color.data(), out.mapped_data, sizeof(color));
        // The buffer is handed back only once its contents are copied out.
        pool.FreeDeferred(out);
        return color;
    }

    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout layout{};
    vk::ShaderModule module{};
    vk::Pipeline pipeline{};
    VideoCore::ImageId image_id{};
};

// The colour lives in guest memory that can change at any time, so the lookup must read the table
// entry anew and make the colour part of the sampler's identity, not the table address.
TEST_F(Samplers, CustomBorderColourIsReadAtEachLookup) {
    const Color red{1.0f, 0.0f, 0.0f, 1.0f};
    const Color teal{0.0f, 0.5f, 0.75f, 0.25f};
    WriteEntry(TableA, red);
    WriteEntry(TableB, teal);
    const AmdGpu::Sampler ssharp = CustomBorderSsharp();
    // The table address is passed in units of 256 bytes.
    const vk::Sampler a = cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f);
    const vk::Sampler b = cache.GetSampler(ssharp, {TableB >> 8}, false, 0.0f);
    // Two colours never share a sampler; a repeated request is answered from the table.
    EXPECT_NE(a, b);
    EXPECT_EQ(cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f), a);
    EXPECT_NE(cache.GetSampler(ssharp, {TableA >> 8}, true, 0.0f), a);

    // The comparison is exact. Teal's 0.5 is no multiple of 1/255, so the custom colour must
    // arrive as floats and not be rounded to the image's 8-bit format.
    EXPECT_EQ(Sample(a, 2.0f, 2.0f), red);
    // Being outside on one axis is enough: y = 0.5 lies within the image.
    EXPECT_EQ(Sample(a, -1.0f, 0.5f), red);
    EXPECT_EQ(Sample(b, 2.0f, 2.0f), teal);

    // The CPU rewrites the entry between two frames: the next lookup sees the new colour, and
    // the old colour's sampler comes back when the entry does.
    WriteEntry(TableA, teal);
    EXPECT_EQ(Sample(cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f), 3.0f, 3.0f), teal);
    WriteEntry(TableA, red);
    // Restoring the colour restores the key, and the same handle shows that the first sampler was
    // kept while the entry held another colour.
    EXPECT_EQ(cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f), a);
}

// Adds a mipmapped image in which the colour of a texel names its level, so tests can ask which
// level a sampler chose.
class SampledLevels : public Samplers {
protected:
    // A 32 x 32 image has exactly six levels, from 32 down to 1.
    static constexpr u32 Levels = 6;

    SampledLevels() {
        // Placed 0x10000 above the fixture's 4 x 4 image so that the two guest ranges do not
        // overlap.
        levels_id = Register(CacheTest::LinearInfo(ImageAddress + 0x10000, 32, 32,
                                                   vk::Format::eR8G8B8A8Unorm, Levels));
        // Level m holds the colour (m + 1) * 20 / 255 in every channel.
        for (u32 level = 0; level < Levels; ++level) {
            vk::ClearColorValue color{};
            color.float32 = std::array<f32, 4>{Shade(level), Shade(level), Shade(level), 1.0f};
            // The range names one level and one layer, so each clear leaves the other levels'
            // shades alone.
            runtime.ClearImage(&cache.GetImage(levels_id), {{level, 0}, {1, 1}},
                               vk::ClearValue{color});
        }
        scheduler.Finish();
    }

    static f32 Shade(u32 level) {
        // Steps of 20 stay exact in 8 bits: level 0 is stored as 20 and level 5 as 120.
        return static_cast<f32>((level + 1) * 20) / 255.0f;
    }
    // The level whose texel the sampler returns at the explicit level of detail.
    int LevelAt(vk::Sampler sampler, f32 lod) {
        const Color color = Sample(sampler, 0.5f, 0.5f, lod, levels_id);
        // Undoes Shade: a stored 60 gives 60 / 20 - 1 = 2. Rounding comes first because the
        // normalised value may sit just below the integer. A texel of zero would give -1, which
        // matches no level.
        return static_cast<int>(std::lround(color[0] * 255.0f)) / 20 - 1;
    }
    // Point filters, levels 0 to 15, the mip filter given.
    static AmdGpu::Sampler Ssharp(u32 mip_filter) {
        AmdGpu::Sampler sampler{};
        // The maximum of 15 lies above the last level, so the descriptor itself does not limit the
        // levels tested.
        sampler.words[1] = (15u << 8) << 12;
        sampler.words[2] = mip_filter << 26;
        return sampler;
    }

    VideoCore::ImageId levels_id{};
};

// MIP_FILTER 0 reads the base level whatever level of detail is asked for.
TEST_F(SampledLevels, NoMipFilterReadsTheBaseLevel) {
    // The border kind in these descriptors is not the custom one, so an empty table address is
    // enough.
    const vk::Sampler none = cache.GetSampler(Ssharp(0), {}, false, 0.0f);
    const vk::Sampler point = cache.GetSampler(Ssharp(1), {}, false, 0.0f);
    for (u32 lod = 0; lod < Levels; ++lod) {
        SCOPED_TRACE(lod);
        EXPECT_EQ(LevelAt(none, static_cast<f32>(lod)), 0);
        // The point-mip sampler is the control: it shows that the levels can be told apart,
        // without which a constant 0 from the other sampler would prove little.
        EXPECT_EQ(LevelAt(point, static_cast<f32>(lod)), static_cast<int>(lod));
    }
}

// The T#'s MIN_LOD of 2 clamps explicit levels of detail 0 to 5 without the image-view
// extension: the sampler's range takes it in.
TEST_F(SampledLevels, ImageMinLodClampsExplicitLevels) {
    AmdGpu::Image tsharp{};
    // 2 << 8 is 2.0 in 4.8 fixed point, and the second shift moves it to bit 8, where the field
    // starts. The base level in word 3 stays 0, so ImageMinLod returns 2.0 unchanged.
    tsharp.words[1] = (2u << 8) << 8; // MIN_LOD 2.0
    tsharp.words[3] = (Levels - 1) << 16; // levels 0 to 5
    const vk::Sampler clamped =
        cache.GetSampler(Ssharp(1), {}, false, 0.0f, VideoCore::ImageMinLod(tsharp));
    // The greater of the requested level and 2.
    const int expected[Levels] = {2, 2, 2, 3, 4, 5};
    for (u32 lod = 0; lod < Levels; ++lod) {
        SCOPED_TRACE(lod);
        EXPECT_EQ(LevelAt(clamped, static_cast<f32>(lod)), expected[lod]);
    }
    // The image's least LOD is part of the key, so the same S# without it gets another sampler.
    EXPECT_NE(clamped, cache.GetSampler(Ssharp(1), {}, false, 0.0f));
}

TEST_F(Samplers, FixedBorderColoursShareOneSamplerAcrossTables) {
    AmdGpu::Sampler ssharp = CustomBorderSsharp();
    // Assigning the whole word also drops the entry index, leaving a border that refers to no
    // table.
    ssharp.words[3] = 2u << 30; // opaque white
    const vk::Sampler a = cache.GetSampler(ssharp, {TableA >> 8}, false, 0.0f);
    EXPECT_EQ(cache.GetSampler(ssharp, {TableB >> 8}, false, 0.0f), a);
    EXPECT_EQ(Sample(a, 2.0f, 2.0f), (Color{1.0f, 1.0f, 1.0f, 1.0f}));
}

// A float field without a sign: five exponent bits above the mantissa.
f32 UnsignedFloat(u32 field, u32 mantissa_bits) {
    // An exponent of 0 means a denormal, mantissa times 2^-14 with no implied one; other exponents
    // are biased by 15. For an 11-bit field with 6 mantissa bits, 0x3C0 has exponent 15 and
    // mantissa 0 and yields 1.0. Exponent 31 gets no special treatment, so fields passed in must
    // stay below it.
    const u32 exponent = field >> mantissa_bits;
    const f32 mantissa = static_cast<f32>(field & ((1u << mantissa_bits) - 1)) /
                         static_cast<f32>(1u << mantissa_bits);
    return exponent == 0 ? std::ldexp(mantissa, -14)
                         : std::ldexp(1.0f + mantissa, static_cast<int>(exponent) - 15);
}

// Texel fetches of the packed formats read each channel from the bit field its name gives,
// the first channel in the lowest bits: the guest's bytes through the tile manager into the
// T#'s own host format and view, sampled by the device, against the fields cut from the word
// on the CPU.
TEST_F(Samplers, PackedFormatsReadTheirChannelsFromTheirBitFields) {
    struct Case {
        const char* name;
        u32 data_format;
        std::array<u32, 4> bits; // x, y, z, w from bit 0 up
        bool ufloat;
    };
    // The names list widths from the top bit down while the arrays start at bit 0, so 5_5_5_1
    // becomes 1, 5, 5, 5. A width of 0 marks a channel the format lacks.
    const Case cases[] = {
        {"5_5_5_1", 18, {1, 5, 5, 5}, false},
        {"1_5_5_5", 17, {5, 5, 5, 1}, false},
        {"4_4_4_4", 19, {4, 4, 4, 4}, false},
        {"5_6_5", 16, {5, 6, 5, 0}, false},
        {"10_10_10_2", 8, {2, 10, 10, 10}, false},
        {"2_10_10_10", 9, {10, 10, 10, 2}, false},
        {"11_11_10", 7, {10, 11, 11, 0}, true},
        {"10_11_11", 6, {11, 11, 10, 0}, true},
    };
    // Every float field below its all-ones exponent (no infinity or NaN).
    const std::array<u32, 4> words{0x12345679, 0x70E1D2C3, 0x80000002, 0x3C1E8001};
    VAddr address = ImageAddress + 0x40000;
    VideoCore::StreamBuffer stream{instance, scheduler, VideoCore::MemoryType::Stream,
                                   CacheTest::MiB};
    VideoCore::TileManager tiles{instance, scheduler, runtime, stream};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AmdGpu::Image tsharp{};
        tsharp.words[0] = static_cast<u32>(address >> 8);
        tsharp.words[1] = c.data_format << 20 | (c.ufloat ? 7u << 26 : 0u); // UNORM or FLOAT
        // Width and height are stored less one, so 3 and 0 describe 4 by 1.
        tsharp.words[2] = 3 | (0u << 14);      // 4 x 1
        tsharp.words[3] = 4 | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28;
        tsharp.words[4] = 3u << 13; // pitch 4
        const Shader::ImageResource desc{};
        VideoCore::ImageInfo info{tsharp, desc};
        // A format with no host equivalent has to stop here, before an image is made from it.
        ASSERT_NE(info.pixel_format, vk::Format::eUndefined);
        const VideoCore::ImageId id = Register(info);
        // Moves on by 0x10000 so that the next case's image does not overlap this one.
        address += 0x10000;

        const u32 texel_bytes = info.num_bits / 8;
        std::array<u8, sizeof(words)> bytes{};
        for (u32 i = 0; i < words.size(); ++i) {
            // Copies the low bytes of each word, so 16-bit formats take the lower half on a
            // little-endian host: 0x12345679 is stored as 0x5679. The mask applied to the expected
            // word further down mirrors this.
            std::memcpy(bytes.data() + i * texel_bytes, &words[i], texel_bytes);
        }
        auto& pool = runtime.GetStagingBufferPool();
        const Vulkan::StagingBufferRef texels =
            pool.Request(sizeof(bytes), VideoCore::MemoryType::HostCached, 16, true);
        std::memcpy(texels.mapped_data, bytes.data(), sizeof(bytes));
        // Makes the CPU's writes visible to the device in case the memory is not coherent; it must
        // precede the work that reads them.
        texels.buffer->Flush(texels.offset, sizeof(bytes));
        // The tile manager decides which buffer and offset hold the linear texels, so the copy
        // region below uses the returned pair and not the staging buffer's own.
        const auto [linear, offset] = tiles.DetileImage(texels.buffer, texels.offset, info);
        ASSERT_NE(linear, nullptr);
        const vk::BufferImageCopy region{
            .bufferOffset = offset,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {4, 1, 1},
        };
        runtime.UploadImage(&cache.GetImage(id), linear, std::span{&region, 1});
        // The staging buffer may be returned only after the device has finished reading it.
        scheduler.Finish();
        pool.FreeDeferred(texels);

        // Built from the T# so that its own format and channel selection take part in the read;
        // the default view in Sample would leave them untested.
        const VideoCore::ImageViewInfo view{tsharp, desc};
        const vk::Sampler point = cache.GetSampler(AmdGpu::Sampler{}, {}, false, 0.0f);
        for (u32 i = 0; i < words.size(); ++i) {
            SCOPED_TRACE(i);
            // Aims at texel centres: texel 1 of 4 is sampled at 0.375.
            const Color got = Sample(point, (i + 0.5f) / 4.0f, 0.5f, 0.0f, id, &view);
            const u32 word = texel_bytes == 2 ? words[i] & 0xFFFF : words[i];
            u32 shift = 0;
            for (u32 channel = 0; channel < 4; ++channel) {
                const u32 width = c.bits[channel];
                // An absent channel is expected to read as 1.0, which top = 1 and field = 1
                // express without a separate branch. For 5_6_5 the word 0x5679 splits into 25, 51
                // and 10, with 1 for w.
                const u32 top = width == 0 ? 1 : (1u << width) - 1;
                const u32 field = width == 0 ? 1 : (word >> shift) & top;
                shift += width;
                if (c.ufloat && width != 0) {
                    // Five bits are the exponent, so 11-bit fields have 6 mantissa bits and 10-bit
                    // fields 5. These values fit an f32 exactly, hence the exact comparison.
                    EXPECT_EQ(got[channel], UnsignedFloat(field, width - 5))
                        << "channel " << channel;
                    continue;
                }
                // The device widens the fields on its own terms; each reads back to its field.
                EXPECT_EQ(std::lround(got[channel] * static_cast<f32>(top)), field)
                    << "channel " << channel;
            }
        }
    }
}

} // namespace
