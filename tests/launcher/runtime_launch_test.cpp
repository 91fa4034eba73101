/*
 * Checks how the engine starts the game runtime, follows it and tells the user how it ended. A
 * recording shell script takes the runtime's place: it writes its arguments, working directory,
 * environment, pid and received signals to a folder, and a mode variable chooses how it ends.
 * Launching sets the running state at once, but an exit is handled only when the main queue is
 * drained, so tests launch, wait for a record or for the exit, and only then compare. The same
 * cycle carries the checks of crash reports, stopping, language changes, trace logs and the window
 * icon.
 */
#include <cerrno>
#include <csignal>
#include <thread>

#include <SDL.h>
#include <sys/stat.h>

#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;
using namespace std::chrono_literals;

// Fixture that calls the engine's launch step directly, without the preparation that Play puts
// before it.
class RuntimeLaunchTest : public EngineTest {
protected:
    fs::path record = temp.path() / "record";
    fs::path game = temp.path() / "game";
    std::unique_ptr<LauncherEngine> engine;

    void SetUp() override {
        EngineTest::SetUp();
        fs::create_directories(record);
        fs::create_directories(game);
        // The child's environment is built from this process's own, so the record folder and the
        // mode have to be set here before a launch.
        setenv("FAKE_CORE_RECORD", record.c_str(), 1);
        setenv("FAKE_CORE_MODE", "exit0", 1);
        writeText(resources / "bin" / "ombrel4-core", recordingCore);
        fs::permissions(resources / "bin" / "ombrel4-core", fs::perms::owner_all);
        engine = make();
    }

    void TearDown() override {
        // The engine may be absent, since a test can reset it. Otherwise a game still running is
        // ended and its exit handled before the variables go.
        if (engine) {
            engine->forceTerminateIfRunning();
            waitForExit();
        }
        unsetenv("FAKE_CORE_RECORD");
        unsetenv("FAKE_CORE_MODE");
    }

    // The prefix is the notice text put in front of the running status. The space in the DLC path
    // shows that the path stays one argument.
    void launch(const std::vector<std::string>& patchArgs = {}, const std::string& prefix = "") {
        engine->launchCoreProcess(game, "/dlc dir", patchArgs, prefix);
    }

