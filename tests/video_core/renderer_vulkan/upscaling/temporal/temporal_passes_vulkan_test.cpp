// The temporal upscaler's compute passes on the device, against CPU models of their arithmetic.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "host_pass_fixture.h"
#include "shaders/taa_comp.h"
#include "shaders/taa_sharpen_comp.h"
#include "shaders/upscale_merge_comp.h"
#include "shaders/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

using HostPassTest::Rgba;
using HostPassTest::TestImage;
using Vec3 = std::array<float, 3>;

// Edge length of the test images in texels. RunPass dispatches a single workgroup and the tests
// then compare all 64 texels, so a larger size would also need more groups in the dispatch.
constexpr u32 Size = 8;
constexpr auto Storage = vk::DescriptorType::eStorageImage;
constexpr auto Sampled = vk::DescriptorType::eSampledImage;
constexpr auto Combined = vk::DescriptorType::eCombinedImageSampler;
constexpr auto SampledUsage = vk::ImageUsageFlagBits::eSampled;
constexpr auto StorageUsage = vk::ImageUsageFlagBits::eStorage;

// Values exact in half precision.
std::vector<Rgba> Picture(u32 seed, float scale, float alpha = 1.0f) {
    // The fixed seed gives the same picture on each run. Steps of 1/32 from 0 to 2 need at most
    // seven significant bits, so they survive half precision as long as scale is a power of two.
    // With scale 2 the channels reach 4, which covers HDR input.
    std::mt19937 random{seed};
    std::uniform_int_distribution<int> step{0, 64};
    std::vector<Rgba> texels(Size * Size);
    for (Rgba& t : texels) {
        t = {step(random) / 32.0f * scale, step(random) / 32.0f * scale,
             step(random) / 32.0f * scale, alpha};
    }
    return texels;
}

std::vector<Rgba> Flat(Rgba value) {
    return std::vector<Rgba>(Size * Size, value);
}

Vec3 Rgb(const Rgba& c) {
    return {c[0], c[1], c[2]};
}

// Coordinates outside the picture repeat the edge texel, the same result as the clamp-to-edge
// sampler in RunPass.
const Rgba& At(const std::vector<Rgba>& picture, int x, int y) {
    x = std::clamp(x, 0, static_cast<int>(Size) - 1);
    y = std::clamp(y, 0, static_cast<int>(Size) - 1);
    return picture[y * Size + x];
}

// Applies f to the three channels separately, so the models below read like vector code in a
// shader.
template <typename F>
Vec3 Map(const Vec3& a, F f) {
    return {f(a[0]), f(a[1]), f(a[2])};
}

template <typename F>
Vec3 Map(const Vec3& a, const Vec3& b, F f) {
    return {f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2])};
}

float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

float Luma(const Vec3& c) {
    return Dot(c, {0.2126f, 0.7152f, 0.0722f});
}

// Divides by one plus the luma, which keeps the ratios between the channels. Negative channels are
// cut to zero first, so the divisor is at least 1.
Vec3 Tonemap(Vec3 c) {
    c = Map(c, [](float v) { return std::max(v, 0.0f); });
    const float l = Luma(c);
    return Map(c, [l](float v) { return v / (1.0f + l); });
}

// Inverse of Tonemap: a tonemapped luma is L / (1 + L), so one minus it is 1 / (1 + L), and
// dividing by that restores the colour. Grey 3 becomes 0.75, and 0.75 / 0.25 is 3 again. The floor
// avoids a division by zero when the luma reaches 1.
Vec3 Untonemap(const Vec3& c) {
    const float d = std::max(1.0f - Luma(c), 0.0001f);
    return Map(c, [d](float v) { return v / d; });
}

// Brightness first, then two signed colour differences. Pure red (1, 0, 0) gives (0.25, 0.5,
// -0.25), which FromYCoCg turns back into (1, 0, 0).
Vec3 ToYCoCg(const Vec3& c) {
    return {Dot(c, {0.25f, 0.5f, 0.25f}), Dot(c, {0.5f, 0.0f, -0.5f}),
            Dot(c, {-0.25f, 0.5f, -0.25f})};
}

