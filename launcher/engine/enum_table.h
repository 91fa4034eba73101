#pragma once

// Enumerations that carry a fixed raw value per case, declared once from a case list:
//   #define FRUIT_CASES(X) X(apple, "apple") X(pear, "pear")
//   LAUNCHER_RAW_ENUM(Fruit, std::string_view, FRUIT_CASES)
// gives `enum class Fruit`, and through RawEnum<Fruit> its cases in order, raw values and the
// exact-match construction from a raw value.

#include <array>
#include <optional>
#include <string_view>

namespace Launcher {

template <typename E>
struct RawEnum;

#define LAUNCHER_ENUM_CASE(name, ...) name,
#define LAUNCHER_ENUM_ROW(name, raw, ...) Row{Enum::name, raw},

#define LAUNCHER_RAW_ENUM(Name, RawType, CASES)                                                  \
    enum class Name { CASES(LAUNCHER_ENUM_CASE) };                                              \
    template <>                                                                                 \
    struct RawEnum<Name> {                                                                      \
        using Enum = Name;                                                                      \
        using Raw = RawType;                                                                    \
        struct Row {                                                                            \
            Enum value;                                                                         \
            Raw raw;                                                                            \
        };                                                                                      \
        static constexpr Row rows[] = {CASES(LAUNCHER_ENUM_ROW)};                               \
    };

// Every case, in the order the interface lists them.
template <typename E>
constexpr auto allCases() {
    constexpr auto& rows = RawEnum<E>::rows;
    std::array<E, std::size(rows)> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i] = rows[i].value;
    }
    return cases;
}

template <typename E>
constexpr typename RawEnum<E>::Raw rawValue(E value) {
    for (const auto& row : RawEnum<E>::rows) {
        if (row.value == value) {
            return row.raw;
        }
    }
    return RawEnum<E>::rows[0].raw;
}

// The case whose raw value is exactly `raw` (case-sensitive), none for any other value.
template <typename E>
constexpr std::optional<E> fromRaw(typename RawEnum<E>::Raw raw) {
    for (const auto& row : RawEnum<E>::rows) {
        if (row.raw == raw) {
            return row.value;
        }
    }
    return std::nullopt;
}

} // namespace Launcher
