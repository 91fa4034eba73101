// A fuzz target links one reader without the guest memory table: the table knows no region, so
// every pointer check asks the kernel about the pages themselves.

#include "runtime/core/memory.h"

namespace memory {
int readable_region(u64, u64*, u64*, int*) {
    return 0;
}
int writable_region(u64, u64*, u64*, int*) {
    return 0;
}
std::atomic<u64> vouch_stamp{0};
void bump_vouch_stamp() {
    vouch_stamp.fetch_add(1, std::memory_order_acq_rel);
}
} // namespace memory

__thread memory::VouchedRegion vouched_regions[2];
extern "C" u64 runtime_disabled_optimizations = 0;
