#pragma once

#include <span>

#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/guest/registers.h"
#include "video_core/amdgpu/guest/regs.h"

namespace Vulkan {

struct PipelineSelection;

// Fills the output maps from PA_CL_VS_OUT_CNTL; returns how many vectors it filled (0-3).
u32 MapOutputs(std::span<Shader::OutputMap, 3> outputs, const AmdGpu::VsOutputControl& control);

// What a runtime info reads besides the selection's registers.
struct RuntimeInfoSources {
    const Shader::Profile& profile;
    bool supports_depth_clip_control;
    const AmdGpu::ComputeProgram* compute_program; // the current queue's; null without one
};

// Rebuilds the selection's runtime info of `l_stage` from its registers. Null when they ask for
// what no translation can follow: a tessellation topology, type or spacing outside the
// hardware's values, a tessellation program without its constant buffer, a geometry stage whose
// copy shader has no binary information, a compute stage without a queue.
Shader::RuntimeInfo* BuildRuntimeInfo(PipelineSelection& selection,
                                      const RuntimeInfoSources& sources, Shader::HwStage stage,
                                      Shader::SwStage l_stage);

} // namespace Vulkan
