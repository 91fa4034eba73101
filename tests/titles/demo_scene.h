#pragma once

#include "scene_hash.h"

// The frame of the demo_scene title, shared by the title and the plain Vulkan program that draws
// the same frames: meshes, textures, the draws of a frame with their constants, and the
// animation table a compute dispatch writes each frame.
//
// Every position is a multiple of 1/16 pixel below 2048, offset by multiples of 1/16 pixel, and
// the viewport maps 0..2048 onto clip space by a power of two: both programs hand the rasterizer
// the same exact coordinates. Texture coordinates follow the mesh 1:1 in pixels (divided by 256)
// and sit 1/32 pixel off the 1/16 grid, so no sample falls on a texel boundary. Alphas are k/255.

#define DEMO_WIDTH 1280
#define DEMO_HEIGHT 720
#define DEMO_DRAWS 500
#define DEMO_PREPASS_DRAWS 24 // draws 0..23 are also drawn first into depth only
#define DEMO_BLENDED_FROM 400 // draws 400..499 are alpha-blended
#define DEMO_MESHES 4
#define DEMO_CLEAR_MESH DEMO_MESHES // two triangles over the whole frame, at depth 1
#define DEMO_TEXTURES 4
#define DEMO_CLEAR_TEXTURE DEMO_TEXTURES // 64 x 64 black texels
#define DEMO_ANIMATION_SLOTS 64          // written by the compute dispatch
#define DEMO_STILL_SLOT 64               // stays zero, for the clear
#define DEMO_GRID_COLUMNS 10
#define DEMO_GRID_ROWS 5
#define DEMO_VERTICES ((DEMO_GRID_COLUMNS + 1) * (DEMO_GRID_ROWS + 1))
#define DEMO_INDICES (DEMO_GRID_COLUMNS * DEMO_GRID_ROWS * 6) // 100 triangles
#define DEMO_CLEAR_INDICES 6

// Vertex `i` of mesh `mesh`: x, y in pixels and u, v.
static inline void demo_vertex(unsigned mesh, unsigned i, float out[4]) {
    int x16 = 0;
    int y16 = 0;
    if (mesh == DEMO_CLEAR_MESH) {
        x16 = (i & 1) ? DEMO_WIDTH * 16 : 0;
        y16 = (i & 2) ? DEMO_HEIGHT * 16 : 0;
    } else {
        static const int cell_x16[DEMO_MESHES] = {80, 112, 144, 176};
        static const int cell_y16[DEMO_MESHES] = {96, 128, 160, 192};
        const int column = (int)(i % (DEMO_GRID_COLUMNS + 1));
        const int row = (int)(i / (DEMO_GRID_COLUMNS + 1));
        x16 = column * cell_x16[mesh];
        y16 = row * cell_y16[mesh];
        if (column > 0 && column < DEMO_GRID_COLUMNS && row > 0 && row < DEMO_GRID_ROWS) {
            const unsigned h = scene_hash(mesh * 131u + i);
            x16 += (int)(h % 9u) - 4;
            y16 += (int)((h >> 8) % 9u) - 4;
        }
    }
    out[0] = (float)x16 / 16.0f;
    out[1] = (float)y16 / 16.0f;
    out[2] = ((float)x16 / 16.0f + 1.0f / 32.0f) / 256.0f;
    out[3] = ((float)y16 / 16.0f + 1.0f / 32.0f) / 256.0f;
}

// Index `i` of mesh `mesh`: two triangles a grid cell, alternating their diagonal.
static inline unsigned short demo_index(unsigned mesh, unsigned i) {
    if (mesh == DEMO_CLEAR_MESH) {
        static const unsigned short quad[6] = {0, 1, 2, 2, 1, 3};
        return quad[i];
    }
    const unsigned cell = i / 6;
    const unsigned column = cell % DEMO_GRID_COLUMNS;
    const unsigned row = cell / DEMO_GRID_COLUMNS;
    const unsigned a = row * (DEMO_GRID_COLUMNS + 1) + column;
    const unsigned b = a + 1;
    const unsigned c = a + DEMO_GRID_COLUMNS + 1;
    const unsigned d = c + 1;
    const unsigned short even[6] = {(unsigned short)a, (unsigned short)b, (unsigned short)c,
                                    (unsigned short)c, (unsigned short)b, (unsigned short)d};
    const unsigned short odd[6] = {(unsigned short)a, (unsigned short)b, (unsigned short)d,
                                   (unsigned short)a, (unsigned short)d, (unsigned short)c};
    return (cell & 1) ? odd[i % 6] : even[i % 6];
}

// Textures are square: 64, 128, 256 and 128 texels, then the clear's 64.
static inline unsigned demo_texture_size(unsigned texture) {
    static const unsigned sizes[DEMO_TEXTURES + 1] = {64, 128, 256, 128, 64};
    return sizes[texture];
}

// Texel (x, y) of a texture as bytes R, G, B, A in a little-endian word.
static inline unsigned demo_texel(unsigned texture, unsigned x, unsigned y) {
    if (texture == DEMO_CLEAR_TEXTURE) {
        return 0xFF000000u;
    }
    static const unsigned alphas[DEMO_TEXTURES] = {255, 255, 160, 96};
    const unsigned r = (x * 4 + y + texture * 60) & 0xFF;
    const unsigned g = (y * 3 + (x ^ y) + texture * 20) & 0xFF;
    const unsigned b = (scene_hash(texture << 16 | (x / 8) << 8 | (y / 8)) & 0x7F) + 64;
    return r | g << 8 | b << 16 | alphas[texture] << 24;
}

static inline unsigned demo_draw_mesh(unsigned draw) {
    return draw % DEMO_MESHES;
}

static inline unsigned demo_draw_texture(unsigned draw) {
    return draw >= DEMO_BLENDED_FROM ? 2 + (draw & 1) : draw % DEMO_TEXTURES;
}

// The constants of draw `draw` in frame `frame`: offset x and y in pixels, depth, and the
// animation slot (an integer in the last word).
struct DemoConstants {
    float offset_x;
    float offset_y;
    float depth;
    unsigned slot;
};

static inline struct DemoConstants demo_constants(unsigned frame, unsigned draw) {
    struct DemoConstants c;
    const unsigned x16 =
        (scene_hash(draw * 2u + 1u) + frame * (16u + (draw % 7u) * 5u)) % (1240u * 16u);
    const unsigned y16 =
        (scene_hash(draw * 2u + 2u) + frame * (8u + (draw % 5u) * 3u)) % (700u * 16u);
    c.offset_x = (float)x16 / 16.0f - 40.0f;
    c.offset_y = (float)y16 / 16.0f - 30.0f;
    c.depth = (float)(64u + draw * 389u % 900u) / 1024.0f;
    c.slot = draw % DEMO_ANIMATION_SLOTS;
    return c;
}

static inline struct DemoConstants demo_clear_constants(void) {
    struct DemoConstants c = {0.0f, 0.0f, 1.0f, DEMO_STILL_SLOT};
    return c;
}

// Animation slot `k` after the dispatch of frame `frame`: x in whole pixels, y in 1/16 pixels.
static inline void demo_animation(unsigned frame, unsigned k, float out[2]) {
    const unsigned t = k * 7u + frame * 3u;
    out[0] = (float)((int)(t & 15u) - 8);
    out[1] = (float)((int)((t >> 2) & 7u) - 4) / 16.0f;
}
