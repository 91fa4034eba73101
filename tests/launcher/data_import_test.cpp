#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "launcher/engine/data_import.h"
#include "launcher/engine/ini_text.h"
#include "tests/launcher/engine_fixture.h"
#include "tests/support/param_sfo.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

TestSupport::SfoEntry text(const std::string& key, std::string value) {
    value.push_back('\0');
    return {key, 0x0204, {value.begin(), value.end()}};
}

// An add-on's parameter file for the title.
std::string paramSfo(const std::string& titleId) {
    const auto bytes = TestSupport::ParamSfo(
        {text("CATEGORY", "ac"), text("CONTENT_ID", "EP0000-" + titleId + "_00-DLCADDON00000000"),
         text("TITLE_ID", titleId)});
    return {bytes.begin(), bytes.end()};
}

class DataImportTest : public EngineTest {
protected:
    fs::path source = temp.path() / "old";
    std::unique_ptr<LauncherEngine> engine;

    void SetUp() override {
        EngineTest::SetUp();
        engine = make();
    }

    void writeOut() {
        for (const char* name : {"boot-linked.bin", "eboot.elf", "prepared.json"}) {
            writeText(source / "out" / name, name);
        }
    }

    // Every settings, saves and image item, and one add-on.
    void writeEverything() {
        writeText(source / "user/launcher.json",
                  R"({"language": "zh-Hant", "fps_limit": 144, "dlc_dir": "/elsewhere"})");
        writeText(source / "user/ombrel4.ini", "vsync=0\nsharpness=0.5\n");
        writeText(source / "user/gamepad_mapping.txt", "mapping");
        writeText(source / "user/savedata/slot0/data.bin", "save");
        writeText(source / "user/trophies.dat", "t");
        writeText(source / "user/trophy/t.png", "t");
        writeText(source / "user/dlc/addon/sce_sys/param.sfo", paramSfo("CUSA00000"));
        writeOut();
    }

    ImportOptions options(bool config, bool saves, DlcImportMode mode, bool image) const {
        return {source, config, saves, mode, image};
    }
};

TEST_F(DataImportTest, InspectsWhatTheSourceHolds) {
    EXPECT_FALSE(inspectImportSource(source).hasAnything());

    writeOut();
    ImportInspection seen = inspectImportSource(source);
    EXPECT_TRUE(seen.hasOut);
    EXPECT_FALSE(seen.hasConfig || seen.hasSaves || seen.hasDlc);

    fs::create_directories(source / "user/savedata");
    EXPECT_FALSE(inspectImportSource(source).hasSaves);
    writeText(source / "user/savedata/.hidden", "");
    EXPECT_TRUE(inspectImportSource(source).hasSaves);

    writeText(source / "user/dlc/mine/sce_sys/param.sfo", paramSfo("CUSA00000"));
    writeText(source / "user/dlc/theirs/sce_sys/param.sfo", paramSfo("CUSA99999"));
    writeText(source / "user/gamepad_mapping.txt", "");
    seen = engine->inspectImportSource(source);
    EXPECT_TRUE(seen.hasDlc);
    EXPECT_EQ(seen.dlcCount, 1);
    EXPECT_TRUE(seen.hasConfig);

    fs::remove(source / "out/eboot.elf");
    EXPECT_FALSE(inspectImportSource(source).hasOut);
}

TEST_F(DataImportTest, ImageOnlyImport) {
    writeOut();
    EXPECT_EQ(engine->performImport(options(false, false, DlcImportMode::none, true)),
              "Successfully imported: prepared image.");
    EXPECT_EQ(readText(engine->outDir / "eboot.elf"), "eboot.elf");
    EXPECT_EQ(engine->performImport(options(false, false, DlcImportMode::none, false)),
              "No matching items were found to import.");
}

TEST_F(DataImportTest, EveryGroupByReferenceKeepsTheLanguage) {
    writeEverything();
    writeText(engine->savesDir / "stale.bin", "old");
    EXPECT_EQ(engine->performImport(options(true, true, DlcImportMode::reference, true)),
              "Successfully imported: settings, saves & trophies, DLC path, prepared image.");
    EXPECT_EQ(*engine->language, AppLanguage::en);
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps144);
    // From the imported settings file, which the language in the imported launcher.json must
    // not overwrite before it is read back.
    EXPECT_FALSE(*engine->vsync);
    EXPECT_TRUE(*engine->hasCustomPadMapping);
    EXPECT_EQ(*engine->dlcDirPath, (source / "user/dlc").string());
    EXPECT_EQ(engine->dlcRecords->size(), 1u);
    EXPECT_TRUE(fs::exists(source / "user/dlc/addon/sce_sys/param.sfo"));
    EXPECT_FALSE(fs::exists(engine->savesDir / "stale.bin"));
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "save");

    const auto saved = nlohmann::json::parse(readText(engine->configFile));
    EXPECT_EQ(saved["dlc_dir"], (source / "user/dlc").string());
    EXPECT_EQ(saved["language"], "en");
    EXPECT_EQ(IniText::parse(readText(engine->iniFile)).at("sharpness"), "0.5");
}

