#include "video_core/amdgpu/pm4_cmds.h"

#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "core/libraries/kernel/kernel_utils.h"

namespace AmdGpu {

u64 GpuClockNow() {
    return GpuClockTicks(Libraries::Kernel::sceKernelReadTsc(),
                         Libraries::Kernel::sceKernelGetTscFrequency());
}

u64 HostClockNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    const u32 masked = value & mask;
    switch (function()) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return masked < reference;
    case Function::LessThanEqual:
        return masked <= reference;
    case Function::Equal:
        return masked == reference;
    case Function::NotEqual:
        return masked != reference;
    case Function::GreaterThanEqual:
        return masked >= reference;
    case Function::GreaterThan:
        return masked > reference;
    default:
        UNREACHABLE();
    }
}

void PM4CmdReleaseMem::SignalFence(const std::function<void(u64, u32, u32)>& copy_from_gds,
                                   const std::function<void()>& interrupt) const {
    auto* target = reinterpret_cast<void*>(Address());
    switch (data_sel()) {
    case DataSelect::Data32Low: {
        const u32 value = data_lo;
        std::memcpy(target, &value, sizeof(value));
        break;
    }
    case DataSelect::Data64: {
        const u64 value = Data();
        std::memcpy(target, &value, sizeof(value));
        break;
    }
    case DataSelect::HostMonotonicNs: {
        const u64 value = HostClockNs();
        std::memcpy(target, &value, sizeof(value));
        break;
    }
    case DataSelect::GpuClock64: {
        const u64 value = GpuClockNow();
        std::memcpy(target, &value, sizeof(value));
        break;
    }
    case DataSelect::GdsCopy:
        copy_from_gds(Address(), gds_offset(), num_dw() * 4);
        break;
    default:
        UNREACHABLE();
    }
    switch (int_sel()) {
    case 0:
        break;
    case 2:
    case 3:
        interrupt();
        break;
    default:
        UNREACHABLE();
    }
}

} // namespace AmdGpu
