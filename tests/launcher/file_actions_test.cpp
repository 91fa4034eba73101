/*
 * Checks the engine's actions on folders and files: choosing the add-on and game folders,
 * resetting the pad mapping, clearing the prepared image and opening logs and folders. The fixture
 * replaces the engine's folder chooser and opener with recorders, so a test sets `answer`, calls
 * an action and compares the recorded calls, the engine's properties and the files on disk. One
 * test keeps the default opener and puts a script named xdg-open first on PATH instead. The last
 * one checks which texts isWebLink() accepts.
 */
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/launcher/engine_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// Records what the engine asks of the interface; the chooser answers with `answer`.
class FileActionsTest : public EngineTest {
protected:
    std::unique_ptr<LauncherEngine> engine;
    std::vector<fs::path> opened;
    std::string chooserTitle;
    // Empty when the engine offers no folder to start from.
    std::optional<fs::path> chooserStart;
    // Empty stands for a chooser closed without a choice.
    std::optional<fs::path> answer;

    void SetUp() override {
        EngineTest::SetUp();
        engine = make();
        engine->opener = [this](const fs::path& path) {
            opened.push_back(path);
        };
        engine->folderChooser = [this](const std::string& title,
                                       const std::optional<fs::path>& start, auto done) {
            // Calls `done` before returning, so tests can check the outcome right after the browse
            // call. `answer` is read at that moment and may change between calls.
            chooserTitle = title;
            chooserStart = start;
            done(answer);
        };
    }

    std::string savedKey(const char* key) {
        // Reads the file on disk, not the engine's memory, and so proves that the setting was
        // saved. A missing file or key makes the parse or the conversion to a string throw, which
        // fails the test.
        return nlohmann::json::parse(readText(engine->configFile))[key];
    }
};

TEST_F(FileActionsTest, DlcChooserStoresTheFolderHoldingTheAddOns) {
    const auto sfo = TestSupport::ParamSfo({});
    const fs::path addons = temp.path() / "addons";
    writeText(addons / "one/sce_sys/param.sfo", std::string{sfo.begin(), sfo.end()});

    answer = addons / "one"; // an add-on itself: its parent is stored
    engine->browseDlcFolder();
    EXPECT_EQ(chooserTitle, "Choose Folder…");
    // Nothing has been chosen so far, so the chooser starts at the default folder; the next call
    // starts at the stored one.
    EXPECT_EQ(chooserStart, engine->defaultDlcDir);
    EXPECT_EQ(*engine->dlcDirPath, addons.string());
    EXPECT_EQ(savedKey("dlc_dir"), addons.string());
    // The add-on is found from the stored parent, so the list was read anew as part of the choice.
    EXPECT_EQ(engine->dlcRecords->size(), 1u);

    // Holds no add-on and is not one itself, so it is stored as chosen, not replaced by its
    // parent.
    const fs::path other = temp.path() / "other";
    fs::create_directories(other);
    answer = other;
    engine->browseDlcFolder();
    EXPECT_EQ(chooserStart, addons);
    EXPECT_EQ(*engine->dlcDirPath, other.string());

    // Cancelling must leave the stored folder alone.
    answer.reset();
    engine->browseDlcFolder();
    EXPECT_EQ(*engine->dlcDirPath, other.string());
}

TEST_F(FileActionsTest, GameChooserStoresAndSaves) {
    // Set after the engine was made, so the title must follow the current language.
    engine->language = AppLanguage::zhHans;
    engine->gamePath = "";
    answer.reset();
    engine->browseGameFolder();
    EXPECT_EQ(chooserTitle, "游戏文件夹");
    EXPECT_FALSE(chooserStart.has_value());
    EXPECT_EQ(*engine->gamePath, "");

    const fs::path game = temp.path() / "game";
    // With eboot.bin present the state becomes needsPrepare, as nothing has been prepared from it
    // yet.
    writeText(game / "eboot.bin", "boot");
    answer = game;
    engine->browseGameFolder();
    EXPECT_EQ(*engine->gamePath, game.string());
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
    EXPECT_EQ(savedKey("game"), game.string());
}

TEST_F(FileActionsTest, PadMappingResetKeepsTheLastMappingAsBackup) {
    const fs::path backup = engine->userDir / "gamepad_mapping.txt.bak";
    writeText(backup, "older");
    engine->resetCustomPadMapping(); // no mapping: the backup stays
    EXPECT_EQ(readText(backup), "older");

    writeText(engine->mappingFile, "custom");
    // The file was written behind the engine's back, so the flag is set by hand.
    engine->hasCustomPadMapping = true;
    engine->resetCustomPadMapping();
    EXPECT_FALSE(fs::exists(engine->mappingFile));
    // Only one backup is kept: "older" is gone.
    EXPECT_EQ(readText(backup), "custom");
    EXPECT_FALSE(*engine->hasCustomPadMapping);
}

