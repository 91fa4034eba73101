#pragma once

// Reading of param.sfo, the console's key-value parameter file, and the add-on folder scan.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types.h"
#include "launcher/engine/records.h"

namespace Launcher {

enum class SfoError { truncated, invalidHeader, outOfBounds };

std::string_view description(SfoError error);

using SfoValues = std::map<std::string, std::string>;

struct GameMeta {
    std::optional<std::string> titleId;
    std::optional<std::string> appVer;
    std::optional<std::string> title;
};

namespace SfoParser {

inline constexpr std::string_view expectedTitleId = "CUSA00000";
inline constexpr u32 maxEntries = 4096;
// A console's param.sfo takes a few KiB; overlapping values of a larger one could fill memory.
inline constexpr std::size_t maxFileBytes = 64 << 10;

// Every value is read as text up to its first zero byte; a later entry replaces an earlier one
// with the same key. An error discards everything read.
std::variant<SfoValues, SfoError> parse(std::span<const u8> data);

// TITLE_ID, APP_VER and TITLE of gameDir/sce_sys/param.sfo; none for what cannot be read.
GameMeta readGameMeta(const std::filesystem::path& gameDir);

// One record for each non-hidden entry holding sce_sys/param.sfo, ordered by name with letters
// case-folded. A missing folder or a file gives no records.
std::vector<DlcRecord> scanDlcDirectory(const std::filesystem::path& folder);

} // namespace SfoParser

} // namespace Launcher
