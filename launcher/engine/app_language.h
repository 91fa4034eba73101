#pragma once

// The launcher's three interface languages.

#include <string_view>

#include "launcher/engine/enum_table.h"

namespace Launcher {

#define LAUNCHER_APP_LANGUAGES(X)                                                                \
    X(en, "en", "English", "en")                                                                 \
    X(zhHans, "zh-Hans", "简体中文", "zh-CN")                                                    \
    X(zhHant, "zh-Hant", "繁體中文", "zh-TW")
LAUNCHER_RAW_ENUM(AppLanguage, std::string_view, LAUNCHER_APP_LANGUAGES)

// The language's own name.
std::string_view displayName(AppLanguage language);
// The runtime's VELMORA_UI_LANGUAGE.
std::string_view velmoraUiLanguage(AppLanguage language);

namespace AppLanguages {
// The language for a first start: the first Chinese or English entry among the preferred
// languages (LANGUAGE, colon-separated, then LC_ALL, LC_MESSAGES and LANG), English when none.
AppLanguage systemDefault();
} // namespace AppLanguages

} // namespace Launcher
