#pragma once

// The main view: backdrop, sidebar, the settings column with its three cards, and everything
// the window presents over them. It owns no data: it shows the engine's state and calls the
// engine's operations, redrawn every frame.

#include <functional>
#include <memory>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/engine/launcher_engine.h"
#include "launcher/interface/cheats_sheet.h"
#include "launcher/interface/controls.h"
#include "launcher/interface/crash_report_sheet.h"
#include "launcher/interface/credits_sheet.h"
#include "launcher/interface/dlc_sheet.h"
#include "launcher/interface/folder_chooser.h"
#include "launcher/interface/image_texture.h"
#include "launcher/interface/import_data_sheet.h"
#include "launcher/interface/keymap_sheet.h"

namespace Launcher::Interface {

class ContentView {
public:
    // The folder chooser and the event monitor are the window's; the view presents the one and
    // lends the other to the key-binding sheet.
    ContentView(LauncherEngine& engine, FolderChooser& chooser, EventMonitor& monitor);

    // Draws the view over `area` (screen coordinates) of the current ImGui window; the backdrop
    // covers `window`.
    void draw(const ImRect& window, const ImRect& area);
    // Draws what the view presents: the sheets and alerts, one at a time; the engine's alert
    // the folder chooser and the window's alerts also over an open sheet.
    void present(ModalPresenter& presenter);
    // The window's own alerts, shown over whatever sheet is open.
    std::function<void(ModalPresenter&)> windowAlerts;

    // The sheets while presented (each made anew at its presentation), else null.
    CheatsSheet* cheatsSheet() const {
        return cheats.get();
    }
    DlcSheet* dlcSheet() const {
        return dlc.get();
    }
    KeymapSheet* keymapSheet() const {
        return keymap.get();
    }
    ImportDataSheet* importSheet() const {
        return import.get();
    }
    CreditsSheet* creditsSheet() const {
        return credits.get();
    }
    CrashReportSheet* crashSheet() const {
        return crash.get();
    }

    // Rereads the cover and backdrop images after the engine changed.
    void refreshImages();

    // The view-state flags, all false at start.
    bool showCheats = false;
    bool showDlc = false;
    bool showKeymap = false;
    bool showImport = false;
    bool showCredits = false;
    bool showWavConfirm = false;
    bool showRebuildConfirm = false;

private:
    void backdrop(const ImRect& window);
    void leftSidebar(const L10n& l10n, const ImRect& rect);
    void rightSettings(const L10n& l10n, const ImRect& rect);
    float statusLine(ImDrawList* list, ImVec2 pos, float width);
    float statusLineHeight(float width);
    float sidebarHeightBelowCover(const L10n& l10n, float width);
    float gameSection(const L10n& l10n, ImVec2 origin, float width);
    float graphicsSection(const L10n& l10n, ImVec2 origin, float width);
    float inputAndFilesSection(const L10n& l10n, ImVec2 origin, float width);

    template <typename Sheet, typename Make>
    void presentSheet(ModalPresenter& presenter, const char* id, bool wanted,
                      std::unique_ptr<Sheet>& sheet, float width, Make make,
                      const std::function<void()>& dismissed);
    // The engine's alert and the folder chooser, at the level of `presenter`.
    void overlays(ModalPresenter& presenter, const L10n& l10n);

    LauncherEngine& engine;
    FolderChooser& chooser;
    EventMonitor& monitor;
    ModalPresenter overSheet;
    std::unique_ptr<CheatsSheet> cheats;
    std::unique_ptr<DlcSheet> dlc;
    std::unique_ptr<KeymapSheet> keymap;
    std::unique_ptr<ImportDataSheet> import;
    std::unique_ptr<CreditsSheet> credits;
    std::unique_ptr<CrashReportSheet> crash;
    ImageSlot cover;
    ImageSlot backdropImage;
    bool shown = false;
};

} // namespace Launcher::Interface
