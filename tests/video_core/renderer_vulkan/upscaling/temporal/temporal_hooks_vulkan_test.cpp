// The temporal upscaler's hooks on the device, with texture-cache images: the frame triggers,
// the scaled upscale with TAA and with the FSR 3.1 stand-in kit, the display redirection and
// the dumps.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <future>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <iterator>
#include <vector>

#include "gpu/fsr/ffx_vk_portable.h"
#include "gpu/shim/settings.h"
#include "tests/gpu/fsr/ffx_vk_portable_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace {

using CacheTest::GuestArena;
using CacheTest::LinearInfo;
using Vulkan::TemporalUpscaler;
using VideoCore::ImageId;

// Drives the temporal upscaler by hand through the hooks a rendered frame would call and checks
// what it does at each one. A test first sets environment variables and settings, then builds the
// upscaler, because the constructor reads both. A frame then runs in a fixed order: frame start,
// G-buffer pass with camera constants, scene colour, blended draws, post-processing dispatch, UI
// target and UI draw. Results are read from the upscaler's own fields, from captured stdout, from
// the calls the kit recorded and from dumped files. Settings, environment and dump folder are
// shared by the whole process, so the fixture resets the first two around each test.
constexpr VAddr Base = GuestArena::Base;
// Far above the small scene images, which sit at Base, Base + 0x40000 and Base + 0x80000 and take
// at most 0x4000 bytes at 64x32, so a display image placed here never overlaps them.
constexpr u64 DisplayAddress = Base + 0x700000;
// OnDraw takes this value as the start of the UI, and OnDispatch takes the next one as the end of
// the scene. The tests pass 0x1234 where a shader must match neither.
constexpr u64 UiVs = 0x34e8a281;
constexpr u64 PostCs = 0x9a9cf8a9;
constexpr u32 Width = 64;
constexpr u32 Height = 32;

// The dump folder is read once per process, at first use.
const TestSupport::TempDir& DumpDir() {
    // One folder serves every test in the process, and files left by one test are still there for
    // the next. Tests that dump therefore need their own frame number or image name.
    static const TestSupport::TempDir dir{"upscaler-dump"};
    return dir;
}

// Writing this file asks for one present dump. The upscaler deletes it when it takes the dump,
// which is how a test sees that the request was used up.
std::filesystem::path PresentTrigger() {
    return DumpDir().path() / "present-trigger";
}

// A recognised scene-constant block: a camera at (x, 0, 0) looking down the view axis.
// P22 = 0 puts the near plane at infinity.
std::array<f32, 216> SceneConstants(f32 x, f32 p22 = 1.0f) {
    std::array<f32, 216> c{};
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = 1600.0f;
    c[5] = 900.0f;
    // The two matrices are inverses, three rows of four with the translation in the fourth column.
    // For x = 0.25 the view holds -0.25 and the camera +0.25, so their product is the identity.
    const f32 view[12] = {1, 0, 0, -x, 0, 1, 0, 0, 0, 0, 1, 0};
    const f32 camera[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) {
        c[8 + i] = view[i];
        c[180 + i] = camera[i];
    }
    // The FSR test checks what is derived from these: a vertical field of view of 2 * atan(1 /
    // P11) = 2 * atan(0.5), a near plane of |P23| / P22 = 0.5 / 1 = 0.5, and the far plane of 3000
    // that c[0] holds.
    c[52] = 1.2f;  // P00
    c[57] = 2.0f;  // P11
    c[62] = p22;
    c[63] = -0.5f; // P23
    return c;
}

// Camera motion and the upscaler read the upscaler choice at construction.
bool ClearUpscalerEnv() {
    for (const char* name : {"VELMORA_GUEST_SCALED", "VELMORA_OUTPUT_RES", "VELMORA_RENDER_RES",
                             "VELMORA_UPSCALER"}) {
        unsetenv(name);
    }
    // The result carries no information. It exists so that the fixture can call this from a member
    // initialiser, ahead of the members that read the environment.
    return true;
}

// Runs during static initialisation, before any test body. Setting the variables in a later SetUp
// could come too late, since the first use fixes the folder for the rest of the process.
const bool dump_env = [] {
    setenv("VELMORA_DUMP_DIR", DumpDir().path().c_str(), 1);
    setenv("VELMORA_PRESENT_DUMP_TRIGGER", PresentTrigger().c_str(), 1);
    return true;
}();

