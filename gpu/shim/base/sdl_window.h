#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"

struct SDL_Surface;
struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr;
    f32 render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

// The game's only window, on the process's main thread. It never renders.
class WindowSDL {
public:
    WindowSDL(int width, int height, const char* title);
    ~WindowSDL();
    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    // One pass of the event loop (main thread); false once quit or close was requested, the
    // window was lost or a terminating signal came.
    bool PollEvents();
    // Once PollEvents answered false: logs why the window closed and answers the process's exit
    // status.
    int EndStatus() const;
    // 0 windowed, 1 borderless, 2 exclusive fullscreen (main thread).
    void ApplyDisplayMode(int mode);

    // Text entry for the game's on-screen keyboard; any thread.
    void BeginTextInput(const std::string& initial, const std::string& prompt);
    // 0 editing, 1 accepted, 2 cancelled.
    int PollTextInput(std::string& out);

    bool IsMinimized() const;
    int GetWidth() const {
        return width.load();
    }
    int GetHeight() const {
        return height.load();
    }
    SDL_Window* GetSDLWindow() const {
        return window;
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }

private:
    void UpdateTextTitle();
    void StoreDrawableSize(bool only_positive);
    bool HandleTextEvent(const SDL_Event& event);

    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> running{true};
    std::atomic<bool> minimized{false};
    std::mutex mutex; // guards the text-entry fields up to prompt
    bool text_pending = false;
    bool text_active = false;
    s32 applied_display_mode = -1;
    bool relative_mouse = false;
    bool cursor_shown = true;
    s32 text_result = 0;
    std::string text;
    std::string prompt;
    std::string title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info{};
};

// The runtime's mouse-pause key.
void ToggleMousePause();

// Ends the process in order with the status; it does not return. Set once before the window
// exists: a display that goes away ends the process from whichever thread meets the loss, since
// nothing may return into the window system then.
using WindowEndHandler = void (*)(int status);
void SetWindowEndHandler(WindowEndHandler handler);
// The game window's surface is lost to the window system (any thread): the window closes.
void NoteWindowLost();

// What the overlay takes of the window's input. The overlay registers it once, before the window
// exists; without it the window keeps every event.
struct WindowInputHooks {
    bool (*handle_event)(const SDL_Event& event);
    void (*update_text_input)(SDL_Window* window);
    bool (*captures_input)();
    void (*set_text_entry)(bool active, const std::string& prompt, const std::string& text);
};
void SetWindowInputHooks(const WindowInputHooks* hooks);

// The window icon named by VELMORA_WINDOW_ICON, read only from a regular file (a FIFO would block
// the start) of at most 16 MiB; null when it cannot be read or is no BMP picture.
SDL_Surface* LoadWindowIcon(const char* path);

} // namespace Frontend

// The refresh rate that video output paces vblanks to: the display's, at least 60.
int VelmoraDisplayRefreshHz();

// The game window, null until the main thread has created it; never reset.
__attribute__((visibility("default"))) extern Frontend::WindowSDL* g_window;
