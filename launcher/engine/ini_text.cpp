/*
 * Splits log text into lines, and reads and rewrites key=value settings text without touching any
 * file. parse and update take their lines from the same shared splitter and both compare keys as
 * written, so a key that one finds is the key the other replaces. splitLines follows its own,
 * wider set of line breaks.
 */
#include "launcher/engine/ini_text.h"

#include <set>

#include "common/settings_text.h"

namespace Launcher::IniText {

namespace {

// Length of the line break starting at `at`, 0 when there is none.
std::size_t breakLength(std::string_view text, std::size_t at) {
    // `at` must lie inside the text; the loop in splitLines ensures it.
    const char c = text[at];
    if (c == '\n' || c == '\r') {
        return 1;
    }
    // U+2028 and U+2029 in UTF-8.
    if (c == '\xE2' && text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size() &&
        (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
        return 3;
    }
    return 0;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

// The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = breakLength(text, i)) {
            lines.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    // The rest after the last break is added even when empty: "a\n" gives "a" and "", and an empty
    // text gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

std::map<std::string, std::string> parse(std::string_view text) {
    std::map<std::string, std::string> pairs;
    for (std::string_view line : Common::SettingsText::SplitLines(text)) {
        // The key as written, as the runtime reads it and `update` matches it: a blank before the
        // key or the "=" makes another key, which neither reads.
        line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
        const std::size_t eq = line.find('=');
        // A line of blanks alone is empty by now, because npos + 1 is 0. The "#" counts as a
        // comment mark only as the very first character.
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        // Only the first "=" separates: "a= b=c" stores "b=c" under "a".
        pairs[std::string{line.substr(0, eq)}] = std::string{trimmed(line.substr(eq + 1))};
    }
    return pairs;
}

std::string update(std::optional<std::string_view> old,
                   const std::map<std::string, std::string>& updates) {
    std::string out;
    // Holds views of the keys in updates, which stays unchanged during the call, so they remain
    // valid.
    std::set<std::string_view> written;
    if (old) {
        out += Common::SettingsText::LeadingMark(*old);
        for (const std::string_view line : Common::SettingsText::SplitLines(*old)) {
            if (line.empty()) {
                continue;
            }
            const std::size_t eq = line.find('=');
            // A line without "=" must not be looked up, or a bare word equal to a key would be
            // replaced.
            const auto it = eq == std::string_view::npos
                                ? updates.end()
                                : updates.find(std::string{line.substr(0, eq)});
            if (it != updates.end()) {
                // Runs for every matching line, so a key that occurs twice gets the new value in
                // both places. Otherwise parse, where the later line wins, could still return the
                // old one.
                out += it->first + "=" + it->second + "\n";
                written.insert(it->first);
            } else {
                out += line;
                out += '\n';
            }
        }
    }
    for (const auto& [key, value] : updates) {
        if (!written.contains(key)) {
            out += key + "=" + value + "\n";
        }
    }
    return out;
}

} // namespace Launcher::IniText
