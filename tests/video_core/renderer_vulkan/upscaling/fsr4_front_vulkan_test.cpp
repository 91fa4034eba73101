#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "gpu/fsr/fsr4_vk_backend.h"
#include "gpu/shim/settings.h"
#include "tests/video_core/renderer_vulkan/upscaling/fsr4_assets.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"

namespace {

namespace fs = std::filesystem;
using Fsr4Test::Gpu;
using Fsr4Test::ModelDir;
using Fsr4Test::ReplayDir;
using Vulkan::Fsr4Upscaler;

size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// The front over the shared device, its own scheduler and one set of frame images.
struct Front {
    Gpu gpu;
    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
    Fsr4Test::ReplayFrame images;
    std::unique_ptr<Fsr4Upscaler> front;

    Front(s32 upscaler, bool override_gate, u32 render = 32, u32 output = 64)
        : images{gpu, render, render, output, output} {
        VelmoraSettings::Get()->upscaler.store(upscaler);
        Fsr4::SetFeatureGateOverrideForTests(override_gate);
        front = std::make_unique<Fsr4Upscaler>(VulkanTest::Device(), scheduler);
    }
    ~Front() {
        front.reset();
        scheduler.Finish();
        Fsr4::SetFeatureGateOverrideForTests(false);
        VelmoraSettings::Get()->upscaler.store(0);
    }

