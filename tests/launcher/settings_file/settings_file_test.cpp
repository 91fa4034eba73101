#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "gpu/shim/base/settings.h"
#include "launcher/engine/launcher_engine.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace Launcher;

// The runtime reads the file the launcher wrote over one that the overlay wrote, and sees the
// launcher's values while the overlay's own keys stand.
TEST(LauncherSettingsFile, RuntimeReadsTheLaunchersValues) {
    TestSupport::TempDir temp{"launcher_settings_file"};
    setenv("LANGUAGE", "en", 1);
    LauncherEngine engine{temp.path() / "resources", temp.path() / "data"};
    setenv("VELMORA_CONFIG", engine.iniFile.c_str(), 1);
    VelmoraSettings::ResetToDefaults();
    VelmoraSettings::Get()->vibration = 40;
    VelmoraSettings::Save();

    engine.displayMode = DisplayMode::borderless;
    engine.vsync = false;
    engine.fpsLimit = FpsLimit::fps144;
    engine.rcas = true;
    engine.anisotropy = AnisotropyLevel::x8;
    engine.resolution = ResolutionPreset::p1440;
    engine.upscaler = UpscalerMode::fsr1;
    engine.saveConfiguration();

    VelmoraSettings::ResetToDefaults();
    VelmoraSettings::Load();
    const VelmoraSettings::Values& v = *VelmoraSettings::Get();
    EXPECT_STREQ(VelmoraGraphics::DisplayModeKeys[v.display_mode.load()], "borderless");
    EXPECT_FALSE(v.vsync.load());
    EXPECT_EQ(v.fps_limit.load(), 144);
    EXPECT_TRUE(v.rcas.load());
    EXPECT_EQ(v.anisotropy.load(), 8);
    EXPECT_EQ(VelmoraGraphics::ResolutionNames()[v.render_resolution.load()], "1440p");
    EXPECT_TRUE(v.fsr1.load());
    EXPECT_EQ(v.upscaler.load(), 0);
    EXPECT_FALSE(v.jitter.load());
    EXPECT_FALSE(v.object_motion.load());
    EXPECT_EQ(v.vibration.load(), 40);
    unsetenv("VELMORA_CONFIG");
}

// The launcher and the runtime take the same lines as a key, whatever the blanks and repeats;
// after the launcher saves the other value, both read that.
TEST(LauncherSettingsFile, LauncherAndRuntimeReadTheSameLines) {
    TestSupport::TempDir temp{"launcher_settings_file"};
    setenv("LANGUAGE", "en", 1);
    LauncherEngine engine{temp.path() / "resources", temp.path() / "data"};
    setenv("VELMORA_CONFIG", engine.iniFile.c_str(), 1);
    const auto runtimeVsync = [] {
        VelmoraSettings::ResetToDefaults();
        VelmoraSettings::Load();
        return VelmoraSettings::Get()->vsync.load();
    };
    const auto launcherVsync = [&] {
        engine.vsync = true;
        engine.loadIniIntoUI();
        return *engine.vsync;
    };
    for (const char* ini : {"vsync=0\n vsync = 1\n", "vsync=1\n vsync = 0\n", " vsync=0\n",
                            "vsync =0\n", "\tvsync=0\n", "vsync=0 \t\n", "vsync=1\nvsync=0\n",
                            "vsync=0\r\n", "# vsync=0\n", "vsync=0\n#\n"}) {
        std::ofstream{engine.iniFile, std::ios::binary} << ini;
        const bool read = launcherVsync();
        EXPECT_EQ(runtimeVsync(), read) << ini;
        engine.vsync = !read;
        engine.saveConfiguration();
        EXPECT_EQ(runtimeVsync(), !read) << ini;
        EXPECT_EQ(launcherVsync(), !read) << ini;
    }
    unsetenv("VELMORA_CONFIG");
}

