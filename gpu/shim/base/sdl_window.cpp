/*
 * Creates the game's SDL window, pumps its events once per PollEvents call and decides when the
 * game ends. A quit or close event, the loss of the X window and a terminating signal each leave a
 * flag that makes PollEvents answer false, and EndStatus turns the flags into an exit status.
 * Apart from window-manager messages, events go first to text entry, then to the registered input
 * hooks and last to the window itself. Text entry is requested through fields under the mutex,
 * while the SDL calls it needs are made from PollEvents.
 */
#include "gpu/shim/base/sdl_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/regular_file.h"
#include "common/switches.h"
#include "gpu/shim/base/settings.h"

Frontend::WindowSDL* g_window = nullptr;

namespace Frontend {

namespace {

// Flipped by ToggleMousePause and cleared by a click that reaches the window; while set,
// PollEvents releases the mouse and shows the cursor.
std::atomic<bool> mouse_paused{false};
const WindowInputHooks* input_hooks = nullptr;
WindowEndHandler end_handler = nullptr;

// The game's X window, and whether the window system took it away.
std::atomic<unsigned long> x_window{0};
std::atomic<bool> window_lost{false};

// The first terminating signal and its sender, stored by the signal handler.
std::atomic<int> end_signal{0};
std::atomic<int> end_sender{0};
std::atomic<int> end_user{0};
std::atomic<int> end_code{0};

void OnTerminatingSignal(int signal, siginfo_t* info, void*) {
    // A second one while the first's orderly end is still on its way ends at once.
    if (const int first = end_signal.load(); first != 0) {
        // _exit skips the atexit handlers, which must not run inside a signal handler. SIGTERM
        // (15) followed by SIGINT ends with 143, the status of the first.
        _exit(128 + first);
    }
    // The sender's details go in first and end_signal last, so whoever sees a nonzero end_signal
    // finds the details already filled in.
    end_sender.store(static_cast<int>(info->si_pid));
    end_user.store(static_cast<int>(info->si_uid));
    end_code.store(info->si_code);
    end_signal.store(signal);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_sigaction = OnTerminatingSignal;
    // SA_SIGINFO is what supplies the sender's details; SA_RESTART lets restartable system calls
    // resume, so the end comes through PollEvents and not through a failed call.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Xlib, as SDL loaded it: its handlers are the process's, and its default ones call exit(),
// whose handlers then wait for threads stuck in the window system.
using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);
using XIoErrorHandlerFn = int (*)(Display*);
// Both stay null when Xlib or the symbol is not found, so the handlers check them before use.
int (*x_get_error_text)(Display*, int, char*, int) = nullptr;
char* (*x_display_string)(Display*) = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
    char text[128] = "?";
    if (x_get_error_text != nullptr) {
        x_get_error_text(display, error->error_code, text, sizeof(text));
    }
    // Only a bad-window or bad-drawable error on the game window itself counts as its loss; the
    // same error on another resource is just logged. An x_window of 0 means no window is known
    // yet.
    const unsigned long ours = x_window.load();
    const bool lost = ours != 0 && error->resourceid == ours &&
                      (error->error_code == BadWindow || error->error_code == BadDrawable);
    LOG_ERROR(Frontend, "X error {} (request {}.{}) on resource {:#x}{}", text,
              static_cast<u32>(error->request_code), static_cast<u32>(error->minor_code),
              error->resourceid, lost ? ": the game window is gone" : "");
    if (lost) {
        window_lost.store(true);
    }
    return 0;
}

// Xlib ends the process itself if this handler returns, so it must not. The _exit covers both a
// missing end handler and one that comes back, with the same status 0 that EndStatus gives for a
// lost window.
[[noreturn]] int OnXIoError(Display* display) {
    const char* name = x_display_string != nullptr ? x_display_string(display) : nullptr;
    LOG_ERROR(Frontend, "The X display {} is gone: the game window closes",
              name != nullptr ? name : "");
    if (end_handler != nullptr) {
        end_handler(0);
    }
    _exit(0);
}

void InstallXHandlers() {
    // RTLD_NOLOAD asks first for the copy that is already in the process, as the error handlers
    // belong to that copy. The handle is not closed, so the pointers taken from it stay valid.
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr) {
        xlib = dlopen("libX11.so.6", RTLD_LAZY);
    }
    if (xlib == nullptr) {
        LOG_WARNING(Frontend, "Xlib not found: X errors keep Xlib's own handling");
        return;
    }
    const auto set_error = reinterpret_cast<XErrorHandlerFn (*)(XErrorHandlerFn)>(
        dlsym(xlib, "XSetErrorHandler"));
    const auto set_io_error = reinterpret_cast<XIoErrorHandlerFn (*)(XIoErrorHandlerFn)>(
        dlsym(xlib, "XSetIOErrorHandler"));
    // The text functions are bound before the handlers are set, since a handler can run as soon as
    // it is in place.
    x_get_error_text = reinterpret_cast<decltype(x_get_error_text)>(
        dlsym(xlib, "XGetErrorText"));
    x_display_string = reinterpret_cast<decltype(x_display_string)>(
        dlsym(xlib, "XDisplayString"));
    if (set_error != nullptr) {
        set_error(OnXError);
    }
    if (set_io_error != nullptr) {
        set_io_error(OnXIoError);
    }
}

