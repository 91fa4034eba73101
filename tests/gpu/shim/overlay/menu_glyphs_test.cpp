/*
 * Checks that the overlay picks the text for the pad style named by VELMORA_GLYPHS. The expected
 * texts depend on the variable the process was started with, so one run covers one style.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "gpu/shim/overlay/velmoraport_menu.h"

namespace {

// Run as it stands and again with VELMORA_GLYPHS=nintendo (see tests/CMakeLists.txt): the
// variable is read once per process.
TEST(MenuGlyphs, PadTextFollowsTheVariable) {
    const char* value = std::getenv("VELMORA_GLYPHS");
    const bool nintendo = value != nullptr && std::string_view{value} == "nintendo";
    // The three texts stand in the order of the style numbers 0, 1 and 2.
    const char* hint = VelmoraOverlay::PadText("  (Insert / R3+L2)", "  (Insert / RS+LT)",
                                               "  (Insert / RS+ZL)");
    const char* footer = VelmoraOverlay::PadText("L1 / R1 or Q / E: switch tabs.",
                                                 "LB / RB or Q / E: switch tabs.",
                                                 "L / R or Q / E: switch tabs.");
    if (nintendo) {
        EXPECT_STREQ(hint, "  (Insert / RS+ZL)");
        EXPECT_TRUE(std::string_view{footer}.starts_with("L / R or Q / E"));
    } else if (value == nullptr || VelmoraOverlay::GlyphStyle(value) == 0) {
        // Style 0 also serves unset and unknown values. With "xbox", style 1, neither branch is
        // entered.
        EXPECT_STREQ(hint, "  (Insert / R3+L2)");
        EXPECT_TRUE(std::string_view{footer}.starts_with("L1 / R1"));
    }
}

} // namespace
