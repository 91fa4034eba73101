#pragma once

#include <optional>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

// The first instruction of the block that is not a phi.
IR::Block::iterator FirstNonPhi(IR::Block* block);
// Makes repeated bit casts, 64-bit unpacks and ballots of one value in the block use the first.
void RemoveLocalDuplicates(IR::Block* block);
// The one value a phi forwards besides itself (empty when it only names itself); nullopt when
// it merges two values.
std::optional<IR::Value> TrivialPhiValue(IR::Inst* phi);
// Replaces a trivial phi by its value and erases it; phis that used it go on the worklist.
void ReplaceTrivialPhi(IR::Inst* phi, const IR::Value& value, std::vector<IR::Inst*>& worklist);

void SsaRewritePass(IR::Program& program);
void SsaRepairPass(IR::Program& program);
void DeadCodeEliminationPass(IR::Program& program);
void ConstantPropagationPass(IR::BlockList& program);
void PhiSimplificationPass(IR::Program& program);
void ReadLaneEliminationPass(IR::Program& program);
void LowerPhisToRegsPass(IR::Program& program);
void InverseBallotEliminationPass(IR::Program& program);
// Emulates the 64-lane guest wave on a narrower host subgroup. A ballot in code that not every
// host subgroup of the wave runs sees only its own subgroup: when its mask is read whole there,
// that ballot is returned and the program is left as it was.
const IR::Inst* LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                                      const Profile& profile);
// A workgroup barrier of a compute program in code that not every invocation of the
// workgroup runs (which Vulkan leaves undefined), or null.
const IR::Inst* FindDivergentBarrier(const IR::Program& program);
void InterpolatedIntegerPass(IR::Program& program);
void LowerFp64ToFp32(IR::Program& program);
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
void LowerHardwareIntrinsics(IR::Program& program);
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

// Tessellation stages: LDS traffic and factor stores become interface accesses.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
// Local, export and geometry stages: LDS and ring traffic becomes attribute reads and writes.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// Shared memory: widths narrowed to 32 bits, moved to a storage buffer, barriers for one wave.
u32 CalculateSharedMemoryTypes(const IR::Program& program);
u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program);
bool IsDivergent(const IR::U1& value);
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

} // namespace Shader::Optimization

namespace Shader {
// Fragment shaders that must clip by themselves read the clip distances as one more input.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);
} // namespace Shader
