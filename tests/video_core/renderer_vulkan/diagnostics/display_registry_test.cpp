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

// Registration on the game thread while recording threads ask; run under ThreadSanitizer too.
TEST(DisplayRegistry, LookupsRaceRegistration) {
    constexpr u32 Count = 40;
    const auto address = [](u32 i) { return 0x7'0000'0000ull + u64{i} * 0x1000; };
    std::atomic<u32> added{0};
    std::vector<std::thread> readers;
    std::atomic<bool> wrong{false};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (added.load() < Count) {
                const u32 known = added.load();
                for (u32 i = 0; i < known; ++i) {
                    if (!FrameCapture::IsDisplayBuffer(address(i))) {
                        wrong = true;
                    }
                }
            }
        });
    }
    for (u32 i = 0; i < Count; ++i) {
        FrameCapture::AddDisplayBuffer(address(i));
        added = i + 1;
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(wrong.load());
}

} // namespace
