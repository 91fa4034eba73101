/*
 * Checks that Rebind binds the symbols this program exports and leaves the others null. The slot,
 * the mask and the clock function are defined here with default visibility so they can be found by
 * name, then read back through VelmoraRuntime.
 */
#include <thread>

#include <gtest/gtest.h>

#include "gpu/shim/base/runtime_imports.h"

extern "C" {
__attribute__((visibility("default"))) __thread void* runtime_fault_recover;
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0x20000;
__attribute__((visibility("default"))) uint64_t runtime_tsc_frequency(void) {
    return 1000000000;
}
}

namespace {

TEST(RuntimeImports, BindsWhatTheMainProgramExports) {
    VelmoraRuntime::Rebind();
    const auto& imports = VelmoraRuntime::Get();
    ASSERT_NE(imports.tsc_frequency, nullptr);
    EXPECT_EQ(imports.tsc_frequency(), 1000000000u);
    EXPECT_EQ(imports.report, nullptr); // not exported here: stays unbound
    EXPECT_EQ(imports.file_translate, nullptr);
    EXPECT_EQ(VelmoraRuntime::DisabledOptimizations(), 0x20000u);
    // Seen without another Rebind, because the query reads the variable itself and not a copy.
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(VelmoraRuntime::DisabledOptimizations(), 0u);
}

TEST(RuntimeImports, FaultRecoverSlotIsPerThread) {
    VelmoraRuntime::Rebind();
    EXPECT_EQ(VelmoraRuntime::FaultRecoverSlot(), &runtime_fault_recover);
    void** other_slot = nullptr;
    void** other_own = nullptr;
    std::thread{[&] {
        // Both addresses are taken inside the thread, where the name means that thread's own slot.
        // After the join they are only compared, never followed.
        other_slot = VelmoraRuntime::FaultRecoverSlot();
        other_own = &runtime_fault_recover;
    }}.join();
    EXPECT_EQ(other_slot, other_own);
    EXPECT_NE(other_slot, &runtime_fault_recover);
}

} // namespace
