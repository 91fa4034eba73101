/*
 * Drives the launcher's main window as a user would, with SDL input and named widgets, and
 * compares what is drawn with what the engine holds. State flows both ways: input goes through a
 * control into the engine's published values, and values a test sets on the engine show up in the
 * widgets once a frame is drawn, so a test turns the window with `step()` or `loopFor()` between a
 * change and its check. The fixtures' `arrange()` puts files in place before the engine starts.
 * Games and preparation steps are fake scripts steered by environment variables and marker files,
 * and what ends in another process is awaited with `until()`.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "launcher/interface/fonts.h"
#include "tests/launcher/interface/outside_resize.h"

#include "launcher/engine/image_stamp.h"
#include "tests/launcher/interface/window_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;
using Launcher::Interface::FontFace;
using Launcher::Interface::LauncherApp;
using Launcher::Interface::font;

// The first preparation step waits until $FAKE_RECORD/go exists, so a test sees the preparing
// state for as long as it likes.
std::string waitingScript() {
    // The wait stands ahead of the fake script's own code, so nothing is recorded or printed until
    // the test writes `go`; the file is looked for every 10 ms.
    return std::string{"import os, time\n"
                       "while not os.path.exists(os.path.join(os.environ['FAKE_RECORD'], 'go')):\n"
                       "    time.sleep(0.01)\n"} +
           fakePreparationScript;
}

// Starts with a game folder that holds an `eboot.bin` but has no prepared image, so Play has to
// run the preparation first. The folder is not given to the engine here: a test sets `gamePath`,
// types it or picks it in the chooser.
class MainWindowTest : public WindowTest {
protected:
    void arrange() override {
        writeText(game / "eboot.bin", "an eboot");
    }

    // Reads the file anew on each call, so a check sees what reached the disk and not the engine's
    // memory. A missing or malformed file makes the parse throw, which fails the test.
    nlohmann::json savedConfig() {
        return nlohmann::json::parse(readText(engine->configFile));
    }
};

// Takes Play and Stop through idle, preparing, running, stop requested and stopped in one go. Each
// state is reached from the one before it, so the order of the blocks matters.
TEST_F(MainWindowTest, PlayAndStopFollowTheRunStates) {
    const L10n text{AppLanguage::en};
    // Has to be in place before Play is clicked: this version of the script holds the preparing
    // state still until `go` is written.
    writeText(resources / "scripts" / "prepare.py", waitingScript());
    engine->gamePath = game.string();
    step();
    // Filled by position in the rows below. A row of five values leaves `importEnabled` at true;
    // the two rows for a live game give a sixth value, false.
    struct State {
        std::string play;
        bool playEnabled;
        std::string stop;
        bool stopEnabled;
        bool stopAccent;
        bool importEnabled = true; // an import would write under the running game's saves
    };
    // Draws a frame before reading, so the widgets belong to the state just reached. The trace
    // names that state in a failure, as all of the calls share these lines.
    auto expectState = [&](const char* name, const State& state) {
        SCOPED_TRACE(name);
        step();
        EXPECT_EQ(widget("play").caption, state.play);
        EXPECT_EQ(widget("play").enabled, state.playEnabled);
        EXPECT_EQ(widget("stop").caption, state.stop);
        EXPECT_EQ(widget("stop").enabled, state.stopEnabled);
        EXPECT_EQ(widget("stop").on, state.stopAccent);
        EXPECT_EQ(widget("importData").enabled, state.importEnabled);
    };
    expectState("idle", {"PLAY", true, "Stop Game", false, false});
    EXPECT_FALSE(widget("status").on) << "a dot, not the spinner";

    // The preparing flag is already up when the click returns, so it is checked without waiting;
    // the later changes depend on other processes and are awaited.
    click("play");
    ASSERT_TRUE(*engine->isPreparing);
    expectState("preparing", {text.preparingButton(), false, "Stop Game", false, false});
    EXPECT_TRUE(widget("status").on) << "the spinner while preparing";
    click("play"); // disabled: nothing happens
    click("stop");
    EXPECT_TRUE(*engine->isPreparing);

    // Lets the held script go on. The remaining steps end by themselves, and the running flag then
    // follows without further input.
    writeText(record / "go", "");
    ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    expectState("running", {"PLAY", false, "Stop Game", true, false, false});
    EXPECT_EQ(widget("status").caption, *engine->statusMessage);
    click("importData"); // disabled: no sheet
    EXPECT_FALSE(app->view().showImport);

    // The first Stop is a request: the flag goes up and the button turns into "Force Stop", but
    // the game still counts as running. The second click ends it, and the status then tells of a
    // forced stop, not of a crash.
    click("stop");
    ASSERT_TRUE(*engine->closeRequested);
    expectState("stop requested", {"PLAY", false, "Force Stop", true, true, false});
    EXPECT_TRUE(*engine->isRunning) << "the fake runtime outlives SIGTERM";

    click("stop");
    ASSERT_TRUE(until([&] { return !*engine->isRunning; }));
    expectState("stopped", {"PLAY", true, "Stop Game", false, false});
    EXPECT_EQ(widget("status").caption, text.statusForcedStop());
}

// Turns the window's own loop for `seconds`, doing `each` first in every turn; the frames drawn.
u64 loopFor(LauncherApp& app, double seconds, const std::function<void()>& each = {}) {
    // The counter runs on over the app's whole life, so the frames of this stretch are the
    // difference of two readings.
    const u64 before = app.framesDrawn();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>{seconds};
    while (std::chrono::steady_clock::now() < end) {
        // Calling an empty std::function throws, and the default argument is an empty one.
        if (each) {
            each();
        }
        // One turn may wait for an event, and the deadline is looked at between turns only, so an
        // idle window can overrun `seconds` by the rest of a wait.
        app.runOnce();
    }
    return app.framesDrawn() - before;
}

// The loop draws for a change only: an idle window draws (next to) nothing, a window a game
// runs behind draws a few frames a second however many events come, a hidden one none.
TEST_F(MainWindowTest, FramesAreDrawnForChangesOnly) {
    // `complete` stays below zero until the start is done; frames drawn for the start would
    // otherwise count against the idle window.
    ASSERT_TRUE(until([&] { return app->startup().complete >= 0; }));
    loopFor(*app, 1); // what the start changed
    // Three frames in three seconds allow for a rare redraw, about one a second, but not for a
    // loop that draws on every turn.
    EXPECT_LE(loopFor(*app, 3), 3u) << "an idle window";

    // Set on the engine with no input event, so a drawn frame shows that the loop notices a
    // published change by itself.
    engine->statusMessage = "a status of its own";
    EXPECT_GE(loopFor(*app, 0.5), 1u) << "a change is drawn";

    engine->gamePath = game.string();
    step();
    click("play");
    ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    // Lets the frames that the change to running brings pass before any are counted.
    loopFor(*app, 0.5);
    const ImVec2 at = widget("play").rect.GetCenter();
    int motion = 0;
    // Each call moves the pointer by one pixel, to x + 1, x, x + 1 and so on, so each event is a
    // real movement over the Play button and not a repeat of the same position.
    const auto moving = [&] {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(app->window());
        event.motion.x = static_cast<int>(at.x) + (++motion % 2);
        event.motion.y = static_cast<int>(at.y);
        push(event);
    };
    // One event goes in per turn for two seconds, yet 12 frames is the limit: about six a second,
    // whatever the number of events.
    const u64 running = loopFor(*app, 2, moving);
    EXPECT_GE(running, 1u);
    EXPECT_LE(running, 12u) << "a game runs behind the window";

    // The short loop takes in the hiding itself, so a last frame drawn for it does not spoil the
    // count of zero.
    SDL_HideWindow(app->window());
    loopFor(*app, 0.2);
    EXPECT_EQ(loopFor(*app, 1, moving), 0u) << "a hidden window";
    SDL_ShowWindow(app->window());
    // Hiding must not stop the drawing for good: the same events bring frames again once the
    // window is shown, with the game still running.
    EXPECT_GE(loopFor(*app, 0.5, moving), 1u);
}

// Work posted from another thread while the loop waits idle wakes it: the task runs, and its
// change is drawn, at once, not when the wait would have ended by itself (a second).
TEST_F(MainWindowTest, WorkFromAnotherThreadWakesTheLoop) {
    ASSERT_TRUE(until([&] { return app->startup().complete >= 0; }));
    // Uses up the changes left over from the start, so that the single turn below has nothing to
    // draw and goes into its wait.
    loopFor(*app, 1.5);
    using Clock = std::chrono::steady_clock;
    // Both times are raw ticks of the steady clock, so they fit plain atomics shared by the two
    // threads; 0 means that it has not happened yet.
    std::atomic<Clock::rep> posted{0};
    std::atomic<Clock::rep> ran{0};
    // The pause of 100 ms gives the main thread time to enter its wait before the work is posted.
    // Work that is already queued when the turn begins would show nothing about waking.
    std::thread worker{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        const std::shared_ptr<MainQueue> queue = engine->mainQueue();
        posted = Clock::now().time_since_epoch().count();
        queue->post([&] {
            ran = Clock::now().time_since_epoch().count();
            engine->statusMessage = "from another thread";
        });
    }};
    // A single turn has to do it all: wait, wake, run the task and draw. A second call would hide
    // a loop that draws the change one turn late.
    const u64 before = app->framesDrawn();
    app->runOnce();
    // Joined ahead of the first ASSERT, which may leave the test early: destroying a thread that
    // is still joinable ends the whole process.
    worker.join();
    ASSERT_NE(ran, 0) << "the loop ended its wait before the work came";
    // A loop that was not woken would run the task when its one-second wait ends, about 900 ms
    // after a post made 100 ms into it. The limit of 500 ms lies well between that and an
    // immediate wake.
    EXPECT_LT(Clock::duration{ran - posted}, std::chrono::milliseconds{500});
    EXPECT_GT(app->framesDrawn(), before) << "the change is drawn in the same turn";
}

// A focused field draws for its caret only when it shows or hides (twice in the blink's 1.2 s),
// and not at all once the blink has stopped.
TEST_F(MainWindowTest, FocusedFieldDrawsForItsCaretOnly) {
    // The blink stops after five seconds without input, as common toolkits have it.
    constexpr std::chrono::milliseconds blinkStops{5000};
    click("gamePath");
    // Taken right after the click, the last input the field gets, because the blink's five seconds
    // count from there.
    const auto focused = std::chrono::steady_clock::now();
    loopFor(*app, 0.3);
    // 2.4 s are two blinks of 1.2 s with two changes each, so four frames; 3 to 5 allows for one
    // change falling just outside or inside the stretch.
    const u64 blinking = loopFor(*app, 2.4);
    EXPECT_GE(blinking, 3u) << "the caret blinks";
    EXPECT_LE(blinking, 5u);
    // The time still missing until 5.3 s after the click. With 0.3 s and 2.4 s already looped,
    // that is about 2.6 s. Measuring it, not assuming it, takes in turns that overran.
    const std::chrono::duration<double> left =
        blinkStops + std::chrono::milliseconds{300} - (std::chrono::steady_clock::now() - focused);
    loopFor(*app, left.count());
    EXPECT_EQ(loopFor(*app, 1.5), 0u) << "the blink has stopped";
}

// While a game runs the window draws a few frames a second: a click on a button drawn before a
// field, a moment after the click that focused the field, still reaches the button.
TEST_F(MainWindowTest, ClickSoonAfterFocusingAFieldReachesItsButton) {
    engine->gamePath = game.string();
    step();
    click("play");
    ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    loopFor(*app, 0.5);
    // Queues the movement, the press and the release together with no turn of the loop between
    // them, so the window receives the click as one burst, as with a quick hand.
    const auto clickOn = [&](const std::string& name) {
        const ImVec2 at = widget(name).rect.GetCenter();
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(app->window());
        event.motion.x = static_cast<int>(at.x);
        event.motion.y = static_cast<int>(at.y);
        push(event);
        // SDL_Event is a union: the motion fields have to be cleared before the same storage is
        // filled as a button event.
        event = {};
        event.button.windowID = SDL_GetWindowID(app->window());
        event.button.button = SDL_BUTTON_LEFT;
        event.button.clicks = 1;
        event.button.x = static_cast<int>(at.x);
        event.button.y = static_cast<int>(at.y);
        for (const u32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
            event.type = type;
            event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            push(event);
        }
    };
    clickOn("gamePath");
    // Long enough for the field to take the focus, yet short beside the few frames a second that a
    // running game leaves the window. A longer pause would no longer test a click that comes soon.
    loopFor(*app, 0.2);
    EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the field has the focus";
    clickOn("credits");
    loopFor(*app, 1);
    EXPECT_TRUE(app->view().showCredits) << "the click was taken as letting the field go";
}

// A game killed by a signal is told as one, in the status line and in the crash sheet.
TEST_F(MainWindowTest, GameKilledBySignalIsToldAsASignal) {
    // Set before Play because the fake core reads its mode from the environment it is started
    // with. It kills itself with SIGKILL and nobody asked it to stop, so the end is told as a
    // crash and not as a forced stop.
    setenv("FAKE_CORE_MODE", "kill", 1);
    engine->gamePath = game.string();
    click("play");
    ASSERT_TRUE(until([&] { return app->view().crashSheet() != nullptr; }))
        << *engine->statusMessage;
    step(2);
    EXPECT_EQ(widget("crash.headline").caption, "Game terminated by signal 9 (SIGKILL)");
    click("crash.close");
    EXPECT_EQ(widget("status").caption, "Game terminated by signal 9 (SIGKILL). See diagnostics.");
}

// The status line of a crash whose sheet was closed opens that sheet again, until another game
// folder is chosen; any other status takes no click.
TEST_F(MainWindowTest, StatusLineReopensTheLastCrash) {
    // The fake core leaves with code 1, which the headline and the status line show as "0x1".
    setenv("FAKE_CORE_MODE", "exit1", 1);
    engine->gamePath = game.string();
    step();
    // No crash has happened yet, so the status line is plain text and a click on it opens nothing.
    EXPECT_FALSE(widget("status").enabled);
    click("status");
    EXPECT_EQ(app->view().crashSheet(), nullptr);

    click("play");
    ASSERT_TRUE(until([&] { return app->view().crashSheet() != nullptr; }))
        << *engine->statusMessage;
    // The first `*` reads the published value, the second the report held in it. The copy keeps
    // the id for comparing with the report that the status line brings back.
    const CrashReportData crash = **engine->activeCrashReport;
    EXPECT_FALSE(widget("status").enabled) << "the sheet is open";
    click("crash.close");
    ASSERT_EQ(app->view().crashSheet(), nullptr);
    EXPECT_EQ(widget("status").caption, L10n{AppLanguage::en}.statusExitedWithError("0x1"));
    EXPECT_TRUE(widget("status").enabled);

    // The second round shows that closing a reopened sheet leaves the status line clickable, not
    // just the first closing.
    for (int round = 0; round < 2; ++round) {
        click("status");
        ASSERT_NE(app->view().crashSheet(), nullptr) << "round " << round;
        EXPECT_EQ((*engine->activeCrashReport)->id, crash.id);
        EXPECT_EQ(widget("crash.headline").caption, L10n{AppLanguage::en}.crashHeadline("0x1"));
        click("crash.close");
        EXPECT_EQ(app->view().crashSheet(), nullptr);
    }

    // This folder is never created; that the path differs from the crashed game's is enough to
    // drop the crash and return to the ready status.
    engine->gamePath = (temp.path() / "another game").string();
    step();
    EXPECT_EQ(widget("status").caption, L10n{AppLanguage::en}.statusReady());
    EXPECT_FALSE(widget("status").enabled);
    click("status");
    EXPECT_EQ(app->view().crashSheet(), nullptr);
}

// Escape in a field lets it go and keeps what was typed: Play then starts the typed game.
TEST_F(MainWindowTest, EscapeInAFieldKeepsWhatWasTyped) {
    // An empty field to begin with, so that what is typed makes up the whole path.
    engine->gamePath = "";
    step();
    click("gamePath");
    // SDL hands typed text over in pieces of at most 31 bytes.
    const std::string path = game.string();
    // Steps of 20 bytes stay below that limit, and `substr` cuts the last piece short: a path of
    // 45 bytes goes in as 20, 20 and 5.
    for (std::size_t at = 0; at < path.size(); at += 20) {
        type(path.substr(at, 20));
    }
    step();
    // Dear ImGui's text input by itself puts the old text back on Escape. Here that would empty
    // the path again, and Play would have no game to start.
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    step(2);
    EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "the field let go";
    EXPECT_EQ(*engine->gamePath, game.string());
    EXPECT_EQ(widget("gamePath").caption, game.string());
    click("play");
    EXPECT_FALSE(*engine->showAlert) << *engine->alertMessage;
    EXPECT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
}

// The language can be changed in two places, the sidebar's picker and the menu. Each must reach
// the engine, the window title and the captions, and the picker must also mark a choice made in
// the menu.
TEST_F(MainWindowTest, LanguageFromPickerAndMenuRetitlesAndRelabels) {
    auto title = [&] { return std::string{SDL_GetWindowTitle(app->window())}; };
    EXPECT_EQ(title(), L10n{AppLanguage::en}.windowTitle());

    // The picker's entries are numbered from 0: 1 is Simplified Chinese and 2, checked further
    // down, is Traditional Chinese.
    click("language.1");
    const L10n hans{AppLanguage::zhHans};
    EXPECT_EQ(*engine->language, AppLanguage::zhHans);
    EXPECT_EQ(title(), hans.windowTitle());
    EXPECT_EQ(widget("play").caption, hans.playButton());
    EXPECT_EQ(widget("importData").caption, hans.importDataButton());
    EXPECT_EQ(widget("menu.language").caption, hans.languageLabel());
    EXPECT_EQ(widget("status").caption, hans.statusReady());
    EXPECT_TRUE(widget("language.1").on);
    EXPECT_EQ(savedConfig()["language"], "zh-Hans");

    click("menu.language");
    // Goes through the three entries to see that the current language is the one that is marked,
    // and no other.
    for (const char* raw : {"en", "zh-Hans", "zh-Hant"}) {
        EXPECT_EQ(widget(std::string{"menu.language."} + raw).on, std::string{raw} == "zh-Hans")
            << raw;
    }
    click("menu.language.zh-Hant");
    const L10n hant{AppLanguage::zhHant};
    EXPECT_EQ(*engine->language, AppLanguage::zhHant);
    EXPECT_EQ(title(), hant.windowTitle());
    EXPECT_EQ(widget("menu.language").caption, hant.languageLabel());
    EXPECT_EQ(widget("rcas").caption, hant.rcasToggle());
    EXPECT_TRUE(widget("language.2").on);
    EXPECT_FALSE(widget("language.1").on);
    EXPECT_FALSE(drawn("menu.language.en")) << "choosing an item closes the menu";
}

// The engine follows the field while it is being typed in: the state line changes without Enter
// and without the field losing the focus.
TEST_F(MainWindowTest, TypedGamePathChangesTheStateLine) {
    EXPECT_TRUE(drawn("imageState.missingEboot"));
    click("gamePath");
    const std::string path = game.string();
    // SDL hands typed text over in pieces of at most 31 bytes.
    for (std::size_t at = 0; at < path.size(); at += 20) {
        type(path.substr(at, 20));
    }
    step();
    EXPECT_EQ(*engine->gamePath, path);
    EXPECT_TRUE(drawn("imageState.needsPrepare"));
    EXPECT_EQ(widget("imageState.needsPrepare").caption, L10n{AppLanguage::en}.imageWillBuildText());
    // With no prepared image there is nothing to rebuild, so the button is absent and not merely
    // disabled.
    EXPECT_FALSE(drawn("rebuildImage"));
    // One letter less names a folder that does not exist, so the line falls back to the missing
    // eboot at once.
    key(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
    EXPECT_EQ(*engine->gamePath, path.substr(0, path.size() - 1));
    EXPECT_TRUE(drawn("imageState.missingEboot"));
}

// Presses shorter than a frame, queued before the window takes any of them, all reach the
// field: idle a Ctrl+A selects the path a new one replaces, and behind a running game (a few
// frames a second) every Backspace deletes a letter.
TEST_F(MainWindowTest, ShortKeyPressesAllReachTheField) {
    const Uint32 window = SDL_GetWindowID(app->window());
    // Queues a key's press and release back to back, with no frame between them. `mod` goes into
    // both events, as the modifiers held during the stroke.
    const auto press = [&](SDL_Scancode scancode, SDL_Keycode keycode, u16 mod) {
        SDL_Event event{};
        event.key.windowID = window;
        event.key.keysym.scancode = scancode;
        event.key.keysym.sym = keycode;
        event.key.keysym.mod = mod;
        event.type = SDL_KEYDOWN;
        event.key.state = SDL_PRESSED;
        push(event);
        event.type = SDL_KEYUP;
        event.key.state = SDL_RELEASED;
        push(event);
    };
    // Keeps the order of a real keyboard: Ctrl goes down, A is pressed and released with the
    // modifier set, then Ctrl goes up with no modifier left.
    const auto ctrlA = [&] {
        SDL_Event ctrl{};
        ctrl.key.windowID = window;
        ctrl.key.keysym.scancode = SDL_SCANCODE_LCTRL;
        ctrl.key.keysym.sym = SDLK_LCTRL;
        ctrl.key.keysym.mod = KMOD_LCTRL;
        ctrl.type = SDL_KEYDOWN;
        ctrl.key.state = SDL_PRESSED;
        push(ctrl);
        press(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL);
        ctrl.type = SDL_KEYUP;
        ctrl.key.state = SDL_RELEASED;
        ctrl.key.keysym.mod = KMOD_NONE;
        push(ctrl);
    };
    // Only queues the text. No frame may come between Ctrl+A and these pieces, or the test would
    // no longer cover input that arrives faster than the window draws.
    const auto typed = [&](const std::string& text) {
        // SDL hands typed text over in pieces of at most 31 bytes.
        for (std::size_t at = 0; at < text.size(); at += 20) {
            SDL_Event event{};
            event.type = SDL_TEXTINPUT;
            event.text.windowID = window;
            // The event holds its text in a small fixed array, so the piece is copied in with its
            // closing zero instead of being pointed to.
            SDL_strlcpy(event.text.text, text.substr(at, 20).c_str(), sizeof(event.text.text));
            push(event);
        }
    };

    engine->gamePath = "/an/old/path";
    step();
    click("gamePath");
    // If this were lost, the new path would be inserted into the old one and the comparison below
    // would fail.
    ctrlA();
    typed(game.string());
    loopFor(*app, 0.5);
    ASSERT_EQ(*engine->gamePath, game.string()) << "Ctrl+A selected the old path";

    click("status"); // the field lets go
    click("play");
    ASSERT_TRUE(until([&] { return *engine->isRunning; })) << *engine->statusMessage;
    click("gamePath");
    for (const int count : {3, 5}) {
        // Read again in each round, as the round before has already shortened it: a path of 40
        // letters goes to 37 and then to 32.
        const std::string before = *engine->gamePath;
        loopFor(*app, 0.3);
        for (int i = 0; i < count; ++i) {
            press(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, KMOD_NONE);
        }
        // The time grows with the number of presses, 0.9 s for three and 1.5 s for five, because
        // taking them in may need several of the few frames a second drawn behind a game.
        loopFor(*app, 0.3 * count);
        EXPECT_EQ(*engine->gamePath, before.substr(0, before.size() - count)) << count;
    }
}

// A game folder typed before its files were there, and a folder made while the chooser is
// open, are seen once the window has the focus again.
TEST_F(MainWindowTest, FilesPutInPlaceLaterAreNoticed) {
    // Sends the event a desktop sends when the user returns to the window, then turns the window
    // so that it acts on it.
    const auto focusGained = [&] {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
        event.window.windowID = SDL_GetWindowID(app->window());
        push(event);
        step(2);
    };
    // The folder exists but is empty, so the state below is about its missing eboot and not about
    // a missing folder.
    const fs::path later = temp.path() / "later";
    fs::create_directories(later);
    engine->gamePath = later.string();
    step();
    EXPECT_TRUE(drawn("imageState.missingEboot"));
    writeText(later / "eboot.bin", "an eboot");
    // Both values carry a closing zero byte; the version the engine reads from them must come out
    // without it, as "01.07".
    const std::vector<u8> sfo = TestSupport::ParamSfo(
        {{"TITLE_ID", 0x0204, {'C', 'U', 'S', 'A', '0', '0', '0', '0', '0', 0}},
         {"APP_VER", 0x0204, {'0', '1', '.', '0', '7', 0}}});
    // Built from the byte range because the data contains zero bytes, at which a C string would
    // end.
    writeText(later / "sce_sys" / "param.sfo", std::string{sfo.begin(), sfo.end()});
    step(2);
    EXPECT_TRUE(drawn("imageState.missingEboot")) << "nothing reads the folder unasked";
    focusGained();
    EXPECT_TRUE(drawn("imageState.needsPrepare"));
    EXPECT_EQ(*engine->gameAppVer, "01.07");

    click("browseGame");
    ASSERT_TRUE(app->chooser().isOpen());
    const fs::path shown = app->chooser().folder();
    const std::vector<std::string> before = app->chooser().subfolders();
    fs::create_directories(shown / "made-later");
    focusGained();
    // Whatever the folder already held stays in the list. The new name is added and sorted in, so
    // the test also asks for the chooser's alphabetical order.
    std::vector<std::string> expected = before;
    expected.push_back("made-later");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(app->chooser().subfolders(), expected);
}

// A character whose glyph is still being baked takes its place but shows nothing, not a
// replacement mark; the characters of the text around it keep theirs.
TEST_F(MainWindowTest, GlyphsStillBakingShowNothing) {
    constexpr ImWchar rare = 0x9F98; // in no range of the first bake
    ImFont* sans = font(FontFace::sans, 13);
    ASSERT_EQ(sans->FindGlyphNoFallback(rare), nullptr);
    const ImFontGlyph* shown = sans->FindGlyph(rare);
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->Visible);
    // The blank still has a width, so the text after it does not slide over its place.
    EXPECT_GT(shown->AdvanceX, 0);
    // The blank must not be had by hiding a real glyph, such as the marks Dear ImGui falls back
    // on. A character the font lacks is passed over.
    for (const ImWchar c : {ImWchar{'?'}, ImWchar{0xFFFD}, ImWchar{'A'}}) {
        if (const ImFontGlyph* own = sans->FindGlyphNoFallback(c)) {
            EXPECT_TRUE(own->Visible) << c;
        }
    }
}

// WAV capture depends on the tracer: turning capture on turns the tracer on too, turning capture
// off leaves the tracer running, and turning the tracer off ends capture. Only turning capture on
// asks first.
TEST_F(MainWindowTest, WavCaptureOnlyThroughTheConfirmation) {
    click("wav");
    EXPECT_TRUE(app->view().showWavConfirm);
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_EQ(widget("alert.title").caption, L10n{AppLanguage::en}.alertWavTitle());
    click("wav.cancel");
    EXPECT_FALSE(app->view().showWavConfirm);
    EXPECT_FALSE(drawn("wav.cancel"));
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_FALSE(*engine->tracerEnabled);

    click("wav");
    click("wav.enable");
    EXPECT_FALSE(app->view().showWavConfirm);
    EXPECT_TRUE(*engine->wavCaptureEnabled);
    EXPECT_TRUE(*engine->tracerEnabled);
    EXPECT_TRUE(widget("wav").on);
    EXPECT_TRUE(widget("tracer").on);

    click("wav"); // unticking asks nothing
    EXPECT_FALSE(app->view().showWavConfirm);
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_TRUE(*engine->tracerEnabled);

    click("wav");
    click("wav.enable");
    click("tracer"); // the tracer takes WAV capture with it
    EXPECT_FALSE(*engine->tracerEnabled);
    EXPECT_FALSE(*engine->wavCaptureEnabled);
    EXPECT_FALSE(widget("wav").on);
}

// Starts with an image that counts as ready: the prepared files, a stamp that matches the game's
// eboot, and a saved configuration that names the game.
class ReadyImageTest : public MainWindowTest {
protected:
    void arrange() override {
        // Goes first because it writes the `eboot.bin` that is hashed for the stamp below.
        MainWindowTest::arrange();
        const fs::path out = data / "out";
        for (const char* file : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
            writeText(out / file, "prepared");
        }
        // The stamp records the eboot's hash and the game's folder. Both have to be those of this
        // game for the image to be taken as ready.
        ASSERT_TRUE(writeImageStamp(out / "prepared.json", *sha256Hex(game / "eboot.bin"),
                                    game.string()));
        // The game is named in the configuration file, so the engine knows it from the start and
        // the test finds the image ready without setting a path.
        writeText(data / "user" / "launcher.json",
                  nlohmann::json{{"game", game.string()}}.dump());
    }
};

TEST_F(ReadyImageTest, RebuildConfirmationClearsThePreparedImage) {
    ASSERT_EQ(*engine->imageState, ImageState::ready);
    EXPECT_TRUE(drawn("imageState.ready"));
    ASSERT_TRUE(widget("rebuildImage").enabled);
    // The flags are raised by hand instead of running a game, and each is lowered before the next
    // is raised, so that either one alone is shown to block the rebuild.
    for (Published<bool>* busy : {&engine->isPreparing, &engine->isRunning}) {
        *busy = true;
        step();
        EXPECT_FALSE(widget("rebuildImage").enabled);
        click("rebuildImage");
        EXPECT_FALSE(app->view().showRebuildConfirm);
        *busy = false;
    }
    // Draws the button as enabled again; the last frame still shows it disabled.
    step();

    click("rebuildImage");
    EXPECT_TRUE(app->view().showRebuildConfirm);
    EXPECT_EQ(widget("alert.title").caption, "Rebuild Game Image?");
    click("rebuild.cancel");
    EXPECT_FALSE(app->view().showRebuildConfirm);
    EXPECT_EQ(*engine->imageState, ImageState::ready);

    click("rebuildImage");
    // Confirming removes the prepared files and changes the state at once, before the next frame.
    // Cancelling, above, left both alone.
    click("rebuild.action");
    EXPECT_FALSE(app->view().showRebuildConfirm);
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
    EXPECT_FALSE(fs::exists(data / "out" / "eboot.elf"));
    step();
    EXPECT_TRUE(drawn("imageState.needsPrepare"));
    EXPECT_FALSE(drawn("rebuildImage"));
}

TEST_F(MainWindowTest, InputModeCardSavesAtOnce) {
    EXPECT_TRUE(widget("inputMode.controller").on);
    EXPECT_FALSE(widget("inputMode.kbmCoop").on);
    // With the file gone, the check below can only pass if the click itself wrote the
    // configuration anew.
    fs::remove(engine->configFile);
    click("inputMode.kbmCoop");
    EXPECT_EQ(*engine->inputMode, InputMode::kbmCoop);
    EXPECT_EQ(savedConfig()["input_mode"], "kbm_coop");
    EXPECT_TRUE(widget("inputMode.kbmCoop").on);
    EXPECT_FALSE(widget("inputMode.controller").on);
}

// A drop-down's list starts with its first item, not with a sheet's margin.
TEST_F(MainWindowTest, DropDownListHugsItsItems) {
    // The control can lie outside the visible part of the settings column and has to be brought
    // into view before it is clicked.
    scrollTo("fpsLimit");
    click("fpsLimit");
    const ImRect list = widget("fpsLimit.list").rect;
    const ImRect first = widget("fpsLimit.0").rect;
    EXPECT_LE(first.Min.y - list.Min.y, 6) << "a blank band above the first item";
    // The items count from 0, so this is the seventh and last; an option added to the list needs
    // this number changed.
    EXPECT_LE(list.Max.y - widget("fpsLimit.6").rect.Max.y, 6) << "and below the last";
    click("fpsLimit.1");
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps90);
    EXPECT_FALSE(drawn("fpsLimit.list"));
}

// A button whose file is missing explains itself in an alert and opens nothing; once the file
// exists, its path is handed on to be opened.
TEST_F(MainWindowTest, FileButtonsOpenOrExplain) {
    scrollTo("runLog");
    click("runLog");
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_EQ(widget("alert.title").caption, "Log Not Found");
    EXPECT_EQ(widget("alert.message").caption, L10n{AppLanguage::en}.alertNoRunLog());
    EXPECT_TRUE(opened.empty());
    click("alert.ok");
    EXPECT_FALSE(*engine->showAlert);
    EXPECT_FALSE(drawn("alert.ok"));

    writeText(engine->runLogFile, "a log");
    click("runLog");
    // The test makes no captures folder, yet this button must open its path without an alert.
    click("captures");
    EXPECT_FALSE(*engine->showAlert);
    EXPECT_EQ(opened, (std::vector<fs::path>{engine->runLogFile, engine->capturesDir}));
}

TEST_F(MainWindowTest, CustomPadMappingRowFollowsTheFile) {
    EXPECT_TRUE(drawn("padStatus.default"));
    EXPECT_FALSE(drawn("resetPadMap"));
    writeText(engine->mappingFile, "mapping");
    // The file was written behind the engine's back, so its flag is raised by hand to match.
    engine->hasCustomPadMapping = true;
    step();
    scrollTo("resetPadMap");
    EXPECT_TRUE(drawn("padStatus.custom"));
    click("resetPadMap");
    // Resetting does not throw the user's mapping away: it remains beside the old place under a
    // `.bak` name.
    EXPECT_TRUE(fs::exists(engine->userDir / "gamepad_mapping.txt.bak"));
    EXPECT_TRUE(drawn("padStatus.default"));
    EXPECT_FALSE(drawn("resetPadMap"));
}

TEST_F(MainWindowTest, SheetButtonsPresentTheirSheets) {
    const L10n text{AppLanguage::en};
    // The pointer to member lets one loop check a different flag of the view for each sheet. The
    // title is a string, as it is put together at run time and one of them contains the game's
    // version.
    struct Case {
        const char* control;
        bool Interface::ContentView::*flag;
        std::string title;
        const char* dismiss;
    };
    const Case cases[] = {
        {"cheats", &Interface::ContentView::showCheats, text.cheatsTitle(*engine->gameAppVer), "cheats.cancel"},
        {"dlc", &Interface::ContentView::showDlc, text.dlcTitle(), "dlc.close"},
        {"keymap", &Interface::ContentView::showKeymap, text.keymapTitle(), "keymap.cancel"},
        {"importData", &Interface::ContentView::showImport, text.importTitle(), "import.cancel"},
        {"credits", &Interface::ContentView::showCredits, text.creditsTitle(), "credits.close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_FALSE(app->view().*c.flag);
        scrollTo(c.control);
        click(c.control);
        EXPECT_TRUE(app->view().*c.flag);
        EXPECT_EQ(widget("sheet.title").caption, c.title);
        // Each sheet is closed before the next is opened: the sheets share the name `sheet.title`,
        // so one left open could answer for another.
        click(c.dismiss);
        EXPECT_FALSE(app->view().*c.flag);
        EXPECT_FALSE(drawn("sheet.title"));
    }
}

TEST_F(MainWindowTest, BadgesCountSelectedCheatsAndUsableAddOns) {
    // Nothing selected, no add-ons and no known version: the badges are absent, not drawn with a
    // zero or an empty text.
    EXPECT_FALSE(drawn("cheats.badge"));
    EXPECT_FALSE(drawn("dlc.badge"));
    EXPECT_FALSE(drawn("badge.version"));
    engine->selectedCheats = std::set<CheatOption>{CheatOption::gold, CheatOption::specialCoin};
    std::vector<DlcRecord> records;
    // Three add-ons, the middle one with an error. That one does not count as usable, so the badge
    // below must say 2 and not 3.
    for (const auto& error : {std::optional<std::string>{}, std::optional<std::string>{"bad"},
                              std::optional<std::string>{}}) {
        records.emplace_back("f", "/f", "t", "c", "l", error);
    }
    engine->dlcRecords = records;
    engine->gameAppVer = "01.02";
    step();
    const L10n text{AppLanguage::en};
    EXPECT_EQ(widget("cheats.badge").caption, text.cheatsActiveBadge(2));
    EXPECT_EQ(widget("dlc.badge").caption, text.dlcReadyBadge(2));
    EXPECT_EQ(widget("badge.version").caption, "v01.02");
}

TEST_F(MainWindowTest, BrowseChoosesAFolderInTheWindow) {
    const fs::path games = temp.path() / "games";
    // `alpha` and `beta` are to be listed in that order, which makes `beta` row 1; `.hidden` must
    // not appear.
    fs::create_directories(games / "alpha");
    writeText(games / "beta" / "eboot.bin", "an eboot");
    fs::create_directories(games / ".hidden");
    engine->gamePath = games.string();
    step();

    click("browseGame");
    ASSERT_TRUE(app->chooser().isOpen());
    EXPECT_EQ(app->chooser().folder(), games);
    EXPECT_EQ(app->chooser().subfolders(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(widget("chooser.row.1").caption, "beta");
    // Clicking a row marks the folder and the button then takes it: the path, the image state and
    // the saved configuration all change with that one choice.
    click("chooser.row.1");
    click("chooser.choose");
    EXPECT_FALSE(app->chooser().isOpen());
    EXPECT_EQ(*engine->gamePath, (games / "beta").string());
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
    EXPECT_EQ(savedConfig()["game"], (games / "beta").string());

    // The chooser opens again at the folder chosen last. Going up and cancelling moves only the
    // chooser and leaves the game path as it was.
    click("browseGame");
    EXPECT_EQ(app->chooser().folder(), games / "beta");
    click("chooser.up");
    EXPECT_EQ(app->chooser().folder(), games);
    click("chooser.cancel");
    EXPECT_FALSE(app->chooser().isOpen());
    EXPECT_EQ(*engine->gamePath, (games / "beta").string());
}

TEST_F(MainWindowTest, WindowKeepsItsMinimumSize) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(app->window(), &width, &height);
    EXPECT_EQ(width, 1120);
    EXPECT_EQ(height, 740);
    // Below the minimum in both directions, so the window has to settle at 1020 x 680. The larger
    // size after it is taken as asked.
    SDL_SetWindowSize(app->window(), 800, 500);
    step(3);
    SDL_GetWindowSize(app->window(), &width, &height);
    EXPECT_EQ(width, 1020);
    EXPECT_EQ(height, 680);
    SDL_SetWindowSize(app->window(), 1300, 900);
    step(3);
    SDL_GetWindowSize(app->window(), &width, &height);
    EXPECT_EQ(width, 1300);
    EXPECT_EQ(height, 900);

    // Made smaller from outside, with no window manager to refuse it.
    ASSERT_TRUE(resizeFromOutside(app->window(), 1024, 640));
    // Asks for the size from outside the app, so the check is on the real window and not on what
    // SDL has noted down.
    auto xSize = [&] { return outsideSize(app->window()); };
    // The shrink arrives as an event, then the window grows back.
    EXPECT_TRUE(until([&] {
        // Only the width is compared: 1024 is above the minimum of 1020 and stays, while the
        // height of 640 may already have been corrected when this looks.
        SDL_GetWindowSize(app->window(), &width, &height);
        return width == 1024;
    }));
    // Only the height was too small, so it alone grows back, from 640 to 680.
    EXPECT_TRUE(until([&] { return xSize() == std::pair{1024, 680}; }))
        << xSize().first << "x" << xSize().second;
}

// At the smallest size the sidebar keeps Stop above the language heading with any status the
// engine sets.
TEST_F(MainWindowTest, SidebarHoldsTheLongestStatusAtTheMinimumSize) {
    SDL_SetWindowSize(app->window(), LauncherApp::minimumWidth, LauncherApp::minimumHeight);
    step(3);
    // The length of a text and the way it wraps differ by language, so each status is measured in
    // each of them.
    for (const AppLanguage language : allCases<AppLanguage>()) {
        const L10n text{language};
        engine->language = language;
        for (const std::string& status :
             {text.statusRunningTrace("20261218-054100-CUSA00000"), text.statusRunningNormal(),
              text.statusExitedWithError("-11"),
              text.preparationFailed(
                  3, 5, "link_modules.py", 1,
                  "ValueError: import 'sceKernelGetModuleInfoForUnwind' is not in the "
                  "import-name table; the runtime cannot serve it and refuses the image")}) {
            SCOPED_TRACE(status);
            engine->statusMessage = status;
            step(2);
            // The status pushes Stop down as it gets longer; at least 4 pixels must remain above
            // the heading, even under the long message of a failed preparation.
            EXPECT_LE(widget("stop").rect.Max.y + 4, widget("languageHeading").rect.Min.y);
        }
    }
}

// A game folder named in Traditional Chinese: every character of its path is baked into the
// fonts that show it (the game field and the folder chooser). The window does not wait for the
// bake: it draws the path at once, and again once the glyphs are there.
TEST_F(MainWindowTest, TraditionalChinesePathHasItsGlyphs) {
    const fs::path games = temp.path() / "遊戲收藏_樂園";
    fs::create_directories(games / "鬥技場");
    // Waits for earlier bakes to end, so that a pending one seen further down can only come from
    // the new path.
    ASSERT_TRUE(until([] { return !Launcher::Interface::glyphsPending(); }));
    // Draws one frame and returns the pixels of the game field alone, so that changes elsewhere in
    // the window do not count. The old capture is dropped first, so a frame that yields none is
    // noticed.
    const auto shown = [&] {
        app->capture.reset();
        app->captureNextFrame = true;
        step();
        std::vector<u8> pixels;
        EXPECT_TRUE(app->capture.has_value());
        if (!app->capture) {
            return pixels;
        }
        const ImRect field = widget("gamePath").rect;
        for (int y = static_cast<int>(field.Min.y); y < static_cast<int>(field.Max.y); ++y) {
            // Four bytes a pixel, rows one after another: in a capture 1120 wide, the pixel at x
            // 20, y 10 starts at (10 * 1120 + 20) * 4 = 44880.
            const auto row = app->capture->pixels.begin() +
                             (static_cast<std::ptrdiff_t>(y) * app->capture->width +
                              static_cast<int>(field.Min.x)) * 4;
            pixels.insert(pixels.end(), row, row + static_cast<int>(field.GetWidth()) * 4);
        }
        return pixels;
    };
    engine->gamePath = games.string();
    // Read before the path's first frame, as the test asks for exactly one frame between here and
    // the next reading.
    const u64 before = app->framesDrawn();
    const std::vector<u8> first = shown();
    EXPECT_EQ(app->framesDrawn(), before + 1) << "the frame waited for the glyphs";
    EXPECT_TRUE(Launcher::Interface::glyphsPending());
    ASSERT_TRUE(until([] { return !Launcher::Interface::glyphsPending(); }));
    const std::vector<u8> baked = shown();
    // Compared inside EXPECT_TRUE so that a failure does not print two long lists of bytes.
    EXPECT_TRUE(first != baked) << "the glyphs never came";
    step(3);
    // Once baked, the picture has to stay the same: more frames must not change the field again.
    EXPECT_TRUE(baked == shown());
    click("browseGame");
    ASSERT_TRUE(app->chooser().isOpen());
    step(3);
    ASSERT_TRUE(until([] { return !Launcher::Interface::glyphsPending(); }));
    for (const std::string_view name : {"遊戲收藏_樂園", "鬥技場"}) {
        const char* at = name.data();
        const char* const end = at + name.size();
        while (at < end) {
            unsigned int c = 0;
            // Moves on by the bytes the character took: three for each of the Chinese ones, one
            // for the underscore.
            at += ImTextCharFromUtf8(&c, at, end);
            for (const auto& [face, size] :
                 {std::pair{FontFace::mono, 12.0f}, std::pair{FontFace::sans, 12.0f}}) {
                EXPECT_NE(font(face, size)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "U+" << std::hex << c;
            }
        }
    }
    click("chooser.cancel");
}

// A netbook's screen, smaller than the window's own sizes: the window opens within it, and every
// control of the sidebar and of the settings column can be reached.
class SmallScreenTest : public WindowTest {
protected:
    // The screen's size, given to the base class as text. The limits 1024 and 600 in the test
    // below are the same numbers and have to change with it.
    SmallScreenTest() : WindowTest("1024x600x24") {}
};

TEST_F(SmallScreenTest, WindowAndContentFitTheScreen) {
    // Checks that the whole window lies on the screen, then that the named controls lie inside the
    // window. It serves both sizes, and the trace tells which one failed.
    const auto within = [&](const char* what) {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        SDL_GetWindowPosition(app->window(), &x, &y);
        SDL_GetWindowSize(app->window(), &width, &height);
        SCOPED_TRACE(what);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + width, 1024);
        EXPECT_LE(y + height, 600);
        for (const char* name : {"menu.language", "play", "stop", "languageHeading", "importData",
                                 "credits", "settings"}) {
            const ImRect rect = widget(name).rect;
            EXPECT_GE(rect.Min.y, 0) << name;
            EXPECT_LE(rect.Max.y, static_cast<float>(height)) << name;
            EXPECT_LE(rect.Max.x, static_cast<float>(width)) << name;
        }
        EXPECT_LE(widget("stop").rect.Max.y + 4, widget("languageHeading").rect.Min.y);
    };
    step(3);
    within("opened");
    // Made as small as it lets itself be, with no window manager to refuse it.
    SDL_SetWindowSize(app->window(), 400, 300);
    // The size the window settles on is not fixed here; whichever it is, it has to pass the same
    // checks as the opening size.
    step(3);
    within("at its smallest");
    // The settings column is longer than this screen can show, so its controls count as reachable
    // if scrolling brings them into view.
    scrollTo("keymap");
    EXPECT_TRUE(drawn("keymap"));
}

} // namespace
