/*
 * Declares the description of an image view and the owning wrapper around the Vulkan view made
 * from it. An ImageViewInfo is built from a guest descriptor and compared by value to find an
 * existing view. An ImageView is built from that description and an image, and its info then holds
 * the range after clamping.
 */
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/guest/registers.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct ImageResource;
}

namespace Vulkan {
class Instance;
}

namespace VideoCore {

class Image;

// The defaults cover one level and one layer, the smallest range Vulkan accepts.
struct SubresourceRange {
    struct Base {
        u32 level = 0;
        u32 layer = 0;
        bool operator==(const Base&) const = default;
    } base;
    struct Extent {
        u32 levels = 1;
        u32 layers = 1;
        bool operator==(const Extent&) const = default;
    } extent;

    bool operator==(const SubresourceRange&) const = default;
};

// How a shader or a render pass sees an image.
struct ImageViewInfo {
    ImageViewInfo() = default;
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer);
    ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl ctl);

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range;
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; // 4.8 fixed point; 0 for none
    bool is_storage = false;

    // Image::FindView uses this comparison as its cache key, so a field that changes the resulting
    // view has to take part in it.
    bool operator==(const ImageViewInfo&) const = default;
};

// The Vulkan view made for one description of one image, its range limited to the image.
struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();
    // Copying is ruled out because two owners would destroy the same handle.
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&& other) noexcept;
    ImageView& operator=(ImageView&& other) noexcept;

    ImageViewInfo info;
    vk::ImageView image_view{};
    vk::Device device{};
};

vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

} // namespace VideoCore
