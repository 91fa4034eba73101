/*
 * Drives the launcher engine through whole play sessions on a virtual X display: a test title is
 * put in place as the game, the engine prepares and starts it, and the results are read back from
 * engine state, log files and written files. The fixture builds a fresh game folder and engine for
 * each test and polls through one helper, which drains the engine's main queue on the test thread.
 * The engine's status values are therefore read between polls. The run log is the shared meeting
 * point: the tests wait for its lines before they press keys or stop the game.
 */
#include <thread>

#include <SDL.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include "launcher/engine/platform.h"
#include "launcher/engine/preparation.h"
#include "tests/launcher/engine_fixture.h"
#include "tests/support/param_sfo.h"
#include "tests/support/xvfb.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;
using namespace std::chrono_literals;

// Appends the terminating zero that a string entry carries, so "CUSA00000" becomes 10 bytes.
std::vector<u8> text(const std::string& value) {
    std::vector<u8> bytes{value.begin(), value.end()};
    bytes.push_back(0);
    return bytes;
}

// Packs the binary file into a std::string so that writeText can write it. Building it from
// iterators keeps embedded zero bytes.
std::string sfoBytes(const std::vector<TestSupport::SfoEntry>& entries) {
    const std::vector<u8> bytes = TestSupport::ParamSfo(entries);
    return {bytes.begin(), bytes.end()};
}