Vec3 FromYCoCg(const Vec3& y) {
    return {y[0] + y[1] - y[2], y[0] + y[2], y[0] - y[1] - y[2]};
}

// Linear blend: t = 0 gives a and t = 1 gives b.
Vec3 Mix(const Vec3& a, const Vec3& b, float t) {
    return Map(a, b, [t](float x, float y) { return x + (y - x) * t; });
}

// The TAA result at pixel (x, y) for a static sky (depth 1, no motion, no jitter) with a full
// history of the given colours.
Vec3 TaaStaticModel(const std::vector<Rgba>& color, const std::vector<Rgba>& history, int x,
                    int y, u32 variant) {
    // The variant bits choose the path: 1 blends tonemapped values, 2 clips the history in YCoCg,
    // 4 narrows that clip box by the variance and has no effect without 2, and 8 filters the
    // current colour. Bounds start inverted so that the first texel replaces them.
    Vec3 rgb_lo{1e30f, 1e30f, 1e30f}, rgb_hi{-1e30f, -1e30f, -1e30f};
    Vec3 lo = rgb_lo, hi = rgb_hi, filtered{}, m1{}, m2{};
    float weight_sum = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            // At the image border several of the nine taps land on the same texel. They still
            // count separately in the sums, so the moments below can be divided by nine at any
            // pixel.
            const int tx = std::clamp(x + dx, 0, static_cast<int>(Size) - 1);
            const int ty = std::clamp(y + dy, 0, static_cast<int>(Size) - 1);
            const Vec3 c = Rgb(At(color, tx, ty));
            rgb_lo = Map(rgb_lo, c, [](float a, float b) { return std::min(a, b); });
            rgb_hi = Map(rgb_hi, c, [](float a, float b) { return std::max(a, b); });
            // The distance is taken to the clamped texel, not to the unclamped offset. At corner
            // (0, 0) four taps hit the centre and each weighs 1. Away from the border the weights
            // are 1 for the centre, about 0.101 for a side and 0.010 for a diagonal.
            const float d2 = float((tx - x) * (tx - x) + (ty - y) * (ty - y));
            const float w = std::exp(-2.29f * d2);
            const Vec3 t = Tonemap(c);
            filtered = Map(filtered, t, [w](float a, float b) { return a + b * w; });
            weight_sum += w;
            // The box and the moments are gathered from tonemapped YCoCg, while rgb_lo and rgb_hi
            // hold the untouched colours. The two clipping paths below each need their own space.
            const Vec3 yc = ToYCoCg(t);
            m1 = Map(m1, yc, [](float a, float b) { return a + b; });
            m2 = Map(m2, yc, [](float a, float b) { return a + b * b; });
            lo = Map(lo, yc, [](float a, float b) { return std::min(a, b); });
            hi = Map(hi, yc, [](float a, float b) { return std::max(a, b); });
        }
    }
    Vec3 current = Rgb(At(color, x, y));
    if (variant & 8) {
        // The average is formed from tonemapped colours, which keeps one very bright texel from
        // dominating it, and is converted back because the later steps expect linear colour.
        current = Untonemap(Map(filtered, [weight_sum](float v) { return v / weight_sum; }));
    }
    // Widens both boxes to hold the current colour. Without bit 8 this changes nothing, since the
    // loop has already counted the centre texel.
    rgb_lo = Map(rgb_lo, current, [](float a, float b) { return std::min(a, b); });
    rgb_hi = Map(rgb_hi, current, [](float a, float b) { return std::max(a, b); });
    const Vec3 yc = ToYCoCg(Tonemap(current));
    lo = Map(lo, yc, [](float a, float b) { return std::min(a, b); });
    hi = Map(hi, yc, [](float a, float b) { return std::max(a, b); });

    // With no motion and no jitter the history is read at the same pixel, without interpolation.
    Vec3 sample = Rgb(At(history, x, y));
    if (variant & 2) {
        Vec3 box_lo = lo, box_hi = hi;
        if (variant & 4) {
            const Vec3 mean = Map(m1, [](float v) { return v / 9.0f; });
            // Variance as the mean of the squares minus the square of the mean. Rounding can push
            // it slightly below zero in an even area, so it is cut at zero before the square root.
            const Vec3 sigma = Map(m2, mean, [](float s2, float m) {
                return std::sqrt(std::max(s2 / 9.0f - m * m, 0.0f));
            });
            for (int i = 0; i < 3; ++i) {
                // The box spans 1.25 standard deviations around the mean but never leaves the true
                // minimum and maximum. The mean lies between those, so the box cannot turn inside
                // out.
                box_lo[i] = std::max(lo[i], mean[i] - sigma[i] * 1.25f);
                box_hi[i] = std::min(hi[i], mean[i] + sigma[i] * 1.25f);
            }
        }
        Vec3 ys = ToYCoCg(Tonemap(sample));
        float largest = 0.0f;
        Vec3 centre, offset, extent;
        for (int i = 0; i < 3; ++i) {
            centre[i] = (box_lo[i] + box_hi[i]) * 0.5f;
            // A flat neighbourhood has a box of no width. The minimum extent keeps the division
            // below finite.
            extent[i] = std::max((box_hi[i] - box_lo[i]) * 0.5f, 1e-5f);
            offset[i] = ys[i] - centre[i];
            largest = std::max(largest, std::abs(offset[i] / extent[i]));
        }
        // Pulls the history towards the box centre along a straight line, dividing the three
        // channels by the same factor. If the offsets are 2, 1 and 0.5 extents, all are halved and
        // the result touches the box at the first channel. A clamp per channel would change the
        // direction of the offset.
        if (largest > 1.0f) {
            ys = Map(centre, offset, [largest](float c, float o) { return c + o / largest; });
        }
        sample = Untonemap(FromYCoCg(ys));
    } else {
        // Without bit 2 the history is clamped channel by channel in linear RGB.
        sample = Map(sample, rgb_lo, [](float s, float l) { return std::max(s, l); });
        sample = Map(sample, rgb_hi, [](float s, float h) { return std::min(s, h); });
    }
    // The history weighs 0.98, so one frame contributes 2% of the current colour. With bit 1 the
    // blend runs on tonemapped values and the result is converted back.
    if (variant & 1) {
        return Untonemap(Mix(Tonemap(current), Tonemap(sample), 0.98f));
    }
    return Mix(current, sample, 0.98f);
}