    Fsr4Upscaler::Frame Frame(s32 quality = 1) const {
        Fsr4Upscaler::Frame f{};
        const auto image = [](const Fsr4Test::Image& i) {
            return Fsr4Upscaler::Image{i.image, i.view, i.width, i.height};
        };
        f.color = image(images.color);
        f.depth = image(images.depth);
        f.motion = image(images.motion);
        f.output = image(images.output);
        f.render_width = images.color.width;
        f.render_height = images.color.height;
        f.quality = quality;
        return f;
    }
    // Records into the scheduler's command buffer and submits it.
    bool Run(Fsr4Upscaler::Frame f) {
        f.command_buffer = static_cast<VkCommandBuffer>(scheduler.CommandBuffer());
        const bool ok = front->Record(f);
        scheduler.Flush();
        return ok;
    }
    std::vector<float> Output() {
        scheduler.Finish();
        return images.output.ReadHalf4();
    }
};

// Captures standard output over a scope; gtest's own reports go into it as well.
struct Output {
    std::string text;
    Output() {
        VulkanTest::Device();
        testing::internal::CaptureStdout();
    }
    const std::string& Take() {
        text = testing::internal::GetCapturedStdout();
        return text;
    }
};

void SetEnv(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

TEST(Fsr4Front, GatesOnThisDevice) {
    Output out;
    {
        Front f{2, false};
        EXPECT_FALSE(f.Run(f.Frame()));
        EXPECT_FALSE(f.Run(f.Frame()));
        EXPECT_STREQ(f.front->Problem(),
                     "the GPU lacks INT8 dot product / compute derivative support");
        EXPECT_TRUE(f.front->Fatal());
    }
    {
        Front f{3, false};
        EXPECT_FALSE(f.Run(f.Frame()));
        EXPECT_FALSE(f.Run(f.Frame()));
        EXPECT_STREQ(f.front->Problem(),
                     "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product");
        EXPECT_TRUE(f.front->Fatal());
    }
    const std::string& text = out.Take();
    EXPECT_EQ(Count(text, "Upscaler: FSR 4 unavailable: the GPU lacks INT8 dot product / compute "
                          "derivative support\n"),
              1u)
        << text;
    EXPECT_EQ(Count(text, "Upscaler: FSR 4 unavailable: FSR 4.1.1 needs INT8 dot products and "
                          "VK_VALVE_shader_mixed_float_dot_product\n"),
              1u)
        << text;
}

TEST(Fsr4Front, ModelAssets) {
    ModelDir dir{{1}, 64, 64};
    const std::string folder = dir.root.string() + "/";
    SetEnv("VELMORA_FSR4_DIR", dir.root.string());
    const auto pre = dir.File(1, 64, 64, 0);
    const auto initializers = dir.File(1, 64, 64, 14);
    struct Case {
        const char* what;
        const char* opt;
        std::function<void()> arrange;
        std::string problem; // empty: the frame succeeds
        std::string printed;
    };
    const Case cases[] = {
        {"missing", "1", [&] { fs::remove(pre); },
         "missing " + pre.string() + " (set VELMORA_FSR4_DIR to the folder of the FSR 4 model)", ""},
        {"short initializers", "1",
         [&] { Fsr4Test::WriteBytes(initializers, std::vector<char>(89'215)); },
         "model weights have an unexpected size", ""},
        // A broken pass in the folder itself, a good one in opt/.
        {"opt first", "1",
         [&] {
             fs::rename(pre, dir.root / "opt" / pre.filename());
             Fsr4Test::WriteBytes(pre, std::vector<char>(18));
         },
         "", "Upscaler: FSR 4, 1 passes from " + folder + "opt/\n"},
        {"opt off", "0",
         [&] {
             fs::rename(pre, dir.root / "opt" / pre.filename());
             Fsr4Test::WriteBytes(pre, std::vector<char>(18));
         },
         "invalid SPIR-V asset", ""},
        {"failing validation", "0",
         [&] {
             auto words = Fsr4Test::LoadWords(pre.string());
             words[3] = 2;
             std::vector<char> bytes(words.size() * 4);
             std::memcpy(bytes.data(), words.data(), bytes.size());
             Fsr4Test::WriteBytes(pre, bytes);
         },
         "invalid SPIR-V asset", ""},
    };
    for (const Case& c : cases) {
        ModelDir fresh{{1}, 64, 64};
        fs::remove_all(dir.root);
        fs::copy(fresh.root, dir.root, fs::copy_options::recursive);
        SetEnv("VELMORA_FSR4_OPT", c.opt);
        c.arrange();
        Output out;
        bool ok;
        bool fatal;
        {
            Front f{2, true};
            ok = f.Run(f.Frame(1));
            fatal = f.front->Fatal();
            EXPECT_EQ(std::string{f.front->Problem() ? f.front->Problem() : ""}, c.problem)
                << c.what;
        }
        const std::string& text = out.Take();
        EXPECT_EQ(ok, c.problem.empty()) << c.what << text;
        EXPECT_EQ(fatal, !c.problem.empty()) << c.what;
        if (!c.printed.empty()) {
            EXPECT_EQ(Count(text, c.printed), 1u) << c.what << text;
        }
        EXPECT_EQ(Count(text, "passes from"), c.printed.empty() ? 0u : 1u) << c.what << text;
        if (!c.problem.empty()) {
            EXPECT_EQ(Count(text, "Upscaler: FSR 4 unavailable: " + c.problem + "\n"), 1u)
                << c.what << text;
        }
    }
    unsetenv("VELMORA_FSR4_OPT");
    unsetenv("VELMORA_FSR4_DIR");
}

TEST(Fsr4Front, FramesThroughTheModel) {
    ModelDir dir{{1, 4}, 64, 64};
    SetEnv("VELMORA_FSR4_DIR", dir.root.string());
    Output out;
    {
        Front f{2, true};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(f.Run(f.Frame(1))) << f.front->Problem();
        }
        EXPECT_EQ(f.front->Problem(), nullptr);
        const auto texels = f.Output();
        EXPECT_EQ(texels[0], 0.5f);  // colour through the pre pass
        EXPECT_EQ(texels[1], 13.0f); // the post pass wrote the output
        // Quality 9 is the ultra performance model: made anew, once.
        EXPECT_TRUE(f.Run(f.Frame(9)));
        EXPECT_TRUE(f.Run(f.Frame(4)));

        // A frame the provider refuses fails alike every time: one line, and the frame slots
        // still retire by tick (no "no free provider frame").
        auto bad = f.Frame(4);
        bad.render_width = 72;
        for (int i = 0; i < 6; ++i) {
            EXPECT_FALSE(f.Run(bad));
            EXPECT_STREQ(f.front->Problem(), "dispatch failed (6)");
        }
        EXPECT_FALSE(f.front->Fatal());
        EXPECT_TRUE(f.Run(f.Frame(4))) << f.front->Problem();
    }
    const std::string& text = out.Take();
    EXPECT_EQ(Count(text, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x64\n"), 1u)
        << text;
    EXPECT_EQ(Count(text, "Upscaler: FSR 4 v07 INT8 ultraperf model, 1080 tier, output 64x64\n"),
              1u)
        << text;
    EXPECT_EQ(Count(text, "Upscaler: FSR 4 unavailable: dispatch failed (6)\n"), 1u) << text;
    EXPECT_EQ(Count(text, "no free provider frame"), 0u) << text;
    EXPECT_FALSE(Fsr4Test::Complained(text)) << text;
    unsetenv("VELMORA_FSR4_DIR");
}

// What the front gives the model, as its passes see it: a post pass that shows the main
// constant block in the first texels of the output (floats to half precision, chosen exact).
TEST(Fsr4Front, PassesSeeTheFrameDescription) {
    ModelDir dir{{1}, 64, 64};
    fs::copy_file(fs::path{FSR4_STAND_INS} / "v07/post_constants.spv", dir.File(1, 64, 64, 13),
                  fs::copy_options::overwrite_existing);
    SetEnv("VELMORA_FSR4_DIR", dir.root.string());
    {
        Front f{2, true};
        auto frame = f.Frame(1);
        frame.jitter[0] = 0.25f;
        frame.jitter[1] = -0.375f;
        frame.reset = true;
        frame.sharpness = 0.5f;
        frame.sharpen = false;
        ASSERT_TRUE(f.Run(frame)) << f.front->Problem();
        const auto texels = f.Output();
        const auto texel = [&](u32 x) {
            return std::array<float, 4>{texels[x * 4], texels[x * 4 + 1], texels[x * 4 + 2],
                                        texels[x * 4 + 3]};
        };
        // Output over render size 64 / 32 and its inverse, the jitter, the motion scale over
        // the render size, the largest sizes (the output raised to eights).
        EXPECT_EQ(texel(0), (std::array<float, 4>{1.0f / 64, 1.0f / 64, 2.0f, 2.0f}));
        EXPECT_EQ(texel(1), (std::array<float, 4>{0.5f, 0.5f, 0.25f, -0.375f}));
        EXPECT_EQ(texel(2), (std::array<float, 4>{1.0f / 32, 1.0f / 32, 64.0f, 64.0f}));
        EXPECT_EQ(texel(3)[0], 64.0f);
        EXPECT_EQ(texel(3)[1], 64.0f);
        // Reset, render size, pre-exposure; the previous pre-exposure, sharpening off, its
        // strength.
        EXPECT_EQ(texel(4), (std::array<float, 4>{1.0f, 32.0f, 32.0f, 1.0f}));
        EXPECT_EQ(texel(5), (std::array<float, 4>{1.0f, 0.0f, 0.5f, 0.0f}));

        // Sharpening on: the sharpening pass writes the output; at strength 0 it does not run.
        frame.reset = false;
        frame.sharpen = true;
        ASSERT_TRUE(f.Run(frame)) << f.front->Problem();
        EXPECT_EQ(f.Output()[1], 14.0f);
        frame.sharpness = 0.0f;
        ASSERT_TRUE(f.Run(frame)) << f.front->Problem();
        const auto unsharpened = f.Output();
        EXPECT_EQ(unsharpened[4 * 4], 0.0f);     // reset off
        EXPECT_EQ(unsharpened[5 * 4 + 1], 0.0f); // sharpening off
    }
    unsetenv("VELMORA_FSR4_DIR");
}

// At teardown the owner may already have reset the scheduler's command buffer: the front waits
// for what was submitted and submits nothing itself, on either back end. The last frame goes
// into a command buffer of the test's own that is dropped unsubmitted.
TEST(Fsr4Front, DestroyedWithoutSubmitting) {
    ModelDir model{{1}, 64, 64};
    ReplayDir replay{"t1080_m0"};
    SetEnv("VELMORA_FSR4_DIR", model.root.string());
    SetEnv("VELMORA_FSR411_DIR", replay.root.string());
    Output out;
    for (const s32 upscaler : {2, 3}) {
        Front f{upscaler, true};
        EXPECT_TRUE(f.Run(f.Frame(1))) << upscaler;
        auto open = f.Frame(1);
        open.command_buffer = f.gpu.Begin();
        EXPECT_TRUE(f.front->Record(open)) << upscaler;
        const u64 tick = f.scheduler.CurrentTick();
        f.front.reset();
        EXPECT_EQ(f.scheduler.CurrentTick(), tick) << upscaler;
        EXPECT_GE(f.scheduler.GetMasterSemaphore()->KnownGpuTick(), tick - 1) << upscaler;
        vkEndCommandBuffer(open.command_buffer);
        vkFreeCommandBuffers(f.gpu.device, f.gpu.pool, 1, &open.command_buffer);
    }
    EXPECT_FALSE(Fsr4Test::Complained(out.Take())) << out.text;
    unsetenv("VELMORA_FSR4_DIR");
    unsetenv("VELMORA_FSR411_DIR");
}

TEST(Fsr4Front, ReplayFramesAreCappedAtEight) {
    ReplayDir dir{"t1080_m0"};
    SetEnv("VELMORA_FSR411_DIR", dir.root.string());
    Output out;
    {
        Front f{3, true};
        auto frame = f.Frame(1);
        frame.command_buffer = static_cast<VkCommandBuffer>(f.scheduler.CommandBuffer());
        const u64 first = f.scheduler.CurrentTick();
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(f.front->Record(frame)) << f.front->Problem();
        }
        EXPECT_EQ(f.scheduler.CurrentTick(), first); // nothing waited for yet
        // The ninth waits for the first one's tick, which submits it.
        VkCommandBuffer own = f.gpu.Begin();
        frame.command_buffer = own;
        EXPECT_TRUE(f.front->Record(frame)) << f.front->Problem();
        EXPECT_EQ(f.scheduler.CurrentTick(), first + 1);
        EXPECT_GE(f.scheduler.GetMasterSemaphore()->KnownGpuTick(), first);
        f.gpu.Run(own);
        const auto texels = f.Output();
        EXPECT_EQ(texels[1], 27.0f);

        // A missing asset of another variant is fatal, its text prefixed.
        auto ultra = f.Frame(4);
        EXPECT_FALSE(f.Run(ultra));
        EXPECT_EQ(std::string{f.front->Problem()},
                  "FSR 4.1.1: missing " + dir.Path("t1080_m1", "spd.spv") +
                      " (set VELMORA_FSR411_DIR to the folder of the FSR 4.1.1 passes)");
        EXPECT_TRUE(f.front->Fatal());
    }
    const std::string& text = out.Take();
    EXPECT_EQ(Count(text, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 64x64\n"), 1u) << text;
    EXPECT_FALSE(Fsr4Test::Complained(text)) << text;
    unsetenv("VELMORA_FSR411_DIR");
}

} // namespace
