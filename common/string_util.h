#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Common {

// Lower-cases byte by byte through the C library (A to Z in the default locale).
std::string ToLower(std::string_view str);
void ToLowerInPlace(std::string& str);

// Pieces between delimiters, as reading delimited lines would give them: empty pieces between
// adjacent delimiters are kept, a trailing delimiter adds no empty piece.
std::vector<std::string> SplitString(const std::string& str, char delimiter);

// The same bytes viewed as plain characters.
std::string_view U8stringToString(std::u8string_view u8str);

} // namespace Common
