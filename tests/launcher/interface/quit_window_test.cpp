/*
 * Drives the launcher's window with SDL close and quit events and checks the outcome when it is
 * idle, preparing a game, running one or importing data. A test pushes an event, steps the window
 * so that a frame handles it, then compares widgets, engine state and files. Work done by another
 * thread or process is awaited with until(), because one step says nothing about how far it has
 * got. The import tests hold the copying thread in importItemHook, which makes "still importing" a
 * state that lasts as long as the test needs it.
 */
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "common/atomic_file.h"

#include "tests/launcher/interface/window_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

class QuitTest : public WindowTest {
protected:
    // The tests that play set gamePath to this folder, so it has its eboot.bin before they click
    // Play.
    void arrange() override {
        writeText(game / "eboot.bin", "an eboot");
    }

    // The step lets the window take in the new path before Play is clicked. The start is not
    // finished when the click returns, so isRunning is polled, and a failure prints the status
    // message.
    void playUntilRunning() {
        engine->gamePath = game.string();
        step();
        click("play");
        ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    }

    // The fake runtime's process id, once it has written it.
    pid_t gamePid() {
        // The file can be read while it is being written. Waiting for the newline keeps "12" from
        // being taken for the "1234\n" still on its way.
        std::string text;
        EXPECT_TRUE(until([&] {
            text = readText(record / "pid");
            return text.ends_with('\n');
        }));
        // stol stops at the newline, so "1234\n" gives 1234. It would throw on empty text, hence
        // the -1 when nothing was written.
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    // A close event is addressed to one window, so it carries the id of the launcher's own.
    void closeWindow() {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        event.window.windowID = SDL_GetWindowID(app->window());
        push(event);
        step();
    }

    // Asks the whole application to end, so no window id is set. Tests that go on to read the
    // alert's widgets step once more after this.
    void quit() {
        SDL_Event event{};
        event.type = SDL_QUIT;
        push(event);
        step();
    }
};

TEST_F(QuitTest, WithoutAGameSavesAndEnds) {
    // With the file gone, the typed path found in it below can only have been written while the
    // window closed.
    fs::remove(engine->configFile);
    engine->gamePath = "typed but never saved";
    closeWindow();
    EXPECT_TRUE(app->finished());
    EXPECT_FALSE(drawn("quit.cancel"));
    EXPECT_NE(readText(engine->configFile).find("typed but never saved"), std::string::npos);
}

TEST_F(QuitTest, WhilePreparingEndsWithoutAsking) {
    // The sleep keeps the preparation going while the quit event is handled.
    writeText(resources / "scripts" / "prepare.py", "import time\ntime.sleep(3)\n");
    engine->gamePath = game.string();
    step();
    click("play");
    ASSERT_TRUE(*engine->isPreparing);
    quit();
    EXPECT_TRUE(app->finished());
    EXPECT_FALSE(app->quitAlertShown());
}

TEST_F(QuitTest, WhileRunningAsksAndCancelKeepsBoth) {
    playUntilRunning();
    // Removed before the first round, so that finding it while the alert is up shows that the
    // settings were saved before the answer.
    fs::remove(engine->configFile);
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "window closed" : "quit");
        byClose ? closeWindow() : quit();
        step();
        ASSERT_TRUE(app->quitAlertShown());
        EXPECT_EQ(widget("alert.title").caption, "Game Is Running");
        EXPECT_EQ(widget("alert.message").caption, "Stop the running game and quit the launcher?");
        EXPECT_EQ(widget("quit.stopAndQuit").caption, "Stop & Quit");
        EXPECT_EQ(widget("quit.cancel").caption, "Cancel");
        EXPECT_TRUE(fs::exists(engine->configFile)) << "saved before asking";
        click("quit.cancel");
        EXPECT_FALSE(app->quitAlertShown());
        EXPECT_FALSE(app->finished());
        EXPECT_TRUE(*engine->isRunning);
        // Signal 0 delivers nothing and only tests for the process: 0 means that the game is still
        // there.
        EXPECT_EQ(kill(gamePid(), 0), 0);
    }
    // Escape takes Cancel, as it does in the platform's alerts.
    quit();
    step();
    ASSERT_TRUE(app->quitAlertShown());
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    step();
    EXPECT_FALSE(app->quitAlertShown());
    EXPECT_FALSE(app->finished());
    EXPECT_TRUE(*engine->isRunning);
}

