/*
 * Checks button styles, palette constants and the hover animation as plain values, with no window
 * open. The styles are aggregates set up by their flags, then asked for fill, label and outline
 * colours. A fill takes the pressed state and a hover amount from 0 to 1, the same range
 * HoverAnimation::step() moves through. The animation keeps its progress between calls, so the
 * steps in the last test depend on their order.
 */
#include <gtest/gtest.h>

#include "launcher/interface/theme.h"

namespace {

using namespace Launcher::Interface;

// EXPECT_FLOAT_EQ allows a few units in the last place, so colours computed through opacity() need
// not match bit for bit.
void expectColor(const Color& actual, const Color& expected) {
    EXPECT_FLOAT_EQ(actual.r, expected.r);
    EXPECT_FLOAT_EQ(actual.g, expected.g);
    EXPECT_FLOAT_EQ(actual.b, expected.b);
    EXPECT_FLOAT_EQ(actual.a, expected.a);
}

TEST(Theme, PrimaryFillTakesTheFirstRuleThatHolds) {
    const OmbrelPrimaryButtonStyle plain{};
    expectColor(plain.color, OmbrelTheme::crimson);
    expectColor(plain.hoverColor, OmbrelTheme::crimsonHover);
    expectColor(plain.fill(false, 0), OmbrelTheme::crimson);
    expectColor(plain.fill(false, 1), OmbrelTheme::crimsonHover);
    // Pressed under the pointer: the pressed fill, not the hover colour.
    expectColor(plain.fill(true, 1), OmbrelTheme::crimson.opacity(0.85f));
    expectColor(plain.labelColor(), Color{1, 1, 1, 1});
    expectColor(plain.outline(), Color{1, 1, 1, 0.14f});

    const OmbrelPrimaryButtonStyle disabled{.isDisabled = true};
    for (const bool pressed : {false, true}) {
        // Disabled outranks pressed and hover, so the four combinations must give the same faded
        // crimson.
        for (const float hover : {0.0f, 1.0f}) {
            expectColor(disabled.fill(pressed, hover), OmbrelTheme::crimson.opacity(0.35f));
        }
    }
    expectColor(disabled.labelColor(), Color{1, 1, 1, 0.55f});
    expectColor(disabled.outline(), Color{1, 1, 1, 0.05f});
}

TEST(Theme, SecondaryAccentChangesTextAndOutlineOnly) {
    const OmbrelSecondaryButtonStyle plain{.compact = false, .accent = false};
    const OmbrelSecondaryButtonStyle accent{.compact = true, .accent = true};
    expectColor(plain.labelColor(), OmbrelTheme::fg);
    expectColor(plain.outline(), OmbrelTheme::border);
    expectColor(accent.labelColor(), OmbrelTheme::gold);
    expectColor(accent.outline(), OmbrelTheme::gold.opacity(0.45f));
    for (const bool pressed : {false, true}) {
        for (const float hover : {0.0f, 1.0f}) {
            // The two styles differ in compact as well, so size must not affect the fill either.
            expectColor(accent.fill(pressed, hover), plain.fill(pressed, hover));
        }
    }
    expectColor(plain.fill(false, 0), OmbrelTheme::panelElevated);
    expectColor(plain.fill(false, 1), Color{0.22f, 0.195f, 0.17f});
    expectColor(plain.fill(true, 1), OmbrelTheme::panelElevated.opacity(0.75f));
    EXPECT_FLOAT_EQ(plain.fontSize(), 12.5f);
    EXPECT_FLOAT_EQ(accent.fontSize(), 12);
    EXPECT_FLOAT_EQ(plain.padding().x, 12);
    EXPECT_FLOAT_EQ(plain.padding().y, 7);
    EXPECT_FLOAT_EQ(accent.padding().x, 10);
    EXPECT_FLOAT_EQ(accent.padding().y, 5.5f);
}

TEST(Theme, PaletteAndBadgeDefaults) {
    expectColor(OmbrelTheme::goldSoft, Color{0.788f, 0.635f, 0.29f, 0.18f});
    expectColor(OmbrelTheme::bg, Color{0.071f, 0.063f, 0.055f, 1});
    expectColor(SettingBadge{"x"}.color, OmbrelTheme::gold);
}

TEST(Theme, HoverEasesOutOverItsDuration) {
    HoverAnimation hover;
    const float first = hover.step(true, 0.03f, 0.12f);
    // Ease-out: a quarter of the time covers more than a quarter of the way.
    EXPECT_GT(first, 0.25f);
    EXPECT_LT(first, 1);
    float value = first;
    // Four steps of 0.03 fill the 0.12 duration: one was taken above, and these three must end on
    // 1.
    for (int i = 0; i < 3; ++i) {
        const float next = hover.step(true, 0.03f, 0.12f);
        EXPECT_GT(next, value);
        value = next;
    }
    EXPECT_FLOAT_EQ(value, 1);
    // A step past the end stays at 1.
    EXPECT_FLOAT_EQ(hover.step(true, 0.03f, 0.12f), 1);
    EXPECT_LT(hover.step(false, 0.03f, 0.12f), 1);
    // A step longer than the whole duration stops at 0 and does not overshoot.
    EXPECT_FLOAT_EQ(hover.step(false, 1, 0.12f), 0);
}

} // namespace
