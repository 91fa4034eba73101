#pragma once

#include "common/types.h"

namespace Core {

// What the memory manager tells the GPU side about guest memory. The renderer's rasterizer
// implements it and registers itself with the memory manager; any thread.
class GpuMemoryHooks {
public:
    virtual void RegisterMemory(VAddr address, u64 size) = 0;
    virtual void MapMemory(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    // Answers whether the range is mapped.
    virtual bool InvalidateMemory(VAddr address, u64 size, bool gpu_side) = 0;
    // The runtime wrote the guest's backing store behind the range.
    virtual void NoteBackingWrite(VAddr address, u64 size) = 0;

protected:
    ~GpuMemoryHooks() = default;
};

} // namespace Core
