#pragma once

// State the overlay's parts share: the menu, the choice list and text entry, the trophy list and
// toasts draw from here. Guards as noted; "imgui" means only under imgui_mutex.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "gpu/shim/overlay/velmoraport_png.h"

union SDL_Event;
struct ImGuiIO;

namespace VelmoraOverlay {

class Renderer;
struct Texture;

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
extern bool menu_placement_due; // imgui
extern const char* footer_help; // imgui
extern float trophy_scroll;     // imgui
extern u32 trophy_filter;       // imgui
extern float frame_ms_avg;      // present path

extern std::string text_entry_prompt;                  // imgui
extern std::string text_entry_text;                    // imgui
extern std::atomic<s32> choice_result;
extern std::string choice_title;                       // imgui
extern std::vector<std::string> choice_items;          // imgui
extern s32 choice_index;                               // imgui
extern std::vector<VelmoraPng::Image> choice_pictures; // imgui
extern std::vector<Texture*> choice_textures;          // null for an item without picture; imgui
extern std::vector<Texture*> choice_retired;           // waiting for the renderer; imgui

// Before ImGui's frame starts: the key, button and pointer changes that the frame takes, and the
// pad's navigation. imgui
void FeedInput(ImGuiIO& io);

// The ImGui renderer; its textures are made and retired under imgui_mutex.
Renderer& OverlayRenderer();
s64 NowNs();

// The corner text of the chosen items.
std::string OverlayText();
// The settings menu, drawn while it is open.
void Menu();

// The choice list: its events while it is open, its textures before each drawn frame.
bool HandleChoiceEvent(const SDL_Event& event);
void RetireChoiceTextures();
void UpdateChoiceTextures();
void TextEntryBox();
void ChoiceList();

// Trophy and toast textures before each drawn frame; the trophy list and the toasts.
void UpdateToastTextures();
void TrophyList();
void ToastBox();

} // namespace VelmoraOverlay
