#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <linux/fs.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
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

    // Imports while the process may write no file larger than 1 MiB (a larger write fails with
    // EFBIG instead of a signal).
    void importUnderFileLimit(const ImportOptions& what, std::string& result) {
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        result = engine->performImport(what);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, SIG_DFL);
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

// Started, the import copies on another thread and tells the same result on the main thread;
// a refused one is told at once, with nothing started.
TEST_F(DataImportTest, StartedImportTellsTheSameResultOnTheMainThread) {
    writeOut();
    std::optional<std::string> told;
    engine->startImport(options(false, false, DlcImportMode::none, true),
                        [&](std::string result) { told = std::move(result); });
    EXPECT_TRUE(*engine->isImporting);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!told && std::chrono::steady_clock::now() < end) {
        engine->mainQueue()->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(*told, "Successfully imported: prepared image.");
    EXPECT_FALSE(*engine->isImporting);
    EXPECT_EQ(readText(engine->outDir / "eboot.elf"), "eboot.elf");

    told.reset();
    engine->startImport({engine->appSupportDir, true, true, DlcImportMode::none, true},
                        [&](std::string result) { told = std::move(result); });
    ASSERT_TRUE(told.has_value()) << "a refusal is told at once";
    EXPECT_TRUE(told->starts_with("Import error: ")) << *told;
    EXPECT_FALSE(*engine->isImporting);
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

// A failure at the last group (the prepared image, whose folder is a file here) reports, reloads
// nothing and leaves the settings and saves of the earlier groups as they were.
TEST_F(DataImportTest, FailedCopyReportsAndReloadsNothing) {
    writeEverything();
    writeText(engine->configFile, R"({"fps_limit": 120})");
    writeText(engine->savesDir / "slot0/data.bin", "old save");
    fs::remove_all(engine->outDir);
    writeText(engine->outDir, "a file where the out folder belongs");
    const std::vector<std::string> before = filesBelow(data);
    const std::string result =
        engine->performImport(options(true, true, DlcImportMode::copy, true));
    EXPECT_TRUE(result.starts_with("Import error: ")) << result;
    EXPECT_GT(result.size(), std::string{"Import error: "}.size());
    EXPECT_EQ(filesBelow(data), before);
    EXPECT_EQ(readText(engine->configFile), R"({"fps_limit": 120})");
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "old save");
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps60);
    EXPECT_TRUE(*engine->vsync);
    EXPECT_EQ(*engine->dlcDirPath, engine->defaultDlcDir.string());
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

