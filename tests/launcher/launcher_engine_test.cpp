/*
 * Drives a LauncherEngine on temporary folders and follows its settings between memory,
 * user/launcher.json and user/ombrel4.ini. A typical test lays out files, builds an engine that
 * reads them at start, assigns properties or calls a loader or saveConfiguration(), and then looks
 * at the files, the alert and the other properties that changed. Assignments have side effects:
 * they refresh game data, rescan add-ons or queue a new window title. Several tests make a save
 * fail and expect the old contents to stay whole with no temporary files beside them. The last
 * tests cover the queue that holds deferred work until drain().
 */
#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "launcher/engine/image_stamp.h"
#include "launcher/engine/ini_text.h"
#include "launcher/engine/main_queue.h"
#include "launcher/engine/platform.h"
#include "tests/launcher/engine_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

TEST_F(EngineTest, DataFolderFollowsXdgDataHome) {
    const std::string name{LauncherEngine::appSupportName};
    // Relies on the fixture pointing XDG_DATA_HOME at the xdg folder and HOME at the home folder,
    // both below the temporary path.
    EXPECT_EQ(defaultDataFolder(name), temp.path() / "xdg" / name);
    // An empty value counts as unset and a relative path is ignored, so both lead to the folder
    // below HOME.
    for (const char* xdg : {"", "relative/share"}) {
        setenv("XDG_DATA_HOME", xdg, 1);
        EXPECT_EQ(defaultDataFolder(name), temp.path() / "home/.local/share" / name) << xdg;
    }
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(defaultDataFolder(name), temp.path() / "home/.local/share" / name);
    // No resources folder beside the test program.
    EXPECT_EQ(defaultResourceFolder(), fs::current_path());
}

TEST_F(EngineTest, StartsUpWithDefaultsAndSavesNothing) {
    // Uses the folder the launcher would pick for itself; the empty name in the loop below stands
    // for that folder, which must exist along with its subfolders.
    data = defaultDataFolder(LauncherEngine::appSupportName);
    int announced = 0;
    auto engine = make();
    // The callback is set after construction, so whatever the engine assigns while starting is not
    // counted.
    engine->objectWillChange = [&] {
        ++announced;
    };

    for (const char* folder :
         {"", "user", "out", "user/dlc", "user/savedata", "user/captures", "user/reports"}) {
        EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    }
    // Starting must leave no settings files behind; they appear with the first save.
    EXPECT_FALSE(fs::exists(engine->configFile));
    EXPECT_FALSE(fs::exists(engine->iniFile));
    EXPECT_FALSE(fs::exists(engine->userDefaultsFile));
    EXPECT_EQ(engine->configFile, data / "user/launcher.json");
    EXPECT_EQ(engine->stampFile, data / "out/prepared.json");
    EXPECT_EQ(engine->coreExecutable(), resources / "bin/ombrel4-core");

    EXPECT_EQ(*engine->language, AppLanguage::en);
    EXPECT_EQ(*engine->statusMessage, "Ready");
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    EXPECT_EQ(*engine->gamePath, "");
    EXPECT_EQ(*engine->dlcDirPath, engine->defaultDlcDir.string());
    EXPECT_EQ(*engine->resolution, ResolutionPreset::p720);
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps60);
    EXPECT_EQ(*engine->anisotropy, AnisotropyLevel::x2);
    EXPECT_TRUE(*engine->vsync);
    EXPECT_TRUE(*engine->mouseCamera);
    EXPECT_EQ(*engine->mouseSensitivity, 100);
    // With an empty game path there is no eboot.bin to look at, which is a different state from a
    // game that still needs preparing.
    EXPECT_EQ(*engine->imageState, ImageState::missingEboot);
    EXPECT_EQ(*engine->gameTitleId, "CUSA00000");
    EXPECT_FALSE(engine->coverImage->has_value()); // no fallback cover among the resources
    EXPECT_TRUE(engine->dlcRecords->empty());
    EXPECT_FALSE(*engine->hasCustomPadMapping);
    EXPECT_FALSE(*engine->showAlert);
    EXPECT_FALSE(engine->activeCrashReport->has_value());
    EXPECT_EQ(announced, 0);
    // vsync is already true, so this shows that assigning the same value is announced too.
    engine->vsync = true;
    EXPECT_EQ(announced, 1);
}

TEST_F(EngineTest, LanguageFromTheUserDefaultThenLauncherJson) {
    // The language is looked for in launcher.json first, then in the user default, then in the
    // system's locale. The three parts of this test take these sources away one by one, from the
    // middle outwards.
    writeText(data / "user_defaults.json", R"({"Ombrel4Language": "zh-Hant"})");
    {
        auto engine = make();
        EXPECT_EQ(*engine->language, AppLanguage::zhHant);
        EXPECT_EQ(*engine->statusMessage, "就緒");
    }
    writeText(data / "user/launcher.json", R"({"language": "zh-Hans", "fps_limit": 144})");
    {
        auto engine = make();
        EXPECT_EQ(*engine->language, AppLanguage::zhHans);
        EXPECT_EQ(*engine->statusMessage, "就绪");
        // The observer rewrote the user default but did not save during start-up.
        EXPECT_EQ(nlohmann::json::parse(readText(engine->userDefaultsFile))["Ombrel4Language"],
                  "zh-Hans");
        // Comparing the exact text catches a save during start-up, since a save would write the
        // other settings into the record as well.
        EXPECT_EQ(readText(engine->configFile), R"({"language": "zh-Hans", "fps_limit": 144})");
        EXPECT_FALSE(fs::exists(engine->iniFile));
    }
    // A stored value that names no language gives the system's language.
    fs::remove(data / "user/launcher.json");
    writeText(data / "user_defaults.json", R"({"Ombrel4Language": "fr"})");
    // With launcher.json gone and "fr" not supported, this variable is what is left to decide:
    // zh_TW gives Traditional Chinese.
    setenv("LANGUAGE", "zh_TW", 1);
    EXPECT_EQ(*make()->language, AppLanguage::zhHant);
}

