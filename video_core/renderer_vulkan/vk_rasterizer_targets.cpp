/*
 * Pairs the new and delete of RenderTargetState and supplies fixed results for the rasterizer's
 * render target helpers. Target keys, render states and begin signatures come back
 * value-initialised, and every key maps to memo index 0. Two signatures never compare equal, and
 * BeginRendering passes each call straight to BeginRenderingFull.
 */
#include "video_core/renderer_vulkan/vk_render_targets.h"

#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace Vulkan {

RenderTargetState* NewRenderTargetState() {
    return new RenderTargetState;
}

void RenderTargetStateDeleter::operator()(RenderTargetState* state) const {
    delete state;
}

TargetKey MakeColorTargetKey(const AmdGpu::Regs&, u32, u32) {
    return {};
}

TargetKey MakeDepthTargetKey(const AmdGpu::Regs&, u32) {
    return {};
}

u32 TargetMemoIndex(const TargetKey&) {
    return 0;
}

bool Rasterizer::BeginSignature::operator==(const BeginSignature&) const {
    return false;
}

void Rasterizer::PrepareRenderState(const GraphicsPipeline*) {}

void Rasterizer::ResetBindings(bool) {}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    return BeginRenderingFull(pipeline);
}

RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline*) {
    return {};
}

Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline*) const {
    return {};
}

} // namespace Vulkan
