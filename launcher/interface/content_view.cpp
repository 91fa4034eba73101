/*
 * Draws the launcher's main window with Dear ImGui: a backdrop, a sidebar with the cover, status,
 * Play and Stop, and a scrolling column of settings cards. Controls read their values from the
 * engine on each draw, and a click is written back to it or becomes an engine call. Buttons that
 * lead to a sheet or a confirmation just raise a flag; present turns those flags, and the engine's
 * own alert and crash state, into modals. Layout is by explicit coordinates: each block measures
 * itself and moves y on for the next. The cover and backdrop textures come from refreshImages,
 * which draw does not call.
 */
#include "launcher/interface/content_view.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "launcher/interface/fonts.h"
#include "launcher/interface/icons.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

// The sidebar keeps this width whatever the window's size; the settings column takes the rest. Its
// content is 36 narrower, 248, after 18 of padding on each side.
constexpr float sidebarWidth = 284;
// These two give refreshImages a fixed target size for the backdrop picture. The live window size
// is applied later, when backdrop crops the texture to fill the window.
constexpr float defaultWindowWidth = 1120;
constexpr float defaultWindowHeight = 740;
// The error tone's text colour, used only there.
constexpr Color errorText{1.0f, 0.62f, 0.58f};

// The dot colour also serves as the status line's border while the mouse is over it.
struct ToneColors {
    Color dot;
    Color text;
};

// The switch has no default case, so a compiler with switch warnings on can point out a new tone
// that has no colours yet. The return after it serves a value outside the enumeration.
ToneColors toneColors(StatusTone tone) {
    switch (tone) {
    case StatusTone::normal:
        return {OmbrelTheme::muted, OmbrelTheme::fg.opacity(0.88f)};
    case StatusTone::active:
        return {OmbrelTheme::gold, OmbrelTheme::fg.opacity(0.88f)};
    case StatusTone::success:
        return {OmbrelTheme::green, OmbrelTheme::fg};
    case StatusTone::warning:
        return {OmbrelTheme::amber, OmbrelTheme::fg.opacity(0.88f)};
    case StatusTone::error:
        return {OmbrelTheme::crimsonHover, errorText};
    }
    return {OmbrelTheme::muted, OmbrelTheme::fg};
}

// A symbol and a text side by side, centred in `rect`.
void iconAndText(ImDrawList* list, const ImRect& rect, Icon icon, FontFace face, float size,
                 float gap, ImU32 color, const std::string& text) {
    // The symbol counts as a square of the font size. For size 15, gap 8 and a text 60 wide the
    // pair is 83 wide, so in a 248 wide rectangle it starts floor(82.5) = 82 from the left edge.
    // Rounding down keeps the start on a whole pixel when the rectangle is on one. Nothing is
    // clipped: a pair wider than the rectangle sticks out on both sides.
    const ImVec2 t = textSize(face, size, text);
    const float width = size + gap + t.x;
    const float x = std::floor(rect.Min.x + (rect.GetWidth() - width) / 2);
    const float y = std::floor(rect.Min.y + (rect.GetHeight() - t.y) / 2);
    drawIcon(list, icon, ImVec2{x, y + (t.y - size) / 2}, size, color);
    drawText(list, face, size, ImVec2{x + size + gap, y}, color, text);
}


// The cases as a vector, in the order allCases gives them. The pickers work with positions, so
// captions, the selected index and the chosen index must all come from this same vector.
template <typename E>
std::vector<E> casesOf() {
    const auto cases = allCases<E>();
    return {cases.begin(), cases.end()};
}

// One caption for each case at the same position, which lets a picked row number index the cases
// directly.
template <typename E, typename Caption>
std::vector<std::string> captions(const std::vector<E>& cases, Caption caption) {
    std::vector<std::string> out;
    for (const E value : cases) {
        out.push_back(caption(value));
    }
    return out;
}

// The position of `value`, or -1 when it is not among the cases, in which case the picker is
// handed no valid selection.
template <typename E>
int indexOf(const std::vector<E>& cases, E value) {
    const auto it = std::find(cases.begin(), cases.end(), value);
    return it == cases.end() ? -1 : static_cast<int>(it - cases.begin());
}

// A secondary button whose label is a symbol, a text and, when given, a badge, 6 pt apart.
ButtonResult badgeButton(const char* name, ImVec2 pos, Icon icon, const std::string& text,
                         const SettingBadge* badge, ImRect* out) {
    // The label's width is added up first from the same parts that the drawing step lays out:
    // symbol, 6, text and, with a badge, another 6 and the badge. A change to a gap here has to be
    // made in both places, or the frame no longer fits its content.
    const OmbrelSecondaryButtonStyle style{};
    const float size = style.fontSize();
    const float textWidth = textSize(FontFace::sans, size, text).x;
    // The gap belongs to the badge, so a button without one does not end in 6 of empty space: a
    // badge 30 wide adds 36, none adds 0.
    const float badgeWidth = badge != nullptr ? badge->size().x + 6 : 0;
    const float labelWidth = size + 6 + textWidth + badgeWidth;
    const ImRect rect{pos, ImVec2{pos.x + style.width(labelWidth), pos.y + style.height()}};
    *out = rect;
    // The caller gets the full button rectangle through `out` before anything is drawn, and uses
    // its right edge to place the next button. The lambda captures by reference, so it has to be
    // run during this call.
    return style.draw(name, rect, [&](ImDrawList* list, const ImRect& r, ImU32 color) {
        const float line = lineHeight(FontFace::sans, size);
        const ImVec2 at{r.Min.x + style.padding().x, r.Min.y + style.padding().y};
        drawIcon(list, icon, ImVec2{at.x, at.y + (line - size) / 2}, size, color);
        drawText(list, FontFace::sans, size, ImVec2{at.x + size + 6, at.y}, color, text);
        if (badge != nullptr) {
            // The badge is centred on the button's full height, not on the text line, because it
            // may be taller than the line.
            const ImVec2 b = badge->size();
            badge->draw(list, ImVec2{at.x + size + 6 + textWidth + 6,
                                     r.Min.y + (r.GetHeight() - b.y) / 2});
        }
    });
}

} // namespace

ContentView::ContentView(LauncherEngine& engine, FolderChooser& chooser, EventMonitor& monitor)
    : engine(engine), chooser(chooser), monitor(monitor) {}

// Hands the engine's current pictures to the two texture holders. Without a texture the window
// still draws: the sidebar shows a flame symbol in place of the cover and the backdrop stays a
// plain colour.
void ContentView::refreshImages() {
    cover.update(*engine.coverImage);
    backdropImage.update(*engine.backdropImage, 18,
                         ImVec2{defaultWindowWidth, defaultWindowHeight});
}

