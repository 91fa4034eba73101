#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

namespace {

namespace FrameCapture = Vulkan::FrameCapture;

u64 Address(u32 i) {
    return 0x1'0000'0000ull + u64{i} * 0x80'0000;
}

TEST(DisplayRegistry, RecognisesEveryRegisteredBufferOnce) {
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(Address(0)));
    for (u32 i = 0; i < 17; ++i) {
        FrameCapture::AddDisplayBuffer(Address(i));
        FrameCapture::AddDisplayBuffer(Address(i));
    }
    EXPECT_EQ(FrameCapture::display_count.load(), 16u);
    {
        std::scoped_lock lock{FrameCapture::display_mutex};
        EXPECT_EQ(FrameCapture::display_buffers.size(), 17u);
        EXPECT_EQ(FrameCapture::display_list[15], Address(15));
    }
    for (u32 i = 0; i < 17; ++i) {
        EXPECT_TRUE(FrameCapture::IsDisplayBuffer(Address(i))) << i;
    }
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(Address(17)));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0));
}

// Registration on the game thread while recording threads ask, on the lock-free first slots:
// a reader that sees a slot counted must find its address there, and a lookup of an address not
// registered reads every counted slot (a slot published before it is written is a data race
// that ThreadSanitizer reports). Needs an empty registry: it runs in a process of its own.
TEST(DisplayRegistry, LookupsRaceRegistration) {
    if (FrameCapture::display_count.load() != 0) {
        GTEST_SKIP() << "the registry is in use: its own ctest entry runs it";
    }
    constexpr u32 Count = 16;
    const auto address = [](u32 i) { return 0x7'0000'0000ull + u64{i} * 0x1000; };
    std::atomic<bool> done{false};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const u32 counted = FrameCapture::display_count.load(std::memory_order_acquire);
                if (counted != 0 && !FrameCapture::IsDisplayBuffer(address(counted - 1))) {
                    wrong = true;
                }
                if (FrameCapture::IsDisplayBuffer(address(Count))) {
                    wrong = true;
                }
            }
        });
    }
    for (u32 i = 0; i < Count; ++i) {
        FrameCapture::AddDisplayBuffer(address(i));
        std::this_thread::yield();
    }
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(FrameCapture::display_count.load(), Count);
}

} // namespace
