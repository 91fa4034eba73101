/*
 * Styles Dear ImGui for the launcher and paints its buttons, badges, cards and shadows by hand. A
 * button first places an invisible ImGui item, which supplies clicks and hover and enters the
 * button's rectangle in a registry by name, and then paints over it through the window's draw
 * list. Hover fades depend on that order, since they look up their progress under the id of the
 * item just placed. Two function-local statics are shared by all callers: the widget registry and
 * a flag saying that an animation still needs another frame.
 */
#include "launcher/interface/theme.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "launcher/interface/fonts.h"

namespace Launcher::Interface {

namespace {

constexpr Color white{1, 1, 1, 1};
// The secondary style's fill under the pointer: lighter than panelElevated, used only there.
constexpr Color secondaryHover{0.22f, 0.195f, 0.17f};

// Quadratic ease-out: fast at first, slow at the end. Half way, t = 0.5 gives 1 - 0.25 = 0.75;
// values outside 0 to 1 are clamped.
float easeOut(float t) {
    const float u = 1 - std::clamp(t, 0.0f, 1.0f);
    return 1 - u * u;
}

// The hover progress of the last item, kept in the window's state storage by the item's id.
float animatedHover(bool hovering, float duration) {
    // Must run straight after the button's item is placed, because GetItemID names the last item
    // submitted; another item in between would receive this button's progress. An id not seen
    // before starts at 0, not hovered.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetItemID();
    HoverAnimation animation;
    animation.progress = storage->GetFloat(id, 0);
    const float eased = animation.step(hovering, ImGui::GetIO().DeltaTime, duration);
    storage->SetFloat(id, animation.progress);
    // The exact float comparison works because the step clamps progress to precisely 0 or 1. Once
    // it lands there the requests stop, so a settled button asks for no more frames.
    if (animation.progress != (hovering ? 1.0f : 0.0f)) {
        requestAnimationFrame();
    }
    return eased;
}

bool& animationRequested() {
    static bool requested = false;
    return requested;
}

} // namespace

void requestAnimationFrame() {
    animationRequested() = true;
}

// Reading the flag also clears it, so one request is good for one take. An animation still under
// way has to ask again in each frame it is drawn.
bool takeAnimationRequest() {
    return std::exchange(animationRequested(), false);
}

// Blends all four channels, alpha included: t = 0 gives a and t = 1 gives b. t is not clamped
// here; the button styles pass eased hover progress, which stays within 0 to 1.
Color mix(const Color& a, const Color& b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
            a.a + (b.a - a.a) * t};
}

// Only the entries assigned here change; the rest of the style keeps what it held before.
void OmbrelTheme::applyToImGui(ImGuiStyle& style) {
    style.WindowRounding = 12;
    style.FrameRounding = 6;
    style.PopupRounding = 8;
    style.GrabRounding = 4;
    style.ScrollbarRounding = 6;
    style.ScrollbarSize = 10;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 1;
    style.FramePadding = ImVec2{8, 4};
    style.ItemSpacing = ImVec2{8, 6};
    style.WindowPadding = ImVec2{18, 18};
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = fg.vec();
    c[ImGuiCol_TextDisabled] = muted.vec();
    c[ImGuiCol_WindowBg] = bg.vec();
    // Fully transparent, so a child region shows the background of the window it sits in.
    c[ImGuiCol_ChildBg] = Color{0, 0, 0, 0}.vec();
    c[ImGuiCol_PopupBg] = panel.vec();
    c[ImGuiCol_Border] = border.vec();
    c[ImGuiCol_BorderShadow] = Color{0, 0, 0, 0}.vec();
    c[ImGuiCol_FrameBg] = panelElevated.vec();
    c[ImGuiCol_FrameBgHovered] = secondaryHover.vec();
    c[ImGuiCol_FrameBgActive] = panelElevated.opacity(0.75f).vec();
    c[ImGuiCol_TitleBg] = panel.vec();
    c[ImGuiCol_TitleBgActive] = panel.vec();
    c[ImGuiCol_MenuBarBg] = panel.vec();
    c[ImGuiCol_ScrollbarBg] = Color{0, 0, 0, 0}.vec();
    c[ImGuiCol_ScrollbarGrab] = border.vec();
    c[ImGuiCol_ScrollbarGrabHovered] = muted.opacity(0.6f).vec();
    c[ImGuiCol_ScrollbarGrabActive] = muted.vec();
    c[ImGuiCol_CheckMark] = gold.vec();
    c[ImGuiCol_SliderGrab] = gold.vec();
    c[ImGuiCol_SliderGrabActive] = gold.vec();
    c[ImGuiCol_Button] = panelElevated.vec();
    c[ImGuiCol_ButtonHovered] = secondaryHover.vec();
    c[ImGuiCol_ButtonActive] = panelElevated.opacity(0.75f).vec();
    c[ImGuiCol_Header] = goldSoft.vec();
    c[ImGuiCol_HeaderHovered] = gold.opacity(0.25f).vec();
    c[ImGuiCol_HeaderActive] = gold.opacity(0.32f).vec();
    c[ImGuiCol_Separator] = border.opacity(0.7f).vec();
    c[ImGuiCol_TextSelectedBg] = gold.opacity(0.35f).vec();
    c[ImGuiCol_NavHighlight] = gold.opacity(0.6f).vec();
    c[ImGuiCol_ModalWindowDimBg] = Color{0, 0, 0, 0.45f}.vec();
}

