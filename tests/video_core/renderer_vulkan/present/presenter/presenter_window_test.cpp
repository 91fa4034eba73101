/*
 * Drives a real presenter against a 2560 x 1080 window on a virtual X server and checks what comes
 * out: window pixels, PNG screenshots, raw dumps, trace lines and overlay state. One shared state
 * is built by the first call that needs the presenter and torn down in a fixed order by a global
 * test environment. Guest memory holds a four-colour pattern that is uploaded into the display
 * images, prepared into frames, presented and read back. The tests share the presenter, folders
 * and settings, so whatever one leaves behind is seen by the next.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "gpu/shim/base/capture_hooks.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/present/presenter/png_reader.h"
#include "tests/video_core/renderer_vulkan/present/presenter/x_grab.h"
#include "tests/video_core/renderer_vulkan/window_device.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

namespace fs = std::filesystem;
using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;
using Vulkan::Frame;
using Vulkan::Presenter;

// Wider than either game picture, so both get side bars: (2560 - 1920) / 2 = 320 pixels for the
// wide buffer and (2560 - 1440) / 2 = 560 for the narrow one. The tests use 320 and 560 as literal
// offsets, so they must change with this size.
constexpr int WindowWidth = 2560;
constexpr int WindowHeight = 1080;

// Guest display buffers, below the 40-bit limit (below 2 GiB under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr VAddr GuestBase = 0x58000000;
#else
constexpr VAddr GuestBase = 0x7e00000000;
#endif
// Two halves of 16 MiB, one per buffer. The wide buffer needs 1920 * 1080 * 4 = 8,294,400 bytes
// and the narrow one 6,220,800, so neither reaches the other or the end.
constexpr u64 GuestSize = 32ull << 20;
constexpr VAddr WideBuffer = GuestBase;                  // 1920 x 1080, A8R8G8B8Srgb
constexpr VAddr NarrowBuffer = GuestBase + (16ull << 20); // 1440 x 1080, A8B8G8R8Srgb

using PresenterTest::Rgb;

// Four quadrants of distinct colours.
Rgb PatternAt(u32 x, u32 y, u32 width, u32 height) {
    // Integer halves: at width 1920, columns 0 to 959 are left and 960 to 1919 are right. The
    // checks sample right at this border.
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom) {
        return right ? Rgb{40, 200, 40} : Rgb{200, 40, 40};
    }
    return right ? Rgb{220, 220, 60} : Rgb{40, 40, 200};
}

// Writes through the raw guest address, so the range must already be mapped. Rows follow each
// other without padding, which matches the pitch that Group() declares. With bgra set, red goes to
// byte 2 and blue to byte 0.
void FillPattern(VAddr address, u32 width, u32 height, bool bgra) {
    u8* texel = reinterpret_cast<u8*>(address);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x, texel += 4) {
            const Rgb c = PatternAt(x, y, width, height);
            texel[0] = bgra ? c.b : c.r;
            texel[1] = c.g;
            texel[2] = bgra ? c.r : c.b;
            texel[3] = 255;
        }
    }
}

// The pitch equals the width, so a row of 1920 texels takes exactly 7680 bytes. Both FillPattern
// and the upload in RegisterDisplayBuffer rely on rows being packed this way.
BufferAttributeGroup Group(u32 width, u32 height, PixelFormat format) {
    BufferAttributeGroup group{};
    group.used = true;
    group.attribute.pixelFormat = format;
    group.attribute.tilingMode = 1;
    group.attribute.width = width;
    group.attribute.height = height;
    group.attribute.pitchInPixel = width;
    return group;
}

// Size and channel order must agree with the FillPattern calls in Setup: this format goes with
// bgra = true, the A8B8G8R8 one below with bgra = false.
const BufferAttributeGroup WideGroup = Group(1920, 1080, PixelFormat::A8R8G8B8Srgb);
const BufferAttributeGroup NarrowGroup = Group(1440, 1080, PixelFormat::A8B8G8R8Srgb);

// Allows a difference of 2 per channel for rounding in format conversion and blending: 200 matches
// 202 but not 203.
bool Near(u8 a, u8 b) {
    return (a > b ? a - b : b - a) <= 2;
}

// Every process-wide thing the presenter needs, made once per binary.
struct State {
    // Filled in by StartWindowSystem together with xvfb, and released last in the teardown.
    std::unique_ptr<TestSupport::TempDir> runtime_dir;
    std::unique_ptr<TestSupport::TempDir> dir;
    std::unique_ptr<TestSupport::Xvfb> xvfb;
    std::unique_ptr<Frontend::WindowSDL> window;
    std::unique_ptr<AmdGpu::Corvane> corvane;
    std::unique_ptr<Presenter> presenter;
    // Stdout followed by stderr from the time the window, the corvane object and the presenter
    // were built. Tests read it later to check messages that appear only once per process.
    std::string creation_output;
    std::unique_ptr<PresenterTest::XGrabber> grabber;
    // Stays null until Setup maps the guest range; the teardown uses that to tell whether there is
    // anything to unmap.
    void* guest = nullptr;
};

// A function-local static, so it is constructed on first use and does not depend on the
// initialisation order of other globals.
State& Shared() {
    static State state;
    return state;
}

// Dereferences the temporary directory, so it may be called only once Setup has created it.
fs::path Folder(const char* name) {
    return Shared().dir->path() / name;
}

// Declared ahead of its definition because Setup calls it, while the definition itself needs
// ThePresenter.
void RegisterDisplayBuffer(const BufferAttributeGroup& group, VAddr address);

// Builds the shared state in dependency order: folders and display first, then environment
// variables and settings, then guest memory, and the window and presenter last. The display
// buffers are registered only after state.presenter is set, because RegisterDisplayBuffer goes
// through ThePresenter, which would enter Setup again while the pointer is still null.
void Setup() {
    State& state = Shared();
    state.dir = std::make_unique<TestSupport::TempDir>("velmora-presenter");
    VulkanTest::StartWindowSystem(state.runtime_dir, state.xvfb, "2560x1440x24");
    // The grabber opens the display named by xvfb, so the X server has to be running by now.
    state.grabber = std::make_unique<PresenterTest::XGrabber>(state.xvfb->display);

    fs::create_directories(Folder("shots"));
    fs::create_directories(Folder("dump"));
    fs::create_directories(Folder("cache"));
    Common::FS::SetUserPath(Common::FS::PathType::ScreenshotsDir, Folder("shots"));
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, Folder("cache"));
    // The serial shows up in results the tests look for: screenshot names begin with "CUSA00000_"
    // and the pipeline store's profile lies in cache/CUSA00000.
    auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->serial = "CUSA00000";
    elf->initialized = true;
    setenv("VELMORA_VK_VALIDATION", "1", 1);
    setenv("VELMORA_FRAME_DUMP_TRIGGER", (Folder("trigger")).c_str(), 1);
    setenv("VELMORA_DUMP_DIR", Folder("dump").c_str(), 1);
    setenv("VELMORA_PRESENT_DUMP_TRIGGER", (Folder("present_trigger")).c_str(), 1);
    VelmoraSettings::Get()->rcas.store(false);
    VelmoraSettings::Get()->fsr1.store(false);

    // Without the NOREPLACE flag a fixed mapping would silently replace whatever is already at
    // this address. Kernels that do not know the flag treat the address as a hint and may return
    // another one, which the comparison below catches; the exact address matters because the
    // buffer constants are derived from it.
    state.guest = mmap(reinterpret_cast<void*>(GuestBase), GuestSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(state.guest, reinterpret_cast<void*>(GuestBase));
    // The pattern has to be in place before the buffers are registered, since registration copies
    // these bytes into the images.
    FillPattern(WideBuffer, 1920, 1080, true);
    FillPattern(NarrowBuffer, 1440, 1080, false);

    // GoogleTest allows one capture per stream at a time, so Setup must not run while a test is
    // already capturing. The fixture ensures this by asking for the presenter before it starts its
    // own capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    state.window = std::make_unique<Frontend::WindowSDL>(WindowWidth, WindowHeight, "presenter");
    // The window opens at the render size; the grabs need all of it on the screen.
    SDL_SetWindowPosition(state.window->GetSDLWindow(), 0, 0);
    SDL_SetWindowSize(state.window->GetSDLWindow(), WindowWidth, WindowHeight);
    // Resizing is asynchronous under X: the new size arrives as an event. This polls for up to 300
    // * 10 ms = 3 seconds and goes on either way; the fixture checks the size again before each
    // test.
    for (int i = 0; i < 300; ++i) {
        state.window->PollEvents();
        if (state.window->GetWidth() == WindowWidth &&
            state.window->GetHeight() == WindowHeight) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    state.corvane = std::make_unique<AmdGpu::Corvane>();
    // The presenter is given the window by reference and the corvane object by raw pointer, so
    // both are destroyed after it.
    state.presenter = std::make_unique<Presenter>(*state.window, state.corvane.get());
    state.creation_output =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    RegisterDisplayBuffer(WideGroup, WideBuffer);
    RegisterDisplayBuffer(NarrowGroup, NarrowBuffer);
}

// The first call pays for the whole setup; later calls return the same object. Since setup
// captures both output streams, the first call must come from a place where neither is being
// captured.
Presenter& ThePresenter() {
    if (!Shared().presenter) {
        Setup();
    }
    return *Shared().presenter;
}

// Asks for the presenter first, because the window exists only after Setup has run.
Frontend::WindowSDL& Window() {
    ThePresenter();
    return *Shared().window;
}

// Releases the shared state once, after the last test, while SDL and the X server are still there
// to be shut down in order. Leaving this to the destructor of the static state would release
// things in reverse member order, which does not suit their dependencies.
class Environment : public testing::Environment {
public:
    // Goes from user to provider: the presenter before the window it draws to, the grabber and SDL
    // before the X server they talk to, and the store before the folder that holds its files. If
    // no test asked for the presenter, the pointers are null and the resets do nothing.
    void TearDown() override {
        State& state = Shared();
        if (state.presenter) {
            // The per-test captures have ended by now, so messages that appear while the presenter
            // is destroyed need a capture of their own.
            testing::internal::CaptureStderr();
            state.presenter.reset();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
        }
        Common::Singleton<Storage::DataBase>::Instance()->Close();
        state.corvane.reset();
        state.window.reset();
        state.grabber.reset();
        // SDL closes its display connection here, so this comes after the window is gone and
        // before the X server stops.
        SDL_Quit();
        state.xvfb.reset();
        if (state.guest != nullptr) {
            munmap(state.guest, GuestSize);
        }
        state.dir.reset();
        state.runtime_dir.reset();
    }
};

// The initialiser of this global runs before main, so the environment is registered before the
// tests start. GoogleTest takes ownership of the object and deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

// Registers the display buffer and puts the guest bytes into its image. The texture cache
// refreshes images from guest memory itself once it can; the bytes are the same.
void RegisterDisplayBuffer(const BufferAttributeGroup& group, VAddr address) {
    Presenter& presenter = ThePresenter();
    VideoCore::Image& image = presenter.RegisterVideoOutSurface(group, address);
    EXPECT_NE(image.role_bits & VideoCore::UsedAsDisplayBuffer, 0);
    EXPECT_EQ(image.flags & (1u << 4), 0u) << "the state flags are the cache's";
    const u32 width = group.attribute.width;
    const u32 height = group.attribute.height;
    // The width is widened to 64 bits before the multiplication, so the product cannot wrap in 32
    // bits.
    const u64 bytes = u64{width} * height * 4;
    VideoCore::Buffer staging{presenter.GetInstance(), 0, bytes,
                              VideoCore::MemoryType::HostUncached, "display upload"};
    std::memcpy(staging.MappedData(), reinterpret_cast<const void*>(address), bytes);
    // Makes the CPU writes visible to the device in case the mapped memory is not coherent.
    staging.Flush(0, bytes);
    // The buffer row length is left at zero, which Vulkan reads as tightly packed rows, the layout
    // FillPattern wrote.
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    presenter.GetRuntime().UploadImage(&image, &staging, std::span{&region, 1});
    // The staging buffer is a local, so the copy that reads it has to be complete before this
    // function returns and destroys it.
    presenter.GetDrawScheduler().Finish();
}

// Runs a requested frame capture to its 4-flip timeout into folder; returns the PNG path it
// queued for the presenter.
std::string CaptureToTimeout(const fs::path& folder) {
    // Overwrites the folder of an earlier call, so each capture can be sent to a different place
    // within one test.
    setenv("VELMORA_CAPTURE_DIR", folder.c_str(), 1);
    Vulkan::FrameCapture::Request("test");
    // Seven flips run past the four of the timeout, with no frame presented in between.
    for (int flip = 0; flip < 7; ++flip) {
        Vulkan::FrameCapture::OnFlip(WideBuffer);
    }
    const std::string result = Vulkan::FrameCapture::LastResult();
    // The result has the form "<text>: <path>", and the path starts two characters after the first
    // colon and space.
    const std::string report = result.substr(result.find(": ") + 2);
    EXPECT_TRUE(report.ends_with(".txt")) << result;
    // Drops the four characters of ".txt" and adds ".png", so ".../a.txt" becomes ".../a.png":
    // report and picture share a name.
    return report.substr(0, report.size() - 4) + ".png";
}

// Meant to be read before and after a present, since the counter covers the whole process and its
// absolute value depends on the tests that ran earlier.
u64 PresentedCount() {
    return Vulkan::RenderTrace::detail::GetState().counters[0].load();
}

// Waits for the operations queued so far on the scheduler's priority thread.
void DrainPriorityOperations(Vulkan::Scheduler& scheduler) {
    // Shared with the queued operation, so that if the wait below times out and this function
    // returns, an operation that runs late still finds a live promise.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    scheduler.DeferPriorityOperation([done] { done->set_value(); });
    scheduler.Flush();
    // A fatal assertion in a helper leaves only the helper. The test goes on after a timeout and
    // its own checks then fail on the absent result.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds{20}), std::future_status::ready);
}

// Handles window events, then tests the condition, up to 300 times with 10 ms pauses, so it gives
// up after about 3 seconds. Events have to be pumped here because size and visibility changes
// reach the window object through them. The caller decides what a false result means.
bool PumpUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
        Window().PollEvents();
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

// The window's pixels as the X server holds them.
struct Grab {
    // A width of zero marks a grab that failed; the pixel vector is empty then and At() must not
    // be called.
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    // Row-major lookup without a bounds check. With width 2560, (320, 270) is index 270 * 2560 +
    // 320 = 691,520.
    Rgb At(int x, int y) const {
        return pixels[static_cast<size_t>(y) * width + x];
    }
};

// The render surface pointer carries the X window id as a number, hence the cast. Width and height
// are set only if pixels came back, so callers test grab.width before they touch a pixel.
Grab GrabWindow() {
    Grab grab;
    const auto xid = reinterpret_cast<uintptr_t>(Window().GetWindowInfo().render_surface);
    grab.pixels = Shared().grabber->Grab(xid, WindowWidth, WindowHeight);
    if (!grab.pixels.empty()) {
        grab.width = WindowWidth;
        grab.height = WindowHeight;
    }
    return grab;
}

// This overload takes the expected colour directly, for pictures that are not the pattern. It is
// declared here because the pattern version below forwards to it.
Grab GrabShowing(int x0, int h, Rgb first);

// Grabs until the picture starts at x0 (black just left of it, the pattern's first column at it)
// or five seconds passed: the queue present reaches the X server on its own schedule.
Grab GrabShowing(int x0, int w, int h) {
    // The first column at a quarter of the height lies in the top-left quadrant, so the colour
    // waited for is {200, 40, 40}.
    return GrabShowing(x0, h, PatternAt(0, h / 4, w, h));
}

// Tries 100 times at 50 ms intervals and returns the last grab even if the picture never appeared.
// The caller's pixel checks then report what was on screen instead of a bare timeout.
Grab GrabShowing(int x0, int h, Rgb first) {
    Grab grab;
    for (int i = 0; i < 100; ++i) {
        grab = GrabWindow();
        if (grab.width == WindowWidth) {
            // A picture that starts at column 0 has no bar to its left, so black is assumed there
            // and only the picture's own pixel decides.
            const Rgb bar = x0 > 0 ? grab.At(x0 - 1, h / 4) : Rgb{0, 0, 0};
            const Rgb got = grab.At(x0, h / 4);
            if (bar.r == 0 && bar.g == 0 && bar.b == 0 && Near(got.r, first.r) &&
                Near(got.g, first.g) && Near(got.b, first.b)) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    return grab;
}

// Checks that the grab shows the w x h pattern at (x0, 0) and black elsewhere on each row.
void ExpectLetterboxed(const Grab& grab, int x0, int w, int h) {
    ASSERT_EQ(grab.width, WindowWidth);
    // For h = 1080 the rows are 0, 270, 539, 540, 810 and 1079: the outer edges, the inside of
    // both halves and both sides of the colour change. A picture shifted or scaled by one row
    // would show the wrong colour at 539 or 540.
    for (int y : {0, h / 4, h / 2 - 1, h / 2, 3 * h / 4, h - 1}) {
        for (int x : {0, w / 4, w / 2 - 1, w / 2, 3 * w / 4, w - 1}) {
            const Rgb want = PatternAt(x, y, w, h);
            const Rgb got = grab.At(x0 + x, y);
            EXPECT_TRUE(Near(got.r, want.r) && Near(got.g, want.g) && Near(got.b, want.b))
                << "at " << x0 + x << "," << y << ": " << int(got.r) << " " << int(got.g) << " "
                << int(got.b);
        }
        // With x0 = 320 and w = 1920 these are columns 0, 319, 2240 and 2559: the window edges and
        // the columns that touch the picture. This needs a bar on both sides, as x0 = 0 would give
        // column -1.
        for (int x : {0, x0 - 1, x0 + w, WindowWidth - 1}) {
            const Rgb got = grab.At(x, y);
            EXPECT_TRUE(got.r == 0 && got.g == 0 && got.b == 0) << "bar at " << x << "," << y;
        }
    }
}

// Directory iteration has no defined order, so the paths are sorted to let tests address files by
// index; "display_..." then comes before "output_...". A folder that does not exist makes the
// iterator throw.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A file that cannot be opened gives an empty vector, which the size checks of the callers catch.
// The stream buffer iterators copy raw bytes and skip no whitespace.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gives every test a presenter, a window of full size, no notice on screen and a fresh stderr
// capture. Afterwards it lets both schedulers finish and fails the test if the captured text holds
// a validation message.
class PresenterWindow : public testing::Test {
protected:
    void SetUp() override {
        // Has to come before the capture below: the first call runs Setup, which captures stderr
        // itself.
        ThePresenter();
        // A notice of an earlier test would still be drawn.
        VelmoraOverlay::ShowNotice("", 0);
        testing::internal::CaptureStderr();
        // An earlier test may have hidden or resized the window, and events for that can still be
        // pending, so the size is waited for, not just checked.
        ASSERT_TRUE(PumpUntil([] {
            return Window().GetWidth() == WindowWidth && Window().GetHeight() == WindowHeight;
        })) << Window().GetWidth() << "x" << Window().GetHeight();
    }
    void TearDown() override {
        // Both schedulers finish before the captured text is read, so messages caused by work
        // still in flight count against this test and not the next.
        ThePresenter().GetDrawScheduler().Finish();
        ThePresenter().GetPresentScheduler().Finish();
        std::string err = testing::internal::GetCapturedStderr();
        if (holds_the_gpu_) {
            err = WithoutLines(err, "UNASSIGNED-VkSemaphore-state-timeout");
        }
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    }

    // A test that holds a submission on a semaphore it signals later: on a loaded machine the
    // layer's own wait for that semaphore's state may time out first, which is no misuse.
    bool holds_the_gpu_ = false;

    // Returns the text without the lines that contain the marker. Line breaks stay with their
    // lines, so "a\nX\nb" without "X" becomes "a\nb"; a last line without a break is handled too.
    // Other messages survive and can still fail the test.
    static std::string WithoutLines(const std::string& text, std::string_view marker) {
        std::string kept;
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            // One past the newline, so the break belongs to the line and the scan always moves
            // forward.
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string_view line{text.data() + begin, end - begin};
            if (line.find(marker) == std::string_view::npos) {
                kept.append(line);
            }
            begin = end;
        }
        return kept;
    }

    // The video-out image of the wide buffer, with a 1280 x 720 UI composed in the frame before,
    // and the upscaler's host image for it cleared to a colour as a display pass would draw it.
    struct HostDisplay {
        VideoCore::ImageId buffer;
        VideoCore::ImageViewInfo view_info;
        Vulkan::TemporalUpscaler::Target target;
        std::string redirect_output;
    };
    // Registers the wide buffer, looks up its image, sets the upscaler's UI state by hand and asks
    // it to redirect a colour target for that image. If it agrees, the host image it names is
    // cleared through a render pass without draws. On refusal the target is not usable, so the
    // function returns before recording anything.
    HostDisplay DrawHostDisplay(const std::array<float, 4>& colour) {
        Vulkan::TemporalUpscaler& upscaler = *ThePresenter().GetRasterizer().GetTemporalUpscaler();
        Vulkan::FrameCapture::AddDisplayBuffer(WideBuffer);
        VideoCore::TextureCache::ImageDesc desc{
            .info = VideoCore::ImageInfo{WideGroup, WideBuffer},
            .view_info = {},
            .type = VideoCore::TextureCache::BindingType::VideoOut,
            .flag = true,
        };
        HostDisplay host;
        host.buffer = ThePresenter().GetRasterizer().GetTextureCache()->FindImage(desc);
        // Stands in for a frame whose UI was composed. The latch stays under the tests' control,
        // and they set it to false later to end the redirection.
        upscaler.ui_composed_latch = true;
        upscaler.ui_width = 1280;
        upscaler.ui_height = 720;
        host.view_info.format = vk::Format::eR8G8B8A8Unorm;
        // Only the redirect call is captured, so redirect_output holds just its text. A caller
        // must not have a stdout capture open at this point.
        testing::internal::CaptureStdout();
        const bool redirected = upscaler.RedirectColor(host.buffer, host.view_info, host.target);
        host.redirect_output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(redirected);
        EXPECT_FALSE(host.target.ui_pass);
        if (!redirected) {
            return host;
        }
        // The clear on load does the drawing: beginning and ending the pass is enough to fill the
        // image with the colour.
        const vk::RenderingAttachmentInfo color{
            .imageView = host.target.view,
            .imageLayout = vk::ImageLayout::eGeneral,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearColorValue{colour}},
        };
        // Recorded into the scheduler's current command buffer and not submitted here, so it
        // precedes the work of a later PrepareFrame on the same scheduler.
        const vk::CommandBuffer cmdbuf = ThePresenter().GetDrawScheduler().CommandBuffer();
        cmdbuf.beginRendering({.renderArea = {{0, 0}, {host.target.width, host.target.height}},
                               .layerCount = 1,
                               .colorAttachmentCount = 1,
                               .pColorAttachments = &color});
        cmdbuf.endRendering();
        return host;
    }

    // Takes every frame of the pool, each prepared black on the presentation scheduler.
    std::vector<Frame*> TakeAllFrames() {
        // Afterwards the pool is empty and another request would block, so the caller has to
        // present every one of these frames to refill it.
        std::vector<Frame*> frames;
        for (u32 i = 0; i < ThePresenter().FrameCount(); ++i) {
            frames.push_back(ThePresenter().PrepareBlankFrame(true));
        }
        return frames;
    }
};

TEST_F(PresenterWindow, ConstructionMadeAFramePerSwapchainImage) {
    Presenter& presenter = ThePresenter();
    EXPECT_EQ(presenter.FrameCount(), presenter.GetSwapchain().GetImageCount());
    EXPECT_GE(presenter.FrameCount(), 2u);
    // The expected size is that of the picture, not of the window: 16:9 at 1080 rows is 1920
    // columns.
    EXPECT_EQ(presenter.ExpectedWidth(), 1920u);
    EXPECT_EQ(presenter.ExpectedHeight(), 1080u);
    EXPECT_FALSE(VulkanTest::HasValidationMessage(Shared().creation_output))
        << Shared().creation_output;
    const vk::PhysicalDevice physical = presenter.GetInstance().GetPhysicalDevice();
    EXPECT_TRUE(Vulkan::CanBlitToSwapchain(physical,
                                           presenter.GetSwapchain().GetSurfaceFormat().format));
    // A block-compressed format cannot be a blit destination, which gives the check a case where
    // the answer has to be no.
    EXPECT_FALSE(Vulkan::CanBlitToSwapchain(physical, vk::Format::eBc1RgbUnormBlock));
    EXPECT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized);
    EXPECT_NE(Shared().creation_output.find("Overlay: menu ready (Insert or R3+L2)\n"),
              std::string::npos)
        << Shared().creation_output;
}

TEST_F(PresenterWindow, DisplayBufferShowsLetterboxedAndInOnePng) {
    Presenter& presenter = ThePresenter();
    // Several requests made before one present are served together by a single picture, as the
    // count of files below shows.
    for (int i = 0; i < 3; ++i) {
        VideoCore::RequestScreenshot(1);
    }
    Frame* frame = presenter.PrepareFrame(WideGroup, WideBuffer);
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    EXPECT_EQ(frame->format, presenter.GetSwapchain().GetSurfaceFormat().format);
    const u64 presented = PresentedCount();
    presenter.Present(frame);
    EXPECT_EQ(PresentedCount(), presented + 1);
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 0u);
    EXPECT_EQ(presenter.ExpectedWidth(), 1920u);
    EXPECT_EQ(presenter.ExpectedHeight(), 1080u);
    EXPECT_EQ(VelmoraSettings::Get()->game_width.load(), 1920);
    EXPECT_EQ(VelmoraSettings::Get()->frame_height.load(), 1080);

    // Waits for the picture before checking it, and the same grab is compared with the PNG further
    // down.
    const Grab grab = GrabShowing(320, 1920, 1080);
    ExpectLetterboxed(grab, 320, 1920, 1080);

    // The PNG is written by an operation on the scheduler's priority thread, so the folder is read
    // only after that queue has been drained.
    DrainPriorityOperations(presenter.GetPresentScheduler());
    const std::vector<fs::path> shots = FilesIn(Folder("shots"));
    ASSERT_EQ(shots.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(shots[0].filename().string().rfind("CUSA00000_", 0), 0u) << shots[0];
    EXPECT_EQ(shots[0].extension(), ".png");
    PresenterTest::RgbaPicture png;
    ASSERT_TRUE(PresenterTest::ReadPng(shots[0], png));
    EXPECT_TRUE(png.eight_bit_rgba);
    ASSERT_EQ(png.width, 1920u);
    ASSERT_EQ(png.height, 1080u);
    u64 differing = 0;
    for (u32 y = 0; y < png.height; ++y) {
        for (u32 x = 0; x < png.width; ++x) {
            const u8* p = &png.pixels[(u64{y} * png.width + x) * 4];
            const Rgb shown = grab.At(static_cast<int>(320 + x), static_cast<int>(y));
            // Adds 1 for a pixel that differs in any channel. The comparison is exact, without
            // Near(), because picture and window come from the same frame; alpha must be fully
            // opaque.
            differing += p[0] != shown.r || p[1] != shown.g || p[2] != shown.b || p[3] != 255;
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice,
              "Screenshot saved: " + shots[0].filename().string());
    // The check for exactly one file assumes an empty folder, so the file is taken away again.
    fs::remove(shots[0]);
}

TEST_F(PresenterWindow, TraceScreenshotsGoWhereTheCaptureSays) {
    Presenter& presenter = ThePresenter();
    // Shown for 60 seconds so that it is still active during the present, which makes it possible
    // to check that the picture does not contain it.
    VelmoraOverlay::ShowNotice("Overlay notice", 60'000);
    RenderTraceReader::Mark trace;
    // The nested folder has not been created by the test, so reading the PNG back also shows that
    // the path gets made.
    const std::string picture = CaptureToTimeout(Folder("trace") / "deep");
    testing::internal::CaptureStdout();
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    // The notice is taken down before the second capture, whose picture has to be entirely black
    // to be recorded with black=1.
    VelmoraOverlay::ShowNotice("", 0);
    const std::string black = CaptureToTimeout(Folder("trace"));
    presenter.Present(presenter.PrepareBlankFrame(false));
    DrainPriorityOperations(presenter.GetPresentScheduler());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Render trace screenshot: " + picture + " (1920x1080)\n"),
              std::string::npos)
        << out;
    // A trace picture is not a player's screenshot and must not be announced as one.
    EXPECT_EQ(out.find("Screenshot: "), std::string::npos) << out;
    // The queued path is used up by the present, so a following frame does not write the same
    // picture again.
    EXPECT_EQ(Vulkan::FrameCapture::ConsumeTraceScreenshotPath(), "");
    PresenterTest::RgbaPicture png;
    ASSERT_TRUE(PresenterTest::ReadPng(picture, png));
    ASSERT_EQ(png.width, 1920u);
    ASSERT_EQ(png.height, 1080u);
    // The overlay is drawn after the picture was taken.
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{1919u, 1079u}}) {
        const u8* pixel = &png.pixels[(u64{y} * 1920 + x) * 4];
        const Rgb want = PatternAt(x, y, 1920, 1080);
        EXPECT_TRUE(Near(pixel[0], want.r) && Near(pixel[1], want.g) && Near(pixel[2], want.b))
            << x << "," << y;
    }
    EXPECT_TRUE(fs::exists(black));
    std::vector<std::string> written;
    for (const auto& [key, text] : trace.Lines()) {
        if (key == "capture.png_written") {
            written.push_back(text);
        }
    }
    EXPECT_EQ(written, (std::vector<std::string>{picture + " black=0", black + " black=1"}));
}

TEST_F(PresenterWindow, OverlayDrawsOverPresentedAndLoadingFrames) {
    Presenter& presenter = ThePresenter();
    // A notice sits in the bottom-right corner, inside the right letterbox bar of a wide game.
    const auto bright_in_corner = [](const Grab& grab) {
        int bright = 0;
        // The area starts at column 2260, while the picture ends at 320 + 1920 = 2240. It
        // therefore lies wholly in the bar, and bright pixels in it can come only from the
        // overlay.
        for (int y = WindowHeight - 80; y < WindowHeight; ++y) {
            for (int x = WindowWidth - 300; x < WindowWidth; ++x) {
                const Rgb c = grab.At(x, y);
                bright += c.r > 200 && c.g > 200 && c.b > 200;
            }
        }
        return bright;
    };
    // Like GrabShowing, but waits for any bright pixel in the corner, for up to 5 seconds. The
    // last grab is returned either way, and the checks that follow decide.
    const auto grab_with_notice = [&] {
        Grab grab;
        for (int i = 0; i < 100; ++i) {
            grab = GrabWindow();
            if (grab.width == WindowWidth && bright_in_corner(grab) > 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        return grab;
    };
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    Grab grab = GrabShowing(320, 1920, 1080);
    // The baseline: without a notice the corner is black, so the later counts are due to the
    // overlay alone.
    EXPECT_EQ(bright_in_corner(grab), 0);

    VelmoraOverlay::ShowNotice("Overlay notice", 60'000);
    EXPECT_TRUE(VelmoraOverlay::Visible());
    // A window sized to its content is measured on its first frame and shown from the second.
    for (int i = 0; i < 2; ++i) {
        presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    }
    grab = grab_with_notice();
    ASSERT_EQ(grab.width, WindowWidth);
    EXPECT_GT(bright_in_corner(grab), 20);
    // The notice must leave the rest alone: the left bar stays black and the picture's top-left
    // quadrant keeps its red.
    EXPECT_EQ(grab.At(10, 10).r, 0);
    const Rgb inside = grab.At(320 + 10, 10);
    EXPECT_TRUE(Near(inside.r, 200) && Near(inside.g, 40) && Near(inside.b, 40));

    // Leave the picture first, so that the loading frame's black is seen to replace it.
    presenter.Present(presenter.PrepareBlankFrame(true));
    presenter.PresentLoadingFrame();
    grab = grab_with_notice();
    EXPECT_GT(bright_in_corner(grab), 20);
    // Column 330 was inside the red quadrant a moment ago, so zero here shows that the loading
    // frame covered the picture.
    EXPECT_EQ(grab.At(330, 10).r, 0);
    VelmoraOverlay::ShowNotice("", 0);
}

TEST_F(PresenterWindow, FourThreeGameMakesNarrowerFrames) {
    Presenter& presenter = ThePresenter();
    // The expected size follows the game's aspect only once this frame has gone through: 1080 * 4
    // / 3 = 1440. The frame size is therefore checked on the next one.
    presenter.Present(presenter.PrepareFrame(NarrowGroup, NarrowBuffer));
    EXPECT_EQ(presenter.ExpectedWidth(), 1440u);
    EXPECT_EQ(presenter.ExpectedHeight(), 1080u);

    Frame* frame = presenter.PrepareFrame(NarrowGroup, NarrowBuffer);
    EXPECT_EQ(frame->width, 1440u);
    EXPECT_EQ(frame->height, 1080u);
    presenter.Present(frame);
    ExpectLetterboxed(GrabShowing(560, 1440, 1080), 560, 1440, 1080);

    // Goes back to the wide buffer, so that the tests after this one start with an expected size
    // of 1920 x 1080.
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    EXPECT_EQ(presenter.ExpectedWidth(), 1920u);
    frame = presenter.PrepareFrame(WideGroup, WideBuffer);
    EXPECT_EQ(frame->width, 1920u);
    presenter.Present(frame);
}

TEST_F(PresenterWindow, MinimisedWindowSubmitsNothingAndReturnsTheFrame) {
    Presenter& presenter = ThePresenter();
    // With the whole pool in hand, the one frame GetRenderFrame can give out later is the one that
    // Present returned.
    std::vector<Frame*> frames = TakeAllFrames();
    SDL_HideWindow(Window().GetSDLWindow());
    ASSERT_TRUE(PumpUntil([] { return Window().IsMinimized(); }));
    // Nothing may be pending when the tick is read, or an unrelated submission could move it.
    presenter.GetPresentScheduler().Finish();
    const u64 tick = presenter.GetPresentScheduler().CurrentTick();
    presenter.Present(frames[0]);
    EXPECT_EQ(presenter.GetPresentScheduler().CurrentTick(), tick);
    // Would block if Present had kept the frame. It also takes the frame out of the pool again, so
    // the loop below presents each frame once.
    EXPECT_EQ(presenter.GetRenderFrame(), frames[0]);

    SDL_ShowWindow(Window().GetSDLWindow());
    ASSERT_TRUE(PumpUntil([] { return !Window().IsMinimized(); }));
    for (Frame* frame : frames) {
        presenter.Present(frame);
    }
    EXPECT_GT(presenter.GetPresentScheduler().CurrentTick(), tick);
}

TEST_F(PresenterWindow, TakingAFrameWaitsForAPresentWhenAllAreTaken) {
    Presenter& presenter = ThePresenter();
    std::vector<Frame*> frames = TakeAllFrames();
    // The call is expected to block, so it runs on its own thread while this one goes on to
    // present a frame.
    std::future<Frame*> taken =
        std::async(std::launch::async, [&presenter] { return presenter.GetRenderFrame(); });
    // Still waiting after 300 ms means that no free frame was found; the present below is what
    // lets it go on.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    presenter.Present(frames[1]);
    ASSERT_EQ(taken.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    Frame* frame = taken.get();
    EXPECT_EQ(frame, frames[1]);
    // The other thread's frame goes back into the list, so the final loop returns the full pool.
    frames[1] = frame;
    for (Frame* f : frames) {
        presenter.Present(f);
    }
}

TEST_F(PresenterWindow, QueuedFramesBoundHowFarPreparationRunsAhead) {
    // Read by TearDown, which then ignores the layer's message about a semaphore wait that timed
    // out.
    holds_the_gpu_ = true;
    Presenter& presenter = ThePresenter();
    const vk::Device device = presenter.GetInstance().GetDevice();
    struct Case {
        s32 queued;
        bool third_waits;
    };
    // With 2 queued frames the third preparation must wait for the GPU to finish the first; with 0
    // there is no such bound and all three run ahead.
    for (const Case c : {Case{2, true}, Case{0, false}}) {
        SCOPED_TRACE(c.queued);
        VelmoraSettings::Get()->frames_queued.store(c.queued);
        // The GPU holds the first preparation until the test lets it go.
        vk::SemaphoreTypeCreateInfo timeline{.semaphoreType = vk::SemaphoreType::eTimeline};
        // A timeline semaphore starts at 0 here, so a submission that waits for the value 1 stays
        // blocked until the test signals it.
        auto [result, gate] = device.createSemaphore({.pNext = &timeline});
        ASSERT_EQ(result, vk::Result::eSuccess);
        bool gated = false;
        // Adds the wait to the first submission only; later ones queue up behind it. The hook
        // refers to a local of this loop pass, so it has to be removed before the pass ends.
        presenter.GetDrawScheduler().SetPreSubmitHook([&gated, gate](Vulkan::SubmitInfo& info) {
            if (!gated) {
                gated = true;
                info.AddWait(gate, 1);
            }
        });
        std::atomic<int> prepared{0};
        std::vector<Frame*> frames(3);
        // Preparation may block, so it runs on a thread of its own. The frames vector is read by
        // the test only after the join; until then just the atomic count is shared.
        std::thread preparer{[&] {
            for (Frame*& frame : frames) {
                frame = presenter.PrepareFrame(WideGroup, WideBuffer);
                prepared.fetch_add(1);
            }
        }};
        // Conditions, not fixed sleeps: a loaded machine only takes longer to meet them.
        const auto reached = [&prepared](int count) {
            // At most 6000 * 10 ms = 60 seconds, and the loop leaves as soon as the count is
            // reached.
            for (int i = 0; i < 6000 && prepared.load() < count; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{10});
            }
            return prepared.load() >= count;
        };
        if (c.third_waits) {
            EXPECT_TRUE(reached(2));
            // A third preparation that did not wait for the GPU would be done by now.
            std::this_thread::sleep_for(std::chrono::milliseconds{300});
            EXPECT_EQ(prepared.load(), 2);
        } else {
            // All three are done while the GPU still holds the first.
            EXPECT_TRUE(reached(3));
        }
        // Must come before the join: in the case with 2 queued frames the thread cannot finish
        // while the GPU is held.
        EXPECT_EQ(device.signalSemaphore({.semaphore = gate, .value = 1}), vk::Result::eSuccess);
        preparer.join();
        EXPECT_EQ(prepared.load(), 3);
        presenter.GetDrawScheduler().SetPreSubmitHook({});
        for (Frame* frame : frames) {
            presenter.Present(frame);
        }
        // Both schedulers finish first, because a semaphore may not be destroyed while a
        // submission still uses it.
        presenter.GetDrawScheduler().Finish();
        presenter.GetPresentScheduler().Finish();
        device.destroySemaphore(gate);
    }
    // Leaves the setting at 1 for the tests that follow, not at the 0 of the last case.
    VelmoraSettings::Get()->frames_queued.store(1);
}

TEST_F(PresenterWindow, TriggerFileDumpsOneDisplayAndOutputPair) {
    Presenter& presenter = ThePresenter();
    const auto prepare_with_trigger = [&] {
        // The temporary stream is closed at the end of the statement, so the trigger file is
        // complete before the frame is prepared.
        std::ofstream{Folder("trigger")} << "dump";
        presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
        EXPECT_FALSE(fs::exists(Folder("trigger")));
        // The dump files are written by a deferred operation after the GPU work, so both waits are
        // needed before the folder is looked at.
        presenter.GetDrawScheduler().Finish();
        DrainPriorityOperations(presenter.GetDrawScheduler());
    };
    prepare_with_trigger();
    std::vector<fs::path> dumps = FilesIn(Folder("dump"));
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0].filename(), "display_000_1920x1080.raw");
    EXPECT_EQ(dumps[1].filename(), "output_000_1920x1080.raw");
    const std::vector<u8> display = ReadFile(dumps[0]);
    // 1920 * 1080 * 4 bytes, without padding between the rows.
    ASSERT_EQ(display.size(), 8'294'400u);
    // The display dump is the guest buffer as it is, in its own channel order, so it can be
    // compared byte for byte with guest memory.
    EXPECT_EQ(std::memcmp(display.data(), reinterpret_cast<const void*>(WideBuffer),
                          display.size()),
              0);
    const std::vector<u8> output = ReadFile(dumps[1]);
    ASSERT_EQ(output.size(), 8'294'400u);
    std::vector<u8> rgba;
    // The output dump is in the swapchain's format, whose channel order depends on the surface, so
    // it is converted to RGBA before the colours are compared.
    ASSERT_TRUE(Vulkan::ScreenshotToRgba8(output.data(), 1920, 1080,
                                          presenter.GetSwapchain().GetSurfaceFormat().format,
                                          rgba));
    for (const auto& [x, y] : {std::pair{10u, 10u}, {1900u, 10u}, {10u, 1000u}, {1900u, 1070u}}) {
        const Rgb want = PatternAt(x, y, 1920, 1080);
        const u8* got = &rgba[(u64{y} * 1920 + x) * 4];
        EXPECT_TRUE(Near(got[0], want.r) && Near(got[1], want.g) && Near(got[2], want.b))
            << x << "," << y;
    }
    for (const fs::path& dump : dumps) {
        fs::remove(dump);
    }

    // A dump folder that does not exist: the trigger is taken, nothing is written anywhere.
    setenv("VELMORA_DUMP_DIR", Folder("missing").c_str(), 1);
    prepare_with_trigger();
    EXPECT_FALSE(fs::exists(Folder("missing")));
    EXPECT_TRUE(FilesIn(Folder("dump")).empty());

    setenv("VELMORA_DUMP_DIR", Folder("dump").c_str(), 1);
    prepare_with_trigger();
    dumps = FilesIn(Folder("dump"));
    ASSERT_EQ(dumps.size(), 2u);
    // The number is 002, not 001: the attempt with the absent folder used up a number although it
    // wrote nothing.
    EXPECT_EQ(dumps[0].filename(), "display_002_1920x1080.raw");
    EXPECT_EQ(dumps[1].filename(), "output_002_1920x1080.raw");

    // Without the trigger file no dump is made.
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    presenter.GetDrawScheduler().Finish();
    DrainPriorityOperations(presenter.GetDrawScheduler());
    // Still the two files from before. They are left in the folder, which is why later tests
    // compare against a count taken at their start.
    EXPECT_EQ(FilesIn(Folder("dump")).size(), 2u);
}

TEST_F(PresenterWindow, LoadingFrameIsBlackWithoutAnOverlay) {
    Presenter& presenter = ThePresenter();
    presenter.PresentLoadingFrame();
    Grab grab;
    // Waits until the whole window is black, since the previous test's picture may stay up for a
    // while before the loading frame replaces it.
    for (int i = 0; i < 100; ++i) {
        grab = GrabWindow();
        if (grab.width == WindowWidth &&
            std::all_of(grab.pixels.begin(), grab.pixels.end(),
                        [](Rgb c) { return c.r == 0 && c.g == 0 && c.b == 0; })) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    ASSERT_EQ(grab.width, WindowWidth);
    // Stops at the first lit pixel, so a wrong picture gives one message with a position and not
    // millions. Index 2565, for example, is column 5 of row 1.
    for (size_t i = 0; i < grab.pixels.size(); ++i) {
        const Rgb c = grab.pixels[i];
        if (c.r || c.g || c.b) {
            ADD_FAILURE() << "first lit pixel " << i % WindowWidth << "," << i / WindowWidth << " "
                          << int(c.r) << " " << int(c.g) << " " << int(c.b);
            break;
        }
    }
    for (int x : {0, 400, WindowWidth / 2, WindowWidth - 1}) {
        const Rgb got = grab.At(x, WindowHeight / 2);
        EXPECT_TRUE(got.r == 0 && got.g == 0 && got.b == 0) << x;
    }
}

TEST_F(PresenterWindow, UpscalerImageTakesThePlaceOfTheDisplayBuffer) {
    Presenter& presenter = ThePresenter();
    Vulkan::TemporalUpscaler& upscaler = *presenter.GetRasterizer().GetTemporalUpscaler();
    // The display pass after a frame whose UI was composed at 1280 x 720 lands in a host image.
    auto [buffer, view_info, target, redirected] = DrawHostDisplay({0.2f, 0.4f, 0.6f, 1.0f});
    EXPECT_EQ(redirected, "Display: host buffer 1280x720 (live)\n");
    const std::size_t dumps_before = FilesIn(Folder("dump")).size();
    std::ofstream{Folder("trigger")} << "dump";
    Frame* frame = presenter.PrepareFrame(WideGroup, WideBuffer);
    // A display pass without a composed frame before it leaves the guest buffer shown.
    upscaler.ui_composed_latch = false;
    EXPECT_FALSE(upscaler.RedirectColor(buffer, view_info, target));
    Vulkan::TemporalUpscaler::Display display;
    EXPECT_FALSE(upscaler.DisplayOverride(WideBuffer, display));
    // The reported game size is that of the host image, not the 1920 x 1080 of the guest buffer.
    EXPECT_EQ(VelmoraSettings::Get()->game_width.load(), 1280);
    EXPECT_EQ(VelmoraSettings::Get()->game_height.load(), 720);
    presenter.Present(frame);
    // The buffer's A8R8G8B8 view of the upscaler's R8G8B8A8 bytes swaps red and blue.
    const Grab grab = GrabShowing(320, 1080, Rgb{153, 102, 51});
    // The centre of the window. The picture has a single colour, so one more sample away from the
    // edge is enough.
    const Rgb got = grab.At(1280, 540);
    EXPECT_TRUE(Near(got.r, 153) && Near(got.g, 102) && Near(got.b, 51))
        << int(got.r) << " " << int(got.g) << " " << int(got.b);
    presenter.GetDrawScheduler().Finish();
    DrainPriorityOperations(presenter.GetDrawScheduler());
    const std::vector<fs::path> dumps = FilesIn(Folder("dump"));
    // Only one new file: the guest buffer is not what is shown here, so there is an output dump
    // but no display dump.
    ASSERT_EQ(dumps.size(), dumps_before + 1);
    // Earlier dumps in the folder came as display and output pairs, so the single new output
    // leaves the displays one short.
    EXPECT_EQ(std::count_if(dumps.begin(), dumps.end(),
                            [](const fs::path& p) {
                                return p.filename().string().rfind("display_", 0) == 0;
                            }),
              std::count_if(dumps.begin(), dumps.end(), [](const fs::path& p) {
                  return p.filename().string().rfind("output_", 0) == 0;
              }) - 1);
    presenter.GetDrawScheduler().Finish();
}

TEST_F(PresenterWindow, HostImageFlippedTwiceWithoutANewDisplayPass) {
    Presenter& presenter = ThePresenter();
    Vulkan::TemporalUpscaler& upscaler = *presenter.GetRasterizer().GetTemporalUpscaler();
    // In bytes 153, 51, 102. The dump below holds them in this order, while the window shows red
    // and blue swapped: 102, 51, 153.
    auto [buffer, view_info, target, redirected] = DrawHostDisplay({0.6f, 0.2f, 0.4f, 1.0f});
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    // The same buffer again: the entry is still active, and both the frame preparation and the
    // present dump read the host image as it was left by the first flip.
    const std::size_t dumps_before = FilesIn(Folder("dump")).size();
    // A different trigger file from the one used for display and output dumps, and it produces a
    // differently named file.
    std::ofstream{Folder("present_trigger")} << "dump";
    testing::internal::CaptureStdout();
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    presenter.GetDrawScheduler().Finish();
    DrainPriorityOperations(presenter.GetDrawScheduler());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Dump: frame 0 -> "), std::string::npos);
    const std::vector<fs::path> dumps = FilesIn(Folder("dump"));
    ASSERT_EQ(dumps.size(), dumps_before + 1);
    const auto present = std::find_if(dumps.begin(), dumps.end(), [](const fs::path& p) {
        // The name carries 1280x720, which shows that the host image was dumped and not the 1920 x
        // 1080 guest buffer.
        return p.filename() == "f000_present_1280x720_rgba.raw";
    });
    ASSERT_NE(present, dumps.end()) << testing::PrintToString(dumps);
    const std::vector<u8> bytes = ReadFile(*present);
    ASSERT_EQ(bytes.size(), 1280u * 720u * 4u);
    EXPECT_EQ(bytes[0], 153);
    EXPECT_EQ(bytes[1], 51);
    EXPECT_EQ(bytes[2], 102);
    EXPECT_EQ(bytes[3], 255);
    const Grab grab = GrabShowing(320, 1080, Rgb{102, 51, 153});
    const Rgb got = grab.At(1280, 540);
    EXPECT_TRUE(Near(got.r, 102) && Near(got.g, 51) && Near(got.b, 153))
        << int(got.r) << " " << int(got.g) << " " << int(got.b);
    // Ends the redirection, so that later tests see the guest buffer again.
    upscaler.ui_composed_latch = false;
    EXPECT_FALSE(upscaler.RedirectColor(buffer, view_info, target));
}

TEST_F(PresenterWindow, SynchronousWarmUpPresentsThrottledLoadingFrames) {
    Presenter& presenter = ThePresenter();
    // No pipeline-binary key here: the background warm-up comes first.
    bool on_demand = false;
    bool background = true;
    Vulkan::PipelineStarter starter;
    // The starter is replaced by closures that only record which path was taken. Whether the
    // background warm-up accepts is decided by the variable, and a refusal makes the presenter
    // fall back to warm_up.
    starter.start_on_demand = [&] { on_demand = true; };
    starter.start_background_warm_up = [&] { return background; };
    int warm_ups = 0;
    // The overlay's loading state (on, done, total) each time it changed.
    std::vector<std::array<u32, 3>> loading;
    // Appends the state only if it differs from the last one recorded, so repeated samples between
    // two loading frames count once.
    const auto sample = [&] {
        const VelmoraOverlay::Snapshot status = VelmoraOverlay::CurrentSnapshot();
        const std::array<u32, 3> now{status.loading ? 1u : 0u, status.loading_done,
                                     status.loading_total};
        if (loading.empty() || loading.back() != now) {
            loading.push_back(now);
        }
    };
    starter.warm_up = [&](const std::function<void(u32, u32)>& progress) {
        ++warm_ups;
        // Sampled before any progress, to record that loading was switched on as {1, 0, 0} before
        // warm_up was called.
        sample();
        for (u32 done = 1; done <= 8; ++done) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
            progress(done, 8);
            sample();
        }
    };
    presenter.StartPipelineCache(starter);
    // The background path accepted, so the synchronous one must not run as well.
    EXPECT_EQ(warm_ups, 0);

    background = false;
    presenter.StartPipelineCache(starter);
    EXPECT_FALSE(on_demand);
    EXPECT_EQ(warm_ups, 1);
    sample();
    // The first and last states plus at least one update in between; with fewer, the throttle
    // would have swallowed all progress.
    ASSERT_GE(loading.size(), 3u);
    EXPECT_EQ(loading.front(), (std::array<u32, 3>{1, 0, 0}));
    EXPECT_EQ(loading.back(), (std::array<u32, 3>{0, 0, 0}));
    // Leaves out the opening {1, 0, 0} and the closing {0, 0, 0}.
    const std::size_t updates = loading.size() - 2;
    // 800 ms of progress, at most one loading frame per 250 ms and none before the first 250.
    EXPECT_LE(updates, 3u);
    // Steps 1 and 2 end at about 100 and 200 ms, before the first 250 ms are over, so the first
    // update shown has to be step 3 or later. After that the count must strictly grow.
    u32 last_done = 2;
    for (std::size_t i = 1; i + 1 < loading.size(); ++i) {
        EXPECT_EQ(loading[i][0], 1u);
        EXPECT_GT(loading[i][1], last_done);
        EXPECT_EQ(loading[i][2], 8u);
        last_done = loading[i][1];
    }
}

TEST_F(PresenterWindow, StarterReachesThePipelineCacheEntries) {
    Presenter& presenter = ThePresenter();
    Storage::DataBase& store = *Common::Singleton<Storage::DataBase>::Instance();
    // The store was new at construction: it was opened and given its profile, nothing warmed up.
    EXPECT_EQ(Shared().creation_output.find("Pipeline warm-up"), std::string::npos)
        << Shared().creation_output;
    ASSERT_TRUE(store.IsOpened());
    // Closed by the test so that each start below has to open the store itself.
    store.Close();
    EXPECT_TRUE(fs::is_regular_file(Folder("cache") / "CUSA00000" / "profile.bin"));

    Vulkan::PipelineCache& cache = *presenter.GetRasterizer().GetPipelineCache();
    const Vulkan::PipelineStarter starter = Vulkan::MakePipelineStarter(cache);
    // Runs one way of starting, returns what it printed and checks that it opened the store.
    // Closing the store again gives the next start the same initial state.
    const auto started = [&](const std::function<void()>& start) {
        testing::internal::CaptureStdout();
        start();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(store.IsOpened()) << out;
        store.Close();
        return out;
    };
    // The device gives no pipeline-binary key, so the policy picks between the other two.
    setenv("VELMORA_BACKGROUND_WARMUP", "0", 1);
    std::string out = started([&] { presenter.StartPipelineCache(starter); });
    EXPECT_NE(out.find("Pipeline warm-up: 0 of 0 pipelines in "), std::string::npos) << out;
    unsetenv("VELMORA_BACKGROUND_WARMUP");
    out = started([&] {
        presenter.StartPipelineCache(starter);
        // Stopped inside the captured call, so the background work is over before the output is
        // read and the store is closed under it.
        cache.StopWarmUp();
    });
    EXPECT_NE(out.find("Pipeline warm-up: loading in the background ("), std::string::npos)
        << out;
    // Called directly, because the policy would not choose this entry on a device without a
    // pipeline-binary key.
    out = started(starter.start_on_demand);
    EXPECT_NE(out.find("Pipeline startup: on demand, no bulk warm-up"), std::string::npos) << out;
}

TEST_F(PresenterWindow, UnwritableScreenshotsAreReportedNotWritten) {
    Presenter& presenter = ThePresenter();
    // The capture's folder became a file before the picture was taken.
    const std::string traced = CaptureToTimeout(Folder("plain"));
    fs::remove_all(Folder("plain"));
    std::ofstream{Folder("plain")} << "a file, not a folder";
    std::string notice;
    // Takes away the notice of the completed capture. Otherwise the present would show it and the
    // check for an empty notice would fail.
    Vulkan::FrameCapture::ConsumeCompletedNotice(notice);
    RenderTraceReader::Mark trace;
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    DrainPriorityOperations(presenter.GetPresentScheduler());
    EXPECT_EQ(trace.Anomalies(),
              (std::vector<std::pair<Vulkan::RenderTrace::Anomaly, std::string>>{
                  {Vulkan::RenderTrace::Anomaly::PngWriteFail, traced}}));
    // A failed trace picture is recorded in the trace but not shown to the player, unlike the
    // failed screenshot further down.
    EXPECT_TRUE(VelmoraOverlay::CurrentSnapshot().notice.empty());

    // The player's screenshot into a screenshots folder that became a file.
    fs::remove_all(Folder("shots"));
    std::ofstream{Folder("shots")} << "in the way";
    VideoCore::RequestScreenshot(1);
    presenter.Present(presenter.PrepareFrame(WideGroup, WideBuffer));
    DrainPriorityOperations(presenter.GetPresentScheduler());
    // The folder is restored before the fatal assertions, which would otherwise leave the test
    // early and hand a file in place of the folder to later tests.
    fs::remove(Folder("shots"));
    fs::create_directories(Folder("shots"));
    // The mark was set before the first failure, so the list holds both; the one at index 0 has
    // been checked above.
    const auto anomalies = trace.Anomalies();
    ASSERT_EQ(anomalies.size(), 2u);
    EXPECT_EQ(anomalies[1].first, Vulkan::RenderTrace::Anomaly::PngWriteFail);
    // Only the folder is compared, since the file name is made up when the picture is taken.
    EXPECT_EQ(fs::path{anomalies[1].second}.parent_path(), Folder("shots"));
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice, "Screenshot failed: cannot write the file");
}

} // namespace
