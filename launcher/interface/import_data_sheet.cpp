/*
 * Lays the sheet out afresh every frame from top to bottom, with y as the running edge, and acts
 * on clicks as each control is drawn. The typed or chosen path goes through reinspect(), and the
 * resulting inspection_ decides which option rows appear and whether the import can start.
 * Pressing start packs the choices into ImportOptions and hands them to the engine with a
 * callback. From then on started_ and the shared finished_ flag keep the sheet open, until the
 * callback sets the flag and draw() returns true.
 */
#include "launcher/interface/import_data_sheet.h"

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

// Cuts blanks from both ends and keeps inner ones: "  /a b " has its first other character at 2
// and its last at 5, so 4 characters from 2 give "/a b".
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    // Text that is empty or all blanks has no first character; substr from npos would throw.
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

ImportDataSheet::ImportDataSheet(LauncherEngine& engine) : engine(engine) {
    reinspect();
}

// Replaces only the findings. The ticked choices stay as they are, so they carry over from one
// folder to the next.
void ImportDataSheet::reinspect() {
    const std::string path = trimmed(sourcePath_);
    // A blank path never reaches the engine; the default inspection stands for nothing found.
    inspection_ = path.empty() ? ImportInspection{} : engine.inspectImportSource(path);
}

bool ImportDataSheet::draw() {
    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;
    y += sheetHeading(origin, width, l10n.importTitle(), l10n.importSubtitle()) + 16;

    // Source folder.
    const OmbrelSecondaryButtonStyle plain{};
    const std::string label = l10n.importSourceLabel();
    const std::string browse = l10n.browseButton();
    const float labelWidth = textSize(FontFace::sans, 12.5f, label).x;
    const float browseWidth = plain.width(textSize(FontFace::sans, plain.fontSize(), browse).x);
    // The taller of the field and the button sets the row; label, field and button are each
    // centred in it.
    const float rowHeight = std::max(textFieldHeight(), plain.height());
    drawText(list, FontFace::sans, 12.5f,
             ImVec2{x, y + (rowHeight - lineHeight(FontFace::sans, 12.5f)) / 2},
             OmbrelTheme::fg.u32(), label);
    // The field takes what the label, the button and two gaps of 8 leave: at width 500 with a
    // label of 60 and a button of 70 it is 354 wide.
    if (textField("import.path", ImVec2{x + labelWidth + 8, y + (rowHeight - textFieldHeight()) / 2},
                  width - labelWidth - 16 - browseWidth, sourcePath_, "")) {
        reinspect();
    }
    // The button comes first in the condition, so it is drawn even when no chooser is set; a click
    // then does nothing.
    if (secondaryButton("import.browse", ImVec2{x + width - browseWidth, y + (rowHeight - plain.height()) / 2},
                        plain, browse)
            .clicked &&
        engine.folderChooser) {
        const std::optional<std::filesystem::path> start =
            sourcePath_.empty() ? std::nullopt
                                : std::optional<std::filesystem::path>{sourcePath_};
        // No choice leaves the path and the findings alone. A chosen path bypasses the text field,
        // so its change has to be inspected here.
        engine.folderChooser(l10n.importSourceLabel(), start, [this](std::optional<std::filesystem::path> chosen) {
            if (chosen) {
                sourcePath_ = chosen->string();
                reinspect();
            }
        });
    }
    y += rowHeight + 16;

    // What the folder holds.
    ImDrawList* box = list;
    const float boxTop = y;
    // The box's height is known only after its rows, yet its background must lie under them. The
    // rows go to channel 1 and the background later to channel 0, which the merge puts beneath.
    // ImGui does not nest splits, so nothing drawn in between may split this list again.
    box->ChannelsSplit(2);
    box->ChannelsSetCurrent(1);
    if (inspection_.hasAnything()) {
        const float inner = width - 28;
        float by = y + 14;
        ImRect item;
        // by still at y + 14 means nothing has been drawn yet, so the gap of 10 falls only between
        // rows. The checkbox reports its click and leaves the flip to this lambda, and item gives
        // the bottom edge where the next row starts.
        auto option = [&](const char* name, const std::string& caption, bool& value) {
            if (by > y + 14) {
                by += 10;
            }
            if (checkbox(name, ImVec2{x + 14, by}, truncatedEnd(FontFace::sans, 12.5f, caption, inner - 20),
                         value, 12.5f, &item)) {
                value = !value;
            }
            by = item.Max.y;
        };
        if (inspection_.hasConfig) {
            option("import.config", l10n.importOptConfig(), importConfig);
        }
        if (inspection_.hasSaves) {
            option("import.saves", l10n.importOptSaves(), importSaves);
            // Tested after the row has handled its click, so unticking it removes the note in the
            // same frame.
            if (importSaves) {
                const std::string note = l10n.importSavesReplacedNote();
                const float noteWidth = inner - 20;
                const ImVec2 at{x + 14 + 20, by + 4};
                // Measured with the wrap width it is drawn with, so by moves past every wrapped
                // line.
                const ImVec2 size = textSize(FontFace::sans, 11.5f, note, noteWidth);
                drawText(box, FontFace::sans, 11.5f, at, OmbrelTheme::muted.u32(), note, noteWidth);
                frameRects().record("import.savesNote", at, ImVec2{at.x + size.x, at.y + size.y});
                frameRects().describe("import.savesNote", note);
                by = at.y + size.y;
            }
        }
        if (inspection_.hasOut) {
            option("import.out", l10n.importOptOut(), importOut);
        }
        if (inspection_.hasDlc) {
            // The divider separates this group from rows above it; when add-ons are all that was
            // found, the heading starts at the top padding instead.
            if (by > y + 14) {
                by += 10;
                divider(ImVec2{x + 14, by}, inner);
                by += 1 + 10;
            }
            const float headHeight = lineHeight(FontFace::sansBold, 12.5f);
            drawText(box, FontFace::sansBold, 12.5f, ImVec2{x + 14, by}, OmbrelTheme::gold.u32(),
                     "DLC");
            const SettingBadge badge{l10n.dlcReadyBadge(static_cast<int>(inspection_.dlcCount)),
                                     OmbrelTheme::green};
            const float headWidth = textSize(FontFace::sansBold, 12.5f, "DLC").x;
            const ImVec2 badgeAt{x + 14 + headWidth + 8, by + (headHeight - badge.size().y) / 2};
            badge.draw(box, badgeAt);
            frameRects().record("import.dlcBadge", badgeAt,
                                ImVec2{badgeAt.x + badge.size().x, badgeAt.y + badge.size().y});
            frameRects().describe("import.dlcBadge", badge.text);
            by += std::max(headHeight, badge.size().y) + 10;
            const std::pair<DlcImportMode, std::string> modes[] = {
                {DlcImportMode::reference, l10n.importOptDlcLink()},
                {DlcImportMode::copy, l10n.importOptDlcCopy()},
                {DlcImportMode::none, l10n.importOptDlcSkip()},
            };
            // The bound must match the length of modes. The index becomes part of the control's
            // name, so reordering the entries also changes which choice a name such as
            // "import.dlcMode.0" refers to.
            for (std::size_t i = 0; i < 3; ++i) {
                const std::string name = "import.dlcMode." + std::to_string(i);
                if (radioButton(name.c_str(), ImVec2{x + 14, by},
                                truncatedEnd(FontFace::sans, 12.5f, modes[i].second, inner - 20),
                                dlcMode == modes[i].first, 12.5f, &item)) {
                    dlcMode = modes[i].first;
                }
                by = item.Max.y + (i < 2 ? 6 : 0);
            }
        }
        y = by + 14;
    } else {
        const std::string nothing = l10n.importNothingDetected();
        const float line = lineHeight(FontFace::sans, 12);
        drawIcon(box, Icon::exclamationTriangle, ImVec2{x + 12, y + 12 + (line - 12) / 2}, 12,
                 OmbrelTheme::amber.u32());
        drawText(box, FontFace::sans, 12, ImVec2{x + 12 + 12 + 8, y + 12}, OmbrelTheme::muted.u32(),
                 nothing);
        frameRects().record("import.nothing", ImVec2{x, y}, ImVec2{x + width, y + line + 24});
        frameRects().describe("import.nothing", nothing);
        y += line + 24;
    }
    // y is now the bottom of whichever branch ran, so one rectangle fits both the options and the
    // notice.
    box->ChannelsSetCurrent(0);
    const float rounding = inspection_.hasAnything() ? 9 : 8;
    box->AddRectFilled(ImVec2{x, boxTop}, ImVec2{x + width, y}, OmbrelTheme::bg.u32(), rounding);
    box->AddRect(ImVec2{x, boxTop}, ImVec2{x + width, y}, OmbrelTheme::border.u32(), rounding, 0, 1);
    box->ChannelsMerge();
    y += 16;
    divider(ImVec2{x, y}, width);
    y += 1 + 16;

    // Cancel and Import Selected at the trailing edge; while the import runs, a spinner before
    // them and neither pressable.
    const bool importing = started_ && !*finished_;
    // Taken before the buttons are handled, so the frame in which the import is started still
    // draws without the spinner.
    if (importing) {
        const float radius = 6;
        const ImVec2 centre{x + radius + 2, y + plain.height() / 2};
        spinner(list, centre, radius, OmbrelTheme::fg.u32());
        frameRects().record("import.working", ImVec2{centre.x - radius, centre.y - radius},
                            ImVec2{centre.x + radius, centre.y + radius});
    }
    // The result is the index of the pressed button in this list: 0 cancels, 1 starts.
    const int pressed =
        trailingButtons(x + width, y,
                        {{"import.cancel", l10n.cancelButton(), false, !importing, true},
                         {"import.start", l10n.importStartButton(), true,
                          inspection_.hasAnything() && !importing}});
    // A choice counts only if its group was found. importOut starts as true, for instance, but
    // with hasOut false the engine is given false; without add-ons the mode becomes none whatever
    // radio button was last picked.
    if (pressed == 1) {
        ImportOptions options;
        options.sourceURL = std::filesystem::path{sourcePath_};
        options.importConfig = inspection_.hasConfig && importConfig;
        options.importSaves = inspection_.hasSaves && importSaves;
        options.importDlcMode = inspection_.hasDlc ? dlcMode : DlcImportMode::none;
        options.importOutImage = inspection_.hasOut && importOut;
        // Set before the call, so that the state is already right if the callback runs inside
        // startImport.
        started_ = true;
        // The callback shares ownership of the flag and refers to the engine itself, not to this
        // sheet, so it can run after the sheet is destroyed. The engine must outlive the import.
        engine.startImport(options, [&engine = engine, finished = finished_](std::string result) {
            *finished = true;
            engine.presentAlert(engine.l10n().alertImportDoneTitle(), result);
        });
    }
    // Either cancelling or the end of a started import closes the sheet.
    const bool close = pressed == 0 || (started_ && *finished_);
    endLayout(origin, width, y + plain.height());
    return close;
}

} // namespace Launcher::Interface