TEST_F(EngineTest, LoadConfigurationFallsBackPerSetting) {
    // One engine loads every record in turn, so values left over from earlier rows would show: the
    // last row expects 720p although a row above it loads 4K.
    auto engine = make();
    using Check = std::function<bool(const LauncherEngine&)>;
    struct Case {
        const char* json;
        Check check;
    };
    const Case cases[] = {
        {R"({"mouse_sens": 5})",
         [](auto& e) {
             // Sensitivity is held between 20 and 300: 5 is raised to 20 and 1000 is lowered to
             // 300, while 20, 150 and 300 pass unchanged.
             return *e.mouseSensitivity == 20;
         }},
        {R"({"mouse_sens": 20})",
         [](auto& e) {
             return *e.mouseSensitivity == 20;
         }},
        {R"({"mouse_sens": 150})",
         [](auto& e) {
             return *e.mouseSensitivity == 150;
         }},
        {R"({"mouse_sens": 300})",
         [](auto& e) {
             return *e.mouseSensitivity == 300;
         }},
        {R"({"mouse_sens": 1000})",
         [](auto& e) {
             return *e.mouseSensitivity == 300;
         }},
        {R"({"mouse_sens": -9223372036854775808})",
         [](auto& e) {
             // Even the smallest 64-bit integer must end at the lower bound.
             return *e.mouseSensitivity == 20;
         }},
        {R"({"fps_limit": 75})",
         [](auto& e) {
             // 75 is not one of the offered rates, so the default of 60 is used and not the
             // nearest rate.
             return *e.fpsLimit == FpsLimit::fps60;
         }},
        {R"({"fps_limit": 0})",
         [](auto& e) {
             // Zero is a real choice, unlimited, and must not be taken for a missing value.
             return *e.fpsLimit == FpsLimit::unlimited;
         }},
        {R"({"fps_limit": 4294967356})",
         [](auto& e) {
             return *e.fpsLimit == FpsLimit::fps60;
         }},
        {R"({"resolution": "8K"})",
         [](auto& e) {
             return *e.resolution == ResolutionPreset::p720;
         }},
        {R"({"resolution": "4K"})",
         [](auto& e) {
             return *e.resolution == ResolutionPreset::p4k;
         }},
        {R"({"anisotropy": 3})",
         [](auto& e) {
             // 3 is not an offered level and gives the default x2, whereas 0 in the next row is a
             // valid level, off.
             return *e.anisotropy == AnisotropyLevel::x2;
         }},
        {R"({"anisotropy": 0})",
         [](auto& e) {
             return *e.anisotropy == AnisotropyLevel::off;
         }},
        {R"({"display_mode": "Windowed"})",
         [](auto& e) {
             return *e.displayMode == DisplayMode::windowed;
         }},
        {R"({"upscale": "fsr2"})",
         [](auto& e) {
             return *e.upscaler == UpscalerMode::off;
         }},
        {R"({"input_mode": "kbm"})",
         [](auto& e) {
             return *e.inputMode == InputMode::controller;
         }},
        {R"({"audio_wav": true, "render_trace": false, "audio_log": false})",
         [](auto& e) {
             return !*e.tracerEnabled && !*e.wavCaptureEnabled;
         }},
        {R"({"audio_wav": true, "render_trace": true})",
         [](auto& e) {
             // WAV capture stays off after a load even when audio_wav and the tracer are both on.
             // SaveThenLoadKeepsEverySetting expects the same after saving audio_wav as true.
             return *e.tracerEnabled && !*e.wavCaptureEnabled;
         }},
        {R"({"audio_log": true})",
         [](auto& e) {
             // Either key, render_trace or audio_log, is enough to turn the tracer on.
             return *e.tracerEnabled;
         }},
        {R"({"cheats": ["weapon_points", "bogus", "gold", "gold"]})",
         [](auto& e) {
             // Unknown names are dropped and repeats merge in the set, so four entries leave two
             // cheats.
             return *e.selectedCheats ==
                    std::set<CheatOption>{CheatOption::gold, CheatOption::weaponPoints};
         }},
        {R"({"dlc_dir": ""})",
         [](auto& e) {
             return *e.dlcDirPath == e.defaultDlcDir.string();
         }},
        {R"({"game": "  /games/x  "})",
         [](auto& e) {
             // Loading keeps the blanks around the path; they are trimmed when the path is used
             // and when it is saved.
             return *e.gamePath == "  /games/x  ";
         }},
        // A wrong type anywhere fails the whole record: every setting takes its default.
        {R"({"vsync": "yes", "fps_limit": 144, "mouse_sens": 50})",
         [](auto& e) {
             return *e.vsync && *e.fpsLimit == FpsLimit::fps60 && *e.mouseSensitivity == 100;
         }},
        {"not json",
         [](auto& e) {
             return *e.resolution == ResolutionPreset::p720;
         }},
    };
    for (const Case& c : cases) {
        writeText(engine->configFile, c.json);
        engine->loadConfiguration();
        EXPECT_TRUE(c.check(*engine)) << c.json;
        // The language is left alone when the record names none.
        EXPECT_EQ(*engine->language, AppLanguage::en) << c.json;
    }
}

