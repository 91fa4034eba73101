/*
 * Picks the scene camera out of shader constants and turns the current and previous cameras into
 * per-pixel motion with a compute pass. Within a frame, OnConstants captures the camera,
 * OnGBufferPass notes the depth image, and OnDisplayPass draws the optional debug overlay and then
 * closes the capture. RecordMotion and RecordOverlay both build their push constants through
 * MakeConstants, whose core is the matrix from Reprojection. A frame without a capture invalidates
 * both cameras, so two captured frames in a row are needed before the overlay is drawn again.
 */
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "gpu/shim/base/runtime_imports.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/host_shaders/camera_motion_comp.h"
#include "video_core/host_shaders/camera_motion_debug_comp.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/texture_cache/texture_cache.h"

#include "common/switches.h"

namespace Vulkan {

namespace {

constexpr u32 kDebugModeShift = 20;
// The matrices are printed at overlays 200, 400 and so on, counting those that pass the image
// checks.
constexpr u32 kDebugViewEvery = 200;

// The pipeline of a compute shader over one push-descriptor set and the 108-byte constants.
struct ComputePipeline {
    // Members are destroyed in reverse order: the pipeline first, then its layout, then the set
    // layout.
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// Binding i takes the type bindings[i], so the order of the list must match the shader's binding
// numbers. The array below has room for four bindings, which is the limit for a caller.
ComputePipeline BuildPipeline(vk::Device device, std::span<const vk::DescriptorType> bindings,
                              std::span<const u32> code) {
    std::array<vk::DescriptorSetLayoutBinding, 4> layout_bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        layout_bindings[i] = {.binding = i,
                              .descriptorType = bindings[i],
                              .descriptorCount = 1,
                              .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    ComputePipeline result;
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique(
        {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
         .bindingCount = static_cast<u32>(bindings.size()),
         .pBindings = layout_bindings.data()});
    Check(set_result);
    result.set_layout = std::move(set_layout);
    // The 108 bytes fit in the 128 that Vulkan guarantees for push constants; a larger Constants
    // has to keep an eye on the device's limit.
    const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                      .offset = 0,
                                      .size = sizeof(CameraMotion::Constants)};
    const vk::DescriptorSetLayout set = *result.set_layout;
    auto [layout_result, layout] = device.createPipelineLayoutUnique(
        {.setLayoutCount = 1, .pSetLayouts = &set, .pushConstantRangeCount = 1,
         .pPushConstantRanges = &range});
    Check(layout_result);
    result.layout = std::move(layout);
    const vk::ShaderModule module = CompileSPV(code, device);
    auto [pipeline_result, pipeline] = device.createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                       .module = module,
                       .pName = "main"},
             .layout = *result.layout});
    // The module is released before the result is checked, so this happens for a failed creation
    // too.
    device.destroyShaderModule(module);
    Check(pipeline_result);
    result.pipeline = std::move(pipeline);
    return result;
}

// dstSet stays null because push descriptors ignore it. The write keeps the pointer, so info must
// live until the descriptors are pushed.
vk::WriteDescriptorSet ImageWrite(u32 binding, vk::DescriptorType type,
                                  const vk::DescriptorImageInfo* info) {
    return {.dstBinding = binding,
            .descriptorCount = 1,
            .descriptorType = type,
            .pImageInfo = info};
}

