/*
 * Gives each launcher language its display name and runtime name, and picks one for a first start
 * from the environment. preferredTags gathers the candidates by priority, tagOf brings them to
 * lower case with hyphens, and systemDefault takes the first Chinese or English one. The names
 * come from the header's macro list, so a language added there gets its case here too.
 */
#include "launcher/engine/app_language.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace Launcher {

namespace {

struct LanguageNames {
    std::string_view display;
    std::string_view ui;
};

LanguageNames names(AppLanguage language) {
    switch (language) {
#define LAUNCHER_LANGUAGE_NAMES(name, raw, display, ui)                                          \
    case AppLanguage::name:                                                                      \
        return {display, ui};
        LAUNCHER_APP_LANGUAGES(LAUNCHER_LANGUAGE_NAMES)
#undef LAUNCHER_LANGUAGE_NAMES
    }
    // Reached only by a value outside the enumeration.
    return {"English", "en"};
}

// "zh_TW.UTF-8@modifier" reads as the tag "zh-TW".
std::string tagOf(std::string_view value) {
    value = value.substr(0, value.find_first_of(".@"));
    std::string tag;
    for (const char c : value) {
        tag += c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return tag;
}

std::vector<std::string> preferredTags() {
    std::vector<std::string> tags;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest = list;
        for (;;) {
            const std::size_t colon = rest.find(':');
            // Without a colon left, substr takes the whole rest. An empty entry, as in "de::en",
            // becomes an empty tag that matches nothing.
            tags.push_back(tagOf(rest.substr(0, colon)));
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name)) {
            tags.push_back(tagOf(value));
        }
    }
    return tags;
}

} // namespace

std::string_view displayName(AppLanguage language) {
    return names(language).display;
}

std::string_view velmoraUiLanguage(AppLanguage language) {
    return names(language).ui;
}

namespace AppLanguages {

AppLanguage systemDefault() {
    // "C" and "POSIX" begin with neither prefix, so they decide nothing.
    for (const std::string& tag : preferredTags()) {
        // Must be tested before the plain "zh", which these tags also begin with. For
        // "de:zh_TW.UTF-8:en", "de" decides nothing, "zh-tw" returns zhHant and "en" is not
        // reached.
        for (const char* prefix : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"}) {
            if (tag.starts_with(prefix)) {
                return AppLanguage::zhHant;
            }
        }
        if (tag.starts_with("zh")) {
            return AppLanguage::zhHans;
        }
        if (tag.starts_with("en")) {
            return AppLanguage::en;
        }
    }
    return AppLanguage::en;
}

} // namespace AppLanguages

} // namespace Launcher
