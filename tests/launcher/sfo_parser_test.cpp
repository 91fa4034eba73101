/*
 * Drives the param.sfo reader with byte images built in memory and with folders written to disk.
 * Small builders turn key and value pairs into a well-formed image, and the tests then overwrite
 * fields at fixed offsets to break chosen layout rules. The parser is called directly for its
 * variant of values or error, then through two readers that look for sce_sys/param.sfo below a
 * folder: game metadata and the add-on scan. Those two turn a bad file into unset fields or into
 * an error text in the record. The disk tests have to write their files before they call a reader.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/engine/sfo_parser.h"
#include "tests/support/param_sfo.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Launcher;
using TestSupport::ParamSfo;
using TestSupport::SfoEntry;

// Builds a text entry that ends in at least one zero byte. `size` is a minimum: "CUSA00000" with
// 16 gives 9 characters and 7 zeros, with the default 0 it gives 10 bytes, and a size below the
// value's length cuts nothing off.
SfoEntry text(const std::string& key, const std::string& value, std::size_t size = 0) {
    std::vector<u8> data(value.begin(), value.end());
    data.resize(std::max(size, data.size() + 1), 0);
    return {key, 0x0204, data};
}

// Stores `value` lowest byte first over four bytes that must already exist, since the vector is
// not grown: 36 becomes 24 00 00 00 in hex.
void put32(std::vector<u8>& bytes, std::size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<u8>(value >> (i * 8));
    }
}

// A 20-byte header followed by `rest`.
std::vector<u8> header(u32 keyTable, u32 dataTable, u32 count, std::vector<u8> rest = {}) {
    std::vector<u8> bytes = {0, 'P', 'S', 'F', 1, 1, 0, 0};
    // Makes room for the three fields below and puts `rest` at offset 20, where the index begins.
    bytes.resize(20);
    put32(bytes, 8, keyTable);
    put32(bytes, 12, dataTable);
    put32(bytes, 16, count);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Fixes the result to this variant, so a test can ask which side it holds before reading it.
std::variant<SfoValues, SfoError> parse(const std::vector<u8>& bytes) {
    return SfoParser::parse(bytes);
}

TEST(SfoParser, RefusesMalformedFiles) {
    // The patches below count on this layout. The single index entry has its key offset at byte
    // 20, the value's length at 24 and the value's offset at 32; both offsets are relative to
    // their own table.
    const std::vector<u8> one = ParamSfo({text("TITLE_ID", "CUSA00000")});
    // one: header, 16-byte index (20..36), key table at 36 ("TITLE_ID\0", 9 bytes), data at 45.
    ASSERT_EQ(one.size(), 45u + 10u);

    struct Case {
        const char* what;
        std::vector<u8> bytes;
        SfoError error;
    };
    // Each lambda runs at once on its own copy, so a patch in one row cannot reach the next.
    std::vector<Case> cases = {
        {"19 bytes", std::vector<u8>(one.begin(), one.begin() + 19), SfoError::truncated},
        {"empty", {}, SfoError::truncated},
        {"magic bytes in the wrong order", [] {
             auto b = header(20, 20, 0);
             // The same four bytes with the zero moved to the end, as a reader with swapped byte
             // order would expect them.
             b[0] = 'P', b[1] = 'S', b[2] = 'F', b[3] = 0;
             return b;
         }(), SfoError::invalidHeader},
        {"4097 entries", header(20 + 16 * 4097, 20 + 16 * 4097, 4097), SfoError::invalidHeader},
        {"key table over the index", [&] {
             auto b = one;
             // One entry makes the index end at 20 + 16 = 36, so 35 would overlap its last byte.
             put32(b, 8, 35);
             return b;
         }(), SfoError::invalidHeader},
        {"data table before the key table", [&] {
             auto b = one;
             // The key table starts at 36, so a data table at 35 would leave it a negative length.
             put32(b, 12, 35);
             return b;
         }(), SfoError::invalidHeader},
        {"file shorter than its data table", [&] {
             auto b = one;
             // The file has 55 bytes and the data table would start at 56. A start equal to the
             // file size is a different matter: the empty file in the next test has both at 20.
             put32(b, 12, static_cast<u32>(b.size() + 1));
             return b;
         }(), SfoError::invalidHeader},
        {"key runs into the data table", [&] {
             auto b = one;
             // The key table shrinks to bytes 36 to 39, which hold no terminating zero. A search
             // for the zero has to stop at the data table instead of reading on into it.
             put32(b, 12, 40); // "TITL" only
             return b;
         }(), SfoError::outOfBounds},
        {"key offset at the data table", [&] {
             auto b = one;
             // 36 + 9 = 45 is the first byte of the data table, so no byte is left for the key.
             b[20] = 9;
             return b;
         }(), SfoError::outOfBounds},
        {"value one byte past the end", [&] {
             auto b = one;
             // The value starts at 45 and 10 bytes are stored; a length of 11 ends at 56 in a file
             // of 55.
             put32(b, 24, 11);
             return b;
         }(), SfoError::outOfBounds},
        // Offsets that wrap 32 bits would land back inside the file.
        {"value offset wraps", [&] {
             auto b = one;
             // 0xFFFFFFFF - 44 + 45 is 2^32, which is 0 in 32 bits. The sum of table and offset
             // would then point at the header and pass a bounds check.
             put32(b, 32, 0xFFFFFFFFu - 44);
             return b;
         }(), SfoError::outOfBounds},
        {"value offset plus length wraps", [&] {
             auto b = one;
             // The start alone is far outside, but offset plus length is 2^32 and becomes 0 in 32
             // bits, leaving an apparent end of 45. The sums need a wider type or checks by
             // subtraction.
             put32(b, 32, 0x80000000u);
             put32(b, 24, 0x80000000u);
             return b;
         }(), SfoError::outOfBounds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = parse(c.bytes);
        // Has to be fatal: std::get on the wrong alternative throws, which would hide the row's
        // name.
        ASSERT_TRUE(std::holds_alternative<SfoError>(result));
        EXPECT_EQ(std::get<SfoError>(result), c.error);
    }
}

TEST(SfoParser, ReadsValuesAsText) {
    // No entries means no index, so both tables may start right after the header, at the end of
    // the file.
    const auto empty = parse(header(20, 20, 0));
    ASSERT_TRUE(std::holds_alternative<SfoValues>(empty));
    EXPECT_TRUE(std::get<SfoValues>(empty).empty());
    // 4096 entries are allowed by themselves; here every entry names the same key.
    {
        // The largest count that passes; the refused row above has one more. Repeated keys fall
        // together into one map element.
        std::vector<SfoEntry> many(4096, text("K", "v"));
        const auto result = parse(ParamSfo(many));
        ASSERT_TRUE(std::holds_alternative<SfoValues>(result));
        EXPECT_EQ(std::get<SfoValues>(result).size(), 1u);
    }

    // One row for each way a value is stored: zero padding, length 0, another format tag, a
    // repeated key and bytes that are not UTF-8. The later "TITLE" replaces "Old".
    auto bytes = ParamSfo({
        text("TITLE_ID", "CUSA00000", 16),
        {"EMPTY", 0x0204, {}},
        {"ATTRIBUTE", 0x0404, {0x41, 0x42, 0x00, 0x00}},
        text("TITLE", "Old"),
        text("TITLE", "Na\xFF\xC3me"),
    });
    const auto result = parse(bytes);
    ASSERT_TRUE(std::holds_alternative<SfoValues>(result));
    const SfoValues& values = std::get<SfoValues>(result);
    EXPECT_EQ(values.at("TITLE_ID"), "CUSA00000");
    EXPECT_EQ(values.at("EMPTY"), "");
    // The bytes come out as characters up to the first zero, whatever the format tag says; no
    // number is made of them.
    EXPECT_EQ(values.at("ATTRIBUTE"), "AB");
    // 0xFF can never occur in UTF-8, and 0xC3 needs a continuation byte that "m" is not. Each
    // becomes one U+FFFD, and the "m" after the broken sequence is kept.
    EXPECT_EQ(values.at("TITLE"), "Na\uFFFD\uFFFDme");

    // A value ending exactly at the end of the file is accepted.
    auto exact = ParamSfo({text("TITLE_ID", "CUSA00000")});
    // Leaves 54 bytes. With length 9 the value ends at 45 + 9 = 54, so neither a terminator nor a
    // spare byte is required.
    exact.pop_back(); // the value's terminating zero
    put32(exact, 24, 9);
    const auto exactResult = parse(exact);
    ASSERT_TRUE(std::holds_alternative<SfoValues>(exactResult));
    EXPECT_EQ(std::get<SfoValues>(exactResult).at("TITLE_ID"), "CUSA00000");
}

TEST(SfoParser, MutatedFilesGiveValuesOrAnError) {
    const std::vector<u8> valid = ParamSfo({text("TITLE_ID", "CUSA00000", 16),
                                            text("CONTENT_ID", "EP0000-CUSA00000_00-ABCDEFGHIJKLMNOP"),
                                            text("CATEGORY", "ac"), text("TITLE", "Add-on")});
    // A fixed seed gives the same 20000 files on every run, so a failing round can be repeated.
    std::mt19937 random{12345};
    int errors = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<u8> bytes = valid;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a file that is not empty, which the check at the end of the loop
            // ensures.
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0:
                bytes[at] = static_cast<u8>(random());
                break;
            case 1:
                bytes[at] = 0xFF;
                break;
            case 2:
                // Cuts the file; with `at` 0 nothing remains.
                bytes.resize(at);
                break;
            default:
                bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<u8>(random()));
                break;
            }
            // Leaves the edit loop, not just the switch, because the next edit would divide by
            // zero. The empty file is still parsed.
            if (bytes.empty()) {
                break;
            }
        }
        // Either outcome is fine for one round. The point is that each parse returns at all,
        // without a crash or an exception.
        errors += std::holds_alternative<SfoError>(parse(bytes)) ? 1 : 0;
    }
    // Shows that the edits really reach the parser's checks.
    EXPECT_GT(errors, 0);
}

TEST(SfoParser, ReadsGameMeta) {
    TestSupport::TempDir dir("launcher-meta");
    const auto sfo = dir.path() / "sce_sys" / "param.sfo";
    // Nothing has been written yet, so a missing file has to end in unset fields and not in an
    // exception.
    EXPECT_FALSE(SfoParser::readGameMeta(dir.path()).titleId.has_value());

    std::filesystem::create_directories(sfo.parent_path());
    const auto write = [&](const std::vector<u8>& bytes) {
        // Opening truncates, so a second call replaces the whole file. The temporary stream closes
        // at the end of the statement, before any reader opens the path.
        std::ofstream(sfo, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    };
    write(ParamSfo({text("TITLE_ID", "CUSA00000"), text("APP_VER", "01.02")}));
    const GameMeta meta = SfoParser::readGameMeta(dir.path());
    EXPECT_EQ(meta.titleId, "CUSA00000");
    EXPECT_EQ(meta.appVer, "01.02");
    // A key absent from the file stays unset, which differs from an empty text.
    EXPECT_FALSE(meta.title.has_value());

    // The signature is right but the header is cut after 4 bytes; no field may survive from the
    // earlier, valid file.
    write({0, 'P', 'S', 'F'});
    const GameMeta broken = SfoParser::readGameMeta(dir.path());
    EXPECT_FALSE(broken.titleId || broken.appVer || broken.title);
}

class DlcScan : public ::testing::Test {
protected:
    TestSupport::TempDir dir{"launcher-dlc"};

    void addon(const std::string& folder, const std::vector<SfoEntry>& entries) {
        const auto sys = dir.path() / folder / "sce_sys";
        std::filesystem::create_directories(sys);
        const std::vector<u8> bytes = ParamSfo(entries);
        std::ofstream(sys / "param.sfo", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
};

constexpr const char* prefix = "EP0000-CUSA00000_00-"; // the 20 characters before the label

TEST_F(DlcScan, DecidesEachRecord) {
    struct Case {
        const char* folder;
        std::vector<SfoEntry> entries;
        const char* title;
        std::string label;
        std::optional<std::string> error;
    };
    // 20 characters of prefix and a label of 8 + 1 + 7 = 16, with an underscore, which is allowed.
    const std::string id = std::string{prefix} + "ABCDEFGH_1234567";
    // Folder names start with rising letters because the scan sorts by name and the results are
    // compared by index. The labels show the rule from both sides: 16 characters pass, 15 and 17
    // fail, and a hyphen fails at the right length. An untitled add-on takes its label as title
    // only when it is usable. In the rows with a wrong or absent TITLE_ID, the expected CUSA00000
    // occurs only inside CONTENT_ID.
    const std::vector<Case> cases = {
        {"a_usable", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"), text("CONTENT_ID", id),
                      text("TITLE", "Costume Pack")},
         "Costume Pack", "ABCDEFGH_1234567", std::nullopt},
        {"b_untitled", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"), text("CONTENT_ID", id)},
         "ABCDEFGH_1234567", "ABCDEFGH_1234567", std::nullopt},
        {"c_hyphen", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"),
                      text("CONTENT_ID", std::string{prefix} + "ABCDEFGH-1234567")},
         "", "ABCDEFGH-1234567", "Invalid entitlement label"},
        {"d_short", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"),
                     text("CONTENT_ID", std::string{prefix} + "ABCDEFGH1234567")},
         "", "ABCDEFGH1234567", "Invalid entitlement label"},
        {"e_long", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"),
                    text("CONTENT_ID", std::string{prefix} + "ABCDEFGH123456789")},
         "", "ABCDEFGH123456789", "Invalid entitlement label"},
        {"f_game_data", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "gd"), text("CONTENT_ID", id),
                         text("TITLE", "Patch")},
         "Patch", "", "Not a Ombrel 4 add-on (category=gd)"},
        {"g_bare_prefix", {text("TITLE_ID", "CUSA00000"), text("CATEGORY", "ac"),
                           text("CONTENT_ID", prefix)},
         "", "", "Not a Ombrel 4 add-on (category=ac)"},
        {"h_other_title", {text("TITLE_ID", "CUSA99999"), text("CATEGORY", "ac"), text("CONTENT_ID", id)},
         "", "", "Title mismatch (CUSA99999 != CUSA00000)"},
        {"i_no_title_id", {text("CATEGORY", "ac"), text("CONTENT_ID", id)}, "", "",
         "Title mismatch (unknown != CUSA00000)"},
        {"j_broken", {}, "", "", "param.sfo entry is out of bounds"},
    };
    for (const Case& c : cases) {
        addon(c.folder, c.entries);
    }
    // A broken file: one entry whose value runs past the end.
    {
        // Overwrites the file that addon() wrote for this row, so it has to come after the loop,
        // which also creates the folder. The value would end at 45 + 1000.
        auto bytes = ParamSfo({text("TITLE_ID", "CUSA00000")});
        put32(bytes, 24, 1000);
        std::ofstream(dir.path() / "j_broken" / "sce_sys" / "param.sfo", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    // A param.sfo that cannot be read.
    std::filesystem::create_directories(dir.path() / "k_unreadable" / "sce_sys" / "param.sfo");
    // A folder without param.sfo and a plain file give no record.
    std::filesystem::create_directories(dir.path() / "l_empty");
    std::ofstream(dir.path() / "m_file") << "x";

    const std::vector<DlcRecord> records = SfoParser::scanDlcDirectory(dir.path());
    // The extra record is the unreadable folder, which sorts after all rows of the table.
    ASSERT_EQ(records.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const DlcRecord& r = records[i];
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(r.folderName, c.folder);
        EXPECT_EQ(r.folderPath, dir.path() / c.folder);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.label, c.label);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.isValid(), !c.error.has_value());
    }
    EXPECT_EQ(records[0].contentId, id);
    const DlcRecord& unreadable = records.back();
    EXPECT_EQ(unreadable.folderName, "k_unreadable");
    EXPECT_EQ(unreadable.error, "Is a directory");
    // Both folders carry the same content ID, so the id cannot come from it. A new scan gives new
    // ids too, so they cannot match records across scans.
    EXPECT_NE(records[0].id, records[1].id);
    EXPECT_NE(SfoParser::scanDlcDirectory(dir.path())[0].id, records[0].id);
}

TEST_F(DlcScan, OrdersNamesCaseFoldedAndSkipsHidden) {
    const std::vector<SfoEntry> entries = {text("TITLE_ID", "CUSA00000")};
    // Plain byte order would put "Z" before "b" and "Émile" before "éclair". The expected order
    // needs folding beyond ASCII: É equals é, and then "c" comes before "m".
    for (const char* folder : {"b", "A", "a", ".cache", "Émile", "éclair", "Z"}) {
        addon(folder, entries);
    }
    std::vector<std::string> names;
    for (const DlcRecord& r : SfoParser::scanDlcDirectory(dir.path())) {
        names.push_back(r.folderName);
    }
    ASSERT_EQ(names.size(), 6u);
    // "A" and "a" compare equal and keep the listing's order.
    EXPECT_TRUE((names[0] == "A" && names[1] == "a") || (names[0] == "a" && names[1] == "A"));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"b", "Z", "éclair", "Émile"}));
}

TEST_F(DlcScan, MissingFolderOrFileGivesNothing) {
    EXPECT_TRUE(SfoParser::scanDlcDirectory(dir.path() / "missing").empty());
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_TRUE(SfoParser::scanDlcDirectory(dir.path() / "file").empty());
    // By now the directory holds one plain file and no folder.
    EXPECT_TRUE(SfoParser::scanDlcDirectory(dir.path()).empty());
}

// These texts reach the user as the error of a scanned record, as the broken add-on folder above
// shows, so the wording is part of the contract.
TEST(SfoError, FixedDescriptions) {
    EXPECT_EQ(description(SfoError::truncated), "param.sfo is truncated");
    EXPECT_EQ(description(SfoError::invalidHeader), "Invalid param.sfo header");
    EXPECT_EQ(description(SfoError::outOfBounds), "param.sfo entry is out of bounds");
}

} // namespace
