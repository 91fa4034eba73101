// The diagnostic report: a zip archive of a short summary, the launcher's logs and settings and
// the last trace session's captures, with personal paths and names masked, and the credits text.

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <zip.h>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"

namespace Launcher {

namespace {

namespace fs = std::filesystem;

// A capture's picture at the largest render size, with room to spare.
constexpr std::size_t capture_limit = std::size_t{256} << 20;

struct Mask {
    std::string text;
    std::string_view replacement;
};

bool nameByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           b == '_' || b == '-' || b >= 0x80;
}

// Every occurrence of each mask's text that stands as a whole token, mask by mask in order: a
// host name "vm" leaves "llvmpipe" alone, a home "/home/al" leaves "/home/alice".
std::string masked(std::string text, const std::vector<Mask>& masks) {
    for (const Mask& mask : masks) {
        if (mask.text.empty()) {
            continue;
        }
        const bool checkBefore = nameByte(mask.text.front());
        const bool checkAfter = nameByte(mask.text.back());
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = 0; (at = text.find(mask.text, at)) != std::string::npos;) {
            const std::size_t end = at + mask.text.size();
            if ((checkBefore && at > 0 && nameByte(text[at - 1])) ||
                (checkAfter && end < text.size() && nameByte(text[end]))) {
                ++at;
                continue;
            }
            out.append(text, from, at - from);
            out += mask.replacement;
            from = at = end;
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

// A folder as given and as the system resolves it (links followed), longer first, without
// duplicates.
std::vector<std::string> spellings(const std::vector<std::string>& folders) {
    std::vector<std::string> all;
    for (const std::string& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(folder, ec);
        for (std::string spelling : {folder, ec ? folder : resolved.string()}) {
            while (spelling.size() > 1 && spelling.back() == '/') {
                spelling.pop_back();
            }
            if (spelling != "/" && std::find(all.begin(), all.end(), spelling) == all.end()) {
                all.push_back(std::move(spelling));
            }
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return all;
}

// The value that follows `key` on a line, up to `until` (or the line's end when empty).
std::optional<std::string_view> valueAfter(std::string_view line, std::string_view key,
                                           std::string_view until) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = line.substr(at + key.size());
    if (!until.empty()) {
        const std::size_t end = value.find(until);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        value = value.substr(0, end);
    }
    return value;
}

// The files the captures of a run wrote, as its render trace and its run log name them: the
// trace's "capture.saved ... trace=T screenshot=S" lines and the log's "Frame capture: ...
// written to T (+ S)" lines. Only files directly in `folder` are taken, each once.
std::vector<fs::path> captureFiles(const std::vector<std::string_view>& texts,
                                   const fs::path& folder) {
    std::error_code ec;
    const fs::path home = fs::weakly_canonical(folder, ec);
    std::vector<fs::path> files;
    const auto take = [&](std::optional<std::string_view> named) {
        if (!named || named->empty()) {
            return;
        }
        std::error_code ignored;
        const fs::path file = fs::weakly_canonical(fs::path{std::string{*named}}, ignored);
        if (ignored || file.parent_path() != home || !fs::is_regular_file(file, ignored) ||
            std::find(files.begin(), files.end(), file) != files.end()) {
            return;
        }
        files.push_back(file);
    };
    for (const std::string_view text : texts) {
        for (std::size_t begin = 0; begin < text.size();) {
            std::size_t end = text.find('\n', begin);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const std::string_view line = text.substr(begin, end - begin);
            begin = end + 1;
            if (line.find("capture.saved ") != std::string_view::npos) {
                take(valueAfter(line, " trace=", " screenshot="));
                take(valueAfter(line, " screenshot=", ""));
            } else if (line.starts_with("Frame capture: ")) {
                take(valueAfter(line, " written to ", " (+ "));
                if (const auto png = valueAfter(line, " (+ ", "")) {
                    if (png->ends_with(")")) {
                        take(png->substr(0, png->size() - 1));
                    }
                }
            }
        }
    }
    return files;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// A zip archive written in memory and put into place on `finish`; dropped when abandoned.
class ZipWriter {
public:
    explicit ZipWriter(const fs::path& archive) {
        int code = 0;
        zip_ = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (zip_ == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            error_ = zip_error_strerror(&error);
            zip_error_fini(&error);
        }
    }
    ~ZipWriter() {
        if (zip_ != nullptr) {
            zip_discard(zip_);
        }
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void addFolder(const std::string& name) {
        if (zip_ != nullptr && zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
            fail();
        }
    }

    void addFile(const std::string& name, std::string contents) {
        if (zip_ == nullptr) {
            return;
        }
        // libzip reads the bytes only when the archive is written.
        const std::string& kept = contents_.emplace_back(std::move(contents));
        zip_source_t* source = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
        if (source == nullptr) {
            fail();
            return;
        }
        if (zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            fail();
        }
    }

    // libzip writes the archive under a temporary name beside it and renames it into place.
    // The result is libzip's description of the first failure; none on success.
    std::optional<std::string> finish() {
        if (zip_ != nullptr && zip_close(zip_) == 0) {
            zip_ = nullptr;
        } else if (zip_ != nullptr) {
            fail();
        }
        return error_;
    }

private:
    void fail() {
        error_ = zip_strerror(zip_);
        zip_discard(zip_);
        zip_ = nullptr;
    }

    zip_t* zip_ = nullptr;
    std::optional<std::string> error_;
    std::deque<std::string> contents_;
};

} // namespace

void LauncherEngine::saveDiagnosticReport() {
    ensureBaseDirectories();
    const WallTime time = now();
    const std::string stamp = localStamp(time);
    const std::string archiveName = "report-" + stamp + ".zip";
    const std::string folder = "ombrel4-report-" + stamp + "/";

    const UserIdentity identity = userIdentity();
    std::vector<Mask> masks = {
        {*gamePath, "<GAME_DIR>"},
        {*dlcDirPath, "<DLC_DIR>"},
    };
    for (std::string& folder : spellings({appSupportDir.string()})) {
        masks.push_back({std::move(folder), "<APP_DATA>"});
    }
    std::vector<std::string> homes = identity.otherHomeFolders;
    homes.insert(homes.begin(), identity.homeFolder);
    const std::vector<std::string> homeSpellings = spellings(homes);
    // The launcher's own files: the runtime's fault lines name its program by path.
    for (std::string& folder : spellings({bundleResourcesDir.string()})) {
        if (std::find(homeSpellings.begin(), homeSpellings.end(), folder) == homeSpellings.end()) {
            masks.push_back({std::move(folder), "<APP_DIR>"});
        }
    }
    for (const std::string& folder : homeSpellings) {
        masks.push_back({folder, "<HOME>"});
    }
    masks.push_back({identity.accountName, "<USER>"});
    masks.push_back({identity.hostName, "<HOST>"});

    std::vector<std::string> cheats;
    for (const CheatOption cheat : *selectedCheats) {
        cheats.emplace_back(rawValue(cheat));
    }
    std::sort(cheats.begin(), cheats.end());
    std::string cheatList;
    for (const std::string& cheat : cheats) {
        cheatList += (cheatList.empty() ? "" : ", ") + cheat;
    }
    const std::string summary =
        "Ombrel 4 Linux Launcher v" + std::string{version} + "\n" +
        "Date: " + utcIso8601(time) + "\n" +
        "Linux: " + operatingSystemDescription() + "\n" +
        "Memory: " + std::to_string(physicalMemoryBytes() / 1048576) + " MB\n" +
        "Title: " + *gameTitleId + " (ver " + (gameAppVer->empty() ? "unknown" : *gameAppVer) +
        ")\n" +
        "Display: " + std::string{rawValue(*displayMode)} +
        ", Res: " + std::string{rawValue(*resolution)} + " (" +
        std::to_string(renderWidth(*resolution)) + "x" +
        std::to_string(renderHeight(*resolution)) +
        "), FPS: " + std::to_string(rawValue(*fpsLimit)) +
        ", FSR1: " + std::string{rawValue(*upscaler)} +
        ", Aniso: " + std::to_string(rawValue(*anisotropy)) + "x, VSync: " + boolText(*vsync) +
        ", RCAS: " + boolText(*rcas) + "\n" +
        "Input: " + std::string{rawValue(*inputMode)} + ", Cheats: " + cheatList;

    // Entries go straight into the archive: no staging folder another user could plant.
    ZipWriter zip{reportsDir / archiveName};
    zip.addFolder(folder);
    zip.addFile(folder + "summary.txt", masked(summary, masks));
    for (const fs::path* source :
         {&runLogFile, &prepareLogFile, &audioLogFile, &iniFile, &configFile}) {
        if (std::optional<std::string> text = readTextTail(*source)) {
            zip.addFile(folder + source->filename().string(), masked(std::move(*text), masks));
        }
    }
    if (const std::optional<fs::path> session = latestTraceSession()) {
        const std::optional<std::string> trace = readTextTail(*session / "render_trace.log");
        if (trace) {
            zip.addFile(folder + "render_trace.log", masked(*trace, masks));
        }
        // The session's captures (F11): the run log is the session's copy once its run has
        // ended, the live one while it runs.
        std::optional<std::string> runLog = readTextTail(*session / "last_run.log");
        if (!runLog && activeTraceSession == session) {
            runLog = readTextTail(runLogFile);
        }
        std::vector<std::string_view> named;
        if (trace) {
            named.push_back(*trace);
        }
        if (runLog) {
            named.push_back(*runLog);
        }
        for (const fs::path& capture : captureFiles(named, capturesDir)) {
            const std::string entry = folder + "captures/" + capture.filename().string();
            if (capture.extension() == ".png") {
                const auto read = readFile(capture, capture_limit);
                if (const auto* bytes = std::get_if<std::vector<u8>>(&read)) {
                    zip.addFile(entry, std::string{bytes->begin(), bytes->end()});
                }
            } else if (std::optional<std::string> text = readTextTail(capture)) {
                zip.addFile(entry, masked(std::move(*text), masks));
            }
        }
    }
    if (const std::optional<std::string> error = zip.finish()) {
        presentAlert("Error", "Failed to create zip archive (" + *error + ").");
        return;
    }
    opener(reportsDir);
    const L10n texts = l10n();
    presentAlert(texts.alertReportSavedTitle(), texts.alertReportSavedMsg(archiveName));
}

std::string LauncherEngine::loadNoticeText() const {
    const L10n texts = l10n();
    // The notice in the window's language where the application ships one.
    const std::string translated = texts.t("NOTICE.md", "NOTICE.zh-Hans.md", "NOTICE.zh-Hant.md");
    if (std::optional<std::string> notice = readUtf8Text(bundleResourcesDir / translated)) {
        return std::move(*notice);
    }
    return readUtf8Text(bundleResourcesDir / "NOTICE.md")
        .value_or(texts.t("Credits and licenses are in NOTICE.md.", "致谢与许可证信息见 NOTICE.md。",
                          "致謝與授權條款資訊見 NOTICE.md。"));
}

} // namespace Launcher
