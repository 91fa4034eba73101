/*
 * Runs the whole way from a game folder to a started game: the preparation pipeline on its own,
 * the subprocess runner and interpreter search beneath it, and the engine's Play command above it.
 * Fake Python scripts log each call to a record folder and take their exit status and patch output
 * from environment variables, so a test sets the variables, runs, and then reads back and clears
 * the calls. The Play tests reuse that fixture, add a shell script as the game runtime, and must
 * drain the engine's main queue, because the preparing and running flags change there. Ordering
 * matters throughout: a stamp left in the output folder makes the next run skip the five image
 * steps.
 */
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "launcher/engine/image_stamp.h"
#include "launcher/engine/preparation.h"
#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;
using namespace std::chrono_literals;

// When the search finds nothing, the fixed path is used, so a machine without Python fails in the
// test that starts the interpreter instead of here.
std::string python() {
    const auto found = findPython3(defaultPythonCandidates());
    return found.value_or("/usr/bin/python3");
}

// Fixture for running the pipeline directly. It lays out a game folder with an eboot and puts the
// same fake script in place of each preparation script and of the patch compiler.
class PreparationTest : public EngineTest {
protected:
    // These initializers read temp and data from the base class, which is constructed before them;
    // the folders themselves are created later, in SetUp.
    fs::path record = temp.path() / "record";
    fs::path game = temp.path() / "game";
    fs::path out = data / "out";
    fs::path user = data / "user";
    // Held by the progress callback while it appends. The tests read the vector without it, which
    // is fine only once the pipeline call has returned.
    std::mutex progressMutex;
    std::vector<std::string> progress;

    // The base set-up runs first, and the variables are set before a script can start, since the
    // child processes inherit them.
    void SetUp() override {
        EngineTest::SetUp();
        fs::create_directories(record);
        writeText(game / "eboot.bin", "an eboot");
        for (const std::string& script : preparationScripts) {
            writeText(resources / "scripts" / script, fakePreparationScript);
        }
        writeText(resources / "launcher_py" / "patch_runner.py", fakePreparationScript);
        // The final 1 overwrites a value inherited from the outer environment. With the other
        // three empty, the fakes succeed and the patch compiler prints nothing.
        setenv("FAKE_RECORD", record.c_str(), 1);
        setenv("FAKE_EXIT", "", 1);
        setenv("FAKE_PATCH_STDOUT", "", 1);
        setenv("FAKE_PATCH_STDERR", "", 1);
    }

    void TearDown() override {
        // The variables belong to the whole process, so leaving them set would carry them into
        // later tests in the same binary.
        for (const char* name :
             {"FAKE_RECORD", "FAKE_EXIT", "FAKE_PATCH_STDOUT", "FAKE_PATCH_STDERR"}) {
            unsetenv(name);
        }
    }

    // Builds the pipeline's input with plain defaults: 60 FPS, native resolution and no cheats ask
    // for no patch. The callback captures the fixture, so the returned inputs must not outlive it.
    PreparationInputs inputs(FpsLimit fps = FpsLimit::fps60,
                             ResolutionPreset resolution = ResolutionPreset::native,
                             std::vector<std::string> cheats = {}) {
        // The values follow the member order of PreparationInputs. The space in "/the dlc" would
        // show up as two recorded arguments if the command line were ever split by a shell.
        return {python(),
                game,
                game / "eboot.bin",
                "/the dlc",
                out,
                user,
                resources / "scripts",
                resources / "launcher_py",
                out / "prepared.json",
                user / "prepare.log",
                fps,
                resolution,
                std::move(cheats),
                [this](std::string text) {
                    // Keeps the vector whole in case progress is reported from another thread.
                    std::lock_guard lock{progressMutex};
                    progress.push_back(std::move(text));
                },
                AppLanguage::en};
    }

    // The recorded calls, each the script's name followed by its arguments; cleared.
    std::vector<std::vector<std::string>> takeCalls() {
        std::vector<std::vector<std::string>> calls;
        std::istringstream in{readText(record / "calls")};
        for (std::string line; std::getline(in, line);) {
            // Each line holds one call as a JSON array of strings, so arguments with spaces come
            // back unsplit.
            calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        }
        // Without the removal, the next comparison would see the earlier calls again.
        fs::remove(record / "calls");
        return calls;
    }

