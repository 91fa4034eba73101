// Writes the two pictures the scaled_output title's 1280 x 720 window must show: the scene with
// its UI drawn at the window's size, then the scene alone.

#include <stdio.h>

#include "scaled_output_scene.h"

static int write_ppm(const char* path, int with_ui) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        perror(path);
        return 1;
    }
    fprintf(file, "P6\n%d %d\n255\n", SCALED_OUTPUT_WINDOW_WIDTH, SCALED_OUTPUT_WINDOW_HEIGHT);
    for (int y = 0; y < SCALED_OUTPUT_WINDOW_HEIGHT; ++y) {
        for (int x = 0; x < SCALED_OUTPUT_WINDOW_WIDTH; ++x) {
            const unsigned colour = scaled_output_window_pixel(x, y, with_ui);
            const unsigned char rgb[3] = {(unsigned char)(colour >> 16),
                                          (unsigned char)(colour >> 8), (unsigned char)colour};
            fwrite(rgb, 1, 3, file);
        }
    }
    return fclose(file) != 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s composed.ppm scene.ppm\n", argv[0]);
        return 2;
    }
    return write_ppm(argv[1], 1) | write_ppm(argv[2], 0);
}
