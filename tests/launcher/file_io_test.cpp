/*
 * Checks that a FIFO, a link to a device and an oversized file are refused with a message, so that
 * no reader hangs or fills memory. makeBad() puts such a file in place and refusal() gives the
 * message expected for it; the tests compare that with what readFile() returns and what is
 * printed. The first two tests call the readers directly, and the last runs a table of files
 * through freshly made engines, each file bad first and then good. A bad file is removed before
 * good text is written at its path, since the write would otherwise go into the FIFO or the
 * device.
 */
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "launcher/engine/file_io.h"
#include "launcher/engine/image_stamp.h"
#include "launcher/engine/sfo_parser.h"
#include "tests/launcher/engine_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// Files that would make a reader wait for ever, read for ever or fill memory.
enum class Bad { fifo, device, oversized };

// `path` made a bad file of the kind; an oversized one is sparse.
void makeBad(const fs::path& path, Bad kind, std::size_t limit) {
    // mkfifo and create_symlink fail on a path that exists, and writing through a link left by an
    // earlier round would reach the device. A path with nothing at it is no error here.
    fs::remove(path);
    fs::create_directories(path.parent_path());
    switch (kind) {
    case Bad::fifo:
        // A failed ASSERT_EQ returns from makeBad() alone; the calling test goes on.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    case Bad::device:
        fs::create_symlink("/dev/zero", path);
        break;
    case Bad::oversized:
        writeText(path, "");
        // One byte over is the smallest size that must be refused: 5 bytes for a limit of 4.
        fs::resize_file(path, limit + 1);
        break;
    }
}

// The limit is part of the message for an oversized file alone, so callers may pass 0 for the
// other kinds.
std::string refusal(const fs::path& path, Bad kind, std::size_t limit) {
    return path.string() + (kind == Bad::oversized
                                ? " is larger than " + std::to_string(limit) + " bytes"
                                : std::string{" is not a regular file"});
}

// Folds both outcomes of readFile() into one string, so a single EXPECT_EQ checks success and
// content together; an error loses its own text and reads as "error".
std::string bytesText(const std::variant<std::vector<u8>, std::string>& read) {
    const auto* bytes = std::get_if<std::vector<u8>>(&read);
    return bytes != nullptr ? std::string{bytes->begin(), bytes->end()} : "error";
}