    // Gives the record expected from one image step: the script's name, then its own path, the
    // game folder and the output folder.
    std::vector<std::string> stepCall(const std::string& script) {
        std::vector<std::string> call{script, (resources / "scripts" / script).string(),
                                      game.string(), "--out", out.string()};
        // Only this script gets a further option; the other four share the same plain form.
        if (script == "content_profile.py") {
            call.insert(call.end(), {"--sku", "full"});
        }
        return call;
    }

    // The add-on run is the fourth step's script again with a DLC folder added, so
    // content_profile.py appears twice in a full preparation: as call 4 and as call 6.
    std::vector<std::string> addonCall() {
        std::vector<std::string> call = stepCall("content_profile.py");
        call.insert(call.end(), {"--dlc-dir", "/the dlc"});
        return call;
    }
};

// The first run finds no stamp and does everything; the second finds the stamp the first one wrote
// and goes straight to the add-on profile.
TEST_F(PreparationTest, FullPreparationThenAddonProfile) {
    const PrepResult result = runPreparationPipeline(inputs());
    EXPECT_FALSE(result.error);
    // The default inputs ask for no cheat, no other resolution and no higher frame rate, so the
    // patch compiler stays out of the list below too.
    EXPECT_TRUE(result.patchArgs.empty());
    EXPECT_FALSE(result.fpsFallback);

    std::vector<std::vector<std::string>> expected;
    for (const std::string& script : preparationScripts) {
        expected.push_back(stepCall(script));
    }
    // Five image steps and one add-on run give six calls, matching the six progress texts. The
    // add-on text has no step number because it also appears when the image is ready.
    expected.push_back(addonCall());
    EXPECT_EQ(takeCalls(), expected);
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "Preparing game image (1/5): prepare…",
                            "Preparing game image (2/5): link_libc…",
                            "Preparing game image (3/5): link_modules…",
                            "Preparing game image (4/5): content_profile…",
                            "Preparing game image (5/5): isa_rewrite…",
                            "Loading DLC profile…",
                        }));

    const auto stamp = nlohmann::json::parse(readText(out / "prepared.json"));
    // The stamp ties the prepared image to one eboot by its hash and to the game folder by its
    // path.
    EXPECT_EQ(stamp["eboot_sha256"], *sha256Hex(game / "eboot.bin"));
    EXPECT_EQ(stamp["game"], game.string());
    // The stamp the pipeline writes must satisfy the same check that decides whether the image
    // steps can be skipped.
    EXPECT_TRUE(checkImageReady(game / "eboot.bin", out, out / "prepared.json"));
    const std::string log = readText(user / "prepare.log");
    // Both standard output and standard error of each step end up in the one log.
    for (const std::string& script : preparationScripts) {
        EXPECT_NE(log.find(script + " says hello\n"), std::string::npos) << script;
        EXPECT_NE(log.find(script + " complains\n"), std::string::npos) << script;
    }

    // Ready now: only the add-on profile runs, and its output goes after the earlier log.
    progress.clear();
    EXPECT_FALSE(runPreparationPipeline(inputs()).error);
    EXPECT_EQ(takeCalls(), std::vector<std::vector<std::string>>{addonCall()});
    EXPECT_EQ(progress, std::vector<std::string>{"Loading DLC profile…"});
    // The earlier log must still be in front: a run on a ready image appends, and the add-on run
    // adds exactly these two lines.
    EXPECT_EQ(readText(user / "prepare.log"),
              log + "content_profile.py says hello\ncontent_profile.py complains\n");
}

