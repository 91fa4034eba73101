/*
 * Takes the X11 display and window handle out of SDL to resize and measure through Xlib; off X11
 * the calls yield false or {0, 0}.
 */
#include "tests/launcher/interface/outside_resize.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace LauncherTest {

namespace {

bool x11(SDL_Window* window, SDL_SysWMinfo& info) {
    // SDL reads this version before filling the struct, so it must be set first.
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

} // namespace

bool resizeFromOutside(SDL_Window* window, int width, int height) {
    SDL_SysWMinfo info;
    if (!x11(window, info)) {
        return false;
    }
    XResizeWindow(info.info.x11.display, info.info.x11.window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    // Xlib buffers requests; without this the resize could sit unsent.
    XFlush(info.info.x11.display);
    // True means sent, not yet applied.
    return true;
}

std::pair<int, int> outsideSize(SDL_Window* window) {
    SDL_SysWMinfo info;
    if (!x11(window, info)) {
        return {0, 0};
    }
    XSync(info.info.x11.display, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &attributes);
    return {attributes.width, attributes.height};
}

} // namespace LauncherTest
