#pragma once

// Import of another installation's data folder: the request, what a source holds, and the
// copy step. The import itself is LauncherEngine::performImport.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "launcher/engine/enum_table.h"

namespace Launcher {

#define LAUNCHER_DLC_IMPORT_MODES(X)                                                             \
    X(none, "none")                                                                              \
    X(reference, "reference")                                                                    \
    X(copy, "copy")
LAUNCHER_RAW_ENUM(DlcImportMode, std::string_view, LAUNCHER_DLC_IMPORT_MODES)

struct ImportOptions {
    using DlcImportMode = Launcher::DlcImportMode;

    std::filesystem::path sourceURL;
    bool importConfig = true;
    bool importSaves = true;
    DlcImportMode importDlcMode = DlcImportMode::reference;
    bool importOutImage = true;
};

// What the copy step of an import did: the groups brought over as the result names them and the
// add-on folder the settings take, or the failure's text.
struct ImportCopies {
    std::vector<std::string> parts;
    std::optional<std::string> importedDlcDir;
    std::optional<std::string> error;
    // The settings files the import replaced: only those are read into the window again.
    bool configReplaced = false;
    bool iniReplaced = false;
};

struct ImportInspection {
    bool hasConfig = false;
    bool hasSaves = false;
    bool hasDlc = false;
    s64 dlcCount = 0;
    bool hasOut = false;

    bool hasAnything() const {
        return hasConfig || hasSaves || hasDlc || hasOut;
    }
};

// What the source data folder holds; unreadable items count as absent.
ImportInspection inspectImportSource(const std::filesystem::path& source);

// Replaces `to` with a copy of `from` (folders with their contents, files with their holes);
// nothing happens when nothing is at `from`. A link at `from` is followed, links inside it are
// copied as links; a link at `to` stays, and what it leads to is replaced. The copy is made
// beside the destination and swapped in whole, so a failure leaves it as it was. Throws
// std::filesystem::filesystem_error.
void copyReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// What a start did with an import a kill stopped between two of its swaps.
enum class StaleImport {
    none,
    finished, // every item of the batch is the imported one
    undone,   // every item is as it was before the import
};

// The folders a killed import left in `folder` (and beside what the links in it lead to): a
// batch stopped between two swaps is finished (or, when that fails, undone) whole; every other
// folder is removed, and a destination it had already taken away is put back first. A folder
// holding an old item that could not be put back stays, and is added to `kept`.
StaleImport removeStaleImports(const std::filesystem::path& folder,
                               std::vector<std::filesystem::path>* kept = nullptr);

} // namespace Launcher
