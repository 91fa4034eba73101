/* Shows a binary PPM (R, G, B) in a window with the given title on $DISPLAY, repainting it on
 * every exposure, until the window is closed or the program is ended. Prints "show_image: shown"
 * after the first paint. Exit status 2 on a usage, file or display error. */

#include <stdio.h>
#include <stdlib.h>

#include "x_window.h"

/* Loads an image into memory, converts it once to the screen's pixel layout and then serves window
   events from that copy. read_ppm returns a malloc'd buffer that main frees after the conversion,
   or NULL for a file it cannot take. From then on the XImage holds the pixels for each repaint. */
static unsigned char* read_ppm(const char* path, int* width, int* height) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    int max = 0;
    unsigned char* data = NULL;
    /* The fgetc takes the single whitespace byte between the header and the pixels. A maximum of
       255 means one byte per channel, so 2 x 2 pixels need 12 bytes. */
    if (fscanf(file, "P6 %d %d %d", width, height, &max) == 3 && max == 255 && *width > 0 &&
        *height > 0 && fgetc(file) != EOF) {
        const size_t size = (size_t)*width * (size_t)*height * 3;
        data = malloc(size);
        if (data != NULL && fread(data, 1, size, file) != size) {
            free(data);
            data = NULL;
        }
    }
    fclose(file);
    return data;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window title> <image.ppm>\n", argv[0]);
        return 2;
    }
    int width = 0;
    int height = 0;
    unsigned char* rgb = read_ppm(argv[2], &width, &height);
    if (rgb == NULL) {
        fprintf(stderr, "show_image: cannot read %s\n", argv[2]);
        return 2;
    }
    Display* display = open_display("show_image");
    if (display == NULL) {
        return 2;
    }
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    int shifts[3];
    if (!channel_shifts(visual, shifts)) {
        fprintf(stderr, "show_image: unsupported visual\n");
        return 2;
    }
    /* The data is attached afterwards because Xlib works out bytes_per_line, including the padding
       to 32 bits, in this call. */
    XImage* image = XCreateImage(display, visual, (unsigned)DefaultDepth(display, screen),
                                 ZPixmap, 0, NULL, (unsigned)width, (unsigned)height, 32, 0);
    image->data = malloc((size_t)image->bytes_per_line * (size_t)height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = rgb + ((size_t)y * (size_t)width + (size_t)x) * 3;
            /* With shifts of 16, 8 and 0, the bytes 11 22 33 (hex) become the pixel 0x112233. */
            XPutPixel(image, x, y,
                      (unsigned long)p[0] << shifts[0] | (unsigned long)p[1] << shifts[1] |
                          (unsigned long)p[2] << shifts[2]);
        }
    }
    free(rgb);

    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, (unsigned)width,
                            (unsigned)height, 0, 0, BlackPixel(display, screen));
    XStoreName(display, window, argv[1]);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &delete_window, 1);
    /* Selected before mapping, so that the first exposure is not missed. */
    XSelectInput(display, window, ExposureMask);
    XMapWindow(display, window);
    const GC gc = DefaultGC(display, screen);
    int shown = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        /* A count of 0 marks the last of a group of exposures, so the whole image is painted once
           per group. */
        if (event.type == Expose && event.xexpose.count == 0) {
            XPutImage(display, window, gc, image, 0, 0, 0, 0, (unsigned)width, (unsigned)height);
            /* Waits until the server has handled the paint, so the message is not printed early. */
            XSync(display, False);
            if (!shown) {
                shown = 1;
                printf("show_image: shown\n");
                fflush(stdout);
            }
        } else if (event.type == ClientMessage &&
                   (Atom)event.xclient.data.l[0] == delete_window) {
            break;
        }
    }
    /* This frees the pixel data along with the image. */
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
