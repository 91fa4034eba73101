#pragma once

// The launcher's fonts, baked once at the sizes the views use, and text drawing in them.

#include <string>
#include <string_view>

#include <imgui.h>

namespace Launcher::Interface {

enum class FontFace { sans, sansBold, mono, monoBold, serifBold };

// Bakes the fonts into the atlas of `io`. False when the DejaVu fonts are missing (ImGui's own
// font is used then). Without the CJK font the Chinese texts show as boxes.
bool loadFonts(ImGuiIO& io);

// The baked font nearest to `size` pixels of that face.
ImFont* font(FontFace face, float size);

// Size of `text` laid out within `wrapWidth` (0: one line per line break).
ImVec2 textSize(FontFace face, float size, std::string_view text, float wrapWidth = 0);

// Draws `text` with its top-left corner at `pos`.
void drawText(ImDrawList* list, FontFace face, float size, ImVec2 pos, ImU32 color,
              std::string_view text, float wrapWidth = 0);

// Draws `text` wrapped within `width`, each line centred in [x, x + width]; returns the height.
float drawTextCentered(ImDrawList* list, FontFace face, float size, float x, float y, float width,
                       ImU32 color, std::string_view text);

// The height of one line.
float lineHeight(FontFace face, float size);

// `text` on one line within `width`, shortened at the end or in the middle with an ellipsis.
std::string truncatedEnd(FontFace face, float size, std::string_view text, float width);
std::string truncatedMiddle(FontFace face, float size, std::string_view text, float width);

// `text` with line breaks where it wraps within `width`, for text shown in a field that does
// not wrap by itself.
std::string wrapped(FontFace face, float size, std::string_view text, float width);

} // namespace Launcher::Interface
