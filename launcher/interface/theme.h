#pragma once

// The launcher's look: the palette, the titled card, the two button styles and the badge. Every
// view draws with these; colours come from nowhere else.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/interface/icons.h"

namespace Launcher::Interface {

// An sRGB colour with opacity.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;

    constexpr Color opacity(float value) const {
        return {r, g, b, a * value};
    }
    ImU32 u32() const {
        return ImGui::ColorConvertFloat4ToU32(ImVec4{r, g, b, a});
    }
    ImVec4 vec() const {
        return {r, g, b, a};
    }
};

// Linear blend: t = 0 gives a, 1 gives b.
Color mix(const Color& a, const Color& b, float t);

namespace OmbrelTheme {
inline constexpr Color bg{0.071f, 0.063f, 0.055f};
inline constexpr Color panel{0.11f, 0.098f, 0.086f};
inline constexpr Color panelElevated{0.145f, 0.129f, 0.114f};
inline constexpr Color border{0.22f, 0.188f, 0.153f};
inline constexpr Color fg{0.918f, 0.875f, 0.796f};
inline constexpr Color muted{0.6f, 0.56f, 0.498f};
inline constexpr Color gold{0.788f, 0.635f, 0.29f};
inline constexpr Color goldSoft = gold.opacity(0.18f);
inline constexpr Color crimson{0.635f, 0.173f, 0.141f};
inline constexpr Color crimsonHover{0.745f, 0.22f, 0.18f};
inline constexpr Color rose{0.878f, 0.322f, 0.416f};
inline constexpr Color green{0.365f, 0.735f, 0.455f};
inline constexpr Color amber{0.88f, 0.64f, 0.24f};

// Dear ImGui's own widgets (menus, pickers, checkboxes, fields, scroll bars) in the palette.
void applyToImGui(ImGuiStyle& style);
} // namespace OmbrelTheme

// The controls drawn in the current frame by name, with what they showed, for whoever drives
// the window from outside (tests).
struct Widget {
    ImRect rect;
    std::string caption;
    bool enabled = true;
    // Selected, ticked or accented, as the control has it.
    bool on = false;
};

class WidgetRects {
public:
    void clear();
    void record(std::string name, ImVec2 min, ImVec2 max);
    // Adds what the control showed to the control recorded last under `name`.
    void describe(std::string_view name, std::string caption, bool enabled = true,
                  bool on = false);
    // Zero-sized at the origin when nothing of that name was drawn.
    ImRect find(std::string_view name) const;
    const Widget* widget(std::string_view name) const;
    bool contains(std::string_view name) const;

private:
    std::vector<std::pair<std::string, Widget>> widgets;
};

// The current frame's record; the window installs it.
WidgetRects& frameRects();

// Something drawn this frame moves on by itself (a hover fading, a spinner, a delay running):
// the window draws the next frame without waiting for an event. Taken (and cleared) by the
// window once a frame.
void requestAnimationFrame();
bool takeAnimationRequest();

// Hover progress of one button, eased out over `duration` seconds after each change.
struct HoverAnimation {
    float progress = 0; // 0 not hovering .. 1 hovering, linear in time
    bool target = false;

    // The eased value after dt seconds.
    float step(bool hovering, float dt, float duration);
};

// What a drawn button did this frame.
struct ButtonResult {
    bool clicked = false;
    bool hovered = false;
    bool pressed = false;
};

// A button: an invisible ImGui item over `rect`, recorded under `name`. Disabled buttons take no
// clicks and show no hover.
ButtonResult buttonItem(const char* name, const ImRect& rect, bool enabled = true);

// The label of a button: drawn by the caller inside the rectangle it is given, in the colour the
// style chose.
using LabelDrawer = std::function<void(ImDrawList*, const ImRect&, ImU32 color)>;

struct OmbrelPrimaryButtonStyle {
    Color color = OmbrelTheme::crimson;
    Color hoverColor = OmbrelTheme::crimsonHover;
    bool isDisabled = false;

    // Label height of the style's font (15 pt bold) plus its padding.
    static float height();
    // The fill by the first rule that holds: disabled, pressed, hovering (eased in), plain.
    Color fill(bool pressed, float hover) const;
    Color outline() const;
    Color labelColor() const;
    ButtonResult draw(const char* name, const ImRect& rect, const LabelDrawer& label) const;
};

struct OmbrelSecondaryButtonStyle {
    bool compact = false;
    bool accent = false;

    float fontSize() const;
    ImVec2 padding() const;
    // The fill by the first rule that holds: pressed, hovering (eased in), plain.
    Color fill(bool pressed, float hover) const;
    Color outline() const;
    Color labelColor() const;
    float height() const;
    // The width of a button whose label is `labelWidth` wide.
    float width(float labelWidth) const;
    ButtonResult draw(const char* name, const ImRect& rect, const LabelDrawer& label,
                      bool enabled = true, float opacity = 1) const;
};

// A secondary button whose label is an optional symbol and a text, `gap` apart, at the cursor
// position given; returns its result and leaves its rectangle in `out`.
ButtonResult secondaryButton(const char* name, ImVec2 pos, const OmbrelSecondaryButtonStyle& style,
                             std::string_view text, Icon icon = Icon::none, ImRect* out = nullptr,
                             bool enabled = true);

struct SettingBadge {
    std::string text;
    Color color = OmbrelTheme::gold;

    ImVec2 size() const;
    void draw(ImDrawList* list, ImVec2 pos) const;
};

// A titled card around `content`, which draws from the origin it is given within the width it
// is given and answers the bottom of what it drew. The card takes the full width available at
// the cursor and leaves the cursor below itself.
struct SectionCard {
    std::string title;
    Icon systemImage = Icon::none;
    std::function<float(ImVec2 origin, float width)> content;

    // Draws the card `width` wide at the cursor.
    void draw(float width) const;
};

// Drop shadow under a rounded rectangle: translucent rounded rectangles, widest faintest.
void drawShadow(ImDrawList* list, ImRect rect, float rounding, Color color, float radius,
                ImVec2 offset);

} // namespace Launcher::Interface
