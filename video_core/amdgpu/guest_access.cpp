/*
 * Decides whether address ranges may be read or written, and copies memory to and from them. Sizes
 * are bounded first, then the memory table or runtime callback is asked, and host mappings come
 * last. An answer can go stale, so loads and stores use recovering copies that return false.
 */
#include "video_core/amdgpu/guest_access.h"

#include "common/guest_range.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"

namespace AmdGpu {

namespace {

// Above this the address space belongs to the host's kernel.
constexpr u64 UserAddressEnd = u64{1} << 47;

bool InUserRange(u64 address, u64 bytes) {
    // Subtracting avoids a wrapping sum: address 0x1000 with 2^64 - 0x1000 bytes would add up to
    // 0, yet is refused here.
    return address < UserAddressEnd && bytes <= UserAddressEnd - address;
}

} // namespace

bool GuestMemoryMapped(u64 address, u64 bytes) {
    if (bytes == 0) {
        return true;
    }
    if (!InUserRange(address, bytes)) {
        return false;
    }
    // A range only partly in the table falls through to the wider check.
    if (Core::MemoryManager::Instance()->ClampRangeSize(address, bytes) == bytes) {
        return true;
    }
    // The game's own image, stacks and the library's memory are outside the table.
    return Common::GuestRangeReadable(reinterpret_cast<const void*>(address), bytes,
                                      VelmoraRuntime::Get().memory_region);
}

bool HostMemoryReadable(u64 address, u64 bytes) {
    return InUserRange(address, bytes) &&
           Core::MemoryManager::Instance()->ClampRangeSize(address, bytes) == 0 &&
           Common::GuestRangeReadable(reinterpret_cast<const void*>(address), bytes, nullptr);
}

bool GuestMemoryWritable(u64 address, u64 bytes) {
    if (bytes == 0) {
        return true;
    }
    if (!InUserRange(address, bytes)) {
        return false;
    }
    // Must precede the callback, whose yes would end the check.
    if (Core::MemoryManager::Instance()->InHostReadableRange(address, bytes)) {
        return false;
    }
    if (const auto writable = VelmoraRuntime::Get().memory_writable) {
        // A negative answer decides nothing and leaves it to the host's protection; 0 refuses.
        if (const int answer = writable(address, bytes); answer >= 0) {
            return answer == 1;
        }
    }
    return Common::GuestRangeWritable(reinterpret_cast<void*>(address), bytes, nullptr);
}

bool GuestLoad(u64 address, void* out, u64 bytes) {
    return VelmoraRuntime::LoadRecovering(address, out, bytes);
}

bool GuestStore(u64 address, const void* source, u64 bytes) {
    return VelmoraRuntime::StoreRecovering(address, source, bytes);
}

} // namespace AmdGpu
