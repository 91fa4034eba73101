// The runtime's protection call and optimisation mask, exported from the test program as the
// runtime exports them; protection changes are recorded, not applied.
#include <cstdint>

#include "page_tracking_fixture.h"

extern "C" {
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;

__attribute__((visibility("default"))) void runtime_memory_gpu_protect(uint64_t address,
                                                                       uint64_t length, int read,
                                                                       int write) {
    std::scoped_lock lock{PageTracking::g_calls_mutex};
    PageTracking::g_calls.push_back({address, length, read, write});
}
}
