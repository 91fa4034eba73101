#pragma once

// Without a reachable screen SDL falls back to video drivers that draw nowhere and report a
// made-up display: a window opened there is never seen.

#include <cstring>
#include <string>

#include <SDL.h>

namespace Common {

// Unless a driver was chosen (SDL_VIDEODRIVER), keeps SDL to the drivers that reach a screen.
// Called before the video subsystem starts.
inline void PreferScreenVideoDrivers() {
    if (SDL_GetHint(SDL_HINT_VIDEODRIVER) != nullptr) {
        return;
    }
    std::string list;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const char* name = SDL_GetVideoDriver(i);
        if (std::strcmp(name, "offscreen") == 0 || std::strcmp(name, "dummy") == 0 ||
            std::strcmp(name, "evdev") == 0) {
            continue;
        }
        list += list.empty() ? "" : ",";
        list += name;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, list.c_str());
}

} // namespace Common
