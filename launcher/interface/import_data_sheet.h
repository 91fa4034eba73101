#pragma once

// The data import sheet: another installation's data folder, the groups found in it, the
// choices of what to bring over, and the import.

#include <memory>
#include <string>

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

class ImportDataSheet {
public:
    // Starts empty, with every choice on and add-ons referenced: a new sheet is made at each
    // presentation.
    explicit ImportDataSheet(LauncherEngine& engine);

    // Draws the sheet; true when it closes.
    bool draw();

    // Recomputes what the source folder holds from the path as typed, trimmed.
    void reinspect();

    const std::string& sourcePath() const {
        return sourcePath_;
    }
    const ImportInspection& inspection() const {
        return inspection_;
    }
    // Import Selected was pressed and the import has not ended.
    bool importing() const {
        return started_ && !*finished_;
    }

private:
    LauncherEngine& engine;
    std::string sourcePath_;
    bool importConfig = true;
    bool importSaves = true;
    DlcImportMode dlcMode = DlcImportMode::reference;
    bool importOut = true;
    ImportInspection inspection_;
    bool started_ = false;
    // Set by the import's end, which may come after the sheet is gone.
    std::shared_ptr<bool> finished_ = std::make_shared<bool>(false);
};

} // namespace Launcher::Interface
