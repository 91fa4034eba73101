#include <sys/wait.h>
#include <unistd.h>

#include "launcher/engine/data_folder_lock.h"
#include "tests/launcher/engine_fixture.h"

namespace {

using namespace Launcher;
using namespace LauncherTest;

// The state a separate process finds the folder in: flock is per open file, so only another
// process shows what a second launcher meets.
DataFolderLock::State stateInAnotherProcess(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        const DataFolderLock lock{folder};
        ::_exit(static_cast<int>(lock.state()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<DataFolderLock::State>(WEXITSTATUS(status));
}

TEST_F(EngineTest, OneLauncherPerDataFolder) {
    const fs::path folder = data / "new";
    {
        const DataFolderLock first{folder};
        EXPECT_EQ(first.state(), DataFolderLock::State::held);
        EXPECT_TRUE(fs::exists(folder / DataFolderLock::file_name));
        EXPECT_EQ(stateInAnotherProcess(folder), DataFolderLock::State::busy);
        // Another data folder is free.
        EXPECT_EQ(stateInAnotherProcess(data / "other"), DataFolderLock::State::held);
    }
    // Released with its holder.
    EXPECT_EQ(stateInAnotherProcess(folder), DataFolderLock::State::held);

    // A folder that cannot hold the lock file is no reason to refuse.
    testing::internal::CaptureStderr();
    writeText(temp.path() / "plain", "");
    const DataFolderLock inFile{temp.path() / "plain"};
    EXPECT_EQ(inFile.state(), DataFolderLock::State::unlocked);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(EngineTest, BusyDataFolderTextInTheStoredLanguage) {
    make()->language = AppLanguage::zhHant;
    EXPECT_EQ(LauncherEngine::dataFolderBusyText(data),
              "另一個 Ombrel 4 啟動器正在使用此資料夾，請先將其關閉。\n" + data.string());
    EXPECT_EQ(LauncherEngine::dataFolderBusyText(temp.path() / "fresh"),
              "Another Ombrel 4 launcher is already using this data folder. Close it first.\n" +
                  (temp.path() / "fresh").string());
}

} // namespace