// RCAS with noise removal on colours within 0 and 1.
Vec3 RcasDenoise(const Vec3& b, const Vec3& d, const Vec3& e, const Vec3& f, const Vec3& h,
                 float sharpness) {
    // The lobe is the weight of the four neighbours and is zero or negative. Each channel yields a
    // limit, and the largest one, nearest to zero, wins, so the strictest channel decides for all
    // three.
    float lobe_max = -1e30f;
    for (int i = 0; i < 3; ++i) {
        const float ring_min = std::min({b[i], d[i], f[i], h[i]});
        const float ring_max = std::max({b[i], d[i], f[i], h[i]});
        const float lo = std::min(ring_min, e[i]);
        const float hi = std::max(ring_max, e[i]);
        const float tiny = 1.0f / 16384.0f;
        // The two limits keep the result from falling below 0 or rising above 1. With a minimum of
        // 0.2, a maximum of 0.8 and a ring from 0.2 to 0.5, they are -0.1 and 0.2 / -3.2 =
        // -0.0625, so -0.0625 is kept. The tiny terms prevent a zero divisor for an all-black or
        // all-white ring.
        const float to_zero = lo / std::max(4.0f * ring_max, tiny);
        const float to_one = (1.0f - hi) / std::min(4.0f * ring_min - 4.0f, -tiny);
        lobe_max = std::max(lobe_max, std::max(-to_zero, to_one));
    }
    // The lobe stays at or above -0.1875 for a sharpness of at most 1, so the divisor 4 * lobe + 1
    // at the end is at least 0.25.
    float lobe = std::max(-(0.25f - 1.0f / 16.0f), std::min(lobe_max, 0.0f)) * sharpness;
    // The weights add up to 2 instead of 1. That does not matter here because the noise is a ratio
    // of two such lumas.
    const auto luma = [](const Vec3& c) { return 0.5f * c[0] + c[1] + 0.5f * c[2]; };
    const float bl = luma(b), dl = luma(d), el = luma(e), fl = luma(f), hl = luma(h);
    const float range = std::max({bl, dl, el, fl, hl}) - std::min({bl, dl, el, fl, hl});
    // Measures how far the centre stands out from the average of its ring, relative to the local
    // range. A single white texel on black gives 1 and halves the lobe, so isolated specks are
    // sharpened less than edges.
    float noise = 0.25f * (bl + dl + fl + hl) - el;
    noise = std::clamp(std::abs(noise) / std::max(range, 1.0f / 16384.0f), 0.0f, 1.0f);
    lobe *= 1.0f - 0.5f * noise;
    Vec3 out;
    for (int i = 0; i < 3; ++i) {
        // Dividing by the sum of the weights keeps the brightness: equal inputs come out unchanged
        // whatever the lobe.
        out[i] = (e[i] + lobe * (b[i] + d[i] + f[i] + h[i])) / (4.0f * lobe + 1.0f);
    }
    return out;
}