// A failing step ends the run at once. The error names the step, the script and the exit status,
// and quotes a line of the script's output that reads as an error.
TEST_F(PreparationTest, FailuresStopThePipeline) {
    struct Case {
        // The name handed to the fake. "addon" stands for the DLC run, because content_profile.py
        // alone could not tell that run from step 4.
        std::string failing;
        std::string code;
        std::string error;
        // Scripts started, including the one that failed: link_libc.py is second, so 2; the add-on
        // run follows five steps, so 6.
        size_t calls;
    };
    const std::vector<Case> cases{
        {"prepare.py", "1",
         "Preparing game image failed at step 1/5 (prepare.py, exit 1): ValueError: prepare.py "
         "cannot read the eboot. See user/prepare.log",
         1},
        {"link_libc.py", "1",
         "Preparing game image failed at step 2/5 (link_libc.py, exit 1): ValueError: "
         "link_libc.py cannot read the eboot. See user/prepare.log",
         2},
        {"isa_rewrite.py", "255",
         "Preparing game image failed at step 5/5 (isa_rewrite.py, exit 255): ValueError: "
         "isa_rewrite.py cannot read the eboot. See user/prepare.log",
         5},
        {"addon", "2",
         "Loading DLC profile failed (content_profile.py, exit 2): ValueError: "
         "content_profile.py cannot read the eboot. See user/prepare.log",
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // Without the old output folder there is no stamp, so each case starts at step 1.
        fs::remove_all(out);
        // The fake reads a name and a status joined by an equals sign, for example
        // "link_libc.py=1".
        setenv("FAKE_EXIT", (c.failing + "=" + c.code).c_str(), 1);
        // Unlimited FPS would need the patch compiler, so the call counts also prove that it is
        // not reached: a failed add-on run stops at 6 calls, not 7.
        const PrepResult result = runPreparationPipeline(inputs(FpsLimit::unlimited));
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.patchArgs.empty());
        // No fallback is reported although unlimited was asked for, because the run ended before
        // the frame limit was looked at.
        EXPECT_FALSE(result.fpsFallback);
        const auto calls = takeCalls();
        EXPECT_EQ(calls.size(), c.calls);
        // Only a failing add-on run comes after a complete preparation, whose stamp stays.
        EXPECT_EQ(fs::exists(out / "prepared.json"), c.failing == "addon");
        // The last script started is the failing one, and what it printed before failing must be
        // in the log the error points to.
        EXPECT_NE(readText(user / "prepare.log").find(calls.back()[0] + " says hello"),
                  std::string::npos);
    }

    // An interpreter that cannot start fails the first step.
    setenv("FAKE_EXIT", "", 1);
    // The add-on case above left a valid stamp, which would make this run begin with the add-on
    // profile and not with step 1.
    fs::remove_all(out);
    PreparationInputs missing = inputs();
    missing.pythonPath = (temp.path() / "no-python").string();
    // The status -1 is the one runSubprocess gives for a program that could not be started. No
    // script ran, so the message quotes no line.
    EXPECT_EQ(runPreparationPipeline(missing).error,
              "Preparing game image failed at step 1/5 (prepare.py, exit -1). See "
              "user/prepare.log");

    // In Chinese, with the log's last line when no line reads as an error.
    setenv("FAKE_EXIT", "link_modules.py=3", 1);
    fs::remove_all(out);
    PreparationInputs chinese = inputs();
    chinese.lang = AppLanguage::zhHant;
    // Replaces the fake for this step, so the exit status comes from the script text itself. The
    // byte 0xFF is not valid UTF-8 and must appear as U+FFFD, and the empty line at the end must
    // be passed over in favour of the one before it.
    writeText(resources / "scripts" / "link_modules.py",
              "import sys\nsys.stderr.buffer.write('遊戲收藏 '.encode() + b'\\xff stopped\\n\\n')\n"
              "sys.exit(3)\n");
    EXPECT_EQ(runPreparationPipeline(chinese).error,
              "準備遊戲映像在第 3/5 步失敗（link_modules.py，結束碼 3）：遊戲收藏 \uFFFD "
              "stopped。詳見 user/prepare.log");
}

