/*
 * Draws the in-game settings menu with Dear ImGui and builds its texts. Menu sets up the window,
 * the tab bar and the footer, and calls one function per tab; the tabs are made of two-column
 * tables filled by small row helpers. A row works directly on an atomic in VelmoraSettings and
 * sets dirty when the user changes it. Help texts travel through the shared footer_help pointer:
 * cleared before the tabs are drawn, set by the row under the pointer or focus, and shown below
 * them. The drawing code relies on the caller holding imgui_mutex, which guards that shared state.
 */
#include "gpu/shim/overlay/velmoraport_menu.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/overlay/velmoraport_ui.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

namespace VelmoraOverlay {

using VelmoraUi::Phrase;
using VelmoraUi::Tr;

// The match is exact, so "Xbox" with a capital, an unknown word and null all give 0, the default
// wording.
int GlyphStyle(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    const std::string_view style{value};
    return style == "xbox" ? 1 : style == "nintendo" ? 2 : 0;
}

const char* PadText(const char* ombrel, const char* xbox, const char* nintendo) {
    // Read once, at the first call; changing the switch later has no effect in this process.
    static const int style = GlyphStyle(Common::Switches::Text("VELMORA_GLYPHS"));
    return style == 1 ? xbox : style == 2 ? nintendo : ombrel;
}

// F8 is mentioned only when the caller says there is a trophy list to open.
const char* KeysText(bool trophies) {
    return trophies ? Phrase("`, Insert, or R3 + L2: this menu.   F12: screenshot.   F8: open or "
                          "close the trophy list.")
                    : Phrase("`, Insert, or R3 + L2: this menu.   F12: screenshot.");
}

std::string MenuTitle() {
    return std::string{Tr(Phrase("Toreth Ombrel 4 Kestrane"))} + "  \xC2\xB7  Ombrel 4 PC" +
           PadText("  (Insert / R3+L2)", "  (Insert / RS+LT)", "  (Insert / RS+ZL)");
}

// An empty result means nothing is pending, and Menu tests for that. One change uses the singular
// sentence, two or more the plural; a translation has to keep the single %d.
std::string PendingChangesText(int count) {
    if (count < 1) {
        return {};
    }
    // snprintf cuts a translation that is too long instead of writing past the buffer.
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer),
                  Tr(count == 1 ? Phrase("%d change applies the next time you start the game.")
                                : Phrase("%d changes apply the next time you start the game.")),
                  count);
    return buffer;
}

// Translates a finished English message by recognising its fixed parts, so these three pieces must
// match the wording of the capture code exactly. Text that fits neither pattern goes to Tr whole.
std::string CaptureResultText(const std::string& result) {
    constexpr std::string_view failed = "Capture failed: cannot write ";
    constexpr std::string_view captured = "Frame captured (";
    constexpr std::string_view passes = " passes): ";
    const std::string_view text{result};
    if (text.starts_with(failed)) {
        // Only the fixed prefix is translated; the path after it is kept as it is.
        return std::string{Tr(Phrase("Capture failed: cannot write "))} +
               result.substr(failed.size());
    }
    const std::size_t count_end = text.find(passes);
    if (text.starts_with(captured) && count_end != std::string_view::npos) {
        // For "Frame captured (12 passes): a.png" the prefix is 16 long and count_end is 18, so
        // the count is the 2 characters "12". The path starts at 18 + 10 = 28.
        const std::string count = result.substr(captured.size(), count_end - captured.size());
        const std::string path = result.substr(count_end + passes.size());
        // The spare 96 bytes leave room for a translation longer than the English sentence.
        std::string out(result.size() + 96, '\0');
        const int written =
            std::snprintf(out.data(), out.size(), Tr(Phrase("Frame captured (%s passes): %s")),
                          count.c_str(), path.c_str());
        // Cuts off the unused zero bytes. A negative return from snprintf becomes 0 and gives an
        // empty string.
        out.resize(static_cast<std::size_t>(std::max(written, 0)));
        return out;
    }
    return Tr(result.c_str());
}

