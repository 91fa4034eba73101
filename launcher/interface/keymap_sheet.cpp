/*
 * Edits a draft of the bindings and mouse settings, and turns raw SDL events into binding names.
 * Clicking a row calls startListening(), and a later draw() puts capture() into the shared monitor
 * once the delay is over. The window's event loop then offers it each press; the first one that
 * bindingName() can name goes into the draft, and stopListening() takes the handler out again. The
 * monitor belongs to the caller, and installed records whether this sheet's handler is in it.
 */
#include "launcher/interface/keymap_sheet.h"

#include <array>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "launcher/interface/controls.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

// In seconds. Presses that arrive within this time of the click still go to the controls as usual.
constexpr double armingDelay = 0.08;

// Pairs a physical key with the text stored for it in the map; the name must point to a string
// that lives as long as the table.
struct NamedKey {
    SDL_Scancode scancode;
    const char* name;
};

// Named by word or symbol as the runtime's key-map reader reads them back: "Comma" and
// "Equals" by word, the minus, semicolon, slash and period keys by SDL's own names.
constexpr std::array<NamedKey, 27> namedKeys{{
    {SDL_SCANCODE_EQUALS, "Equals"},     {SDL_SCANCODE_MINUS, "-"},
    {SDL_SCANCODE_RETURN, "Return"},     {SDL_SCANCODE_SEMICOLON, ";"},
    {SDL_SCANCODE_COMMA, "Comma"},       {SDL_SCANCODE_SLASH, "/"},
    {SDL_SCANCODE_PERIOD, "."},          {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},       {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_ESCAPE, "Escape"},     {SDL_SCANCODE_F5, "F5"},
    {SDL_SCANCODE_F6, "F6"},             {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F3, "F3"},             {SDL_SCANCODE_F8, "F8"},
    {SDL_SCANCODE_F9, "F9"},             {SDL_SCANCODE_F11, "F11"},
    {SDL_SCANCODE_F10, "F10"},           {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_F4, "F4"},             {SDL_SCANCODE_F2, "F2"},
    {SDL_SCANCODE_F1, "F1"},             {SDL_SCANCODE_LEFT, "Left"},
    {SDL_SCANCODE_RIGHT, "Right"},       {SDL_SCANCODE_DOWN, "Down"},
    {SDL_SCANCODE_UP, "Up"},
}};

// Looked up by scancode, which keeps the left and right keys apart.
constexpr std::array<NamedKey, 7> modifierKeys{{
    {SDL_SCANCODE_LSHIFT, "Left Shift"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_LALT, "Left Alt"},
    {SDL_SCANCODE_LCTRL, "Left Ctrl"},
    {SDL_SCANCODE_RSHIFT, "Right Shift"},
    {SDL_SCANCODE_RALT, "Right Alt"},
    {SDL_SCANCODE_RCTRL, "Right Ctrl"},
}};

