#include "gpu/shim/overlay/velmoraport_overlay.h"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <utility>

#include "gpu/shim/base/capture_hooks.h"
#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_perf_stats.h"
#include "gpu/shim/overlay/velmoraport_ui.h"
#include "gpu/shim/velmoraportgpu.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include "common/switches.h"

// DejaVu Sans 2.37, embedded by overlay_font.S.
extern "C" const u8 velmora_overlay_font[];
extern "C" const u64 velmora_overlay_font_size;

namespace VelmoraOverlay {

// Lock order: imgui_mutex before notice_mutex, toast_mutex and the scheduler's submit mutex;
// notice_mutex and toast_mutex are never held together.
std::mutex imgui_mutex;
std::mutex toast_mutex;

std::atomic<bool> menu_open{false};
std::atomic<bool> choice_active{false};
// Keeps Visible true by itself, so frames go on being drawn while it is set even when no choice
// list is active.
std::atomic<bool> choice_retiring{false};
std::atomic<bool> text_entry_active{false};
std::atomic<bool> trophy_view{false};
// Gates both ways into the trophy list, F8 and R3+R2.
std::atomic<bool> trophy_ready{false};
std::atomic<bool> toast_active{false};

// 1.0 stands for 1080 lines. ApplyScale changes it together with the style, and code that places
// things by hand multiplies its pixel sizes by it.
float base_scale = 1.0f;
// Settings wait to be saved: closing the menu through SetOpen clears this and writes them once,
// instead of at each change.
bool dirty = false;
s32 requested_tab = -1;
bool menu_placement_due = false;
const char* footer_help = nullptr;
// In pixels. HandleTrophyEvent moves it without bounds, so it can become negative or jump to
// 1'000'000 with the End key.
float trophy_scroll = 0.0f;
u32 trophy_filter = 0;
// Smoothed by Render; 0 means that no usable frame interval has been measured yet.
float frame_ms_avg = 0.0f;

namespace {

// SDL reports triggers from 0 to 32767, so a trigger counts as pressed from about half its travel.
constexpr s32 TriggerPressed = 16000;
constexpr u8 RightStickButton = SDL_CONTROLLER_BUTTON_RIGHTSTICK;
// A scancode names the key's position, so the key below Escape works on layouts where it types
// another character.
constexpr SDL_Scancode GraveScancode = SDL_SCANCODE_GRAVE; // 53

std::atomic<bool> initialized{false}; // read by Visible without the lock
const Vulkan::Instance* overlay_instance = nullptr; // imgui
Renderer renderer;                                  // imgui
Texture font_texture;                               // imgui
// Copied in Init after the roundings and colours are set, so that ApplyScale's rebuild from it
// keeps them.
ImGuiStyle unscaled_style;                          // imgui

std::mutex notice_mutex;
std::string notice_text; // notice_mutex
// A time in NowMs milliseconds. The text stays stored after it has passed; only the comparison
// with the clock ends the display.
std::atomic<s64> notice_until{0};
// The upscaler's latest fallback text that was shown as a notice.
std::atomic<const char*> shown_upscaler_notice{nullptr};

std::atomic<bool> loading{false};
std::atomic<u32> loading_done{0};
std::atomic<u32> loading_total{0};
std::atomic<u32> background_done{0};
// 0 means no background loading, which hides its corner window.
std::atomic<u32> background_total{0};

// These three follow the held state with the menu open or closed, so a chord works whichever of
// its two inputs comes first.
bool r3_down = false; // imgui
bool l2_down = false; // imgui
bool r2_down = false; // imgui
// Mirrors the pad part of ImGui's KeysDown, as the source for FeedPadNavigation.
std::array<bool, static_cast<size_t>(Key::Count)> pad_down{}; // imgui

// ImGui 1.86 reads key and button state once per frame, so a press and release between two
// frames would never be seen. The changes wait here in order; each frame takes them up to the
// second change of one input, so every press is down for a frame and up in a later one.
struct InputChange {
    enum class Kind : u8 { Key, MouseButton, MousePos };
    Kind kind = Kind::Key;
    bool down = false;
    int index = -1; // our key (none: only the modifiers) or ImGui's mouse button
    // The modifiers are applied for keyboard changes only. Pad changes leave them false, and
    // ApplyInputChanges skips them there, so a pad press cannot release a held Ctrl.
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    ImVec2 pos{};
};
std::deque<InputChange> input_changes; // imgui

// 0 until the first Render call, which marks that call's interval as unusable.
s64 last_present = 0; // present path

// Null selects the steady clock; SetClock can put another time source in its place for everything
// that goes through NowNs.
std::atomic<Clock> clock_source{nullptr};

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

s64 NowMs() {
    return NowNs() / 1'000'000;
}

// The switches are read once, on the first call, and the answer is kept for the whole run. A trace
// value counts as on unless it is unset, empty or exactly "0".
bool CaptureKeyEnabled() {
    static const bool enabled = [] {
        if (Common::Switches::Flag("VELMORA_FRAME_CAPTURE_KEY")) {
            return true;
        }
        const char* trace = Common::Switches::Text("VELMORA_RENDER_TRACE");
        return trace != nullptr && trace[0] != '\0' && std::string_view{trace} != "0";
    }();
    return enabled;
}

// NoInputs and NoNav keep these windows from taking clicks or focus away from a menu drawn in the
// same frame.
constexpr ImGuiWindowFlags PlainWindow =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
constexpr ImGuiWindowFlags ContentWindow = PlainWindow | ImGuiWindowFlags_AlwaysAutoResize;

void OpenTrophyList() {
    trophy_scroll = 0.0f;
    trophy_filter = 0;
    trophy_view = true;
}

void CloseTrophyList() {
    trophy_view = false;
    trophy_scroll = 0.0f;
    trophy_filter = 0;
}

// Returns whether the overlay takes the event. Key, wheel and pad button events are taken even
// when they do nothing here; trigger motion is passed on unless it completes the closing chord.
bool HandleTrophyEvent(const SDL_Event& event) {
    // One step grows with the window: 86 pixels at 1080 lines, 172 at 2160.
    const float d = 86.0f * base_scale;
    // Adding 2 modulo 3 steps back without going below zero in the unsigned value: from 0 it gives
    // 2, from 2 it gives 4 % 3 = 1. The scroll restarts because another filter shows another list.
    const auto filter_step = [](u32 step) {
        trophy_filter = (trophy_filter + step) % 3;
        trophy_scroll = 0.0f;
    };
    switch (event.type) {
    case SDL_KEYDOWN: {
        const SDL_Keycode key = event.key.keysym.sym;
        const bool repeat = event.key.repeat != 0;
        switch (key) {
        case SDLK_w:
        case SDLK_UP:
            trophy_scroll -= d;
            break;
        case SDLK_s:
        case SDLK_DOWN:
            trophy_scroll += d;
            break;
        case SDLK_PAGEUP:
            trophy_scroll -= 4 * d;
            break;
        case SDLK_PAGEDOWN:
            trophy_scroll += 4 * d;
            break;
        case SDLK_HOME:
            trophy_scroll = 0.0f;
            break;
        case SDLK_END:
            // The list's height is not known here, so a large fixed value stands for the end.
            trophy_scroll = 1'000'000.0f;
            break;
        case SDLK_a:
        case SDLK_LEFT:
            filter_step(2);
            break;
        case SDLK_d:
        case SDLK_RIGHT:
            filter_step(1);
            break;
        case SDLK_BACKSPACE:
        case SDLK_RETURN:
        case SDLK_ESCAPE:
        case SDLK_F8:
        case SDLK_INSERT:
        case SDLK_KP_ENTER:
            // Repeats must not close: a held F8 opens the list with its first press and would shut
            // it again with its first repeat.
            if (!repeat) {
                CloseTrophyList();
            }
            break;
        default:
            break;
        }
        return true;
    }
    case SDL_KEYUP:
        return true;
    case SDL_MOUSEWHEEL:
        trophy_scroll -= d * event.wheel.preciseY;
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        const u8 button = event.cbutton.button;
        if (button == RightStickButton) {
            // Recorded on release too, otherwise R2 alone would later count as the chord.
            r3_down = down;
            if (down && r2_down) {
                CloseTrophyList();
            }
            return true;
        }
        if (!down) {
            return true;
        }
        switch (button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            trophy_scroll -= d;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            trophy_scroll += d;
            break;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            filter_step(2);
            break;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            filter_step(1);
            break;
        case SDL_CONTROLLER_BUTTON_A:
        case SDL_CONTROLLER_BUTTON_B:
            CloseTrophyList();
            break;
        default:
            break;
        }
        return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
        const bool pressed = event.caxis.value > TriggerPressed;
        if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            // An axis sends many events while the trigger moves. Testing r2_down makes only the
            // crossing of the threshold close the list, not each later event.
            if (pressed && r3_down && !r2_down) {
                r2_down = true;
                CloseTrophyList();
                return true;
            }
            r2_down = pressed;
        } else if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
            // Only tracked here; the menu chord with L2 is not acted on while the list has the
            // input.
            l2_down = pressed;
        }
        return false;
    }
    default:
        return false;
    }
}

