#pragma once

// Start-up of the runtime program: the command line, tool modes and the road from the boot
// image to the game's entry point.

#include <cstddef>

#include "common/types.h"

constexpr int max_mounts = 8;

struct Options {
    const char* boot_path;
    bool cpu_only;
    bool strict_imports;
    bool check_imports;
    bool no_game_hooks;
    const char* content_profile;
    const char* app0;
    const char* user;
    const char* dlc_dir;
    const char* patches;
    const char* isa_rewrite;
    const char* pause_menu;
    const char* mounts[max_mounts];
    int mount_count;
    unsigned long timeout;
};

// Runs the game thread and hands the main thread to the GPU library.
int runtime_main(int argc, char** argv);
// The whole start-up; returns only for tool modes and reported failures.
int probe_main(int argc, char** argv);
// Reads argv[1] and the options after it; prints the reason and returns false on a bad line.
bool parse_options(int argc, char** argv, Options* options);
void print_usage(const char* argv0);
// One value of a param.sfo file: 1 found, 0 not.
int sfo_value(const char* path, const char* key, char* text, std::size_t text_size, u32* integer);

// What the GPU library is told of the game from its param.sfo; what is missing keeps its preset.
struct GameParams {
    char title[128] = "VelmoraPort";
    char serial[16] = "UNKNOWN";
    char version[16] = "";
    u32 attributes = 0;
};
GameParams read_game_params(const char* sfo_path);

extern "C" {
void enter_on_stack(void* entry, void* params, void (*exit_callback)(), void* stack_top);
[[noreturn]] void runtime_restart();
}
