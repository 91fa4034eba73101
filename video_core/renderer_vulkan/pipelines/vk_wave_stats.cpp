/*
 * Asks the driver which executables it built for a pipeline and counts them by stage set, physical
 * VGPR count and wave size. Pipeline::RecordWaveSizes checks that the query may be made, and
 * RecordPipelineWaveSizes then enumerates the executables, adds each one to the shared histogram
 * and prints the totals to stdout. Where register statistics are available they become part of the
 * key, and the first few disassemblies per key are written to text files. The histogram is one
 * process-wide object, so it may only be touched while its mutex is held.
 */
#include "video_core/renderer_vulkan/pipelines/vk_wave_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"

namespace Vulkan {

namespace {

// The key includes the register count when it is known, so one stage set compiled with different
// VGPR counts gets three dumps for each count.
constexpr u32 MaxDumpsPerKey = 3;
// A statistics reply shorter than this is ignored, and the executable is then counted under its
// stage names alone.
constexpr size_t StatisticsBytes = 72;

// Count-then-fetch, again while the driver answers VK_INCOMPLETE; empty on failure.
template <typename T, typename Query>
std::optional<std::vector<T>> Enumerate(Query&& query) {
    for (;;) {
        size_t count = 0;
        if (query(&count, nullptr) != VK_SUCCESS) {
            return std::nullopt;
        }
        // The count can go stale between the two calls. VK_INCOMPLETE then restarts the loop with
        // a fresh count and a new buffer.
        std::vector<T> items(count);
        const VkResult result = query(&count, items.data());
        if (result == VK_INCOMPLETE) {
            continue;
        }
        if (result != VK_SUCCESS) {
            return std::nullopt;
        }
        // The second call stores how many elements it really wrote, which may be fewer than
        // announced, so the unused tail is cut off.
        items.resize(count);
        return items;
    }
}

std::optional<std::vector<u8>> ShaderInfo(vk::Device device, vk::Pipeline pipeline,
                                          vk::ShaderStageFlagBits stage, VkShaderInfoTypeAMD type) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    return Enumerate<u8>([&](size_t* size, u8* data) {
        return d.vkGetShaderInfoAMD(device, pipeline, static_cast<VkShaderStageFlagBits>(stage),
                                    type, size, data);
    });
}

// An executable may cover several stages, but vkGetShaderInfoAMD takes a single one. The list runs
// from the last stage to the first, so a merged vertex and geometry executable is queried as
// geometry. Without a match the result is empty, and the executable is counted without statistics
// or a dump.
std::optional<vk::ShaderStageFlagBits> StatisticsStage(vk::ShaderStageFlags stages,
                                                       bool is_compute) {
    using Bit = vk::ShaderStageFlagBits;
    if (is_compute || (stages & Bit::eCompute)) {
        return Bit::eCompute;
    }
    for (const Bit bit : {Bit::eFragment, Bit::eGeometry, Bit::eTessellationEvaluation,
                          Bit::eTessellationControl, Bit::eVertex}) {
        if (stages & bit) {
            return bit;
        }
    }
    return std::nullopt;
}

// Every failure is silent, as a lost dump must not disturb pipeline creation. An existing file of
// the same name is overwritten.
void WriteDump(const std::string& name, const std::string& key, const std::string& stats,
               const std::vector<u8>& disassembly) {
    std::error_code ec;
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "wave_dumps";
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return;
    }
    std::FILE* file = std::fopen((folder / name).c_str(), "wb");
    if (file == nullptr) {
        return;
    }
    const std::string head = fmt::format("key {}\n{}\n", key, stats);
    std::fwrite(head.data(), 1, head.size(), file);
    std::fwrite(disassembly.data(), 1, disassembly.size(), file);
    std::fclose(file);
}

} // namespace

bool WaveSizeHistogram::Add(std::string key, u32 wave_size) {
    // operator[] creates a missing pair with count 0, and the post-increment yields the old count,
    // so 0 means the pair is new.
    return counts[{std::move(key), wave_size}]++ == 0;
}

std::string WaveSizeHistogram::Summary() const {
    std::string text;
    for (const auto& [pair, count] : counts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("{}@{} x{}", pair.first, pair.second, count);
    }
    return text;
}

WaveSizeHistogram& GlobalWaveSizeHistogram() {
    static WaveSizeHistogram histogram;
    return histogram;
}

std::mutex& WaveSizeHistogramMutex() {
    static std::mutex mutex;
    return mutex;
}

// For "{ Vertex | Fragment }/vgpr24" with 24 registers, index 1 and wave size 64, the register
// suffix is cut, spaces and braces are dropped and '|' becomes '_', giving
// "Vertex_Fragment_vgpr24_1_64.txt". A key without the suffix is used whole, and an unknown
// register count is written as "NA".
std::string WaveDumpFileName(std::string_view key, std::optional<u32> physical_vgprs, u32 index,
                             u32 wave_size) {
    key = key.substr(0, key.find("/vgpr"));
    std::string name;
    for (const char c : key) {
        if (c == ' ' || c == '{' || c == '}') {
            continue;
        }
        name += c == '|' || c == '/' ? '_' : c;
    }
    name += "_vgpr";
    name += physical_vgprs ? std::to_string(*physical_vgprs) : "NA";
    return fmt::format("{}_{}_{}.txt", name, index, wave_size);
}