void ContentView::draw(const ImRect& window, const ImRect& area) {
    // The window title is set on the first draw, not in the constructor, and `shown` keeps later
    // frames from repeating it.
    if (!shown) {
        shown = true;
        engine.updateWindowTitle();
    }
    const L10n l10n = engine.l10n();
    // The backdrop covers the whole window, while the two columns stay within `area`, inset by 18.
    // With both 1120 x 740 at the origin, the sidebar spans x 18 to 302 and the settings 318 to
    // 1102, which leaves them 784.
    backdrop(window);
    const ImRect inner{ImVec2{area.Min.x + 18, area.Min.y + 18},
                       ImVec2{area.Max.x - 18, area.Max.y - 18}};
    // The sidebar runs before the settings, so a value that a click there assigns, such as the
    // language, is already in the engine when the settings column reads it in the same frame.
    leftSidebar(l10n, ImRect{inner.Min, ImVec2{inner.Min.x + sidebarWidth, inner.Max.y}});
    rightSettings(l10n, ImRect{ImVec2{inner.Min.x + sidebarWidth + 16, inner.Min.y}, inner.Max});
}

void ContentView::backdrop(const ImRect& window) {
    // ImGui's background list is drawn behind all its windows, so the order of calls within this
    // method is what matters: base colour, picture, then the darkening gradient.
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    // The solid fill comes first because the picture is mostly transparent, and because it is all
    // that shows when there is no texture.
    list->AddRectFilled(window.Min, window.Max, OmbrelTheme::bg.u32());
    const Texture* texture = backdropImage.texture();
    if (texture == nullptr) {
        return;
    }
    ImVec2 uv0;
    ImVec2 uv1;
    // fillCrop works out which part of the texture fills the window, so the picture is cut at its
    // edges instead of being stretched to the window's proportions.
    fillCrop(ImVec2{static_cast<float>(texture->width), static_cast<float>(texture->height)},
             window.GetSize(), uv0, uv1);
    list->AddImage(texture->imguiId(), window.Min, window.Max, uv0, uv1,
                   Color{1, 1, 1, 0.22f}.u32());
    // ImGui takes the corner colours clockwise from the top left, so the first two are the top
    // edge and the last two the bottom. With an opaque picture and background colour, about 0.22 x
    // 0.45 = 10% of the picture remains at the top and 0.22 x 0.08 = 2% at the bottom.
    list->AddRectFilledMultiColor(window.Min, window.Max, OmbrelTheme::bg.opacity(0.55f).u32(),
                                  OmbrelTheme::bg.opacity(0.55f).u32(),
                                  OmbrelTheme::bg.opacity(0.92f).u32(),
                                  OmbrelTheme::bg.opacity(0.92f).u32());
}

// Draws the status box at `pos` and returns its height, not its bottom edge, so the caller adds it
// to its own y. The section methods of the settings column return a coordinate instead.
float ContentView::statusLine(ImDrawList* list, ImVec2 pos, float width) {
    const ToneColors colors = toneColors(*engine.statusTone);
    // The text begins 26 from the left: 10 of padding, 8 for the dot and 8 of gap. With 10 more on
    // the right, a box 248 wide leaves 212 for wrapping. statusLineHeight repeats these numbers
    // and must change with them, or wrapped text would not fit its box.
    const float textX = pos.x + 10 + 8 + 8;
    const float textWidth = width - (textX - pos.x) - 10;
    const float height = statusLineHeight(width);
    const ImRect rect{pos, ImVec2{pos.x + width, pos.y + height}};
    list->AddRectFilled(rect.Min, rect.Max, OmbrelTheme::bg.opacity(0.8f).u32(), 8);
    list->AddRect(rect.Min, rect.Max, OmbrelTheme::border.u32(), 8, 0, 1);
    const ImVec2 indicator{pos.x + 10, pos.y + 8};
    if (*engine.isPreparing) {
        spinner(list, ImVec2{indicator.x + 4, indicator.y + 6}, 5 * 0.85f, OmbrelTheme::fg.u32());
    } else {
        list->AddCircleFilled(ImVec2{indicator.x + 4, indicator.y + 4 + 4}, 4, colors.dot.u32(), 12);
    }
    drawText(list, FontFace::sans, 11.5f, ImVec2{textX, pos.y + 8}, colors.text.u32(),
             *engine.statusMessage, textWidth);
    // After a crash sheet was closed, the status line is the way back to it.
    const bool reopens =
        engine.lastCrashReport->has_value() && !engine.activeCrashReport->has_value();
    const ButtonResult result = buttonItem("status", rect, reopens);
    // The second outline lies over the normal border and takes the tone's colour, which marks the
    // line as clickable.
    if (result.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        list->AddRect(rect.Min, rect.Max, colors.dot.u32(), 8, 0, 1);
    }
    if (result.clicked) {
        engine.reopenLastCrash();
    }
    // The preparing state goes into the place where other controls, such as the input mode cards,
    // report being selected.
    frameRects().describe("status", *engine.statusMessage, reopens, *engine.isPreparing);
    return height;
}

// The sidebar's height without the cover: everything above Stop, the least gap, and the
// language, import and footer blocks, with their padding.
float ContentView::sidebarHeightBelowCover(const L10n& l10n, float width) {
    // This sum mirrors the layout in leftSidebar step by step, since the cover must be sized
    // before the blocks below it are placed. A gap or font size changed there has to be changed
    // here too, otherwise the cover is sized for a layout that is not drawn.
    const float title = textSize(FontFace::sansBold, 16, l10n.heroTitle(), width).y;
    const float subtitle = textSize(FontFace::sans, 11.5f, l10n.heroSubtitle(), width).y;
    // The title badge stands for the height of the badge row, so the sum relies on the version
    // badge being no taller.
    const float badges = SettingBadge{*engine.gameTitleId, OmbrelTheme::muted}.size().y;
    const float top = 18 + 14 + title + 4 + subtitle + 6 + badges + 14 +
                      statusLineHeight(width) + 14 + OmbrelPrimaryButtonStyle::height() + 8 +
                      OmbrelSecondaryButtonStyle{}.height();
    // Counted from the bottom edge upwards, in the order leftSidebar places the blocks: padding,
    // version, author, brand, the Import and Credits row, the language picker and its heading.
    const float bottom = 18 + lineHeight(FontFace::mono, 10) + 2 +
                         lineHeight(FontFace::sans, 10.5f) + 2 +
                         lineHeight(FontFace::serifBold, 11) + 2 + 14 +
                         OmbrelSecondaryButtonStyle{.compact = true, .accent = false}.height() +
                         14 + segmentedPickerHeight() + 6 + lineHeight(FontFace::sansBold, 11);
    // The 4 is the least gap between Stop and the language heading. leftSidebar gives the cover
    // what is left of its height, held between 64 and 200: if this returns 540 and the sidebar is
    // 704 high, the cover gets 200 - (540 + 200 - 704) = 164.
    return top + 4 + bottom;
}

float ContentView::statusLineHeight(float width) {
    // The message wraps at the box width less 36, the same width statusLine draws it with. The
    // minimum of 12 keeps room for the dot when the message is empty, and the 16 is 8 above and 8
    // below: three lines of 14 give 42 + 16 = 58.
    const float textWidth = width - (10 + 8 + 8) - 10;
    return std::max(textSize(FontFace::sans, 11.5f, *engine.statusMessage, textWidth).y, 12.0f) +
           16;
}

