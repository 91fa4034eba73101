#include "video_core/amdgpu/guest_access.h"

#include <csetjmp>

#include "common/guest_range.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"

namespace AmdGpu {

namespace {

// Above this the address space belongs to the host's kernel.
constexpr u64 UserAddressEnd = u64{1} << 47;

bool InUserRange(u64 address, u64 bytes) {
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
    if (Core::MemoryManager::Instance()->InHostReadableRange(address, bytes)) {
        return false;
    }
    if (const auto writable = VelmoraRuntime::Get().memory_writable) {
        if (const int answer = writable(address, bytes); answer >= 0) {
            return answer == 1;
        }
    }
    return Common::GuestRangeWritable(reinterpret_cast<void*>(address), bytes, nullptr);
}

bool GuestLoad(u64 address, void* out, u64 bytes) {
    void** const volatile recover = VelmoraRuntime::FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            return false;
        }
        *recover = &target;
    }
    if (bytes == 4 && address % 4 == 0) {
        const u32 word = GuestRead<u32>(address);
        std::memcpy(out, &word, sizeof(word));
    } else if (bytes == 8 && address % 8 == 0) {
        const u64 word = GuestRead<u64>(address);
        std::memcpy(out, &word, sizeof(word));
    } else if (bytes != 0) {
        std::memcpy(out, reinterpret_cast<const void*>(address), bytes);
    }
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return true;
}

bool GuestStore(u64 address, const void* source, u64 bytes) {
    // A fault that the GPU library's own handler does not take (an unmapped page) comes back
    // here instead of ending the process.
    void** const volatile recover = VelmoraRuntime::FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            return false;
        }
        *recover = &target;
    }
    if (bytes == 4 && address % 4 == 0) {
        u32 word;
        std::memcpy(&word, source, sizeof(word));
        GuestWrite<u32>(address, word);
    } else if (bytes == 8 && address % 8 == 0) {
        u64 word;
        std::memcpy(&word, source, sizeof(word));
        GuestWrite<u64>(address, word);
    } else if (bytes != 0) {
        std::memcpy(reinterpret_cast<void*>(address), source, bytes);
    }
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return true;
}

} // namespace AmdGpu