// Holds the scene targets and camera that the upscaler is built on, but not the upscaler itself:
// that pointer is null until Make or MakeScaled, so a test has to pick its settings and call one
// of them before it uses a frame helper.
class TemporalHooks : public CacheTest::CacheFixture {
protected:
    // Waits until the dump writers queued so far have run on the scheduler's own thread.
    void DrainPriorityOperations() {
        // The promise is shared because std::function needs a copyable callable and a promise can
        // only be moved. Shared ownership also keeps it alive if the operation runs after the wait
        // below has timed out and this function has returned.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        scheduler.DeferPriorityOperation([done] { done->set_value(); });
        scheduler.Flush();
        // The time limit turns an operation that never runs into a failure instead of a hang. A
        // fatal assertion leaves only this helper, so the calling test carries on and its own
        // checks must cope with a missing file.
        ASSERT_EQ(ran.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    }

    void SetUp() override {
        // Stderr stays captured until TearDown reads it for validation messages. GoogleTest allows
        // one stderr capture at a time, so a test body must not start another.
        testing::internal::CaptureStderr();
        VelmoraSettings::ResetToDefaults();
        ClearUpscalerEnv();
    }

    void TearDown() override {
        // The upscaler goes first, while the kit that serves its context is still there to be
        // called.
        upscaler.reset();
        kit.reset();
        // A global mask in which some tests set bit 26 or 27. Left set, it would change the jitter
        // sign or suppress the reactive mask in the tests that follow.
        runtime_disabled_optimizations = 0;
        VelmoraSettings::ResetToDefaults();
        CacheFixture::TearDown();
        // Read last, so that validation messages raised while the upscaler and the base fixture
        // are torn down also fail the test.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    }

    // The guest renders at Width x Height and the output is out_width x out_height.
    void MakeScaled(u32 out_width, u32 out_height) {
        // MakeScaled(128, 64) sets the output to "128x64" and the render size to "64x32". The
        // variables stay set until the next ClearUpscalerEnv, so a plain Make later in the same
        // test would still build a scaled upscaler.
        setenv("VELMORA_GUEST_SCALED", "1", 1);
        const std::string output = std::to_string(out_width) + "x" + std::to_string(out_height);
        const std::string render = std::to_string(Width) + "x" + std::to_string(Height);
        setenv("VELMORA_OUTPUT_RES", output.c_str(), 1);
        setenv("VELMORA_RENDER_RES", render.c_str(), 1);
        Make();
    }

    void Make() {
        // GoogleTest aborts on nested stdout captures. Make, CameraFrame and Frame each open their
        // own, so none of them may be called while a test is still capturing.
        testing::internal::CaptureStdout();
        // The new upscaler is built before the assignment destroys the old one. A test that needs
        // the old one gone first, for example before it replaces the kit, has to reset the pointer
        // itself.
        upscaler = std::make_unique<TemporalUpscaler>(instance, scheduler, cache, runtime, camera,
                                                      scene);
        construction = testing::internal::GetCapturedStdout();
    }

    ImageId Image(VAddr address, vk::Format format, u32 width = Width, u32 height = Height) {
        return Register(LinearInfo(address, width, height, format));
    }

    // Every texel of a colour image set to (value, value, value, 1) by a transfer clear.
    void Clear(ImageId id, f32 value) {
        VideoCore::Image& image = cache.GetImage(id);
        // Transit records the image's new layout and queues the barrier, and FlushBarriers writes
        // it to the command buffer. It has to be there before the clear, which expects the
        // transfer layout.
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        // Vulkan forbids clearColorImage inside a rendering scope, so one that is still open has
        // to be ended first.
        scheduler.EndRendering();
        scheduler.CommandBuffer().clearColorImage(
            image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
            vk::ClearColorValue{std::array{value, value, value, 1.0f}},
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    }

    // The bytes of a one-byte-a-texel image in the general layout, once the GPU is done.
    std::vector<u8> ReadBytes(VkImage image, u32 width, u32 height) {
        // One byte a texel with tightly packed rows: a 64x32 mask is 2048 bytes. A format with
        // larger texels would overrun this buffer.
        const u64 size = u64{width} * height;
        VideoCore::Buffer target{instance, 0, size, VideoCore::MemoryType::HostCached, "read"};
        scheduler.EndRendering();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // Makes earlier writes from any stage visible to the copy. It is a plain memory barrier
        // and changes no layout, so the image must already be in the general layout.
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        cmd.copyImageToBuffer(vk::Image{image}, vk::ImageLayout::eGeneral, target.Handle(),
                              vk::BufferImageCopy{
                                  .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                  .imageExtent = {width, height, 1}});
        // The copy has to be complete on the GPU before the mapping is read, and the invalidate
        // that follows drops stale CPU cache lines, since host-cached memory need not be coherent.
        scheduler.Finish();
        target.Invalidate(0, size);
        const u8* bytes = static_cast<const u8*>(target.MappedData());
        // Copies the bytes out while the buffer is still alive; it is destroyed when this function
        // returns.
        return {bytes, bytes + size};
    }

    // The display-pass boundary as the rasterizer drives it: camera capture closed, upscaler
    // frame start, and both cameras dropped on a configuration change.
    bool FrameStart() {
        // Comes before OnFrameStart so that the camera seen in the ending frame is closed first.
        // If a change is then reported, both cameras are invalid, and the next G-buffer pass
        // supplies only the current one. That is why a change costs one frame without an upscale:
        // the previous camera exists again from the second frame on.
        camera.OnDisplayPass(ImageId{});
        const bool changed = upscaler->OnFrameStart();
        if (changed) {
            camera.current.valid = false;
            camera.previous.valid = false;
        }
        return changed;
    }

    // The G-buffer pass with its depth and the scene constants it binds.
    void GBufferPass(ImageId depth, f32 p22 = 1.0f) {
        // The pass has to be announced before its constants, which the camera takes as belonging
        // to that pass.
        camera.OnGBufferPass(depth);
        // The camera moves 0.25 along x each time, at 0, 0.25, 0.5 and so on. The counter runs for
        // the whole test, so no two frames share a position.
        camera.OnConstants(SceneConstants(0.25f * static_cast<f32>(frames++), p22).data());
    }

    // A frame's scene colour, UI candidate and depth target, the camera seen.
    std::array<ImageId, 3> Scene() {
        // Needs an upscaler, because CameraFrame calls it. The frame run here also absorbs the
        // configuration change that the first frame start reports, so the next Frame has a
        // previous camera and can upscale.
        const std::array<ImageId, 3> scene{Image(Base, vk::Format::eR16G16B16A16Sfloat),
                                           Image(Base + 0x40000, vk::Format::eR8G8B8A8Unorm),
                                           Image(Base + 0x80000, vk::Format::eD32Sfloat)};
        CameraFrame(scene[2]);
        return scene;
    }

    // A frame of scene constants only, so that the next frame has a previous camera.
    void CameraFrame(ImageId depth) {
        // The output is thrown away, so lines printed once at the first frame start do not appear
        // in what a later Frame returns.
        testing::internal::CaptureStdout();
        FrameStart();
        GBufferPass(depth);
        testing::internal::GetCapturedStdout();
    }

    // A frame whose G-buffer pass and camera constants were seen, with the post-processing
    // dispatch (which never upscales a scaled output) before the UI.
    // With blended, the scene gets blended draws and a compositing pass (the reactive mask);
    // blend stands in for what the blended draws drew.
    std::string Frame(ImageId scene_color, ImageId candidate, ImageId depth,
                      bool blended = false, const std::function<void()>& blend = {}) {
        testing::internal::CaptureStdout();
        FrameStart();
        GBufferPass(depth);
        upscaler->OnSceneColor(scene_color);
        if (blended) {
            // The second of these draws leaves the opaque copy taken. The callback changes the
            // scene only afterwards: run earlier, it would put the blended colour into the copy
            // too, and the mask would find no difference.
            upscaler->OnBlendedSceneDraw();
            upscaler->OnBlendedSceneDraw();
            if (blend) {
                blend();
            }
            // Records the reactive mask from the opaque copy and the blended scene, so it has to
            // follow the blended draws and precede the UI draw that starts the scaled upscale.
            upscaler->OnSceneComposite();
        }
        upscaler->OnDispatch(PostCs);
        upscaler->OnColorTarget(candidate);
        // The UI draw is what triggers the scaled path: the candidate target holds the finished
        // scene at this point, so the upscale runs and UI composition starts on that target.
        upscaler->OnDraw(UiVs, candidate, depth, false);
        runtime.FlushBarriers();
        // Waits for the GPU, so a caller may read images or replace the kit as soon as the text is
        // returned.
        scheduler.Finish();
        return testing::internal::GetCapturedStdout();
    }

    // Must stay above camera. Members are initialised in declaration order and before SetUp runs,
    // so the clearing in SetUp is too late for a camera that reads the environment in its
    // constructor.
    const bool env_clear = ClearUpscalerEnv();
    Vulkan::SceneTargets scene{instance, scheduler, runtime, cache};
    Vulkan::ObjectMotion object{instance, scheduler};
    Vulkan::CameraMotion camera{instance, scheduler, cache, runtime};
    // Outlives the upscaler, whose FSR 3.1 context the kit serves.
    std::optional<PortableStandIn::Installed> kit;
    std::unique_ptr<TemporalUpscaler> upscaler;
    // What the latest constructor printed; each Make replaces it.
    std::string construction;
    u32 frames = 0;
};

// No camera constants are given in any case, so no upscale can run. What differs is which event
// ends the scene and whether the history is marked for a reset.
TEST_F(TemporalHooks, NativeTriggers) {
    struct Case {
        const char* name;
        bool ui_first;
        bool upscaler_none;
        bool reset_after;
    };
    const Case cases[] = {
        {"a post-processing dispatch without camera resets the history", false, false, true},
        {"a UI draw first ends the scene: the dispatch does nothing", true, false, false},
        {"upscaler none: the named resolution still reduces the scene", false, true, false},
    };
    VelmoraSettings::Get()->render_resolution.store(23); // "540p"
    for (const Case& c : cases) {
        // The environment has to be settled before Make, because the constructor reads it, while
        // the setting stored after Make is picked up at frame start.
        if (c.upscaler_none) {
            setenv("VELMORA_UPSCALER", "none", 1);
        } else {
            unsetenv("VELMORA_UPSCALER");
        }
        Make();
        VelmoraSettings::Get()->upscaler.store(4);
        testing::internal::CaptureStdout();
        upscaler->OnFrameStart();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.upscaler_none, upscaler->RasterScaling()) << c.name;
        // Cleared by hand after the frame start, so that a reset found at the end of the case can
        // only have come from the hooks called in between.
        upscaler->reset = false;
        if (c.ui_first) {
            upscaler->OnDraw(UiVs, ImageId{}, ImageId{}, false);
            EXPECT_TRUE(upscaler->scene_done) << c.name;
        }
        if (upscaler->enabled) {
            upscaler->OnDispatch(PostCs);
            EXPECT_TRUE(upscaler->scene_done) << c.name;
        }
        EXPECT_EQ(c.reset_after, upscaler->reset) << c.name;
        EXPECT_FALSE(upscaler->ran_this_frame) << c.name;
        EXPECT_FALSE(upscaler->ui_composing) << c.name;
    }
}

// The native path runs at the post-processing dispatch and works on the HDR scene colour. A
// camera-only frame goes first because TAA needs the previous camera as well as the current one.
TEST_F(TemporalHooks, NativeTaaRunsAtThePostProcessingDispatch) {
    VelmoraSettings::Get()->upscaler.store(4);
    Make();
    // Only the images' host copies are used: the guest range past the arena is never read.
    const ImageId hdr = Image(Base, vk::Format::eR16G16B16A16Sfloat, 1920, 1080);
    // The colour image takes 1920 * 1080 * 8 bytes, or 0xFD2000, so an offset of 0x2000000 keeps
    // the depth image clear of it.
    const ImageId depth = Image(Base + 0x2000000, vk::Format::eD32Sfloat, 1920, 1080);
    CameraFrame(depth);
    testing::internal::CaptureStdout();
    FrameStart();
    GBufferPass(depth);
    upscaler->OnSceneColor(hdr);
    // An unknown compute shader must leave the scene open; otherwise the real trigger on the next
    // call would find it already done.
    upscaler->OnDispatch(0x1234);
    EXPECT_FALSE(upscaler->scene_done);
    upscaler->OnDispatch(PostCs);
    runtime.FlushBarriers();
    scheduler.Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n"))
        << out;
    EXPECT_TRUE(upscaler->ran_this_frame);
    EXPECT_TRUE(upscaler->scene_done);
    EXPECT_FALSE(upscaler->reset);
    EXPECT_FALSE(upscaler->ui_composing);
    EXPECT_FALSE(upscaler->RasterScaling());
}

TEST_F(TemporalHooks, NativeDispatchIssuesPrintOnceAndFailUntilThePresetChanges) {
    // The kit has to be in place before Make, because the constructor already looks for it and
    // reports whether FSR 3.1 is available.
    const PortableStandIn::Kit& calls = kit.emplace().kit;
    VelmoraSettings::Get()->upscaler.store(1);
    Make();
    const ImageId hdr = Image(Base, vk::Format::eR16G16B16A16Sfloat, 1920, 1080);
    const ImageId depth = Image(Base + 0x2000000, vk::Format::eD32Sfloat, 1920, 1080);
    const auto frame = [&](f32 p22) {
        testing::internal::CaptureStdout();
        FrameStart();
        GBufferPass(depth, p22);
        upscaler->OnSceneColor(hdr);
        upscaler->OnDispatch(PostCs);
        runtime.FlushBarriers();
        scheduler.Finish();
        return testing::internal::GetCapturedStdout();
    };
    const std::string issue = "Upscaler: dispatch invalid: non-finite value camera\n";
    // The first call only provides a previous camera. The second is the first that can dispatch,
    // and it meets the infinite near plane that P22 = 0 produces.
    frame(0.0f);
    std::string out = frame(0.0f);
    EXPECT_NE(std::string::npos, out.find(issue)) << out;
    EXPECT_TRUE(upscaler->failed);
    EXPECT_FALSE(upscaler->ran_this_frame);

    // Kept while the preset stays: nothing is tried again.
    out = frame(0.0f);
    EXPECT_TRUE(upscaler->failed);
    EXPECT_EQ(std::string::npos, out.find("invalid")) << out;

    // A new preset clears it; the same issues then fail silently.
    VelmoraSettings::Get()->preset.store(1);
    // The new preset is a configuration change, so this frame drops the cameras and tries nothing,
    // which is why the failure flag is clear here. The next frame has both cameras and fails
    // again.
    frame(0.0f);
    EXPECT_FALSE(upscaler->failed);
    out = frame(0.0f);
    EXPECT_TRUE(upscaler->failed);
    EXPECT_EQ(std::string::npos, out.find("invalid")) << out;
    // The camera is checked before the kit is called, so none of the rejected frames reached it.
    EXPECT_TRUE(calls.upscale_dispatches.empty());

    // Another preset with a sound camera upscales again.
    VelmoraSettings::Get()->preset.store(2);
    frame(1.0f);
    frame(1.0f);
    EXPECT_FALSE(upscaler->failed);
    EXPECT_TRUE(upscaler->ran_this_frame);
    // One dispatch from two frames: the first followed the preset change and had no previous
    // camera.
    EXPECT_EQ(1u, calls.upscale_dispatches.size());
    // The native path upscales the HDR scene colour, with the kit's own exposure.
    ASSERT_FALSE(calls.upscale_creates.empty());
    EXPECT_EQ(FFX_VK_PORTABLE_FLAG_HDR | FFX_VK_PORTABLE_FLAG_AUTO_EXPOSURE,
              calls.upscale_creates.back().flags &
                  (FFX_VK_PORTABLE_FLAG_HDR | FFX_VK_PORTABLE_FLAG_AUTO_EXPOSURE));
}

TEST_F(TemporalHooks, FirstFrameStartTakesTheMenuOutputAndResets) {
    VelmoraSettings::Get()->output_res.store(0);
    VelmoraSettings::Get()->upscaler.store(4);
    VelmoraSettings::Get()->jitter.store(true);
    Make();
    testing::internal::CaptureStdout();
    // Nothing has been applied yet, so the first call reports a change. The second finds the same
    // settings and reports none.
    EXPECT_TRUE(upscaler->OnFrameStart());
    EXPECT_FALSE(upscaler->OnFrameStart());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Output resolution: 1280x720 (live)\n")) << out;
    EXPECT_EQ(1280u, upscaler->output_width);
    EXPECT_EQ(1280, VelmoraSettings::Get()->scene_width.load());
    // TAA runs at the output size; two frames in, the jitter is Halton (2, 3) less a half.
    EXPECT_FLOAT_EQ(0.25f - 0.5f, upscaler->jitter[0]);
    // Index 2 is 1/4 in base 2 and 2/3 in base 3, which gives -0.25 and about 0.167. Index 1 would
    // give 0 and about -0.167, so a count that is off by one shows up here.
    EXPECT_FLOAT_EQ(2.0f / 3.0f - 0.5f, upscaler->jitter[1]);
}

TEST_F(TemporalHooks, DlssChoiceFallsBackOnce) {
    VelmoraSettings::Get()->upscaler.store(5);
    Make();
    // The constructor writes the fallback back into the setting, so the menu and the second Make
    // below both see FSR 3.1 as the choice.
    EXPECT_EQ(1, VelmoraSettings::Get()->upscaler.load());
    const std::string line = "Upscaler: DLSS unavailable (velmoraport_dlss.dll and "
                             "nvngx_dlss.dll are not installed); falling back to FSR 3.1\n";
    const auto first = construction.find(line);
    ASSERT_NE(std::string::npos, first) << construction;
    // Searching from one character past the first match finds a second copy of the line if there
    // is one.
    EXPECT_EQ(std::string::npos, construction.find(line, first + 1));
    upscaler.reset();
    Make();
    EXPECT_EQ(std::string::npos, construction.find(line)) << construction;
}

// Three draws change one condition at a time: the UI shader on a display buffer, another shader on
// an ordinary target, then the UI shader on an ordinary target. Only the last starts composition,
// and it does so without any camera or upscale.
TEST_F(TemporalHooks, UiStartsOnlyOutsideDisplayBuffers) {
    MakeScaled(2 * Width, 2 * Height);
    const ImageId display = Image(DisplayAddress, vk::Format::eR8G8B8A8Unorm);
    const ImageId target = Image(Base, vk::Format::eR8G8B8A8Unorm);
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAddress);

    testing::internal::CaptureStdout();
    upscaler->OnFrameStart();
    upscaler->OnDraw(UiVs, display, ImageId{}, false);
    EXPECT_FALSE(upscaler->ui_composing);
    upscaler->OnDraw(0x1234, target, ImageId{}, false);
    EXPECT_FALSE(upscaler->ui_composing);
    upscaler->OnDraw(UiVs, target, ImageId{}, false);
    EXPECT_TRUE(upscaler->ui_composing);
    EXPECT_EQ(target, upscaler->ui_target);
    scheduler.Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("UI: native composition 128x64 (scene 64x32), independent of FSR "
                       "history\n"))
        << out;
}

