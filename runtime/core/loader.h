#pragma once

// Process-wide loader state, written by the game thread during start-up and read-only after.

#include <cstdio>
#include <memory>

#include "runtime/core/boot_image.h"

struct LoaderState {
    BootImage boot;
    u64 page_size;
    u64 exe_base;
    u32 cpu_missing_sets;
    void* isa_table;
    u8 gpu_enabled;
    u8 entered_game;
    u8 native_bindings; // bindings are used: capabilities set, version 3 on, imports not strict
    u8* stubs;          // trap stub per import
    u64 stub_size;
    u8* data_pages; // inaccessible page per data import
};

extern LoaderState loader;

// For the game's image and the loader's import pages: 1 when every byte of the range lies in a
// writable segment, 0 when one does not, -1 when the range touches none of them.
int loader_memory_writable(u64 address, u64 length);

// "ERROR: %s\n" on standard error and status 1.
[[noreturn]] void fail(const char* message);
struct FileCloser {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens an outside file (a regular file only) or fails: `missing` when it cannot be opened,
// "<what> is a folder" or "<what> is not a regular file".
OwnedFile open_or_fail(const char* path, const char* what, const char* missing);
