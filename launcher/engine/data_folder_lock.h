#pragma once

// One launcher per data folder: a second one on the same folder would overwrite the first one's
// settings when it quits. The lock is an flock on a file in the folder, released by the system
// when the process ends, however it ends.

#include <filesystem>

namespace Launcher {

class DataFolderLock {
public:
    enum class State {
        held,     // this process holds the folder
        busy,     // another process holds it
        unlocked, // the lock could not be taken for another reason; the launcher goes on
    };

    // Makes the folder when it is missing, then tries to lock it without waiting.
    explicit DataFolderLock(const std::filesystem::path& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    State state() const {
        return state_;
    }

    static constexpr const char* file_name = "launcher.lock";

private:
    int fd_ = -1;
    State state_ = State::unlocked;
};

} // namespace Launcher