// Maps a stored setting to its position in the list. With a null values table the setting is the
// position itself. With values {0, 2, 4}, a setting of 4 gives 2 and a setting of 3, which is not
// listed, gives 0. If a value appears twice, the last one wins.
int ShownChoice(s32 setting, const s32* values, int count) {
    int shown = 0;
    for (int i = 0; i < count; ++i) {
        if ((values != nullptr ? values[i] : i) == setting) {
            shown = i;
        }
    }
    return shown;
}

namespace {

const ImVec4 PendingColour{0.85f, 0.72f, 0.45f, 1.0f};

// Has to follow its widget directly, because ImGui answers for the last item submitted. Disabled
// widgets count as hovered too, so a greyed-out row can still explain itself. When one row is
// hovered and another focused, the one drawn later sets the footer.
void Help(const char* help) {
    if (help != nullptr && (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) ||
                            ImGui::IsItemFocused())) {
        footer_help = Tr(help);
    }
}

// Starts a table row and leaves the cursor in the value column with the next widget stretched to
// the right edge. It pushes an ID that the calling helper must pop.
void Row(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(Tr(label));
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The rows' widgets share the name "##value", and this ID tells them apart. It comes from the
    // untranslated label, so it stays the same when the language changes.
    ImGui::PushID(label);
}

void CheckRow(const char* label, std::atomic<bool>& setting, const char* help) {
    Row(label);
    // ImGui needs a plain bool to write to, so the atomic is copied and stored back only after a
    // click.
    bool value = setting.load();
    if (ImGui::Checkbox("##value", &value)) {
        setting = value;
        dirty = true;
    }
    Help(help);
    ImGui::PopID();
}

void SliderRow(const char* label, std::atomic<s32>& setting, int min, int max, const char* help) {
    Row(label);
    int value = setting.load();
    // AlwaysClamp also limits numbers typed in with Ctrl+click, which ImGui otherwise lets past
    // the slider's ends.
    if (ImGui::SliderInt("##value", &value, min, max, "%d%%", ImGuiSliderFlags_AlwaysClamp)) {
        setting = std::clamp(value, min, max);
        dirty = true;
    }
    Help(help);
    ImGui::PopID();
}