TEST(LauncherFileIo, ReadsOnlyRegularFilesWithinTheLimit) {
    TestSupport::TempDir temp{"launcher_file_io"};
    const fs::path file = temp.path() / "settings.txt";
    for (const Bad kind : {Bad::fifo, Bad::device, Bad::oversized}) {
        makeBad(file, kind, 4);
        // The capture spans just this call, so the comparison below also proves that the refusal
        // is printed once and nothing else with it.
        testing::internal::CaptureStderr();
        const auto read = readFile(file, 4);
        const std::string printed = testing::internal::GetCapturedStderr();
        const std::string message = refusal(file, kind, 4);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << message;
        EXPECT_EQ(std::get<std::string>(read), message);
        EXPECT_EQ(printed, message + "\n");

        fs::remove(file);
        // Exactly 4 bytes under a limit of 4: the limit itself is still allowed.
        writeText(file, "1234");
        EXPECT_EQ(bytesText(readFile(file, 4)), "1234") << message;
    }
    // The system's words for a folder and a missing file, as before; neither is printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::get<std::string>(readFile(temp.path())), "Is a directory");
    EXPECT_EQ(std::get<std::string>(readFile(temp.path() / "missing")),
              "No such file or directory");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LauncherFileIo, TextTailStartsAtAWholeLine) {
    TestSupport::TempDir temp{"launcher_file_io"};
    const fs::path log = temp.path() / "last_run.log";
    // The lines take 6, 13 and 6 bytes, 25 in all, as each é is two bytes. The last 9 bytes are
    // the second é, its newline and "third\n", so the first whole line in them is the third.
    writeText(log, "first\nsecond \xc3\xa9t\xc3\xa9\nthird\n");
    EXPECT_EQ(readTextTail(log, 100), "first\nsecond \xc3\xa9t\xc3\xa9\nthird\n");
    // The cut falls inside "é": the partial line goes.
    EXPECT_EQ(readTextTail(log, 9), "third\n");
    // The last 3 bytes are "rd\n": no line starts inside them, which gives an empty tail and not
    // an error.
    EXPECT_EQ(readTextTail(log, 3), "");
    // A stray byte and a truncated sequence read as U+FFFD; the rest of the log stays.
    writeText(log, "STOP: name \xff\xfe ok\nlast \xe6\x97\n");
    // Each of the two stray bytes gets a mark of its own, while the two bytes left of a three-byte
    // sequence share one.
    EXPECT_EQ(readTextTail(log, 100),
              "STOP: name \xef\xbf\xbd\xef\xbf\xbd ok\nlast \xef\xbf\xbd\n");
    // A tail is cut to its length whatever the size of the log, so there is no oversized case, and
    // the 0 goes unused. The nullopt keeps a refused log apart from an empty tail.
    for (const Bad kind : {Bad::fifo, Bad::device}) {
        makeBad(log, kind, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(readTextTail(log, 100), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal(log, kind, 0) + "\n");
    }
}

// Packs text entries into the bytes of a param.sfo, returned as a string for writeText(). The list
// is taken by value because every text gets a closing NUL, which counts among the entry's bytes;
// NULs inside the result are kept, as it is built from a range.
std::string sfo(std::vector<std::pair<std::string, std::string>> texts) {
    std::vector<TestSupport::SfoEntry> entries;
    for (auto& [key, value] : texts) {
        value.push_back('\0');
        entries.push_back({key, 0x0204, {value.begin(), value.end()}});
    }
    const std::vector<u8> bytes = TestSupport::ParamSfo(entries);
    return {bytes.begin(), bytes.end()};
}

// Each file the user or the game folder supplies, made a FIFO, /dev/zero or too large: the engine
// starts with that file's fallback and names the file, and starts with the file once it is good.
TEST_F(EngineTest, StartsPastSpecialFiles) {
    alarm(120); // a reader that waits would hang the test until the run's time-out
    // One pixel wide where the good icon0.png is four, so the width alone tells which cover the
    // engine loaded.
    writeText(resources / "ombrel4_cover_fallback.png", png1x3());
    const fs::path game = temp.path() / "game";
    const fs::path user = data / "user";
    // This file also names the game folder, so the engine finds the game's own files only while it
    // is good.
    const std::string launcherJson = R"({"fps_limit": 144, "game": ")" + game.string() + "\"}";
    writeText(game / "eboot.bin", "boot");
    for (const char* output : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
        writeText(data / "out" / output, "");
    }
    // The digest is taken from the eboot.bin written above, so that write has to come first. The
    // table's good text for eboot.bin is the same "boot", which keeps the stamp valid after the
    // file has been replaced.
    const std::string stamp = R"({"eboot_sha256": ")" + *sha256Hex(game / "eboot.bin") + "\"}";
    const std::string addon =
        sfo({{"TITLE_ID", "CUSA00000"}, {"CATEGORY", "ac"},
             {"CONTENT_ID", "EP0000-CUSA00000_00-ABCDEFGH_1234567"}});
    const std::string crashLog = "start\nFailed to create graphics pipeline 3\n";
    const auto fps = [](LauncherEngine& e) { return std::to_string(rawValue(*e.fpsLimit)); };
    const auto image = [](LauncherEngine& e) {
        return std::string{*e.imageState == ImageState::ready ? "ready" : "not ready"};
    };

    // One file under test: where it lies, its good content, and what `seen` reads from an engine
    // started with the good and with the bad file.
    struct Reader {
        const char* what;
        fs::path file;
        std::optional<std::size_t> limit; // none: read piecewise or as a tail
        std::string good;
        std::function<std::string(LauncherEngine&)> seen;
        std::string seenWhenGood;
        std::string seenWhenBad; // "%" stands for the refusal
    };
    // The order matters, as a row relies on the files of the rows before it: launcher.json leads
    // to the game folder, and eboot.bin can give "ready" only with a good prepared.json in place.
    const Reader readers[] = {
        {"launcher.json", user / "launcher.json", default_read_limit, launcherJson, fps, "144",
         "60"},
        {"ombrel4.ini", user / "ombrel4.ini", default_read_limit, "vsync=0\n",
         [](LauncherEngine& e) { return std::string{*e.vsync ? "on" : "off"}; }, "off", "on"},
        {"user_defaults.json", data / "user_defaults.json", default_read_limit,
         R"({"Ombrel4Language": "zh-Hant"})",
         [](LauncherEngine& e) { return std::string{rawValue(*e.language)}; }, "zh-Hant", "en"},
        {"game's param.sfo", game / "sce_sys/param.sfo", SfoParser::maxFileBytes,
         sfo({{"TITLE_ID", "CUSA00000"}, {"APP_VER", "01.02"}}),
         [](LauncherEngine& e) { return *e.gameAppVer; }, "01.02", ""},
        {"icon0.png", game / "sce_sys/icon0.png", std::size_t{64} << 20, png4x2(),
         [](LauncherEngine& e) { return std::to_string((*e.coverImage)->width); }, "4", "1"},
        {"pic1.png", game / "sce_sys/pic1.png", std::size_t{64} << 20, png4x2(),
         [](LauncherEngine& e) { return std::string{e.backdropImage->has_value() ? "yes" : "no"}; },
         "yes", "no"},
        {"prepared.json", data / "out/prepared.json", default_read_limit, stamp, image, "ready",
         "not ready"},
        {"eboot.bin", game / "eboot.bin", std::nullopt, "boot", image, "ready", "not ready"},
        {"add-on's param.sfo", user / "dlc/addon/sce_sys/param.sfo", SfoParser::maxFileBytes,
         addon,
         [](LauncherEngine& e) {
             // The record of a refused add-on stays in the list and carries the refusal as its
             // error, which the "%" of this row stands for.
             return e.dlcRecords->size() == 1 ? (*e.dlcRecords)[0].error.value_or("usable")
                                              : "no record";
         },
         "usable", "%"},
        {"last_run.log", user / "last_run.log", std::nullopt, crashLog,
         [](LauncherEngine& e) { return e.buildCrashReportData(1).tailLines; },
         "start\nFailed to create graphics pipeline 3", ""},
    };
    for (const Reader& r : readers) {
        // The files of the readers before this one are good.
        writeText(r.file, r.good);
        for (const Bad kind : {Bad::fifo, Bad::device, Bad::oversized}) {
            if (kind == Bad::oversized && !r.limit) {
                continue;
            }
            const std::string message = refusal(r.file, kind, r.limit.value_or(0));
            SCOPED_TRACE(message);
            makeBad(r.file, kind, r.limit.value_or(0));
            testing::internal::CaptureStderr();
            std::string seen;
            {
                // The engine is gone before the capture ends and before the file is replaced, so
                // nothing it prints is lost and it cannot touch the good file.
                auto engine = make();
                seen = r.seen(*engine);
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(seen, r.seenWhenBad == "%" ? message : r.seenWhenBad);
            // A search and not a comparison, so other output of the engine may stand around the
            // message.
            EXPECT_NE(printed.find(message + "\n"), std::string::npos) << printed;

            // Opening the FIFO for writing would wait for a reader, and the link would lead the
            // text to the device, so the bad file goes first.
            fs::remove(r.file);
            writeText(r.file, r.good);
            EXPECT_EQ(r.seen(*make()), r.seenWhenGood);
        }
    }
    // Cancels the alarm; left pending, its signal would end the process during a later test.
    alarm(0);
}

} // namespace