// Vulkan format names as printed in the warning: "D32Sfloat", "invalid ( 7c )".
std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // Anonymous namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_,
                           VideoCore::TextureCache& texture_cache_, Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_},
      runtime{runtime_} {
    debug = Common::Switches::Flag("VELMORA_DEBUG_MOTION");
    const char* upscaler_env = Common::Switches::Text("VELMORA_UPSCALER");
    // An unset switch counts as on; just the exact text "none" turns camera motion off. The debug
    // overlay has a switch of its own and works without the motion pipeline.
    enabled = upscaler_env == nullptr || std::strcmp(upscaler_env, "none") != 0;
    if (!enabled && !debug) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (enabled) {
        using T = vk::DescriptorType;
        // In binding order: depth, the motion image written, and object motion. RecordMotion
        // pushes its descriptors in the same order.
        constexpr std::array bindings{T::eSampledImage, T::eStorageImage, T::eSampledImage};
        ComputePipeline built = BuildPipeline(device, bindings, CAMERA_MOTION_COMP);
        motion_set_layout = std::move(built.set_layout);
        motion_layout = std::move(built.layout);
        motion_pipeline = std::move(built.pipeline);
    }
    if (debug) {
        using T = vk::DescriptorType;
        // In binding order: depth, the frame drawn on, the history read and the history written,
        // as RecordOverlay pushes them.
        constexpr std::array bindings{T::eSampledImage, T::eStorageImage, T::eStorageBuffer,
                                      T::eStorageBuffer};
        ComputePipeline built = BuildPipeline(device, bindings, CAMERA_MOTION_DEBUG_COMP);
        debug_set_layout = std::move(built.set_layout);
        debug_layout = std::move(built.layout);
        debug_pipeline = std::move(built.pipeline);
        for (auto& buffer : history) {
            buffer = std::make_unique<VideoCore::Buffer>(instance, 0, HistoryTexels * 4,
                                                         VideoCore::MemoryType::DeviceLocal, "");
            // A first pass in modes 3 and 4 reads black rather than whatever the memory held.
            scheduler.Record([handle = buffer->Handle()](vk::CommandBuffer cmd) {
                cmd.fillBuffer(handle, 0, VK_WHOLE_SIZE, 0);
            });
        }
        scheduler.Record([](vk::CommandBuffer cmd) {
            // Makes the fills of both buffers visible to compute shaders, so that the first
            // overlay cannot run ahead of them.
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                .dstAccessMask = vk::AccessFlagBits2::eShaderStorageRead |
                                 vk::AccessFlagBits2::eShaderStorageWrite};
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        std::printf("GPU: camera motion debug overlay on\n");
    }
}

CameraMotion::~CameraMotion() = default;

// Tests whether a block of shader constants describes the scene camera and captures the first one
// that does. The checks read c[0] to c[5]; a block that passes them is read up to c[191], so it
// must hold at least 192 floats.
void SceneCamera::OnConstants(const f32* c) {
    if (!(c[0] == FarDistance)) {
        return;
    }
    // A NaN or an oversized size would make the integer conversion undefined.
    if (!(c[4] >= 64.0f && c[4] < 65536.0f && c[5] >= 64.0f && c[5] < 65536.0f)) {
        return;
    }
    // c[1] has to be the reciprocal of FarDistance: a product of 1.0005 passes, one of 1.002 does
    // not.
    if (std::abs(c[1] * FarDistance - 1.0f) > 0.001f) {
        return;
    }
    // One capture per frame: a second would move this frame's camera into previous, and the motion
    // between frames would be lost.
    if (captured) {
        return;
    }
    // This must come before current is overwritten. After a frame without a capture the copy is
    // marked invalid, so previous is not used as a camera then.
    previous = current;
    // Each matrix is three rows of four floats: the view in c[8] to c[19], the camera in c[180] to
    // c[191]. The fourth row is left out, and Reprojection takes it as 0 0 0 1.
    for (u32 row = 0; row < 3; ++row) {
        std::memcpy(current.view[row].data(), c + 8 + row * 4, sizeof(Float4));
        std::memcpy(current.camera[row].data(), c + 180 + row * 4, sizeof(Float4));
    }
    // Of the 4 x 4 matrix starting at c[52] four elements are kept: the first two diagonal ones,
    // which scale x and y, and the last two of the third row, which give depth.
    current.proj = {c[52], c[57], c[62], c[63]};
    // A zero scale cannot be inverted, as VerticalFov does with proj[1], so such a camera is
    // captured but marked invalid.
    current.valid = c[52] != 0.0f && c[57] != 0.0f;
    const u32 width = static_cast<u32>(c[4]);
    const u32 height = static_cast<u32>(c[5]);
    if (width != scene_width || height != scene_height) {
        std::printf("Camera motion: scene render size %ux%u\n", width, height);
        scene_width = width;
        scene_height = height;
    }
    captured = true;
}

// Later calls replace earlier ones, so the overlay uses the depth image of the last such pass
// before the display pass.
void CameraMotion::OnGBufferPass(Common::SlotId depth_image) {
    gbuffer_depth_target = depth_image;
}

// Closes the frame even when image is null or no overlay is drawn. The overlay comes before
// EndCapture, which may invalidate the cameras it reads. Forgetting the depth image keeps the next
// frame from using an old one.
void CameraMotion::OnDisplayPass(Common::SlotId image) {
    if (image && debug && gbuffer_depth_target && current.valid && previous.valid) {
        Overlay(image);
    }
    EndCapture();
    gbuffer_depth_target = Common::SlotId{};
}

// Keeps the cameras after a captured frame and invalidates both after one without. With captures
// in frames 1, 2, 4 and 5, frame 4 has no valid previous camera and frame 5 has one again.
void SceneCamera::EndCapture() {
    if (!captured) {
        current.valid = false;
        previous.valid = false;
    }
    captured = false;
}

// Multiplies the previous view by the current camera matrix, giving three rows that take a
// position in the current view to the previous view. Without rotation, a camera x offset of 5 and
// a previous view x offset of -3 give rows[0][3] = 2: a point at x 0 now was at x 2 before.
std::array<SceneCamera::Float4, 3> SceneCamera::Reprojection() const {
    std::array<Float4, 3> rows{};
    for (u32 i = 0; i < 3; ++i) {
        const Float4& v = previous.view[i];
        for (u32 j = 0; j < 4; ++j) {
            rows[i][j] = v[0] * current.camera[0][j] + v[1] * current.camera[1][j] +
                         v[2] * current.camera[2][j];
        }
        // The implied fourth row 0 0 0 1 of the camera matrix adds the previous view's own offset
        // to the last column alone.
        rows[i][3] += v[3];
    }
    return rows;
}

// The meaning of mode depends on the shader: RecordMotion passes 0 or 1 for the use of object
// motion, the overlay passes its view number from 0 to 4.
SceneCamera::Constants SceneCamera::MakeConstants(u32 width, u32 height, u32 mode) const {
    return {.reproject = Reprojection(),
            .proj = current.proj,
            .prev_proj = previous.proj,
            .size = {static_cast<f32>(width), static_cast<f32>(height)},
            .jitter = jitter,
            .previous_jitter = previous_jitter,
            .mode = mode};
}

// Records the motion pass into cmd. Both images must already be in the general layout, as no
// transition is recorded here for them.
void CameraMotion::RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                                u32 width, u32 height) {
    if (!motion_pipeline) {
        // Camera motion is off: the motion image keeps what it holds.
        return;
    }
    u32 mode = 0;
    // Binding 2 needs a view even without object motion, so the depth view fills it and mode 0 is
    // passed. Mode 1 goes along with a view that PrepareRead reported as valid.
    vk::ImageView object_view = depth;
    if (object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        // PrepareRead gets the command buffer before this pass binds its pipeline, so whatever it
        // binds itself cannot displace the state set below.
        const vk::ImageView view = object_motion->PrepareRead(cmd, width, height, valid);
        if (valid) {
            object_view = view;
            mode = 1;
        }
    }
    const Constants constants = MakeConstants(width, height, mode);
    const vk::DescriptorImageInfo depth_info{.imageView = depth,
                                             .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo motion_info{.imageView = motion,
                                              .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo object_info{.imageView = object_view,
                                              .imageLayout = vk::ImageLayout::eGeneral};
    const std::array writes{ImageWrite(0, vk::DescriptorType::eSampledImage, &depth_info),
                            ImageWrite(1, vk::DescriptorType::eStorageImage, &motion_info),
                            ImageWrite(2, vk::DescriptorType::eSampledImage, &object_info)};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *motion_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *motion_layout, 0, writes);
    cmd.pushConstants(*motion_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                      &constants);
    // Groups cover 8 x 8 pixels and are rounded up so that the edges are not missed: 1920 x 1080
    // gives 240 x 135, a height of 1081 gives 136.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

// In radians. proj[1] is the cotangent of half the angle, so 1 gives 2 * atan(1), or 90 degrees;
// it must not be zero.
f32 SceneCamera::VerticalFov() const {
    return 2.0f * std::atan(1.0f / current.proj[1]);
}

// The view depth z at which proj[2] * z + proj[3] is zero: 1 and -0.1 give 0.1. proj[2] must not
// be zero.
f32 SceneCamera::Near() const {
    return -current.proj[3] / current.proj[2];
}

SceneCamera::TaaDepth SceneCamera::TaaDepthParameters() const {
    // The third reprojection row is enough here: it gives the depth in the previous view of a
    // position in the current one.
    return {current.proj, previous.proj, Reprojection()[2]};
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    return object_motion != nullptr && object_motion->enabled ? *object_motion->view
                                                              : vk::ImageView{};
}

// Stricter than ObjectMotionView: the image must also be attached and have exactly the requested
// size, otherwise the result is a null handle.
vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    if (object_motion == nullptr || !object_motion->enabled || !object_motion->attached ||
        object_motion->width != width || object_motion->height != height) {
        return {};
    }
    return object_motion->image.image;
}

// Bits 20 to 23 choose the view, and the lowest set bit wins: 0x400000 gives mode 3, 0x600000
// gives mode 2, and none of them set gives 0.
u32 CameraMotion::OverlayMode(u64 disabled_optimizations) {
    const u64 bits = (disabled_optimizations >> kDebugModeShift) & 0xF;
    return bits == 0 ? 0 : static_cast<u32>(std::countr_zero(bits)) + 1;
}

// Returns empty text when the overlay can be drawn, otherwise the warning to print. The frame
// needs storage usage because the shader writes to it as a storage image, and depth must match it
// in size pixel for pixel.
std::string CameraMotion::OverlaySkipReason(vk::Format depth, vk::Format frame, bool frame_storage,
                                            u32 depth_width, u32 depth_height, u32 frame_width,
                                            u32 frame_height) {
    const bool depth_ok = depth == vk::Format::eD32Sfloat || depth == vk::Format::eD32SfloatS8Uint;
    const bool frame_ok = frame == vk::Format::eR8G8B8A8Unorm && frame_storage;
    // The history buffers hold one texel per pixel of a frame no larger than 3840 x 2160.
    const bool fits = u64{frame_width} * frame_height <= HistoryTexels;
    if (depth_ok && frame_ok && fits && depth_width == frame_width &&
        depth_height == frame_height) {
        return {};
    }
    return fmt::format("Camera motion: overlay skipped (depth {}, frame {} {}x{})\n",
                       FormatName(depth), FormatName(frame), frame_width, frame_height);
}

void CameraMotion::Overlay(Common::SlotId frame_image) {
    // Being static, the counter and the flag are shared by all CameraMotion objects, and the skip
    // warning is printed once per process even if the reason changes.
    static u32 calls = 0;
    static bool warned = false;
    // Either image may have gone since its pass.
    if (!texture_cache.IsImageLive(gbuffer_depth_target) ||
        !texture_cache.IsImageLive(frame_image)) {
        return;
    }
    VideoCore::Image& depth = texture_cache.GetImage(gbuffer_depth_target);
    VideoCore::Image& frame = texture_cache.GetImage(frame_image);
    texture_cache.TouchImage(depth);
    texture_cache.TouchImage(frame);
    const u32 width = frame.info.size.width;
    const u32 height = frame.info.size.height;
    const std::string skip = OverlaySkipReason(
        depth.info.pixel_format, frame.info.pixel_format,
        static_cast<bool>(frame.vk_usage & vk::ImageUsageFlagBits::eStorage),
        depth.info.size.width, depth.info.size.height, width, height);
    if (!skip.empty()) {
        if (!warned) {
            warned = true;
            std::fputs(skip.c_str(), stdout);
        }
        return;
    }
    const vk::Device device = instance.GetDevice();
    const auto make_view = [&](vk::Image image, vk::Format format, vk::ImageAspectFlags aspect) {
        auto [result, view] = device.createImageView(
            {.image = image,
             .viewType = vk::ImageViewType::e2D,
             .format = format,
             .subresourceRange = {aspect, 0, 1, 0, 1}});
        Check(result);
        return view;
    };
    // Just the depth aspect is named, even for the format with stencil, since a sampled view may
    // not cover both.
    const vk::ImageView depth_view =
        make_view(depth.GetImage(), depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView color_view =
        make_view(frame.GetImage(), vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor);

    // Vulkan allows no dispatch inside rendering, so it is ended first. The two transitions are
    // then flushed, which puts their barriers ahead of the overlay's dispatch.
    scheduler.EndRendering();
    runtime.Transit(&depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&frame, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();

    const u32 mode = OverlayMode(VelmoraRuntime::DisabledOptimizations());
    if (++calls % kDebugViewEvery == 0) {
        const Constants k = MakeConstants(width, height, mode);
        const auto& v = current.view;
        const auto& r = k.reproject;
        std::printf(
            "Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
            "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
            "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f "
            "%9.4f\n"
            "  depth %s %ux%u, frame %ux%u\n",
            k.proj[0], k.proj[1], k.proj[2], k.proj[3], k.prev_proj[0], k.prev_proj[1],
            k.prev_proj[2], k.prev_proj[3], v[0][0], v[0][1], v[0][2], v[0][3], v[1][0], v[1][1],
            v[1][2], v[1][3], v[2][0], v[2][1], v[2][2], v[2][3], r[0][0], r[0][1], r[0][2],
            r[0][3], r[1][0], r[1][1], r[1][2], r[1][3], r[2][0], r[2][1], r[2][2], r[2][3],
            FormatName(depth.info.pixel_format).c_str(), depth.info.size.width,
            depth.info.size.height, width, height);
    }
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    RecordOverlay(cmd, depth_view, color_view, width, height, mode);
    // The commands just recorded still use both views, so their destruction is handed to the
    // scheduler and not done here. The handles are captured by value because the locals are gone
    // by then.
    scheduler.DeferOperation([device, depth_view, color_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(color_view);
    });
}

void CameraMotion::RecordOverlay(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView color,
                                 u32 width, u32 height, u32 mode) {
    const Constants constants = MakeConstants(width, height, mode);
    // The two history buffers swap roles on each call: with index 0 this one reads history[1] and
    // writes history[0], and the next reads history[0] and writes history[1].
    const u32 i = history_index;
    history_index ^= 1;
    const vk::DescriptorImageInfo depth_info{.imageView = depth,
                                             .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo color_info{.imageView = color,
                                             .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorBufferInfo prev_info{.buffer = history[i ^ 1]->Handle(),
                                             .offset = 0,
                                             .range = history[i ^ 1]->SizeBytes()};
    const vk::DescriptorBufferInfo next_info{
        .buffer = history[i]->Handle(), .offset = 0, .range = history[i]->SizeBytes()};
    const std::array writes{
        ImageWrite(0, vk::DescriptorType::eSampledImage, &depth_info),
        ImageWrite(1, vk::DescriptorType::eStorageImage, &color_info),
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &prev_info},
        vk::WriteDescriptorSet{.dstBinding = 3,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &next_info}};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *debug_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *debug_layout, 0, writes);
    cmd.pushConstants(*debug_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                      &constants);
    // The buffer read here was written by the previous overlay's dispatch, so those writes must be
    // finished and visible before this dispatch starts.
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace Vulkan
