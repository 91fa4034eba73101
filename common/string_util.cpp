/*
 * Lower-cases, splits and reinterprets strings; U8stringToString copies nothing, so its view lasts
 * only as long as the source's bytes.
 */
#include "common/string_util.h"

#include <cctype>
#include <sstream>

namespace Common {

std::string ToLower(std::string_view str) {
    std::string result{str};
    ToLowerInPlace(result);
    return result;
}

void ToLowerInPlace(std::string& str) {
    for (char& c : str) {
        // tolower is undefined for negative values other than EOF, so the byte is made unsigned
        // first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

std::vector<std::string> SplitString(const std::string& str, char delimiter) {
    std::istringstream stream{str};
    std::vector<std::string> pieces;
    std::string piece;
    while (std::getline(stream, piece, delimiter)) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::string_view U8stringToString(std::u8string_view u8str) {
    return {reinterpret_cast<const char*>(u8str.data()), u8str.size()};
}

} // namespace Common
