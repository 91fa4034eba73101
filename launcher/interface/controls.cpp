/*
 * Draws immediate-mode controls at positions the caller gives and registers rectangles and texts
 * by name with frameRects(). Almost nothing is remembered between frames: the caller passes the
 * current value in, gets back what was clicked or chosen, and must store it. The exceptions are
 * the id of the open modal and the frame in which a dialog key was last taken.
 * ModalPresenter::modal runs a body such as alertBody, which places its buttons through
 * trailingButtons and finishes with endLayout. trailingButtons asks takeDialogKey for Return or
 * Escape only when no button was clicked.
 */
#include "launcher/interface/controls.h"

#include <algorithm>
#include <cfloat>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "launcher/interface/icons.h"
#include "launcher/interface/theme.h"

namespace Launcher::Interface {

namespace {

// Index 2 of "mode" gives "mode.2". The segmented picker uses the string both as the ImGui id and
// as the recorded name.
std::string itemName(const char* name, int index) {
    return std::string{name} + "." + std::to_string(index);
}

} // namespace

float segmentedPickerHeight(float fontSize) {
    return lineHeight(FontFace::sans, fontSize) + 8;
}

int segmentedPicker(const char* name, const ImRect& rect, const std::vector<std::string>& labels,
                    int selected, float fontSize) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(rect.Min, rect.Max, OmbrelTheme::bg.u32(), 6);
    list->AddRect(rect.Min, rect.Max, OmbrelTheme::border.u32(), 6, 0, 1);
    // The minimum of 1 keeps an empty `labels` from dividing by zero; the loop then does not run
    // and the answer is -1. A rect 300 wide with three labels gives segments of 100.
    const float width = rect.GetWidth() / static_cast<float>(std::max<std::size_t>(1, labels.size()));
    int chosen = -1;
    ImGui::PushID(name);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const int index = static_cast<int>(i);
        // Both edges are multiplied out from the index, not summed up, so one segment's right edge
        // is exactly the next one's left edge.
        const ImRect segment{ImVec2{rect.Min.x + width * static_cast<float>(i), rect.Min.y},
                             ImVec2{rect.Min.x + width * static_cast<float>(i + 1), rect.Max.y}};
        const std::string id = itemName(name, index);
        const ButtonResult result = buttonItem(id.c_str(), segment);
        if (result.clicked) {
            chosen = index;
        }
        // The highlight follows `selected`, not the click, so a new choice shows once the caller
        // passes it back. An index outside the labels highlights nothing.
        const bool on = index == selected;
        frameRects().describe(id, labels[i], true, on);
        if (on) {
            const ImRect inner{ImVec2{segment.Min.x + 2, segment.Min.y + 2},
                               ImVec2{segment.Max.x - 2, segment.Max.y - 2}};
            list->AddRectFilled(inner.Min, inner.Max, OmbrelTheme::panelElevated.u32(), 5);
            list->AddRect(inner.Min, inner.Max, OmbrelTheme::gold.opacity(0.45f).u32(), 5, 0, 1);
        } else if (result.hovered) {
            list->AddRectFilled(segment.Min, segment.Max, OmbrelTheme::panelElevated.opacity(0.5f).u32(),
                                5);
        }
        // Measured to centre the label: text 40 wide in a segment of 100 starts 30 in. It is drawn
        // after the fills so that they do not cover it.
        const ImVec2 size = textSize(FontFace::sans, fontSize, labels[i]);
        drawText(list, FontFace::sans, fontSize,
                 ImVec2{segment.Min.x + (segment.GetWidth() - size.x) / 2,
                        segment.Min.y + (segment.GetHeight() - size.y) / 2},
                 (on ? OmbrelTheme::fg : OmbrelTheme::muted).u32(), labels[i]);
    }
    ImGui::PopID();
    frameRects().record(name, rect.Min, rect.Max);
    return chosen;
}

// The 12 and the 10 repeat the font size and twice the vertical frame padding of 5 that
// dropDownPicker pushes; they must change together.
float dropDownPickerHeight() {
    return lineHeight(FontFace::sans, 12) + 10;
}

