/*
 * Checks that GameSerial returns a serial only in a form IsValidGameSerial accepts, an empty
 * string otherwise, and asserts while `initialized` is unset.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/elf_info.h"

namespace {

TEST(GameSerial, OnlyPlainFolderNamesPass) {
    struct Case {
        std::string serial;
        bool valid;
    };
    // Lengths 64 and 65 sit on either side of the limit. The embedded NUL needs an explicit
    // length, or the string would end at "CU".
    const Case cases[] = {
        {"CUSA00000", true},
        {"a-b_C9", true},
        {std::string(64, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../x", false},
        {"a\\b", false},
        {"CUSA 0000", false},
        {std::string("CU\0SA", 5), false},
        {std::string(65, 'x'), false},
        {"CUSÄ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::IsValidGameSerial(c.serial), c.valid) << c.serial;
        Common::ElfInfo info;
        info.initialized = true;
        info.serial = c.serial;
        EXPECT_EQ(info.GameSerial(), c.valid ? c.serial : "") << c.serial;
    }
}

TEST(GameSerial, RefusedBeforeTheRecordIsFilled) {
    const Common::ElfInfo info{};
    // The assertion ends the process, so the call runs in a child whose error output is matched.
    EXPECT_DEATH((void)info.GameSerial(), "Assertion Failed!");
}

} // namespace
