/*
 * Calls the library's exported functions in a process that has made no window and installed no
 * fault handlers, and checks that they answer with plain results. It also checks how the
 * configuration's version and serial reach the shared ElfInfo object.
 */
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "core/signals.h"
#include "gpu/shim/velmoraportgpu.h"

namespace Core::Emulator {
void FillElfInfo(const VelmoraGpuConfig& config);
}

namespace {

TEST(Exports, WindowCallsWithoutAWindow) {
    char buffer[8] = "keep";
    EXPECT_EQ(velmoraportgpu_text_input_begin("a", "b"), 0);
    // Without a window the poll answers 2 and leaves the caller's buffer as it was.
    EXPECT_EQ(velmoraportgpu_text_input_poll(buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "keep");
    const char* labels[] = {"one"};
    EXPECT_EQ(velmoraportgpu_choice_begin("t", labels, nullptr, 1, 0), 0);
    EXPECT_EQ(velmoraportgpu_choice_begin("t", labels, nullptr, 0, 0), 0);
}

// The menu's Game row shows the version the runtime read from the game, or none at all.
TEST(Exports, GameVersionAsTheRuntimeGivesIt) {
    // This pointer is taken once; FillElfInfo changes the same shared object, so each later fill
    // shows through it.
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    VelmoraGpuConfig config{"Title", "CUSA00001", nullptr, 0, 0, 1920, 1080, "01.05"};
    Core::Emulator::FillElfInfo(config);
    EXPECT_EQ(info->app_version, "01.05");
    EXPECT_EQ(info->serial, "CUSA00001");
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        config.app_version = none;
        // The version from the fill before must not survive when the configuration names none.
        Core::Emulator::FillElfInfo(config);
        EXPECT_EQ(info->app_version, "");
    }
}

TEST(Exports, FaultWithoutHandlersIsNotResolved) {
    EXPECT_FALSE(velmoraportgpu_handle_fault(nullptr, reinterpret_cast<void*>(0x1000)));
}

} // namespace
