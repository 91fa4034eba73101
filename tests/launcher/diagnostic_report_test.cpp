/*
 * Drives the engine's saveDiagnosticReport() in a temporary folder and checks the zip archive it
 * leaves in the reports folder. The fixture replaces the engine's clock, user identity and opener,
 * so the archive's name, the masked words and the opened path are known in advance. A test writes
 * logs, traces or captures, saves a report, then reads it back with report(), which unpacks the
 * archive through readZip() and strips its top folder. The clock must be set before saving, since
 * the stamp it yields is also the name report() looks for.
 */
#include <map>

#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// Every entry of a zip archive by name; folders hold "".
std::map<std::string, std::string> readZip(const fs::path& archive) {
    // Stays empty when the archive cannot be opened, so a caller's at() then throws and the test
    // fails there as well.
    std::map<std::string, std::string> entries;
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        ADD_FAILURE() << "cannot open " << archive << ", libzip code " << code;
        return entries;
    }
    // The count is signed while libzip takes unsigned indexes, hence the casts in the loop.
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer gets the entry's uncompressed size up front, since zip_fread fills existing
        // memory. A folder has size 0 and so ends up as "".
        std::string contents(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, contents.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(file);
        entries[st.name] = contents;
    }
    zip_close(zip);
    return entries;
}

// Splits at each line feed and keeps what follows the last one, even if empty: "a\nb" gives {"a",
// "b"}, "a\n" gives {"a", ""}. A closing line feed therefore shows up as one more element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        out.push_back(text.substr(from, at - from));
    }
    out.push_back(text.substr(from));
    return out;
}

// A report stamped 2026-12-16 08:59:00 local time (Tokyo), 2026-12-15T23:59:00Z, or later by
// `offset` seconds.
class DiagnosticReportTest : public EngineTest {
protected:
    // POSIX counts offsets west of UTC, so JST-9 lies nine hours east: 23:59 UTC on the 15th is
    // 08:59 on the 16th. That is why file names carry 20261216 while the summary's date reads
    // 2026-12-15.
    ScopedTimeZone zone{"JST-9"};
    std::unique_ptr<LauncherEngine> engine;
    std::vector<fs::path> opened;
    // Built from `temp`, a base class member and so already constructed here.
    UserIdentity identity{"alice", (temp.path() / "home" / "alice").string(), "kestrel"};

    void SetUp() override {
        // The base sets HOME, XDG_DATA_HOME and LANGUAGE and must run before make(), so that the
        // engine is constructed with them in place.
        EngineTest::SetUp();
        engine = make();
        setTime(0);
        // Stands in for the default opener, which would start xdg-open; the paths are only
        // recorded.
        engine->opener = [this](const fs::path& path) {
            opened.push_back(path);
        };
        // Reads the member at call time, so a test may change `identity` after SetUp() and the
        // next report sees the change.
        engine->userIdentity = [this] {
            return identity;
        };
    }

    void setTime(int offset) {
        // `offset` is captured by value because the clock outlives this call. Time stands still
        // between calls: two reports share a stamp until setTime() is called again, and setTime(1)
        // turns 085900 into 085901.
        engine->now = [offset] {
            return utcTime(2026, 12, 15, 23, 59, 0) + std::chrono::seconds{offset};
        };
    }

    // The entries of the report below its one folder, which must be named by the stamp.
    std::map<std::string, std::string> report(const std::string& stamp = "20261216-085900") {
        std::map<std::string, std::string> below;
        const std::string folder = "ombrel4-report-" + stamp + "/";
        for (auto& [name, contents] : readZip(engine->reportsDir / ("report-" + stamp + ".zip"))) {
            // The folder's own entry would otherwise be listed under an empty name.
            if (name == folder) {
                continue;
            }
            EXPECT_TRUE(name.starts_with(folder)) << name;
            // Cuts the prefix, here 31 characters, so "ombrel4-report-20261216-085900/summary.txt"
            // becomes "summary.txt". std::min keeps substr() from throwing on a shorter, misplaced
            // name, which the expectation above has already reported.
            below[name.substr(std::min(name.size(), folder.size()))] = contents;
        }
        return below;
    }
};