// Brings the neighbourhood into 0 to 1 for RcasDenoise, then scales the result back and applies
// the amount as a blend or an extrapolation.
Vec3 SharpenModel(const std::vector<Rgba>& picture, int x, int y, float amount) {
    const auto load = [&](int px, int py) {
        return Map(Rgb(At(picture, px, py)), [](float v) { return std::max(v, 0.0f); });
    };
    const Vec3 center = load(x, y);
    const Vec3 l = load(x - 1, y), r = load(x + 1, y), t = load(x, y - 1), b = load(x, y + 1);
    // The scale starts at 1, so neighbourhoods within 0 and 1 are filtered as they are. Brighter
    // ones are divided by their largest channel value, one factor for all three channels, which
    // preserves the hue.
    float scale = 1.0f;
    bool flat = true;
    for (int i = 0; i < 3; ++i) {
        const float hi = std::max({l[i], r[i], t[i], b[i], center[i]});
        const float lo = std::min({l[i], r[i], t[i], b[i], center[i]});
        scale = std::max(scale, hi);
        flat = flat && hi - lo <= 1e-6f * std::max(1.0f, hi);
    }
    // Flat areas return the centre without filtering, also above one: (3, 2, 1.5) stays (3, 2,
    // 1.5) at any amount.
    if (flat) {
        return center;
    }
    const auto scaled = [scale](const Vec3& c) {
        return Map(c, [scale](float v) { return v / scale; });
    };
    // The arguments go top, left, centre, right, bottom. The filter strength is 0.25 for amount 0,
    // 0.5 for 0.5 and 1 from amount 1 upwards, so larger amounts act only through the
    // extrapolation below.
    const Vec3 sharp = RcasDenoise(scaled(t), scaled(l), scaled(center), scaled(r), scaled(b),
                                   std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f))));
    Vec3 out;
    for (int i = 0; i < 3; ++i) {
        // Amount 0 returns the centre, 1 the filtered colour, and 2 doubles the difference between
        // them. Doubling can overshoot the limits the filter kept to, hence the clamp to 0 and
        // scale.
        out[i] = std::clamp(center[i] + (sharp[i] * scale - center[i]) * amount, 0.0f, scale);
    }
    return out;
}

// Builds input and output images, runs one compute shader over them and reads the result back.
// Images stay in the general layout between these steps, so the same image can be sampled, stored
// to and downloaded.
class TemporalPasses : public HostPassTest::HostPassFixture {
protected:
    // One image for a shader. Its position in the list passed to RunPass is its binding number.
    struct Binding {
        vk::DescriptorType type;
        vk::ImageView view;
        vk::ImageLayout layout;
    };

    void TearDown() override {
        // Must come before the base teardown, while the device is still in use here. A test that
        // ran no pass has a null sampler, which Vulkan ignores on destruction.
        instance.GetDevice().destroySampler(sampler);
        HostPassFixture::TearDown();
    }