void ContentView::leftSidebar(const L10n& l10n, const ImRect& rect) {
    // The sidebar is filled from both ends: `y` moves down from the cover to Stop, then `bottom`
    // moves up from the footer to the language heading. Any spare height ends up between the two
    // groups.
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(rect.Min, rect.Max, OmbrelTheme::panel.opacity(0.95f).u32(), 14);
    list->AddRect(rect.Min, rect.Max, OmbrelTheme::border.u32(), 14, 0, 1);
    frameRects().record("sidebar", rect.Min, rect.Max);
    const float x = rect.Min.x + 18;
    const float width = rect.GetWidth() - 36;
    float y = rect.Min.y + 18;

    // Cover art, smaller only when a long status would otherwise push Stop into the language
    // block of a short window.
    const float coverSize = std::clamp(
        200 - (sidebarHeightBelowCover(l10n, width) + 200 - rect.GetHeight()), 64.0f, 200.0f);
    // A cover smaller than the content width is centred, and its left edge is rounded down to
    // avoid a half pixel: 164 in 248 leaves 42 on each side.
    const ImRect coverRect{ImVec2{std::floor(x + (width - coverSize) / 2), y},
                           ImVec2{std::floor(x + (width - coverSize) / 2) + coverSize,
                                  y + coverSize}};
    // The shadow must be drawn before the cover, which then hides the part that lies under it.
    drawShadow(list, coverRect, 12, Color{0, 0, 0, 0.55f}, 12, ImVec2{0, 5});
    if (const Texture* texture = cover.texture()) {
        ImVec2 uv0;
        ImVec2 uv1;
        fillCrop(ImVec2{static_cast<float>(texture->width), static_cast<float>(texture->height)},
                 coverRect.GetSize(), uv0, uv1);
        list->AddImageRounded(texture->imguiId(), coverRect.Min, coverRect.Max, uv0, uv1,
                              IM_COL32_WHITE, 12);
    } else {
        // Without a texture the same rectangle gets a plain panel and a 48 high symbol, moved back
        // by 24 both ways so that its centre meets the panel's. The layout below does not depend
        // on which of the two is shown.
        list->AddRectFilled(coverRect.Min, coverRect.Max, OmbrelTheme::panelElevated.u32(), 12);
        drawIcon(list, Icon::flame,
                 ImVec2{coverRect.GetCenter().x - 24, coverRect.GetCenter().y - 24}, 48,
                 OmbrelTheme::gold.u32());
    }
    // The outline comes last, so it lies over the rounded edge of the picture or the panel.
    list->AddRect(coverRect.Min, coverRect.Max, OmbrelTheme::gold.opacity(0.45f).u32(), 12, 0,
                  1.2f);
    // The recorded name tells a real cover from the placeholder.
    frameRects().record(cover.texture() != nullptr ? "cover" : "coverPlaceholder", coverRect.Min,
                        coverRect.Max);
    y = coverRect.Max.y + 14;

    // Title block.
    y += drawTextCentered(list, FontFace::sansBold, 16, x, y, width, OmbrelTheme::gold.u32(),
                          l10n.heroTitle());
    y += 4;
    y += drawTextCentered(list, FontFace::sans, 11.5f, x, y, width,
                          OmbrelTheme::fg.opacity(0.85f).u32(), l10n.heroSubtitle());
    y += 4 + 2;
    // The title badge is present even when the identifier is empty, which keeps it at index 0; the
    // loop below names the badges by that index. The version badge follows when there is a version
    // to show.
    std::vector<SettingBadge> badges{{*engine.gameTitleId, OmbrelTheme::muted}};
    if (!engine.gameAppVer->empty()) {
        badges.push_back({"v" + *engine.gameAppVer, OmbrelTheme::gold});
    }
    // Starting at -6 cancels the gap that the loop adds after the last badge: widths of 70 and 40
    // give -6 + 76 + 46 = 116, which is 70 + 6 + 40. Without it the row would sit 3 too far left.
    float badgesWidth = -6;
    float badgesHeight = 0;
    for (const SettingBadge& badge : badges) {
        badgesWidth += badge.size().x + 6;
        badgesHeight = std::max(badgesHeight, badge.size().y);
    }
    float bx = std::floor(x + (width - badgesWidth) / 2);
    for (std::size_t i = 0; i < badges.size(); ++i) {
        badges[i].draw(list, ImVec2{bx, y});
        const char* name = i == 0 ? "badge.titleId" : "badge.version";
        frameRects().record(name, ImVec2{bx, y},
                            ImVec2{bx + badges[i].size().x, y + badges[i].size().y});
        frameRects().describe(name, badges[i].text);
        bx += badges[i].size().x + 6;
    }
    y += badgesHeight + 14;

    // Status line.
    y += statusLine(list, ImVec2{x, y}, width) + 14;

    // Play and Stop.
    const bool preparing = *engine.isPreparing;
    // Both states are read once, before the buttons are handled. If playGame changes them during
    // this frame, Stop and Import still draw with the values Play was drawn with, and follow on
    // the next frame.
    const bool running = *engine.isRunning;
    // A running game, a preparation or an import each disable Play. The style object carries this
    // state, whereas Stop and Import are given theirs as an argument of draw.
    const OmbrelPrimaryButtonStyle playStyle{.isDisabled =
                                                 preparing || running || *engine.isImporting};
    const ImRect playRect{ImVec2{x, y}, ImVec2{x + width, y + OmbrelPrimaryButtonStyle::height()}};
    // Only preparation changes the caption and the symbol; during a game or an import the button
    // keeps its Play caption and is merely disabled.
    const std::string playCaption = preparing ? l10n.preparingButton() : l10n.playButton();
    const Icon playIcon = preparing ? Icon::gears : Icon::play;
    if (playStyle
            .draw("play", playRect,
                  [&](ImDrawList* l, const ImRect& r, ImU32 color) {
                      iconAndText(l, r, playIcon, FontFace::sansBold, 15, 8, color, playCaption);
                  })
            .clicked) {
        engine.playGame();
    }
    frameRects().describe("play", playCaption, !playStyle.isDisabled);
    y = playRect.Max.y + 8;
    // Stop has two stages, told apart by this flag of the engine: once a close has been requested,
    // the button takes the accent and the force-stop caption. The click calls the same stopGame
    // either way, so what it does is decided in the engine.
    const bool closeRequested = *engine.closeRequested;
    const OmbrelSecondaryButtonStyle stopStyle{.compact = false, .accent = closeRequested};
    const ImRect stopRect{ImVec2{x, y}, ImVec2{x + width, y + stopStyle.height()}};
    const std::string stopCaption =
        closeRequested ? l10n.forceStopButton() : l10n.stopButton();
    const Icon stopIcon = closeRequested ? Icon::xmarkOctagon : Icon::stop;
    if (stopStyle
            .draw(
                "stop", stopRect,
                [&](ImDrawList* l, const ImRect& r, ImU32 color) {
                    iconAndText(l, r, stopIcon, FontFace::sans, stopStyle.fontSize(), 6, color,
                                stopCaption);
                },
                running, running ? 1.0f : 0.45f)
            .clicked) {
        engine.stopGame();
    }
    frameRects().describe("stop", stopCaption, running, closeRequested);

    // From the bottom up: footer, Import and Credits, language.
    float bottom = rect.Max.y - 18;
    // The footer is placed from the bottom up, so each line's height is needed before its top is
    // known. `bottom` then holds the lower edge of the next block above.
    const float versionHeight = lineHeight(FontFace::mono, 10);
    const float authorHeight = lineHeight(FontFace::sans, 10.5f);
    const float brandHeight = lineHeight(FontFace::serifBold, 11);
    float fy = bottom - versionHeight;
    const std::string version = "v" + std::string{LauncherEngine::version};
    drawTextCentered(list, FontFace::mono, 10, x, fy, width, OmbrelTheme::muted.u32(), version);
    fy -= 2 + authorHeight;
    drawTextCentered(list, FontFace::sans, 10.5f, x, fy, width,
                     OmbrelTheme::rose.opacity(0.9f).u32(), l10n.brandAuthor());
    fy -= 2 + brandHeight;
    drawTextCentered(list, FontFace::serifBold, 11, x, fy, width, OmbrelTheme::gold.u32(),
                     l10n.brandFooter());
    // The 2 and the 14 match the last footer gaps in sidebarHeightBelowCover.
    bottom = fy - 2 - 14;

    const OmbrelSecondaryButtonStyle rowStyle{.compact = true, .accent = false};
    const float half = (width - 8) / 2;
    const float rowTop = bottom - rowStyle.height();
    const std::string importCaption = l10n.importDataButton();
    const std::string creditsCaption = l10n.creditsButton();
    // Makes the label drawer for one button of the row. The returned lambda has its own copy of
    // the caption but just a reference to rowStyle, so it must not be kept beyond this method.
    auto centredLabel = [&](const std::string& caption) {
        return [&rowStyle, caption](ImDrawList* l, const ImRect& r, ImU32 color) {
            const ImVec2 t = textSize(FontFace::sans, rowStyle.fontSize(), caption);
            // A caption wider than the button starts at the left padding, not at a negative
            // offset, and the clip cuts off its right end. In a button 120 wide, a text of 60
            // starts at 30, while one of 140 would give -10 and so falls back to the padding.
            l->PushClipRect(r.Min, r.Max, true);
            drawText(l, FontFace::sans, rowStyle.fontSize(),
                     ImVec2{std::floor(r.Min.x + std::max(rowStyle.padding().x,
                                                          (r.GetWidth() - t.x) / 2)),
                            r.Min.y + rowStyle.padding().y},
                     color, caption);
            l->PopClipRect();
        };
    };
    // An import would write under the running game's open saves and trophies.
    if (rowStyle
            .draw("importData", ImRect{ImVec2{x, rowTop}, ImVec2{x + half, bottom}},
                  centredLabel(importCaption), !running, running ? 0.45f : 1.0f)
            .clicked) {
        // The sheet is not opened here. present reads the flag and clears it when the sheet
        // closes.
        showImport = true;
    }
    frameRects().describe("importData", importCaption, !running);
    if (rowStyle
            .draw("credits", ImRect{ImVec2{x + half + 8, rowTop}, ImVec2{x + width, bottom}},
                  centredLabel(creditsCaption))
            .clicked) {
        showCredits = true;
    }
    frameRects().describe("credits", creditsCaption);
    bottom = rowTop - 14;

    const float pickerTop = bottom - segmentedPickerHeight();
    std::vector<std::string> names;
    const auto languages = allCases<AppLanguage>();
    // If the engine's language were not in the list, the first entry would show as selected.
    int current = 0;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        names.emplace_back(displayName(languages[i]));
        if (languages[i] == *engine.language) {
            current = static_cast<int>(i);
        }
    }
    const int chosen = segmentedPicker("language", ImRect{ImVec2{x, pickerTop}, ImVec2{x + width, bottom}},
                                       names, current);
    // A negative result means that nothing was picked in this frame. Otherwise it indexes
    // `languages`, because the names were added in that order.
    if (chosen >= 0) {
        engine.language = languages[static_cast<std::size_t>(chosen)];
    }
    const float headingHeight = lineHeight(FontFace::sansBold, 11);
    // The heading sits above the picker, so its place follows from the picker's top: 6 of gap and
    // its own height. This is the highest point of the lower group, which the least gap below Stop
    // is measured to.
    const float headingTop = pickerTop - 6 - headingHeight;
    drawIcon(list, Icon::globe, ImVec2{x, headingTop + (headingHeight - 11) / 2}, 11,
             OmbrelTheme::gold.u32());
    drawText(list, FontFace::sansBold, 11, ImVec2{x + 11 + 5, headingTop},
             OmbrelTheme::muted.u32(), l10n.languageLabel());
    frameRects().record("languageHeading", ImVec2{x, headingTop},
                        ImVec2{x + width, headingTop + headingHeight});
}

