/*
 * Runs the trophy service against real files in a temporary folder, with fake overlay functions in
 * place of the display. A test writes the game's trophy file and the user's files, then calls
 * unlock or register_context, which loads them, so the files must be in place before that first
 * call. Results are checked in the return codes, in what the fakes stored in the shared record, in
 * the saved unlock mask and in the printed log. Calling reset_for_test in the middle of a test
 * plays the part of a new start: the state in memory goes while the files stay, so a test that
 * wants a clean mask must delete it too.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "runtime/services/file.h"
#include "runtime/services/system.h"
#include "runtime/services/trophy.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr s32 kInvalid = static_cast<s32>(0x80551604);
constexpr s32 kAlreadyUnlocked = static_cast<s32>(0x80551609);

// What the fake overlay was given. Texts and icons are copied so that they can be compared after
// the call, whatever happens to the caller's buffers.
struct Seen {
    int setups = 0;
    std::vector<std::string> texts;
    std::vector<s32> ids;
    std::vector<std::string> names, details;
    std::vector<std::vector<u8>> icons;
    // Kept as a pointer and not copied, so a test can watch later unlocks appear through it.
    const u32* mask = nullptr;
    std::vector<std::string> toasts;
};
// The overlay is a pair of plain function pointers with no argument for a context, so the fakes
// can leave their results only in a global. SetUp clears it for each test.
Seen seen;

void fake_setup(const char* const* texts, const VelmoraTrophyItem* items, int count,
                const u32* mask) {
    ++seen.setups;
    // The overlay always gets nine label slots. One without a text is null, which a std::string
    // cannot be built from, so it is stored as "(null)".
    for (int k = 0; k < 9; ++k) {
        seen.texts.emplace_back(texts[k] ? texts[k] : "(null)");
    }
    for (int i = 0; i < count; ++i) {
        seen.ids.push_back(items[i].id);
        seen.names.emplace_back(items[i].name);
        seen.details.emplace_back(items[i].detail);
        const auto* icon = static_cast<const u8*>(items[i].icon_png);
        // An item without an icon must come with size 0, which makes this range empty.
        seen.icons.emplace_back(icon, icon + items[i].icon_size);
    }
    seen.mask = mask;
}

void fake_toast(const char* title, const char*, const void*, u64) {
    seen.toasts.emplace_back(title);
}

struct Entry {
    std::string name;
    std::vector<u8> data;
    u64 bad_offset = 0; // non-zero: this offset instead of the data's
};

// Writes the lowest `bytes` bytes of the value with the highest first: 0x0102 in 4 bytes becomes
// 00 00 01 02. The vector must already reach to at + bytes, as nothing is grown here.
void put_be(std::vector<u8>& out, std::size_t at, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
    }
}

// Builds a trophy file: a 96-byte header, the table of entries, then the data of the entries in
// the same order. The header holds the entry count at byte 16 and the entry size at 20, both
// big-endian. The file size at byte 8 stays zero unless a test fills it in.
std::vector<u8> make_trp(const std::vector<Entry>& entries, u32 entry_size = 64) {
    std::vector<u8> file(96 + entries.size() * entry_size);
    const u8 magic[4] = {0xDC, 0xA2, 0x4D, 0x00};
    std::memcpy(file.data(), magic, 4);
    put_be(file, 16, entries.size(), 4);
    put_be(file, 20, entry_size, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 96 + i * entry_size;
        // The name has the first 32 bytes of the entry to itself, as the offset is written right
        // behind them. The vector starts zeroed, so a shorter name is already terminated.
        std::memcpy(&file[at], entries[i].name.c_str(), entries[i].name.size());
        // The data is appended below, so the present size of the file is where it will begin. With
        // two entries of 64 bytes the first data lies at 96 + 128 = 224; if that is 2 bytes long,
        // the second lies at 226.
        const u64 offset = entries[i].bad_offset != 0 ? entries[i].bad_offset : file.size();
        put_be(file, at + 32, offset, 8);
        put_be(file, at + 40, entries[i].data.size(), 8);
        file.insert(file.end(), entries[i].data.begin(), entries[i].data.end());
    }
    return file;
}

class Trophies : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"trophies"};
    fs::path user;

    void SetUp() override {
        seen = {};
        trophy::reset_for_test();
        // Tests that reset again later do not install the fakes a second time, yet still expect
        // calls to them, so a reset must leave them in place.
        trophy::set_overlay_for_test({fake_setup, fake_toast});
        const fs::path root = temp.path();
        user = root / "user";
        fs::create_directories(root / "game" / "sce_sys" / "trophy");
        fs::create_directories(user);
        runtime_file_configure((root / "game").c_str(), user.c_str());
        // The variable and the file configuration above name the same user folder, the one in
        // which the tests look for the saved mask.
        setenv("VELMORA_USER_DIR", user.c_str(), 1);
    }
    void TearDown() override {
        // The variable belongs to the whole process and would otherwise still name this test's
        // temporary folder in later tests.
        unsetenv("VELMORA_USER_DIR");
        trophy::reset_for_test();
    }
    void write_trp(const std::vector<u8>& bytes) {
        // The stream is a temporary, so it is flushed and closed by the end of the statement and
        // the service reads a complete file. An existing file is replaced.
        std::ofstream(temp.path() / "game" / "sce_sys" / "trophy" / "trophy00.trp",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void write_user(const char* name, const std::string& text) {
        std::ofstream(user / name, std::ios::binary) << text;
    }
    // A missing file gives an empty vector, so indexing the result is valid only once a mask has
    // been saved.
    std::vector<u8> saved_mask() {
        std::ifstream in(user / "trophies.dat", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Gives each trophy a two-byte icon that starts with its id, so a mixed-up icon would show: id
    // 5 becomes TROP005.PNG with the bytes 5 and 0x50.
    void list_ids(std::initializer_list<int> ids) {
        std::vector<Entry> entries;
        char name[32];
        for (int id : ids) {
            std::snprintf(name, sizeof(name), "TROP%03d.PNG", id);
            entries.push_back({name, {static_cast<u8>(id), 0x50}});
        }
        write_trp(make_trp(entries));
    }
};

TEST_F(Trophies, LastListedTrophyAwardsPlatinum) {
    list_ids({0, 1, 2, 3, 4, 5});
    for (s32 id : {1, 2, 3, 4}) {
        ASSERT_EQ(trophy::unlock(1, 1, id, nullptr), 0);
    }
    EXPECT_EQ(seen.setups, 1);
    EXPECT_EQ(seen.ids, (std::vector<s32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(seen.icons[5], (std::vector<u8>{5, 0x50}));
    seen.toasts.clear();
    // Neither 0 nor -1, the two answers expected in these tests, so a call that left it alone
    // would be noticed.
    s32 platinum = 7;
    ASSERT_EQ(trophy::unlock(1, 1, 5, &platinum), 0);
    // Trophy 0 is the platinum one. Unlocking 5 completes all the others on the list, so the same
    // call also unlocks 0, returns its id here and shows its notification second.
    EXPECT_EQ(platinum, 0);
    EXPECT_EQ(seen.toasts, (std::vector<std::string>{"Trophy ID 5", "Trophy ID 0"}));
    // Trophy n is bit n % 8 of byte n / 8, so ids 0 to 5 make 0x3F in the first byte. The 16 bytes
    // have room for ids 0 to 127.
    EXPECT_EQ(saved_mask(), (std::vector<u8>{0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen.mask[0], 0x3Fu) << "the overlay reads the live mask";

    // A repeat is refused and makes no notification.
    seen.toasts.clear();
    EXPECT_EQ(trophy::unlock(1, 1, 5, &platinum), kAlreadyUnlocked);
    EXPECT_EQ(platinum, -1);
    EXPECT_TRUE(seen.toasts.empty());

    u8 flags[16] = {};
    s32 count = 0;
    EXPECT_EQ(trophy::unlock_state(1, 1, flags, &count), 0);
    EXPECT_EQ(flags[0], 0x3F);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(trophy::unlock_state(0, 1, flags, &count), kInvalid);
    EXPECT_EQ(trophy::unlock_state(1, 1, nullptr, &count), kInvalid);
}

TEST_F(Trophies, NoPlatinumWithoutTrophyZeroOrWhenUnlockedDirectly) {
    list_ids({1, 2});
    s32 platinum = 7;
    ASSERT_EQ(trophy::unlock(1, 1, 1, &platinum), 0);
    ASSERT_EQ(trophy::unlock(1, 1, 2, &platinum), 0);
    // Both listed trophies are unlocked, but without a trophy 0 there is nothing to award, and -1
    // says so.
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(seen.toasts.size(), 2u);
    EXPECT_EQ(saved_mask()[0], 0x06);

    trophy::reset_for_test();
    // The reset forgets the mask in memory and this removes the saved one. With either left, the
    // marks for 1 and 2 would carry over into the second half.
    std::filesystem::remove(user / "trophies.dat");
    list_ids({0, 1});
    ASSERT_EQ(trophy::unlock(1, 1, 0, &platinum), 0);
    // Trophy 0 can be unlocked like any other. It was not awarded for completing the list, so no
    // platinum is reported.
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(saved_mask()[0], 0x01);
}

TEST_F(Trophies, IdsOutsideTheMaskAreRefused) {
    list_ids({0});
    // -1 and 128 are the nearest ids outside the mask. -32 is a whole 32-bit word below it, so a
    // check of the bit position alone would not catch it.
    for (s32 id : {-1, -32, 128, 1000}) {
        s32 platinum = 7;
        EXPECT_EQ(trophy::unlock(1, 1, id, &platinum), kInvalid) << id;
        EXPECT_EQ(platinum, -1);
    }
    EXPECT_TRUE(seen.toasts.empty());
    EXPECT_FALSE(fs::exists(user / "trophies.dat"));
    // Ids not in the list can be unlocked.
    EXPECT_EQ(trophy::unlock(1, 1, 127, nullptr), 0);
    // Id 127 is the last bit of the mask: byte 127 / 8 = 15, bit 7, which is 0x80.
    EXPECT_EQ(saved_mask()[15], 0x80);
}

TEST_F(Trophies, TextFileNamesTrophiesAndLabels) {
    list_ids({12, 13, 14});
    // The file starts with a byte order mark, which must not hide the comment sign behind it. The
    // bar parts name from detail, and spaces and the carriage return around both are dropped. An
    // empty name, as for 14, leaves the default one.
    write_user("trophy_texts.txt", "\xEF\xBB\xBF# comment=1\n"
                                   "12=Sword Master  |  Defeat 100 foes  \r\n"
                                   "13=Shield Bearer\n"
                                   "14= | only a detail\n"
                                   "no equals sign\n"
                                   "@heading=My Trophies\n"
                                   "@headingx=ignored\n");
    // Names trophy 12 as well, but must not win over the file above.
    write_user("trophy_names.txt", "12=Not read\n");
    ASSERT_EQ(trophy::register_context(1), 0);
    ASSERT_EQ(seen.names.size(), 3u);
    EXPECT_EQ(seen.names[0], "Sword Master");
    EXPECT_EQ(seen.details[0], "Defeat 100 foes");
    EXPECT_EQ(seen.names[1], "Shield Bearer");
    EXPECT_EQ(seen.details[1], "");
    EXPECT_EQ(seen.names[2], "Trophy ID 14");
    // Keys are compared whole. If "@headingx" also matched, its text would have replaced this one,
    // as it comes later in the file.
    EXPECT_EQ(seen.texts[0], "My Trophies");
    EXPECT_EQ(seen.texts[1], "(null)");
}

TEST_F(Trophies, TrophyFileEntriesAndIcons) {
    const u64 huge = ~u64{0} - 1;
    // The first, second and last names are not listed: 130 is past the last id of the mask, the
    // lower-case ending does not match, and the name has to end after PNG. Trophy 8 stays on the
    // list though its offset lies far outside the file; it merely loses its icon.
    write_trp(make_trp({{"TROP130.PNG", {1}},
                        {"TROP012.png", {2}},
                        {"TROP007.PNG", {7, 7}},
                        {"TROP008.PNG", {8}, huge},
                        {"TROP009.PNGX", {9}}}));
    // A short mask file reads as nothing unlocked.
    write_user("trophies.dat", std::string(15, '\xFF'));
    ASSERT_EQ(trophy::register_context(1), 0);
    EXPECT_EQ(seen.ids, (std::vector<s32>{7, 8}));
    EXPECT_EQ(seen.icons[0], (std::vector<u8>{7, 7}));
    EXPECT_TRUE(seen.icons[1].empty()) << "an offset that wraps around is no icon";
    u8 flags[16];
    s32 count = 0;
    ASSERT_EQ(trophy::unlock_state(1, 1, flags, &count), 0);
    EXPECT_EQ(std::vector<u8>(flags, flags + 16), std::vector<u8>(16, 0));
}

TEST_F(Trophies, DamagedOrMissingTrophyFileGivesNoList) {
    std::vector<u8> bad_magic = make_trp({{"TROP001.PNG", {1}}});
    bad_magic[0] = 0;
    std::vector<u8> small_entries = make_trp({{"TROP001.PNG", {1}}});
    // An entry needs at least 48 bytes, as its size field fills bytes 40 to 47, so a table that
    // claims 40 is refused.
    put_be(small_entries, 20, 40, 4);
    // The empty vector stands for a file that is not there. The last one is a byte shorter than
    // the 96-byte header.
    const std::vector<std::vector<u8>> files = {{}, bad_magic, small_entries,
                                                std::vector<u8>(95, 0xDC)};
    for (const auto& file : files) {
        trophy::reset_for_test();
        seen = {};
        if (file.empty()) {
            fs::remove(temp.path() / "game" / "sce_sys" / "trophy" / "trophy00.trp");
        } else {
            write_trp(file);
        }
        // Without a list the overlay is never set up, yet the unlock succeeds and still shows its
        // notification.
        ASSERT_EQ(trophy::unlock(1, 1, 1, nullptr), 0);
        EXPECT_EQ(seen.setups, 0);
        EXPECT_EQ(seen.toasts.size(), 1u);
        // The next round would otherwise load this mask and find trophy 1 already unlocked.
        fs::remove(user / "trophies.dat");
    }
}

TEST_F(Trophies, ContextsHandlesAndRecords) {
    services::reset_for_test();
    s32 a = 0, b = 0;
    EXPECT_EQ(trophy::create_context(&a), 0);
    EXPECT_EQ(trophy::create_handle(&b), 0);
    // Contexts and handles take their ids from one counter.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(trophy::create_context(nullptr), kInvalid);
    EXPECT_EQ(trophy::destroy(1), 0);
    EXPECT_EQ(trophy::destroy(0), kInvalid);

    u8 record[32];
    std::memset(record, 0xAA, sizeof(record));
    // A record starts with its own size in 8 bytes. The call clears from byte 8 up to that size,
    // so with 16 it zeroes bytes 8 to 15 and must leave byte 16 alone.
    const u64 size = 16;
    std::memcpy(record, &size, 8);
    EXPECT_EQ(trophy::game_info(1, 1, record, nullptr), 0);
    EXPECT_EQ(record[8], 0);
    EXPECT_EQ(record[15], 0);
    EXPECT_EQ(record[16], 0xAA);
    // Larger than the real record of 32 bytes, so clearing by it would run past the end. Nothing
    // is written for such a size, and the call still returns 0.
    const u64 too_big = 4096;
    std::memcpy(record, &too_big, 8);
    record[8] = 0xAA;
    EXPECT_EQ(trophy::trophy_info(1, 1, 0, record, nullptr), 0);
    EXPECT_EQ(record[8], 0xAA);
}

TEST_F(Trophies, LongTextLinesAreReadWhole) {
    list_ids({12, 13});
    // The 512-byte line buffer of old ended right before "13=", which then named trophy 13.
    const std::string detail(503, 'd');
    write_user("trophy_texts.txt",
               "12=Name|" + detail + "13=Wrong\n" + std::string(700, 'N') + "\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(trophy::register_context(1), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The line of 700 letters has no equals sign and adds no text, so the count stays at 1.
    EXPECT_NE(printed.find("Runtime: trophies: 1 texts read from "), std::string::npos) << printed;
    ASSERT_EQ(seen.names.size(), 2u);
    EXPECT_EQ(seen.names[0], "Name");
    // A detail is cut to 255 characters, which also drops the "13=Wrong" at the end of this line.
    EXPECT_EQ(seen.details[0], std::string(255, 'd'));
    EXPECT_EQ(seen.names[1], "Trophy ID 13");

    // Past 1 MiB the file is not a text file of trophies: nothing of it is taken.
    trophy::reset_for_test();
    seen = {};
    // The first line adds 7 bytes to the 1048576, enough to pass the limit. That line is valid by
    // itself, so finding the default name below shows that the start of the file was not used
    // either.
    write_user("trophy_texts.txt", "12=Big\n" + std::string(1u << 20, '#'));
    testing::internal::CaptureStdout();
    ASSERT_EQ(trophy::register_context(1), 0);
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find("trophy_texts.txt is larger than 1048576 bytes; no texts read"),
              std::string::npos)
        << refused;
    EXPECT_EQ(seen.names[0], "Trophy ID 12");
}

// A FIFO or a device in place of a user file or of the game's trophy file is refused with a line
// naming it, without blocking; the game's calls still succeed, and the next good files load.
TEST_F(Trophies, SpecialFilesAreRefused) {
    const fs::path trp = temp.path() / "game" / "sce_sys" / "trophy" / "trophy00.trp";
    struct Case {
        const char* what;
        fs::path path;
        bool fifo; // else a link to /dev/zero
        const char* line;
    };
    const Case cases[] = {
        {"texts as a FIFO", user / "trophy_texts.txt", true, "trophy_texts.txt is not a regular file"},
        {"texts as /dev/zero", user / "trophy_texts.txt", false,
         "trophy_texts.txt is not a regular file"},
        {"unlock mask as a FIFO", user / "trophies.dat", true, "trophies.dat is not a regular file"},
        {"unlock mask as /dev/zero", user / "trophies.dat", false,
         "trophies.dat is not a regular file"},
        {"trophy file as a FIFO", trp, true,
         "Runtime: trophies: /app0/sce_sys/trophy/trophy00.trp is not a regular file"},
        {"trophy file as /dev/zero", trp, false,
         "Runtime: trophies: /app0/sce_sys/trophy/trophy00.trp is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trophy::reset_for_test();
        seen = {};
        // Good files are written first and then one of them is replaced, so each case has a single
        // thing wrong.
        list_ids({1, 2});
        write_user("trophy_texts.txt", "1=One\n");
        fs::remove(c.path);
        if (c.fifo) {
            // Nothing ever writes to this FIFO, so an ordinary open for reading would wait for
            // good.
            ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
        } else {
            // /dev/zero has no end, so reading it until the end of the file would never finish.
            fs::create_symlink("/dev/zero", c.path);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_EQ(seen.toasts.size(), 1u);

        // The next start with good files.
        fs::remove(c.path);
        // Where the mask was not the replaced file, it now holds trophy 2 from the first half, and
        // the unlock below would be refused as a repeat.
        fs::remove(user / "trophies.dat");
        trophy::reset_for_test();
        seen = {};
        // Writing the good files works only with the special one gone: opening a FIFO for writing
        // waits for a reader, and writing through the link would end up in /dev/zero.
        list_ids({1, 2});
        write_user("trophy_texts.txt", "1=One\n");
        ASSERT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
        EXPECT_EQ(seen.setups, 1);
        EXPECT_EQ(seen.names, (std::vector<std::string>{"One", "Trophy ID 2"}));
        EXPECT_EQ(saved_mask()[0], 0x04);
        // Leaves no mask for the next case, which unlocks trophy 2 again.
        fs::remove(user / "trophies.dat");
    }
}

// An unlock mask that is there but cannot be read as one (a folder) is named once, the game's
// unlocks still succeed, and it stays as it was; an empty file holds nothing and is replaced.
// Temporary files of a killed save are removed at loading, and nothing else: the user's copies
// of the mask stay, whatever their names.
TEST_F(Trophies, UnreadableMaskIsKept) {
    list_ids({0, 1, 2});
    // The inner folder shows whether anything was deleted while the service dealt with the mask.
    fs::create_directories(user / "trophies.dat" / "inside");
    testing::internal::CaptureStdout();
    EXPECT_EQ(trophy::unlock(1, 1, 1, nullptr), 0);
    EXPECT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::size_t at = printed.find("trophies.dat is not a regular file; it is kept");
    EXPECT_NE(at, std::string::npos) << printed;
    // Starts at the end of the line with the first mention, so a second one from either unlock
    // would be found.
    EXPECT_EQ(printed.find("trophies.dat", printed.find('\n', at)), std::string::npos)
        << "named once: " << printed;
    EXPECT_TRUE(fs::is_directory(user / "trophies.dat" / "inside"));

    trophy::reset_for_test();
    fs::remove_all(user / "trophies.dat");
    write_user("trophies.dat", "");
    // The name is built with the helpers from the atomic file code instead of being spelled out,
    // so the test follows their naming pattern.
    const std::string temporary =
        Common::FS::OwnItemPrefix("trophies.dat", Common::FS::TemporaryMarker) + "Ab12Cd";
    write_user(temporary.c_str(), "left by a kill");
    // Names that come close to that of a temporary file. The first even has the same ending and
    // differs only in lacking the marker.
    const char* const copies[] = {"trophies.dat.Ab12Cd", "trophies.dat.backup", "trophies.dat.keep",
                                  "trophies.dat.251228"};
    for (const char* name : copies) {
        write_user(name, "the user's");
    }
    EXPECT_EQ(trophy::unlock(1, 1, 1, nullptr), 0);
    EXPECT_EQ(saved_mask(), (std::vector<u8>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(fs::exists(user / temporary));
    for (const char* name : copies) {
        EXPECT_TRUE(fs::exists(user / name)) << name;
    }
}

// A mask file of another size is moved aside once, under a name the log gives and never over an
// earlier one; a new mask is started and the unlocks are saved as usual, also at the next start.
TEST_F(Trophies, DamagedMaskIsMovedAsideOnce) {
    // One byte short and one byte long, the nearest sizes on either side of a valid mask.
    const std::string bytes[] = {std::string(15, '\x01'), std::string(17, '\x01')};
    write_user("trophies.dat.damaged", "moved aside by an earlier run");
    for (std::size_t n = 0; n < std::size(bytes); ++n) {
        SCOPED_TRACE(bytes[n].size());
        // The plain name is taken before the loop starts, so the first round gets -2. That file is
        // still there in the second round, which therefore gets -3.
        const fs::path aside =
            user / (n == 0 ? "trophies.dat.damaged-2" : "trophies.dat.damaged-3");
        trophy::reset_for_test();
        list_ids({0, 1, 2, 3});
        write_user("trophies.dat", bytes[n]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(trophy::unlock(1, 1, 1, nullptr), 0);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Runtime: trophies: " + (user / "trophies.dat").string() +
                               " is not a 16-byte unlock mask; it was moved to " +
                               aside.string()),
                  std::string::npos)
            << printed;
        std::ifstream in(aside, std::ios::binary);
        // The damaged bytes are moved unchanged, so the user can still get at them.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes[n]);
        EXPECT_EQ(saved_mask(), (std::vector<u8>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

        trophy::reset_for_test();
        list_ids({0, 1, 2, 3});
        testing::internal::CaptureStdout();
        // The mask saved by the first start is a valid one, so nothing is moved this time and
        // trophy 2 joins trophy 1: 0x02 becomes 0x06.
        EXPECT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
        printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("moved to"), std::string::npos) << printed;
        EXPECT_EQ(saved_mask(), (std::vector<u8>{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    std::ifstream in(user / "trophies.dat.damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "moved aside by an earlier run");
}

// A private mask stays private through an unlock; one the user made read-only is not replaced,
// and the log says so.
TEST_F(Trophies, MaskKeepsItsModeAndAReadOnlyOneIsKept) {
    list_ids({0, 1, 2, 3});
    const fs::path mask = user / "trophies.dat";
    write_user("trophies.dat", std::string(16, '\0'));
    fs::permissions(mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(trophy::unlock(1, 1, 1, nullptr), 0);
    // A save that puts a new file in place of the old one has to carry the mode over, or the new
    // file would get the default one.
    EXPECT_EQ(fs::status(mask).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(saved_mask(), (std::vector<u8>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    fs::permissions(mask, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    testing::internal::CaptureStdout();
    // The game is told that the unlock worked although it cannot be saved; the file still holds
    // trophy 1 alone.
    EXPECT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Runtime: trophies: " + mask.string() +
                           " is read-only; it is kept as it is"),
              std::string::npos)
        << printed;
    EXPECT_EQ(saved_mask(), (std::vector<u8>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    fs::permissions(mask, fs::perms::owner_read | fs::perms::owner_write);
}

// A mask the user made a link (relative, into another folder) stays a link: the unlocks are
// saved where it leads.
TEST_F(Trophies, LinkedMaskStaysALink) {
    list_ids({1, 2});
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "mask.dat", std::ios::binary) << std::string(16, '\0');
    // A relative link is resolved from the folder it lies in, here the user folder, and not from
    // the working directory of the process.
    fs::create_symlink("../elsewhere/mask.dat", user / "trophies.dat");
    EXPECT_EQ(trophy::unlock(1, 1, 2, nullptr), 0);
    EXPECT_TRUE(fs::is_symlink(user / "trophies.dat"));
    EXPECT_EQ(saved_mask(), (std::vector<u8>{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
        (void)entry;
        ++entries;
    }
    // One entry means that the mask itself is there and that the save left no temporary file
    // beside it.
    EXPECT_EQ(entries, 1u);
}

// A mask of random bytes counts only the listed trophies and says how many marks it holds for
// others; a trophy file cut short says so and lists what lies inside it.
TEST_F(Trophies, DamagedFilesAreNamed) {
    list_ids({0, 1, 2, 3, 4});
    // 0x13 has bits 0, 1 and 4 set, which are three of the five listed trophies. The 16 bytes have
    // 66 bits set in all, which leaves 63 for trophies that are not listed.
    write_user("trophies.dat", std::string("\x13\xFF\x7E\x9A\xC1\x02\xFF\x55\x0F\xEE\x31\x80"
                                           "\x44\x19\xA7\x6B",
                                           16));
    testing::internal::CaptureStdout();
    ASSERT_EQ(trophy::register_context(1), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Runtime: trophies: 5 in trophy00.trp, 3 already unlocked"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("trophies.dat marks 63 trophies that trophy00.trp does not list"),
              std::string::npos)
        << printed;

    trophy::reset_for_test();
    seen = {};
    fs::remove(user / "trophies.dat");
    std::vector<Entry> entries;
    for (const char* name : {"TROP000.PNG", "TROP001.PNG", "TROP002.PNG", "TROP003.PNG"}) {
        entries.push_back({name, {1, 2, 3}});
    }
    std::vector<u8> whole = make_trp(entries);
    // make_trp leaves this field zero. The full size must be in the header, since a file that has
    // been cut cannot otherwise tell how long it was.
    put_be(whole, 8, whole.size(), 8);
    // The cut is at 96 + 128 + 16 = 240 bytes, 16 bytes into the third entry, so two whole entries
    // remain. The icon data is lost, but trophies 0 and 1 are still listed.
    write_trp(std::vector<u8>(whole.begin(), whole.begin() + 96 + 2 * 64 + 16));
    testing::internal::CaptureStdout();
    ASSERT_EQ(trophy::register_context(1), 0);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("trophy00.trp is cut short: 240 of " + std::to_string(whole.size()) +
                           " bytes, 2 of 4 entries"),
              std::string::npos)
        << printed;
    EXPECT_EQ(seen.ids, (std::vector<s32>{0, 1}));
}

} // namespace