// The order matters: F12 and F9 work whether the menu is open or not, then come the keys that open
// or close something, and only with the menu open is the rest queued for ImGui. True means the key
// is taken.
bool HandleKey(const SDL_Event& event) {
    const bool down = event.type == SDL_KEYDOWN;
    const bool press = down && event.key.repeat == 0;
    const SDL_Keycode key = event.key.keysym.sym;
    CaptureKeyEnabled();
    if (key == SDLK_F12) {
        // Only the first press acts, but repeats and the release are taken as well.
        if (press) {
            VideoCore::RequestScreenshot(1);
        }
        return true;
    }
    if (key == SDLK_F9) {
        if (press) {
            CycleEngineFps();
        }
        return true;
    }
    // Without the capture switch F11 is treated like an ordinary key.
    if (key == SDLK_F11 && press && CaptureKeyEnabled()) {
        Vulkan::FrameCapture::Request("hotkey_f11");
        // The marker function is optional, so it is called only when it is set.
        if (const auto marker = VelmoraRuntime::Get().audio_marker) {
            marker("hotkey_f11");
        }
        ShowNotice(VelmoraUi::Tr(VelmoraUi::Phrase("Capturing render trace...")), 3000);
        return true;
    }
    if (key == SDLK_F8 && press && !menu_open && !text_entry_active && trophy_ready) {
        OpenTrophyList();
        return true;
    }
    const bool toggle = key == SDLK_INSERT || event.key.keysym.scancode == GraveScancode;
    if (press && (toggle || (key == SDLK_ESCAPE && menu_open))) {
        // Insert and the grave key flip the state. Escape gets here only with the menu open, and
        // toggle is false for it, so it can only close.
        SetOpen(toggle && !menu_open);
        return true;
    }
    if (!menu_open) {
        return false;
    }
    const u16 mod = event.key.keysym.mod;
    const Key translated = KeyFromSdl(static_cast<u32>(key));
    // Keys without a translation are queued too, with index -1, because they still carry the
    // current modifier state.
    input_changes.push_back({.kind = InputChange::Kind::Key,
                             .down = down,
                             .index = translated != Key::Unmapped ? static_cast<int>(translated)
                                                                  : -1,
                             .ctrl = (mod & KMOD_CTRL) != 0,
                             .shift = (mod & KMOD_SHIFT) != 0,
                             .alt = (mod & KMOD_ALT) != 0});
    return true;
}

// Handles the chords completed by a trigger while R3 is already held; HandlePadButton handles the
// opposite order. Only the event that completes a chord is taken, other trigger motion is passed
// on even with the menu open.
bool HandlePadAxis(const SDL_Event& event) {
    const bool pressed = event.caxis.value > TriggerPressed;
    if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
        if (!menu_open && pressed && r3_down && !r2_down && trophy_ready) {
            // Set before returning, or the next motion event of the same pull would count as a new
            // press and act on the list just opened.
            r2_down = true;
            OpenTrophyList();
            return true;
        }
        r2_down = pressed;
        return false;
    }
    if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
        // The !l2_down test limits the toggle to one per pull; without it the menu would flicker
        // open and closed as the axis moves.
        if (pressed && !l2_down && r3_down) {
            l2_down = true;
            SetOpen(!menu_open);
            return true;
        }
        l2_down = pressed;
    }
    return false;
}

bool HandlePadButton(const SDL_Event& event) {
    const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
    const u8 button = event.cbutton.button;
    if (button == RightStickButton) {
        // Must come before the check for an open menu, since the chords that open something start
        // with the menu closed.
        r3_down = down;
        if (down && l2_down) {
            SetOpen(!menu_open);
            return true;
        }
        if (down && r2_down && !menu_open) {
            if (!trophy_ready) {
                return false;
            }
            OpenTrophyList();
            return true;
        }
    }
    if (!menu_open) {
        return false;
    }
    // A button without a translation queues nothing, but with the menu open it is still taken.
    if (const Key translated = KeyFromGamepad(button); translated != Key::Unmapped) {
        input_changes.push_back(
            {.kind = InputChange::Kind::Key, .down = down, .index = static_cast<int>(translated)});
    }
    return true;
}

