/*
 * Records uploads, reads images back and fails a test when Vulkan validation or synchronization
 * messages reach standard error while an operation runs.
 */
#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/transfer_fixture.h"

#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace TransferTest {

bool HasHazard(const std::string& text) {
    return text.find("SYNC-HAZARD") != std::string::npos;
}

void TransferFixture::Upload(VideoCore::Image& image, const Bytes& data) {
    // Kept with the fixture, as the recorded copy has yet to read it.
    buffers.push_back(UploadLevels(runtime, image, data));
}

Bytes TransferFixture::Download(VideoCore::Image& image) {
    return DownloadLevels(runtime, image);
}

std::string TransferFixture::Checked(const std::function<void()>& op) {
    // Captures can't nest, so op must not call Checked.
    testing::internal::CaptureStderr();
    op();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err) || HasHazard(err)) << err;
    return err;
}

} // namespace TransferTest
