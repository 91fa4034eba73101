/*
 * Lays the sheet out from top to bottom with one running `y`, to which each block adds its height
 * and a gap of 14. The notice is loaded at construction and kept between frames; draw() loads it
 * again only when the engine's language is no longer the one it was read in. A lone button at the
 * bottom ends the sheet and makes draw() answer true.
 */
#include "launcher/interface/credits_sheet.h"

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

constexpr float noticeHeight = 360;

} // namespace

CreditsSheet::CreditsSheet(LauncherEngine& engine)
    : engine(engine), notice(engine.loadNoticeText()), noticeLanguage(*engine.language) {}

bool CreditsSheet::draw() {
    if (*engine.language != noticeLanguage) {
        notice = engine.loadNoticeText();
        noticeLanguage = *engine.language;
    }
    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;

    // Title and version.
    const float titleHeight = lineHeight(FontFace::sansBold, 16);
    drawText(list, FontFace::sansBold, 16, origin, OmbrelTheme::gold.u32(), l10n.creditsTitle());
    frameRects().record("sheet.title", origin, ImVec2{x + width, y + titleHeight});
    frameRects().describe("sheet.title", l10n.creditsTitle());
    const std::string version = "v" + std::string{LauncherEngine::version};
    const ImVec2 versionSize = textSize(FontFace::mono, 11.5f, version);
    // Ends at the right edge and is centred on the height of the title's line.
    const ImVec2 versionAt{x + width - versionSize.x, y + (titleHeight - versionSize.y) / 2};
    drawText(list, FontFace::mono, 11.5f, versionAt, OmbrelTheme::muted.u32(), version);
    frameRects().record("credits.version", versionAt,
                        ImVec2{versionAt.x + versionSize.x, versionAt.y + versionSize.y});
    frameRects().describe("credits.version", version);
    y += titleHeight + 14;

    // The links row keeps its heading; the launcher offers no outside links.
    drawText(list, FontFace::sans, 12.5f, ImVec2{x, y}, OmbrelTheme::muted.u32(),
             l10n.creditsLinksHeading());
    y += lineHeight(FontFace::sans, 12.5f) + 14;

    // The notice, scrolling inside its box.
    const ImRect box{ImVec2{x, y}, ImVec2{x + width, y + noticeHeight}};
    list->AddRectFilled(box.Min, box.Max, OmbrelTheme::bg.u32(), 9);
    list->AddRect(box.Min, box.Max, OmbrelTheme::border.u32(), 9, 0, 1);
    // Margins of 14 on both sides: a sheet 400 wide leaves 372. The text is wrapped narrower still
    // by the scrollbar's width, so that the bar does not cover line ends.
    const float inner = width - 28;
    selectableText("credits.notice", ImVec2{x + 14, y + 14}, ImVec2{inner, noticeHeight - 28},
                   wrapped(FontFace::mono, 11.5f, notice, inner - ImGui::GetStyle().ScrollbarSize),
                   FontFace::mono, 11.5f, OmbrelTheme::fg.u32());
    // Comes after selectableText, which described the same name with the line breaks added for
    // display; this passes the notice as loaded.
    frameRects().describe("credits.notice", notice);
    y += noticeHeight + 14;

    // Index 0 is the only button, and -1 means it was not pressed.
    const bool closed =
        trailingButtons(x + width, y, {{"credits.close", l10n.closeButton(), true}}) == 0;
    endLayout(origin, width, y + OmbrelSecondaryButtonStyle{}.height());
    return closed;
}

} // namespace Launcher::Interface
