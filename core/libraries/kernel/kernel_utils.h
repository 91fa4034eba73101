#pragma once

#include "common/types.h"

// Console kernel functions the library's own HLE code uses; served by the runtime's exports.
namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
bool sceKernelIsNeoMode();
s32 sceKernelGetCompiledSdkVersion(s32* out);
s32 sceKernelUsleep(u32 microseconds);
int* __Error();

} // namespace Libraries::Kernel

// The SDK version given to velmoraportgpu_init.
extern s32 g_sdk_version;
