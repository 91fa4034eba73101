/*
 * Keeps the process-wide table of user folders and provides helpers for path text, validation,
 * directory size and game lookup. The table is built on the first call of Table(), which a static
 * initialiser forces at load; building it also creates the folders on disk and writes a notice
 * file. GetUserPath and SetUserPath then work on that one table. The filesystem queries take an
 * error_code, so a failing query leads to a fallback result instead of an exception.
 */
#include "common/path_util.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/logging/log.h"
#include "common/switches.h"

namespace Common::FS {

namespace fs = std::filesystem;

namespace {

struct Folder {
    PathType type;
    const char* name;
};

// In creation order.
constexpr Folder kFolders[] = {
    {PathType::LogDir, "log"},
    {PathType::ScreenshotsDir, "screenshots"},
    {PathType::ShaderDir, "shader"},
    {PathType::UserDataDir, "data"},
    {PathType::TempDataDir, "temp"},
    {PathType::SysModuleDir, "sys_modules"},
    {PathType::DownloadDir, "download"},
    {PathType::CapturesDir, "captures"},
    {PathType::CheatsDir, "cheats"},
    {PathType::PatchesDir, "patches"},
    {PathType::GameDataDir, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::CacheDir, "cache"},
    {PathType::FontsDir, "fonts"},
    {PathType::TrophyDir, "trophy"},
    {PathType::HomeDir, "home"},
    {PathType::CustomModulesDir, "custom_modules"},
};

// A function-local static is initialised once, on first use, so another static initialiser may
// call this before g_built_at_load is set.
UserPaths& Table() {
    static UserPaths table = Detail::BuildUserPaths();
    return table;
}

// The table and its folders exist before any exported function of the library runs.
[[maybe_unused]] const bool g_built_at_load = (Table(), true);

// Both marker files must exist inside a real directory; a filesystem error counts as no match.
bool IsGameFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && fs::exists(path / "sce_sys" / "param.sfo", ec) &&
           fs::exists(path / "eboot.bin", ec);
}

} // namespace

UserPaths Detail::BuildUserPaths() {
    fs::path root;
    if (const char* dir = Common::Switches::Text("VELMORA_GPU_USER_DIR")) {
        root = dir;
    } else {
        std::error_code ec;
        // If the working directory cannot be read, current_path returns an empty path and the root
        // becomes the relative path "user".
        root = fs::current_path(ec) / "user";
    }
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        fs::create_directories(root, ec);
    }
    UserPaths paths;
    fs::create_directories(root, ec);
    paths.insert_or_assign(PathType::UserDir, root);
    for (const Folder& folder : kFolders) {
        const fs::path dir = root / folder.name;
        // A creation error is ignored and the entry is stored anyway, so the table has a path for
        // each listed kind even when the folder is absent.
        fs::create_directories(dir, ec);
        paths.insert_or_assign(folder.type, dir);
    }
    const fs::path notice = paths.at(PathType::CustomTrophy) / "Notice.txt";
    // Mode "w" truncates, so the notice is rewritten on each build; if it cannot be opened, the
    // step is skipped.
    if (std::FILE* file = std::fopen(notice.c_str(), "w")) {
        std::fwrite(kTrophyNotice.data(), 1, kTrophyNotice.size(), file);
        std::fclose(file);
    }
    return paths;
}

const fs::path& GetUserPath(PathType type) {
    return Table().at(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& new_path) {
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    // Assigns in place: a reference obtained earlier from GetUserPath for this kind now shows the
    // new path. There is no lock here, so no other thread may be using the table meanwhile.
    Table().insert_or_assign(type, new_path);
}

std::string PathToUTF8String(const fs::path& path) {
    const std::u8string text = path.u8string();
    // u8string returns char8_t text, which does not convert to std::string by itself, so the bytes
    // are copied through iterators.
    return std::string{text.begin(), text.end()};
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR(Common_Filesystem, "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    const std::string text = PathToUTF8String(path);
    // The limit counts UTF-8 bytes, not characters: 512 two-byte characters already fail.
    if (text.size() >= 1024) {
        LOG_ERROR(Common_Filesystem, "Input path is too long, path={}", text);
        return false;
    }
    return true;
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    u64 total = 0;
    // An iteration error ends the walk and the sum so far is returned, whereas an error on a
    // single entry, held in entry_ec, skips only that entry.
    for (fs::recursive_directory_iterator it{path, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const u64 size = it->file_size(entry_ec);
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}

// Depth-first search that tests base itself, then base/id, then base/id.zar before descending.
// Each level passes max_depth - 1 and a negative value stops it, so with max_depth 0 those three
// candidates are tested and nothing deeper.
std::optional<fs::path> FindGameByID(const fs::path& base, const std::string& id,
                                     int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    if (base.filename() == id && IsGameFolder(base)) {
        return base;
    }
    if (const fs::path direct = base / id; IsGameFolder(direct)) {
        return direct;
    }
    if (const fs::path archive = base / (id + ".zar"); IsGameFolder(archive)) {
        return archive;
    }
    std::error_code ec;
    for (fs::directory_iterator it{base, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // An entry that cannot be examined is skipped so that its siblings are still searched.
        if (!it->is_directory(entry_ec) || entry_ec) {
            continue;
        }
        if (auto found = FindGameByID(it->path(), id, max_depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