int dropDownPicker(const char* name, ImVec2 pos, float width,
                   const std::vector<std::string>& labels, int selected) {
    int chosen = -1;
    ImGui::PushFont(font(FontFace::sans, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2{9, 5});
    ImGui::SetCursorScreenPos(pos);
    ImGui::SetNextItemWidth(width);
    const std::string id = std::string{"##"} + name;
    // An index outside the labels, such as -1 for no choice, shows an empty preview.
    const char* preview =
        selected >= 0 && selected < static_cast<int>(labels.size()) ? labels[selected].c_str() : "";
    // The list takes its vertical padding from the window padding, which is a sheet's margin.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{9, 4});
    const bool open = ImGui::BeginCombo(id.c_str(), preview);
    // Popped whether or not the list opened, and before the items, so that only the list's own
    // window takes this padding.
    ImGui::PopStyleVar();
    frameRects().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frameRects().describe(name, preview);
    if (open) {
        // Until EndCombo the current window is the open list, so these are its bounds, not those
        // of the window holding the picker.
        const ImVec2 listPos = ImGui::GetWindowPos();
        const ImVec2 listSize = ImGui::GetWindowSize();
        frameRects().record(std::string{name} + ".list", listPos,
                            ImVec2{listPos.x + listSize.x, listPos.y + listSize.y});
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const int index = static_cast<int>(i);
            // The label is also the item's ImGui id within the list, so the labels must differ
            // from one another. A click closes the list by itself.
            if (ImGui::Selectable(labels[i].c_str(), index == selected)) {
                chosen = index;
            }
            frameRects().record(itemName(name, index), ImGui::GetItemRectMin(),
                                ImGui::GetItemRectMax());
            frameRects().describe(itemName(name, index), labels[i], true, index == selected);
        }
        ImGui::EndCombo();
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return chosen;
}

namespace {

// A 14 pt mark followed by its label: the item over both, its height and whether it was hovered
// and clicked; the label is drawn, the mark is the caller's.
struct Toggle {
    ButtonResult result;
    // The taller of the text line and the mark; callers centre their mark in it.
    float height;
};

// Shared by checkbox and radioButton, which call it first because their mark's colour depends on
// the hover it returns. `on` is only described here, not drawn. `out`, when given, receives the
// clickable area.
Toggle toggleItem(const char* name, ImVec2 pos, const std::string& label, bool on, float fontSize,
                  ImRect* out) {
    const float line = lineHeight(FontFace::sans, fontSize);
    const float mark = 14;
    const float height = std::max(line, mark);
    const ImVec2 text = textSize(FontFace::sans, fontSize, label);
    // Mark, gap and label form one target: a label 50 wide gives 14 + 6 + 50 = 70, so a click on
    // the text counts like one on the mark.
    const ImRect rect{pos, ImVec2{pos.x + mark + 6 + text.x, pos.y + height}};
    if (out != nullptr) {
        *out = rect;
    }
    const ButtonResult result = buttonItem(name, rect);
    frameRects().describe(name, label, true, on);
    drawText(ImGui::GetWindowDrawList(), FontFace::sans, fontSize,
             ImVec2{pos.x + mark + 6, pos.y + (height - line) / 2}, OmbrelTheme::fg.u32(), label);
    return {result, height};
}

} // namespace

// A click is only reported: `checked` is the caller's to flip, and the box shows the new state
// when it is next drawn with it.
bool checkbox(const char* name, ImVec2 pos, const std::string& label, bool checked,
              float fontSize, ImRect* out) {
    const auto [result, height] = toggleItem(name, pos, label, checked, fontSize, out);
    const float box = 14;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 boxMin{pos.x, pos.y + (height - box) / 2};
    const ImVec2 boxMax{boxMin.x + box, boxMin.y + box};
    if (checked) {
        list->AddRectFilled(boxMin, boxMax, OmbrelTheme::gold.u32(), 3);
        drawIcon(list, Icon::checkmark, ImVec2{boxMin.x + 2, boxMin.y + 2}, box - 4,
                 OmbrelTheme::bg.u32());
    } else {
        list->AddRectFilled(boxMin, boxMax,
                            (result.hovered ? OmbrelTheme::border : OmbrelTheme::panelElevated).u32(),
                            3);
        list->AddRect(boxMin, boxMax, OmbrelTheme::border.u32(), 3, 0, 1);
    }
    return result.clicked;
}

// The 13 is twice the vertical frame padding of 6.5 that textField pushes, so the two must change
// together.
float textFieldHeight(float fontSize) {
    return lineHeight(FontFace::mono, fontSize) + 13;
}

// Edits the caller's string in place; the std::string overload of the ImGui input resizes it as
// the user types.
bool textField(const char* name, ImVec2 pos, float width, std::string& text,
               const std::string& placeholder, float fontSize) {
    ImGui::PushFont(font(FontFace::mono, fontSize));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2{10, 6.5f});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, OmbrelTheme::bg.vec());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, OmbrelTheme::bg.vec());
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, OmbrelTheme::bg.vec());
    ImGui::PushStyleColor(ImGuiCol_Border, OmbrelTheme::border.vec());
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, OmbrelTheme::muted.vec());
    ImGui::SetCursorScreenPos(pos);
    ImGui::SetNextItemWidth(width);
    const std::string id = std::string{"##"} + name;
    // ImGui draws this text itself, so its characters have to be noted here. Those typed during
    // this frame are noted at the next call.
    requireGlyphs(text);
    // Escape lets the field go with what was typed: ImGui's own Escape would put back the text
    // the field had when it was focused.
    if (ImGui::GetActiveID() == ImGui::GetID(id.c_str()) &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        ImGui::ClearActiveID();
    }
    const bool changed = ImGui::InputTextWithHint(id.c_str(), placeholder.c_str(), &text);
    frameRects().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frameRects().describe(name, text);
    // The counts must match the five colours and three variables pushed above, or the style leaks
    // into whatever is drawn next.
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(3);
    ImGui::PopFont();
    return changed;
}

