/* Waits for a top-level window with the given title on $DISPLAY and, unless "wait" follows the
 * title, destroys it from this client, as a program other than the window manager may.
 * Exit status 0 when it was found. */

#include <stdio.h>
#include <string.h>

#include "x_window.h"

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "wait") == 0)) {
        fprintf(stderr, "usage: %s <window title> [wait]\n", argv[0]);
        return 2;
    }
    Display* display = open_display("destroy_window");
    if (display == NULL) {
        return 2;
    }
    const Window window = wait_for_window("destroy_window", display, argv[1]);
    if (window == 0) {
        return 1;
    }
    if (argc == 2) {
        XSetErrorHandler(ignore_x_errors);
        XDestroyWindow(display, window);
        XSync(display, False);
        printf("destroy_window: destroyed 0x%lx\n", (unsigned long)window);
    } else {
        printf("destroy_window: found 0x%lx\n", (unsigned long)window);
    }
    fflush(stdout);
    XCloseDisplay(display);
    return 0;
}
