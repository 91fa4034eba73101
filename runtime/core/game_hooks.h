#pragma once

// Changes to the game's own code, each found by byte signature: the text-parser bounds guard,
// the red-orb multiplier, the cheats, the engine frame rate, the health watch, the damage and
// pickup multipliers, the quick-time prompts and the pause-menu exit.

#include "common/types.h"
#include "runtime/core/boot_image.h"

// The loaded image as the hooks see it: its base, size and segments.
struct HookImage {
    u8* base;
    u64 size;
    const BootSegment* segments;
    u64 segment_count;
};

void install_text_parser_guard(const HookImage& image);
void install_orb_multiplier(const HookImage& image);
void install_cheats(const HookImage& image);
void find_engine_fps(const HookImage& image);
void install_actor_watch(const HookImage& image);
void install_stat_multipliers(const HookImage& image);
// 1 when the stick-prompt hooks are in.
int install_qte_hooks(const HookImage& image);
void install_auto_qte_hooks(const HookImage& image, int stick_prompts);
// `app0` is the game's host folder, `menu_file` the replacement menu resource.
void install_menu_exit(const HookImage& image, const char* app0, const char* menu_file);

// Hands the frame-rate globals found by find_engine_fps to the GPU library.
void publish_engine_fps();

extern "C" [[noreturn]] void menu_quit();
