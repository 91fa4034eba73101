/*
 * Tests the table of user directories and the path helpers around it. One group builds a fresh
 * table under a chosen working directory or environment variable and inspects the folders that
 * this creates on disk. Another uses the table shared by the whole process, so it must put back
 * what it changes. The rest check path length limits, recursive directory size and the
 * depth-limited search for a game folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "common/path_util.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::PathType;

class PathUtilTest : public testing::Test {
protected:
    TestSupport::TempDir temp{"velmora-paths"};

    void SetUp() override {
        dir = temp.path();
    }
    // Creates the two files that make a folder count as a game. FindGameByID is expected to pass
    // over a folder that has the right name but lacks them.
    void MakeGame(const fs::path& folder) const {
        fs::create_directories(folder / "sce_sys");
        std::ofstream{folder / "sce_sys" / "param.sfo"} << "x";
        std::ofstream{folder / "eboot.bin"} << "x";
    }

    fs::path dir;
};

// Builds the table with the working directory and VELMORA_GPU_USER_DIR set for the call.
Common::FS::UserPaths BuildIn(const fs::path& cwd, const char* user_dir) {
    const fs::path saved = fs::current_path();
    const char* old = std::getenv("VELMORA_GPU_USER_DIR");
    // Copied because the setenv or unsetenv below may invalidate the pointer from getenv. After
    // that, old serves just to tell whether the variable was set.
    const std::string old_value = old ? old : "";
    if (user_dir) {
        setenv("VELMORA_GPU_USER_DIR", user_dir, 1);
    } else {
        unsetenv("VELMORA_GPU_USER_DIR");
    }
    // The working directory and the environment belong to the whole process, so both are set
    // before the build and put back after it. With no variable set, the tree goes to "user" under
    // this directory.
    fs::current_path(cwd);
    auto paths = Common::FS::Detail::BuildUserPaths();
    fs::current_path(saved);
    if (old) {
        setenv("VELMORA_GPU_USER_DIR", old_value.c_str(), 1);
    } else {
        unsetenv("VELMORA_GPU_USER_DIR");
    }
    return paths;
}

TEST_F(PathUtilTest, UserTreeUnderWorkingDirectory) {
    const auto paths = BuildIn(dir, nullptr);
    const fs::path root = dir / "user";
    // The table has 19 entries, which is why the cast of 19 in a later test names none of them.
    EXPECT_EQ(paths.size(), 19u);
    EXPECT_EQ(paths.at(PathType::UserDir), root);
    const std::pair<PathType, const char*> expected[] = {
        {PathType::LogDir, "log"},        {PathType::TempDataDir, "temp"},
        {PathType::UserDataDir, "data"},  {PathType::GameDataDir, "game_data"},
        {PathType::CacheDir, "cache"},    {PathType::CustomModulesDir, "custom_modules"},
    };
    for (const auto& [type, name] : expected) {
        EXPECT_EQ(paths.at(type), root / name);
    }
    // Building the table also creates the directories, not just their names.
    for (const auto& [type, path] : paths) {
        EXPECT_TRUE(fs::is_directory(path)) << path;
    }
    std::ifstream notice{root / "custom_trophy" / "Notice.txt", std::ios::binary};
    const std::string text{std::istreambuf_iterator<char>{notice}, {}};
    // The length and the ending pin the notice byte for byte. The last 12 characters are two
    // newlines and "trophy.mp3", so no newline follows the name. The folder is written with a
    // backslash on every platform.
    EXPECT_EQ(text.size(), 615u);
    EXPECT_EQ(text, Common::FS::Detail::kTrophyNotice);
    EXPECT_NE(text.find("('user\\custom_trophy')"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 12), "\n\ntrophy.mp3");
}

TEST_F(PathUtilTest, UserTreeFromEnvironmentCreatesMissingParents) {
    // Neither "deep" nor "root" exists yet, so the build has to create the parents as well.
    const fs::path root = dir / "deep" / "root";
    const auto paths = BuildIn(fs::temp_directory_path(), root.c_str());
    EXPECT_EQ(paths.at(PathType::UserDir), root);
    EXPECT_TRUE(fs::is_directory(root / "shader"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "user" / "custom_trophy" / "x"));
}

TEST_F(PathUtilTest, ProcessTableBuiltAtLoad) {
    EXPECT_TRUE(fs::is_directory(Common::FS::GetUserPath(PathType::CacheDir)));
    EXPECT_EQ(Common::FS::GetUserPath(PathType::CacheDir).filename(), "cache");
    EXPECT_EQ(Common::FS::GetUserPathString(PathType::LogDir),
              Common::FS::GetUserPath(PathType::LogDir).string());
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<PathType>(19)), std::out_of_range);

    // This entry belongs to the process-wide table, so it is saved here and restored on the last
    // line for the tests that follow.
    const fs::path old = Common::FS::GetUserPath(PathType::FontsDir);
    testing::internal::CaptureStderr();
    // A path that is not a directory is logged and refused, and the old entry stays in place.
    Common::FS::SetUserPath(PathType::FontsDir, dir / "missing");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Filesystem object at new_path=" + (dir / "missing").string() +
                  " is not a directory"),
              std::string::npos);
    EXPECT_EQ(Common::FS::GetUserPath(PathType::FontsDir), old);
    Common::FS::SetUserPath(PathType::FontsDir, dir);
    EXPECT_EQ(Common::FS::GetUserPath(PathType::FontsDir), dir);
    Common::FS::SetUserPath(PathType::FontsDir, old);
}

TEST(PathUtil, ValidatePathLengthLimit) {
    testing::internal::CaptureStderr();
    // 1023 characters is the longest accepted path; 1024 is refused, and so is an empty one.
    EXPECT_TRUE(Common::FS::ValidatePath(std::string(1023, 'a')));
    EXPECT_FALSE(Common::FS::ValidatePath(std::string(1024, 'a')));
    EXPECT_FALSE(Common::FS::ValidatePath(""));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Input path is too long, path=aaaa"), std::string::npos);
    EXPECT_NE(log.find("Input path is empty, path=\n"), std::string::npos);
}

TEST_F(PathUtilTest, DirectorySize) {
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "nothing"), 0u);
    fs::create_directories(dir / "a" / "b");
    std::ofstream{dir / "a" / "one"} << "12345";
    std::ofstream{dir / "a" / "b" / "two"} << "123";
    // File sizes are summed through nested folders, 5 + 3 = 8, and the folders themselves add
    // nothing. A missing directory counts as 0.
    EXPECT_EQ(Common::FS::GetDirectorySize(dir), 8u);
}

TEST_F(PathUtilTest, FindGameByID) {
    MakeGame(dir / "lib" / "CUSA00001");
    MakeGame(dir / "zars" / "CUSA00002.zar");
    MakeGame(dir / "CUSA00003");
    fs::create_directories(dir / "lib" / "CUSA00004"); // not a game folder
    struct Case {
        fs::path base;
        const char* id;
        int depth;
        std::optional<fs::path> expected;
    };
    // Depth is the number of folder levels below the base that may be entered. At 0 the base
    // itself and its direct children are still checked, so CUSA00003 is found, while CUSA00001
    // inside "lib" needs 1. At -1 even a direct child is missed. An id also matches a folder named
    // with ".zar" after it, and the full name is returned. A missing base gives no result rather
    // than an error.
    const Case cases[] = {
        {dir, "CUSA00001", 1, dir / "lib" / "CUSA00001"},
        {dir, "CUSA00001", 0, std::nullopt},
        {dir / "lib" / "CUSA00001", "CUSA00001", 0, dir / "lib" / "CUSA00001"},
        {dir, "CUSA00002", 2, dir / "zars" / "CUSA00002.zar"},
        {dir, "CUSA00003", 0, dir / "CUSA00003"},
        {dir, "CUSA00003", -1, std::nullopt},
        {dir, "CUSA00004", 3, std::nullopt},
        {dir / "absent", "CUSA00001", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::FS::FindGameByID(c.base, c.id, c.depth), c.expected)
            << c.base << " " << c.id << " " << c.depth;
    }
}

} // namespace
