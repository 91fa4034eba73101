#pragma once

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace Libraries::Kernel {
struct OmbrelKernelEvent;
}

// The console's video output library. The entry points run on the game's threads and reach the
// one driver that RegisterLib makes.
namespace Libraries::VideoOut {

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const ServiceThreadParams* params);
s32 sceVideoOutClose(s32 handle);
// Games treat it as returning nothing; a null record answers 0x80290002.
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixelFormat,
                                  u32 tilingMode, u32 aspectRatio, u32 width, u32 height,
                                  u32 pitchInPixel);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 startIndex, void* const* addresses, s32 bufferNum,
                               const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attributeIndex);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attributeIndex,
                                           const BufferAttribute* attribute);
s32 sceVideoOutSubmitFlip(s32 handle, s32 bufferIndex, s32 flipMode, s64 flipArg);
// Called by the graphics driver under its submit lock: the flip happens when the graphics ring
// reaches the flip point of the command buffers submitted next.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 bufferIndex, u32 flipMode, s64 flipArg, void* unk);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
// Answers 16, the number of labels, on success.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle);
s32 sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OmbrelKernelEvent* event);
s32 sceVideoOutGetEventData(const Kernel::OmbrelKernelEvent* event, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::OmbrelKernelEvent* event);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
// Games treat it as returning nothing; a null record answers 0x80290002.
s32 sceVideoOutModeSetAny_(Mode* mode, u32 length);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode,
                                    const void* options, u32 arg4, u32 arg5);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

// Makes the driver (replacing one made before) and enters the library's rows.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::VideoOut
