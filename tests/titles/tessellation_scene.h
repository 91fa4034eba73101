#pragma once

#include "scene_hash.h"

// The frames of the tessellation_scene title, shared by the title and the plain Vulkan program
// that draws the same frames: quad patches of four control points whose tessellation factors
// differ from patch to patch, each bulged by its domain stage (so that a factor read from the
// wrong place changes its shape), depth-tested over a cleared frame.
//
// Control points are multiples of 1/16 pixel below 2048 and the viewport maps 0..2048 pixels onto
// clip space by a power of two. Every factor is a power of two, so every domain coordinate is a
// multiple of 1/8 and the positions the domain stage computes are exact in binary: both programs
// hand the rasterizer the same coordinates. Colours are k/255, blended by the domain coordinates.

#define TESS_PATCHES 6
#define TESS_CONTROL_POINTS 4
#define TESS_VERTICES (TESS_PATCHES * TESS_CONTROL_POINTS)

// The clear: colour k/255 and depth 1.
#define TESS_CLEAR_R 40
#define TESS_CLEAR_G 24
#define TESS_CLEAR_B 16

// Control point `i`: x, y in pixels, depth, 1, then red, green, blue, alpha. A patch's points go
// round its quad: (u, v) = (0, 0), (1, 0), (1, 1), (0, 1).
static inline void tess_vertex(unsigned i, float out[8]) {
    const unsigned patch = i / TESS_CONTROL_POINTS;
    const unsigned corner = i % TESS_CONTROL_POINTS;
    const int left16 = (int)(60u + (patch % 3) * 380u) * 16;
    const int top16 = (int)(40u + (patch / 3) * 330u) * 16;
    const unsigned h = scene_hash(i * 5u + 3u);
    const int dx16 = (int)(h % (40u * 16u));
    const int dy16 = (int)((h >> 12) % (40u * 16u));
    const int right = corner == 1 || corner == 2;
    const int bottom = corner >= 2;
    out[0] = (float)(left16 + right * 300 * 16 + (right ? -dx16 : dx16)) / 16.0f;
    out[1] = (float)(top16 + bottom * 200 * 16 + (bottom ? -dy16 : dy16)) / 16.0f;
    out[2] = (float)(128u + (patch * 97u + corner * 40u) % 700u) / 1024.0f;
    out[3] = 1.0f;
    scene_hash_colour(scene_hash(i * 3u + 17u), out + 4);
}

// The table the hull stage reads for patch `patch`: the four outer factors (edges u = 0, v = 0,
// u = 1, v = 1), the two inner ones (u, v), the bulge (the domain stage moves y by
// bulge * u (1 - u) v, in clip space, so the edge v = 1 bends) and the shade the colours are
// scaled by.
static inline void tess_patch(unsigned patch, float out[8]) {
    static const float levels[TESS_PATCHES][6] = {
        {1, 2, 4, 8, 2, 4}, {8, 4, 2, 1, 4, 2}, {2, 2, 2, 2, 8, 1},
        {4, 8, 1, 2, 1, 8}, {8, 8, 8, 8, 8, 8}, {1, 1, 1, 1, 4, 4},
    };
    for (unsigned k = 0; k < 6; ++k) {
        out[k] = levels[patch][k];
    }
    out[6] = (float)(int)(patch % 4u + 1u) * (patch & 1 ? -0.125f : 0.125f);
    out[7] = patch & 2 ? 0.75f : 1.0f;
}

// What the local stage adds to every control point in frame `frame`, in pixels.
static inline void tess_offset(unsigned frame, float out[2]) {
    out[0] = (float)(frame * 12u % 80u) + 0.25f;
    out[1] = (float)(frame * 7u % 50u);
}
