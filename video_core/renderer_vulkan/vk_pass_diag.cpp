/*
 * Answers the pass-diagnostic calls without side effects: the census text is empty, the pipeline
 * lookup returns a null handle, and the marks and boundaries record nothing.
 */
#include "video_core/renderer_vulkan/vk_pass_diag.h"

#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_render_targets.h"

namespace Vulkan {

std::string PassCensus::Format(const State&) {
    return {};
}

void Rasterizer::MarkPass(const GraphicsPipeline&, const RenderState&) {}

void Rasterizer::DiagPassBoundary(bool) {}

void Rasterizer::NoteFrameStart() {}

vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline&) {
    return {};
}

void Rasterizer::AttachBoundImagesToCheckpoint(u64) {}

} // namespace Vulkan
