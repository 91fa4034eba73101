/*
 * Checks how the key binding sheet turns an SDL event into the name of a binding and a binding
 * into its caption. The events are built by hand and the two functions are called without a sheet
 * object, so no window is needed. A name is what gets stored and a caption is what the player
 * sees; they may differ, as "Tab" and "TAB" do.
 */
#include <gtest/gtest.h>

#include "launcher/interface/keymap_sheet.h"

namespace {

using Launcher::Interface::KeymapSheet;

// Fills in both the scancode and the keycode, as a real press would; the braces set every other
// field to zero.
SDL_Event keyDown(SDL_Scancode scancode, SDL_Keycode keycode) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = keycode;
    return event;
}

// A button press needs no position here; bindingName() gets the button number and zeroes.
SDL_Event mouseDown(Uint8 button) {
    SDL_Event event{};
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.button = button;
    return event;
}

TEST(KeymapSheet, BindingNamesTheRuntimeReadsBack) {
    // An event and the name expected for it; nullopt means that the event cannot be bound.
    struct Case {
        SDL_Event event;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {keyDown(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE), "Escape"},
        {keyDown(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT), "Left Shift"},
        {keyDown(SDL_SCANCODE_RCTRL, SDLK_RCTRL), "Right Ctrl"},
        {keyDown(SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK), "CapsLock"},
        {keyDown(SDL_SCANCODE_LGUI, SDLK_LGUI), std::nullopt},
        {keyDown(SDL_SCANCODE_RGUI, SDLK_RGUI), std::nullopt},
        {keyDown(SDL_SCANCODE_A, SDLK_a), "A"},
        {keyDown(SDL_SCANCODE_1, SDLK_1), "1"},
        {keyDown(SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET), "["},
        // Words only where the reader takes words; SDL's own names elsewhere.
        {keyDown(SDL_SCANCODE_MINUS, SDLK_MINUS), "-"},
        {keyDown(SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON), ";"},
        {keyDown(SDL_SCANCODE_SLASH, SDLK_SLASH), "/"},
        {keyDown(SDL_SCANCODE_PERIOD, SDLK_PERIOD), "."},
        {keyDown(SDL_SCANCODE_COMMA, SDLK_COMMA), "Comma"},
        {keyDown(SDL_SCANCODE_EQUALS, SDLK_EQUALS), "Equals"},
        {keyDown(SDL_SCANCODE_TAB, SDLK_TAB), "Tab"},
        {keyDown(SDL_SCANCODE_F12, SDLK_F12), "F12"},
        {keyDown(SDL_SCANCODE_UP, SDLK_UP), "Up"},
        // A key whose name is longer than one character and not in the table.
        {keyDown(SDL_SCANCODE_HOME, SDLK_HOME), std::nullopt},
        {mouseDown(SDL_BUTTON_LEFT), "Mouse Left"},
        {mouseDown(SDL_BUTTON_RIGHT), "Mouse Right"},
        {mouseDown(SDL_BUTTON_MIDDLE), "Mouse Middle"},
        {mouseDown(SDL_BUTTON_X1), "Mouse Back"},
        {mouseDown(SDL_BUTTON_X2), "Mouse Forward"},
    };
    for (const Case& c : cases) {
        // The failure text has to cope with a case that expects no name, hence the "(none)".
        EXPECT_EQ(KeymapSheet::bindingName(c.event), c.name)
            << (c.name ? *c.name : std::string{"(none)"});
    }
    // The key that gave "A" above, now as a release: only the press makes a binding, so letting go
    // of a key cannot bind it a second time.
    SDL_Event up = keyDown(SDL_SCANCODE_A, SDLK_a);
    up.type = SDL_KEYUP;
    EXPECT_EQ(KeymapSheet::bindingName(up), std::nullopt);
}

TEST(KeymapSheet, BindingCaptions) {
    // Some names are shown in capitals, a single letter too ("q" becomes "Q"), while "Space",
    // "Left Shift" and the mouse buttons stay as they are. An empty binding reads "None".
    const std::pair<const char*, const char*> cases[] = {
        {"Tab", "TAB"},   {"Space", "Space"},          {"", "None"},
        {"Up", "UP"},     {"F12", "F12"},              {"q", "Q"},
        {"Left Shift", "Left Shift"}, {"Mouse Left", "Mouse Left"},
    };
    for (const auto& [binding, caption] : cases) {
        EXPECT_EQ(KeymapSheet::bindingCaption(binding), caption) << binding;
    }
}

} // namespace
