#pragma once

#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace TransferTest {

using Bytes = std::vector<u8>;

// One region per level, every layer (or 3D slice) of it, one level right after another.
std::vector<vk::BufferImageCopy> AllLevels(const VideoCore::Image& image);
u64 RegionsEnd(const std::vector<vk::BufferImageCopy>& regions, vk::Format format);

// A host-visible buffer holding data.
std::unique_ptr<VideoCore::Buffer> SourceBuffer(const Vulkan::Instance& instance,
                                                const Bytes& data);
// size bytes of buffer from offset on, after the GPU is done with what was recorded.
Bytes ReadBuffer(Vulkan::Runtime& runtime, const VideoCore::Buffer& buffer, u64 offset, u64 size);

// Records an upload of data laid out as AllLevels gives it; the returned buffer holds the data
// and must live until the GPU is done.
std::unique_ptr<VideoCore::Buffer> UploadLevels(Vulkan::Runtime& runtime, VideoCore::Image& image,
                                                const Bytes& data);
// Every level as AllLevels lays it out, after the GPU is done.
Bytes DownloadLevels(Vulkan::Runtime& runtime, VideoCore::Image& image);

// Bytes i of a pattern that differs per image (seed) and per byte.
Bytes Pattern(u64 size, u32 seed);
// Depth values in [0, 1] (as float bytes) that differ per texel.
Bytes DepthPattern(u64 texels, u32 seed);

} // namespace TransferTest
