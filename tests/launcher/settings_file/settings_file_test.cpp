#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "gpu/shim/base/settings.h"
#include "launcher/engine/launcher_engine.h"
#include "tests/support/temp_dir.h"

namespace {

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

} // namespace
