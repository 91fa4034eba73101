// The player's thread-sanitized build compiles the memory bridge without the renderer; no
// rasterizer is ever attached there, so these are never reached.
#include "common/assert.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
void Rasterizer::RegisterMemory(VAddr, u64) {
    UNREACHABLE();
}
void Rasterizer::MapMemory(VAddr, u64) {
    UNREACHABLE();
}
void Rasterizer::UnmapMemory(VAddr, u64) {
    UNREACHABLE();
}
bool Rasterizer::InvalidateMemory(VAddr, u64, bool) {
    UNREACHABLE();
}
} // namespace Vulkan

namespace VideoCore {
void TextureCache::NoteBackingWrite(VAddr, u64) {
    UNREACHABLE();
}
} // namespace VideoCore
