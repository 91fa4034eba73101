/*
 * Translates interface text through a table and merges a Chinese font into the ImGui atlas.
 * ConfigureChineseFont ties the two together: it switches translation on only once the glyphs have
 * been added and the language asks for Chinese. Tr reads the two resulting flags on each call and
 * falls back to the text it was given. The font usually comes from FindChineseFont, and its header
 * is checked again before merging.
 */
#include "gpu/shim/overlay/velmoraport_ui.h"

#include <imgui.h>

#include <array>
#include <fstream>
#include <system_error>

namespace VelmoraUi {

// Tr consults traditional only while chinese is true; both are atomic so that text can be looked
// up on one thread while another configures the font.
std::atomic<bool> chinese{false};
std::atomic<bool> traditional{false};

namespace {

using namespace std::string_view_literals;

// The comparison is strict, so a duplicate English key fails the build as well as a misplaced one.
constexpr bool SortedByBytes() {
    for (size_t i = 1; i < ChineseText.size(); ++i) {
        if (!(ChineseText[i - 1].english < ChineseText[i].english)) {
            return false;
        }
    }
    return true;
}
static_assert(SortedByBytes());

// Order is preference: the search takes the first path that passes UsableFont.
constexpr std::array<const char*, 8> SystemFontPaths{
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/STHeiti Medium.ttc",
    "/System/Library/Fonts/STHeiti Light.ttc",
};

} // namespace

// The result is either the caller's own pointer or a string from the table, so an untranslated
// text lives only as long as the caller keeps it. Matching is exact, including case and spaces.
const char* Tr(const char* text) {
    if (text == nullptr || !chinese.load(std::memory_order_relaxed)) {
        return text;
    }
    const std::string_view key{text};
    for (const TextRow& row : ChineseText) {
        if (row.english.size() == key.size() && row.english == key) {
            return traditional.load(std::memory_order_relaxed) ? row.traditional : row.chinese;
        }
    }
    return text;
}

bool UsableFont(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || error) {
        return false;
    }
    std::ifstream file{path, std::ios::binary};
    char magic[4]{};
    if (!file.read(magic, sizeof(magic))) {
        return false;
    }
    const std::string_view head{magic, sizeof(magic)};
    // The sv suffix keeps the zero bytes; as a plain C string the first signature would have
    // length 0 and never match four bytes.
    return head == "\x00\x01\x00\x00"sv || head == "OTTO"sv || head == "ttcf"sv;
}

ChineseFontFile FindChineseFont(std::span<const std::filesystem::path> paths) {
    for (const auto& path : paths) {
        if (UsableFont(path)) {
            // The Simplified Chinese face of that collection.
            const s32 number = path.filename() == "NotoSansCJK-Regular.ttc" ? 2 : 0;
            return {path, number};
        }
    }
    // With no usable file the path is empty, which UsableFont rejects, so MergeChineseFont then
    // returns false.
    return {};
}

ChineseFontFile FindChineseFont() {
    std::array<std::filesystem::path, SystemFontPaths.size()> paths;
    for (size_t i = 0; i < paths.size(); ++i) {
        paths[i] = SystemFontPaths[i];
    }
    return FindChineseFont(paths);
}

bool WantsChinese(std::string_view language) {
    // Accepts "zh", "zh-CN" and "zh_TW" but not "zho", since a third character must be a
    // separator.
    return language == "zh" ||
           (language.size() >= 3 && language.substr(0, 2) == "zh" &&
            (language[2] == '-' || language[2] == '_'));
}

bool WantsTraditional(std::string_view language) {
    if (!WantsChinese(language) || language.size() < 3) {
        return false;
    }
    // Skips "zh" and its separator. For "zh-Hant-HK" the rest is "Hant-HK", where Hant matches
    // because a dash follows it; "zh-CN" matches no tag and stays Simplified.
    const std::string_view rest = language.substr(3);
    for (const std::string_view tag : {"Hant"sv, "TW"sv, "HK"sv, "MO"sv}) {
        if (rest.starts_with(tag) &&
            (rest.size() == tag.size() || rest[tag.size()] == '-' || rest[tag.size()] == '_')) {
            return true;
        }
    }
    return false;
}

bool ConfigureChineseFont(ImFontAtlas& atlas, std::string_view language,
                          const ChineseFontFile& file) {
    // Translation is off while the atlas changes, and traditional is set before chinese is raised
    // again. The return value tells whether the font was merged, not whether translation is on: it
    // can be true for an English setting.
    chinese.store(false);
    const bool added = MergeChineseFont(atlas, file);
    traditional.store(WantsTraditional(language));
    chinese.store(added && WantsChinese(language));
    return added;
}

bool MergeChineseFont(ImFontAtlas& atlas, const ChineseFontFile& file) {
    // Merge mode adds glyphs to a font already in the atlas, so there has to be one.
    if (atlas.Fonts.empty() || !UsableFont(file.path)) {
        return false;
    }
    // The font keeps a pointer to the ranges for the life of the process; made once, on
    // whichever thread merges first.
    static const ImVector<ImWchar> ranges = [&atlas] {
        ImVector<ImWchar> built;
        ImFontGlyphRangesBuilder builder;
        builder.Clear();
        builder.AddRanges(atlas.GetGlyphRangesDefault());
        builder.AddRanges(atlas.GetGlyphRangesChineseFull());
        // The table's own characters are added too, so a translation can use one outside ImGui's
        // stock Chinese ranges.
        for (const TextRow& row : ChineseText) {
            builder.AddText(row.chinese);
            builder.AddText(row.traditional);
        }
        builder.BuildRanges(&built);
        return built;
    }();
    ImFontConfig config;
    config.MergeMode = true;
    config.FontNo = file.font_number;
    const ImFont* font =
        atlas.AddFontFromFileTTF(file.path.c_str(), 18.0f, &config, ranges.Data);
    return font != nullptr;
}

} // namespace VelmoraUi