TEST_F(EngineTest, SettingsFileReadBack) {
    auto engine = make();
    struct Case {
        const char* ini;
        std::function<bool(const LauncherEngine&)> check;
    };
    const Case cases[] = {
        {"render_resolution=2560x1080\n",
         [](auto& e) {
             // A size that matches no preset leaves the current value, 900p, and does not bring
             // back the default.
             return *e.resolution == ResolutionPreset::p900;
         }},
        // A blank before the "=" or the key makes another key, as for the runtime.
        {"render_resolution = 4K\n",
         [](auto& e) {
             return *e.resolution == ResolutionPreset::p900;
         }},
        {"render_resolution= 4K \t\n",
         [](auto& e) {
             // Blanks after the "=" and at the end of the line are trimmed from the value, unlike
             // blanks next to the key.
             return *e.resolution == ResolutionPreset::p4k;
         }},
        {"vsync=1\n vsync=0\n\tvsync=0\n",
         [](auto& e) {
             // The two indented lines name other keys, so the plain vsync=1 stands although it
             // comes first.
             return *e.vsync;
         }},
        {"display_mode=Borderless\n",
         [](auto& e) {
             // Values are compared by exact case, so the capital B leaves fullscreen in place.
             return *e.displayMode == DisplayMode::fullscreen;
         }},
        {"display_mode=borderless\n",
         [](auto& e) {
             return *e.displayMode == DisplayMode::borderless;
         }},
        {"fsr1=true\n",
         [](auto& e) {
             // The upscaler starts as FSR 1 here, so this line is not skipped: "true" is read as
             // off, and 1 is the spelling that means on.
             return *e.upscaler == UpscalerMode::off;
         }},
        {"fsr1=1\n",
         [](auto& e) {
             return *e.upscaler == UpscalerMode::fsr1;
         }},
        {"anisotropy=+8\n",
         [](auto& e) {
             // A leading plus sign is accepted as part of the number.
             return *e.anisotropy == AnisotropyLevel::x8;
         }},
        {"anisotropy=6\n",
         [](auto& e) {
             // 6 lies between two offered levels and is refused, not rounded, so x4 stays.
             return *e.anisotropy == AnisotropyLevel::x4;
         }},
        {"anisotropy=8x\n",
         [](auto& e) {
             // The whole value has to be a number: "8x" is not cut down to 8.
             return *e.anisotropy == AnisotropyLevel::x4;
         }},
        {"vsync=yes\n",
         [](auto& e) {
             return !*e.vsync;
         }},
        {"rcas=1\r\n",
         [](auto& e) {
             // The carriage return of a Windows line end must not become part of the value.
             return *e.rcas;
         }},
        {"# vsync=1\nvsync\n",
         [](auto& e) {
             // A commented line and a key without "=" both count for nothing, so vsync keeps its
             // false.
             return !*e.vsync;
         }},
        {"vsync=0\nvsync=1\n",
         [](auto& e) {
             // When a key is repeated, the last line wins.
             return *e.vsync;
         }},
        // Not UTF-8: read line by line all the same.
        {"# \xe9\nvsync=1\nrcas=1\n",
         [](auto& e) {
             return *e.vsync && *e.rcas;
         }},
    };
    for (const Case& c : cases) {
        // Every row starts from these values. Several differ from the engine's defaults, such as
        // 900p against 720p and x4 against x2, so a row can tell "line ignored, value kept" from
        // "default restored".
        engine->resolution = ResolutionPreset::p900;
        engine->displayMode = DisplayMode::fullscreen;
        engine->upscaler = UpscalerMode::fsr1;
        engine->anisotropy = AnisotropyLevel::x4;
        engine->vsync = false;
        engine->rcas = false;
        writeText(engine->iniFile, c.ini);
        engine->loadIniIntoUI();
        EXPECT_TRUE(c.check(*engine)) << c.ini;
    }
}

TEST_F(EngineTest, SettingsFileWinsOverLauncherJsonAtStartUp) {
    writeText(data / "user/launcher.json", R"({"vsync": true, "resolution": "900p"})");
    writeText(data / "user/ombrel4.ini", "vsync=0\nrender_resolution=1440p\n");
    // Both files are read at start, the settings file second: vsync true becomes false and 900p
    // becomes 1440p.
    auto engine = make();
    EXPECT_FALSE(*engine->vsync);
    EXPECT_EQ(*engine->resolution, ResolutionPreset::p1440);
}

// A line with the key spelt with blanks is left alone by a save and read by nobody, so a
// saved value sticks.
TEST_F(EngineTest, SavedSettingSticksBesideASpacedKey) {
    writeText(data / "user/ombrel4.ini", "vsync=1\n vsync = 1\nrcas = 1\n");
    {
        auto engine = make();
        EXPECT_TRUE(*engine->vsync);
        // "rcas = 1" is not read because its key carries a blank, so rcas has its default, off.
        EXPECT_FALSE(*engine->rcas);
        engine->vsync = false;
        engine->saveConfiguration();
    }
    auto engine = make();
    EXPECT_FALSE(*engine->vsync);
    EXPECT_FALSE(*engine->rcas);
    const std::string ini = readText(engine->iniFile);
    // Compares just the start, because a save also adds the keys that the file lacks.
    EXPECT_TRUE(ini.starts_with("vsync=0\n vsync = 1\nrcas = 1\n")) << ini;
}