TEST_F(TemporalHooks, ScaledTaaComposesTheUiAndReplacesTheDisplay) {
    VelmoraSettings::Get()->upscaler.store(4);
    // Output and render size are equal because TAA does not scale; with different sizes it would
    // fail, as the failure test shows.
    MakeScaled(Width, Height);
    const ImageId hdr = Image(Base, vk::Format::eR16G16B16A16Sfloat);
    const ImageId ldr = Image(Base + 0x40000, vk::Format::eR8G8B8A8Unorm);
    const ImageId depth = Image(Base + 0x80000, vk::Format::eD32Sfloat);
    const ImageId display = Image(DisplayAddress, vk::Format::eR8G8B8A8Unorm);
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAddress);

    CameraFrame(depth);
    const std::string out = Frame(hdr, ldr, depth);
    EXPECT_NE(std::string::npos, out.find("TAA: context 64x32 -> 64x32 (tonemapped frame)")) << out;
    EXPECT_TRUE(upscaler->ran_this_frame);
    EXPECT_TRUE(upscaler->ui_composing);
    EXPECT_EQ(ldr, upscaler->ui_target);

    TemporalUpscaler::Target target;
    // Once composition has started, passes aimed at the UI target are redirected and marked as UI
    // passes, and the depth bound with them has to be redirected to match.
    EXPECT_TRUE(upscaler->RedirectColor(ldr, {}, target));
    EXPECT_TRUE(target.ui_pass);
    EXPECT_TRUE(upscaler->RedirectDepth(depth, target));

    // The next frame's display pass lands in a host image the presenter is given.
    testing::internal::CaptureStdout();
    // The display pass belongs after the next frame start. It can be redirected there because the
    // frame before it composed the UI.
    FrameStart();
    EXPECT_TRUE(upscaler->RedirectColor(display, {}, target));
    EXPECT_FALSE(target.ui_pass);
    EXPECT_EQ(Width, target.width);
    const vk::RenderingAttachmentInfo color{
        .imageView = target.view,
        .imageLayout = vk::ImageLayout::eGeneral,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.2f, 0.4f, 0.6f, 1.0f}}},
    };
    // The pass draws nothing: its load operation clears the host image to a known colour, which is
    // what the dump is compared with.
    scheduler.EndRendering();
    scheduler.CommandBuffer().beginRendering({.renderArea = {{0, 0}, {target.width, target.height}},
                                              .layerCount = 1,
                                              .colorAttachmentCount = 1,
                                              .pColorAttachments = &color});
    scheduler.CommandBuffer().endRendering();
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("Display: host buffer 64x32 (live)\n"));

    // The presenter is shown the host image; a present dump due takes its bytes.
    std::ofstream{PresentTrigger()} << "dump";
    TemporalUpscaler::Display shown;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(upscaler->DisplayOverride(DisplayAddress, shown));
    DrainPriorityOperations();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vk::Format::eR8G8B8A8Unorm, shown.format);
    EXPECT_FALSE(std::filesystem::exists(PresentTrigger()));
    std::ifstream dumped{DumpDir().path() / "f000_present_64x32_rgba.raw", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{dumped}, {}};
    // 64 * 32 * 4 = 8192 bytes. A missing file reads as empty and stops the test here, before the
    // loop indexes into it.
    ASSERT_EQ(Width * Height * 4, bytes.size());
    for (u32 i = 0; i < bytes.size(); i += 4) {
        // The clear colour in 8-bit UNORM: 0.2 * 255 = 51, 0.4 * 255 = 102, 0.6 * 255 = 153, and
        // alpha 255.
        ASSERT_EQ(51, static_cast<u8>(bytes[i])) << i;
        ASSERT_EQ(102, static_cast<u8>(bytes[i + 1])) << i;
        ASSERT_EQ(153, static_cast<u8>(bytes[i + 2])) << i;
        ASSERT_EQ(255, static_cast<u8>(bytes[i + 3])) << i;
    }
    EXPECT_TRUE(upscaler->DisplayOverride(DisplayAddress, shown)); // one dump per trigger
    DrainPriorityOperations();
    EXPECT_FALSE(std::filesystem::exists(DumpDir().path() / "f001_present_64x32_rgba.raw"));
    // The override applies to the address whose display pass was redirected, not to a neighbouring
    // one.
    EXPECT_FALSE(upscaler->DisplayOverride(DisplayAddress + 0x1000, shown));

    // A frame without composition falls back to the guest buffer.
    testing::internal::CaptureStdout();
    // Two frame starts with no UI draw between them leave no composed frame to show, so both the
    // redirection and the override are refused.
    FrameStart();
    FrameStart();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(upscaler->RedirectColor(display, {}, target));
    EXPECT_FALSE(upscaler->DisplayOverride(DisplayAddress, shown));
}

