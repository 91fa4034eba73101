/*
 * Checks how a text list of switches becomes flag bits and a marker line, and that the value taken
 * from the environment is read once and then kept for the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "video_core/renderer_vulkan/pipelines/lighting_test.h"

namespace {

using namespace Vulkan::LightingTest;

// Each switch owns one byte of the bits. Case is ignored, commas and spaces separate, and a name
// must match whole; the marker keeps a fixed order whatever the input order or repeats.
TEST(LightingTest, ParsesSwitchList) {
    struct Case {
        const char* text;
        u32 bits;
        const char* marker;
    };
    const Case cases[] = {
        {nullptr, 0, ""},
        {"", 0, ""},
        {"Shading,BIAS", 0x01000001, "GPU: lighting test on: shading bias"},
        {"all", 0x01010101, "GPU: lighting test on: shading msdepth dref bias"},
        {"1", 0x01010101, "GPU: lighting test on: shading msdepth dref bias"},
        {",, dref", 0x00010000, "GPU: lighting test on: dref"},
        {"dref1", 0, ""},
        {"shadi", 0, ""},
        {"msdepth", 0x00000100, "GPU: lighting test on: msdepth"},
        {"bias shading,bias", 0x01000001, "GPU: lighting test on: shading bias"},
        {"0", 0, ""},
    };
    for (const auto& c : cases) {
        const Flags flags = Parse(c.text);
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_EQ(flags.Bits(), c.bits) << shown;
        EXPECT_EQ(flags.Any(), c.bits != 0) << shown;
        EXPECT_EQ(Marker(flags), c.marker) << shown;
    }
}

TEST(LightingTest, CurrentReadsOnceAndPrintsMarker) {
    setenv("VELMORA_LIGHTING_TEST", "Shading,BIAS", 1);
    testing::internal::CaptureStdout();
    const Flags first = Current();
    // This change must go unnoticed, so no earlier test in the process may call Current.
    setenv("VELMORA_LIGHTING_TEST", "dref", 1);
    const Flags second = Current();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GPU: lighting test on: shading bias\n");
    EXPECT_EQ(first.Bits(), 0x01000001u);
    EXPECT_EQ(second.Bits(), first.Bits());
}

} // namespace
