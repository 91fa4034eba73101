/*
 * Answers questions about the machine from the environment, the password database, os-release and
 * /proc, starts the desktop's opener and decodes PNG pictures. The functions share no state and
 * need no order of calls; a few lean on small helpers local to the file. Where a source is
 * missing, the next one is tried or the caller gets a default, an empty value or none.
 */
#include "launcher/engine/platform.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
// Covers and backdrops are at most 4K; a larger picture could take gigabytes once decoded.
#define STBI_MAX_DIMENSIONS 8192
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "launcher/engine/file_io.h"

extern char** environ;

namespace Launcher {

namespace {

// Covers and backdrops of up to 4K pictures.
constexpr std::size_t max_image_bytes = std::size_t{64} << 20;

// An empty HOME counts as unset; the password entry comes next and the root folder last.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

// An os-release value: shell-style quotes removed, backslash escapes inside double quotes undone.
std::string osReleaseValue(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return std::string{raw.substr(1, raw.size() - 2)};
    }
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return std::string{raw};
    }
    std::string value;
    raw = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash gives way to the character after it, so "a\"b" becomes a"b; one that ends
        // the value has nothing to escape and is kept.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            ++i;
        }
        value += raw[i];
    }
    return value;
}

std::optional<std::string> prettyName() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::optional<std::string> text = readUtf8Text(file);
        if (!text) {
            continue;
        }
        constexpr std::string_view key = "PRETTY_NAME=";
        std::size_t start = 0;
        while (start <= text->size()) {
            std::size_t end = text->find('\n', start);
            // A last line without a newline ends at the text's size, so start becomes size + 1 and
            // the loop ends.
            if (end == std::string::npos) {
                end = text->size();
            }
            const std::string_view line = std::string_view{*text}.substr(start, end - start);
            if (line.starts_with(key)) {
                return osReleaseValue(line.substr(key.size()));
            }
            start = end + 1;
        }
        // The first file that can be read decides, even when it lacks the key.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

UserIdentity currentUserIdentity() {
    UserIdentity identity;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) {
        identity.accountName = entry->pw_name != nullptr ? entry->pw_name : "";
        identity.homeFolder = entry->pw_dir != nullptr ? entry->pw_dir : "";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        identity.otherHomeFolders.emplace_back(home);
    }
    // The call is offered one byte less than the zeroed buffer, so a name cut to fit without a
    // terminator still ends.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) {
        identity.hostName = host;
    }
    return identity;
}

std::string operatingSystemDescription() {
    std::string text = prettyName().value_or("Linux");
    utsname system{};
    if (::uname(&system) == 0) {
        text += ", kernel ";
        text += system.release;
    }
    return text;
}

u64 physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    // Multiplied as u64: 4194304 pages of 4096 bytes give 17179869184, far beyond 32 bits.
    return static_cast<u64>(pages) * static_cast<u64>(pageSize);
}

std::filesystem::path defaultDataFolder(std::string_view name) {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        base = homeFolder() / ".local" / "share";
    }
    return base / name;
}

std::filesystem::path defaultResourceFolder() {
    std::error_code ec;
    // The link names the running program whatever the working directory is.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path resources = program.parent_path() / "resources";
        if (std::filesystem::is_directory(resources, ec)) {
            return resources;
        }
    }
    // current_path clears ec when it succeeds, so a failure of the lookups above does not count
    // here.
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path{"."} : cwd;
}

bool isWebLink(std::string_view text) {
    const bool scheme = text.starts_with("https://") || text.starts_with("http://");
    // Without "://" find returns npos and the sum wraps to 2; that does no harm, as scheme is
    // false then.
    const std::size_t hostStart = text.find("://") + 3;
    return scheme && text.size() > hostStart &&
           std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

void openWithDefaultApplication(const std::filesystem::path& path) {
    // Absolute (or a web link), so the argument can never read as an option.
    std::error_code ec;
    const std::string target =
        isWebLink(path.native()) ? path.native() : std::filesystem::absolute(path, ec).string();
    if (ec) {
        return;
    }
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    // The program is looked up in PATH and no shell takes part, so blanks and quotes in the target
    // need no escaping.
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        return;
    }
    // The thread holds only the pid and can therefore be detached. An interrupted wait is
    // repeated, as the ended child would otherwise stay a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::optional<RgbaImage> loadImage(const std::filesystem::path& path) {
    const auto bytes = readFile(path, max_image_bytes);
    const auto* data = std::get_if<std::vector<u8>>(&bytes);
    if (data == nullptr || data->empty() || data->size() > INT32_MAX) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 asks for four channels whatever the picture holds, which the copy below relies
    // on; channels receives the picture's own count and is not used. At 8192 pixels a side the
    // buffer has 268435456 bytes.
    stbi_uc* pixels = stbi_load_from_memory(data->data(), static_cast<int>(data->size()), &width,
                                            &height, &channels, 4);
    if (pixels == nullptr) {
        return std::nullopt;
    }
    RgbaImage image{width, height, {}};
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return image;
}

} // namespace Launcher