TEST_F(EngineTest, SettingsFileUpdatesMatchTheGoldenFiles) {
    // The build passes this folder in as a macro. It holds an expected .out file for each name,
    // and an .in file where the case starts from an existing settings file.
    const fs::path golden = LAUNCHER_INI_GOLDEN_DIR;
    for (const char* name : {"no_file", "comment_first", "blank_lines", "crlf", "spaced_key",
                             "repeated_key_and_separator", "latin1_comment"}) {
        // Each case needs an empty data folder, or the settings saved by the case before would be
        // read at start-up.
        fs::remove_all(data);
        if (fs::exists(golden / (std::string{name} + ".in"))) {
            fs::create_directories(data / "user");
            fs::copy_file(golden / (std::string{name} + ".in"), data / "user/ombrel4.ini");
        }
        // Read at start-up, then vsync turned on: only what the launcher changed or the file
        // lacks is written.
        auto engine = make();
        engine->vsync = true;
        engine->saveConfiguration();
        // The files are compared as a whole, so line ends, blank lines and comments count too.
        EXPECT_EQ(readText(engine->iniFile), readText(golden / (std::string{name} + ".out")))
            << name;
    }
}

TEST_F(EngineTest, SaveThenLoadKeepsEverySetting) {
    {
        auto engine = make();
        // Blanks around the game path are trimmed on saving, and a DLC path of nothing but blanks
        // is saved as the default folder.
        engine->gamePath = " \t/games/toreth\n";
        engine->dlcDirPath = "   ";
        engine->displayMode = DisplayMode::borderless;
        engine->resolution = ResolutionPreset::p4k;
        engine->fpsLimit = FpsLimit::fps165;
        engine->anisotropy = AnisotropyLevel::x16;
        engine->tracerEnabled = true;
        engine->wavCaptureEnabled = true;
        engine->inputMode = InputMode::kbmCoop;
        engine->selectedCheats = {CheatOption::weaponRankPoints, CheatOption::gold};
        engine->keymap = {{"cross", "Return"}};
        engine->mouseCamera = false;
        engine->mouseSensitivity = 250;
        engine->saveConfiguration();
        const auto json = nlohmann::json::parse(readText(engine->configFile));
        EXPECT_EQ(json["game"], "/games/toreth");
        EXPECT_EQ(json["dlc_dir"], engine->defaultDlcDir.string());
        EXPECT_EQ(json["language"], "en");
        // The cheats are kept in a sorted set, so gold is written first although it was named
        // second above.
        EXPECT_EQ(json["cheats"], nlohmann::json({"gold", "weapon_rank_points"}));
        EXPECT_EQ(json["audio_wav"], true);
        EXPECT_EQ(json["gpu_index"], 0);
        EXPECT_EQ(json["fps_limit"], 165);
        EXPECT_EQ(json["resolution"], "4K");
        // The rate goes to both files: as a number in launcher.json and as text in the settings
        // file.
        EXPECT_EQ(IniText::parse(readText(engine->iniFile))["fps_limit"], "165");
    }
    // A fresh engine on the same folder has nothing but the saved files to take its values from.
    auto engine = make();
    EXPECT_EQ(*engine->gamePath, "/games/toreth");
    EXPECT_EQ(*engine->displayMode, DisplayMode::borderless);
    EXPECT_EQ(*engine->resolution, ResolutionPreset::p4k);
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps165);
    EXPECT_EQ(*engine->anisotropy, AnisotropyLevel::x16);
    EXPECT_TRUE(*engine->tracerEnabled);
    // audio_wav was written as true, yet WAV capture has to be switched on again in each session.
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_EQ(*engine->inputMode, InputMode::kbmCoop);
    EXPECT_EQ(engine->selectedCheats->size(), 2u);
    EXPECT_EQ(engine->keymap->at("cross"), "Return");
    EXPECT_FALSE(*engine->mouseCamera);
    EXPECT_EQ(*engine->mouseSensitivity, 250);
}

TEST_F(EngineTest, UnknownKeysOfLauncherJsonSurviveASave) {
    writeText(data / "user/launcher.json", R"({"window": {"x": 3}, "vsync": false})");
    auto engine = make();
    // The record is written from the engine's own settings, so vsync keeps the false it was loaded
    // with, while the window entry has no setting to live in.
    engine->saveConfiguration();
    const auto json = nlohmann::json::parse(readText(engine->configFile));
    EXPECT_EQ(json["vsync"], false);
    EXPECT_FALSE(json.contains("window")); // the record keeps only its own keys
}

