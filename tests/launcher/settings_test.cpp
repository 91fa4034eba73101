/*
 * Checks the launcher's plain value types in memory: the enums and their raw values, the size and
 * flags of each resolution preset, the default key bindings, and LauncherConfig with its JSON
 * form. The enum, preset and decode tests walk a table of cases and name the row in a failure. The
 * config tests go both ways, from text to values and from values back to text. No test leaves
 * state for another, so they may run in any order.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_config.h"
#include "launcher/engine/settings.h"

namespace {

using namespace Launcher;

// An optional compared with an enumerator is false when it is empty, so a lookup that finds
// nothing fails its row without reading a missing value.
TEST(LauncherEnums, ConstructFromExactRawValuesOnly) {
    struct Case {
        const char* what;
        bool found;
        // The expected value of found: false in the rows where the raw value must give no
        // enumerator.
        bool matches;
    };
    const Case cases[] = {
        {"\"4K\" is p4k", fromRaw<ResolutionPreset>("4K") == ResolutionPreset::p4k, true},
        {"\"4k\" is nothing", fromRaw<ResolutionPreset>("4k").has_value(), false},
        {"\"native\"", fromRaw<ResolutionPreset>("native") == ResolutionPreset::native, true},
        {"anisotropy 6", fromRaw<AnisotropyLevel>(6).has_value(), false},
        {"anisotropy 16", fromRaw<AnisotropyLevel>(16) == AnisotropyLevel::x16, true},
        {"anisotropy 0 is off", fromRaw<AnisotropyLevel>(0) == AnisotropyLevel::off, true},
        {"fps 100", fromRaw<FpsLimit>(100).has_value(), false},
        {"fps 0 is unlimited", fromRaw<FpsLimit>(0) == FpsLimit::unlimited, true},
        {"\"kbm_coop\"", fromRaw<InputMode>("kbm_coop") == InputMode::kbmCoop, true},
        {"\"kbmCoop\" is nothing", fromRaw<InputMode>("kbmCoop").has_value(), false},
        {"\"Windowed\" is nothing", fromRaw<DisplayMode>("Windowed").has_value(), false},
        {"\"special_coin\"", fromRaw<CheatOption>("special_coin") == CheatOption::specialCoin,
         true},
        {"\"\" is nothing", fromRaw<UpscalerMode>("").has_value(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, c.matches) << c.what;
    }
    // The way back gives the stored text, which differs from the enumerator's name: p4k gives
    // "4K".
    EXPECT_EQ(rawValue(ResolutionPreset::p4k), "4K");
    EXPECT_EQ(rawValue(CheatOption::weaponRankPoints), "weapon_rank_points");
}

TEST(LauncherEnums, ListCasesInInterfaceOrder) {
    // Being constexpr, this line also requires that the list can be built at compile time.
    constexpr auto fps = allCases<FpsLimit>();
    ASSERT_EQ(fps.size(), 7u);
    EXPECT_EQ(fps.front(), FpsLimit::fps60);
    // Unlimited has raw value 0 yet comes last, so the list can't be sorted by raw value.
    EXPECT_EQ(fps.back(), FpsLimit::unlimited);
    constexpr auto cheats = allCases<CheatOption>();
    ASSERT_EQ(cheats.size(), 5u);
    EXPECT_EQ(cheats[1], CheatOption::specialCoin);
    // These counts change with the enums. A new preset also needs a row in the table of
    // SizesAndFlags, which doesn't walk allCases.
    EXPECT_EQ(allCases<ResolutionPreset>().size(), 9u);
    EXPECT_EQ(allCases<AnisotropyLevel>().size(), 5u);
    EXPECT_EQ(allCases<DisplayMode>().size(), 3u);
    EXPECT_EQ(allCases<UpscalerMode>().size(), 2u);
    EXPECT_EQ(allCases<InputMode>().size(), 2u);
}

// Native, 1920 by 1080, is the dividing line and has neither flag; smaller presets are subNative
// and larger ones highRes. Widths are spelled out because a 16:9 formula doesn't give them all:
// 480 * 16 / 9 is about 853, but p480 expects 860.
TEST(ResolutionPreset, SizesAndFlags) {
    struct Case {
        ResolutionPreset preset;
        int width, height;
        bool subNative, highRes;
    };
    const Case cases[] = {
        {ResolutionPreset::p360, 640, 360, true, false},
        {ResolutionPreset::p480, 860, 480, true, false},
        {ResolutionPreset::p540, 960, 540, true, false},
        {ResolutionPreset::p720, 1280, 720, true, false},
        {ResolutionPreset::p900, 1600, 900, true, false},
        {ResolutionPreset::native, 1920, 1080, false, false},
        {ResolutionPreset::p1440, 2560, 1440, false, true},
        {ResolutionPreset::p1800, 3200, 1800, false, true},
        {ResolutionPreset::p4k, 3840, 2160, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{rawValue(c.preset)});
        EXPECT_EQ(renderWidth(c.preset), c.width);
        EXPECT_EQ(renderHeight(c.preset), c.height);
        EXPECT_EQ(isSubNative(c.preset), c.subNative);
        EXPECT_EQ(isHighRes(c.preset), c.highRes);
    }
}

TEST(KeymapDefaults, SixteenButtonsInSheetOrder) {
    const auto& keys = KeymapDefaults::orderedKeys();
    const auto& bindings = KeymapDefaults::bindings();
    EXPECT_EQ(keys.front(), "square");
    EXPECT_EQ(keys[8], "touchpad");
    EXPECT_EQ(keys.back(), "r3");
    ASSERT_EQ(bindings.size(), 16u);
    // The ordered list and the bindings are separate, so a key listed without a binding is caught
    // here.
    for (const std::string& key : keys) {
        EXPECT_TRUE(bindings.contains(key)) << key;
    }
    EXPECT_EQ(bindings.at("square"), "Mouse Left");
    EXPECT_EQ(bindings.at("l1"), "Left Shift");
    EXPECT_EQ(bindings.at("options"), "Escape");
}

// A value of the wrong type refuses the whole document, while a missing or null key keeps its
// default. An integer beyond the field's range, such as 2^64 - 1 for mouse_sens, is refused too,
// not wrapped. Values of the right type aren't held to the known choices: fps_limit 61 passes.
TEST(LauncherConfig, DecodesStrictly) {
    struct Case {
        const char* json;
        bool decodes;
        // Null in the rows that must not decode, as they have no config to look at.
        void (*check)(const LauncherConfig&);
    };
    const Case cases[] = {
        {"{}", true,
         [](const LauncherConfig& c) {
             EXPECT_EQ(c, LauncherConfig{});
             EXPECT_EQ(c.game, "");
             EXPECT_EQ(c.display_mode, "windowed");
             EXPECT_TRUE(c.vsync);
             EXPECT_EQ(c.fps_limit, 60);
             EXPECT_EQ(c.anisotropy, 2);
             EXPECT_EQ(c.resolution, "720p");
             EXPECT_EQ(c.mouse_sens, 100);
             EXPECT_TRUE(c.mouse_camera);
             EXPECT_EQ(c.input_mode, "controller");
             EXPECT_FALSE(c.language.has_value());
         }},
        {R"({"vsync": null})", true, [](const LauncherConfig& c) { EXPECT_TRUE(c.vsync); }},
        {R"({"fps_limit": "60"})", false, nullptr},
        {R"({"fps_limit": 61})", true, [](const LauncherConfig& c) { EXPECT_EQ(c.fps_limit, 61); }},
        {R"({"fps_limit": 60.5})", false, nullptr},
        {R"({"vsync": 0})", false, nullptr},
        {R"({"vsync": "true"})", false, nullptr},
        {R"({"mouse_sens": 18446744073709551615})", false, nullptr},
        {R"({"cheats": ["gold", "no_such_cheat"]})", true,
         [](const LauncherConfig& c) {
             // Names stay as text in their order, even one that matches no cheat.
             EXPECT_EQ(c.cheats, (std::vector<std::string>{"gold", "no_such_cheat"}));
         }},
        {R"({"cheats": ["gold", 1]})", false, nullptr},
        {R"({"keymap": {"cross": "J"}, "keymap_extra": 5, "resolution": "8K"})", true,
         [](const LauncherConfig& c) {
             // The unknown keymap_extra beside it is ignored, whatever its type.
             EXPECT_EQ(c.keymap.at("cross"), "J");
             EXPECT_EQ(c.resolution, "8K");
         }},
        {R"({"keymap": {"cross": 1}})", false, nullptr},
        {R"({"keymap": []})", false, nullptr},
        {R"({"language": "zh-Hant", "game": "/games/CUSA00000"})", true,
         [](const LauncherConfig& c) {
             EXPECT_EQ(c.language, "zh-Hant");
             EXPECT_EQ(c.game, "/games/CUSA00000");
         }},
        {R"({"language": null})", true,
         [](const LauncherConfig& c) { EXPECT_FALSE(c.language.has_value()); }},
        {"[]", false, nullptr},
        {"{\"vsync\": true", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto config = LauncherConfig::decode(c.json);
        // A mismatch here ends the test, so the rows after it don't run.
        ASSERT_EQ(config.has_value(), c.decodes);
        if (config && c.check) {
            c.check(*config);
        }
    }
}

// The golden text is compared byte for byte, so a new field needs its line at its sorted place.
// The keymap is sorted too: square is given first, but cross is written first. An unset language
// writes no line.
TEST(LauncherConfig, EncodesSortedPrettyJson) {
    LauncherConfig config;
    config.game = "/games/CUSA00000";
    config.keymap = {{"square", "J"}, {"cross", "K"}};
    config.cheats = {"gold"};
    const char* golden = R"({
  "anisotropy": 2,
  "audio_log": false,
  "audio_wav": false,
  "cheats": [
    "gold"
  ],
  "display_mode": "windowed",
  "dlc_dir": "",
  "fps_limit": 60,
  "game": "/games/CUSA00000",
  "gpu_index": 0,
  "input_mode": "controller",
  "keymap": {
    "cross": "K",
    "square": "J"
  },
  "mouse_camera": true,
  "mouse_sens": 100,
  "rcas": false,
  "render_trace": false,
  "resolution": "720p",
  "upscale": "off",
  "vsync": true
})";
    EXPECT_EQ(config.encode(), golden);

    config.language = "zh-Hans";
    config.keymap.clear();
    const std::string withLanguage = config.encode();
    // An empty keymap is still written, as {}, and language sorts right after it.
    EXPECT_NE(withLanguage.find("\"keymap\": {},\n  \"language\": \"zh-Hans\",\n"),
              std::string::npos)
        << withLanguage;
    EXPECT_EQ(LauncherConfig::decode(withLanguage), config);
}

// Texts that are not UTF-8 (a folder named in another encoding) come back byte for byte; the file
// stays valid JSON, and texts written before, with a '%' or not, read as they stand.
TEST(LauncherConfig, KeepsTextsThatAreNotUtf8) {
    LauncherConfig config;
    // A lone 0xE9 is é in Latin-1, but in UTF-8 it opens a sequence that never continues.
    config.game = "/games/caf\xe9";
    config.dlc_dir = "/add-ons/100%/\xff\xfe";
    // Both a value and a key hold broken bytes, as map keys must survive as well.
    config.keymap = {{"cross", "K\x80"}, {"sq\xc3", "J"}};
    config.cheats = {"\xe2\x82"};
    config.language = std::string{"en\xc0"};
    const std::string json = config.encode();
    EXPECT_TRUE(isValidUtf8(json)) << json;
    // Those three bytes are U+FFFD; finding them would mean an original byte was lost.
    EXPECT_EQ(json.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
    EXPECT_EQ(LauncherConfig::decode(json), config);

    const auto plain = LauncherConfig::decode(R"({"game": "/games/100%41 caf\u00e9"})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->game, "/games/100%41 caf\xc3\xa9");
    // The other fields still hold broken bytes, so the plain %41 has to survive in a file that
    // also carries those.
    config.game = plain->game;
    EXPECT_EQ(LauncherConfig::decode(config.encode())->game, plain->game);
}

} // namespace
