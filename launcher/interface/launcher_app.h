#pragma once

// The launcher's application: its one window (SDL2, OpenGL 3, Dear ImGui), the menu bar, the
// frame loop that drains the engine's main queue, and the quit flow that protects a running
// game.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <SDL.h>

#include "launcher/engine/launcher_engine.h"
#include "launcher/interface/content_view.h"
#include "launcher/interface/controls.h"
#include "launcher/interface/folder_chooser.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

// Starts SDL's video on a display that reaches a screen; false with the reason when none does.
bool reachDisplay(std::string& error);

class LauncherApp {
public:
    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 740;
    // The caret of a focused field blinks until the user has left the window alone this long,
    // then stays shown, as common toolkits do.
    static constexpr double caretBlinkTime = 5.0;
    static constexpr int minimumWidth = 1020;
    static constexpr int minimumHeight = 680;

    // Installs the window's hooks into the engine (title, folder chooser, change notifier).
    explicit LauncherApp(LauncherEngine& engine);
    ~LauncherApp();
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    // Opens the window; false with the reason when it cannot.
    bool open(std::string& error);

    // One frame: events, the engine's main queue, drawing. `frameTime` seconds advance the
    // interface's clock; 0 measures the time since the last frame.
    void frame(float frameTime = 0);
    // Turns of the loop until the quit flow ends the program; returns the program's exit status.
    int run();
    // One turn: waits for events (or until the next frame is due), takes them and the engine's
    // main queue, and draws a frame when something changed.
    void runOnce();
    // Frames shown since the window opened.
    u64 framesDrawn() const {
        return framesDrawn_;
    }

    // The quit flow: save, then quit at once unless a game runs or an import is under way, which
    // ask first; Stop & Quit closes the game as Stop does (or cancels the import) and quits once
    // it has ended.
    void requestQuit();
    bool finished() const {
        return done;
    }

    // Seconds from the start of `open` until the first frame was shown, and until what is slow
    // to build (the full glyph atlas, the cover and backdrop) was ready; negative until then.
    struct Startup {
        double firstContent = -1;
        double complete = -1;
    };
    const Startup& startup() const {
        return startup_;
    }

    // Reads the next frame's pixels (rows top to bottom) before it is shown.
    bool captureNextFrame = false;
    std::optional<RgbaImage> capture;

    SDL_Window* window() const {
        return window_;
    }
    // The window's local event monitor, while a key capture has one installed.
    EventMonitor eventMonitor;

    ContentView& view() {
        return *view_;
    }
    FolderChooser& chooser() {
        return chooser_;
    }
    bool quitAlertShown() const {
        return quitAsking;
    }
    const WidgetRects& rects() const {
        return frameRects();
    }

private:
    // The main queue's wake-up, which is no change of its own.
    static constexpr u32 wakeEvent = SDL_USEREVENT;
    // Shortest time between two frames: about 60 a second, and about 4 while a game runs.
    static constexpr double frameInterval = 0.016;
    static constexpr double runningFrameInterval = 0.25;
    // Frames drawn after an input or a change: the widgets take a frame or two to settle.
    static constexpr int framesAfterInput = 3;
    static constexpr double idleWait = 1.0;
    static constexpr double quitPollInterval = 0.05;

    bool pollEvents();
    bool overwritesUnshownKey(const SDL_Event& event) const;
    void update();
    void upkeepFonts();
    void draw(float frameTime = 0);
    void menuBar(const L10n& l10n);
    void quitAlert(ModalPresenter& presenter);
    void trackMouse(const SDL_Event& event);
    void enforceMinimumSize();
    double sinceOpen() const;
    std::optional<double> caretChangeIn() const;

    LauncherEngine& engine;
    SDL_Window* window_ = nullptr;
    SDL_GLContext context = nullptr;
    bool imguiReady = false;
    // The minimum size, smaller on a screen whose work area is smaller.
    int leastWidth = minimumWidth;
    int leastHeight = minimumHeight;
    std::unique_ptr<ContentView> view_;
    FolderChooser chooser_;
    ModalPresenter presenter;
    bool engineChanged = true;
    bool quitAsking = false;
    // Stop & Quit was chosen: the game is closing, the alert says so until it has.
    bool quitStopping = false;
    // The quit asks about an import under way rather than a game.
    bool quitImport = false;
    bool done = false;
    u64 lastCounter = 0;
    u64 openCounter = 0;
    Startup startup_;
    bool shownOnce = false;
    bool slowStarted = false;
    u64 framesDrawn_ = 0;
    u64 lastDrawCounter = 0;
    // Frames still to draw for the last change; the first ones the window shows.
    int framesWanted = framesAfterInput;
    // The last frame asked for a next one, or had a text field taking input.
    bool animating = false;
    bool typing = false;
    // The last frame drew the focused field's caret.
    bool caretShown = true;
    u64 lastInputCounter = 0;

    // The pointer as the window's events report it; a press seen in a frame counts as held for
    // that frame, so a click shorter than a frame is not lost.
    ImVec2 mouse{-1e9f, -1e9f};
    bool mouseInside = false;
    bool held[3] = {false, false, false};
    bool pressedThisFrame[3] = {false, false, false};
    // The keys and modifiers changed since the last frame, whether one went down, and whether a
    // key event waits for the next frame.
    std::set<SDL_Scancode> keysChanged;
    u16 frameModifiers = 0;
    bool keyWentDown = false;
    bool keyWaits = false;
    // A mouse button went down or up and no frame has shown it yet: drawn at once, as a key is,
    // so that every press and release is seen by its own frame however slow the frames are.
    bool mouseChanged = false;
};

} // namespace Launcher::Interface
