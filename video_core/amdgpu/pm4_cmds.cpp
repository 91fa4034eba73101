/*
 * Supplies the out-of-line parts of the packet structs: two clock readings, the comparison behind
 * a polling wait, and the completion step of RELEASE_MEM. SignalFence picks the fence value by the
 * packet's data select, taking time stamps from the two clocks, stores it in guest memory and then
 * raises the interrupt.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/guest_access.h"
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

// Only the value is masked and the compare is unsigned: under mask 0xFF, 0x1234 equals reference
// 0x34, never reference 0x1234.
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
    u64 value = 0;
    u32 bytes = 8;
    switch (data_sel()) {
    case DataSelect::Data32Low:
        value = data_lo;
        // On a little-endian host the first four bytes of the u64 are its low half.
        bytes = 4;
        break;
    case DataSelect::Data64:
        value = Data();
        break;
    case DataSelect::HostMonotonicNs:
        value = HostClockNs();
        break;
    case DataSelect::GpuClock64:
        value = GpuClockNow();
        break;
    case DataSelect::GdsCopy:
        // Zero skips the store below, since the callback writes the destination itself.
        bytes = 0;
        copy_from_gds(Address(), gds_offset(), num_dw() * 4);
        break;
    default:
        UNREACHABLE();
    }
    if (bytes != 0 && !GuestStore(Address(), &value, bytes)) {
        LOG_ERROR(Render, "RELEASE_MEM fence write to {:#x} dropped: its destination was "
                  "unmapped before the write", Address());
    }
    // The interrupt comes after the write, so its handler can find the fence value in place; a
    // dropped write does not hold it back.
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
