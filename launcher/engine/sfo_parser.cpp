/*
 * Turns the bytes of a param.sfo into a map of text values, and builds the game's metadata and the
 * add-on records from such maps. Both ways in start with readFile and its size cap, then go
 * through parse, which checks the header and each entry before reading them. They differ in what
 * becomes of a failure: readGameMeta returns empty fields, while scanDlcDirectory keeps the folder
 * in its result with an error text. The code holds no state between calls apart from the locale
 * that caseFolded creates once.
 */
#include "launcher/engine/sfo_parser.h"

#include "launcher/engine/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <system_error>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Launcher {

namespace {

// Reads two bytes, low byte first, so 0x34 0x12 gives 0x1234. Nothing is checked here: the caller
// must have proved that at + 1 lies inside the span.
u32 le16(std::span<const u8> d, u64 at) {
    return static_cast<u32>(d[at]) | static_cast<u32>(d[at + 1]) << 8;
}

u32 le32(std::span<const u8> d, u64 at) {
    return le16(d, at) | le16(d, at + 2) << 16;
}

// The bytes up to the first zero byte, as text.
std::string text(std::span<const u8> bytes) {
    // Without a zero byte the search stops at the end of the span, and the whole span is the text.
    const auto end = std::find(bytes.begin(), bytes.end(), u8{0});
    return encodeUtf8(decodeUtf8(bytes.subspan(0, static_cast<std::size_t>(end - bytes.begin()))));
}

std::u32string caseFolded(const std::string& name) {
    // Created on the first call and kept for the life of the process. A fixed locale keeps the
    // order independent of the user's language; if newlocale fails it returns a null handle, and
    // the loop below then lowers just A to Z.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::u32string folded = decodeUtf8({reinterpret_cast<const u8*>(name.data()), name.size()});
    for (char32_t& cp : folded) {
        if (utf8 != locale_t{}) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        } else if (cp >= U'A' && cp <= U'Z') {
            cp += U'a' - U'A';
        }
    }
    return folded;
}

// A key that is present with an empty value gives the empty value, not the fallback.
std::string valueOr(const SfoValues& values, const char* key, std::string fallback) {
    const auto it = values.find(key);
    return it != values.end() ? it->second : std::move(fallback);
}

