#pragma once

// The settings menu's texts that depend on the player's setup.

#include <string>

#include "common/types.h"

namespace VelmoraOverlay {

// Button glyph style of VELMORA_GLYPHS: 0 Ombrel, 1 Xbox ("xbox"), 2 Nintendo ("nintendo").
int GlyphStyle(const char* value);
const char* PadText(const char* ombrel, const char* xbox, const char* nintendo);

// The keys line of the game tab: the trophy list's key only when the game has trophies.
const char* KeysText(bool trophies);

// The menu window's title: the game's name in the player's language and the keys that open it.
std::string MenuTitle();

// The line on restart-bound settings changed in this run; empty for none.
std::string PendingChangesText(int count);

// The frame capture's status line in the menu's language, its pass count and path kept.
std::string CaptureResultText(const std::string& result);

// The entry a choice row shows: the last whose value (the index without a value table) equals
// the setting, else the first.
int ShownChoice(s32 setting, const s32* values, int count);

} // namespace VelmoraOverlay
