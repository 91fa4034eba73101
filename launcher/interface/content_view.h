#pragma once

// The main view: backdrop, sidebar, the settings column with its three cards, and everything
// the window presents over them. It owns no data: it shows the engine's state and calls the
// engine's operations, redrawn every frame.

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/engine/launcher_engine.h"
#include "launcher/interface/controls.h"
#include "launcher/interface/image_texture.h"

namespace Launcher::Interface {

class ContentView {
public:
    explicit ContentView(LauncherEngine& engine);

    // Draws the view over `area` (screen coordinates) of the current ImGui window; the backdrop
    // covers `window`.
    void draw(const ImRect& window, const ImRect& area);
    // Draws what the view presents: the sheets and alerts, one at a time.
    void present(ModalPresenter& presenter);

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
    float gameSection(const L10n& l10n, ImVec2 origin, float width);
    float graphicsSection(const L10n& l10n, ImVec2 origin, float width);
    float inputAndFilesSection(const L10n& l10n, ImVec2 origin, float width);

    LauncherEngine& engine;
    ImageSlot cover;
    ImageSlot backdropImage;
    bool shown = false;
};

} // namespace Launcher::Interface