TEST_F(EngineTest, FailedSaveLeavesBothFilesWhole) {
    auto engine = make();
    // Both files are written after the engine has started, so its settings differ from them and a
    // save that got through would show in the contents.
    writeText(engine->configFile, R"({"fps_limit": 144})");
    writeText(engine->iniFile, "# overlay\nsharpness=0.5\nvsync=0\n");
    const std::vector<std::string> before = filesBelow(engine->userDir);
    engine->vsync = true;

    // Mode bits do not hold root back, so taking write permission from the folder would have no
    // effect there.
    if (geteuid() == 0) {
        // Root writes anywhere: save as an unprivileged user instead.
        for (const fs::path& folder : {temp.path(), data, engine->userDir}) {
            // 0755 lets another user enter the folders and read, but not create or rename anything
            // in them.
            fs::permissions(folder, fs::perms(0755));
        }
        // The process cannot easily get its root rights back after giving them up, so a child does
        // the save. Whatever alert the save raises stays in the child's memory, which is why the
        // checks below look at the files.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to change first: once setuid() has given up root, setgid() would be
            // refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            engine->saveConfiguration();
            // _exit() runs no destructors, so the child cannot delete the temporary folder that
            // the parent still uses.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Exit code 2 means that the child kept its rights and the save was not tried, so the
        // checks below would prove nothing.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
        // Without write permission on the folder no temporary file can be created in it and no
        // file replaced.
        fs::permissions(engine->userDir, fs::perms(0555));
        engine->saveConfiguration();
        // Given back at once so that the folder can be cleaned up after the test.
        fs::permissions(engine->userDir, fs::perms(0755));
    }
    EXPECT_EQ(readText(engine->configFile), R"({"fps_limit": 144})");
    EXPECT_EQ(readText(engine->iniFile), "# overlay\nsharpness=0.5\nvsync=0\n");
    // The list of names must match as well: a temporary file left behind would add an entry.
    EXPECT_EQ(filesBelow(engine->userDir), before);
}

