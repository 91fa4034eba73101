#pragma once

#include "common/types.h"

namespace VideoCore {

// What the page manager asks of the GPU side when a watched page faults. The renderer's
// rasterizer implements it; the fault handler calls it inside the runtime's signal handler.
class PageFaultHandler {
public:
    // Whether [address, address + size) lies wholly in the mapped set.
    virtual bool IsMapped(VAddr address, u64 size) = 0;
    virtual bool IsGpuSideThread() const = 0;
    // Each answers whether the access may be retried.
    virtual bool OnWriteFault(VAddr address, bool gpu_side) = 0;
    virtual bool ReadMemory(VAddr address, u64 size, bool gpu_side) = 0;

protected:
    ~PageFaultHandler() = default;
};

} // namespace VideoCore
