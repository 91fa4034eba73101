/*
 * Tests the command line parser, the reading of param.sfo files and the restart. Command lines are
 * rows of a table, each passed to parse_options with standard error captured. The param.sfo bytes
 * are built in memory, written out by WriteTemp and read back through sfo_value and
 * read_game_params; each test removes its own files. The restart replaces or ends the process, so
 * it runs only in child processes.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/core/startup.h"
#include "tests/support/param_sfo.h"

namespace {

// One command line and its expected outcome. The name labels failures and also selects the rows
// that get further checks on the parsed options.
struct Line {
    const char* name;
    std::vector<std::string> args; // after the program name
    bool accepted;
    const char* message; // start of what goes to standard error
};

TEST(CommandLine, AcceptsAndRefusesLines) {
    // The same pair eight times over: repeats are accepted, and only their number is limited.
    const std::vector<std::string> eight_mounts = {
        "--mount", "/a=b", "--mount", "/a=b", "--mount", "/a=b", "--mount", "/a=b",
        "--mount", "/a=b", "--mount", "/a=b", "--mount", "/a=b", "--mount", "/a=b"};
    // Puts the tail after the boot image and the eight mounts, so an empty tail sits exactly at
    // the limit and one more --mount exceeds it.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> out = {"boot.bin"};
        out.insert(out.end(), eight_mounts.begin(), eight_mounts.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // 4294967295 is the largest 32-bit value, and the next number must be refused rather than wrap
    // to 0. The game folder has to exist, while the user and add-on folders may be missing but
    // must not be something other than a folder.
    std::vector<Line> lines = {
        {"no arguments", {}, false, "Usage: ombrel4-core boot.bin [--cpu-only]"},
        {"boot image alone", {"boot.bin"}, true, ""},
        {"eight mounts", with({}), true, ""},
        {"ninth mount", with({"--mount", "/c=d"}), false,
         "Bad --mount (guest=host, at most 8): /c=d"},
        {"mount without host", {"boot.bin", "--mount", "/a="}, false,
         "Bad --mount (guest=host, at most 8): /a="},
        {"mount without guest", {"boot.bin", "--mount", "=b"}, false,
         "Bad --mount (guest=host, at most 8): =b"},
        {"mount without '='", {"boot.bin", "--mount", "ab"}, false,
         "Bad --mount (guest=host, at most 8): ab"},
        {"tool mode not first", {"boot.bin", "--vulkan-only"}, false,
         "Unknown option: --vulkan-only"},
        {"value missing", {"boot.bin", "--cpu-only", "--app0"}, false,
         "Missing value for option --app0"},
        {"patch file missing", {"boot.bin", "--patches"}, false,
         "Missing value for option --patches"},
        {"unknown token", {"boot.bin", "--fast"}, false, "Unknown option: --fast"},
        {"every option",
         {"boot.bin", "--cpu-only", "--strict-imports", "--check-imports", "--content-profile",
          "p", "--app0", "/tmp", "--user", "/tmp/u", "--dlc-dir", "/tmp", "--patches", "x",
          "--no-game-hooks", "--isa-rewrite", "i", "--pause-menu", "m", "--timeout", "30"},
         true, ""},
        {"largest timeout", {"boot.bin", "--timeout", "4294967295"}, true, ""},
        {"negative timeout", {"boot.bin", "--timeout", "-1"}, false,
         "Bad --timeout (seconds, 0 to 4294967295): -1"},
        {"timeout with letters", {"boot.bin", "--timeout", "12s"}, false,
         "Bad --timeout (seconds, 0 to 4294967295): 12s"},
        {"timeout too large", {"boot.bin", "--timeout", "4294967296"}, false,
         "Bad --timeout (seconds, 0 to 4294967295): 4294967296"},
        {"empty timeout", {"boot.bin", "--timeout", ""}, false,
         "Bad --timeout (seconds, 0 to 4294967295): "},
        {"missing game folder", {"boot.bin", "--app0", "/nonexistent"}, false,
         "Bad --app0 (not a folder): /nonexistent"},
        {"game folder is a file", {"boot.bin", "--app0", "/dev/null"}, false,
         "Bad --app0 (not a folder): /dev/null"},
        {"user folder is a file", {"boot.bin", "--user", "/dev/null"}, false,
         "Bad --user (not a folder): /dev/null"},
        {"add-on folder is a file", {"boot.bin", "--dlc-dir", "/dev/null"}, false,
         "Bad --dlc-dir (not a folder): /dev/null"},
        {"missing user and add-on folders", {"boot.bin", "--user", "/nonexistent/u", "--dlc-dir",
          "/nonexistent/d"}, true, ""},
        {"root mount", {"boot.bin", "--mount", "/=x", "--mount", "/savedata=x"}, true, ""},
    };
    // These are a relative path, a '..' part, an empty part, a trailing slash, a '.' part and two
    // save data names. The digits are what reserves a save data name: plain /savedata is accepted
    // in the table above.
    const char* const bad_guest_sides[] = {"relative=x", "/a/../b=x", "/a//b=x", "/a/=x",
                                           "/./a=x",     "/savedata0=x", "/savedata12/sub=x"};
    for (const char* value : bad_guest_sides) {
        // The expected text stops before the value, which is enough because only the start of the
        // output is compared.
        lines.push_back({value, {"boot.bin", "--mount", value}, false,
                         "Bad --mount (guest side must be a normalised absolute path outside the "
                         "save data): "});
    }
    for (const Line& line : lines) {
        std::vector<std::string> storage = {"ombrel4-core"};
        storage.insert(storage.end(), line.args.begin(), line.args.end());
        // The pointers lead into the strings of storage, so storage must be complete before this
        // and stay unchanged until parsing is done.
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        // Mirrors what main receives, where argv[argc] is null; argc does not count it.
        argv.push_back(nullptr);
        // Made anew for each line, so that mounts from one row do not count in the next.
        Options o;
        testing::internal::CaptureStderr();
        const bool accepted = parse_options(static_cast<int>(storage.size()), argv.data(), &o);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, line.accepted) << line.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. An empty message therefore matches any output.
        EXPECT_EQ(err.rfind(line.message, 0), 0u) << line.name << ": " << err;
        if (std::string(line.name) == "every option") {
            EXPECT_TRUE(o.cpu_only && o.strict_imports && o.check_imports && o.no_game_hooks);
            EXPECT_STREQ(o.app0, "/tmp");
            EXPECT_STREQ(o.pause_menu, "m");
            EXPECT_EQ(o.timeout, 30u);
        }
        if (std::string(line.name) == "eight mounts") {
            EXPECT_EQ(o.mount_count, 8);
        }
    }
}

// A param.sfo with TITLE (text), ATTRIBUTE (integer) and TITLE_ID.
std::vector<u8> ParamSfo() {
    // The integer is stored with its low byte first, so 78 56 34 12 reads back as 0x12345678. Text
    // values include their closing zero.
    return TestSupport::ParamSfo({
        {"ATTRIBUTE", 0x0404, {0x78, 0x56, 0x34, 0x12}},
        {"TITLE", 0x0204, {'O', 'm', 'b', 'r', 'e', 'l', 0}},
        {"TITLE_ID", 0x0204, {'C', 'U', 'S', 'A', '0', '0', '0', '0', '1', 0}},
    });
}

// Creates a new file under /tmp and returns its path; the caller has to unlink it.
std::string WriteTemp(const std::vector<u8>& bytes) {
    char path[] = "/tmp/param_sfo_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

TEST(ParamSfo, ReadsTextAndIntegerValues) {
    const std::string path = WriteTemp(ParamSfo());
    char text[16] = {};
    u32 value = 0;
    // Returns 1 when the key is found and 0 otherwise. Text goes to the buffer and an integer to
    // the last argument, and the one not wanted may be null.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, sizeof(text), nullptr), 1);
    EXPECT_STREQ(text, "Ombrel");
    EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &value), 1);
    EXPECT_EQ(value, 0x12345678u);
    // Room for four characters and the closing zero: a longer value is cut to fit, stays
    // terminated and still counts as found.
    char small[5] = {};
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", small, sizeof(small), nullptr), 1);
    EXPECT_STREQ(small, "CUSA");
    // The whole key has to match, so the beginning of TITLE_ID finds nothing.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_", text, sizeof(text), nullptr), 0);
    EXPECT_EQ(sfo_value(path.c_str(), "VERSION", text, sizeof(text), nullptr), 0);
    unlink(path.c_str());

    std::vector<u8> bad = ParamSfo();
    // Spoils only the second byte of the file. The TITLE entry is intact, yet nothing may be read
    // from such a file.
    bad[1] = 'X';
    const std::string bad_path = WriteTemp(bad);
    EXPECT_EQ(sfo_value(bad_path.c_str(), "TITLE", text, sizeof(text), nullptr), 0);
    unlink(bad_path.c_str());
    // Cut inside the data table: entries whose data lies past the end are skipped.
    std::vector<u8> cut = ParamSfo();
    // The three bytes come off the data of TITLE_ID, the last entry, while the data of TITLE
    // before it stays whole.
    cut.resize(cut.size() - 3);
    const std::string cut_path = WriteTemp(cut);
    EXPECT_EQ(sfo_value(cut_path.c_str(), "TITLE_ID", text, sizeof(text), nullptr), 0);
    EXPECT_EQ(sfo_value(cut_path.c_str(), "TITLE", text, sizeof(text), nullptr), 1);
    unlink(cut_path.c_str());
    // A file that cannot be opened gives the same 0 as a missing key.
    EXPECT_EQ(sfo_value("/nonexistent/param.sfo", "TITLE", text, sizeof(text), nullptr), 0);
}

// The game's own version goes to the GPU library; a param.sfo without one gives none.
TEST(ParamSfo, GameParamsForTheGpuLibrary) {
    std::vector<TestSupport::SfoEntry> entries = {
        {"APP_VER", 0x0204, {'0', '1', '.', '0', '5', 0}},
        {"ATTRIBUTE", 0x0404, {0x78, 0x56, 0x34, 0x12}},
        {"TITLE", 0x0204, {'O', 'm', 'b', 'r', 'e', 'l', 0}},
        {"TITLE_ID", 0x0204, {'C', 'U', 'S', 'A', '0', '0', '0', '0', '1', 0}},
    };
    const std::string with_version = WriteTemp(TestSupport::ParamSfo(entries));
    GameParams game = read_game_params(with_version.c_str());
    EXPECT_STREQ(game.version, "01.05");
    EXPECT_STREQ(game.title, "Ombrel");
    EXPECT_STREQ(game.serial, "CUSA00001");
    EXPECT_EQ(game.attributes, 0x12345678u);
    unlink(with_version.c_str());

    const std::string without_version = WriteTemp(ParamSfo());
    // ParamSfo() has no APP_VER, and the result is then an empty string.
    EXPECT_STREQ(read_game_params(without_version.c_str()).version, "");
    unlink(without_version.c_str());

    // Without a file the title and serial take fixed fallback texts, while the version stays
    // empty.
    game = read_game_params("/nonexistent/param.sfo");
    EXPECT_STREQ(game.version, "");
    EXPECT_STREQ(game.title, "VelmoraPort");
    EXPECT_STREQ(game.serial, "UNKNOWN");
}

} // namespace

namespace {

// The restart runs one program by absolute path; nothing goes through a shell.
TEST(RestartDeathTest, RunsTheConfiguredProgramDirectly) {
    // The variable is set in the child, so the parent's environment keeps its value. The program
    // replaces the child, and its status 0 is what the parent sees.
    EXPECT_EXIT(
        {
            setenv("VELMORA_RESTART_COMMAND", "/bin/true", 1);
            runtime_restart();
        },
        testing::ExitedWithCode(0), "");
    // The whole string is taken as one path, which names no file, so exec fails with status 1. A
    // shell would have run it and ended with 7.
    EXPECT_EXIT(
        {
            setenv("VELMORA_RESTART_COMMAND", "/bin/sh -c 'exit 7'", 1);
            runtime_restart();
        },
        testing::ExitedWithCode(1), "runtime_restart: exec");
    // A bare name is refused rather than looked up along PATH.
    EXPECT_EXIT(
        {
            setenv("VELMORA_RESTART_COMMAND", "run.sh", 1);
            runtime_restart();
        },
        testing::ExitedWithCode(1), "must be an absolute path");
}

} // namespace