    // An image of the picture, ready for sampling.
    std::unique_ptr<TestImage> Input(vk::Format format, const std::vector<Rgba>& texels,
                                     u32 channels) {
        auto image = std::make_unique<TestImage>(instance, format, Size, Size,
                                                 SampledUsage | StorageUsage);
        std::vector<float> packed;
        // Keeps the first channels of each texel, tightly packed as 32-bit floats. The format must
        // therefore be a 32-bit float format with exactly that many channels.
        for (const Rgba& t : texels) {
            packed.insert(packed.end(), t.begin(), t.begin() + channels);
        }
        Upload(*image, {reinterpret_cast<const u8*>(packed.data()), packed.size() * 4});
        // The old layout named here has to match the one in which Upload leaves the image.
        Transition(image->image.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                   vk::ImageLayout::eGeneral);
        return image;
    }

    std::unique_ptr<TestImage> Output(vk::Format format) {
        auto image = std::make_unique<TestImage>(instance, format, Size, Size,
                                                 SampledUsage | StorageUsage);
        // Coming from the undefined layout, the image has no defined contents. A pass has to write
        // it, or the test has to clear it, before anything reads it.
        Transition(image->image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        return image;
    }

    // Uploads full floats and lets a blit on the device convert them to half precision. Source and
    // destination have the same size and the filter is nearest, so texels map one to one.
    std::unique_ptr<TestImage> HalfInput(const std::vector<Rgba>& texels) {
        auto image = Input(vk::Format::eR32G32B32A32Sfloat, texels, 4);
        auto half = Output(vk::Format::eR16G16B16A16Sfloat);
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array{vk::Offset3D{}, vk::Offset3D{Size, Size, 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array{vk::Offset3D{}, vk::Offset3D{Size, Size, 1}},
        };
        scheduler.CommandBuffer().blitImage(image->image.image, vk::ImageLayout::eGeneral,
                                            half->image.image, vk::ImageLayout::eGeneral, region,
                                            vk::Filter::eNearest);
        // The layout does not change. The call stands between the blit's write and the first use
        // by a shader.
        Transition(half->image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        // The recorded blit still refers to the full-float image, which is released when this
        // function returns, so the work has to be finished first.
        scheduler.Finish();
        return half;
    }

    // Creates the layouts and the pipeline for a single dispatch and destroys them again, so each
    // call is independent apart from the shared sampler. The push data must hold push_size bytes.
    void RunPass(std::span<const u32> code, const std::vector<Binding>& bindings,
                 const void* push, u32 push_size) {
        const vk::Device device = instance.GetDevice();
        if (!sampler) {
            sampler = device.createSampler({.magFilter = vk::Filter::eNearest,
                                            .minFilter = vk::Filter::eNearest,
                                            .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                                            .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                                            .addressModeW = vk::SamplerAddressMode::eClampToEdge})
                          .value;
        }
        std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
        std::vector<vk::DescriptorImageInfo> infos;
        for (u32 i = 0; i < bindings.size(); ++i) {
            layout_bindings.push_back({i, bindings[i].type, 1, vk::ShaderStageFlagBits::eCompute});
            infos.push_back({bindings[i].type == Combined ? sampler : vk::Sampler{},
                             bindings[i].view, bindings[i].layout});
        }
        // A second loop, because the writes keep pointers into infos. Taking them while infos was
        // still growing could leave them dangling after a reallocation.
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < bindings.size(); ++i) {
            writes.push_back({.dstBinding = i,
                              .descriptorCount = 1,
                              .descriptorType = bindings[i].type,
                              .pImageInfo = &infos[i]});
        }
        // Push descriptors are recorded straight into the command buffer, so no descriptor pool or
        // set is allocated.
        const vk::DescriptorSetLayout set_layout =
            device
                .createDescriptorSetLayout(
                    {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                     .bindingCount = static_cast<u32>(layout_bindings.size()),
                     .pBindings = layout_bindings.data()})
                .value;
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, push_size};
        const vk::PipelineLayout layout = device
                                              .createPipelineLayout({.setLayoutCount = 1,
                                                                     .pSetLayouts = &set_layout,
                                                                     .pushConstantRangeCount = 1,
                                                                     .pPushConstantRanges = &range})
                                              .value;
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        const vk::Pipeline pipeline =
            device
                .createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                      .module = module,
                                                      .pName = "main"},
                                            .layout = layout})
                .value;
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, push_size, push);
        cmd.dispatch(1, 1, 1);
        // The pipeline objects below may not be destroyed while the device is still using them.
        scheduler.Finish();
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    std::vector<Rgba> Half(const TestImage& image) {
        return DownloadHalf(image.image.image, Size, Size, vk::ImageLayout::eGeneral);
    }

    // Null until the first RunPass creates it, then reused by later passes of the same test.
    vk::Sampler sampler{};
};

