// Play: the checks, the game-image preparation on a background thread, then the launch.

#include <system_error>
#include <thread>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"

namespace Launcher {

namespace fs = std::filesystem;

// Each failed check returns before isPreparing is set, so nothing has to be undone. The worker
// thread only computes: its progress texts and its result come back as tasks on the main queue,
// and the result's task either shows the error or goes on to launchCoreProcess.
void LauncherEngine::playGame() {
    if (*isPreparing || *isRunning || *isImporting) {
        return;
    }
    saveConfiguration();
    // Files put in the folder since it was typed.
    refreshGameFiles();
    const std::string path = trimmedPath(*gamePath);
    const fs::path gameFolder = path;
    const fs::path eboot = gameFolder / "eboot.bin";
    if (path.empty() || !itemExists(eboot)) {
        presentAlert(l10n().alertCannotStart(), l10n().alertSelectGame());
        return;
    }
    // The preparation scripts would wait for ever on a FIFO.
    if (std::error_code ec; !fs::is_regular_file(eboot, ec)) {
        presentAlert(l10n().alertCannotStart(), eboot.string() + " is not a regular file");
        return;
    }
    if (!isExecutableFile(coreExecutable())) {
        presentAlert(l10n().alertCannotStart(), l10n().alertMissingCore());
        return;
    }
    const std::optional<std::string> python = findPython3(pythonCandidates);
    if (!python) {
        presentAlert(l10n().alertCannotStart(), l10n().alertMissingPython());
        return;
    }

    // Set before the thread starts and cleared by its result, so a second Play in between stops at
    // the first check.
    isPreparing = true;
    userStopped = false;
    forceKilled = false;
    closeRequested = false;
    // Cleared before the first status is set, which would otherwise still carry the notices of the
    // previous Play.
    statusNotices.clear();
    statusGameFolder = path;
    lastCrashReport = std::nullopt;
    setStatus(StatusTone::active, &L10n::statusStarting);

    // Resolved once, so that the preparation and the launch work with the same folder.
    const std::string dlcDir = dlcDirPath->empty() ? defaultDlcDir.string() : *dlcDirPath;
    std::vector<std::string> cheats;
    for (const CheatOption cheat : allCases<CheatOption>()) {
        if (selectedCheats->contains(cheat)) {
            cheats.emplace_back(rawValue(cheat));
        }
    }
    // Held weakly, and `this` is used only inside posted tasks: once the engine is gone the lock
    // fails or the closed queue refuses the task, so no task reaches a destroyed engine.
    const std::weak_ptr<MainQueue> queue = mainQueue_;
    PreparationInputs inputs{*python,     gameFolder,     eboot,         dlcDir,   outDir,
                             userDir,     scriptsDir,     launcherPyDir, stampFile, prepareLogFile,
                             *fpsLimit,   *resolution,    std::move(cheats),
                             [queue, this](std::string text) {
                                 if (const auto alive = queue.lock()) {
                                     alive->post([this, text = std::move(text)] {
                                         // Keeps the tone that is current when the task runs. The
                                         // text was made in the language Play started with and
                                         // stays the same after a language change.
                                         setStatus(*statusTone, [text](const L10n&) {
                                             return text;
                                         });
                                     });
                                 }
                             },
                             *language};

    std::thread{[inputs = std::move(inputs), queue, this, gameFolder, dlcDir] {
        PrepResult result = runPreparationPipeline(inputs);
        const auto alive = queue.lock();
        if (!alive) {
            return;
        }
        alive->post([this, result = std::move(result), gameFolder, dlcDir] {
            // Cleared before the error check, so that Play is possible again after a failure.
            isPreparing = false;
            refreshImageState();
            if (result.error) {
                setStatus(StatusTone::error, [error = *result.error](const L10n&) {
                    return error;
                });
                presentAlert(l10n().alertCannotStart(), *result.error);
                return;
            }
            if (result.fpsFallback) {
                // The setting itself goes back to 60 and is saved, so the next Play does not ask
                // for the same patch again. Both notices are stored before the launch so that its
                // statuses can carry them.
                fpsLimit = FpsLimit::fps60;
                saveConfiguration();
                statusNotices.push_back(&L10n::alertFpsFallback);
            }
            if (!result.unavailableCheats.empty()) {
                statusNotices.push_back([cheats = result.unavailableCheats](const L10n& texts) {
                    return texts.noticeCheatsUnavailable(cheats);
                });
            }
            launchCoreProcess(gameFolder, dlcDir, result.patchArgs, "");
        });
    }}.detach();
}

} // namespace Launcher
