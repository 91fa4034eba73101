#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/video_core/texture_cache/images/image_fixture.h"
#include "video_core/buffer_cache/buffer.h"

namespace TransferTest {

using Bytes = std::vector<u8>;

bool HasHazard(const std::string& text);

// One region per level, every layer (or 3D slice) of it, one level right after another.
std::vector<vk::BufferImageCopy> AllLevels(const VideoCore::Image& image);
u64 RegionsEnd(const std::vector<vk::BufferImageCopy>& regions, vk::Format format);

struct TransferFixture : ImageTest::ImageFixture {
    // A mapped buffer holding data, for uploads.
    VideoCore::Buffer& Source(const Bytes& data);
    // Uploads data laid out as AllLevels gives it.
    void Upload(VideoCore::Image& image, const Bytes& data);
    // Every level as AllLevels lays it out, after the GPU is done.
    Bytes Download(VideoCore::Image& image);
    // Runs op with standard error captured; fails on a validation message or hazard and
    // returns what op printed.
    std::string Checked(const std::function<void()>& op);

    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
};

// Bytes i of a pattern that differs per image (seed) and per byte.
Bytes Pattern(u64 size, u32 seed);
// Depth values in [0, 1] (as float bytes) that differ per texel.
Bytes DepthPattern(u64 texels, u32 seed);

} // namespace TransferTest
