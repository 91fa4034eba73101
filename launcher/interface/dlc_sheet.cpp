/*
 * Draws the add-on sheet from the engine's own state: the folder in use, a table with one row per
 * scanned record, a summary line and the folder buttons. The constructor asks the engine for a
 * scan, and draw reads the records afresh in each call. Layout runs down a single y, with the
 * table at a fixed height so that a longer list scrolls instead of making the sheet taller. The
 * buttons act on the engine after the table and the summary have finished with the list.
 */
#include "launcher/interface/dlc_sheet.h"

#include <algorithm>

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

constexpr float folderColumn = 155;
constexpr float contentIdColumn = 245;
constexpr float statusColumn = 95;
constexpr float tableHeight = 310;
const char* const emDash = "—";

} // namespace

DlcSheet::DlcSheet(LauncherEngine& engine) : engine(engine) {
    engine.refreshDlcRecords();
}

bool DlcSheet::draw() {
    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;
    y += sheetHeading(origin, width, l10n.dlcTitle()) + 14;

    // The folder in use.
    const std::string label = l10n.dlcFolderLabel();
    const float labelWidth = textSize(FontFace::sans, 12.5f, label).x;
    const float boxHeight = lineHeight(FontFace::mono, 12) + 12;
    // The label is centred against the box: with the box 12 + 12 = 24 high and the label 12.5, it
    // sits 5.75 below y.
    drawText(list, FontFace::sans, 12.5f,
             ImVec2{x, y + (boxHeight - lineHeight(FontFace::sans, 12.5f)) / 2},
             OmbrelTheme::muted.u32(), label);
    const ImRect box{ImVec2{x + labelWidth + 8, y}, ImVec2{x + width, y + boxHeight}};
    list->AddRectFilled(box.Min, box.Max, OmbrelTheme::bg.u32(), 7);
    list->AddRect(box.Min, box.Max, OmbrelTheme::border.u32(), 7, 0, 1);
    const std::string folder =
        engine.dlcDirPath->empty() ? engine.defaultDlcDir.string() : *engine.dlcDirPath;
    // The 20 is 10 of padding on each side. Cutting in the middle keeps both the start and the end
    // of the path in view.
    const std::string shownFolder =
        truncatedMiddle(FontFace::mono, 12, folder, box.GetWidth() - 20);
    drawText(list, FontFace::mono, 12, ImVec2{box.Min.x + 10, y + 6}, OmbrelTheme::fg.u32(),
             shownFolder);
    frameRects().record("dlc.folder", box.Min, box.Max);
    frameRects().describe("dlc.folder", shownFolder);
    y += boxHeight + 14;

    // The table: header, then the rows or the placeholder, at a fixed height.
    const ImRect table{ImVec2{x, y}, ImVec2{x + width, y + tableHeight}};
    list->AddRectFilled(table.Min, table.Max, OmbrelTheme::bg.u32(), 9);
    // What is left after 12 of padding on each side, the three fixed columns and three gaps of 8.
    // At a width of 800 that is 800 - 24 - 155 - 245 - 95 - 24 = 257.
    const float titleColumn = width - 24 - folderColumn - contentIdColumn - statusColumn - 3 * 8;
    // The bold face has no 11.5 size and font picks 11 for it, so the header is 11 + 16 = 27 high
    // and the body gets 310 - 27 - 1 = 282.
    const float headerHeight = lineHeight(FontFace::sansBold, 11.5f) + 16;
    list->AddRectFilled(table.Min, ImVec2{table.Max.x, y + headerHeight},
                        OmbrelTheme::panelElevated.u32(), 9, ImDrawFlags_RoundCornersTop);
    // Shared by headers and cells so that they line up. At a width of 800, with x at 0, these are
    // 12, 175, 440 and 693; the status column ends at 693 + 95 = 788, 12 short of the right edge.
    const float columnX[] = {x + 12, x + 12 + folderColumn + 8,
                             x + 12 + folderColumn + 8 + titleColumn + 8,
                             x + 12 + folderColumn + 8 + titleColumn + 8 + contentIdColumn + 8};
    const std::string headers[] = {l10n.dlcColFolder(), l10n.dlcColTitle(), l10n.dlcColContentId(),
                                   l10n.dlcColStatus()};
    for (int i = 0; i < 4; ++i) {
        float hx = columnX[i];
        // The status header is set against the right edge, as the badges and reasons under it are.
        if (i == 3) {
            hx = x + width - 12 - textSize(FontFace::sansBold, 11.5f, headers[i]).x;
        }
        drawText(list, FontFace::sansBold, 11.5f, ImVec2{hx, y + 8}, OmbrelTheme::gold.u32(),
                 headers[i]);
    }
    list->AddLine(ImVec2{x, y + headerHeight}, ImVec2{x + width, y + headerHeight},
                  OmbrelTheme::border.u32(), 1);
    const ImVec2 bodyPos{x, y + headerHeight + 1};
    const ImVec2 bodySize{width, tableHeight - headerHeight - 1};
    const std::vector<DlcRecord>& records = *engine.dlcRecords;
    if (records.empty()) {
        const std::string empty = l10n.dlcEmpty();
        const float textWidth = std::min(460.0f, bodySize.x - 48);
        const float textHeight = textSize(FontFace::sans, 12.5f, empty, textWidth).y;
        // Icon, gap and text are centred as one block, so the text starts 28 + 8 = 36 below the
        // block's top.
        const float blockTop = bodyPos.y + (bodySize.y - (28 + 8 + textHeight)) / 2;
        drawIcon(list, Icon::shippingbox, ImVec2{x + (width - 28) / 2, blockTop}, 28,
                 OmbrelTheme::muted.opacity(0.6f).u32());
        drawTextCentered(list, FontFace::sans, 12.5f, x + (width - textWidth) / 2,
                         blockTop + 36, textWidth, OmbrelTheme::muted.u32(), empty);
        frameRects().record("dlc.empty", bodyPos, ImVec2{x + width, bodyPos.y + bodySize.y});
        frameRects().describe("dlc.empty", empty);
    } else {
        ImGui::SetCursorScreenPos(bodyPos);
        ImGui::BeginChild("##dlcRows", bodySize, false, ImGuiWindowFlags_NoBackground);
        // The child window's own draw list, which clips the rows to the table body as they scroll;
        // drawn to list, they would run over the header.
        ImDrawList* rows = ImGui::GetWindowDrawList();
        // At size 12 the floor of 17 decides, so a row is 17 + 14 = 31 high, plus 1 for the line
        // under it.
        const float rowHeight = std::max(lineHeight(FontFace::sans, 12), 17.0f) + 14;
        ImGuiListClipper clipper;
        // The clipper works out the rows in view from this one height, so a row that took another
        // height would throw off the range and the scrolling.
        clipper.Begin(static_cast<int>(records.size()), rowHeight + 1);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const DlcRecord& record = records[static_cast<std::size_t>(i)];
                // Moves with the scroll offset. Just row.y is used; the x positions come from
                // columnX and the sheet's width.
                const ImVec2 row = ImGui::GetCursorScreenPos();
                const std::string prefix = "dlc.row." + std::to_string(i);
                // Draws one cell cut to its column. The recorded rectangle spans the whole column
                // and row, while the description is the text as shown. With middle set, both ends
                // of the text stay readable, as folder names and content ids need.
                auto cell = [&](const char* part, int column, float columnWidth, FontFace face,
                                float size, Color color, const std::string& text, bool middle) {
                    const std::string shown = middle
                                                  ? truncatedMiddle(face, size, text, columnWidth)
                                                  : truncatedEnd(face, size, text, columnWidth);
                    const float cx = columnX[column];
                    const float cy = row.y + (rowHeight - lineHeight(face, size)) / 2;
                    drawText(rows, face, size, ImVec2{cx, cy}, color.u32(), shown);
                    const std::string name = prefix + "." + part;
                    frameRects().record(name, ImVec2{cx, row.y},
                                        ImVec2{cx + columnWidth, row.y + rowHeight});
                    frameRects().describe(name, shown);
                };
                cell("folder", 0, folderColumn, FontFace::mono, 11.5f, OmbrelTheme::fg,
                     record.folderName, true);
                cell("title", 1, titleColumn, FontFace::sans, 12, OmbrelTheme::fg,
                     record.title.empty() ? emDash : record.title, false);
                cell("contentId", 2, contentIdColumn, FontFace::mono, 11, OmbrelTheme::muted,
                     record.contentId.empty() ? emDash : record.contentId, true);
                const std::string status = prefix + ".status";
                if (record.isValid()) {
                    const SettingBadge badge{l10n.dlcStatusReady(), OmbrelTheme::green};
                    const ImVec2 size = badge.size();
                    const ImVec2 at{x + width - 12 - size.x, row.y + (rowHeight - size.y) / 2};
                    badge.draw(rows, at);
                    frameRects().record(status, at, ImVec2{at.x + size.x, at.y + size.y});
                    frameRects().describe(status, badge.text, true, true);
                } else {
                    // A record that is not valid must carry an error, since it is dereferenced
                    // here without a test.
                    const std::string reason = l10n.addonError(*record.error);
                    const std::string shown =
                        truncatedEnd(FontFace::sans, 11, reason, statusColumn);
                    const float w = textSize(FontFace::sans, 11, shown).x;
                    const ImVec2 at{x + width - 12 - w,
                                    row.y + (rowHeight - lineHeight(FontFace::sans, 11)) / 2};
                    drawText(rows, FontFace::sans, 11, at, OmbrelTheme::amber.u32(), shown);
                    // The hover area is the whole status cell, so a short reason is as easy to
                    // point at as a long one.
                    const ImRect cellRect{ImVec2{x + width - 12 - statusColumn, row.y},
                                          ImVec2{x + width - 12, row.y + rowHeight}};
                    frameRects().record(status, cellRect.Min, cellRect.Max);
                    frameRects().describe(status, shown, true, false);
                    // The rectangle test alone would also hold with another window on top;
                    // IsWindowHovered rules that out.
                    if (ImGui::IsMouseHoveringRect(cellRect.Min, cellRect.Max) &&
                        ImGui::IsWindowHovered()) {
                        // Shows the whole reason, which the cell may have cut. SetTooltip takes a
                        // format string, so a percent sign in the reason would be misread without
                        // the "%s".
                        ImGui::SetTooltip("%s", reason.c_str());
                        frameRects().record("tooltip", cellRect.Min, cellRect.Max);
                        frameRects().describe("tooltip", reason);
                    }
                }
                rows->AddLine(ImVec2{x, row.y + rowHeight}, ImVec2{x + width, row.y + rowHeight},
                              OmbrelTheme::border.opacity(0.45f).u32(), 1);
                // Moves the cursor on by the height given to the clipper; the cells are drawn
                // straight to the list and take up no space themselves.
                ImGui::Dummy(ImVec2{width, rowHeight + 1});
            }
        }
        ImGui::EndChild();
    }
    // Drawn after the fills, which would otherwise cover the border along the header.
    list->AddRect(table.Min, table.Max, OmbrelTheme::border.u32(), 9, 0, 1);
    y += tableHeight + 14;

    // Summary.
    const int ready = static_cast<int>(std::count_if(
        records.begin(), records.end(), [](const DlcRecord& r) { return r.isValid(); }));
    const int invalid = static_cast<int>(records.size()) - ready;
    // With no add-on the table's placeholder says it all; the line stays, empty.
    const std::string summary = records.empty() ? std::string{} : l10n.dlcSummary(ready, invalid);
    const ImVec2 summarySize = textSize(FontFace::sans, 12, summary, width);
    drawText(list, FontFace::sans, 12, ImVec2{x, y}, OmbrelTheme::muted.u32(), summary, width);
    frameRects().record("dlc.summary", ImVec2{x, y}, ImVec2{x + width, y + summarySize.y});
    frameRects().describe("dlc.summary", summary);
    y += summarySize.y + 14;

    // Folder actions and Close.
    const OmbrelSecondaryButtonStyle plain{};
    // Receives the place each button took, so the next can start 8 to its right whatever the
    // length of the translated label.
    ImRect button;
    if (secondaryButton("dlc.choose", ImVec2{x, y}, plain, l10n.dlcChooseFolder(), Icon::none,
                        &button)
            .clicked) {
        engine.browseDlcFolder();
    }
    if (secondaryButton("dlc.reveal", ImVec2{button.Max.x + 8, y}, plain, l10n.dlcOpenFolder(),
                        Icon::none, &button)
            .clicked) {
        engine.openDlcFolder();
    }
    if (secondaryButton("dlc.refresh", ImVec2{button.Max.x + 8, y}, plain, l10n.dlcRefresh(),
                        Icon::none, &button)
            .clicked) {
        // The records reference has had its last use above, so the engine may change the list
        // here.
        engine.refreshDlcRecords();
    }
    const bool closed =
        trailingButtons(x + width, y, {{"dlc.close", l10n.closeButton(), true}}) == 0;
    endLayout(origin, width, y + plain.height());
    return closed;
}

} // namespace Launcher::Interface
