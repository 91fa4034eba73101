#include <algorithm>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "video_core/renderer_vulkan/vk_render_targets.h"

namespace DrawTest {
namespace {

using Targets = TargetFixture;

std::string::difference_type Count(const std::string& text, const std::string& what) {
    std::string::difference_type count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The layout colour attachment 0 of the open rendering has.
vk::ImageLayout Attachment0Layout(Vulkan::Scheduler& scheduler) {
    return static_cast<vk::ImageLayout>(scheduler.GetRenderState().colors[0].layout);
}

// A target that its own draw samples, each pixel its own texel: without the feedback-loop
// layout (lavapipe) both uses share the general layout, and the rendering is begun anew for
// every such draw.
TEST_F(Targets, SampledByItsOwnDrawUsesTheGeneralLayout) {
    ASSERT_FALSE(VulkanTest::Device().IsAttachmentFeedbackLoopSupported());
    std::array<u32, 12> user_data{}; // T# of the target, then an S# of point sampling
    const std::array<u32, 8> tsharp = Tsharp(target, Width, Height);
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));

    const std::string err = Stderr([&] {
        Draw(6);
        vk::ImageLayout layout{};
        Inspect([&] { layout = Attachment0Layout(scheduler); });
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        Draw(6);
        EXPECT_TRUE(SamePixels(Frame(), want));
        EXPECT_EQ(rasterizer->GetRenderTargets().memo_hits, 0u);
    });
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
}

// A target that the pixel program also writes as a storage image: the general layout for the
// attachment and the storage descriptor, and one warning for the process.
TEST_F(Targets, AlsoWrittenAsStorageUsesTheGeneralLayoutForBoth) {
    const VAddr program =
        Place(::FindFixture(k_draw_programs, "ps_store_colour"), 0x64726177C5000002ull);
    SetPixelProgram(program, Tsharp(target, Width, Height));
    SetVertices(Rect(0, 0, 16, 16, Teal));

    const std::string err = Stderr([&] {
        Draw(6);
        vk::ImageLayout layout{};
        Inspect([&] { layout = Attachment0Layout(scheduler); });
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        Draw(6);
        want.Fill(0, 0, 16, 16, Teal);
        want.Fill(63, 31, 64, 32, Rgba(255, 0, 255, 0));
        EXPECT_TRUE(SamePixels(Frame(), want));
    });
    EXPECT_EQ(Count(err, "Having image both as storage and render target is unsupported"), 1)
        << err;
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
}

} // namespace
} // namespace DrawTest