void ContentView::rightSettings(const L10n& l10n, const ImRect& rect) {
    // A child window begins at the cursor, so the cursor has to be set first to put the column
    // beside the sidebar.
    ImGui::SetCursorScreenPos(rect.Min);
    // The padding must be in place when BeginChild reads it. It is popped right after, so windows
    // begun later keep their own.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0, 0});
    // The scrollbar is shown even when everything fits. The usable width therefore stays the same
    // when a card grows, and texts do not wrap anew as the bar comes and goes.
    ImGui::BeginChild("settings", rect.GetSize(), false,
                      ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar();
    frameRects().record("settings", rect.Min, rect.Max);
    const float width = ImGui::GetContentRegionAvail().x - 4;
    // The card lambdas hold references to l10n, so they are good for this call alone, as the loop
    // below uses them.
    const SectionCard cards[] = {
        {l10n.sectionGame(), Icon::opticalDisc,
         [&](ImVec2 origin, float w) { return gameSection(l10n, origin, w); }},
        {l10n.sectionGraphics(), Icon::display,
         [&](ImVec2 origin, float w) { return graphicsSection(l10n, origin, w); }},
        {l10n.sectionInput(), Icon::gameController,
         [&](ImVec2 origin, float w) { return inputAndFilesSection(l10n, origin, w); }},
    };
    bool first = true;
    for (const SectionCard& card : cards) {
        // The gap is added before each card but the first, starting from where the previous card
        // left the cursor.
        if (!first) {
            ImGui::SetCursorScreenPos(
                ImVec2{ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + 14});
        }
        first = false;
        card.draw(width);
    }
    // ImGui requires this call whatever BeginChild returned, so no path may leave the method
    // between the two.
    ImGui::EndChild();
}

// Like the other two sections, this draws from `origin` down and returns the y of its bottom edge
// in screen coordinates, not a height. Each block must add its height and gap to y, or the next
// one is drawn over it.
float ContentView::gameSection(const L10n& l10n, ImVec2 origin, float width) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float x = origin.x;
    float y = origin.y;

    // Game folder.
    const OmbrelSecondaryButtonStyle plain{};
    const std::string browse = l10n.browseButton();
    // The Browse button is measured before the text field, because its translated caption decides
    // how much width the field gets.
    const float browseWidth = plain.width(textSize(FontFace::sans, plain.fontSize(), browse).x);
    // Field and button may differ in height; the row takes the taller one, and the label, field
    // and button are each centred in it.
    const float rowHeight = std::max(textFieldHeight(), plain.height());
    const float labelHeight = lineHeight(FontFace::sans, 12.5f);
    drawText(list, FontFace::sans, 12.5f, ImVec2{x, y + (rowHeight - labelHeight) / 2},
             OmbrelTheme::fg.u32(), l10n.gameFolderLabel());
    const float fieldX = x + 96 + 10;
    // The label column takes 96 and the two gaps 10 each: with a width of 700 and a button of 90,
    // the field gets 494.
    const float fieldWidth = width - 96 - 10 - 10 - browseWidth;
    // The field edits a copy, and the engine's path is assigned only when textField reports true,
    // so an untouched field does not write to the engine on every frame.
    std::string path = *engine.gamePath;
    if (textField("gamePath", ImVec2{fieldX, y + (rowHeight - textFieldHeight()) / 2}, fieldWidth,
                  path, l10n.gameFolderPlaceholder())) {
        engine.gamePath = path;
    }
    if (secondaryButton("browseGame", ImVec2{x + width - browseWidth, y + (rowHeight - plain.height()) / 2},
                        plain, browse)
            .clicked) {
        engine.browseGameFolder();
    }
    y += rowHeight + 10;

    // Prepared-image state.
    Icon icon = Icon::exclamationCircle;
    // The values set before the switch are those of the missing-eboot state, which is why that
    // case just breaks.
    std::string state = l10n.imageMissingEboot();
    Color color = OmbrelTheme::muted;
    const char* stateName = "imageState.missingEboot";
    switch (*engine.imageState) {
    case ImageState::missingEboot:
        break;
    case ImageState::ready:
        icon = Icon::checkmarkCircle;
        state = l10n.imageReadyText();
        color = OmbrelTheme::green;
        stateName = "imageState.ready";
        break;
    case ImageState::needsPrepare:
        icon = Icon::clockArrow;
        state = l10n.imageWillBuildText();
        color = OmbrelTheme::amber;
        stateName = "imageState.needsPrepare";
        break;
    }
    const float stateHeight = lineHeight(FontFace::sans, 11.5f);
    // The offset of 106 is the label column and its gap, so the state lines up under the text
    // field. In the recorded rectangle, 17.5 is the symbol's 11.5 and the gap of 6.
    drawIcon(list, icon, ImVec2{x + 106, y + (stateHeight - 11.5f) / 2}, 11.5f, color.u32());
    const ImVec2 stateSize = textSize(FontFace::sans, 11.5f, state);
    drawText(list, FontFace::sans, 11.5f, ImVec2{x + 106 + 11.5f + 6, y}, color.u32(), state);
    frameRects().record(stateName, ImVec2{x + 106, y},
                        ImVec2{x + 106 + 17.5f + stateSize.x, y + stateHeight});
    frameRects().describe(stateName, state);
    y += stateHeight + 10;

    // Add-ons.
    const float addonHeight = plain.height();
    drawText(list, FontFace::sans, 12.5f, ImVec2{x, y + (addonHeight - labelHeight) / 2},
             OmbrelTheme::fg.u32(), l10n.addonsLabel());
    float bx = x + 96 + 10;
    ImRect out;
    const int cheats = static_cast<int>(engine.selectedCheats->size());
    // The badge is built even for a count of zero and lives until the button is drawn. Whether it
    // shows depends on the pointer handed to badgeButton, which is null for zero.
    const SettingBadge cheatsBadge{l10n.cheatsActiveBadge(cheats), OmbrelTheme::gold};
    if (badgeButton("cheats", ImVec2{bx, y}, Icon::sparkles, l10n.cheatsButton(),
                    cheats > 0 ? &cheatsBadge : nullptr, &out)
            .clicked) {
        showCheats = true;
    }
    frameRects().describe("cheats", l10n.cheatsButton());
    if (cheats > 0) {
        // The rectangle recorded for the badge is that of the whole button, since badgeButton
        // reports no other.
        frameRects().record("cheats.badge", out.Min, out.Max);
        frameRects().describe("cheats.badge", cheatsBadge.text);
    }
    // Captions vary with the language and badges come and go, so the next button starts from the
    // right edge just measured, not from a fixed column.
    bx = out.Max.x + 10;
    // Folders that the scan marked with an error are left out of the count: three records with one
    // error give a badge for 2.
    const int ready = static_cast<int>(std::count_if(
        engine.dlcRecords->begin(), engine.dlcRecords->end(),
        [](const DlcRecord& record) { return record.isValid(); }));
    const SettingBadge dlcBadge{l10n.dlcReadyBadge(ready), OmbrelTheme::green};
    if (badgeButton("dlc", ImVec2{bx, y}, Icon::shippingbox, l10n.dlcButton(),
                    ready > 0 ? &dlcBadge : nullptr, &out)
            .clicked) {
        showDlc = true;
    }
    frameRects().describe("dlc", l10n.dlcButton());
    if (ready > 0) {
        frameRects().record("dlc.badge", out.Min, out.Max);
        frameRects().describe("dlc.badge", dlcBadge.text);
    }
    bx = out.Max.x + 10;
    // Rebuilding is offered for a finished image alone, and is disabled during a preparation or a
    // game. The click raises a flag, and the cached image is cleared once the user confirms in
    // present.
    if (*engine.imageState == ImageState::ready) {
        const OmbrelSecondaryButtonStyle compact{.compact = true, .accent = false};
        const bool enabled = !*engine.isPreparing && !*engine.isRunning;
        if (secondaryButton("rebuildImage", ImVec2{bx, y + (addonHeight - compact.height()) / 2},
                            compact, l10n.rebuildImageButton(), Icon::none, nullptr, enabled)
                .clicked) {
            showRebuildConfirm = true;
        }
    }
    return y + addonHeight;
}

