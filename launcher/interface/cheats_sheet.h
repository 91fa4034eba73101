#pragma once

// The cheats sheet: a draft of the selection, written to the engine only on Save.

#include <set>

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

class CheatsSheet {
public:
    // The draft starts as the engine's selection: a new sheet is made at each presentation.
    explicit CheatsSheet(LauncherEngine& engine);

    // Draws the sheet; true when it closes.
    bool draw();

    const std::set<CheatOption>& draft() const {
        return draft_;
    }

private:
    LauncherEngine& engine;
    std::set<CheatOption> draft_;
};

} // namespace Launcher::Interface