void WidgetRects::clear() {
    widgets.clear();
}

// A name recorded again keeps its place but has its whole entry replaced: the caption is emptied
// and the state returns to enabled and not on. That is why describe has to come after record for
// the same widget.
void WidgetRects::record(std::string name, ImVec2 min, ImVec2 max) {
    for (auto& [key, widget] : widgets) {
        if (key == name) {
            widget = Widget{ImRect{min, max}, {}, true, false};
            return;
        }
    }
    widgets.emplace_back(std::move(name), Widget{ImRect{min, max}, {}, true, false});
}

// A name that has not been recorded is ignored; no entry is created for it.
void WidgetRects::describe(std::string_view name, std::string caption, bool enabled, bool on) {
    for (auto& [key, widget] : widgets) {
        if (key == name) {
            widget.caption = std::move(caption);
            widget.enabled = enabled;
            widget.on = on;
            return;
        }
    }
}

// An unknown name yields an empty rectangle at the origin; use contains to tell that from a
// recorded widget.
ImRect WidgetRects::find(std::string_view name) const {
    const Widget* found = widget(name);
    return found != nullptr ? found->rect : ImRect{ImVec2{0, 0}, ImVec2{0, 0}};
}

// The pointer leads into the registry's own storage, so don't keep it across a later record or
// clear. Null means the name is not recorded.
const Widget* WidgetRects::widget(std::string_view name) const {
    for (const auto& [key, widget] : widgets) {
        if (key == name) {
            return &widget;
        }
    }
    return nullptr;
}

bool WidgetRects::contains(std::string_view name) const {
    return widget(name) != nullptr;
}

WidgetRects& frameRects() {
    static WidgetRects rects;
    return rects;
}

float HoverAnimation::step(bool hovering, float dt, float duration) {
    target = hovering;
    const float delta = duration > 0 ? dt / duration : 1;
    progress = std::clamp(progress + (hovering ? delta : -delta), 0.0f, 1.0f);
    return easeOut(progress);
}

ButtonResult buttonItem(const char* name, const ImRect& rect, bool enabled) {
    ImGui::SetCursorScreenPos(rect.Min);
    if (!enabled) {
        ImGui::BeginDisabled();
    }
    ButtonResult result;
    // ImGui asserts on an invisible button of zero size, so each side is at least 1. The registry
    // below still gets the rectangle as it was passed.
    result.clicked = ImGui::InvisibleButton(name, ImVec2{std::max(rect.GetWidth(), 1.0f),
                                                         std::max(rect.GetHeight(), 1.0f)});
    result.hovered = enabled && ImGui::IsItemHovered();
    // An item stays active while the mouse button is held, even if the pointer slides off it, so
    // pressed can be true while hovered is false. The click itself comes on release over the item.
    result.pressed = enabled && ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (!enabled) {
        ImGui::EndDisabled();
    }
    frameRects().record(name, rect.Min, rect.Max);
    return result;
}

// One line of the label's font plus 12 above and 12 below.
float OmbrelPrimaryButtonStyle::height() {
    return lineHeight(FontFace::sansBold, 15) + 24;
}

