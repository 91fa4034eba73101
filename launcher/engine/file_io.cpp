#include "launcher/engine/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Launcher {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Code points of UTF-8 bytes, counting the invalid subparts.
std::u32string decode(std::span<const u8> s, std::size_t& invalid) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const u8 b = s[i];
        if (b < 0x80) {
            out += b;
            ++i;
            continue;
        }
        int need = 0;
        u8 lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += replacement;
            ++invalid;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        for (; got < need && j < s.size() && s[j] >= lo && s[j] <= hi; ++got, ++j) {
            cp = cp << 6 | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (got != need) {
            ++invalid;
        }
        out += got == need ? cp : replacement;
        i = j;
    }
    return out;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace

// The whole file, or the system's description of why it cannot be read.
std::variant<std::vector<u8>, std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string{std::strerror(errno)};
    }
    std::vector<u8> bytes;
    u8 chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::string error = std::strerror(errno);
            ::close(fd);
            return error;
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> readUtf8Text(const std::filesystem::path& path) {
    auto bytes = readFile(path);
    const auto* data = std::get_if<std::vector<u8>>(&bytes);
    if (data == nullptr) {
        return std::nullopt;
    }
    std::string text{data->begin(), data->end()};
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

std::string trimmedPath(std::string_view path) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const std::size_t first = path.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string{path.substr(first, path.find_last_not_of(space) - first + 1)};
}

bool itemExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    // Renamed over the old file only once complete, so a crash or a full disk halfway through
    // never leaves a truncated file behind.
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0644);
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::u32string decodeUtf8(std::span<const u8> bytes) {
    std::size_t invalid = 0;
    return decode(bytes, invalid);
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t invalid = 0;
    decode({reinterpret_cast<const u8*>(bytes.data()), bytes.size()}, invalid);
    return invalid == 0;
}

} // namespace Launcher
