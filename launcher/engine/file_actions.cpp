// The window's folder choosers, openers, the pad-mapping reset and the prepared-image clearing.

#include <system_error>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"

namespace Launcher {

namespace {

namespace fs = std::filesystem;

// An empty setting gives no start folder, rather than an empty path, for the chooser.
std::optional<fs::path> startFolder(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    return fs::path{path};
}

} // namespace

void LauncherEngine::browseGameFolder() {
    if (!folderChooser) {
        return;
    }
    // The callback holds a bare `this`, so the engine must still exist whenever the chooser calls
    // it.
    folderChooser(l10n().gameFolderLabel(), startFolder(*gamePath),
                  [this](std::optional<fs::path> chosen) {
                      // No choice leaves both the current path and the saved configuration as they
                      // were.
                      if (!chosen) {
                          return;
                      }
                      gamePath = chosen->string();
                      saveConfiguration();
                  });
}

void LauncherEngine::browseDlcFolder() {
    if (!folderChooser) {
        return;
    }
    folderChooser(l10n().dlcChooseFolder(), startFolder(*dlcDirPath),
                  [this](std::optional<fs::path> chosen) {
                      if (!chosen) {
                          return;
                      }
                      // One add-on picked instead of the folder that holds them.
                      fs::path folder = *chosen;
                      // With `/dlc/A` chosen and `/dlc/A/sce_sys/param.sfo` present, the setting
                      // becomes `/dlc`.
                      if (itemExists(folder / "sce_sys" / "param.sfo")) {
                          folder = folder.parent_path();
                      }
                      dlcDirPath = folder.string();
                      saveConfiguration();
                      refreshDlcRecords();
                  });
}

void LauncherEngine::openDlcFolder() {
    // The default stands in for this call only; the empty setting is not overwritten.
    const fs::path folder = dlcDirPath->empty() ? defaultDlcDir : fs::path{*dlcDirPath};
    std::error_code ignored;
    // The error is dropped, so the opener is called even when the folder could not be created.
    fs::create_directories(folder, ignored);
    opener(folder);
}

void LauncherEngine::openIfExists(const fs::path& file, std::string message) {
    if (itemExists(file)) {
        opener(file);
        return;
    }
    presentAlert(l10n().alertNoLogTitle(), std::move(message));
}

void LauncherEngine::openRunLog() {
    openIfExists(runLogFile, l10n().alertNoRunLog());
}

void LauncherEngine::openAudioLog() {
    openIfExists(audioLogFile, l10n().alertNoAudioLog());
}

void LauncherEngine::openCapturesFolder() {
    ensureBaseDirectories();
    opener(capturesDir);
}

void LauncherEngine::openSavesFolder() {
    ensureBaseDirectories();
    opener(savesDir);
}

void LauncherEngine::openAppDataFolder() {
    ensureBaseDirectories();
    opener(appSupportDir);
}

void LauncherEngine::resetCustomPadMapping() {
    if (!itemExists(mappingFile)) {
        return;
    }
    const fs::path backup = userDir / "gamepad_mapping.txt.bak";
    std::error_code ignored;
    // One backup is kept: the previous one is deleted before the current mapping takes its name.
    fs::remove(backup, ignored);
    fs::rename(mappingFile, backup, ignored);
    // Asks the disk instead of assuming success: if the rename failed, the mapping is still there
    // and the flag stays true.
    hasCustomPadMapping = itemExists(mappingFile);
}

void LauncherEngine::clearPreparedImageCache() {
    std::error_code ignored;
    // The stamp goes before the images, so a stop partway leaves images without a stamp, not a
    // stamp for images already gone.
    fs::remove(stampFile, ignored);
    for (const char* name : {"boot.bin", "boot-libc.bin", "boot-linked.bin", "eboot.elf",
                             "content.bin", "patches.bin"}) {
        // A missing file is no error here, and a failed removal does not keep the remaining names
        // from being tried.
        fs::remove(outDir / name, ignored);
    }
    refreshImageState();
}

} // namespace Launcher