TEST_F(TemporalHooks, ScaledFsr3ThroughTheStandInKit) {
    struct Case {
        const char* name;
        f32 sharpness;
        bool flip;
        f32 want_sharpness;
        bool reactive;
        bool blended;
        bool want_mask;
    };
    const Case cases[] = {
        {"sharpness above 1 is capped", 1.7f, false, 1.0f, false, false, false},
        {"bit 26 flips the jitter", 0.5f, true, 0.5f, false, false, false},
        {"a mask recorded from the blended draws", 0.5f, false, 0.5f, true, true, true},
        {"no mask without blended draws", 0.5f, false, 0.5f, true, false, false},
    };
    for (const Case& c : cases) {
        // Replacing the kit empties its recorded calls, so the counts below are for this case
        // alone. The upscaler of the case before is already gone at this point, as it must be.
        const PortableStandIn::Kit& calls = kit.emplace().kit;
        VelmoraSettings::Get()->upscaler.store(1);
        VelmoraSettings::Get()->jitter.store(true);
        VelmoraSettings::Get()->sharpness.store(c.sharpness);
        VelmoraSettings::Get()->reactive.store(c.reactive);
        runtime_disabled_optimizations = c.flip ? u64{1} << 26 : 0;
        // Distinct reactive parameters: any two of them swapped change the mask.
        VelmoraSettings::Get()->reactive_scale.store(1.6f);
        VelmoraSettings::Get()->reactive_max.store(0.5f);
        VelmoraSettings::Get()->reactive_threshold.store(0.3f);
        MakeScaled(2 * Width, 2 * Height);
        EXPECT_NE(std::string::npos,
                  construction.find("Upscaler: FSR 3.1 available (on) on scene color before "
                                    "compute shader "))
            << construction;
        const auto [hdr, ldr, depth] = Scene();
        // The blended draws take the scene from grey 0.5 to white: a relative change of 0.5,
        // times the scale 1.6 is 0.8, capped at 0.5.
        Clear(hdr, 0.5f);
        // The callback is always passed, but Frame runs it only when blended is set. The explicit
        // copy of hdr is there because it is a structured binding, which not every compiler lets a
        // lambda capture by default.
        const std::string out =
            Frame(hdr, ldr, depth, c.blended, [&, hdr = hdr] { Clear(hdr, 1.0f); });
        EXPECT_NE(std::string::npos, out.find("Upscaler: FSR 3 context 64x32 -> 128x64 "
                                              "(tonemapped frame)"))
            << c.name << out;
        ASSERT_EQ(1u, calls.upscale_dispatches.size()) << c.name << out;
        const auto& dispatch = calls.upscale_dispatches[0];
        EXPECT_FLOAT_EQ(c.want_sharpness, dispatch.sharpness) << c.name;
        // The flip applies to what is handed to the kit; the upscaler's own jitter keeps its sign,
        // so it serves as the reference.
        const f32 sign = c.flip ? -1.0f : 1.0f;
        EXPECT_FLOAT_EQ(sign * upscaler->jitter[0], dispatch.jitter_offset.x) << c.name;
        EXPECT_FLOAT_EQ(sign * upscaler->jitter[1], dispatch.jitter_offset.y) << c.name;
        EXPECT_FLOAT_EQ(1.0f, dispatch.pre_exposure) << c.name;
        EXPECT_FLOAT_EQ(0.5f, dispatch.camera_near) << c.name;
        EXPECT_FLOAT_EQ(3000.0f, dispatch.camera_far) << c.name;
        EXPECT_FLOAT_EQ(2.0f * std::atan(0.5f), dispatch.camera_fov_angle_vertical) << c.name;
        // The scaled path upscales the tonemapped frame: no HDR flag.
        ASSERT_EQ(1u, calls.upscale_creates.size()) << c.name;
        EXPECT_EQ(0u, calls.upscale_creates[0].flags & FFX_VK_PORTABLE_FLAG_HDR) << c.name;
        EXPECT_EQ(c.want_mask, dispatch.reactive.resource != nullptr) << c.name;
        EXPECT_EQ(c.want_mask, upscaler->reactive_recorded) << c.name;
        if (c.want_mask) {
            // Read while the upscaler is still alive, since the mask the kit was given is one of
            // its images.
            const std::vector<u8> mask = ReadBytes(
                static_cast<VkImage>(dispatch.reactive.resource), Width, Height);
            // The expected 0.5 is 127.5 in eight bits, so either rounding is accepted.
            const auto wrong = std::find_if(mask.begin(), mask.end(),
                                            [](u8 m) { return m < 127 || m > 128; });
            EXPECT_TRUE(wrong == mask.end()) << c.name << ": texel " << (wrong - mask.begin())
                                             << " is " << (wrong == mask.end() ? 0 : int{*wrong});
        }
        EXPECT_TRUE(upscaler->ui_composing) << c.name;
        // The upscaler must go before the next pass replaces the kit. The images are then freed
        // and their deletions retired, because the next case registers new ones at the same
        // addresses.
        upscaler.reset();
        for (const ImageId id : {hdr, ldr, depth}) {
            Free(id);
        }
        RetireDeletions();
    }
}

