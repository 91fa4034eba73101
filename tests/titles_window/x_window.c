/*
 * Finds an X11 window by its title and works out where the colour bytes of a visual lie. A display
 * from open_display goes to wait_for_window, which repeats the depth-first search of find_window
 * from the root until a title matches or time runs out.
 */
#include "x_window.h"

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
    /* With a handler such as ignore_x_errors installed, a window destroyed during the search just
       counts as no match; Xlib's default handler would end the program. */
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

Window wait_for_window(const char* program, Display* display, const char* title) {
    Window window = 0;
    /* 600 tries, 50 ms apart, make the 30 seconds; the searches themselves come on top. */
    for (int i = 0; i < 600 && window == 0; ++i) {
        window = find_window(display, DefaultRootWindow(display), title);
        if (window == 0) {
            const struct timespec wait = {0, 50 * 1000 * 1000};
            nanosleep(&wait, NULL);
        }
    }
    if (window == 0) {
        fprintf(stderr, "%s: no window titled \"%s\"\n", program, title);
    }
    return window;
}

Display* open_display(const char* program) {
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "%s: cannot open the display\n", program);
    }
    return display;
}

int ignore_x_errors(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

int channel_shifts(const Visual* visual, int shifts[3]) {
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    for (int i = 0; i < 3; ++i) {
        shifts[i] = 0;
        /* A mask of 0xFF0000 stops at shift 16 and leaves 0xFF; a zero mask stops at 32 and then
           fails the width test. */
        while (shifts[i] < 32 && ((masks[i] >> shifts[i]) & 1) == 0) {
            ++shifts[i];
        }
        if (masks[i] >> shifts[i] != 0xFF) {
            return 0;
        }
    }
    return 1;
}