TEST_F(DataImportTest, CopyModeReplacesTheDefaultAddOnFolder) {
    writeEverything();
    writeText(engine->defaultDlcDir / "old/sce_sys/param.sfo", paramSfo("CUSA00000"));
    engine->language = AppLanguage::zhHant;
    EXPECT_EQ(engine->performImport(options(true, false, DlcImportMode::copy, false)),
              "已成功匯入：啟動器設定, DLC（已複製）。");
    EXPECT_EQ(filesBelow(engine->defaultDlcDir),
              (std::vector<std::string>{"addon", "addon/sce_sys", "addon/sce_sys/param.sfo"}));
    EXPECT_EQ(*engine->dlcDirPath, engine->defaultDlcDir.string());
    EXPECT_EQ(nlohmann::json::parse(readText(engine->configFile))["dlc_dir"],
              engine->defaultDlcDir.string());
    EXPECT_EQ(*engine->language, AppLanguage::zhHant);
}

TEST_F(DataImportTest, FailedCopyReportsAndReloadsNothing) {
    writeEverything();
    fs::remove_all(engine->outDir);
    writeText(engine->outDir, "a file where the out folder belongs");
    const std::string result =
        engine->performImport(options(true, true, DlcImportMode::none, true));
    EXPECT_TRUE(result.starts_with("Import error: ")) << result;
    EXPECT_GT(result.size(), std::string{"Import error: "}.size());
    // The settings were copied before the failure but not loaded.
    EXPECT_TRUE(fs::exists(engine->userDir / "launcher.json"));
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps60);
    EXPECT_TRUE(*engine->vsync);
}

TEST_F(DataImportTest, SourcesThatWouldDeleteThemselvesAreRefused) {
    writeText(engine->savesDir / "slot0/data.bin", "save");
    writeText(engine->configFile, R"({"fps_limit": 144})");
    const std::vector<std::string> before = filesBelow(data);

    // The launcher's own data folder.
    source = data;
    std::string result = engine->performImport(options(true, true, DlcImportMode::copy, true));
    EXPECT_TRUE(result.starts_with("Import error: ")) << result;
    // A source whose save folder is a link to the launcher's own.
    source = temp.path() / "linked";
    fs::create_directories(source / "user");
    fs::create_directory_symlink(engine->savesDir, source / "user/savedata");
    result = engine->performImport(options(true, true, DlcImportMode::none, true));
    EXPECT_TRUE(result.starts_with("Import error: ")) << result;
    // A source inside the folder the import would replace.
    source = engine->defaultDlcDir / "backup";
    writeText(source / "user/dlc/addon/sce_sys/param.sfo", paramSfo("CUSA00000"));
    const std::vector<std::string> withBackup = filesBelow(data);
    result = engine->performImport(options(false, false, DlcImportMode::copy, false));
    EXPECT_TRUE(result.starts_with("Import error: ")) << result;
    EXPECT_EQ(filesBelow(data), withBackup);
    fs::remove_all(engine->defaultDlcDir / "backup");

    EXPECT_EQ(filesBelow(data), before);
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "save");
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps60);
}

// A FIFO or a device among the items ends the import before anything is replaced; the same
// import with a regular file goes through.
TEST_F(DataImportTest, SpecialFilesAreRefusedBeforeAnythingIsReplaced) {
    for (const char* item : {"user/launcher.json", "user/savedata/slot1/data.bin"}) {
        writeText(engine->configFile, R"({"fps_limit": 144})");
        writeText(engine->savesDir / "slot0/data.bin", "save");
        fs::remove_all(source);
        writeEverything();
        const fs::path special = source / item;
        fs::remove(special);
        fs::create_directories(special.parent_path());
        ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
        const std::vector<std::string> before = filesBelow(data);
        EXPECT_EQ(engine->performImport(options(true, true, DlcImportMode::none, false)),
                  "Import error: " + special.string() + " is not a regular file");
        EXPECT_EQ(filesBelow(data), before) << item;
        EXPECT_EQ(readText(engine->configFile), R"({"fps_limit": 144})") << item;

        fs::remove(special);
        writeText(special, "{}");
        EXPECT_EQ(engine->performImport(options(true, true, DlcImportMode::none, false)),
                  "Successfully imported: settings, saves & trophies.")
            << item;
    }
}

TEST_F(DataImportTest, LinksAreCopiedAsLinks) {
    const fs::path outside = temp.path() / "outside";
    writeText(outside / "big.bin", "not to be copied");
    writeText(source / "user/savedata/slot0/data.bin", "save");
    fs::create_directory_symlink(outside, source / "user/savedata/link");
    EXPECT_EQ(engine->performImport(options(false, true, DlcImportMode::none, false)),
              "Successfully imported: saves & trophies.");
    EXPECT_TRUE(fs::is_symlink(engine->savesDir / "link"));
    EXPECT_EQ(fs::read_symlink(engine->savesDir / "link"), outside);
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "save");
}

TEST(CopyReplacing, ReplacesOrSkips) {
    TestSupport::TempDir temp{"copy_replacing"};
    const fs::path from = temp.path() / "from";
    const fs::path to = temp.path() / "deep/to";
    copyReplacing(from, to); // nothing at the source
    EXPECT_FALSE(fs::exists(temp.path() / "deep"));
    writeText(from / "a", "new");
    writeText(to / "old", "old");
    copyReplacing(from, to);
    EXPECT_EQ(readText(to / "a"), "new");
    EXPECT_FALSE(fs::exists(to / "old"));
    writeText(temp.path() / "file", "x");
    EXPECT_THROW(copyReplacing(from, temp.path() / "file/below"), fs::filesystem_error);
}

} // namespace
