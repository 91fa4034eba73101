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

// The variants, by the name the argument gives: the title as above; "points", the same patches
// tessellated into points; "clamp", the tessellator clamping every factor to 2..4
// (VGT_HOS_MIN_TESS_LEVEL, VGT_HOS_MAX_TESS_LEVEL); "pow2", factors that are no powers of two,
// partitioned pow2, which rounds each up to one; "lines", the patches tessellated into lines,
// which Vulkan cannot draw from quads: the draw is refused and the frame holds the clear alone;
// "tri_lines", the same lines from the patches taken as triangles, which Vulkan cannot draw
// either.
#define TESS_PLAIN 0
#define TESS_POINTS 1
#define TESS_CLAMP 2
#define TESS_POW2 3
#define TESS_LINES 4
#define TESS_TRI_LINES 5
#define TESS_VARIANT_COUNT 6
static const char* const tess_variants[TESS_VARIANT_COUNT] = {"", "points", "clamp", "pow2",
                                                              "lines", "tri_lines"};
#define TESS_CLAMP_MIN 2.0f
#define TESS_CLAMP_MAX 4.0f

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
// The pow2 variant's factors are the pow2_levels.
static inline void tess_patch(unsigned patch, unsigned variant, float out[8]) {
    static const float levels[TESS_PATCHES][6] = {
        {1, 2, 4, 8, 2, 4}, {8, 4, 2, 1, 4, 2}, {2, 2, 2, 2, 8, 1},
        {4, 8, 1, 2, 1, 8}, {8, 8, 8, 8, 8, 8}, {1, 1, 1, 1, 4, 4},
    };
    static const float pow2_levels[TESS_PATCHES][6] = {
        {1, 3, 4, 5, 1.5f, 7}, {6, 2.5f, 2, 1.25f, 3, 2}, {3, 3, 1.5f, 2, 5, 1},
        {4, 7.5f, 1, 3.5f, 1.75f, 6}, {5, 6, 7, 8, 6, 5}, {1, 1.5f, 1, 1, 3, 4},
    };
    for (unsigned k = 0; k < 6; ++k) {
        out[k] = variant == TESS_POW2 ? pow2_levels[patch][k] : levels[patch][k];
    }
    out[6] = (float)(int)(patch % 4u + 1u) * (patch & 1 ? -0.125f : 0.125f);
    out[7] = patch & 2 ? 0.75f : 1.0f;
}

// The factors of patch `patch` as the tessellator draws them in `variant`, for a program that
// partitions them equally and clamps nothing: clamped to 2..4, or rounded up to a power of two.
static inline void tess_drawn_patch(unsigned patch, unsigned variant, float out[8]) {
    tess_patch(patch, variant, out);
    for (unsigned k = 0; k < 6; ++k) {
        if (variant == TESS_CLAMP) {
            out[k] = out[k] < TESS_CLAMP_MIN   ? TESS_CLAMP_MIN
                     : out[k] > TESS_CLAMP_MAX ? TESS_CLAMP_MAX
                                               : out[k];
        } else if (variant == TESS_POW2) {
            float level = 1.0f;
            while (level < out[k]) {
                level *= 2.0f;
            }
            out[k] = level;
        }
    }
}

// What the local stage adds to every control point in frame `frame`, in pixels.
static inline void tess_offset(unsigned frame, float out[2]) {
    out[0] = (float)(frame * 12u % 80u) + 0.25f;
    out[1] = (float)(frame * 7u % 50u);
}
