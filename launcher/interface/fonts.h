#pragma once

// The launcher's fonts, baked once at the sizes the views use, and text drawing in them.

#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace Launcher::Interface {

enum class FontFace { sans, sansBold, mono, monoBold, serifBold };

// Bakes the fonts into the atlas of `io` with the glyphs of the launcher's own texts only, which
// is quick, so the window can show its first frame at once. False when the DejaVu fonts are
// missing (ImGui's own font is used then). Without the CJK font the Chinese texts show as boxes.
bool loadFonts(ImGuiIO& io);

// Asks for the common Chinese glyphs of outside texts (paths, titles) as well; the atlas grows
// once the bake that `rebuildFontsIfNeeded` starts has been put in place.
void completeFonts();
bool fontsComplete();

// Notes the characters of `text` that the baked fonts lack, for the next rebuild. The drawing
// functions below note their texts themselves; texts drawn by ImGui's own widgets are noted
// through this.
void requireGlyphs(std::string_view text);

// Whether glyphs were asked for that are not baked yet: a frame drawn meanwhile shows some texts
// with the fallback glyph, and is drawn again once they are.
bool glyphsPending();

// Between frames: puts a bake that has finished in place of the atlas, true when it did (the
// renderer's font texture must then be made again); then starts a bake on a worker thread when
// glyphs were asked for since the last one began. A bake of the Chinese glyphs takes a large
// part of a second, during which the window goes on drawing.
bool rebuildFontsIfNeeded(ImGuiIO& io);

// Called on the worker's thread when its bake is ready to be put in place.
void setFontsBakedHook(std::function<void()> hook);
// Waits for a bake under way and drops it; before the interface's context goes.
void stopFonts();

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
