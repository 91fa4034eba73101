// A fuzz target links one reader without the guest memory table or the boot image: the table
// knows no region, so every pointer check asks the kernel about the pages themselves.

#include "runtime/core/boot_image.h"
#include "runtime/core/memory.h"

namespace memory {
int readable_region(u64, u64*, u64*, int*) {
    return 0;
}
int writable_region(u64, u64*, u64*, int*) {
    return 0;
}
std::atomic<u64> table_generation{0};
} // namespace memory

__thread memory::VouchedRegion vouched_regions[2];
std::atomic<u32> boot_protection_sequence{0};
extern "C" u64 runtime_disabled_optimizations = 0;
