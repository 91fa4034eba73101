#pragma once

// The add-on sheet: the add-on folder, its scanned add-ons and the folder actions. It keeps no
// draft: every action acts on the engine at once.

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

class DlcSheet {
public:
    // Rescans the add-on folder: a new sheet is made at each presentation.
    explicit DlcSheet(LauncherEngine& engine);

    // Draws the sheet; true when it closes.
    bool draw();

private:
    LauncherEngine& engine;
};

} // namespace Launcher::Interface
