#pragma once

#include <array>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct GraphicsPipelineKey;

// A scaled MIN/MAX blend that is drawn as the plain Vulkan function: guest values after the
// rewrites.
struct ScaledMinMaxWarning {
    u32 attachment;
    u32 num_format;
    u32 color_src, color_func, color_dst;
    u32 alpha_src, alpha_func, alpha_dst;

    bool operator==(const ScaledMinMaxWarning&) const = default;
};

// The colour blend state of a graphics key. The guest applies the blend factors also in MIN
// and MAX, where Vulkan ignores them: exact cases are rewritten, a source-colour by
// destination-colour MAX/MIN on a unorm or sRGB target is squared by a second pipeline, the
// rest is drawn plainly and warned about.
struct ColorBlendSetup {
    u32 count;
    std::array<vk::PipelineColorBlendAttachmentState, 8> main;
    std::array<vk::PipelineColorBlendAttachmentState, 8> squaring;
    std::array<bool, 8> color_squaring;
    std::array<bool, 8> alpha_squaring;
    bool needs_squaring;
    bool logic_op_enable;
    vk::LogicOp logic_op;
    boost::container::static_vector<ScaledMinMaxWarning, 8> warnings;
};

// `dynamic_write_mask`: the colour write mask is dynamic state, so the attachments write all
// channels. `logic_op_supported`: the device's logicOp feature.
ColorBlendSetup BuildColorBlend(const GraphicsPipelineKey& key, bool dynamic_write_mask,
                                bool logic_op_supported);

} // namespace Vulkan
