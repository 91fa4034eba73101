#include "launcher/engine/data_import.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"
#include "launcher/engine/sfo_parser.h"

namespace Launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* settings_items[] = {"launcher.json", "ombrel4.ini", "gamepad_mapping.txt"};
constexpr const char* saves_items[] = {"savedata", "trophies.dat", "trophy_texts.txt", "trophy",
                                       "shader"};
constexpr const char* image_items[] = {"analysis.json",   "boot.bin",      "boot-libc.bin",
                                       "boot-linked.bin", "content.bin",   "content-profile.json",
                                       "eboot.elf",       "entry.bin",     "libc-link.json",
                                       "link.json",       "prepared.json", "isa-rewrite.bin"};

// Something is at the path; a symbolic link counts even when it leads nowhere.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The path with links and dot components resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path.lexically_normal() : out;
}

// `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    for (auto i = inner.begin(); o != outer.end(); ++i, ++o) {
        if (o->empty()) {
            break; // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Copying `from` over `to` would remove `from` first.
bool overlaps(const fs::path& from, const fs::path& to) {
    const fs::path a = resolved(from);
    const fs::path b = resolved(to);
    return within(a, b) || within(b, a);
}

// The first item at or below `path` that cannot be copied (a FIFO, a device or a socket): its
// copy would fail only after the destination is gone.
std::optional<fs::path> uncopyable(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_other(status)) {
        return path;
    }
    if (ec || !fs::is_directory(status)) {
        return std::nullopt;
    }
    for (fs::recursive_directory_iterator it{path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (fs::is_other(it->symlink_status(ec))) {
            return it->path();
        }
    }
    return std::nullopt;
}


[[noreturn]] void raise(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code{errno, std::generic_category()});
}

// A regular file's bytes with its holes kept: only the data ranges are read and written.
void copyFile(const fs::path& from, const fs::path& to, const struct stat& st) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        raise("cannot open", from);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        raise("cannot create", to);
    }
    const auto fail = [&](const char* what, const fs::path& path) {
        const int error = errno;
        ::close(in);
        ::close(out);
        errno = error;
        raise(what, path);
    };
    std::vector<char> buffer(std::size_t{1} << 20);
    off_t at = 0;
    for (;;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole up to the end
            }
            data = at; // no hole support: every byte is data
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            hole = st.st_size;
        }
        for (off_t pos = data; pos < hole;) {
            const ssize_t got = ::pread(in, buffer.data(),
                                        std::min<off_t>(static_cast<off_t>(buffer.size()), hole - pos),
                                        pos);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                fail("cannot read", from);
            }
            if (got == 0) {
                break;
            }
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::pwrite(out, buffer.data() + put,
                                           static_cast<std::size_t>(got - put), pos + put);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    fail("cannot write", to);
                }
                put += n;
            }
            pos += got;
        }
        if (hole >= st.st_size) {
            break;
        }
        at = hole;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::ftruncate(out, st.st_size) != 0 || ::fchmod(out, st.st_mode & 07777) != 0 ||
        ::futimens(out, times) != 0) {
        fail("cannot write", to);
    }
    ::close(in);
    if (::close(out) != 0) {
        raise("cannot write", to);
    }
}

// `from` copied to `to`, which does not exist yet: folders with their contents, symbolic links
// as links, regular files with their holes.
void copyItem(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        raise("cannot read", from);
    }
    if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(from, to);
    } else if (S_ISDIR(st.st_mode)) {
        fs::create_directory(to);
        for (const fs::directory_entry& entry : fs::directory_iterator{from}) {
            copyItem(entry.path(), to / entry.path().filename());
        }
        fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777));
    } else if (S_ISREG(st.st_mode)) {
        copyFile(from, to, st);
    } else {
        errno = EINVAL;
        raise("is not a regular file", from);
    }
}

// Puts `fresh` in the place of `old`, which then lies where `fresh` was: in one step where the
// file system can exchange two names, so that no moment is without the destination.
void swapIn(const fs::path& fresh, const fs::path& old) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, old.c_str(), RENAME_EXCHANGE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        raise("cannot replace", old);
    }
    const fs::path kept = fresh.parent_path() / "old";
    fs::rename(old, kept);
    try {
        fs::rename(fresh, old);
    } catch (...) {
        std::error_code ignored;
        fs::rename(kept, old, ignored);
        throw;
    }
}

} // namespace

void removeStaleImports(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t mark = name.rfind(".import-");
        if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2 ||
            name.size() != mark + 14 || !it->is_directory(ec)) {
            continue;
        }
        const fs::path destination = folder / name.substr(1, mark - 1);
        std::error_code ignored;
        if (!present(destination) && present(it->path() / "old")) {
            fs::rename(it->path() / "old", destination, ignored);
        }
        fs::remove_all(it->path(), ignored);
    }
}

ImportInspection inspectImportSource(const fs::path& source) {
    const fs::path user = source / "user";
    const fs::path out = source / "out";
    ImportInspection inspection;
    inspection.hasConfig = std::any_of(std::begin(settings_items), std::end(settings_items),
                                       [&](const char* name) { return itemExists(user / name); });
    std::error_code ec;
    const fs::directory_iterator saves{user / "savedata", ec};
    inspection.hasSaves =
        (!ec && saves != fs::directory_iterator{}) || itemExists(user / "trophies.dat");
    const std::vector<DlcRecord> addons = SfoParser::scanDlcDirectory(user / "dlc");
    inspection.hasDlc = !addons.empty();
    inspection.dlcCount =
        std::count_if(addons.begin(), addons.end(), [](const DlcRecord& r) { return r.isValid(); });
    inspection.hasOut = itemExists(out / "boot-linked.bin") && itemExists(out / "eboot.elf") &&
                        itemExists(out / "prepared.json");
    return inspection;
}

