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
    // Shows `body` in a modal `width` wide (padding included) while `wanted`; `body` answers
    // true to close it.
    void modal(const char* id, bool wanted, float width, const std::function<bool()>& body,
               float padding = 18);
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
    // Escape takes it.
    bool cancels = false;
};

// A radio button with its label at `pos`, recorded as `name`; answers true when clicked.
bool radioButton(const char* name, ImVec2 pos, const std::string& label, bool selected,
                 float fontSize, ImRect* out = nullptr);

// Read-only text in a box at `pos` of `size` that the user can select and copy, recorded as
// `name`; the box scrolls when the text is larger.
void selectableText(const char* name, ImVec2 pos, ImVec2 size, const std::string& text,
                    FontFace face, float fontSize, ImU32 color);

// An arc turning about `centre`, for work under way.
void spinner(ImDrawList* list, ImVec2 centre, float radius, ImU32 color);

// Where a sheet draws: the window's draw list, the top-left corner of its content and its width.
struct SheetFrame {
    ImDrawList* list;
    ImVec2 origin;
    float width;

    // The current window's.
    static SheetFrame current();
};

// A button of a row that ends at the trailing edge.
struct RowButton {
    const char* name;
    std::string label;
    bool accent = false;
    bool enabled = true;
    // Escape takes it.
    bool cancels = false;
};

// The keys of the platform's dialogs, as the focused sheet or alert takes them: Return for its
// default button, Escape for its cancelling one. One key is taken once a frame, so a dialog that
// opens as another closes does not take it again; none when the dialog has no such button.
enum class DialogKey { none, accept, cancel };
DialogKey takeDialogKey(bool canAccept, bool canCancel);

// Secondary (not compact) buttons side by side, 8 pt apart, the last ending at `right`; answers
// the index of the one clicked this frame, or -1. Return takes the accent button (without one,
// the last), Escape the cancelling one; a lone button takes both.
int trailingButtons(float right, float y, const std::vector<RowButton>& buttons);

// A sheet's title (16 pt bold, gold) and, when given, its subtitle (12 pt, muted, wrapped) at
// `pos`; answers the height.
float sheetHeading(ImVec2 pos, float width, const std::string& title,
                   const std::string& subtitle = {});

// A horizontal rule `width` long.
void divider(ImVec2 pos, float width, float opacity = 1);

// Sizes the current window to hold what was drawn down to `bottom`.
void endLayout(ImVec2 origin, float width, float bottom);

// The body of an alert: bold title, wrapped message, buttons right-aligned (none: a notice that
// waits). Answers true once a button was pressed (after its action ran).
bool alertBody(const std::string& title, const std::string& message,
               const std::vector<AlertButton>& buttons);

} // namespace Launcher::Interface
