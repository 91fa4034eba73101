#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class Instance;
class MemoryAllocator;
} // namespace Vulkan

namespace Vulkan::HostPasses {

// The push constants of both FSR 1 passes: four constant vectors and Sample, whose x squares the
// output colour when it is 1. Floats are stored as their bits.
struct FsrConstants {
    std::array<u32, 4> const0{};
    std::array<u32, 4> const1{};
    std::array<u32, 4> const2{};
    std::array<u32, 4> const3{};
    std::array<u32, 4> sample{};
};
static_assert(sizeof(FsrConstants) == 80);

// EASU from an input of iw x ih to an output of ow x oh.
FsrConstants EasuConstants(u32 iw, u32 ih, u32 ow, u32 oh, bool square);
// RCAS at an attenuation in stops (0 is the strongest).
FsrConstants RcasConstants(float attenuation, bool square);
// Single to half precision, truncating, large values to the largest finite half.
u16 FloatToHalfTruncate(float value);

// Spatial upscaling (EASU) and sharpening (RCAS) of FSR 1, with one pair of images per slot, the
// slots used in turn.
class FsrPass {
public:
    // Compute dispatches in half precision, or one full-screen draw per pass in single
    // precision for drivers that run compute work on a single thread but spread fragments over
    // all of theirs and emulate half floats (the picture is the same within the half's rounding).
    enum class Stage { Compute, Fragment };

    struct Settings {
        bool enable = true;          // upscaling
        bool use_rcas = true;        // sharpening
        float rcas_attenuation = 0.25f; // stops: 0 is the strongest, each unit halves it
    };

    struct Img {
        Img(u8 id_, vk::Device device, MemoryAllocator& allocator)
            : id{id_}, intermediary_image{device, allocator}, output_image{device, allocator} {}

        u8 id = 0;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::ImageView intermediary_image_view{};
        VideoCore::UniqueImage output_image;
        vk::ImageView output_image_view{};
    };

    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    // The compute shaders compute in 16-bit floats and integers.
    static bool IsSupported(const Instance& instance);
    // Fragment on lavapipe, whose compute work runs on its queue thread alone.
    static Stage PreferredStage(const Instance& instance);

    // With half_precision false (a device without 16-bit floats or integers) the pass logs
    // once, builds nothing and passes every frame through.
    void Create(vk::Device device, MemoryAllocator& allocator, u32 num_images,
                bool half_precision, Stage stage = Stage::Compute);

    // The shader stage that reads Render's input.
    vk::PipelineStageFlags2 InputStage() const;

    // The input must be in SHADER_READ_ONLY_OPTIMAL and visible to the InputStage shaders,
    // outside any render pass. Returns the view to read next: the slot's output, in SHADER_READ_ONLY_OPTIMAL
    // and visible to later shader reads, or the input when the pass does not run.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                         vk::Extent2D input_size, vk::Extent2D output_size, Settings settings,
                         bool hdr);

    // Whether Render would upscale or sharpen these sizes (it still skips when no image was
    // made for it).
    static bool Runs(Settings settings, vk::Extent2D input_size, vk::Extent2D output_size);

    void ResizeAndInvalidate(u32 width, u32 height);
    void CreateImages(Img& img) const;

    const std::vector<Img>& Images() const {
        return available_imgs;
    }
    u32 NextImage() const {
        return cur_image;
    }
    vk::Extent2D OutputSize() const {
        return cur_size;
    }

private:
    void Draw(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::ImageView source,
              vk::ImageView target, const FsrConstants& constants, vk::Extent2D size) const;

    vk::Device device{};
    Stage stage = Stage::Compute;
    u32 num_images = 0;
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::Sampler sampler{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline easu_pipeline{};
    vk::Pipeline rcas_pipeline{};
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
