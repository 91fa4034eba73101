/*
 * Checks whether the CPU may touch a range of the game's memory, and copies to or from it. Both
 * checks accept zero bytes before anything else, then refuse addresses outside user space, then
 * consult the library's own ranges, which the write check refuses. What remains is decided by the
 * runtime's and the host's page rights. Store and load repeat none of this: they go straight to
 * the recovering copies.
 */
#include "core/libraries/guest_memory.h"

#include "common/guest_range.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"

namespace Libraries {

namespace {

// Above this the address space belongs to the host's kernel.
constexpr u64 UserAddressEnd = u64{1} << 47;

bool InUserRange(u64 address, u64 bytes) {
    // Subtracting avoids a wrapping `address + bytes`: at 0x7FFFFFFFF000 exactly 0x1000 bytes
    // still fit, 0x1001 do not.
    return address < UserAddressEnd && bytes <= UserAddressEnd - address;
}

// Whether the range lies in one of the library's own ranges the game may read.
bool InLibraryRange(u64 address, u64 bytes) {
    auto* const memory = Core::MemoryManager::Instance();
    return memory->InHostReadableRange(address, bytes) &&
           memory->ClampRangeSize(address, bytes) == bytes;
}

} // namespace

bool GuestCpuReadable(u64 address, u64 bytes) {
    if (bytes == 0) {
        return true;
    }
    if (!InUserRange(address, bytes)) {
        return false;
    }
    if (InLibraryRange(address, bytes)) {
        return true;
    }
    return Common::GuestRangeReadable(reinterpret_cast<const void*>(address), bytes,
                                      VelmoraRuntime::Get().memory_region);
}

bool GuestCpuWritable(u64 address, u64 bytes) {
    if (bytes == 0) {
        return true;
    }
    if (!InUserRange(address, bytes)) {
        return false;
    }
    if (Core::MemoryManager::Instance()->InHostReadableRange(address, bytes)) {
        return false;
    }
    if (const auto writable = VelmoraRuntime::Get().memory_cpu_writable) {
        // A negative answer settles nothing and falls through to the host's own page check.
        if (const int answer = writable(address, bytes); answer >= 0) {
            return answer == 1;
        }
    }
    return Common::GuestRangeWritable(reinterpret_cast<void*>(address), bytes, nullptr);
}

bool GuestCpuStore(u64 address, const void* source, u64 bytes) {
    return VelmoraRuntime::StoreRecovering(address, source, bytes);
}

bool GuestCpuLoad(u64 address, void* out, u64 bytes) {
    return VelmoraRuntime::LoadRecovering(address, out, bytes);
}

} // namespace Libraries
