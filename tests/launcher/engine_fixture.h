#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/engine/launcher_engine.h"
#include "tests/support/temp_dir.h"

namespace LauncherTest {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << text;
}

// RGBA PNG images of 1 x 3 and 4 x 2 pixels.
inline std::string png1x3() {
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
        "\x03\x08\x06\x00\x00\x00\x52\xdd\x65\x82\x00\x00\x00\x0f\x49\x44\x41\x54\x78\x9c\x63\xe0"
        "\x12\x91\xfb\xcf\x00\x27\x00\x17\x61\x03\xb2\x3c\x45\x38\x85\x00\x00\x00\x00\x49\x45\x4e"
        "\x44\xae\x42\x60\x82";
    return {bytes, sizeof(bytes) - 1};
}

inline std::string png4x2() {
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00"
        "\x02\x08\x06\x00\x00\x00\x7f\xa8\x7d\x63\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xe0"
        "\x12\x91\xfb\x8f\x8c\x19\xd0\x05\x00\x9b\xd6\x09\xd9\xf9\xdb\xca\x38\x00\x00\x00\x00\x49\x45"
        "\x4e\x44\xae\x42\x60\x82";
    return {bytes, sizeof(bytes) - 1};
}

// A preparation script or the patch compiler: appends its name and arguments as one JSON line
// to $FAKE_RECORD/calls, prints a line to each stream, makes the files a prepared image needs,
// and exits with the code $FAKE_EXIT gives its name ("name=code,..."; the add-on run of the
// profile script is "addon"). The patch compiler prints $FAKE_PATCH_STDOUT and
// $FAKE_PATCH_STDERR instead.
inline constexpr const char* fakePreparationScript = R"(import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.path.join(os.environ["FAKE_RECORD"], "calls"), "a") as f:
    f.write(json.dumps([name] + sys.argv) + "\n")
if name == "patch_runner.py":
    sys.stdout.write(os.environ.get("FAKE_PATCH_STDOUT", ""))
    sys.stderr.write(os.environ.get("FAKE_PATCH_STDERR", ""))
else:
    print(name + " says hello", flush=True)
    print(name + " complains", file=sys.stderr, flush=True)
    out = sys.argv[sys.argv.index("--out") + 1]
    made = {"prepare.py": "eboot.elf", "link_modules.py": "boot-linked.bin",
            "content_profile.py": "content.bin"}
    if name in made:
        open(os.path.join(out, made[name]), "w").close()
key = "addon" if "--dlc-dir" in sys.argv else name
codes = dict(i.split("=") for i in os.environ.get("FAKE_EXIT", "").split(",") if i)
code = int(codes.get(key, "0"))
if code != 0 and name != "patch_runner.py":
    print("ValueError: " + name + " cannot read the eboot", file=sys.stderr, flush=True)
    print(name + " gives up", file=sys.stderr, flush=True)
sys.exit(code)
)";

inline const std::vector<std::string> preparationScripts{
    "prepare.py", "link_libc.py", "link_modules.py", "content_profile.py", "isa_rewrite.py"};

// Records its arguments, working directory, environment and process id into $FAKE_CORE_RECORD,
// prints a line to each stream, then acts as $FAKE_CORE_MODE says: "exitN" exits with N,
// "segv" and "kill" end by SIGSEGV and SIGKILL, "wait" notes SIGTERM in `signals` and runs on until killed, "closes"
// exits with 1 on SIGTERM, "flushes" prints a closing line a second after SIGTERM and exits with
// 0, or exits with 0 by itself once the file `end` appears.
inline constexpr const char* recordingCore = R"(#!/bin/sh
rec="$FAKE_CORE_RECORD"
: > "$rec/args"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/args"; done
pwd > "$rec/cwd"
env > "$rec/env"
echo "core says hello"
echo "core complains" >&2
# The signal traps stand before the process id is told, so no test signals too early.
case "$FAKE_CORE_MODE" in
  wait) trap 'echo term >> "$rec/signals"' TERM ;;
  closes) trap 'exit 1' TERM ;;
  flushes) trap 'sleep 1; echo "core flushed its log"; exit 0' TERM ;;
esac
echo $$ > "$rec/pid"
case "$FAKE_CORE_MODE" in
  wait|closes) while :; do sleep 0.02; done ;;
  flushes) while [ ! -e "$rec/end" ]; do sleep 0.02; done ;;
  segv) kill -SEGV $$ ;;
  kill) kill -KILL $$ ;;
  exit*) exit "${FAKE_CORE_MODE#exit}" ;;
esac
)";

// A UTC date and time for the engine's clock.
inline Launcher::WallTime utcTime(int year, unsigned month, unsigned day, int hour, int minute,
                                  int second) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
           seconds{second};
}

// The process's local time zone set to `tz` (a POSIX TZ value) while the object lives.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Resource and data roots in a fresh temporary folder, HOME and XDG_DATA_HOME pointing into it,
// and an English system language; engines made by make() use the two roots.
class EngineTest : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"launcher_engine"};
    fs::path resources = temp.path() / "resources";
    fs::path data = temp.path() / "data";

    void SetUp() override {
        setenv("HOME", (temp.path() / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (temp.path() / "xdg").c_str(), 1);
        setenv("LANGUAGE", "en", 1);
        fs::create_directories(resources);
    }

    // A game that does not close when asked is killed soon.
    std::unique_ptr<Launcher::LauncherEngine> make() {
        auto engine = std::make_unique<Launcher::LauncherEngine>(resources, data);
        engine->quitGrace = std::chrono::milliseconds{200};
        return engine;
    }

    // The files below `folder`, relative to it.
    static std::vector<std::string> filesBelow(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.push_back(fs::relative(entry.path(), folder).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace LauncherTest