bool IsPadKey(int key) {
    // Relies on the pad keys being the last block of Key, from GamepadFaceDown up to Count. The
    // index -1 of untranslated keys falls outside and counts as keyboard.
    return key >= static_cast<int>(Key::GamepadFaceDown) && key < static_cast<int>(Key::Count);
}

// Takes the waiting changes in order into ImGui's state: all of them, or (for a frame) up to the
// first one whose input already changed, or a move after a click, which waits with the click's
// release so that the click lands where it was made.
void ApplyInputChanges(ImGuiIO& io, bool all) {
    // These mark what changed in this call. With press, release, press of one key queued, the
    // first frame takes the press and stops at the release, the second takes the release, the
    // third the last press.
    std::array<bool, static_cast<size_t>(Key::Count)> key_changed{};
    std::array<bool, 5> button_changed{};
    bool clicked = false;
    while (!input_changes.empty()) {
        // The entry is removed only at the end of the loop body, so an early return leaves the
        // change that stopped it at the front for the next frame.
        const InputChange& change = input_changes.front();
        switch (change.kind) {
        case InputChange::Kind::Key:
            // A held key's repeats change nothing and hold nothing back.
            if (change.index >= 0 && io.KeysDown[change.index] != change.down) {
                const auto key = static_cast<size_t>(change.index);
                if (key_changed[key] && !all) {
                    return;
                }
                key_changed[key] = true;
                // The pad's buttons steer navigation; the menu's tab keys read the shoulders.
                io.KeysDown[change.index] = change.down;
                if (IsPadKey(change.index)) {
                    pad_down[key] = change.down;
                }
            }
            // Also reached for index -1, which is how an untranslated key updates the modifiers.
            if (!IsPadKey(change.index)) {
                io.KeyCtrl = change.ctrl;
                io.KeyShift = change.shift;
                io.KeyAlt = change.alt;
            }
            break;
        case InputChange::Kind::MouseButton: {
            const auto button = static_cast<size_t>(change.index);
            // A change to the state already held is dropped without counting as a click.
            if (io.MouseDown[button] == change.down) {
                break;
            }
            if (button_changed[button] && !all) {
                return;
            }
            button_changed[button] = true;
            clicked = true;
            io.MouseDown[button] = change.down;
            break;
        }
        case InputChange::Kind::MousePos:
            // With a press at x = 10, a move to x = 50 and a release queued, this frame takes the
            // press at 10; the next one takes the move and the release together, so a drag still
            // ends at 50.
            if (clicked && !all) {
                return;
            }
            io.MousePos = change.pos;
            break;
        }
        input_changes.pop_front();
    }
}

// ImGui 1.86 reads pad navigation from NavInputs, which it clears after every frame.
void FeedPadNavigation(ImGuiIO& io) {
    // NavInputs holds analogue strengths, so a held button counts as full deflection. Refilling
    // from pad_down in each drawn frame keeps a held direction active without new events.
    const auto held = [](Key key) { return pad_down[static_cast<size_t>(key)] ? 1.0f : 0.0f; };
    io.NavInputs[ImGuiNavInput_Activate] = held(Key::GamepadFaceDown);
    io.NavInputs[ImGuiNavInput_Cancel] = held(Key::GamepadFaceRight);
    io.NavInputs[ImGuiNavInput_Menu] = held(Key::GamepadFaceLeft);
    io.NavInputs[ImGuiNavInput_Input] = held(Key::GamepadFaceUp);
    io.NavInputs[ImGuiNavInput_DpadUp] = held(Key::GamepadDpadUp);
    io.NavInputs[ImGuiNavInput_DpadDown] = held(Key::GamepadDpadDown);
    io.NavInputs[ImGuiNavInput_DpadLeft] = held(Key::GamepadDpadLeft);
    io.NavInputs[ImGuiNavInput_DpadRight] = held(Key::GamepadDpadRight);
    io.NavInputs[ImGuiNavInput_FocusPrev] = held(Key::GamepadL1);
    io.NavInputs[ImGuiNavInput_FocusNext] = held(Key::GamepadR1);
}

void LoadingScreen() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Both counters are read once, so that the text and the bar show the same progress even if
    // loading moves on meanwhile.
    const u32 done = loading_done.load();
    const u32 total = loading_total.load();
    const float width = 0.4f * viewport->Size.x;
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    // The width is fixed at 40% of the viewport, 768 pixels of 1920, while the height follows the
    // content.
    ImGui::SetNextWindowSizeConstraints(ImVec2{width, 0.0f}, ImVec2{width, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.0f);
    ImGui::Begin("##loading", nullptr, ContentWindow);
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextUnformatted(
        VelmoraUi::Tr(total != 0 ? VelmoraUi::Phrase("Loading shader cache...")
                                 : VelmoraUi::Phrase("Preparing graphics...")));
    ImGui::SetWindowFontScale(1.0f);
    // Without a total there is nothing to measure against, and the divisions below would divide by
    // zero.
    if (total != 0) {
        char overlay[64];
        // The percentage is computed in 64 bits because done * 100 would overflow 32 bits from
        // 42,949,673 items on.
        std::snprintf(overlay, sizeof(overlay), "%u / %u (%u%%)", done, total,
                      static_cast<u32>(u64{done} * 100 / total));
        ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                           ImVec2{-FLT_MIN, 0.0f}, overlay);
    }
    ImGui::TextDisabled(
        "%s", VelmoraUi::Tr(VelmoraUi::Phrase("The first start after an update takes longer.")));
    ImGui::End();
}

