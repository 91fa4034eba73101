/*
 * Checks small kernel calls by their results: the compiled SDK version, the Neo mode flag, the
 * counter frequency, a zero-length sleep and the errno cell.
 */
#include <gtest/gtest.h>

#include "core/libraries/kernel/kernel_utils.h"

namespace {

TEST(KernelUtils, CompiledSdkVersion) {
    g_sdk_version = 0x4508101;
    // Differs from the global, so the later check proves that the call wrote it.
    s32 version = 7;
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(nullptr),
              static_cast<s32>(0x80020016));
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x4508101);
    EXPECT_FALSE(Libraries::Kernel::sceKernelIsNeoMode());
    EXPECT_EQ(Libraries::Kernel::sceKernelGetProcessTimeCounterFrequency(), 1000000000u);
    EXPECT_EQ(Libraries::Kernel::sceKernelUsleep(0), 0);
    // Without a runtime the errno cell is still per thread and writable.
    *Libraries::Kernel::__Error() = 5;
    EXPECT_EQ(*Libraries::Kernel::__Error(), 5);
}

} // namespace