// A source whose save folder is a relative link: the saves it leads to are imported as a folder
// of their own. A link at an item's place that leads nowhere, or a relative link inside an item
// that leads out of it, refuses the import by name and keeps the old saves.
TEST_F(DataImportTest, LinkedSourceItemsAreCopiedOrRefused) {
    writeText(engine->savesDir / "1/CUSA00001/SAVE01/data.bin", "old save");
    const fs::path saves = temp.path() / "old_saves";
    writeText(saves / "1/CUSA00001/SAVE01/data.bin", "new save");
    fs::create_symlink("data.bin", saves / "1/CUSA00001/SAVE01/same");
    fs::create_directories(source / "user");
    fs::create_directory_symlink("../../old_saves", source / "user/savedata");
    EXPECT_EQ(engine->performImport(options(false, true, DlcImportMode::none, false)),
              "Successfully imported: saves & trophies.");
    EXPECT_FALSE(fs::is_symlink(engine->savesDir));
    EXPECT_EQ(readText(engine->savesDir / "1/CUSA00001/SAVE01/data.bin"), "new save");
    EXPECT_EQ(readText(engine->savesDir / "1/CUSA00001/SAVE01/same"), "new save");
    EXPECT_EQ(readText(saves / "1/CUSA00001/SAVE01/data.bin"), "new save");

    writeText(engine->savesDir / "1/CUSA00001/SAVE01/data.bin", "old save");
    const std::map<std::string, std::string> before = snapshot(engine->userDir);
    struct Case {
        const char* what;
        fs::path link;
        fs::path leads;
        const char* why;
    };
    const Case cases[] = {
        {"saves leading nowhere", source / "user/savedata", "../../gone", " is a link that leads nowhere"},
        {"trophies leading nowhere", source / "user/trophies.dat", "/gone/trophies.dat",
         " is a link that leads nowhere"},
        {"inner link out of the saves", saves / "1/CUSA00001/SAVE01/up", "../../../../old/user",
         " is a link that leads outside what is imported"},
        {"inner absolute link into the source", saves / "1/CUSA00001/SAVE01/abs",
         source / "user", " is a link that leads outside what is imported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(source);
        fs::create_directories(source / "user");
        fs::create_directory_symlink("../../old_saves", source / "user/savedata");
        fs::remove(c.link);
        fs::create_symlink(c.leads, c.link);
        const fs::path named = c.link.parent_path() == saves / "1/CUSA00001/SAVE01"
                                   ? fs::canonical(saves) / "1/CUSA00001/SAVE01" / c.link.filename()
                                   : c.link;
        EXPECT_EQ(engine->performImport(options(false, true, DlcImportMode::none, false)),
                  "Import error: " + named.string() + c.why);
        EXPECT_EQ(snapshot(engine->userDir), before);
        fs::remove(c.link);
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

    std::string refused;
    ASSERT_NO_FATAL_FAILURE(
        importUnderFileLimit(options(false, true, DlcImportMode::none, false), refused));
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
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ombrel4-")) << entry.path();
    }
}

// An import refused at its last item (a shader cache file larger than the process may write)
// leaves every item before it as it was: the settings, the saves and the trophies.
TEST_F(DataImportTest, RefusedAtTheLastItemLeavesEverythingAsItWas) {
    writeEverything();
    writeText(source / "user/shader/cache.bin", std::string(2 << 20, 'c'));
    writeText(engine->configFile, R"({"fps_limit": 120})");
    writeText(engine->iniFile, "vsync=0\n");
    writeText(engine->savesDir / "slot0/data.bin", "old save");
    writeText(engine->userDir / "trophies.dat", "old mask");
    const std::map<std::string, std::string> before = snapshot(data);

    std::string refused;
    ASSERT_NO_FATAL_FAILURE(
        importUnderFileLimit(options(true, true, DlcImportMode::none, false), refused));
    EXPECT_EQ(refused, "Import error: " + std::string{std::strerror(EFBIG)});
    EXPECT_EQ(snapshot(data), before);
}

// The settings files and the save folder that the user made links stay links through an import
// and the save after it: the copies replace what the links lead to, and the work of the import
// is gone from there too.
TEST_F(DataImportTest, LinkedDestinationsStayLinks) {
    writeEverything();
    const fs::path elsewhere = temp.path() / "elsewhere";
    writeText(elsewhere / "launcher.json", R"({"fps_limit": 120})");
    writeText(elsewhere / "ini/ombrel4.ini", "# mine\nvsync=1\n");
    writeText(elsewhere / "saves/slot9/data.bin", "old save");
    fs::remove(engine->configFile);
    fs::remove_all(engine->savesDir);
    fs::create_symlink(elsewhere / "launcher.json", engine->configFile);
    fs::create_symlink("../../elsewhere/ini/ombrel4.ini", engine->iniFile);
    fs::create_directory_symlink(elsewhere / "saves", engine->savesDir);
    EXPECT_EQ(engine->performImport(options(true, true, DlcImportMode::none, false)),
              "Successfully imported: settings, saves & trophies.");
    for (const fs::path& link : {engine->configFile, engine->iniFile, engine->savesDir}) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
    EXPECT_EQ(*engine->fpsLimit, FpsLimit::fps144);
    EXPECT_FALSE(*engine->vsync);
    EXPECT_EQ(nlohmann::json::parse(readText(elsewhere / "launcher.json"))["fps_limit"], 144);
    EXPECT_EQ(IniText::parse(readText(elsewhere / "ini/ombrel4.ini")).at("sharpness"), "0.5");
    EXPECT_EQ(readText(elsewhere / "saves/slot0/data.bin"), "save");
    EXPECT_FALSE(fs::exists(elsewhere / "saves/slot9"));
    EXPECT_EQ(filesBelow(elsewhere),
              (std::vector<std::string>{"ini", "ini/ombrel4.ini", "launcher.json", "saves",
                                        "saves/slot0", "saves/slot0/data.bin"}));
}

// Folders of an import that was killed: the copy beside a destination is removed, and a
// destination the swap had already taken away is put back.
// Folders of the user's that only look like ours stay.
TEST_F(DataImportTest, KilledImportsAreCleanedUpAtStart) {
    engine.reset();
    const auto work = [](const char* name, const char* unique) {
        return Common::FS::OwnItemPrefix(name, Common::FS::ImportMarker) + unique;
    };
    const fs::path elsewhere = temp.path() / "elsewhere";
    writeText(data / "user/savedata/slot0/data.bin", "kept save");
    writeText(data / "user" / work("savedata", "Ab12Cd") / "new/slot0/data.bin", "half a copy");
    writeText(data / "user" / work("trophies.dat", "Zz9Yy8") / "old", "the mask");
    writeText(data / "user" / work("trophies.dat", "Zz9Yy8") / "new", "the new mask");
    writeText(data / "out" / work("boot.bin", "000000") / "new", "half");
    writeText(elsewhere / "shader/cache.bin", "cache");
    writeText(elsewhere / work("shader", "q9W8e7") / "new/cache.bin", "half");
    fs::create_directory_symlink(elsewhere / "shader", data / "user/shader");
    const std::vector<std::string> users = {".savedata.import-backup/old/slot0/data.bin",
                                            "savedata.import-Ab12Cd/new/data.bin"};
    for (const std::string& name : users) {
        writeText(data / "user" / name, "the user's");
    }
    engine = make();
    EXPECT_EQ(readText(engine->savesDir / "slot0/data.bin"), "kept save");
    EXPECT_EQ(readText(engine->userDir / "trophies.dat"), "the mask");
    for (const std::string& name : users) {
        EXPECT_EQ(readText(data / "user" / name), "the user's") << name;
    }
    for (const fs::path& folder : {engine->userDir, engine->outDir, elsewhere}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".ombrel4-"))
                << entry.path();
        }
    }
    EXPECT_EQ(readText(elsewhere / "shader/cache.bin"), "cache");
}

