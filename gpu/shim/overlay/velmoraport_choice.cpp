// The game's choice list and its text-entry box.

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/overlay/velmoraport_menu.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/overlay/velmoraport_ui.h"

namespace VelmoraOverlay {

std::string text_entry_prompt;                   // imgui
std::string text_entry_text;                     // imgui
// -1 while no answer has been given, -2 for a cancel, otherwise the index of the confirmed item in
// choice_items.
std::atomic<s32> choice_result{-1};
std::string choice_title;                        // imgui
std::vector<std::string> choice_items;           // imgui
s32 choice_index = 0;                            // imgui
// Decoded pictures by item index, held only until UpdateChoiceTextures moves their pixels into
// textures.
std::vector<VelmoraPng::Image> choice_pictures;  // imgui
std::vector<Texture*> choice_textures;           // imgui
std::vector<Texture*> choice_retired;            // imgui

namespace {

using VelmoraUi::Phrase;
using VelmoraUi::Tr;

// NoInputs and NoNav keep ImGui from taking keys or clicks here: the choice list is steered by
// HandleChoiceEvent, and the typed text arrives through SetTextEntry.
constexpr ImGuiWindowFlags BoxWindow =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;
const ImVec4 PromptColour{0.85f, 0.72f, 0.45f, 1.0f};
const ImVec4 HighlightColour{1.0f, 0.9f, 0.55f, 1.0f};

// clear() alone would keep the vector's capacity, so shrink_to_fit also asks for that memory back.
void FreePictures() {
    choice_pictures.clear();
    choice_pictures.shrink_to_fit();
}

} // namespace

// Moves the list's textures to choice_retired instead of deleting them, because frames in flight
// may still sample them. Pictures not yet turned into textures are dropped too, so a list answered
// before its first drawn frame leaves nothing to upload.
void RetireChoiceTextures() {
    for (Texture* texture : choice_textures) {
        if (texture != nullptr) {
            texture->status = Texture::Status::WantDestroy;
            choice_retired.push_back(texture);
        }
    }
    choice_textures.clear();
    FreePictures();
    choice_retiring = !choice_retired.empty();
}

// Works in two steps: new pictures become textures, then retired textures that the renderer has
// finished with are deleted. The first step overwrites choice_textures without freeing anything,
// which relies on BeginChoice having retired the old entries before it set new pictures.
void UpdateChoiceTextures() {
    if (!choice_pictures.empty()) {
        choice_textures.assign(choice_pictures.size(), nullptr);
        for (size_t i = 0; i < choice_pictures.size(); ++i) {
            VelmoraPng::Image& picture = choice_pictures[i];
            // An item without a picture keeps its null entry, so the texture index still equals
            // the item index.
            if (picture.pixels.empty()) {
                continue;
            }
            auto* texture = new Texture{};
            texture->width = picture.width;
            texture->height = picture.height;
            texture->pixels = std::move(picture.pixels);
            // The renderer keeps this pointer, so the record must stay allocated until its status
            // is Destroyed. The pixels are moved in first because Add expects them to be set.
            OverlayRenderer().Add(texture);
            choice_textures[i] = texture;
        }
        FreePictures();
    }
    // With three retired textures of which one is Destroyed, that one is deleted, two stay for a
    // later call and choice_retiring remains true.
    std::erase_if(choice_retired, [](Texture* texture) {
        if (texture->status.load() != Texture::Status::Destroyed) {
            return false;
        }
        delete texture;
        return true;
    });
    choice_retiring = !choice_retired.empty();
}

// Opens a new list and replaces one that is still open. An initial index outside the items falls
// back to 0: 5 with three items highlights the first.
void BeginChoice(const std::string& title, const std::vector<std::string>& items,
                 std::vector<VelmoraPng::Image> pictures, int initial) {
    std::scoped_lock lock{imgui_mutex};
    // Has to come before the new pictures are stored, since it also empties choice_pictures.
    RetireChoiceTextures();
    if (!CurrentSnapshot().initialized) {
        // Nothing would draw the list or take its keys: answer as a cancel at once.
        choice_active = false;
        choice_result = -2;
        return;
    }
    choice_pictures = std::move(pictures);
    // Gives one entry per item: four items with two pictures get two empty entries at the end, and
    // surplus pictures are dropped.
    choice_pictures.resize(items.size());
    choice_title = title;
    choice_items = items;
    const int count = static_cast<int>(items.size());
    choice_index = initial >= 0 && initial < count ? initial : 0;
    // Set before choice_active, so a thread that sees the new list open no longer reads the
    // previous answer.
    choice_result = -1;
    choice_active = true;
}

// Reads the atomic without imgui_mutex. Polling does not consume the answer; it stays until the
// next BeginChoice.
int PollChoice() {
    return choice_result;
}

// Returns true for key and controller button events, bound or not, and false for other kinds. It
// changes imgui state without locking, so the caller must hold imgui_mutex.
bool HandleChoiceEvent(const SDL_Event& event) {
    enum class Action { None, Confirm, Cancel };
    int direction = 0;
    Action action = Action::None;
    switch (event.type) {
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_w:
        case SDLK_UP:
            direction = -1;
            break;
        case SDLK_s:
        case SDLK_DOWN:
            direction = 1;
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            action = Action::Confirm;
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            action = Action::Cancel;
            break;
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            direction = -1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            direction = 1;
            break;
        case SDL_CONTROLLER_BUTTON_A:
            action = Action::Confirm;
            break;
        case SDL_CONTROLLER_BUTTON_B:
            action = Action::Cancel;
            break;
        default:
            break;
        }
        break;
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
        break;
    default:
        return false;
    }
    const int count = static_cast<int>(choice_items.size());
    if (direction != 0 && count > 0) {
        // Adding count keeps the sum from going negative. With three items, up from 0 gives (-1 +
        // 3 + 0) % 3 = 2, and down from 2 gives (1 + 3 + 2) % 3 = 0.
        choice_index = (direction + count + choice_index) % count;
    }
    if (action != Action::None) {
        // Confirming an empty list has no index to report and counts as a cancel. The result is
        // stored before choice_active drops, so whoever sees the list closed finds the answer.
        choice_result = action == Action::Confirm && count > 0 ? choice_index : -2;
        choice_active = false;
        RetireChoiceTextures();
    }
    return true;
}

