/*
 * Lays out the record passed to sceAvPlayerInit, with the allocator callbacks embedded at its
 * start.
 */
#pragma once

// The movie player's initialisation records, as titles hand them over.

struct MemAllocator {
    void* user;
    void* (*alloc)(void* user, unsigned alignment, unsigned size);
    void (*free)(void* user, void* memory);
    void* (*alloc_texture)(void* user, unsigned alignment, unsigned size);
    void (*free_texture)(void* user, void* memory);
};

struct InitData {
    struct MemAllocator memory;
    void* files[5];
    void* event_user;
    void (*event)(void* user, unsigned id, int source_id, void* data);
    unsigned log_level;
    unsigned priority;
    int video_buffer_count;
    _Bool auto_play;
    // Fills bytes 109 to 111, so that language starts on its 8-byte boundary at offset 112.
    unsigned char reserved[3];
    const char* language;
};