// A child importing two sources in turn, killed at random points 20 times: at the next start
// every item is whole, the old one or one of the imported ones, and nothing of the import's work
// is left beside the items.
TEST_F(DataImportTest, KilledImportsLoseNothing) {
    engine.reset();
    const std::size_t big = std::size_t{1} << 20;
    const auto fill = [&](const fs::path& user, char letter) {
        writeText(user / "savedata/slot0/data.bin", std::string(8, letter));
        writeText(user / "savedata/slot1/big.bin", std::string(big, letter));
        writeText(user / "trophies.dat", std::string(16, letter));
    };
    fill(data / "user", 'o');
    const fs::path sources[] = {temp.path() / "a", temp.path() / "b"};
    fill(sources[0] / "user", 'a');
    fill(sources[1] / "user", 'b');
    std::mt19937 random{117};
    std::uniform_int_distribution<int> delay_us{0, 50000};
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto importer = make();
            const char byte = 1;
            (void)!write(started[1], &byte, 1);
            for (std::size_t n = 0;; ++n) {
                importer->performImport({sources[n % 2], false, true, DlcImportMode::none, false});
            }
        }
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        close(started[1]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        engine = make();
        const std::string save = readText(engine->savesDir / "slot0/data.bin");
        ASSERT_EQ(save.size(), 8u);
        EXPECT_EQ(save, std::string(8, save[0]));
        EXPECT_NE(std::string{"oab"}.find(save[0]), std::string::npos) << save;
        EXPECT_EQ(readText(engine->savesDir / "slot1/big.bin"), std::string(big, save[0]));
        const std::string mask = readText(engine->userDir / "trophies.dat");
        ASSERT_EQ(mask.size(), 16u);
        EXPECT_EQ(mask, std::string(16, mask[0]));
        for (const auto& entry : fs::directory_iterator(engine->userDir)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".ombrel4-"))
                << entry.path();
        }
        engine.reset();
    }
}

