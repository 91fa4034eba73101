#pragma once

// Memory a title hands to calls that must stop short of it. Include after title.h.

static char* edge;      // the end of a readable and writable page; the page behind it is reserved
static char* read_only; // a page the game may read but not write

static void ready(int ok, int step) {
    if (!ok) {
        exit(200 + step);
    }
}

// Steps 1 to 3 of a title's set-up.
static void map_unreachable_memory(void) {
    // 32 KiB reserved, the first half mapped: its end is an edge the game cannot read past.
    void* range = 0;
    ready(sceKernelReserveVirtualRange(&range, 0x8000, 0, 0) == 0, 1);
    ready(sceKernelMapFlexibleMemory(&range, 0x4000, 3, 0x10) == 0, 2);
    edge = (char*)range + 0x4000;
    void* readable = 0;
    ready(sceKernelMapFlexibleMemory(&readable, 0x4000, 1, 0) == 0, 3);
    read_only = readable;
}
