#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/chunked_table.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "shader_recompiler/push_data.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/draw/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

// One memoised texture request of the rasterizer, keyed by its T# and key flags.
struct ImageDescCacheEntry {
    AmdGpu::Image tsharp{};
    u32 key_flags = ~0u; // matches no request
    VideoCore::TextureCache::ImageDesc request{};
    u64 found_generation = ~0ull;
    VideoCore::ImageId image{};
    VideoCore::TextureCache::ImageDesc found_request{};
    u64 bind_generation = 0;
    u64 stamp = 0;
    VideoCore::TextureCache::ViewMemo view_memo{};
};

// One stage's texture binding as it was recorded: re-issued without lookups while the registry
// and scene size generations and every recorded image stay as they were.
struct TextureSet {
    static constexpr u32 MaxImages = 16;

    struct Record {
        VideoCore::ImageId image{}; // none: a null binding
        vk::ImageView view{};
        const VideoCore::Image::BackingImage* backing = nullptr;
        VideoCore::SubresourceRange range{};
        bool proxy = false; // sampled the image's scene proxy
    };

    u64 key = 0; // the set hash with bit 0 set; 0: empty or discarded
    const Shader::Info* info = nullptr;
    u64 generation = ~0ull; // all ones while being recorded
    u64 scene_generation = 0;
    u32 count = 0;
    std::array<u64, MaxImages> image_hashes{};
    std::array<Record, MaxImages> records{};
};

// What one draw or dispatch binds, in fixed-capacity lists: nothing is allocated per draw.
// Filled by the rasterizer's binding steps on the recording thread.
struct BindingState {
    static constexpr u32 MaxBuffers = 40;
    static constexpr u32 MaxImages = 64;
    static constexpr u32 MaxRequests = 128;
    static constexpr u32 MemoBuckets = 2048;

    struct BufferBinding {
        VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        bool written;
    };

    struct TextureLookup {
        VideoCore::ImageId image{};
        VideoCore::TextureCache::ImageDesc* request = nullptr;
        bool storage = false; // the resource is written
        bool scene_candidate = false; // may sample a scene proxy instead
    };

    // Descriptor writes of the current pipeline and their targets.
    std::vector<vk::WriteDescriptorSet> set_writes;
    u32 binding_index = 0;
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos;
    boost::container::static_vector<vk::DescriptorImageInfo, MaxImages> image_infos;
    boost::container::static_vector<BufferBinding, MaxBuffers> buffer_bindings;
    boost::container::static_vector<VideoCore::ImageId, MaxImages> bound_images;
    Shader::PushData push_data{};
    // A capacity was exceeded: the draw is refused. Set by the helper too.
    std::atomic<bool> overflow{false};
    // Tests only: shown every draw's and dispatch's writes and push data before they are issued.
    using WriteObserver = void (*)(void* context, const Pipeline& pipeline,
                                   std::span<const vk::WriteDescriptorSet> writes,
                                   const Shader::PushData& push);
    WriteObserver write_observer = nullptr;
    void* write_observer_context = nullptr;

    // The request memo: two entries per bucket, chosen by the image hash.
    Common::ChunkedTable<std::array<ImageDescCacheEntry, 2>, MemoBuckets, 64> image_desc_entries;
    u64 image_desc_serial = 0;
    u64 texture_bind_generation = 0;
    boost::container::static_vector<ImageDescCacheEntry, MaxImages> texture_scratch;

    // Whole stage bindings, chosen by the low 15 bits of their key.
    static constexpr u32 NumTextureSets = 32768;
    Common::ChunkedTable<TextureSet, NumTextureSets, 64> texture_sets;

    // One call of texture binding.
    boost::container::static_vector<VideoCore::TextureCache::ImageDesc, MaxRequests> new_image_descs;
    boost::container::static_vector<TextureLookup, MaxImages> texture_lookups;
    boost::container::static_vector<ImageDescCacheEntry*, MaxImages> texture_views;

    // Vertex input and index buffer of the draw.
    VertexInputList<vk::VertexInputAttributeDescription2EXT> vertex_attributes;
    VertexInputList<vk::VertexInputBindingDescription2EXT> vertex_binding_descs;
    boost::container::static_vector<vk::Buffer, MaxVertexAttributes> vertex_buffers;
    boost::container::static_vector<vk::DeviceSize, MaxVertexAttributes> vertex_offsets;
    boost::container::static_vector<vk::DeviceSize, MaxVertexAttributes> vertex_sizes;
    boost::container::static_vector<vk::DeviceSize, MaxVertexAttributes> vertex_strides;
    u32 num_vertex_bindings = 0;
    vk::Buffer index_buffer{};
    u64 index_offset = 0;
    vk::IndexType index_type = vk::IndexType::eUint16;
};

// The key flags of a texture request: written, depth, array and needs-native flags.
u32 ImageKeyFlags(const Shader::ImageResource& resource);
// The texture request of a T# bound by the resource.
VideoCore::TextureCache::ImageDesc MakeImageDesc(const AmdGpu::Image& image,
                                                 const Shader::ImageResource& resource);
// A found image cannot serve a colour request when it is a depth image and the request's view
// format is none of the colour formats a depth image can stand for.
bool DepthImageMisfits(const VideoCore::ImageInfo& image, const VideoCore::TextureCache::ImageDesc& request);

} // namespace Vulkan
