/*
 * Checks how ImageViewInfo turns guest image state into a view type, format, level and layer
 * range, swizzle and storage flag. Texture tests build a raw descriptor bit by bit and pair it
 * with a shader resource, while target tests write colour and depth register words directly. Most
 * results go through one shared comparison of type, format and range. The multisampling switch is
 * a global read by the code under test, so it has to be set before a view is built.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/support/bit_fields.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/texture_cache/image_view.h"

namespace {

using AmdGpu::ImageType;
using VideoCore::ImageViewInfo;

// The offset counts from the start of the whole descriptor, not within one word, which is why
// fields below sit at positions such as 173.
void Put(AmdGpu::Image& image, u32 first, u32 count, u32 value) {
    TestSupport::SetBits(image.words.data(), first, count, value);
}

// The defaults describe a plain 2D image with one level and one layer, so a test names just the
// fields it is about.
struct Descriptor {
    ImageType type = ImageType::Color2D;
    u32 number_format = 0; // Unorm
    u32 base_level = 0;
    u32 last_level = 0;
    u32 depth = 1;
    u32 base_array = 0;
    u32 last_array = 0;
    bool pow2 = false;
    u32 min_lod = 0;

    AmdGpu::Image Build() const {
        AmdGpu::Image image{};
        Put(image, 40, 12, min_lod);
        Put(image, 52, 6, 10); // 8_8_8_8
        Put(image, 58, 4, number_format);
        // Four 3-bit selectors, one per output channel, lowest bits first.
        Put(image, 96, 12, 4 | 5 << 3 | 6 << 6 | 7 << 9); // x, y, z, w
        Put(image, 108, 4, base_level);
        Put(image, 112, 4, last_level);
        Put(image, 121, 1, pow2);
        Put(image, 124, 4, static_cast<u32>(type));
        // Depth is stored minus one, so 8 is written as 7; a depth of 0 would wrap around.
        Put(image, 128, 13, depth - 1);
        Put(image, 160, 13, base_array);
        Put(image, 173, 13, last_array);
        return image;
    }
};

// Levels and layers are counts here, whereas the descriptor holds inclusive last indices.
struct Expect {
    ImageType type;
    vk::Format format;
    u32 base_level, levels, base_layer, layers;
};

void Check(const ImageViewInfo& info, const Expect& expect, const char* name) {
    // Adds the case name to any failure, since all table rows share the same expectations.
    SCOPED_TRACE(name);
    EXPECT_EQ(info.type, expect.type);
    EXPECT_EQ(info.format, expect.format);
    EXPECT_EQ(info.range.base.level, expect.base_level);
    EXPECT_EQ(info.range.extent.levels, expect.levels);
    EXPECT_EQ(info.range.base.layer, expect.base_layer);
    EXPECT_EQ(info.range.extent.layers, expect.layers);
}

TEST(ImageViewInfo, FromTextureDescriptors) {
    constexpr auto Unorm = vk::Format::eR8G8B8A8Unorm;
    struct Case {
        const char* name;
        Descriptor descriptor;
        bool is_array;
        bool is_written;
        bool no_msaa;
        Expect expect;
    };
    // Ranges are inclusive: base_array 3 with last_array 7 gives 7 - 3 + 1 = 5 layers, and levels
    // 1 to 4 give 4. A last level below the base must give 1, not a negative count. With pow2 set,
    // depth 5 is expected to yield 8 layers, the next power of two.
    const Case cases[] = {
        {"cube is a 6-layer 2D array", {.type = ImageType::Cube, .last_array = 5}, false, false,
         false, {ImageType::Color2DArray, Unorm, 0, 1, 0, 6}},
        {"array read as non-array is its base slice",
         {.type = ImageType::Color2DArray, .depth = 8, .base_array = 3, .last_array = 7}, false,
         false, false, {ImageType::Color2D, Unorm, 0, 1, 3, 1}},
        {"array read as array",
         {.type = ImageType::Color2DArray, .depth = 8, .base_array = 3, .last_array = 7}, true,
         false, false, {ImageType::Color2DArray, Unorm, 0, 1, 3, 5}},
        {"padded array rounds its layers up",
         {.type = ImageType::Color2DArray, .depth = 5, .last_array = 7, .pow2 = true}, true,
         false, false, {ImageType::Color2DArray, Unorm, 0, 1, 0, 8}},
        {"msaa has one level", {.type = ImageType::Color2DMsaa, .last_level = 2}, false, false,
         false, {ImageType::Color2DMsaa, Unorm, 0, 1, 0, 1}},
        {"msaa with multisampling off", {.type = ImageType::Color2DMsaa, .last_level = 2}, false,
         false, true, {ImageType::Color2D, Unorm, 0, 1, 0, 1}},
        {"levels from base to last", {.base_level = 1, .last_level = 4}, false, false, false,
         {ImageType::Color2D, Unorm, 1, 4, 0, 1}},
        {"last below base is one level", {.base_level = 3, .last_level = 1}, false, false, false,
         {ImageType::Color2D, Unorm, 3, 1, 0, 1}},
        {"sRGB storage is UNORM", {.number_format = 9}, false, true, false,
         {ImageType::Color2D, Unorm, 0, 1, 0, 1}},
        {"sRGB sampled stays sRGB", {.number_format = 9}, false, false, false,
         {ImageType::Color2D, vk::Format::eR8G8B8A8Srgb, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        AmdGpu::no_msaa = c.no_msaa;
        Shader::ImageResource resource{};
        resource.is_array = c.is_array;
        resource.is_written = c.is_written;
        Check(ImageViewInfo{c.descriptor.Build(), resource}, c.expect, c.name);
    }
    // The flag outlives this test, so it is left off for whichever test runs next.
    AmdGpu::no_msaa = false;
}

TEST(ImageViewInfo, TextureSwizzleAndLod) {
    Shader::ImageResource resource{};
    const ImageViewInfo sampled{Descriptor{.min_lod = 0x180}.Build(), resource};
    EXPECT_EQ(sampled.min_lod, 0x180u);
    EXPECT_EQ(sampled.mapping.r, vk::ComponentSwizzle::eR);
    EXPECT_EQ(sampled.mapping.a, vk::ComponentSwizzle::eA);
    EXPECT_FALSE(sampled.is_storage);
    resource.is_written = 1;
    const ImageViewInfo written{Descriptor{}.Build(), resource};
    EXPECT_TRUE(written.is_storage);
    // A default mapping holds eIdentity in each channel, which is a different value from the eR
    // and eA expected above. Vulkan requires identity swizzles for storage image views.
    EXPECT_EQ(written.mapping, vk::ComponentMapping{});
}

TEST(ImageViewInfo, FromTargets) {
    AmdGpu::ColorBuffer color{};
    color.info = 10 << 2 | 1 << 7; // 8_8_8_8 Unorm, linear general
    // First slice 5, last slice 6. With the linear bit set the expected range is layers 0 to 6, so
    // 7 layers.
    color.view = 5 | 6 << 13;
    Check(ImageViewInfo{color}, {ImageType::Color2DArray, vk::Format::eR8G8B8A8Unorm, 0, 1, 0, 7},
          "linear general starts at layer 0");
    // Overwriting info also clears bit 7, so the unchanged view word now gives base layer 5 and 2
    // layers.
    color.info = 10 << 2 | 6 << 8; // number type 6 is sRGB
    Check(ImageViewInfo{color}, {ImageType::Color2DArray, vk::Format::eR8G8B8A8Srgb, 0, 1, 5, 2},
          "slices from the view word");

    AmdGpu::DepthBuffer depth{};
    depth.z_info = 3; // Z32 float
    // Slices 4 to 4 make a single layer, hence a non-array type. Bit 2 of the last argument is
    // what turns is_storage on; the zero word below leaves it off.
    const ImageViewInfo one_slice{depth, {4 | 4 << 13}, {1 << 2}};
    Check(one_slice, {ImageType::Color2D, vk::Format::eD32Sfloat, 0, 1, 4, 1},
          "one-slice depth target");
    EXPECT_TRUE(one_slice.is_storage);
    const ImageViewInfo read_only{depth, {0 | 3 << 13}, {0}};
    Check(read_only, {ImageType::Color2DArray, vk::Format::eD32Sfloat, 0, 1, 0, 4},
          "depth array");
    EXPECT_FALSE(read_only.is_storage);
}

TEST(ImageViewInfo, ViewTypes) {
    EXPECT_EQ(VideoCore::ConvertImageViewType(ImageType::Color2DMsaaArray),
              vk::ImageViewType::e2DArray);
    EXPECT_EQ(VideoCore::ConvertImageViewType(ImageType::Color1DArray),
              vk::ImageViewType::e1DArray);
    // Vulkan allows 2D array views of suitably created 3D images, so this mixed pair is accepted.
    EXPECT_TRUE(VideoCore::IsViewTypeCompatible(ImageType::Color2DArray, ImageType::Color3D));
    EXPECT_FALSE(VideoCore::IsViewTypeCompatible(ImageType::Color3D, ImageType::Color2D));
    EXPECT_FALSE(VideoCore::IsViewTypeCompatible(ImageType::Color1D, ImageType::Color2D));
    // The death test runs the call in a child process, so the abort doesn't end the test run. Cube
    // has no conversion because descriptors of that type become Color2DArray first.
    EXPECT_DEATH(VideoCore::ConvertImageViewType(ImageType::Cube), "Unreachable code!");
}

} // namespace