// Stop & Quit closes the game as Stop does: its closing lines reach the run log, and the alert
// says what it waits for.
TEST_F(QuitTest, StopAndQuitLetsTheGameClose) {
    // Set before the game starts, because a process receives its environment when it is launched.
    setenv("FAKE_CORE_MODE", "flushes", 1);
    // Leaves the game ample time to write its closing lines. The status text expected below counts
    // the same 30 seconds.
    engine->quitGrace = std::chrono::seconds{30};
    playUntilRunning();
    quit();
    step();
    click("quit.stopAndQuit");
    EXPECT_FALSE(app->finished());
    EXPECT_EQ(widget("alert.message").caption,
              "Closing game and flushing logs… The launcher quits once the game has closed.");
    EXPECT_FALSE(drawn("quit.stopAndQuit"));
    EXPECT_FALSE(drawn("quit.cancel"));
    // The sidebar behind the alert offers no button the alert covers.
    EXPECT_EQ(widget("status").caption, L10n{AppLanguage::en}.statusClosingForQuit(30));
    ASSERT_TRUE(until([&] { return app->finished(); }));
    EXPECT_NE(readText(engine->runLogFile).find("core flushed its log"), std::string::npos)
        << readText(engine->runLogFile);
}

TEST_F(QuitTest, StopAndQuitKillsAGameThatDoesNotClose) {
    playUntilRunning();
    // Switches the window to Simplified Chinese, so the quit texts are checked in a second
    // language.
    click("language.1");
    quit();
    step();
    EXPECT_EQ(widget("quit.stopAndQuit").caption, L10n{AppLanguage::zhHans}.alertStopAndQuit());
    // Read while the game still runs; the id is needed after its end to show that the process is
    // gone.
    const pid_t pid = gamePid();
    click("quit.stopAndQuit");
    EXPECT_EQ(widget("alert.message").caption, L10n{AppLanguage::zhHans}.alertQuitClosingMsg());
    // The status text takes whole seconds, so a fraction is rounded up: a grace of 1500 ms would
    // read as 2.
    const auto grace = std::chrono::ceil<std::chrono::seconds>(engine->quitGrace).count();
    EXPECT_EQ(widget("status").caption,
              L10n{AppLanguage::zhHans}.statusClosingForQuit(static_cast<int>(grace)));
    ASSERT_TRUE(until([&] { return app->finished(); }));
    // One line means one request to terminate. The kill leaves no line, since a process cannot
    // catch SIGKILL.
    EXPECT_EQ(readText(record / "signals"), "term\n") << "asked before it was killed";
    // Reaped before the answer: the process is gone, not a zombie.
    EXPECT_EQ(kill(pid, 0), -1);
}

// A game that ends while the alert asks, through Stop or by itself, takes the alert with it.
TEST_F(QuitTest, TheAlertGoesWithTheGame) {
    setenv("FAKE_CORE_MODE", "flushes", 1);
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stopped" : "ended by itself");
        // A pid file from the round before would satisfy gamePid() at once with the old id, and an
        // end file tells the game to finish by itself, so a round starts without either.
        fs::remove(record / "end");
        fs::remove(record / "pid");
        playUntilRunning();
        // Called for its wait alone: the game has got as far as writing its id before it is told
        // to end.
        gamePid();
        quit();
        step();
        ASSERT_TRUE(app->quitAlertShown());
        if (byStop) {
            engine->stopGame();
        } else {
            writeText(record / "end", "");
        }
        ASSERT_TRUE(until([&] { return !*engine->isRunning; }));
        step();
        EXPECT_FALSE(app->quitAlertShown());
        EXPECT_FALSE(drawn("quit.stopAndQuit"));
        EXPECT_FALSE(app->finished());
        EXPECT_EQ(*engine->statusMessage, "Game closed.");
    }
}

// The import's thread held before its first item until the test lets it go.
class QuitDuringImportTest : public QuitTest {
protected:
    fs::path source = temp.path() / "source";
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Atomic because the import's thread raises it outside the lock while the test polls it.
    std::atomic<int> reached{0};

