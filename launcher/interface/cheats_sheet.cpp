/*
 * Draws the sheet in which cheats are ticked, link to their source included, and reports when it
 * is to close. Clicks on rows and Clear All change the draft alone; Save copies it into the engine
 * and writes the configuration, while Cancel closes without touching either. Layout is computed
 * anew each frame, from the top down, with y as the running position.
 */
#include "launcher/interface/cheats_sheet.h"

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

CheatsSheet::CheatsSheet(LauncherEngine& engine) : engine(engine), draft_(*engine.selectedCheats) {}

bool CheatsSheet::draw() {
    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;
    y += sheetHeading(origin, width, l10n.cheatsTitle(*engine.gameAppVer), l10n.cheatsSubtitle()) + 16;

    // One row per cheat; the checkbox and its label toggle the draft.
    const std::string credit = l10n.cheatCredit(CheatOptions::author);
    // The taller of the text and the 14-wide checkbox, plus 9 above and 9 below: a 16 high line
    // gives a row of 34.
    const float nameHeight = lineHeight(FontFace::sans, 13);
    const float rowHeight = std::max(nameHeight, 14.0f) + 18;
    for (const CheatOption option : allCases<CheatOption>()) {
        // Read before the click is handled, so a toggled row changes its look on the next frame.
        const bool on = draft_.contains(option);
        const ImRect row{ImVec2{x, y}, ImVec2{x + width, y + rowHeight}};
        list->AddRectFilled(row.Min, row.Max,
                            (on ? OmbrelTheme::goldSoft : OmbrelTheme::panelElevated).u32(), 8);
        list->AddRect(row.Min, row.Max,
                      (on ? OmbrelTheme::gold.opacity(0.45f) : OmbrelTheme::border).u32(), 8, 0, 1);
        const std::string caption = l10n.cheatName(option);
        const float nameWidth = textSize(FontFace::sans, 13, caption).x;
        const float creditWidth = textSize(FontFace::sans, 11.5f, credit).x;
        const ImVec2 at{x + 12, y + 9};
        const std::string name = "cheat." + std::string{rawValue(option)};
        // The clickable part is the checkbox, name and credit with the two gaps of 6, without the
        // row's empty right side. These widths must match the positions used for drawing below.
        const ImRect hit{at, ImVec2{at.x + 14 + 6 + nameWidth + 6 + creditWidth, at.y + rowHeight - 18}};
        if (buttonItem(name.c_str(), hit).clicked) {
            if (on) {
                draft_.erase(option);
            } else {
                draft_.insert(option);
            }
        }
        frameRects().describe(name, caption, true, on);
        // Centres the box on the hit area: with a height of 16 it sits (16 - 14) / 2 = 1 lower.
        const float boxTop = at.y + (hit.GetHeight() - 14) / 2;
        if (on) {
            list->AddRectFilled(ImVec2{at.x, boxTop}, ImVec2{at.x + 14, boxTop + 14},
                                OmbrelTheme::gold.u32(), 3);
            drawIcon(list, Icon::checkmark, ImVec2{at.x + 2, boxTop + 2}, 10, OmbrelTheme::bg.u32());
        } else {
            list->AddRectFilled(ImVec2{at.x, boxTop}, ImVec2{at.x + 14, boxTop + 14},
                                OmbrelTheme::bg.u32(), 3);
            list->AddRect(ImVec2{at.x, boxTop}, ImVec2{at.x + 14, boxTop + 14},
                          OmbrelTheme::border.u32(), 3, 0, 1);
        }
        drawText(list, FontFace::sans, 13, ImVec2{at.x + 20, at.y}, OmbrelTheme::fg.u32(), caption);
        const float creditHeight = lineHeight(FontFace::sans, 11.5f);
        // The 20 is the 14 of the box and the gap of 6. The smaller credit is centred on the
        // height of the name.
        const ImVec2 creditAt{at.x + 20 + nameWidth + 6, at.y + (nameHeight - creditHeight) / 2};
        drawText(list, FontFace::sans, 11.5f, creditAt, OmbrelTheme::muted.u32(), credit);
        frameRects().record(name + ".credit", creditAt,
                            ImVec2{creditAt.x + creditWidth, creditAt.y + creditHeight});
        frameRects().describe(name + ".credit", credit);
        y += rowHeight + 8;
    }
    // The last row has already added a gap of 8; this makes it 16 in total.
    y += 16 - 8;

    // The source of the list.
    const OmbrelSecondaryButtonStyle compact{.compact = true, .accent = false};
    const std::string view = l10n.viewSourceButton();
    // Measured before drawing, because the button is placed from the right edge.
    const float viewWidth = compact.width(textSize(FontFace::sans, compact.fontSize(), view).x);
    const float sourceHeight = lineHeight(FontFace::sans, 11.5f);
    drawText(list, FontFace::sans, 11.5f, ImVec2{x, y + (compact.height() - sourceHeight) / 2},
             OmbrelTheme::muted.u32(), l10n.cheatsSource());
    // Without a link to open, no button promises one.
    if (isWebLink(CheatOptions::sourceURL) &&
        secondaryButton("cheats.viewSource", ImVec2{x + width - viewWidth, y}, compact, view)
            .clicked) {
        engine.opener(std::filesystem::path{std::string{CheatOptions::sourceURL}});
    }
    y += compact.height() + 16;
    divider(ImVec2{x, y}, width);
    y += 1 + 16;

    // Clear All, then Cancel and Save at the trailing edge.
    const OmbrelSecondaryButtonStyle plain{};
    if (secondaryButton("cheats.clearAll", ImVec2{x, y}, plain, l10n.clearAllButton()).clicked) {
        draft_.clear();
    }
    // Gives the index of the button pressed, 0 for Cancel and 1 for Save, or a negative number
    // when neither was.
    const int pressed = trailingButtons(x + width, y,
                                        {{"cheats.cancel", l10n.cancelButton(), false, true, true},
                                         {"cheats.save", l10n.saveButton(), true}});
    if (pressed == 1) {
        // The selection must be set before saving, or the old one would be written.
        engine.selectedCheats = draft_;
        engine.saveConfiguration();
    }
    const bool close = pressed >= 0;
    // Runs on the closing frame too, so the layout is completed in each case.
    endLayout(origin, width, y + plain.height());
    return close;
}

} // namespace Launcher::Interface