// Replaces prompt and text as a whole under the lock, so a frame drawn under the same lock sees a
// matching pair.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::scoped_lock lock{imgui_mutex};
    text_entry_prompt = prompt;
    text_entry_text = text;
    text_entry_active = active;
}

void TextEntryBox() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 size = viewport->Size;
    ImGui::SetNextWindowPos(ImVec2{viewport->Pos.x + 0.5f * size.x, viewport->Pos.y + 0.42f * size.y},
                            ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    // On a 1920 wide viewport the box is between 614 and 1536 wide; the height is left free to
    // follow the text.
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.32f * size.x, 0.0f}, ImVec2{0.8f * size.x, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.92f);
    ImGui::Begin("##text_entry", nullptr, BoxWindow);
    ImGui::TextColored(PromptColour, "%s", text_entry_prompt.c_str());
    ImGui::Separator();
    ImGui::SetWindowFontScale(1.4f);
    // The underscore stands in for a cursor. The text goes through %s, so a typed percent sign is
    // not read as a format.
    ImGui::Text("%s_", text_entry_text.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::Separator();
    ImGui::TextDisabled(
        "%s", Tr(Phrase("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel")));
    ImGui::TextDisabled("%s", Tr(PadText(Phrase("Controller: Cross (A) = OK, Circle (B) = cancel"),
                                         Phrase("Controller: A = OK, B = cancel"),
                                         Phrase("Controller: B = OK, A = cancel"))));
    ImGui::End();
}

void ChoiceList() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 size = viewport->Size;
    const float s = base_scale;
    ImGui::SetNextWindowPos(ImVec2{viewport->Pos.x + 0.5f * size.x, viewport->Pos.y + 0.5f * size.y},
                            ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.36f * size.x, 0.0f},
                                        ImVec2{0.8f * size.x, 0.8f * size.y});
    ImGui::SetNextWindowBgAlpha(0.94f);
    ImGui::Begin("##choice", nullptr, BoxWindow);
    ImGui::TextColored(PromptColour, "%s", choice_title.c_str());
    ImGui::Separator();
    // One picture is enough to give all rows a picture column.
    const bool pictures =
        std::any_of(choice_textures.begin(), choice_textures.end(),
                    [](const Texture* texture) { return texture != nullptr; });
    const ImVec2 picture_size{228.0f * s, 128.0f * s};
    for (size_t i = 0; i < choice_items.size(); ++i) {
        const bool highlighted = static_cast<s32>(i) == choice_index;
        // The group makes picture and text one item, so the item rectangle read below spans the
        // whole row.
        ImGui::BeginGroup();
        if (pictures) {
            Texture* texture = i < choice_textures.size() ? choice_textures[i] : nullptr;
            if (texture != nullptr) {
                ImGui::Image(texture, picture_size);
            } else {
                // Reserves the same space as a picture, which keeps the labels in line.
                ImGui::Dummy(picture_size);
            }
            ImGui::SameLine();
        }
        if (highlighted) {
            ImGui::TextColored(HighlightColour, "> %s", choice_items[i].c_str());
        } else {
            ImGui::Text("  %s", choice_items[i].c_str());
        }
        ImGui::EndGroup();
        if (highlighted) {
            if (pictures) {
                const float grow = 3.0f * s;
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRect(ImVec2{min.x - grow, min.y - grow},
                                                    ImVec2{max.x + grow, max.y + grow},
                                                    IM_COL32(255, 230, 140, 255), 0.0f, 0,
                                                    2.0f * s);
            }
            // The list stops growing at 80% of the viewport height and the window takes no mouse
            // input, so this is what brings the highlighted row into view.
            ImGui::SetScrollHereY(0.5f);
        }
    }
    ImGui::Separator();
    ImGui::TextDisabled(
        "%s", Tr(PadText(Phrase("Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle "
                             "(B): cancel"),
                         Phrase("Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel"),
                         Phrase("Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel"))));
    ImGui::End();
}

} // namespace VelmoraOverlay