// Copied to the shader byte for byte, so the order and size of the members, 64 bytes in all, are
// part of the interface. The defaults describe a still camera: no jitter, and equal current and
// previous projections.
struct TaaPush {
    float jitter[2] = {};
    u32 reset_history = 0;
    // Not mere padding: the TAA test passes the variant bits here, starting at bit 8.
    u32 pad = 0;
    std::array<float, 4> proj{0.0f, 0.0f, 0.0f, 0.1f};
    std::array<float, 4> prev_proj{0.0f, 0.0f, 0.0f, 0.1f};
    std::array<float, 4> previous_z{0.0f, 0.0f, 1.0f, 0.0f};
};

// The tolerance grows with the expected value, as half precision gets coarser: for 4 and a base of
// 0.002 it is 0.01. Alpha is not compared, so callers check it themselves where it matters.
void ExpectNear(const Vec3& want, const Rgba& got, float tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(want[i], got[i], tolerance + std::abs(want[i]) * 2e-3f) << what << " ch " << i;
    }
}

TEST_F(TemporalPasses, TaaResolvesAgainstTheHistory) {
    const std::vector<Rgba> color = Picture(1, 2.0f);
    const std::vector<Rgba> history = Picture(2, 2.0f);
    std::vector<Rgba> history_sky = history;
    for (Rgba& t : history_sky) {
        t[3] = 1.0f;
    }
    const auto color_img = Input(vk::Format::eR32G32B32A32Sfloat, color, 4);
    // Depth 1 over the whole image is the sky that TaaStaticModel assumes.
    const auto depth_img = Input(vk::Format::eR32Sfloat, Flat({1.0f, 0, 0, 0}), 1);
    const auto history_img = Input(vk::Format::eR32G32B32A32Sfloat, history_sky, 4);

    struct Case {
        const char* name;
        bool reset;
        float motion_x;
        u32 variant;
    };
    const Case cases[] = {
        {"reset takes the current colour", true, 0.0f, 0},
        {"motion off the image takes no history", false, -100.0f, 0},
        {"history clamped to the neighbourhood", false, 0.0f, 0},
        {"blend of tonemapped values", false, 0.0f, 1},
        {"clip in YCoCg", false, 0.0f, 2},
        {"clip to the variance box", false, 0.0f, 2 | 4},
        {"filtered current colour", false, 0.0f, 8},
    };
    for (const Case& c : cases) {
        const auto motion_img =
            Input(vk::Format::eR32G32Sfloat, Flat({c.motion_x, 0.0f, 0.0f, 0.0f}), 2);
        const auto result = Output(vk::Format::eR16G16B16A16Sfloat);
        const auto next = Output(vk::Format::eR32G32B32A32Sfloat);
        const auto diagnostic = Output(vk::Format::eR16G16B16A16Sfloat);
        TaaPush push;
        push.reset_history = c.reset ? 1 : 0;
        // Variant 6, for example, arrives in the shader as 0x600.
        push.pad = c.variant << 8;
        const auto general = vk::ImageLayout::eGeneral;
        // The order of the list has to follow the binding numbers in the shader. The last two
        // outputs must be bound as well, though the test reads back just the first.
        RunPass(TAA_COMP,
                {{Combined, color_img->view, general},
                 {Combined, depth_img->view, general},
                 {Combined, motion_img->view, general},
                 {Combined, history_img->view, general},
                 {Storage, result->view, general},
                 {Storage, next->view, general},
                 {Storage, diagnostic->view, general}},
                &push, sizeof(push));
        const std::vector<Rgba> out = Half(*result);
        for (int y = 0; y < static_cast<int>(Size); ++y) {
            for (int x = 0; x < static_cast<int>(Size); ++x) {
                const Rgba& got = out[y * Size + x];
                const std::string where =
                    std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y);
                // When the history is rejected there is no blending, so the input has to come back
                // bit for bit and no tolerance is given.
                if (c.reset || c.motion_x != 0.0f) {
                    // The colour itself, exact in half precision.
                    const Rgba& want = At(color, x, y);
                    EXPECT_EQ(want[0], got[0]) << where;
                    EXPECT_EQ(want[1], got[1]) << where;
                    EXPECT_EQ(want[2], got[2]) << where;
                } else {
                    ExpectNear(TaaStaticModel(color, history_sky, x, y, c.variant), got, 2e-3f,
                               where);
                }
                EXPECT_EQ(1.0f, got[3]) << where;
            }
        }
    }
}

