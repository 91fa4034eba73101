#pragma once

// State the overlay's parts share: the menu, the choice list and text entry, the trophy list and
// toasts draw from here. Guards as noted; "imgui" means only under imgui_mutex.

#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"

union SDL_Event;

namespace VelmoraOverlay {

class Renderer;

extern std::mutex imgui_mutex;
extern std::mutex toast_mutex;

extern std::atomic<bool> menu_open;
extern std::atomic<bool> choice_active;
extern std::atomic<bool> choice_retiring;
extern std::atomic<bool> text_entry_active;
extern std::atomic<bool> trophy_view;
extern std::atomic<bool> trophy_ready;
extern std::atomic<bool> toast_active;

extern float base_scale;        // imgui
extern bool dirty;              // imgui
extern s32 requested_tab;       // imgui
extern const char* footer_help; // imgui
extern float trophy_scroll;     // imgui
extern u32 trophy_filter;       // imgui
extern float frame_ms_avg;      // present path

// The ImGui renderer; its textures are made and retired under imgui_mutex.
Renderer& OverlayRenderer();
s64 NowNs();

// The corner text of the chosen items.
std::string OverlayText();

// Parts drawn and fed elsewhere; absent until they are linked in.
bool HandleChoiceEvent(const SDL_Event& event) __attribute__((weak));
void UpdateChoiceTextures() __attribute__((weak));
void UpdateToastTextures() __attribute__((weak));
void Menu() __attribute__((weak));
void TextEntryBox() __attribute__((weak));
void ChoiceList() __attribute__((weak));
void TrophyList() __attribute__((weak));
void ToastBox() __attribute__((weak));

} // namespace VelmoraOverlay
