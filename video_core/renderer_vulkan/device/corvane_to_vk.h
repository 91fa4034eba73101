#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/registers.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::CorvaneToVK {

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
// Nothing for a type the host cannot draw; never fails.
std::optional<vk::PrimitiveTopology> TryPrimitiveType(AmdGpu::PrimitiveType type);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace mode);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
// Whether BlendFactor and BlendOp map a raw register field.
bool IsKnownBlendFactor(u32 value);
bool IsKnownBlendFunc(u32 value);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

struct SurfaceFormatEntry {
    u32 data_format;
    u32 number_format;
    u32 vk_format;
    u64 flags; // VkFormatFeatureFlags2 the host format must offer
};

struct DepthFormatEntry {
    u32 z_format;
    u32 stencil_format;
    u32 vk_format;
    u64 flags;
};

std::span<const SurfaceFormatEntry> SurfaceFormats();
std::span<const DepthFormatEntry> DepthFormats();

// Undefined when the pair has no host format; never fails.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// Nothing for a pair without a host format; never fails.
std::optional<vk::Format> TryDepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                                         AmdGpu::DepthBuffer::StencilFormat stencil_format);
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);

// The depth format a colour texture read as depth stands for; Undefined when there is none.
vk::Format PromoteFormatToDepth(vk::Format format);

vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The count itself where the device has it, else the nearest smaller one it has, told once per
// count by SampleCountFallbackText.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags);
std::string SampleCountFallbackText(u32 num_samples, u32 drawn_samples);

vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

} // namespace Vulkan::CorvaneToVK
