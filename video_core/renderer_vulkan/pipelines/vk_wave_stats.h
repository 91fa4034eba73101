#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// How often the driver ran executables of each stage set (and register count) at each wave size.
class WaveSizeHistogram {
public:
    // True when (key, wave size) was not counted before.
    bool Add(std::string key, u32 wave_size);
    // "key@size xcount" per pair in key order, joined by ", ".
    std::string Summary() const;

    std::map<std::pair<std::string, u32>, u32> counts;
    std::map<std::string, u32> dumps; // disassembly dumps taken per key, at most 3
    u32 pipelines = 0;
};

// The process-wide histogram and the lock that guards it.
WaveSizeHistogram& GlobalWaveSizeHistogram();
std::mutex& WaveSizeHistogramMutex();

// The disassembly dump's file name for an executable key.
std::string WaveDumpFileName(std::string_view key, std::optional<u32> physical_vgprs, u32 index,
                             u32 wave_size);

// Counts the executables of a created pipeline in the process-wide histogram; `shader_info`
// says whether VK_AMD_shader_info may be asked for register statistics and disassembly.
void RecordPipelineWaveSizes(vk::Device device, vk::Pipeline pipeline, bool is_compute,
                             bool shader_info);

} // namespace Vulkan