// Covers when the patch compiler runs and how its JSON answer turns into launch arguments and the
// fallback flag. One full preparation up front leaves the image ready, so each case runs only the
// add-on profile and, if needed, the compiler.
TEST_F(PreparationTest, PatchDecisions) {
    ASSERT_FALSE(runPreparationPipeline(inputs()).error);
    // Throws away the six calls of that preparation, so the first case compares only its own.
    takeCalls();
    const std::string patches = (out / "patches.bin").string();
    const std::vector<std::string> patchArgs{"--patches", patches};
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        FpsLimit fps;
        ResolutionPreset resolution;
        std::vector<std::string> cheats;
        // The patch compiler's exit status; empty lets it succeed.
        std::string exit;
        std::string stdoutText;
        std::string stderrText;
        // The patch compiler's arguments after "--resolution"; empty: it must not run.
        std::vector<std::string> tail;
        std::optional<std::string> error;
        // Filled only after a successful run that reports writes above zero: 3 writes give the
        // --patches pair, 0 writes give nothing.
        std::vector<std::string> patchArgs;
        // True when more than 60 FPS was asked for and the compiler's JSON object does not say
        // true for has_unlimited_fps. The number 1 is not a boolean, so the 90 FPS case falls
        // back, while output that is no object at all leaves the flag false.
        bool fallback;
    };
    const std::vector<Case> cases{
        {"nothing asked", FpsLimit::fps60, ResolutionPreset::native, {}, "", R"({"writes": 5})",
         "", {}, std::nullopt, none, false},
        {"cheats at 60", FpsLimit::fps60, ResolutionPreset::native, {"gold", "special_coin"}, "",
         R"({"writes": 3, "has_unlimited_fps": false})", "",
         {"native", "--cheats", "gold,special_coin"}, std::nullopt, patchArgs, false},
        {"resolution only, no writes", FpsLimit::fps60, ResolutionPreset::p720, {}, "",
         R"({"writes": 0, "has_unlimited_fps": true})", "", {"720p"}, std::nullopt, none, false},
        {"unlimited without a frame-limit patch", FpsLimit::unlimited, ResolutionPreset::p4k, {},
         "", R"({"writes": 2, "has_unlimited_fps": false})", "", {"4K", "--unlimited-fps"},
         std::nullopt, patchArgs, true},
        {"120 with a frame-limit patch", FpsLimit::fps120, ResolutionPreset::native,
         {"weapon_rank_points"}, "", R"({"writes": 1, "has_unlimited_fps": true})", "",
         {"native", "--unlimited-fps", "--cheats", "weapon_rank_points"}, std::nullopt,
         patchArgs, false},
        {"members missing or of other types", FpsLimit::fps90, ResolutionPreset::native, {}, "",
         R"({"writes": "3", "has_unlimited_fps": 1})", "", {"native", "--unlimited-fps"},
         std::nullopt, none, true},
        {"not JSON", FpsLimit::fps144, ResolutionPreset::native, {}, "", "writes: 3", "",
         {"native", "--unlimited-fps"}, std::nullopt, none, false},
        {"not an object", FpsLimit::fps144, ResolutionPreset::native, {}, "", "[1, 2]", "",
         {"native", "--unlimited-fps"}, std::nullopt, none, false},
        {"failure with a message", FpsLimit::fps60, ResolutionPreset::p360, {}, "2",
         R"({"writes": 3})", "\n  no signature found \n", {"360p"},
         "no signature found", none, false},
        {"failure without a message", FpsLimit::fps60, ResolutionPreset::p360, {}, "2", "", " \n",
         {"360p"}, "Patch compilation failed (exit 2)", none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("FAKE_EXIT", ("patch_runner.py=" + c.exit).c_str(), 1);
        // Empties the variable again, so the fake is not given a script name with no status behind
        // the equals sign.
        if (c.exit.empty()) {
            setenv("FAKE_EXIT", "", 1);
        }
        setenv("FAKE_PATCH_STDOUT", c.stdoutText.c_str(), 1);
        setenv("FAKE_PATCH_STDERR", c.stderrText.c_str(), 1);
        // Clearing the recorded calls does not touch the progress texts, so they are emptied
        // separately.
        progress.clear();
        const PrepResult result = runPreparationPipeline(inputs(c.fps, c.resolution, c.cheats));
        // On failure the compiler's standard error becomes the message with its outer blanks cut
        // off: "\n  no signature found \n" gives "no signature found". If only blanks are left,
        // the text with the exit status is used. JSON printed by a failed run is ignored.
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.patchArgs, c.patchArgs);
        EXPECT_EQ(result.fpsFallback, c.fallback);

        // The add-on profile runs in every case and comes before the patch compiler.
        std::vector<std::vector<std::string>> expected{addonCall()};
        if (!c.tail.empty()) {
            std::vector<std::string> call{"patch_runner.py",
                                          (resources / "launcher_py/patch_runner.py").string(),
                                          "--elf", (out / "eboot.elf").string(),
                                          "--out", patches,
                                          "--game", game.string(),
                                          "--resolution"};
            call.insert(call.end(), c.tail.begin(), c.tail.end());
            expected.push_back(call);
        }
        EXPECT_EQ(takeCalls(), expected);
        // One progress text per script started: the DLC text alone, or that and the patch text.
        EXPECT_EQ(progress.size(), c.tail.empty() ? 1u : 2u);
        if (!c.tail.empty()) {
            EXPECT_EQ(progress.back(), "Applying patches…");
        }
    }
}

