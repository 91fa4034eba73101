#pragma once

// The in-game overlay: a process-wide module of free functions over namespace-scope state.
// Input arrives on the main thread, drawing on the present path, both under one mutex.

#include <string>
#include <vector>

#include "common/types.h"
#include "gpu/shim/velmoraport_png.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

union SDL_Event;
struct SDL_Window;

namespace Vulkan {
class Instance;
}

namespace VelmoraOverlay {

void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count);
// Frees the overlay's Vulkan objects before the device goes; the overlay is inert afterwards
// until the next Init. The device must be idle.
void Shutdown();
// True when the overlay consumed the event; the window then skips it.
bool HandleEvent(const SDL_Event& event);
void UpdateTextInput(SDL_Window* window);
bool CapturesInput();
bool Visible();
void ShowNotice(const std::string& text, int duration_ms);
// F9: the next engine frame rate with its notice; 0 when the game has no frame-rate patch.
int CycleEngineFps();
void SetLoading(bool on, u32 done, u32 total);
void SetBackgroundLoading(u32 done, u32 total);
void ConfirmRestart();
// Records the overlay into cmdbuf over the view (colour-attachment layout) when visible.
void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent);

void SetOpen(bool open);

// The game's choice list: opened on the runtime's thread, answered by keys and pad. PollChoice
// is -1 while it is open (and before the first), the chosen index, or -2 after a cancel.
void BeginChoice(const std::string& title, const std::vector<std::string>& items,
                 std::vector<VelmoraPng::Image> pictures, int initial);
int PollChoice();
// Mirrors the window's text-input dialog.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);

// What the overlay shows, read without drawing.
struct Snapshot {
    bool initialized = false;
    bool menu_open = false;
    bool trophy_view = false;
    bool loading = false;
    u32 loading_done = 0;
    u32 loading_total = 0;
    u32 background_done = 0;
    u32 background_total = 0;
    std::string notice;    // the latest notice, shown or expired
    s64 notice_until = 0;  // steady-clock milliseconds
    bool fonts_pending = false; // the CJK glyphs are still being merged into the font
};
Snapshot CurrentSnapshot();

// Our key indices into ImGui's key state (its navigation map points at them).
enum class Key : int {
    Unmapped,
    Backspace,
    Tab,
    Enter,
    Escape,
    Space,
    E,
    Q,
    Delete,
    Home,
    PageUp,
    End,
    PageDown,
    RightArrow,
    LeftArrow,
    DownArrow,
    UpArrow,
    KeypadEnter,
    LeftCtrl,
    LeftShift,
    LeftAlt,
    RightCtrl,
    RightShift,
    RightAlt,
    GamepadFaceDown,
    GamepadFaceRight,
    GamepadFaceLeft,
    GamepadFaceUp,
    GamepadBack,
    GamepadStart,
    GamepadL1,
    GamepadR1,
    GamepadDpadUp,
    GamepadDpadDown,
    GamepadDpadLeft,
    GamepadDpadRight,
    Count,
};
Key KeyFromSdl(u32 sdl_key);
Key KeyFromGamepad(u8 button);
float PixelDensity(u32 window_id);

// Steady-clock nanoseconds; tests put a clock of their own in its place.
using Clock = s64 (*)();
void SetClock(Clock clock);

} // namespace VelmoraOverlay