// Meant to be called every frame for each modal, wanted or not, because a call with `wanted` false
// is what closes a modal from outside. `current` holds the id of the one that has the turn, and
// calls with another id return without drawing.
void ModalPresenter::modal(const char* id, bool wanted, float width,
                           const std::function<bool()>& body, float padding) {
    // The popup is opened once, when the turn is claimed. If A and B both want to show and A is
    // called first, A claims and B returns below; after A closes, B claims at its next call, even
    // within the same frame.
    if (current.empty() && wanted) {
        current = id;
        ImGui::OpenPopup(id);
    }
    if (current != id) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    // Equal minimum and maximum widths fix the width, so the automatic resizing changes only the
    // height.
    ImGui::SetNextWindowSizeConstraints(ImVec2{width, 0}, ImVec2{width, FLT_MAX});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{padding, padding});
    ImGui::PushStyleColor(ImGuiCol_PopupBg, OmbrelTheme::panel.vec());
    const bool open = ImGui::BeginPopupModal(
        id, nullptr,
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    // The window has taken its padding and background by now. Popping before the body keeps them
    // from the body's own widgets and covers the early return too.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    // False means ImGui no longer holds the popup open. Clearing the id gives up the turn, since
    // otherwise every other modal would wait for ever. EndPopup must not be called on this path.
    if (!open) {
        current.clear();
        return;
    }
    // An unwanted modal closes without its body running again. EndPopup is still due, as
    // BeginPopupModal answered true.
    if (!wanted || body()) {
        ImGui::CloseCurrentPopup();
        current.clear();
    }
    ImGui::EndPopup();
}

bool radioButton(const char* name, ImVec2 pos, const std::string& label, bool selected,
                 float fontSize, ImRect* out) {
    const auto [result, height] = toggleItem(name, pos, label, selected, fontSize, out);
    const float dot = 14;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 centre{pos.x + dot / 2, pos.y + height / 2};
    // Selection wins over hover, so a selected button does not change under the pointer.
    list->AddCircleFilled(centre, dot / 2,
                          (selected ? OmbrelTheme::gold
                                    : result.hovered ? OmbrelTheme::border
                                                     : OmbrelTheme::panelElevated)
                              .u32(),
                          16);
    list->AddCircle(centre, dot / 2, OmbrelTheme::border.u32(), 16, 1);
    if (selected) {
        // A disc of radius 3 over the gold one of radius 7 leaves a gold ring 4 wide.
        list->AddCircleFilled(centre, 3, OmbrelTheme::bg.u32(), 12);
    }
    return result.clicked;
}

