/* Waits for a window with the given title on $DISPLAY, prints its size and writes what it shows
 * as a binary PPM (R, G, B), read with XGetImage. Exit status 0 when it was grabbed, 1 when no
 * window appeared, 2 on a usage or display error, 3 when the grab or the file failed. */

#include <stdio.h>
#include <stdlib.h>

#include "x_window.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window title> <out.ppm>\n", argv[0]);
        return 2;
    }
    Display* display = open_display("grab_window");
    if (display == NULL) {
        return 2;
    }
    const Window window = wait_for_window("grab_window", display, argv[1]);
    if (window == 0) {
        return 1;
    }
    /* The window may go away at any moment: a failed request is a failed grab. */
    XSetErrorHandler(ignore_x_errors);
    XWindowAttributes attributes;
    int shifts[3];
    if (!XGetWindowAttributes(display, window, &attributes)) {
        fprintf(stderr, "grab_window: the window went away\n");
        return 3;
    }
    printf("grab_window: %dx%d\n", attributes.width, attributes.height);
    fflush(stdout);
    if (!channel_shifts(attributes.visual, shifts)) {
        fprintf(stderr, "grab_window: unsupported visual\n");
        return 3;
    }
    XImage* image = XGetImage(display, window, 0, 0, (unsigned)attributes.width,
                              (unsigned)attributes.height, AllPlanes, ZPixmap);
    if (image == NULL) {
        fprintf(stderr, "grab_window: XGetImage failed\n");
        return 3;
    }
    FILE* file = fopen(argv[2], "wb");
    int ok = file != NULL && fprintf(file, "P6\n%d %d\n255\n", image->width, image->height) > 0;
    for (int y = 0; ok && y < image->height; ++y) {
        for (int x = 0; ok && x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            for (int c = 0; c < 3; ++c) {
                ok = fputc((int)((pixel >> shifts[c]) & 0xFF), file) != EOF;
            }
        }
    }
    if (file != NULL && fclose(file) != 0) {
        ok = 0;
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    if (!ok) {
        fprintf(stderr, "grab_window: cannot write %s\n", argv[2]);
        return 3;
    }
    return 0;
}
