#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/base/sdl_window.h"
#include "tests/video_core/renderer_vulkan/window_device.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"

// The library registered as at start-up: on a game window in a private X server, followed by
// video output.
namespace {

using namespace Libraries;

class Registered : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (corvane != nullptr) {
            return;
        }
        VulkanTest::StartWindowSystem(state().runtime_dir, state().xvfb, "1280x720x24");
        g_window = new Frontend::WindowSDL(1280, 720, "graphics driver");
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        info->initialized = true;
        info->sdk_and_attributes = {0x04000000, 0};
        g_sdk_version = 0x04000000;
        GnmDriver::RegisterLib(&resolver);
        VideoOut::RegisterLib(&resolver);
    }

    struct State {
        std::unique_ptr<TestSupport::TempDir> runtime_dir;
        std::unique_ptr<TestSupport::Xvfb> xvfb;
    };
    static State& state() {
        static State s;
        return s;
    }
    static inline Core::Loader::SymbolsResolver resolver;
};

TEST_F(Registered, MakesTheCommandProcessorAndThePresenterAndEntersTheRows) {
    ASSERT_NE(corvane, nullptr);
    ASSERT_NE(presenter, nullptr);
    EXPECT_EQ(GnmDriver::sdk_version, 0x04000000u);
    EXPECT_EQ(Core::Loader::ResolveImport("yvZ73uQUqrk#libSceGnmDriver"),
              reinterpret_cast<u64>(&GnmDriver::sceGnmSubmitDone));
    EXPECT_EQ(Core::Loader::ResolveImport("Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency"),
              Core::Loader::ResolveImport("Fwvh++m9IQI#libSceGnmDriver"));
    // The GPU-idle handler is in place: a frame ends and the next one may submit.
    EXPECT_EQ(GnmDriver::sceGnmSubmitDone(), 0);
    static const u32 fillers[2] = {0x80000000, 0x80000000};
    const u32* dcb[1] = {fillers};
    u32 sizes[1] = {8};
    EXPECT_EQ(GnmDriver::sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(GnmDriver::sceGnmSubmitDone(), 0);
    EXPECT_EQ(GnmDriver::sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (!corvane->IsGpuIdle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_TRUE(corvane->IsGpuIdle());
}

TEST_F(Registered, ASecondRegistrationStops) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(GnmDriver::RegisterLib(&resolver), testing::ExitedWithCode(23),
                "The graphics driver library is already registered");
}

// Opens the port on two display buffers and queues more flips than the presenter has frames.
bool QueueFlips() {
    constexpr u64 BufferBytes = 1280 * 720 * 4;
    void* const buffers =
        mmap(reinterpret_cast<void*>(0x58000000), 2 * BufferBytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const s32 handle = VideoOut::sceVideoOutOpen(0xFF, 0, 0, nullptr);
    VideoOut::BufferAttribute attribute{};
    VideoOut::sceVideoOutSetBufferAttribute(&attribute, VideoOut::PixelFormat::A8B8G8R8Srgb, 1, 0,
                                            1280, 720, 1280);
    void* const addresses[] = {buffers, static_cast<u8*>(buffers) + BufferBytes};
    if (buffers == MAP_FAILED || handle != 1 ||
        VideoOut::sceVideoOutRegisterBuffers(handle, 0, addresses, 2, &attribute) != 0) {
        return false;
    }
    for (s32 i = 0; i < 12; ++i) {
        if (VideoOut::sceVideoOutSubmitFlip(handle, i % 2, 1, i) != 0) {
            return false;
        }
    }
    return true;
}

// Exit while flips are on their way to the screen: the command processor waits for a frame that
// only the presentation, stopped first at exit, would give back. The process must still end.
TEST_F(Registered, ExitEndsWithFlipsInPresentation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(120); // a hang fails the test instead of holding it
            std::exit(QueueFlips() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