// A picture counts as drawn once one pixel has a nonzero red, green or blue byte. Alpha is
// ignored, so an opaque black picture is still not drawn, and neither is a missing one.
bool drawn(const std::optional<RgbaImage>& image) {
    if (!image) {
        return false;
    }
    // Steps one four-byte pixel at a time; the i + 3 bound keeps the reads inside the buffer if
    // the size is not a multiple of four.
    for (size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
        if (image->pixels[i] != 0 || image->pixels[i + 1] != 0 || image->pixels[i + 2] != 0) {
            return true;
        }
    }
    return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Member order matters: game is derived from temp, and destruction runs in reverse, so the engine
// goes away while the display and the directory still exist.
class PlayWindowTest : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"launcher_play"};
    TestSupport::Xvfb xvfb{"1440x858x24"};
    fs::path game = temp.path() / "game";
    // Stays null when SetUp stops at its first assertion, which is why TearDown checks it.
    std::unique_ptr<LauncherEngine> engine;

    void SetUp() override {
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        // The environment is set up before the engine is built; the window tools run through
        // std::system inherit it as well. English is chosen because the tests compare literal
        // message texts.
        xvfb.exportTo(temp.path() / "xdg-runtime");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("HOME", (temp.path() / "home").c_str(), 1);
        setenv("LANGUAGE", "en", 1);

        writeText(game / "sce_sys" / "param.sfo",
                  sfoBytes({{"TITLE_ID", 0x0204, text("CUSA00000")},
                            {"APP_VER", 0x0204, text("01.00")},
                            {"TITLE", 0x0204, text("Test title")}}));
        writeText(game / "sce_sys" / "icon0.png", png4x2());
        engine = std::make_unique<LauncherEngine>(LAUNCHER_RESOURCES, temp.path() / "data");
        engine->gamePath = game.string();
        // One usable add-on and one of another game.
        writeText(engine->defaultDlcDir / "a-addon" / "sce_sys" / "param.sfo",
                  sfoBytes({{"TITLE_ID", 0x0204, text("CUSA00000")},
                            {"CATEGORY", 0x0204, text("ac")},
                            {"CONTENT_ID", 0x0204, text("UP0000-CUSA00000_00-ADDONLABEL000001")}}));
        writeText(engine->defaultDlcDir / "b-other" / "sce_sys" / "param.sfo",
                  sfoBytes({{"TITLE_ID", 0x0204, text("CUSA99999")},
                            {"CATEGORY", 0x0204, text("ac")},
                            {"CONTENT_ID", 0x0204, text("UP0000-CUSA99999_00-ADDONLABEL000002")}}));
        engine->dlcDirPath = "";
    }

    void TearDown() override {
        // Cleared before the null check, so one test's title argument cannot reach the next even
        // when SetUp failed.
        unsetenv("VELMORA_TITLE_ARG");
        if (!engine) {
            return;
        }
        // Preparation has to end first because a successful one goes on to start the game;
        // terminating earlier could miss a game that starts afterwards. The results of both waits
        // are ignored, so a timeout only moves cleanup on.
        until([&] { return !*engine->isPreparing; }, 300s);
        engine->forceTerminateIfRunning();
        until([&] { return !*engine->isRunning; }, 30s);
    }

    void useTitle(const char* title) {
        // Each test picks its program by replacing eboot.bin; the refresh then lets imageState
        // reflect the new file.
        fs::copy_file(title, game / "eboot.bin", fs::copy_options::overwrite_existing);
        engine->refreshImageState();
    }

    // Runs the main queue until the condition holds; false when it never did.
    bool until(const std::function<bool()>& condition, std::chrono::seconds limit) {
        // A steady clock keeps the limit correct if the system time is changed.
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that already holds returns true
        // without draining, and one met during the last pass still counts.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            engine->mainQueue()->drain();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Plays and waits until the game has been started.
    void play() {
        engine->playGame();
        // The flag must already be set when playGame returns; otherwise the wait below would
        // succeed at once without anything having been prepared.
        ASSERT_TRUE(*engine->isPreparing);
        ASSERT_TRUE(until([&] { return !*engine->isPreparing; }, 300s));
        ASSERT_TRUE(*engine->isRunning) << *engine->statusMessage;
    }

    // Runs a helper on the window with the game's title and returns its exit code, or -1 if it did
    // not exit normally. The title is single-quoted for the shell, while arguments are appended as
    // they are and must bring their own leading space. The call blocks, so the main queue is not
    // drained meanwhile.
    int windowTool(const std::string& tool, const std::string& arguments = "") {
        const std::string command =
            tool + " '" + engine->l10n().gameWindowTitle() + "'" + arguments;
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int closeWindow() { return windowTool(CLOSE_WINDOW); }
    int pressKey(const char* keysym) { return windowTool(PRESS_KEY, std::string{" "} + keysym); }

    // The run log's nth line that starts with the prefix, once it is complete.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::seconds limit,
                                           size_t nth = 1) {
        std::optional<std::string> line;
        until(
            [&] {
                // The whole log is read again on each pass because the game may still be writing
                // to it. A match counts only at the start of a line: at the very beginning of the
                // log or straight after a newline.
                const std::string log = readText(engine->runLogFile);
                size_t at = log.starts_with(prefix) ? 0 : log.find("\n" + prefix);
                // nth counts from 1, so the default skips this loop. Starting at at + 1 moves past
                // the newline just matched; without it the same line would be found again.
                for (size_t seen = 1; seen < nth && at != std::string::npos; ++seen) {
                    at = log.find("\n" + prefix, at + 1);
                }
                if (at == std::string::npos) {
                    return false;
                }
                // A later match sits on the newline before the line. In "A\nWindow: x\n" at is 1,
                // begin is 2 and end is 11, which gives "Window: x".
                const size_t begin = at == 0 ? 0 : at + 1;
                const size_t end = log.find('\n', begin);
                // No newline yet means the line may be half written, so polling goes on rather
                // than returning a cut-off path or number.
                if (end == std::string::npos) {
                    return false;
                }
                line = log.substr(begin, end - begin);
                return true;
            },
            limit);
        // Still empty if the limit passed, since line is set only just before the condition
        // succeeds.
        return line;
    }
};

