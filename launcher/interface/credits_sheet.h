#pragma once

// The credits sheet: the launcher's version and the notice shipped with it.

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

class CreditsSheet {
public:
    explicit CreditsSheet(LauncherEngine& engine);

    // Draws the sheet; true when it closes.
    bool draw();

private:
    LauncherEngine& engine;
    std::string notice;
    // The language the notice was read in.
    AppLanguage noticeLanguage;
};

} // namespace Launcher::Interface
