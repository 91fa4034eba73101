#pragma once

// The integer hash the scene titles and their Vulkan twins derive their meshes, colours and
// offsets from, and the colour a hash gives.

static inline unsigned scene_hash(unsigned value) {
    value ^= value >> 16;
    value *= 0x7FEB352Du;
    value ^= value >> 15;
    value *= 0x846CA68Bu;
    value ^= value >> 16;
    return value;
}

// Red, green and blue k/255 from the low three bytes of `hash`, alpha 1.
static inline void scene_hash_colour(unsigned hash, float out[4]) {
    out[0] = (float)(hash & 0xFF) / 255.0f;
    out[1] = (float)((hash >> 8) & 0xFF) / 255.0f;
    out[2] = (float)((hash >> 16) & 0xFF) / 255.0f;
    out[3] = 1.0f;
}