TEST_F(PlayWindowTest, ExitStatusTitleGivesCrashData) {
    useTitle(EXIT_STATUS_TITLE);
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
    play();
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 120s));
    EXPECT_EQ(*engine->statusTone, StatusTone::error);
    // The title exits with 42, which is 2 * 16 + 10, hence 0x2A here and in the crash report,
    // while the run log shows the decimal value.
    EXPECT_EQ(*engine->statusMessage, "Game exited unexpectedly (code 0x2A). See diagnostics.");
    ASSERT_TRUE(engine->activeCrashReport->has_value());
    EXPECT_EQ((*engine->activeCrashReport)->exitHex, "0x2A");
    EXPECT_EQ(*engine->imageState, ImageState::ready);
    for (const char* file : {"boot.bin", "boot-libc.bin", "boot-linked.bin", "eboot.elf",
                             "content.bin", "isa-rewrite.bin", "prepared.json"}) {
        EXPECT_TRUE(fs::exists(engine->outDir / file)) << file;
    }
    EXPECT_NE(readText(engine->runLogFile).find("exit(42)"), std::string::npos)
        << readText(engine->runLogFile);

    // The add-on folder's usable add-on is in the content profile.
    const std::string profile = readText(engine->outDir / "content.bin");
    // Both add-ons lie in the same folder and differ in title ID, so the second label's absence
    // shows that the foreign one was left out.
    EXPECT_NE(profile.find("ADDONLABEL000001"), std::string::npos);
    EXPECT_EQ(profile.find("ADDONLABEL000002"), std::string::npos);

    SDL_Surface* icon = SDL_LoadBMP(engine->windowIconFile.c_str());
    ASSERT_NE(icon, nullptr) << SDL_GetError();
    EXPECT_EQ(icon->w, 128);
    EXPECT_EQ(icon->h, 128);
    // A nonzero alpha mask means the saved icon kept an alpha channel.
    EXPECT_NE(icon->format->Amask, 0u);
    SDL_FreeSurface(icon);

    // A second Play finds the image ready: only the add-on profile is made again.
    const std::string firstLog = readText(engine->prepareLogFile);
    EXPECT_EQ(occurrences(firstLog, "prepare: boot.bin"), 1u) << firstLog;
    const auto linkedTime = fs::last_write_time(engine->outDir / "boot-linked.bin");
    // Cleared so that the report checked after the next run can only come from that run.
    engine->activeCrashReport = std::nullopt;
    play();
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 120s));
    EXPECT_EQ((*engine->activeCrashReport)->exitHex, "0x2A");
    const std::string secondLog = readText(engine->prepareLogFile);
    EXPECT_EQ(secondLog.substr(0, firstLog.size()), firstLog);
    EXPECT_EQ(occurrences(secondLog, "prepare: boot.bin"), 1u);
    // Only the part added after the first log is searched, so the first run's own profile line
    // cannot satisfy this check.
    EXPECT_EQ(occurrences(secondLog.substr(firstLog.size()), "content_profile: content.bin"), 1u);
    EXPECT_EQ(fs::last_write_time(engine->outDir / "boot-linked.bin"), linkedTime);
}

TEST_F(PlayWindowTest, WindowClosedThenStopped) {
    useTitle(WINDOW_WAIT_TITLE);
    play();
    EXPECT_EQ(closeWindow(), 0);
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 120s));
    EXPECT_EQ(*engine->statusMessage, "Game closed.") << readText(engine->runLogFile);
    EXPECT_FALSE(engine->activeCrashReport->has_value());

    play();
    // Stopped once the window is up; a runtime that does not end on the first Stop is killed.
    ASSERT_TRUE(until(
        [&] {
            return readText(engine->runLogFile).find("Window:") != std::string::npos ||
                   !*engine->isRunning;
        },
        120s));
    // A runtime that ends on the first Stop has closed; only a killed one was force-stopped.
    engine->stopGame();
    // A false result after 20 seconds means the game is still running. The flag then decides both
    // whether a second stopGame is sent and which closing message is expected.
    const bool killed = !until([&] { return !*engine->isRunning; }, 20s);
    if (killed) {
        engine->stopGame();
    }
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 30s));
    EXPECT_EQ(*engine->statusMessage, killed ? "Game force-stopped." : "Game closed.");
    EXPECT_FALSE(engine->activeCrashReport->has_value());

    // Stop & Quit's stop: the runtime closes its window itself, and its closing report reaches
    // the run log.
    play();
    ASSERT_TRUE(waitForLine("Window: ", 120s)) << readText(engine->runLogFile);
    engine->forceTerminateIfRunning();
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 30s));
    EXPECT_EQ(*engine->statusMessage, "Game closed.") << readText(engine->runLogFile);
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(readText(engine->runLogFile).find("\nRuntime: memory operations="),
              std::string::npos)
        << readText(engine->runLogFile);
}