    // Runs the main queue until the exit has been handled.
    void waitForExit() {
        // The running flag falls only when the queued exit is handled, so the drain is part of the
        // wait. 1000 rounds of 10 ms make about 10 seconds.
        for (int i = 0; i < 1000 && *engine->isRunning; ++i) {
            engine->mainQueue()->drain();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(*engine->isRunning);
    }

    // Waits until the fake has written `name` with at least `lines` lines.
    std::string waitForRecord(const std::string& name, size_t lines = 1) {
        for (int i = 0; i < 1000; ++i) {
            const std::string text = readText(record / name);
            // Counting newlines, not bytes, keeps a half-written line from being returned, which
            // matters for the pid.
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
                return text;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no " << name;
        return {};
    }

    std::map<std::string, std::string> recordedEnvironment() {
        std::map<std::string, std::string> env;
        std::istringstream in{readText(record / "env")};
        for (std::string line; std::getline(in, line);) {
            // Splits at the first equals sign only: the key map's value holds many more, as in
            // "VELMORA_KEY_MAP=square=Mouse Left,...".
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                env[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return env;
    }
};

// Goes through the four combinations of rewrite table and patches and compares the whole command
// line, including its order.
TEST_F(RuntimeLaunchTest, CommandLineWorkingDirectoryAndRunningStatus) {
    const fs::path out = engine->outDir;
    // The arguments common to all four launches, in the order the runtime receives them.
    const std::vector<std::string> always{
        (out / "boot-linked.bin").string(),
        "--content-profile", (out / "content.bin").string(),
        "--app0", game.string(),
        "--user", engine->userDir.string(),
        "--dlc-dir", "/dlc dir",
        "--no-game-hooks",
        "--timeout", "0"};
    const std::vector<std::string> patches{"--patches", (out / "patches.bin").string()};

    for (const bool rewrite : {false, true}) {
        for (const bool patched : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rewrite " << rewrite << " patches " << patched);
            // Nothing but the presence of this file decides whether --isa-rewrite is passed, so it
            // must not survive from the round before.
            fs::remove(out / "isa-rewrite.bin");
            if (rewrite) {
                writeText(out / "isa-rewrite.bin", "table");
            }
            launch(patched ? patches : std::vector<std::string>{}, "Note. ");
            // Checked before the queue is drained, so the launch itself must set this state, even
            // if the short-lived child has already ended.
            EXPECT_TRUE(*engine->isRunning);
            EXPECT_EQ(*engine->statusTone, StatusTone::success);
            EXPECT_EQ(*engine->statusMessage,
                      "Note. Running… (Press ` or Insert for in-game menu, F12 for screenshot)");
            waitForExit();

            std::string expected;
            // The fake writes one argument per line; the optional parts follow the common ones,
            // the rewrite table before the patches.
            for (const auto& arg : always) {
                expected += arg + "\n";
            }
            if (rewrite) {
                expected += "--isa-rewrite\n" + (out / "isa-rewrite.bin").string() + "\n";
            }
            if (patched) {
                expected += patches[0] + "\n" + patches[1] + "\n";
            }
            EXPECT_EQ(readText(record / "args"), expected);
            EXPECT_EQ(readText(record / "cwd"), engine->userDir.string() + "\n");
            // The notice in front of the running status is gone once the game has closed.
            EXPECT_EQ(*engine->statusMessage, "Game closed.");
        }
    }
}

// Each case builds the environment from a fresh engine and checks the variables it names; a real
// launch then shows that the child receives the same map.
TEST_F(RuntimeLaunchTest, EnvironmentFollowsTheSettings) {
    // Kept so that the real search path can be put back at the end, after the case where PATH is
    // unset.
    const std::string ownPath = std::getenv("PATH");
    setenv("PATH", "/opt/x:/usr/bin", 1);
    // Inherited values the table keeps or removes.
    const std::map<std::string, std::string> inherited{
        {"VK_DRIVER_FILES", "/inherited.json"},
        {"VELMORA_MOUSE_AIM_STYLE", "7"},
        {"VELMORA_MOUSE_AIM_SENSITIVITY", "55"},
        {"VELMORA_MOUSE_LOCK", "1"},
        {"VELMORA_DMEM_MB", "1"},
        {"VELMORA_RENDER_RES", "1x1"},
        {"VELMORA_FPS_LIMIT", "30"},
        {"VELMORA_VBLANK_HZ", "30"},
        {"VELMORA_AUDIO_DEBUG", "/x"},
        {"VELMORA_RENDER_TRACE", "/x"},
        {"VELMORA_FRAME_CAPTURE_KEY", "1"},
        {"VELMORA_AUDIO_WAV_DIR", "/x"},
        {"VELMORA_WINDOW_ICON", "/inherited.bmp"},
        {"SDL_GAMECONTROLLERCONFIG_FILE", "/inherited.txt"},
        {"ROSETTA_ADVERTISE_AVX", "0"},
        {"UNRELATED", "kept"},
    };
    // Set for all cases, so an expected absence means that the engine removed the variable, not
    // that it was never there.
    for (const auto& [name, value] : inherited) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    struct Case {
        const char* name;
        std::function<void(LauncherEngine&)> setUp;
        std::map<std::string, std::optional<std::string>> expected; // none: absent
    };
    // The expected paths come from the engine SetUp made. They hold for the engines made in the
    // loop as well, since those use the same folders.
    const std::string user = engine->userDir.string();
    // Controls appear in a fixed order, each with its key. The right stick click, r3, is on C by
    // default.
    const std::string defaultKeys =
        "square=Mouse Left,triangle=Q,cross=Space,circle=Mouse Right,l1=Left Shift,r1=E,r2=F,"
        "l2=R,touchpad=Tab,options=Escape,up=Up,down=Down,left=Left,right=Right,l3=Z,r3=C";
    const std::vector<Case> cases{
        {"defaults", [](LauncherEngine&) {},
         {{"PATH", engine->binDir.string() + ":/opt/x:/usr/bin"},
          {"VELMORA_USER_DIR", user},
          {"VELMORA_GPU_USER_DIR", user},
          {"VELMORA_UI_LANGUAGE", "en"},
          {"VELMORA_CONFIG", engine->iniFile.string()},
          {"VELMORA_WINDOW_TITLE", engine->l10n().gameWindowTitle()},
          {"VK_DRIVER_FILES", "/inherited.json"},
          {"VK_ICD_FILENAMES", std::nullopt},
          {"VELMORA_FILE_TRACE", "1"},
          {"VELMORA_GPU_ID", "0"},
          {"VELMORA_DMEM_MB", std::nullopt},
          {"VELMORA_WINDOW_ICON", "/inherited.bmp"},
          {"SDL_GAMECONTROLLERCONFIG_FILE", "/inherited.txt"},
          {"VELMORA_AUDIO_DEBUG", std::nullopt},
          {"VELMORA_RENDER_TRACE", std::nullopt},
          {"VELMORA_FRAME_CAPTURE_KEY", std::nullopt},
          {"VELMORA_AUDIO_WAV_DIR", std::nullopt},
          {"VELMORA_VBLANK_HZ", std::nullopt},
          {"VELMORA_FPS_LIMIT", std::nullopt},
          {"VELMORA_KEY_MAP", defaultKeys},
          {"VELMORA_MOUSE_LOCK", "1"},
          {"VELMORA_MOUSE_AIM_STYLE", "0"},
          {"VELMORA_MOUSE_AIM_SENSITIVITY", "100"},
          {"VELMORA_INPUT_MODE", "controller"},
          {"VELMORA_UPSCALER", "off"},
          {"VELMORA_OBJECT_MOTION", "0"},
          {"VELMORA_RENDER_RES", "1280x720"},
          {"ROSETTA_ADVERTISE_AVX", "0"},
          {"UNRELATED", "kept"}}},
        {"unlimited, native, mouse camera off, simplified chinese",
         [](LauncherEngine& e) {
             // Unlimited sets both rate variables to 0, and native resolution drops the inherited
             // 1x1. With the mouse camera off, the lock is removed but the inherited aim style 7
             // and sensitivity 55 pass through.
             e.fpsLimit = FpsLimit::unlimited;
             e.resolution = ResolutionPreset::native;
             e.mouseCamera = false;
             e.inputMode = InputMode::kbmCoop;
             e.language = AppLanguage::zhHans;
         },
         {{"VELMORA_VBLANK_HZ", "0"},
          {"VELMORA_FPS_LIMIT", "0"},
          {"VELMORA_RENDER_RES", std::nullopt},
          {"VELMORA_DMEM_MB", std::nullopt},
          {"VELMORA_MOUSE_LOCK", std::nullopt},
          {"VELMORA_MOUSE_AIM_STYLE", "7"},
          {"VELMORA_MOUSE_AIM_SENSITIVITY", "55"},
          {"VELMORA_INPUT_MODE", "kbm_coop"},
          {"VELMORA_UI_LANGUAGE", "zh-CN"}}},
        {"144 fps, 4K, sensitivity 250",
         [](LauncherEngine& e) {
             // 4K sets no render size but raises the memory setting to 4800, replacing the
             // inherited 1.
             e.fpsLimit = FpsLimit::fps144;
             e.resolution = ResolutionPreset::p4k;
             e.mouseSensitivity = 250;
         },
         {{"VELMORA_FPS_LIMIT", "144"},
          {"VELMORA_RENDER_RES", std::nullopt},
          {"VELMORA_DMEM_MB", "4800"},
          {"VELMORA_MOUSE_AIM_SENSITIVITY", "250"}}},
        {"360p, bindings overlaid, one emptied, unknown names ignored",
         [](LauncherEngine& e) {
             // The saved keys are laid over the defaults: the empty square entry drops that
             // control from the list, r3 changes from C to F5, and the unknown name "jump" is left
             // out.
             e.resolution = ResolutionPreset::p360;
             e.keymap = std::map<std::string, std::string>{
                 {"square", ""}, {"r3", "F5"}, {"jump", "J"}};
         },
         {{"VELMORA_RENDER_RES", "640x360"},
          {"VELMORA_KEY_MAP",
           "triangle=Q,cross=Space,circle=Mouse Right,l1=Left Shift,r1=E,r2=F,l2=R,"
           "touchpad=Tab,options=Escape,up=Up,down=Down,left=Left,right=Right,l3=Z,r3=F5"}}},
        {"tracing without WAV, icon, mapping and driver manifest present",
         [this](LauncherEngine& e) {
             // Each file that exists makes the engine point its variable there in place of the
             // inherited value; in the first case, without the files, the inherited values stay.
             // Tracing alone sets no WAV folder.
             e.tracerEnabled = true;
             writeText(e.windowIconFile, "BM");
             writeText(e.mappingFile, "map");
             writeText(e.binDir / "vulkan" / "kosmickrisp_mesa_icd.json", "{}");
         },
         {{"VELMORA_AUDIO_DEBUG", engine->audioLogFile.string()},
          {"VELMORA_RENDER_TRACE", engine->renderTraceFallbackLog.string()},
          {"VELMORA_FRAME_CAPTURE_KEY", "1"},
          {"VELMORA_AUDIO_WAV_DIR", std::nullopt},
          {"VELMORA_WINDOW_ICON", engine->windowIconFile.string()},
          {"SDL_GAMECONTROLLERCONFIG_FILE", engine->mappingFile.string()},
          {"VK_DRIVER_FILES", (engine->binDir / "vulkan" / "kosmickrisp_mesa_icd.json").string()},
          {"VK_ICD_FILENAMES",
           (engine->binDir / "vulkan" / "kosmickrisp_mesa_icd.json").string()}}},
        {"tracing with WAV",
         [](LauncherEngine& e) {
             // The WAV folder is passed only when both tracing and WAV capture are on.
             e.tracerEnabled = true;
             e.wavCaptureEnabled = true;
         },
         {{"VELMORA_AUDIO_WAV_DIR", engine->audioWavDir.string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old engine is destroyed before its folder is deleted, in case it still writes
        // something at its end.
        engine.reset();
        fs::remove_all(data); // no settings saved by an earlier case
        engine = make();
        c.setUp(*engine);
        const auto env = engine->buildRuntimeEnvironment();
        // A variable expected to be absent must not be in the map at all; an empty value would not
        // do.
        for (const auto& [name, value] : c.expected) {
            const auto found = env.find(name);
            if (value) {
                EXPECT_TRUE(found != env.end() && found->second == *value)
                    << name << " = " << (found == env.end() ? "<absent>" : found->second);
            } else {
                // The text after the check is evaluated only if the check fails, and then the
                // iterator points to an entry.
                EXPECT_TRUE(found == env.end()) << name << " = " << found->second;
            }
        }
    }

    // The child gets exactly that environment.
    engine = make();
    const auto expected = engine->buildRuntimeEnvironment();
    launch();
    waitForExit();
    auto got = recordedEnvironment();
    got.erase("PWD"); // the shell's own
    auto want = expected;
    want.erase("PWD");
    // Comparing the whole maps also catches variables lost or added on the way to the child.
    EXPECT_EQ(got, want);

    unsetenv("PATH");
    // Without an inherited PATH, the bundled folder is followed by a fixed default, not by an
    // empty entry.
    EXPECT_EQ(engine->buildRuntimeEnvironment().at("PATH"),
              engine->binDir.string() + ":/usr/bin:/bin");
    setenv("PATH", ownPath.c_str(), 1);
    for (const auto& [name, value] : inherited) {
        unsetenv(name.c_str());
    }
}

// The older text is longer than the new output, so a log that was overwritten without being
// emptied would keep its tail.
TEST_F(RuntimeLaunchTest, RunLogIsEmptiedAndReceivesBothStreams) {
    writeText(engine->runLogFile, "an older run that was much longer than this one\n");
    launch();
    waitForExit();
    EXPECT_EQ(readText(engine->runLogFile), "core says hello\ncore complains\n");
}

// A signal is told as a signal, an exit status of the same number as an exit code.
TEST_F(RuntimeLaunchTest, ExitClassification) {
    struct Case {
        const char* mode;
        std::string status;
        StatusTone tone;
        // None means an ordinary end with no crash report.
        std::optional<std::string> crashHex;
        s32 signal = 0;
    };
    // Status 139 is 0x8B and stays an exit code, although shells use 128 + 11 for a segmentation
    // fault. Code 9 and signal 9 share the hex text 0x9 and differ in the message and in the
    // signal field.
    const std::vector<Case> cases{
        {"exit0", "Game closed.", StatusTone::normal, std::nullopt},
        {"exit1", "Game exited unexpectedly (code 0x1). See diagnostics.", StatusTone::error,
         "0x1"},
        {"exit139", "Game exited unexpectedly (code 0x8B). See diagnostics.", StatusTone::error,
         "0x8B"},
        {"exit9", "Game exited unexpectedly (code 0x9). See diagnostics.", StatusTone::error,
         "0x9"},
        {"kill", "Game terminated by signal 9 (SIGKILL). See diagnostics.", StatusTone::error,
         "0x9", SIGKILL},
        {"segv", "Game terminated by signal 11 (SIGSEGV). See diagnostics.", StatusTone::error,
         "0xB", SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new engine carries over neither the status nor the crash report of the case before.
        engine = make();
        setenv("FAKE_CORE_MODE", c.mode, 1);
        launch();
        waitForExit();
        EXPECT_EQ(*engine->statusMessage, c.status);
        EXPECT_EQ(*engine->statusTone, c.tone);
        EXPECT_FALSE(*engine->closeRequested);
        // Stops the test on a mismatch, because the report is dereferenced below.
        ASSERT_EQ(engine->activeCrashReport->has_value(), c.crashHex.has_value());
        if (c.crashHex) {
            // The first star reads the engine's observable value, the second the optional inside
            // it.
            const CrashReportData& crash = **engine->activeCrashReport;
            EXPECT_EQ(crash.exitHex, *c.crashHex);
            EXPECT_EQ(crash.signal, c.signal);
            // The crash data reads the run log of this launch.
            EXPECT_EQ(crash.tailLines, "core says hello\ncore complains");
        }
    }

    engine = make();
    // Passes an exit straight in, code first and signal second. The negative code is shown as its
    // 32-bit pattern, so -1 becomes 0xFFFFFFFF.
    engine->handleGameExited({-1, 0});
    EXPECT_EQ(*engine->statusMessage,
              "Game exited unexpectedly (code 0xFFFFFFFF). See diagnostics.");
    engine->language = AppLanguage::zhHant;
    engine->handleGameExited({0, SIGKILL});
    EXPECT_EQ(*engine->statusMessage, "遊戲被訊號 9 (SIGKILL) 終止，請檢視診斷視窗。");
    engine->language = AppLanguage::zhHans;
    // No second exit was reported: the status is told again from the remembered one when the
    // language changes.
    EXPECT_EQ(*engine->statusMessage, "游戏被信号 9 (SIGKILL) 终止，请查看诊断窗口。");
}

// The first stop asks with SIGTERM and the second kills. The fake's "wait" mode ignores the first,
// so both stages can be seen.
TEST_F(RuntimeLaunchTest, StopThenForceStop) {
    setenv("FAKE_CORE_MODE", "wait", 1);
    launch();
    // Makes sure the script is running before a signal is sent to it.
    waitForRecord("pid");
    engine->stopGame();
    EXPECT_TRUE(*engine->closeRequested);
    EXPECT_EQ(*engine->statusTone, StatusTone::warning);
    EXPECT_EQ(*engine->statusMessage,
              "Closing game and flushing logs… Click Force Stop if unresponsive.");
    waitForRecord("signals");
    EXPECT_TRUE(*engine->isRunning); // the fake ignores SIGTERM

    engine->stopGame();
    // The text changes at once, before the exit has been handled, and the handling must then leave
    // it as it is.
    EXPECT_EQ(*engine->statusMessage, "Game force-stopped.");
    waitForExit();
    EXPECT_EQ(*engine->statusMessage, "Game force-stopped.");
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    EXPECT_FALSE(*engine->closeRequested);
    // The child did die from a signal, but the user asked for it, so it does not count as a crash.
    EXPECT_FALSE(engine->activeCrashReport->has_value());
}

// While the game runs it keeps the trophy mask and save paths it read at its start, so an import
// is refused by name and leaves the data as it was; once the game has ended it goes through.
TEST_F(RuntimeLaunchTest, ImportIsRefusedWhileTheGameRuns) {
    const fs::path source = temp.path() / "old";
    writeText(source / "user/trophies.dat", "imported mask");
    writeText(source / "user/savedata/slot0/data.bin", "imported save");
    // Differs from the text to be imported, so an overwrite during the refused import would show.
    writeText(engine->userDir / "trophies.dat", "the game's mask");
    // The one option switched on is the one the success message below calls saves & trophies.
    const ImportOptions options{source, false, true, DlcImportMode::none, false};
    setenv("FAKE_CORE_MODE", "wait", 1);
    launch();
    waitForRecord("pid");
    ASSERT_TRUE(*engine->isRunning);
    EXPECT_EQ(engine->performImport(options),
              "Import error: " + engine->l10n().importRefusedWhileRunning());
    // The refusal must come before anything is copied: neither the trophy file nor the save slot
    // may have changed.
    EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "the game's mask");
    EXPECT_FALSE(fs::exists(engine->savesDir / "slot0"));

    engine->forceTerminateIfRunning();
    waitForExit();
    // The same options now succeed, so the running game was the only reason for the refusal.
    EXPECT_EQ(engine->performImport(options), "Successfully imported: saves & trophies.");
    EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "imported mask");
}

// Exit status 1 without a stop gives a crash report; after a stop it must not.
TEST_F(RuntimeLaunchTest, StopTheGameAnswersIsAnOrdinaryClose) {
    // The fake ends with status 1 on SIGTERM, as a game flushing its logs may.
    setenv("FAKE_CORE_MODE", "closes", 1);
    launch();
    waitForRecord("pid");
    engine->stopGame();
    EXPECT_EQ(*engine->statusTone, StatusTone::warning);
    waitForExit();
    EXPECT_EQ(*engine->statusMessage, "Game closed.");
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    // With the last report empty as well, there is nothing to reopen later.
    EXPECT_FALSE(engine->activeCrashReport->has_value());
    EXPECT_FALSE(engine->lastCrashReport->has_value());
}

// The status after a crash: retold in a new language, the crash sheet reopened from it, and
// given up for "Ready" when another game folder is chosen.
TEST_F(RuntimeLaunchTest, CrashStatusFollowsLanguageAndGameFolder) {
    setenv("FAKE_CORE_MODE", "exit1", 1);
    engine->gamePath = game.string();
    launch();
    waitForExit();
    ASSERT_TRUE(engine->activeCrashReport->has_value());
    // Copied, because the engine's own value is cleared on the next line and the reopened report
    // is compared with this one.
    const CrashReportData crash = **engine->activeCrashReport;
    engine->activeCrashReport = std::nullopt; // the sheet closed

    engine->language = AppLanguage::zhHant;
    EXPECT_EQ(*engine->statusMessage, L10n{AppLanguage::zhHant}.statusExitedWithError("0x1"));
    EXPECT_EQ(*engine->statusTone, StatusTone::error);

    engine->reopenLastCrash();
    ASSERT_TRUE(engine->activeCrashReport->has_value());
    // The same id shows that the stored report came back and that no new one was built from the
    // log.
    EXPECT_EQ((*engine->activeCrashReport)->id, crash.id);
    EXPECT_EQ((*engine->activeCrashReport)->tailLines, crash.tailLines);
    engine->activeCrashReport = std::nullopt;

    // The same folder assigned again changes nothing; another one gives "Ready".
    engine->gamePath = game.string();
    EXPECT_EQ(*engine->statusTone, StatusTone::error);
    engine->gamePath = (temp.path() / "other game").string();
    EXPECT_EQ(*engine->statusMessage, L10n{AppLanguage::zhHant}.statusReady());
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    // Choosing another folder also drops the remembered crash, so reopening has nothing to show.
    engine->reopenLastCrash();
    EXPECT_FALSE(engine->activeCrashReport->has_value());
}

// Only the running text is translated. The notice in front was handed in as finished text and
// stays as it was.
TEST_F(RuntimeLaunchTest, RunningStatusIsRetoldInANewLanguage) {
    setenv("FAKE_CORE_MODE", "wait", 1);
    launch({}, "Kept. ");
    waitForRecord("pid");
    engine->language = AppLanguage::zhHans;
    EXPECT_EQ(*engine->statusMessage, "Kept. " + L10n{AppLanguage::zhHans}.statusRunningNormal());
    EXPECT_EQ(*engine->statusTone, StatusTone::success);
}

TEST_F(RuntimeLaunchTest, StopAfterTheChildEndedDoesNothing) {
    launch();
    // Signal 0 in the loop below delivers nothing and only tests whether the pid exists. A zombie
    // still counts as existing, so ESRCH means that the child has been reaped.
    const pid_t pid = std::stoi(waitForRecord("pid"));
    // Reaped by the waiter, but the exit not yet handled.
    for (int i = 0; i < 1000 && (::kill(pid, 0) == 0 || errno != ESRCH); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string running = *engine->statusMessage;
    // The queue has not been drained since the launch, so the engine still shows the game as
    // running, yet there is no process left to ask.
    engine->stopGame();
    EXPECT_FALSE(*engine->closeRequested);
    EXPECT_EQ(*engine->statusMessage, running);
    waitForExit();
    EXPECT_EQ(*engine->statusMessage, "Game closed.");

    // Stop with no child at all.
    engine->stopGame();
    EXPECT_EQ(*engine->statusMessage, "Game closed.");
}

// The quit's stop asks first, as Stop does; only a game that does not close in time is killed.
TEST_F(RuntimeLaunchTest, ForceTerminateAsksThenKillsAndWaitsForTheChild) {
    struct Case {
        const char* mode;
        const char* status;
    };
    for (const Case& c : {Case{"closes", "Game closed."}, Case{"wait", "Game force-stopped."}}) {
        SCOPED_TRACE(c.mode);
        // Records of the round before would let waitForRecord return at once with the old pid.
        fs::remove(record / "signals");
        fs::remove(record / "pid");
        setenv("FAKE_CORE_MODE", c.mode, 1);
        launch();
        const pid_t pid = std::stoi(waitForRecord("pid"));
        // Returns only after the child has ended, which is why the process state can be read right
        // away without polling.
        engine->forceTerminateIfRunning();
        // Ended (a zombie, dying or already reaped), and its exit still comes through the queue.
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the closing bracket of the program name: Z is a zombie and X a
        // dead process. Empty text means that the entry is already gone.
        EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos ||
                    stat.find(") X ") != std::string::npos)
            << stat;
        // Waiting for the child does not handle its exit; that still needs the queue.
        EXPECT_TRUE(*engine->isRunning);
        waitForExit();
        EXPECT_EQ(*engine->statusMessage, c.status);
        EXPECT_FALSE(engine->activeCrashReport->has_value());
        if (std::string{c.mode} == "wait") {
            // SIGKILL cannot be caught and leaves no record, so a single "term" line means one
            // request and then the kill.
            EXPECT_EQ(readText(record / "signals"), "term\n") << "asked before it was killed";
        }
    }
}

TEST_F(RuntimeLaunchTest, TraceSessionGetsTheRunLogAndTheAudioLogRotates) {
    // With the zone and the clock both fixed, the session folder's name is known in advance:
    // 23:59:00 on 15 December 2026 gives 20261215-235900.
    ScopedTimeZone zone{"UTC0"};
    engine->now = [] { return utcTime(2026, 12, 15, 23, 59, 0); };
    engine->tracerEnabled = true;
    // Two generations of audio log are laid out, so the rotation must replace the older one with
    // this one.
    writeText(engine->audioLogFile, "old audio");
    writeText(engine->userDir / "audio_debug.previous.log", "older audio");
    launch();
    const fs::path session = engine->renderTracesDir / "20261215-235900";
    EXPECT_EQ(*engine->statusMessage,
              "Running · tracing to render_traces/20261215-235900 (F11 capture)…");
    waitForExit();
    EXPECT_EQ(recordedEnvironment().at("VELMORA_RENDER_TRACE"),
              (session / "render_trace.log").string());
    // The session folder receives the run log after the exit, so it has to hold the complete
    // output.
    EXPECT_EQ(readText(session / "last_run.log"), "core says hello\ncore complains\n");
    EXPECT_EQ(readText(engine->userDir / "audio_debug.previous.log"), "old audio");
    // The old log was moved away, not copied, and the fake writes no new one.
    EXPECT_FALSE(fs::exists(engine->audioLogFile));

    // No free session name: the fall-back log, and a status without a session.
    for (int n = 2; n <= 99; ++n) {
        // The first launch already took the name without a suffix. Filling 2 to 99 uses up the
        // remaining ones, as the clock still gives the same second.
        fs::create_directories(engine->renderTracesDir / ("20261215-235900-" + std::to_string(n)));
    }
    launch();
    EXPECT_EQ(*engine->statusMessage, "Running · tracing enabled (F11 capture)…");
    waitForExit();
    EXPECT_EQ(recordedEnvironment().at("VELMORA_RENDER_TRACE"),
              engine->renderTraceFallbackLog.string());
}

TEST_F(RuntimeLaunchTest, WavCaptureLastsOneLaunch) {
    engine->tracerEnabled = true;
    engine->wavCaptureEnabled = true;
    // The two spellings show that the extension is matched without regard to case; other files in
    // the folder must survive.
    for (const char* name : {"a.wav", "b.WAV", "keep.txt"}) {
        writeText(engine->audioWavDir / name, "x");
    }
    launch();
    // Switched off during the launch itself, although this launch still gets the folder in its
    // environment, as checked below.
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_EQ(filesBelow(engine->audioWavDir), std::vector<std::string>{"keep.txt"});
    waitForExit();
    EXPECT_EQ(recordedEnvironment().at("VELMORA_AUDIO_WAV_DIR"), engine->audioWavDir.string());
    // A new engine reads the saved settings, so the switch must have been written to disk as off.
    EXPECT_FALSE(make()->wavCaptureEnabled.get()); // saved
}

// A failed start must be known when the launch call returns: the queue is never drained here, and
// the running flag must already be false.
TEST_F(RuntimeLaunchTest, ProgramThatCannotStart) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string message;
    };
    const fs::path core = resources / "bin" / "ombrel4-core";
    const std::vector<Case> cases{
        {"missing", [&] { fs::remove(core); }, "No such file or directory"},
        {"not executable",
         [&] {
             // The case before removed the file, so it is written again, this time without
             // permission to execute.
             writeText(core, "x");
             fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write);
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the alert and status of the previous case from passing for those of this one.
        engine = make();
        c.breakIt();
        launch();
        EXPECT_FALSE(*engine->isRunning);
        EXPECT_EQ(*engine->statusTone, StatusTone::error);
        EXPECT_EQ(*engine->statusMessage, c.message);
        EXPECT_TRUE(*engine->showAlert);
        EXPECT_EQ(*engine->alertTitle, "Cannot Start Game");
        EXPECT_EQ(*engine->alertMessage, c.message);
        engine->stopGame(); // nothing to stop
        EXPECT_EQ(*engine->statusMessage, c.message);
    }
}

TEST_F(RuntimeLaunchTest, WindowIconIsMadeOnceFromTheGameIcon) {
    // No icon: no file.
    engine->ensureWindowIconBmp(game);
    EXPECT_FALSE(fs::exists(engine->windowIconFile));

    writeText(game / "sce_sys" / "icon0.png", png4x2());
    // The launch creates the icon before it builds the environment; otherwise this first run would
    // not receive the path.
    launch();
    waitForExit();
    EXPECT_EQ(recordedEnvironment().at("VELMORA_WINDOW_ICON"), engine->windowIconFile.string());

    SDL_Surface* loaded = SDL_LoadBMP(engine->windowIconFile.c_str());
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    // An alpha mask in the top byte shows that the bitmap was saved with transparency; without an
    // alpha channel the mask would be 0.
    EXPECT_EQ(loaded->format->Amask, 0xFF000000u);
    // This format puts red, green, blue and alpha in that byte order on any machine, so the bytes
    // can be compared directly with the decoded source.
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(rgba, nullptr);
    // The icon has a fixed size of 128 by 128, whatever the shape of the source, here 4 by 2.
    EXPECT_EQ(rgba->w, 128);
    EXPECT_EQ(rgba->h, 128);
    const auto source = loadImage(game / "sce_sys" / "icon0.png");
    ASSERT_TRUE(source);
    // Each corner takes the colour of the source's corner pixel.
    for (const auto& [x, y, sx, sy] :
         std::vector<std::array<int, 4>>{{0, 0, 0, 0}, {127, 0, 3, 0}, {0, 127, 0, 1},
                                         {127, 127, 3, 1}}) {
        // Rows are stepped by the pitch, since SDL may pad them. The source has no padding: its
        // last pixel, column 3 of row 1, starts at (1 * 4 + 3) * 4 = 28.
        const u8* p = static_cast<const u8*>(rgba->pixels) + y * rgba->pitch + x * 4;
        const u8* s = source->pixels.data() + (sy * source->width + sx) * 4;
        for (int i = 0; i < 4; ++i) {
            // A difference of 2 leaves room for rounding in the scaling.
            EXPECT_NEAR(p[i], s[i], 2) << "corner " << x << "," << y << " sample " << i;
        }
    }
    SDL_FreeSurface(rgba);

    // Never refreshed, also for another game.
    const std::string made = readText(engine->windowIconFile);
    // A different picture, so a bitmap made again would not match the saved bytes.
    writeText(game / "sce_sys" / "icon0.png", png1x3());
    engine->ensureWindowIconBmp(game);
    EXPECT_EQ(readText(engine->windowIconFile), made);
}

} // namespace
