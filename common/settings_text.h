#pragma once

// The line rule of the settings file (ombrel4.ini), which the GPU library and the launcher both
// read and rewrite: one rule, so that neither takes for a key what the other takes for part of a
// comment. Bytes only: a line need not be UTF-8.

#include <string_view>
#include <vector>

namespace Common::SettingsText {

inline constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// The byte-order mark the text starts with, or an empty view.
std::string_view LeadingMark(std::string_view text);

// Lines end at a line feed, and a carriage return before the feed is no part of the line; a lone
// carriage return, U+2028 and U+2029 are bytes of the line. A leading byte-order mark is no part
// of the first line. Nothing follows a final line feed.
std::vector<std::string_view> SplitLines(std::string_view text);

// The key a line sets as both readers take it: the text before the first "=", empty for a
// comment ("#" first) or a line without "=".
std::string_view KeyOf(std::string_view line);

} // namespace Common::SettingsText