TEST_F(DiagnosticReportTest, ArchiveHoldsTheReadableSourcesAndTheNewestRenderTrace) {
    engine->saveConfiguration(); // launcher.json and ombrel4.ini
    writeText(engine->runLogFile, "STOP: boom\n");
    // Not UTF-8: kept, the stray bytes read as U+FFFD.
    writeText(engine->prepareLogFile, "Latin-1 \xe9t\xe9\n");
    // In plain text order "-9" sorts after "-10", so taking the last name in that order would pick
    // the older trace. Expecting "newer" below rules that out.
    fs::create_directories(engine->renderTracesDir / "20261215-235900-9");
    writeText(engine->renderTracesDir / "20261215-235900-9" / "render_trace.log", "older");
    fs::create_directories(engine->renderTracesDir / "20261215-235900-10");
    writeText(engine->renderTracesDir / "20261215-235900-10" / "render_trace.log", "newer");

    engine->saveDiagnosticReport();

    const auto entries = report();
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.first);
    }
    // The map hands out its keys sorted, so the order inside the archive does not matter.
    // Comparing the whole list also catches an entry too many.
    EXPECT_EQ(names, (std::vector<std::string>{"last_run.log", "launcher.json", "ombrel4.ini",
                                               "prepare.log", "render_trace.log", "summary.txt"}));
    EXPECT_EQ(entries.at("last_run.log"), "STOP: boom\n");
    EXPECT_EQ(entries.at("prepare.log"), "Latin-1 \uFFFDt\uFFFD\n");
    EXPECT_EQ(entries.at("render_trace.log"), "newer");
    EXPECT_EQ(entries.at("ombrel4.ini"), readText(engine->iniFile));
    // Listing the folder on disk shows that no temporary file stays beside the finished archive.
    EXPECT_EQ(filesBelow(engine->reportsDir), std::vector<std::string>{"report-20261216-085900.zip"});

    EXPECT_EQ(opened, std::vector<fs::path>{engine->reportsDir});
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_EQ(*engine->alertTitle, "Report Saved");
    EXPECT_EQ(*engine->alertMessage, L10n{AppLanguage::en}.alertReportSavedMsg(
                                         "report-20261216-085900.zip"));

    // A second report in the same second replaces the first.
    writeText(engine->runLogFile, "second run\n");
    engine->saveDiagnosticReport();
    EXPECT_EQ(report().at("last_run.log"), "second run\n");
    EXPECT_EQ(filesBelow(engine->reportsDir), std::vector<std::string>{"report-20261216-085900.zip"});
}

