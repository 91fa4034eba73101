#pragma once

// Resizes the window through the X server directly, as a user's tool would without a window
// manager, and reads its size back from there. Kept apart: Xlib's macros clash with GoogleTest.

#include <utility>

#include <SDL.h>

namespace LauncherTest {

bool resizeFromOutside(SDL_Window* window, int width, int height);
std::pair<int, int> outsideSize(SDL_Window* window);

} // namespace LauncherTest
