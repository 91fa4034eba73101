#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

void SsaRewritePass(IR::Program& program);
void SsaRepairPass(IR::Program& program);
void DeadCodeEliminationPass(IR::Program& program);
void ConstantPropagationPass(IR::BlockList& program);
void PhiSimplificationPass(IR::Program& program);
void ReadLaneEliminationPass(IR::Program& program);
void LowerPhisToRegsPass(IR::Program& program);
void InverseBallotEliminationPass(IR::Program& program);
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);
void InterpolatedIntegerPass(IR::Program& program);
void LowerFp64ToFp32(IR::Program& program);
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
void LowerHardwareIntrinsics(IR::Program& program);
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization

namespace Shader {
// Fragment shaders that must clip by themselves read the clip distances as one more input.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);
} // namespace Shader
