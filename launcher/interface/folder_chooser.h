#pragma once

// The window's folder chooser, in place of the platform's open panel: the current folder's
// subfolders, up, a path field, Choose and Cancel.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/l10n.h"
#include "launcher/interface/controls.h"

namespace Launcher::Interface {

class FolderChooser {
public:
    using Done = std::function<void(std::optional<std::filesystem::path>)>;

    // Opens the chooser in `start` (its nearest existing folder; the home folder without one).
    // A chooser already open is cancelled first.
    void open(std::string title, const std::optional<std::filesystem::path>& start, Done done);
    void present(ModalPresenter& presenter, const L10n& l10n);
    // Reads the open folder's list again (folders made or removed meanwhile), keeping the
    // selection, the typed path and its message.
    void reread();

    bool isOpen() const {
        return done_ != nullptr;
    }
    const std::filesystem::path& folder() const {
        return current;
    }
    const std::vector<std::string>& subfolders() const {
        return entries;
    }
    const std::string& heading() const {
        return title;
    }
    // The typed path that names no folder, while its message shows.
    const std::string& missingPath() const {
        return missing;
    }

private:
    void enter(const std::filesystem::path& folder);
    void finish(std::optional<std::filesystem::path> chosen);

    std::string title;
    std::filesystem::path current;
    std::vector<std::string> entries;
    int selected = -1;
    std::string pathText;
    std::string missing;
    bool showHidden = false;
    Done done_;
};

} // namespace Launcher::Interface
