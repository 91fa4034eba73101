#pragma once

// The crash report sheet: the exit code, hints, detected log signatures and the log tail of one
// report, with Run Log, Save Report and Close.

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

class CrashReportSheet {
public:
    CrashReportSheet(LauncherEngine& engine, CrashReportData report);

    // Draws the sheet; true when it closes.
    bool draw();

    const CrashReportData& report() const {
        return report_;
    }

private:
    LauncherEngine& engine;
    CrashReportData report_;
};

} // namespace Launcher::Interface
