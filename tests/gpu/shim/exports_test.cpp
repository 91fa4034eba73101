#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "core/base/signals.h"
#include "gpu/shim/velmoraportgpu.h"

namespace {

TEST(Exports, WindowCallsWithoutAWindow) {
    char buffer[8] = "keep";
    EXPECT_EQ(velmoraportgpu_text_input_begin("a", "b"), 0);
    EXPECT_EQ(velmoraportgpu_text_input_poll(buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "keep");
    const char* labels[] = {"one"};
    EXPECT_EQ(velmoraportgpu_choice_begin("t", labels, nullptr, 1, 0), 0);
    EXPECT_EQ(velmoraportgpu_choice_begin("t", labels, nullptr, 0, 0), 0);
}

TEST(Exports, FaultWithoutHandlersIsNotResolved) {
    EXPECT_FALSE(velmoraportgpu_handle_fault(nullptr, reinterpret_cast<void*>(0x1000)));
}

} // namespace