// The running status and the tips promise F12 screenshots, F11 captures and the Tracer: each key
// leaves its files where the launcher's buttons look for them.
TEST_F(PlayWindowTest, HotkeysLeaveWhatTheTracerButtonsOpen) {
    // The opener is replaced by a recorder, so the test sees the requested paths. The engine
    // outlives this local vector, so the opener must not be called after the test body returns.
    std::vector<fs::path> opened;
    engine->opener = [&opened](const fs::path& path) { opened.push_back(path); };
    // Presents until its window closes, so no capture races the title's exit.
    setenv("VELMORA_TITLE_ARG", "100000", 1);
    useTitle(DEMO_SCENE_TITLE);
    // Set before play, because the trace session is expected to exist as soon as the game has been
    // started.
    engine->tracerEnabled = true;
    play();
    const std::optional<fs::path> session = engine->latestTraceSession();
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(fs::is_directory(*session));
    EXPECT_EQ(*engine->statusMessage,
              engine->l10n().statusRunningTrace(session->filename().string()));

    // No key is pressed until both lines are there: the window has to exist and the overlay has to
    // be ready.
    ASSERT_TRUE(waitForLine("Window: ", 120s)) << readText(engine->runLogFile);
    ASSERT_TRUE(waitForLine("Overlay: menu ready (Insert or R3+L2)", 60s))
        << readText(engine->runLogFile);

    // Draws are dropped while their pipelines compile, so the first frames are black: screenshots
    // are taken until one shows the game's picture, and only then is a frame captured.
    std::optional<RgbaImage> image;
    std::string shot;
    // An empty image counts as not drawn, so at least one screenshot is taken; 60 is the upper
    // limit.
    for (size_t taken = 0; taken < 60 && !drawn(image); ++taken) {
        ASSERT_EQ(pressKey("F12"), 0);
        // taken starts at 0, so taken + 1 selects the line belonging to this key press and not an
        // earlier one.
        const std::optional<std::string> line = waitForLine("Screenshot: ", 60s, taken + 1);
        ASSERT_TRUE(line) << readText(engine->runLogFile);
        shot = *line;
        // Searched from the end, so a " (" inside the path does not cut it short.
        const size_t open = shot.rfind(" (");
        ASSERT_NE(open, std::string::npos) << shot;
        // The prefix "Screenshot: " is 12 characters long. For "Screenshot: /a/b.png (4x2)" open
        // is 20, so 8 characters are taken: "/a/b.png".
        const fs::path picture = shot.substr(12, open - 12);
        EXPECT_EQ(picture.parent_path(), engine->userDir / "screenshots") << shot;
        EXPECT_TRUE(picture.filename().string().starts_with("CUSA00000_")) << shot;
        EXPECT_EQ(picture.extension(), ".png");
        image = loadImage(picture);
        ASSERT_TRUE(image.has_value()) << picture;
        EXPECT_EQ(shot.substr(open),
                  " (" + std::to_string(image->width) + "x" + std::to_string(image->height) + ")");
    }
    EXPECT_TRUE(drawn(image)) << "every screenshot is black";

    ASSERT_EQ(pressKey("F11"), 0);
    ASSERT_TRUE(waitForLine("Render trace screenshot: ", 60s)) << readText(engine->runLogFile);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator{engine->capturesDir}) {
        files.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. After sorting, the .png comes before the .txt of the
    // same name, which the index checks below rely on.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_TRUE(files[0].starts_with("frame_") && files[0].ends_with("_1.png")) << files[0];
    // Dropping the last four characters removes ".png", so the text file must share the picture's
    // full stem.
    EXPECT_EQ(files[1], files[0].substr(0, files[0].size() - 4) + ".txt");

    ASSERT_EQ(closeWindow(), 0);
    // The logs are compared only after the game has ended, when it no longer adds to them.
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }, 60s));
    EXPECT_EQ(*engine->statusMessage, "Game closed.") << readText(engine->runLogFile);

    engine->openCapturesFolder();
    engine->openRenderLog();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], engine->capturesDir);
    EXPECT_EQ(opened[1], *session / "render_trace.log");
    const std::string trace = readText(opened[1]);
    EXPECT_NE(trace.find("capture.saved"), std::string::npos) << trace.substr(0, 4000);
    const size_t written = trace.find("capture.png_written");
    ASSERT_NE(written, std::string::npos) << trace.substr(0, 4000);
    // Cuts out the single log line, so the path and the flag must stand together in the same
    // record.
    const std::string writtenLine = trace.substr(written, trace.find('\n', written) - written);
    EXPECT_NE(writtenLine.find((engine->capturesDir / files[0]).string() + " black=0"),
              std::string::npos)
        << writtenLine;
    EXPECT_EQ(readText(*session / "last_run.log"), readText(engine->runLogFile));

    // The Tracer hint's promise: Save Report after F11 puts the capture into the archive.
    engine->saveDiagnosticReport();
    std::vector<std::string> archived;
    for (const auto& entry : fs::directory_iterator{engine->reportsDir}) {
        int code = 0;
        zip_t* zip = zip_open(entry.path().c_str(), ZIP_RDONLY, &code);
        ASSERT_NE(zip, nullptr) << entry.path();
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
            // The name belongs to the open archive, so it is copied into a string before
            // zip_close.
            const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
            if (name.find("/captures/") != std::string::npos) {
                // Keeps only the file name, so it can be compared with the names found in the
                // captures folder.
                archived.push_back(name.substr(name.rfind('/') + 1));
            }
        }
        zip_close(zip);
    }
    std::sort(archived.begin(), archived.end());
    // Both lists are sorted, so equality demands exactly the captured pair, with nothing missing,
    // extra or duplicated.
    EXPECT_EQ(archived, files);
}