// The language comes from the inputs alone; there is no engine in this test to supply one.
TEST_F(PreparationTest, ProgressInTheLanguageHandedIn) {
    PreparationInputs in = inputs();
    in.lang = AppLanguage::zhHans;
    ASSERT_FALSE(runPreparationPipeline(in).error);
    // Stops here if texts are absent, since the indexes below would run past the end. Index 1 is
    // step 2 of 5, and index 5 is the add-on run after the five steps.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress[1], "正在准备游戏镜像（2/5）：link_libc…");
    EXPECT_EQ(progress[5], "正在加载 DLC 配置…");
}

// A parent that read one pipe to its end before the other would hang here: the child blocks on the
// full second pipe and never closes the first.
TEST(RunSubprocessTest, CapturesLargeOutputOnBothPipes) {
    // 1 MiB on each stream, interleaved, more than either pipe holds.
    const SubprocessResult result = runSubprocess(
        python(),
        {"-c", "import sys\n"
               "for i in range(1024):\n"
               "    sys.stdout.write('o' * 1023 + '\\n'); sys.stderr.write('e' * 1023 + '\\n')\n"
               "sys.stdout.flush(); sys.stderr.flush(); sys.exit(7)"},
        std::nullopt);
    EXPECT_EQ(result.exitCode, 7);
    // 1024 lines of 1023 letters and a newline make 1,048,576 bytes, which is 1 << 20, so nothing
    // was cut off or translated.
    EXPECT_EQ(result.standardOutput.size(), 1u << 20);
    EXPECT_EQ(result.standardError.size(), 1u << 20);
    // Finding only the stream's own letter shows that the two pipes were not mixed up.
    EXPECT_EQ(result.standardOutput.find_first_not_of("o\n"), std::string::npos);
    EXPECT_EQ(result.standardError.find_first_not_of("e\n"), std::string::npos);
}

