#pragma once

// The standard controls the views use, drawn in the palette and recorded by name: segmented
// and drop-down pickers, checkboxes, the text field, and modal presentation.

#include <functional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/interface/fonts.h"

namespace Launcher::Interface {

// A row of segments over `rect`; the segments are recorded as `name`.<index>. Answers the index
// chosen this frame, or -1.
int segmentedPicker(const char* name, const ImRect& rect, const std::vector<std::string>& labels,
                    int selected, float fontSize = 12);

float segmentedPickerHeight(float fontSize = 12);

// A drop-down picker `width` wide at `pos`; the closed control is recorded as `name`, the items
// of the open list as `name`.<index>. Answers the index chosen this frame, or -1.
int dropDownPicker(const char* name, ImVec2 pos, float width,
                   const std::vector<std::string>& labels, int selected);

float dropDownPickerHeight();

// A checkbox with its label at `pos`, recorded as `name`. Answers true when clicked; the box
// shows `checked`.
bool checkbox(const char* name, ImVec2 pos, const std::string& label, bool checked,
              float fontSize, ImRect* out = nullptr);

// A one-line text field `width` wide at `pos` in the monospaced face, recorded as `name`.
// Answers true when the text changed.
bool textField(const char* name, ImVec2 pos, float width, std::string& text,
               const std::string& placeholder, float fontSize = 12);

float textFieldHeight(float fontSize = 12);

// Modal windows, one at a time, in the order they ask: a modal that wants to show waits until
// the one before it has closed.
class ModalPresenter {
public:
    // Shows `body` in a modal `width` wide while `wanted`; `body` answers true to close it.
    void modal(const char* id, bool wanted, float width, const std::function<bool()>& body);
    bool anyOpen() const {
        return !current.empty();
    }

private:
    std::string current;
};

struct AlertButton {
    std::string name; // recorded name
    std::string label;
    std::function<void()> action;
    bool destructive = false;
};

// The body of an alert: bold title, wrapped message, buttons right-aligned. Answers true once a
// button was pressed (after its action ran).
bool alertBody(const std::string& title, const std::string& message,
               const std::vector<AlertButton>& buttons);

} // namespace Launcher::Interface
