// TorethOmbrel4Launcher: the launcher's one window over one engine.

#include <cstdio>
#include <string>

#include <SDL.h>

#include "launcher/engine/data_folder_lock.h"
#include "launcher/engine/launcher_engine.h"
#include "launcher/interface/launcher_app.h"

// Takes the lock on the data folder before the engine exists and holds it as a local of main:
// locals go in reverse order, so the window ends first, then the engine, then the lock. A busy
// folder or a window that won't open gives status 1; otherwise the status is the one run returns.
int main() {
    const std::filesystem::path data =
        Launcher::defaultDataFolder(Launcher::LauncherEngine::appSupportName);
    const Launcher::DataFolderLock lock{data};
    if (lock.state() == Launcher::DataFolderLock::State::busy) {
        const std::string text = Launcher::LauncherEngine::dataFolderBusyText(data);
        std::fprintf(stderr, "%s\n", text.c_str());
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, "Ombrel 4", text.c_str(), nullptr);
        return 1;
    }
    Launcher::LauncherEngine engine{Launcher::defaultResourceFolder(), data};
    Launcher::Interface::LauncherApp app{engine};
    std::string error;
    if (!app.open(error)) {
        const std::string text = engine.l10n().windowUnavailable() + error;
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    return app.run();
}