    void SetUp() override {
        QuitTest::SetUp();
        writeText(source / "user" / "savedata" / "slot", "imported");
        writeText(source / "user" / "trophies.dat", "imported trophies");
        writeText(engine->userDir / "savedata" / "slot", "mine");
        // Runs on the import's thread and uses this fixture's members, so the import has to be
        // over before the fixture goes. Once `release` is true, later items pass without waiting.
        engine->importItemHook = [this](const fs::path&) {
            ++reached;
            std::unique_lock lock{mutex};
            released.wait(lock, [this] { return release; });
        };
    }
    // A test that failed half way may leave the thread held. It is released and awaited first,
    // since the base class must not tear down under a running import.
    void TearDown() override {
        letGo();
        if (engine) {
            EXPECT_TRUE(until([&] { return !*engine->isImporting; }));
        }
        QuitTest::TearDown();
    }
    void letGo() {
        {
            // Changed under the lock, so a thread that has just tested the flag cannot miss the
            // notification before it sleeps. A second call does no harm.
            std::scoped_lock lock{mutex};
            release = true;
        }
        released.notify_all();
    }
    void startImport() {
        click("importData");
        click("import.path");
        // SDL hands typed text over in pieces of at most 31 bytes.
        const std::string path = source.string();
        for (std::size_t at = 0; at < path.size(); at += 20) {
            type(path.substr(at, 20));
        }
        step();
        click("import.start");
        // From here the import is known to be inside the hook, with its first item not yet copied.
        ASSERT_TRUE(until([&] { return reached > 0; }));
    }
    std::vector<std::string> workFolders() const {
        std::vector<std::string> found;
        // The iterator does not descend, so savedata is listed on its own. Both folders must
        // exist, which SetUp ensures by writing the slot.
        for (const fs::path& folder : {engine->userDir, engine->userDir / "savedata"}) {
            for (const auto& entry : fs::directory_iterator{folder}) {
                const std::string name = entry.path().filename().string();
                if (!Common::FS::OwnItemOf(name, Common::FS::ImportMarker).empty()) {
                    found.push_back(name);
                }
            }
        }
        return found;
    }
};

// Closing the launcher while an import copies asks, as a running game does: Keep Importing
// leaves it at work, Stop Import & Quit throws its copies away and quits once it has stopped.
TEST_F(QuitDuringImportTest, AsksAndStopLeavesEveryItemAsItWas) {
    const L10n text{AppLanguage::en};
    startImport();
    closeWindow();
    step();
    ASSERT_TRUE(app->quitAlertShown());
    EXPECT_FALSE(app->finished());
    EXPECT_EQ(widget("alert.title").caption, text.alertQuitImportingTitle());
    EXPECT_EQ(widget("alert.message").caption, text.alertQuitImportingMsg());
    click("quit.keepImporting");
    EXPECT_FALSE(app->quitAlertShown());
    EXPECT_FALSE(app->finished());
    EXPECT_TRUE(*engine->isImporting);

    quit();
    step();
    ASSERT_TRUE(app->quitAlertShown());
    EXPECT_EQ(widget("quit.stopImportAndQuit").caption, text.alertStopImportAndQuit());
    click("quit.stopImportAndQuit");
    step();
    EXPECT_FALSE(app->finished()) << "quit while the import still ran";
    EXPECT_EQ(widget("alert.message").caption, text.alertQuitImportStoppingMsg());
    letGo();
    ASSERT_TRUE(until([&] { return app->finished(); }));
    EXPECT_FALSE(*engine->isImporting);
    // Both files are as SetUp left them: the slot keeps its own text, and trophies.dat was never
    // in the user folder.
    EXPECT_EQ(readText(engine->userDir / "savedata" / "slot"), "mine");
    EXPECT_FALSE(fs::exists(engine->userDir / "trophies.dat"));
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

// An import that ends while the quit asks takes the alert with it, its result told.
TEST_F(QuitDuringImportTest, TheAlertGoesWithTheImport) {
    startImport();
    closeWindow();
    step();
    ASSERT_TRUE(app->quitAlertShown());
    letGo();
    ASSERT_TRUE(until([&] { return !*engine->isImporting; }));
    step(2);
    EXPECT_FALSE(app->quitAlertShown());
    EXPECT_FALSE(app->finished());
    // Let go without being stopped, the import runs to its end and replaces "mine".
    EXPECT_EQ(readText(engine->userDir / "savedata" / "slot"), "imported");
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

} // namespace
