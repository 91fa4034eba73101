/*
 * Checks how guest descriptions of display buffers, colour targets, depth targets and textures
 * become an ImageInfo, and how infos are then compared for mips, slices and alias copies. Small
 * builder structs hold readable values and pack them into guest registers or descriptor words,
 * which the ImageInfo constructors decode. UpdateSize lays out the mips, and the golden table
 * feeds it directly. Values that cannot be used must give an info with no format and no size. The
 * closing random test accepts just two outcomes: such an info, or one whose mips add up.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/libraries/videoout/buffer_attribute.h"
#include "shader_recompiler/info.h"
#include "tests/support/bit_fields.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/texture_cache/image_info.h"

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using VideoCore::ImageInfo;
using VideoCore::MipInfo;
using F = vk::Format;

using TestSupport::SetBits;

// A texture descriptor in plain values. The defaults give a single 64 x 64 image of 32-bit texels;
// tests change the fields they care about and call Build.
struct Sharp {
    u64 base = 0x1000;
    u32 data_format = 10; // 8_8_8_8
    u32 number_format = 0;
    u32 width = 64;
    u32 height = 64;
    u32 last_level = 0;
    u32 tiling = 8;
    bool pow2 = false;
    u32 type = 9;
    u32 depth = 1;
    u32 pitch = 64;
    bool alt = false;

    AmdGpu::Image Build() const {
        AmdGpu::Image image{};
        u32* w = image.words.data();
        // The address is stored in units of 256 bytes, so the default 0x1000 means guest address
        // 0x100000. This is why tests below divide byte offsets by 256.
        SetBits(w, 0, 38, base);
        SetBits(w, 52, 6, data_format);
        SetBits(w, 58, 4, number_format);
        // Extents are stored minus one: 64 becomes 63. Width and height are neighbouring 14-bit
        // fields, and the random test below fills them with one 28-bit write.
        SetBits(w, 64, 14, width - 1);
        SetBits(w, 78, 14, height - 1);
        SetBits(w, 112, 4, last_level);
        SetBits(w, 116, 5, tiling);
        SetBits(w, 121, 1, pow2);
        SetBits(w, 124, 4, type);
        // Holds the depth of a volume or the number of array layers, depending on the type, again
        // minus one.
        SetBits(w, 128, 13, depth - 1);
        SetBits(w, 141, 14, pitch - 1);
        SetBits(w, 216, 1, alt);
        return image;
    }
};

ImageInfo Describe(const Sharp& sharp, bool depth = false) {
    Shader::ImageResource resource{};
    resource.is_depth = depth;
    return ImageInfo{sharp.Build(), resource};
}

// Colour target registers. The tile fields count 8 x 8 tiles minus one: 239 gives a pitch of 240 x
// 8 = 1920, and 32399 gives 32400 x 64 elements, which is 1920 x 1080.
struct ColorTarget {
    u32 base = 0x2000;
    u32 pitch_tile_max = 239;   // 1920
    u32 slice_tile_max = 32399; // 1920 x 1080
    u32 slice_start = 0;
    u32 slice_max = 0;
    u32 format = 10;
    u32 number_type = 6;
    bool linear_general = false;
    bool fast_clear = false;
    bool compression = false;
    u32 tile_index = 10;
    u32 fragments_log2 = 0;

    AmdGpu::ColorBuffer Build() const {
        AmdGpu::ColorBuffer cb{};
        cb.base_address = base;
        cb.pitch = pitch_tile_max;
        cb.slice = slice_tile_max;
        cb.view = slice_start | (slice_max << 13);
        cb.info = (format << 2) | (u32(linear_general) << 7) | (number_type << 8) |
                  (u32(fast_clear) << 13) | (u32(compression) << 14);
        cb.attrib = tile_index | (fragments_log2 << 15);
        // The metadata addresses are always filled in, so a test that finds them as 0 has shown
        // that the fast clear and compression bits decide, not the address.
        cb.cmask_base_address = 0x30;
        cb.fmask_base_address = 0x40;
        return cb;
    }
};

// Depth target registers, with pitch and slice counted as for colour targets. The height is given
// as well: 134 means 135 x 8 = 1080 rows.
struct DepthTarget {
    u32 z_format = 3;
    u32 samples_log2 = 0;
    u32 tile_index = 2;
    bool htile = false;
    u32 stencil = 0;
    u32 pitch_tile_max = 239;  // 1920
    u32 height_tile_max = 134; // 1080
    u32 slice_tile_max = 32399;

    AmdGpu::DepthBuffer Build() const {
        AmdGpu::DepthBuffer db{};
        db.z_info = z_format | (samples_log2 << 2) | (tile_index << 20) | (u32(htile) << 29);
        db.stencil_info = stencil;
        // Four different bases, so the resulting address tells which was used: 0x100 becomes
        // 0x10000 for depth reads and 0x300 becomes 0x30000 for depth writes.
        db.z_read_base = 0x100;
        db.stencil_read_base = 0x200;
        db.z_write_base = 0x300;
        db.stencil_write_base = 0x400;
        db.depth_size = pitch_tile_max | (height_tile_max << 11);
        db.depth_slice = slice_tile_max;
        return db;
    }
};

// Sets the global multisampling switch for one scope and puts the old value back at its end, even
// when a failed ASSERT leaves the test early.
struct NoMsaa {
    explicit NoMsaa(bool value) : saved{AmdGpu::no_msaa} {
        AmdGpu::no_msaa = value;
    }
    ~NoMsaa() {
        AmdGpu::no_msaa = saved;
    }
    bool saved;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search goes on one character after each match, so overlapping matches are counted too.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

// This pair is how a constructor reports guest values it cannot use: no exception, but an
// undefined format and no memory.
bool IsUnusable(const ImageInfo& info) {
    return info.pixel_format == F::eUndefined && info.guest_size == 0;
}

// Mips laid end to end from offset 0, adding up to the guest size.
void ExpectLayoutAccounted(const ImageInfo& info) {
    // Checked before the loop, which indexes mips_layout by level and would otherwise run past the
    // array. A failed ASSERT leaves this helper only, not the calling test.
    ASSERT_GE(info.resources.levels, 1u);
    ASSERT_LE(info.resources.levels, ImageInfo::MaxLevels);
    // Summed in 64 bits, so mips whose total does not fit 32 bits cannot wrap round to a matching
    // guest size.
    u64 sum = 0;
    for (u32 m = 0; m < info.resources.levels; ++m) {
        EXPECT_EQ(info.mips_layout[m].offset, sum) << "mip " << m;
        sum += info.mips_layout[m].size;
    }
    EXPECT_EQ(sum, info.guest_size);
    EXPECT_NE(info.num_bits, 0u);
}

TEST(ImageInfo, DisplayBuffers) {
    using Libraries::VideoOut::PixelFormat;
    struct Case {
        PixelFormat format;
        u32 tiling;
        u32 width;
        F expected;
        u32 bits;
        u32 pitch;
        TileMode mode;
        bool tiled;
        u32 guest_size;
    };
    // Tiled frames are padded in both directions: 1080 rows become 1088 and 1000 columns become
    // 1024. The linear frame 1000 wide keeps 1000 as its pitch, while its size is counted with
    // rows of 1008 texels.
    const Case cases[] = {
        {PixelFormat::A8R8G8B8Srgb, 0, 1920, F::eR8G8B8A8Srgb, 32, 1920, TileMode::Display2DThin,
         true, 1920 * 1088 * 4},
        {PixelFormat::A8B8G8R8Srgb, 1, 1920, F::eR8G8B8A8Srgb, 32, 1920,
         TileMode::DisplayLinearAligned, false, 1920 * 1080 * 4},
        {PixelFormat::A8R8G8B8Srgb, 0, 1000, F::eR8G8B8A8Srgb, 32, 1024,
         TileMode::Display2DThin, true, 1024 * 1088 * 4},
        {PixelFormat::A2R10G10B10, 1, 1000, F::eA2B10G10R10UnormPack32, 32, 1000,
         TileMode::DisplayLinearAligned, false, 1008 * 1080 * 4},
        {PixelFormat::A2R10G10B10Bt2020Pq, 0, 1920, F::eA2B10G10R10UnormPack32, 32, 1920,
         TileMode::Display2DThin, true, 1920 * 1088 * 4},
        {PixelFormat::A16R16G16B16Float, 1, 1920, F::eR16G16B16A16Sfloat, 64, 1920,
         TileMode::DisplayLinearAligned, false, 1920 * 1080 * 8},
        // Tiling modes past linear are laid out linearly with the tiled pitch.
        {PixelFormat::A8R8G8B8Srgb, 2, 1000, F::eR8G8B8A8Srgb, 32, 1024,
         TileMode::DisplayLinearAligned, false, 1024 * 1080 * 4},
    };
    for (const auto& c : cases) {
        // The group is zeroed first, so attributes the test does not set have a known value.
        Libraries::VideoOut::BufferAttributeGroup group{};
        group.used = true;
        group.attribute.pixelFormat = c.format;
        group.attribute.tilingMode = c.tiling;
        group.attribute.width = c.width;
        group.attribute.height = 1080;
        const ImageInfo info{group, 0x10000000};
        SCOPED_TRACE(testing::Message() << std::hex << u32(c.format) << " tiling " << c.tiling);
        EXPECT_EQ(info.pixel_format, c.expected);
        EXPECT_EQ(info.num_bits, c.bits);
        EXPECT_EQ(info.pitch, c.pitch);
        EXPECT_EQ(info.tile_mode, c.mode);
        EXPECT_EQ(info.array_mode, AmdGpu::GetArrayMode(c.mode));
        EXPECT_EQ(bool(info.props.is_tiled), c.tiled);
        EXPECT_EQ(info.type, ImageType::Color2D);
        EXPECT_EQ(info.size.width, c.width);
        EXPECT_EQ(info.size.height, 1080u);
        EXPECT_EQ(info.guest_address, 0x10000000u);
        EXPECT_EQ(info.guest_size, c.guest_size);
    }
}

TEST(ImageInfo, ColourTargets) {
    const ImageInfo plain{ColorTarget{}.Build()};
    EXPECT_EQ(plain.pixel_format, F::eR8G8B8A8Srgb);
    EXPECT_TRUE(plain.props.is_tiled);
    EXPECT_EQ(plain.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(plain.size.width, 1920u);
    EXPECT_EQ(plain.size.height, 1080u);
    EXPECT_EQ(plain.pitch, 1920u);
    EXPECT_EQ(plain.guest_address, 0x200000u);
    // 32400 tiles of 64 texels at 4 bytes each. The slice register gives exactly 1080 rows, so
    // nothing is padded here.
    EXPECT_EQ(plain.guest_size, 32400u * 64 * 4);
    EXPECT_EQ(plain.meta_info.cmask_addr, 0u);
    EXPECT_EQ(plain.meta_info.fmask_addr, 0u);
    EXPECT_EQ(plain.meta_info.htile_clear_mask, ~0u);
    EXPECT_EQ(plain.alt_tile, false);

    // A hint gives the extent; the layout still comes from the registers.
    const ImageInfo hinted{ColorTarget{}.Build(), AmdGpu::CbDbExtent{1280, 720}};
    EXPECT_EQ(hinted.size.width, 1280u);
    EXPECT_EQ(hinted.size.height, 720u);
    EXPECT_EQ(hinted.guest_size, plain.guest_size);
    EXPECT_EQ(hinted.mips_layout[0].height, 1080u);

    ColorTarget general;
    general.linear_general = true;
    general.slice_start = 0x1AB;
    const ImageInfo linear{general.Build()};
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_EQ(linear.array_mode, ArrayMode::LinearGeneral);
    EXPECT_FALSE(linear.props.is_tiled);
    // In linear general mode the low 8 bits of the slice start are a byte offset: 0x1AB & 0xFF =
    // 0xAB is added to 0x200000.
    EXPECT_EQ(linear.guest_address, 0x2000ABu);
    EXPECT_EQ(linear.guest_size, 1920u * 1080 * 4);
    EXPECT_EQ(linear.mips_layout[0].pitch, 1920u);

    ColorTarget meta;
    meta.fast_clear = true;
    meta.compression = true;
    // The last slice is 2 and the first is 0, which makes three layers, each as large as the plain
    // target.
    meta.slice_max = 2;
    const ImageInfo with_meta{meta.Build()};
    EXPECT_EQ(with_meta.meta_info.cmask_addr, 0x3000u);
    EXPECT_EQ(with_meta.meta_info.fmask_addr, 0x4000u);
    EXPECT_EQ(with_meta.resources.layers, 3u);
    EXPECT_EQ(with_meta.guest_size, 3 * plain.guest_size);

    // Both tile indices are linear, so no tile padding applies and the size is just the 1920 x
    // 1080 texels.
    for (const u32 index : {8u, 31u}) {
        ColorTarget target;
        target.tile_index = index;
        const ImageInfo info{target.Build()};
        EXPECT_FALSE(info.props.is_tiled) << index;
        EXPECT_EQ(info.guest_size, 1920u * 1080 * 4) << index;
    }
}

TEST(ImageInfo, ColourTargetFormatsAndSamples) {
    struct Case {
        u32 format;
        u32 number_type;
        F expected;
    };
    // Pairs without a direct match still get a format of the same size: 4/0 and 1/7 come out as
    // unsigned integer formats.
    const Case cases[] = {
        {7, 7, F::eB10G11R11UfloatPack32}, {8, 0, F::eA2B10G10R10UnormPack32},
        {18, 0, F::eA1R5G5B5UnormPack16},  {4, 0, F::eR32Uint},
        {1, 7, F::eR8Uint},                {5, 2, F::eR16G16Uint},
        {3, 3, F::eR8G8Sint},              {14, 7, F::eR32G32B32A32Sfloat},
    };
    for (const auto& c : cases) {
        ColorTarget target;
        target.format = c.format;
        target.number_type = c.number_type;
        EXPECT_EQ(ImageInfo{target.Build()}.pixel_format, c.expected)
            << c.format << "/" << c.number_type;
    }

    ColorTarget msaa;
    // The register holds the base-two logarithm, so 2 means four samples.
    msaa.fragments_log2 = 2;
    {
        const NoMsaa off{true};
        const ImageInfo info{msaa.Build()};
        EXPECT_EQ(info.num_samples, 1u);
        // The host image drops to one sample with the switch on, but guest memory is laid out by
        // the guest's four samples, so the size is the same in both scopes.
        EXPECT_EQ(info.guest_samples, 4u);
        EXPECT_EQ(info.guest_size, 4u * 32400 * 64 * 4);
    }
    {
        const NoMsaa on{false};
        const ImageInfo info{msaa.Build()};
        EXPECT_EQ(info.num_samples, 4u);
        EXPECT_EQ(info.guest_size, 4u * 32400 * 64 * 4);
    }
    // A row is 1920 x 4 samples x 4 bytes = 30720 bytes, already a multiple of 256, so no padding
    // shows in the size.
    msaa.linear_general = true;
    // Linear: the 4 samples of each row pad together.
    EXPECT_EQ(ImageInfo{msaa.Build()}.guest_size, 4u * 1920 * 1080 * 4);
}

TEST(ImageInfo, DepthTargets) {
    DepthTarget target;
    target.stencil = 1;
    // An HTile address is passed while the register's HTile bit is off, so the info must leave it
    // at 0.
    const ImageInfo read{target.Build(), 2, 0x5000};
    EXPECT_EQ(read.pixel_format, F::eD32SfloatS8Uint);
    EXPECT_TRUE(read.props.is_depth);
    EXPECT_TRUE(read.props.has_stencil);
    EXPECT_TRUE(read.props.is_tiled);
    EXPECT_EQ(read.num_bits, 32u);
    EXPECT_EQ(read.tile_mode, TileMode::Depth2DThin256);
    EXPECT_EQ(read.meta_info.htile_addr, 0u);
    EXPECT_EQ(read.guest_address, 0x10000u);
    EXPECT_EQ(read.stencil_addr, 0x20000u);
    EXPECT_EQ(read.size.width, 1920u);
    EXPECT_EQ(read.size.height, 1080u);
    EXPECT_EQ(read.resources.layers, 2u);
    // 32400 tiles x 64 texels x 4 bytes, for two layers. The stencil plane is not part of this: it
    // has its own address and size.
    EXPECT_EQ(read.guest_size, 2u * 32400 * 64 * 4);
    // One byte per texel over pitch times height.
    EXPECT_EQ(read.stencil_size, 1920u * 1080);
    EXPECT_EQ(read.mips_layout[0].size, read.guest_size);

    target.htile = true;
    target.z_format = 1;
    target.stencil = 0;
    target.samples_log2 = 1;
    // Held to the end of the test, so the next target has one host sample while it keeps its two
    // guest samples.
    const NoMsaa off{true};
    // The last argument selects the write bases, and the hint replaces the extent from the
    // registers.
    const ImageInfo write{target.Build(), 1, 0x5000, AmdGpu::CbDbExtent{640, 480}, true};
    EXPECT_EQ(write.pixel_format, F::eD16Unorm);
    EXPECT_FALSE(write.props.has_stencil);
    EXPECT_EQ(write.num_bits, 16u);
    EXPECT_EQ(write.meta_info.htile_addr, 0x5000u);
    EXPECT_EQ(write.guest_address, 0x30000u);
    EXPECT_EQ(write.stencil_addr, 0x40000u);
    EXPECT_EQ(write.size.width, 640u);
    EXPECT_EQ(write.size.height, 480u);
    // The pitch still comes from the registers and the height from the hint, so this is 1920 x 480
    // and not 640 x 480.
    EXPECT_EQ(write.stencil_size, 1920u * 480);
    EXPECT_EQ(write.num_samples, 1u);
    EXPECT_EQ(write.guest_samples, 2u);
    // 32400 x 64 texels at 2 bytes for two samples. The hint does not shrink the depth memory.
    EXPECT_EQ(write.guest_size, 32400u * 64 * 2 * 2);
    EXPECT_EQ(write.mips_layout[0].height, 1080u);
}

TEST(ImageInfo, TextureDescriptors) {
    struct Case {
        const char* name;
        Sharp sharp;
        ImageType type;
        u32 levels;
        u32 layers;
        u32 samples;
    };
    Sharp cube;
    cube.type = 11;
    Sharp padded_array;
    padded_array.type = 13;
    padded_array.depth = 3;
    // The power-of-two flag pads the layer count, so three layers become four; the copy below
    // without the flag keeps three.
    padded_array.pow2 = true;
    Sharp array = padded_array;
    array.pow2 = false;
    Sharp msaa;
    msaa.type = 14;
    // For multisampled types this field is the logarithm of the sample count and not a mip level:
    // 2 gives four samples and a single level. For the volume below, 3 means four levels.
    msaa.last_level = 2;
    Sharp volume;
    volume.type = 10;
    volume.depth = 8;
    volume.last_level = 3;
    Sharp line_array;
    line_array.type = 12;
    line_array.height = 1;
    line_array.depth = 5;
    const Case cases[] = {
        {"cube", cube, ImageType::Color2D, 1, 6, 1},
        {"pow2 array", padded_array, ImageType::Color2D, 1, 4, 1},
        {"array", array, ImageType::Color2D, 1, 3, 1},
        {"msaa", msaa, ImageType::Color2D, 1, 1, 4},
        {"3d", volume, ImageType::Color3D, 4, 1, 1},
        {"1d array", line_array, ImageType::Color1D, 1, 5, 1},
    };
    // With the switch off the host count follows the guest, so one column serves for both. The
    // inner scope further down turns it on for one check.
    const NoMsaa on{false};
    for (const auto& c : cases) {
        const ImageInfo info = Describe(c.sharp);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.resources.levels, c.levels);
        EXPECT_EQ(info.resources.layers, c.layers);
        EXPECT_EQ(info.num_samples, c.samples);
        EXPECT_EQ(info.guest_samples, c.samples);
        ExpectLayoutAccounted(info);
    }
    // A value without a name is printed as a number instead of failing, which keeps log messages
    // usable for bad guest values.
    EXPECT_EQ(fmt::format("{} {}", ImageType::Cube, ImageType(3)), "Cube ImageType(3)");
    EXPECT_TRUE(Describe(volume).props.is_volume);
    EXPECT_EQ(Describe(volume).size.depth, 8u);
    {
        const NoMsaa off{true};
        const ImageInfo info = Describe(msaa);
        EXPECT_EQ(info.num_samples, 1u);
        EXPECT_EQ(info.guest_samples, 4u);
    }

    Sharp bc4;
    bc4.data_format = 38;
    bc4.number_format = 9;
    // Uses the top bits of the 38-bit address field. Times 256 this is 0x3F0000000100, which needs
    // more than 32 bits all the way through.
    bc4.base = 0x3F00000001;
    bc4.tiling = 14;
    const ImageInfo block = Describe(bc4);
    EXPECT_EQ(block.pixel_format, F::eBc4UnormBlock);
    EXPECT_TRUE(block.props.is_block);
    EXPECT_TRUE(block.props.is_tiled);
    EXPECT_EQ(block.num_bits, 64u);
    EXPECT_EQ(block.guest_address, 0x3F0000000100u);

    // Guest number formats without a host format of their own are replaced by one with the same
    // components: an integer format in the first two cases, a normalised one in the last.
    Sharp scaled;
    scaled.number_format = 2;
    EXPECT_EQ(Describe(scaled).pixel_format, F::eR8G8B8A8Uint);
    scaled.data_format = 12;
    scaled.number_format = 6;
    EXPECT_EQ(Describe(scaled).pixel_format, F::eR16G16B16A16Sint);
    scaled.data_format = 1;
    scaled.number_format = 10;
    EXPECT_EQ(Describe(scaled).pixel_format, F::eR8Unorm);
}

TEST(ImageInfo, DepthReadsPromoteColourFormats) {
    struct Case {
        u32 data_format;
        u32 number_format;
        F expected;
        bool depth;
    };
    // A 32-bit single-channel format becomes D32 and a 16-bit one D16 when the shader reads it as
    // depth. The last two rows have no depth form, so they keep their colour format and is_depth
    // stays off.
    const Case cases[] = {
        {4, 7, F::eD32Sfloat, true},
        {4, 4, F::eD32Sfloat, true},
        {2, 0, F::eD16Unorm, true},
        {10, 0, F::eR8G8B8A8Unorm, false},
        {4, 5, F::eR32Sint, false},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        Sharp sharp;
        sharp.data_format = c.data_format;
        sharp.number_format = c.number_format;
        const ImageInfo info = Describe(sharp, true);
        EXPECT_EQ(info.pixel_format, c.expected) << c.data_format << "/" << c.number_format;
        EXPECT_EQ(bool(info.props.is_depth), c.depth) << c.data_format << "/" << c.number_format;
        // The same descriptor without the depth read stays colour: the shader's use makes it
        // depth, not the format.
        EXPECT_FALSE(Describe(sharp, false).props.is_depth);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // One warning for the two colour formats without a depth form.
    EXPECT_EQ(Count(log, "read as depth has no depth form"), 1u) << log;
    EXPECT_EQ(Vulkan::CorvaneToVK::PromoteFormatToDepth(F::eR16Sfloat), F::eUndefined);
}

// Builds an info by hand, so the layout code can be tested without going through a descriptor. The
// pixel format is the same throughout, as the size follows from num_bits. Callers may still change
// fields before UpdateSize.
ImageInfo Layout(TileMode mode, u32 bits, u32 pitch, u32 height, u32 levels = 1) {
    ImageInfo info;
    info.pixel_format = F::eR8G8B8A8Unorm;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.num_bits = bits;
    info.pitch = pitch;
    info.size.width = pitch;
    info.size.height = height;
    info.resources.levels = levels;
    return info;
}

TEST(ImageLayout, Goldens) {
    struct Case {
        const char* name;
        ImageInfo info;
        std::vector<std::pair<u32, MipInfo>> mips;
        u32 guest_size;
    };
    ImageInfo thick = Layout(TileMode::Thick1DThick, 32, 1, 1);
    ImageInfo bc1 = Layout(TileMode::DisplayLinearAligned, 64, 256, 256, 7);
    bc1.props.is_block = true;
    ImageInfo bc1_macro = Layout(TileMode::Thin2DThin, 64, 256, 256);
    bc1_macro.props.is_block = true;
    ImageInfo pow2 = Layout(TileMode::DisplayLinearAligned, 32, 100, 1);
    pow2.props.is_pow2 = true;
    ImageInfo msaa = Layout(TileMode::Thin2DThin, 32, 128, 64);
    msaa.guest_samples = 4;
    ImageInfo volume = Layout(TileMode::Thin1DThin, 32, 8, 8, 2);
    volume.size.depth = 3;
    volume.resources.layers = 2;
    // Mip entries are size, pitch, height and offset. For 100 x 3 bytes linear, the pitch grows to
    // 256 so that the slice, 256 x 3 = 768, is a multiple of 256. In the two-level case the
    // 50-texel second level is padded to 56, not 128: 56 x 56 x 4 = 12544. Block formats count 4 x
    // 4 texels as one element, so linear BC1 takes 64 x 64 x 8 = 32768 bytes.
    const Case cases[] = {
        {"linear 8-bit", Layout(TileMode::DisplayLinearAligned, 8, 100, 3), {{0, {768, 256, 3, 0}}},
         768},
        {"linear 32-bit 1x1", Layout(TileMode::DisplayLinearAligned, 32, 1, 1),
         {{0, {256, 64, 1, 0}}}, 256},
        {"linear general", Layout(TileMode::DisplayLinearGeneral, 32, 1, 1),
         {{0, {256, 64, 1, 0}}}, 256},
        {"micro 1D", Layout(TileMode::Display1DThin, 32, 1, 1), {{0, {256, 8, 8, 0}}}, 256},
        {"thick 1D", thick, {{0, {1024, 8, 8, 0}}}, 1024},
        {"display 2D two levels",
         Layout(TileMode::Display2DThin, 32, 100, 100, 2),
         {{0, {65536, 128, 128, 0}}, {1, {12544, 56, 56, 65536}}},
         78080},
        {"linear BC1",
         bc1,
         {{0, {32768, 256, 256, 0}}, {1, {8192, 128, 128, 32768}}, {6, {512, 256, 32, 44544}}},
         45056},
        {"macro-tiled BC1", bc1_macro, {{0, {65536, 512, 256, 0}}}, 65536},
        {"pow2 pitch", pow2, {{0, {512, 128, 1, 0}}}, 512},
        // Thin2DThin, 32 bits, 4 samples: macro-tile mode 3, 128 x 64.
        {"four samples", msaa, {{0, {131072, 128, 64, 0}}}, 131072},
        // Micro 8 x 8 x 4 bytes: depth 3, then 1, times 2 layers.
        {"volume layers", volume, {{0, {1536, 8, 8, 0}}, {1, {512, 8, 8, 1536}}}, 2048},
    };
    // Taken by copy because UpdateSize writes into the info and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.info.UpdateSize();
        // Checks the listed mips only. For the levels left out, such as the middle ones of BC1,
        // the call after the loop still checks that offsets and sizes join up.
        for (const auto& [mip, expected] : c.mips) {
            const MipInfo& got = c.info.mips_layout[mip];
            EXPECT_EQ(got.size, expected.size) << "mip " << mip;
            EXPECT_EQ(got.pitch, expected.pitch) << "mip " << mip;
            EXPECT_EQ(got.height, expected.height) << "mip " << mip;
            EXPECT_EQ(got.offset, expected.offset) << "mip " << mip;
        }
        EXPECT_EQ(c.info.guest_size, c.guest_size);
        ExpectLayoutAccounted(c.info);
    }
}

TEST(ImageInfo, MipOfThreeDImage) {
    Sharp volume;
    volume.type = 10;
    volume.depth = 8;
    volume.last_level = 3;
    const ImageInfo candidate = Describe(volume);
    // Level 0 takes 64 x 64 x 4 x 8 = 131072 bytes and level 1 takes 32 x 32 x 4 x 4 = 16384, so
    // level 2 starts at 147456. The slice below is placed there by hand.
    ASSERT_EQ(candidate.mips_layout[2].offset, 147456u);

    Sharp slice;
    slice.base = volume.base + 147456 / 256;
    slice.width = 16;
    slice.height = 16;
    slice.pitch = 16;
    // An array of two layers stands for a volume level two deep. Level 2 of a volume 8 deep has 8
    // >> 2 = 2 slices, so two layers match and one does not.
    slice.type = 13;
    slice.depth = 2;
    EXPECT_EQ(Describe(slice).MipOf(candidate), 2);
    slice.depth = 1;
    EXPECT_EQ(Describe(slice).MipOf(candidate), -1);

    // A volume two deep is one deep from its first level on, not none.
    Sharp shallow = volume;
    shallow.depth = 2;
    const ImageInfo shallow_candidate = Describe(shallow);
    // The offset is read from this candidate's layout, because a volume only two deep has smaller
    // levels and level 2 starts earlier.
    slice.base = shallow.base + shallow_candidate.mips_layout[2].offset / 256;
    slice.depth = 1;
    EXPECT_EQ(Describe(slice).MipOf(shallow_candidate), 2);

    // A 2D candidate matches by type alone.
    Sharp flat = volume;
    flat.type = 9;
    flat.depth = 1;
    const ImageInfo flat_candidate = Describe(flat);
    Sharp mip1;
    mip1.base = flat.base + flat_candidate.mips_layout[1].offset / 256;
    mip1.width = 32;
    mip1.height = 32;
    mip1.pitch = 32;
    EXPECT_EQ(Describe(mip1).MipOf(flat_candidate), 1);
    // The address still points at level 1, so an address match is not enough: the extent has to be
    // that of the level.
    mip1.height = 16;
    EXPECT_EQ(Describe(mip1).MipOf(flat_candidate), -1);
    mip1.height = 32;
    mip1.data_format = 12; // 64 bits: not compatible
    EXPECT_EQ(Describe(mip1).MipOf(flat_candidate), -1);

    // A mip smaller than the candidate's layer count has no slice size.
    ImageInfo broken = flat_candidate;
    broken.resources.layers = 100000;
    EXPECT_EQ(Describe(mip1).MipOf(broken), -1);
}

TEST(ImageInfo, SliceOfArray) {
    Sharp array;
    array.type = 13;
    array.depth = 4;
    const ImageInfo candidate = Describe(array);
    // Each layer is 64 x 64 x 4 = 16384 bytes, the step used for the offsets below.
    ASSERT_EQ(candidate.guest_size, 4u * 16384);

    Sharp layer;
    // Moves the shared layer descriptor to a byte offset from the array's start, which has to be a
    // multiple of 256, and asks which layer it is. It changes the captured descriptor, so the
    // later checks set the base again.
    const auto at = [&](u64 offset) {
        layer.base = array.base + offset / 256;
        return Describe(layer).SliceOf(candidate, 0);
    };
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(2 * 16384), 2);
    EXPECT_EQ(at(3 * 16384), 3);
    // A valid address inside the second layer, but not at its start, so it is no slice.
    EXPECT_EQ(at(16384 + 256), -1);
    // Past the last layer.
    EXPECT_EQ(at(4 * 16384), -1);
    EXPECT_EQ(at(9 * 16384), -1);
    // 64 x 256 = 16384 bytes before the array, exactly one layer. The distance is a whole number
    // of layers but negative, and must not be taken for a large unsigned offset.
    layer.base = array.base - 64;
    EXPECT_EQ(Describe(layer).SliceOf(candidate, 0), -1);
    layer.base = array.base;
    // The candidate has one level, so level 1 lies outside it, as does -1, which MipOf returns
    // when nothing matches.
    EXPECT_EQ(Describe(layer).SliceOf(candidate, 1), -1);
    EXPECT_EQ(Describe(layer).SliceOf(candidate, -1), -1);

    ImageInfo tiny = candidate;
    // Three bytes over four layers give a slice size of 0 in integer division, so there is nothing
    // to measure offsets with.
    tiny.mips_layout[0].size = 3;
    EXPECT_EQ(Describe(layer).SliceOf(tiny, 0), -1);
    ImageInfo empty = Describe(layer);
    empty.guest_size = 0;
    EXPECT_EQ(empty.SliceOf(candidate, 0), -1);
}

TEST(ImageInfo, AliasCopyExtents) {
    Sharp base;
    const ImageInfo rgba = Describe(base);
    // An info compared with itself is the simplest alias: same address, format and extent, so the
    // whole image can be copied.
    const auto extent = VideoCore::GetAliasCopyExtent(rgba, rgba);
    ASSERT_TRUE(extent);
    EXPECT_EQ(*extent, (vk::Extent3D{64, 64, 1}));

    Sharp mipped = base;
    mipped.last_level = 2;
    // Even identical images are refused once they have more than one level.
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(Describe(mipped), Describe(mipped)));

    Sharp r32 = base;
    r32.data_format = 4;
    r32.number_format = 7;
    // The same guest format seen once as depth and once as colour. The pair is refused in both
    // directions.
    const ImageInfo depth = Describe(r32, true);
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(depth, Describe(r32)));
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(Describe(r32), depth));

    // Compatible formats, equal widths: the shorter height.
    Sharp shorter = r32;
    shorter.height = 32;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(rgba, Describe(shorter)),
              (vk::Extent3D{64, 32, 1}));
    // Identical formats, the smaller on the left: same rule.
    Sharp short_rgba = base;
    short_rgba.height = 32;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(Describe(short_rgba), rgba),
              (vk::Extent3D{64, 32, 1}));

    Sharp moved = base;
    // One unit is 256 bytes. Images that merely overlap are not aliases, as the copy needs the
    // same start address.
    moved.base += 1;
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(rgba, Describe(moved)));

    Sharp row = base;
    row.height = 1;
    Sharp line = row;
    // A 1D image and a 2D image one row high cover the same texels and can be copied either way.
    // Against 64 rows the 1D image is refused, not cut to one row.
    line.type = 8;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(Describe(line), Describe(row)),
              (vk::Extent3D{64, 1, 1}));
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(Describe(row), Describe(line)),
              (vk::Extent3D{64, 1, 1}));
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(Describe(line), rgba));
}

TEST(ImageInfo, UnusableGuestValuesAreReportedOncePerKind) {
    testing::internal::CaptureStderr();
    std::vector<ImageInfo> unusable;
    // Three rounds with different bad values of each kind. One message per kind in the log shows
    // that the report is limited by kind and not by value.
    for (int i = 0; i < 3; ++i) {
        Sharp bad_mode;
        bad_mode.tiling = 27 + i;
        unusable.push_back(Describe(bad_mode));
        Sharp many_samples;
        many_samples.type = 15;
        // The field is a logarithm here, so the rounds ask for 16, 32 and 64 samples.
        many_samples.last_level = 4 + i;
        unusable.push_back(Describe(many_samples));
        Sharp no_bits;
        no_bits.data_format = 0;
        unusable.push_back(Describe(no_bits));
        Sharp unnamed;
        unnamed.data_format = 23 + i;
        unusable.push_back(Describe(unnamed));
        ColorTarget colour_mode;
        colour_mode.tile_index = 28 + i;
        unusable.push_back(ImageInfo{colour_mode.Build()});
        ColorTarget no_format;
        no_format.format = 15;
        unusable.push_back(ImageInfo{no_format.Build()});
        DepthTarget z2;
        z2.z_format = 2;
        unusable.push_back(ImageInfo{z2.Build(), 1, 0});
        Libraries::VideoOut::BufferAttributeGroup group{};
        group.attribute.pixelFormat = Libraries::VideoOut::PixelFormat(0x12345678 + i);
        group.attribute.width = 1920;
        group.attribute.height = 1080;
        unusable.push_back(ImageInfo{group, 0x1000});
    }
    // Capturing ends before the checks below, so their own failure output is not swallowed.
    const std::string log = testing::internal::GetCapturedStderr();
    for (const auto& info : unusable) {
        EXPECT_TRUE(IsUnusable(info));
    }
    EXPECT_EQ(Count(log, "unknown tile mode"), 1u) << log;
    EXPECT_EQ(Count(log, "samples; it gets no layout"), 1u) << log;
    EXPECT_EQ(Count(log, "no bits per element"), 1u) << log;
    EXPECT_EQ(Count(log, "has no host format"), 1u) << log;
    EXPECT_EQ(Count(log, "unknown z format"), 1u) << log;
    EXPECT_EQ(Count(log, "unknown pixel format"), 1u) << log;
}

TEST(ImageInfo, OversizedAndEmptyGuestExtentsAreUnusable) {
    Libraries::VideoOut::BufferAttributeGroup huge{};
    huge.attribute.pixelFormat = Libraries::VideoOut::PixelFormat::A16R16G16B16Float;
    // Rounding this width up to a tile boundary passes 32 bits, as does the product with the
    // height. Both the tiled and the linear path have to notice.
    huge.attribute.width = 0xFFFFFFF0;
    huge.attribute.height = 0xFFFFFFF0;
    EXPECT_TRUE(IsUnusable(ImageInfo{huge, 0}));
    huge.attribute.tilingMode = 1;
    EXPECT_TRUE(IsUnusable(ImageInfo{huge, 0}));
    huge.attribute.width = 0;
    EXPECT_TRUE(IsUnusable(ImageInfo{huge, 0}));

    // 16384 x 16384 texels of 128 bits pass 4 GiB.
    Sharp big;
    big.data_format = 14;
    big.number_format = 7;
    // 2^14 x 2^14 texels x 16 bytes is 2^32, one more than a 32-bit size can hold. 16384 is also
    // the largest extent the 14-bit fields can express.
    big.width = big.height = big.pitch = 16384;
    EXPECT_TRUE(IsUnusable(Describe(big)));

    DepthTarget deep;
    // 2^22 tiles x 64 texels x 4 bytes x 8 samples is 2^33 bytes, again too large for the guest
    // size.
    deep.slice_tile_max = 0x3FFFFF;
    deep.samples_log2 = 3;
    EXPECT_TRUE(IsUnusable(ImageInfo{deep.Build(), 1, 0}));
    // The registers are fine here; asking for zero slices alone makes the target unusable.
    EXPECT_TRUE(IsUnusable(ImageInfo{DepthTarget{}.Build(), 0, 0}));

    ColorTarget thin;
    thin.slice_tile_max = 0; // 64 elements over a 1920 pitch: no whole row
    EXPECT_TRUE(IsUnusable(ImageInfo{thin.Build()}));
    EXPECT_TRUE(IsUnusable(ImageInfo{ColorTarget{}.Build(), AmdGpu::CbDbExtent{1920, 0}}));
}

TEST(ImageInfo, GarbageRegistersGiveALayoutOrNone) {
    // A fixed seed makes the sequence repeatable, so a reported iteration number can be reached
    // again.
    std::mt19937 rng{31};
    const auto formats = Vulkan::CorvaneToVK::SurfaceFormats();
    const auto pick = [&] { return formats[rng() % formats.size()]; };
    for (int i = 0; i < 20000; ++i) {
        AmdGpu::Image image{};
        for (auto& word : image.words) {
            word = rng();
        }
        // Random bits seldom name a known format. Writing a known pair in about half of the runs
        // gets more of them past the format check and into the layout code.
        if (rng() % 2) {
            const auto row = pick();
            SetBits(image.words.data(), 52, 6, row.data_format);
            SetBits(image.words.data(), 58, 4, row.number_format);
        }
        if (rng() % 2) {
            // Small extents reach the fallbacks of the mip chain.
            SetBits(image.words.data(), 64, 28, rng() % 64 | ((rng() % 64) << 14));
            SetBits(image.words.data(), 141, 14, rng() % 64);
        }
        Shader::ImageResource resource{};
        resource.is_depth = rng() % 2;
        const ImageInfo info{image, resource};
        // There is no third outcome: either the info is marked unusable, or its mips follow each
        // other without gaps and add up to the guest size.
        if (!IsUnusable(info)) {
            ExpectLayoutAccounted(info);
        }

        std::array<u32, 15> colour_words;
        for (auto& word : colour_words) {
            word = rng();
        }
        AmdGpu::ColorBuffer colour;
        // Copies sizeof(colour) bytes out of the 15-word array, so the array has to grow if the
        // register struct ever does. The same holds for the depth words below.
        std::memcpy(&colour, colour_words.data(), sizeof(colour));
        if (rng() % 2) {
            const auto row = pick();
            // The mask 0x77C clears bits 2 to 6 and 8 to 10, the format and number type. Bit 7
            // between them, the linear switch, keeps its random value.
            colour.info = (colour.info & ~0x77Cu) | ((row.data_format & 0x1F) << 2) |
                          ((row.number_format & 7) << 8);
        }
        const AmdGpu::CbDbExtent hint =
            rng() % 2 ? AmdGpu::CbDbExtent{} : AmdGpu::CbDbExtent{u16(rng()), u16(rng())};
        const ImageInfo target{colour, hint};
        if (!IsUnusable(target)) {
            ExpectLayoutAccounted(target);
        }

        std::array<u32, 8> depth_words;
        for (auto& word : depth_words) {
            word = rng();
        }
        AmdGpu::DepthBuffer depth;
        std::memcpy(&depth, depth_words.data(), sizeof(depth));
        // Half of the runs use 0 to 7 slices, so that some targets are small enough for a layout.
        // The others use any 32-bit value to reach the size limit.
        const u32 slices = rng() % 2 ? rng() % 8 : rng();
        // Arguments in braces are evaluated from left to right, so the random draws happen in a
        // fixed order.
        const ImageInfo depth_target{depth, slices, rng(), hint, rng() % 2 == 0};
        if (!IsUnusable(depth_target)) {
            ExpectLayoutAccounted(depth_target);
        }
        if (HasFailure()) {
            // Ends the test at the first failing iteration and names it, since the helper's
            // messages do not say which input was used.
            FAIL() << "iteration " << i;
        }
    }
}

} // namespace