// The newest trace session's captures come along, named by its render trace or, past the
// trace's size cap, by its run log; the text masked like the logs, the picture as it is.
TEST_F(DiagnosticReportTest, ArchiveHoldsTheSessionsCaptures) {
    const fs::path captures = engine->capturesDir;
    const std::string home = identity.homeFolder;
    writeText(captures / "frame_20261216-085800_1.txt", "pass 1 read " + home + "/shader.bin\n");
    // The length is given because the bytes include a NUL, at which a plain literal would end
    // after 8 of the 10. The bytes are not valid UTF-8 either, so treating the picture like a log
    // would alter it.
    writeText(captures / "frame_20261216-085800_1.png", std::string{"\x89PNG\r\n\x1a\n\0\xff", 10});
    writeText(captures / "frame_20261216-085810_2.txt", "second");
    writeText(captures / "frame_20261216-085810_2.png", "second picture");
    // Lies in the captures folder, but neither log of the session names it, so it must stay out.
    writeText(captures / "frame_20261215-120000_1.txt", "an earlier session's");
    // The run log below names this file in the same form as a real capture. It lies outside the
    // captures folder, so being named must not be enough to bring it along.
    writeText(home + "/private.txt", "not a capture");
    const fs::path session = engine->renderTracesDir / "20261216-085700";
    // The trace names only the first capture. The second can be found through the session's run
    // log alone, which also repeats the first, and that one must still appear once.
    writeText(session / "render_trace.log",
              "[    10 ms] frame.begin 1\n"
              "[  1200 ms] capture.saved reason=hotkey_f11 trace=" +
                  (captures / "frame_20261216-085800_1.txt").string() +
                  " screenshot=" + (captures / "frame_20261216-085800_1.png").string() + "\n");
    writeText(session / "last_run.log",
              "Frame capture: 12 passes written to " +
                  (captures / "frame_20261216-085800_1.txt").string() + " (+ " +
                  (captures / "frame_20261216-085800_1.png").string() + ")\n" +
                  "Frame capture: 3 passes written to " +
                  (captures / "frame_20261216-085810_2.txt").string() + " (+ " +
                  (captures / "frame_20261216-085810_2.png").string() + ")\n" +
                  "Frame capture: 1 passes written to " + home + "/private.txt (+ " + home +
                  "/private.png)\n");

    engine->saveDiagnosticReport();

    const auto entries = report();
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        // Leaves out the summary and the logs, which other tests cover.
        if (entry.first.starts_with("captures/")) {
            names.push_back(entry.first);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"captures/frame_20261216-085800_1.png",
                                               "captures/frame_20261216-085800_1.txt",
                                               "captures/frame_20261216-085810_2.png",
                                               "captures/frame_20261216-085810_2.txt"}));
    EXPECT_EQ(entries.at("captures/frame_20261216-085800_1.txt"),
              "pass 1 read <HOME>/shader.bin\n");
    // Compared with the bytes on disk, NUL included, to show that neither masking nor UTF-8 repair
    // touched the picture.
    EXPECT_EQ(entries.at("captures/frame_20261216-085800_1.png"),
              readText(captures / "frame_20261216-085800_1.png"));
    EXPECT_EQ(entries.at("captures/frame_20261216-085810_2.png"), "second picture");
}

TEST_F(DiagnosticReportTest, SummaryHasSevenLines) {
    // Asked of the running system, as the kernel release in the summary differs from one machine
    // to the next.
    utsname system{};
    ASSERT_EQ(uname(&system), 0);

    engine->gameTitleId = "CUSA12345";
    engine->resolution = ResolutionPreset::p1440;
    engine->fpsLimit = FpsLimit::unlimited;
    engine->upscaler = UpscalerMode::fsr1;
    engine->anisotropy = AnisotropyLevel::x16;
    engine->vsync = false;
    engine->rcas = true;
    engine->inputMode = InputMode::kbmCoop;
    // Given in another order than the summary prints them: the expected line reads gold,
    // special_coin, weapon_points.
    engine->selectedCheats = {CheatOption::weaponPoints, CheatOption::gold, CheatOption::specialCoin};
    engine->saveDiagnosticReport();

    const std::vector<std::string> summary = lines(report().at("summary.txt"));
    // Must be an ASSERT, since the lines below index into the vector.
    ASSERT_EQ(summary.size(), 7u); // no line feed after the last line
    EXPECT_EQ(summary[0], "Ombrel 4 Linux Launcher v1.0.1");
    EXPECT_EQ(summary[1], "Date: 2026-12-15T23:59:00Z");
    EXPECT_TRUE(summary[2].starts_with("Linux: ")) << summary[2];
    EXPECT_TRUE(summary[2].ends_with(std::string{", kernel "} + system.release)) << summary[2];
    // The cast comes before the product, so it is computed in 64 bits even where long has 32. With
    // 4194304 pages of 4096 bytes this gives 16384; the division drops any remainder.
    const u64 mib = static_cast<u64>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1048576;
    EXPECT_EQ(summary[3], "Memory: " + std::to_string(mib) + " MB");
    // No version has been set yet, which prints as "unknown"; the second report below has one.
    EXPECT_EQ(summary[4], "Title: CUSA12345 (ver unknown)");
    // An unlimited frame rate is written as 0.
    EXPECT_EQ(summary[5], "Display: windowed, Res: 1440p (2560x1440), FPS: 0, FSR1: fsr1, "
                          "Aniso: 16x, VSync: false, RCAS: true");
    EXPECT_EQ(summary[6], "Input: kbm_coop, Cheats: gold, special_coin, weapon_points");

    engine->gameAppVer = "01.02";
    engine->selectedCheats = {};
    // Gives the second report a name of its own; in the same second it would replace the first
    // archive.
    setTime(1);
    engine->saveDiagnosticReport();
    const std::vector<std::string> second = lines(report("20261216-085901").at("summary.txt"));
    ASSERT_EQ(second.size(), 7u);
    EXPECT_EQ(second[4], "Title: CUSA12345 (ver 01.02)");
    // With no cheats selected the label stays, with the blank after its colon.
    EXPECT_EQ(second[6], "Input: kbm_coop, Cheats: ");
}