TEST_F(TemporalHooks, FailureStaysUntilTheUpscalerIsSwitchedOff) {
    // TAA needs equal render and output sizes.
    VelmoraSettings::Get()->upscaler.store(4);
    MakeScaled(2 * Width, 2 * Height);
    const auto [hdr, ldr, depth] = Scene();
    std::string out = Frame(hdr, ldr, depth);
    EXPECT_NE(std::string::npos,
              out.find("TAA: remove VELMORA_RENDER_RES to use native-resolution TAA\n"))
        << out;
    EXPECT_TRUE(upscaler->failed);
    EXPECT_TRUE(upscaler->ui_composing); // the UI is still composed, from the guest's frame
    // The failure is kept from frame to frame: nothing is tried again and the message is not
    // repeated, until a change of setting clears it at a frame start.
    out = Frame(hdr, ldr, depth);
    EXPECT_TRUE(upscaler->failed);
    EXPECT_FALSE(upscaler->Active());
    EXPECT_EQ(std::string::npos, out.find("TAA: remove")) << out;
    VelmoraSettings::Get()->upscaler.store(0);
    Frame(hdr, ldr, depth);
    EXPECT_FALSE(upscaler->failed);
}

TEST_F(TemporalHooks, FatalFsr4FailureMovesToFsr3AndRebuildsOnce) {
    const PortableStandIn::Kit& calls = kit.emplace().kit;
    MakeScaled(2 * Width, 2 * Height);
    // This device cannot run the model: the front fails for good at its first frame.
    VelmoraSettings::Get()->fsr4_supported.store(true);
    // Stored after construction so that the choice is still FSR 4 when the first frame starts.
    VelmoraSettings::Get()->upscaler.store(2);
    const auto [hdr, ldr, depth] = Scene();
    std::string out = Frame(hdr, ldr, depth);
    EXPECT_NE(std::string::npos, out.find("Upscaler: FSR 4 inputs 64x32 -> 128x64\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Upscaler: falling back to FSR 3.1\n")) << out;
    EXPECT_EQ(1, VelmoraSettings::Get()->upscaler.load());
    EXPECT_TRUE(upscaler->fsr4_failed);
    EXPECT_NE(nullptr, VelmoraSettings::Get()->upscaler_notice.load());
    EXPECT_TRUE(upscaler->ui_composing);
    // The frame that hits the failure is not upscaled again with FSR 3.1; it goes out with the UI
    // composed on the guest's picture.
    EXPECT_FALSE(upscaler->ran_this_frame);

    // The changed choice drops both cameras at the next frame start: one frame without upscale.
    Frame(hdr, ldr, depth);
    EXPECT_FALSE(upscaler->ran_this_frame);
    EXPECT_TRUE(calls.upscale_dispatches.empty());
    out = Frame(hdr, ldr, depth);
    EXPECT_NE(std::string::npos, out.find("Upscaler: FSR 3 context 64x32 -> 128x64")) << out;
    EXPECT_EQ(1u, calls.upscale_dispatches.size());
    out = Frame(hdr, ldr, depth);
    // The context made in the frame before is reused, so a second dispatch arrives without a new
    // context line.
    EXPECT_EQ(std::string::npos, out.find("context")) << out;
    EXPECT_EQ(2u, calls.upscale_dispatches.size());
}

