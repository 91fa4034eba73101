/*
 * Tests the message, save, profile, error, invitation and keyboard dialogs together with the
 * UTF-16 and UTF-8 conversions. Dialog parameters are raw byte records filled at fixed offsets
 * through put() and read back through get(). A fake window replaces the real one: its begin
 * functions record what a dialog shows, and its poll functions return the answer a test has stored
 * in the global fake. Tests open a dialog, set that answer, call the status function so that it is
 * picked up, and then read the result.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/dialog.h"

namespace {

using namespace dialog;

// These codes have the top bit set, so as s32 they are negative; the cast makes the comparison
// with the returned s32 exact.
constexpr s32 kNotInitialised = static_cast<s32>(0x80B80003);
constexpr s32 kAlreadyInitialised = static_cast<s32>(0x80B80004);
constexpr s32 kNotFinished = static_cast<s32>(0x80B80005);
constexpr s32 kBadTarget = static_cast<s32>(0x80B8000A);
constexpr s32 kNotRunning = static_cast<s32>(0x80B8000B);
constexpr s32 kNullPointer = static_cast<s32>(0x80B8000D);

// Shared between the tests and the four window callbacks: title, labels, icons and text record
// what was shown, while shown, choice and text_answer steer what the dialog sees.
struct FakeWindow {
    // When false, the begin functions return 0, as if no window could be opened.
    bool shown = true;
    std::string title;
    std::vector<std::string> labels;
    std::vector<bool> icons;
    // -1 means no choice yet, -2 means cancelled, and 0 or more is the chosen row.
    int choice = -1;
    std::string text;
    // 0 means still typing, 1 accepted, 2 cancelled.
    int text_answer = 0;
};
// Global because the callbacks are plain functions that receive no context pointer.
FakeWindow fake;

// Rows are appended, not replaced, so a test that opens a second list must reset fake first or it
// will see the rows of both.
int fake_choice_begin(const char* title, const char** labels, const char** icons, int count, int) {
    fake.title = title;
    for (int i = 0; i < count; ++i) {
        fake.labels.emplace_back(labels[i]);
        fake.icons.push_back(icons[i] != nullptr);
    }
    return fake.shown ? 1 : 0;
}
int fake_choice_poll() {
    return fake.choice;
}
int fake_text_begin(const char* initial, const char*) {
    fake.text = initial;
    return fake.shown ? 1 : 0;
}
// The text is handed over whatever the answer is, so the caller must look at the returned code
// before using it.
int fake_text_poll(char* buffer, u64 size) {
    std::snprintf(buffer, size, "%s", fake.text.c_str());
    return fake.text_answer;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        fake = {};
        reset_for_test();
        set_window_for_test({fake_choice_begin, fake_choice_poll, fake_text_begin, fake_text_poll});
        // With this variable set, the keyboard dialog completes without asking the window, so a
        // value from the surrounding environment would break the keyboard test.
        unsetenv("VELMORA_IME_TEXT");
    }
};

// Copies bytes instead of casting the address, so the offset needs no alignment. There is no
// bounds check: offset plus the size of T must fit in the record. The template argument fixes the
// width, so name it explicitly for literals.
template <typename T>
void put(std::vector<u8>& record, std::size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof(value));
}
template <typename T>
T get(const std::vector<u8>& record, std::size_t offset) {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof(value));
    return value;
}

TEST_F(Dialogs, StateMachineCodes) {
    // Offset 56 selects the kind of message, 2 for a progress bar and 1 for a user message. A user
    // message also needs the pointer at 64 to a second record, whose offset 8 points to the text.
    std::vector<u8> progress(128), user(128), text_record(16), result(16);
    put<s32>(progress, 56, 2);
    put<s32>(user, 56, 1);
    put<const void*>(user, 64, text_record.data());
    put<const char*>(text_record, 8, "Saving...");
    std::vector<u8> error(8);
    put<u32>(error, 4, 0x80020001);
    s32 out = 0;
    struct Case {
        const char* what;
        std::function<s32()> call;
        s32 expected;
    };
    // The rows are one script, not independent cases: each call depends on the state left by the
    // rows above it, so inserting or moving one changes what later rows must expect. A progress
    // bar keeps running until it is closed, while a user message is finished as soon as it is
    // opened.
    const Case cases[] = {
        {"terminate before init", msg_terminate, kNotInitialised},
        {"open before init", [&] { return msg_open(user.data()); }, kNotInitialised},
        {"init", msg_initialize, 0},
        {"init twice", msg_initialize, kAlreadyInitialised},
        {"status initialised", msg_status, kInitialised},
        {"close not running", msg_close, kNotRunning},
        {"bar value not running", [] { return msg_progress_set_value(0, 5); }, kNotRunning},
        {"result before finish", [&] { return msg_result(result.data()); }, kNotFinished},
        {"open null", [] { return msg_open(nullptr); }, kNullPointer},
        {"open progress bar", [&] { return msg_open(progress.data()); }, 0},
        {"status running", msg_status, kRunning},
        {"bar target 1", [] { return msg_progress_set_value(1, 5); }, kBadTarget},
        {"bar target 0", [] { return msg_progress_set_value(0, 5); }, 0},
        {"close", msg_close, 0},
        {"status finished", msg_status, kFinished},
        {"result null", [] { return msg_result(nullptr); }, kNullPointer},
        {"result", [&] { return msg_result(result.data()); }, 0},
        {"button of a bar", [&] { return get<s32>(result, 8); }, 0},
        {"user message", [&] { return msg_open(user.data()); }, 0},
        {"completed at once", msg_status, kFinished},
        {"terminate", msg_terminate, 0},
        {"status none", msg_status, kNone},
        {"profile before init", [] { return profile_open(nullptr); }, kNotInitialised},
        {"profile init", profile_initialize, 0},
        {"profile open", [] { return profile_open(nullptr); }, 0},
        {"profile status", profile_status, kFinished},
        {"commerce result null", [] { return commerce_result(nullptr); }, kNullPointer},
        {"error open null", [] { return error_open(nullptr); }, kNullPointer},
        {"error init", error_initialize, 0},
        {"error status", error_status, kInitialised},
        {"error open", [&] { return error_open(error.data()); }, 0},
        {"error finished", error_status, kFinished},
        {"invitation result null", [] { return cancelled_result(nullptr); }, kNullPointer},
        {"invitation result", [&] { return cancelled_result(&out); }, 0},
        {"invitation cancelled", [&] { return out; }, 1},
        {"save ready", save_is_ready_to_display, 1},
        {"ime result unfinished", [] { return ime_result(nullptr); }, static_cast<s32>(0x80BC0101)},
        {"ime init null", [] { return ime_init(nullptr, nullptr); }, static_cast<s32>(0x80BC0004)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
}

// A message text longer than a log line is cut, with its length; a short one is printed whole.
TEST_F(Dialogs, MessageTextIsBoundedInTheLog) {
    std::vector<u8> user(128), text_record(16);
    put<s32>(user, 56, 1);
    put<const void*>(user, 64, text_record.data());
    ASSERT_EQ(msg_initialize(), 0);
    for (const std::size_t size : {std::size_t{2000}, std::size_t{12}}) {
        const std::string text(size, 'm');
        // Only the pointer is stored, so text must stay alive until msg_open has returned.
        put<const char*>(text_record, 8, text.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(msg_open(user.data()), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        // At most 1023 characters are printed, followed by the full length: 2000 characters give
        // 1023 and "... (2000 bytes)", while 12 appear whole.
        const std::string line = "Runtime: MsgDialog text: " +
                                 (size > 1023 ? std::string(1023, 'm') + "... (2000 bytes)" : text) +
                                 "\n";
        // Compares only the start of the output, so anything printed after this line does not
        // matter.
        EXPECT_EQ(printed.substr(0, line.size()), line);
        // Needed before the next round, since a second msg_initialize without it returns an error.
        msg_terminate();
        ASSERT_EQ(msg_initialize(), 0);
    }
}

// Parameter record for the save list. It stores the addresses of its own members, and its own
// address at offset 112, so a copy would still point into the original object; use each instance
// in place.
struct SaveOpen {
    std::vector<u8> parameter = std::vector<u8>(128);
    std::vector<u8> items = std::vector<u8>(48);
    // The empty middle name must not become a row, so the list shows "a" and "c" only.
    char names[3][32] = {"a", "", "c"};
    int new_item = 0;

    SaveOpen(bool offer_new, bool with_names = true) {
        put<s32>(parameter, 52, 1);
        put<s32>(parameter, 56, 2);
        put<const void*>(parameter, 72, items.data());
        put<void*>(parameter, 112, this);
        // Without names the count at offset 24 still says 3, which checks that a null array is
        // handled despite it.
        put<const void*>(items, 16, with_names ? names : nullptr);
        put<u32>(items, 24, 3);
        // What matters here is whether the pointer is null; a non-null one adds the "New save" row
        // at the top.
        put<const void*>(items, 32, offer_new ? &new_item : nullptr);
    }
};

// Result record whose offset 16 points to its own name buffer, so it must not be copied either.
// The buffer starts full of 'x' without a terminator, which means an empty name can only come from
// a write by save_result.
struct SaveResult {
    std::vector<u8> record = std::vector<u8>(40);
    char name[32];
    SaveResult() {
        std::memset(name, 'x', sizeof(name));
        put<char*>(record, 16, name);
    }
};

TEST_F(Dialogs, SaveListChoosesAndCancels) {
    ASSERT_EQ(save_initialize(), 0);
    SaveOpen open(true);
    ASSERT_EQ(save_open(open.parameter.data()), 0);
    EXPECT_EQ(fake.title, "Load game");
    EXPECT_EQ(fake.labels, (std::vector<std::string>{"New save", "a", "c"}));
    EXPECT_FALSE(fake.icons[0]);
    EXPECT_EQ(save_status(), kRunning);
    // Rows count the new save and skip empty names: row 0 is "New save", row 1 is "a" and row 2 is
    // "c".
    fake.choice = 2;
    EXPECT_EQ(save_status(), kFinished);
    SaveResult result;
    ASSERT_EQ(save_result(result.record.data()), 0);
    EXPECT_EQ(get<s32>(result.record, 4), 0);
    EXPECT_EQ(get<s32>(result.record, 8), 1);
    EXPECT_STREQ(result.name, "c");
    // The pointer passed at offset 112 when opening comes back unchanged at offset 32 of the
    // result.
    EXPECT_EQ(get<void*>(result.record, 32), &open);

    // Cancelled: result 1 and an empty name.
    fake = {};
    fake.choice = -2;
    ASSERT_EQ(save_open(open.parameter.data()), 0);
    EXPECT_EQ(save_status(), kFinished);
    SaveResult cancelled;
    ASSERT_EQ(save_result(cancelled.record.data()), 0);
    EXPECT_EQ(get<s32>(cancelled.record, 4), 1);
    EXPECT_EQ(get<s32>(cancelled.record, 8), 0);
    EXPECT_STREQ(cancelled.name, "");

    // Row 0 is the new save.
    fake = {};
    fake.choice = 0;
    ASSERT_EQ(save_open(open.parameter.data()), 0);
    // Called for its effect: this poll takes the choice and finishes the dialog, so that the
    // result can be read.
    save_status();
    SaveResult fresh;
    ASSERT_EQ(save_result(fresh.record.data()), 0);
    EXPECT_EQ(get<s32>(fresh.record, 4), 0);
    EXPECT_STREQ(fresh.name, "");
}

TEST_F(Dialogs, SaveListWithoutRowsOrWindowIsCancelled) {
    ASSERT_EQ(save_initialize(), 0);
    // Nothing to list: no row reaches the window, and the dialog finishes at once as cancelled.
    SaveOpen no_names(false, false);
    ASSERT_EQ(save_open(no_names.parameter.data()), 0);
    EXPECT_TRUE(fake.labels.empty());
    EXPECT_EQ(save_status(), kFinished);
    SaveResult result;
    ASSERT_EQ(save_result(result.record.data()), 0);
    EXPECT_EQ(get<s32>(result.record, 4), 1);

    // Here the rows do reach fake_choice_begin, but it returns 0, and the outcome must be the same
    // cancelled result.
    fake.shown = false;
    SaveOpen open(false);
    ASSERT_EQ(save_open(open.parameter.data()), 0);
    EXPECT_EQ(fake.labels, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(save_status(), kFinished);
    ASSERT_EQ(save_result(result.record.data()), 0);
    EXPECT_EQ(get<s32>(result.record, 4), 1);
    EXPECT_STREQ(result.name, "");
}

// Keyboard parameters with the length limit at offset 36 and the buffer address at 40. That
// address points into this object, so do not copy it. The buffer holds an empty string followed by
// 'x' units that reveal any write past the end.
struct Ime {
    std::vector<u8> parameter = std::vector<u8>(96);
    u16 buffer[8];
    Ime(u32 max_length) {
        std::fill(std::begin(buffer), std::end(buffer), u16{'x'});
        buffer[0] = 0;
        put<u32>(parameter, 36, max_length);
        put<u16*>(parameter, 40, buffer);
    }
};

TEST_F(Dialogs, KeyboardWritesAtMostItsLength) {
    Ime ime(4);
    ASSERT_EQ(ime_init(ime.parameter.data(), nullptr), 0);
    EXPECT_EQ(ime_init(ime.parameter.data(), nullptr), static_cast<s32>(0x80BC0003));
    // An empty buffer makes the dialog offer a default text.
    EXPECT_EQ(fake.text, "Player");
    EXPECT_EQ(ime_status(), 1);
    fake.text_answer = 1;
    EXPECT_EQ(ime_status(), 2);
    // The limit of 4 cuts "Player" to "Play". The terminator goes to unit 4, beyond the limit, so
    // a buffer needs room for one unit more than its maximum length; unit 5 keeps its 'x'.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ime.buffer)), u"Play");
    EXPECT_EQ(ime.buffer[4], 0);
    EXPECT_EQ(ime.buffer[5], u16{'x'});
    s32 end = -1;
    EXPECT_EQ(ime_result(&end), 0);
    EXPECT_EQ(end, 0);

    // Cancelled: the buffer stays.
    ASSERT_EQ(ime_term(), 0);
    ASSERT_EQ(ime_init(ime.parameter.data(), nullptr), 0);
    EXPECT_EQ(fake.text, "Play");
    fake.text_answer = 2;
    // A different text makes the check meaningful: if a cancelled dialog wrote its text, the
    // buffer would no longer hold "Play".
    fake.text = "Other";
    EXPECT_EQ(ime_status(), 2);
    EXPECT_EQ(ime_result(&end), 0);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ime.buffer)), u"Play");

    // The environment's text completes at once.
    ime_term();
    setenv("VELMORA_IME_TEXT", "Ann", 1);
    ASSERT_EQ(ime_init(ime.parameter.data(), nullptr), 0);
    // The fake still answers 2, cancelled, so an end value of 0 shows that the window was not
    // asked.
    EXPECT_EQ(ime_status(), 2);
    EXPECT_EQ(ime_result(&end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ime.buffer)), u"Ann");
    unsetenv("VELMORA_IME_TEXT");
}

TEST_F(Dialogs, Utf16AndUtf8BothWays) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    // The last two rows hold unpaired surrogates, which are kept as three-byte sequences so that
    // converting back restores the same units. The literal before "a" is split because a hex
    // escape would otherwise take the 'a' as another digit.
    const Case round_trips[] = {
        {u"Player", "Player"},
        {u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{char16_t{0xD800}, u'a'}, "\xED\xA0\x80" "a"},
        {std::u16string{char16_t{0xDC00}}, "\xED\xB0\x80"},
    };
    for (const Case& c : round_trips) {
        char utf8[64];
        // The limit of 64 units is larger than these strings, so the conversion has to stop at the
        // terminating zero.
        utf16_to_utf8(reinterpret_cast<const u16*>(c.utf16.c_str()), 64, utf8, sizeof(utf8));
        EXPECT_EQ(std::string(utf8), c.utf8);
        u16 units[16];
        // A limit of 15 leaves the last of the 16 units for the terminator.
        const std::size_t n = utf8_to_utf16(c.utf8.c_str(), units, 15);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(units), n), c.utf16);
    }
    // A pair that does not fit is dropped; a cut-short character ends at the next lead byte.
    u16 units[4];
    EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80", units, 2), 1u);
    EXPECT_EQ(units[1], 0);
    // The lead byte C3 contributes its low bits, 3, as a unit of its own, and the 'A' after it is
    // read as a new character.
    EXPECT_EQ(utf8_to_utf16("\xC3" "A", units, 3), 2u);
    EXPECT_EQ(units[0], 3);
    EXPECT_EQ(units[1], u16{'A'});
    // Fewer than 5 bytes of room left ends the text.
    char small[6];
    const u16 text[] = {'a', 'b', 'c', 0};
    // Room is checked before each character, for four bytes plus a terminator: 6 bytes are left
    // before 'a', 5 before 'b' and 4 before 'c', so the text ends at "ab".
    utf16_to_utf8(text, 3, small, sizeof(small));
    EXPECT_STREQ(small, "ab");
}

} // namespace