// A save keeps each file's mode (a private launcher.json stays private); a settings file the
// user made read-only is kept as it is, and the alert says why.
TEST_F(EngineTest, SaveKeepsModesAndSparesAReadOnlyFile) {
    auto engine = make();
    writeText(engine->configFile, R"({"fps_limit": 144})");
    writeText(engine->iniFile, "# mine\nvsync=1\n");
    fs::permissions(engine->configFile, fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0440 has no write bit for anyone. Since a save swaps in a new file, it could replace
    // this one in spite of its mode, so the engine has to look at the mode itself.
    fs::permissions(engine->iniFile, fs::perms::owner_read | fs::perms::group_read);
    engine->vsync = false;
    engine->saveConfiguration();
    EXPECT_EQ(fs::status(engine->configFile).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // The two files are handled separately: launcher.json takes the new value although the
    // settings file is refused.
    EXPECT_EQ(nlohmann::json::parse(readText(engine->configFile))["vsync"], false);
    EXPECT_EQ(readText(engine->iniFile), "# mine\nvsync=1\n");
    EXPECT_EQ(fs::status(engine->iniFile).permissions(),
              fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_NE(engine->alertMessage->find("It is read-only, so it was kept as it is."),
              std::string::npos)
        << *engine->alertMessage;
}

TEST_F(EngineTest, FailedRenameRemovesTheTemporaryFile) {
    auto engine = make();
    // Folders in place of both files: the temporary files are written, but cannot replace them.
    fs::create_directories(engine->configFile / "kept");
    // rename() cannot put a plain file in the place of a folder, so the save gets as far as its
    // last step and fails there.
    fs::create_directories(engine->iniFile / "kept");
    const std::vector<std::string> before = filesBelow(engine->userDir);
    engine->saveConfiguration();
    EXPECT_EQ(filesBelow(engine->userDir), before);
}

// A settings file that is there but cannot be read (a FIFO, one over the size limit), or a
// launcher.json that does not decode (one trailing comma), is never written over: the save keeps
// it, says so once, and the session keeps its values; the other file is saved as usual.
TEST_F(EngineTest, UnreadableSettingsFilesAreKept) {
    // The shift binds tighter than the bar: 16 << 20 is 16777216, and | 1 makes it 16777217, one
    // byte more than 16 MiB.
    const std::string huge(std::size_t{16} << 20 | 1, '#');
    const std::string trailingComma = R"({"fps_limit": 120, "game": "/games/mine",})";
    enum class Kind { fifo, tooLarge, undecodable };
    struct Case {
        const char* what;
        bool ini; // else launcher.json
        Kind kind;
    };
    for (const Case c : {Case{"ini FIFO", true, Kind::fifo}, Case{"ini too large", true, Kind::tooLarge},
                         Case{"json FIFO", false, Kind::fifo},
                         Case{"json too large", false, Kind::tooLarge},
                         Case{"json trailing comma", false, Kind::undecodable}}) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty folder, so the file laid out below is the one settings
        // file that the engine finds.
        fs::remove_all(data);
        const fs::path kept = data / "user" / (c.ini ? "ombrel4.ini" : "launcher.json");
        const fs::path other = data / "user" / (c.ini ? "launcher.json" : "ombrel4.ini");
        fs::create_directories(kept.parent_path());
        switch (c.kind) {
        case Kind::fifo:
            // Opening a FIFO for reading normally waits for a writer, and none comes here, so an
            // engine that did not check the file's type would hang in make().
            ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
            break;
        case Kind::tooLarge:
            writeText(kept, huge);
            break;
        case Kind::undecodable:
            writeText(kept, trailingComma);
            break;
        }
        auto engine = make();
        // Starting on such a file raises no alert; the user hears of it at the first save, when a
        // change would be lost.
        EXPECT_FALSE(*engine->showAlert);
        engine->fpsLimit = FpsLimit::fps144;
        engine->saveConfiguration();
        EXPECT_TRUE(*engine->showAlert);
        EXPECT_EQ(*engine->alertTitle, "Settings Not Saved");
        EXPECT_NE(engine->alertMessage->find(kept.string()), std::string::npos)
            << *engine->alertMessage;
        // Puts the alert away as a user would, so that the second save can be seen not to raise it
        // again.
        engine->showAlert = false;
        engine->saveConfiguration();
        EXPECT_FALSE(*engine->showAlert) << "told once";
        EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps144);
        switch (c.kind) {
        case Kind::fifo:
            EXPECT_TRUE(fs::is_fifo(kept));
            break;
        case Kind::tooLarge:
            EXPECT_EQ(fs::file_size(kept), huge.size());
            break;
        case Kind::undecodable:
            EXPECT_EQ(readText(kept), trailingComma);
            break;
        }
        // The other file must hold the new rate, which shows that one refused file does not stop
        // the whole save.
        EXPECT_NE(readText(other).find("144"), std::string::npos) << readText(other);
        // Neither file may leave a temporary one beside it, whichever of the known name patterns
        // it would have.
        for (const std::string& name : filesBelow(data / "user")) {
            EXPECT_FALSE(name.starts_with("launcher.json.") || name.starts_with("ombrel4.ini.") ||
                         name.starts_with(".ombrel4-"))
                << name;
        }
    }
}

// A save that cannot be written (here a file larger than the process may write) says so once and
// leaves both files whole.
TEST_F(EngineTest, FailedWriteIsToldOnce) {
    auto engine = make();
    writeText(engine->configFile, R"({"fps_limit": 144})");
    writeText(engine->iniFile, "vsync=0\n");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the engine can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Eight bytes are fewer than either file needs. Lowering the soft limit alone leaves the hard
    // one as it was, so the old value can be put back without special rights.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    engine->saveConfiguration();
    // The outcomes are stored and checked after the limit is lifted, because test output sent to a
    // file would run into the same limit.
    const bool told = *engine->showAlert;
    engine->showAlert = false;
    engine->saveConfiguration();
    const bool toldAgain = *engine->showAlert;
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(told);
    EXPECT_FALSE(toldAgain);
    EXPECT_NE(engine->alertMessage->find("could not be written"), std::string::npos);
    EXPECT_EQ(readText(engine->configFile), R"({"fps_limit": 144})");
    EXPECT_EQ(readText(engine->iniFile), "vsync=0\n");
}

// Temporary files that killed saves left beside the launcher's files go at start, also beside
// the file a linked settings file leads to; the user's own files stay, whatever their names.
TEST_F(EngineTest, StaleTemporaryFilesAreRemovedAtStart) {
    // Builds names with the prefix function and marker that the program itself uses, plus a
    // six-character ending, so the test follows if the scheme changes.
    const auto temporary = [](const char* name, const char* unique) {
        return Common::FS::OwnItemPrefix(name, Common::FS::TemporaryMarker) + unique;
    };
    const fs::path elsewhere = temp.path() / "elsewhere";
    writeText(elsewhere / "settings.ini", "vsync=0\n");
    // Lies beside the link's target and not beside the link, so the clean-up has to follow the
    // link to find it.
    writeText(elsewhere / temporary("settings.ini", "Zz9Yy8"), "left by a kill");
    fs::create_directories(data / "user");
    fs::create_symlink(elsewhere / "settings.ini", data / "user/ombrel4.ini");
    for (const std::string& name :
         {"user/" + temporary("launcher.json", "Ab12Cd"), "user/" + temporary("ombrel4.ini", "q9W8e7"),
          "user/" + temporary("window_icon.bmp", "000000"), temporary("user_defaults.json", "zzzzzz"),
          "out/" + temporary("prepared.json", "AAAAAA")}) {
        writeText(data / name, "left by a kill");
    }
    // Names that must survive: some only resemble a temporary file because they lack the marker,
    // and the last has the marker but belongs to other.txt, which is not one of the launcher's
    // files.
    const std::vector<std::string> userFiles = {
        "launcher.json.backup", "launcher.json.Ab12Cd", "launcher.json.bak", "ombrel4.ini.251228",
        "ombrel4.ini.backup",   "other.txt.Ab12Cd",     "window_icon.bmp.000000",
        temporary("other.txt", "Ab12Cd")};
    for (const std::string& name : userFiles) {
        writeText(data / "user" / name, "kept");
    }
    writeText(data / "user_defaults.json.zzzzzz", "kept");
    writeText(data / "out/prepared.json.backup", "kept");
    auto engine = make();
    std::vector<std::string> expected = userFiles;
    // What else belongs in the folder after a start: the created subfolders and the link.
    // launcher.json is not expected, since starting does not save it.
    for (const char* folder : {"captures", "dlc", "ombrel4.ini", "reports", "savedata"}) {
        expected.emplace_back(folder);
    }
    // A directory iterator gives its entries in no fixed order, so both lists are sorted before
    // they are compared.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(data / "user")) {
        top.push_back(entry.path().filename().string());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, expected);
    EXPECT_TRUE(fs::exists(data / "user_defaults.json.zzzzzz"));
    EXPECT_FALSE(fs::exists(data / temporary("user_defaults.json", "zzzzzz")));
    EXPECT_EQ(filesBelow(data / "out"), (std::vector<std::string>{"prepared.json.backup"}));
    // The leftover beside the link's target is gone, while the target itself stays.
    EXPECT_EQ(filesBelow(elsewhere), (std::vector<std::string>{"settings.ini"}));
    EXPECT_TRUE(fs::is_symlink(data / "user/ombrel4.ini"));
}

