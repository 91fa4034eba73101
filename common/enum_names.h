#pragma once

#include <string_view>

// Defines `constexpr std::string_view function(Enum)` from an X-macro list of (name, value, ...)
// entries: each enumerator gives its own name, any other value the empty string.
#define COMMON_ENUM_NAME_CASE(name, ...)                                                     \
    case decltype(named_value)::name:                                                          \
        return #name;

#define COMMON_DEFINE_NAME_OF(function, Enum, LIST)                                            \
    constexpr std::string_view function(Enum named_value) {                                    \
        switch (named_value) {                                                                 \
            LIST(COMMON_ENUM_NAME_CASE)                                                        \
        }                                                                                      \
        return {};                                                                             \
    }
