/*
 * Lets the user pick a folder inside the window and hands the result to a callback. open stores
 * the callback and lists the start folder, present draws the dialog and turns input into moves
 * between folders, and finish ends it with the chosen path or with nothing. The stored callback
 * doubles as the open flag, so clearing it closes the chooser. enter is the one place that changes
 * the current folder, and it resets the path text, the message and the selection; callers that
 * want to keep these put them back afterwards.
 */
#include "launcher/interface/folder_chooser.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <imgui_stdlib.h>

#include "launcher/interface/fonts.h"
#include "launcher/interface/icons.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

namespace fs = std::filesystem;

// An unset or empty HOME gives the root folder.
fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? fs::path{home} : fs::path{"/"};
}

// The folder itself when it exists, else its nearest existing ancestor, else the home folder.
fs::path existingFolder(fs::path folder) {
    std::error_code ec;
    folder = folder.lexically_normal();
    // For /games/dlc/old with just /games present, this tries the path itself, then /games/dlc,
    // and returns /games.
    while (!folder.empty()) {
        if (fs::is_directory(folder, ec)) {
            return folder;
        }
        // The root is its own parent, so without this test the loop would not end there.
        if (folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return homeFolder();
}

} // namespace

void FolderChooser::open(std::string newTitle, const std::optional<fs::path>& start, Done done) {
    // The waiting callback hears of the cancel before the new one takes its place; otherwise its
    // owner would get no answer.
    if (done_) {
        finish(std::nullopt);
    }
    title = std::move(newTitle);
    done_ = std::move(done);
    showHidden = false;
    fs::path folder = start.value_or(homeFolder());
    // Going up needs parents to walk to, so a relative path is tied to the working directory. If
    // that fails, folder becomes empty and existingFolder falls back to the home folder.
    if (folder.is_relative()) {
        std::error_code ec;
        folder = fs::absolute(folder, ec);
    }
    enter(existingFolder(folder));
}

void FolderChooser::enter(const fs::path& folder) {
    current = folder;
    // A path such as /games/dlc/ has /games/dlc as its parent, so Up would stay in the same
    // folder. The trailing slash is dropped here, except for the root.
    if (!current.has_filename() && current != current.root_path()) {
        current = current.parent_path();
    }
    pathText = current.string();
    missing.clear();
    selected = -1;
    entries.clear();
    std::error_code ec;
    // A folder that can't be read gives an empty list, and an error part way ends the list with
    // what was found so far.
    for (fs::directory_iterator it{current, fs::directory_options::skip_permission_denied, ec}, end;
         !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const std::string name = it->path().filename().string();
        // A link to a folder counts as a folder. An entry whose type can't be read is left out.
        if (name.empty() || (!showHidden && name.front() == '.') ||
            !it->is_directory(typeError)) {
            continue;
        }
        entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
}

void FolderChooser::reread() {
    if (!isOpen()) {
        return;
    }
    const std::string typed = pathText;
    const std::string notFound = missing;
    // The selection is remembered by name, because folders made or removed shift the indexes: with
    // b selected at 1 in a, b, c, a new aa moves it to 2. If the folder is gone, nothing is
    // selected.
    const std::optional<std::string> chosen =
        selected >= 0 && selected < static_cast<int>(entries.size())
            ? std::optional{entries[static_cast<std::size_t>(selected)]}
            : std::nullopt;
    enter(current);
    pathText = typed;
    missing = notFound;
    if (chosen) {
        const auto it = std::find(entries.begin(), entries.end(), *chosen);
        selected = it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
    }
}

void FolderChooser::finish(std::optional<fs::path> chosen) {
    // Moved out and cleared before the call, so isOpen is already false while the callback runs,
    // and a chooser it opens is not wiped afterwards.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done(std::move(chosen));
    }
}

void FolderChooser::present(ModalPresenter& presenter, const L10n& l10n) {
    presenter.modal("##folderChooser", isOpen(), 560, [&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const float width = ImGui::GetContentRegionAvail().x;
        ImVec2 pos = ImGui::GetCursorScreenPos();
        drawText(list, FontFace::sansBold, 13, pos, OmbrelTheme::fg.u32(), title);
        pos.y += lineHeight(FontFace::sansBold, 13) + 10;

        // Up, then the path field; Return in the field opens the folder typed.
        const OmbrelSecondaryButtonStyle compact{.compact = true, .accent = false};
        ImRect up;
        const bool goUp = secondaryButton("chooser.up", pos, compact, l10n.folderUpButton(),
                                          Icon::none, &up)
                              .clicked;
        const float fieldX = up.Max.x + 8;
        ImGui::PushFont(font(FontFace::mono, 12));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, OmbrelTheme::bg.vec());
        ImGui::SetCursorScreenPos(ImVec2{fieldX, pos.y});
        ImGui::SetNextItemWidth(pos.x + width - fieldX);
        // InputText draws its text itself and not through drawText, so the path's characters have
        // to be asked for here. The same goes for the Selectable rows below.
        requireGlyphs(pathText);
        const bool typed = ImGui::InputText("##chooserPath", &pathText,
                                            ImGuiInputTextFlags_EnterReturnsTrue);
        frameRects().record("chooser.path", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        pos.y = std::max(up.Max.y, ImGui::GetItemRectMax().y) + 10;
        if (!missing.empty()) {
            drawText(list, FontFace::sans, 12, pos, OmbrelTheme::amber.u32(), l10n.folderNotFound());
            const float h = lineHeight(FontFace::sans, 12);
            frameRects().record("chooser.missing", pos, ImVec2{pos.x + width, pos.y + h});
            frameRects().describe("chooser.missing", l10n.folderNotFound());
            pos.y += h + 8;
        }

        // Subfolders: a click selects, a double click opens.
        std::optional<fs::path> next;
        ImGui::SetCursorScreenPos(pos);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, OmbrelTheme::bg.vec());
        ImGui::BeginChild("##chooserList", ImVec2{width, 280}, true);
        ImGui::PushFont(font(FontFace::sans, 12));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const int index = static_cast<int>(i);
            const ImVec2 row = ImGui::GetCursorScreenPos();
            requireGlyphs(entries[i]);
            // The spaces leave room for the folder icon. What follows ## is not shown but makes
            // the row's ID unique.
            const std::string label = "      " + entries[i] + "##row" + std::to_string(i);
            if (ImGui::Selectable(label.c_str(), index == selected,
                                  ImGuiSelectableFlags_AllowDoubleClick)) {
                selected = index;
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                    // Opening waits until the dialog is drawn, since enter would replace entries
                    // while this loop walks it.
                    next = current / entries[i];
                }
            }
            const std::string name = "chooser.row." + std::to_string(i);
            frameRects().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            frameRects().describe(name, entries[i], true, index == selected);
            drawIcon(ImGui::GetWindowDrawList(), Icon::folder, ImVec2{row.x + 2, row.y + 1}, 13,
                     OmbrelTheme::gold.u32());
        }
        ImGui::PopFont();
        ImGui::EndChild();
        ImGui::PopStyleColor();
        pos.y += 280 + 14;

        // Show hidden folders, then Cancel and Choose on the same row.
        ImRect hiddenBox;
        const bool toggleHidden = checkbox("chooser.hidden", ImVec2{pos.x, pos.y + 6},
                                           l10n.folderShowHidden(), showHidden, 12, &hiddenBox);

        // Cancel, Choose.
        bool close = false;
        const OmbrelSecondaryButtonStyle plain{};
        const OmbrelSecondaryButtonStyle accent{.compact = false, .accent = true};
        const std::string cancel = l10n.cancelButton();
        const std::string choose = l10n.folderChooseButton();
        // The buttons are placed from the right edge, so both widths must be known before either
        // is drawn.
        const float chooseWidth = accent.width(textSize(FontFace::sans, accent.fontSize(), choose).x);
        const float cancelWidth = plain.width(textSize(FontFace::sans, plain.fontSize(), cancel).x);
        const float chooseX = pos.x + width - chooseWidth;
        const float cancelX = chooseX - 8 - cancelWidth;
        bool cancelled =
            secondaryButton("chooser.cancel", ImVec2{cancelX, pos.y}, plain, cancel).clicked;
        bool choosing =
            secondaryButton("chooser.choose", ImVec2{chooseX, pos.y}, accent, choose).clicked;
        // Return in the path field opens the folder typed.
        switch (takeDialogKey(!typed, true)) {
        case DialogKey::accept:
            choosing = true;
            break;
        case DialogKey::cancel:
            cancelled = true;
            break;
        case DialogKey::none:
            break;
        }
        if (cancelled) {
            finish(std::nullopt);
            close = true;
        }
        if (choosing && !close) {
            fs::path chosen = current;
            // A selected row is the answer, not the folder it is in: with /games open and dlc
            // selected the result is /games/dlc, and with no selection /games.
            if (selected >= 0 && selected < static_cast<int>(entries.size())) {
                chosen = current / entries[static_cast<std::size_t>(selected)];
            }
            finish(chosen);
            close = true;
        }
        ImGui::SetCursorScreenPos(ImVec2{pos.x, pos.y + plain.height()});
        ImGui::Dummy(ImVec2{width, 0});
        // Leaves before the moves below: the callback may have opened the chooser again, and they
        // would act on its new folder.
        if (close) {
            return true;
        }
        // At most one move a frame, tried in this order: Up, the typed path, the hidden-folders
        // switch, the double-clicked row.
        if (goUp && current.has_parent_path() && current != current.parent_path()) {
            enter(current.parent_path());
        } else if (typed) {
            std::error_code ec;
            if (fs::is_directory(pathText, ec)) {
                // A relative path is taken from the working directory, and parts such as .. are
                // folded away: /games/dlc/../mods opens /games/mods.
                enter(fs::absolute(fs::path{pathText}, ec).lexically_normal());
            } else {
                missing = pathText;
            }
        } else if (toggleHidden) {
            showHidden = !showHidden;
            // Text typed but not yet opened survives the switch; the selection and the message
            // don't.
            const std::string typedText = pathText;
            enter(current);
            pathText = typedText;
        } else if (next) {
            enter(*next);
        }
        return false;
    });
}

} // namespace Launcher::Interface