int ChooseDisplay() {
    const char* monitor = Common::Switches::Text("VELMORA_MONITOR");
    if (monitor == nullptr || monitor[0] == '\0') {
        return 0;
    }
    const std::string_view text{monitor};
    int index = 0;
    // Three checks work together: the digit test rejects "-1", which from_chars would accept, the
    // error catches a number too large for int, and the end pointer must have reached the end of
    // the text. With two displays "1" is taken, while "2" falls back to display 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    const bool digits = std::all_of(text.begin(), text.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || error != std::errc{} || end != text.data() + text.size()) {
        LOG_WARNING(Frontend, "VELMORA_MONITOR \"{}\" is not a monitor index; using the "
                              "primary display",
                    text);
        return 0;
    }
    const int count = SDL_GetNumVideoDisplays();
    if (count <= 0) {
        LOG_WARNING(Frontend, "No displays available; using the primary display");
        return 0;
    }
    if (index >= count) {
        LOG_WARNING(Frontend,
                    "VELMORA_MONITOR {} is out of range for {} display(s); using the primary "
                    "display",
                    index, count);
        return 0;
    }
    return index;
}

// Removes the last UTF-8 character: its continuation bytes and their lead byte.
void PopUtf8(std::string& text) {
    // The mask keeps the top two bits, and binary 10 marks a continuation byte: for C3 A9 the loop
    // drops A9 and the step after it drops C3. Empty text stays empty.
    while (!text.empty() && (static_cast<u8>(text.back()) & 0xC0) == 0x80) {
        text.pop_back();
    }
    if (!text.empty()) {
        text.pop_back();
    }
}

// Starts SDL's video and gamepad subsystems. Where an X or Wayland display is named, a start
// that cannot reach it at once (SDL then falls back to a driver without windows) is tried again
// a few times before it is fatal, and the message names the display.
void StartVideo() {
    const char* x_display = std::getenv("DISPLAY");
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    const char* chosen_driver = std::getenv("SDL_VIDEODRIVER");
    std::string display;
    if (wayland_display != nullptr && wayland_display[0] != '\0') {
        display = std::string{"WAYLAND_DISPLAY="} + wayland_display;
    }
    // With both variables set the X display replaces the Wayland one; the text only enables the
    // retry and fills the error message.
    if (x_display != nullptr && x_display[0] != '\0') {
        display = std::string{"DISPLAY="} + x_display;
    }
    // A driver chosen through SDL_VIDEODRIVER is taken as it is: one attempt, and whatever driver
    // SDL starts is accepted.
    const bool retry = !display.empty() && (chosen_driver == nullptr || chosen_driver[0] == '\0');
    constexpr int attempts = 5;
    std::string error;
    for (int attempt = 1;; ++attempt) {
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0) {
            const char* driver = SDL_GetCurrentVideoDriver();
            if (!retry || (driver != nullptr && (std::strcmp(driver, "x11") == 0 ||
                                                 std::strcmp(driver, "wayland") == 0))) {
                return;
            }
            error = std::string{"the display was not reached; SDL chose the "} +
                    (driver != nullptr ? driver : "(none)") + " video driver";
            // SDL counts its subsystem starts, so without this the next SDL_Init would keep the
            // fallback driver instead of choosing again.
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        } else {
            error = SDL_GetError();
        }
        if (!retry || attempt == attempts) {
            break;
        }
        // The waits grow by 100 ms each: 100, 200, 300 and 400, so five attempts spend one second
        // waiting before giving up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
    if (display.empty()) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", error);
    }
    UNREACHABLE_MSG("Failed to initialize SDL video: {} ({})", error, display);
}

} // namespace