float ContentView::graphicsSection(const L10n& l10n, ImVec2 origin, float width) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float x = origin.x;
    float y = origin.y;
    const float labelHeight = lineHeight(FontFace::sans, 12.5f);

    // Display mode.
    const float pickerHeight = segmentedPickerHeight();
    drawText(list, FontFace::sans, 12.5f, ImVec2{x, y + (pickerHeight - labelHeight) / 2},
             OmbrelTheme::fg.u32(), l10n.displayModeLabel());
    const auto modes = casesOf<DisplayMode>();
    // The picker stops growing at 380 and gives way in a narrow column: a width of 740 leaves 618,
    // so 380 is used, while 440 leaves 318.
    const float pickerWidth = std::min(380.0f, width - 122);
    const int mode = segmentedPicker(
        "displayMode", ImRect{ImVec2{x + 122, y}, ImVec2{x + 122 + pickerWidth, y + pickerHeight}},
        captions(modes, [&](DisplayMode m) { return l10n.displayModeName(m); }),
        indexOf(modes, *engine.displayMode));
    if (mode >= 0) {
        engine.displayMode = modes[static_cast<std::size_t>(mode)];
    }
    y += pickerHeight + 12;

    // Graphics back end.
    const std::string backend = l10n.gpuAppleDesc();
    // The chip is display only. Its width is fitted to the text: 10 of padding on each side, 12
    // for the symbol and 6 of gap, so a text 100 wide makes it 138.
    const ImVec2 backendSize = textSize(FontFace::sans, 12, backend);
    const float chipHeight = backendSize.y + 11;
    drawText(list, FontFace::sans, 12.5f, ImVec2{x, y + (chipHeight - labelHeight) / 2},
             OmbrelTheme::fg.u32(), l10n.gpuLabel());
    const ImRect chip{ImVec2{x + 122, y},
                      ImVec2{x + 122 + 20 + 12 + 6 + backendSize.x, y + chipHeight}};
    list->AddRectFilled(chip.Min, chip.Max, OmbrelTheme::bg.u32(), 7);
    list->AddRect(chip.Min, chip.Max, OmbrelTheme::border.u32(), 7, 0, 1);
    drawIcon(list, Icon::cpu, ImVec2{chip.Min.x + 10, y + 5.5f + (backendSize.y - 12) / 2}, 12,
             OmbrelTheme::gold.u32());
    drawText(list, FontFace::sans, 12, ImVec2{chip.Min.x + 10 + 12 + 6, y + 5.5f},
             OmbrelTheme::fg.opacity(0.9f).u32(), backend);
    frameRects().record("backendChip", chip.Min, chip.Max);
    y += chipHeight + 12;

    // Picker grid.
    const float column = (width - 18) / 2;
    const float pickerLabel = lineHeight(FontFace::sans, 11.5f);
    // The cell height has to match what labeledPicker stacks: label, 5 of gap, picker. It moves y
    // on for both columns at once.
    const float cellHeight = pickerLabel + 5 + dropDownPickerHeight();
    // Draws the label and the picker below it, and passes on the picker's result: a position in
    // `items`, or a negative number when nothing was chosen.
    auto labeledPicker = [&](const char* name, ImVec2 at, const std::string& label,
                             const std::vector<std::string>& items, int selected) {
        drawText(list, FontFace::sans, 11.5f, at, OmbrelTheme::muted.u32(), label);
        return dropDownPicker(name, ImVec2{at.x, at.y + pickerLabel + 5}, column, items, selected);
    };
    const auto presets = casesOf<ResolutionPreset>();
    const int preset = labeledPicker(
        "resolution", ImVec2{x, y}, l10n.resolutionLabel(),
        captions(presets, [&](ResolutionPreset p) { return l10n.resolutionName(p); }),
        indexOf(presets, *engine.resolution));
    if (preset >= 0) {
        engine.resolution = presets[static_cast<std::size_t>(preset)];
    }
    const auto upscalers = casesOf<UpscalerMode>();
    const int upscaler = labeledPicker(
        "upscaler", ImVec2{x + column + 18, y}, l10n.upscalingLabel(),
        captions(upscalers, [&](UpscalerMode m) { return l10n.upscalerName(m); }),
        indexOf(upscalers, *engine.upscaler));
    if (upscaler >= 0) {
        engine.upscaler = upscalers[static_cast<std::size_t>(upscaler)];
    }
    y += cellHeight + 10;
    // Selection goes by position, not by raw value. FpsLimit::unlimited carries 0 but is found by
    // its place among the cases, so a raw value must not be used as an index here.
    const auto limits = casesOf<FpsLimit>();
    const int limit = labeledPicker(
        "fpsLimit", ImVec2{x, y}, l10n.frameLimitLabel(),
        captions(limits, [&](FpsLimit f) { return l10n.fpsLimitName(f); }),
        indexOf(limits, *engine.fpsLimit));
    if (limit >= 0) {
        engine.fpsLimit = limits[static_cast<std::size_t>(limit)];
    }
    const auto levels = casesOf<AnisotropyLevel>();
    const int level = labeledPicker(
        "anisotropy", ImVec2{x + column + 18, y}, l10n.anisotropyLabel(),
        captions(levels, [&](AnisotropyLevel a) { return l10n.anisotropyName(a); }),
        indexOf(levels, *engine.anisotropy));
    if (level >= 0) {
        engine.anisotropy = levels[static_cast<std::size_t>(level)];
    }
    y += cellHeight + 12;

    // VSync and sharpening.
    ImRect box;
    // The checkbox is given the current value and does not change it; the engine's value is
    // flipped when the call returns true. It also fills `box`, which places the next checkbox
    // after the translated label.
    if (checkbox("vsync", ImVec2{x, y}, l10n.vsyncToggle(), *engine.vsync, 12.5f, &box)) {
        engine.vsync = !*engine.vsync;
    }
    if (checkbox("rcas", ImVec2{box.Max.x + 20, y}, l10n.rcasToggle(), *engine.rcas, 12.5f, &box)) {
        engine.rcas = !*engine.rcas;
    }
    // `box` now holds the second checkbox. Both start at the same y, so its lower edge ends the
    // row.
    y = box.Max.y + 12;
    divider(ImVec2{x, y}, width, 0.7f);
    y += 1 + 12;

    // Tracer and WAV capture.
    if (checkbox("tracer", ImVec2{x, y}, l10n.tracerToggle(), *engine.tracerEnabled, 12, &box)) {
        engine.tracerEnabled = !*engine.tracerEnabled;
    }
    if (checkbox("wav", ImVec2{box.Max.x + 14, y}, l10n.wavToggle(), *engine.wavCaptureEnabled, 12,
                 &box)) {
        // Switching capture off takes effect at once. Switching it on just asks for the
        // confirmation, so the box stays unticked until the user agrees in present.
        if (*engine.wavCaptureEnabled) {
            engine.wavCaptureEnabled = false;
        } else {
            showWavConfirm = true;
        }
    }
    y = box.Max.y + 8;
    const OmbrelSecondaryButtonStyle compact{.compact = true, .accent = false};
    ImRect button;
    if (secondaryButton("saveReport", ImVec2{x, y}, compact, l10n.saveReportButton(), Icon::none,
                        &button)
            .clicked) {
        engine.saveDiagnosticReport();
    }
    if (secondaryButton("renderLog", ImVec2{button.Max.x + 8, y}, compact,
                        l10n.openRenderLogButton(), Icon::none, &button)
            .clicked) {
        engine.openRenderLog();
    }
    // The hint gets the width that the two buttons leave over, so longer translations of their
    // captions make it wrap earlier.
    const float hintX = button.Max.x + 8;
    const float hintWidth = x + width - hintX;
    const float hintLine = lineHeight(FontFace::sans, 11);
    const std::string hint = l10n.tracerHint();
    const ImVec2 hintSize = textSize(FontFace::sans, 11, hint, hintWidth);
    // At most two lines of the hint are shown: with lines of 13, a text of three lines measures 39
    // and is cut to 26.
    const float shownHint = std::min(hintSize.y, 2 * hintLine);
    const float hintTop = y + (compact.height() - shownHint) / 2;
    // The last argument intersects this clip with the child window's own, so the hint cannot show
    // outside the scrolling column. The clip must be popped before the tips are drawn.
    list->PushClipRect(ImVec2{hintX, hintTop}, ImVec2{x + width, hintTop + shownHint}, true);
    drawText(list, FontFace::sans, 11, ImVec2{hintX, hintTop}, OmbrelTheme::muted.u32(), hint,
             hintWidth);
    list->PopClipRect();
    frameRects().record("tracerHint", ImVec2{hintX, hintTop},
                        ImVec2{x + width, hintTop + shownHint});
    // The row is as high as its taller part, since the two-line hint can exceed the buttons.
    y += std::max(compact.height(), shownHint) + 12 + 2;

    // Tips.
    const std::string tips = l10n.graphicsTips();
    const ImVec2 tipsSize = textSize(FontFace::sans, 11.5f, tips, width);
    drawText(list, FontFace::sans, 11.5f, ImVec2{x, y}, OmbrelTheme::muted.u32(), tips, width);
    return y + tipsSize.y;
}

