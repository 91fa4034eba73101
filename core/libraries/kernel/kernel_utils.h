#pragma once

#include "common/types.h"

// Console kernel functions the library's own HLE code uses; served by the runtime's exports.
namespace Libraries::Kernel {

// The console's errno values the library's entry points answer with.
namespace GuestErrno {
constexpr int NoEntry = 2;       // ENOENT
constexpr int BadFile = 9;       // EBADF
constexpr int NoMemory = 12;     // ENOMEM
constexpr int Fault = 14;        // EFAULT
constexpr int Exists = 17;       // EEXIST
constexpr int Invalid = 22;      // EINVAL
constexpr int TimedOut = 60;     // ETIMEDOUT
constexpr int NameTooLong = 63;  // ENAMETOOLONG
} // namespace GuestErrno

// The kernel's result code for a guest errno value.
constexpr s32 KernelError(int guest_errno) {
    return static_cast<s32>(0x80020000u | static_cast<u32>(guest_errno));
}

// Whether the game's pointer can be read, or written, for size bytes: the library's entry points
// ask before their first access and answer their code for a null pointer when not (the kernel's
// calls EFAULT). Null and the kernel half are never reachable; zero bytes always are, except at
// null.
bool GuestReadable(const void* pointer, u64 size);
bool GuestWritable(void* pointer, u64 size);

// One T the call reads, or writes.
template <typename T>
bool GuestReads(const T* pointer) {
    return GuestReadable(pointer, sizeof(T));
}
template <typename T>
bool GuestWrites(T* pointer) {
    return GuestWritable(pointer, sizeof(T));
}
// count Ts, for counts the game gives (an overflowing size is never reachable).
template <typename T>
bool GuestReadsArray(const T* pointer, u64 count) {
    return count <= ~u64{0} / sizeof(T) && GuestReadable(pointer, count * sizeof(T));
}
template <typename T>
bool GuestWritesArray(T* pointer, u64 count) {
    return count <= ~u64{0} / sizeof(T) && GuestWritable(pointer, count * sizeof(T));
}
// The length of the game's text, at most max; -1 when it cannot be read.
s64 GuestStringLength(const char* text, u64 max);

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