ButtonResult OmbrelPrimaryButtonStyle::draw(const char* name, const ImRect& rect,
                                            const LabelDrawer& label) const {
    const ButtonResult result = buttonItem(name, rect, !isDisabled);
    const float hover = animatedHover(result.hovered, 0.12f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The shadow goes into the draw list first so that the fill covers its middle. A disabled
    // button casts none.
    if (!isDisabled) {
        drawShadow(list, rect, 9, color.opacity(0.35f), 8, ImVec2{0, 3});
    }
    list->AddRectFilled(rect.Min, rect.Max, fill(result.pressed, hover).u32(), 9);
    list->AddRect(rect.Min, rect.Max, outline().u32(), 9, 0, 1);
    label(list, rect, labelColor().u32());
    return result;
}

// Disabled wins over pressed, and pressed over hover; the hover blend shows only when neither
// applies.
Color OmbrelPrimaryButtonStyle::fill(bool pressed, float hover) const {
    if (isDisabled) {
        return color.opacity(0.35f);
    }
    if (pressed) {
        return color.opacity(0.85f);
    }
    return mix(color, hoverColor, hover);
}

Color OmbrelPrimaryButtonStyle::outline() const {
    return white.opacity(isDisabled ? 0.05f : 0.14f);
}

Color OmbrelPrimaryButtonStyle::labelColor() const {
    return white.opacity(isDisabled ? 0.55f : 1);
}

float OmbrelSecondaryButtonStyle::fontSize() const {
    return compact ? 12 : 12.5f;
}

ImVec2 OmbrelSecondaryButtonStyle::padding() const {
    return compact ? ImVec2{10, 5.5f} : ImVec2{12, 7};
}

float OmbrelSecondaryButtonStyle::height() const {
    return lineHeight(FontFace::sans, fontSize()) + 2 * padding().y;
}

float OmbrelSecondaryButtonStyle::width(float labelWidth) const {
    return labelWidth + 2 * padding().x;
}

// Being disabled only stops the interaction here. Fading is left to the caller through opacity,
// which is applied alike to fill, outline and label.
ButtonResult OmbrelSecondaryButtonStyle::draw(const char* name, const ImRect& rect,
                                              const LabelDrawer& label, bool enabled,
                                              float opacity) const {
    const ButtonResult result = buttonItem(name, rect, enabled);
    const float hover = animatedHover(result.hovered, 0.1f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(rect.Min, rect.Max, fill(result.pressed, hover).opacity(opacity).u32(), 7);
    list->AddRect(rect.Min, rect.Max, outline().opacity(opacity).u32(), 7, 0, 1);
    label(list, rect, labelColor().opacity(opacity).u32());
    return result;
}

Color OmbrelSecondaryButtonStyle::fill(bool pressed, float hover) const {
    return pressed ? OmbrelTheme::panelElevated.opacity(0.75f)
                   : mix(OmbrelTheme::panelElevated, secondaryHover, hover);
}

Color OmbrelSecondaryButtonStyle::outline() const {
    return accent ? OmbrelTheme::gold.opacity(0.45f) : OmbrelTheme::border;
}

Color OmbrelSecondaryButtonStyle::labelColor() const {
    return accent ? OmbrelTheme::gold : OmbrelTheme::fg;
}

namespace {

// A button that cannot be pressed now is drawn faded.
constexpr float disabledOpacity = 0.4f;

} // namespace

ButtonResult secondaryButton(const char* name, ImVec2 pos, const OmbrelSecondaryButtonStyle& style,
                             std::string_view text, Icon icon, ImRect* out, bool enabled) {
    const float size = style.fontSize();
    // The icon is as wide as the font size, plus a gap of 6. In the compact style with an icon, a
    // text 60 wide makes a label of 12 + 6 + 60 = 78 and a button of 78 + 20 = 98.
    const float iconWidth = icon == Icon::none ? 0 : size + 6;
    const float labelWidth = iconWidth + textSize(FontFace::sans, size, text).x;
    const ImRect rect{pos, ImVec2{pos.x + style.width(labelWidth), pos.y + style.height()}};
    if (out != nullptr) {
        *out = rect;
    }
    const ButtonResult result =
        style.draw(name, rect, [&](ImDrawList* list, const ImRect& r, ImU32 color) {
            const ImVec2 at{r.Min.x + style.padding().x, r.Min.y + style.padding().y};
            if (icon != Icon::none) {
                drawIcon(list, icon,
                         ImVec2{at.x, at.y + (lineHeight(FontFace::sans, size) - size) / 2}, size,
                         color);
            }
            drawText(list, FontFace::sans, size, ImVec2{at.x + iconWidth, at.y}, color, text);
        }, enabled, enabled ? 1.0f : disabledOpacity);
    // Has to follow the draw above, whose recording of the item resets the caption and state. The
    // accent is what gets reported as on.
    frameRects().describe(name, std::string{text}, enabled, style.accent);
    return result;
}

// Leaves 7 on each side of the text and 2.5 above and below, the same offsets at which draw places
// it; change both together.
ImVec2 SettingBadge::size() const {
    const ImVec2 t = textSize(FontFace::sansBold, 10.5f, text);
    return ImVec2{t.x + 14, t.y + 5};
}

void SettingBadge::draw(ImDrawList* list, ImVec2 pos) const {
    const ImVec2 s = size();
    const ImVec2 max{pos.x + s.x, pos.y + s.y};
    list->AddRectFilled(pos, max, color.opacity(0.16f).u32(), s.y / 2);
    list->AddRect(pos, max, color.opacity(0.35f).u32(), s.y / 2, 0, 0.75f);
    drawText(list, FontFace::sansBold, 10.5f, ImVec2{pos.x + 7, pos.y + 2.5f}, color.u32(), text);
}

void SectionCard::draw(float width) const {
    constexpr float pad = 18;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The card's height is known only once its content is drawn, so the content goes into channel
    // 1 first and the panel into channel 0 afterwards; merging puts the panel underneath. The
    // content must not split this same draw list again, as ImGui does not support nested splits.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    const float titleHeight = lineHeight(FontFace::sansBold, 14);
    const ImVec2 header{start.x + pad, start.y + pad};
    drawIcon(list, systemImage, ImVec2{header.x, header.y + (titleHeight - 13) / 2}, 13,
             OmbrelTheme::gold.u32());
    drawText(list, FontFace::sansBold, 14, ImVec2{header.x + 13 + 8, header.y},
             OmbrelTheme::gold.u32(), title);
    // The content returns the screen y where it ended, not a height. With the card's top at 100
    // and a title 17 high, content starts at 100 + 18 + 17 + 14 = 149; if it returns 300, the card
    // ends at 318.
    const float bottom =
        content(ImVec2{header.x, header.y + titleHeight + 14}, width - 2 * pad) + pad;
    list->ChannelsSetCurrent(0);
    const ImVec2 max{start.x + width, bottom};
    list->AddRectFilled(start, max, OmbrelTheme::panel.opacity(0.94f).u32(), 12);
    list->AddRect(start, max, OmbrelTheme::border.u32(), 12, 0, 1);
    list->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2{start.x, bottom});
    // Moving the cursor alone does not extend the window's content area; this empty item does, and
    // what follows is laid out below the card.
    ImGui::Dummy(ImVec2{width, 0});
}

void drawShadow(ImDrawList* list, ImRect rect, float rounding, Color color, float radius,
                ImVec2 offset) {
    // Stacks translucent rectangles, largest first, so they add up towards the middle and thin out
    // at the edge. A radius of 8 gives 4 layers reaching 4, 3, 2 and 1 beyond each side, each at
    // opacity 1/5. A radius under 4 still gets one layer.
    const int layers = std::max(1, static_cast<int>(radius / 2));
    for (int i = layers; i >= 1; --i) {
        const float grow = radius * static_cast<float>(i) / static_cast<float>(layers);
        const ImVec2 min{rect.Min.x + offset.x - grow / 2, rect.Min.y + offset.y - grow / 2};
        const ImVec2 max{rect.Max.x + offset.x + grow / 2, rect.Max.y + offset.y + grow / 2};
        list->AddRectFilled(min, max, color.opacity(1.0f / static_cast<float>(layers + 1)).u32(),
                            rounding + grow / 2);
    }
}

} // namespace Launcher::Interface