float ContentView::inputAndFilesSection(const L10n& l10n, ImVec2 origin, float width) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float x = origin.x;
    float y = origin.y;

    drawText(list, FontFace::sans, 12, ImVec2{x, y}, OmbrelTheme::muted.u32(),
             l10n.inputModeLabel());
    y += lineHeight(FontFace::sans, 12) + 6;

    // Input mode cards.
    struct ModeCard {
        InputMode mode;
        Icon icon;
        std::string title;
        const char* name;
    };
    const ModeCard modeCards[] = {
        {InputMode::controller, Icon::gameController, l10n.inputControllerTitle(),
         "inputMode.controller"},
        {InputMode::kbmCoop, Icon::keyboard, l10n.inputKbmCoopTitle(), "inputMode.kbmCoop"},
    };
    const float cardWidth = (width - 10) / 2;
    // The title wraps within the card less 12 of padding on each side, the 14 wide symbol and 8 of
    // gap: a card of 365 leaves 319.
    const float titleWidth = cardWidth - 24 - 14 - 8;
    float cardHeight = 0;
    // A first pass finds the height both cards share, so that a title wrapping in one does not
    // leave them uneven. It measures with the font each title is drawn in, because the bold of the
    // selected card may wrap differently. The 18 is 9 above and 9 below.
    for (const ModeCard& card : modeCards) {
        const bool selected = *engine.inputMode == card.mode;
        const FontFace face = selected ? FontFace::sansBold : FontFace::sans;
        cardHeight = std::max(cardHeight, std::max(14.0f, textSize(face, 12, card.title, titleWidth).y) + 18);
    }
    // The bound repeats the number of entries in modeCards; a third mode needs a new bound and new
    // card widths.
    for (std::size_t i = 0; i < 2; ++i) {
        const ModeCard& card = modeCards[i];
        // Read before the click is handled, so a newly chosen card is highlighted from the next
        // frame on.
        const bool selected = *engine.inputMode == card.mode;
        const float cx = x + static_cast<float>(i) * (cardWidth + 10);
        const ImRect rect{ImVec2{cx, y}, ImVec2{cx + cardWidth, y + cardHeight}};
        if (buttonItem(card.name, rect).clicked) {
            engine.inputMode = card.mode;
            // The mode is saved explicitly after it is assigned; the other settings controls in
            // this column just assign their value.
            engine.saveConfiguration();
        }
        frameRects().describe(card.name, card.title, true, selected);
        list->AddRectFilled(rect.Min, rect.Max,
                            (selected ? OmbrelTheme::goldSoft : OmbrelTheme::bg).u32(), 8);
        list->AddRect(rect.Min, rect.Max,
                      (selected ? OmbrelTheme::gold.opacity(0.65f) : OmbrelTheme::border).u32(), 8,
                      0, 1);
        const FontFace face = selected ? FontFace::sansBold : FontFace::sans;
        const ImVec2 title = textSize(face, 12, card.title, titleWidth);
        drawIcon(list, card.icon, ImVec2{cx + 12, y + (cardHeight - 14) / 2}, 14,
                 (selected ? OmbrelTheme::gold : OmbrelTheme::muted).u32());
        drawText(list, face, 12, ImVec2{cx + 12 + 14 + 8, y + (cardHeight - title.y) / 2},
                 (selected ? OmbrelTheme::fg : OmbrelTheme::muted).u32(), card.title, titleWidth);
    }
    y += cardHeight + 12;

    // Key bindings and the custom pad map.
    const OmbrelSecondaryButtonStyle plain{};
    const OmbrelSecondaryButtonStyle compact{.compact = true, .accent = false};
    ImRect button;
    if (secondaryButton("keymap", ImVec2{x, y}, plain, l10n.keymapButton(), Icon::keyboard, &button)
            .clicked) {
        showKeymap = true;
    }
    // The reset button appears only while a custom map exists. It is lower than its neighbour and
    // is shifted down by half the difference.
    if (*engine.hasCustomPadMapping) {
        if (secondaryButton("resetPadMap",
                            ImVec2{button.Max.x + 8, y + (plain.height() - compact.height()) / 2},
                            compact, l10n.resetPadMapButton())
                .clicked) {
            engine.resetCustomPadMapping();
        }
    }
    // `button` still holds the key-binding button, because the reset button is given no output
    // rectangle. The row's lower edge is therefore the same with and without it.
    y = button.Max.y + 12;
    // The flag is read again after the reset button was handled, so the text follows whatever the
    // engine reports by then.
    const std::string padStatus =
        *engine.hasCustomPadMapping ? l10n.padStatusCustom() : l10n.padStatusDefault();
    const ImVec2 padSize = textSize(FontFace::sans, 11.5f, padStatus, width);
    drawText(list, FontFace::sans, 11.5f, ImVec2{x, y}, OmbrelTheme::muted.u32(), padStatus, width);
    frameRects().record(*engine.hasCustomPadMapping ? "padStatus.custom" : "padStatus.default",
                        ImVec2{x, y}, ImVec2{x + padSize.x, y + padSize.y});
    frameRects().describe(*engine.hasCustomPadMapping ? "padStatus.custom" : "padStatus.default",
                          padStatus);
    y += padSize.y + 12;
    divider(ImVec2{x, y}, width, 0.7f);
    y += 1 + 12;

    // Logs and folders.
    struct FileButton {
        // Each row pairs a caption with the engine method its button calls, so another log or
        // folder takes one more row in the table. The methods must take no arguments and return
        // nothing.
        const char* name;
        std::string caption;
        void (LauncherEngine::*action)();
    };
    const FileButton files[] = {
        {"runLog", l10n.openRunLogButton(), &LauncherEngine::openRunLog},
        {"audioLog", l10n.openAudioLogButton(), &LauncherEngine::openAudioLog},
        {"captures", l10n.openCapturesButton(), &LauncherEngine::openCapturesFolder},
        {"saves", l10n.openSavesButton(), &LauncherEngine::openSavesFolder},
        {"appData", l10n.openDataDirButton(), &LauncherEngine::openAppDataFolder},
    };
    float bx = x;
    for (const FileButton& file : files) {
        // The buttons stand in one line and do not wrap: each starts 8 after the right edge that
        // the previous call wrote into `button`.
        if (secondaryButton(file.name, ImVec2{bx, y}, compact, file.caption, Icon::none, &button)
                .clicked) {
            (engine.*file.action)();
        }
        bx = button.Max.x + 8;
    }
    return y + compact.height();
}

