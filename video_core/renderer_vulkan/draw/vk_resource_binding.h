#pragma once

#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/push_data.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

// The push block's viewport head from viewport 0 and PA_CL_VTE_CNTL; the rest of the block
// is zeroed.
void FillPushHead(const AmdGpu::Regs& regs, Shader::PushData& push);

// NUM_RECORDS x max(STRIDE, 1) of a V#, without wrapping.
u64 BufferSizeOf(const AmdGpu::Buffer& buffer);

// A storage-buffer binding starts at the aligned offset at or below the buffer's own offset;
// the shader adds the difference, which it finds in the push block.
struct StorageWindow {
    u64 offset = 0;
    u64 range = 0;
    u32 adjust = 0;
};
StorageWindow AlignStorageBinding(u64 offset, u64 size, u64 alignment);

// A merged guest range of vertex buffers and the buffer obtained for it.
struct VertexRange {
    u64 begin = 0;
    u64 end = 0; // exclusive
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0; // of begin within buffer
    u64 size = 0;   // bytes of the range the buffer holds (the mapped part)
};
using VertexRanges = boost::container::static_vector<VertexRange, 32>;

// The ranges of the buffers with a non-zero base and size, sorted by begin, with overlapping
// and touching ranges merged.
void MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers, VertexRanges& merged);
// The first merged range holding address, or null.
const VertexRange* FindVertexRange(const VertexRanges& merged, u64 address);

// The bytes a binding at address may use of the buffer obtained for range: at most its V#
// size, never past the part of the range the buffer holds.
u64 VertexBindingSize(const VertexRange& range, u64 address, u64 vsharp_size);

struct IndexBufferRange {
    VAddr address = 0;
    u64 size = 0;
    vk::IndexType type = vk::IndexType::eUint16;
};
// The guest index buffer of a draw starting index_offset indices in.
IndexBufferRange ResolveIndexRange(const AmdGpu::Regs& regs, u32 index_offset);
// The whole guest index buffer an indirect draw reads, as INDEX_BUFFER_SIZE (or the last
// indexed draw packet) sized it: the draw's own count lies in its arguments.
IndexBufferRange ResolveIndirectIndexRange(const AmdGpu::Regs& regs);

// Image bindings one image resource makes: the T#'s levels from its base for a per-level
// resource (1 when the last level lies below the base), else 1.
u32 ImageBindingCount(const AmdGpu::Image& image, u16 mip_mode);

} // namespace Vulkan
