#pragma once

// The key-binding sheet: a draft of the sixteen bindings, the mouse camera and its
// sensitivity, written to the engine only on Save; a binding is captured from the next key or
// mouse button through the window's event monitor.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <SDL.h>

#include "launcher/engine/launcher_engine.h"

namespace Launcher::Interface {

// The window's local event monitor: while set, it sees key-down and mouse-button-down events
// before any control and swallows those it answers true for.
using EventMonitor = std::function<bool(const SDL_Event&)>;

class KeymapSheet {
public:
    // Fills the draft from the defaults and the engine's bindings: a new sheet is made at each
    // presentation.
    KeymapSheet(LauncherEngine& engine, EventMonitor& monitor);
    ~KeymapSheet();
    KeymapSheet(const KeymapSheet&) = delete;
    KeymapSheet& operator=(const KeymapSheet&) = delete;

    // Draws the sheet; true when it closes.
    bool draw();

    // Starts capturing a binding for `button`; the monitor is installed 0.08 s later on the
    // window's clock, unless the capture ended meanwhile.
    void startListening(const std::string& button);
    void stopListening();

    // The binding an event names: a key by its scancode or one-character key name, a mouse
    // button by its number; none for an event that names nothing.
    static std::optional<std::string> bindingName(const SDL_Event& event);
    // What a row's button shows for a binding: "None", the name, or a short name upper-cased.
    static std::string bindingCaption(const std::string& binding);

    const std::map<std::string, std::string>& draftMap() const {
        return draftMap_;
    }
    const std::optional<std::string>& listeningAction() const {
        return listeningAction_;
    }
    bool monitorInstalled() const {
        return installed;
    }

private:
    bool capture(const SDL_Event& event);

    LauncherEngine& engine;
    EventMonitor& monitor;
    std::map<std::string, std::string> draftMap_;
    bool draftMouseCam = true;
    double draftMouseSens = 100;
    std::optional<std::string> listeningAction_;
    double armAt = 0;
    bool installed = false;
};

} // namespace Launcher::Interface
