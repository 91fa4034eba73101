#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace VelmoraSettings {

// The player's settings. Every field is an atomic: any thread reads or writes single fields
// without a lock. The loaded_* snapshots are fixed by Load.
struct Values {
    std::atomic<s32> upscaler{0};
    std::atomic<s32> preset{0};
    std::atomic<bool> sharpen{true};
    std::atomic<f32> sharpness{0.3f};
    std::atomic<bool> jitter{false};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{false};
    std::atomic<f32> reactive_scale{1.0f};
    std::atomic<f32> reactive_threshold{0.2f};
    std::atomic<f32> reactive_max{0.9f};
    std::atomic<s32> debug_view{0};
    std::atomic<bool> show_fps{false};
    std::atomic<s32> overlay_items{7};
    std::atomic<s32> overlay_scale{100};
    std::atomic<s32> overlay_corner{1};
    std::atomic<s32> overlay_opacity{50};
    std::atomic<s32> overlay_layout{0};
    std::atomic<s32> menu_tab{0};
    std::atomic<f32> red_orb_multiplier{1.0f};
    std::atomic<bool> orbs_hook{false};
    std::atomic<f32> damage_dealt{1.0f};
    std::atomic<f32> damage_taken{1.0f};
    std::atomic<f32> green_orb_multiplier{1.0f};
    std::atomic<f32> blue_orb_multiplier{1.0f};
    std::atomic<f32> gold_orb_multiplier{1.0f};
    std::atomic<bool> damage_hook{false};
    std::atomic<bool> pickup_hook{false};
    std::array<std::atomic<bool>, 7> cheats{};
    std::atomic<u32> cheat_hooks{0};
    std::atomic<bool> enemy_health_bar{false};
    std::atomic<bool> actor_hook{false};
    std::atomic<bool> auto_qte{false};
    std::atomic<bool> qte_hook{false};
    std::atomic<s32> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<s32> fps_limit{0};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> fsr1{false};
    std::atomic<bool> rcas{true};
    std::atomic<s32> rcas_strength{75};
    std::atomic<bool> rcas_active{false};
    std::atomic<s32> game_width{0};
    std::atomic<s32> game_height{0};
    std::atomic<s32> frame_width{0};
    std::atomic<s32> frame_height{0};
    std::atomic<s32> frames_queued{1};
    std::atomic<s32> vibration{100};
    std::atomic<s32> mouse_prompt_distance{48};
    std::atomic<bool> mouse_lock{true};
    std::atomic<s32> mouse_aim_style{0};
    std::atomic<s32> mouse_aim_sensitivity{100};
    std::atomic<s32> render_resolution{0};
    std::atomic<s32> engine_fps{120};
    std::atomic<bool> deferred_readback{true};
    std::atomic<bool> stale_readback{true};
    std::atomic<s32> anisotropy{0};
    std::atomic<s32> loaded_anisotropy{0};
    std::atomic<bool> restart_unconfirmed{false};
    std::atomic<s32> loaded_render_resolution{0};
    std::atomic<s32> engine_fps_cap{120};
    std::atomic<f32*> game_fps_target{nullptr};
    std::atomic<s32*> game_fps_rate{nullptr};
    std::atomic<bool> loaded_deferred_readback{true};
    std::atomic<bool> loaded_stale_readback{true};
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<s32> scene_width{1920};
    std::atomic<s32> scene_height{1080};
    std::atomic<s32> output_res{1};
    std::atomic<s32> live_resolution{0};
    std::atomic<const char*> upscaler_notice{nullptr};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_available{false};
    std::atomic<const char*> dlss_reason{nullptr};
    std::atomic<s32> loaded_preset{0};
    std::atomic<s32> loaded_upscaler{0};
    std::atomic<bool> loaded_object_motion{false};
    std::atomic<s32> loaded_output_res{1};
    std::atomic<s32> loaded_live_resolution{0};
};

inline constexpr std::array<s32, 4> OutputWidths{1280, 1920, 2560, 3840};
inline constexpr std::array<s32, 4> OutputHeights{720, 1080, 1440, 2160};

Values* Get();

// Reads the settings file and the environment overrides, then takes the start-up snapshots.
void Load();
// Writes the record's keys into the settings file, keeping its other lines; a file that Load
// or Save could not read is kept as it is.
void Save();
// Applies one "key=value" pair with the key's parse rule; unknown keys are ignored.
void Set(std::string_view key, const char* value);
// Puts every field back to its default (tests).
void ResetToDefaults();
// The settings file: VELMORA_CONFIG when set and not empty, else "ombrel4.ini".
std::string Path();

const char* UpscalerName(int index);
f32 PresetScale(int preset);
const char* PresetName(int preset);

int EngineFpsNow();
void SyncEngineFps();
int CycleEngineFps();

bool FixedRenderSession();
int RenderPreset();
bool GraphicsNeedRestart();
bool ResolutionNeedsRestart();

void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok);
void ConfigureDlssSupport(bool available, const char* reason);

} // namespace VelmoraSettings

namespace VelmoraGraphics {

inline constexpr std::array<const char*, 3> DisplayModeKeys{"windowed", "borderless",
                                                            "fullscreen"};
extern const std::array<const char*, 3> DisplayModeNames;
extern const std::array<s32, 5> Anisotropies;
extern const std::array<s32, 3> FramesQueued;

// The render-resolution names: the built-in list, then VELMORA_EXTRA_RESOLUTIONS entries.
std::vector<std::string> ResolutionNames();
// Width in the low 32 bits, height in the high 32 bits.
u64 ResolutionSize(std::string_view name);

} // namespace VelmoraGraphics
