/*
 * Turns guest registers and buffer descriptors into the offsets, sizes and ranges a draw binds.
 * Vertex buffers take three steps: MergeVertexRanges builds sorted, disjoint ranges,
 * FindVertexRange leads from an address back to its range, and VertexBindingSize limits the
 * binding to what that range's buffer holds. Merging leaves buffer, offset and size at their
 * defaults, so the caller must fill in size first, or the binding size comes out as 0.
 */
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Vulkan {

namespace {

constexpr u32 PaClVportXscale0 = 0xA10F;
constexpr u32 PaClVteCntl = 0xA206;

} // Anonymous namespace

void FillPushHead(const AmdGpu::Regs& regs, Shader::PushData& push) {
    const u32 vte = regs[PaClVteCntl];
    const auto pick = [&](u32 enable_bit, u32 index, f32 otherwise) {
        // A clear enable bit gives the neutral scale 1 or offset 0 whatever the viewport register
        // holds.
        return ((vte >> enable_bit) & 1) != 0 ? std::bit_cast<f32>(regs[index]) : otherwise;
    };
    std::memset(static_cast<void*>(&push), 0, sizeof(push));
    push.xscale = pick(0, PaClVportXscale0, 1.0f);
    push.xoffset = pick(1, PaClVportXscale0 + 1, 0.0f);
    push.yscale = pick(2, PaClVportXscale0 + 2, 1.0f);
    push.yoffset = pick(3, PaClVportXscale0 + 3, 0.0f);
}

u64 BufferSizeOf(const AmdGpu::Buffer& buffer) {
    // Stride 0 counts each record as one byte: 256 records give 256 bytes.
    return u64{std::max(buffer.stride(), 1u)} * buffer.num_records();
}

StorageWindow AlignStorageBinding(u64 offset, u64 size, u64 alignment) {
    // Offset 0x134 at alignment 0x100 gives adjust 0x34, offset 0x100 and a range 0x34 longer, so
    // the end stays put. Alignment 0 would divide by zero.
    const u64 adjust = alignment == 0 ? 0 : offset % alignment;
    return {.offset = offset - adjust, .range = size + adjust, .adjust = static_cast<u32>(adjust)};
}

void MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers, VertexRanges& merged) {
    VertexRanges ranges;
    for (const AmdGpu::Buffer& buffer : buffers) {
        const u64 size = BufferSizeOf(buffer);
        if (buffer.base_address() != 0 && size != 0) {
            ranges.push_back({.begin = buffer.base_address(), .end = buffer.base_address() + size});
        }
    }
    std::ranges::sort(ranges, {}, &VertexRange::begin);
    merged.clear();
    for (const VertexRange& range : ranges) {
        // Sorting means a range can only meet the last merged one; max keeps the larger end when
        // one range lies inside another.
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
}

const VertexRange* FindVertexRange(const VertexRanges& merged, u64 address) {
    for (const VertexRange& range : merged) {
        if (range.begin <= address && address < range.end) {
            return &range;
        }
    }
    return nullptr;
}

u64 VertexBindingSize(const VertexRange& range, u64 address, u64 vsharp_size) {
    // With 0x40 bytes left in the range, a 0x80-byte V# gets 0x40.
    const u64 into = address - range.begin;
    return into >= range.size ? 0 : std::min(vsharp_size, range.size - into);
}

namespace {

IndexBufferRange IndexRange(const AmdGpu::Regs& regs, u32 index_offset, u32 count) {
    const bool is_32bit = (regs[AmdGpu::Regs::VgtDmaIndexType] & 3) != 0;
    const u64 index_size = is_32bit ? 4 : 2;
    const VAddr base = (u64{regs[AmdGpu::Regs::VgtDmaBaseHi] & 0xFF} << 32) |
                       (regs[AmdGpu::Regs::VgtDmaBase] & ~1u);
    return IndexBufferRange{
        .address = base + u64{index_offset} * index_size,
        .size = u64{count} * index_size,
        .type = is_32bit ? vk::IndexType::eUint32 : vk::IndexType::eUint16,
    };
}

} // Anonymous namespace

IndexBufferRange ResolveIndexRange(const AmdGpu::Regs& regs, u32 index_offset) {
    return IndexRange(regs, index_offset, regs[AmdGpu::Regs::VgtNumIndices]);
}

IndexBufferRange ResolveIndirectIndexRange(const AmdGpu::Regs& regs) {
    return IndexRange(regs, 0, regs[AmdGpu::Regs::VgtDmaMaxSize]);
}

u32 ImageBindingCount(const AmdGpu::Image& image, u16 mip_mode) {
    return mip_mode == 1 ? image.LevelsFromBase() : 1;
}

} // namespace Vulkan