void CornerText() {
    // Empty text opens no window at all, so no empty box is left in the corner.
    const std::string text = OverlayText();
    if (text.empty()) {
        return;
    }
    const auto& settings = *VelmoraSettings::Get();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float inset = 12.0f * base_scale;
    const s32 corner = settings.overlay_corner.load();
    // Corners: 0 top left, 1 top right, 2 bottom left, 3 bottom right. Another value falls back to
    // the top left.
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner == 2 || corner == 3;
    const ImVec2 pos{right ? viewport->Pos.x + viewport->Size.x - inset : viewport->Pos.x + inset,
                     bottom ? viewport->Pos.y + viewport->Size.y - inset
                            : viewport->Pos.y + inset};
    // The pivot is the window's own matching corner, so a longer text grows into the screen
    // instead of over its edge.
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always,
                            ImVec2{right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f});
    // Opacity and scale are stored as percentages, so 85 becomes 0.85.
    ImGui::SetNextWindowBgAlpha(static_cast<float>(settings.overlay_opacity.load()) / 100.0f);
    ImGui::Begin("##fps", nullptr, ContentWindow);
    ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale.load()) / 100.0f);
    ImGui::TextUnformatted(VelmoraUi::Tr(text.c_str()));
    ImGui::End();
}

void Notice() {
    std::string text;
    {
        // The text is copied so that notice_mutex is not held while the window is built;
        // imgui_mutex is already held here, which fits the lock order.
        std::scoped_lock lock{notice_mutex};
        text = notice_text;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float inset = 12.0f * base_scale;
    ImGui::SetNextWindowPos(ImVec2{viewport->Pos.x + viewport->Size.x - inset,
                                   viewport->Pos.y + viewport->Size.y - inset},
                            ImGuiCond_Always, ImVec2{1.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::Begin("##notice", nullptr, ContentWindow);
    ImGui::TextUnformatted(VelmoraUi::Tr(text.c_str()));
    ImGui::End();
}

// Each value is read whole, but relaxed order ties no two reads together: neighbouring slots may
// come from different updates, so callers must check that they fit. T has to be 32 bits wide for
// the bit_cast to compile.
template <typename T>
T ReadSlot(size_t offset) {
    const u32 bits = __atomic_load_n(
        reinterpret_cast<const u32*>(velmoraport_actor_slots + offset), __ATOMIC_RELAXED);
    return std::bit_cast<T>(bits);
}

// Shows the bar for just under four seconds after the counter in the slots last changed. The
// counter is followed before the setting is checked, so switching the bar on does not make an old
// change look new.
void HealthDisplay() {
    static u32 seen_counter = 0;
    static s64 changed_at = 0;
    const s64 now = NowNs();
    const u32 counter = ReadSlot<u32>(32 + 16);
    if (counter != seen_counter) {
        seen_counter = counter;
        changed_at = now;
    }
    const float current = ReadSlot<float>(32 + 8);
    const float maximum = ReadSlot<float>(32 + 12);
    // Values that cannot be a health pair are refused: not finite, negative, a maximum of zero or
    // of ten million and more. The factor 1.001 leaves room for rounding, so with a maximum of
    // 1000 a current value up to about 1001 passes. A counter still at 0 means that nothing has
    // been reported.
    if (!VelmoraSettings::Get()->enemy_health_bar.load() || seen_counter == 0 ||
        now - changed_at > 3'999'999'999 || !std::isfinite(current) || current < 0.0f ||
        !std::isfinite(maximum) || maximum <= 0.0f || maximum >= 10'000'000.0f ||
        current > 1.001f * maximum) {
        return;
    }
    const float s = base_scale;
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const float centre = ImGui::GetIO().DisplaySize.x / 2.0f;
    const float top = 36.0f * s;
    const float half = 130.0f * s;
    const float height = 5.0f * s;
    // The dark backing is one scaled pixel larger on each side and shows as a border around the
    // fill.
    draw->AddRectFilled(ImVec2{centre - half - s, top - s},
                        ImVec2{centre + half + s, top + height + s}, IM_COL32(0, 0, 0, 140),
                        2.0f * s);
    // Cuts off the small excess that the check above lets through, so the fill cannot leave its
    // backing.
    const float fill = std::clamp(current / maximum, 0.0f, 1.0f);
    // The fill shrinks from both ends towards the centre: at half health it reaches 65 scaled
    // pixels to each side instead of 130.
    draw->AddRectFilled(ImVec2{centre - half * fill, top},
                        ImVec2{centre + half * fill, top + height},
                        IM_COL32(70, 190, 80, 220), 2.0f * s);
    char text[64];
    // Rounded up, so a remainder of 0.3 shows as 1 and 0 appears only when nothing is left.
    std::snprintf(text, sizeof(text), "%.0f / %.0f", std::ceil(current), maximum);
    ImFont* font = ImGui::GetFont();
    const float size = 0.9f * ImGui::GetFontSize();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const ImVec2 pos{centre - extent.x / 2.0f, top + height + 4.0f * s};
    // The shadow is drawn first, one scaled pixel down and right, so that the text lies on top of
    // it.
    draw->AddText(font, size, ImVec2{pos.x + s, pos.y + s}, IM_COL32(0, 0, 0, 160), text);
    draw->AddText(font, size, pos, IM_COL32(225, 235, 220, 220), text);
}

void BackgroundLoading() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float inset = 12.0f * base_scale;
    // Bottom left, away from the notices, which use the bottom right.
    ImGui::SetNextWindowPos(
        ImVec2{viewport->Pos.x + inset, viewport->Pos.y + viewport->Size.y - inset},
        ImGuiCond_Always, ImVec2{0.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin("##background_loading", nullptr, ContentWindow);
    const u32 done = background_done.load();
    // Another thread may set the total back to 0 after Render has tested it; the minimum of 1
    // keeps the division defined.
    const u32 total = std::max(background_total.load(), 1u);
    char text[128];
    // The translated phrase is the format string itself, so each translation must keep exactly one
    // %u and write the percent sign as %%.
    std::snprintf(text, sizeof(text), VelmoraUi::Tr(VelmoraUi::Phrase("Loading shader cache %u%%")),
                  static_cast<u32>(u64{done} * 100 / total));
    ImGui::TextDisabled("%s", text);
    ImGui::End();
}

void ApplyScale(float height) {
    // 2160 lines give 2.0; 720 lines would give 0.67 and are raised to 0.75 so that the text stays
    // readable.
    const float scale = std::max(height / 1080.0f, 0.75f);
    // Height changes of about ten lines or less are ignored, which spares rebuilding the style for
    // them.
    if (std::fabs(scale - base_scale) <= 0.01f) {
        return;
    }
    // From the unscaled sizes each time: ImGui rounds scaled sizes down, so scaling by ratios
    // would drift with every change.
    ImGuiStyle& style = ImGui::GetStyle();
    style = unscaled_style;
    style.ScaleAllSizes(scale);
    // ScaleAllSizes rounds the pointer's scale down, to 0 below 1: the menu would have no
    // pointer in any window under 1080 lines.
    style.MouseCursorScale = unscaled_style.MouseCursorScale * scale;
    // The glyphs stay rasterised at 18 pixels and are stretched when drawn, so a resize needs no
    // new atlas.
    ImGui::GetIO().FontGlobalScale = scale;
    base_scale = scale;
}

void AddBaseFont(ImFontAtlas& atlas) {
    ImFontConfig config;
    // The bytes are part of the library image; an atlas that owned them would try to free them
    // when it is deleted. Two atlases also use them at the same time during a merge.
    config.FontDataOwnedByAtlas = false;
    atlas.AddFontFromMemoryTTF(const_cast<u8*>(velmora_overlay_font),
                               static_cast<int>(velmora_overlay_font_size), 18.0f, &config);
}

// The atlas as alpha bytes in the texture record.
void TakeAtlasPixels(ImFontAtlas& atlas, Texture& texture) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    texture.width = static_cast<u32>(width);
    texture.height = static_cast<u32>(height);
    texture.alpha_only = true;
    // One byte per pixel, copied out so that the atlas can drop its own copy right after. The size
    // is computed as size_t to keep the product out of int.
    texture.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
    atlas.ClearTexData();
}

bool BuildFontTexture(ImFontAtlas& atlas) {
    AddBaseFont(atlas);
    if (!atlas.Build()) {
        return false;
    }
    TakeAtlasPixels(atlas, font_texture);
    // Uploaded at once, since the first drawn frame already needs this font.
    if (!renderer.UploadNow(font_texture)) {
        return false;
    }
    atlas.SetTexID(&font_texture);
    return true;
}

// Merging the CJK glyphs costs a large part of a second: a worker builds the merged atlas while
// the first frames show the embedded font alone, and a drawn frame puts it in place. It starts
// once the first frames are presented, so that it does not hold them back on a small machine.
struct FontMerge {
    std::string language;
    VelmoraUi::ChineseFontFile file;
    std::thread worker;
    // Published with release and read with acquire, so whoever sees true also sees the finished
    // atlas and pixels.
    std::atomic<bool> done{false};
    ImFontAtlas* atlas = nullptr; // null when the merge failed; set before done
    Texture texture;              // its pixels; set before done
};
FontMerge* font_merge = nullptr; // imgui
// True from Init until the merged atlas is in place, found impossible or dropped; CurrentSnapshot
// reports it.
std::atomic<bool> fonts_pending{false};
// Frames to present before the merge starts; negative once it has started.
int frames_before_merge = -1; // imgui
constexpr int presented_before_merge = 2;

// Runs on the worker without imgui_mutex, so it works only on its own atlas and the merge record.
// TakeMergedFonts does the part that touches the ImGui context and the renderer.
void MergeFonts(FontMerge& merge) {
    auto* atlas = IM_NEW(ImFontAtlas)();
    // The merged atlas replaces the first one completely, so it needs the embedded font as well.
    AddBaseFont(*atlas);
    if (VelmoraUi::MergeChineseFont(*atlas, merge.file) && atlas->Build()) {
        TakeAtlasPixels(*atlas, merge.texture);
        merge.atlas = atlas;
    } else {
        IM_DELETE(atlas);
        if (VelmoraUi::WantsChinese(merge.language)) {
            std::printf("Overlay: no usable system CJK font; keeping English menu text\n");
        }
    }
    // Has to stay the last step: the drawing side may take the record over as soon as it sees
    // this.
    merge.done.store(true, std::memory_order_release);
}

// Called with imgui_mutex held. Without a font file no worker starts, and the embedded font stays
// for the whole run.
void StartFontMerge() {
    const char* language = Common::Switches::Text("VELMORA_UI_LANGUAGE");
    VelmoraUi::ChineseFontFile file = VelmoraUi::FindChineseFont();
    if (file.path.empty()) {
        if (VelmoraUi::WantsChinese(language != nullptr ? language : "")) {
            std::printf("Overlay: no usable system CJK font; keeping English menu text\n");
        }
        fonts_pending = false;
        return;
    }
    font_merge = new FontMerge;
    font_merge->language = language != nullptr ? language : "";
    font_merge->file = std::move(file);
    fonts_pending = true;
    // The lambda captures the record and not the global, which TakeMergedFonts clears while the
    // thread object may still need joining.
    font_merge->worker = std::thread{[merge = font_merge] { MergeFonts(*merge); }};
}

void DropFontMerge() {
    if (font_merge == nullptr) {
        return;
    }
    // Waits for the worker, however long it still takes, because it writes to the record deleted
    // below. An atlas that was built but never put in place is freed here too.
    font_merge->worker.join();
    IM_DELETE(font_merge->atlas);
    delete std::exchange(font_merge, nullptr);
    fonts_pending = false;
}

// Before a drawn frame: the merged atlas in place of the first one, once it is built.
void TakeMergedFonts() {
    if (font_merge == nullptr || !font_merge->done.load(std::memory_order_acquire)) {
        return;
    }
    FontMerge* merge = std::exchange(font_merge, nullptr);
    // done is the worker's last write, so this join hardly waits.
    merge->worker.join();
    if (merge->atlas != nullptr) {
        // Static, because the atlas keeps a pointer to it as texture id long after this function
        // has returned. Being static it also keeps old values over a Shutdown and a new Init,
        // hence all fields are set again.
        static Texture merged_texture;
        merged_texture.status = Texture::Status::WantCreate;
        merged_texture.retire_frame = 0;
        merged_texture.width = merge->texture.width;
        merged_texture.height = merge->texture.height;
        merged_texture.alpha_only = true;
        merged_texture.pixels = std::move(merge->texture.pixels);
        renderer.Add(&merged_texture);
        merge->atlas->SetTexID(&merged_texture);
        ImGuiIO& io = ImGui::GetIO();
        // The context owns the atlas in io.Fonts and frees it when it is destroyed. The old one is
        // therefore deleted by hand and the new one passes to the context. This has to happen
        // outside a frame, before NewFrame.
        IM_DELETE(io.Fonts);
        io.Fonts = merge->atlas;
        // Frames in flight may still sample the first atlas.
        font_texture.status = Texture::Status::WantDestroy;
        font_texture.retire_frame = 0;
        renderer.Add(&font_texture);
        // Switched only now that the glyphs exist; earlier, translated text would have been drawn
        // with missing characters.
        VelmoraUi::traditional = VelmoraUi::WantsTraditional(merge->language);
        VelmoraUi::chinese = VelmoraUi::WantsChinese(merge->language);
    }
    delete merge;
    fonts_pending = false;
}

void MapNavigationKeys(ImGuiIO& io) {
    // ImGui 1.86 looks its navigation keys up through KeyMap, so the values must be the same
    // indices into KeysDown that HandleKey queues.
    const auto map = [&](ImGuiKey imgui, Key ours) { io.KeyMap[imgui] = static_cast<int>(ours); };
    map(ImGuiKey_Tab, Key::Tab);
    map(ImGuiKey_LeftArrow, Key::LeftArrow);
    map(ImGuiKey_RightArrow, Key::RightArrow);
    map(ImGuiKey_UpArrow, Key::UpArrow);
    map(ImGuiKey_DownArrow, Key::DownArrow);
    map(ImGuiKey_PageUp, Key::PageUp);
    map(ImGuiKey_PageDown, Key::PageDown);
    map(ImGuiKey_Home, Key::Home);
    map(ImGuiKey_End, Key::End);
    map(ImGuiKey_Delete, Key::Delete);
    map(ImGuiKey_Backspace, Key::Backspace);
    map(ImGuiKey_Space, Key::Space);
    map(ImGuiKey_Enter, Key::Enter);
    map(ImGuiKey_Escape, Key::Escape);
    map(ImGuiKey_KeyPadEnter, Key::KeypadEnter);
}

} // namespace

void FeedInput(ImGuiIO& io) {
    // The queue goes first, because FeedPadNavigation reads the pad state that it updates.
    ApplyInputChanges(io, false);
    FeedPadNavigation(io);
}

s64 NowNs() {
    const Clock clock = clock_source.load();
    return clock != nullptr ? clock() : SteadyNs();
}

void SetClock(Clock clock) {
    clock_source = clock;
}

Renderer& OverlayRenderer() {
    // Hands out the object without locking; it belongs to the state under imgui_mutex, so callers
    // need that lock.
    return renderer;
}

std::string OverlayText() {
    // Indexed by the upscaler setting. 0 and values past the table leave the sample's label as it
    // is.
    static constexpr std::array<const char*, 6> Labels{"",    "FSR 3.1", "FSR 4",
                                                       "FSR 4.1.1", "TAA", "DLSS"};
    constexpr u32 SampledItems = 0b1111000; // GPU, CPU, RAM, VRAM
    const auto& settings = *VelmoraSettings::Get();
    const u32 items = static_cast<u32>(settings.overlay_items.load());
    // Sampling is started only when one of its items is chosen, so showing the frame rate alone
    // does not start it.
    if ((items & SampledItems) != 0 && initialized && overlay_instance != nullptr) {
        VelmoraPerfStats::Start(*overlay_instance);
    }
    VelmoraPerfStats::Sample sample = VelmoraPerfStats::Latest();
    // Both figures come from the average kept by Render, not from the sampler: 20 ms give 50 FPS,
    // and 0 stands for no measurement yet.
    sample.fps = frame_ms_avg > 0.0f ? 1000.0f / frame_ms_avg : 0.0f;
    sample.frame_ms = frame_ms_avg;
    const s32 upscaler = settings.upscaler.load();
    if (upscaler >= 1 && upscaler < static_cast<s32>(Labels.size())) {
        sample.upscaler_label = Labels[static_cast<size_t>(upscaler)];
    }
    return VelmoraPerfStats::Format(sample, items, settings.overlay_layout.load() == 0);
}

void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count) {
    std::scoped_lock lock{imgui_mutex};
    // A second call does nothing, and neither does a call while another ImGui context is current,
    // as that one would be replaced.
    if (initialized || ImGui::GetCurrentContext() != nullptr) {
        return;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither reads nor writes window positions on disk.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "velmoraport";
    MapNavigationKeys(io);

    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
    unscaled_style = style;

    // At least two images are assumed even if fewer are given. The font upload needs a working
    // renderer, so it is tried only after its Init succeeded.
    const bool ready = renderer.Init(instance, format, std::max(2u, image_count)) &&
                       BuildFontTexture(*io.Fonts);
    if (ready) {
        frames_before_merge = presented_before_merge;
        fonts_pending = true;
    }
    if (!ready) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        // Everything is taken down again, so no context remains and a later Init can try afresh.
        renderer.Shutdown();
        ImGui::DestroyContext();
        return;
    }
    overlay_instance = &instance;
    // Raised last, since Visible and OverlayText test it without this lock and OverlayText then
    // uses the instance.
    initialized = true;
    std::printf("Overlay: menu ready (Insert or R3+L2)\n");
}

void Shutdown() {
    std::scoped_lock lock{imgui_mutex};
    if (!initialized) {
        return;
    }
    initialized = false;
    // A window closed with the menu open never closes the menu.
    if (dirty) {
        dirty = false;
        VelmoraSettings::Save();
    }
    DropFontMerge();
    frames_before_merge = -1;
    renderer.DestroyTexture(font_texture);
    renderer.Shutdown();
    ImGui::DestroyContext();
    overlay_instance = nullptr;
    base_scale = 1.0f;
    menu_open = false;
    trophy_view = false;
    r3_down = l2_down = r2_down = false;
    pad_down = {};
    input_changes.clear();
}

// True means that the overlay takes the event. An open menu goes before the choice list, and that
// before the trophy list, so only one of them gets the input.
bool HandleEvent(const SDL_Event& event) {
    std::scoped_lock lock{imgui_mutex};
    if (!initialized) {
        return false;
    }
    if (choice_active && !menu_open) {
        return HandleChoiceEvent(event);
    }
    if (trophy_view && !menu_open) {
        return HandleTrophyEvent(event);
    }
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return HandleKey(event);
    case SDL_TEXTINPUT:
        if (!menu_open) {
            return false;
        }
        io.AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_MOUSEMOTION: {
        if (!menu_open) {
            return false;
        }
        // SDL gives window units, while the display size set in Render is in pixels. At a density
        // of 2, position (100, 50) becomes (200, 100).
        const float density = PixelDensity(event.motion.windowID);
        input_changes.push_back({.kind = InputChange::Kind::MousePos,
                                 .pos = ImVec2{static_cast<float>(event.motion.x) * density,
                                               static_cast<float>(event.motion.y) * density}});
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (!menu_open) {
            return false;
        }
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        int button = -1;
        // ImGui numbers the buttons left 0, right 1, middle 2, unlike SDL's order. Other buttons
        // are taken but not queued.
        switch (event.button.button) {
        case SDL_BUTTON_LEFT:
            button = 0;
            break;
        case SDL_BUTTON_MIDDLE:
            button = 2;
            break;
        case SDL_BUTTON_RIGHT:
            button = 1;
            break;
        default:
            break;
        }
        if (button >= 0) {
            input_changes.push_back(
                {.kind = InputChange::Kind::MouseButton, .down = down, .index = button});
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        if (!menu_open) {
            return false;
        }
        // Added up, because several wheel events can arrive before the next frame uses them.
        io.MouseWheelH += event.wheel.preciseX;
        io.MouseWheel += event.wheel.preciseY;
        return true;
    case SDL_CONTROLLERAXISMOTION:
        return HandlePadAxis(event);
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        return HandlePadButton(event);
    default:
        return false;
    }
}

void UpdateTextInput(SDL_Window* window) {
    bool wanted;
    {
        std::scoped_lock lock{imgui_mutex};
        // initialized is tested first, as GetIO needs a context. The lock is released before SDL
        // is called.
        wanted = initialized && menu_open && ImGui::GetIO().WantTextInput;
    }
    // Comparing with SDL's real state means that start and stop are called only on a change,
    // though this may run often.
    const bool on = SDL_IsTextInputActive() == SDL_TRUE;
    if (wanted && !on && window != nullptr) {
        SDL_StartTextInput();
    } else if (!wanted && on) {
        SDL_StopTextInput();
    }
}

bool CapturesInput() {
    return menu_open || text_entry_active || choice_active || trophy_view;
}

bool Visible() {
    if (!initialized) {
        return false;
    }
    const auto& settings = *VelmoraSettings::Get();
    // Each reason alone is enough. The last one covers a new fallback text that Render has not yet
    // turned into a notice; without it a caller could skip the very frame that would show it.
    return loading || background_total != 0 || menu_open || text_entry_active || choice_active ||
           choice_retiring || toast_active || trophy_view || settings.show_fps ||
           NowMs() < notice_until || (settings.actor_hook && settings.enemy_health_bar) ||
           settings.upscaler_notice.load() != shown_upscaler_notice.load();
}

void ShowNotice(const std::string& text, int duration_ms) {
    {
        std::scoped_lock lock{notice_mutex};
        notice_text = text;
    }
    // Set after the text, so a frame that sees the new end time finds the new text as well.
    notice_until = NowMs() + duration_ms;
}

int CycleEngineFps() {
    const int rate = VelmoraSettings::CycleEngineFps();
    // 0 means there is no rate to switch to, and the notice says so instead of naming a rate.
    if (rate == 0) {
        ShowNotice(VelmoraUi::Tr(VelmoraUi::Phrase("Engine frame rate: 60 FPS only (no frame rate "
                                                "patch for this game build)")),
                   3000);
    } else {
        ShowNotice(std::string{VelmoraUi::Tr(VelmoraUi::Phrase("Engine frame rate: "))} +
                       std::to_string(rate) + VelmoraUi::Tr(VelmoraUi::Phrase(" FPS")),
                   3000);
    }
    return rate;
}

void SetLoading(bool on, u32 done, u32 total) {
    // The counters are stored before the flag, so a frame that sees loading switched on also has
    // its numbers.
    loading_done = done;
    loading_total = total;
    loading = on;
}

void SetBackgroundLoading(u32 done, u32 total) {
    background_done = done;
    background_total = total;
}

// Clears the unconfirmed mark after 600 Render calls outside loading, about ten seconds at 60 FPS,
// as a sign that the new options work. Render calls it before testing initialized, so it also
// counts when the overlay could not start.
void ConfirmRestart() {
    static u32 frames = 0;
    auto& settings = *VelmoraSettings::Get();
    if (!settings.restart_unconfirmed || loading) {
        return;
    }
    if (++frames == 600) {
        settings.restart_unconfirmed = false;
        VelmoraSettings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
    }
}

void SetOpen(bool open) {
    // A call that changes nothing ends here, so opening twice does not reset the tab. Callers hold
    // imgui_mutex, and the ImGui context must exist.
    if (menu_open.exchange(open) == open) {
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDrawCursor = open;
    // What waits is taken at once; releases of buttons held across a close never reach ImGui.
    ApplyInputChanges(io, true);
    for (int key = static_cast<int>(Key::GamepadFaceDown); key < static_cast<int>(Key::Count);
         ++key) {
        io.KeysDown[key] = false;
    }
    pad_down = {};
    if (open) {
        // The tab last saved is requested again on each opening.
        requested_tab = VelmoraSettings::Get()->menu_tab.load();
        menu_placement_due = true;
    } else if (dirty) {
        dirty = false;
        VelmoraSettings::Save();
    }
}

Snapshot CurrentSnapshot() {
    // The atomics are read one after another, so the fields may stem from slightly different
    // moments. Only the text needs a lock.
    Snapshot status;
    status.initialized = initialized;
    status.menu_open = menu_open;
    status.trophy_view = trophy_view;
    status.loading = loading;
    status.loading_done = loading_done;
    status.loading_total = loading_total;
    status.background_done = background_done;
    status.background_total = background_total;
    {
        std::scoped_lock lock{notice_mutex};
        status.notice = notice_text;
    }
    status.notice_until = notice_until;
    status.fonts_pending = fonts_pending;
    return status;
}

// Of the letters only E and Q are translated; typed text reaches ImGui through SDL_TEXTINPUT
// instead.
Key KeyFromSdl(u32 sdl_key) {
    switch (static_cast<SDL_Keycode>(sdl_key)) {
    case SDLK_BACKSPACE:
        return Key::Backspace;
    case SDLK_TAB:
        return Key::Tab;
    case SDLK_RETURN:
        return Key::Enter;
    case SDLK_ESCAPE:
        return Key::Escape;
    case SDLK_SPACE:
        return Key::Space;
    case SDLK_e:
        return Key::E;
    case SDLK_q:
        return Key::Q;
    case SDLK_DELETE:
        return Key::Delete;
    case SDLK_HOME:
        return Key::Home;
    case SDLK_PAGEUP:
        return Key::PageUp;
    case SDLK_END:
        return Key::End;
    case SDLK_PAGEDOWN:
        return Key::PageDown;
    case SDLK_RIGHT:
        return Key::RightArrow;
    case SDLK_LEFT:
        return Key::LeftArrow;
    case SDLK_DOWN:
        return Key::DownArrow;
    case SDLK_UP:
        return Key::UpArrow;
    case SDLK_KP_ENTER:
        return Key::KeypadEnter;
    case SDLK_LCTRL:
        return Key::LeftCtrl;
    case SDLK_LSHIFT:
        return Key::LeftShift;
    case SDLK_LALT:
        return Key::LeftAlt;
    case SDLK_RCTRL:
        return Key::RightCtrl;
    case SDLK_RSHIFT:
        return Key::RightShift;
    case SDLK_RALT:
        return Key::RightAlt;
    default:
        return Key::Unmapped;
    }
}

Key KeyFromGamepad(u8 button) {
    // The position is SDL's controller button number, so the order must not change. The guide
    // button (5) and the stick buttons (7 and 8) are left out on purpose of the table's use, and
    // numbers from 15 on are unmapped too.
    static constexpr std::array<Key, 15> Buttons{
        Key::GamepadFaceDown, Key::GamepadFaceRight, Key::GamepadFaceLeft, Key::GamepadFaceUp,
        Key::GamepadBack,     Key::Unmapped,             Key::GamepadStart,    Key::Unmapped,
        Key::Unmapped,            Key::GamepadL1,        Key::GamepadR1,       Key::GamepadDpadUp,
        Key::GamepadDpadDown, Key::GamepadDpadLeft,  Key::GamepadDpadRight,
    };
    return button < Buttons.size() ? Buttons[button] : Key::Unmapped;
}

float PixelDensity(u32 window_id) {
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (window == nullptr) {
        return 1.0f;
    }
    int width = 0;
    int height = 0;
    int pixel_width = 0;
    int pixel_height = 0;
    SDL_GetWindowSize(window, &width, &height);
    SDL_GetWindowSizeInPixels(window, &pixel_width, &pixel_height);
    // Pixels per window unit from the widths alone: 2560 pixels over 1280 units give 2. A missing
    // window or a width of 0 yields 1, so positions are never multiplied by 0.
    const float density =
        width > 0 ? static_cast<float>(pixel_width) / static_cast<float>(width) : 0.0f;
    return density > 0.0f ? density : 1.0f;
}

void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent) {
    const s64 now = NowNs();
    const s64 last = last_present;
    last_present = now;
    const double dt_ms = static_cast<double>(now - last) / 1e6;
    // The first call has no predecessor, and gaps of a second or more, such as a pause, would
    // distort the average.
    const bool dt_valid = last != 0 && dt_ms > 0.0 && dt_ms < 1000.0;
    if (dt_valid) {
        // The first interval is taken as it is, later ones count 5%: an average of 16 ms and a
        // frame of 36 ms give 15.2 + 1.8 = 17 ms.
        frame_ms_avg = frame_ms_avg == 0.0f
                           ? static_cast<float>(dt_ms)
                           : 0.95f * frame_ms_avg + 0.05f * static_cast<float>(dt_ms);
    }
    ConfirmRestart();
    if (!initialized) {
        return;
    }
    // A new fallback text of the upscaler becomes a notice.
    const char* upscaler_notice = VelmoraSettings::Get()->upscaler_notice.load();
    // Compares pointers, not characters. The exchange records the new one even when it is null, so
    // the same text can be shown again after it has been cleared.
    if (shown_upscaler_notice.exchange(upscaler_notice) != upscaler_notice &&
        upscaler_notice != nullptr) {
        ShowNotice(upscaler_notice, 3000);
    }
    // Tested once without the lock to spare it on later frames, and again under it because
    // Shutdown may have reset the counter.
    if (frames_before_merge >= 0) {
        std::scoped_lock lock{imgui_mutex};
        // Counting down from 2, the first two calls lower it to 0, and the third starts the merge
        // and leaves -1.
        if (frames_before_merge >= 0 && frames_before_merge-- == 0) {
            StartFontMerge();
        }
    }
    if (!Visible()) {
        return;
    }
    std::scoped_lock lock{imgui_mutex};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2{static_cast<float>(extent.width), static_cast<float>(extent.height)};
    // ImGui needs a time step above zero, so an unusable interval is replaced by a sixtieth of a
    // second.
    io.DeltaTime = dt_valid ? static_cast<float>(dt_ms / 1000.0) : 1.0f / 60.0f;
    ApplyScale(static_cast<float>(extent.height));

    UpdateChoiceTextures();
    UpdateToastTextures();
    // Has to come before NewFrame, which sets up the font of the frame from io.Fonts.
    TakeMergedFonts();
    renderer.BeginFrame(cmdbuf);
    FeedInput(io);
    ImGui::NewFrame();

    // Read once, because loading can change on another thread; all windows of this frame then
    // decide on the same state.
    const bool loading_shown = loading;
    const bool menu_shown = menu_open;
    if (loading_shown) {
        LoadingScreen();
    }
    if (menu_shown) {
        Menu();
    }
    if (VelmoraSettings::Get()->show_fps && !menu_shown) {
        CornerText();
    }
    if (NowMs() < notice_until) {
        Notice();
    }
    if (!loading_shown && !menu_shown && VelmoraSettings::Get()->actor_hook) {
        HealthDisplay();
    }
    if (background_total != 0 && !loading_shown && !menu_shown) {
        BackgroundLoading();
    }
    if (text_entry_active) {
        TextEntryBox();
    }
    if (choice_active && !menu_shown) {
        ChoiceList();
    }
    if (trophy_view && !menu_shown) {
        TrophyList();
    }
    if (toast_active) {
        ToastBox();
    }
    ImGui::Render();

    Vulkan::BeginLoadedColorRendering(cmdbuf, view, extent);
    {
        // Taken after imgui_mutex, as the lock order requires, and held only for recording the
        // draw, not while the windows are built.
        std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
        renderer.Draw(*ImGui::GetDrawData(), cmdbuf);
    }
    cmdbuf.endRendering();
}

namespace {

// The window hands its input to the overlay from the moment the library is loaded.
constexpr Frontend::WindowInputHooks kWindowHooks{HandleEvent, UpdateTextInput, CapturesInput,
                                                  SetTextEntry};
// The initialiser of this constant does the registration while the library loads, and its value is
// never read. Events that arrive before Init are harmless, as HandleEvent then returns false. The
// table has static storage, so the pointer stays valid.
[[maybe_unused]] const bool window_hooks_registered = [] {
    Frontend::SetWindowInputHooks(&kWindowHooks);
    return true;
}();

} // namespace

} // namespace VelmoraOverlay