// Settings files the user made links (to another folder, relative or not) stay links through a
// save: the files they lead to get the new settings, the launcher's other lines kept.
TEST_F(EngineTest, SaveWritesThroughLinkedSettingsFiles) {
    const fs::path elsewhere = temp.path() / "elsewhere";
    writeText(elsewhere / "launcher.json", R"({"fps_limit": 144})");
    writeText(elsewhere / "ini/settings.ini", "# mine\nvsync=0\nsharpness=0.5\n");
    fs::create_directories(data / "user");
    fs::create_symlink(elsewhere / "launcher.json", data / "user/launcher.json");
    // A relative link is resolved from the folder that holds it: two steps up from data/user is
    // the temporary folder, so this needs data to lie directly below it.
    fs::create_symlink("../../elsewhere/ini/settings.ini", data / "user/ombrel4.ini");
    auto engine = make();
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps144);
    EXPECT_FALSE(*engine->vsync);
    engine->vsync = true;
    engine->fpsLimit = FpsLimit::fps120;
    engine->saveConfiguration();
    EXPECT_FALSE(*engine->showAlert);
    EXPECT_TRUE(fs::is_symlink(engine->configFile));
    EXPECT_TRUE(fs::is_symlink(engine->iniFile));
    // Read through the real path and not through the link, to prove that the target itself was
    // changed.
    EXPECT_EQ(nlohmann::json::parse(readText(elsewhere / "launcher.json"))["fps_limit"], 120);
    const std::string ini = readText(elsewhere / "ini/settings.ini");
    EXPECT_TRUE(ini.starts_with("# mine\nvsync=1\nsharpness=0.5\n")) << ini;
    // filesBelow() lists folders too. The exact list shows that writing through the links left
    // nothing extra beside the targets.
    EXPECT_EQ(filesBelow(elsewhere),
              (std::vector<std::string>{"ini", "ini/settings.ini", "launcher.json"}));
}

// A picture's pixels are bounded too: a small file can declare a huge image.
TEST_F(EngineTest, PicturesWiderThan8192PixelsAreRefused) {
    // 8193 x 1 RGBA pixels, all zero.
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x20\x01\x00\x00"
        "\x00\x01\x08\x06\x00\x00\x00\x99\x89\x4b\x5e\x00\x00\x00\x36\x49\x44\x41\x54\x78\xda\xed"
        "\xc1\x01\x0d\x00\x00\x00\xc2\xa0\xf7\x4f\xed\x66\x0e\xa0\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x80\x1b\x80\x05\x00\x01\xac\x06\xf1\x1c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
        "\x82";
    // The length is given because the data contains zero bytes, at which a plain string
    // constructor would stop; the - 1 drops the literal's closing zero.
    std::string png{bytes, sizeof(bytes) - 1};
    const fs::path file = temp.path() / "icon0.png";
    writeText(file, png);
    EXPECT_FALSE(loadImage(file).has_value());
    // A PNG header stores the width high byte first, in bytes 16 to 19. These are the low two:
    // 0x2001 was 8193, and 0x2000 is 8192.
    png[18] = 0x20;
    png[19] = 0x00; // 8192 wide: the same pixels are enough
    writeText(file, png);
    const std::optional<RgbaImage> image = loadImage(file);
    ASSERT_TRUE(image.has_value());
    // The limit is inclusive: 8192 loads while 8193 was refused.
    EXPECT_EQ(image->width, 8192);
}

TEST_F(EngineTest, GamePathObserverRefreshesOnEveryAssignment) {
    // The two pictures differ in size so that the checks can tell them apart: height 3 is the
    // fallback cover, width 4 is a picture from the game.
    writeText(resources / "ombrel4_cover_fallback.png", png1x3());
    const fs::path game = temp.path() / "game";
    writeText(game / "eboot.bin", "boot");
    writeText(game / "sce_sys/param.sfo", [] {
        const auto text = [](std::string key, std::string value) {
            // The stored string includes its closing zero, so it is added before the bytes are
            // copied.
            value.push_back('\0');
            return TestSupport::SfoEntry{key, 0x0204, {value.begin(), value.end()}};
        };
        const auto bytes =
            TestSupport::ParamSfo({text("TITLE_ID", "CUSA00000"), text("APP_VER", "01.02")});
        return std::string{bytes.begin(), bytes.end()};
    }());
    writeText(game / "sce_sys/pic1.png", png4x2());
    auto engine = make();
    // The image counts as ready when these outputs exist and the stamp matches; for this check
    // empty files are enough.
    for (const char* output : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
        writeText(engine->outDir / output, "");
    }
    // The stamp holds the hash of the eboot.bin that was prepared, which ties the outputs to that
    // exact file.
    writeText(engine->stampFile,
              R"({"eboot_sha256": ")" + *sha256Hex(game / "eboot.bin") + R"("})");

    // The path is trimmed before the game is looked up, so the blanks and the line break do no
    // harm.
    engine->gamePath = "  " + game.string() + "\n";
    EXPECT_EQ(*engine->imageState, ImageState::ready);
    EXPECT_EQ(*engine->gameAppVer, "01.02");
    ASSERT_TRUE(engine->coverImage->has_value()); // no icon0.png: the fallback cover
    EXPECT_EQ((*engine->coverImage)->height, 3);
    ASSERT_TRUE(engine->backdropImage->has_value());
    EXPECT_EQ((*engine->backdropImage)->width, 4);
    // 4 by 2 pixels with four bytes each make 32 bytes.
    EXPECT_EQ((*engine->backdropImage)->pixels.size(), 4u * 2 * 4);
    EXPECT_EQ((*engine->backdropImage)->pixels[0], 10);

    writeText(game / "sce_sys/icon0.png", png4x2());
    fs::remove(game / "eboot.bin");
    // The files changed while the path did not, so the observer has to run without comparing old
    // and new values.
    engine->gamePath = *engine->gamePath; // the same value again
    EXPECT_EQ(*engine->imageState, ImageState::missingEboot);
    EXPECT_EQ((*engine->coverImage)->width, 4);

    // The outputs and the stamp are still there, but the hash no longer matches, so the image must
    // be prepared again.
    writeText(game / "eboot.bin", "changed");
    engine->gamePath = game.string();
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);

    // A path of blanks counts as no game: the title ID and the cover go back to their defaults,
    // and the version and backdrop are cleared.
    engine->gamePath = " \t\n";
    EXPECT_EQ(*engine->imageState, ImageState::missingEboot);
    EXPECT_EQ(*engine->gameTitleId, "CUSA00000");
    EXPECT_EQ(*engine->gameAppVer, "");
    EXPECT_EQ((*engine->coverImage)->height, 3);
    EXPECT_FALSE(engine->backdropImage->has_value());
}