TEST_F(DiagnosticReportTest, PersonalPathsAndNamesAreMaskedInOrder) {
    // The data folder and the game folder both lie inside the home folder.
    const fs::path home = temp.path();
    identity.homeFolder = home.string();
    const std::string game = (home / "games" / "Ombrel 4").string();
    const std::string dlc = "/mnt/addons";
    engine->gamePath = game;
    engine->dlcDirPath = dlc;
    // The order of masking matters: with the home folder replaced first, the first line would read
    // "<HOME>/games/Ombrel 4/eboot.bin" and the game folder would no longer match. The add-on
    // folder lies outside home and needs a mask of its own.
    writeText(engine->runLogFile, game + "/eboot.bin\n" + engine->appSupportDir.string() +
                                      "/user/savedata\n" + (home / "notes").string() + "\n" +
                                      dlc + "/one by alice@kestrel, alice again\n");
    engine->saveDiagnosticReport();

    const auto entries = report();
    EXPECT_EQ(entries.at("last_run.log"), "<GAME_DIR>/eboot.bin\n<APP_DATA>/user/savedata\n"
                                          "<HOME>/notes\n<DLC_DIR>/one by <USER>@<HOST>, "
                                          "<USER> again\n");
    // Goes through each entry, the summary included, not just the log written above.
    for (const auto& [name, contents] : entries) {
        EXPECT_EQ(contents.find(home.string()), std::string::npos) << name;
    }
}

// Masks replace whole tokens only, and a home or install folder in any of its spellings.
TEST_F(DiagnosticReportTest, MasksWholeTokensAndEverySpellingOfHome) {
    const fs::path home = temp.path() / "home" / "alice";
    const fs::path homeLink = temp.path() / "link";
    fs::create_directories(home);
    fs::create_directory_symlink(home, homeLink);
    const fs::path install = home / "apps" / "ombrel4";
    fs::create_directories(install);
    fs::create_directory_symlink(install, home / "current");
    // The password entry names the link; $HOME names the folder itself.
    identity = {"alice", homeLink.string(), "vm", {home.string()}};
    // The resource root is passed to the constructor, so a new engine is needed. The old one goes
    // first, so that two never share the data folder.
    engine.reset();
    resources = home / "current";
    engine = make();
    // The new engine has none of the replacements made in SetUp(), so clock, identity and opener
    // are set again.
    setTime(0);
    engine->userIdentity = [this] {
        return identity;
    };
    engine->opener = [](const fs::path&) {};
    struct Case {
        std::string line;
        std::string expected;
    };
    // A hyphen, an underscore, a letter or a digit next to a name makes it part of a longer token,
    // so "vm-tools", "vm_x", "LLVM" and "alices" stay. A dot, "@" or ":" ends it, so "vm.local"
    // becomes "<HOST>.local". Paths follow the same idea: "alice2/notes" is a sibling of the home
    // folder and is left alone. The install folder is masked both by its real path and through the
    // link "current", ahead of the home folder around it.
    const std::vector<Case> cases = {
        {"GPU: llvmpipe (LLVM 15.0.6, 256 bits) on vm",
         "GPU: llvmpipe (LLVM 15.0.6, 256 bits) on <HOST>"},
        {"alice@vm:~$ vm-tools vm_x vm.local alices",
         "<USER>@<HOST>:~$ vm-tools vm_x <HOST>.local alices"},
        {(homeLink / "notes").string(), "<HOME>/notes"},
        {(home / "notes").string(), "<HOME>/notes"},
        {home.string() + "2/notes", home.string() + "2/notes"},
        {"Host fault (signal 11) in " + (install / "bin" / "ombrel4-core").string() + "+0x10 (?)",
         "Host fault (signal 11) in <APP_DIR>/bin/ombrel4-core+0x10 (?)"},
        {(home / "current" / "bin").string(), "<APP_DIR>/bin"},
    };
    // The cases share one log and one report, each taking one line in the same order on both
    // sides.
    std::string log;
    std::string expected;
    for (const Case& c : cases) {
        log += c.line + "\n";
        expected += c.expected + "\n";
    }
    writeText(engine->runLogFile, log);
    engine->saveDiagnosticReport();
    EXPECT_EQ(report().at("last_run.log"), expected);
}

