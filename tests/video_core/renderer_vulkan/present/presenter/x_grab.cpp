/*
 * Copies the top-left part of a window out of the X server as 8-bit RGB triples, row by row. The
 * connection lasts as long as the object; if it could not be opened, the null handle makes a grab
 * return an empty vector.
 */
#include "x_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace PresenterTest {

XGrabber::XGrabber(const std::string& name) : display{XOpenDisplay(name.c_str())} {}

XGrabber::~XGrabber() {
    if (display != nullptr) {
        XCloseDisplay(static_cast<Display*>(display));
    }
}

std::vector<Rgb> XGrabber::Grab(unsigned long window, int width, int height) const {
    std::vector<Rgb> pixels;
    if (display == nullptr) {
        return pixels;
    }
    Display* x = static_cast<Display*>(display);
    XSync(x, False);
    XImage* image = XGetImage(x, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x0 = 0; x0 < width; ++x0) {
            const unsigned long pixel = XGetPixel(image, x0, y);
            // Red is taken from bits 16 to 23, so 0x336699 becomes 0x33, 0x66, 0x99.
            pixels[static_cast<size_t>(y) * width + x0] = {static_cast<u8>(pixel >> 16),
                                                           static_cast<u8>(pixel >> 8),
                                                           static_cast<u8>(pixel)};
        }
    }
    XDestroyImage(image);
    return pixels;
}

} // namespace PresenterTest