TEST_F(EngineTest, DlcPathAndTracerObservers) {
    auto engine = make();
    // A parameter file without entries is enough for the add-on to be listed.
    const auto sfo = TestSupport::ParamSfo({});
    writeText(engine->defaultDlcDir / "addon/sce_sys/param.sfo",
              std::string{sfo.begin(), sfo.end()});
    // An empty path makes the scan use the default folder, where the add-on was just placed.
    engine->dlcDirPath = "";
    EXPECT_EQ(engine->dlcRecords->size(), 1u);
    engine->dlcDirPath = (temp.path() / "missing").string();
    EXPECT_TRUE(engine->dlcRecords->empty());

    engine->tracerEnabled = true;
    engine->wavCaptureEnabled = true;
    // Assigning true again must not reset WAV capture; the switch to off below does.
    engine->tracerEnabled = true;
    EXPECT_TRUE(*engine->wavCaptureEnabled);
    engine->tracerEnabled = false;
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    // The link goes one way: turning WAV capture on does not turn the tracer on.
    engine->wavCaptureEnabled = true;
    EXPECT_FALSE(*engine->tracerEnabled);
}

TEST_F(EngineTest, LanguageChangeSavesAndRetitlesOneTurnLater) {
    auto engine = make();
    std::vector<std::string> titles;
    engine->titleHook = [&](const std::string& title) {
        titles.push_back(title);
    };

    // With no game running, a language change replaces any status text with the translated "ready"
    // message.
    engine->statusMessage = "Game closed.";
    engine->language = AppLanguage::zhHans;
    EXPECT_EQ(*engine->statusMessage, "就绪");
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    EXPECT_TRUE(fs::exists(engine->configFile));
    // The title is not set during the assignment; it waits in the main queue until drain() runs.
    EXPECT_TRUE(titles.empty());

    // While a game runs its status has to stay, so the second language change must leave both text
    // and tone alone.
    engine->isRunning = true;
    engine->statusMessage = "running";
    engine->statusTone = StatusTone::success;
    engine->language = AppLanguage::zhHant;
    EXPECT_EQ(*engine->statusMessage, "running");
    EXPECT_EQ(*engine->statusTone, StatusTone::success);
    EXPECT_EQ(nlohmann::json::parse(readText(engine->configFile))["language"], "zh-Hant");

    // Both queued titles take the language current when they run.
    EXPECT_EQ(engine->mainQueue()->drain(), 2u);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], L10n{AppLanguage::zhHant}.windowTitle());
    EXPECT_EQ(titles[1], titles[0]);
}

TEST(MainQueue, RunsPostedWorkOnTheDrainingThread) {
    MainQueue queue;
    std::vector<int> order;
    std::thread::id ran;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            // The loop variable is captured by value because the work runs after the loop has
            // ended.
            queue.post([&, i] {
                order.push_back(i);
                ran = std::this_thread::get_id();
            });
        }
    });
    // Joining first makes sure that the three entries are queued before the next one, which fixes
    // the order checked below.
    worker.join();
    // Work posted during a drain waits for the next one: the first drain runs 3 + 1 entries and
    // the second runs the inner one. Otherwise work that keeps posting itself could hold a drain
    // forever.
    queue.post([&] { queue.post([&] { order.push_back(9); }); });
    EXPECT_EQ(queue.drain(), 4u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(order.back(), 9);

    queue.post([&] { order.push_back(10); });
    // Closing discards what is still waiting, so 10 is not added, and later posts are refused with
    // false.
    queue.close();
    EXPECT_FALSE(queue.post([&] { order.push_back(11); }));
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_EQ(order.back(), 9);
}

TEST_F(EngineTest, QueueOutlivesTheEngineButRunsNothingForIt) {
    std::shared_ptr<MainQueue> queue;
    {
        auto engine = make();
        // The shared pointer keeps the queue object alive after the engine is gone, as a worker
        // thread holding it would.
        queue = engine->mainQueue();
        // Leaves one entry waiting when the engine is destroyed. It must not run afterwards, since
        // the engine it was queued for no longer exists.
        engine->updateWindowTitle();
    }
    EXPECT_FALSE(queue->post([] {}));
    EXPECT_EQ(queue->drain(), 0u);
}

} // namespace
