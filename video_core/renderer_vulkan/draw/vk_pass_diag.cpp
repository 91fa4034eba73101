/*
 * Turns render-pass state and GPU progress into short text for the diagnostics. PassCensus::Format
 * renders a filled-in State as one line without a newline. FrameLag gathers its counts in Note, in
 * the header, which calls Report when the frame number is a multiple of 600; Report empties the
 * histogram it prints, so a report covers the frames since the one before.
 */
#include "video_core/renderer_vulkan/draw/vk_pass_diag.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"

namespace Vulkan {

std::string FormatName(vk::Format format) {
    const std::string name = vk::to_string(format);
    // Vulkan-Hpp answers an unknown value with a text that begins this way; building the text here
    // fixes its form, so value 0x7f gives "invalid ( 7f )".
    if (name.starts_with("invalid")) {
        return fmt::format("invalid ( {:x} )", static_cast<u32>(format));
    }
    return name;
}

std::string PassCensus::Format(const State& state) {
    // Fits values 0 to 9 only, since the result is a single character.
    const auto digit = [](u8 value) { return static_cast<char>('0' + value); };
    std::string text = "state samples c";
    if (state.color_samples.empty()) {
        text += '0';
    }
    // Two targets with 4 and 1 samples give "c4,1"; no targets give "c0".
    for (size_t i = 0; i < state.color_samples.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(state.color_samples[i]);
    }
    static constexpr std::array<const char*, 4> modes{"equal", "mixed-amd", "mixed-nv",
                                                      "forced-equal"};
    // A mode of 4 or more prints "?" instead of indexing past the table.
    text += fmt::format(" d{} r{} {}", state.depth_samples, state.raster_samples,
                        state.sample_mode < modes.size() ? modes[state.sample_mode] : "?");
    text += " shading ";
    text += digit(state.sample_shading);
    text += " | stencil t";
    text += digit(state.stencil_test);
    text += " w";
    text += digit(state.stencil_write);
    text += " c";
    text += digit(state.stencil_clear);
    text += state.depth_clear == 1 ? " | zclear register" : " | zclear none";
    text += " | ds ";
    text += state.depth_layout.empty() ? "-" : state.depth_layout;
    text += " | fb ";
    text += digit(state.feedback);
    text += fmt::format(" | area {}x{}", state.area_width, state.area_height);
    if (state.depth_width != 0 &&
        (state.depth_width != state.area_width || state.depth_height != state.area_height)) {
        text += fmt::format(" (depth {}x{})", state.depth_width, state.depth_height);
    }
    return text;
}

std::string FrameLag::Report() {
    std::string text = "GPU lag at frame start (frames not finished: count):";
    // The index is the lag: 590 frames at lag 0 and 10 at lag 2 print " 0:590 2:10".
    for (u32 lag = 0; lag < histogram.size(); ++lag) {
        if (histogram[lag] != 0) {
            text += fmt::format(" {}:{}", lag, histogram[lag]);
        }
    }
    text += '\n';
    histogram.fill(0);
    return text;
}

} // namespace Vulkan
