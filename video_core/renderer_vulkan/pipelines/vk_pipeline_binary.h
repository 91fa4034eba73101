#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct GraphicsPipelineKey;
struct PipelineBinaryKey;

// The "GPB1" file: the driver's compiled binaries of one pipeline, guarded by the device's
// global key, the pipeline's driver key and a trailing XXH3-64 of everything before it.
class PipelineBinaryCache {
public:
    static constexpr u32 Magic = 0x31425047; // "GPB1"
    static constexpr u32 Version = 1;
    static constexpr std::size_t MaxKeySize = 32;
    static constexpr std::size_t MaxBinaries = 32;
    static constexpr u64 MaxDataSize = 64ull << 20;
    static constexpr u64 MaxFileSize = 64ull << 20;

    struct Binary {
        std::vector<u8> key;
        std::vector<u8> data;

        bool operator==(const Binary&) const = default;
    };
    using Binaries = std::vector<Binary>;

    static bool ValidKey(std::span<const u8> key);
    // The whole file; empty when a key, the list or a binary is out of bounds.
    static std::vector<u8> Encode(std::span<const u8> global_key, std::span<const u8> pipeline_key,
                                  u64 legacy_value, std::span<const Binary> binaries);
    // The binaries of a sound file made for exactly these keys and legacy value.
    static std::optional<Binaries> Decode(std::span<const u8> file,
                                          std::span<const u8> global_key,
                                          std::span<const u8> pipeline_key, u64 legacy_value);
    // Written under a temporary name, synced and renamed over `path`; the temporary file never
    // survives a failure.
    static bool Save(const std::filesystem::path& path, std::span<const u8> bytes);
    static std::optional<Binaries> Load(const std::filesystem::path& path,
                                        std::span<const u8> global_key,
                                        std::span<const u8> pipeline_key, u64 legacy_value);
};

// "0aff01.bin" for the driver pipeline key 0a ff 01.
std::string PipelineBinaryFileName(std::span<const u8> pipeline_key);

// What the cached creation needs of the driver's pipeline-binary support. Each call reports
// failure in its result; none throws on a driver failure.
class PipelineBinaryDriver {
public:
    using Handles = std::vector<u64>;
    struct BinaryInfo {
        std::vector<u8> key;
        u64 data_size;
    };

    virtual ~PipelineBinaryDriver() = default;

    // Plain vkCreateGraphicsPipelines on `cache`.
    virtual std::pair<vk::Result, vk::Pipeline> Create(const vk::GraphicsPipelineCreateInfo& info,
                                                       vk::PipelineCache cache) = 0;
    // The driver's key of this creation with binary capture asked for; nothing on failure.
    virtual std::optional<std::vector<u8>> PipelineKey(
        const vk::GraphicsPipelineCreateInfo& info) = 0;
    // Binary handles made from stored binaries.
    virtual std::optional<Handles> CreateHandles(std::span<const PipelineBinaryCache::Binary>) = 0;
    // The pipeline made from binary handles, without capture and without a pipeline cache.
    virtual std::pair<vk::Result, vk::Pipeline> CreateFromBinaries(
        const vk::GraphicsPipelineCreateInfo& info, const Handles& handles) = 0;
    // Compiles with capture on and without a pipeline cache.
    virtual std::pair<vk::Result, vk::Pipeline> CreateCapturing(
        const vk::GraphicsPipelineCreateInfo& info) = 0;
    // The number of binaries the capture made; nothing on failure.
    virtual std::optional<u32> CapturedCount(vk::Pipeline pipeline) = 0;
    virtual std::optional<Handles> CreateHandlesFromPipeline(vk::Pipeline pipeline) = 0;
    virtual std::optional<BinaryInfo> QueryBinary(u64 handle) = 0;
    virtual std::optional<std::vector<u8>> ReadBinary(u64 handle, u64 data_size) = 0;
    virtual bool ReleaseCapturedData(vk::Pipeline pipeline) = 0;
    virtual void DestroyHandles(const Handles& handles) = 0;
    virtual void DestroyPipeline(vk::Pipeline pipeline) = 0;
};

// The process-wide pipeline-binary counters; durations in steady-clock nanoseconds.
struct PipelineBinaryStats {
    u64 hits;
    u64 misses;
    u64 rejected;
    u64 saved;
    u64 errors;
    u64 restore_ns;
    u64 restore_calls;
    u64 compile_ns;
    u64 compile_calls;
    u64 key_ns;
    u64 load_ns;
    u64 handles_ns;
};
PipelineBinaryStats GetPipelineBinaryStats();
std::string FormatPipelineBinaryLine(const PipelineBinaryStats& stats);
// Prints the counter line to standard output.
void ReportPipelineBinaryCache();

// Restores the pipeline from its file in `folder` when one fits, else compiles it, capturing
// and saving its binaries. Without a global key or with `cache_enabled` off, or with an empty
// folder, it only creates the pipeline on `cache`. Returns the last creation's result.
std::pair<vk::Result, vk::Pipeline> CreateCachedGraphicsPipeline(
    PipelineBinaryDriver& driver, vk::PipelineCache cache,
    const vk::GraphicsPipelineCreateInfo& info, std::span<const u8> global_key,
    const std::filesystem::path& folder, bool cache_enabled);

// The device form. The headers this is built against lack the binary extension, so a device
// global key is never obtained and this only creates the pipeline on `cache`.
std::pair<vk::Result, vk::Pipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey& key, const PipelineBinaryKey& global_key,
    const std::filesystem::path& folder);

} // namespace Vulkan
