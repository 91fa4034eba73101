/*
 * Shows a crash report as a sheet: a headline with help, a scrolling area of fixed height with
 * hints, detected errors and the end of the log, and a row of buttons. The sheet keeps the report
 * and lays it out afresh at each draw, moving `y` down the sheet and `dy` down the scrolling area.
 * Texts are measured before they are drawn, because boxes and icons depend on their heights.
 * Opening the log and saving the report go to the engine and leave the sheet open; only the close
 * button makes draw answer true.
 */
#include "launcher/interface/crash_report_sheet.h"

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

constexpr float detailsHeight = 330;

// Puts the prefix before each line and a line break between lines, none at the end: "a" and "b"
// with "• " give "• a" and "• b" on two lines. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, std::string_view prefix) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += prefix;
        text += line;
    }
    return text;
}

} // namespace

// The report is taken by value and moved in, so the sheet does not depend on the caller's object.
CrashReportSheet::CrashReportSheet(LauncherEngine& engine, CrashReportData report)
    : engine(engine), report_(std::move(report)) {}

bool CrashReportSheet::draw() {
    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;

    // Headline.
    const std::string headline = report_.signal != 0 ? l10n.crashHeadlineSignal(report_.signal)
                                                     : l10n.crashHeadline(report_.exitHex);
    const std::string help = l10n.crashHelpText();
    const float textX = x + 20 + 10;
    // The 30 is the icon's 20 plus the gap of 10 by which `textX` is shifted.
    const float textWidth = width - 30;
    const float headlineHeight = textSize(FontFace::sansBold, 15, headline, textWidth).y;
    const float helpHeight = textSize(FontFace::sans, 12, help, textWidth).y;
    const float blockHeight = headlineHeight + 2 + helpHeight;
    // Centres the icon on both texts: heights of 20 and 30 make a block of 52, and the icon starts
    // 16 down.
    drawIcon(list, Icon::exclamationTriangle, ImVec2{x, y + (blockHeight - 20) / 2}, 20,
             OmbrelTheme::crimsonHover.u32());
    drawText(list, FontFace::sansBold, 15, ImVec2{textX, y}, OmbrelTheme::fg.u32(), headline,
             textWidth);
    frameRects().record("crash.headline", ImVec2{textX, y},
                        ImVec2{textX + textWidth, y + headlineHeight});
    frameRects().describe("crash.headline", headline);
    drawText(list, FontFace::sans, 12, ImVec2{textX, y + headlineHeight + 2},
             OmbrelTheme::muted.u32(), help, textWidth);
    y += blockHeight + 14;

    // Details, scrolling at a fixed height.
    ImGui::SetCursorScreenPos(ImVec2{x, y});
    ImGui::BeginChild("##crashDetails", ImVec2{width, detailsHeight}, false,
                      ImGuiWindowFlags_NoBackground);
    // The child has its own draw list, which clips to the area; painting on `list` here would not
    // be cut off at its edges.
    ImDrawList* details = ImGui::GetWindowDrawList();
    // This position already includes the scroll offset, so everything placed from it moves with
    // the scrolling.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float inner = ImGui::GetContentRegionAvail().x;
    float dy = top.y;
    if (!report_.hints.empty()) {
        // Padding of 12 above and below, less the gap that follows the last hint. Hints 18 and 36
        // high give 18 + 24 + 42 = 84, which is 12 + 18 + 6 + 36 + 12.
        float boxHeight = 24 - 6;
        std::vector<float> heights;
        for (const std::string& hint : report_.hints) {
            // The width leaves out 12 of padding on each side, the icon's 12 and a gap of 8. It
            // must equal the width used for drawing below, or the text would not fit the box.
            heights.push_back(textSize(FontFace::sans, 12.5f, hint, inner - 24 - 20).y);
            boxHeight += heights.back() + 6;
        }
        const ImRect box{ImVec2{top.x, dy}, ImVec2{top.x + inner, dy + boxHeight}};
        details->AddRectFilled(box.Min, box.Max, OmbrelTheme::goldSoft.u32(), 8);
        details->AddRect(box.Min, box.Max, OmbrelTheme::gold.opacity(0.45f).u32(), 8, 0, 1);
        float hy = dy + 12;
        for (std::size_t i = 0; i < report_.hints.size(); ++i) {
            drawIcon(details, Icon::lightbulb, ImVec2{top.x + 12, hy + 2}, 12,
                     OmbrelTheme::gold.u32());
            drawText(details, FontFace::sans, 12.5f, ImVec2{top.x + 12 + 12 + 8, hy},
                     OmbrelTheme::fg.u32(), report_.hints[i], inner - 24 - 20);
            hy += heights[i] + 6;
        }
        frameRects().record("crash.hints", box.Min, box.Max);
        frameRects().describe("crash.hints", joined(report_.hints, ""));
        dy += boxHeight + 12;
    }

    drawText(details, FontFace::sansBold, 12.5f, ImVec2{top.x, dy}, OmbrelTheme::gold.u32(),
             l10n.detectedErrorsHeading());
    frameRects().record("crash.signaturesHeading", ImVec2{top.x, dy},
                        ImVec2{top.x + inner, dy + lineHeight(FontFace::sansBold, 12.5f)});
    dy += lineHeight(FontFace::sansBold, 12.5f);
    const std::string signatures = joined(report_.detectedErrors, "• ");
    // The heading stays when nothing was detected; only the list and its gap are left out.
    if (!report_.detectedErrors.empty()) {
        dy += 6;
        const float height = textSize(FontFace::mono, 11.5f, signatures).y + 2;
        selectableText("crash.signatures", ImVec2{top.x, dy}, ImVec2{inner, height},
                       wrapped(FontFace::mono, 11.5f, signatures, inner - 4), FontFace::mono,
                       11.5f, OmbrelTheme::fg.u32());
        dy += height;
    }
    dy += 12;

    drawText(details, FontFace::sansBold, 12.5f, ImVec2{top.x, dy}, OmbrelTheme::gold.u32(),
             l10n.logTailHeading());
    dy += lineHeight(FontFace::sansBold, 12.5f) + 6;
    const std::string tail = report_.tailLines.empty() ? "(empty)" : report_.tailLines;
    // Wrapped 4 narrower than the text box below, which is inner - 20 wide, to leave some slack at
    // the right edge.
    const std::string shownTail = wrapped(FontFace::mono, 11, tail, inner - 24);
    const float tailHeight = textSize(FontFace::mono, 11, shownTail).y + 2;
    const ImRect tailBox{ImVec2{top.x, dy}, ImVec2{top.x + inner, dy + tailHeight + 20}};
    // Painted before the text, whose own frame is transparent, so the fill shows behind it.
    details->AddRectFilled(tailBox.Min, tailBox.Max, OmbrelTheme::bg.u32(), 7);
    selectableText("crash.tail", ImVec2{top.x + 10, dy + 10}, ImVec2{inner - 20, tailHeight},
                   shownTail, FontFace::mono, 11, OmbrelTheme::muted.u32());
    // selectableText has just described the wrapped text under this name; this call gives the tail
    // without the added line breaks.
    frameRects().describe("crash.tail", tail);
    // Must run before EndChild, as it sets how far the child can scroll.
    endLayout(top, inner, tailBox.Max.y);
    ImGui::EndChild();
    // Advances by the fixed height and not by `dy`, so the buttons stay in place however long the
    // report is.
    y += detailsHeight + 14;
    divider(ImVec2{x, y}, width);
    y += 1 + 14;

    // Run Log, then Save Report and Close at the trailing edge.
    const OmbrelSecondaryButtonStyle plain{};
    if (secondaryButton("crash.runLog", ImVec2{x, y}, plain, l10n.openRunLogButton()).clicked) {
        engine.openRunLog();
    }
    // The order fixes the indices tested below. Save Report has the accent and so takes Return;
    // Close cancels and takes Escape.
    const int pressed = trailingButtons(x + width, y,
                                        {{"crash.saveReport", l10n.saveReportButton(), true},
                                         {"crash.close", l10n.closeButton(), false, true, true}});
    if (pressed == 0) {
        engine.saveDiagnosticReport();
    }
    const bool closed = pressed == 1;
    endLayout(origin, width, y + plain.height());
    return closed;
}

} // namespace Launcher::Interface