// The size passed in only seeds width and height. The window is sized from the render-resolution
// setting, and StoreDrawableSize then replaces the seed with what the window really has.
WindowSDL::WindowSDL(int width_, int height_, const char* title_)
    : width{width_}, height{height_}, title{title_ ? title_ : ""} {
    // The hints go in before StartVideo because SDL decides on its signal handlers while it
    // starts.
    SDL_SetHint("SDL_MOUSE_RELATIVE_SYSTEM_SCALE", "0");
    SDL_SetHint("SDL_MOUSE_RELATIVE_WARP_MOTION", "0");
    SDL_SetHint("SDL_MOUSE_AUTO_CAPTURE", "1");
    // SDL's own would turn SIGTERM into a close by the user.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    StartVideo();
    InstallSignalHandlers();
    EmulatorSettingsImpl::SetDisplayRefreshHz(
        [] { return static_cast<u32>(VelmoraDisplayRefreshHz()); });

    const int display = ChooseDisplay();

    auto& settings = *VelmoraSettings::Get();
    const std::vector<std::string> names = VelmoraGraphics::ResolutionNames();
    // An index outside the list is pulled to its nearest end; the clamp needs at least one name to
    // have a valid range.
    const int resolution =
        std::clamp(settings.render_resolution.load(), 0, static_cast<int>(names.size()) - 1);
    const u64 size = VelmoraGraphics::ResolutionSize(names[resolution]);
    // For 1920x1080 the packed size is 0x0000043800000780: the low half gives 0x780 (1920) and the
    // high half 0x438 (1080).
    const double render_width = static_cast<double>(static_cast<u32>(size));
    const double render_height = static_cast<double>(static_cast<u32>(size >> 32));
    SDL_Rect usable{};
    double scale = 1.0;
    // A height of 49 leaves at least one pixel after the 48 held back. A 3840x2160 render size on
    // a usable 1920x1080 gives min(1032/2160, 1920/3840, 1), about 0.478, so the window is roughly
    // 1834x1032 and starts maximized. When the bounds cannot be read the scale stays 1.
    if (SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0 && usable.h >= 49) {
        scale = std::min({(usable.h - 48) / render_height, usable.w / render_width, 1.0});
    }
    const int window_width = std::max(320, static_cast<int>(render_width * scale));
    const int window_height = std::max(180, static_cast<int>(render_height * scale));

    u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (scale < 1.0) {
        flags |= SDL_WINDOW_MAXIMIZED;
    }
    window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(display), window_width,
                              window_height, flags);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());

    if (const char* icon_path = Common::Switches::Text("VELMORA_WINDOW_ICON")) {
        if (SDL_Surface* icon = LoadWindowIcon(icon_path)) {
            // SDL makes its own copy of the icon, so the surface can be freed at once. A failed
            // load leaves the window without this icon and is not fatal.
            SDL_SetWindowIcon(window, icon);
            SDL_FreeSurface(icon);
        }
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    SDL_SysWMinfo wm{};
    // SDL compares this version before it fills the structure, so it has to be set before the
    // query.
    SDL_VERSION(&wm.version);
    const bool have_wm = SDL_GetWindowWMInfo(window, &wm) == SDL_TRUE;
    if (driver != nullptr && std::strcmp(driver, "x11") == 0 && have_wm) {
        window_info.type = WindowSystemType::X11;
        window_info.display_connection = wm.info.x11.display;
        // An X window is an integer id, not an address: whoever uses render_surface on X11 must
        // cast it back.
        window_info.render_surface = reinterpret_cast<void*>(wm.info.x11.window);
        // Stored before the handlers go in, so that OnXError can already recognise the game
        // window. On Wayland it stays 0.
        x_window.store(wm.info.x11.window);
        InstallXHandlers();
        // A DestroyNotify of the window from another client arrives as a window-manager event.
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    } else if (driver != nullptr && std::strcmp(driver, "wayland") == 0 && have_wm) {
        window_info.type = WindowSystemType::Wayland;
        window_info.display_connection = wm.info.wl.display;
        window_info.render_surface = wm.info.wl.surface;
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver ? driver : "(none)");
    }

    // The switch only lifts windowed to borderless; a stored exclusive mode is left alone. Writing
    // it into the settings keeps the next PollEvents from seeing a difference and switching back.
    if (Common::Switches::Flag("VELMORA_FULLSCREEN") && settings.display_mode.load() == 0) {
        settings.display_mode.exchange(1);
    }
    ApplyDisplayMode(settings.display_mode.load());

    SDL_ShowCursor(SDL_DISABLE);
    cursor_shown = false;
    StoreDrawableSize(false);
    LOG_INFO(Frontend, "Window {}x{} on {}", width.load(), height.load(), driver);
}

