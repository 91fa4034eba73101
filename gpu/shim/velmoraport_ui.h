#pragma once

#include <atomic>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/types.h"

struct ImFontAtlas;

namespace VelmoraUi {

// A CJK font was merged and the language asks for Chinese.
extern std::atomic<bool> chinese;

struct TextRow {
    std::string_view english;
    const char* chinese;
};

// Sorted by the English text in byte order.
extern const std::span<const TextRow> ChineseText;

struct ChineseFontFile {
    std::filesystem::path path; // empty: none found
    s32 font_number = 0;
};

// The Chinese text of a row while Chinese is on; the text itself otherwise.
const char* Tr(const char* text);

// The first usable file of the system list (or of `paths`).
ChineseFontFile FindChineseFont();
ChineseFontFile FindChineseFont(std::span<const std::filesystem::path> paths);

// A regular file starting with a TrueType, CFF OpenType or font-collection signature.
bool UsableFont(const std::filesystem::path& path);

// True when the language asks for Chinese: "zh", or "zh" followed by '-' or '_'.
bool WantsChinese(std::string_view language);

// Merges the file's glyphs into the atlas's base font; true when it was added.
// Adds the font file to the atlas's fonts in merge mode with the glyphs of the Chinese texts;
// true when it was added. Leaves `chinese` alone.
bool MergeChineseFont(ImFontAtlas& atlas, const ChineseFontFile& file);
bool ConfigureChineseFont(ImFontAtlas& atlas, std::string_view language,
                          const ChineseFontFile& file);

} // namespace VelmoraUi
