/*
 * Cuts settings text into lines and keys without copying: the views point into the caller's text,
 * which must outlive them.
 */
#include "common/settings_text.h"

namespace Common::SettingsText {

std::string_view LeadingMark(std::string_view text) {
    return text.starts_with(ByteOrderMark) ? ByteOrderMark : std::string_view{};
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    text.remove_prefix(LeadingMark(text).size());
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A last line without a feed runs to the end of the text.
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, end - start);
        // A carriage return that ends the text without a feed stays in the line.
        if (end < text.size() && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view KeyOf(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
        return {};
    }
    return line.substr(0, equals);
}

} // namespace Common::SettingsText
