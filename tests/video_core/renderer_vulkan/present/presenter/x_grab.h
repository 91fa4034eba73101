#pragma once

// Reads a window's pixels from the X server; kept apart because Xlib's macros clash with the
// renderer's names.

#include <string>
#include <vector>

#include "common/types.h"

namespace PresenterTest {

struct Rgb {
    u8 r, g, b;
};

class XGrabber {
public:
    explicit XGrabber(const std::string& display);
    ~XGrabber();
    XGrabber(const XGrabber&) = delete;
    XGrabber& operator=(const XGrabber&) = delete;

    // The window's top-left width x height pixels; empty when the server refuses.
    std::vector<Rgb> Grab(unsigned long window, int width, int height) const;

private:
    void* display = nullptr;
};

} // namespace PresenterTest
