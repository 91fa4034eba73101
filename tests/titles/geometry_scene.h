#pragma once

#include "scene_hash.h"

// The frames of the geometry_scene title, shared by the title and the plain Vulkan program that
// draws the same frames: triangles whose vertices move a little each frame, each drawn twice by a
// geometry shader, once as it came and once moved, depth-tested, over a cleared frame.
//
// Positions are multiples of 1/16 pixel below 2048 and the viewport maps 0..2048 pixels onto
// clip space by a power of two; the moved copy's offsets and depth are exact in binary: both
// programs hand the rasterizer the same exact coordinates. Colours are k/255.

#define GEO_TRIANGLES 12
#define GEO_VERTICES (GEO_TRIANGLES * 3)
// Two triangles for each one drawn; the moved copy is x + 1/8 (128 pixels) and y + 1/16
// (64 pixels) in clip space, at depth 1 - z, with red and blue exchanged.
#define GEO_OUTPUT_VERTICES 6

// The variants, by the name the argument gives: the title as above, and "instanced", whose
// geometry shader runs twice over each triangle (VGT_GS_INSTANCE_CNT 2), the first instance
// emitting it as it came, the second its moved copy.
#define GEO_PLAIN 0
#define GEO_INSTANCED 1
#define GEO_VARIANT_COUNT 2
static const char* const geo_variants[GEO_VARIANT_COUNT] = {"", "instanced"};

// The clear: colour k/255 and depth 1.
#define GEO_CLEAR_R 20
#define GEO_CLEAR_G 36
#define GEO_CLEAR_B 60

// Vertex `i`: x, y in pixels, depth, 1, then red, green, blue, alpha.
static inline void geo_vertex(unsigned i, float out[8]) {
    const unsigned triangle = i / 3;
    const unsigned corner = i % 3;
    const unsigned h = scene_hash(triangle * 7u + 1u);
    // The triangle's first corner, then two more up to 300 pixels away.
    int x16 = (int)(h % (1000u * 16u));
    int y16 = (int)((h >> 12) % (560u * 16u));
    if (corner != 0) {
        const unsigned c = scene_hash(i * 13u + 5u);
        x16 += (corner == 1 ? 1 : -1) * (int)(c % (300u * 16u)) + (corner == 1 ? 0 : 150 * 16);
        y16 += (int)((c >> 12) % (160u * 16u)) + 140 * 16;
    }
    out[0] = (float)x16 / 16.0f;
    out[1] = (float)y16 / 16.0f;
    out[2] = (float)(96u + triangle * 61u % 800u) / 1024.0f;
    out[3] = 1.0f;
    scene_hash_colour(scene_hash(i * 3u + 11u), out + 4);
}

// What the export stage adds to every vertex in frame `frame`, in pixels.
static inline void geo_offset(unsigned frame, float out[2]) {
    out[0] = (float)(frame * 24u % 200u);
    out[1] = (float)(frame * 9u % 90u) + 0.5f;
}
