/*
 * Ties a prepared image to the eboot it was made from by storing that file's SHA-256 in a small
 * JSON stamp and comparing it later. writeImageStamp takes a digest the caller already has, while
 * checkImageReady computes a fresh one through sha256Hex. Any doubt, such as an unreadable stamp,
 * a missing output or a failed digest, counts as not ready.
 */
#include "launcher/engine/image_stamp.h"

#include <cstdio>
#include <memory>
#include <system_error>
#include <variant>

#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "launcher/engine/file_io.h"

namespace Launcher {

bool checkImageReady(const std::filesystem::path& ebootPath, const std::filesystem::path& outDir,
                     const std::filesystem::path& stampFile) {
    const auto text = readFile(stampFile);
    const auto* bytes = std::get_if<std::vector<u8>>(&text);
    if (bytes == nullptr) {
        return false;
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which the is_object test
    // below rejects.
    const nlohmann::json stamp = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!stamp.is_object()) {
        return false;
    }
    const auto stored = stamp.find("eboot_sha256");
    if (stored == stamp.end() || !stored->is_string()) {
        return false;
    }
    // These cheap lookups come before the digest, which has to read the whole eboot. A lookup that
    // fails counts as a missing output.
    for (const char* output : {"boot-linked.bin", "content.bin", "eboot.elf"}) {
        std::error_code ec;
        if (!std::filesystem::exists(outDir / output, ec)) {
            return false;
        }
    }
    const std::optional<std::string> digest = sha256Hex(ebootPath);
    // An absent digest must not match anything, so it is tested before the comparison.
    return digest && *digest == stored->get<std::string>();
}

bool writeImageStamp(const std::filesystem::path& stampFile, const std::string& ebootSha256,
                     const std::string& game) {
    // The ordered variant keeps the keys in the order they are set. checkImageReady reads only
    // eboot_sha256; game is not compared. The replace handler in the dump keeps a game path with
    // invalid UTF-8 from throwing.
    nlohmann::ordered_json stamp;
    stamp["eboot_sha256"] = ebootSha256;
    stamp["game"] = game;
    return writeFileAtomically(
        stampFile, stamp.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<std::string> sha256Hex(const std::filesystem::path& file) {
    auto opened = openForReading(file);
    if (!std::holds_alternative<File>(opened)) {
        return std::nullopt;
    }
    std::FILE* in = std::get<File>(opened).get();
    // The file's own size bounds the reading: a file larger than the limit, or one that holds
    // more than its size says (one that never ends), has no digest.
    struct stat st {};
    if (::fstat(::fileno(in), &st) != 0 || static_cast<u64>(st.st_size) > eboot_read_limit) {
        std::fprintf(stderr, "%s is larger than %llu bytes\n", file.c_str(),
                     static_cast<unsigned long long>(eboot_read_limit));
        return std::nullopt;
    }
    const u64 size = static_cast<u64>(st.st_size);
    constexpr std::size_t chunk_size = 1 << 20;
    // A 1 MiB buffer is kept on the heap rather than on the stack.
    const auto chunk = std::make_unique<u8[]>(chunk_size);
    Sha256 hash;
    std::size_t got = 0;
    u64 total = 0;
    // fread returns 0 both at the end and on failure, which is why ferror is asked after the loop.
    while ((got = std::fread(chunk.get(), 1, chunk_size, in)) > 0) {
        total += got;
        // Checked before hashing, so reading ends with the first chunk that passes the size: a
        // file that reports 0 bytes but yields 10 stops at once.
        if (total > size) {
            std::fprintf(stderr, "%s holds more than its size of %llu bytes\n", file.c_str(),
                         static_cast<unsigned long long>(size));
            return std::nullopt;
        }
        hash.update(chunk.get(), got);
    }
    // A failed read would digest part of the file: report no digest instead.
    if (std::ferror(in) != 0) {
        return std::nullopt;
    }
    u8 digest[32];
    hash.finish(digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const u8 byte : digest) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

} // namespace Launcher