void copyReplacing(const fs::path& from, const fs::path& to) {
    if (!present(from)) {
        return;
    }
    fs::create_directories(to.parent_path());
    // The copy is made in a folder beside the destination and swapped in once whole: a failure
    // on the way (an unreadable file, a full disk) leaves the destination as it was.
    std::string pattern = (to.parent_path() / ("." + to.filename().string() + ".import-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot make a folder beside", to,
                                   std::error_code{errno, std::generic_category()});
    }
    const fs::path work = pattern;
    std::error_code ignored;
    try {
        copyItem(from, work / "new");
        if (present(to)) {
            swapIn(work / "new", to);
        } else {
            fs::rename(work / "new", to);
        }
    } catch (...) {
        fs::remove_all(work, ignored);
        throw;
    }
    fs::remove_all(work, ignored);
}

ImportInspection LauncherEngine::inspectImportSource(const fs::path& source) const {
    return Launcher::inspectImportSource(source);
}

std::optional<std::string> LauncherEngine::importHazard(const ImportOptions& options) const {
    const fs::path user = options.sourceURL / "user";
    const fs::path out = options.sourceURL / "out";
    std::vector<std::pair<fs::path, fs::path>> copies;
    const auto add = [&](const fs::path& from, const fs::path& to) {
        if (present(from)) {
            copies.emplace_back(from, to);
        }
    };
    if (options.importConfig) {
        for (const char* name : settings_items) {
            add(user / name, userDir / name);
        }
    }
    if (options.importSaves) {
        for (const char* name : saves_items) {
            add(user / name, userDir / name);
        }
    }
    if (options.importDlcMode == DlcImportMode::copy && isDirectory(user / "dlc")) {
        add(user / "dlc", defaultDlcDir);
    }
    if (options.importOutImage && itemExists(out)) {
        for (const char* name : image_items) {
            add(out / name, outDir / name);
        }
    }
    const bool ownFolder = resolved(options.sourceURL) == resolved(appSupportDir);
    if (ownFolder || std::any_of(copies.begin(), copies.end(), [](const auto& copy) {
            return overlaps(copy.first, copy.second);
        })) {
        return l10n().t("the source holds the launcher's own data, which importing would delete",
                        "来源包含启动器自己的数据，导入会将其删除",
                        "來源包含啟動器自己的資料，匯入會將其刪除");
    }
    for (const auto& copy : copies) {
        if (const std::optional<fs::path> special = uncopyable(copy.first)) {
            return special->string() + " is not a regular file";
        }
    }
    return std::nullopt;
}

std::string LauncherEngine::performImport(const ImportOptions& options) {
    const auto failed = [this](const std::string& description) {
        return l10n().t("Import error: ", "导入失败：", "匯入失敗：") + description;
    };
    if (const std::optional<std::string> hazard = importHazard(options)) {
        return failed(*hazard);
    }

    const fs::path user = options.sourceURL / "user";
    const fs::path out = options.sourceURL / "out";
    std::vector<std::string> parts;
    try {
        if (options.importConfig) {
            for (const char* name : settings_items) {
                if (itemExists(user / name)) {
                    copyReplacing(user / name, userDir / name);
                }
            }
            parts.push_back(l10n().t("settings", "启动器配置", "啟動器設定"));
        }
        if (options.importSaves) {
            for (const char* name : saves_items) {
                if (itemExists(user / name)) {
                    copyReplacing(user / name, userDir / name);
                }
            }
            parts.push_back(l10n().t("saves & trophies", "存档与奖杯", "存檔與獎盃"));
        }
        if (isDirectory(user / "dlc")) {
            switch (options.importDlcMode) {
            case DlcImportMode::none:
                break;
            case DlcImportMode::reference:
                dlcDirPath = (user / "dlc").string();
                parts.push_back(l10n().t("DLC path", "DLC 路径", "DLC 路徑"));
                break;
            case DlcImportMode::copy:
                copyReplacing(user / "dlc", defaultDlcDir);
                dlcDirPath = defaultDlcDir.string();
                parts.push_back(l10n().t("DLC (copied)", "DLC（已复制）", "DLC（已複製）"));
                break;
            }
        }
        if (options.importOutImage && itemExists(out)) {
            bool copied = false;
            for (const char* name : image_items) {
                if (itemExists(out / name)) {
                    copyReplacing(out / name, outDir / name);
                    copied = true;
                }
            }
            if (copied) {
                parts.push_back(l10n().t("prepared image", "游戏镜像", "遊戲映像"));
            }
        }
    } catch (const std::system_error& error) {
        return failed(error.code().message());
    }

    const std::optional<std::string> keptDlcDir =
        options.importDlcMode != DlcImportMode::none ? std::optional{*dlcDirPath} : std::nullopt;
    const AppLanguage keptLanguage = *language;
    // Both imported files are read before anything is written: a language in the imported
    // launcher.json would otherwise save at once and overwrite the imported settings file's keys.
    isBootstrapping = true;
    loadConfiguration();
    loadIniIntoUI();
    isBootstrapping = false;
    language = keptLanguage;
    if (keptDlcDir && !keptDlcDir->empty()) {
        dlcDirPath = *keptDlcDir;
    }
    saveConfiguration();
    refreshGameMetadataAndArt();
    refreshImageState();
    refreshDlcRecords();
    hasCustomPadMapping = itemExists(mappingFile);

    if (parts.empty()) {
        return l10n().t("No matching items were found to import.", "未找到可导入的数据项。",
                        "找不到可匯入的資料項目。");
    }
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : ", ") + part;
    }
    return l10n().t("Successfully imported: ", "已成功导入：", "已成功匯入：") + joined +
           l10n().t(".", "。", "。");
}

} // namespace Launcher
