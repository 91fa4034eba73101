#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"
#include "tests/video_core/texture_cache/images/image_fixture.h"

namespace TransferTest {

bool HasHazard(const std::string& text);

struct TransferFixture : ImageTest::ImageFixture {
    // Uploads data laid out as AllLevels gives it.
    void Upload(VideoCore::Image& image, const Bytes& data);
    // Every level as AllLevels lays it out, after the GPU is done.
    Bytes Download(VideoCore::Image& image);
    // Runs op with standard error captured; fails on a validation message or hazard and
    // returns what op printed.
    std::string Checked(const std::function<void()>& op);

    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
};

} // namespace TransferTest