// Runs `work` in a child that stops once it has exchanged `swaps` pairs of names (watched through
// ptrace, so that the kill lands exactly between two swaps of an import) and kills it there;
// false when the child ended before. `synced` receives what the child flushed to disk before
// its first exchange.
bool killAfterSwaps(int swaps, const std::function<void()>& work,
                    std::vector<std::string>* synced = nullptr) {
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool entering = true;
    int seen = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 ||
            waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
            return false;
        }
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            continue;
        }
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (entering && seen == 0 && synced != nullptr && regs.orig_rax == SYS_fsync) {
            std::error_code ec;
            synced->push_back(fs::read_symlink("/proc/" + std::to_string(child) + "/fd/" +
                                                   std::to_string(regs.rdi),
                                               ec)
                                  .string());
        }
        if (!entering && regs.orig_rax == SYS_renameat2 && (regs.r8 & RENAME_EXCHANGE) != 0 &&
            static_cast<long long>(regs.rax) == 0 && ++seen == swaps) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return true;
        }
        entering = !entering;
    }
}

// An import killed between any two of its swaps is finished at the next start (every item the
// imported one, and the note says so); when a copy it would swap in is gone it is undone instead
// (every item as before). Nothing of its work is left either way.
TEST_F(DataImportTest, KilledBetweenSwapsIsFinishedOrUndone) {
    engine.reset();
    const auto fill = [&](const fs::path& user, char letter) {
        writeText(user / "savedata/slot0/data.bin", std::string(8, letter));
        writeText(user / "trophies.dat", std::string(16, letter));
        writeText(user / "trophy_texts.txt", std::string(4, letter));
        writeText(user / "trophy/t.png", std::string(4, letter));
        writeText(user / "shader/cache.bin", std::string(4, letter));
    };
    const auto letters = [&] {
        const fs::path user = data / "user";
        return std::string{readText(user / "savedata/slot0/data.bin")[0],
                           readText(user / "trophies.dat")[0],
                           readText(user / "trophy_texts.txt")[0],
                           readText(user / "trophy/t.png")[0],
                           readText(user / "shader/cache.bin")[0]};
    };
    const auto leftovers = [&] {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(data / "user")) {
            if (entry.path().filename().string().starts_with(".ombrel4-")) {
                left.push_back(entry.path().filename().string());
            }
        }
        return left;
    };
    fill(data / "user", 'o');
    fill(source / "user", 'n');
    const L10n texts{AppLanguage::en};
    for (const bool copyLost : {false, true}) {
        for (int swaps = 1; swaps < 5; ++swaps) {
            SCOPED_TRACE((copyLost ? "copy lost, kill after swap " : "kill after swap ") +
                         std::to_string(swaps));
            fill(data / "user", 'o');
            std::vector<std::string> synced;
            ASSERT_TRUE(killAfterSwaps(
                swaps,
                [&] { make()->performImport(options(false, true, DlcImportMode::none, false)); },
                &synced));
            // Every copy and its folders were on disk before the first swap.
            for (const char* copied : {"/new/slot0/data.bin", "/new/slot0", "/new", "/new/t.png"}) {
                EXPECT_TRUE(std::any_of(synced.begin(), synced.end(), [&](const std::string& p) {
                    return p.ends_with(copied) && p.find(".ombrel4-") != std::string::npos;
                })) << copied;
            }
            EXPECT_EQ(std::count_if(synced.begin(), synced.end(),
                                    [](const std::string& p) { return p.ends_with("/new"); }),
                      5)
                << ::testing::PrintToString(synced);
            EXPECT_NE(letters(), "ooooo");
            EXPECT_NE(letters(), "nnnnn");
            if (copyLost) {
                // The copy of the last item, not swapped in yet.
                for (const std::string& name : leftovers()) {
                    if (name.starts_with(".ombrel4-shader.")) {
                        fs::remove_all(data / "user" / name / "new");
                    }
                }
            }
            auto started = make();
            EXPECT_EQ(letters(), copyLost ? "ooooo" : "nnnnn");
            EXPECT_TRUE(*started->showAlert);
            EXPECT_EQ(*started->alertMessage, copyLost ? texts.importUndoneAtStart()
                                                       : texts.importFinishedAtStart());
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

// An import undone at the start whose put-back of an item fails keeps that item's work folder,
// which holds what the item held, and tells the user where it is; the other items are put back.
TEST_F(DataImportTest, PutBackThatFailsKeepsTheWorkFolderAndTellsWhere) {
    engine.reset();
    writeText(data / "user/savedata/slot0/data.bin", "mine");
    writeText(data / "user/trophies.dat", "my mask");
    writeText(source / "user/savedata/slot0/data.bin", "imported");
    writeText(source / "user/trophies.dat", "imported mask");
    ASSERT_TRUE(killAfterSwaps(
        1, [&] { make()->performImport(options(false, true, DlcImportMode::none, false)); }));
    const auto workOf = [&](const char* name) {
        const std::string prefix = Common::FS::OwnItemPrefix(name, Common::FS::ImportMarker);
        for (const auto& entry : fs::directory_iterator(data / "user")) {
            if (entry.path().filename().string().starts_with(prefix)) {
                return entry.path();
            }
        }
        return fs::path{};
    };
    const fs::path saves = workOf("savedata");
    const fs::path mask = workOf("trophies.dat");
    ASSERT_FALSE(saves.empty());
    ASSERT_FALSE(mask.empty());
    // The saves were swapped (their old state lies in their work folder); the mask's copy, not
    // swapped in yet, is gone, so the start undoes the import, and the saves' put-back fails.
    fs::remove_all(mask / "new");
    ASSERT_TRUE(fs::exists(saves / "new/slot0/data.bin"));
    fs::rename(saves / "new", saves / "moved");

    auto started = make();
    EXPECT_EQ(readText(data / "user/trophies.dat"), "my mask");
    EXPECT_FALSE(fs::exists(mask));
    EXPECT_EQ(readText(saves / "moved/slot0/data.bin"), "mine") << "the old saves were removed";
    EXPECT_TRUE(*started->showAlert);
    EXPECT_EQ(*started->alertMessage,
              L10n{AppLanguage::en}.importNotUndoneAtStart({fs::absolute(saves)}));
}

// An import refused at a swap after others went through (the destination of the prepared image
// in a folder where the importing user may add names but not replace another's) swaps those
// back: every item is as it was.
TEST_F(DataImportTest, RefusedAtASwapSwapsTheOthersBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs a file of another user to refuse the swap";
    }
    writeEverything();
    writeText(engine->savesDir / "slot0/data.bin", "old save");
    writeText(engine->userDir / "trophies.dat", "old mask");
    writeText(engine->outDir / "eboot.elf", "old image");
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    for (const fs::path& folder : {temp.path(), source, data}) {
        fs::permissions(folder, fs::perms(0755));
    }
    // The image folder lets anyone add names, but only the owner replace them.
    ASSERT_EQ(::lchown(engine->outDir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(engine->outDir.c_str(), 01777), 0);
    ASSERT_EQ(::lchown((engine->outDir / "eboot.elf").c_str(), 0, 0), 0);
    const std::map<std::string, std::string> before = snapshot(data);

    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        const std::string text =
            engine->performImport(options(true, true, DlcImportMode::none, true));
        (void)!write(result[1], text.data(), text.size());
        _exit(0);
    }
    close(result[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(result[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "Import error: " + std::string{std::strerror(EPERM)});
    EXPECT_EQ(snapshot(data), before);
}

// The work folder of a killed import whose copy holds a folder without write permission (kept
// from the source) is removed whole at the next start, also by a user other than root.
TEST_F(DataImportTest, LeftoverWithAReadOnlyFolderIsRemoved) {
    engine.reset();
    const fs::path work = data / "user" /
                          (Common::FS::OwnItemPrefix("savedata", Common::FS::ImportMarker) + "Ab12Cd");
    writeText(work / "new/slot0/locked/data.bin", "half a copy");
    fs::permissions(work / "new/slot0/locked", fs::perms(0555));
    fs::permissions(work / "new/slot0", fs::perms(0555));
    if (geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::lchown(temp.path().c_str(), 65534, 65534), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            make();
            _exit(fs::exists(work) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        make();
    }
    EXPECT_FALSE(fs::exists(work));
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