TEST_F(FileActionsTest, ClearingThePreparedImageKeepsTheRewriteTable) {
    // Must cope with having nothing to delete. No game folder is set up yet, hence missingEboot.
    engine->clearPreparedImageCache(); // empty out folder
    EXPECT_EQ(*engine->imageState, ImageState::missingEboot);

    const fs::path game = temp.path() / "game";
    writeText(game / "eboot.bin", "boot");
    engine->gamePath = game.string();
    // Seven of these nine files must go; the rewrite table and analysis.json must survive.
    for (const char* name :
         {"prepared.json", "boot.bin", "boot-libc.bin", "boot-linked.bin", "eboot.elf",
          "content.bin", "patches.bin", "isa-rewrite.bin", "analysis.json"}) {
        writeText(engine->outDir / name, "x");
    }
    engine->clearPreparedImageCache();
    EXPECT_EQ(filesBelow(engine->outDir),
              (std::vector<std::string>{"analysis.json", "isa-rewrite.bin"}));
    EXPECT_EQ(*engine->imageState, ImageState::needsPrepare);
}

TEST_F(FileActionsTest, OpensLogsOrSaysTheyAreMissing) {
    engine->language = AppLanguage::zhHant;
    engine->openRunLog();
    EXPECT_TRUE(*engine->showAlert);
    EXPECT_EQ(*engine->alertTitle, "找不到日誌");
    EXPECT_EQ(*engine->alertMessage, L10n{AppLanguage::zhHant}.alertNoRunLog());
    engine->language = AppLanguage::en;
    engine->openAudioLog();
    EXPECT_EQ(*engine->alertTitle, "Log Not Found");
    EXPECT_EQ(*engine->alertMessage,
              "No audio log exists yet. Enable Tracer and start the game first.");
    // A missing log raises the alert and must not reach the opener as well.
    EXPECT_TRUE(opened.empty());

    // Still true from the calls above, so it has to be lowered to show that opening an existing
    // log raises no alert.
    engine->showAlert = false;
    writeText(engine->runLogFile, "log");
    engine->openRunLog();
    EXPECT_FALSE(*engine->showAlert);
    EXPECT_EQ(opened, std::vector<fs::path>{engine->runLogFile});
}

TEST_F(FileActionsTest, OpenedFoldersAreMadeFirst) {
    // Removed first, so that its presence afterwards can only come from the open call.
    fs::remove_all(engine->savesDir);
    engine->openSavesFolder();
    EXPECT_TRUE(fs::is_directory(engine->savesDir));
    // Two levels are missing here, so the parent has to be made too.
    engine->dlcDirPath = (temp.path() / "new/dlc").string();
    engine->openDlcFolder();
    EXPECT_TRUE(fs::is_directory(temp.path() / "new/dlc"));
    // An empty path falls back to the default add-on folder, the third path expected below.
    engine->dlcDirPath = "";
    engine->openDlcFolder();
    engine->openCapturesFolder();
    engine->openAppDataFolder();
    EXPECT_EQ(opened, (std::vector<fs::path>{engine->savesDir, temp.path() / "new/dlc",
                                             engine->defaultDlcDir, engine->capturesDir,
                                             engine->appSupportDir}));
}

// The default opener starts xdg-open (found on PATH) with the absolute path as its only argument.
TEST_F(EngineTest, DefaultOpenerStartsXdgOpenDirectly) {
    const fs::path bin = temp.path() / "bin";
    const fs::path record = temp.path() / "args";
    // The script writes to a ".part" file and then renames it, so the loop below cannot see
    // `record` half written.
    writeText(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                    record.string() + ".part\nmv " + record.string() + ".part " +
                                    record.string() + "\n");
    // writeText() makes a file without execute permission, and a PATH search would pass over it.
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const std::string path = getenv("PATH");
    // Put in front, so the script wins over an installed xdg-open while sh and mv are still found.
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const fs::path cwd = fs::current_path();
    // The add-on path below is relative, so this decides where its folder is made and what the
    // absolute path must be.
    fs::current_path(temp.path());

    auto engine = make();
    // The leading dash would read as an option if passed on unchanged, and a shell would split the
    // name at the blank and the semicolon. One recorded line with the full path shows that neither
    // happened.
    engine->dlcDirPath = "-dlc folder; rm x";
    engine->openDlcFolder();
    // The script runs in a process of its own, so its record is awaited for at most 500 x 10 ms,
    // about 5 seconds. After that readText() yields "" and the comparison fails instead of
    // hanging.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Working folder and PATH belong to the whole process, so both are restored before the check
    // for the sake of later tests.
    fs::current_path(cwd);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(readText(record), (temp.path() / "-dlc folder; rm x").string() + "\n");
}

TEST(WebLink, OnlyHttpAndHttpsLinksWithoutBlanks) {
    // A link needs its scheme at the very start and something after "://". A blank or line feed
    // rules it out anywhere, even as the last character.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/cheats", true},
        {"http://example.org", true},
        {"", false},
        {"https://", false},
        {"ftp://example.org", false},
        {"file:///etc/passwd", false},
        {"-https://example.org", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n", false},
        {"/usr/share/doc", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isWebLink(text), expected) << text;
    }
}

} // namespace
