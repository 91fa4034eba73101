#pragma once

// The lines of the runtime's settings file (ombrel4.ini) as the launcher reads and updates them.
// Everything works on bytes: the launcher's keys and values are ASCII.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Launcher::IniText {

// Split at line feeds, carriage returns and U+2028/U+2029; CR LF gives an empty line between.
// For logs: the settings file's lines follow Common::SettingsText::SplitLines.
std::vector<std::string_view> splitLines(std::string_view text);

// Key-value pairs of the lines of Common::SettingsText::SplitLines: the key is the text before
// the first "=" exactly as written, the value the rest with blanks trimmed; comments, blank lines
// and lines without "=" are skipped, and a later line replaces an earlier one with the same key.
std::map<std::string, std::string> parse(std::string_view text);

// The file after the update: each line whose untrimmed key is updated gets the new value in
// place, empty lines are dropped, every other line (and a leading byte-order mark) stays as it
// was, and the keys not found are appended in key order. No old text (a missing file) gives only
// the update lines.
std::string update(std::optional<std::string_view> old,
                   const std::map<std::string, std::string>& updates);

} // namespace Launcher::IniText
