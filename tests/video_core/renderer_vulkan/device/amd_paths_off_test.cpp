/*
 * Checks the switch text that turns two AMD-specific paths off. Parse makes two flags of the text,
 * Marker makes the printed line of the flags, and Current does both for the environment variable,
 * once per process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "video_core/renderer_vulkan/device/amd_paths_off.h"

namespace {

using namespace Vulkan::AmdPathsOff;

TEST(AmdPathsOff, ParsesSwitchList) {
    struct Case {
        const char* text;
        bool mixed;
        bool shaderext;
        const char* marker;
    };
    // Entries must match as whole words, so "shader" sets nothing, while case, a trailing blank,
    // empty entries and unknown words do no harm. Marker names mixed before shaderext whatever the
    // input order.
    const Case cases[] = {
        {nullptr, false, false, ""},
        {"", false, false, ""},
        {"ALL", true, true, "GPU: amd paths off: mixed shaderext"},
        {"1", true, true, "GPU: amd paths off: mixed shaderext"},
        {"shaderExt,,mixed ", true, true, "GPU: amd paths off: mixed shaderext"},
        {"0", false, false, ""},
        {"none", false, false, ""},
        {"mixed,foo", true, false, "GPU: amd paths off: mixed"},
        {" ,SHADEREXT", false, true, "GPU: amd paths off: shaderext"},
        {"shader", false, false, ""},
        {"all,0", true, true, "GPU: amd paths off: mixed shaderext"},
    };
    for (const auto& c : cases) {
        const Flags flags = Parse(c.text);
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_EQ(flags.mixed, c.mixed) << shown;
        EXPECT_EQ(flags.shaderext, c.shaderext) << shown;
        EXPECT_EQ(Marker(flags), c.marker) << shown;
    }
}

TEST(AmdPathsOff, CurrentReadsOnceAndPrintsMarker) {
    setenv("VELMORA_AMD_PATHS_OFF", "mixed", 1);
    testing::internal::CaptureStdout();
    const Flags first = Current();
    setenv("VELMORA_AMD_PATHS_OFF", "shaderext", 1);
    // Must return the first result without printing again, so nothing earlier in this process may
    // call Current.
    const Flags second = Current();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GPU: amd paths off: mixed\n");
    EXPECT_TRUE(first.mixed && second.mixed);
    EXPECT_FALSE(second.shaderext);
}

} // namespace
