// TorethOmbrel4Launcher: the launcher's one window over one engine.

#include <cstdio>
#include <string>

#include "launcher/engine/launcher_engine.h"
#include "launcher/interface/launcher_app.h"

int main() {
    Launcher::LauncherEngine engine{
        Launcher::defaultResourceFolder(),
        Launcher::defaultDataFolder(Launcher::LauncherEngine::appSupportName)};
    Launcher::Interface::LauncherApp app{engine};
    std::string error;
    if (!app.open(error)) {
        std::fprintf(stderr, "Cannot open the launcher window: %s\n", error.c_str());
        return 1;
    }
    return app.run();
}