TEST(RunSubprocessTest, StatusesTextsAndLog) {
    const SubprocessResult invalid = runSubprocess(
        "/bin/sh", {"-c", "printf 'a\\377b'; printf 'caf\\303\\251' >&2"}, std::nullopt);
    EXPECT_EQ(invalid.exitCode, 0);
    // Octal 377 is the byte 0xFF, which becomes the three bytes of U+FFFD, while the valid
    // two-byte letter on the other stream is left alone. The literal is split because a following
    // b would be read as another hex digit.
    EXPECT_EQ(invalid.standardOutput, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(invalid.standardError, "caf\xC3\xA9");

    // The shell kills itself, and the result is the bare signal number 15, not the 128 + 15 a
    // shell would report.
    EXPECT_EQ(runSubprocess("/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt).exitCode, SIGTERM);

    // A child that leaves a grandchild holding the pipes open is not waited for past its end.
    const auto start = std::chrono::steady_clock::now();
    const SubprocessResult detached =
        runSubprocess("/bin/sh", {"-c", "echo started; sleep 30 & exit 4"}, std::nullopt);
    EXPECT_EQ(detached.exitCode, 4);
    EXPECT_EQ(detached.standardOutput, "started\n");
    // The background sleep keeps the pipes open for 30 seconds, so waiting for end of file would
    // take longer than the 20 allowed here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    const SubprocessResult missing =
        runSubprocess("/nonexistent/interpreter", {"x"}, std::nullopt);
    // A failed start is told by -1 with the system's error text in place of the program's standard
    // error.
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_EQ(missing.standardOutput, "");
    EXPECT_EQ(missing.standardError, "No such file or directory");

    TestSupport::TempDir temp{"run_subprocess"};
    const fs::path logPath = temp.path() / "log";
    // The close-on-exec flag closes this descriptor itself in the child, so the text can reach the
    // file only through the child's own output streams.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    // With a descriptor given, both streams go to it in the order they were written, and the
    // captured strings stay empty.
    const SubprocessResult logged =
        runSubprocess("/bin/sh", {"-c", "echo one; echo two >&2; exit 3"}, log);
    ::close(log);
    EXPECT_EQ(logged.exitCode, 3);
    EXPECT_EQ(logged.standardOutput, "");
    EXPECT_EQ(logged.standardError, "");
    EXPECT_EQ(readText(logPath), "one\ntwo\n");
}

// Candidates are tried in order, and one counts only if it is a regular file, directly or through
// a link, that may be executed.
TEST(FindPython3Test, FirstExecutableFile) {
    TestSupport::TempDir temp{"find_python"};
    const fs::path folder = temp.path() / "folder";
    const fs::path plain = temp.path() / "plain";
    const fs::path runnable = temp.path() / "runnable";
    const fs::path link = temp.path() / "link";
    fs::create_directories(folder);
    writeText(plain, "");
    writeText(runnable, "");
    // The execute permission is the only difference between this file and the plain one.
    fs::permissions(runnable, fs::perms::owner_all);
    fs::create_symlink(runnable, link);
    const std::string missing = (temp.path() / "missing").string();

    EXPECT_EQ(findPython3({missing, folder.string(), plain.string(), runnable.string()}),
              runnable.string());
    // The link is returned as it was given, not resolved to the file behind it.
    EXPECT_EQ(findPython3({link.string(), runnable.string()}), link.string());
    EXPECT_EQ(findPython3({missing, folder.string(), plain.string()}), std::nullopt);
    EXPECT_EQ(findPython3({}), std::nullopt);
}

// Records its arguments into $FAKE_RECORD/core_args, then exits with 0, or with
// $FAKE_CORE_WAIT=1 runs until a signal ends it.
constexpr const char* fakeCore = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RECORD/core_args"
if [ "$FAKE_CORE_WAIT" = 1 ]; then while :; do sleep 0.02; done; fi
exit 0
)";

// Adds an engine and a shell script as the game runtime to the preparation fakes, so Play can run
// from the settings through to the exit of a real child process.
class PlayTest : public PreparationTest {
protected:
    std::unique_ptr<LauncherEngine> engine;

    void SetUp() override {
        PreparationTest::SetUp();
        // By default the fake game ends at once; a test that needs to see it running sets this to
        // 1.
        setenv("FAKE_CORE_WAIT", "0", 1);
        writeText(resources / "bin" / "ombrel4-core", fakeCore);
        fs::permissions(resources / "bin" / "ombrel4-core", fs::perms::owner_all);
        engine = make();
        // Pins the engine to the interpreter the pipeline tests use. The empty DLC path makes it
        // use its default DLC folder.
        engine->pythonCandidates = {python()};
        engine->gamePath = game.string();
        engine->dlcDirPath = "";
    }

    // The order counts: a preparation still under way could launch the game after the stop, so it
    // is waited out first. The engine goes before the variables and the fixture it works on.
    void TearDown() override {
        for (int i = 0; i < 2000 && *engine->isPreparing; ++i) {
            engine->mainQueue()->drain();
            std::this_thread::sleep_for(10ms);
        }
        engine->forceTerminateIfRunning();
        settle();
        engine.reset();
        unsetenv("FAKE_CORE_WAIT");
        PreparationTest::TearDown();
    }

    // Runs the main queue until the engine is neither preparing nor running.
    void settle() {
        // Both flags change only while the queue is drained, so sleeping alone would never end the
        // wait. 2000 rounds of 10 ms give up after about 20 seconds.
        for (int i = 0; i < 2000 && (*engine->isPreparing || *engine->isRunning); ++i) {
            engine->mainQueue()->drain();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(*engine->isPreparing);
        ASSERT_FALSE(*engine->isRunning);
    }

    // Runs the main queue until the preparation has ended and the game runs.
    void waitUntilRunning() {
        for (int i = 0; i < 2000 && !*engine->isRunning; ++i) {
            engine->mainQueue()->drain();
            std::this_thread::sleep_for(10ms);
        }
        // A preparation that failed never starts the game; printing the status then shows the
        // reason.
        ASSERT_TRUE(*engine->isRunning) << *engine->statusMessage;
    }

    // The fake runtime's arguments, once it has written them.
    std::vector<std::string> coreArgs() {
        for (int i = 0; i < 1000 && !fs::exists(record / "core_args"); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // The shell creates the file before printf fills it, so its existence alone does not mean
        // the arguments are there.
        std::this_thread::sleep_for(50ms);
        std::vector<std::string> args;
        std::istringstream in{readText(record / "core_args")};
        for (std::string line; std::getline(in, line);) {
            args.push_back(line);
        }
        return args;
    }
};

// Each precondition of Play is broken in turn. The refusal must come from playGame itself, as the
// queue is not drained between the call and the checks.
TEST_F(PlayTest, RefusalsBeforePreparing) {
    const L10n text{AppLanguage::en};
    struct Case {
        const char* name;
        // Called after the loop has put the usual set-up back, so each case breaks one thing only.
        std::function<void()> arrange;
        std::string message;
    };
    const fs::path core = resources / "bin" / "ombrel4-core";
    const std::vector<Case> cases{
        {"blank game path", [&] { engine->gamePath = " \t\n"; }, text.alertSelectGame()},
        {"no eboot.bin", [&] { engine->gamePath = temp.path().string(); },
         text.alertSelectGame()},
        {"no runtime", [&] { fs::remove(core); }, text.alertMissingCore()},
        {"runtime not executable",
         [&] { fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write); },
         text.alertMissingCore()},
        {"no interpreter", [&] { engine->pythonCandidates = {(temp.path() / "none").string()}; },
         text.alertMissingPython()},
        {"eboot.bin a FIFO",
         [&] {
             // This case has to stay last, because the loop does not restore eboot.bin. Opening a
             // FIFO for reading would block until a writer came, so the file type has to be
             // checked first.
             fs::remove(game / "eboot.bin");
             ASSERT_EQ(::mkfifo((game / "eboot.bin").c_str(), 0644), 0);
         },
         (game / "eboot.bin").string() + " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(core, fakeCore);
        fs::permissions(core, fs::perms::owner_all);
        engine->gamePath = game.string();
        engine->pythonCandidates = {python()};
        engine->showAlert = false;
        // With the file gone, its return after the call proves that Play saves the settings even
        // when it refuses to start.
        fs::remove(engine->configFile);
        c.arrange();
        engine->playGame();
        EXPECT_TRUE(*engine->showAlert);
        EXPECT_EQ(*engine->alertTitle, "Cannot Start Game");
        EXPECT_EQ(*engine->alertMessage, c.message);
        EXPECT_FALSE(*engine->isPreparing);
        EXPECT_EQ(*engine->statusMessage, "Ready");
        EXPECT_TRUE(fs::exists(engine->configFile));
    }
    // Checked once for all cases: none of the refusals got as far as running a script.
    EXPECT_FALSE(fs::exists(record / "calls"));
}

TEST_F(PlayTest, PreparesThenLaunches) {
    setenv("FAKE_CORE_WAIT", "1", 1);
    // The answer lacks both the frame limit patch and one of the two chosen cheats, which leads to
    // the two notices checked below.
    setenv("FAKE_PATCH_STDOUT", R"({"writes": 2, "has_unlimited_fps": false, "cheats": ["gold"]})",
           1);
    engine->fpsLimit = FpsLimit::unlimited;
    engine->selectedCheats = {CheatOption::specialCoin, CheatOption::gold};
    engine->playGame();
    EXPECT_TRUE(*engine->isPreparing);
    EXPECT_EQ(*engine->statusTone, StatusTone::active);
    EXPECT_EQ(*engine->statusMessage, "Starting…");
    // Unlimited is stored as 0, and it is saved at the start of Play, before the preparation can
    // change it.
    EXPECT_EQ(nlohmann::json::parse(readText(engine->configFile))["fps_limit"], 0);

    // Play while preparing, and later while running, changes and saves nothing.
    const auto playIgnored = [&] {
        // Removing the file first turns its absence after the call into proof that nothing was
        // saved.
        fs::remove(engine->configFile);
        const std::string status = *engine->statusMessage;
        engine->playGame();
        EXPECT_FALSE(fs::exists(engine->configFile));
        EXPECT_EQ(*engine->statusMessage, status);
        EXPECT_FALSE(*engine->showAlert);
    };
    playIgnored();
    waitUntilRunning();
    // The frame limit was put back to 60 and saved before the launch.
    EXPECT_EQ(nlohmann::json::parse(readText(engine->configFile))["fps_limit"], 60);
    playIgnored();

    EXPECT_FALSE(*engine->isPreparing);
    EXPECT_EQ(*engine->imageState, ImageState::ready);
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps60);
    const std::string notices =
        "Frame limiter signature was not found in this eboot.bin; kept at 60 FPS. "
        "Not applied, no matching code in this eboot.bin: In-Battle Tenka Medals ×99999. ";
    EXPECT_EQ(*engine->statusMessage,
              notices + "Running… (Press ` or Insert for in-game menu, F12 for screenshot)");
    const auto calls = takeCalls();
    // Five image steps, the add-on profile and the patch compiler. The add-on call ends with the
    // DLC folder and the compiler's with the cheats, gold first although it was chosen second.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5].back(), engine->defaultDlcDir.string());
    EXPECT_EQ(calls[6].back(), "gold,special_coin");
    const std::vector<std::string> args = coreArgs();
    ASSERT_GE(args.size(), 2u);
    // The patch arguments come last on the runtime's command line.
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
              (std::vector<std::string>{"--patches", (engine->outDir / "patches.bin").string()}));
    EXPECT_EQ(*std::next(std::find(args.begin(), args.end(), "--dlc-dir")),
              engine->defaultDlcDir.string());

    // Stopped by the user, and the game closed: an ordinary end. The notices stay until the
    // next Play, which makes its own.
    engine->stopGame();
    settle();
    EXPECT_EQ(*engine->statusMessage, notices + "Game closed.");
    EXPECT_EQ(*engine->statusTone, StatusTone::normal);
    // This time the frame limit is already 60 and both cheats are confirmed, so there is nothing
    // to notify and the status is the plain one.
    setenv("FAKE_CORE_WAIT", "0", 1);
    setenv("FAKE_PATCH_STDOUT", R"({"writes": 2, "cheats": ["gold", "special_coin"]})", 1);
    engine->playGame();
    settle();
    EXPECT_EQ(*engine->statusMessage, "Game closed.");
    // The image was ready: only the add-on profile and the patch compiler ran.
    EXPECT_EQ(takeCalls().size(), 2u);
}

// The pipeline's error must reach the status line and the alert unchanged.
TEST_F(PlayTest, FailedPreparationLaunchesNothing) {
    setenv("FAKE_EXIT", "link_modules.py=3", 1);
    engine->playGame();
    settle();
    EXPECT_EQ(*engine->statusTone, StatusTone::error);
    EXPECT_EQ(*engine->statusMessage,
              "Preparing game image failed at step 3/5 (link_modules.py, exit 3): ValueError: "
              "link_modules.py cannot read the eboot. See user/prepare.log");
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_EQ(*engine->alertTitle, "Cannot Start Game");
    EXPECT_EQ(*engine->alertMessage, *engine->statusMessage);
    // No stamp was written, so the next Play has to prepare the image again.
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
    // The fake runtime writes this file first thing, so its absence shows that it was never
    // started.
    EXPECT_FALSE(fs::exists(record / "core_args"));
}

} // namespace
