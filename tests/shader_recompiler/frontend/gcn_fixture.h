#pragma once

#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "common/types.h"

// Code that LLVM's assembler produced for one line or one program of a fixture file.
struct AsmFixture {
    std::string_view text;
    std::span<const u32> words;
};

template <std::size_t N>
std::span<const u32> FindFixture(const AsmFixture (&fixtures)[N], std::string_view text) {
    for (const AsmFixture& fixture : fixtures) {
        if (fixture.text == text) {
            return fixture.words;
        }
    }
    ADD_FAILURE() << "no fixture " << text;
    return {};
}
