#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct Info;
}

namespace VideoCore {
class Buffer;
class BufferCache;
} // namespace VideoCore

namespace Vulkan {

class Runtime;

// The game's compute shader that only copies element ranges between two buffers.
constexpr u64 CopyShaderHash = 0xFEFEBF9F;

// VELMORA_COPY_MERGE_KB in bytes (65536 when unset).
u64 CopyMergeDistanceFrom(const char* value);

// The copies of a copy list, records of three words {destination element, source element,
// element count - 1}, elements being stride bytes; records of size 0 are left out.
void BuildCopies(std::span<const u32> records, u64 stride, std::vector<vk::BufferCopy>& copies);

// End (exclusive) of the group that starts at copies[start]: the copies that follow while the
// union of the group's source ranges, and that of its destination ranges, span at most
// distance bytes. A copy longer than distance is a group of its own.
std::size_t CopyGroupEnd(std::span<const vk::BufferCopy> copies, std::size_t start,
                         u64 distance);

// Carries out a dispatch of groups_x workgroups itself when the program is one it replaces:
// true when it was (nothing is to be recorded for it), false otherwise (nothing was done).
bool ExecuteShaderHLE(const Shader::Info& info, u32 groups_x, Runtime& runtime,
                      VideoCore::BufferCache& buffer_cache);

// The copy shader's work: each record of the copy list becomes a buffer copy; nearby copies are
// merged into groups recorded as one buffer copy command or one multi-copy dispatch.
void ExecuteCopyShaderHLE(const Shader::Info& info, u32 groups_x, Runtime& runtime,
                          VideoCore::BufferCache& buffer_cache);

// One dispatch of the built-in multi-copy shader for copies whose offsets and sizes are
// multiples of 4.
void MultiCopy(Runtime& runtime, VideoCore::BufferCache& buffer_cache,
               const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
               std::span<const vk::BufferCopy> copies);

// Destroys the multi-copy pipeline (the next MultiCopy makes it again); for whoever destroys
// the device.
void ReleaseMultiCopyPipeline();

} // namespace Vulkan