TEST_F(TemporalHooks, ViewCacheEvictsTheLeastRecentlyUsed) {
    Make();
    std::vector<ImageId> ids;
    // Seven images for a cache of six views, so the last one forces an eviction.
    for (u32 i = 0; i < 7; ++i) {
        ids.push_back(Image(Base + i * 0x10000, vk::Format::eR8G8B8A8Unorm, 8, 8));
    }
    const auto view = [&](u32 i) {
        return upscaler->CachedView(cache.GetImage(ids[i]), vk::Format::eR8G8B8A8Unorm,
                                    vk::ImageAspectFlagBits::eColor);
    };
    std::vector<vk::ImageView> first;
    for (u32 i = 0; i < 6; ++i) {
        first.push_back(view(i));
    }
    // Without this hit entry 0 would be the oldest and the next request would evict it. After it
    // the order from oldest is 1, 2, 3, 4, 5, 0, so image 6 takes the place of 1.
    EXPECT_EQ(first[0], view(0)); // a hit refreshes entry 0
    view(6);                      // evicts entry 1
    EXPECT_EQ(first[0], view(0));
    EXPECT_EQ(first[2], view(2));
    EXPECT_NE(first[1], view(1)); // made again, evicting entry 3
    // Lets whatever the evictions left pending on the scheduler run while the upscaler and its
    // images still exist.
    scheduler.Finish();
    scheduler.PopPendingOperations();
}

TEST_F(TemporalHooks, FrameDumpFilesAreNamedAndSized) {
    Make();
    const ImageId id = Image(Base, vk::Format::eR8G8B8A8Unorm, 8, 4);
    VideoCore::Image& image = cache.GetImage(id);
    // DumpImages gets a bare image handle and no layout, so the caller has to bring the image to
    // the general layout first.
    runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                    vk::AccessFlagBits2::eMemoryRead);
    runtime.FlushBarriers();
    testing::internal::CaptureStdout();
    TemporalUpscaler::DumpImages(instance, scheduler, scheduler.CommandBuffer(), 3,
                                 {{image.GetImage(), 8, 4, 4, "input", "rgba",
                                   vk::ImageAspectFlagBits::eColor}});
    DrainPriorityOperations();
    const std::string out = testing::internal::GetCapturedStdout();
    // The name is built from the arguments: frame 3 padded to three digits, the label, the size
    // and the format tag. At four bytes a texel the file is 8 * 4 * 4 = 128 bytes.
    const std::filesystem::path file = DumpDir().path() / "f003_input_8x4_rgba.raw";
    EXPECT_NE(std::string::npos, out.find("Dump: frame 3 -> " + DumpDir().path().string()))
        << out;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(8u * 4u * 4u, std::filesystem::file_size(file));
    EXPECT_EQ(-1, TemporalUpscaler::DumpFrame()); // no trigger configured
}