// The game's own change made while the launcher runs beside it, and the launcher's made while
// the game runs, both survive the other's next save: each writes only what it changed since it
// read the file.
TEST(LauncherSettingsFile, NeitherWriterPutsBackWhatTheOtherChanged) {
    TestSupport::TempDir temp{"launcher_settings_file"};
    setenv("LANGUAGE", "en", 1);
    LauncherEngine engine{temp.path() / "resources", temp.path() / "data"};
    setenv("VELMORA_CONFIG", engine.iniFile.c_str(), 1);
    engine.vsync = true;
    engine.saveConfiguration();
    const auto runtimeRead = [] {
        VelmoraSettings::ResetToDefaults();
        VelmoraSettings::Load();
        return VelmoraSettings::Get();
    };

    // The game turns vsync off in its menu; the launcher then saves another setting.
    runtimeRead()->vsync = false;
    VelmoraSettings::Save();
    engine.inputMode = InputMode::kbmCoop;
    engine.saveConfiguration();
    EXPECT_FALSE(runtimeRead()->vsync.load());

    // The next run: the launcher turns vsync on during it; the game then saves another setting.
    engine.loadIniIntoUI();
    VelmoraSettings::Values* game = runtimeRead();
    engine.vsync = true;
    engine.saveConfiguration();
    game->vibration = 40;
    VelmoraSettings::Save();
    const VelmoraSettings::Values* after = runtimeRead();
    EXPECT_TRUE(after->vsync.load());
    EXPECT_EQ(after->vibration.load(), 40);
    engine.vsync = false;
    engine.loadIniIntoUI();
    EXPECT_TRUE(*engine.vsync);
    unsetenv("VELMORA_CONFIG");
}

// Odd bytes in the file: both readers take the same lines, and neither writer loses a byte of
// what it does not change (a byte-order mark, a comment in Latin-1, a lone carriage return or a
// line separator inside a comment) nor adds a second line for a key the file has.
TEST(LauncherSettingsFile, OddBytesReadAndKeptByBoth) {
    struct Case {
        const char* name;
        std::string ini;
        bool vsync;  // as both read it
        std::string kept; // a part of the file both writers leave as it is
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBFvsync=0\nsharpness=0.5\n", false,
         "\xEF\xBB\xBFvsync=0\n"},
        {"Latin-1 comment", "# r\xE9glages de l'\xE9" "cran\nvsync=0\n", false,
         "# r\xE9glages de l'\xE9" "cran\nvsync=0\n"},
        {"lone carriage return", "# old\rvsync=0\nvsync=1\n", true, "# old\rvsync=0\n"},
        {"line separator", "# old\xE2\x80\xA8vsync=0\nvsync=1\n", true,
         "# old\xE2\x80\xA8vsync=0\n"},
        {"paragraph separator", "# old\xE2\x80\xA9vsync=0\nvsync=1\n", true,
         "# old\xE2\x80\xA9vsync=0\n"},
        {"CR LF", "vsync=0\r\nsharpness=0.5\r\n", false, "vsync=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir temp{"launcher_settings_file"};
        setenv("LANGUAGE", "en", 1);
        fs::create_directories(temp.path() / "data/user");
        const fs::path ini = temp.path() / "data/user/ombrel4.ini";
        std::ofstream{ini, std::ios::binary} << c.ini;
        setenv("VELMORA_CONFIG", ini.c_str(), 1);
        VelmoraSettings::ResetToDefaults();
        VelmoraSettings::Load();
        LauncherEngine engine{temp.path() / "resources", temp.path() / "data"};
        EXPECT_EQ(*engine.vsync, c.vsync);
        EXPECT_EQ(VelmoraSettings::Get()->vsync.load(), c.vsync);

        engine.rcas = !*engine.rcas;
        engine.saveConfiguration();
        VelmoraSettings::Get()->vibration = 40;
        VelmoraSettings::Save();
        std::ifstream in{ini, std::ios::binary};
        const std::string text{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_TRUE(text.starts_with(c.kept)) << text;
        EXPECT_EQ(text.find("\nvsync=", c.kept.size() - 1), c.vsync ? c.kept.size() - 1
                                                                     : std::string::npos)
            << text;
        VelmoraSettings::ResetToDefaults();
        VelmoraSettings::Load();
        EXPECT_EQ(VelmoraSettings::Get()->vsync.load(), c.vsync);
        EXPECT_EQ(VelmoraSettings::Get()->vibration.load(), 40);
        engine.loadIniIntoUI();
        EXPECT_EQ(*engine.vsync, c.vsync);
        EXPECT_EQ(*engine.rcas, VelmoraSettings::Get()->rcas.load());
    }
    unsetenv("VELMORA_CONFIG");
}

} // namespace
