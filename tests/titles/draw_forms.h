#pragma once

#include "scene_hash.h"

// The frame of the draw_forms title, shared by the title and the plain Vulkan program that draws
// the same frame: one cell of the 1280 x 720 frame per draw or dispatch form, each holding the
// bars its draws name, over a cleared frame. Every form reads its vertices, indices and argument
// records from the same arrays here, so a form that reads the wrong record, index or vertex
// draws a decoy bar of another place, or none.
//
// Vertices are in clip space, multiples of 1/1024 (one pixel of the viewport that maps 0..2048
// pixels onto clip space); each instance moves its bar 32 pixels right. Colours are k/255.

#define DF_WIDTH 1280
#define DF_HEIGHT 720
#define DF_CLEAR_R 24
#define DF_CLEAR_G 28
#define DF_CLEAR_B 40

// The forms in the order the title draws them, each with the name it reports.
#define DF_FORMS(X)                                                                           \
    X(INDEX_2, "DRAW_INDEX_2")                                                                \
    X(INDEX_AUTO, "DRAW_INDEX_AUTO")                                                          \
    X(INDEX_OFFSET_2, "DRAW_INDEX_OFFSET_2")                                                  \
    X(INDIRECT, "DRAW_INDIRECT")                                                              \
    X(INDEX_INDIRECT, "DRAW_INDEX_INDIRECT")                                                  \
    X(INDIRECT_MULTI, "DRAW_INDIRECT_MULTI")                                                  \
    X(INDEX_INDIRECT_MULTI, "DRAW_INDEX_INDIRECT_MULTI")                                      \
    X(COUNT_BELOW, "DRAW_INDEX_INDIRECT_COUNT_MULTI, count below the maximum")                \
    X(COUNT_EQUAL, "DRAW_INDEX_INDIRECT_COUNT_MULTI, count equal to the maximum")             \
    X(COUNT_ABOVE, "DRAW_INDEX_INDIRECT_COUNT_MULTI, count above the maximum")                \
    X(DISPATCH_DIRECT, "DISPATCH_DIRECT")                                                     \
    X(DISPATCH_INDIRECT, "DISPATCH_INDIRECT")

#define DF_ENUM(id, name) DF_##id,
enum { DF_FORMS(DF_ENUM) DF_FORM_COUNT };
#undef DF_ENUM
#define DF_NAME(id, name) name,
static const char* const df_form_names[DF_FORM_COUNT] = {DF_FORMS(DF_NAME)};
#undef DF_NAME

// Cells of 320 x 180 pixels, four to a row; in a cell, bar k of 24 x 40 pixels at (16, 12 + 56k).
#define DF_CELL_WIDTH 320
#define DF_CELL_HEIGHT 180
#define DF_BARS 3 // per form
#define DF_SLOTS (DF_FORM_COUNT * DF_BARS)
#define DF_VERTICES (DF_SLOTS * 6) // a bar is two triangles
#define DF_INSTANCE_SHIFT (32.0f / 1024.0f)

// The vertex slot of bar k of a form: its first vertex is 6 times this.
static inline unsigned df_slot(unsigned form, unsigned k) {
    return form * DF_BARS + k;
}

// Vertex `i`: x, y, depth, 1 in clip space, then red, green, blue, alpha.
static inline void df_vertex(unsigned i, float out[8]) {
    static const unsigned corner_x[6] = {0, 1, 0, 1, 1, 0};
    static const unsigned corner_y[6] = {0, 0, 1, 0, 1, 1};
    const unsigned slot = i / 6;
    const unsigned corner = i % 6;
    const unsigned form = slot / DF_BARS;
    const unsigned k = slot % DF_BARS;
    const unsigned x = form % 4 * DF_CELL_WIDTH + 16 + corner_x[corner] * 24;
    const unsigned y = form / 4 * DF_CELL_HEIGHT + 12 + 56 * k + corner_y[corner] * 40;
    out[0] = (float)x / 1024.0f - 1.0f;
    out[1] = (float)y / 1024.0f - 1.0f;
    out[2] = 0.5f;
    out[3] = 1.0f;
    scene_hash_colour(scene_hash(slot * 5u + 3u), out + 4);
}

