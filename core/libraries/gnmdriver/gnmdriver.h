#pragma once

// The console's graphics driver library: command-buffer writers, default-state sequences and
// built-in shaders, submission to the command processor, compute queues and graphics-core
// events, and the entry points that only answer.

#include <memory>

#include "common/types.h"

namespace AmdGpu {
class Corvane;
}
namespace Vulkan {
class Presenter;
}
namespace Core::Loader {
class SymbolsResolver;
}
namespace Platform {
enum class InterruptId : u32;
}
namespace Libraries::Kernel {
struct OmbrelKernelEvent;
}

// The one command processor and the one presenter, made by GnmDriver::RegisterLib. At exit they
// are destroyed in one place, after video output's threads have stopped.
extern std::unique_ptr<AmdGpu::Corvane> corvane;
extern std::unique_ptr<Vulkan::Presenter> presenter;

namespace Libraries::GnmDriver {

// Result codes.
constexpr s32 ErrorInvalidCommandBuffer = static_cast<s32>(0x80D11000);
constexpr s32 ErrorInvalidPipeId = static_cast<s32>(0x80D17000);
constexpr s32 ErrorInvalidQueueId = static_cast<s32>(0x80D17001);
constexpr s32 ErrorInvalidRingSize = static_cast<s32>(0x80D17002);
constexpr s32 ErrorInvalidRingBase = static_cast<s32>(0x80D17003);
constexpr s32 ErrorInvalidReadPointer = static_cast<s32>(0x80D17004);
constexpr s32 ErrorUnknownShader = static_cast<s32>(0x8EEE00FF);

// Virtual compute queues that can be rung: ids 1 to MaxComputeQueues.
constexpr u32 MaxComputeQueues = 56;

// The game's compiled SDK version (0 when unknown); picks the init sequence.
extern u32 sdk_version;

void RegisterLib(Core::Loader::SymbolsResolver* sym);
// Stops video output and releases the command processor and the presenter; later calls do
// nothing. Runs at exit, and before the game's exit starts the exit handlers: the Vulkan
// driver's own static objects, made after RegisterLib, are destroyed before its exit handler.
void ShutDown();
// Appends the library's rows; RegisterLib's last step.
void AddRows(Core::Loader::SymbolsResolver* sym);

// Submission.
s32 sceGnmSubmitCommandBuffers(u32 count, const u32* const dcb_gpu_addrs[],
                               const u32* dcb_sizes_in_bytes, const u32* const ccb_gpu_addrs[],
                               const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count,
                                          const u32* const dcb_gpu_addrs[],
                                          const u32* dcb_sizes_in_bytes,
                                          const u32* const ccb_gpu_addrs[],
                                          const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const dcb_gpu_addrs[],
                                      const u32* dcb_sizes_in_bytes,
                                      const u32* const ccb_gpu_addrs[],
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                      u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count,
                                                 u32* const dcb_gpu_addrs[],
                                                 const u32* dcb_sizes_in_bytes,
                                                 const u32* const ccb_gpu_addrs[],
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
s32 sceGnmAreSubmitsAllowed();

// With m_submit_lock held and the submission wait passed.
void PerformSubmit(u32 count, const u32* const dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                   const u32* const ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes);
// The prepare-flip block at the end of a submit-and-flip call's last DCB; null for a missing,
// unwritable or malformed block and for the buffer index 0xFFFFFFFF.
u32* CheckFlipRequest(u32* dcb, u32 dcb_dwords, u32 buf_idx);
// Rewrites the block: the display buffer's label slot set to 1, the flip point, and the label
// write or end-of-pipe event the game asked for.
void PatchFlipRequest(u32* block, u64 label_slot);
void WaitWhileSubmissionLocked();
void ResetSubmissionLock(Platform::InterruptId irq);

// Compute queues and graphics-core events.
void sceGnmDingDong(u32 vqid, u32 offset_dw);
void sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64 workload);
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 pipe_priority);
s32 sceGnmUnmapComputeQueue(u32 vqid);
s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(s64 eq, u64 id);
s64 sceGnmGetEqEventType(const Kernel::OmbrelKernelEvent* ev);
s32 sceGnmCreateWorkloadStream(u64 name, u32* workload_stream);
s32 sceGnmBeginWorkload(u32 workload_stream, u64* workload);
s32 sceGnmEndWorkload(u64 workload);
s32 sceGnmDestroyWorkloadStream();
s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64 unused, s32 logical_cu_mask);

// Command writers: (buffer, reserved size in dwords, ...); 0 or -1 unless said.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                            u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset,
                                 u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexMultiInstanced();
s32 sceGnmDrawIndirectCountMulti();
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 cmp_func,
                               u32 ref);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertSetColorMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertThreadTraceMarker(u32* cmdbuf, u32 size);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 tess_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 tess_config);
s32 sceGnmSetGsRingSizes();
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();

// Default-state writers and built-in shaders: the dwords written, 0 when refused.
s32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
s32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextStateInternalSize();
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);

} // namespace Libraries::GnmDriver