// The ranges are spelled out because isalnum would depend on the current C locale.
bool isEntitlementLabel(std::string_view label) {
    return label.size() == 16 && std::all_of(label.begin(), label.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

// Each failure still yields a record, with the reason in its last field; a usable add-on has none
// there. The checks run from file to title ID, category and label, so a later failure can carry
// more of the fields already read.
DlcRecord addonRecord(const std::filesystem::path& entry, const std::filesystem::path& sfo) {
    const std::string folderName = entry.filename().string();
    auto bytes = readFile(sfo, SfoParser::maxFileBytes);
    if (const auto* error = std::get_if<std::string>(&bytes)) {
        return {folderName, entry, "", "", "", *error};
    }
    const auto parsed = SfoParser::parse(std::get<std::vector<u8>>(bytes));
    if (const auto* error = std::get_if<SfoError>(&parsed)) {
        return {folderName, entry, "", "", "", std::string{description(*error)}};
    }
    const SfoValues& values = std::get<SfoValues>(parsed);
    const std::string contentId = valueOr(values, "CONTENT_ID", "");
    const std::string titleId = valueOr(values, "TITLE_ID", "");
    const std::string category = valueOr(values, "CATEGORY", "");
    const std::string title = valueOr(values, "TITLE", "");

    if (titleId != SfoParser::expectedTitleId) {
        return {folderName,
                entry,
                title,
                contentId,
                "",
                "Title mismatch (" + (titleId.empty() ? std::string{"unknown"} : titleId) +
                    " != " + std::string{SfoParser::expectedTitleId} + ")"};
    }
    // Decoded first so that the 20 below counts characters rather than bytes and cannot split a
    // multi-byte one.
    const std::u32string id = decodeUtf8({reinterpret_cast<const u8*>(contentId.data()),
                                          contentId.size()});
    // The length test also keeps substr(20) from coming out empty. An ID of 36 characters leaves
    // 36 - 20 = 16 for the label, the one length isEntitlementLabel accepts.
    if (category != "ac" || id.size() <= 20) {
        return {folderName, entry, title, contentId, "",
                "Not a Ombrel 4 add-on (category=" + category + ")"};
    }
    const std::string label = encodeUtf8(std::u32string_view{id}.substr(20));
    if (!isEntitlementLabel(label)) {
        return {folderName, entry, title, contentId, label, "Invalid entitlement label"};
    }
    return {folderName, entry, title.empty() ? label : title, contentId, label, std::nullopt};
}

} // namespace

std::string_view description(SfoError error) {
    switch (error) {
    case SfoError::truncated:
        return "param.sfo is truncated";
    case SfoError::invalidHeader:
        return "Invalid param.sfo header";
    case SfoError::outOfBounds:
        return "param.sfo entry is out of bounds";
    }
    return "";
}

namespace SfoParser {

std::variant<SfoValues, SfoError> parse(std::span<const u8> data) {
    constexpr u8 magic[4] = {0x00, 'P', 'S', 'F'};
    // The fixed header fields end at byte 19, so 20 bytes are enough for the three le32 reads that
    // follow.
    if (data.size() < 20) {
        return SfoError::truncated;
    }
    if (!std::equal(magic, magic + 4, data.begin())) {
        return SfoError::invalidHeader;
    }
    // Offsets are summed in 64 bits so that a crafted header cannot wrap past the checks.
    const u64 keyTable = le32(data, 8);
    const u64 dataTable = le32(data, 12);
    const u64 count = le32(data, 16);
    // Forces the order header, entries, keys, values, end of data. With 2 entries the key table
    // cannot start before 20 + 16 * 2 = 52. The entry reads in the loop rely on this and do no
    // check of their own.
    if (count > maxEntries || keyTable < 20 + 16 * count || dataTable < keyTable ||
        data.size() < dataTable) {
        return SfoError::invalidHeader;
    }
    SfoValues values;
    for (u64 i = 0; i < count; ++i) {
        const u64 entry = 20 + 16 * i;
        const u64 keyStart = keyTable + le16(data, entry);
        if (keyStart >= dataTable) {
            return SfoError::outOfBounds;
        }
        // The search for the closing zero stays inside the key table, so an unterminated key
        // cannot run on into the values.
        const auto keyBytes = data.subspan(keyStart, dataTable - keyStart);
        const auto keyEnd = std::find(keyBytes.begin(), keyBytes.end(), u8{0});
        if (keyEnd == keyBytes.end()) {
            return SfoError::outOfBounds;
        }
        const u64 valueStart = dataTable + le32(data, entry + 12);
        const u64 valueEnd = valueStart + le32(data, entry + 4);
        // valueEnd is at least valueStart, so one comparison covers both. An empty value right at
        // the end of the data passes.
        if (valueEnd > data.size()) {
            return SfoError::outOfBounds;
        }
        values[text(keyBytes)] = text(data.subspan(valueStart, valueEnd - valueStart));
    }
    return values;
}

GameMeta readGameMeta(const std::filesystem::path& gameDir) {
    const auto bytes = readFile(gameDir / "sce_sys" / "param.sfo", maxFileBytes);
    if (!std::holds_alternative<std::vector<u8>>(bytes)) {
        return {};
    }
    const auto parsed = parse(std::get<std::vector<u8>>(bytes));
    if (!std::holds_alternative<SfoValues>(parsed)) {
        return {};
    }
    const SfoValues& values = std::get<SfoValues>(parsed);
    // Unlike valueOr, keeps a missing key apart from an empty value.
    const auto get = [&](const char* key) -> std::optional<std::string> {
        const auto it = values.find(key);
        return it != values.end() ? std::optional{it->second} : std::nullopt;
    };
    return {get("TITLE_ID"), get("APP_VER"), get("TITLE")};
}

std::vector<DlcRecord> scanDlcDirectory(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!path.filename().string().starts_with('.')) {
            entries.push_back(path);
        }
    }
    // A listing that broke off is dropped whole instead of being returned as if it were complete.
    if (ec) {
        return {};
    }
    std::vector<std::pair<std::u32string, std::filesystem::path>> keyed;
    for (auto& entry : entries) {
        // The move takes place inside emplace_back, after the key has been computed from the same
        // path.
        keyed.emplace_back(caseFolded(entry.filename().string()), std::move(entry));
    }
    // Names that differ in case alone have equal keys; the stable sort leaves them in the order
    // they were listed.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<DlcRecord> records;
    for (const auto& [key, entry] : keyed) {
        const std::filesystem::path sfo = entry / "sce_sys" / "param.sfo";
        if (std::filesystem::exists(sfo, ec)) {
            records.push_back(addonRecord(entry, sfo));
        }
    }
    return records;
}

} // namespace SfoParser

} // namespace Launcher
