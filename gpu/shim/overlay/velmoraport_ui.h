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
// The language asks for Traditional Chinese.
extern std::atomic<bool> traditional;

struct TextRow {
    std::string_view english;
    const char* chinese; // Simplified
    const char* traditional;
};

inline constexpr TextRow TextRows[] = {
#define UI_TEXT(english, simplified, traditional) {english, simplified, traditional},
#include "gpu/shim/overlay/velmoraport_texts.inc"
#undef UI_TEXT
};

// Sorted by the English text in byte order.
inline constexpr std::span<const TextRow> ChineseText{TextRows};

// An overlay text written in the code: it must have a row, or the program does not build.
consteval const char* Phrase(const char* text) {
    const std::string_view key{text};
    for (const TextRow& row : TextRows) {
        if (row.english == key) {
            return text;
        }
    }
    throw "an overlay text without a row in velmoraport_texts.inc";
}

struct ChineseFontFile {
    std::filesystem::path path; // empty: none found
    s32 font_number = 0;
};

// The row's text in the language while Chinese is on; the text itself otherwise.
const char* Tr(const char* text);

// The first usable file of the system list (or of `paths`).
ChineseFontFile FindChineseFont();
ChineseFontFile FindChineseFont(std::span<const std::filesystem::path> paths);

// A regular file starting with a TrueType, CFF OpenType or font-collection signature.
bool UsableFont(const std::filesystem::path& path);

// True when the language asks for Chinese: "zh", or "zh" followed by '-' or '_'.
bool WantsChinese(std::string_view language);
// Chinese in the Traditional script: its script or region after the separator is "Hant",
// "TW", "HK" or "MO".
bool WantsTraditional(std::string_view language);

// Adds the font file to the atlas's fonts in merge mode with the glyphs of the Chinese texts;
// true when it was added. Leaves `chinese` alone.
bool MergeChineseFont(ImFontAtlas& atlas, const ChineseFontFile& file);
bool ConfigureChineseFont(ImFontAtlas& atlas, std::string_view language,
                          const ChineseFontFile& file);

} // namespace VelmoraUi