TEST_F(DiagnosticReportTest, NoPredictableStagingFolderIsUsed) {
    // A link another user could plant in the shared temporary folder where a staging folder
    // named by the stamp would go. The stamp is made unique to this process.
    const int offset = static_cast<int>(getpid() % 100000);
    setTime(offset);
    const std::string stamp = localStamp(engine->now());
    const fs::path planted = fs::temp_directory_path() / ("ombrel4-report-" + stamp);
    const fs::path victim = temp.path() / "victim";
    fs::create_directories(victim);
    std::error_code ignored;
    // A link left by an earlier run would make create_directory_symlink() throw. Having nothing to
    // remove is the usual case.
    fs::remove(planted, ignored);
    fs::create_directory_symlink(victim, planted);

    writeText(engine->runLogFile, "log\n");
    engine->saveDiagnosticReport();
    // Noted before the link is removed, and the removal precedes the checks, so an at() that
    // throws cannot leave the link in the shared folder.
    const bool linkStayed = fs::is_symlink(planted);
    fs::remove(planted, ignored);

    EXPECT_EQ(*engine->alertTitle, "Report Saved");
    EXPECT_EQ(report(stamp).at("last_run.log"), "log\n");
    // An empty target shows that nothing was written through the link; `linkStayed` shows that it
    // was not deleted or replaced either.
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(linkStayed);
}

TEST_F(DiagnosticReportTest, ArchiveFailuresShowTheErrorAlert) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
    };
    const std::vector<Case> cases = {
        {"reports is a file",
         [&] {
             // Works because the loop has just made the folder anew: fs::remove() refuses a folder
             // with contents.
             fs::remove(engine->reportsDir);
             writeText(engine->reportsDir, "not a folder");
         }},
        {"archive name is a folder",
         [&] { fs::create_directories(engine->reportsDir / "report-20261216-085900.zip" / "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves a plain file under this name; remove_all() takes a file as well as
        // a folder, so the next case starts from an empty folder.
        fs::remove_all(engine->reportsDir);
        fs::create_directories(engine->reportsDir);
        c.breakIt();
        // Listed after the damage and before the save, so any difference at the end comes from the
        // save itself.
        const std::vector<std::string> broken = filesBelow(engine->userDir);
        // Alert and opened paths are reset so that a result from the previous case cannot pass for
        // this one.
        engine->showAlert = false;
        opened.clear();

        engine->saveDiagnosticReport();
        EXPECT_TRUE(*engine->showAlert);
        EXPECT_EQ(*engine->alertTitle, "Error");
        // Only the fixed words around the parentheses are checked; the reason inside depends on
        // the failure.
        EXPECT_TRUE(engine->alertMessage->starts_with("Failed to create zip archive ("))
            << *engine->alertMessage;
        EXPECT_TRUE(engine->alertMessage->ends_with(")."));
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(filesBelow(engine->userDir), broken); // no temporary archive left behind
    }
}

} // namespace
