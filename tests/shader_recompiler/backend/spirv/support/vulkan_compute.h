#pragma once

#include <algorithm>
#include <array>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Shader::Backend::SPIRV::TestSupport {

// One storage buffer of a dispatch: its bytes go in, and come back out after the run.
struct ComputeBuffer {
    std::vector<u8> data;

    template <typename T>
    static ComputeBuffer Of(std::span<const T> values) {
        ComputeBuffer buffer;
        const auto* bytes = reinterpret_cast<const u8*>(values.data());
        buffer.data.assign(bytes, bytes + values.size_bytes());
        return buffer;
    }
    template <typename T>
    static ComputeBuffer Zeroed(size_t count) {
        ComputeBuffer buffer;
        buffer.data.assign(count * sizeof(T), 0);
        return buffer;
    }
    template <typename T>
    std::vector<T> As() const {
        std::vector<T> values(data.size() / sizeof(T));
        std::copy_n(data.data(), values.size() * sizeof(T), reinterpret_cast<u8*>(values.data()));
        return values;
    }
};

// One 2D image of a dispatch, bound after the buffers (sampled or storage); linear RGBA8 or
// R32 texels, read back after the run when it is a storage image.
struct ComputeImage {
    u32 width{};
    u32 height{};
    bool storage{};
    bool r32{}; // R32_UINT, else R8G8B8A8_UNORM
    std::vector<u32> texels; // one word per texel, row after row
};

// One draw into a 16 x 16 RGBA8 colour target and a D32 depth target (cleared to 0 and 1.0),
// for the generated graphics stages. Vertices are vec4 positions followed by vec4 colours
// (locations 0 and 1); with tessellation stages the primitives are patches of
// `patch_vertices`.
struct GraphicsJob {
    std::vector<u32> vertex, tess_control, tess_eval, fragment;
    u32 patch_vertices = 3;
    std::vector<f32> vertices; // 8 floats per vertex
    // The host format of the second four (attribute 1).
    VkFormat colour_format = VK_FORMAT_R32G32B32A32_SFLOAT;
    std::array<u8, 128> push_data{};
    bool depth_write = false;
    // Results, row after row.
    std::vector<u32> color;
    std::vector<f32> depth;
};
constexpr u32 GraphicsSize = 16;

// A small compute runner over the first Vulkan device (lavapipe here), shared by every test of
// a binary. Buffer i is bound as a storage buffer at set 0, binding i; push data is up to 128
// bytes at offset 0.
class VulkanCompute {
public:
    static VulkanCompute& Get();

    // Empty when the device is usable, else why not.
    const std::string& Error() const;
    u32 SubgroupSize() const;

    // Every module passes spirv-val before it reaches the device; a benchmark that times the
    // device's own work turns the check off.
    void SetValidation(bool on);

    // Runs the module's "main" with the buffers; returns "" on success, else what failed.
    std::string Run(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                    std::span<const u8> push_data, u32 groups_x, u32 groups_y = 1,
                    u32 groups_z = 1);
    // The same with images bound after the buffers and then `samplers` nearest-filtering,
    // clamp-to-edge samplers after the images.
    std::string Run(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                    std::span<ComputeImage> images, u32 samplers, std::span<const u8> push_data,
                    u32 groups_x);

    // A host-visible buffer with a device address, alive until the runner is destroyed; for
    // modules that embed addresses. Returns the mapped bytes and the address (0 on failure).
    std::pair<u8*, u64> AllocateAddressable(size_t size);

    // Draws the job's vertices; returns "" on success, else what failed.
    std::string Draw(GraphicsJob& job);

    ~VulkanCompute();

private:
    VulkanCompute();
    std::string RunWith(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                        std::span<ComputeImage> images, u32 num_samplers,
                        std::span<const u8> push_data, u32 groups_x, u32 groups_y,
                        u32 groups_z);
    struct Impl;
    Impl* impl;
    bool validate = true;
};

} // namespace Shader::Backend::SPIRV::TestSupport