WindowSDL::~WindowSDL() {
    SDL_DestroyWindow(window);
}

// Sizes are in pixels, which can differ from window units on a scaled display: 1280x720 units at a
// factor of 2 are 2560x1440. With only_positive a zero reading keeps the last size; without it the
// zero is stored and IsMinimized answers true.
void WindowSDL::StoreDrawableSize(bool only_positive) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    if (!only_positive || (w > 0 && h > 0)) {
        width.store(w);
        height.store(h);
    }
}

void WindowSDL::ApplyDisplayMode(int mode) {
    // Recorded before the attempt, so a mode that fails is logged once and not tried again on
    // every PollEvents pass.
    applied_display_mode = mode;
    if (mode != 0) {
        SDL_DisplayMode desktop{};
        const int display = SDL_GetWindowDisplayIndex(window);
        bool ok = display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0;
        // Exclusive fullscreen uses the mode set on the window, so the desktop's own mode is set
        // first and the display keeps its resolution.
        if (ok && mode == 2) {
            ok = SDL_SetWindowDisplayMode(window, &desktop) == 0;
        }
        if (!ok) {
            LOG_WARNING(Frontend, "Fullscreen mode: {}", SDL_GetError());
        }
    }
    const u32 fullscreen = mode == 2   ? SDL_WINDOW_FULLSCREEN
                           : mode == 1 ? SDL_WINDOW_FULLSCREEN_DESKTOP
                                       : 0;
    SDL_SetWindowFullscreen(window, fullscreen);
    // SDL2 has no SDL_SyncWindow; let the window system catch up before reading the size.
    SDL_PumpEvents();
    // A zero size read in the middle of the switch must not replace the last good one.
    StoreDrawableSize(true);
    std::printf("Window: %s (%dx%d)\n", VelmoraGraphics::DisplayModeNames[std::clamp(mode, 0, 2)],
                width.load(), height.load());
}

// Only records the request; the next PollEvents starts SDL's text input on the main thread.
// Clearing text_result makes PollTextInput report editing from this moment, even before that pass.
void WindowSDL::BeginTextInput(const std::string& initial, const std::string& prompt_) {
    std::scoped_lock lock{mutex};
    text = initial;
    prompt = prompt_;
    text_result = 0;
    text_pending = true;
}

int WindowSDL::PollTextInput(std::string& out) {
    std::scoped_lock lock{mutex};
    // The text is handed out in every state, cancelled included, so the caller has to go by the
    // result. The result stays until the next BeginTextInput.
    out = text;
    return text_result;
}

bool WindowSDL::IsMinimized() const {
    return minimized.load() || width.load() <= 0 || height.load() <= 0;
}