TEST_F(TemporalHooks, ReactiveMaskOnlyUnderFsr3) {
    struct Case {
        const char* name;
        s32 upscaler;
        bool fsr4_supported;
        u64 disabled;
        bool want_mask;
    };
    const Case cases[] = {
        {"FSR 3.1 copies the opaque scene and records the mask", 1, false, 0, true},
        {"FSR 4", 2, true, 0, false},
        {"TAA", 4, false, 0, false},
        {"bit 27", 1, false, u64{1} << 27, false},
    };
    for (const Case& c : cases) {
        kit.emplace();
        VelmoraSettings::Get()->reactive.store(true);
        runtime_disabled_optimizations = c.disabled;
        MakeScaled(2 * Width, 2 * Height);
        // After construction, which moves an unsupported FSR 4 choice to FSR 3.1.
        VelmoraSettings::Get()->fsr4_supported.store(c.fsr4_supported);
        VelmoraSettings::Get()->upscaler.store(c.upscaler);
        const ImageId hdr = Image(Base, vk::Format::eR16G16B16A16Sfloat);
        const ImageId depth = Image(Base + 0x80000, vk::Format::eD32Sfloat);
        testing::internal::CaptureStdout();
        FrameStart();
        GBufferPass(depth);
        upscaler->OnSceneColor(hdr);
        testing::internal::GetCapturedStdout();
        // Without this check an inactive upscaler would also record no mask, and the cases that
        // expect none would pass for the wrong reason.
        ASSERT_TRUE(upscaler->Active()) << c.name;
        ASSERT_EQ(c.upscaler == 2, upscaler->UseFsr4()) << c.name;
        testing::internal::CaptureStdout();
        upscaler->OnBlendedSceneDraw();
        upscaler->OnBlendedSceneDraw();
        // Taken and valid are checked before the composite, so a missing copy is told apart from a
        // mask that was not recorded.
        EXPECT_EQ(c.want_mask, upscaler->opaque_copy_taken) << c.name;
        EXPECT_EQ(c.want_mask, upscaler->opaque_copy_valid) << c.name;
        upscaler->OnSceneComposite();
        EXPECT_EQ(c.want_mask, upscaler->reactive_recorded) << c.name;
        runtime.FlushBarriers();
        scheduler.Finish();
        testing::internal::GetCapturedStdout();
        upscaler.reset();
        for (const ImageId id : {hdr, depth}) {
            Free(id);
        }
        RetireDeletions();
        runtime_disabled_optimizations = 0;
    }
}

TEST_F(TemporalHooks, ExtraSharpeningTakesTheSharpnessAboveOne) {
    // The kit writes columns four pixels wide, alternately dark and light.
    constexpr u32 OutWidth = 2 * Width;
    constexpr u32 OutHeight = 2 * Height;
    constexpr u8 Dark = 64;
    constexpr u8 Light = 192;
    // Columns 0 to 3 are 64, columns 4 to 7 are 192, and so on, with every row alike. Contrast
    // exists only across x, at multiples of four.
    const auto stripe = [](u32 x) { return (x / 4) % 2 == 0 ? Dark : Light; };
    VideoCore::Buffer pattern{instance, 0, u64{OutWidth} * OutHeight * 4,
                              VideoCore::MemoryType::HostUncached, "stripes"};
    for (u32 i = 0; i < OutWidth * OutHeight; ++i) {
        const u8 v = stripe(i % OutWidth);
        std::memcpy(pattern.MappedData() + 4 * i, std::array<u8, 4>{v, v, v, 255}.data(), 4);
    }
    // Host memory need not be coherent, so the CPU writes are flushed before the GPU copies from
    // the buffer.
    pattern.Flush(0, u64{OutWidth} * OutHeight * 4);
    struct Case {
        f32 sharpness;
        bool changed;
    };
    // The kit itself is given at most 1, and what lies above is a separate pass: 1.7 leaves 0.7
    // and 2.0 leaves a whole pass, while 0.5 and 1.0 leave nothing and must keep the pattern
    // exact.
    const Case cases[] = {{0.5f, false}, {1.0f, false}, {1.7f, true}, {2.0f, true}};
    std::vector<int> edge_change;
    for (const Case& c : cases) {
        PortableStandIn::Kit& calls = kit.emplace().kit;
        vk::Image written{};
        // Called in place of a real upscale, with the command buffer being recorded. It keeps
        // references to the pattern and to the loop's own variable, so no dispatch may follow once
        // this pass of the loop has ended; resetting the upscaler ensures that.
        calls.write_output = [&](VkCommandBuffer raw, VkImage image) {
            written = image;
            const vk::CommandBuffer cmd{raw};
            // Starting from the undefined layout discards the old contents, which is fine because
            // the copy overwrites the whole image. It is left in the general layout for the passes
            // that follow.
            const vk::ImageMemoryBarrier2 to_copy{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eGeneral,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {OutWidth, OutHeight, 1},
            };
            cmd.copyBufferToImage(pattern.Handle(), image, vk::ImageLayout::eGeneral, region);
            // Makes the copied pattern visible to later reads in the same command buffer, among
            // them the sharpening pass.
            const vk::MemoryBarrier2 done{
                .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask = vk::AccessFlagBits2::eMemoryRead,
            };
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &done});
        };
        VelmoraSettings::Get()->upscaler.store(1);
        VelmoraSettings::Get()->sharpen.store(true);
        VelmoraSettings::Get()->sharpness.store(c.sharpness);
        MakeScaled(OutWidth, OutHeight);
        const auto [hdr, ldr, depth] = Scene();
        const std::string out = Frame(hdr, ldr, depth);
        ASSERT_EQ(1u, calls.upscale_dispatches.size()) << c.sharpness << out;
        ASSERT_TRUE(written) << c.sharpness;

        testing::internal::CaptureStdout();
        // Dumps the very image the kit wrote, so any sharpening that ends up in it shows as a
        // difference from the pattern. Frame number 900 keeps the file apart from those of the
        // other dumps.
        TemporalUpscaler::DumpImages(instance, scheduler, scheduler.CommandBuffer(), 900,
                                     {{written, OutWidth, OutHeight, 4, "sharpened", "rgba",
                                       vk::ImageAspectFlagBits::eColor}});
        DrainPriorityOperations();
        testing::internal::GetCapturedStdout();
        const std::filesystem::path file = DumpDir().path() / "f900_sharpened_128x64_rgba.raw";
        std::ifstream dumped{file, std::ios::binary};
        const std::vector<char> bytes{std::istreambuf_iterator<char>{dumped}, {}};
        ASSERT_EQ(OutWidth * OutHeight * 4, bytes.size());
        // Removed so that the next case cannot read this picture again if its own dump fails.
        std::filesystem::remove(file);
        const auto at = [&](u32 x, u32 y) {
            // Reads the red channel alone, which is enough for a grey picture. For x = 3, y = 20
            // the offset is 4 * (20 * 128 + 3) = 10252.
            return static_cast<u8>(bytes[4 * (y * OutWidth + x)]);
        };
        // Inside a stripe the picture is flat and stays; at its edges only sharpening moves it.
        for (const u32 x : {1u, 2u, 5u, 6u}) {
            EXPECT_EQ(stripe(x), at(x, 20)) << c.sharpness << " x " << x;
        }
        // Columns 3 and 4 are the two sides of the first edge. Adding their distances from 64 and
        // 192 catches a change on either side, in either direction.
        const int change = std::abs(int{at(3, 20)} - int{stripe(3)}) +
                           std::abs(int{at(4, 20)} - int{stripe(4)});
        EXPECT_EQ(c.changed, change > 0) << c.sharpness << " change " << change;
        edge_change.push_back(change);
        upscaler.reset();
        for (const ImageId id : {hdr, ldr, depth}) {
            Free(id);
        }
        RetireDeletions();
    }
    EXPECT_LT(edge_change[2], edge_change[3]); // 0.7 of a pass sharpens less than a whole one
}

