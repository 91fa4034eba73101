/*
 * Checks FsrPass on a real device, in its compute and fragment forms, in two ways. Some tests only
 * record commands and compare the counted draws, dispatches, barriers and push constants with
 * tables; others upload a picture, run the pass, read the result back and hold it against the CPU
 * model or the other form. FsrFixture owns the pass under test, whose slots advance with each
 * Render that does work, so the tests follow that rotation to find the images used. FsrSync reads
 * the validation layer's messages to check ordering between frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "fsr_model.h"
#include "host_pass_fixture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"

namespace HostPassTest {
namespace {

using Vulkan::HostPasses::EasuConstants;
using Vulkan::HostPasses::FsrConstants;
using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;
using Usage = vk::ImageUsageFlagBits;
using Layout = vk::ImageLayout;

constexpr vk::Format Float4 = vk::Format::eR32G32B32A32Sfloat;
// Half precision through a dozen taps.
constexpr float Tolerance = 6e-3f;

// Copies no more than the smaller of the two sizes, so a push of the wrong length fails the
// expectation without reading or writing out of bounds.
FsrConstants PushedConstants(const std::vector<u8>& bytes) {
    FsrConstants constants;
    EXPECT_EQ(bytes.size(), sizeof(constants));
    std::memcpy(&constants, bytes.data(), std::min(bytes.size(), sizeof(constants)));
    return constants;
}

// Calls texel row by row, in the order Picture::At indexes. The order also matters for callbacks
// with state: Smooth draws noise from one generator, so another order would give another picture
// for the same seed.
Picture MakePicture(u32 width, u32 height, auto&& texel) {
    Picture picture{width, height, {}};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            picture.texels.push_back(texel(x, y));
        }
    }
    return picture;
}

// Smooth colour waves with some noise, in 0..1.
Picture Smooth(u32 width, u32 height, u32 seed) {
    std::mt19937 rng{seed};
    std::uniform_real_distribution<float> noise{-0.05f, 0.05f};
    return MakePicture(width, height, [&](u32 x, u32 y) {
        const float fx = float(x), fy = float(y);
        return Rgba{std::clamp(0.5f + 0.4f * std::sin(fx * 0.7f + fy * 0.3f) + noise(rng), 0.0f,
                               1.0f),
                    std::clamp(0.5f + 0.4f * std::cos(fx * 0.2f - fy * 0.9f) + noise(rng), 0.0f,
                               1.0f),
                    std::clamp(0.3f + 0.02f * fx + noise(rng), 0.0f, 1.0f), 1.0f};
    });
}

// The diagonal form is bright where x + y reaches half the width, so a 24x24 picture has a dark
// triangle in its top left corner, with legs of 12 texels.
Picture Step(u32 width, u32 height, float dark, float bright, bool diagonal) {
    return MakePicture(width, height, [&](u32 x, u32 y) {
        const bool right = diagonal ? x + y >= width / 2 : x >= width / 2;
        const float v = right ? bright : dark;
        return Rgba{v, v, v, 1.0f};
    });
}

// Every pixel within the tolerance, or, for large pictures, all but a small share of them: in
// half precision a few pixels of a noisy picture sit where the edge analysis tips over.
void ExpectNear(const Picture& expected, const std::vector<Rgba>& got, float tolerance,
                const char* what, double outlier_share = 0.0) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The sizes must match
    // before the loop indexes both lists.
    ASSERT_EQ(expected.texels.size(), got.size());
    float worst = 0.0f;
    u32 worst_at = 0;
    u32 outliers = 0;
    for (u32 i = 0; i < got.size(); ++i) {
        // Collected per pixel, so a texel with three bad channels counts as one outlier.
        bool outlier = false;
        for (u32 c = 0; c < 3; ++c) {
            const float error = std::fabs(expected.texels[i][c] - got[i][c]);
            outlier |= error > tolerance;
            if (error > worst) {
                worst = error;
                worst_at = i;
            }
        }
        outliers += outlier ? 1 : 0;
        ASSERT_EQ(got[i][3], 1.0f) << what;
    }
    const auto where = [&] {
        return testing::Message() << what << ": worst " << worst << " at pixel "
                                  << worst_at % expected.width << ","
                                  << worst_at / expected.width << ", " << outliers
                                  << " pixels beyond " << tolerance;
    };
    // With a share of 0 not one outlier is accepted. With 0.002, a 61x37 picture has 2257 pixels
    // and may have 4 outliers, but even those must stay within 0.1, so a few badly wrong pixels
    // still fail.
    EXPECT_LE(outliers, outlier_share * double(got.size())) << where();
    EXPECT_LE(worst, outlier_share > 0.0 ? 0.1f : tolerance) << where();
}

using Stage = FsrPass::Stage;

// Every test of the pass runs in both of its forms.
struct FsrFixture : HostPassFixture, testing::WithParamInterface<Stage> {
    // The pass gets two slots, which the tests rely on when they compute slot numbers modulo 2.
    // The base fixture must be set up first, since it provides the instance that Create uses.
    void SetUp() override {
        HostPassFixture::SetUp();
        ASSERT_TRUE(FsrPass::IsSupported(instance));
        pass.Create(instance.GetDevice(), instance.GetAllocator(), 2, true, GetParam());
    }

    // Runs a pass over the picture on the GPU; returns the output texels.
    std::vector<Rgba> Run(FsrPass& with, const Picture& input, vk::Extent2D output,
                          FsrPass::Settings settings, bool hdr = false) {
        TestImage image{instance, Float4, input.width, input.height, Usage::eSampled};
        Upload(image, input.texels);
        const vk::ImageView view = with.Render(scheduler.CommandBuffer(), image.view,
                                               image.Extent(), output, settings, hdr);
        // A pass-through returns the input view, so this catches settings and sizes for which the
        // pass did nothing. The loop below then finds the slot by its output view, because Render
        // returns no slot number.
        EXPECT_NE(view, image.view);
        const FsrPass::Img* img = nullptr;
        for (const FsrPass::Img& slot : with.Images()) {
            img = slot.output_image_view == view ? &slot : img;
        }
        if (img == nullptr) {
            ADD_FAILURE() << "not a slot's output view";
            return {};
        }
        return DownloadHalf(img->output_image.image, output.width, output.height,
                            Layout::eShaderReadOnlyOptimal);
    }
    std::vector<Rgba> Run(const Picture& input, vk::Extent2D output, FsrPass::Settings settings,
                          bool hdr = false) {
        return Run(pass, input, output, settings, hdr);
    }

    // A view's texels, drawn through the post-processing pass's HDR pass-through (for images
    // that cannot be copied).
    std::vector<Rgba> ReadView(vk::ImageView view, u32 width, u32 height) {
        PostProcessingPass copy;
        copy.Create(instance.GetDevice(), Float4);
        TestImage target{instance, Float4, width, height, Usage::eColorAttachment};
        Vulkan::Frame frame{.width = width, .height = height, .image = target.image.image,
                            .image_view = target.view, .format = Float4};
        // Render draws into the frame as a colour attachment, so the new image must be in that
        // layout first. The download below names eGeneral, the layout the frame is in after
        // Render.
        Transition(frame.image, Layout::eUndefined, Layout::eColorAttachmentOptimal);
        copy.Render(scheduler.CommandBuffer(), view, {width, height}, frame, {.hdr = 1});
        const std::vector<u8> bytes =
            Download(frame.image, width, height, sizeof(Rgba), Layout::eGeneral);
        std::vector<Rgba> texels(u64{width} * height);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    // Keeps its slot rotation across the calls of one test; SetUp makes it anew for the next test.
    FsrPass pass;
};

// Recording without submitting: the command buffer is dropped afterwards.
struct Recording {
    explicit Recording(vk::Device device_) : device{device_} {
        const auto family = VulkanTest::Device().GetQueueFamilyIndex();
        pool = device.createCommandPool({.queueFamilyIndex = family}).value;
        vk::CommandBuffer buffer;
        const vk::CommandBufferAllocateInfo info{
            .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary,
            .commandBufferCount = 1};
        EXPECT_EQ(device.allocateCommandBuffers(&info, &buffer), vk::Result::eSuccess);
        cmdbuf = buffer;
        EXPECT_EQ(cmdbuf.begin(vk::CommandBufferBeginInfo{}), vk::Result::eSuccess);
    }
    // Destroying the pool also frees the command buffer. No wait is needed, as nothing recorded
    // here was ever submitted.
    ~Recording() {
        (void)cmdbuf.end();
        device.destroyCommandPool(pool);
    }

    vk::Device device;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
};

// The sizes given to Render are those of the table, not of the 16x16 input image. That works
// because the commands are recorded and dropped, so no shader ever reads the image at those sizes.
TEST_P(FsrFixture, RunsOnlyWhenItCanUpscaleOrSharpen) {
    TestImage input{instance, Float4, 16, 16, Usage::eSampled};
    Upload(input, std::vector<Rgba>(256, Rgba{0.5f, 0.5f, 0.5f, 1.0f}));
    struct Case {
        vk::Extent2D in, out;
        bool upscale, sharpen;
        u32 dispatches; // 0: passed through
        u32 groups_x, groups_y;
    };
    // Group counts are the output size divided by 16, rounded up: 1920 / 16 = 120 and 1080 / 16 =
    // 67.5, so 68. At equal sizes sharpening alone makes both passes run, even with upscaling off.
    // Nothing runs when the output is smaller, when only one side grows, or when a larger output
    // is asked for with upscaling off.
    const Case cases[] = {
        {{1280, 720}, {1920, 1080}, true, false, 1, 120, 68},
        {{1920, 1080}, {3840, 2160}, true, false, 1, 240, 135},
        {{683, 384}, {1366, 768}, true, false, 1, 86, 48},
        {{1920, 1080}, {1920, 1080}, true, true, 2, 120, 68},
        {{1920, 1080}, {1920, 1080}, false, true, 2, 120, 68},
        {{1280, 720}, {1920, 1080}, true, true, 2, 120, 68},
        {{1920, 1080}, {1920, 1080}, true, false, 0, 0, 0},
        {{1920, 1080}, {1280, 720}, true, true, 0, 0, 0},
        {{1280, 1080}, {1920, 1080}, true, true, 0, 0, 0},
        {{1920, 720}, {1920, 1080}, true, true, 0, 0, 0},
        {{1280, 720}, {1920, 1080}, false, true, 0, 0, 0},
        {{1280, 720}, {1920, 1080}, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.width << "x" << c.in.height << " -> "
                                        << c.out.width << "x" << c.out.height << " upscale "
                                        << c.upscale << " sharpen " << c.sharpen);
        // Read before Render, which moves the rotation on when it does work.
        const u32 next = pass.NextImage();
        Recording recording{instance.GetDevice()};
        CommandCounter counter;
        const vk::ImageView view =
            pass.Render(recording.cmdbuf, input.view, c.in, c.out,
                        {.enable = c.upscale, .use_rcas = c.sharpen, .rcas_attenuation = 0.25f},
                        false);
        const RecordedCommands& commands = counter.Commands();
        // A pass-through must leave no trace: the caller gets its own view back, nothing is
        // recorded and no slot is used up.
        if (c.dispatches == 0) {
            EXPECT_EQ(view, input.view);
            EXPECT_EQ(commands.Total(), 0u);
            EXPECT_EQ(pass.NextImage(), next);
            continue;
        }
        EXPECT_EQ(view, pass.Images()[next].output_image_view);
        EXPECT_EQ(pass.NextImage(), (next + 1) % 2);
        if (GetParam() == Stage::Fragment) {
            // One full-screen triangle per pass.
            EXPECT_TRUE(commands.dispatches.empty());
            EXPECT_EQ(commands.draws, c.dispatches);
        } else {
            EXPECT_EQ(commands.draws, 0u);
            ASSERT_EQ(commands.dispatches.size(), c.dispatches);
        }
        // The fragment form has no dispatches, so this loop checks group counts for the compute
        // form only.
        for (const auto& groups : commands.dispatches) {
            EXPECT_EQ(groups, (std::array<u32, 3>{c.groups_x, c.groups_y, 1}));
        }
        // A before EASU, B before RCAS, C at the end.
        EXPECT_EQ(commands.barriers, c.dispatches + 1);
        // Stops the test before the indexing below if there are fewer pushes than passes.
        ASSERT_EQ(commands.pushes.size(), c.dispatches);
        EXPECT_EQ(PushedConstants(commands.pushes[0]).const0,
                  EasuConstants(c.in.width, c.in.height, c.out.width, c.out.height, false).const0);
        if (c.dispatches == 2) {
            // These words belong to the attenuation of 0.25 passed to Render above; another
            // setting there needs other words here.
            EXPECT_EQ(PushedConstants(commands.pushes[1]).const0,
                      (std::array<u32, 4>{0x3F5744FD, 0x3ABA3ABA, 0, 0}));
            EXPECT_NE(commands.pipelines[0], commands.pipelines[1]);
        }
    }
}

TEST_P(FsrFixture, WithoutHalfPrecisionEveryFramePassesThrough) {
    (void)TakeLayerOutput();
    // The fourth argument of Create turns the pass off here. The layer output is drained just
    // before, so the message searched for must come from this Create. Growing from 16 to 32 would
    // otherwise make the pass run, and no slots exist at all afterwards.
    FsrPass refused;
    refused.Create(instance.GetDevice(), instance.GetAllocator(), 2, false);
    EXPECT_NE(TakeLayerOutput().find("FSR 1 needs 16-bit floats and integers in shaders, which "
                                     "this device lacks; upscaling and sharpening are off"),
              std::string::npos);
    TestImage input{instance, Float4, 16, 16, Usage::eSampled};
    Recording recording{instance.GetDevice()};
    CommandCounter counter;
    EXPECT_EQ(refused.Render(recording.cmdbuf, input.view, {16, 16}, {32, 32}, {}, false),
              input.view);
    EXPECT_EQ(counter.Commands().Total(), 0u);
    EXPECT_TRUE(refused.Images().empty());
}

TEST_P(FsrFixture, SlotsRotateAndAreRemadeAtTheirNextUseAfterAResize) {
    TestImage input{instance, Float4, 16, 16, Usage::eSampled};
    Upload(input, std::vector<Rgba>(256, Rgba{0.5f, 0.5f, 0.5f, 1.0f}));
    // Creation order is part of the check: the counter's list is compared as a whole, with both
    // images before both views.
    const auto names = [](u32 slot) {
        const std::string n = std::to_string(slot);
        return std::vector<std::string>{"FSR Intermediary Image #" + n, "FSR Output Image #" + n,
                                        "FSR Intermediary ImageView #" + n,
                                        "FSR Output ImageView #" + n};
    };
    const auto width_of = [&](u32 slot) {
        return pass.Images()[slot].output_image.create_info.extent.width;
    };
    struct Step {
        u32 out;             // output width and height
        u32 slot;            // the slot used
        bool remade;         // its images are made anew
    };
    // Two slots take turns, so a new size costs one remake per slot. At 32, slots 0 and 1 are made
    // and slot 0 is then reused; at 48, slot 1 comes next and is remade, then slot 0, and only
    // then is slot 1 reused.
    const Step steps[] = {{32, 0, true}, {32, 1, true}, {32, 0, false},
                          {48, 1, true}, {48, 0, true}, {48, 1, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "output " << step.out << " slot " << step.slot);
        Recording recording{instance.GetDevice()};
        CommandCounter counter;
        // A pass-through in between leaves the rotation alone.
        EXPECT_EQ(pass.Render(recording.cmdbuf, input.view, {16, 16}, {16, 16},
                              {.enable = true, .use_rcas = false}, false),
                  input.view);
        const vk::ImageView view = pass.Render(recording.cmdbuf, input.view, {16, 16},
                                               {step.out, step.out}, {}, false);
        EXPECT_EQ(view, pass.Images()[step.slot].output_image_view);
        EXPECT_EQ(counter.Commands().names,
                  step.remade ? names(step.slot) : std::vector<std::string>{});
        EXPECT_EQ(width_of(step.slot), step.out);
        EXPECT_EQ(pass.OutputSize(), (vk::Extent2D{step.out, step.out}));
        if (step.out == 48 && step.slot == 1 && step.remade) {
            // The other slot keeps its old images until its turn.
            EXPECT_EQ(width_of(0), 32u);
            EXPECT_TRUE(pass.Images()[0].dirty);
        }
    }
}

// In a flat picture both filters return their input, so squaring is the only thing that can change
// a value. Red 0.5 must come out as 0.25; squared in both passes it would be 0.0625. Equal sizes
// are used to make two passes run, and 24x24 to run EASU alone.
TEST_P(FsrFixture, HdrSquaresOnceInTheLastPassThatRuns) {
    struct Case {
        bool sharpen;
        bool hdr;
        std::vector<u32> samples; // Sample.x per dispatch
    };
    const Case cases[] = {
        {false, true, {1}}, {true, true, {0, 1}}, {false, false, {0}}, {true, false, {0, 0}}};
    const Picture flat = MakePicture(16, 16, [](u32, u32) { return Rgba{0.5f, 0.25f, 0.75f, 1}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sharpen " << c.sharpen << " hdr " << c.hdr);
        std::vector<Rgba> out;
        std::vector<u32> samples;
        {
            CommandCounter counter;
            out = Run(flat, c.sharpen ? vk::Extent2D{16, 16} : vk::Extent2D{24, 24},
                      {.enable = true, .use_rcas = c.sharpen}, c.hdr);
            for (const auto& push : counter.Commands().pushes) {
                samples.push_back(PushedConstants(push).sample[0]);
            }
        }
        EXPECT_EQ(samples, c.samples);
        // Stands for one squaring with HDR on and for an unchanged value with it off.
        const float power = c.hdr ? 2.0f : 1.0f;
        for (const Rgba& texel : out) {
            EXPECT_NEAR(texel[0], std::pow(0.5f, power), 1e-3f);
            EXPECT_NEAR(texel[1], std::pow(0.25f, power), 1e-3f);
            EXPECT_NEAR(texel[2], std::pow(0.75f, power), 1e-3f);
        }
    }
}

// The sizes mix uneven factors, such as 40 to 67, with an exact 2x, so sample positions fall at
// many different fractions between texels.
TEST_P(FsrFixture, EasuFollowsTheModelAndStaysInItsNearestTexels) {
    struct Case {
        const char* name;
        Picture input;
        vk::Extent2D out;
    };
    const Case cases[] = {
        {"smooth", Smooth(40, 24, 1), {67, 41}},
        {"smooth 2x", Smooth(24, 20, 2), {48, 40}},
        {"flat", MakePicture(20, 20, [](u32, u32) { return Rgba{0.3f, 0.6f, 0.9f, 1}; }),
         {37, 29}},
        {"vertical edge", Step(24, 16, 0.1f, 0.9f, false), {50, 35}},
        {"diagonal edge", Step(24, 24, 0.2f, 0.8f, true), {53, 53}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgba> out = Run(c.input, c.out, {.enable = true, .use_rcas = false});
        ExpectNear(EasuModel(c.input, c.out.width, c.out.height), out, Tolerance, c.name);
        // The range check allows 1e-3 where the comparison above allows 6e-3. A pixel may thus be
        // close enough to the model and still fail for overshooting its four nearest texels.
        for (u32 y = 0; y < c.out.height; ++y) {
            for (u32 x = 0; x < c.out.width; ++x) {
                const EasuPixel model = EasuModel(c.input, c.out.width, c.out.height, x, y);
                const Rgba& got = out[y * c.out.width + x];
                for (u32 ch = 0; ch < 3; ++ch) {
                    // Half-precision rounding only.
                    ASSERT_GE(got[ch], model.lo[ch] - 1e-3f) << x << "," << y;
                    ASSERT_LE(got[ch], model.hi[ch] + 1e-3f) << x << "," << y;
                }
            }
        }
    }
}

// The width leaves a partial tile: 85 groups of 16 cover 1360 pixels, and the 86th column covers
// the last 6. The height of 768 is exactly 48 groups.
TEST_P(FsrFixture, PartialTilesAtTheRightAndBottomComeOutRight) {
    const Picture input = Smooth(683, 384, 3);
    const std::vector<Rgba> out = Run(input, {1366, 768}, {.enable = true, .use_rcas = false});
    // A share of 0.002 of 1366 * 768 pixels lets at most 2098 of them pass the tolerance.
    ExpectNear(EasuModel(input, 1366, 768), out, Tolerance, "1366x768", 0.002);
}

TEST_P(FsrFixture, RcasFollowsTheModelWithinTheDisplayRange) {
    struct Case {
        const char* name;
        Picture input;
        float attenuation;
    };
    const Case cases[] = {
        {"smooth", Smooth(48, 40, 4), 0.25f},
        {"smooth strongest", Smooth(37, 21, 5), 0.0f},
        {"hard edge", Step(32, 32, 0.0f, 1.0f, true), 0.0f},
        {"soft edge", MakePicture(32, 8, [](u32 x, u32) {
             // Rises from 0.2 at x = 14 to 0.8 at x = 18, with 0.5 at x = 16. Staying away from 0
             // and 1 leaves RCAS room to sharpen, whereas in the hard edge any cross that touches
             // 0 or 1 gets a lobe of 0.
             const float v = std::clamp((float(x) - 14.0f) / 4.0f, 0.0f, 1.0f) * 0.6f + 0.2f;
             return Rgba{v, v, v, 1};
         }), 0.0f},
        {"flat", MakePicture(16, 16, [](u32, u32) { return Rgba{0.4f, 0.4f, 0.4f, 1}; }), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vk::Extent2D size{c.input.width, c.input.height};
        const std::vector<Rgba> out =
            Run(c.input, size, {.enable = true, .use_rcas = true, .rcas_attenuation = c.attenuation});
        // RCAS reads what EASU left at a scale of 1.
        const FsrPass::Img& img = pass.Images()[(pass.NextImage() + 1) % 2];
        const Picture easu{size.width, size.height,
                           ReadView(img.intermediary_image_view, size.width, size.height)};
        // The model starts from the intermediary image and not from the input, so differences in
        // EASU cannot be mistaken for errors in RCAS.
        ExpectNear(RcasModel(easu, c.attenuation), out, Tolerance, c.name);
        for (const Rgba& texel : out) {
            for (u32 ch = 0; ch < 3; ++ch) {
                ASSERT_GE(texel[ch], 0.0f);
                ASSERT_LE(texel[ch], 1.0f);
            }
        }
    }
}

TEST_P(FsrFixture, LowerAttenuationSharpensMore) {
    // Rises by 0.0625 per texel from 0.25 at x = 12 to 0.75 at x = 20. In the flat parts and the
    // straight middle the four neighbours average to the centre, which RCAS then leaves as it is,
    // so the change comes from the two ends of the ramp.
    const Picture soft = MakePicture(32, 8, [](u32 x, u32) {
        const float v = std::clamp((float(x) - 12.0f) / 8.0f, 0.0f, 1.0f) * 0.5f + 0.25f;
        return Rgba{v, v, v, 1};
    });
    const auto change = [&](float attenuation) {
        const std::vector<Rgba> out =
            Run(soft, {32, 8}, {.enable = false, .use_rcas = true, .rcas_attenuation = attenuation});
        float total = 0.0f;
        for (u32 i = 0; i < out.size(); ++i) {
            // Red alone is enough, as the picture is grey.
            total += std::fabs(out[i][0] - soft.texels[i][0]);
        }
        return total;
    };
    // The model's sharpness for these is 1, about 0.84 and 0.25, which gives the expected order.
    // The last check makes sure that even the weakest setting still changes the picture.
    const float strongest = change(0.0f);
    const float start = change(0.25f);
    const float weak = change(2.0f);
    EXPECT_GT(strongest, start);
    EXPECT_GT(start, weak);
    EXPECT_GT(weak, 0.0f);
}

// ctest runs this once more with VELMORA_VK_MARKERS=1.
TEST_P(FsrFixture, HostMarkersLabelEachPassWhenOn) {
    const char* value = std::getenv("VELMORA_VK_MARKERS");
    // An unset variable, or one that does not begin with 1, means no labels; both checks below
    // then expect 0.
    const u32 expected = value != nullptr && value[0] == '1' ? 1 : 0;
    PostProcessingPass pp;
    pp.Create(instance.GetDevice(), Float4);
    TestImage input{instance, Float4, 16, 16, Usage::eSampled};
    Upload(input, std::vector<Rgba>(256, Rgba{0.5f, 0.5f, 0.5f, 1.0f}));
    TestImage target{instance, Float4, 32, 32, Usage::eColorAttachment};
    Vulkan::Frame frame{.width = 32, .height = 32, .image = target.image.image,
                        .image_view = target.view, .format = Float4};
    Transition(frame.image, Layout::eUndefined, Layout::eColorAttachmentOptimal);
    CommandCounter counter;
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageView view = pass.Render(cmdbuf, input.view, {16, 16}, {32, 32}, {}, false);
    EXPECT_EQ(counter.Commands().labels, expected);
    pp.Render(cmdbuf, view, {32, 32}, frame, {});
    // The counter runs on from the first check, so this is one label from the FSR pass plus one
    // from post-processing.
    EXPECT_EQ(counter.Commands().labels, 2 * expected);
    // The commands went into the scheduler's own buffer and use images local to this test, so they
    // must finish before those are destroyed.
    scheduler.Finish();
}

bool HasHazard(const std::string& text) {
    return text.find("SYNC-HAZARD") != std::string::npos;
}

// Frames queued 0: the next frame's passes may start while the last frame's post-processing
// still reads the slot. Only meaningful with synchronisation validation on.
struct FsrSync : FsrFixture {};

// Skipped without the layer settings, because the first half expects a hazard to be reported and
// would fail if nothing were looking for one.
TEST_P(FsrSync, ReusedSlotWaitsForThePostProcessingRead) {
    if (std::getenv("VK_LAYER_SETTINGS_PATH") == nullptr) {
        GTEST_SKIP() << "synchronisation validation is off";
    }
    // With a single slot each frame writes the image that the frame before it sampled, which is
    // the conflict this test needs.
    FsrPass one_slot;
    one_slot.Create(instance.GetDevice(), instance.GetAllocator(), 1, true, GetParam());
    PostProcessingPass pp;
    pp.Create(instance.GetDevice(), Float4);
    TestImage input{instance, Float4, 16, 16, Usage::eSampled};
    Upload(input, Smooth(16, 16, 6).texels);
    TestImage target{instance, Float4, 32, 32, Usage::eColorAttachment};
    Vulkan::Frame frame{.width = 32, .height = 32, .image = target.image.image,
                        .image_view = target.view, .format = Float4};
    Transition(frame.image, Layout::eUndefined, Layout::eColorAttachmentOptimal);
    // Setup work is finished and its messages dropped, so later checks see only what the frames
    // below cause.
    scheduler.Finish();
    (void)TakeLayerOutput();

    // Records one whole frame without submitting it. Nothing waits between calls, so only barriers
    // keep one frame's read apart from the next frame's write.
    const auto prepare = [&](bool sharpen) {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::ImageView view = one_slot.Render(cmdbuf, input.view, {16, 16}, {32, 32},
                                                   {.enable = true, .use_rcas = sharpen}, false);
        pp.Render(cmdbuf, view, {32, 32}, frame, {});
        // Back to an attachment for the next frame, ordering nothing but the attachment.
        const vk::ImageMemoryBarrier2 attachment{
            .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .oldLayout = Layout::eGeneral,
            .newLayout = Layout::eColorAttachmentOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = frame.image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        // Had this barrier included the fragment shader in its source stages, it would also order
        // the post-processing read, and a gap in the pass's own barriers could go unseen.
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &attachment});
    };

    // The source scope of compute alone misses the fragment shader's read.
    prepare(false);
    // Shows first that the layer does report this conflict. Changing the layout counts as a write
    // to the image, and it has to wait for the fragment shader's read; a source of compute alone
    // does not wait for it. Without this step, silence in the second half would prove little.
    const vk::ImageMemoryBarrier2 compute_only{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderRead,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .oldLayout = Layout::eUndefined,
        .newLayout = Layout::eGeneral,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = one_slot.Images()[0].output_image.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    scheduler.CommandBuffer().pipelineBarrier2(
        {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &compute_only});
    // Puts the image back into the layout in which the pass leaves its output, before the frames
    // below use the slot again.
    Transition(one_slot.Images()[0].output_image.image, Layout::eGeneral,
               Layout::eShaderReadOnlyOptimal);
    scheduler.Finish();
    // Taking the output also empties it, so the expected hazard is not counted against the frames
    // that follow.
    EXPECT_TRUE(HasHazard(TakeLayerOutput()));

    // The pass's own barriers, frame after frame on one slot, upscaling and sharpening.
    for (const bool sharpen : {false, true, true, false}) {
        // The order covers the changes from upscaling alone to sharpening and back, and two
        // sharpened frames in a row.
        prepare(sharpen);
    }
    scheduler.Finish();
    const std::string out = TakeLayerOutput();
    EXPECT_FALSE(HasHazard(out)) << out;
}

// The fragment form is there for speed only: it gives the compute form's picture.
TEST_P(FsrFixture, TheOtherFormGivesTheSamePicture) {
    // Always the form that the fixture's own pass does not have, so across both parameters each
    // form serves once as the reference.
    FsrPass other;
    other.Create(instance.GetDevice(), instance.GetAllocator(), 2, true,
                 GetParam() == Stage::Fragment ? Stage::Compute : Stage::Fragment);
    struct Case {
        const char* name;
        Picture input;
        vk::Extent2D out;
        FsrPass::Settings settings;
        bool hdr;
    };
    // Upscaling is left at its default, which has to be on for the cases with a larger output;
    // otherwise the pass would hand back its input and Run would report a failure.
    const Case cases[] = {
        {"sharpen noisy", Smooth(61, 37, 7), {61, 37}, {.use_rcas = true}, false},
        {"sharpen edge hdr", Step(40, 24, 0.05f, 0.95f, true), {40, 24},
         {.use_rcas = true, .rcas_attenuation = 0.0f}, true},
        {"upscale", Smooth(40, 24, 8), {67, 41}, {.use_rcas = false}, false},
        {"upscale and sharpen", Smooth(33, 20, 9), {50, 31}, {.use_rcas = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgba> reference = Run(other, c.input, c.out, c.settings, c.hdr);
        const std::vector<Rgba> out = Run(c.input, c.out, c.settings, c.hdr);
        // The other form's texels take the place of the model here. In the 40x24 case the share of
        // 0.002 allows a single outlier among 960 pixels.
        ExpectNear({c.out.width, c.out.height, reference}, out, Tolerance, c.name, 0.002);
    }
}

// The function supplies readable test name endings; they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stages, FsrFixture, testing::Values(Stage::Compute, Stage::Fragment),
                         [](const testing::TestParamInfo<Stage>& info) {
                             return info.param == Stage::Fragment ? "Fragment" : "Compute";
                         });
// FsrSync is a suite of its own, so it needs its own instantiation even though the values are the
// same.
INSTANTIATE_TEST_SUITE_P(Stages, FsrSync, testing::Values(Stage::Compute, Stage::Fragment),
                         [](const testing::TestParamInfo<Stage>& info) {
                             return info.param == Stage::Fragment ? "Fragment" : "Compute";
                         });

} // namespace
} // namespace HostPassTest