// Called with the mutex held.
void WindowSDL::UpdateTextTitle() {
    if (text_active) {
        const std::string shown = title + " \u2014 " + prompt + ": " + text +
                                  "_  (Enter = OK, Esc = cancel)";
        SDL_SetWindowTitle(window, shown.c_str());
    } else {
        SDL_SetWindowTitle(window, title.c_str());
    }
    // The hook runs with the mutex held, and the mutex is not recursive: a hook that called
    // BeginTextInput or PollTextInput would deadlock.
    if (input_hooks != nullptr) {
        input_hooks->set_text_entry(text_active, prompt, text);
    }
}

// Answers true when the event was used up. During an entry that covers typed text, key presses and
// gamepad button presses, even those without an effect here; everything else, such as key releases
// and window events, goes on to the hooks and the window.
bool WindowSDL::HandleTextEvent(const SDL_Event& event) {
    std::scoped_lock lock{mutex};
    if (!text_active) {
        return false;
    }
    int end_result = 0;
    switch (event.type) {
    case SDL_TEXTINPUT:
        text += event.text.text;
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_BACKSPACE:
            PopUtf8(text);
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            end_result = 1;
            break;
        case SDLK_ESCAPE:
            end_result = 2;
            break;
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
            end_result = 1;
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
            end_result = 2;
        }
        break;
    default:
        return false;
    }
    if (end_result != 0) {
        // Result and active flag change under one lock, so PollTextInput cannot see a finished
        // entry without its result.
        text_result = end_result;
        text_active = false;
        SDL_StopTextInput();
    }
    UpdateTextTitle();
    return true;
}

bool WindowSDL::PollEvents() {
    bool text_on = false;
    {
        // The lock is held only for this block, because HandleTextEvent takes it again further
        // down.
        std::scoped_lock lock{mutex};
        if (text_pending) {
            text_pending = false;
            text_active = true;
            SDL_StartTextInput();
            UpdateTextTitle();
        }
        text_on = text_active;
    }
    // The overlay gets its turn at text input only while the game's own entry is not active;
    // text_on is a copy, so the hook runs without the mutex.
    if (!text_on && input_hooks != nullptr) {
        input_hooks->update_text_input(window);
    }
    auto& settings = *VelmoraSettings::Get();
    // Other threads change the mode only in the settings; the comparison here carries the change
    // out on the main thread.
    const int display_mode = settings.display_mode.load();
    if (display_mode != applied_display_mode) {
        ApplyDisplayMode(display_mode);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_SYSWMEVENT) {
            const SDL_SysWMmsg* message = event.syswm.msg;
            if (message != nullptr && message->subsystem == SDL_SYSWM_X11 &&
                message->msg.x11.event.type == DestroyNotify &&
                message->msg.x11.event.xdestroywindow.window == x_window.load()) {
                LOG_ERROR(Frontend, "The game window {:#x} was destroyed by another client",
                          x_window.load());
                window_lost.store(true);
            }
            continue;
        }
        if (HandleTextEvent(event)) {
            continue;
        }
        // A hook that answers true keeps the event from the switch below, SDL_QUIT and window
        // events included.
        if (input_hooks != nullptr && input_hooks->handle_event(event)) {
            continue;
        }
        switch (event.type) {
        case SDL_QUIT:
            running.store(false);
            break;
        case SDL_MOUSEBUTTONDOWN:
            mouse_paused.store(false);
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                running.store(false);
                break;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_RESTORED:
                minimized.store(false);
                StoreDrawableSize(true);
                break;
            case SDL_WINDOWEVENT_HIDDEN:
            case SDL_WINDOWEVENT_MINIMIZED:
                minimized.store(true);
                break;
            case SDL_WINDOWEVENT_RESIZED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                // Zero is let through here, so a window resized to nothing counts as minimized.
                StoreDrawableSize(false);
                break;
            default:
                break;
            }
            break;
        default:
            break;
        }
    }

    // The window's flags have the last word each pass, which also covers state changes whose
    // events a hook took. exchange gives the previous state, so the size is read again only on the
    // pass where the window comes back.
    const u32 flags = SDL_GetWindowFlags(window);
    const bool now_minimized = (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
    if (minimized.exchange(now_minimized) && !now_minimized) {
        StoreDrawableSize(true);
    }

    {
        // Read again, because an event handled above may have ended the entry.
        std::scoped_lock lock{mutex};
        text_on = text_active;
    }
    const bool paused = mouse_paused.load();
    // The mouse is captured only when the setting asks for it, nothing else needs the pointer and
    // the window has the keyboard focus; losing any one of these releases it on the next pass.
    const bool wanted = settings.mouse_lock.load() && !paused && !text_on &&
                        !(input_hooks != nullptr && input_hooks->captures_input()) &&
                        SDL_GetKeyboardFocus() == window;
    if (wanted != relative_mouse) {
        if (wanted) {
            SDL_WarpMouseInWindow(window, width.load() / 2, height.load() / 2);
        }
        SDL_SetHint("SDL_MOUSE_RELATIVE_SYSTEM_SCALE", "0");
        // relative_mouse follows only a successful switch, so a refused one is tried again on the
        // next pass.
        if (SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE) == 0) {
            relative_mouse = wanted;
        }
    }
    // A pause alone is not enough: the cursor stays hidden until relative mode is really off.
    const bool show_cursor = paused && !relative_mouse;
    if (show_cursor != cursor_shown) {
        SDL_ShowCursor(show_cursor ? SDL_ENABLE : SDL_DISABLE);
        cursor_shown = show_cursor;
    }
    // None of the three conditions is ever reset, so once the answer is false it stays false.
    return running.load() && !window_lost.load() && end_signal.load() == 0;
}