// No kit is installed here. The constructor only reports that; the failure itself comes at the
// first frame that tries to upscale, is printed once and then stays, while the UI is still
// composed each frame.
TEST_F(TemporalHooks, DefaultFsr3WithoutTheKitRendersWithoutUpscaling) {
    VelmoraSettings::Get()->upscaler.store(1);
    MakeScaled(2 * Width, 2 * Height);
    EXPECT_NE(std::string::npos,
              construction.find("Upscaler: FSR 3.1 unavailable (no FidelityFX kit linked)\n"))
        << construction;
    EXPECT_EQ(std::string::npos, construction.find("FSR 3.1 available")) << construction;
    const auto [hdr, ldr, depth] = Scene();
    std::string out = Frame(hdr, ldr, depth);
    EXPECT_NE(std::string::npos, out.find("Upscaler: FSR 3 context creation failed\n")) << out;
    EXPECT_TRUE(upscaler->failed);
    EXPECT_FALSE(upscaler->ran_this_frame);
    EXPECT_TRUE(upscaler->ui_composing); // the UI is composed from the guest's frame
    out = Frame(hdr, ldr, depth);
    EXPECT_EQ(std::string::npos, out.find("creation failed")) << out;
    EXPECT_TRUE(upscaler->failed);
    EXPECT_FALSE(upscaler->ran_this_frame);
    EXPECT_TRUE(upscaler->ui_composing);
}

TEST_F(TemporalHooks, RunsMarkTheirProfilerLabels) {
    testing::internal::CaptureStdout();
    Vulkan::GpuProfiler profiler{instance, scheduler};
    testing::internal::GetCapturedStdout();
    // A global raw pointer to a local object. It is set back to null right after the frame, ahead
    // of the assertions, because a failed ASSERT returns early and would leave it dangling.
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    const auto label = [](const char* name) {
        // FNV-1a over the bytes of the name, then a fixed XOR. It has to match how the profiler
        // keys are made, or the lookup below finds nothing.
        u32 hash = 2166136261u;
        for (const char* c = name; *c != '\0'; ++c) {
            hash = (hash ^ static_cast<u8>(*c)) * 16777619u;
        }
        return u64{hash ^ 0xF5A00000u};
    };
    VelmoraSettings::Get()->upscaler.store(4);
    MakeScaled(Width, Height);
    const auto [hdr, ldr, depth] = Scene();
    Frame(hdr, ldr, depth);
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    EXPECT_TRUE(upscaler->ran_this_frame);
    const u64 scaled = label("upscaler RunScaled (TAA)");
    ASSERT_TRUE(profiler.names.contains(scaled));
    EXPECT_EQ("upscaler RunScaled (TAA)", profiler.names.at(scaled));
    const std::vector<u64>& marked = profiler.Labels(profiler.CurrentSlot());
    EXPECT_NE(marked.end(), std::find(marked.begin(), marked.end(), scaled));
    // The local profiler is destroyed when the test returns, before TearDown, so the upscaler has
    // to be gone and the GPU idle by then.
    upscaler.reset();
    scheduler.Finish();
}

// Run only with VELMORA_DUMP_TRIGGER and VELMORA_DUMP_FRAMES=0 (read once per process).
TEST_F(TemporalHooks, DumpTriggerDumpsOneScaledFrame) {
    const char* trigger = std::getenv("VELMORA_DUMP_TRIGGER");
    if (trigger == nullptr) {
        GTEST_SKIP() << "VELMORA_DUMP_TRIGGER is not set";
    }
    VelmoraSettings::Get()->upscaler.store(4);
    MakeScaled(Width, Height);
    const auto [hdr, ldr, depth] = Scene();
    // Written after construction and the camera frame; the file has to survive until the upscaler
    // next looks for it.
    std::ofstream{trigger} << "dump";
    const auto dumped = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(DumpDir().path())) {
            const std::string name = entry.path().filename().string();
            // Counts each frame dump numbered below 100 and leaves out present dumps, so the
            // folder must hold no other such files when the test starts.
            if (name.starts_with("f0") && name.find("present") == std::string::npos) {
                names.push_back(name + " " + std::to_string(entry.file_size()));
            }
        }
        // Directory order is unspecified, so the names are sorted; the expected list is written in
        // the same order.
        std::sort(names.begin(), names.end());
        return names;
    };
    // The trigger is looked for at every 30th frame.
    for (int frame = 1; frame < 30; ++frame) {
        Frame(hdr, ldr, depth);
    }
    DrainPriorityOperations();
    EXPECT_TRUE(std::filesystem::exists(trigger));
    EXPECT_TRUE(dumped().empty());
    std::string out = Frame(hdr, ldr, depth);
    DrainPriorityOperations();
    EXPECT_TRUE(upscaler->ran_this_frame);
    EXPECT_FALSE(std::filesystem::exists(trigger));
    EXPECT_NE(std::string::npos, out.find("Dump: frame 0 -> " + DumpDir().path().string()))
        << out;
    // 64 * 32 is 2048 texels. Depth, input and motion take 4 bytes each, giving 8192, and the
    // half-float RGBA output takes 8, giving 16384.
    const std::vector<std::string> want{
        "f000_depth_64x32_f32.raw 8192",     "f000_input_64x32_rgba.raw 8192",
        "f000_motion_64x32_rg16f.raw 8192",  "f000_output_64x32_rgba16f.raw 16384",
    };
    EXPECT_EQ(want, dumped());
    // VELMORA_DUMP_FRAMES=0 still dumps one frame.
    out = Frame(hdr, ldr, depth);
    DrainPriorityOperations();
    EXPECT_EQ(std::string::npos, out.find("Dump: frame")) << out;
    EXPECT_EQ(want, dumped());
}

} // namespace
