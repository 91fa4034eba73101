/* Waits for a top-level window with the given title on $DISPLAY, prints its size and asks it
 * to close the way a window manager does (WM_DELETE_WINDOW). Exit status 0 when it was found. */

#include <stdio.h>
#include <string.h>

#include "x_window.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <window title>\n", argv[0]);
        return 2;
    }
    Display* display = open_display("close_window");
    if (display == NULL) {
        return 2;
    }
    const Window window = wait_for_window("close_window", display, argv[1]);
    if (window == 0) {
        return 1;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    printf("close_window: %dx%d\n", attributes.width, attributes.height);
    fflush(stdout);

    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
}