// A signal takes precedence over a lost window, and that over a close by the user. SIGTERM (15)
// gives 143; the other two give 0.
int WindowSDL::EndStatus() const {
    if (const int signal = end_signal.load(); signal != 0) {
        LOG_WARNING(Frontend, "Signal {} sent by process {} (user {}, code {}): the game ends",
                 signal, end_sender.load(), end_user.load(), end_code.load());
        return 128 + signal;
    }
    if (window_lost.load()) {
        LOG_WARNING(Frontend, "The game window was taken away by the window system: it closes");
        return 0;
    }
    LOG_INFO(Frontend, "Window closed by user");
    return 0;
}

void SetWindowEndHandler(WindowEndHandler handler) {
    end_handler = handler;
}

void NoteWindowLost() {
    window_lost.store(true);
}

SDL_Surface* LoadWindowIcon(const char* path) {
    constexpr size_t kLimit = size_t{16} << 20;
    Common::FS::OpenResult opened;
    std::FILE* file = Common::FS::OpenRegularFile(path, &opened);
    if (file == nullptr) {
        // A missing file is passed over silently; only a path that exists but cannot be used is
        // worth a warning.
        if (opened != Common::FS::OpenResult::Missing) {
            LOG_WARNING(Frontend, "Window icon {} is not a regular file", path);
        }
        return nullptr;
    }
    std::vector<u8> bytes;
    u8 chunk[65536];
    size_t got = 0;
    // The loop goes on at exactly the limit, so one more read tells a file of 16 MiB from a longer
    // one. A huge file is given up after at most one chunk beyond the limit.
    while (bytes.size() <= kLimit && (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    if (bytes.size() > kLimit) {
        LOG_WARNING(Frontend, "Window icon {} is larger than {} bytes", path, kLimit);
        return nullptr;
    }
    // The final 1 makes SDL close its memory stream. The surface holds its own pixels, so the
    // buffer may go when the function returns; an empty file yields null as well.
    return SDL_LoadBMP_RW(SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size())), 1);
}

void ToggleMousePause() {
    mouse_paused.store(!mouse_paused.load());
}

// Only the pointer is kept, so the hooks must outlive the window's use of them.
void SetWindowInputHooks(const WindowInputHooks* hooks) {
    input_hooks = hooks;
}

} // namespace Frontend

int VelmoraDisplayRefreshHz() {
    // Asked once and then fixed for the whole run. The first call therefore has to come after
    // SDL's video has started, or the default of 60 would stick.
    static const int rate = [] {
        SDL_DisplayMode mode{};
        int hz = 60;
        if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
            hz = mode.refresh_rate;
        }
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n",
                    static_cast<unsigned>(hz));
        // A 144 Hz display gives 144 and a 50 Hz one gives 60.
        return std::max(hz, 60);
    }();
    return rate;
}
