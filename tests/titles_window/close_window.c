/* Waits for a top-level window with the given title on $DISPLAY, prints its size and asks it
 * to close the way a window manager does (WM_DELETE_WINDOW). Exit status 0 when it was found. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static Window find_window(Display* display, Window parent, const char* title) {
    Window root_return, parent_return, *children = NULL;
    unsigned int count = 0;
    char* name = NULL;
    if (XFetchName(display, parent, &name) && name != NULL) {
        const int match = strcmp(name, title) == 0;
        XFree(name);
        if (match) {
            return parent;
        }
    }
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        found = find_window(display, children[i], title);
    }
    if (children != NULL) {
        XFree(children);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <window title>\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "close_window: cannot open the display\n");
        return 2;
    }
    Window window = 0;
    for (int i = 0; i < 600 && window == 0; ++i) {
        window = find_window(display, DefaultRootWindow(display), argv[1]);
        if (window == 0) {
            const struct timespec wait = {0, 50 * 1000 * 1000};
            nanosleep(&wait, NULL);
        }
    }
    if (window == 0) {
        fprintf(stderr, "close_window: no window titled \"%s\"\n", argv[1]);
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