TEST_F(PlayWindowTest, ConsoleEbootFailsTheFirstStep) {
    // Makes 4 + 60 = 64 bytes, as long as a 64-bit ELF header but with a different magic at the
    // start.
    writeText(game / "eboot.bin", std::string("\x7F" "SCE") + std::string(60, '\0'));
    engine->refreshImageState();
    // The play() helper is not used here because it asserts that the game ends up running, while
    // this preparation has to fail.
    engine->playGame();
    ASSERT_TRUE(until([&] { return !*engine->isPreparing; }, 120s));
    EXPECT_FALSE(*engine->isRunning);
    EXPECT_EQ(*engine->statusTone, StatusTone::error);
    // The alert must name the failing step and its exit code first, then carry the tool's own
    // error text, which the prepare log holds too.
    EXPECT_TRUE(engine->alertMessage->starts_with(
        "Preparing game image failed at step 1/5 (prepare.py, exit 1): "))
        << *engine->alertMessage;
    EXPECT_NE(engine->alertMessage->find("not a little-endian 64-bit ELF file"), std::string::npos)
        << "the log's error line";
    EXPECT_NE(readText(engine->prepareLogFile).find("not a little-endian 64-bit ELF file"),
              std::string::npos)
        << readText(engine->prepareLogFile);
    // The failed step must not leave the image marked as ready.
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
}

} // namespace
