/*
 * Drives the launcher's window with SDL events and checks how it ends: at once without a game or
 * during preparation, through an alert while a game runs. The tests start a game with Play, ask to
 * quit by a window close or an SDL quit event, then compare the drawn widgets, the engine's state
 * and the files the fake runtime leaves in the record folder. Where the alert is expected, one
 * more step follows the request before its widgets are looked up.
 */
#include <csignal>

#include "tests/launcher/interface/window_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

class QuitTest : public WindowTest {
protected:
    void arrange() override {
        // The tests that press Play point gamePath at this folder, so it has to hold an eboot
        // before they start.
        writeText(game / "eboot.bin", "an eboot");
    }

    // Returns void because ASSERT_TRUE needs that. Play begins with a preparation of unknown
    // length, so the running state is polled for, and a start that fails prints the engine's own
    // message.
    void playUntilRunning() {
        engine->gamePath = game.string();
        step();
        click("play");
        ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    }

    // The fake runtime's process id, once it has written it.
    pid_t gamePid() {
        std::string text;
        // The newline marks the number as complete. A read that catches "12" of "1234\n" goes on
        // waiting instead of returning a wrong id.
        EXPECT_TRUE(until([&] {
            text = readText(record / "pid");
            return text.ends_with('\n');
        }));
        // With nothing read before the wait ran out, stol would throw, so -1 is returned and the
        // failed expectation above tells the reason.
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    void closeWindow() {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        event.window.windowID = SDL_GetWindowID(app->window());
        push(event);
        step();
    }

    void quit() {
        SDL_Event event{};
        event.type = SDL_QUIT;
        push(event);
        step();
    }
};

TEST_F(QuitTest, WithoutAGameSavesAndEnds) {
    // With the old file gone, the text found below can only come from a save made on closing.
    fs::remove(engine->configFile);
    engine->gamePath = "typed but never saved";
    closeWindow();
    EXPECT_TRUE(app->finished());
    EXPECT_FALSE(drawn("quit.cancel"));
    EXPECT_NE(readText(engine->configFile).find("typed but never saved"), std::string::npos);
}

TEST_F(QuitTest, WhilePreparingEndsWithoutAsking) {
    // Three seconds of sleep keep the preparation going when the quit request arrives right after
    // Play.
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
    // Removed after the game started, so finding the file while the alert is up shows that the
    // request saved before any answer was given.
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
        // Signal 0 delivers nothing and just checks that the process exists, so a result of 0
        // means the game outlived Cancel.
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
    // Has to be set before Play, since the game takes its environment when it starts.
    setenv("FAKE_CORE_MODE", "flushes", 1);
    // Long enough for the game to close by itself. The same 30 has to appear in the status text
    // checked below.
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
    click("language.1");
    quit();
    step();
    EXPECT_EQ(widget("quit.stopAndQuit").caption, L10n{AppLanguage::zhHans}.alertStopAndQuit());
    // Read while the game still runs, because the last check needs the id after the process has
    // gone.
    const pid_t pid = gamePid();
    click("quit.stopAndQuit");
    EXPECT_EQ(widget("alert.message").caption, L10n{AppLanguage::zhHans}.alertQuitClosingMsg());
    // Rounded up to whole seconds as the caption shows them: a grace of 300 ms would be told as 1,
    // not 0.
    const auto grace = std::chrono::ceil<std::chrono::seconds>(engine->quitGrace).count();
    EXPECT_EQ(widget("status").caption,
              L10n{AppLanguage::zhHans}.statusClosingForQuit(static_cast<int>(grace)));
    ASSERT_TRUE(until([&] { return app->finished(); }));
    // A process cannot catch SIGKILL, so the one line recorded is the polite request that came
    // first.
    EXPECT_EQ(readText(record / "signals"), "term\n") << "asked before it was killed";
    // Reaped before the answer: the process is gone, not a zombie.
    EXPECT_EQ(kill(pid, 0), -1);
}

// A game that ends while the alert asks, through Stop or by itself, takes the alert with it.
TEST_F(QuitTest, TheAlertGoesWithTheGame) {
    setenv("FAKE_CORE_MODE", "flushes", 1);
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stopped" : "ended by itself");
        fs::remove(record / "end");
        // Without this the second round would read the first game's id and not wait for the new
        // game.
        fs::remove(record / "pid");
        playUntilRunning();
        // Called for its wait: the fake runtime has written its id, and so is up, before it is
        // stopped or told to end.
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

} // namespace
