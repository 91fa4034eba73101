/* Waits for a top-level window with the given title on $DISPLAY, gives it the input focus and
 * sends it a press and a release of one key (an X keysym name such as F12). Exit status 0 when
 * the window was found and the key exists. */

#include <stdio.h>
#include <string.h>

#include "x_window.h"

static void send_key(Display* display, Window window, int type, unsigned keycode) {
    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xkey.type = type;
    event.xkey.display = display;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.subwindow = None;
    event.xkey.time = CurrentTime;
    event.xkey.same_screen = True;
    event.xkey.keycode = keycode;
    XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window title> <keysym>\n", argv[0]);
        return 2;
    }
    Display* display = open_display("press_key");
    if (display == NULL) {
        return 2;
    }
    const KeySym keysym = XStringToKeysym(argv[2]);
    const unsigned keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        fprintf(stderr, "press_key: no key \"%s\"\n", argv[2]);
        return 2;
    }
    const Window window = wait_for_window("press_key", display, argv[1]);
    if (window == 0) {
        return 1;
    }
    /* A window that is not yet viewable refuses the focus; the key is sent all the same. */
    XSetErrorHandler(ignore_x_errors);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    send_key(display, window, KeyPress, keycode);
    send_key(display, window, KeyRelease, keycode);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
