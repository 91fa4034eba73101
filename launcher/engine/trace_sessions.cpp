// Render-trace session folders: one per traced launch, named by the launch's local time.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "launcher/engine/file_io.h"
#include "launcher/engine/launcher_engine.h"

namespace Launcher {

namespace {

namespace fs = std::filesystem;

// Bounds the search for a free name: the plain stamp, then "-2" up to "-99".
constexpr int max_sessions_per_second = 99;

// Empty text does not count, so a name ending in a bare "-" has no valid number.
bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A session name split into its stamp and its number within that second (1 for the first,
// which has no suffix). Other names keep their whole text and number 0.
std::tuple<std::string_view, unsigned, std::string_view> sessionOrder(std::string_view name) {
    constexpr std::size_t stamp_length = 15; // yyyyMMdd-HHmmss
    const std::string_view stamp = name.substr(0, std::min(name.size(), stamp_length));
    // The length is tested first, since stamp[8] would be out of range for a shorter name.
    const bool stamped = stamp.size() == stamp_length && stamp[8] == '-' &&
                         isDigits(stamp.substr(0, 8)) && isDigits(stamp.substr(9));
    if (stamped && name.size() == stamp_length) {
        return {stamp, 1, name};
    }
    // A stamped name of exactly 15 characters has returned above, so there is a character at this
    // index.
    if (stamped && name[stamp_length] == '-') {
        const std::string_view suffix = name.substr(stamp_length + 1);
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
        // "20260102-030405-10" gives its stamp and 10. A number too large for unsigned sets ec,
        // and the name falls through to the plain case.
        if (isDigits(suffix) && ec == std::errc{} && end == suffix.data() + suffix.size()) {
            return {stamp, n, name};
        }
    }
    return {name, 0, name};
}

} // namespace

// Finds a free name by trying to create it: mkdir tests and claims in one step, so two launches in
// the same second cannot both get the same folder. None is returned when no name could be created.
std::optional<fs::path> LauncherEngine::createTraceSession() {
    std::error_code ignored;
    // A failure is not looked at here; it shows up as mkdir failing for each name below.
    fs::create_directories(renderTracesDir, ignored);
    const std::string stamp = localStamp(now());
    for (int n = 1; n <= max_sessions_per_second; ++n) {
        const fs::path candidate =
            renderTracesDir / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
        // mkdir fails on anything already there, a dangling link included.
        if (::mkdir(candidate.c_str(), 0755) != 0) {
            continue;
        }
        // Puts copies of the settings files beside the trace. A missing file is skipped, and a
        // failed copy does not undo the session.
        for (const fs::path* file : {&configFile, &iniFile}) {
            if (itemExists(*file)) {
                fs::copy_file(*file, candidate / file->filename(), ignored);
            }
        }
        return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> LauncherEngine::latestTraceSession() const {
    std::error_code ec;
    fs::directory_iterator it{renderTracesDir, ec};
    if (ec) {
        return std::nullopt;
    }
    std::vector<fs::path> sessions;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) {
            continue;
        }
        std::error_code statusError;
        // symlink_status does not follow links, so a link to a folder is not taken for a session.
        if (it->symlink_status(statusError).type() == fs::file_type::directory && !statusError) {
            sessions.push_back(it->path());
        }
    }
    // max_element on an empty list would return the end iterator, which must not be dereferenced.
    if (sessions.empty()) {
        return std::nullopt;
    }
    // Within one second "-10" is newer than "-9".
    return *std::max_element(sessions.begin(), sessions.end(),
                             [](const fs::path& a, const fs::path& b) {
                                 // Named strings are needed because sessionOrder returns views
                                 // into them.
                                 const std::string na = a.filename().string();
                                 const std::string nb = b.filename().string();
                                 // Tuples compare by stamp, then by number, then by full name.
                                 return sessionOrder(na) < sessionOrder(nb);
                             });
}

// Without a session folder the log at the fallback path is opened instead.
void LauncherEngine::openRenderLog() {
    const std::optional<fs::path> session = latestTraceSession();
    openIfExists(session ? *session / "render_trace.log" : renderTraceFallbackLog,
                 l10n().alertNoRenderLog());
}

} // namespace Launcher
