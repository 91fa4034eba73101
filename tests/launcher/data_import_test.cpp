#include <csignal>
#include <cstdio>
#include <map>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Every item below the folder: its type and bytes (links by their targets).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            items[name] = "link " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            items[name] = "folder";
        } else {
            items[name] = "file " + readText(entry.path());
        }
    }
    return items;
}

// A sparse file: `size` bytes, of which only `data` at `at` is written.
void writeSparse(const fs::path& path, std::size_t size, std::size_t at, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(size)), 0);
    ASSERT_EQ(std::fseek(file, static_cast<long>(at), SEEK_SET), 0);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
}

// An import whose copy fails half-way (here on a file larger than the process may write) leaves
// the destination byte for byte as it was, with no folder of its own left beside it; the same
// import then goes through, and a sparse file keeps its holes.
TEST_F(DataImportTest, RefusedHalfWayLeavesTheDestinationAsItWas) {
    writeText(engine->savesDir / "1/CUSA00001/SAVE01/data.bin", "old save");
    writeSparse(engine->savesDir / "1/CUSA00001.memory/memory.dat", 1 << 20, 4096, "old memory");
    fs::create_directory_symlink("/elsewhere", engine->savesDir / "link");
    writeText(engine->userDir / "trophies.dat", "old mask");
    writeText(source / "user/savedata/1/CUSA00001/SAVE01/data.bin", "new save");
    writeText(source / "user/savedata/1/CUSA00001/SAVE02/big.bin", std::string(3 << 20, 'b'));
    writeSparse(source / "user/savedata/1/CUSA00001.memory/memory.dat", 64 << 20, 32 << 20,
                "new memory");
    writeText(source / "user/trophies.dat", "new mask");
    const std::map<std::string, std::string> before = snapshot(engine->userDir);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string refused = engine->performImport(options(false, true, DlcImportMode::none, false));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(refused.starts_with("Import error: ")) << refused;
    EXPECT_EQ(snapshot(engine->userDir), before);

    EXPECT_EQ(engine->performImport(options(false, true, DlcImportMode::none, false)),
              "Successfully imported: saves & trophies.");
    EXPECT_EQ(readText(engine->savesDir / "1/CUSA00001/SAVE01/data.bin"), "new save");
    EXPECT_FALSE(fs::exists(engine->savesDir / "link"));
    EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "new mask");
    const fs::path memory = engine->savesDir / "1/CUSA00001.memory/memory.dat";
    const std::string bytes = readText(memory);
    EXPECT_EQ(bytes.size(), std::size_t{64} << 20);
    EXPECT_EQ(bytes.substr(32 << 20, 10), "new memory");
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::size_t{32} << 20);
    struct stat st {};
    ASSERT_EQ(::stat(memory.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes are kept";
    for (const auto& entry : fs::directory_iterator(engine->userDir)) {
        EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos)
            << entry.path();
    }
}

// Folders of an import that was killed: the copy beside a destination is removed, and a
// destination the swap had already taken away is put back.
TEST_F(DataImportTest, KilledImportsAreCleanedUpAtStart) {
    engine.reset();
    writeText(data / "user/savedata/slot0/data.bin", "kept save");
    writeText(data / "user/.savedata.import-Ab12Cd/new/slot0/data.bin", "half a copy");
    writeText(data / "user/.trophies.dat.import-Zz9Yy8/old", "the mask");
    writeText(data / "user/.trophies.dat.import-Zz9Yy8/new", "the new mask");
    writeText(data / "out/.boot.bin.import-000000/new", "half");
    engine = make();
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "kept save");
    EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "the mask");
    for (const fs::path& folder : {engine->userDir, engine->outDir}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos)
                << entry.path();
        }
    }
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
