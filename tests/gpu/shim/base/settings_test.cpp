/*
 * Checks how settings text becomes typed fields and how the fields return to disk without harming
 * the player's file. Load reads the file named by VELMORA_CONFIG and lets environment variables
 * override it, Set applies a single key, and Save merges the fields into the file. The fields are
 * process-wide atomics reached through Get, so the fixture starts each of its tests with a path in
 * a temporary folder, cleared overrides and defaults. Messages on standard output are checked too.
 * The last test covers the list of resolution names.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu/shim/base/settings.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using VelmoraSettings::Get;

// Binary mode keeps carriage returns visible to the comparisons. A file that cannot be opened
// reads as an empty string, without an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the old contents. The stream is a temporary, so the text is flushed and the file closed
// before the next statement loads it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary} << text;
}

class SettingsTest : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"settings_test"};

    void SetUp() override {
        dir = temp.path();
        path = dir / "ombrel4.ini";
        // The file itself does not exist yet; a test that needs one writes or saves it.
        setenv("VELMORA_CONFIG", path.c_str(), 1);
        // Values inherited from the shell would override what the tests load.
        for (const char* name : {"VELMORA_UPSCALER", "VELMORA_ENGINE_FPS", "VELMORA_VIBRATION",
                                 "VELMORA_MOUSE_LOCK", "VELMORA_RENDER_RES",
                                 "VELMORA_EXTRA_RESOLUTIONS"}) {
            unsetenv(name);
        }
        VelmoraSettings::ResetToDefaults();
    }
    // Writes to path whatever VELMORA_CONFIG says, so a test that pointed the variable elsewhere
    // must set it back first.
    void LoadText(const std::string& text) {
        WriteFile(path, text);
        VelmoraSettings::Load();
    }

    fs::path dir;
    fs::path path;
};

TEST_F(SettingsTest, DefaultsSaveAsTheGoldenFile) {
    VelmoraSettings::Load(); // no file: defaults stand
    VelmoraSettings::Save();
    const fs::path golden = SETTINGS_GOLDEN_FILE;
    // Compared byte for byte, which fixes the order of the keys, the comment and the number
    // formats as well as the values.
    EXPECT_EQ(ReadFile(path), ReadFile(golden));
}

TEST_F(SettingsTest, SetterRules) {
    // The reference stays good for the whole test, because resets and loads change the fields in
    // place.
    auto& v = *Get();
    struct Case {
        const char* key;
        const char* value;
        // A function and not a value, since the field has to be read after Set has run and not
        // when the table is built.
        std::function<double()> field;
        // Masks are compared as numbers too. overlay_items starts at 7, so overlay_gpu=1 gives 7 |
        // 8 = 15, and overlay_fps=0 clears the lowest bit and leaves 6.
        double expected;
    };
    // These turn the three field types into one kind of getter. The parameter refers to a field of
    // v, which outlives the table, so the inner lambda may keep it after the outer one has
    // returned.
    const auto i = [](std::atomic<s32>& f) { return [&f] { return double(f.load()); }; };
    const auto b = [](std::atomic<bool>& f) { return [&f] { return double(f.load()); }; };
    const auto r = [](std::atomic<f32>& f) { return [&f] { return double(f.load()); }; };
    // Switches given "true" or "yes" end up off. Unlisted choices fall back, as engine_fps 90 to
    // 120 and fps_limit 75 to 0, while ranges clamp, as vibration 250 to 100 and overlay_scale 20
    // to 50. A negative rcas_strength gives 75, not the nearest bound. An empty value can differ
    // from an unreadable one: vibration takes 100 for "" and 0 for "abc". nan needs its own rule,
    // because it compares false with both bounds of a clamp.
    const Case cases[] = {
        {"sharpen", "true", b(v.sharpen), 0},
        {"jitter", "1", b(v.jitter), 1},
        {"jitter", "yes", b(v.jitter), 0},
        {"engine_fps", "90", i(v.engine_fps), 120},
        {"engine_fps", "144", i(v.engine_fps), 144},
        {"fps_limit", "75", i(v.fps_limit), 0},
        {"fps_limit", "30", i(v.fps_limit), 30},
        {"anisotropy", "3", i(v.anisotropy), 0},
        {"anisotropy", "16", i(v.anisotropy), 16},
        {"frames_queued", "0", i(v.frames_queued), 0},
        {"frames_queued", "3", i(v.frames_queued), 1},
        {"frames_queued", "", i(v.frames_queued), 1},
        {"frames_queued", "2", i(v.frames_queued), 2},
        {"vibration", "", i(v.vibration), 100},
        {"vibration", "abc", i(v.vibration), 0},
        {"vibration", "250", i(v.vibration), 100},
        {"mouse_lock", "0", b(v.mouse_lock), 0},
        {"mouse_lock", "", b(v.mouse_lock), 1},
        {"rcas_strength", "-5", i(v.rcas_strength), 75},
        {"rcas_strength", "", i(v.rcas_strength), 75},
        {"rcas_strength", "40", i(v.rcas_strength), 40},
        {"red_orb_multiplier", "inf", r(v.red_orb_multiplier), 1.0},
        {"gold_orb_multiplier", "nan", r(v.gold_orb_multiplier), 1.0},
        {"damage_taken", "0", r(v.damage_taken), 0.1f},
        {"damage_dealt", "500", r(v.damage_dealt), 100},
        {"sharpness", "5", r(v.sharpness), 2},
        {"sharpness", "nan", r(v.sharpness), 0.3f},
        {"reactive_scale", "-nan", r(v.reactive_scale), 1.0},
        {"reactive_threshold", "NAN", r(v.reactive_threshold), 0.2f},
        {"reactive_max", "nan(1)", r(v.reactive_max), 0.9f},
        {"reactive_scale", "-1", r(v.reactive_scale), 0},
        {"overlay_scale", "20", i(v.overlay_scale), 50},
        {"overlay_corner", "7", i(v.overlay_corner), 1},
        {"overlay_layout", "2", i(v.overlay_layout), 0},
        {"menu_tab", "4", i(v.menu_tab), 0},
        {"preset", "9", i(v.preset), 4},
        {"debug_view", "-3", i(v.debug_view), 0},
        {"display_mode", "borderless", i(v.display_mode), 1},
        {"display_mode", "Fullscreen", i(v.display_mode), 0},
        {"mouse_prompt_distance", "", i(v.mouse_prompt_distance), 48},
        {"mouse_prompt_distance", "5", i(v.mouse_prompt_distance), 16},
        {"mouse_aim_style", "7", i(v.mouse_aim_style), 1},
        {"mouse_aim_sensitivity", "", i(v.mouse_aim_sensitivity), 100},
        {"mouse_aim_sensitivity", "300", i(v.mouse_aim_sensitivity), 200},
        {"live_resolution", "auto", i(v.live_resolution), -1},
        {"live_resolution", "5", i(v.live_resolution), 1},
        {"render_resolution", "4K", i(v.render_resolution), 6},
        {"render_resolution", "1024x768", i(v.render_resolution), 0},
        {"upscaler", "taa", i(v.upscaler), 4},
        {"overlay_gpu", "1", i(v.overlay_items), 7 | 8},
        {"overlay_fps", "0", i(v.overlay_items), 6},
    };
    for (const Case& c : cases) {
        // Keeps the rows independent, so a fallback cannot be confused with a value left by the
        // row before.
        VelmoraSettings::ResetToDefaults();
        VelmoraSettings::Set(c.key, c.value);
        // Compares in float precision, so a field holding 0.1f matches although both sides passed
        // through double.
        EXPECT_FLOAT_EQ(c.field(), c.expected) << c.key << "=" << c.value;
    }
}

TEST_F(SettingsTest, UnknownNamesLeaveFieldsUnchanged) {
    auto& v = *Get();
    // A known name goes in first: fsr3 gives 1, and the unknown name has to leave that 1 alone.
    // The same holds for output_res, where 1024x768 is not listed and the earlier 2 stays.
    VelmoraSettings::Set("upscaler", "fsr3");
    VelmoraSettings::Set("upscaler", "bogus");
    EXPECT_EQ(v.upscaler.load(), 1);
    VelmoraSettings::Set("output_res", "2560x1440");
    VelmoraSettings::Set("output_res", "1024x768");
    EXPECT_EQ(v.output_res.load(), 2);
    VelmoraSettings::Set("cheat_rage", "1");
    // Cheat keys lead to fixed slots of one array: cheat_rage is slot 3, and cheat_orbs in the
    // round trip below is slot 4.
    EXPECT_TRUE(v.cheats[3].load());
}

TEST_F(SettingsTest, UnknownDisplayModeAndResolutionGiveTheFirst) {
    auto& v = *Get();
    // These fields treat unknown names differently from upscaler and output_res. The valid name
    // first sets 2 here and 6 for 4K below, so the 0 can only come from the unknown one.
    VelmoraSettings::Set("display_mode", "fullscreen");
    VelmoraSettings::Set("display_mode", "bogus");
    EXPECT_EQ(v.display_mode.load(), 0);
    VelmoraSettings::Set("render_resolution", "4K");
    VelmoraSettings::Set("render_resolution", "bogus");
    EXPECT_EQ(v.render_resolution.load(), 0);
}

TEST_F(SettingsTest, ReaderLineRules) {
    // A key with its trailing blank names no setting, so jitter keeps its default. A "#" starts a
    // comment only at the head of a line; later it is part of the value, and show_fps still ends
    // up on.
    LoadText("# comment=1\n"
             "jitter =1\n"              // the blank belongs to the key
             "reactive=1   \t\r\n"      // trailing blanks removed
             "no equals sign\n"
             "\n"
             "unknown_key=5\n"
             "vibration= 40\n"          // leading blank kept; atoi skips it
             "show_fps=1#not a comment\n");
    auto& v = *Get();
    EXPECT_FALSE(v.jitter.load());
    EXPECT_TRUE(v.reactive.load());
    EXPECT_EQ(v.vibration.load(), 40);
    EXPECT_TRUE(v.show_fps.load());
}

TEST_F(SettingsTest, LongLineIsOneLine) {
    // Longer than any line buffer: the tail of a comment is never a setting, and a long value
    // is read whole.
    LoadText("# " + std::string(300, 'x') + "vibration=12\n" +
             "mouse_prompt_distance=" + std::string(300, ' ') + "150\n");
    EXPECT_EQ(Get()->vibration.load(), 100);
    EXPECT_EQ(Get()->mouse_prompt_distance.load(), 150);
}

TEST_F(SettingsTest, MissingOrUnreadableFileGivesDefaults) {
    // One capture spans all the loads that find nothing to read, since none of them may print.
    testing::internal::CaptureStdout();
    VelmoraSettings::Load();
    setenv("VELMORA_CONFIG", dir.c_str(), 1); // a folder opens but cannot be read
    VelmoraSettings::Load();
    EXPECT_TRUE(Get()->sharpen.load());

    // Neither a FIFO nor a device is read: either would never end.
    const fs::path fifo = dir / "fifo.ini";
    // A plain open of a FIFO for reading blocks until a writer appears, and none does here, so a
    // load that tried it would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* other : {fifo.c_str(), "/dev/zero"}) {
        setenv("VELMORA_CONFIG", other, 1);
        VelmoraSettings::Load();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Get()->vibration.load(), 100);

    testing::internal::CaptureStdout();
    // LoadText writes to path, so the variable has to name it again. Only this load reads a file,
    // and it reports which one.
    setenv("VELMORA_CONFIG", path.c_str(), 1);
    LoadText("vibration=5\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: " + path.string() + "\n");
}

// A file over the size limit, or one that never ends (a link into /proc), is read no further than
// the limit and counts as missing, with a line naming it.
TEST_F(SettingsTest, FilesPastTheLimitAreNotRead) {
    const fs::path endless = dir / "endless.ini";
    // Files in /proc commonly report a size of 0, so a size check before reading is not enough:
    // the limit has to hold while the bytes come in.
    fs::create_symlink("/proc/self/pagemap", endless);
    const fs::path large = dir / "large.ini";
    // The filler alone is exactly 16777216 bytes, and the 12 bytes of the first line push the file
    // over the limit. That line is a valid setting, so vibration staying at 100 shows that no part
    // of the file was applied.
    WriteFile(large, "vibration=5\n" + std::string(std::size_t{16} << 20, '#'));
    for (const fs::path& file : {endless, large}) {
        SCOPED_TRACE(file.string());
        setenv("VELMORA_CONFIG", file.c_str(), 1);
        testing::internal::CaptureStdout();
        VelmoraSettings::Load();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Settings: " + file.string() + " is larger than 16777216 bytes; not read\n");
        EXPECT_EQ(Get()->vibration.load(), 100);
    }
}

TEST_F(SettingsTest, SaveAndLoadRoundTrip) {
    auto& v = *Get();
    const std::pair<const char*, const char*> changes[] = {
        {"upscaler", "fsr411"},     {"sharpness", "1.25"},       {"output_res", "3840x2160"},
        {"damage_taken", "2.5"},    {"cheat_orbs", "1"},         {"overlay_vram", "1"},
        {"display_mode", "fullscreen"}, {"render_resolution", "2560x1080"},
        {"live_resolution", "auto"}, {"frames_queued", "0"},     {"mouse_lock", "0"},
    };
    for (const auto& [key, value] : changes) {
        VelmoraSettings::Set(key, value);
    }
    VelmoraSettings::Save();
    const std::string saved = ReadFile(path);
    // Without the reset the checks would pass on values still in memory.
    VelmoraSettings::ResetToDefaults();
    VelmoraSettings::Load();
    EXPECT_EQ(v.upscaler.load(), 3);
    EXPECT_FLOAT_EQ(v.sharpness.load(), 1.25f);
    EXPECT_EQ(v.output_res.load(), 3);
    EXPECT_FLOAT_EQ(v.damage_taken.load(), 2.5f);
    EXPECT_TRUE(v.cheats[4].load());
    // overlay_vram adds bit 64 to the default mask of 7; the items that were on stay on.
    EXPECT_EQ(v.overlay_items.load(), 7 | 64);
    EXPECT_EQ(v.display_mode.load(), 2);
    EXPECT_EQ(v.render_resolution.load(), 7);
    EXPECT_EQ(v.live_resolution.load(), -1);
    EXPECT_EQ(v.frames_queued.load(), 0);
    EXPECT_FALSE(v.mouse_lock.load());
    // Saving what was just loaded has to give the same bytes, so no value may shift when it goes
    // through text and back.
    VelmoraSettings::Save();
    EXPECT_EQ(ReadFile(path), saved);
}

TEST_F(SettingsTest, SaveReplacesTheFileWhole) {
    // The old file is replaced by a rename, never truncated in place: a second name for the
    // old file still sees the old contents, and no temporary file is left behind.
    WriteFile(path, "vibration=5\n");
    const fs::path other = dir / "old_link.ini";
    fs::create_hard_link(path, other);
    // No Load came before, so the fields hold their defaults and the save turns the file's 5 into
    // 100.
    VelmoraSettings::Save();
    EXPECT_EQ(ReadFile(other), "vibration=5\n");
    EXPECT_NE(ReadFile(path).find("vibration=100\n"), std::string::npos);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator{dir}) {
        (void)entry;
        ++files;
    }
    // The settings file and its second name; a temporary file left behind would be a third.
    EXPECT_EQ(files, 2u);
}

// The save sets the library's keys it changed where the file has them and keeps every other line
// in place (the player's comments, keys it does not know, lines without "=", the keys it did not
// change); the keys the file lacks follow at the end, in the order of the golden file. Empty
// lines go and line ends become line feeds, as in the launcher's update.
TEST_F(SettingsTest, SaveKeepsTheLinesItDoesNotOwn) {
    // With its blanks "  vibration " is not the key vibration, so that line stays and vibration=40
    // is added at the end. vsync occurs twice, and both lines stay because the setting was not
    // changed.
    LoadText("# my settings\r\nvsync=0\nfuture_key=7\n\n  vibration = 5\nno equals sign\n"
             "upscaler=fsr3\nvsync=1\n");
    Get()->vibration = 40;
    VelmoraSettings::Save();
    const std::string saved = ReadFile(path);
    // Compared with the input, the carriage return and the empty line are gone; order and
    // duplicates are as before.
    const std::string head = "# my settings\nvsync=0\nfuture_key=7\n  vibration = 5\n"
                             "no equals sign\nupscaler=fsr3\nvsync=1\n";
    ASSERT_TRUE(saved.starts_with(head)) << saved;
    // The rest: the golden file's lines without its comment, vsync and upscaler.
    VelmoraSettings::ResetToDefaults();
    Get()->vibration = 40;
    const fs::path fresh = dir / "fresh.ini";
    // A save to a new file writes every key in the standard order. Dropping the comment and the
    // two keys the first file already had leaves exactly what should follow the kept lines.
    setenv("VELMORA_CONFIG", fresh.c_str(), 1);
    VelmoraSettings::Save();
    std::string rest;
    std::istringstream lines{ReadFile(fresh)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("#") && !line.starts_with("vsync=") && !line.starts_with("upscaler=")) {
            rest += line + "\n";
        }
    }
    EXPECT_EQ(saved.substr(head.size()), rest);
    EXPECT_NE(rest.find("vibration=40\n"), std::string::npos);
}

// A file the load refused (too large, not a regular file) is never written over, also once it
// reads again; neither is a file that has become unreadable since the load.
TEST_F(SettingsTest, SaveNeverWritesOverAFileItCouldNotRead) {
    const std::string large = "vibration=5\n" + std::string(std::size_t{16} << 20, '#');
    const fs::path fifo = dir / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        fs::path file;
        // The first step sets the file as Load finds it, the second as Save finds it, so it can
        // change in between.
        std::function<void()> before_load, before_save;
    };
    // The second row needs the refusal to be remembered: the file is small and readable again by
    // the time of the save. The third needs the opposite, a fresh check at save time, because the
    // load succeeded.
    const Case cases[] = {
        {"too large at load", path, [&] { WriteFile(path, large); }, [&] { WriteFile(path, large); }},
        {"too large at load, small at save", path, [&] { WriteFile(path, large); },
         [&] { WriteFile(path, "vibration=5\n"); }},
        {"too large at save", path, [&] { WriteFile(path, "vibration=5\n"); },
         [&] { WriteFile(path, large); }},
        {"a FIFO", fifo, [] {}, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VELMORA_CONFIG", c.file.c_str(), 1);
        c.before_load();
        testing::internal::CaptureStdout();
        VelmoraSettings::Load();
        c.before_save();
        // Reading the FIFO would block the test, so for that row only its type is checked
        // afterwards.
        const std::string kept = fs::is_fifo(c.file) ? "" : ReadFile(c.file);
        const auto hardLinks = fs::hard_link_count(c.file);
        // A changed field gives the save something to write, so an untouched file is due to the
        // refusal.
        Get()->vibration = 40;
        VelmoraSettings::Save();
        const std::string printed = testing::internal::GetCapturedStdout();
        // Searched for and not compared whole, since the capture also holds what the load printed.
        EXPECT_NE(printed.find("Settings: " + c.file.string() +
                               " could not be read; it is kept and not written over\n"),
                  std::string::npos)
            << printed;
        if (fs::is_fifo(c.file)) {
            EXPECT_TRUE(fs::is_fifo(c.file));
        } else {
            EXPECT_EQ(ReadFile(c.file), kept);
        }
        EXPECT_EQ(fs::hard_link_count(c.file), hardLinks);
        VelmoraSettings::ResetToDefaults();
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator{dir}) {
        (void)entry;
        ++files;
    }
    // The settings file and the FIFO: a refused save must not leave a temporary file either.
    EXPECT_EQ(files, 2u);
}

// A settings file the player made a link (relative, into another folder) stays a link: the save
// goes where it leads.
// A save killed before its rename leaves its temporary file: the next load removes it (also
// where a link leads), and nothing else of the folder.
TEST_F(SettingsTest, LoadRemovesWhatAKilledSaveLeft) {
    // The name holds the settings file's own name and a six-character ending. The .backup file
    // beside it lacks that form and must survive.
    const std::string left = ".ombrel4-ombrel4.ini.tmp-Ab12Cd";
    WriteFile(dir / left, "vsync=0\n");
    WriteFile(dir / "ombrel4.ini.backup", "kept");
    WriteFile(path, "vibration=5\n");
    VelmoraSettings::Load();
    EXPECT_FALSE(fs::exists(dir / left));
    EXPECT_TRUE(fs::exists(dir / "ombrel4.ini.backup"));
    EXPECT_EQ(Get()->vibration.load(), 5);

    fs::create_directories(dir / "elsewhere");
    // A link cannot be created over an existing name, so the plain file goes first.
    fs::remove(path);
    fs::create_symlink("elsewhere/real.ini", path);
    // Named after the link's target and placed in the target's folder, where a save through the
    // link would put it. real.ini itself is never created, so the cleanup must work with a link
    // that leads to no file.
    WriteFile(dir / "elsewhere" / ".ombrel4-real.ini.tmp-Zz9Yy8", "half");
    VelmoraSettings::Load();
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / ".ombrel4-real.ini.tmp-Zz9Yy8"));
}

TEST_F(SettingsTest, SaveWritesThroughALink) {
    fs::create_directories(dir / "elsewhere");
    WriteFile(dir / "elsewhere" / "real.ini", "# kept\nvibration=5\n");
    fs::create_symlink("elsewhere/real.ini", path);
    VelmoraSettings::Load();
    EXPECT_EQ(Get()->vibration.load(), 5);
    Get()->vibration = 40;
    VelmoraSettings::Save();
    // A rename onto path itself would have replaced the link with a plain file and left real.ini
    // with the old value.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(ReadFile(dir / "elsewhere" / "real.ini").starts_with("# kept\nvibration=40\n"));
}

TEST_F(SettingsTest, UnwritableFileKeepsOldContents) {
    // The parent folder does not exist, so no file can be created there, and the save has to say
    // so in a line with the full path.
    setenv("VELMORA_CONFIG", (dir / "missing" / "ombrel4.ini").c_str(), 1);
    testing::internal::CaptureStdout();
    VelmoraSettings::Save();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + (dir / "missing" / "ombrel4.ini").string() + "\n");
}

TEST_F(SettingsTest, EnvironmentOverrides) {
    auto& v = *Get();
    // Empty variables are not treated alike. This one is applied and gives 0 in place of the
    // file's fsr3, while the empty mouse lock is ignored and the file's 0 stands.
    setenv("VELMORA_UPSCALER", "", 1);
    setenv("VELMORA_VIBRATION", "30", 1);
    setenv("VELMORA_MOUSE_LOCK", "", 1); // empty: not applied
    // 90 is not an accepted rate and becomes 120, as it does in Set. The variable still wins over
    // the file's valid 60.
    setenv("VELMORA_ENGINE_FPS", "90", 1);
    LoadText("upscaler=fsr3\nmouse_lock=0\nengine_fps=60\n");
    EXPECT_EQ(v.upscaler.load(), 0);
    EXPECT_EQ(v.vibration.load(), 30);
    EXPECT_FALSE(v.mouse_lock.load());
    EXPECT_EQ(v.engine_fps_cap.load(), 120);

    setenv("VELMORA_UPSCALER", "taa", 1);
    // With the variable gone the file's 144 becomes the cap. loaded_upscaler is taken after the
    // overrides: it is 4 from taa, not 1 from the file.
    unsetenv("VELMORA_ENGINE_FPS");
    LoadText("upscaler=fsr3\nengine_fps=144\n");
    EXPECT_EQ(v.upscaler.load(), 4);
    EXPECT_EQ(v.loaded_upscaler.load(), 4);
    EXPECT_EQ(v.engine_fps_cap.load(), 144);
}

TEST_F(SettingsTest, EngineFpsCycleAndSync) {
    auto& v = *Get();
    // These locals take the place of the game's own variables, whose addresses the settings hold.
    f32 target = 30.0f;
    s32 rate = 0;
    EXPECT_EQ(VelmoraSettings::CycleEngineFps(), 0); // no hook address yet
    v.game_fps_target.store(&target);
    v.game_fps_rate.store(&rate);
    // The cap bounds the cycle: from 120 it goes up to 144, the highest allowed, and then starts
    // again at 60 and 100.
    v.engine_fps_cap.store(144);
    v.engine_fps.store(120);
    EXPECT_EQ(VelmoraSettings::CycleEngineFps(), 144);
    EXPECT_EQ(VelmoraSettings::CycleEngineFps(), 60);
    EXPECT_EQ(VelmoraSettings::CycleEngineFps(), 100);

    // Storing the field does not touch the game's variables; the sync carries it over. A rate of
    // 60 is written as a target of 59.94, with the whole number 60 in game_fps_rate.
    v.engine_fps.store(60);
    testing::internal::CaptureStdout();
    VelmoraSettings::SyncEngineFps();
    VelmoraSettings::SyncEngineFps(); // unchanged target: nothing printed again
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Engine FPS: 60\n");
    EXPECT_FLOAT_EQ(target, 59.94f);
    EXPECT_EQ(rate, 60);

    // With a cap of 60 there is nothing to cycle through, so the call gives 0. The target is put
    // back to 30 to show that the sync leaves it alone as well.
    v.engine_fps_cap.store(60);
    target = 30.0f;
    EXPECT_EQ(VelmoraSettings::CycleEngineFps(), 0);
    VelmoraSettings::SyncEngineFps();
    EXPECT_FLOAT_EQ(target, 30.0f);
    // The addresses belong to locals of this test, and the fields outlive it, so they are cleared
    // before it returns.
    v.game_fps_target.store(nullptr);
    v.game_fps_rate.store(nullptr);
}

TEST_F(SettingsTest, UpscalerFallbacksAndRestartQueries) {
    auto& v = *Get();
    // 3 is fsr411 and falls back to 1, fsr3. DLSS, as 5, takes the same way below; its reason is
    // null and stays null, and the message names missing files instead.
    v.upscaler.store(3);
    testing::internal::CaptureStdout();
    VelmoraSettings::ConfigureUpscalerSupport(true, false);
    EXPECT_EQ(v.upscaler.load(), 1);
    v.upscaler.store(5);
    VelmoraSettings::ConfigureDlssSupport(false, nullptr);
    EXPECT_EQ(v.upscaler.load(), 1);
    EXPECT_EQ(v.dlss_reason.load(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the "
              "first frame\n"
              "Upscaler: DLSS unavailable (velmoraport_dlss.dll or nvngx_dlss.dll missing); "
              "falling back to FSR 3.1\n");

    // Gives the restart queries a state to compare with: none is needed right after a load, but
    // changing anisotropy to 8 calls for one.
    VelmoraSettings::Load();
    EXPECT_FALSE(VelmoraSettings::GraphicsNeedRestart());
    v.anisotropy.store(8);
    EXPECT_TRUE(VelmoraSettings::GraphicsNeedRestart());
    v.upscaler.store(0);
    // Turning the upscaler off does not matter to the resolution until VELMORA_RENDER_RES is set.
    // The variable is looked at during the call, so no new Load is needed for the answer to
    // change.
    EXPECT_FALSE(VelmoraSettings::ResolutionNeedsRestart());
    setenv("VELMORA_RENDER_RES", "1280x720", 1);
    EXPECT_TRUE(VelmoraSettings::ResolutionNeedsRestart()); // upscaler 1 -> 0 is off-ness change
    unsetenv("VELMORA_RENDER_RES");
}

TEST(ResolutionNames, BuiltinListAndExtras) {
    // This test has no fixture, so it clears the variable itself; extras from outside would change
    // the count of 25.
    unsetenv("VELMORA_EXTRA_RESOLUTIONS");
    auto names = VelmoraGraphics::ResolutionNames();
    ASSERT_EQ(names.size(), 25u);
    EXPECT_EQ(names.front(), "native");
    EXPECT_EQ(names.back(), "360p");
    // Five entries add only two names: the empty one, 720p and the repeated 1000x500 add nothing,
    // so 25 becomes 27. New names follow the built-in ones in the order given.
    setenv("VELMORA_EXTRA_RESOLUTIONS", "1000x500;;720p;1000x500;2000x1000", 1);
    names = VelmoraGraphics::ResolutionNames();
    ASSERT_EQ(names.size(), 27u);
    EXPECT_EQ(names[25], "1000x500");
    EXPECT_EQ(names[26], "2000x1000");
    unsetenv("VELMORA_EXTRA_RESOLUTIONS");

    // The width sits in the low 32 bits and the height in the high 32 bits, which is why the
    // heights need a 64-bit literal before the shift. Names that give no usable size, such as
    // 0x100 with its zero width or 12x with no height, get 1920 by 1080, the same as native.
    const std::pair<const char*, u64> sizes[] = {
        {"native", 1920 | (1080ull << 32)}, {"480p", 860 | (480ull << 32)},
        {"8K", 7680 | (4320ull << 32)},     {"3440x1440", 3440 | (1440ull << 32)},
        {"0x100", 1920 | (1080ull << 32)},  {"12x", 1920 | (1080ull << 32)},
        {"abc", 1920 | (1080ull << 32)},
    };
    for (const auto& [name, size] : sizes) {
        EXPECT_EQ(VelmoraGraphics::ResolutionSize(name), size) << name;
    }
}

} // namespace