// The pictures reach 2, and 8 in the HDR case, so the scaling above one is exercised too. The
// three strengths share one picture, which leaves the amount as the sole difference between them.
TEST_F(TemporalPasses, SharpeningKeepsFlatAreasAndExtrapolatesAboveOne) {
    struct Case {
        const char* name;
        std::vector<Rgba> picture;
        float amount;
    };
    const Case cases[] = {
        {"flat HDR area", Flat({3.0f, 2.0f, 1.5f, 1.0f}), 2.0f},
        {"half strength", Picture(3, 1.0f), 0.5f},
        {"full strength", Picture(3, 1.0f), 1.0f},
        {"twice the difference", Picture(3, 1.0f), 2.0f},
        {"HDR colours", Picture(4, 4.0f), 2.0f},
        {"no sharpening", Picture(5, 1.0f), 0.0f},
    };
    for (const Case& c : cases) {
        const auto resolved = Input(vk::Format::eR32G32B32A32Sfloat, c.picture, 4);
        const auto result = Output(vk::Format::eR16G16B16A16Sfloat);
        const auto general = vk::ImageLayout::eGeneral;
        RunPass(TAA_SHARPEN_COMP,
                {{Storage, resolved->view, general}, {Storage, result->view, general}},
                &c.amount, sizeof(c.amount));
        const std::vector<Rgba> out = Half(*result);
        for (int y = 0; y < static_cast<int>(Size); ++y) {
            for (int x = 0; x < static_cast<int>(Size); ++x) {
                ExpectNear(SharpenModel(c.picture, x, y, c.amount), out[y * Size + x], 2e-3f,
                           std::string(c.name) + " at " + std::to_string(x) + "," +
                               std::to_string(y));
            }
        }
    }
}

// The expected values are the change divided by the larger of the two: 0.1 / 0.2 = 0.5. Scaled by
// 4 that is 2, capped at 0.9. From 0.1 to 0.11 it is about 0.09, under the threshold of 0.2, so
// the mask stays 0.
TEST_F(TemporalPasses, ReactiveMaskFollowsTheRelativeChange) {
    struct Case {
        const char* name;
        float before;
        float after;
        std::array<float, 3> push; // scale, max_value, threshold
        float want;
    };
    const Case cases[] = {
        {"0.1 to 0.2 is half", 0.1f, 0.2f, {1.0f, 0.9f, 0.2f}, 0.5f},
        {"scaled past the maximum", 0.1f, 0.2f, {4.0f, 0.9f, 0.2f}, 0.9f},
        {"below the threshold", 0.1f, 0.11f, {1.0f, 0.9f, 0.2f}, 0.0f},
        {"darker counts the same", 0.2f, 0.1f, {1.0f, 0.9f, 0.2f}, 0.5f},
    };
    for (const Case& c : cases) {
        // Green is the same in both images, so red alone carries the change.
        const auto opaque = HalfInput(Flat({c.before, c.before * 0.5f, 0.0f, 1.0f}));
        const auto scene = HalfInput(Flat({c.after, c.before * 0.5f, 0.0f, 1.0f}));
        auto mask = Output(vk::Format::eR8Unorm);
        const auto general = vk::ImageLayout::eGeneral;
        RunPass(UPSCALE_REACTIVE_COMP,
                {{Storage, opaque->view, general},
                 {Storage, scene->view, general},
                 {Storage, mask->view, general}},
                c.push.data(), sizeof(c.push));
        const std::vector<u8> bytes = Download(mask->image.image, Size, Size, 1, general);
        for (const u8 value : bytes) {
            // Half a step of the 8-bit mask, about 0.002, plus a margin for inputs such as 0.1
            // that half precision cannot hold exactly.
            EXPECT_NEAR(c.want, value / 255.0f, 0.5f / 255.0f + 1e-3f) << c.name;
        }
    }
}