template <typename Sheet, typename Make>
void ContentView::presentSheet(ModalPresenter& presenter, const char* id, bool wanted,
                               std::unique_ptr<Sheet>& sheet, float width, Make make,
                               const std::function<void()>& dismissed) {
    // A sheet lives only as long as its flag is up. Dropping it here also covers a flag cleared
    // from elsewhere, such as a crash report the engine takes back, and means that the next
    // opening starts from a new sheet without the old draft.
    if (!wanted) {
        sheet.reset();
    }
    // The body refers to this method's parameters, so modal has to run it before returning.
    presenter.modal(
        id, wanted, width,
        [&] {
            // The sheet is made when the body first runs, not when the flag is raised. The
            // presenter for modals above it is reset at the same time, so none of its state
            // carries over from a previous sheet.
            if (!sheet) {
                sheet = make();
                overSheet = ModalPresenter{};
            }
            // When the sheet closes it is destroyed first, then `dismissed` clears the state that
            // wanted it, and true tells the presenter to close. If that state stayed set, the
            // sheet would be wanted again on the next frame.
            if (sheet->draw()) {
                sheet.reset();
                dismissed();
                return true;
            }
            // Alerts and the folder chooser are presented from inside the sheet's modal, because
            // ImGui stacks a popup above the one it is opened from; opened outside, they could not
            // be used over the sheet.
            overlays(overSheet, engine.l10n());
            return false;
        },
        22);
}