void RecordPipelineWaveSizes(vk::Device device, vk::Pipeline pipeline, bool is_compute,
                             bool shader_info) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const vk::PipelineInfoKHR pipeline_info_hpp{.pipeline = pipeline};
    const VkPipelineInfoKHR& pipeline_info = pipeline_info_hpp;
    const auto executables = Enumerate<VkPipelineExecutablePropertiesKHR>(
        [&](size_t* count, VkPipelineExecutablePropertiesKHR* props) {
            // This query counts in u32 while Enumerate works with size_t, hence the copy in and
            // back out.
            u32 count32 = static_cast<u32>(*count);
            if (props != nullptr) {
                for (u32 i = 0; i < count32; ++i) {
                    // The driver expects sType to be set in each element, and the zeroed vector
                    // leaves it unset. The C++ wrapper's default constructor fills it in.
                    props[i] = vk::PipelineExecutablePropertiesKHR{};
                }
            }
            const VkResult result =
                d.vkGetPipelineExecutablePropertiesKHR(device, &pipeline_info, &count32, props);
            *count = count32;
            return result;
        });
    if (!executables) {
        return;
    }
    WaveSizeHistogram& histogram = GlobalWaveSizeHistogram();
    // Held to the end of the function, so driver queries, file writes and the printout of
    // pipelines recorded on different threads run one after another.
    std::scoped_lock lock{WaveSizeHistogramMutex()};
    bool any_new = false;
    for (const VkPipelineExecutablePropertiesKHR& executable : *executables) {
        const vk::ShaderStageFlags stages{executable.stages};
        std::string key = vk::to_string(stages);
        const auto stage = StatisticsStage(stages, is_compute);
        if (stage && shader_info) {
            std::string stats = "stats unavailable";
            std::optional<u32> physical_vgprs;
            const auto statistics =
                ShaderInfo(device, pipeline, *stage, VK_SHADER_INFO_TYPE_STATISTICS_AMD);
            if (statistics && statistics->size() >= StatisticsBytes) {
                VkShaderStatisticsInfoAMD s{};
                std::memcpy(&s, statistics->data(), std::min(statistics->size(), sizeof(s)));
                key += fmt::format("/vgpr{}", s.numPhysicalVgprs);
                stats = fmt::format(
                    "physical vgprs {}, available {}, used {}; physical sgprs {}, used {}; lds "
                    "{}; workgroup {}x{}x{}",
                    s.numPhysicalVgprs, s.numAvailableVgprs, s.resourceUsage.numUsedVgprs,
                    s.numPhysicalSgprs, s.resourceUsage.numUsedSgprs,
                    s.resourceUsage.ldsUsageSizeInBytes, s.computeWorkGroupSize[0],
                    s.computeWorkGroupSize[1], s.computeWorkGroupSize[2]);
                physical_vgprs = s.numPhysicalVgprs;
            }
            // The key must already carry its register suffix here, since the dump limit applies to
            // the full key.
            u32& dumps = histogram.dumps[key];
            if (dumps < MaxDumpsPerKey) {
                // Counted before the fetch, so a failed disassembly also uses up one of the three.
                // The new value, 1 to 3, serves as the index in the file name.
                ++dumps;
                const auto disassembly =
                    ShaderInfo(device, pipeline, *stage, VK_SHADER_INFO_TYPE_DISASSEMBLY_AMD);
                if (disassembly && !disassembly->empty()) {
                    WriteDump(WaveDumpFileName(key, physical_vgprs, dumps,
                                               executable.subgroupSize),
                              key, stats, *disassembly);
                }
            }
        }
        any_new |= histogram.Add(std::move(key), executable.subgroupSize);
    }
    ++histogram.pipelines;
    // Prints at every 256th pipeline, and at once when a pair appears for the first time.
    if ((histogram.pipelines & 0xFF) == 0 || any_new) {
        std::printf("GPU: wave sizes after %u pipelines: %s\n", histogram.pipelines,
                    histogram.Summary().c_str());
        std::fflush(stdout);
    }
}

void Pipeline::RecordWaveSizes() const {
    // vkGetPipelineExecutablePropertiesKHR may only be called with the pipelineExecutableInfo
    // feature enabled and on an existing pipeline.
    if (!instance.IsPipelineExecutablePropertiesSupported() ||
        !instance.GetPipelineExecutablePropertiesFeatures().pipelineExecutableInfo || !*pipeline) {
        return;
    }
    RecordPipelineWaveSizes(instance.GetDevice(), *pipeline, is_compute,
                            instance.IsAmdShaderInfoSupported());
}

} // namespace Vulkan
