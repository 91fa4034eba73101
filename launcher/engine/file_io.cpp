/*
 * Reads files whole or by their tail under a byte limit, converts between UTF-8 and code points,
 * and hands atomic writes on to Common::FS. Each read starts in openForReading, which yields
 * either a handle that closes itself or an error text; readFile then measures and reads, and
 * readUtf8Text adds a validity check. Strict and lenient reading share one decoder: isValidUtf8
 * looks at its count of invalid sequences, while readTextTail keeps its replacement characters and
 * encodes the result again. No state is kept between calls.
 */
#include "launcher/engine/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/regular_file.h"

namespace Launcher {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Code points of UTF-8 bytes, counting the invalid subparts.
std::u32string decode(std::span<const u8> s, std::size_t& invalid) {
    // Each round consumes at least one byte, so malformed input cannot stall the loop.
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
        // The range allowed for the next continuation byte. Some lead bytes narrow it for the
        // second byte only.
        u8 lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate.
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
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
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. From
            // the third byte on, the full range 80 to BF applies again.
            cp = cp << 6 | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (got != need) {
            ++invalid;
        }
        out += got == need ? cp : replacement;
        // j stands on the first byte not accepted, which is then read afresh. E2 82 41 gives one
        // U+FFFD for the first two bytes and then "A", so a broken sequence does not swallow the
        // character after it.
        i = j;
    }
    return out;
}

std::string refused(const std::filesystem::path& path, std::string_view why) {
    std::string message = path.string() + " " + std::string{why};
    std::fprintf(stderr, "%s\n", message.c_str());
    return message;
}

std::string tooLarge(const std::filesystem::path& path, std::size_t limit) {
    return refused(path, "is larger than " + std::to_string(limit) + " bytes");
}

// Up to `limit` bytes from the current position; more than that is an error.
std::variant<std::vector<u8>, std::string> readAtMost(std::FILE* file,
                                                      const std::filesystem::path& path,
                                                      std::size_t limit) {
    std::vector<u8> bytes;
    u8 chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof(chunk), file);
        // bytes never holds more than limit, so the subtraction cannot wrap. A file of exactly
        // limit bytes passes: with a limit of 100000, the first 65536 bytes leave room for 34464,
        // and one byte more is refused.
        if (got > limit - bytes.size()) {
            return tooLarge(path, limit);
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A short read means the end of the file or a failure; the ferror check after the loop
        // tells the two apart.
        if (got < sizeof(chunk)) {
            break;
        }
    }
    if (std::ferror(file) != 0) {
        return std::string{std::strerror(errno)};
    }
    return bytes;
}

std::optional<std::string> utf8Text(std::span<const u8> bytes) {
    std::string text{bytes.begin(), bytes.end()};
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

void FileCloser::operator()(std::FILE* file) const {
    std::fclose(file);
}

std::variant<File, std::string> openForReading(const std::filesystem::path& path) {
    Common::FS::OpenResult result;
    std::FILE* file = Common::FS::OpenRegularFile(path.c_str(), &result);
    // Saved at once, because later library calls may change errno before the message is built.
    const int error = errno;
    if (file != nullptr) {
        return File{file};
    }
    switch (result) {
    case Common::FS::OpenResult::Folder:
        return std::string{std::strerror(EISDIR)};
    case Common::FS::OpenResult::NotRegular:
        return refused(path, "is not a regular file");
    default:
        return std::string{std::strerror(error)};
    }
}

std::variant<std::vector<u8>, std::string> readFile(const std::filesystem::path& path,
                                                    std::size_t limit) {
    auto opened = openForReading(path);
    if (auto* error = std::get_if<std::string>(&opened)) {
        return std::move(*error);
    }
    std::FILE* file = std::get<File>(opened).get();
    struct stat st {};
    // Refuses a large file before any of it is read. The size is only a first check: if fstat
    // fails or the file grows meanwhile, readAtMost still enforces the limit.
    if (::fstat(::fileno(file), &st) == 0 && static_cast<u64>(st.st_size) > limit) {
        return tooLarge(path, limit);
    }
    return readAtMost(file, path, limit);
}

std::optional<std::string> readUtf8Text(const std::filesystem::path& path, std::size_t limit) {
    const auto bytes = readFile(path, limit);
    const auto* data = std::get_if<std::vector<u8>>(&bytes);
    // The error text from readFile is dropped here, so callers cannot tell an unreadable file from
    // one with invalid UTF-8.
    return data != nullptr ? utf8Text(*data) : std::nullopt;
}

std::optional<std::string> readTextTail(const std::filesystem::path& path, std::size_t limit) {
    auto opened = openForReading(path);
    const File* file = std::get_if<File>(&opened);
    if (file == nullptr) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(::fileno(file->get()), &st) != 0) {
        return std::nullopt;
    }
    // Only when cut is true is limit below the size, which keeps the subtraction in the seek from
    // wrapping. A file of 100 bytes with a limit of 30 is read from offset 70.
    const bool cut = static_cast<u64>(st.st_size) > limit;
    if (cut && ::fseeko(file->get(), static_cast<off_t>(st.st_size - limit), SEEK_SET) != 0) {
        return std::nullopt;
    }
    // A log still being written may have grown since: its newest bytes are left out.
    std::vector<u8> bytes(std::min<u64>(limit, static_cast<u64>(st.st_size)));
    // Shrinks the buffer to what was really read, in case the file became shorter after fstat.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file->get()));
    if (std::ferror(file->get()) != 0) {
        return std::nullopt;
    }
    std::span<const u8> text{bytes};
    if (cut) {
        // After a cut the text may begin inside a line or even inside a character, so everything
        // through the first line feed goes. A tail without a line feed becomes empty text, not a
        // missing result. A line that happens to start right at the cut is dropped too.
        const auto lineEnd = std::find(text.begin(), text.end(), u8{'\n'});
        text = text.subspan(lineEnd == text.end() ? text.size() : lineEnd - text.begin() + 1);
    }
    // One stray byte from a guest string must not cost the whole log.
    return encodeUtf8(decodeUtf8(text));
}

std::string trimmedPath(std::string_view path) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const std::size_t first = path.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: with two leading spaces and the last character
    // at index 5, the length is 5 - 2 + 1 = 4.
    return std::string{path.substr(first, path.find_last_not_of(space) - first + 1)};
}

bool itemExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    // The regular-file test is needed because access with X_OK also succeeds on a folder that may
    // be searched. The error_code overload makes a failed lookup false instead of throwing.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    return Common::FS::WriteAtomically(path.string(), bytes.data(), bytes.size());
}

void removeStaleTemporaries(const std::filesystem::path& folder,
                            std::initializer_list<std::string_view> names) {
    Common::FS::RemoveStaleTemporaries(folder.string(), names.begin(), names.size());
}

std::u32string decodeUtf8(std::span<const u8> bytes) {
    std::size_t invalid = 0;
    return decode(bytes, invalid);
}

// Picks one to four bytes by the size of the code point; U+20AC becomes E2 82 AC. Values are not
// checked, so the input has to hold real code points, as the output of decodeUtf8 does.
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
    // Counts invalid sequences rather than searching the result for U+FFFD, since a text may
    // properly contain that character.
    return invalid == 0;
}

} // namespace Launcher
