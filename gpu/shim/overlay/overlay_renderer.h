#pragma once

// Draws Dear ImGui's draw data on dynamic rendering: one pipeline for the target format with
// ImGui's alpha blending, a push descriptor per draw command, vertex and index buffers per
// frame in flight. The texture record below is the ImTextureID.

#include <atomic>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

struct ImDrawData;

namespace Vulkan {
class Instance;
}

namespace VelmoraOverlay {

struct Texture {
    enum class Status : u8 {
        WantCreate,  // pixels wait for their upload
        Ready,       // sampled by draws
        WantDestroy, // no longer drawn; freed once no frame in flight can use it
        Destroyed,   // the owner may free the record
    };
    std::atomic<Status> status{Status::WantCreate};
    u32 width = 0;
    u32 height = 0;
    bool alpha_only = false; // one byte a pixel, sampled as white with that alpha
    std::vector<u8> pixels;

    vk::Image image{};
    Vulkan::Allocation allocation{};
    vk::ImageView view{};
    u64 retire_frame = 0;
};

class Renderer {
public:
    // False when a Vulkan object could not be made; the renderer is then unusable.
    bool Init(const Vulkan::Instance& instance, vk::Format format, u32 frames_in_flight);
    // Frees every Vulkan object, textures included; the device must be idle.
    void Shutdown();
    void DestroyTexture(Texture& texture);
    bool Ready() const {
        return static_cast<bool>(pipeline);
    }

    // Takes a texture whose pixels are set; it is uploaded before the next frame renders.
    void Add(Texture* texture);

    // Uploads the texture at once on the graphics queue and waits for it.
    bool UploadNow(Texture& texture);

    // Before rendering begins: records pending uploads and frees what was retired long enough.
    void BeginFrame(vk::CommandBuffer cmdbuf);
    // Inside rendering into a target of the draw data's display size.
    void Draw(const ImDrawData& data, vk::CommandBuffer cmdbuf);

    u32 FramesInFlight() const {
        return static_cast<u32>(slots.size());
    }

private:
    struct Buffer {
        vk::Buffer buffer{};
        Vulkan::Allocation allocation{};
        vk::DeviceSize size = 0;
    };
    struct Slot {
        Buffer vertices;
        Buffer indices;
        std::vector<Buffer> staging; // uploads recorded in this slot's frame
    };

    bool Reserve(Buffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage);
    void Release(Buffer& buffer);
    bool CreateImage(Texture& texture);
    void RecordUpload(vk::CommandBuffer cmdbuf, Texture& texture, const Buffer& staging);

    const Vulkan::Instance* instance = nullptr;
    vk::Device device{};
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline pipeline{};
    vk::Sampler sampler{};
    std::vector<Slot> slots;
    u64 frame = 0;
    std::vector<Texture*> textures; // every texture that has or waits for an image
};

} // namespace VelmoraOverlay
