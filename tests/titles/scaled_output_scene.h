#pragma once

// The frame of the scaled_output title, shared by the title and the program that writes the
// picture its window must show at 1280 x 720.
//
// The scene is one flat colour over a 1920 x 1080 target; the UI is a few rectangles whose
// corners lie on a grid of 3 guest pixels, so that at 1280 x 720 (2 pixels for 3) every edge
// falls between pixel centres.

#define SCALED_OUTPUT_WIDTH 1920
#define SCALED_OUTPUT_HEIGHT 1080
#define SCALED_OUTPUT_WINDOW_WIDTH 1280
#define SCALED_OUTPUT_WINDOW_HEIGHT 720

#define SCALED_OUTPUT_SCENE_R 40
#define SCALED_OUTPUT_SCENE_G 96
#define SCALED_OUTPUT_SCENE_B 168

// A UI rectangle in guest pixels: [x0, x1) x [y0, y1), and its colour.
struct ScaledOutputRect {
    int x0, y0, x1, y1;
    int r, g, b;
};

#define SCALED_OUTPUT_RECTS 4

// In drawing order: later rectangles cover earlier ones.
static const struct ScaledOutputRect scaled_output_rects[SCALED_OUTPUT_RECTS] = {
    {96, 60, 606, 240, 255, 255, 255},
    {1503, 903, 1818, 1020, 250, 210, 30},
    {300, 150, 303, 900, 230, 40, 40}, // 3 guest pixels wide, crossing the first
    {900, 450, 1020, 453, 30, 220, 60},
};

// The colour (0xRRGGBB) of window pixel (px, py) at 1280 x 720, with or without the UI.
static inline unsigned scaled_output_window_pixel(int px, int py, int with_ui) {
    unsigned colour = (unsigned)SCALED_OUTPUT_SCENE_R << 16 | SCALED_OUTPUT_SCENE_G << 8 |
                      SCALED_OUTPUT_SCENE_B;
    if (!with_ui) {
        return colour;
    }
    for (int i = 0; i < SCALED_OUTPUT_RECTS; ++i) {
        const struct ScaledOutputRect* r = &scaled_output_rects[i];
        // Guest edges at 3k lie on window edges at 2k.
        if (3 * px >= 2 * r->x0 && 3 * px < 2 * r->x1 && 3 * py >= 2 * r->y0 &&
            3 * py < 2 * r->y1) {
            colour = (unsigned)r->r << 16 | (unsigned)r->g << 8 | (unsigned)r->b;
        }
    }
    return colour;
}
