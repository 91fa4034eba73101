#pragma once

// The frames of the render_targets title, shared by the title and the plain Vulkan program that
// draws what its display buffer must hold: for each variant and frame, what the target starts as
// (a colour, or a pattern the CPU writes) and the shapes drawn over it.
//
// Shapes have their corners on pixel corners, so no pixel centre lies on an edge and every
// rasterizer covers the same pixels; the one triangle's long edge only meets sample positions
// that all rasterizers place alike.

#include "scene_hash.h"

#define RT_WIDTH 1280
#define RT_HEIGHT 720
#define RT_FRAME_BYTES (RT_WIDTH * RT_HEIGHT * 4)

// Colours as bytes R, G, B, A from the low byte up.
#define RT_RGBA(r, g, b, a) ((unsigned)(r) | (unsigned)(g) << 8 | (unsigned)(b) << 16 | \
                             (unsigned)(a) << 24)
#define RT_CLEAR_COLOUR RT_RGBA(0x40, 0x90, 0x40, 0xFF)
#define RT_BACKGROUND RT_RGBA(0x20, 0x30, 0xA0, 0xFF)

// fast_clear: a CMASK the CPU wrote as zeros (every tile fast-cleared, so the first binding
// clears), a background draw, a CMASK fill with zeros while the rendering is open, three rects.
// fast_clear_eliminate: the same from a CMASK of all ones, then the eliminate draw (in frame 1
// right after the fill, before the rects). cmask_fill_ones: the background, a CMASK fill with
// all ones (no tile cleared), three rects, the eliminate draw. cmask_cpu_ones: the CPU's pattern
// with the CMASK the CPU wrote as all ones, three rects, the eliminate draw. cpu_writes: the
// CPU's pattern, written again before each frame, with a rect blended over it. resolve: the
// background, three rects and a triangle into a 4x target, resolved into the display buffer.
#define RT_VARIANT_LIST(X)                                                                        \
    X(fast_clear, 2)                                                                              \
    X(fast_clear_eliminate, 2)                                                                    \
    X(cmask_fill_ones, 2)                                                                         \
    X(cmask_cpu_ones, 2)                                                                          \
    X(cpu_writes, 12)                                                                             \
    X(resolve, 2)

#define RT_ENUM(name, frames) RT_##name,
enum { RT_VARIANT_LIST(RT_ENUM) RT_VARIANT_COUNT };
#undef RT_ENUM
#define RT_NAME(name, frames) #name,
static const char* const rt_variants[] = {RT_VARIANT_LIST(RT_NAME)};
#undef RT_NAME
#define RT_FRAMES(name, frames) frames,
static const unsigned rt_frames[] = {RT_VARIANT_LIST(RT_FRAMES)};
#undef RT_FRAMES

struct RtShape {
    int x0, y0, x1, y1; // pixel corners
    unsigned rgba;
    int triangle; // only the corners (x0, y0), (x1, y0), (x0, y1)
};

struct RtFrame {
    int pattern;    // the target starts as the CPU's pattern, else as `start`
    unsigned start; // RGBA
    int blend;      // shapes blended by their alpha over the target
    unsigned samples;
    unsigned count;
    struct RtShape shapes[4];
};

// The CPU's pattern at (x, y), as the B, G, R, A bytes of the display buffer: the same in every
// frame, so that only a draw over an earlier frame's result shows.
static inline unsigned rt_pattern(unsigned x, unsigned y) {
    const unsigned hash = scene_hash((x / 16) * 131u + (y / 16) * 7919u + 1);
    return (hash & 0xFFFFFFu) | 0xFF000000u;
}

static inline struct RtFrame rt_frame(unsigned variant, unsigned frame) {
    struct RtFrame f;
    f.pattern = variant == RT_cmask_cpu_ones || variant == RT_cpu_writes;
    f.start = variant == RT_fast_clear || variant == RT_fast_clear_eliminate ? RT_CLEAR_COLOUR
                                                                             : RT_BACKGROUND;
    f.blend = variant == RT_cpu_writes;
    f.samples = variant == RT_resolve ? 4 : 1;
    if (variant == RT_cpu_writes) {
        // 340 x 150 pixels, moving with the frame.
        const struct RtShape rect = {200 + 20 * (int)frame, 100 + 10 * (int)frame,
                                     540 + 20 * (int)frame, 250 + 10 * (int)frame,
                                     RT_RGBA(0xF0, 0x20, 0x60, 0x80), 0};
        f.count = 1;
        f.shapes[0] = rect;
        return f;
    }
    f.count = variant == RT_resolve ? 4 : 3;
    for (unsigned i = 0; i < 3; ++i) {
        const int x = 100 + 380 * (int)i + 30 * (int)frame;
        const int y = 80 + 150 * (int)i;
        const struct RtShape rect = {x, y, x + 300, y + 200,
                                     RT_RGBA(0x30 + 0x50 * i, 0xE0 - 0x40 * i, 0x10 + 0x30 * frame,
                                             0xFF),
                                     0};
        f.shapes[i] = rect;
    }
    const struct RtShape triangle = {40, 400, 1240, 700, RT_RGBA(0xFF, 0xC0, 0x00, 0xFF), 1};
    f.shapes[3] = triangle;
    return f;
}

// The six vertices (or three for a triangle) of a shape: clip-space x, y, z, w and the colour
// k/255, 8 floats each. Returns the vertex count.
static inline unsigned rt_shape_vertices(const struct RtShape* s, float* out) {
    const float xs[2] = {(float)s->x0 * (2.0f / RT_WIDTH) - 1.0f,
                         (float)s->x1 * (2.0f / RT_WIDTH) - 1.0f};
    const float ys[2] = {(float)s->y0 * (2.0f / RT_HEIGHT) - 1.0f,
                         (float)s->y1 * (2.0f / RT_HEIGHT) - 1.0f};
    static const unsigned char corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}};
    const unsigned count = s->triangle ? 3 : 6;
    for (unsigned i = 0; i < count; ++i) {
        float* v = out + i * 8;
        v[0] = xs[corners[i][0]];
        v[1] = ys[corners[i][1]];
        v[2] = 0.5f;
        v[3] = 1.0f;
        for (unsigned c = 0; c < 4; ++c) {
            v[4 + c] = (float)((s->rgba >> (8 * c)) & 0xFF) / 255.0f;
        }
    }
    return count;
}