// labels and values run in parallel and both hold count entries; a null values table stores the
// position instead. The count must be at least 1, since the preview reads labels[shown] even when
// nothing matches.
void ChoiceRow(const char* label, std::atomic<s32>& setting, const char* const* labels,
               const s32* values, int count, const char* help) {
    Row(label);
    const int shown = ShownChoice(setting.load(), values, count);
    if (ImGui::BeginCombo("##value", Tr(labels[shown]))) {
        for (int i = 0; i < count; ++i) {
            if (ImGui::Selectable(Tr(labels[i]), i == shown)) {
                // Picking the entry already shown also stores it and sets dirty.
                setting = values != nullptr ? values[i] : i;
                dirty = true;
            }
            if (i == shown) {
                // Opens the list with keyboard or pad focus on the current choice instead of the
                // first entry.
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    Help(help);
    ImGui::PopID();
}

// The text is shown as given, so callers translate it first. Passing it through "%s" keeps a
// percent sign in it from being read as a format.
void InfoRow(const char* label, const char* text) {
    Row(label);
    ImGui::TextDisabled("%s", text);
    ImGui::PopID();
}

void SectionTitle(const char* title) {
    ImGui::Spacing();
    ImGui::TextUnformatted(Tr(title));
    ImGui::Separator();
}

// EndTable may be called only after a true return, so callers keep their rows and the EndTable
// inside the if.
bool BeginRows(const char* id) {
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

void GameRow() {
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    char text[160] = "";
    // Until FillElfInfo has run, the row is drawn with an empty value.
    if (info->initialized) {
        const std::string_view serial = info->GameSerial();
        const std::string_view version = info->app_version;
        if (version.empty()) {
            // A string_view need not end in a NUL, so the length is passed as the precision, which
            // must be an int. Serial "ABCD00001" and version "01.00" are shown as "ABCD00001
            // v01.00".
            std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(serial.size()),
                          serial.data());
        } else {
            std::snprintf(text, sizeof(text), "%.*s v%.*s", static_cast<int>(serial.size()),
                          serial.data(), static_cast<int>(version.size()), version.data());
        }
    }
    InfoRow(Phrase("Game"), text);
}

void GameTab() {
    auto& settings = *VelmoraSettings::Get();
    SectionTitle(Phrase("Controller"));
    if (BeginRows("##controller")) {
        SliderRow(Phrase("Vibration"), settings.vibration, 0, 100,
                  Phrase("Strength of the controller's vibration. 0% turns it off."));
        CheckRow(Phrase("Keep mouse in window"), settings.mouse_lock,
                 Phrase("While you play, the mouse stays in the game window; this menu and other "
                 "windows get it back."));
        ImGui::EndTable();
    }
    SectionTitle(Phrase("Keys"));
    ImGui::TextWrapped("%s", Tr(KeysText(trophy_ready)));
    SectionTitle(Phrase("About"));
    if (BeginRows("##ombrel_about")) {
        GameRow();
        InfoRow(Phrase("Runtime"), "Ombrel 4 PC");
        ImGui::EndTable();
    }
}

void ImageTab() {
    static constexpr std::array<const char*, 5> anisotropy_labels{Phrase("Game default"), "2x",
                                                                  "4x", "8x", "16x"};
    auto& settings = *VelmoraSettings::Get();
    // The sizes and the applied flag are read once, so the rows below agree with each other even
    // if the renderer updates them during this frame.
    const s32 image_w = settings.game_width;
    const s32 image_h = settings.game_height;
    const s32 window_w = settings.frame_width;
    const s32 window_h = settings.frame_height;
    const bool applied = settings.rcas_active;

    SectionTitle(Phrase("Display"));
    if (BeginRows("##display")) {
        ChoiceRow(Phrase("Display mode"), settings.display_mode,
                  VelmoraGraphics::DisplayModeNames.data(), nullptr,
                  static_cast<int>(VelmoraGraphics::DisplayModeNames.size()),
                  Phrase("Windowed, borderless window or exclusive fullscreen."));
        CheckRow(Phrase("VSync"), settings.vsync,
                 Phrase("Waits for the monitor: no tearing, a little more input delay."));
        ImGui::EndTable();
    }
    SectionTitle(Phrase("Upscaling"));
    if (BeginRows("##upscaling")) {
        // One dimension without room is enough: a 1920x1080 image in a 2560x1080 window greys the
        // row out because the heights are equal.
        const bool no_room = image_w >= window_w || image_h >= window_h;
        ImGui::BeginDisabled(no_room);
        CheckRow(Phrase("FSR 1 upscaling"), settings.fsr1,
                 no_room ? Phrase("No effect: the window is not larger than the game's image. "
                                  "Make the window bigger, or pick a bigger size in the launcher.")
                         : Phrase("Scales the game's image to the window with AMD FidelityFX "
                                  "Super Resolution 1: sharper than the plain scaling."));
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    SectionTitle(Phrase("Sharpening"));
    if (BeginRows("##scaling")) {
        // Sharpening is switched on but the renderer reports that it is not applied. While it is
        // switched off the checkbox stays usable, so it can be turned on.
        const bool unused = settings.rcas && !applied;
        ImGui::BeginDisabled(unused);
        const char* help = Phrase("Sharpens the final image.");
        if (unused) {
            help = window_w < image_w || window_h < image_h
                       ? Phrase("No effect: the game's image is larger than the window.")
                       : Phrase("No effect: the game's image is smaller than the window.");
        }
        CheckRow(Phrase("Sharpening (RCAS)"), settings.rcas, help);
        ImGui::EndDisabled();
        // The strength is greyed out both when sharpening is off and when it has no effect.
        ImGui::BeginDisabled(!settings.rcas || unused);
        SliderRow(Phrase("Sharpening strength"), settings.rcas_strength, 0, 100,
                  Phrase("How strong the sharpening is."));
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    SectionTitle(Phrase("Textures (applied on restart)"));
    if (BeginRows("##textures")) {
        // The labels are matched by position to VelmoraGraphics::Anisotropies, so both need the
        // same length and order.
        ChoiceRow(Phrase("Anisotropic filtering"), settings.anisotropy, anisotropy_labels.data(),
                  VelmoraGraphics::Anisotropies.data(),
                  static_cast<int>(anisotropy_labels.size()),
                  Phrase("Sharper floors and walls seen at an angle. Little cost on most GPUs."));
        ImGui::EndTable();
    }
    ImGui::TextDisabled("%s", Tr(Phrase("F12 saves a screenshot to the user/screenshots folder.")));
    SectionTitle(Phrase("Diagnostics"));
    if (ImGui::Button(Tr(Phrase("Capture render trace")))) {
        Vulkan::FrameCapture::Request("overlay");
        ShowNotice(Tr(Phrase("Capturing render trace...")), 3000);
    }
    Help(Phrase("Saves a frame pass trace and clean screenshot to user/captures for bug reports."));
    // The result is asked for again in each drawn frame, and nothing is shown while it is empty.
    if (const std::string result = Vulkan::FrameCapture::LastResult(); !result.empty()) {
        // TextDisabled does not wrap, so its colour is borrowed for TextWrapped to keep a long
        // path inside the window.
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        ImGui::TextWrapped("%s", CaptureResultText(result).c_str());
        ImGui::PopStyleColor();
    }
    ImGui::TextDisabled(
        "%s", Tr(Phrase("F11 captures a trace when Tracer is enabled in the launcher.")));
    SectionTitle(Phrase("Information"));
    if (BeginRows("##image_info")) {
        char text[64];
        std::snprintf(text, sizeof(text), "%d x %d", image_w, image_h);
        InfoRow(Phrase("Game image"), text);
        // The buffer can be reused because ImGui has already turned the previous text into draw
        // data.
        std::snprintf(text, sizeof(text), "%d x %d", window_w, window_h);
        InfoRow(Phrase("Window"), text);
        InfoRow(Phrase("Sharpening"), Tr(applied ? Phrase("applied") : Phrase("not applied")));
        ImGui::EndTable();
    }
}

void PerformanceTab() {
    static constexpr std::array<const char*, 3> queued_labels{Phrase("1 (lowest latency)"), "2",
                                                              Phrase("Unlimited")};
    auto& settings = *VelmoraSettings::Get();
    SectionTitle(Phrase("Live"));
    if (BeginRows("##live")) {
        char text[32];
        const s32 limit = settings.fps_limit;
        std::snprintf(text, sizeof(text), "%d FPS", limit);
        // A limit of 0 means no limit, so the "0 FPS" formatted above is not shown.
        InfoRow(Phrase("Frame rate limit"), limit == 0 ? Tr(Phrase("Unlimited")) : text);
        ChoiceRow(Phrase("Frames queued"), settings.frames_queued, queued_labels.data(),
                  VelmoraGraphics::FramesQueued.data(), static_cast<int>(queued_labels.size()),
                  Phrase("More frames queued: steadier FPS, slower response to input."));
        CheckRow(Phrase("Compile new shaders in the background"), settings.async_shaders,
                 Phrase("Fewer stutters in new areas; an object or effect may appear a moment "
                        "later."));
        ImGui::EndTable();
    }
    ImGui::TextDisabled("%s", Tr(Phrase("The frame rate limit is chosen in the launcher.")));
    SectionTitle(Phrase("Applied on the next start"));
    if (BeginRows("##restart")) {
        // Both settings of this table are counted by PendingChanges, as is the anisotropy on the
        // image tab.
        CheckRow(Phrase("Game reads GPU data without waiting"), settings.stale_readback,
                 Phrase("Big FPS gain. Switch it off if lighting or objects look wrong."));
        CheckRow(Phrase("Deferred GPU readbacks"), settings.deferred_readback,
                 Phrase("Fewer waits for the GPU. Switch it off if textures or shadows look "
                        "wrong."));
        ImGui::EndTable();
    }
}

void OverlayTab() {
    static constexpr std::array<const char*, 4> corners{Phrase("Top left"), Phrase("Top right"),
                                                        Phrase("Bottom left"),
                                                        Phrase("Bottom right")};
    static constexpr std::array<const char*, 2> layouts{Phrase("One line"),
                                                        Phrase("One item per line")};
    // The position in this list is the bit number in overlay_items: "Upscaler" at index 2 has mask
    // 4. Reordering the names would change what an already stored value selects.
    static constexpr std::array<const char*, 7> names{
        "FPS",
        Phrase("Frametime"),
        Phrase("Upscaler"),
        Phrase("GPU (name and use)"),
        Phrase("CPU (game)"),
        Phrase("RAM (game / total)"),
        Phrase("VRAM (used / available)")};
    auto& settings = *VelmoraSettings::Get();
    if (BeginRows("##overlay_on")) {
        CheckRow(Phrase("Show overlay"), settings.show_fps,
                 Phrase("The performance overlay in a corner of the screen."));
        ImGui::EndTable();
    }
    const bool off = !settings.show_fps;
    SectionTitle(Phrase("What to show"));
    ImGui::BeginDisabled(off);
    if (BeginRows("##overlay_items")) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        for (size_t bit = 0; bit < names.size(); ++bit) {
            const s32 mask = 1 << bit;
            bool on = (settings.overlay_items & mask) != 0;
            if (ImGui::Checkbox(Tr(names[bit]), &on)) {
                if (on) {
                    // Changes one bit atomically and leaves the others alone. With items at 5,
                    // ticking "Frametime" (mask 2) gives 7, and then unticking "FPS" (mask 1)
                    // gives 6.
                    settings.overlay_items.fetch_or(mask);
                } else {
                    settings.overlay_items.fetch_and(~mask);
                }
                dirty = true;
            }
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::TextDisabled("%s", Tr(Phrase("Preview")));
        // The preview uses the same text as the overlay, so it follows the checkboxes beside it.
        const std::string text = OverlayText();
        const char* shown = text.empty() ? Tr(Phrase("(nothing selected)")) : text.c_str();
        // The setting is a percentage: 150 becomes 1.5. CalcTextSize measures at this window's own
        // scale, so the height is multiplied by it separately.
        const float font_scale = static_cast<float>(settings.overlay_scale) / 100.0f;
        // The box grows with the text at the chosen size.
        const float height = ImGui::CalcTextSize(shown).y * font_scale +
                             2.0f * ImGui::GetStyle().WindowPadding.y;
        ImGui::BeginChild("##preview", ImVec2{0.0f, height}, true,
                          ImGuiWindowFlags_NoScrollbar);
        // Set inside the child, so the larger or smaller font affects the preview alone.
        ImGui::SetWindowFontScale(font_scale);
        ImGui::TextUnformatted(shown);
        ImGui::SetWindowFontScale(1.0f);
        ImGui::EndChild();
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    SectionTitle(Phrase("Appearance"));
    ImGui::BeginDisabled(off);
    if (BeginRows("##appearance")) {
        SliderRow(Phrase("Font size"), settings.overlay_scale, 50, 300,
                  Phrase("Size of the overlay text."));
        ChoiceRow(Phrase("Corner"), settings.overlay_corner, corners.data(), nullptr,
                  static_cast<int>(corners.size()), Phrase("Where the overlay sits."));
        SliderRow(Phrase("Background opacity"), settings.overlay_opacity, 0, 100,
                  Phrase("0% is no background."));
        ChoiceRow(Phrase("Layout"), settings.overlay_layout, layouts.data(), nullptr,
                  static_cast<int>(layouts.size()), Phrase("Items side by side or stacked."));
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    SectionTitle(Phrase("About"));
    if (BeginRows("##about")) {
        GameRow();
        const Snapshot status = CurrentSnapshot();
        char text[48] = "ready";
        // A total of 0 means no background work, and the test also avoids dividing by zero.
        // Otherwise 30 of 120 gives 25%; the division rounds down, so 199 of 200 shows 99%.
        // Widening to 64 bits keeps the multiplication by 100 from overflowing.
        if (status.background_total != 0) {
            std::snprintf(text, sizeof(text), Tr(Phrase("loading %u%%")),
                          static_cast<u32>(u64{status.background_done} * 100 /
                                           status.background_total));
        }
        InfoRow(Phrase("Shader cache"), status.background_total != 0 ? text : Tr(Phrase("ready")));
        ImGui::EndTable();
    }
}

// Counts settings that differ from their loaded_ counterpart, not the number of clicks: switching
// one on and off again brings it back to 0. A new setting that needs a restart has to be added
// here to appear in the footer.
int PendingChanges() {
    const auto& settings = *VelmoraSettings::Get();
    return (settings.anisotropy != settings.loaded_anisotropy ? 1 : 0) +
           (settings.deferred_readback != settings.loaded_deferred_readback ? 1 : 0) +
           (settings.stale_readback != settings.loaded_stale_readback ? 1 : 0);
}

// The false turns key repeat off, so holding a key moves one tab and not several.
bool Pressed(Key key) {
    return ImGui::IsKeyPressed(static_cast<int>(key), false);
}

} // namespace

void Menu() {
    static constexpr std::array<const char*, 4> tabs{"Ombrel 4", Phrase("Image"),
                                                     Phrase("Performance"), Phrase("Overlay")};
    auto& settings = *VelmoraSettings::Get();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Placed for the window's size at each opening and whenever that size changes while it is
    // open. Without frames drawn while it is closed, ImGui does not see it appear again.
    static ImVec2 placed_for{};
    const bool place = menu_placement_due || placed_for.x != viewport->Size.x ||
                       placed_for.y != viewport->Size.y;
    menu_placement_due = false;
    placed_for = viewport->Size;
    // Always moves the window in this frame; Appearing leaves alone whatever position and size the
    // user has dragged it to since.
    const ImGuiCond placement = place ? ImGuiCond_Always : ImGuiCond_Appearing;
    ImGui::SetNextWindowPos(ImVec2{viewport->Pos.x + viewport->Size.x * 0.5f,
                                   viewport->Pos.y + viewport->Size.y * 0.5f},
                            placement, ImVec2{0.5f, 0.5f});
    // Limited by both the viewport and the scale. At 1280x720 with a base_scale of 1 the width is
    // min(1216, 760) = 760 and the height min(648, 680) = 648.
    ImGui::SetNextWindowSize(ImVec2{std::min(viewport->Size.x * 0.95f, 760.0f * base_scale),
                                    std::min(viewport->Size.y * 0.90f, 680.0f * base_scale)},
                             placement);
    // The window keeps its identity whatever the language of its title.
    const std::string title = MenuTitle() + "###menu";
    bool open = true;
    if (!ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
        // ImGui requires End even when Begin returns false.
        ImGui::End();
        if (!open) {
            SetOpen(false);
        }
        return;
    }
    // Cleared in each frame because Help only ever sets it; otherwise the last text would remain
    // after the pointer moves away.
    footer_help = nullptr;

    // While a text field is being edited, Q and E are letters and must not switch tabs.
    if (!ImGui::GetIO().WantTextInput) {
        const s32 tab = settings.menu_tab;
        if (Pressed(Key::GamepadR1) || Pressed(Key::E)) {
            // Wraps around at both ends: right from tab 3 gives 0, and left from tab 0 gives (0 +
            // 3) % 4 = 3. The 4 has to match the number of tabs.
            requested_tab = (tab + 1) % 4;
        } else if (Pressed(Key::GamepadL1) || Pressed(Key::Q)) {
            requested_tab = (tab + 3) % 4;
        }
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    if (ImGui::BeginTabBar("##tabs")) {
        for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
            // ImGui takes the part from "###" on as the identity, so a tab stays the same one when
            // its title is translated.
            const std::string label = std::string{Tr(tabs[i])} + "###tab" + std::to_string(i);
            const ImGuiTabItemFlags flags = requested_tab == i ? ImGuiTabItemFlags_SetSelected : 0;
            if (!ImGui::BeginTabItem(label.c_str(), nullptr, flags)) {
                continue;
            }
            // While a request is pending, the tab bar may still draw the old tab for this frame.
            // Without the second test that tab would be recorded as the user's choice.
            if (i != settings.menu_tab && requested_tab < 0) {
                settings.menu_tab = i;
                dirty = true;
            }
            // Height kept free below the body for the footer drawn after the tabs: two rows of
            // widget height and two lines of text. A negative child height means "all but this
            // much".
            const float footer = 2.0f * ImGui::GetFrameHeightWithSpacing() +
                                 2.0f * ImGui::GetTextLineHeightWithSpacing();
            ImGui::BeginChild("##body", ImVec2{0.0f, -footer});
            // The case numbers follow the order of the tabs array above.
            switch (i) {
            case 0:
                GameTab();
                break;
            case 1:
                ImageTab();
                break;
            case 2:
                PerformanceTab();
                break;
            default:
                OverlayTab();
                break;
            }
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    if (requested_tab >= 0) {
        // Opening requests the saved tab; only a different one is a change.
        if (settings.menu_tab.exchange(requested_tab) != requested_tab) {
            dirty = true;
        }
        // -1 means no request. Clearing it limits SetSelected to one frame; if it stayed set, the
        // user could not click another tab.
        requested_tab = -1;
    }

    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
    // footer_help was already translated by Help, so only the default line goes through Tr here.
    ImGui::TextWrapped("%s", footer_help != nullptr
                                 ? footer_help
                                 : Tr(PadText(Phrase("L1 / R1 or Q / E: switch tabs. Settings are "
                                                  "saved in ombrel4.ini."),
                                              Phrase("LB / RB or Q / E: switch tabs. Settings are "
                                                  "saved in ombrel4.ini."),
                                              Phrase("L / R or Q / E: switch tabs. Settings are "
                                                  "saved in ombrel4.ini."))));
    ImGui::PopStyleColor();
    const std::string pending = PendingChangesText(PendingChanges());
    if (pending.empty()) {
        // Keeps the line's place, so the Close button does not move when a change becomes pending.
        ImGui::NewLine();
    } else {
        ImGui::TextColored(PendingColour, "%s", pending.c_str());
    }
    const char* close = Tr(Phrase("Close"));
    // Right-aligns the button: its width is the text plus the frame padding on both sides, so a
    // longer translation moves its start to the left.
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(close).x -
                         2.0f * style.FramePadding.x);
    const bool pressed = ImGui::Button(close);
    ImGui::End();
    // Acted on after End, once the window is complete. The open flag turns false when the title
    // bar's close button is used.
    if (pressed || !open) {
        SetOpen(false);
    }
}

} // namespace VelmoraOverlay
