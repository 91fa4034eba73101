/*
 * Checks the overlay's Chinese text support: the lookup of single texts, the content of the
 * translation table, the choice of language and script from a code, the font search with the merge
 * into an ImGui atlas, and the frame capture's status lines. The lookup reads two globals,
 * VelmoraUi::chinese and VelmoraUi::traditional, so a test that turns one on has to turn it off
 * again or later tests in the same process see the wrong language. ChineseOn does this for the
 * first flag; the second is reset by hand.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gpu/shim/overlay/velmoraport_menu.h"
#include "gpu/shim/overlay/velmoraport_ui.h"
#include "tests/support/temp_dir.h"

namespace {

// The atlas test is skipped where this font is absent, so the other tests must not depend on it.
constexpr const char* MicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Turns Chinese on for one scope, and off again on each way out of it, including the early return
// of a failed ASSERT. The destructor writes false instead of the former value, so guards must not
// be nested: the inner one would end Chinese for the outer one too. It leaves the script flag
// alone.
class ChineseOn {
public:
    ChineseOn() {
        VelmoraUi::chinese = true;
    }
    ~ChineseOn() {
        VelmoraUi::chinese = false;
    }
};

} // namespace

TEST(VelmoraUi, TrTranslatesOnlyWholeKeysWhileChineseIsOn) {
    // No guard exists yet, so the flag is off and the key itself comes back.
    EXPECT_STREQ(VelmoraUi::Tr("Windowed"), "Windowed");
    ChineseOn on;
    struct Case {
        const char* text;
        const char* expected;
    };
    // Spaces are part of a key: " FPS" has a row with its leading space, while "Windowed " with a
    // trailing one misses and comes back unchanged, as does the lower-case "windowed". The doubled
    // percent signs stay doubled because these texts are printf formats.
    const Case cases[]{
        {"Windowed", "窗口化"},
        {" FPS", " 帧"},
        {"Overlay", "性能叠加层"},
        {"Engine frame rate: ", "引擎帧率："},
        {"Loading shader cache %u%%", "正在加载着色器缓存 %u%%"},
        {"loading %u%%", "加载中 %u%%"},
        {"Windowed ", "Windowed "},
        {"windowed", "windowed"},
        {"Ombrel 4 PC", "Ombrel 4 PC"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(VelmoraUi::Tr(c.text), c.expected) << c.text;
    }
    // Null passes through even while Chinese is on, so a caller may hand over an optional text.
    EXPECT_EQ(VelmoraUi::Tr(nullptr), nullptr);
}

// Every text of the table (which every text the overlay writes in its code must have a row
// in) has both Chinese renderings, each keeping the key's placeholders, leading and trailing
// spaces, folder and file names; folders are named with forward slashes.
TEST(VelmoraUi, EveryTextHasBothChineseRenderings) {
    // Three kinds of token: printf placeholders, paths below user/, and file names with a
    // lower-case extension. The last class of the first kind takes letters and percent signs
    // together, so "loading %u%%" yields the single token "%u%%". Letters directly after a
    // placeholder would count as part of it.
    const std::regex kept{R"(%[0-9.]*[a-z%]+|user/[a-z_]+|[A-Za-z0-9_]+\.[a-z]+)"};
    // With an empty table the loop would check nothing and the test would still pass.
    ASSERT_FALSE(VelmoraUi::ChineseText.empty());
    for (const auto& row : VelmoraUi::ChineseText) {
        const std::string english{row.english};
        SCOPED_TRACE(english);
        EXPECT_EQ(english.find('\\'), std::string::npos);
        for (const char* text : {row.chinese, row.traditional}) {
            // Building a std::string from null is undefined, so the test has to stop here.
            ASSERT_NE(text, nullptr);
            const std::string chinese{text};
            // front() and back() below need at least one character.
            ASSERT_FALSE(chinese.empty());
            // In UTF-8, bytes from 0x80 up occur only in characters outside ASCII, so a rendering
            // left in plain English fails. The cast matters where char is signed: such bytes would
            // be negative and never reach 0x80.
            EXPECT_TRUE(std::any_of(chinese.begin(), chinese.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                << chinese << " is not Chinese";
            EXPECT_EQ(chinese.find('\\'), std::string::npos) << chinese;
            // A token may stand anywhere in the rendering, so a translation is free to change the
            // word order.
            for (auto it = std::sregex_iterator(english.begin(), english.end(), kept);
                 it != std::sregex_iterator(); ++it) {
                EXPECT_NE(chinese.find(it->str()), std::string::npos) << chinese << ": " << it->str();
            }
            EXPECT_EQ(english.front() == ' ', chinese.front() == ' ') << chinese;
            // A full-width colon carries its own space.
            EXPECT_EQ(english.back() == ' ', chinese.back() == ' ' || chinese.ends_with("："))
                << chinese;
        }
    }
}

// The launcher's Tracer is named in Chinese as the launcher names it, not left in English.
TEST(VelmoraUi, TheLaunchersTracerIsNamedInChinese) {
    // Counted so that the test cannot pass merely because no key holds the word.
    int rows = 0;
    for (const auto& row : VelmoraUi::ChineseText) {
        if (std::string_view{row.english}.find("Tracer") == std::string_view::npos) {
            continue;
        }
        ++rows;
        for (const char* text : {row.chinese, row.traditional}) {
            EXPECT_EQ(std::string_view{text}.find("Tracer"), std::string_view::npos) << text;
        }
    }
    EXPECT_GE(rows, 1);
}

TEST(VelmoraUi, TraditionalChineseFollowsTheLanguage) {
    struct Case {
        const char* language;
        bool traditional;
    };
    // Either a Hant script or one of the regions TW, HK and MO selects Traditional, after a hyphen
    // or an underscore. The part has to match whole and in this case, so "zh-TWN" and "zh-tw" are
    // refused, and "en-TW" fails for its language.
    const Case cases[]{{"zh-TW", true},   {"zh_TW", true},   {"zh-Hant", true},
                       {"zh-Hant-HK", true}, {"zh-HK", true}, {"zh-MO", true},
                       {"zh-CN", false},  {"zh-Hans", false}, {"zh", false},
                       {"zh-TWN", false}, {"en-TW", false},  {"zh-tw", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraUi::WantsTraditional(c.language), c.traditional) << c.language;
    }
    ChineseOn on;
    // The guard does not cover this flag. Clearing it below both tests the way back to Simplified
    // and restores the state for later tests.
    VelmoraUi::traditional = true;
    EXPECT_STREQ(VelmoraUi::Tr("Windowed"), "視窗化");
    EXPECT_STREQ(VelmoraUi::Tr("Keys"), "按鍵");
    VelmoraUi::traditional = false;
    EXPECT_STREQ(VelmoraUi::Tr("Keys"), "按键");
}

TEST(VelmoraUi, LanguageSwitchesOnlyForChineseCodes) {
    struct Case {
        const char* language;
        bool chinese;
    };
    // "zh" counts alone or before a separator, even with nothing after it as in "zh-", but not as
    // the start of a longer word such as "zhx".
    const Case cases[]{{"zh", true},   {"zh-Hant", true}, {"zh_CN", true}, {"zhx", false},
                       {"ZH", false},  {"", false},       {"en", false},   {"zh-", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraUi::WantsChinese(c.language), c.chinese) << c.language;
    }
}

TEST(VelmoraUi, FontSearchSkipsWhatIsNotAFont) {
    TestSupport::TempDir dir{"fonts"};
    // Writes a file into the temporary folder and returns its path. The unnamed stream is
    // destroyed at the end of its statement, so the bytes are flushed before anyone reads the
    // file.
    const auto file = [&](const char* name, std::string_view bytes) {
        std::ofstream{dir.path() / name, std::ios::binary} << bytes;
        return dir.path() / name;
    };
    const auto folder = dir.path() / "folder.ttf";
    std::filesystem::create_directory(folder);
    const auto wrong = file("wrong.ttf", "wOFF....");
    const auto short_file = file("short.ttf", "OTT");
    const auto collection = file("NotoSansCJK-Regular.ttc", "ttcf....");
    // The length is given because the data starts with a zero byte; without it the view would be
    // empty. Four tag bytes and four dots make 8.
    const auto truetype = file("plain.ttf", std::string_view{"\x00\x01\x00\x00....", 8});
    const auto cff = file("plain.otf", "OTTO....");
    struct Case {
        std::filesystem::path path;
        bool usable;
    };
    // The leading bytes decide, not the name: "ttcf", 00 01 00 00 and "OTTO" are accepted. A
    // folder with a font's name, a file shorter than the four-byte tag and a path that does not
    // exist are refused.
    const Case cases[]{{folder, false},     {wrong, false},   {short_file, false},
                       {dir.path() / "none", false}, {collection, true}, {truetype, true},
                       {cff, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraUi::UsableFont(c.path), c.usable) << c.path;
    }

    // Order matters: the two unusable entries are passed over and the collection wins, although a
    // usable TrueType file follows it.
    const std::vector<std::filesystem::path> search{folder, wrong, collection, truetype};
    const auto found = VelmoraUi::FindChineseFont(search);
    EXPECT_EQ(found.path, collection);
    // A collection holds several faces, so the result also carries a face number: 2 for this one,
    // 0 for the plain file below.
    EXPECT_EQ(found.font_number, 2);
    const std::vector<std::filesystem::path> plain{wrong, truetype};
    EXPECT_EQ(VelmoraUi::FindChineseFont(plain).font_number, 0);
    // An empty path is the sign that no candidate was usable.
    const std::vector<std::filesystem::path> none{folder, wrong};
    EXPECT_TRUE(VelmoraUi::FindChineseFont(none).path.empty());
}

TEST(VelmoraUi, MergesTheSystemFontAndBuildsTheAtlas) {
    if (!VelmoraUi::UsableFont(MicroHei)) {
        GTEST_SKIP() << "fonts-wqy-microhei is not installed";
    }
    const auto found = VelmoraUi::FindChineseFont();
    ASSERT_FALSE(found.path.empty());
    EXPECT_EQ(found.font_number, 0);

    ImFontAtlas atlas;
    // ImGui merges glyphs into a font already in the atlas, so on an empty atlas the call fails
    // and leaves Chinese off.
    EXPECT_FALSE(VelmoraUi::ConfigureChineseFont(atlas, "zh", found)) << "no base font";
    EXPECT_FALSE(VelmoraUi::chinese);
    atlas.AddFontDefault();
    // A language that needs no Chinese font counts as success, yet the flag stays off.
    EXPECT_TRUE(VelmoraUi::ConfigureChineseFont(atlas, "en", found));
    EXPECT_FALSE(VelmoraUi::chinese);
    EXPECT_FALSE(VelmoraUi::ConfigureChineseFont(atlas, "zh", {"/nonexistent", 0}));
    // The menu follows the launcher's script.
    ASSERT_TRUE(VelmoraUi::ConfigureChineseFont(atlas, "zh-TW", found));
    // A successful call for a Chinese code sets the flags itself, so this test uses no ChineseOn
    // and clears the flag by hand further down.
    EXPECT_TRUE(VelmoraUi::chinese);
    EXPECT_STREQ(VelmoraUi::Tr("Windowed"), "視窗化");
    ASSERT_TRUE(VelmoraUi::ConfigureChineseFont(atlas, "zh-CN", found));
    EXPECT_STREQ(VelmoraUi::Tr("Windowed"), "窗口化");
    VelmoraUi::chinese = false;

    const auto start = std::chrono::steady_clock::now();
    // Glyphs are rasterised only here. The time and texture size are printed for information and
    // no limit is checked.
    ASSERT_TRUE(atlas.Build());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("atlas with the full Chinese ranges: %lld ms, %d x %d\n",
                static_cast<long long>(ms.count()), atlas.TexWidth, atlas.TexHeight);
    const ImFont* font = atlas.Fonts[0];
    // The lookup without fallback gives null for a missing glyph; the ordinary one would return
    // the fallback glyph and hide the gap. Merged glyphs land in the base font, which is why the
    // first font is asked.
    EXPECT_NE(font->FindGlyphNoFallback(0x7A97), nullptr); // 窗
    EXPECT_NE(font->FindGlyphNoFallback(0x5E27), nullptr); // 帧
}

namespace {

// The table's Traditional text of a row.
std::string Traditional(std::string_view english) {
    for (const auto& row : VelmoraUi::ChineseText) {
        if (row.english == english) {
            return row.traditional;
        }
    }
    ADD_FAILURE() << english << " has no row";
    return {};
}

} // namespace

// The frame capture's status lines, as the capture writes them, in the menu's language with
// their pass count and path kept; unchanged in English.
TEST(VelmoraUi, CaptureResultKeepsItsCountAndPath) {
    // The paths hold the same marks that separate the parts of a status line, a bracketed number
    // and a colon with a space, so splitting at the wrong one would damage the path.
    const std::string captured = "Frame captured (12 passes): /u/captures/frame (1).txt";
    const std::string failed = "Capture failed: cannot write /u/captures/x: y.txt";
    const std::string capturing = "Capturing the next frame...";
    // With Chinese off each text comes back as it is, including one the capture never writes.
    for (const std::string& text : {captured, failed, capturing, std::string{"Other"}}) {
        EXPECT_EQ(VelmoraOverlay::CaptureResultText(text), text);
    }
    ChineseOn on;
    VelmoraUi::traditional = true;
    // The expected text is built from the table's own row, so a new wording needs no change here.
    // Each replace fills the first "%s" still left: the count goes in first, then the path.
    std::string format = Traditional("Frame captured (%s passes): %s");
    format.replace(format.find("%s"), 2, "12");
    format.replace(format.find("%s"), 2, "/u/captures/frame (1).txt");
    EXPECT_EQ(VelmoraOverlay::CaptureResultText(captured), format);
    EXPECT_EQ(VelmoraOverlay::CaptureResultText(failed),
              Traditional("Capture failed: cannot write ") + "/u/captures/x: y.txt");
    EXPECT_EQ(VelmoraOverlay::CaptureResultText(capturing), Traditional(capturing));
    VelmoraUi::traditional = false;
}
