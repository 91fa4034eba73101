#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

namespace {

namespace Capture = Vulkan::FrameCapture;
using RasterizerTest::RasterizerFixture;

using FrameCaptureReads = RasterizerFixture;

// A buffer whose last bytes lie past the guest mapping: the dump reads the mapped floats through
// guest memory, zeros for the rest, and the recording thread does not fault.
TEST_F(FrameCaptureReads, BufferOverAnUnmappedPageDumpsZeros) {
    const VAddr at = base + kLength - 16;
    const float mapped[4]{1.5f, -2.0f, 3.0f, 4.25f};
    std::memcpy(reinterpret_cast<void*>(at), mapped, sizeof(mapped));

    Capture::ResetForTest();
    Capture::state.store(Capture::Recording);
    VideoCore::ImageInfo target;
    target.guest_address = base;
    const VideoCore::ImageInfo* colors[] = {&target};
    Capture::BeginPass(colors, 1, nullptr, "", "", nullptr);
    OnCommandThread([&] {
        // The pointer stands for the bytes and is not read: they come from the address.
        Capture::Buffer(0x51, 2, at, reinterpret_cast<const void*>(at), 64);
        Capture::Draw(1, 2, 3, 1);
    });
    const std::string dump = Capture::Snapshot().entries.at(0).buffers.at(0);
    Capture::ResetForTest();

    std::istringstream values{dump.substr(dump.find(':') + 1)};
    std::string all;
    for (std::string word; values >> word;) {
        if (!word.starts_with('[') && !word.ends_with(']')) {
            all += word + ' ';
        }
    }
    EXPECT_EQ(all, "1.5 -2 3 4.25 0 0 0 0 0 0 0 0 0 0 0 0 ") << dump;
}

} // namespace