void selectableText(const char* name, ImVec2 pos, ImVec2 size, const std::string& text,
                    FontFace face, float fontSize, ImU32 color) {
    // The ImGui input takes a string it may write to, so it gets a copy; the read-only flag keeps
    // the user from editing it while selecting and copying still work.
    std::string copy = text;
    requireGlyphs(text);
    ImGui::PushFont(font(face, fontSize));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(color));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4{0, 0, 0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    // Without padding the text starts exactly at `pos`, so any margin is left to the caller.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2{0, 0});
    ImGui::SetCursorScreenPos(pos);
    const std::string id = std::string{"##"} + name;
    ImGui::InputTextMultiline(id.c_str(), &copy, size, ImGuiInputTextFlags_ReadOnly);
    frameRects().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frameRects().describe(name, text);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
}

void spinner(ImDrawList* list, ImVec2 centre, float radius, ImU32 color) {
    requestAnimationFrame();
    // The angle comes from the clock alone, so no state is kept for a spinner and several turn in
    // step. At 6 radians a second a turn takes about 1.05 s; the arc of 4.2 radians covers about
    // 240 degrees.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    list->PathArcTo(centre, radius, start, start + 4.2f, 16);
    list->PathStroke(color, 0, 1.6f);
}

// Reads the layout cursor, so it has to be called before anything is laid out in the window; later
// the origin would lie further down.
SheetFrame SheetFrame::current() {
    return {ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(),
            ImGui::GetContentRegionAvail().x};
}

DialogKey takeDialogKey(bool canAccept, bool canCancel) {
    // One value for all dialogs. Frame counts are not negative, so -1 matches no frame and the
    // first key is free to be taken.
    static int takenInFrame = -1;
    // Focus in a child window, such as a scrolling text box, counts as the dialog's own. Focus in
    // a popup opened from it does not, so Escape in an open drop-down list does not also cancel
    // the sheet.
    if (takenInFrame == ImGui::GetFrameCount() ||
        !ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows |
                                ImGuiFocusedFlags_NoPopupHierarchy)) {
        return DialogKey::none;
    }
    DialogKey key = DialogKey::none;
    // The false turns key repeat off, so a key held down counts once. Accept is tested first and
    // wins when both keys go down in one frame.
    if (canAccept && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false))) {
        key = DialogKey::accept;
    } else if (canCancel && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        key = DialogKey::cancel;
    }
    // Only a key that was used marks the frame; one the dialog could not use stays available to
    // another dialog.
    if (key != DialogKey::none) {
        takenInFrame = ImGui::GetFrameCount();
    }
    return key;
}

int trailingButtons(float right, float y, const std::vector<RowButton>& buttons) {
    // Starts at -8 because each button adds a gap and the last needs none. Widths 60 and 80 give
    // 148, so with `right` at 400 the buttons start at 252 and 320 and end at 400.
    float total = -8;
    std::vector<float> widths;
    for (const RowButton& button : buttons) {
        const OmbrelSecondaryButtonStyle style{.compact = false, .accent = button.accent};
        widths.push_back(style.width(textSize(FontFace::sans, style.fontSize(), button.label).x));
        total += widths.back() + 8;
    }
    float x = right - total;
    int clicked = -1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const RowButton& button = buttons[i];
        // Must equal the style measured above, or the row would not end at `right`.
        const OmbrelSecondaryButtonStyle style{.compact = false, .accent = button.accent};
        // The button call stands first in the condition so that every button is drawn even after
        // one was clicked; the first click is the one kept.
        if (secondaryButton(button.name, ImVec2{x, y}, style, button.label, Icon::none, nullptr,
                            button.enabled)
                .clicked &&
            clicked < 0) {
            clicked = static_cast<int>(i);
        }
        x += widths[i] + 8;
    }
    if (clicked < 0 && !buttons.empty()) {
        int accept = -1;
        int cancel = -1;
        // The last match wins for either role. A lone button always cancels, and it also accepts
        // through the fallback below.
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i].accent) {
                accept = static_cast<int>(i);
            }
            if (buttons[i].cancels || buttons.size() == 1) {
                cancel = static_cast<int>(i);
            }
        }
        // For an unaccented row of Cancel, marked as cancelling, and Save, Return takes index 1
        // and Escape index 0.
        if (accept < 0) {
            accept = static_cast<int>(buttons.size()) - 1;
        }
        // A missing or disabled button makes its key unusable; the key does not pass to another
        // button of the row.
        const auto usable = [&](int i) {
            return i >= 0 && buttons[static_cast<std::size_t>(i)].enabled;
        };
        switch (takeDialogKey(usable(accept), usable(cancel))) {
        case DialogKey::accept:
            clicked = accept;
            break;
        case DialogKey::cancel:
            clicked = cancel;
            break;
        case DialogKey::none:
            break;
        }
    }
    return clicked;
}

