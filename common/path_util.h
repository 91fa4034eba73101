#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/types.h"

namespace Common::FS {

// Kinds of user folder; each lives under the user root.
enum class PathType : u32 {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    UserDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    GameDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
};

using UserPaths = std::unordered_map<PathType, std::filesystem::path>;

// The folder of a kind; a kind missing from the table throws std::out_of_range.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);

// Replaces one entry when new_path is an existing directory; otherwise logs and keeps the table.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

std::string PathToUTF8String(const std::filesystem::path& path);

// False (and logged) for an empty path or one of 1024 bytes or more.
bool ValidatePath(const std::filesystem::path& path);

// Total size of the regular files below a directory; 0 when it does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);

// Looks for the game folder of `id` below `base`, at most `max_depth` levels down.
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& base,
                                                  const std::string& id, int max_depth);

namespace Detail {
// Builds the folder tree under the user root (VELMORA_GPU_USER_DIR, else ./user) and returns its
// table. The process-wide table is built by this once, at load.
UserPaths BuildUserPaths();

inline constexpr std::string_view kTrophyNotice =
    "++++++++++++++++++++++++++++++++\n+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n\nYou can add custom images to the trophies.\n*We recommend "
    "a square resolution image, for example 200x200, 500x500, the same size as the height and "
    "width.\nIn this folder ('user\\custom_trophy'), add the files with the following "
    "names:\n\nbronze.png\nsilver.png\ngold.png\nplatinum.png\n\nYou can add a custom sound for "
    "trophy notifications.\n*By default, no audio is played unless it is in this folder and you "
    "are using the QT version.\nIn this folder ('user\\custom_trophy'), add the files with the "
    "following names:\n\ntrophy.mp3";
static_assert(kTrophyNotice.size() == 615);
} // namespace Detail

} // namespace Common::FS
