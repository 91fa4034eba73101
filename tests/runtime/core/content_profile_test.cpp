/*
 * Feeds content profile files, built byte by byte, to the reader and checks which it accepts. The
 * helpers assemble a version 2 file from a 32-byte head and a table of 17-byte labels, and the
 * rows sit at a limit or just beyond it. The reader ends the process on bad input, so each row
 * runs in a child and is judged by exit code and message.
 */
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "runtime/core/content_profile.h"

namespace {

// Lowest byte first: 65 becomes 41 00 00 00 in hex.
std::string le32(unsigned value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(value >> (8 * i));
    }
    return out;
}

std::string label_field(const std::string& label) {
    std::string field = label;
    field.resize(17, '\0');
    return field;
}

// The count is passed separately from the table so that a row can make them disagree. The head is
// 8 + 20 + 4 = 32 bytes, so cutting it to 31 leaves it one short.
std::string version2(unsigned count, const std::string& table) {
    return "Q7CONT02" + std::string(20, '\x01') + le32(count) + table;
}

std::string labels(unsigned count) {
    std::string table;
    for (unsigned i = 0; i < count; ++i) {
        // Six characters of prefix, ten digits and the NUL make exactly 17.
        char label[17];
        std::snprintf(label, sizeof(label), "ADDON_%010u", i);
        table += label_field(label);
    }
    return table;
}

TEST(ContentProfile, EachCheckAtItsLimitAndOnePast) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* error; // null: accepted
    } cases[] = {
        {"short magic", "Q7CONT0", "ERROR: invalid content profile\n"},
        {"other magic", "Q7CONT03" + std::string(20, '\0'), "ERROR: invalid content profile\n"},
        {"version 1", "Q7CONT01" + std::string(20, '\0'), nullptr},
        {"version 1 short", "Q7CONT01" + std::string(19, '\0'), "ERROR: invalid content profile\n"},
        {"version 1 long", "Q7CONT01" + std::string(21, '\0'), "ERROR: invalid content profile\n"},
        {"version 2 empty", version2(0, ""), nullptr},
        {"version 2 short head", version2(0, "").substr(0, 31), "ERROR: invalid content profile\n"},
        {"64 add-ons", version2(64, labels(64)), nullptr},
        {"65 add-ons", version2(65, labels(65)), "ERROR: invalid content profile add-on count\n"},
        {"table short", version2(1, labels(1).substr(0, 16)),
         "ERROR: invalid content profile add-on table\n"},
        {"table long", version2(1, labels(1) + "x"),
         "ERROR: invalid content profile add-on table\n"},
        {"label without NUL", version2(1, std::string(17, 'A')),
         "ERROR: invalid content profile entitlement label\n"},
        {"label of 15", version2(1, label_field(std::string(15, 'A'))),
         "ERROR: invalid DLC entitlement label in content profile\n"},
        {"label with '-'", version2(1, label_field("ADDON-0000000001")),
         "ERROR: invalid DLC entitlement label in content profile\n"},
    };
    char path[] = "/tmp/content_profile_XXXXXX";
    // Only the unique name is needed; each row reopens the path and truncates it.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Case& c : cases) {
        std::FILE* f = std::fopen(path, "wb");
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        if (c.error == nullptr) {
            // A reader that accepts the file simply returns, so exit(0) ends the child to signal
            // success. The outer parentheses keep the comma from splitting the macro's arguments.
            EXPECT_EXIT((read_content_profile(path), std::exit(0)), ::testing::ExitedWithCode(0), "")
                << c.what;
        } else {
            EXPECT_EXIT(read_content_profile(path), ::testing::ExitedWithCode(1), c.error) << c.what;
        }
    }
    unlink(path);
    EXPECT_EXIT(read_content_profile("/nonexistent/profile.bin"), ::testing::ExitedWithCode(1),
                "ERROR: cannot open content profile\n");
}

} // namespace