float sheetHeading(ImVec2 pos, float width, const std::string& title,
                   const std::string& subtitle) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    float height = textSize(FontFace::sansBold, 16, title, width).y;
    drawText(list, FontFace::sansBold, 16, pos, OmbrelTheme::gold.u32(), title, width);
    frameRects().record("sheet.title", pos, ImVec2{pos.x + width, pos.y + height});
    frameRects().describe("sheet.title", title);
    if (!subtitle.empty()) {
        // The gap of 4 counts only with a subtitle: a title 20 high and a subtitle of 15 answer
        // 39, a title alone 20.
        height += 4;
        drawText(list, FontFace::sans, 12, ImVec2{pos.x, pos.y + height},
                 OmbrelTheme::muted.u32(), subtitle, width);
        height += textSize(FontFace::sans, 12, subtitle, width).y;
    }
    return height;
}

void divider(ImVec2 pos, float width, float opacity) {
    ImGui::GetWindowDrawList()->AddLine(pos, ImVec2{pos.x + width, pos.y},
                                        OmbrelTheme::border.opacity(opacity).u32(), 1);
}

void endLayout(ImVec2 origin, float width, float bottom) {
    // Drawing into a draw list does not move ImGui's layout cursor, so an auto-sized window would
    // not grow around it. The empty item at `bottom` makes the window reach that far, which is why
    // this call comes last.
    ImGui::SetCursorScreenPos(ImVec2{origin.x, bottom});
    ImGui::Dummy(ImVec2{width, 0});
}

bool alertBody(const std::string& title, const std::string& message,
               const std::vector<AlertButton>& buttons) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float width = ImGui::GetContentRegionAvail().x;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 titleSize = textSize(FontFace::sansBold, 13, title, width);
    drawText(list, FontFace::sansBold, 13, pos, OmbrelTheme::fg.u32(), title, width);
    frameRects().record("alert.title", pos, ImVec2{pos.x + titleSize.x, pos.y + titleSize.y});
    frameRects().describe("alert.title", title);
    pos.y += titleSize.y + 8;
    const ImVec2 messageSize = textSize(FontFace::sans, 12, message, width);
    drawText(list, FontFace::sans, 12, pos, OmbrelTheme::fg.opacity(0.88f).u32(), message, width);
    frameRects().record("alert.message", pos,
                        ImVec2{pos.x + messageSize.x, pos.y + messageSize.y});
    frameRects().describe("alert.message", message);
    // Without buttons the answer is always false and no dialog key is taken, so the notice stays
    // until the caller stops wanting it.
    if (buttons.empty()) {
        endLayout(pos, width, pos.y + messageSize.y);
        return false;
    }
    pos.y += messageSize.y + 16;

    std::vector<RowButton> row;
    // Each row entry points into the name held by `buttons`, which outlives the row. The
    // destructive flag becomes the accent, so Return takes that button.
    for (const AlertButton& button : buttons) {
        row.push_back(
            {button.name.c_str(), button.label, button.destructive, true, button.cancels});
    }
    const int pressed = trailingButtons(pos.x + width, pos.y, row);
    // Calling an empty std::function would throw, so a button without an action just closes the
    // alert.
    if (pressed >= 0 && buttons[static_cast<std::size_t>(pressed)].action) {
        buttons[static_cast<std::size_t>(pressed)].action();
    }
    // Only `pos.y` has moved since the start, so `pos` still gives the left edge.
    endLayout(pos, width, pos.y + OmbrelSecondaryButtonStyle{}.height());
    return pressed >= 0;
}

} // namespace Launcher::Interface