// The number of UTF-8 characters in `text`.
std::size_t characters(std::string_view text) {
    // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. "é" is C3
    // A9: C3 counts, A9 masks to 80 and does not, so the result is 1. The text has to be valid
    // UTF-8.
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::string upper(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a plain char holding a
        // non-ASCII byte may be negative; hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

KeymapSheet::KeymapSheet(LauncherEngine& engine, EventMonitor& monitor)
    : engine(engine), monitor(monitor), draftMap_(KeymapDefaults::bindings()) {
    // Laid over the defaults, so a button the engine has no binding for keeps its default.
    for (const auto& [button, binding] : *engine.keymap) {
        draftMap_[button] = binding;
    }
    draftMouseCam = *engine.mouseCamera;
    draftMouseSens = static_cast<double>(*engine.mouseSensitivity);
}

// An installed handler holds a pointer to this sheet, so it must not stay in the monitor after the
// sheet is gone.
KeymapSheet::~KeymapSheet() {
    stopListening();
}

std::optional<std::string> KeymapSheet::bindingName(const SDL_Event& event) {
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        switch (event.button.button) {
        case SDL_BUTTON_LEFT:
            return "Mouse Left";
        case SDL_BUTTON_RIGHT:
            return "Mouse Right";
        case SDL_BUTTON_MIDDLE:
            return "Mouse Middle";
        case SDL_BUTTON_X1:
            return "Mouse Back";
        case SDL_BUTTON_X2:
            return "Mouse Forward";
        default:
            // Buttons beyond the five named ones keep their number: button 6 gives "Mouse 6".
            return "Mouse " + std::to_string(event.button.button);
        }
    }
    if (event.type != SDL_KEYDOWN) {
        return std::nullopt;
    }
    const SDL_Scancode scancode = event.key.keysym.scancode;
    // Checked before the fallback on SDL's key names, which would reject these keys because names
    // such as "Left Shift" are longer than one character.
    for (const NamedKey& key : modifierKeys) {
        if (key.scancode == scancode) {
            return key.name;
        }
    }
    if (scancode == SDL_SCANCODE_LGUI || scancode == SDL_SCANCODE_RGUI) {
        return std::nullopt;
    }
    for (const NamedKey& key : namedKeys) {
        if (key.scancode == scancode) {
            return key.name;
        }
    }
    // The keycode follows the keyboard layout, unlike the scancodes above, so a letter is named by
    // what the layout types. Only one-character names pass: "Insert" has 6 and an unknown key has
    // 0, and both name nothing.
    const std::string name = SDL_GetKeyName(event.key.keysym.sym);
    if (characters(name) != 1) {
        return std::nullopt;
    }
    return upper(name);
}

std::string KeymapSheet::bindingCaption(const std::string& binding) {
    if (binding.empty()) {
        return "None";
    }
    // Affects the display only; the draft keeps the exact name. "Tab" shows as "TAB" and "Up" as
    // "UP", while "Space" has 5 characters and stays as it is.
    return characters(binding) > 3 ? binding : upper(binding);
}

void KeymapSheet::startListening(const std::string& button) {
    // Ends a capture under way for another row, so at most one row listens and the delay starts
    // anew.
    stopListening();
    listeningAction_ = button;
    armAt = ImGui::GetTime() + armingDelay;
}

void KeymapSheet::stopListening() {
    listeningAction_.reset();
    // The monitor is cleared only if this sheet filled it, so repeated calls are harmless and
    // another owner's handler is left alone. When reached from capture(), this destroys the stored
    // function that led here, so the event loop has to run a copy of it.
    if (installed) {
        monitor = nullptr;
        installed = false;
    }
}

bool KeymapSheet::capture(const SDL_Event& event) {
    if (!listeningAction_) {
        return false;
    }
    const std::optional<std::string> name = bindingName(event);
    // An event without a name, such as a GUI key, is passed on to the controls, and the row keeps
    // listening.
    if (!name) {
        return false;
    }
    // Must come before stopListening(), which clears listeningAction_. Other rows are not
    // compared, so two buttons may hold the same binding.
    draftMap_[*listeningAction_] = *name;
    stopListening();
    return true;
}

bool KeymapSheet::draw() {
    // The delayed arming, on the window's clock.
    if (listeningAction_ && !installed && ImGui::GetTime() >= armAt) {
        monitor = [this](const SDL_Event& event) { return capture(event); };
        installed = true;
    }
    // The window draws only when something changes. Without this request no frame might come when
    // the delay ends, and the handler would wait for some later event.
    if (listeningAction_ && !installed) {
        requestAnimationFrame();
    }

    const L10n l10n = engine.l10n();
    const auto [list, origin, width] = SheetFrame::current();
    const float x = origin.x;
    float y = origin.y;
    y += sheetHeading(origin, width, l10n.keymapTitle(), l10n.keymapSubtitle()) + 14;

    // Mouse camera and sensitivity.
    const float cardHeight = 24 + 20;
    const ImRect card{ImVec2{x, y}, ImVec2{x + width, y + cardHeight}};
    list->AddRectFilled(card.Min, card.Max, OmbrelTheme::panelElevated.u32(), 8);
    list->AddRect(card.Min, card.Max, OmbrelTheme::border.u32(), 8, 0, 1);
    const float rowTop = y + 12;
    const float rowHeight = 20;
    if (checkbox("keymap.mouseCamera",
                 ImVec2{x + 12, rowTop + (rowHeight - lineHeight(FontFace::sans, 12.5f)) / 2},
                 l10n.mouseCameraToggle(), draftMouseCam, 12.5f)) {
        draftMouseCam = !draftMouseCam;
    }
    char value[32];
    // Truncated as on saving, so the number shown is the number stored.
    std::snprintf(value, sizeof(value), "%" PRId64 "%%",
                  static_cast<s64>(std::trunc(draftMouseSens)));
    // The value has a column 42 wide and is aligned to its right edge, so the slider stays put as
    // the number of digits changes.
    const float valueX = x + width - 12 - 42;
    const float valueWidth = textSize(FontFace::mono, 12, value).x;
    drawText(list, FontFace::mono, 12,
             ImVec2{valueX + 42 - valueWidth, rowTop + (rowHeight - lineHeight(FontFace::mono, 12)) / 2},
             OmbrelTheme::gold.u32(), value);
    const float sliderX = valueX - 8 - 130;
    const std::string sensitivity = l10n.sensitivityLabel();
    const float labelWidth = textSize(FontFace::sans, 12, sensitivity).x;
    drawText(list, FontFace::sans, 12,
             ImVec2{sliderX - 8 - labelWidth, rowTop + (rowHeight - lineHeight(FontFace::sans, 12)) / 2},
             OmbrelTheme::muted.u32(), sensitivity);
    ImGui::SetCursorScreenPos(ImVec2{sliderX, rowTop});
    ImGui::SetNextItemWidth(130);
    // The checkbox above has already changed draftMouseCam for this frame and the slider does not
    // touch it, so this test and the one before EndDisabled agree, and the calls stay paired.
    if (!draftMouseCam) {
        ImGui::BeginDisabled();
    }
    float slider = static_cast<float>(draftMouseSens);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2{4, 3});
    // The draft is written only when the slider moves; a stored value of 103 is not rounded just
    // by opening the sheet.
    if (ImGui::SliderFloat("##sensitivity", &slider, 20, 300, "")) {
        // Snaps to steps of 5: 137.4 / 5 is 27.48, which rounds to 27 and gives 135.
        draftMouseSens = std::clamp(std::round(slider / 5) * 5, 20.0f, 300.0f);
    }
    ImGui::PopStyleVar();
    if (!draftMouseCam) {
        ImGui::EndDisabled();
    }
    frameRects().record("keymap.sensitivity", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frameRects().describe("keymap.sensitivity", value, draftMouseCam);
    y += cardHeight + 14;

    // One row per pad button.
    ImGui::SetCursorScreenPos(ImVec2{x, y});
    ImGui::BeginChild("##bindings", ImVec2{width, 360}, false, ImGuiWindowFlags_NoBackground);
    frameRects().record("keymap.list", ImVec2{x, y}, ImVec2{x + width, y + 360});
    // The rows need the child window's own draw list to be clipped to the scrolling area; the
    // outer list would let them spill over the sheet.
    ImDrawList* rows = ImGui::GetWindowDrawList();
    // Read inside the child, so it leaves out the width a scroll bar takes.
    const float inner = ImGui::GetContentRegionAvail().x;
    const float actionHeight = lineHeight(FontFace::sans, 12.5f);
    const float nameHeight = lineHeight(FontFace::sans, 11);
    // Two lines of text with 1 between them, and padding of 7 above and below.
    const float bindRowHeight = actionHeight + 1 + nameHeight + 14;
    for (const std::string& button : KeymapDefaults::orderedKeys()) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImRect row{at, ImVec2{at.x + inner, at.y + bindRowHeight}};
        rows->AddRectFilled(row.Min, row.Max, OmbrelTheme::bg.u32(), 8);
        rows->AddRect(row.Min, row.Max, OmbrelTheme::border.opacity(0.75f).u32(), 8, 0, 1);
        const auto [action, buttonName] = l10n.actionLabel(button);
        drawText(rows, FontFace::sans, 12.5f, ImVec2{at.x + 12, at.y + 7}, OmbrelTheme::fg.u32(),
                 action);
        drawText(rows, FontFace::sans, 11, ImVec2{at.x + 12, at.y + 7 + actionHeight + 1},
                 OmbrelTheme::muted.u32(), buttonName);
        // While no capture is under way the optional is empty and equals no button.
        const bool listening = listeningAction_ == button;
        std::string caption;
        if (listening) {
            caption = l10n.pressAKeyPrompt();
        } else {
            // find, unlike operator[], does not add an empty binding to the draft merely by
            // drawing; a missing entry is shown as "None".
            const auto found = draftMap_.find(button);
            caption = bindingCaption(found != draftMap_.end() ? found->second : std::string{});
        }
        const float buttonHeight = lineHeight(FontFace::monoBold, 12) + 12;
        const ImRect bind{ImVec2{row.Max.x - 12 - 160, at.y + (bindRowHeight - buttonHeight) / 2},
                          ImVec2{row.Max.x - 12, at.y + (bindRowHeight + buttonHeight) / 2}};
        const std::string name = "keymap.row." + button;
        // Reached only while the handler is not installed: once it is, a left click on a row is
        // swallowed and captured as "Mouse Left". The caption was chosen above, so the prompt
        // appears from the next frame.
        if (buttonItem(name.c_str(), bind).clicked) {
            startListening(button);
        }
        frameRects().describe(name, caption, true, listening);
        rows->AddRectFilled(bind.Min, bind.Max,
                            (listening ? OmbrelTheme::crimson : OmbrelTheme::panelElevated).u32(), 6);
        rows->AddRect(bind.Min, bind.Max,
                      (listening ? OmbrelTheme::crimsonHover : OmbrelTheme::border).u32(), 6, 0, 1);
        const ImVec2 captionSize = textSize(FontFace::monoBold, 12, caption);
        drawText(rows, FontFace::monoBold, 12,
                 ImVec2{bind.Min.x + (bind.GetWidth() - captionSize.x) / 2, bind.Min.y + 6},
                 listening ? IM_COL32_WHITE : OmbrelTheme::gold.u32(), caption);
        // Shapes and text put on a draw list do not move ImGui's cursor, so each row sets the
        // start of the next, 6 below its own bottom.
        ImGui::SetCursorScreenPos(ImVec2{at.x, row.Max.y + 6});
    }
    // An item at the final cursor position makes ImGui count the last row and its gap in the
    // scrollable height.
    ImGui::Dummy(ImVec2{inner, 0});
    ImGui::EndChild();
    y += 360 + 14;

    // The movement notice.
    drawIcon(list, Icon::infoCircle, ImVec2{x, y + (lineHeight(FontFace::sans, 11.5f) - 11.5f) / 2},
             11.5f, OmbrelTheme::muted.u32());
    const float noticeWidth = width - 18;
    drawText(list, FontFace::sans, 11.5f, ImVec2{x + 17.5f, y}, OmbrelTheme::muted.u32(),
             l10n.wasdNotice(), noticeWidth);
    // Measured with the same wrap width as drawn, so the divider clears the notice however many
    // lines a language needs.
    y += textSize(FontFace::sans, 11.5f, l10n.wasdNotice(), noticeWidth).y + 14;
    divider(ImVec2{x, y}, width);
    y += 1 + 14;

    // Reset Defaults, then Cancel and Save at the trailing edge.
    const OmbrelSecondaryButtonStyle plain{};
    if (secondaryButton("keymap.reset", ImVec2{x, y}, plain, l10n.resetDefaultsButton()).clicked) {
        // A capture left running would overwrite one of the restored defaults at the next key
        // press. The reset touches the draft alone, so cancelling afterwards still keeps the
        // engine's settings.
        stopListening();
        draftMap_ = KeymapDefaults::bindings();
        draftMouseCam = true;
        draftMouseSens = 100;
    }
    const int pressed = trailingButtons(x + width, y,
                                        {{"keymap.cancel", l10n.cancelButton(), false, true, true},
                                         {"keymap.save", l10n.saveButton(), true}});
    // A negative result means neither button was pressed; either one ends the capture before the
    // sheet closes.
    if (pressed >= 0) {
        stopListening();
    }
    if (pressed == 1) {
        // The whole draft is copied, including defaults the engine had no entry for. All three
        // values must be assigned before the configuration is saved, or the old ones would be
        // written.
        engine.keymap = draftMap_;
        engine.mouseCamera = draftMouseCam;
        engine.mouseSensitivity = static_cast<s64>(std::trunc(draftMouseSens));
        engine.saveConfiguration();
    }
    const bool close = pressed >= 0;
    endLayout(origin, width, y + plain.height());
    return close;
}

} // namespace Launcher::Interface