// The vertex offset the indexed indirect records of bar k of a form add to their indices.
static inline unsigned df_vertex_offset(unsigned form, unsigned k) {
    return form < DF_INDEX_INDIRECT ? 0 : 6 * k + 3;
}

// 16-bit indices: six of padding, then six for each bar of each form (its region), naming the
// bar's vertices less the bar's vertex offset.
#define DF_INDEX_COUNT (6 + DF_SLOTS * 6)
static inline unsigned df_region(unsigned form, unsigned k) {
    return 6 + df_slot(form, k) * 6;
}
static inline unsigned short df_index(unsigned i) {
    if (i < 6) {
        return (unsigned short)i;
    }
    const unsigned slot = (i - 6) / 6;
    const unsigned form = slot / DF_BARS;
    const unsigned k = slot % DF_BARS;
    return (unsigned short)(slot * 6 + (i - 6) % 6 - df_vertex_offset(form, k));
}

// The instances of the direct draws (NUM_INSTANCES); the dispatches' draws have one.
#define DF_DIRECT_INSTANCES 2

// Argument records, dword offsets into df_arguments: {vertex count, instances, first vertex,
// first instance} (16 bytes) for the non-indexed draws, {index count, instances, first index,
// vertex offset, first instance} (20 bytes) for the indexed ones, {x, y, z} groups for the
// dispatch. The counted forms share three records of which the maximum count takes two; the
// third draws a decoy bar if it is taken.
#define DF_ARGS_INDIRECT 0
#define DF_ARGS_INDEX_INDIRECT 4
#define DF_ARGS_INDIRECT_MULTI 9
#define DF_ARGS_INDEX_INDIRECT_MULTI 17
#define DF_ARGS_COUNT_BELOW 27
#define DF_ARGS_COUNT_EQUAL 42
#define DF_ARGS_COUNT_ABOVE 57
#define DF_ARGS_DISPATCH 72
#define DF_ARGS_DWORDS 76
#define DF_COUNT_MAX 2
static const unsigned df_count_values[3] = {1, 2, 3}; // below, equal to and above the maximum
#define DF_DISPATCH_GROUPS 2                           // both dispatches; the third bar is a decoy

// Fills the records above.
static inline void df_arguments(unsigned* out) {
    for (unsigned i = 0; i < DF_ARGS_DWORDS; ++i) {
        out[i] = 0;
    }
    unsigned* at = out + DF_ARGS_INDIRECT;
    at[0] = 6, at[1] = 2, at[2] = df_slot(DF_INDIRECT, 0) * 6, at[3] = 3;
    at = out + DF_ARGS_INDEX_INDIRECT;
    at[0] = 6, at[1] = 2, at[2] = df_region(DF_INDEX_INDIRECT, 0);
    at[3] = df_vertex_offset(DF_INDEX_INDIRECT, 0), at[4] = 3;
    for (unsigned k = 0; k < 2; ++k) {
        at = out + DF_ARGS_INDIRECT_MULTI + 4 * k;
        at[0] = 6, at[1] = 2 + k, at[2] = df_slot(DF_INDIRECT_MULTI, k) * 6, at[3] = 1 + k;
        at = out + DF_ARGS_INDEX_INDIRECT_MULTI + 5 * k;
        at[0] = 6, at[1] = 3 - k, at[2] = df_region(DF_INDEX_INDIRECT_MULTI, k);
        at[3] = df_vertex_offset(DF_INDEX_INDIRECT_MULTI, k), at[4] = 2 * k + 1;
    }
    for (unsigned form = DF_COUNT_BELOW; form <= DF_COUNT_ABOVE; ++form) {
        for (unsigned k = 0; k < DF_BARS; ++k) {
            at = out + DF_ARGS_COUNT_BELOW + 15 * (form - DF_COUNT_BELOW) + 5 * k;
            at[0] = 6, at[1] = 2, at[2] = df_region(form, k);
            at[3] = df_vertex_offset(form, k), at[4] = k + 1;
        }
    }
    at = out + DF_ARGS_DISPATCH;
    at[0] = DF_DISPATCH_GROUPS, at[1] = 1, at[2] = 1;
}
