#pragma once

// Runs the launcher's window in the test process: a private X server larger than the window,
// an engine on temporary roots with fake preparation scripts and a fake runtime, SDL events
// injected at the rectangles the interface records, frames stepped with a fixed frame time.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <SDL.h>

#include "launcher/interface/launcher_app.h"
#include "tests/launcher/engine_fixture.h"
#include "tests/support/xvfb.h"

namespace LauncherTest {

class WindowTest : public EngineTest {
protected:
    static constexpr float frameTime = 1.0f / 60;

    // A screen larger than the window unless a test names another.
    explicit WindowTest(const char* screen = "1440x900x24") : xvfb{screen} {}

    TestSupport::Xvfb xvfb;
    fs::path record = temp.path() / "record";
    fs::path game = temp.path() / "game";
    std::unique_ptr<Launcher::LauncherEngine> engine;
    std::unique_ptr<Launcher::Interface::LauncherApp> app;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        xvfb.exportTo(temp.path() / "xdg-runtime");
        fs::create_directories(record);
        for (const std::string& script : preparationScripts) {
            writeText(resources / "scripts" / script, fakePreparationScript);
        }
        writeText(resources / "launcher_py" / "patch_runner.py", fakePreparationScript);
        writeText(resources / "bin" / "ombrel4-core", recordingCore);
        fs::permissions(resources / "bin" / "ombrel4-core", fs::perms::owner_all);
        setenv("FAKE_RECORD", record.c_str(), 1);
        setenv("FAKE_CORE_RECORD", record.c_str(), 1);
        setenv("FAKE_CORE_MODE", "wait", 1);
        arrange();
        engine = make();
        engine->pythonCandidates = {"/usr/bin/python3"};
        // Nothing leaves the test through the desktop's opener.
        engine->opener = [this](const fs::path& path) { opened.push_back(path); };
        app = std::make_unique<Launcher::Interface::LauncherApp>(*engine);
        std::string error;
        ASSERT_TRUE(app->open(error)) << error;
        step(3);
    }

    void TearDown() override {
        if (engine) {
            // A preparation still running may start the game yet.
            EXPECT_TRUE(until([&] { return !*engine->isPreparing; }));
            engine->forceTerminateIfRunning();
            EXPECT_TRUE(until([&] { return !*engine->isRunning; }));
        }
        app.reset();
        engine.reset();
        for (const char* name : {"FAKE_RECORD", "FAKE_CORE_RECORD", "FAKE_CORE_MODE"}) {
            unsetenv(name);
        }
    }

    // Files to lay out before the engine starts.
    virtual void arrange() {}

    void step(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            app->frame(frameTime);
        }
    }

    // Steps frames (with a short pause each, for the engine's threads) until the condition
    // holds; false when it did not within thirty seconds.
    bool until(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            if (app) {
                step();
            } else {
                engine->mainQueue()->drain();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return true;
    }

    const Launcher::Interface::Widget& widget(const std::string& name) {
        static const Launcher::Interface::Widget none{};
        const Launcher::Interface::Widget* found = app->rects().widget(name);
        EXPECT_NE(found, nullptr) << name << " was not drawn";
        return found != nullptr ? *found : none;
    }
    bool drawn(const std::string& name) {
        return app->rects().contains(name);
    }

    void push(SDL_Event event) {
        SDL_PushEvent(&event);
    }

    void moveTo(float x, float y) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(app->window());
        event.motion.x = static_cast<int>(x);
        event.motion.y = static_cast<int>(y);
        push(event);
        step();
    }

    void button(bool down, float x, float y, u8 which = SDL_BUTTON_LEFT) {
        SDL_Event event{};
        event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.windowID = SDL_GetWindowID(app->window());
        event.button.button = which;
        event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.button.clicks = 1;
        event.button.x = static_cast<int>(x);
        event.button.y = static_cast<int>(y);
        push(event);
        step();
    }

    // Moves to the middle of the named control, presses and releases there, and draws the
    // frame that shows the result.
    void click(const std::string& name) {
        step(); // a window that opened last frame has its place only now
        const ImRect rect = widget(name).rect;
        ASSERT_GT(rect.GetWidth(), 0) << name;
        const ImVec2 at = rect.GetCenter();
        moveTo(at.x, at.y);
        button(true, at.x, at.y);
        button(false, at.x, at.y);
        step();
    }

    // Turns the mouse wheel over a scrolling area (the settings column unless named) until the
    // named control lies inside it.
    void scrollTo(const std::string& name, const std::string& area = "settings") {
        for (int i = 0; i < 60; ++i) {
            step();
            const ImRect column = widget(area).rect;
            const ImRect target = widget(name).rect;
            if (target.Max.y <= column.Max.y && target.Min.y >= column.Min.y) {
                return;
            }
            moveTo(column.GetCenter().x, column.GetCenter().y);
            SDL_Event event{};
            event.type = SDL_MOUSEWHEEL;
            event.wheel.windowID = SDL_GetWindowID(app->window());
            event.wheel.y = target.Max.y > column.Max.y ? -1 : 1;
            push(event);
            step(2);
        }
        ADD_FAILURE() << name << " never scrolled into view";
    }

    void key(SDL_Scancode scancode, SDL_Keycode keycode) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.windowID = SDL_GetWindowID(app->window());
        event.key.state = SDL_PRESSED;
        event.key.keysym.scancode = scancode;
        event.key.keysym.sym = keycode;
        push(event);
        step();
        event.type = SDL_KEYUP;
        event.key.state = SDL_RELEASED;
        push(event);
        step();
    }

    void type(const std::string& text) {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        event.text.windowID = SDL_GetWindowID(app->window());
        SDL_strlcpy(event.text.text, text.c_str(), sizeof(event.text.text));
        push(event);
        step();
    }

    std::vector<fs::path> opened;
};

} // namespace LauncherTest