// The modals that may appear at any moment. It runs with the window's presenter and, from within
// an open sheet, with overSheet, so each level keeps its own presentation state.
void ContentView::overlays(ModalPresenter& presenter, const L10n& l10n) {
    presenter.modal("##engineAlert", *engine.showAlert, 400, [&] {
        const bool closed = alertBody(*engine.alertTitle, *engine.alertMessage,
                                      {{"alert.ok", l10n.alertOk(), nullptr}});
        if (closed) {
            // The engine raises this flag and the view lowers it; left up, it would ask for the
            // same alert again on the next frame.
            engine.showAlert = false;
        }
        return closed;
    });
    chooser.present(presenter, l10n);
    // An empty function would throw when called, so the window may leave this unset.
    if (windowAlerts) {
        windowAlerts(presenter);
    }
}

void ContentView::present(ModalPresenter& presenter) {
    const L10n l10n = engine.l10n();
    // Each sheet takes its flag, its owner pointer and a maker. The maker runs at opening, so the
    // sheet starts from the engine's state at that moment, as the cheats draft does.
    presentSheet(presenter, "##cheatsSheet", showCheats, cheats, 560,
                 [&] { return std::make_unique<CheatsSheet>(engine); },
                 [&] { showCheats = false; });
    presentSheet(presenter, "##dlcSheet", showDlc, dlc, 780,
                 [&] { return std::make_unique<DlcSheet>(engine); }, [&] { showDlc = false; });
    presentSheet(presenter, "##keymapSheet", showKeymap, keymap, 650,
                 [&] { return std::make_unique<KeymapSheet>(engine, monitor); },
                 [&] { showKeymap = false; });
    presentSheet(presenter, "##importSheet", showImport, import, 600,
                 [&] { return std::make_unique<ImportDataSheet>(engine); },
                 [&] { showImport = false; });
    presentSheet(presenter, "##creditsSheet", showCredits, credits, 680,
                 [&] { return std::make_unique<CreditsSheet>(engine); },
                 [&] { showCredits = false; });
    const std::optional<CrashReportData>& report = *engine.activeCrashReport;
    // Reports are told apart by their random identifier. The same report keeps its sheet from
    // frame to frame, while a new crash arriving with the sheet open drops the old one, and the
    // call below makes another from the new data.
    if (report && crash && !(crash->report().id == report->id)) {
        crash.reset(); // a newer report replaces the one shown
    }
    // `report` refers to the engine's own optional. The maker reads it only in the body, which is
    // wanted while it holds a value. Dismissing empties the active report but not the last one,
    // which is what lets the status line bring it back.
    presentSheet(presenter, "##crashSheet", report.has_value(), crash, 680,
                 [&] { return std::make_unique<CrashReportSheet>(engine, *report); },
                 [&] { engine.activeCrashReport = std::nullopt; });
    // The sheets come first; this call serves the window's own level.
    overlays(presenter, l10n);
    presenter.modal("##wavConfirm", showWavConfirm, 440, [&] {
        // Cancel writes false explicitly, so capture is off after it whatever happened while the
        // question was open. Enable switches on the tracer together with the capture.
        const bool closed = alertBody(
            l10n.alertWavTitle(), l10n.alertWavMessage(),
            {{"wav.cancel", l10n.cancelButton(), [&] { engine.wavCaptureEnabled = false; }, false,
              true},
             {"wav.enable", l10n.alertEnable(),
              [&] {
                  engine.wavCaptureEnabled = true;
                  engine.tracerEnabled = true;
              },
              true}});
        if (closed) {
            showWavConfirm = false;
        }
        return closed;
    });
    presenter.modal("##rebuildConfirm", showRebuildConfirm, 440, [&] {
        // Cancel has no action and just closes. clearPreparedImageCache runs from the second
        // button alone, so the cached image stays until the user agrees.
        const bool closed = alertBody(
            l10n.alertRebuildConfirmTitle(), l10n.alertRebuildConfirmMsg(),
            {{"rebuild.cancel", l10n.cancelButton(), nullptr, false, true},
             {"rebuild.action", l10n.alertRebuildAction(),
              [&] { engine.clearPreparedImageCache(); }, true}});
        if (closed) {
            showRebuildConfirm = false;
        }
        return closed;
    });
}

} // namespace Launcher::Interface