TEST_F(TemporalPasses, MergeKeepsTheSceneAlpha) {
    // The two pictures differ in alpha, 0.25 against 0.75, so the result shows which image its
    // alpha came from.
    const std::vector<Rgba> upscaled = Picture(6, 1.0f, 0.25f);
    const std::vector<Rgba> scene_texels = Picture(7, 1.0f, 0.75f);
    struct Case {
        u32 mode;
    };
    for (const Case c : {Case{0}, Case{1}, Case{2}}) {
        const auto up = HalfInput(upscaled);
        // The pass writes its result into the scene image, so each mode needs a fresh copy.
        const auto scene = HalfInput(scene_texels);
        auto mask = Output(vk::Format::eR8Unorm);
        // Fills the mask with a known value, since Output leaves its contents undefined. The
        // transition after the clear separates it from the shader's read.
        const auto clear_mask = [&] {
            const vk::ClearColorValue half{std::array{0.5f, 0.0f, 0.0f, 0.0f}};
            scheduler.CommandBuffer().clearColorImage(
                mask->image.image, vk::ImageLayout::eGeneral, half,
                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            Transition(mask->image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        };
        clear_mask();
        const auto motion = Input(vk::Format::eR32G32Sfloat, Flat({4.0f, -16.0f, 0.0f, 0.0f}), 2);
        const auto general = vk::ImageLayout::eGeneral;
        RunPass(UPSCALE_MERGE_COMP,
                {{Storage, up->view, general},
                 {Storage, scene->view, general},
                 {Storage, mask->view, general},
                 {Sampled, motion->view, general},
                 {Sampled, motion->view, general}},
                &c.mode, sizeof(c.mode));
        const std::vector<Rgba> out = Half(*scene);
        // 0.5 falls between two 8-bit steps, at 127.5. The expected value takes the upper one,
        // 128.
        const float mask_value = 128.0f / 255.0f;
        for (u32 i = 0; i < Size * Size; ++i) {
            const Vec3 color = Rgb(upscaled[i]);
            // Mode 0 expects the upscaled colour unchanged.
            Vec3 want = color;
            if (c.mode == 1) {
                // Mode 1 blends a quarter of the colour towards red 4 by the mask. White gives
                // about 2.13 in red and 0.12 in green and blue.
                want = Mix(Map(color, [](float v) { return v * 0.25f; }), {4.0f, 0.0f, 0.0f},
                           mask_value);
            } else if (c.mode == 2) {
                // Mode 2 shows a dimmed grey picture under fixed red and green offsets. White has
                // a luma of 1, dimmed to 0.3, and so gives (0.8, 1.3, 0.3).
                const float luma =
                    Dot(Map(color, [](float v) { return std::min(v, 1.0f); }), {0.3f, 0.6f, 0.1f}) *
                    0.3f;
                want = {luma + 0.5f, luma + 1.0f, luma};
            }
            ExpectNear(want, out[i], 2e-3f, "mode " + std::to_string(c.mode));
            // 0.75 is exact in half precision, so the scene's alpha has to survive without any
            // error.
            EXPECT_EQ(0.75f, out[i][3]) << "mode " << c.mode;
        }
    }
}

} // namespace
