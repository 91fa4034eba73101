// The launcher program itself, started as a user starts it, on a new data folder.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/engine/child_process.h"
#include "launcher/engine/l10n.h"
#include "launcher/engine/launcher_engine.h"
#include "launcher/engine/user_defaults.h"
#include "launcher/interface/launcher_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Launcher::ChildProcess;
using Launcher::ChildExit;

std::string readAll(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A display number no server answers on.
std::string deadDisplay() {
    for (int n = 9000;; ++n) {
        const std::string number = std::to_string(n);
        std::error_code ec;
        if (!fs::exists("/tmp/.X11-unix/X" + number, ec) &&
            !fs::exists("/tmp/.X" + number + "-lock", ec)) {
            return ":" + number;
        }
    }
}

class LauncherStart : public testing::Test {
protected:
    TestSupport::TempDir temp{"launcher-start"};
    fs::path data = temp.path() / "data";

    // Starts the launcher with DISPLAY set to `display`; its standard error goes to `log`.
    std::shared_ptr<ChildProcess> start(const std::string& display, const fs::path& log) {
        std::map<std::string, std::string> env = Launcher::processEnvironment();
        for (const char* name : {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "LANGUAGE", "LC_MESSAGES"}) {
            env.erase(name);
        }
        env["DISPLAY"] = display;
        env["XDG_DATA_HOME"] = data.string();
        env["HOME"] = (temp.path() / "home").string();
        env["XDG_RUNTIME_DIR"] = (temp.path() / "runtime").string();
        env["LC_ALL"] = "C";
        env["LANG"] = "C";
        fs::create_directories(temp.path() / "home");
        fs::create_directories(temp.path() / "runtime");
        fs::permissions(temp.path() / "runtime", fs::perms::owner_all);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        auto started = ChildProcess::spawn(
            {LAUNCHER_PROGRAM, {}, temp.path(), env, std::nullopt, fd >= 0 ? std::optional{fd}
                                                                             : std::nullopt});
        ::close(fd);
        auto* child = std::get_if<std::shared_ptr<ChildProcess>>(&started);
        return child != nullptr ? *child : nullptr;
    }

    // The exit of a child, killing it when it has not ended within `limit`.
    static ChildExit end(ChildProcess& child, std::chrono::milliseconds limit) {
        if (!child.waitUntilEnded(limit)) {
            child.signal(SIGKILL);
        }
        return child.reap();
    }
};

// Without a display the launcher says so and ends, leaving the data folder to the next start.
TEST_F(LauncherStart, WithoutADisplayEndsAndLeavesTheDataFolder) {
    const fs::path firstLog = temp.path() / "first.log";
    const fs::path folder = data / Launcher::LauncherEngine::appSupportName;
    // Told in the saved language; a start without one speaks the system's.
    for (const auto language : {Launcher::AppLanguage::zhHant, Launcher::AppLanguage::en}) {
        fs::create_directories(folder);
        if (language != Launcher::AppLanguage::en) {
            Launcher::UserDefaults{folder / "user_defaults.json"}.set(
                "Ombrel4Language", Launcher::rawValue(language));
        } else {
            fs::remove(folder / "user_defaults.json");
        }
        const auto first = start(deadDisplay(), firstLog);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(end(*first, 60s), (ChildExit{1, 0})) << readAll(firstLog);
        EXPECT_TRUE(readAll(firstLog).starts_with(Launcher::L10n{language}.windowUnavailable() +
                                                  "no display reached"))
            << readAll(firstLog);
    }

    TestSupport::Xvfb xvfb{"1440x900x24"};
    ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
    const fs::path secondLog = temp.path() / "second.log";
    const auto second = start(xvfb.display, secondLog);
    ASSERT_NE(second, nullptr);
    // The window opens; closed as a window manager closes it, the launcher ends by itself.
    const std::string title = Launcher::L10n{Launcher::AppLanguage::en}.windowTitle();
    const std::string command = "DISPLAY=" + xvfb.display + " " CLOSE_WINDOW " '" + title + "'";
    const int closed = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(closed) && WEXITSTATUS(closed) == 0) << readAll(secondLog);
    EXPECT_EQ(end(*second, 60s), (ChildExit{0, 0})) << readAll(secondLog);
    EXPECT_EQ(readAll(secondLog).find(Launcher::LauncherEngine::dataFolderBusyText(data)),
              std::string::npos)
        << readAll(secondLog);
}

// An X server resets when its last client leaves, refusing connections for a moment: a start
// right after the one before it ended still reaches the display, every time.
TEST(LauncherDisplay, ReachedRightAfterTheLastClientLeft) {
    TestSupport::Xvfb xvfb{"640x480x24"};
    ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
    const char* before = std::getenv("DISPLAY");
    const std::optional<std::string> kept =
        before != nullptr ? std::optional<std::string>{before} : std::nullopt;
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    for (int start = 0; start < 100; ++start) {
        std::string error;
        ASSERT_TRUE(Launcher::Interface::reachDisplay(error)) << "start " << start << ": " << error;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    kept ? setenv("DISPLAY", kept->c_str(), 1) : unsetenv("DISPLAY");
}

} // namespace
